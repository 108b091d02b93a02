"""Counts of a collection as row blocks on disk, written once while reading and read back
memory-mapped, so that the memory of a run does not grow with the collection: one block of a few
hundred megabytes at a time, with the per-term totals and the per-document entry counts kept
beside them."""

from __future__ import annotations

import errno
from pathlib import Path

import numpy as np
import scipy.sparse as sp

from .._limits import limits
from .._matrix import row_totals, trusted


class NoSpaceLeft(OSError):
    """The device of the folder of the row blocks is full; one line says which folder and how
    much more this block needed."""

    def __init__(self, folder: Path, needed: int):
        super().__init__(errno.ENOSPC, f"no space left on its device for the counts on disk (at "
                         f"least {needed} bytes more were needed); free some room, or name a "
                         f"folder with room with --tmp-dir", str(folder.parent))
        self.needed = needed

    def __str__(self):
        return f"{self.filename}: {self.strerror}"


def _save(path: Path, array: np.ndarray, later: int) -> None:
    """``np.save``, with a full device said as such: numpy reports a short write as
    "N requested and M written" (items, not bytes), the system as ENOSPC."""
    import re

    try:
        np.save(path, array)
    except OSError as exc:
        short = re.search(r"(\d+) requested and (\d+) written", str(exc))
        if exc.errno != errno.ENOSPC and short is None:
            raise
        if short is not None:
            missing = (int(short.group(1)) - int(short.group(2))) * array.itemsize
        else:
            try:
                missing = max(0, array.nbytes - path.stat().st_size)
            except OSError:
                missing = array.nbytes
        raise NoSpaceLeft(path.parent, missing + later) from None


def _term_totals(indices, counts, n_features, group=1 << 24):
    """Each term's summed counts over pieces of (int32 columns, int32 counts), as int64: one
    count over all terms per ``group`` entries of pieces joined (exact while a term's sum in a
    group stays below 2**53)."""
    out = np.zeros(n_features, np.int64)
    lo = 0
    while lo < len(indices):
        hi, size = lo, 0
        while hi < len(indices) and (hi == lo or size + indices[hi].size <= group):
            size += indices[hi].size
            hi += 1
        cols = np.concatenate(indices[lo:hi])
        values = np.concatenate(counts[lo:hi]).astype(np.float64)
        out += np.bincount(cols, weights=values, minlength=n_features).astype(np.int64)
        lo = hi
    return out


class RowBlocks:
    """A collection's counts in row blocks on disk (CSR pieces: int32 columns, int32 counts).

    ``shape``, ``nnz`` and ``dtype`` describe the whole matrix; ``starts`` the first row of
    each block (and the row count at the end); ``mass`` is each term's total count and
    ``lengths`` each document's stored entries, ``totals`` its summed counts. ``counts(i)`` is block i, memory-mapped.
    """

    def __init__(self, folder: Path, n_features: int):
        self.folder = Path(folder)
        self.n_features = int(n_features)
        self.files: list = []
        self.starts = np.zeros(1, np.int64)
        self.mass = np.zeros(self.n_features, np.int64)
        self.lengths = np.zeros(0, np.int32)
        self.totals = np.zeros(0, np.int64)
        self.nnz = 0
        self.dtype = np.dtype(np.int32)

    @property
    def shape(self):
        return (int(self.starts[-1]), self.n_features)

    def __len__(self):
        return len(self.files)

    def counts(self, i: int) -> sp.csr_matrix:
        # copy-on-write maps: the kernels ask for writable buffers, and never write these
        indptr, indices, data = (np.load(f, mmap_mode="c") for f in self.files[i])
        rows = int(self.starts[i + 1] - self.starts[i])
        return trusted(sp.csr_matrix((data, indices, indptr), shape=(rows, self.n_features)))


