"""Memory of Dask workers against the documents they hold: `tessaline shard --scheduler` over the web-like
collection of bench/scale.py, read by the workers of a cluster of separate processes (`dask scheduler`, `dask
worker --nthreads 1`, as an operator starts them), at a few collection sizes.

    python bench/worker_memory.py --documents 40000 100000 200000 --workers 2 --shards 1000

For each size: the first N documents of the collection (generated once, cached in bench/.data/, never
committed) cut into --partitions gzip'd JSON lines files; a fresh scheduler (no work stealing) and --workers
workers of one thread with --memory-limit each; the command's wall time and its driver's peak (summary.json);
each worker's peak resident memory, sampled every 0.2 s from /proc: the worker process alone (what Dask's
memory limit is held against) and with its nanny; and whether a worker paused or spilled (its log). The report
goes to bench/results/.
"""

from __future__ import annotations

import argparse
import datetime
import gzip
import json
import os
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(1, os.path.join(os.path.dirname(HERE), "tests"))
import scale  # noqa: E402  (the generator and its cache)
from helpers_cluster import ProcessCluster, clean_env  # noqa: E402


def first_documents(path, n, parts, folder):
    """The first n lines of the collection in ``parts`` gzip'd files of ``folder`` (made once)."""
    target = os.path.join(folder, f"first-{n}-parts-{parts}")
    if os.path.isdir(target) and len(os.listdir(target)) == parts:
        return target
    tmp = target + ".part"
    os.makedirs(tmp, exist_ok=True)
    per = -(-n // parts)
    with gzip.open(path, "rb") as src:
        for p in range(parts):
            with gzip.open(os.path.join(tmp, f"part-{p:03d}.jsonl.gz"), "wb", compresslevel=1) as f:
                for _ in range(min(per, n - p * per)):
                    f.write(src.readline())
    os.replace(tmp, target)
    return target


def _processes():
    """{parent pid: [child pids]} and {pid: resident bytes} of every process, from /proc."""
    children, rss = {}, {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                with open(f"/proc/{entry}/statm") as f:
                    rss[int(entry)] = int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
            except (OSError, ValueError, IndexError):
                continue
            children.setdefault(ppid, []).append(int(entry))
    return children, rss


def _below(pid, children):
    todo, found = list(children.get(pid, ())), []
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, ()))
    return found


class Sampler:
    """The peaks of each worker: its largest process below the nanny (the worker process, what Dask's memory
    limit is held against) and the nanny with all its processes."""

    def __init__(self, workers, every=0.2):
        self.workers, self.every = workers, every
        self.peaks = [{"worker": 0, "tree": 0} for _ in workers]
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._done.wait(self.every):
            children, rss = _processes()
            for peak, proc in zip(self.peaks, self.workers):
                below = [rss.get(p, 0) for p in _below(proc.pid, children)]
                peak["worker"] = max(peak["worker"], max(below, default=0))
                peak["tree"] = max(peak["tree"], rss.get(proc.pid, 0) + sum(below))

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._done.set()
        self._thread.join()


def run_size(folder, n_workers, shards, memory_limit, work):
    import subprocess

    with ProcessCluster(os.path.join(work, "cluster"), scheduler_env={
            "DASK_DISTRIBUTED__SCHEDULER__WORK_STEALING": "False"}) as cluster:
        workers = [cluster.add_worker(nthreads=1, memory_limit=memory_limit) for _ in range(n_workers)]
        out = os.path.join(work, "out")
        cmd = [sys.executable, "-m", "tessaline", "shard", folder, "--shards", str(shards), "--threads", "1",
               "--scheduler", cluster.address, "--out", out, "--force", "--quiet"]
        t = time.perf_counter()
        with Sampler(workers) as sampler:
            proc = subprocess.run(cmd, capture_output=True, text=True, env=clean_env({"OMP_NUM_THREADS": 2}))
        wall = time.perf_counter() - t
        if proc.returncode != 0:
            raise SystemExit(f"tessaline failed ({proc.returncode}): {proc.stderr[-2000:]}\n{cluster.logs()}")
        logs = "\n".join(open(w.log_path, errors="replace").read() for w in workers)
    with open(os.path.join(out, "summary.json")) as f:
        summary = json.load(f)
    return {"wall": wall, "peaks": sampler.peaks, "driver": max(summary["stage_peak_bytes"].values()),
            "nnz": summary["input"].get("nnz") or summary["input"].get("n_entries"),
            "terms": summary["input"].get("n_terms"),
            "paused": logs.count("Pausing worker"), "spilled": logs.count("Unmanaged memory use is high"),
            "notes": [line for line in proc.stderr.splitlines() if "note:" in line]}


