"""Documents per second of a Lloyd iteration over a Dask cluster of 1, 2 and 4 worker processes
against the single-process estimator on the same data and the same number of cores, and the
network bytes per iteration (centroids broadcast plus sums returned), as a formula and as
measured.

    python bench/distributed.py                 # 200,000 documents, 8 partitions, k = 32
    python bench/distributed.py --quick         # a small run to check the script

The corpus is generated: documents of about 200 tokens drawn from one of a few topics, each topic
a Zipf distribution over its own permutation of the vocabulary. It is written as 8 ``.npz``
partitions that the workers read themselves. Each worker runs one thread (the kernels run on its
share of cores, one), so c worker processes use c cores, as the single-process run with c threads
does. Every fit runs ``--iterations`` iterations from the same random seeding (tol = 0); the
time of an iteration is the median of iterations 2 .. N (the first includes the seeding).

Bytes are measured as the bytes sent over the loopback interface (/proc/net/dev) between the
ends of consecutive iterations (median over iterations 2 .. N): every message between the driver,
the scheduler (in the driver's process) and the workers, with its framing. The machine's other
jobs must not use the loopback meanwhile: on a shared machine, run it in a network namespace of
its own, where only its processes use the loopback:

    unshare -n sh -c 'ip link set lo up && python bench/distributed.py'

Writes bench/results/distributed-<date>-<cores>cores.md.
"""

from __future__ import annotations

import argparse
import datetime
import logging
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import scipy.sparse as sp


def topical_counts(ndocs, nterms, topics, tokens, seed=0):
    """Counts of documents of about ``tokens`` tokens, each drawn from one of ``topics`` topics
    (a Zipf distribution over its own permutation of the terms)."""
    rng = np.random.default_rng(seed)
    zipf = 1.0 / np.arange(1, nterms + 1) ** 1.05
    cumulative = np.cumsum(zipf / zipf.sum())
    perms = np.stack([rng.permutation(nterms) for _ in range(topics)]).astype(np.int32)
    lengths = rng.poisson(tokens, ndocs).astype(np.int64) + 1
    topic = rng.integers(0, topics, ndocs)
    rows = np.repeat(np.arange(ndocs, dtype=np.int64), lengths)
    ranks = np.searchsorted(cumulative, rng.random(rows.size), side="right").clip(0, nterms - 1)
    terms = perms[topic[rows], ranks]
    X = sp.csr_matrix((np.ones(rows.size, np.int64), (rows, terms)), shape=(ndocs, nterms))
    X.sum_duplicates()
    return X, topic


