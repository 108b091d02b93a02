"""What every reader shares: the error class, opening (compressed) files, progress bars, and
checked canonical CSR matrices built from row blocks."""

from __future__ import annotations

import bz2
import gzip
import lzma
import os
import sys
from pathlib import Path

import numpy as np
import scipy.sparse as sp

_COMPRESSED = {".gz": gzip.open, ".bz2": bz2.open, ".xz": lzma.open}

class ReadError(ValueError):
    """Input that cannot be read as a collection; the message names the file and the place."""


def _strip_compression(path: Path) -> tuple[str, str | None]:
    """(suffix, compression suffix) of a file name, looking past .gz/.bz2/.xz."""
    suffixes = [s.lower() for s in path.suffixes]
    if suffixes and suffixes[-1] in _COMPRESSED:
        return (suffixes[-2] if len(suffixes) > 1 else ""), suffixes[-1]
    return (suffixes[-1] if suffixes else ""), None


def _visible_files(folder: Path) -> list[Path]:
    """Regular files below ``folder`` (recursively), hidden files and folders left out, sorted."""
    found = []
    for root, dirs, files in os.walk(folder, onerror=_raise_walk_error):
        dirs[:] = sorted(d for d in dirs if not d.startswith("."))
        found.extend(Path(root, name) for name in files if not name.startswith("."))
    return sorted(found, key=lambda p: p.relative_to(folder).as_posix())


def _raise_walk_error(exc: OSError):
    raise ReadError(f"{exc.filename}: cannot read folder: {exc.strerror}")


def _open_binary(path: Path):
    _, compression = _strip_compression(path)
    opener = _COMPRESSED.get(compression, open)
    return opener(path, "rb")


# --------------------------------------------------------------------------- progress

def _progress(enabled: bool, **kwargs):
    """A tqdm bar on stderr, or a no-op stand-in."""
    if enabled:
        from tqdm.auto import tqdm

        return tqdm(file=sys.stderr, dynamic_ncols=True, leave=False, **kwargs)
    return _NoBar()


class _NoBar:
    def update(self, n=1):
        pass

    def close(self):
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


# --------------------------------------------------------------------------- canonical matrices

def _canonical(X, path: Path, *, what: str = "matrix") -> sp.csr_matrix:
    """A canonical CSR copy of a 2-D sparse or dense matrix, with its values checked."""
    if getattr(X, "ndim", 2) != 2:
        raise ReadError(f"{path}: the {what} has {X.ndim} dimension(s); a collection is a 2-D "
                        f"matrix (documents x terms)")
    if sp.issparse(X):
        X = sp.csr_matrix(X)
    else:
        X = np.asarray(X)
        if X.dtype == object:
            raise ReadError(f"{path}: the {what} holds Python objects, not numbers")
        X = sp.csr_matrix(X)
    if X.dtype.kind not in "iuf":
        raise ReadError(f"{path}: the {what} has entries of type {X.dtype}; counts or weights "
                        f"must be integers or reals")
    if X.dtype.kind == "u":
        X = X.astype(np.int64)
    X.sum_duplicates()
    if X.nnz:
        bad = ~np.isfinite(X.data) if X.dtype.kind == "f" else np.zeros(X.nnz, dtype=bool)
        bad |= X.data < 0
        if bad.any():
            k = int(np.flatnonzero(bad)[0])
            row = int(np.searchsorted(X.indptr, k, side="right") - 1)
            raise ReadError(f"{path}: row {row}, column {int(X.indices[k])}: entry "
                            f"{X.data[k]!r}; counts and weights must be finite and >= 0")
    if max(X.shape[1], X.nnz) < np.iinfo(np.int32).max:
        X.indices = X.indices.astype(np.int32, copy=False)
        X.indptr = X.indptr.astype(np.int32, copy=False)
    return X


def _stack_blocks(blocks: list, n_columns: int) -> sp.csr_matrix:
    """Row blocks (CSR) stacked into one CSR matrix, emptying ``blocks`` as it goes.

    The result's arrays are allocated up front but written block by block while each block is
    released, so the pages in use stay near one matrix, not the two that ``vstack`` holds.
    """
    nnz = sum(b.nnz for b in blocks)
    n_rows = sum(b.shape[0] for b in blocks)
    index_type = np.int32 if max(nnz, n_columns) < np.iinfo(np.int32).max else np.int64
    dtype = np.result_type(*(b.dtype for b in blocks)) if blocks else np.int64
    data = np.empty(nnz, dtype=dtype)
    indices = np.empty(nnz, dtype=index_type)
    indptr = np.empty(n_rows + 1, dtype=index_type)
    indptr[0] = 0
    row = pos = 0
    blocks.reverse()
    while blocks:
        b = blocks.pop()
        data[pos:pos + b.nnz] = b.data
        indices[pos:pos + b.nnz] = b.indices
        indptr[row + 1:row + 1 + b.shape[0]] = b.indptr[1:] + pos
        row += b.shape[0]
        pos += b.nnz
        del b
    return sp.csr_matrix((data, indices, indptr), shape=(n_rows, n_columns))


def _one_line(exc: BaseException) -> str:
    text = " ".join(str(exc).split())
    return text or type(exc).__name__
