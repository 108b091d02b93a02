"""Shards' NMI against the labels with small shards merged by topic or by size alone:
`python bench/shard_merge.py [--corpora 20news,r8,r52,wordnet] [--seeds 5] [--threads N]`.

For each corpus of bench/quality.py, make_shards at n_shards = K and at target_size = n / K (K the
number of labelled classes and 4x that), seeds 0 .. N-1, run twice side by side: small shards
merged into the most similar shard with room and the count brought to the one asked for (the
default), and merged by size alone (vorbeck.merge_shards, the count left where it falls). Prints
NMI (mean ± sd), the shard counts and sizes, and seconds; writes the table to bench/results/.
"""

from __future__ import annotations

import argparse
import datetime
import os
import statistics
import sys
import time
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import numpy as np
import textdata
from quality import mean_sd, versions
from run import cpu_model, git_revision


def merge_by_size(shard, stats, target):
    """vorbeck.merge_shards until the count stops falling, the statistics joined alike: the
    size-only merge this benchmark compares the product's merge by topic with."""
    from tessaline import vorbeck

    shard = shard.array()
    count = len(stats.tf)
    assignment = shard.astype(np.int32)
    while True:
        merged, new_count = vorbeck.merge_shards(assignment, count, target)
        if new_count >= count:
            break
        assignment, count = np.ascontiguousarray(merged, dtype=np.int32), int(new_count)
    # every old shard went whole into one new one: the new number of its first document
    olds, first = np.unique(shard, return_index=True)
    into = {}
    for old, at in zip(olds, first):
        if old >= 0:
            into.setdefault(int(assignment[at]), []).append(int(old))
    for olds in into.values():
        for old in olds[1:]:
            stats.join(old, olds[0])
            shard[shard == old] = olds[0]


def balance_by_size(shard, stats, source, plan, caps, counts):
    """In place of the cut's balancing: the size-only merge, the count left where it falls."""
    merge_by_size(shard, stats, caps[0])
    counts["after_merge"] = stats.count


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpora", default="20news,r8,r52,wordnet")
    parser.add_argument("--seeds", type=int, default=5)
    parser.add_argument("--threads", type=int, default=None)
    parser.add_argument("--results", default=os.path.join(HERE, "results"))
    parser.add_argument("--no-save", action="store_true")
    args = parser.parse_args(argv)

    from sklearn.exceptions import ConvergenceWarning
    from sklearn.metrics import normalized_mutual_info_score

    from tessaline import make_shards
    from tessaline.sharding import cut

    by_topic = cut._balance

    load = os.getloadavg()[0]
    rows = []
    for name in args.corpora.split(","):
        corpus = textdata.load(name)
        X, y = corpus["counts"], np.asarray(corpus["y"])
        classes = len(np.unique(y))
        n = X.shape[0]
        for k in (classes, 4 * classes):
            for mode in ("n_shards", "target_size"):
                got = {}
                for how in ("size", "topic"):
                    cut._balance = balance_by_size if how == "size" else by_topic
                    nmis, counts, lows, secs = [], [], [], []
                    for seed in range(args.seeds):
                        kw = {"n_shards": k} if mode == "n_shards" else {"target_size": n / k}
                        t = time.perf_counter()
                        with warnings.catch_warnings():
                            warnings.simplefilter("ignore", ConvergenceWarning)
                            r = make_shards(X, random_state=seed, n_threads=args.threads, **kw)
                        secs.append(time.perf_counter() - t)
                        # both merges keep the cap and at most one shard below 0.55 x target
                        assert r.sizes.max() <= r.max_size and (
                            mode == "n_shards" or np.count_nonzero(r.sizes < 0.55 * r.target_size) <= 1), how
                        nmis.append(normalized_mutual_info_score(y, r.labels))
                        counts.append(r.n_shards)
                        lows.append(int(r.sizes.min()))
                    got[how] = (nmis, counts, lows, secs)
                    print(f"{name} K={k} {mode} {how}: NMI {statistics.fmean(nmis):.4f} counts {counts}",
                          file=sys.stderr, flush=True)
                cut._balance = by_topic
                size, topic = got["size"], got["topic"]
                rows.append([name, f"{n:,}", k, mode, mean_sd(size[0]), mean_sd(topic[0]),
                             f"{statistics.fmean(topic[0]) - statistics.fmean(size[0]):+.3f}",
                             f"{min(size[1])}-{max(size[1])}", f"{min(topic[1])}-{max(topic[1])}",
                             f"{min(size[2])} / {min(topic[2])}",
                             f"{statistics.median(size[3]):.2f} / {statistics.median(topic[3]):.2f}"])

    from report import table

    text = "\n".join(table(["corpus", "docs", "K", "asked as", "NMI by size", "NMI by topic", "ΔNMI", "shards by size",
                  "shards by topic", "smallest size / topic", "s size / topic"], rows))
    cores = os.cpu_count()
    head = (f"# Small shards merged by topic or by size\n\n{datetime.date.today()}, {cpu_model()}, {cores} cores, "
            f"load {load:.1f} at the start, revision {git_revision()}; seeds 0-{args.seeds - 1}; "
            f"versions {versions()}\n\n")
    print(head + text)
    if not args.no_save:
        os.makedirs(args.results, exist_ok=True)
        path = os.path.join(args.results, f"{datetime.date.today()}-{cores}cores-shard-merge.md")
        with open(path, "w") as f:
            f.write(head + text + "\n")
        print(f"wrote {path}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
