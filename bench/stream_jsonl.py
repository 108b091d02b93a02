"""Peak memory and time of `tessaline shard` on a JSON-lines collection many blocks long.

The collection is the embedded WordNet corpus written out as JSON lines ``--repeat`` times (ids
made unique), so it is ``repeat * 82115`` documents, many times one vectoriser block. Each run is
a fresh process; its peak resident memory is the kernel's ru_maxrss. Side by side in the same
run: reading the same file with the streaming reader only, and the read-at-once way (every text
in a list, then CountVectorizer.fit_transform with the same options).

    python bench/stream_jsonl.py [--repeat 10] [--text-repeat 1] [--block-size 10000]
                                 [--shards 64] [--threads 2]
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

RESULTS = Path(__file__).resolve().parent / "results"

AT_ONCE = """
import json, sys
from sklearn.feature_extraction.text import CountVectorizer
texts = [json.loads(line)["contents"] for line in open(sys.argv[1], "rb")]
X = CountVectorizer(stop_words="english", min_df=2, max_df=0.5).fit_transform(texts)
print(X.shape, X.nnz)
"""

STREAM_READ = """
import sys
from tessaline.readers import read_collection
c = read_collection(sys.argv[1], min_df=2, max_df=0.5, block_size=int(sys.argv[2]))
print(c.X.shape, c.X.nnz)
"""


def measure(argv, env=None):
    """(seconds, peak RSS in MiB, stdout) of a child process."""
    t = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.perf_counter() - t
    out, err = proc.stdout.read().decode(), proc.stderr.read().decode()
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"{' '.join(argv[:4])} ... failed ({proc.returncode}):\n{err}")
    return seconds, usage.ru_maxrss / 1024.0, out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=10)
    parser.add_argument("--text-repeat", type=int, default=1,
                        help="each document's text written this many times (longer documents: "
                             "more text for the same number of stored entries)")
    parser.add_argument("--block-size", type=int, default=10_000)
    parser.add_argument("--shards", type=int, default=64)
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args()

    from tessaline.datasets import load_wordnet_nouns

    nouns = load_wordnet_nouns(return_text=True)
    env = dict(os.environ, OMP_NUM_THREADS=str(args.threads))
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "nouns.jsonl"
        with open(path, "w", encoding="utf-8") as f:
            for r in range(args.repeat):
                for doc_id, text in zip(nouns.ids, nouns.text):
                    body = " ".join([text] * args.text_repeat)
                    f.write(json.dumps({"id": f"{doc_id}-{r}", "contents": body}) + "\n")
        n_docs = args.repeat * len(nouns.ids)
        size_mib = path.stat().st_size / 2**20
        py = sys.executable
        rows = []
        t, rss, out = measure([py, "-c", AT_ONCE, str(path)], env)
        rows.append(("read at once (list of texts + CountVectorizer)", t, rss, out.strip()))
        t, rss, out = measure([py, "-c", STREAM_READ, str(path), str(args.block_size)], env)
        rows.append((f"streaming reader, blocks of {args.block_size}", t, rss, out.strip()))
        t, rss, _ = measure([py, "-m", "tessaline", "shard", str(path), "--shards",
                             str(args.shards), "--block-size", str(args.block_size),
                             "--threads", str(args.threads), "--out", str(Path(tmp) / "out"),
                             "-q"], env)
        summary = json.loads((Path(tmp) / "out" / "summary.json").read_text())
        stages = summary["stage_seconds"]
        rows.append((f"tessaline shard --shards {args.shards} (read {stages['read']:.1f} s, "
                     f"shard {stages['shard']:.1f} s)", t, rss,
                     f"{summary['n_shards']} shards"))

    cores = os.cpu_count()
    load = os.getloadavg()[0]
    lines = [
        f"# Streaming a JSON-lines collection ({datetime.date.today()})",
        "",
        f"{n_docs} documents ({args.repeat} x the WordNet nouns, each text {args.text_repeat} "
        f"time(s)), {size_mib:.0f} MiB of JSON "
        f"lines, {n_docs / args.block_size:.0f} blocks of {args.block_size}; "
        f"{args.threads} threads, {cores} cores, load {load:.1f}.",
        "",
        "| run | seconds | peak RSS (MiB) | RSS / file size | result |",
        "|---|---:|---:|---:|---|",
    ]
    for name, t, rss, out in rows:
        lines.append(f"| {name} | {t:.1f} | {rss:.0f} | {rss / size_mib:.2f} | {out} |")
    text = "\n".join(lines) + "\n"
    print(text)
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / f"stream-jsonl-{datetime.date.today()}-{cores}cores.md").write_text(text)


if __name__ == "__main__":
    main()
