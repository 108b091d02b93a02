"""Readers of document collections from disk, and the streaming vectoriser for raw text.

Every reader returns a :class:`Collection` whose matrix is canonical CSR (sorted indices,
duplicates summed, int32 index arrays), and reports malformed input as one :class:`ReadError`
whose message is one line naming the file and the line or record.
"""

from __future__ import annotations

import bz2
import gzip
from array import array
import json
import lzma
import os
import sys
from collections import Counter
from collections.abc import Iterator
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import scipy.sparse as sp

__all__ = [
    "Collection",
    "FORMATS",
    "ReadError",
    "StreamingVectorizer",
    "detect_format",
    "read_collection",
]

#: Format names accepted by :func:`read_collection`, with what they read.
FORMATS = {
    "npz": "a SciPy sparse matrix saved with scipy.sparse.save_npz",
    "npz-dir": "a folder of .npz row blocks (sorted by name) forming one matrix",
    "svmlight": "SVMlight / libsvm text (label index:value ...; the label is ignored)",
    "mtx": "Matrix Market (scipy.io.mmwrite)",
    "jsonl": "JSON lines, one document per line, with an id and a text field",
    "text-dir": "a folder of text files, one document per file (the file name is its id)",
}

_SUFFIXES = {
    ".npz": "npz",
    ".svm": "svmlight", ".svmlight": "svmlight", ".libsvm": "svmlight",
    ".mtx": "mtx", ".mm": "mtx",
    ".jsonl": "jsonl", ".ndjson": "jsonl", ".json": "jsonl",
}
_COMPRESSED = {".gz": gzip.open, ".bz2": bz2.open, ".xz": lzma.open}

DEFAULT_BLOCK_SIZE = 10_000


class ReadError(ValueError):
    """Input that cannot be read as a collection; the message names the file and the place."""


@dataclass
class Collection:
    """A document collection read from disk.

    Attributes
    ----------
    X : scipy.sparse.csr_matrix
        One row per document; canonical (sorted indices, duplicates summed, int32 indices).
        int64 counts for text; the values as stored for matrix formats.
    ids : list of str
        Document ids: the input's ids for JSON lines, file names for text folders, the line
        number (from 1) for SVMlight, the row number (from 0) for the other matrix formats.
    vocabulary : list of str or None
        The term of each column; None for matrix formats without a vocabulary file.
    source : str
        The path read.
    format : str
        The format name (a key of :data:`FORMATS`).
    details : dict
        What the reader found worth reporting (for example the number of files or blocks).
    """

    X: sp.csr_matrix
    ids: list
    vocabulary: list | None
    source: str
    format: str
    details: dict = field(default_factory=dict)

    @property
    def n_documents(self) -> int:
        return self.X.shape[0]

    def describe(self) -> dict:
        """A JSON-able description of the input: path, format, shape, stored entries."""
        return {
            "source": self.source,
            "format": self.format,
            "n_documents": int(self.X.shape[0]),
            "n_terms": int(self.X.shape[1]),
            "nnz": int(self.X.nnz),
            "dtype": str(self.X.dtype),
            **self.details,
        }


# --------------------------------------------------------------------------- format detection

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


def detect_format(path) -> str:
    """The format of ``path`` from its extension, or for a folder from its contents.

    A folder holding ``.npz`` files is ``npz-dir`` (its other files are ignored); any other
    folder is ``text-dir``. Files: ``.npz``; ``.svm``/``.svmlight``/``.libsvm``;
    ``.mtx``/``.mm``; ``.jsonl``/``.ndjson``/``.json``; each may end in ``.gz``, ``.bz2`` or
    ``.xz`` (not ``.npz``). Raises :class:`ReadError` when the path does not exist or the
    extension says nothing.
    """
    path = Path(path)
    if path.is_dir():
        with os.scandir(path) as entries:
            if any(e.name.endswith(".npz") and e.is_file() for e in entries):
                return "npz-dir"
        return "text-dir"
    if not path.exists():
        raise ReadError(f"{path}: no such file or folder")
    suffix, compression = _strip_compression(path)
    fmt = _SUFFIXES.get(suffix)
    if fmt is None or (compression and fmt == "npz"):
        known = ", ".join(sorted(_SUFFIXES))
        raise ReadError(f"{path}: cannot tell the format from the extension "
                        f"{''.join(path.suffixes) or '(none)'!r} (known: {known}); name it with "
                        f"the format option ({', '.join(FORMATS)})")
    return fmt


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


