"""How the memory of a Dask run's driver grows with the number of documents.

Generates collections of documents drawn from topical bands of terms (cut into .npz partitions
read by the workers), shards each with ``tessaline.distributed.make_shards`` on a LocalCluster
of worker processes, and measures the driver's Python allocations with ``tracemalloc`` (the
scheduler of a LocalCluster runs in the driver's process and is counted too): the peak of the
first clustering (up to the first renumbering of its shards) and of the balancing after it, and
the growth of the peak per document between the sizes. By default the shard count grows with
the collection (a fixed target size), so that per-shard memory grows with it too, as it would;
with ``--shards`` it is fixed, and with as many topics (``--topics``) the first clustering needs
no split: what the driver holds of every document alone.

    python bench/driver_memory.py --documents 100000 400000 800000 1600000
    python bench/driver_memory.py --documents 100000 400000 1600000 --shards 8 --topics 8 \
        --init bisect --sample-size 20000

Writes bench/results/<date>-<cores>cores-driver-memory[-<shards>shards].md.
"""

import argparse
import datetime
import gc
import logging
import os
import sys
import tempfile
import tracemalloc

import numpy as np
import scipy.sparse as sp


def partitions(folder, n, parts, n_features=2000, topics=20, seed=0):
    """n documents of 12 terms, each from one of ``topics`` bands of terms, as .npz files."""
    rng = np.random.default_rng(seed)
    paths, per, band = [], n // parts, n_features // topics
    for p in range(parts):
        rows = np.repeat(np.arange(per), 12)
        cols = rng.integers(0, topics, per)[rows] * band + rng.integers(0, band, rows.size)
        X = sp.csr_matrix((np.ones(rows.size), (rows, cols)), shape=(per, n_features))
        X.sum_duplicates()
        path = os.path.join(folder, f"p{p}.npz")
        sp.save_npz(path, X)
        paths.append(path)
    return paths


def measure(client, paths, n_shards, init, sample_size):
    from tessaline.distributed import _labels, make_shards

    stages = {}
    real = _labels.PartitionLabels.renumber

    def renumber(*args, **kwargs):
        if "first clustering" not in stages:
            stages["first clustering"] = tracemalloc.get_traced_memory()[1]
            tracemalloc.reset_peak()
        return real(*args, **kwargs)

    _labels.PartitionLabels.renumber = renumber
    gc.collect()
    tracemalloc.start()
    try:
        # the labels stay on the workers, as the command keeps them
        result = make_shards(paths, client=client, n_shards=n_shards, random_state=0, init=init, max_iter=10,
                             sample_size=sample_size, gather_labels=False)
        stages["balancing"] = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
        _labels.PartitionLabels.renumber = real
    return result, stages


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--documents", type=int, nargs="+", default=[100_000, 400_000, 800_000])
    p.add_argument("--per-shard", type=int, default=20_000, help="documents per shard (the target size)")
    p.add_argument("--partitions", type=int, default=4)
    p.add_argument("--workers", type=int, default=2)
    p.add_argument("--shards", type=int, default=None, help="a fixed shard count instead of --per-shard")
    p.add_argument("--topics", type=int, default=20)
    p.add_argument("--init", default="random")
    p.add_argument("--sample-size", type=int, default=None)
    args = p.parse_args()

    # run as a script, this file's folder comes first on the path, and holds a file named like Dask's package
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path[:] = [q for q in sys.path if os.path.abspath(q or ".") != here]
    import distributed

    rows = []
    load_start = os.getloadavg()[0]
    with distributed.LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                                  dashboard_address=":0", silence_logs=logging.ERROR) as cluster, \
            distributed.Client(cluster) as client:
        for n in args.documents:
            with tempfile.TemporaryDirectory() as tmp:
                paths = partitions(tmp, n, args.partitions, topics=args.topics)
                k = args.shards or max(1, n // args.per_shard)
                result, stages = measure(client, paths, k, args.init, args.sample_size)
            c = result.params["shard_counts"]
            rows.append((n, result.n_shards, stages, f"{c['clustered']} / {c['after_split']} / {c['after_merge']}"))
            del result
            print(n, rows[-1][1], rows[-1][3], {k: round(v / 2**20, 1) for k, v in stages.items()}, file=sys.stderr,
                  flush=True)
    load_end = os.getloadavg()[0]

    def peak(stages):
        return max(stages.values())

    lines = [f"# The driver's memory against the number of documents ({datetime.date.today().isoformat()})", "",
             f"{os.cpu_count()} cores shared with other jobs (load average {load_start:.1f} at the start, "
             f"{load_end:.1f} at the end); {args.workers} worker processes of one thread, {args.partitions} .npz "
             f"partitions, " + (f"{args.shards} shards" if args.shards else f"{args.per_shard:,} documents a shard")
             + f", documents from {args.topics} topics, init {args.init!r}, sample_size {args.sample_size}; the "
             "labels kept on the workers. Python allocations of the driver's process (tracemalloc), which here "
             "also runs the scheduler.", "",
             "| documents | shards | clustered / after the splits / after merging | peak, first clustering (MiB) "
             "| peak, balancing (MiB) | peak (MiB) | growth from the row above (bytes a document) |",
             "|---:|---:|---|---:|---:|---:|---:|"]
    for i, (n, k, stages, counts) in enumerate(rows):
        growth = "" if i == 0 else f"{(peak(stages) - peak(rows[i - 1][2])) / (n - rows[i - 1][0]):.1f}"
        lines.append(f"| {n:,} | {k} | {counts} | {stages['first clustering'] / 2**20:.1f} "
                     f"| {stages['balancing'] / 2**20:.1f} | {peak(stages) / 2**20:.1f} | {growth} |")
    if len(rows) > 1:
        (a, _, sa, _), (b, _, sb, _) = rows[0], rows[-1]
        lines += ["", f"From {a:,} to {b:,} documents the peak grew by {(peak(sb) - peak(sa)) / (b - a):.1f} bytes a "
                      "document."]
    os.makedirs(os.path.join(os.path.dirname(__file__), "results"), exist_ok=True)
    report = os.path.join(os.path.dirname(__file__), "results",
                          f"{datetime.date.today().isoformat()}-{os.cpu_count()}cores-driver-memory"
                          + (f"-{args.shards}shards" if args.shards else "") + ".md")
    with open(report, "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))
    print(f"wrote {report}", file=sys.stderr)


if __name__ == "__main__":
    main()