def loopback_bytes():
    """Bytes sent over the loopback interface so far (the driver, scheduler and workers talk
    over it; nothing else on this machine's network namespace should while the benchmark runs)."""
    with open("/proc/net/dev") as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name.strip() == "lo":
                return int(rest.split()[8])
    raise RuntimeError("no loopback interface in /proc/net/dev")


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--docs", type=int, default=200_000)
    p.add_argument("--terms", type=int, default=20_000)
    p.add_argument("--topics", type=int, default=40)
    p.add_argument("--tokens", type=int, default=200)
    p.add_argument("--clusters", type=int, default=32)
    p.add_argument("--partitions", type=int, default=8)
    p.add_argument("--iterations", type=int, default=6)
    p.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4])
    p.add_argument("--quick", action="store_true", help="20,000 documents, 3 iterations")
    p.add_argument("--out", type=Path, default=Path(__file__).resolve().parent / "results")
    args = p.parse_args(argv)
    if args.quick:
        args.docs, args.iterations = 20_000, 3

    # run as a script, this file's folder comes first on the path, and this file is named like Dask's package
    here = Path(__file__).resolve().parent
    sys.path[:] = [q for q in sys.path if Path(q or ".").resolve() != here]
    sys.modules.pop("distributed", None)
    import dask
    import distributed

    import tessaline
    from tessaline import distributed as td

    cores = os.cpu_count()
    load_start = os.getloadavg()[0]
    t = time.perf_counter()
    X, _ = topical_counts(args.docs, args.terms, args.topics, args.tokens)
    print(f"corpus: {X.shape[0]} documents x {X.shape[1]} terms, {X.nnz} entries "
          f"({time.perf_counter() - t:.1f} s)", file=sys.stderr)
    k, F, P, n = args.clusters, X.shape[1], args.partitions, X.shape[0]
    common = dict(init="random", max_iter=args.iterations, tol=0.0, random_state=0)

    def per_iteration(history):
        return statistics.median(h["seconds"] for h in history[1:]) if len(history) > 1 else history[0]["seconds"]

    rows = []
    labels = {}
    for c in args.workers:
        est = tessaline.KLDKMeans(k, n_threads=c, **common).fit(X)
        sec = per_iteration(est.history_)
        rows.append(dict(run=f"single process, {c} thread{'s' * (c > 1)}", cores=c, sec=sec, bytes=None))
        labels["single"] = est.labels_
        print(rows[-1], file=sys.stderr)

    with tempfile.TemporaryDirectory() as tmp:
        bounds = np.linspace(0, n, P + 1).astype(np.int64)
        paths = []
        for i in range(P):
            path = Path(tmp) / f"part-{i:02d}.npz"
            sp.save_npz(path, X[bounds[i]:bounds[i + 1]], compressed=False)
            paths.append(str(path))
        for w in args.workers:
            # without work stealing, as docs/distributed.md advises: a stolen task moves its partition
            with dask.config.set({"distributed.scheduler.work-stealing": False}), \
                    distributed.LocalCluster(n_workers=w, threads_per_worker=1, processes=True,
                                             dashboard_address=":0", silence_logs=logging.ERROR) as cluster, \
                    distributed.Client(cluster) as client:
                marks = []

                def mark(step):
                    marks.append(loopback_bytes())

                est = td.KLDKMeans(k, client=client, callback=mark, **common).fit(paths)
                sec = per_iteration(est.history_)
                steps = np.diff(marks)
                measured = float(np.median(steps)) if steps.size else float("nan")
                rows.append(dict(run=f"Dask, {w} worker process{'es' * (w > 1)} x 1 thread", cores=w, sec=sec,
                                 bytes=measured, workers=w))
                labels[f"dask-{w}"] = est.labels_
                print(rows[-1], file=sys.stderr)
    load_end = os.getloadavg()[0]

    same_dask = all(np.array_equal(labels[f"dask-{args.workers[0]}"], labels[f"dask-{w}"]) for w in args.workers)
    agree = float(np.mean(labels["single"] == labels[f"dask-{args.workers[0]}"]))

    # what an iteration sends, from the fitted labels: the centroids as their non-zeros or dense
    # (the smaller), each partition's cluster sums likewise, and the partial sums up the tree
    final = labels[f"dask-{args.workers[0]}"]
    bounds = np.linspace(0, n, P + 1).astype(np.int64)

    def support(a, z):
        """(cluster, term) pairs of the sums of rows a .. z - 1."""
        part = X[a:z].tocoo()
        return np.unique(final[a:z][part.row].astype(np.int64) * F + part.col)

    def size(pairs):
        return min(12 * pairs.size + 8 * (k + 1), 8 * k * F) + 8 * k   # sums (+ counts)

    level = [support(bounds[i], bounds[i + 1]) for i in range(P)]
    sums_bytes, leaves = 0, sum(size(x) for x in level)
    while len(level) > 1:
        # an addition runs where one of its inputs is: the other crosses a socket at most once
        sums_bytes += sum(max(size(level[i]), size(level[i + 1])) for i in range(0, len(level) - 1, 2))
        nxt = [np.union1d(level[i], level[i + 1]) for i in range(0, len(level) - 1, 2)]
        if len(level) % 2:
            nxt.append(level[-1])
        level = nxt
    root = size(level[0])
    centroid_bytes = min(12 * level[0].size + 8 * (k + 1), 8 * k * F)

    def formula(w):
        # broadcast: driver -> scheduler -> one worker -> the other w - 1; sums: each input of the
        # tree's additions at most once, the total through the scheduler to the driver (2); stats
        return centroid_bytes * (w + 1) + sums_bytes + 2 * root + P * (8 * k + 64)

    single = {r["cores"]: r["sec"] for r in rows if r["bytes"] is None}
    lines = [
        f"# Lloyd iterations over a Dask cluster ({datetime.date.today().isoformat()})",
        "",
        f"{n} generated topical documents x {F} terms ({X.nnz} stored entries, {args.tokens} tokens a document "
        f"on average, {args.topics} topics), k = {k} clusters, {P} partitions read by the workers from .npz "
        f"files, {args.iterations} iterations from the same random seeding; time per iteration = median of "
        f"iterations 2 .. {args.iterations}. Machine: {cores} cores shared with other jobs, load average "
        f"{load_start:.1f} at the start and {load_end:.1f} at the end. Each worker process runs one thread; "
        "the single-process run with c threads uses the same number of cores as c workers.",
        "",
        "| run | cores | s / iteration | documents / s | vs single process, same cores | vs 1 core, same driver "
        "| bytes / iteration (formula) | bytes / iteration (measured) |",
        "|---|---:|---:|---:|---:|---:|---:|---:|",
    ]
    first = {True: next(r["sec"] for r in rows if r["bytes"] is None),
             False: next((r["sec"] for r in rows if r["bytes"] is not None), float("nan"))}
    for r in rows:
        ratio = single.get(r["cores"], float("nan")) / r["sec"]
        scaling = first[r["bytes"] is None] / r["sec"]
        fb = f"{formula(r['workers']) / 1e6:.1f} MB" if r["bytes"] is not None else "-"
        mb = f"{r['bytes'] / 1e6:.1f} MB" if r["bytes"] is not None else "-"
        lines.append(f"| {r['run']} | {r['cores']} | {r['sec']:.3f} | {n / r['sec']:,.0f} | {ratio:.2f} | "
                     f"{scaling:.2f} | {fb} | {mb} |")
    lines += [
        "",
        "Formula (W workers, P partitions, k clusters, F terms): a k x F matrix travels as its non-zeros "
        "(12 bytes each) or dense (8 bytes an element), whichever is smaller, so never more than 8·k·F. The "
        "centroids C go from the driver to the scheduler, to the worker that holds them first and from there "
        "to the other W - 1 workers: (W + 1)·B(C). Each of the reduction tree's P - 1 additions runs where one "
        "of its inputs is, so at most the other crosses a socket (a partition's sums S_p and counts, or a "
        "partial sum: the union of its parts' non-zeros); the total goes through the scheduler to the driver "
        "(twice); each partition's counts and statistics add 8·k + 64. In all (W + 1)·B(C) + Σ over the "
        "additions of the larger input's B(S) + 2·B(total) "
        f"+ P·(8·k + 64), evaluated here from the final labels: B(C) = {centroid_bytes / 1e6:.2f} MB "
        f"(dense: {8 * k * F / 1e6:.2f} MB), the partitions' sums {leaves / 1e6:.2f} MB in all. Labels stay "
        "on the workers until the end (4 + 8 bytes a document, once). The measured figure is every byte sent "
        "over the loopback during an iteration, messages and their framing included; sums added on the "
        "worker that holds both operands never cross a socket, so it can stay under the formula; message "
        "framing and the workers' heartbeats can put it a little over.",
        "",
        f"Labels identical for every number of workers (same partitions, same seed): {'yes' if same_dask else 'NO'}; "
        f"agreement of the {P}-partition labels with the single-process fit: {agree:.4f} (the sums are added in "
        "another order, so a few last-bit differences may move a document).",
        "",
        "Projection to many machines: an iteration costs the slowest partition's assignment plus the "
        "broadcast and the reduction; with B bytes/s per link and the reduction a tree, the network part is "
        "about B(C)·(1 + log2 P)/B seconds per iteration when the broadcast itself is a tree, and it grows "
        "with the non-zeros of the centroids (at most k·F), not with the number of documents.",
    ]
    args.out.mkdir(parents=True, exist_ok=True)
    path = args.out / f"distributed-{datetime.date.today().isoformat()}-{cores}cores{'-quick' if args.quick else ''}.md"
    path.write_text("\n".join(lines) + "\n")
    print("\n".join(lines))
    print(f"wrote {path}", file=sys.stderr)


if __name__ == "__main__":
    main()