def _check_not_empty(X, path: Path) -> None:
    if X.shape[0] == 0:
        raise ReadError(f"{path}: empty collection (no documents)")
    if X.shape[1] == 0:
        raise ReadError(f"{path}: the collection has no terms (0 columns)")


def _row_ids(n: int) -> list[str]:
    return [str(i) for i in range(n)]


def _load_npz(path: Path, what: str = "matrix"):
    try:
        return sp.load_npz(path)
    except FileNotFoundError:
        raise ReadError(f"{path}: no such file") from None
    except OSError as exc:
        raise ReadError(f"{path}: cannot read: {exc.strerror or exc}") from None
    except Exception as exc:   # zipfile.BadZipFile, KeyError of a missing array, ValueError
        raise ReadError(f"{path}: not a sparse matrix saved with scipy.sparse.save_npz "
                        f"({_one_line(exc)})") from None


def _one_line(exc: BaseException) -> str:
    text = " ".join(str(exc).split())
    return text or type(exc).__name__


def read_npz(path, *, vocabulary=None) -> Collection:
    path = Path(path)
    X = _canonical(_load_npz(path), path)
    _check_not_empty(X, path)
    return Collection(X, _row_ids(X.shape[0]), vocabulary, str(path), "npz")


def read_npz_dir(path, *, vocabulary=None, progress=False) -> Collection:
    """Row blocks ``*.npz`` of one folder, stacked in the order of their names."""
    path = Path(path)
    files = sorted(p for p in path.iterdir() if p.suffix == ".npz" and p.is_file())
    if not files:
        raise ReadError(f"{path}: empty collection (no .npz files in the folder)")
    blocks, n_columns = [], None
    with _progress(progress, total=len(files), desc="reading", unit="block") as bar:
        for f in files:
            block = _canonical(_load_npz(f), f)
            if n_columns is None:
                n_columns = block.shape[1]
            elif block.shape[1] != n_columns:
                raise ReadError(f"{f}: {block.shape[1]} columns, but {files[0].name} has "
                                f"{n_columns}; row blocks of one collection share their columns")
            blocks.append(block)
            bar.update(1)
    X = _stack_blocks(blocks, n_columns)
    _check_not_empty(X, path)
    return Collection(X, _row_ids(X.shape[0]), vocabulary, str(path), "npz-dir",
                      {"n_blocks": len(files)})


def read_mtx(path, *, vocabulary=None) -> Collection:
    import scipy.io

    path = Path(path)
    try:
        X = scipy.io.mmread(str(path))
    except FileNotFoundError:
        raise ReadError(f"{path}: no such file") from None
    except OSError as exc:
        raise ReadError(f"{path}: cannot read: {exc.strerror or exc}") from None
    except Exception as exc:
        raise ReadError(f"{path}: not a Matrix Market file ({_one_line(exc)})") from None
    X = _canonical(X, path)
    _check_not_empty(X, path)
    return Collection(X, _row_ids(X.shape[0]), vocabulary, str(path), "mtx")


def _svmlight_data_lines(path: Path) -> list[int]:
    """Line numbers (from 1) of the lines that hold a document: not blank, not a comment."""
    numbers = []
    with _open_binary(path) as f:
        for lineno, line in enumerate(f, 1):
            content = line.split(b"#", 1)[0].strip()
            if content:
                numbers.append(lineno)
    return numbers


def _first_bad_svmlight_line(path: Path) -> tuple[int, str] | None:
    """Where and why a line is not ``label [qid:n] index:value ...``, scanned in Python."""
    with _open_binary(path) as f:
        for lineno, raw in enumerate(f, 1):
            fields = raw.split(b"#", 1)[0].split()
            if not fields:
                continue
            try:
                float(fields[0].split(b",")[0])
            except ValueError:
                return lineno, f"label {fields[0].decode(errors='replace')!r} is not a number"
            for item in fields[1:]:
                index, sep, value = item.partition(b":")
                text = item.decode(errors="replace")
                if not sep:
                    return lineno, f"{text!r} is not index:value"
                if index == b"qid":
                    continue
                try:
                    if int(index) < 0:
                        return lineno, f"negative feature index in {text!r}"
                    float(value)
                except ValueError:
                    return lineno, f"{text!r} is not index:value"
    return None