def _stop(signum, frame):
    raise SystemExit(128 + signum)   # the cluster's processes are ended on the way out


def main():
    import signal

    signal.signal(signal.SIGTERM, _stop)
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--documents", type=int, nargs="+", default=[40_000, 100_000, 200_000])
    p.add_argument("--workers", type=int, default=2)
    p.add_argument("--partitions", type=int, default=8)
    p.add_argument("--shards", type=int, default=1000)
    p.add_argument("--memory-limit", default="8GiB")
    p.add_argument("--vocabulary", type=int, default=500_000)
    p.add_argument("--topics", type=int, default=2000)
    args = p.parse_args()
    biggest = max(args.documents)
    os.makedirs(scale.DATA, exist_ok=True)
    path = os.path.join(scale.DATA, f"web-{biggest}-{args.vocabulary}-{args.topics}-0.jsonl.gz")
    if not os.path.exists(path):
        scale.generate(path, biggest, args.vocabulary, args.topics, 0, min(4, os.cpu_count()))
    cores, load_start = os.cpu_count(), os.getloadavg()[0]
    rows = []
    for n in sorted(args.documents):
        folder = first_documents(path, n, args.partitions, path + ".first")
        with tempfile.TemporaryDirectory(prefix="worker-memory-") as work:
            row = run_size(folder, args.workers, args.shards, args.memory_limit, work)
        row.update(documents=n, load=os.getloadavg()[0])
        rows.append(row)
        print(row, file=sys.stderr, flush=True)
    load_end = os.getloadavg()[0]
    gib = 2 ** 30
    lines = [f"# Worker memory: `tessaline shard --scheduler` on {args.workers} worker processes of one thread "
             f"({datetime.date.today().isoformat()})", "",
             f"{cores} cores shared with other jobs, load average {load_start:.1f} at the start and {load_end:.1f} at "
             f"the end. Web-like documents of bench/scale.py (the first N of {biggest:,}), {args.partitions} gzip'd "
             f"JSON lines partitions read by the workers, --shards {args.shards}, --memory-limit {args.memory_limit} "
             "per worker, a scheduler without work stealing; peaks sampled every 0.2 s.", "",
             "| documents | per worker | stored entries | terms | wall s | worker process peak GiB (each) "
             "| with nanny GiB (each) | driver peak GiB | paused | load |",
             "|---:|---:|---:|---:|---:|---|---|---:|---:|---:|"]
    for r in rows:
        each = ", ".join(f"{x['worker'] / gib:.2f}" for x in r["peaks"])
        tree = ", ".join(f"{x['tree'] / gib:.2f}" for x in r["peaks"])
        nnz = f"{r['nnz']:,}" if r["nnz"] else "-"
        terms = f"{r['terms']:,}" if r["terms"] else "-"
        lines.append(f"| {r['documents']:,} | {r['documents'] // args.workers:,} | {nnz} | {terms} | {r['wall']:.1f} "
                     f"| {each} | {tree} | {r['driver'] / gib:.2f} | {r['paused']} | {r['load']:.1f} |")
    if len(rows) > 1:
        a, z = rows[0], rows[-1]
        slope = (max(x["worker"] for x in z["peaks"]) - max(x["worker"] for x in a["peaks"])) / (
            (z["documents"] - a["documents"]) / args.workers)
        lines += ["", f"Growth of the larger worker's peak from the smallest to the largest size: {slope:,.0f} bytes a "
                      "document held."]
    os.makedirs(scale.RESULTS, exist_ok=True)
    report = os.path.join(scale.RESULTS, f"{datetime.date.today().isoformat()}-{cores}cores-worker-memory-"
                                         f"{args.workers}workers-{args.shards}shards.md")
    with open(report, "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))
    print(f"wrote {report}", file=sys.stderr)


if __name__ == "__main__":
    main()
