"""The one check of every matrix that enters the package: its structure and values verified in
O(nnz) with plain NumPy before any SciPy routine that trusts them runs, then made canonical CSR,
and marked so that later stages neither copy nor check it again."""

from __future__ import annotations

import weakref

import numpy as np
import scipy.sparse as sp

from ._limits import limits
from ._params import check_room

# The kernels index stored entries and columns with int32.
INDEX_LIMIT = 2**31 - 1

_INT_KEEP = (np.dtype(np.int32), np.dtype(np.int64))

# id(matrix) -> (weak reference to the matrix, weak references to its three arrays, shape)
_checked: dict = {}


def _forget(key):
    _checked.pop(key, None)


def _mark(m: sp.csr_matrix) -> sp.csr_matrix:
    key = id(m)
    _checked[key] = (weakref.ref(m, lambda _r, key=key: _forget(key)),
                     weakref.ref(m.data), weakref.ref(m.indices), weakref.ref(m.indptr), m.shape)
    return m


def is_checked(m) -> bool:
    """Whether ``m`` is a matrix this module made canonical, with the same arrays and shape."""
    entry = _checked.get(id(m))
    if entry is None:
        return False
    ref, data, indices, indptr, shape = entry
    return (ref() is m and data() is m.data and indices() is m.indices
            and indptr() is m.indptr and m.shape == shape)


def trusted(m: sp.csr_matrix) -> sp.csr_matrix:
    """Marks a CSR matrix made by the package's own code from checked parts as canonical."""
    return _mark(m)


class _Refuse:
    """Raises ``error`` with the matrix's name in front of the message."""

    def __init__(self, name: str, error: type):
        self.name, self.error = name, error

    def __call__(self, message: str):
        raise self.error(f"{self.name}: {message}")


# --------------------------------------------------------------------------- parts

def _shape(X, refuse):
    try:
        shape = tuple(X.shape)
    except Exception:   # an object without a usable shape
        refuse("the matrix has no shape")
    if len(shape) != 2:
        refuse(f"the matrix has {len(shape)} dimension(s); a collection is a 2-D matrix "
               f"(documents x terms)")
    for n in shape:
        if not isinstance(n, (int, np.integer)) or isinstance(n, bool) or n < 0:
            refuse(f"the shape {shape} is not two integers >= 0")
    rows, cols = int(shape[0]), int(shape[1])
    if cols > INDEX_LIMIT:
        refuse(f"{cols} terms (columns); at most {INDEX_LIMIT} are supported")
    return rows, cols


def _vector(X, attr, refuse, *, integer):
    a = getattr(X, attr, None)
    if a is None:
        refuse(f"its {attr} array is missing")
    a = np.asarray(a)
    if a.ndim != 1:
        refuse(f"its {attr} array has {a.ndim} dimensions, not 1")
    if integer and a.dtype.kind not in "iu":
        refuse(f"its {attr} array holds {a.dtype}, not integers")
    if not a.dtype.isnative:
        a = a.astype(a.dtype.newbyteorder("="))
    return a


def _check_pointers(indptr, n_major, available, refuse, *, axis="row"):
    """``indptr`` of a compressed matrix: n_major + 1 offsets from 0, never decreasing, ending
    within the stored arrays. Returns the number of stored entries."""
    check_chunk = limits().check_chunk
    if indptr.size != n_major + 1:
        refuse(f"indptr has {indptr.size} offsets; a matrix of {n_major} {axis}s needs "
               f"{n_major + 1}")
    if indptr[0] != 0:
        refuse(f"indptr starts at {int(indptr[0])}, not 0")
    for lo in range(0, n_major, check_chunk):
        part = indptr[lo:lo + check_chunk + 1].astype(np.int64, copy=False)
        down = np.flatnonzero(part[1:] < part[:-1])
        if down.size:
            i = lo + int(down[0])
            refuse(f"indptr decreases at {axis} {i} ({int(part[down[0]])} then "
                   f"{int(part[down[0] + 1])})")
    nnz = int(indptr[-1])
    if nnz > available:
        refuse(f"indptr ends at {nnz}, past the {available} stored entries")
    return nnz


def _check_range(index, n, refuse, what, *, axis_size_name):
    check_chunk = limits().check_chunk
    for lo in range(0, index.size, check_chunk):
        part = index[lo:lo + check_chunk]
        if part.min() >= 0 and part.max() < n:   # the common case: two quick reductions
            continue
        k = lo + int(np.flatnonzero((part < 0) | (part >= n))[0])
        refuse(f"{what} {int(index[k])} at stored entry {k} is outside 0 .. {n - 1} "
               f"({axis_size_name} {n})")