def read_svmlight(path, *, vocabulary=None, n_features=None) -> Collection:
    from sklearn.datasets import load_svmlight_file

    path = Path(path)
    try:
        with _open_binary(path) as f:
            X, _ = load_svmlight_file(f, n_features=n_features)
    except FileNotFoundError:
        raise ReadError(f"{path}: no such file") from None
    except OSError as exc:
        raise ReadError(f"{path}: cannot read: {exc.strerror or exc}") from None
    except Exception as exc:
        located = _first_bad_svmlight_line(path)
        if located is not None:
            raise ReadError(f"{path}: line {located[0]}: {located[1]}") from None
        raise ReadError(f"{path}: not an SVMlight file ({_one_line(exc)})") from None
    X = _canonical(X, path)
    _check_not_empty(X, path)
    lines = _svmlight_data_lines(path)
    if len(lines) != X.shape[0]:   # the reader and the scan disagree on what a document line is
        lines = list(range(1, X.shape[0] + 1))
    return Collection(X, [str(n) for n in lines], vocabulary, str(path), "svmlight")


# --------------------------------------------------------------------------- text sources

class _TextSource:
    """A collection of raw texts that can be read more than once, one document at a time.

    ``scan()`` is the first pass: it validates every record, collects the ids and yields the
    texts. ``texts()`` reads them again, in the same order, for the counting pass.
    """

    path: Path
    format: str
    total: int | None = None      # for the progress bar of the first pass
    unit: str = "doc"

    def scan(self) -> Iterator[tuple[str, str]]:  # pragma: no cover - interface
        raise NotImplementedError

    def texts(self) -> Iterator[str]:  # pragma: no cover - interface
        raise NotImplementedError

    def details(self) -> dict:
        return {}


class JsonLinesSource(_TextSource):
    """JSON lines: one object per line with an id field (str or int) and a text field (str).
    Blank lines are skipped; line numbers count every line from 1."""

    format = "jsonl"
    unit = "B"

    def __init__(self, path: Path, id_field: str = "id", text_field: str = "contents"):
        self.path = path
        self.id_field = id_field
        self.text_field = text_field
        self._compressed = _strip_compression(path)[1] is not None
        self.total = None if self._compressed else _file_size(path)

    def _records(self, bar=None):
        try:
            f = _open_binary(self.path)
        except OSError as exc:
            raise ReadError(f"{self.path}: cannot read: {exc.strerror or exc}") from None
        with f:
            lineno = 0
            while True:
                try:
                    line = f.readline()
                except (OSError, EOFError) as exc:   # a truncated or corrupt compressed file
                    raise ReadError(f"{self.path}: line {lineno + 1}: cannot read: "
                                    f"{_one_line(exc)}") from None
                if not line:
                    break
                lineno += 1
                if bar is not None and not self._compressed:
                    bar.update(len(line))
                if line.strip():
                    yield lineno, line

    def _parse(self, lineno: int, line: bytes) -> dict:
        try:
            record = json.loads(line)
        except UnicodeDecodeError as exc:
            raise ReadError(f"{self.path}: line {lineno}: not UTF-8 text "
                            f"(byte {exc.start + 1} of the line)") from None
        except ValueError as exc:
            msg = exc.msg if isinstance(exc, json.JSONDecodeError) else _one_line(exc)
            raise ReadError(f"{self.path}: line {lineno}: not JSON ({msg})") from None
        if not isinstance(record, dict):
            raise ReadError(f"{self.path}: line {lineno}: a record must be a JSON object, "
                            f"not {_json_type(record)}")
        return record

    def scan(self, bar=None):
        for lineno, line in self._records(bar):
            record = self._parse(lineno, line)
            doc_id = record.get(self.id_field, _MISSING)
            text = record.get(self.text_field, _MISSING)
            for name, value in ((self.id_field, doc_id), (self.text_field, text)):
                if value is _MISSING:
                    raise ReadError(f"{self.path}: line {lineno}: no field {name!r} "
                                    f"(fields: {', '.join(map(repr, record)) or 'none'})")
            if isinstance(doc_id, bool) or not isinstance(doc_id, (str, int)):
                raise ReadError(f"{self.path}: line {lineno}: field {self.id_field!r} must be a "
                                f"string or an integer, not {_json_type(doc_id)}")
            if not isinstance(text, str):
                raise ReadError(f"{self.path}: line {lineno}: field {self.text_field!r} must be "
                                f"a string, not {_json_type(text)}")
            yield str(doc_id), text, lineno

    def texts(self):
        for lineno, line in self._records():
            text = self._parse(lineno, line).get(self.text_field)
            if not isinstance(text, str):   # the file changed between the passes
                raise ReadError(f"{self.path}: line {lineno}: changed while being read")
            yield text


