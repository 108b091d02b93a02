"""End to end on a Dask cluster: `tessaline shard` over the web-like collection of bench/scale.py, cut into
JSON lines partitions that the workers read and count themselves, with 1, 2 and 4 worker processes of one thread,
against the single process on the same number of cores (--threads c) reading the one file.

    python bench/distributed_text.py --documents 1000000 --cores 4        # generate/cut once (cached), then run
    python bench/distributed_text.py --documents 100000 --cores 1 2 4

For each run: wall time, the peak of the whole process tree's resident memory (sampled every 0.2 s), the driver's
own peak (its summary.json), the stage times, and the agreement of the shards with those of the single process.
Partitions are cached in bench/.data/ (never committed); the report goes to bench/results/.
"""

from __future__ import annotations

import argparse
import datetime
import gzip
import json
import os
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import scale  # noqa: E402  (the generator and the measured runs)


def cut(path, n, parts):
    """The collection's lines in ``parts`` contiguous gzip'd files (concatenated, the collection again)."""
    folder = f"{path}.parts-{parts}"
    if os.path.isdir(folder) and len(os.listdir(folder)) == parts:
        return folder
    tmp = folder + ".part"
    os.makedirs(tmp, exist_ok=True)
    per = -(-n // parts)
    with gzip.open(path, "rb") as src:
        for p in range(parts):
            with gzip.open(os.path.join(tmp, f"part-{p:03d}.jsonl.gz"), "wb", compresslevel=1) as f:
                for _ in range(per):
                    line = src.readline()
                    if not line:
                        break
                    f.write(line)
    os.replace(tmp, folder)
    return folder


def labels_of(out):
    with open(os.path.join(out, "assignment.tsv"), encoding="utf-8") as f:
        next(f)
        return np.array([int(line.rsplit("\t", 1)[1]) for line in f], np.int32)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--documents", type=int, default=100_000)
    p.add_argument("--shards", type=int, default=1000)
    p.add_argument("--partitions", type=int, default=8)
    p.add_argument("--cores", type=int, nargs="+", default=[1, 2, 4])
    p.add_argument("--vocabulary", type=int, default=500_000)
    p.add_argument("--topics", type=int, default=2000)
    p.add_argument("--runs", nargs="+", choices=("single", "dask"), default=["single", "dask"])
    p.add_argument("--single-wall", type=float, nargs="*", default=[],
                   help="wall seconds of single runs measured before (one per --cores), when --runs dask")
    args = p.parse_args()
    from sklearn.metrics import normalized_mutual_info_score

    os.makedirs(scale.DATA, exist_ok=True)
    path = os.path.join(scale.DATA, f"web-{args.documents}-{args.vocabulary}-{args.topics}-0.jsonl.gz")
    if not os.path.exists(path):
        scale.generate(path, args.documents, args.vocabulary, args.topics, 0, os.cpu_count())
    folder = cut(path, args.documents, args.partitions)
    topics = np.load(path + ".topics.npy")
    cores, load_start = os.cpu_count(), os.getloadavg()[0]
    rows, reference = [], {}
    with tempfile.TemporaryDirectory() as tmp:
        for c in args.cores:
            for how in args.runs:
                out = os.path.join(tmp, f"{how}-{c}")
                if how == "single":
                    extra, source = ["--threads", str(c)], path
                else:
                    extra, source = ["--workers", str(c), "--threads", "1"], folder
                wall, peak, _, summary = scale.run_tessaline(source, out, args.shards, extra)
                labels = labels_of(out)
                kept = f"{path}.single-{c}-{args.shards}.npy"   # the single run's shards, for a later Dask run
                if how == "single":
                    reference[c] = labels
                    np.save(kept, labels)
                elif c not in reference:
                    reference[c] = np.load(kept) if os.path.exists(kept) else labels
                stages = {k: round(v, 1) for k, v in summary["stage_seconds"].items() if k not in ("total", "shard")}
                stages.update({f"shard.{k}": round(v, 1) for k, v in summary["timings"].items() if k != "total"})
                rows.append(dict(how=how, cores=c, wall=wall, peak=peak,
                                 driver=max(summary["stage_peak_bytes"].values()), stages=stages,
                                 nmi=normalized_mutual_info_score(topics, labels),
                                 same=normalized_mutual_info_score(reference[c], labels),
                                 largest=max(summary["sizes"])))
                print(rows[-1], file=sys.stderr, flush=True)
    load_end = os.getloadavg()[0]
    single = {r["cores"]: r["wall"] for r in rows if r["how"] == "single"}
    single.update({c: w for c, w in zip(args.cores, args.single_wall) if c not in single})
    lines = [f"# Dask from raw text: {args.documents:,} web-like documents into {args.shards} shards "
             f"({datetime.date.today().isoformat()})", "",
             f"{cores} cores shared with other jobs, load average {load_start:.1f} at the start and {load_end:.1f} at "
             f"the end. The single process reads the one file with --threads c; Dask runs --workers c --threads 1 "
             f"over {args.partitions} gzip'd JSON lines partitions (a folder), which the workers read and count "
             "themselves.", "",
             "| run | cores | wall s | vs single, same cores | peak GiB (all processes) | driver peak GiB "
             "| stages (s) | NMI (topics) | NMI vs single | largest |",
             "|---|---:|---:|---:|---:|---:|---|---:|---:|---:|"]
    for r in rows:
        name = "single process" if r["how"] == "single" else f"Dask, {r['cores']} workers x 1 thread"
        stages = ", ".join(f"{k} {v}" for k, v in r["stages"].items())
        lines.append(f"| {name} | {r['cores']} | {r['wall']:.1f} | {single[r['cores']] / r['wall']:.2f} | "
                     f"{r['peak'] / 2**30:.2f} | {r['driver'] / 2**30:.2f} | {stages} | {r['nmi']:.3f} | "
                     f"{r['same']:.3f} | {r['largest']:,} |")
    os.makedirs(scale.RESULTS, exist_ok=True)
    report = os.path.join(scale.RESULTS, f"{datetime.date.today().isoformat()}-{cores}cores-dask-text-"
                                         f"{args.documents}-cores-{'-'.join(map(str, args.cores))}"
                                         f"{'' if len(args.runs) == 2 else '-' + args.runs[0]}.md")
    with open(report, "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))
    print(f"wrote {report}", file=sys.stderr)


if __name__ == "__main__":
    main()