def _data_dtype(data, refuse):
    """The data as counts (int32/int64) or weights (float64), in native byte order."""
    kind = data.dtype.kind
    if kind == "b":
        return data.astype(np.int64)
    if kind in "iu":
        if data.dtype in _INT_KEEP:
            return data
        if data.dtype == np.uint64 and data.size and int(data.max()) > np.iinfo(np.int64).max:
            refuse(f"a count of {int(data.max())} is more than {np.iinfo(np.int64).max}")
        return data.astype(np.int64)
    if kind == "f":
        if data.dtype == np.float64:
            return data
        with np.errstate(over="ignore"):
            return data.astype(np.float64)
    if kind == "c":
        refuse("Complex data not supported: counts or weights must be integers or reals")
    refuse(f"its entries are of type {data.dtype}, not numeric: counts or weights must be "
           f"integers or reals")


def _check_values(data, refuse, where):
    """Stored values finite and >= 0; ``where(k)`` names the place of stored entry k."""
    check_chunk = limits().check_chunk
    floating = data.dtype.kind == "f"
    for lo in range(0, data.size, check_chunk):
        part = data[lo:lo + check_chunk]
        with np.errstate(invalid="ignore"):
            low = part.min()
        if (not floating and low >= 0) or (floating and low >= 0 and np.isfinite(part.max())):
            continue   # min is NaN when a NaN is stored, which fails the test
        bad = part < 0
        if floating:
            bad |= ~np.isfinite(part)
        k = lo + int(np.flatnonzero(bad)[0])
        v = data[k]
        if floating and np.isnan(v):
            refuse(f"{where(k)}: entry NaN; counts and weights must be finite and >= 0")
        if floating and np.isinf(v):
            refuse(f"{where(k)}: entry {'-' if v < 0 else ''}infinity; counts and weights must "
                   f"be finite and >= 0")
        refuse(f"Negative values in data ({where(k)}: entry {v.item()!r}); counts and "
               f"weights must be >= 0")


def _canonical_order(indptr, indices, data) -> bool:
    """Whether every row's indices strictly increase and no stored value is 0: the canonical
    form, which needs no copy."""
    check_chunk = limits().check_chunk
    nnz = indices.size
    for lo in range(0, nnz, check_chunk):
        if not data[lo:lo + check_chunk].all():
            return False
    for lo in range(0, max(nnz - 1, 0), check_chunk):
        hi = min(lo + check_chunk, nnz - 1)
        part = indices[lo:hi + 1].astype(np.int64, copy=False)
        up = part[1:] > part[:-1]            # entry lo + 1 + j is above the one before
        # where a row starts the index may fall: the offsets in [lo + 1, hi]
        first = np.searchsorted(indptr, lo + 1, side="left")
        last = np.searchsorted(indptr, hi, side="right")
        up[indptr[first:last].astype(np.int64) - lo - 1] = True
        if not up.all():
            return False
    return True


def _row_of(indptr, k):
    return int(np.searchsorted(indptr, k, side="right") - 1)


def _compressed(indptr, indices, data, shape, refuse, *, csc=False):
    """Checked arrays of a CSR (or CSC) matrix as one canonical CSR matrix."""
    rows, cols = shape
    n_major, n_minor = (cols, rows) if csc else (rows, cols)
    available = min(indices.size, data.size)
    nnz = _check_pointers(indptr, n_major, available, refuse, axis="column" if csc else "row")
    indices, data = indices[:nnz], data[:nnz]
    _check_range(indices, n_minor, refuse, "row index" if csc else "column index",
                 axis_size_name="rows" if csc else "columns")
    data = _data_dtype(data, refuse)
    if csc:
        def where(k):
            return f"row {int(indices[k])}, column {_row_of(indptr, k)}"
    else:
        def where(k):
            return f"row {_row_of(indptr, k)}, column {int(indices[k])}"
    _check_values(data, refuse, where)
    if not csc and _canonical_order(indptr, indices, data):
        return _finish(data, indices, indptr, shape, canonical=True)
    if csc:
        _room(rows, nnz, refuse)   # the CSR form has an offset per row
    cls = sp.csc_matrix if csc else sp.csr_matrix
    m = cls((data.copy(), indices.copy(), indptr.copy()), shape=shape)
    return _finish_matrix(m.tocsr() if csc else m)


