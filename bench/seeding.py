"""What bisection seeding costs: the seeding alone, the splits of a batch in one native call against
the same splits made one part at a time (tests/helpers_bisect.py, the reference they equal bit for
bit), and the default fit (bisection, then the Lloyd loop) against a fit from random seeds and
scikit-learn's KMeans on tf-idf, all on the same documents, side by side in one run.

Documents: 20,000 of the text corpora of bench/textdata.py (20 Newsgroups train and test, then
Reuters R52), and 100,000 of bench/scale.py's web generator (500,000 word types, 2,000 topics),
made into bench/.data when absent.

    OMP_NUM_THREADS=6 python bench/seeding.py [--docs 20000 100000] [--k 20 100 1000] [--repeat 3]
"""

from __future__ import annotations

import argparse
import datetime
import gzip
import json
import os
import statistics
import sys
import time

import numpy as np
import scipy.sparse as sp

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

import report  # noqa: E402
import textdata  # noqa: E402

RESULTS = os.path.join(HERE, "results")
WEB = dict(vocabulary=500_000, topics=2_000, seed=0)


def text_counts(n):
    """Term counts of the first n documents of 20 Newsgroups (train, test) and Reuters R52."""
    texts = []
    for name in ("20news", "20news-test", "r52"):
        texts += textdata.load_texts(name)[1]
        if len(texts) >= n:
            break
    if len(texts) < n:
        raise SystemExit(f"seeding: the text corpora hold {len(texts):,} documents, fewer than {n:,}")
    return textdata.vectorize(texts[:n])[0], "20 Newsgroups train + test, then Reuters R52 (textdata.py)"


def web_counts(n, jobs):
    """Term counts of n documents of scale.py's web generator."""
    import scale
    from sklearn.feature_extraction.text import CountVectorizer

    path = os.path.join(scale.DATA, scale.data_name("web", n, WEB["vocabulary"], WEB["topics"], WEB["seed"]))
    if not os.path.exists(path):
        os.makedirs(scale.DATA, exist_ok=True)
        scale.generate(path, n, WEB["vocabulary"], WEB["topics"], WEB["seed"], jobs)
    with gzip.open(path, "rt", encoding="utf-8") as f:
        texts = [json.loads(line)["contents"] for line in f]
    counts = CountVectorizer(token_pattern=r"\S+").fit_transform(texts).tocsr()
    counts.sort_indices()
    return counts, f"scale.py's web generator ({WEB['vocabulary']:,} word types, {WEB['topics']:,} topics)"


def timed(fn, repeat):
    """(median seconds, last result) of ``repeat`` calls."""
    times, out = [], None
    for _ in range(repeat):
        start = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times), out


