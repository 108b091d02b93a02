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

from .. import _files, _params
from .._files import open_regular
from .._matrix import INDEX_LIMIT
from .base import (
    ReadError,
    ReadIds,
    _canonical,
    _open_binary,
    _progress,
    _stack_blocks,
    _strip_compression,
    only_json_lines,
    open_stream,
    reading,
    stream_kind,
)
from .options import FORMAT_OPTIONS
from .pool import merge_totals
from .remote import is_url
from .sources import JsonLinesSource, TextFolderSource
from .text import DEFAULT_BLOCK_SIZE, TOKEN_PATTERN, StreamingVectorizer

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
    "mtx": "Matrix Market (coordinate or array, as scipy.io.mmwrite writes)",
    "jsonl": "JSON lines, one document per line, with an id and a text field (a file, or a "
             "folder of JSON lines files read one after another)",
    "text-dir": "a folder of text files, one document per file (its path is its id)",
}

#: The formats that :func:`stream_collection` reads from standard input, a pipe or a FIFO, in
#: one pass.
STREAM_FORMATS = ("jsonl", "svmlight", "mtx")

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
    ids : sequence of str
        Document ids: the input's ids for JSON lines, paths relative to the folder for text
        folders (as the system gives a name that is not UTF-8: its bytes as surrogate escapes,
        to be written back with ``errors="surrogateescape"``), the row number (from 0) for
        every matrix format (a list). For text, a :class:`ReadIds`: a sequence kept as one piece of
        UTF-8 (a few bytes a document above the ids' own), that also holds the fingerprints of
        the files read.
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

def detect_format(path, avoid=()) -> str:
    """The format of ``path`` from its extension, or for a folder from its contents.

    A folder holding ``.npz`` files is ``npz-dir`` (its other files are ignored); a folder whose
    visible files (below it, as a text folder's; ``avoid`` as for :func:`read_collection`) are
    all JSON lines by name is ``jsonl``, read as one collection (as a Dask cluster reads it);
    any other folder is ``text-dir``. Files: ``.npz``; ``.svm``/``.svmlight``/``.libsvm``;
    ``.mtx``/``.mm``; ``.jsonl``/``.ndjson``/``.json``; each may end in ``.gz``, ``.bz2`` or
    ``.xz`` (not ``.npz``). Raises :class:`ReadError` when the path does not exist or the
    extension says nothing (as for standard input, ``-``).
    """
    if str(path) == "-":
        raise ReadError(f"-: standard input has no name to tell its format by; name it with "
                        f"--format (format= in Python): {', '.join(FORMATS)}")
    if is_url(path):   # a URL is read as JSON lines files (listed where they are read)
        return "jsonl"
    path = Path(path)
    if path.is_dir():
        with os.scandir(path) as entries:
            if any(e.name.endswith(".npz") and not e.is_dir() for e in entries):
                return "npz-dir"
        return "jsonl" if only_json_lines(path, avoid) else "text-dir"
    if not path.exists():
        raise ReadError(f"{path}: no such file or folder")
    suffix, compression = _strip_compression(path)
    fmt = _SUFFIXES.get(suffix)
    if fmt is None or (compression and fmt == "npz"):
        known = ", ".join(sorted(_SUFFIXES))
        raise ReadError(f"{path}: cannot tell the format from the extension "
                        f"{''.join(path.suffixes) or '(none)'!r} (known: {known}); name it with "
                        f"--format (format= in Python): {', '.join(FORMATS)}")
    return fmt


def _check_path(path: Path, format: str, *, stream: bool = False) -> None:
    """Refuses a path that the format cannot read, before a byte is read: a missing one, a file
    for a folder format or the other way round, and a stream (standard input, a pipe, a FIFO,
    a device) unless ``stream``, where the format is read in one pass."""
    kind = stream_kind(path)
    if kind is not None:
        if stream and format in STREAM_FORMATS:
            return
        name, what = ("-", "is standard input") if kind == "standard input" else (str(path), kind)
        if stream:
            raise ReadError(f"{name}: {what}; {format} input is read from a regular file (a "
                            f"stream can be {', '.join(STREAM_FORMATS)}): save it to a file first")
        twice = "reads its input twice" if format in ("jsonl", "text-dir") else \
            "reads its input from a regular file"
        raise ReadError(f"{name}: {what}; tessaline shard (read_collection) {twice}: save it to "
                        f"a file first")
    if not path.exists():
        raise ReadError(f"{path}: no such file or folder")
    wants_dir = format in ("npz-dir", "text-dir")
    if format == "jsonl" and path.is_dir():
        return
    if wants_dir != path.is_dir():
        raise ReadError(f"{path}: format {format} reads a {'folder' if wants_dir else 'file'}, "
                        f"this is a {'folder' if path.is_dir() else 'file'}")


def _check_not_empty(X, path: Path) -> None:
    if X.shape[0] == 0:
        raise ReadError(f"{path}: empty collection (no documents)")
    if X.shape[1] == 0:
        raise ReadError(f"{path}: the collection has no terms (0 columns)")


def _row_ids(n: int) -> list[str]:
    return [str(i) for i in range(n)]


def _load_npz(path: Path):
    # zipfile raises NotImplementedError for the compression methods and flags a garbled header names
    with reading(path, "a sparse matrix saved with scipy.sparse.save_npz", (NotImplementedError,)):
        with open_regular(path) as f:
            return sp.load_npz(f)


def read_npz_matrix(path) -> sp.csr_matrix:
    """The checked canonical CSR matrix of one ``.npz`` file (also what Dask workers read)."""
    path = Path(path)
    return _canonical(_load_npz(path), path)


def read_npz(path, *, vocabulary=None) -> Collection:
    path = Path(path)
    X = read_npz_matrix(path)
    _check_not_empty(X, path)
    return Collection(X, _row_ids(X.shape[0]), vocabulary, str(path), "npz")


def read_npz_dir(path, *, vocabulary=None, progress=False) -> Collection:
    """Row blocks ``*.npz`` of one folder, stacked in the order of their names."""
    path = Path(path)
    files = sorted(p for p in path.iterdir() if p.suffix == ".npz" and not p.is_dir())
    for f in files:
        # a block left out would number the rows after it wrongly: every one is read or none
        if not f.exists():
            raise ReadError(f"{f}: a link to a missing file, among the row blocks of {path}")
        if not f.is_file():
            kind = _files._kind(f.stat().st_mode)
            raise ReadError(f"{f}: is {kind}, not a regular file, among the row blocks of "
                            f"{path}")
    if not files:
        raise ReadError(f"{path}: empty collection (no .npz files in the folder)")
    blocks, n_columns = [], None
    with _progress(progress, total=len(files), desc="reading", unit="block") as bar:
        for f in files:
            block = read_npz_matrix(f)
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


def read_mtx(path, *, vocabulary=None, stream=False) -> Collection:
    from .mtx import read_mtx_matrix

    path = Path(path)
    X = _canonical(read_mtx_matrix(path, stream=stream), path)
    _check_not_empty(X, path)
    return Collection(X, _row_ids(X.shape[0]), vocabulary, str(path), "mtx")


def _first_bad_svmlight_line(opened, zero_based) -> tuple[int, str] | None:
    """Where and why a line is not ``label [qid:n] index:value ...``, scanned in Python in the
    file that ``opened()`` opens."""
    with opened() as f:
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
                    if int(index) > INDEX_LIMIT:
                        return lineno, f"feature index {int(index)} in {text!r} is past the " \
                                       f"{INDEX_LIMIT} columns supported"
                    if int(index) == 0 and zero_based is False:
                        return lineno, f"feature index 0 in {text!r}, but the file was " \
                                       "declared one-based"
                    float(value)
                except ValueError:
                    return lineno, f"{text!r} is not index:value"
    return None


def read_svmlight(path, *, vocabulary=None, n_features=None, zero_based="auto",
                  stream=False) -> Collection:
    """SVMlight / libsvm text. ``zero_based``: True (feature indices from 0), False (from 1) or
    "auto" (one-based unless some index is 0, as scikit-learn decides; a zero-based file that
    never uses column 0 is then read one column off: say which). ``n_features``: the number of
    columns, when the file may not use the last ones. With ``stream``, ``path`` may be standard
    input (``-``), a pipe or a FIFO: its bytes are read once, and parsed (and a fault located)
    from memory."""
    import io

    from sklearn.datasets import load_svmlight_file

    path = Path(path)
    if zero_based not in (True, False, "auto"):
        raise ValueError(f"zero_based must be True, False or 'auto', got {zero_based!r}")
    if n_features is not None:
        n_features = _params.check("n_features", n_features)
    if stream and stream_kind(path) is not None:
        with reading(path, "an SVMlight file"), open_stream(path) as f:
            data = f.read()

        def opened():
            return io.BytesIO(data)
    else:
        def opened():
            return _open_binary(path)
    try:
        with reading(path, "an SVMlight file", (OverflowError,)), opened() as f:
            X, _ = load_svmlight_file(f, n_features=n_features, zero_based=zero_based)
    except ReadError:
        located = None
        if stream or path.is_file():
            with reading(path, "an SVMlight file"):
                located = _first_bad_svmlight_line(opened, zero_based)
        if located is not None:
            raise ReadError(f"{path}: line {located[0]}: {located[1]}") from None
        raise
    X = _canonical(X, path)
    _check_not_empty(X, path)
    # document ids are row numbers from 0, as for every matrix format
    return Collection(X, _row_ids(X.shape[0]), vocabulary, str(path), "svmlight",
                      {"zero_based": zero_based})


# --------------------------------------------------------------------------- entry point

def read_vocabulary(path, n_terms: int | None = None) -> list[str]:
    """Terms, one a line (UTF-8), for the columns of a matrix format; each at most once (a
    term named twice would make a query's term stand for two columns)."""
    path = Path(path)
    with reading(path, "UTF-8 text"):
        with open_regular(path) as f:
            text = f.read().decode("utf-8")
    terms = text.split("\n")
    if terms and terms[-1] == "":
        terms.pop()
    if n_terms is not None and len(terms) != n_terms:
        raise ReadError(f"{path}: {len(terms)} terms for a matrix of {n_terms} columns")
    if len(set(terms)) != len(terms):
        first: dict = {}
        for lineno, term in enumerate(terms, 1):
            at = first.setdefault(term, lineno)
            if at != lineno:
                raise ReadError(f"{path}: line {lineno}: term {term!r} again (first at line "
                                f"{at}); each column has a term of its own")
    return terms



def read_collection(path, *, format=None, progress=False, avoid=(), rows_to=None,
                    **options) -> Collection:
    """Read a collection from ``path``.

    Parameters
    ----------
    path : str or path-like
        A file, or a folder (of text files, of JSON lines files, or of ``.npz`` row blocks);
        a regular file: standard input, a pipe or a FIFO is refused before a byte is read
        (text is read twice). Between the passes over text each file is checked to be the one
        read first (its size, time, device and inode, and a checksum of its bytes).
    format : str or None, default=None
        One of :data:`FORMATS`; None detects it with :func:`detect_format`.
    progress : bool, default=False
        tqdm bars on stderr for the passes over the input.
    avoid : sequence of paths, default=()
        Folders never read (a run's own output folder, when it lies inside a text folder).
    rows_to : path or None, default=None
        Text formats: write the counts as row blocks into this folder instead of holding them
        in memory; ``X`` is then a row-block set that :func:`make_shards` takes (internal).
    **options
        Options of one group of formats (:data:`FORMAT_OPTIONS`; one given for another format is
        a ``ValueError``):

        - ``id_field``, ``text_field`` (jsonl; defaults "id" and "contents"): the fields of a
          record holding the document id (a non-empty string or an integer) and its text.
        - ``encoding``, ``decode_error`` (text-dir; defaults "utf-8" and "strict"): how files
          are decoded; ``decode_error`` "strict" makes an undecodable byte a
          :class:`ReadError`, "replace" or "ignore" do as they say.
        - ``include``, ``exclude`` (text-dir): lists of shell patterns on the path relative to
          the folder; ``skip_binary`` (default True) skips files with a NUL byte in their first
          8 KiB (not for UTF-16/32 encodings).
        - ``stop_words``, ``min_df``, ``max_df``, ``max_features``, ``lowercase``,
          ``token_pattern``, ``block_size`` (text formats): the vectoriser's options (see
          :class:`StreamingVectorizer`; defaults "english", 1, 1.0, None, True, scikit-learn's
          pattern, 10000); ``n_jobs`` (text formats): worker processes that parse and count
          (default: by the input's size, up to ``max_jobs``; the result does not depend on
          it).
        - ``storage_options`` (jsonl, with a URL ``path``): a dict of options for fsspec's
          file system of the URL (for S3: ``endpoint_url``, ``anon``, ``key``, ``secret``; a
          key naming a protocol of a chain, with a dict, is that layer's).
        - ``vocabulary_file`` (matrix formats): the column terms, one a line.
        - ``zero_based`` (svmlight; True, False or "auto", the default), ``n_features``
          (svmlight): how feature indices count, and the number of columns.

    Returns
    -------
    Collection

    Raises
    ------
    ReadError
        The input cannot be read: missing, unreadable or a stream, malformed (the message names
        the line or record), changed between the passes, or an empty collection.
    ValueError
        An option has a wrong value, or does not apply to the format.

    Notes
    -----
    ``path`` may be a URL read through fsspec (the ``remote`` extra): ``s3://``, ``gs://``,
    ``file://``, ``abfs://``, ``hdfs://`` or a chain such as ``simplecache::s3://...``, naming a
    JSON lines file, a folder of them or a glob pattern of them, read one after another as one
    collection.
    """
    url = is_url(path)
    if options.get("storage_options") is not None and not url:
        raise ValueError("storage_options applies to a URL path (s3://..., file://...), not a local path")
    path = path if url else Path(path)
    if format is None:
        format = detect_format(path, avoid)
    elif format not in FORMATS:
        raise ValueError(f"unknown format {format!r}; known formats: {', '.join(FORMATS)}")
    unknown = sorted(set(options) - set(FORMAT_OPTIONS))
    if unknown:
        raise TypeError(f"read_collection() got unexpected option(s): {', '.join(unknown)}")
    for name, value in options.items():
        if value is not None and format not in FORMAT_OPTIONS[name]:
            raise ValueError(f"{name} applies to {', '.join(FORMAT_OPTIONS[name])} input, not "
                             f"{format}")
    if url and format != "jsonl":
        raise ValueError(f"{path}: a URL is read as JSON lines (a file, a folder or a pattern of them), not {format}")
    if not url:
        _check_path(path, format)
    # an option given as None is the default, except stop_words=None: no stop words
    opt = {name: value for name, value in options.items()
           if value is not None or name == "stop_words"}
    decode_error = opt.get("decode_error", "strict")
    if decode_error not in ("strict", "replace", "ignore"):
        raise ValueError(f"decode_error must be 'strict', 'replace' or 'ignore', "
                         f"got {decode_error!r}")
    encoding = opt.get("encoding", "utf-8")
    check_encoding(encoding)

    if format in ("jsonl", "text-dir"):
        source = _text_source(path, format, opt, avoid)
        vectorizer = StreamingVectorizer(
            stop_words=opt.get("stop_words", "english"), min_df=opt.get("min_df", 1),
            max_df=opt.get("max_df", 1.0), max_features=opt.get("max_features"),
            lowercase=opt.get("lowercase", True),
            token_pattern=opt.get("token_pattern", TOKEN_PATTERN),
            block_size=opt.get("block_size", DEFAULT_BLOCK_SIZE), n_jobs=opt.get("n_jobs"),
            max_jobs=opt.get("max_jobs"), progress=progress)
        ids, X = vectorizer.fit_transform_source(source, rows_to)
        ids = ids if isinstance(ids, ReadIds) else ReadIds(ids)
        ids.fingerprints = source.fingerprints()
        return Collection(X, ids, list(vectorizer.vocabulary_), str(path), format,
                          source.details())

    if format == "npz":
        collection = read_npz(path)
    elif format == "npz-dir":
        collection = read_npz_dir(path, progress=progress)
    elif format == "mtx":
        collection = read_mtx(path)
    else:
        collection = read_svmlight(path, n_features=opt.get("n_features"),
                                   zero_based=opt.get("zero_based", "auto"))
    if opt.get("vocabulary_file") is not None:
        collection.vocabulary = read_vocabulary(opt["vocabulary_file"], collection.X.shape[1])
    return collection


def _text_source(path, format, opt, avoid, stream=False):
    if format == "jsonl":
        return JsonLinesSource(path, opt.get("id_field", "id"), opt.get("text_field", "contents"),
                               avoid=avoid, stream=stream, storage_options=opt.get("storage_options"))
    return TextFolderSource(path, opt.get("encoding", "utf-8"), opt.get("decode_error", "strict"),
                            include=opt.get("include"), exclude=opt.get("exclude"), avoid=avoid,
                            skip_binary=opt.get("skip_binary", True))


# Documents of a matrix handed out at once by stream_collection.
STREAM_ROWS = 10_000


def stream_collection(path, *, format=None, vocabulary=None, vectorizer=None, progress=False,
                      avoid=(), **options):
    """The documents of ``path`` as (ids, counts) blocks in input order, for applying a model:
    text is counted with the fixed ``vocabulary`` and the ``vectorizer`` settings
    (``stop_words``, ``lowercase``, ``token_pattern``) in one pass, a batch of ``block_size``
    documents at a time; a matrix is read and handed out STREAM_ROWS rows at a time. The
    options are those of :func:`read_collection` that concern reading (not the
    document-frequency bounds). A text file is never held whole; ids are not checked for
    repeats. ``path`` may also be standard input (``-``), a pipe or a FIFO for JSON lines,
    SVMlight and Matrix Market (:data:`STREAM_FORMATS`), read once and never sought in."""
    path = Path(path)
    if format is None:
        format = detect_format(path, avoid)
    elif format not in FORMATS:
        raise ValueError(f"unknown format {format!r}; known formats: {', '.join(FORMATS)}")
    _check_path(path, format, stream=True)
    opt = {name: value for name, value in options.items() if value is not None}
    for name in opt:
        if name not in FORMAT_OPTIONS or name in ("min_df", "max_df", "max_features", "stop_words",
                                                  "lowercase", "token_pattern", "vocabulary_file"):
            raise TypeError(f"stream_collection() got an unexpected option {name!r}")
        if format not in FORMAT_OPTIONS[name]:
            raise ValueError(f"{name} applies to {', '.join(FORMAT_OPTIONS[name])} input, not {format}")
    check_encoding(opt.get("encoding", "utf-8"))
    if format in ("jsonl", "text-dir"):
        if vocabulary is None or vectorizer is None:
            raise ValueError(f"{format} input needs a vocabulary and the vectoriser's settings: the model "
                             f"was made from a matrix")
        source = _text_source(path, format, opt, avoid, stream=True)
        counter = StreamingVectorizer(
            stop_words=vectorizer["stop_words"], lowercase=vectorizer["lowercase"],
            token_pattern=vectorizer["token_pattern"], block_size=opt.get("block_size", DEFAULT_BLOCK_SIZE),
            n_jobs=opt.get("n_jobs"), max_jobs=opt.get("max_jobs"), progress=progress)
        counter.vocabulary_ = list(vocabulary)
        yield from counter.stream_source(source)
        return
    if stream_kind(path) is not None:   # a matrix from a stream, read in its one pass
        if format == "svmlight":
            X = read_svmlight(path, n_features=opt.get("n_features"),
                              zero_based=opt.get("zero_based", "auto"), stream=True).X
        else:
            X = read_mtx(path, stream=True).X
    else:
        X = read_collection(path, format=format, progress=progress,
                            **{k: v for k, v in opt.items() if k in ("zero_based", "n_features")}).X
    for lo in range(0, X.shape[0], STREAM_ROWS):
        hi = min(lo + STREAM_ROWS, X.shape[0])
        yield [str(i) for i in range(lo, hi)], X[lo:hi]


def new_terms(path, *, format, vocabulary, vectorizer, min_df, progress=False, avoid=(), **options):
    """The terms outside ``vocabulary`` that at least ``min_df`` of the documents of a text input
    hold, by the ``vectorizer`` settings' token rules, in alphabetical order: one pass over the
    input that counts document frequencies and holds no matrix (a pass before
    :func:`stream_collection` counts the documents over the grown vocabulary). Not for standard
    input or a pipe, which cannot be read twice."""
    path = Path(path)
    if format not in ("jsonl", "text-dir"):
        raise ValueError(f"new terms are learnt from text, not {format} input")
    if _files.is_stream(path):
        raise ValueError(f"{path}: standard input or a pipe cannot be read twice: save it to a file to learn "
                         f"its new terms")
    opt = {name: value for name, value in options.items() if value is not None}
    source = _text_source(path, format, opt, avoid, stream=True)
    counter = StreamingVectorizer(
        stop_words=vectorizer["stop_words"], lowercase=vectorizer["lowercase"],
        token_pattern=vectorizer["token_pattern"], block_size=opt.get("block_size", DEFAULT_BLOCK_SIZE),
        n_jobs=opt.get("n_jobs"), max_jobs=opt.get("max_jobs"), progress=progress)
    _, totals = counter.scan_source(source, allow_empty=True)
    terms, doc_freq, _ = merge_totals(totals)
    known = set(vocabulary)
    return [t for t, df in zip(terms, doc_freq) if df >= min_df and t not in known]


def text_size_bytes(path, format, storage_options=None) -> int | None:
    """About how many bytes of text a jsonl file or text folder holds (a compressed file
    counts four times its size), or None when that cannot be told; a URL is listed."""
    if format == "jsonl" and is_url(path):
        return JsonLinesSource(path, storage_options=storage_options).size_bytes()
    path = Path(path)
    if format == "jsonl":
        return JsonLinesSource(path).size_bytes()
    if format == "text-dir":
        return TextFolderSource(path).size_bytes()
    return None


def check_encoding(encoding) -> None:
    """A text encoding Python knows, or a ValueError naming it."""
    import codecs

    try:
        codecs.lookup(encoding)
    except (LookupError, TypeError):
        raise ValueError(f"unknown encoding {encoding!r} (Python's codec names, e.g. utf-8, "
                         f"latin-1, cp1252)") from None