def _room(rows, nnz, refuse):
    """Refuses a shape whose CSR form cannot be held here (a tiny file can declare 2e9 rows)."""
    check_room(8 * (rows + 1) + 32 * nnz,
               f"{refuse.name}: {rows} rows with {nnz} stored entries as CSR need", refuse.error)


def _coordinates(row, col, data, shape, refuse):
    rows, cols = shape
    _room(rows, data.size, refuse)
    if not row.size == col.size == data.size:
        refuse(f"its row, col and data arrays have different lengths ({row.size}, {col.size}, "
               f"{data.size})")
    _check_range(row, rows, refuse, "row index", axis_size_name="rows")
    _check_range(col, cols, refuse, "column index", axis_size_name="columns")
    data = _data_dtype(data, refuse)
    _check_values(data, refuse, lambda k: f"row {int(row[k])}, column {int(col[k])}")
    m = sp.coo_matrix((data, (row.astype(np.int64), col.astype(np.int64))), shape=shape)
    return _finish_matrix(m.tocsr())


def _finish_matrix(m: sp.csr_matrix) -> sp.csr_matrix:
    """A CSR matrix of checked structure and values: duplicates summed, indices sorted, zeros
    dropped, in place (the matrix is the package's own copy)."""
    m.sum_duplicates()
    m.eliminate_zeros()
    return _finish(m.data, m.indices, m.indptr, m.shape, canonical=True)


def _finish(data, indices, indptr, shape, *, canonical):
    index_type = np.int32 if max(indices.size, shape[1]) <= INDEX_LIMIT else np.int64
    indices = indices.astype(index_type, copy=False)
    indptr = indptr.astype(index_type, copy=False)
    m = sp.csr_matrix((data, indices, indptr), shape=shape, copy=False)
    if canonical:
        m.has_canonical_format = True
    return _mark(m)


# --------------------------------------------------------------------------- the entry point

def checked_csr(X, name: str = "X", *, error: type = ValueError) -> sp.csr_matrix:
    """``X`` (any SciPy sparse matrix or array, or a dense 2-D array-like) as canonical CSR:
    sorted indices, duplicates summed, no stored zeros, int32 index arrays (int64 from 2**31
    entries), int32/int64 counts or float64 weights, native byte order.

    The structure (offsets, index ranges, array lengths) and the values (finite, >= 0) are
    checked in O(nnz) before any routine that relies on them; a fault raises ``error`` (a
    ValueError, or TypeError for an object that is no matrix) naming ``name`` and the place.
    The caller's arrays are never changed: a matrix already canonical shares them, any other is
    copied once. A matrix this function returned is returned as it is.
    """
    if is_checked(X):
        return X
    refuse = _Refuse(name, error)
    if sp.issparse(X):
        shape = _shape(X, refuse)
        fmt = X.format
        if fmt in ("csr", "csc"):
            indptr = _vector(X, "indptr", refuse, integer=True)
            indices = _vector(X, "indices", refuse, integer=True)
            data = _vector(X, "data", refuse, integer=False)
            return _compressed(indptr, indices, data, shape, refuse, csc=fmt == "csc")
        if fmt == "coo":
            return _coordinates(_vector(X, "row", refuse, integer=True),
                                _vector(X, "col", refuse, integer=True),
                                _vector(X, "data", refuse, integer=False), shape, refuse)
        if fmt == "bsr":
            return _block_rows(X, shape, refuse)
        if fmt == "lil":
            return _lists(X, shape, refuse)
        if fmt == "dok":
            keys = list(X.keys())
            coords = np.array(keys, dtype=np.int64).reshape(-1, 2) if keys else np.zeros((0, 2), np.int64)
            values = np.asarray(list(X.values()))
            if values.dtype == object:
                refuse("its entries are not numbers")
            return _coordinates(coords[:, 0], coords[:, 1], values, shape, refuse)
        if fmt == "dia":
            data = np.asarray(X.data)
            offsets = np.asarray(X.offsets)
            if data.ndim != 2 or offsets.ndim != 1 or offsets.size != data.shape[0] \
                    or offsets.dtype.kind not in "iu":
                refuse("its diagonals do not match its offsets")
            return checked_csr(sp.dia_matrix((data, offsets), shape=shape).tocoo(), refuse.name,
                               error=error)
        refuse(f"sparse format {fmt!r} is not supported")
    return _dense(X, refuse)