def measure(counts, k, threads, repeat, sklearn_too):
    import helpers_bisect
    from sklearn.cluster import KMeans
    from sklearn.feature_extraction.text import TfidfTransformer
    from threadpoolctl import threadpool_limits

    from tessaline import KLDKMeans, vorbeck
    from tessaline.engine import collection, kernels, seeding, settings

    counts = sp.csr_matrix(counts, dtype=np.int64)
    docs = vorbeck.normalize_documents(counts)
    background = collection.background_model(np.asarray(counts.sum(axis=0)).ravel())
    score = settings.Score(0.97, 0.8)
    row = {"k": k}
    with kernels.threads(threads):
        # in turns, so that a change of the machine's load falls on both
        old_t, new_t, old, new = [], [], None, None
        for _ in range(repeat):
            t, old = timed(lambda: helpers_bisect.seed_bisect(docs, k, background, score, np.random.RandomState(0)), 1)
            old_t.append(t)
            t, new = timed(lambda: seeding.seed_bisect(docs, k, background, score, np.random.RandomState(0)), 1)
            new_t.append(t)
        row["seed_old"], row["seed_new"] = statistics.median(old_t), statistics.median(new_t)
        row["identical"] = old.tobytes() == new.tobytes()
    fits = {"bisect": [], "random": []}
    for _ in range(repeat):
        for init in fits:
            est = KLDKMeans(k, init=init, random_state=0, n_threads=threads)
            start = time.perf_counter()
            est.fit(counts)
            fits[init].append(time.perf_counter() - start)
    row["fit_bisect"], row["fit_random"] = (statistics.median(fits[i]) for i in fits)
    row["sklearn"] = None
    if sklearn_too:
        with threadpool_limits(limits=threads):
            def km():
                tfidf = TfidfTransformer().fit_transform(counts)
                return KMeans(n_clusters=k, random_state=0).fit(tfidf)
            row["sklearn"] = timed(km, 1)[0]
    return row


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--docs", type=int, nargs="+", default=[20_000, 100_000])
    ap.add_argument("--k", type=int, nargs="+", default=[20, 100, 1000])
    ap.add_argument("--threads", type=int, default=int(os.environ.get("OMP_NUM_THREADS", "6")))
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--sklearn-up-to", type=int, default=10**9,
                    help="time scikit-learn's KMeans only where documents x k is at most this")
    ap.add_argument("--out", help="the table's file (default: a new one in bench/results)")
    args = ap.parse_args(argv)

    load0 = os.getloadavg()[0]
    rows, sources = [], {}
    for n in args.docs:
        counts, source = text_counts(n) if n <= 20_000 else web_counts(n, args.threads)
        sources[n] = (source, counts.shape, counts.nnz)
        for k in args.k:
            load = os.getloadavg()[0]
            r = measure(counts, k, args.threads, args.repeat, n * k <= args.sklearn_up_to)
            r.update(docs=n, load=load)
            rows.append(r)
            print(json.dumps(r), file=sys.stderr, flush=True)

    def cell(v):
        return "-" if v is None else report.seconds(v)

    table = []
    for r in rows:
        table.append([f"{r['docs']:,}", str(r["k"]), cell(r["seed_old"]), cell(r["seed_new"]),
                      report.ratio(r["seed_old"] / r["seed_new"]), "yes" if r["identical"] else "NO",
                      cell(r["fit_bisect"]), cell(r["fit_random"]), report.ratio(r["fit_bisect"] / r["fit_random"]),
                      cell(r["sklearn"]), "-" if r["sklearn"] is None else report.ratio(r["fit_bisect"] / r["sklearn"]),
                      f"{r['load']:.1f}"])
    lines = ["# Bisection seeding: one native call per batch of parts", "",
             f"- date: {datetime.date.today()}; machine: {os.cpu_count()} cores, {args.threads} threads "
             f"(OMP_NUM_THREADS / threadpoolctl) for every side; load average (1 min) {load0:.1f} at the start",
             f"- times in seconds, medians of {args.repeat} runs (scikit-learn: one), the two seedings timed in turns; "
             "seeding alone: tessaline.engine.seeding.seed_bisect against the same splits made one part at a "
             "time (tests/helpers_bisect.py), the same seeds bit for bit (column 'identical')",
             "- default fit: KLDKMeans(k) (bisection, then the Lloyd loop); random: KLDKMeans(k, init=\"random\"); "
             "scikit-learn: TfidfTransformer then KMeans(k) (its defaults: k-means++, lloyd), from the same counts"]
    for n, (source, shape, nnz) in sources.items():
        lines.append(f"- {n:,} documents: {source}, {shape[0]:,} x {shape[1]:,}, {nnz:,} stored entries")
    lines.append("")
    lines += report.table(["docs", "k", "seeding, one part at a time", "seeding, batches", "speed-up", "identical",
                           "default fit", "random fit", "default / random", "scikit-learn", "default / sklearn",
                           "load"], table)
    text = "\n".join(lines) + "\n"
    print(text)
    out = args.out or os.path.join(RESULTS, f"{datetime.date.today()}-{os.cpu_count()}cores-seeding.md")
    stem, i = out[:-3], 2
    while os.path.exists(out):  # never over a table written before
        out, i = f"{stem}-{i}.md", i + 1
    with open(out, "x", encoding="utf-8") as f:
        f.write(text)
    print(f"written to {out}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
