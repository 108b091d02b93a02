"""Reading raw text: the native tokeniser against CountVectorizer's analyser, side by side in one run, on one
process and on several, over the web-like collection of bench/scale.py (generated there, cached in bench/.data/).

The analyser's route is taken by giving the same token pattern in another spelling (r"\\b\\w\\w+\\b" finds the same
tokens in str as the default r"(?u)\\b\\w\\w+\\b"); both routes must give the same matrix and vocabulary, which is
checked.

    python bench/read_text.py --documents 100000 --jobs 1 8
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import scale  # noqa: E402

from tessaline.readers import read_collection  # noqa: E402

OTHER_SPELLING = r"\b\w\w+\b"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--documents", type=int, default=100_000)
    parser.add_argument("--jobs", type=int, nargs="+", default=[1, os.cpu_count()])
    args = parser.parse_args()
    path = os.path.join(scale.DATA, f"web-{args.documents}-500000-2000-0.jsonl.gz")
    if not os.path.exists(path):
        os.makedirs(scale.DATA, exist_ok=True)
        scale.generate(path, args.documents, 500_000, 2000, 0, os.cpu_count())
    load = os.getloadavg()[0]
    rows, first = [], None
    for jobs in args.jobs:
        for route, pattern in (("native", None), ("analyser", OTHER_SPELLING)):
            options = {} if pattern is None else {"token_pattern": pattern}
            t = time.perf_counter()
            c = read_collection(path, n_jobs=jobs, min_df=2, max_df=0.5, **options)
            seconds = time.perf_counter() - t
            if first is None:
                first = c
            else:
                assert c.vocabulary == first.vocabulary and (c.X != first.X).nnz == 0, "routes differ"
            rows.append((route, jobs, seconds, c.n_documents / seconds))
            print(rows[-1], file=sys.stderr, flush=True)
            del c
    head = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                          cwd=HERE).stdout.strip()
    lines = [f"# Reading {args.documents:,} web-like documents (two passes, min_df 2, max_df 0.5)", "",
             f"{os.cpu_count()} cores, load {load:.1f} at the start; checkout {head}; "
             f"{first.X.nnz:,} stored entries, {len(first.vocabulary):,} terms; both routes gave the same matrix", "",
             "| route | processes | seconds | documents/s | native faster by |", "|---|---:|---:|---:|---:|"]
    by = {(r, j): s for r, j, s, _ in rows}
    for route, jobs, seconds, rate in rows:
        ratio = by[("analyser", jobs)] / by[("native", jobs)]
        lines.append(f"| {route} | {jobs} | {seconds:.1f} | {rate:,.0f} | {ratio:.2f}x |" if route == "native"
                     else f"| {route} | {jobs} | {seconds:.1f} | {rate:,.0f} | |")
    report = "\n".join(lines) + "\n"
    print(report)
    os.makedirs(scale.RESULTS, exist_ok=True)
    stamp = time.strftime("%Y-%m-%d")
    with open(os.path.join(scale.RESULTS, f"{stamp}-{os.cpu_count()}cores-read-text-{args.documents}.md"), "w") as f:
        f.write(report)


if __name__ == "__main__":
    main()
