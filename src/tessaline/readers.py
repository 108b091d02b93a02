"""Readers of document collections from disk, and the streaming vectoriser for raw text.

Every reader returns a :class:`Collection` whose matrix is canonical CSR (sorted indices,
duplicates summed, int32 index arrays), and reports malformed input as one :class:`ReadError`
whose message is one line naming the file and the line or record.
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from pathlib import Path

import scipy.sparse as sp

from ._readbase import (ReadError, _canonical, _one_line, _open_binary, _progress,
                        _stack_blocks, _strip_compression)
from ._textread import (DEFAULT_BLOCK_SIZE, JsonLinesSource, StreamingVectorizer,
                        TextFolderSource)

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
