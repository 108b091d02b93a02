"""The shards' floors, the last stage of `tessaline shard`: `python bench/floors.py [--documents 200000]
[--shards 200] [--threads 6] [--repeat 3]`.

The collection is bench/scale.py's web generator's, generated into bench/.data once; the shards are the
documents' topics modulo --shards, their sums made from all of their documents. Timed side by side in one
process, in turns (a, b, a, b, ...) so that the machine's load falls on both, on --threads threads:

- Python: floor_of a shard at a time (a lookup row of zeros per thread, about 20 NumPy calls a shard);
- native: every shard at once by tessaline._assign's floor_terms and floor_quantiles, NumPy's logarithms
  between them.

Both give the same floors bit for bit (checked). Each time is the whole of `floors`: the sample of each shard's
documents, their rows gathered from the collection, and the floors. Prints a table and writes it to
bench/results/ (never replacing a file there).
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
    ap.add_argument("--shards", type=int, default=200)
    ap.add_argument("--threads", type=int, default=6)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--no-save", action="store_true")
    args = ap.parse_args()

    import scipy.sparse as sp

    from tessaline.engine import collection
    from tessaline.engine.settings import Score
    from tessaline.model import drift
    from tessaline.readers import read_collection

    name = scale.data_name("web", args.documents, 500_000, 2000, 0)
    path = os.path.join(HERE, ".data", name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if not os.path.exists(path):
        scale.generate(path, args.documents, 500_000, 2000, 0, os.cpu_count(), "web")
    topics = np.load(path + ".topics.npy")
    t = time.perf_counter()
    read = read_collection(path, format="jsonl")
    print(f"read {args.documents:,} documents in {time.perf_counter() - t:.0f} s", file=sys.stderr)
    coll = collection.prepare(read.X, block_entries=1 << 27, name="X")
    n = coll.n_docs
    labels = (topics[:n] % args.shards).astype(np.int64)
    everything = coll.rows(np.arange(n))
    member = sp.csr_matrix((np.ones(n), (labels, np.arange(n))), shape=(args.shards, n))
    tf_sums = sp.csr_matrix(member @ everything)
    with_terms = np.bincount(labels[np.diff(everything.indptr) > 0], minlength=args.shards).astype(np.int64)
    del everything, member
    background = collection.background_model(coll.mass)
    score = Score(0.97, 0.8)
    runs = {"python": [], "native": []}
    results = {}
    load = [os.getloadavg()[0]]
    for _ in range(args.repeat):
        for way in ("python", "native"):
            t = time.perf_counter()
            got = drift.floors(coll.rows, labels, tf_sums, with_terms, background, score, seed=0,
                               workers=args.threads, native=way == "native")
            runs[way].append(time.perf_counter() - t)
            load.append(os.getloadavg()[0])
            results.setdefault(way, got)
    same = results["python"].tobytes() == results["native"].tobytes()
    python, native = statistics.median(runs["python"]), statistics.median(runs["native"])
    rows_out = [["Python, a shard at a time", report.seconds(python), "1x"],
                ["native, every shard at once", report.seconds(native), report.ratio(python / native)]]
    lines = [f"# The floors of {args.shards:,} shards of {n:,} documents",
             "",
             (f"- date: {datetime.date.today()}; machine: {os.cpu_count()} cores, {args.threads} threads; load "
              f"(1 min) {min(load):.1f} .. {max(load):.1f} during the runs"),
             (f"- collection: bench/scale.py's web generator ({name}): {coll.n_features:,} terms; shards: the "
              f"topics modulo {args.shards}; up to 512 documents a shard sampled"),
             f"- seconds: medians of {args.repeat} runs, in turns; the same floors bit for bit: {same}",
             ""] + report.table(["way", "seconds", "speed-up"], rows_out)
    text = "\n".join(lines) + "\n"
    print(text)
    if not same:
        print("the two ways differ", file=sys.stderr)
    if not args.no_save:
        stem = f"{datetime.date.today()}-{os.cpu_count()}cores-floors-web-{args.documents}-{args.shards}"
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
