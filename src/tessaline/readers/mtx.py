"""Matrix Market files, parsed here with NumPy in blocks of lines: the header and the declared size are
checked before the body is read, every line is checked, and nothing reaches a parser that trusts the file
(a truncated or garbled file must be an error, never a crash)."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import scipy.sparse as sp

from .base import (
    ReadError,
    _open_binary,
    check_declared_size,
    open_stream,
    reading,
    stream_kind,
)

# Bytes of the body parsed at once.
BLOCK_BYTES = 8 << 20

_FIELDS = ("real", "double", "integer", "pattern")


def _header(path: Path, line: bytes):
    parts = line.split()
    if len(parts) != 5 or parts[0] != b"%%MatrixMarket" or parts[1].lower() != b"matrix":
        raise ReadError(f"{path}: line 1: not a Matrix Market header (expected '%%MatrixMarket matrix "
                        f"coordinate|array real|integer|pattern general|symmetric')")
    layout, field, symmetry = (p.decode("ascii", "replace").lower() for p in parts[2:])
    if layout not in ("coordinate", "array"):
        raise ReadError(f"{path}: line 1: unknown layout {layout!r} (coordinate or array)")
    if field == "complex":
        raise ReadError(f"{path}: holds complex numbers; counts or weights must be integers or reals")
    if field not in _FIELDS or (field == "pattern" and layout == "array"):
        raise ReadError(f"{path}: line 1: unknown field {field!r} for the {layout} layout")
    if symmetry in ("skew-symmetric", "hermitian"):
        raise ReadError(f"{path}: a {symmetry} matrix has negative or complex entries; counts and weights "
                        f"must be >= 0")
    if symmetry not in ("general", "symmetric"):
        raise ReadError(f"{path}: line 1: unknown symmetry {symmetry!r}")
    return layout, field, symmetry


def _lines(f, first_lineno):
    """(line numbers, lines) of the data lines of the rest of the file, a block at a time; comment and blank
    lines are left out."""
    lineno = first_lineno
    rest = b""
    while True:
        block = f.read(BLOCK_BYTES)
        if not block:
            break
        block = rest + block
        cut = block.rfind(b"\n")
        if cut < 0:
            rest = block
            continue
        rest = block[cut + 1:]
        numbers, kept = _data_lines(block[:cut].split(b"\n"), lineno)
        lineno += block.count(b"\n", 0, cut) + 1
        yield numbers, kept
    if rest:
        yield _data_lines([rest], lineno)


def _data_lines(lines, lineno):
    numbers, kept = [], []
    for i, line in enumerate(lines):
        s = line.strip()
        if s and not s.startswith(b"%"):
            numbers.append(lineno + i)
            kept.append(s)
    return numbers, kept


def _parse(path, numbers, lines, n_fields, dtypes):
    """The columns of a block of lines of ``n_fields`` numbers each, as arrays of ``dtypes``."""
    tokens = b" ".join(lines).split()
    if len(tokens) != len(lines) * n_fields:
        for n, line in zip(numbers, lines):
            if len(line.split()) != n_fields:
                raise ReadError(f"{path}: line {n}: {len(line.split())} numbers, expected {n_fields}")
    table = np.array(tokens, dtype=bytes).reshape(-1, n_fields) if tokens else np.zeros((0, n_fields), "S1")
    columns = []
    for c, dtype in enumerate(dtypes):
        try:
            columns.append(table[:, c].astype(dtype))
        except (ValueError, OverflowError):
            for n, row in zip(numbers, table):
                try:
                    np.array([row[c]]).astype(dtype)
                except (ValueError, OverflowError):
                    what = "an integer" if np.dtype(dtype).kind == "i" else "a number"
                    raise ReadError(f"{path}: line {n}: {row[c].decode('ascii', 'replace')!r} is not "
                                    f"{what}") from None
            raise
    return columns


def read_mtx_matrix(path, stream=False) -> sp.coo_matrix:
    """The matrix of a Matrix Market file (coordinate or array; real, integer or pattern; general or symmetric)
    as COO, with every line and index checked. It is read in one pass: with ``stream``, ``path`` may also be
    standard input (``-``), a pipe or a FIFO."""
    path = Path(path)
    with reading(path, "a Matrix Market file"):
        f = open_stream(path) if stream and stream_kind(path) is not None else _open_binary(path)
        with f:
            return _read(path, f)


def _read(path, f):
    layout, field, symmetry = _header(path, f.readline())
    lineno, size = 1, None
    for raw in f:
        lineno += 1
        s = raw.strip()
        if s and not s.startswith(b"%"):
            size = s.split()
            break
    want = 3 if layout == "coordinate" else 2
    try:
        dims = [int(x) for x in size] if size is not None else []
    except ValueError:
        dims = []
    if len(dims) != want or min(dims) < 0:
        raise ReadError(f"{path}: line {lineno}: the size line must hold {want} integers >= 0 "
                        f"({'rows columns entries' if want == 3 else 'rows columns'})")
    rows, cols = dims[0], dims[1]
    if symmetry == "symmetric" and rows != cols:
        raise ReadError(f"{path}: line {lineno}: a symmetric matrix must be square, not {rows} x {cols}")
    if layout == "coordinate":
        expected = dims[2]
    elif symmetry == "symmetric":
        expected = rows * (rows + 1) // 2
    else:
        expected = rows * cols
    check_declared_size(path, rows, cols, expected, dense=layout == "array")
    if rows == 0:
        raise ReadError(f"{path}: empty collection (no documents)")
    if cols == 0:
        raise ReadError(f"{path}: the collection has no terms (0 columns)")
    value_type = np.int64 if field == "integer" else np.float64
    if layout == "coordinate":
        n_fields = 2 if field == "pattern" else 3
        dtypes = [np.int64, np.int64] + ([] if field == "pattern" else [value_type])
    else:
        n_fields, dtypes = 1, [value_type]

    parts, got = [], 0
    for numbers, lines in _lines(f, lineno + 1):
        if not lines:
            continue
        if got + len(lines) > expected:
            raise ReadError(f"{path}: line {numbers[expected - got]}: more entries than the {expected} "
                            f"declared")
        columns = _parse(path, numbers, lines, n_fields, dtypes)
        if layout == "coordinate":
            for c, (limit, name) in enumerate(((rows, "row"), (cols, "column"))):
                bad = np.flatnonzero((columns[c] < 1) | (columns[c] > limit))
                if bad.size:
                    raise ReadError(f"{path}: line {numbers[bad[0]]}: {name} index {int(columns[c][bad[0]])} "
                                    f"outside 1 .. {limit}")
        parts.append(columns)
        got += len(lines)
    if got != expected:
        raise ReadError(f"{path}: {got} entries, but the size line declares {expected} (a truncated file?)")

    def joined(c, dtype):
        return np.concatenate([p[c] for p in parts]) if parts else np.zeros(0, dtype)

    if layout == "coordinate":
        r, c = joined(0, np.int64) - 1, joined(1, np.int64) - 1
        v = np.ones(r.size, np.int64) if field == "pattern" else joined(2, value_type)
        if symmetry == "symmetric":
            off = r != c
            r, c, v = np.concatenate([r, c[off]]), np.concatenate([c, r[off]]), np.concatenate([v, v[off]])
        return sp.coo_matrix((v, (r, c)), shape=(rows, cols))
    values = joined(0, value_type)
    if symmetry == "symmetric":
        # the lower triangle, column after column
        j, i = np.triu_indices(rows)
        dense = np.zeros((rows, cols), value_type)
        dense[i, j] = values
        dense[j, i] = values
        return sp.coo_matrix(dense)
    return sp.coo_matrix(values.reshape(cols, rows).T)
