"""The counts of the text reader's single pass, held until the vocabulary is fixed: each batch's
counts on the term ids of the reading process that made them (with the terms that process met
first in the batch), in memory or in scratch files beside the row blocks (written by the reading
processes themselves), then renumbered on the vocabulary (threads, in input order) into the
counts a second pass over the text would have made."""

from __future__ import annotations

import contextlib
import errno
import os
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import scipy.sparse as sp

# the parts of a batch's counts, as Scan.add_counts gives them after its new terms: indptr,
# indices, data
PARTS = 3


def spill(folder, parts):
    """Writes a batch's counts to a new file of ``folder`` (in the reading process that made
    them); returns ("file", path, the parts' lengths) in their place."""
    folder = Path(folder)
    for n in range(1 << 20):
        path = folder / f"batch-{os.getpid()}-{n}.bin"
        try:
            f = open(path, "xb")
        except FileExistsError:
            continue
        break
    else:   # pragma: no cover - a million files of one process id
        raise OSError(errno.EEXIST, "no free name for a scratch file", str(folder))
    try:
        with f:
            for p in parts:
                f.write(p)
    except OSError as exc:
        with contextlib.suppress(OSError):
            os.unlink(path)
        if exc.errno == errno.ENOSPC:
            raise OSError(errno.ENOSPC, f"no space left on its device for the counts on disk (at least "
                                        f"{sum(len(p) for p in parts)} bytes more were needed); free some "
                                        f"room, or name a folder with room with --tmp-dir",
                          str(folder.parent)) from None
        raise
    return ("file", str(path), tuple(len(p) for p in parts))


class HeldCounts:
    """Batches of counts in input order, each ``(scan, first, terms, ends, counts)``: the reading
    process's scan that made it (a key), the terms it met first in the batch (their ids from
    ``first`` on, UTF-8 one after another and where each ends) and the counts on its term ids
    (``PARTS`` arrays, or a file of them). With ``folder`` the reading processes write the counts
    to files of their own in a folder made here (each removed once renumbered), so that memory
    does not hold the collection; else they stay in memory. The terms stay here: a process's
    terms, not its documents."""

    def __init__(self, folder=None):
        self.folder = None if folder is None else Path(folder) / "batches"
        self.batches: list = []   # (scan, the counts' parts or ("file", path, the parts' lengths))
        self.terms: dict = {}      # scan -> [(terms, ends)], and its term count so far
        self.known: dict = {}
        if self.folder is not None:
            self.folder.mkdir(parents=True)

    def __len__(self):
        return len(self.batches)

    def add(self, batch) -> None:
        scan, first, terms, ends, counts = batch
        if first != self.known.get(scan, 0):
            raise RuntimeError(f"the terms of a reading process came out of order ({first} "
                               f"after {self.known.get(scan, 0)})")
        if len(counts) != (3 if counts[0] == "file" else PARTS):
            raise ValueError("a batch's counts are its parts, or a file of this run")
        if counts[0] == "file" and (self.folder is None or Path(counts[1]).parent != self.folder):
            raise ValueError(f"{counts[1]}: not a scratch file of this reader")
        self.terms.setdefault(scan, []).append((terms, ends))
        self.known[scan] = first + len(ends) // 8
        self.batches.append((scan, counts))

    def _parts(self, i: int):
        counts = self.batches[i][1]
        if counts[0] != "file":
            return counts
        _, path, lengths = counts
        with open(path, "rb") as f:
            whole = f.read()
        os.unlink(path)   # read whole: its pages go back now
        if len(whole) != sum(lengths):
            raise OSError(f"{path}: a scratch file of this run changed size while it ran "
                          f"({len(whole)} bytes, {sum(lengths)} written)")
        view, parts, at = memoryview(whole), [], 0
        for n in lengths:
            parts.append(view[at:at + n])
            at += n
        return parts

    def _columns(self, counter, scan):
        """The vocabulary's column of each term id of a scan (-1: not kept)."""
        pieces = self.terms.pop(scan)
        blob = b"".join(bytes(t) for t, _ in pieces)
        ends, at = [], 0
        for t, e in pieces:
            ends.append(np.frombuffer(e, np.int64) + at)
            at += len(t)
        ends = np.concatenate(ends) if ends else np.zeros(0, np.int64)
        return counter.lookup(blob, ends)

    def renumbered(self, counter, n_terms: int, threads: int = 1, wide: bool = True):
        """Every batch's counts on the vocabulary of ``counter`` (a ``_tokens.Count``), in input
        order, each batch dropped once it is given: CSR matrices (int64 counts, int32 columns),
        or without ``wide`` the arrays (indptr int64, indices int32, data int32, row totals
        int64) that ``RowBlockWriter.add_parts`` takes. ``threads`` batches are renumbered side
        by side (the native steps release the lock)."""
        n = len(self.batches)
        threads = max(1, min(int(threads), max(n, 1)))
        with ThreadPoolExecutor(threads, thread_name_prefix="tessaline-renumber") as pool:
            scans = list(self.terms)
            columns = dict(zip(scans, pool.map(lambda scan: self._columns(counter, scan), scans)))

            def one(i):
                indptr, indices, data, totals = counter.renumber(columns[self.batches[i][0]], *self._parts(i), wide)
                indptr = np.frombuffer(indptr, np.int64)
                indices = np.frombuffer(indices, np.int32)
                if not wide:
                    return indptr, indices, np.frombuffer(data, np.int32), np.frombuffer(totals, np.int64)
                return sp.csr_matrix((np.frombuffer(data, np.int64), indices, indptr),
                                     shape=(len(indptr) - 1, n_terms))

            # a window of batches ahead, so that memory holds a few renumbered batches at most
            ahead = {i: pool.submit(one, i) for i in range(min(2 * threads, n))}
            for i in range(n):
                block = ahead.pop(i).result()
                self.batches[i] = None
                if i + 2 * threads < n:
                    ahead[i + 2 * threads] = pool.submit(one, i + 2 * threads)
                yield block

    def close(self) -> None:
        """Removes the scratch files left (after an error, or batches never renumbered), the
        folder's whole content: the folder was made for them."""
        self.batches, self.terms, self.known = [], {}, {}
        if self.folder is None:
            return
        with contextlib.suppress(FileNotFoundError):
            for entry in os.scandir(self.folder):
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(entry.path)
        with contextlib.suppress(OSError):
            self.folder.rmdir()