class TextFolderSource(_TextSource):
    """A folder of text files (searched recursively, hidden entries left out); the id of a
    document is its path relative to the folder (the file name for a flat folder)."""

    format = "text-dir"

    def __init__(self, path: Path, encoding: str = "utf-8", decode_error: str = "strict"):
        self.path = path
        self.encoding = encoding
        self.decode_error = decode_error
        self.files = _visible_files(path)
        self.total = len(self.files)

    def _read(self, f: Path) -> str:
        try:
            return f.read_bytes().decode(self.encoding, errors=self.decode_error)
        except OSError as exc:
            raise ReadError(f"{f}: cannot read: {exc.strerror or exc}") from None
        except UnicodeDecodeError as exc:
            raise ReadError(f"{f}: not {self.encoding} text (byte {exc.start}); name the "
                            f"encoding, or let undecodable bytes be replaced") from None

    def scan(self, bar=None):
        for number, f in enumerate(self.files, 1):
            text = self._read(f)
            yield f.relative_to(self.path).as_posix(), text, number

    def texts(self):
        for f in self.files:
            yield self._read(f)

    def details(self):
        return {"n_files": len(self.files)}


_MISSING = object()


def _json_type(value) -> str:
    names = {dict: "an object", list: "an array", str: "a string", bool: "a boolean",
             int: "a number", float: "a number", type(None): "null"}
    return names.get(type(value), type(value).__name__)


def _file_size(path: Path) -> int | None:
    try:
        return path.stat().st_size
    except OSError:
        return None


# --------------------------------------------------------------------------- the vectoriser