class RowBlockWriter:
    """Appends CSR row batches (canonical counts) and writes them as blocks of about
    ``Limits.row_block_entries`` stored entries; ``close()`` writes the last one and returns the RowBlocks.
    ``mass``, each term's total count when the caller knows it already, spares counting it."""

    def __init__(self, folder: Path, n_features: int, mass=None):
        self.blocks = RowBlocks(folder, n_features)
        self.blocks.folder.mkdir(parents=True, exist_ok=True)
        self.pending: list = []
        self.pending_entries = 0
        self.lengths: list = []
        self.totals: list = []
        self.mass = None if mass is None else np.array(mass, np.int64)
        if self.mass is not None and self.mass.shape != (self.blocks.n_features,):
            raise ValueError(f"mass holds {self.mass.size} terms' totals, not {self.blocks.n_features}")

    def add(self, batch: sp.csr_matrix) -> None:
        if batch.shape[0] == 0:
            return
        if batch.nnz and int(batch.data.max()) > np.iinfo(np.int32).max:
            raise ValueError("a term occurs more than 2**31 - 1 times in one document")
        indptr = np.asarray(batch.indptr, np.int64) - int(batch.indptr[0])
        self.add_parts(indptr, batch.indices.astype(np.int32, copy=False), batch.data.astype(np.int32),
                       row_totals(batch.data, batch.indptr).astype(np.int64))

    def add_parts(self, indptr, indices, data, totals) -> None:
        """A batch as its CSR arrays: ``indptr`` (int64, from 0), int32 ``indices`` and ``data``,
        and each row's summed counts (int64)."""
        rows = len(indptr) - 1
        if rows <= 0:
            return
        limit = limits().row_block_entries
        # a batch that fills the block is cut at the last row within it (at least one row), so
        # that blocks keep about the size asked for whatever the batches are
        a = 0
        while rows - a > 1 and int(indptr[rows] - indptr[a]) > limit - self.pending_entries:
            room = max(limit - self.pending_entries, 0)
            cut = int(np.searchsorted(indptr, indptr[a] + room, side="right")) - 1
            cut = min(max(cut, a + 1), rows)
            if cut == rows:
                break
            self._add(indptr[a:cut + 1], indices, data, totals[a:cut])
            a = cut
        self._add(indptr[a:], indices, data, totals[a:])

    def _add(self, indptr, indices, data, totals) -> None:
        # kept as int32 columns and counts until written: 8 bytes an entry
        lo, hi = int(indptr[0]), int(indptr[-1])
        lengths = np.diff(indptr)
        self.pending.append((lengths, indices[lo:hi], data[lo:hi]))
        self.pending_entries += hi - lo
        self.lengths.append(lengths.astype(np.int32))
        self.totals.append(totals)
        if self.pending_entries >= limits().row_block_entries:
            self._flush()

    def _flush(self) -> None:
        if not self.pending:
            return
        b = self.blocks
        rows = sum(p[0].size for p in self.pending)
        indptr = np.zeros(rows + 1, np.int64)
        indptr[1:] = np.cumsum(np.concatenate([p[0] for p in self.pending]))
        if indptr[-1] >= np.iinfo(np.int32).max:
            raise ValueError("a block of rows holds 2**31 entries or more")
        number = len(b.files)
        files = []
        entries = int(indptr[-1])
        # the terms' totals a block at a time: one pass over its entries, where a bincount of
        # every batch over all terms cost more than the rest of the writing (exact: int64)
        if self.mass is None:
            b.mass += _term_totals([p[1] for p in self.pending], [p[2] for p in self.pending], b.n_features)
        for name, array in (("indptr", indptr.astype(np.int32)), ("indices", 1), ("data", 2)):
            path = b.folder / f"block-{number:06d}-{name}.npy"
            if not isinstance(array, np.ndarray):   # one array of the pending pieces at a time
                array = np.concatenate([p[array] for p in self.pending])
            # the arrays of this block still to write after this one (int32 entries)
            later = 4 * entries * (2 if name == "indptr" else 1 if name == "indices" else 0)
            _save(path, array, later)
            files.append(path)
            del array
        self.pending, self.pending_entries = [], 0
        b.files.append(tuple(files))
        b.starts = np.append(b.starts, b.starts[-1] + rows)
        b.nnz += int(indptr[-1])

    def close(self) -> RowBlocks:
        self._flush()
        b = self.blocks
        b.lengths = np.concatenate(self.lengths) if self.lengths else np.zeros(0, np.int32)
        b.totals = np.concatenate(self.totals) if self.totals else np.zeros(0, np.int64)
        if self.mass is not None:
            b.mass = self.mass
        return b
