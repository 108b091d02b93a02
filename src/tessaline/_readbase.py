"""What every reader shares: the error class, opening (compressed) files, progress bars, and
checked canonical CSR matrices built from row blocks."""

from __future__ import annotations

import bz2
import contextlib
import fnmatch
import gzip
import lzma
import os
import sys
import zipfile
import zlib
from pathlib import Path

import numpy as np
import scipy.sparse as sp

from ._matrix import INDEX_LIMIT, checked_csr, trusted
from ._params import check_room


def _gzip_opener():
    """gzip files are read with ISA-L's decompressor where the optional extra ``fast`` (the
    ``isal`` package) is installed: three times the standard library's speed, the same bytes
    and the same errors (BadGzipFile, EOFError for a truncated file)."""
    try:
        from isal import igzip
    except ImportError:
        return gzip.open
    return igzip.open


_COMPRESSED = {".gz": _gzip_opener(), ".bz2": bz2.open, ".xz": lzma.open}


class ReadError(ValueError):
    """Input that cannot be read as a collection; the message names the file and the place."""


def _strip_compression(path: Path) -> tuple[str, str | None]:
    """(suffix, compression suffix) of a file name, looking past .gz/.bz2/.xz."""
    suffixes = [s.lower() for s in path.suffixes]
    if suffixes and suffixes[-1] in _COMPRESSED:
        return (suffixes[-2] if len(suffixes) > 1 else ""), suffixes[-1]
    return (suffixes[-1] if suffixes else ""), None


def _visible_files(folder: Path, include=None, exclude=None, avoid=()) -> tuple[list, dict]:
    """Regular files below ``folder`` (recursively), sorted by relative path, and the files left
    out by kind. Hidden files and folders are left out; so are folders in ``avoid`` (resolved
    paths: a run's own output folder) and everything below them. ``include`` and ``exclude`` are
    shell patterns matched against the path relative to the folder (``*`` also matches ``/``):
    a file is kept when it matches some ``include`` pattern (all files when none is given) and no
    ``exclude`` pattern. Links to missing files and entries that are not regular files (pipes,
    sockets, devices) are left out and counted, never opened."""
    avoid = [Path(os.path.realpath(a)) for a in avoid]
    found, skipped = [], {"excluded": 0, "broken_links": 0, "not_regular": 0}

    def avoided(p: str) -> bool:
        real = Path(os.path.realpath(p))
        return any(real == a or a in real.parents for a in avoid)

    for root, dirs, files in os.walk(folder, onerror=_raise_walk_error):
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and not avoided(os.path.join(root, d)))
        for name in files:
            if name.startswith("."):
                continue
            full = os.path.join(root, name)
            rel = Path(full).relative_to(folder).as_posix()
            if (include and not any(fnmatch.fnmatchcase(rel, pat) for pat in include)) \
                    or (exclude and any(fnmatch.fnmatchcase(rel, pat) for pat in exclude)) \
                    or avoided(full):
                skipped["excluded"] += 1
                continue
            if not os.path.exists(full):
                skipped["broken_links"] += 1
                continue
            if not os.path.isfile(full):
                skipped["not_regular"] += 1
                continue
            found.append(Path(full))
    found.sort(key=lambda p: p.relative_to(folder).as_posix())
    return found, skipped


def _raise_walk_error(exc: OSError):
    raise ReadError(f"{exc.filename}: cannot read folder: {exc.strerror}")


def _open_binary(path, name: Path | None = None):
    """A file for reading bytes, decompressed by its name's suffix; ``path`` may be an open
    file, then ``name`` gives the suffix."""
    _, compression = _strip_compression(path if name is None else name)
    opener = _COMPRESSED.get(compression, open)
    return opener(path, "rb")


def read_ahead(f, raw, size: int, depth: int = 8):
    """(piece, position of ``raw``, error) of the pieces of ``size`` bytes of ``f`` (a file, or
    a decompressing reader of ``raw``), read by a thread of their own up to ``depth`` pieces ahead:
    decompression (which releases the interpreter lock) then runs beside the work on the pieces
    before. The last item has an empty piece, or the error the read raised. Closing the generator
    stops the thread."""
    import queue
    import threading

    pieces: queue.Queue = queue.Queue(maxsize=depth)
    stop = threading.Event()

    def put(item):
        while not stop.is_set():
            try:
                pieces.put(item, timeout=0.1)
                return True
            except queue.Full:
                continue
        return False

    def work():
        while True:
            try:
                piece = f.read(size)
            except Exception as exc:   # handed to the reader, which names the file and line
                put((b"", None, exc))
                return
            if not put((piece, raw.tell(), None)) or not piece:
                return

    thread = threading.Thread(target=work, name="tessaline-read-ahead", daemon=True)
    thread.start()
    try:
        while True:
            item = pieces.get()
            yield item
            if not item[0]:
                return
    finally:
        stop.set()
        thread.join()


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

def _canonical(X, path: Path) -> sp.csr_matrix:
    """A matrix read from ``path`` checked and made canonical CSR (see ``checked_csr``); a fault
    is a ReadError naming the file."""
    return checked_csr(X, str(path), error=ReadError)


@contextlib.contextmanager
def reading(path: Path, what: str, parse_errors: tuple = ()):
    """The one error path of the readers: a missing or unreadable file, and what a parser raises
    for a malformed one (``what`` names the format expected), become one ReadError naming the
    file. Anything else (MemoryError, a TypeError of a bug) goes on as it is."""
    try:
        yield
    except ReadError:
        raise
    except FileNotFoundError:
        raise ReadError(f"{path}: no such file") from None
    except IsADirectoryError:
        raise ReadError(f"{path}: is a folder, not a file") from None
    except PermissionError as exc:
        raise ReadError(f"{path}: cannot read: {exc.strerror or exc}") from None
    except (ValueError, EOFError, KeyError, UnicodeDecodeError, zipfile.BadZipFile, zlib.error,
            lzma.LZMAError, *parse_errors) as exc:
        raise ReadError(f"{path}: not {what} ({_one_line(exc)})") from None
    except OSError as exc:   # also a corrupt gzip stream (BadGzipFile)
        raise ReadError(f"{path}: cannot read: {exc.strerror or _one_line(exc)}") from None


def check_declared_size(path: Path, rows: int, cols: int, entries: int, *, dense: bool = False):
    """Refuses, before reading, a file whose header declares a matrix that cannot be held: more
    columns than the kernels index, or more memory than this machine has available."""
    if cols > INDEX_LIMIT:
        raise ReadError(f"{path}: declares {cols} columns (terms); at most {INDEX_LIMIT} are "
                        f"supported")
    shape = f"{rows} rows x {cols} columns" + ("" if dense else f" with {entries} entries")
    check_room(8 * rows * cols if dense else 8 * (rows + 1) + 40 * entries,
               f"{path}: declares a matrix of {shape}; holding it needs", ReadError)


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
    # the blocks were checked and are canonical, and so is their stack
    return trusted(sp.csr_matrix((data, indices, indptr), shape=(n_rows, n_columns)))


def _one_line(exc: BaseException) -> str:
    text = " ".join(str(exc).split())
    return text or type(exc).__name__