class StreamingVectorizer:
    """Counts of raw text in two passes, with memory bounded by the matrix and the vocabulary.

    The first pass runs CountVectorizer's analyser (tokenising, lower-casing, stop words) over
    each document once and keeps, per term, the number of documents and the total count. The
    vocabulary is then fixed exactly as ``CountVectorizer.fit`` fixes it (``min_df``,
    ``max_df``, ``max_features``; terms in alphabetical order), and the second pass counts the
    documents in blocks of ``block_size`` with that vocabulary. The result equals
    ``CountVectorizer(...).fit_transform(all_texts)``, whatever the block size; no more than one
    block of texts is held at a time.

    Parameters
    ----------
    stop_words : {"english"}, list of str or None, default="english"
    min_df, max_df : int or float, defaults 1 and 1.0
        Document-frequency bounds: an int is a number of documents, a float a fraction of them.
    max_features : int or None, default=None
        Keep the terms most frequent over the collection.
    lowercase : bool, default=True
    block_size : int, default=10000
        Documents counted at once in the second pass.
    progress : bool, default=False
        tqdm bars on stderr for both passes.
    """

    def __init__(self, *, stop_words="english", min_df=1, max_df=1.0, max_features=None,
                 lowercase=True, block_size=DEFAULT_BLOCK_SIZE, progress=False):
        self.stop_words = stop_words
        self.min_df = min_df
        self.max_df = max_df
        self.max_features = max_features
        self.lowercase = lowercase
        self.block_size = block_size
        self.progress = progress

    def _validate(self):
        for name in ("min_df", "max_df"):
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, (int, float, np.integer,
                                                                 np.floating)):
                raise ValueError(f"{name} must be an int (documents) or a float (fraction), "
                                 f"got {value!r}")
            if isinstance(value, (float, np.floating)) and not 0.0 <= value <= 1.0:
                raise ValueError(f"{name} as a fraction must be in [0, 1], got {value!r}")
            if value < 0:
                raise ValueError(f"{name} must be >= 0, got {value!r}")
        if self.max_features is not None and (isinstance(self.max_features, bool) or not
                                              isinstance(self.max_features, (int, np.integer))
                                              or self.max_features <= 0):
            raise ValueError(f"max_features must be a positive int or None, "
                             f"got {self.max_features!r}")
        if isinstance(self.block_size, bool) or not isinstance(self.block_size, (int, np.integer)) \
                or self.block_size <= 0:
            raise ValueError(f"block_size must be a positive int, got {self.block_size!r}")

    def _count_vectorizer(self, vocabulary=None):
        from sklearn.feature_extraction.text import CountVectorizer

        return CountVectorizer(stop_words=self.stop_words, lowercase=self.lowercase,
                               vocabulary=vocabulary, dtype=np.int64)

    def fit_source(self, source: _TextSource):
        """First pass: validates the source, returns the ids; fixes ``vocabulary_``."""
        self._validate()
        analyze = self._count_vectorizer().build_analyzer()
        doc_freq: Counter[str] = Counter()
        term_freq: Counter[str] = Counter()
        ids: list[str] = []
        seen: set[str] = set()
        places = array("q")    # line or file number of each document, for the duplicate message
        unit = source.unit
        with _progress(self.progress, total=source.total, desc="reading", unit=unit,
                       unit_scale=unit == "B") as bar:
            for doc_id, text, where in source.scan(bar if unit == "B" else None):
                if doc_id in seen:
                    first = places[ids.index(doc_id)]
                    raise ReadError(f"{source.path}: {_place(source, where)}: document id "
                                    f"{doc_id!r} again (first at {_place(source, first)})")
                seen.add(doc_id)
                ids.append(doc_id)
                places.append(where)
                tokens = analyze(text)
                doc_freq.update(set(tokens))
                term_freq.update(tokens)
                if unit != "B":
                    bar.update(1)
        del seen, places
        if not ids:
            raise ReadError(f"{source.path}: empty collection (no documents)")
        self.vocabulary_ = self._fix_vocabulary(doc_freq, term_freq, len(ids), source.path)
        self.n_documents_ = len(ids)
        return ids

    def _fix_vocabulary(self, doc_freq, term_freq, n_docs, path) -> list[str]:
        # The same rule, in the same order, as CountVectorizer.fit: df bounds, then the most
        # frequent terms by total count among those left, then alphabetical order.
        terms = sorted(doc_freq)
        df = np.fromiter((doc_freq[t] for t in terms), dtype=np.int64, count=len(terms))
        tf = np.fromiter((term_freq[t] for t in terms), dtype=np.int64, count=len(terms))
        max_doc = self.max_df if isinstance(self.max_df, (int, np.integer)) \
            else self.max_df * n_docs
        min_doc = self.min_df if isinstance(self.min_df, (int, np.integer)) \
            else self.min_df * n_docs
        if max_doc < min_doc:
            raise ValueError(f"max_df={self.max_df} ({max_doc:g} of {n_docs} documents) is below "
                             f"min_df={self.min_df} ({min_doc:g} documents): no term can pass")
        mask = (df <= max_doc) & (df >= min_doc)
        if self.max_features is not None and mask.sum() > self.max_features:
            tfs = tf[mask]
            mask_inds = (-tfs).argsort()[: self.max_features]
            new_mask = np.zeros(len(df), dtype=bool)
            new_mask[np.where(mask)[0][mask_inds]] = True
            mask = new_mask
        vocabulary = [t for t, keep in zip(terms, mask) if keep]
        if not vocabulary:
            if not terms:
                raise ReadError(f"{path}: the documents hold no terms (only stop words, or "
                                f"no text at all)")
            raise ReadError(f"{path}: no terms left after the document-frequency bounds "
                            f"(min_df={self.min_df}, max_df={self.max_df}); loosen them")
        return vocabulary

    def transform_source(self, source: _TextSource) -> sp.csr_matrix:
        """Second pass: counts the documents in blocks with the fixed vocabulary."""
        vectorizer = self._count_vectorizer({t: i for i, t in enumerate(self.vocabulary_)})
        blocks, block = [], []
        with _progress(self.progress, total=self.n_documents_, desc="vectorising",
                       unit="doc") as bar:
            for text in source.texts():
                block.append(text)
                if len(block) == self.block_size:
                    blocks.append(self._count_block(vectorizer, block, source.path))
                    bar.update(len(block))
                    block = []
            if block:
                blocks.append(self._count_block(vectorizer, block, source.path))
                bar.update(len(block))
        X = _stack_blocks(blocks, len(self.vocabulary_))
        if X.shape[0] != self.n_documents_:
            raise ReadError(f"{source.path}: changed while being read ({self.n_documents_} "
                            f"documents, then {X.shape[0]})")
        return X

    @staticmethod
    def _count_block(vectorizer, texts, path):
        X = sp.csr_matrix(vectorizer.transform(texts))
        X.sum_duplicates()
        return _canonical(X.astype(np.int64, copy=False), path)

    def fit_transform_source(self, source: _TextSource):
        """(ids, counts) of a source: both passes."""
        ids = self.fit_source(source)
        return ids, self.transform_source(source)


