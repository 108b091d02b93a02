"""What every reader shares: the error class, opening (compressed) files, progress bars, and
checked canonical CSR matrices built from row blocks."""

from __future__ import annotations

import bz2
import contextlib
import fnmatch
import gzip
import lzma
import operator
import os
import sys
import zipfile
import zlib
from array import array
from collections.abc import Sequence
from pathlib import Path
from typing import NamedTuple

import numpy as np
import scipy.sparse as sp

from .. import _files
from .._files import NotRegularFile, is_stream, open_regular
from .._matrix import INDEX_LIMIT, checked_csr, trusted
from .._params import check_room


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


# What a compressed file that ends before its end-of-stream marker is.
CUT_OFF = "the compressed data ends early (the file is cut off)"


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
    sockets, devices) are left out and counted, never opened. Links to folders are followed; a
    folder reached a second time (a link back up, or two links to one folder) is read once, where
    the walk (folder by folder, in name order) meets it first."""
    found, skipped = [], {"excluded": 0, "broken_links": 0, "not_regular": 0}
    for full, rel, kind in _walk_files(folder, include, exclude, avoid):
        if kind is None:
            found.append(Path(full))
        else:
            skipped[kind] += 1
    found.sort(key=lambda p: p.relative_to(folder).as_posix())
    return found, skipped


def _walk_files(folder: Path, include=None, exclude=None, avoid=()):
    """(path, path relative to ``folder``, why it is left out or None) of each visible file
    below ``folder``, folder by folder in name order (see ``_visible_files``)."""
    avoid = [Path(os.path.realpath(a)) for a in avoid]

    def avoided(p: str) -> bool:
        real = Path(os.path.realpath(p))
        return any(real == a or a in real.parents for a in avoid)

    def key(p: str):
        try:
            st = os.stat(p)
        except OSError:
            return None
        return st.st_dev, st.st_ino

    seen = {key(folder)}
    for root, dirs, files in os.walk(folder, onerror=_raise_walk_error, followlinks=True):
        kept = []
        for d in sorted(dirs):
            full = os.path.join(root, d)
            if d.startswith(".") or avoided(full):
                continue
            k = key(full)
            if k is not None and k in seen:
                continue
            seen.add(k)
            kept.append(d)
        dirs[:] = kept
        for name in sorted(files):
            if name.startswith("."):
                continue
            full = os.path.join(root, name)
            rel = Path(full).relative_to(folder).as_posix()
            if (include and not any(fnmatch.fnmatchcase(rel, pat) for pat in include)) \
                    or (exclude and any(fnmatch.fnmatchcase(rel, pat) for pat in exclude)) \
                    or avoided(full):
                yield full, rel, "excluded"
            elif not os.path.exists(full):
                yield full, rel, "broken_links"
            elif not os.path.isfile(full):
                yield full, rel, "not_regular"
            else:
                yield full, rel, None


# What the names of JSON lines files end in (before a compression suffix).
JSON_LINES_SUFFIXES = (".jsonl", ".ndjson", ".json")

# A record's place in a collection of several JSON lines files: the file's index times this,
# plus the record's line in its file (so that a place stays one integer).
LINE_SPAN = 1 << 40


def json_lines_files(folder: Path, avoid=()):
    """The files of a folder of JSON lines files in the order of their paths below it (the
    visible files, as a text folder's; a Dask cluster takes them as its partitions in this
    order), and the files left out by kind; None when some visible file is not JSON lines by its
    name (or there is none)."""
    files, skipped = _visible_files(folder, avoid=avoid)
    if not files or not all(_strip_compression(f)[0] in JSON_LINES_SUFFIXES for f in files):
        return None
    return files, skipped


def only_json_lines(folder: Path, avoid=()) -> bool:
    """Whether the visible files of a folder are all JSON lines by name (at least one); stops at
    the first that is not, so a large folder of text files is not listed whole for this."""
    seen = False
    for _, rel, why in _walk_files(folder, avoid=avoid):
        if why is None:
            if _strip_compression(Path(rel))[0] not in JSON_LINES_SUFFIXES:
                return False
            seen = True
    return seen


def _raise_walk_error(exc: OSError):
    raise ReadError(f"{exc.filename}: cannot read folder: {exc.strerror}")


def _open_binary(path, name: Path | None = None):
    """A file for reading bytes, decompressed by its name's suffix; ``path`` may be an open
    file, then ``name`` gives the suffix. A path must name a regular file (``open_regular``)."""
    _, compression = _strip_compression(path if name is None else name)
    if name is None:
        raw = open_regular(path)
        if compression is None:
            return raw
        try:
            return _COMPRESSED[compression](raw, "rb")
        except BaseException:
            raw.close()
            raise
    opener = _COMPRESSED.get(compression)
    return path if opener is None else opener(path, "rb")


def open_stream(path):
    """A stream meant to be read once (standard input for ``-``, a pipe, a FIFO), for reading
    bytes, decompressed by its name's suffix; closing it leaves standard input open."""
    if str(path) == "-":
        return _KeptOpen(sys.stdin.buffer)
    raw = open(path, "rb")
    try:
        return _open_binary(raw, Path(path))
    except BaseException:
        raw.close()
        raise


