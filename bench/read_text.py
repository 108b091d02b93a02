"""Reading raw text, side by side in one run: the native tokeniser in one pass (each batch counted on its
own terms, renumbered once the vocabulary is fixed), the native tokeniser in two passes (the vocabulary, then
the counts: the reader before the single pass), and CountVectorizer's analyser (two passes), on one process
and on several, over the web-like collection of bench/scale.py (generated there, cached in bench/.data/).

The analyser's route is taken by giving the same token pattern in another spelling (r"\\b\\w\\w+\\b" finds the same
tokens in str as the default r"(?u)\\b\\w\\w+\\b"); every route must give the same matrix and vocabulary, which is
checked. With --on-disk the counts go to row blocks in a scratch folder, as `tessaline shard` writes them for a
collection above 1 GiB of text.

    python bench/read_text.py --documents 1000000 --jobs 15 --on-disk --routes one-pass two-passes --repeat 3
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import scale  # noqa: E402
from report import write_new  # noqa: E402

from tessaline.readers import read_collection  # noqa: E402
from tessaline.readers.text import StreamingVectorizer  # noqa: E402

OTHER_SPELLING = r"\b\w\w+\b"
ROUTES = ("one-pass", "two-passes", "analyser")


def _two_passes(self, source, rows_to=None):
    ids = self.fit_source(source)
    return ids, self.transform_source(source, rows_to)


def read(path, route, jobs, rows_to):
    options = {"token_pattern": OTHER_SPELLING} if route == "analyser" else {}
    one_pass = StreamingVectorizer.fit_transform_source
    if route == "two-passes":
        StreamingVectorizer.fit_transform_source = _two_passes
    try:
        t = time.perf_counter()
        c = read_collection(path, n_jobs=jobs, min_df=2, max_df=0.5, rows_to=rows_to, **options)
        return c, time.perf_counter() - t
    finally:
        StreamingVectorizer.fit_transform_source = one_pass


def _blocks_equal(a, b):
    if hasattr(a, "counts"):   # row blocks on disk
        if len(a) != len(b) or not np.array_equal(a.starts, b.starts):
            return False
        return all((a.counts(i) != b.counts(i)).nnz == 0 for i in range(len(a)))
    return (a != b).nnz == 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--documents", type=int, default=100_000)
    parser.add_argument("--jobs", type=int, nargs="+", default=[1, os.cpu_count()])
    parser.add_argument("--routes", nargs="+", choices=ROUTES, default=list(ROUTES))
    parser.add_argument("--on-disk", action="store_true", help="counts as row blocks in a scratch folder")
    parser.add_argument("--repeat", type=int, default=1, help="rounds of all routes, one after another")
    args = parser.parse_args()
    path = os.path.join(scale.DATA, f"web-{args.documents}-500000-2000-0.jsonl.gz")
    if not os.path.exists(path):
        os.makedirs(scale.DATA, exist_ok=True)
        scale.generate(path, args.documents, 500_000, 2000, 0, os.cpu_count())
    loads = [os.getloadavg()[0]]
    rows, first = [], None
    with tempfile.TemporaryDirectory(dir=scale.DATA, prefix="read-text-") as scratch:
        for jobs, round_ in ((j, r) for r in range(args.repeat) for j in args.jobs):
            for route in args.routes:
                rows_to = os.path.join(scratch, f"{route}-{jobs}") if args.on_disk else None
                c, seconds = read(path, route, jobs, rows_to)
                loads.append(os.getloadavg()[0])
                if first is None:
                    first = c
                else:
                    assert c.vocabulary == first.vocabulary and _blocks_equal(c.X, first.X), "routes differ"
                rows.append((route, jobs, round_, seconds, c.n_documents / seconds))
                print(rows[-1], file=sys.stderr, flush=True)
                if c is not first:
                    del c
    head = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                          cwd=HERE).stdout.strip()
    dirty = subprocess.run(["git", "status", "--porcelain", "--untracked-files=no"], capture_output=True,
                           text=True, cwd=HERE).stdout.strip()
    where = "row blocks on disk" if args.on_disk else "one matrix in memory"
    lines = [f"# Reading {args.documents:,} web-like documents (min_df 2, max_df 0.5; {where})", "",
             f"{os.cpu_count()} cores, load {loads[0]:.1f} at the start, {max(loads):.1f} at most between routes; "
             f"checkout {head}{' + uncommitted changes' if dirty else ''}; {first.X.nnz:,} stored entries, "
             f"{len(first.vocabulary):,} terms; every route gave the same counts and vocabulary", "",
             "| round | route | processes | seconds | documents/s | against two passes (same round) |",
             "|---:|---|---:|---:|---:|---:|"]
    by = {(r, j, n): s for r, j, n, s, _ in rows}
    for route, jobs, round_, seconds, rate in rows:
        base = by.get(("two-passes", jobs, round_))
        ratio = "" if base is None or route == "two-passes" else f"{base / seconds:.2f}x"
        lines.append(f"| {round_ + 1} | {route} | {jobs} | {seconds:.1f} | {rate:,.0f} | {ratio} |")
    report = "\n".join(lines) + "\n"
    print(report)
    stem = f"{time.strftime('%Y-%m-%d')}-{os.cpu_count()}cores-read-text-{args.documents}"
    print(f"wrote {write_new(scale.RESULTS, stem, report)}", file=sys.stderr)


if __name__ == "__main__":
    main()