def _place(source: _TextSource, where: int) -> str:
    return f"line {where}" if source.format == "jsonl" else f"file {where}"


# --------------------------------------------------------------------------- entry point

def read_vocabulary(path, n_terms: int | None = None) -> list[str]:
    """Terms, one a line (UTF-8), for the columns of a matrix format."""
    path = Path(path)
    try:
        text = path.read_text(encoding="utf-8")
    except OSError as exc:
        raise ReadError(f"{path}: cannot read: {exc.strerror or exc}") from None
    except UnicodeDecodeError as exc:
        raise ReadError(f"{path}: not UTF-8 text (byte {exc.start})") from None
    terms = text.split("\n")
    if terms and terms[-1] == "":
        terms.pop()
    if n_terms is not None and len(terms) != n_terms:
        raise ReadError(f"{path}: {len(terms)} terms for a matrix of {n_terms} columns")
    return terms


def read_collection(path, *, format=None, id_field="id", text_field="contents",
                    stop_words="english", min_df=1, max_df=1.0, max_features=None,
                    lowercase=True, encoding="utf-8", decode_error="strict",
                    vocabulary_file=None, block_size=DEFAULT_BLOCK_SIZE,
                    progress=False) -> Collection:
    """Read a collection from ``path``.

    Parameters
    ----------
    path : str or path-like
        A file, or a folder (of text files, or of ``.npz`` row blocks).
    format : str or None, default=None
        One of :data:`FORMATS`; None detects it with :func:`detect_format`.
    id_field, text_field : str, defaults "id" and "contents"
        The fields of a JSON-lines record holding the document id and its text.
    stop_words, min_df, max_df, max_features, lowercase
        Options of the vectoriser for text formats (see :class:`StreamingVectorizer`).
    encoding, decode_error : str, defaults "utf-8" and "strict"
        How the files of a text folder are decoded; ``decode_error`` is "strict" (an
        undecodable byte is a :class:`ReadError`), "replace" or "ignore".
    vocabulary_file : path or None
        For matrix formats: the column terms, one a line.
    block_size : int, default=10000
        Documents counted at once when vectorising text.
    progress : bool, default=False
        tqdm bars on stderr for the passes over the input.

    Returns
    -------
    Collection

    Raises
    ------
    ReadError
        The input cannot be read: missing or unreadable, malformed (the message names the line
        or record), or an empty collection.
    ValueError
        An option has a wrong value.
    """
    path = Path(path)
    if format is None:
        format = detect_format(path)
    elif format not in FORMATS:
        raise ValueError(f"unknown format {format!r}; known formats: {', '.join(FORMATS)}")
    if not path.exists():
        raise ReadError(f"{path}: no such file or folder")
    wants_dir = format in ("npz-dir", "text-dir")
    if wants_dir != path.is_dir():
        raise ReadError(f"{path}: format {format} reads a {'folder' if wants_dir else 'file'}, "
                        f"this is a {'folder' if path.is_dir() else 'file'}")
    if decode_error not in ("strict", "replace", "ignore"):
        raise ValueError(f"decode_error must be 'strict', 'replace' or 'ignore', "
                         f"got {decode_error!r}")

    if format in ("jsonl", "text-dir"):
        if vocabulary_file is not None:
            raise ValueError("a vocabulary file is for matrix formats; text is counted "
                             "with its own vocabulary")
        source = (JsonLinesSource(path, id_field, text_field) if format == "jsonl"
                  else TextFolderSource(path, encoding, decode_error))
        vectorizer = StreamingVectorizer(stop_words=stop_words, min_df=min_df, max_df=max_df,
                                         max_features=max_features, lowercase=lowercase,
                                         block_size=block_size, progress=progress)
        ids, X = vectorizer.fit_transform_source(source)
        return Collection(X, ids, list(vectorizer.vocabulary_), str(path), format,
                          source.details())

    if format == "npz":
        collection = read_npz(path)
    elif format == "npz-dir":
        collection = read_npz_dir(path, progress=progress)
    elif format == "mtx":
        collection = read_mtx(path)
    else:
        collection = read_svmlight(path)
    if vocabulary_file is not None:
        collection.vocabulary = read_vocabulary(vocabulary_file, collection.X.shape[1])
    return collection
