"""Raw text collections (JSON lines, folders of text files) and the two-pass streaming
vectoriser that counts them with a vocabulary fixed by the first pass."""

from __future__ import annotations

import codecs
import functools
import json
from array import array
from pathlib import Path

import numpy as np

from ._params import usable_cores
from ._readbase import (ReadError, _one_line, _open_binary, _progress, _stack_blocks,
                        _strip_compression, _visible_files, read_ahead)
from ._rowblocks import RowBlockWriter
from ._textpool import (KnownTermsPass, MAX_JOBS, PARALLEL_BYTES, CountPass, NativeCountPass, NativeScanPass,
                        Runner, ScanPass, merge_totals)

TOKEN_PATTERN = r"(?u)\b\w\w+\b"   # scikit-learn's default: words of two or more characters

DEFAULT_BLOCK_SIZE = 10_000

# Bytes of a JSON lines file read at once.
READ_BYTES = 1 << 20

# --------------------------------------------------------------------------- text sources

class _TextSource:
    """A collection of raw texts that can be read more than once.

    ``items()`` yields the raw records in order (cheap: a line, a file name), ``parse(item)``
    validates one and returns (id, text, place), or None for a record that is skipped, and
    ``parse_text(item)`` returns the text of a record already validated, for the counting pass
    over ``items(second=True)``. Parsing may run in worker processes: a source is picklable,
    and ``parse`` depends on the record only.
    """

    path: Path
    format: str
    total: int | None = None      # for the progress bar of the first pass
    unit: str = "doc"

    def items(self, bar=None, second=False):  # pragma: no cover - interface
        raise NotImplementedError

    def parse(self, item):  # pragma: no cover - interface
        raise NotImplementedError

    def parse_text(self, item) -> str:  # pragma: no cover - interface
        raise NotImplementedError

    def keep(self, kept_places) -> None:
        """After the first pass: the places of the records kept (those not skipped)."""

    def size_bytes(self) -> int | None:
        """Bytes to read, which decides whether worker processes pay."""
        return None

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
        self.total = _file_size(path)

    def _records(self, bar=None):
        """(line number, line) of every line that is not blank. The file is read in large
        pieces, cut into lines here: one readline call a line would make this process, which
        feeds every reading process, the slowest of them."""
        try:
            raw = open(self.path, "rb")
        except OSError as exc:
            raise ReadError(f"{self.path}: cannot read: {exc.strerror or exc}") from None
        # the bar counts the file's own bytes, compressed or not: its size is known, so the bar
        # shows how far the pass is and the time left
        f = _open_binary(raw, self.path) if self._compressed else raw
        with raw, f:
            lineno, done = 0, 0
            pending = []   # pieces of a line not ended yet
            ahead = read_ahead(f, raw, READ_BYTES)
            try:
                for piece, at, error in ahead:
                    if error is not None:
                        if isinstance(error, (OSError, EOFError)):   # a truncated or corrupt file
                            raise ReadError(f"{self.path}: line {lineno + 1}: cannot read: "
                                            f"{_one_line(error)}") from None
                        raise error
                    if bar is not None:
                        bar.update(at - done)
                        done = at
                    if not piece:
                        rest = b"".join(pending)
                        if rest.strip():
                            yield lineno + 1, rest
                        return
                    if b"\n" not in piece:   # a long line: joined once it ends
                        pending.append(piece)
                        continue
                    if pending:
                        pending.append(piece)
                        piece = b"".join(pending)
                    lines = piece.split(b"\n")
                    last = lines.pop()
                    pending = [last] if last else []
                    for n, line in enumerate(lines, lineno + 1):
                        if line.strip():
                            yield n, line
                    lineno += len(lines)
            finally:
                ahead.close()

    def _parse(self, lineno: int, line: bytes) -> dict:
        try:
            # UTF-8 (a byte-order mark allowed before the first line), as json.loads reads bytes
            # but without its guess of UTF-16 or UTF-32 from the first bytes of a line
            if lineno == 1 and line.startswith(codecs.BOM_UTF8):
                line = line[len(codecs.BOM_UTF8):]
            record = json.loads(line.decode("utf-8", "surrogatepass"))
        except UnicodeDecodeError as exc:
            raise ReadError(f"{self.path}: line {lineno}: not UTF-8 text "
                            f"(byte {exc.start + 1} of the line)") from None
        except ValueError as exc:
            # json's own messages may end in "at" ("Unterminated string starting at")
            msg = (f"{exc.msg.removesuffix(' at')} at column {exc.colno}" if isinstance(exc, json.JSONDecodeError)
                   else _one_line(exc))
            raise ReadError(f"{self.path}: line {lineno}: not JSON ({msg})") from None
        if not isinstance(record, dict):
            raise ReadError(f"{self.path}: line {lineno}: a record must be a JSON object, "
                            f"not {_json_type(record)}")
        return record

    def items(self, bar=None, second=False):
        return self._records(None if second else bar)

    def parse(self, item):
        lineno, line = item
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
        if doc_id == "":
            raise ReadError(f"{self.path}: line {lineno}: the document id (field "
                            f"{self.id_field!r}) is empty")
        return str(doc_id), text, lineno

    def parse_text(self, item):
        lineno, line = item
        text = self._parse(lineno, line).get(self.text_field)
        if not isinstance(text, str):   # the file changed between the passes
            raise ReadError(f"{self.path}: line {lineno}: changed while being read")
        return text

    def size_bytes(self):
        size = _file_size(self.path)
        # a compressed file holds several times its size in text
        return None if size is None else size * (4 if self._compressed else 1)


