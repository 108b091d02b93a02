"""Holds GIB gibibytes of resident memory until it is stopped (bench/scale.py --hog GIB).

    python bench/_hog.py GIB

A NumPy array of GIB GiB, every page written once, then one value of every page written again every
second, so that the pages stay resident and recently used. Prints one line, "ready RSS_BYTES", once
the whole array is resident. Ends on SIGTERM or SIGINT, and by itself within a second of its parent's
end.
"""

from __future__ import annotations

import math
import os
import sys
import time

import numpy as np


def resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def main() -> None:
    if len(sys.argv) != 2:
        raise SystemExit("usage: python bench/_hog.py GIB")
    try:
        gib = float(sys.argv[1])
    except ValueError:
        raise SystemExit(f"_hog.py: GIB must be a number, not {sys.argv[1]!r}") from None
    if not math.isfinite(gib) or gib <= 0:
        raise SystemExit(f"_hog.py: GIB must be a positive number, not {sys.argv[1]}")
    parent = os.getppid()
    hold = np.ones(int(gib * 2**30) // 8)   # np.ones writes every page
    step = max(1, os.sysconf("SC_PAGE_SIZE") // hold.itemsize)
    print(f"ready {resident_bytes()}", flush=True)
    while os.getppid() == parent:
        hold[::step] += 1.0
        time.sleep(1.0)


if __name__ == "__main__":
    main()