class _KeptOpen:
    """A file read through here and left open when this is closed (standard input)."""

    def __init__(self, f):
        self._f = f

    def __getattr__(self, name):
        return getattr(self._f, name)

    def __iter__(self):
        return iter(self._f)

    def close(self):
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def stream_kind(path) -> str | None:
    """What ``path`` is when it is a stream (standard input, a pipe, a FIFO, a device, a
    socket), in words for a message; None for a file or a folder."""
    if str(path) == "-":
        return "standard input"
    if not is_stream(path):
        return None
    try:
        return "is " + _files._kind(os.stat(path).st_mode)
    except OSError:
        return None


class Tally:
    """A file read through this reader, its bytes counted and their CRC-32 summed as they pass:
    the position of a stream, which has none to ask for, and the checksum of the bytes of a file
    as they were read, for no extra read (zlib releases the interpreter lock for it)."""

    def __init__(self, raw):
        self.raw = raw
        self.count = 0
        self.crc = 0

    @property
    def name(self):
        name = getattr(self.raw, "name", "")
        return name if isinstance(name, (str, bytes)) else ""

    def _add(self, data):
        self.count += len(data)
        self.crc = zlib.crc32(data, self.crc)

    def read(self, size=-1):
        data = self.raw.read(size)
        self._add(data)
        return data

    def read1(self, size=-1):
        data = getattr(self.raw, "read1", self.raw.read)(size)
        self._add(data)
        return data

    def readinto(self, buffer):
        n = self.raw.readinto(buffer)
        if n:
            self._add(memoryview(buffer)[:n])
        return n

    def readable(self):
        return True

    @property
    def closed(self):
        return self.raw.closed

    def close(self):
        """The file itself is closed by whoever opened it."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


class Fingerprint(NamedTuple):
    """What a pass read of a file: its size, modification time, device and inode when opened,
    and the CRC-32 of all its bytes as read. A later pass over the same input compares its own:
    a file replaced or rewritten between passes (even with the same ids) stops the run."""

    size: int
    mtime_ns: int
    dev: int
    ino: int
    crc: int


def file_stamp(f) -> tuple:
    """(size, mtime_ns, device, inode) of an open file."""
    st = os.fstat(f.fileno())
    return st.st_size, st.st_mtime_ns, st.st_dev, st.st_ino


def check_stamp(path, was: Fingerprint, stamp: tuple) -> None:
    """Refuses a file whose size, time, device or inode are not those the first pass read."""
    size, mtime_ns, dev, ino = stamp
    if (dev, ino) != (was.dev, was.ino):
        raise ReadError(f"{path} changed while being read (it was replaced by another file)")
    if size != was.size:
        raise ReadError(f"{path} changed while being read (it was {was.size} bytes, now {size})")
    if mtime_ns != was.mtime_ns:
        raise ReadError(f"{path} changed while being read (it was modified since it was first read)")


def check_crc(path, was: Fingerprint, crc: int) -> None:
    if crc != was.crc:
        raise ReadError(f"{path} changed while being read (its bytes differ from those first read)")


def read_ahead(f, tally: Tally, size: int, depth: int = 8):
    """(piece, bytes of the file read so far, error) of the pieces of about ``size`` bytes of
    ``f`` (a file, or a decompressing reader, read through ``tally``), read by a thread of its
    own up to ``depth`` pieces ahead: decompression (which releases the interpreter lock) then
    runs beside the work on the pieces before. The last item has an empty piece, or the error the
    read raised, after a piece of all that was read before it (a file cut off gives its lines up
    to the cut). Closing the generator stops the thread; any fault of the thread reaches the
    reader as the error, never as a wait."""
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

    read = getattr(f, "read1", f.read)

    def work():
        try:
            while True:
                got, held, error = [], 0, None
                try:
                    while held < size:
                        chunk = read(size - held)
                        if not chunk:
                            break
                        got.append(chunk)
                        held += len(chunk)
                except Exception as exc:   # handed to the reader, which names the file and line
                    error = exc
                piece = b"".join(got)
                if piece and not put((piece, tally.count, None)):
                    return
                if error is not None:
                    put((b"", None, error))
                    return
                if not piece:
                    put((b"", tally.count, None))
                    return
        except BaseException as exc:   # noqa: BLE001 - the reader must hear of it, not wait
            put((b"", None, exc))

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
    except NotRegularFile as exc:
        raise ReadError(str(exc)) from None
    except EOFError as exc:
        if _strip_compression(Path(path))[1] is None:
            raise ReadError(f"{path}: not {what} ({_one_line(exc)})") from None
        raise ReadError(f"{path}: {CUT_OFF}") from None
    except FileNotFoundError:
        raise ReadError(f"{path}: no such file") from None
    except IsADirectoryError:
        raise ReadError(f"{path}: is a folder, not a file") from None
    except PermissionError as exc:
        raise ReadError(f"{path}: cannot read: {exc.strerror or exc}") from None
    except (ValueError, KeyError, UnicodeDecodeError, zipfile.BadZipFile, zlib.error,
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


class ReadIds(Sequence):
    """The document ids of a collection of text as read, with ``fingerprints``: what the first
    pass read of each file, which a later pass over the same input (the shard files) checks.

    A sequence of str kept as their UTF-8 one after another (surrogates passed through, so that
    every str comes back as it was) and where each ends: a few bytes above the id's length a
    document, where a list of str objects takes some 60 more. Indexing decodes the ids asked
    for; a slice gives a list; it equals any sequence of the same str."""

    fingerprints: dict | None = None

    def __init__(self, ids=()):
        self._blob = bytearray()
        self._ends = array("q")
        self.extend(ids)

    def extend(self, ids) -> None:
        encoded = [i.encode("utf-8", "surrogatepass") for i in ids]
        if not encoded:
            return
        start = len(self._blob)
        self._blob += b"".join(encoded)
        lengths = np.fromiter(map(len, encoded), np.int64, len(encoded))
        self._ends.extend((np.cumsum(lengths) + start).tolist())

    def __len__(self) -> int:
        return len(self._ends)

    def _one(self, i: int) -> str:
        a = self._ends[i - 1] if i else 0
        return self._blob[a:self._ends[i]].decode("utf-8", "surrogatepass")

    def __getitem__(self, i):
        if isinstance(i, slice):
            return [self._one(j) for j in range(*i.indices(len(self)))]
        n = len(self)
        i = operator.index(i)
        if not -n <= i < n:
            raise IndexError("id index out of range")
        return self._one(i % n)

    def __iter__(self):
        blob, a = self._blob, 0
        for z in self._ends:
            yield blob[a:z].decode("utf-8", "surrogatepass")
            a = z

    def __eq__(self, other):
        if isinstance(other, ReadIds):
            return self._blob == other._blob and self._ends == other._ends
        if isinstance(other, (list, tuple, Sequence)) and not isinstance(other, (str, bytes)):
            return len(self) == len(other) and all(a == b for a, b in zip(self, other))
        return NotImplemented

    __hash__ = None

    def __repr__(self) -> str:
        head = ", ".join(repr(i) for i in self[:5])
        return f"ReadIds([{head}{', ...' if len(self) > 5 else ''}], {len(self)} ids)"

    def encoded(self):
        """The ids' UTF-8 one after another, and where each ends (int64)."""
        return bytes(self._blob), np.frombuffer(self._ends, np.int64).copy()

    @property
    def nbytes(self) -> int:
        """Bytes the ids take here."""
        return len(self._blob) + self._ends.itemsize * len(self._ends)
