"""What ``tessaline shard --checkpoint DIR`` costs and what ``--resume`` saves: the command on a local
Dask cluster whose workers read the text, without a checkpoint, with one, and stopped right after
each kept stage (read, cluster, split) then resumed, side by side in one run; the time of each as a
ratio to the run without a checkpoint (medians of ``--repeats``), the checkpoint's size, and
whether every resumed run wrote the bytes of the run without one.

    python bench/checkpoint.py                 # 100,000 documents in 4 JSON lines files, 40 shards
    python bench/checkpoint.py --quick         # a small run to check the script

The text is generated: documents of 20 to 120 words drawn from one of 60 topics (a Dirichlet
distribution over 6,000 words each). A stop is the Ctrl-C of a run right after it kept the stage
(an interruption, as a lost scheduler leaves the driver); the resumed run is timed alone. Each
run is a process of its own with ``--workers W --threads T``.

Writes bench/results/checkpoint-<date>-<cores>cores.md.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

STAGES = ("read", "cluster", "split")
OUTPUTS = ("assignment.tsv", "model.json", "model.npz")

# A run stopped (as on Ctrl-C) right after it kept a stage: python -c STOP STAGE ARGV...
STOP = """
import sys
from tessaline import _checkpoint, cli

if __name__ == "__main__":
    stage = sys.argv[1]
    real = _checkpoint.Checkpoint.save

    def save(self, name, data, entries):
        real(self, name, data, entries)
        if name == stage:
            raise KeyboardInterrupt

    _checkpoint.Checkpoint.save = save
    sys.exit(cli.main(sys.argv[2:]))
"""


def write_text(folder: Path, n_parts: int, per_part: int, seed=1):
    rng = np.random.default_rng(seed)
    vocab = [f"t{i:05d}" for i in range(6000)]
    topics = rng.dirichlet(np.full(len(vocab), 0.02), 60)
    d = 0
    for p in range(n_parts):
        with open(folder / f"part-{p:02d}.jsonl", "w", encoding="utf-8") as f:
            for _ in range(per_part):
                words = rng.choice(len(vocab), rng.integers(20, 120), p=topics[rng.integers(60)])
                f.write(json.dumps({"id": f"d{d}", "contents": " ".join(vocab[w] for w in words)}) + "\n")
                d += 1


def timed(argv, expect=0):
    t = time.perf_counter()
    proc = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if proc.returncode != expect:
        sys.exit(f"{' '.join(map(str, argv))}: exit {proc.returncode}\n{proc.stderr}")
    return time.perf_counter() - t


def size_of(folder: Path) -> int:
    return sum(p.stat().st_size for p in folder.iterdir() if p.is_file())


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--repeats", type=int, default=None)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--threads", type=int, default=2)
    a = ap.parse_args()
    n_parts, per_part, shards = (3, 1500, 12) if a.quick else (4, 25_000, 40)
    repeats = a.repeats or (1 if a.quick else 2)
    tmp = Path(tempfile.mkdtemp(prefix="bench-checkpoint-"))
    try:
        text = tmp / "text"
        text.mkdir()
        write_text(text, n_parts, per_part)
        tessaline = [sys.executable, "-m", "tessaline"]
        job = ["shard", str(text), "--shards", str(shards), "--workers", str(a.workers), "--threads", str(a.threads),
               "--quiet"]
        load_before = os.getloadavg()
        times = {k: [] for k in ("plain", "checkpoint", *(f"resume after {s}" for s in STAGES))}
        same, kept = True, {}
        for _ in range(repeats):
            for name in ("plain", "checkpoint"):
                out = tmp / name
                shutil.rmtree(out, ignore_errors=True)
                extra = ["--checkpoint", str(tmp / "ck")] if name == "checkpoint" else []
                times[name].append(timed(tessaline + job + ["--out", str(out)] + extra))
            for stage in STAGES:
                out, ck = tmp / "resumed", tmp / f"ck-{stage}"
                shutil.rmtree(out, ignore_errors=True)
                shutil.rmtree(ck, ignore_errors=True)
                timed([sys.executable, "-c", STOP, stage] + job + ["--out", str(out), "--checkpoint", str(ck)],
                      expect=130)
                kept[stage] = size_of(ck)
                times[f"resume after {stage}"].append(
                    timed(tessaline + job + ["--out", str(out), "--checkpoint", str(ck), "--resume"]))
                same &= all((tmp / "plain" / n).read_bytes() == (out / n).read_bytes() for n in OUTPUTS)
        load_after = os.getloadavg()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    plain = statistics.median(times["plain"])
    cores = os.cpu_count()
    lines = [f"# tessaline shard --checkpoint / --resume ({datetime.date.today()}, {cores} cores, "
             f"load {load_before[0]:.1f} before and {load_after[0]:.1f} after)", "",
             f"{n_parts * per_part:,} documents in {n_parts} JSON lines files read by the workers, {shards} shards, "
             f"--workers {a.workers} --threads {a.threads}; medians of {repeats}; every resumed run wrote the bytes of "
             f"the run without a checkpoint: {'yes' if same else 'NO'}", "",
             "| run | seconds | ratio to no checkpoint | checkpoint kept |", "|---|---:|---:|---:|"]
    for name, ts in times.items():
        t = statistics.median(ts)
        stage = name.rpartition(" ")[2]
        size = f"{kept[stage] / 2**20:.1f} MiB" if stage in kept else ""
        lines.append(f"| {name} | {t:.1f} | {t / plain:.2f} | {size} |")
    report = "\n".join(lines) + "\n"
    print(report)
    results = Path(__file__).parent / "results"
    results.mkdir(exist_ok=True)
    (results / f"checkpoint-{datetime.date.today()}-{cores}cores.md").write_text(report)
    if not same:
        sys.exit(1)


if __name__ == "__main__":
    main()