def _block_rows(X, shape, refuse):
    data = np.asarray(X.data)
    if data.ndim != 3:
        refuse("its blocks are not a 3-D array")
    r, c = data.shape[1:]
    rows, cols = shape
    if r == 0 or c == 0 or rows % r or cols % c:
        refuse(f"blocks of {r} x {c} do not tile a {rows} x {cols} matrix")
    indptr = _vector(X, "indptr", refuse, integer=True)
    indices = _vector(X, "indices", refuse, integer=True)
    nnzb = _check_pointers(indptr, rows // r, min(indices.size, data.shape[0]), refuse,
                           axis="block row")
    _check_range(indices[:nnzb], cols // c, refuse, "block column",
                 axis_size_name="block columns")
    block_rows = np.repeat(np.arange(rows // r, dtype=np.int64), np.diff(indptr[:rows // r + 1]))
    ri, ci = np.meshgrid(np.arange(r), np.arange(c), indexing="ij")
    row = (block_rows[:, None, None] * r + ri).ravel()
    col = (indices[:nnzb].astype(np.int64)[:, None, None] * c + ci).ravel()
    return _coordinates(row, col, data[:nnzb].ravel(), shape, refuse)


def _lists(X, shape, refuse):
    rows_of, data_of = np.asarray(X.rows, dtype=object), np.asarray(X.data, dtype=object)
    if rows_of.shape != (shape[0],) or data_of.shape != (shape[0],):
        refuse("its row lists do not match its shape")
    lengths = np.fromiter((len(r) for r in rows_of), dtype=np.int64, count=shape[0])
    if not np.array_equal(lengths, np.fromiter((len(d) for d in data_of), dtype=np.int64,
                                                count=shape[0])):
        refuse("its row lists and value lists have different lengths")
    try:
        col = np.array([j for r in rows_of for j in r], dtype=np.int64)
        values = np.array([v for d in data_of for v in d])
    except (TypeError, ValueError, OverflowError):
        refuse("its row lists hold something other than integer column indices")
    if values.dtype == object:
        refuse("its entries are not numbers")
    row = np.repeat(np.arange(shape[0], dtype=np.int64), lengths)
    return _coordinates(row, col, values if values.size else np.zeros(0), shape, refuse)


def _dense(X, refuse):
    if isinstance(X, (str, bytes)) or X is None:
        refuse(f"expected a matrix, got {type(X).__name__}")
    try:
        a = np.asarray(X)
    except Exception as exc:   # ragged lists and the like
        refuse(f"cannot be read as a 2-D array ({type(exc).__name__}: {exc})")
    if a.dtype == object:
        try:
            a = a.astype(np.float64)
        except TypeError as exc:
            raise TypeError(f"{refuse.name}: {exc}") from None
        except ValueError as exc:
            refuse(f"it holds values that are not numbers ({exc})")
    if a.ndim != 2:
        refuse(f"expected a 2D array (documents x terms), got {a.ndim}-D of shape {a.shape}. "
               f"Reshape your data either using array.reshape(-1, 1) if your data has a single "
               f"feature or array.reshape(1, -1) if it contains a single sample")
    _shape(a, refuse)
    flat = _data_dtype(a.reshape(-1), refuse)
    n_cols = a.shape[1]
    _check_values(flat, refuse, lambda k: f"row {k // n_cols}, column {k % n_cols}")
    return _finish_matrix(sp.csr_matrix(flat.reshape(a.shape)))


# Stored entries summed at once by row_totals.
ROW_PIECE_ENTRIES = 1 << 24


def row_totals(data, indptr):
    """Each row's sum (float64), a run of rows of about ROW_PIECE_ENTRIES entries at a time: exact
    for integer counts below 2**53, with no copy of all the data."""
    indptr = np.asarray(indptr, np.int64)
    rows = indptr.size - 1
    out = np.zeros(rows, np.float64)
    integer = np.asarray(data[:0]).dtype.kind in "iub"
    r = 0
    while r < rows:
        end = int(np.searchsorted(indptr, int(indptr[r]) + ROW_PIECE_ENTRIES, side="right")) - 1
        end = min(rows, max(end, r + 1))
        a = int(indptr[r])
        piece = np.asarray(data[a:int(indptr[end])], dtype=np.int64 if integer else np.float64)
        running = np.concatenate([[0], np.cumsum(piece)])
        out[r:end] = np.diff(running[indptr[r:end + 1] - a])
        r = end
    return out
