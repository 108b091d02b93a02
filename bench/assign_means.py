"""Assigning every document against the sparse means of fitted clusters, as `tessaline shard` does after
fitting a sample: `python bench/assign_means.py [--documents 200000] [--clusters 1000] [--overlap] [--repeat 3]`.

The collection is bench/scale.py's (the web generator, or --overlap's topics that share words), generated into
bench/.data once. The clusters: every document's topic modulo --clusters, the means made from a fitted sample of
a fifth of the documents (as a fit of a sample leaves them). Timed side by side in one process, in turns (a, b, a,
b, ...) so that the machine's load falls on both:

- blocks of dense means: the means made dense a block of Limits.assign_block_bytes at a time, the documents
  assigned against one block after another by tessaline.vorbeck.assign_documents_to_clusters;
- term by term: every cluster at once, the means taken term by term by tessaline._assign.

Both give the same labels and similarities bit for bit (checked). Prints a table and writes it to bench/results/
(never replacing a file there).
"""

from __future__ import annotations

import argparse
import datetime
import os
import statistics
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import report  # noqa: E402
import scale  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--documents", type=int, default=200_000)
    ap.add_argument("--clusters", type=int, default=1000)
    ap.add_argument("--overlap", action="store_true")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--no-save", action="store_true")
    args = ap.parse_args()

    from tessaline.engine import collection
    from tessaline.engine.assign import assign_by_cluster_blocks
    from tessaline.engine.settings import Score
    from tessaline.readers import read_collection

    generator = "overlap" if args.overlap else "web"
    vocabulary = 300_000 if args.overlap else 500_000
    name = scale.data_name(generator, args.documents, vocabulary, 2000, 0)
    path = os.path.join(HERE, ".data", name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if not os.path.exists(path):
        scale.generate(path, args.documents, vocabulary, 2000, 0, os.cpu_count(), generator)
    topics = np.load(path + ".topics.npy")
    t = time.perf_counter()
    read = read_collection(path, format="jsonl")
    print(f"read {args.documents:,} documents in {time.perf_counter() - t:.0f} s", file=sys.stderr)
    coll = collection.prepare(read.X, block_entries=1 << 27, name="X")
    rows = coll.nonempty()
    rng = np.random.default_rng(0)
    fitted_rows = np.sort(rng.choice(rows, rows.size // 5, replace=False))
    fitted = coll.rows(fitted_rows)
    labels = (topics[fitted_rows] % args.clusters).astype(np.int32)
    background = collection.background_model(coll.mass)
    score = Score(0.97, 0.8)
    metric = score.metric()
    runs = {"dense": [], "by_term": []}
    results = {}
    load = [os.getloadavg()[0]]
    for r in range(args.repeat):
        for way in ("dense", "by_term"):
            t = time.perf_counter()
            got = assign_by_cluster_blocks(coll, rows, fitted, labels, args.clusters, background, metric,
                                           score=score if way == "by_term" else None)
            runs[way].append(time.perf_counter() - t)
            load.append(os.getloadavg()[0])
            results.setdefault(way, got)
    same = all(a.tobytes() == b.tobytes() for a, b in zip(results["dense"], results["by_term"]))
    dense, by_term = statistics.median(runs["dense"]), statistics.median(runs["by_term"])
    rows_out = [["blocks of dense means", report.seconds(dense), "1x"],
                ["term by term", report.seconds(by_term), report.ratio(dense / by_term)]]
    lines = [f"# Assigning {rows.size:,} documents against the sparse means of {args.clusters:,} clusters", "",
             f"- date: {datetime.date.today()}; machine: {os.cpu_count()} cores; load (1 min) {min(load):.1f} .. "
             f"{max(load):.1f} during the runs",
             f"- collection: bench/scale.py's {generator} generator ({name}): {coll.n_features:,} terms, "
             f"{int(coll.lengths().sum()):,} stored entries; means of {fitted.shape[0]:,} fitted documents",
             f"- seconds: medians of {args.repeat} runs, in turns; same labels and similarities bit for bit: {same}",
             ""] + report.table(["way", "seconds", "speed-up"], rows_out)
    text = "\n".join(lines) + "\n"
    print(text)
    if not same:
        print("the two ways differ", file=sys.stderr)
    if not args.no_save:
        stem = f"{datetime.date.today()}-{os.cpu_count()}cores-assign-means-{generator}-{args.documents}"
        for i in range(100):
            out = os.path.join(HERE, "results", stem + (f"-{i + 1}" if i else "") + ".md")
            try:
                with open(out, "x") as f:
                    f.write(text)
                print(f"wrote {out}", file=sys.stderr)
                break
            except FileExistsError:
                continue
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