# Bytes looked at to tell a binary file from text.
SNIFF_BYTES = 8192


def _looks_binary(head: bytes, encoding: str) -> bool:
    """A NUL byte among the first bytes marks a binary file, as grep and git decide; not for the
    UTF-16 and UTF-32 encodings, where NUL bytes are part of ordinary text."""
    if "16" in encoding or "32" in encoding:
        return False
    return b"\x00" in head


class TextFolderSource(_TextSource):
    """A folder of text files (searched recursively, hidden entries left out); the id of a
    document is its path relative to the folder (the file name for a flat folder).

    ``include``/``exclude`` select files by shell patterns on that path; ``avoid`` lists folders
    never read (the run's own output); files that look binary (a NUL byte in their first 8 KiB,
    for encodings other than UTF-16/32) are skipped unless ``skip_binary`` is False. Skipped
    files are counted in ``details()``."""

    format = "text-dir"

    def __init__(self, path: Path, encoding: str = "utf-8", decode_error: str = "strict", *,
                 include=None, exclude=None, avoid=(), skip_binary=True):
        self.path = path
        self.encoding = encoding
        self.decode_error = decode_error
        self.skip_binary = skip_binary
        self.files, self.skipped = _visible_files(path, include, exclude, avoid)
        self.skipped["binary"] = 0
        self.total = len(self.files)
        self.kept = None   # the files read, fixed by the first pass

    def _bytes(self, f: Path) -> bytes:
        try:
            return f.read_bytes()
        except OSError as exc:
            raise ReadError(f"{f}: cannot read: {exc.strerror or exc}") from None

    def _decode(self, f: Path, raw: bytes) -> str:
        try:
            return raw.decode(self.encoding, errors=self.decode_error)
        except UnicodeDecodeError as exc:
            raise ReadError(f"{f}: not {self.encoding} text (byte {exc.start}); name its "
                            f"encoding with --encoding (encoding=), or let undecodable bytes be "
                            f"replaced with --decode-error replace") from None

    def items(self, bar=None, second=False):
        if second:
            return iter(self.kept if self.kept is not None else enumerate(self.files, 1))
        return enumerate(self.files, 1)

    def parse(self, item):
        number, f = item
        raw = self._bytes(f)
        if self.skip_binary and _looks_binary(raw[:SNIFF_BYTES], self.encoding):
            return None
        return f.relative_to(self.path).as_posix(), self._decode(f, raw), number

    def parse_text(self, item):
        f = item[1]
        return self._decode(f, self._bytes(f))

    def __getstate__(self):
        # what a reading process needs: parsing takes the record, not the list of files
        state = dict(self.__dict__)
        state["files"], state["kept"] = [], None
        return state

    def keep(self, kept_places):
        by_number = dict(enumerate(self.files, 1))
        self.kept = [(n, by_number[n]) for n in kept_places]
        self.skipped["binary"] = len(self.files) - len(self.kept)

    def size_bytes(self):
        total = 0
        for f in self.files:
            try:
                total += f.stat().st_size
            except OSError:
                pass
        return total

    def details(self):
        return {"n_files": len(self.kept if self.kept is not None else self.files),
                "skipped_files": {k: v for k, v in self.skipped.items() if v}}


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
    token_pattern : str, default=r"(?u)\\b\\w\\w+\\b"
        What a token is, as for CountVectorizer (a regular expression with at most one group).
    block_size : int, default=10000
        Documents parsed and counted at once (a batch of either pass).
    n_jobs : int or None, default=None
        Worker processes that parse and count the batches; the result does not depend on it.
        None: one process for inputs under 64 MiB of text, else one per 16 MiB up to
        ``max_jobs`` (default: the cores this process may use), at most 16.
    max_jobs : int or None, default=None
        The most worker processes that ``n_jobs=None`` starts.
    progress : bool, default=False
        tqdm bars on stderr for both passes.
    """

    def __init__(self, *, stop_words="english", min_df=1, max_df=1.0, max_features=None,
                 lowercase=True, token_pattern=TOKEN_PATTERN, block_size=DEFAULT_BLOCK_SIZE,
                 n_jobs=None, max_jobs=None, progress=False):
        self.n_jobs = n_jobs
        self.max_jobs = max_jobs
        self.token_pattern = token_pattern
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
        check_token_pattern(self.token_pattern)
        for name in ("n_jobs", "max_jobs"):
            value = getattr(self, name)
            if value is not None and (isinstance(value, bool) or not isinstance(
                    value, (int, np.integer)) or value <= 0):
                raise ValueError(f"{name} must be a positive int or None, got {value!r}")

    def _count_vectorizer(self, vocabulary=None):
        from sklearn.feature_extraction.text import CountVectorizer

        return CountVectorizer(stop_words=self.stop_words, lowercase=self.lowercase,
                               token_pattern=self.token_pattern, vocabulary=vocabulary,
                               dtype=np.int64)

    def _jobs(self, source) -> int:
        """Reading processes: ``n_jobs``, or by default as many as pay for the input's size."""
        if self.n_jobs is not None:
            return int(self.n_jobs)
        size = source.size_bytes()
        if size is None or size < PARALLEL_BYTES:
            return 1
        limit = usable_cores() if self.max_jobs is None else int(self.max_jobs)
        return max(1, min(limit, MAX_JOBS, size // (PARALLEL_BYTES // 4)))

    def _analyzer(self):
        return self._count_vectorizer().build_analyzer()

    def _counter(self):
        return self._count_vectorizer({t: i for i, t in enumerate(self.vocabulary_)})

    def _native(self) -> bool:
        """Whether the native tokeniser counts: it knows the default token pattern only."""
        return self.token_pattern == TOKEN_PATTERN

    def _stop_list(self) -> list:
        return sorted(self._count_vectorizer().get_stop_words() or ())

    def _scan_factory(self):
        """What makes the first pass in each reading process (picklable)."""
        if self._native():
            return functools.partial(NativeScanPass, self._stop_list(), self.lowercase)
        return functools.partial(ScanPass, self._analyzer)

    def _count_factory(self):
        if self._native():
            return functools.partial(NativeCountPass, self.vocabulary_, self._stop_list(),
                                     self.lowercase)
        return functools.partial(CountPass, self._counter)

    def fit_source(self, source: _TextSource):
        """First pass: validates the source, returns the ids; fixes ``vocabulary_``."""
        ids, totals = self.scan_source(source)
        # sums: the order of the processes does not matter
        terms, doc_freq, term_freq = merge_totals(totals)
        del totals
        self.fix_vocabulary(terms, doc_freq, term_freq, len(ids), source.path)
        return ids

    def fix_vocabulary(self, terms, doc_freq, term_freq, n_docs, path):
        """Sets ``vocabulary_`` (and ``n_documents_``) from the term statistics of ``n_docs``
        documents (merged from every reading process, or every partition of a cluster)."""
        self.vocabulary_ = self._fix_vocabulary(terms, doc_freq, term_freq, n_docs, path)
        self.n_documents_ = n_docs

    def scan_source(self, source: _TextSource, allow_empty=False):
        """The first pass without fixing the vocabulary: validates the source, returns its ids
        (checked for repeats) and the term statistics of each reading process, to be merged.
        A source without documents is an error unless ``allow_empty`` (one partition of many)."""
        self._validate()
        self.jobs_ = self._jobs(source)
        ids: list[str] = []
        seen: dict[str, int] = {}   # id -> its place, for the duplicate message
        kept = array("q")
        unit = source.unit
        with _progress(self.progress, total=source.total, desc="reading", unit=unit,
                       unit_scale=unit == "B") as bar:
            items = source.items(bar if unit == "B" else None)
            totals: list = []
            results = Runner(self.jobs_).map(source, self._scan_factory(), items,
                                             self.block_size, totals)
            for batch_ids, places, error in results:
                for doc_id, where in zip(batch_ids, places):
                    first = seen.setdefault(doc_id, where)
                    if first != where:
                        raise ReadError(f"{source.path}: {_place(source, where)}: document id "
                                        f"{doc_id!r} again (first at {_place(source, first)})")
                ids.extend(batch_ids)
                kept.extend(places)
                if error is not None:
                    raise error
                if unit != "B":
                    bar.update(len(batch_ids))
        del seen
        if not ids and not allow_empty:
            raise ReadError(f"{source.path}: empty collection (no documents)")
        source.keep(kept)
        return ids, totals

    def _fix_vocabulary(self, terms, df, tf, n_docs, path) -> list[str]:
        # The same rule, in the same order, as CountVectorizer.fit: df bounds, then the most
        # frequent terms by total count among those left, then alphabetical order (``terms``
        # come sorted, with their document and term frequencies).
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

    def transform_source(self, source: _TextSource, rows_to=None):
        """Second pass: counts the documents in blocks with the fixed vocabulary; one CSR
        matrix, or, with ``rows_to`` (a folder), row blocks written there (``RowBlocks``)."""
        blocks = []
        writer = None if rows_to is None else RowBlockWriter(rows_to, len(self.vocabulary_))
        jobs = getattr(self, "jobs_", None) or self._jobs(source)
        with _progress(self.progress, total=self.n_documents_, desc="vectorising",
                       unit="doc") as bar:
            for block in Runner(jobs).map(source, self._count_factory(),
                                          source.items(second=True), self.block_size):
                if writer is None:
                    blocks.append(block)
                else:
                    writer.add(block)
                bar.update(block.shape[0])
        X = _stack_blocks(blocks, len(self.vocabulary_)) if writer is None else writer.close()
        if X.shape[0] != self.n_documents_:
            raise ReadError(f"{source.path}: changed while being read ({self.n_documents_} "
                            f"documents, then {X.shape[0]})")
        return X

    def stream_source(self, source: _TextSource):
        """One pass with ``vocabulary_`` fixed beforehand: (ids, counts) of each batch of
        ``block_size`` documents in input order; memory holds one batch per reading process.
        Ids are not checked for repeats (that would hold every id)."""
        self._validate()
        jobs = self._jobs(source)
        counter = self._count_factory()
        unit = source.unit
        with _progress(self.progress, total=source.total, desc="assigning", unit=unit,
                       unit_scale=unit == "B") as bar:
            items = source.items(bar if unit == "B" else None)
            for ids, _places, counts, error in Runner(jobs).map(
                    source, functools.partial(KnownTermsPass, counter), items, self.block_size):
                if ids:
                    yield ids, counts
                if error is not None:
                    raise error
                if unit != "B":
                    bar.update(len(ids))

    def fit_transform_source(self, source: _TextSource, rows_to=None):
        """(ids, counts) of a source: both passes."""
        ids = self.fit_source(source)
        return ids, self.transform_source(source, rows_to)


def check_token_pattern(pattern) -> None:
    """A token pattern as CountVectorizer takes it: a regular expression with at most one
    group (the group is then the token)."""
    import re

    if not isinstance(pattern, str):
        raise ValueError(f"token_pattern must be a regular expression (str), got {pattern!r}")
    try:
        compiled = re.compile(pattern)
    except re.error as exc:
        raise ValueError(f"token_pattern {pattern!r} is not a regular expression: {exc}") from None
    if compiled.groups > 1:
        raise ValueError(f"token_pattern {pattern!r} has {compiled.groups} groups; at most one "
                         f"(the token) is allowed")


def _place(source: _TextSource, where: int) -> str:
    return f"line {where}" if source.format == "jsonl" else f"file {where}"
