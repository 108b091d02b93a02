"""Raw text collections (JSON lines, folders of text files) and the two-pass streaming
vectoriser that counts them with a vocabulary fixed by the first pass."""

from __future__ import annotations

import codecs
import contextlib
import functools
import gzip
import io
import json
import lzma
import sys
import zlib
from array import array
from pathlib import Path

import numpy as np

from .._params import usable_cores
from .base import (
    _COMPRESSED,
    CUT_OFF,
    JSON_LINES_SUFFIXES,
    LINE_SPAN,
    Fingerprint,
    NotRegularFile,
    ReadError,
    Tally,
    _one_line,
    _open_binary,
    _progress,
    _stack_blocks,
    _strip_compression,
    _visible_files,
    check_crc,
    check_stamp,
    file_stamp,
    json_lines_files,
    open_regular,
    read_ahead,
    reading,
    stream_kind,
)
from .pool import (
    MAX_JOBS,
    PARALLEL_BYTES,
    CountPass,
    KnownTermsPass,
    NativeCountPass,
    NativeScanPass,
    Runner,
    ScanPass,
    merge_totals,
)
from .rowblocks import RowBlockWriter

TOKEN_PATTERN = r"(?u)\b\w\w+\b"   # scikit-learn's default: words of two or more characters

DEFAULT_BLOCK_SIZE = 10_000

# Bytes of a JSON lines file read at once.
READ_BYTES = 1 << 20

# --------------------------------------------------------------------------- text sources

class _TextSource:
    """A collection of raw texts that can be read more than once.

    ``items()`` yields the raw records in order (cheap: a line, a file name), ``parse(item)``
    validates one and returns (id, text, place, mark), or None for a record that is skipped
    (``mark``: a text file's fingerprint, None for a line), and ``parse_text(item)`` returns the
    text of a record already validated, for the counting pass over ``items(second=True)``.
    ``locate(place)`` names the file and the line or file number of a place. Parsing may run in
    worker processes: a source is picklable, and ``parse`` depends on the record only.

    ``fingerprints()`` is what the first pass read (each file's size, time, device, inode and
    checksum), which every later pass checks; ``expect(fingerprints)`` has a source made anew
    check those of an earlier one.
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

    def keep(self, kept_places, marks=()) -> None:
        """After the first pass: the places of the records kept (those not skipped), and their
        marks."""

    def locate(self, place) -> tuple[str, str]:  # pragma: no cover - interface
        raise NotImplementedError

    def fingerprints(self) -> dict:
        return {}

    def expect(self, fingerprints) -> None:
        pass

    def size_bytes(self) -> int | None:
        """Bytes to read, which decides whether worker processes pay."""
        return None

    def details(self) -> dict:
        return {}


class JsonLinesSource(_TextSource):
    """JSON lines: one object per line with an id field (str or int) and a text field (str).
    Blank lines are skipped; line numbers count every line of a file from 1.

    ``path`` is one file, or a folder of JSON lines files (see ``json_lines_files``) read one
    after another as one collection. With ``stream``, ``path`` may also be standard input
    (``-``), a pipe or a FIFO, read once; a file is otherwise opened only when it is a regular
    file. Each file's fingerprint is recorded by the first pass and checked by every later one."""

    format = "jsonl"
    unit = "B"

    def __init__(self, path: Path, id_field: str = "id", text_field: str = "contents", *,
                 avoid=(), stream=False):
        self.path = path = Path(path)
        self.id_field = id_field
        self.text_field = text_field
        self.stream = bool(stream) and stream_kind(path) is not None
        self.skipped = None
        if not self.stream and path.is_dir():
            found = json_lines_files(path, avoid)
            if found is None:
                raise ReadError(f"{path}: a folder read as JSON lines must hold only JSON lines "
                                f"files ({', '.join(JSON_LINES_SUFFIXES)}, maybe compressed); "
                                f"format text-dir reads a document per file")
            self.files, self.skipped = found
        else:
            self.files = [path]
        self.names = ["standard input" if str(f) == "-" else str(f) for f in self.files]
        self.read = {}   # the fingerprint of each file once read whole, by its path below path
        self.total = None if self.stream else _total_size(self.files)

    def _open(self, index):
        file = self.files[index]
        if self.stream:
            if str(file) == "-":
                return sys.stdin.buffer
            try:
                return open(file, "rb")
            except OSError as exc:
                raise ReadError(f"{file}: cannot read: {exc.strerror or exc}") from None
        try:
            return open_regular(file)
        except NotRegularFile as exc:
            raise ReadError(str(exc)) from None
        except OSError as exc:
            raise ReadError(f"{file}: cannot read: {exc.strerror or exc}") from None

    def _records(self, bar=None):
        """(place, line) of every line that is not blank, file after file."""
        for index in range(len(self.files)):
            yield from self._file_records(index, bar)

    def _file_records(self, index, bar):
        """The records of one file. It is read in large pieces, cut into lines here: one
        readline call a line would make this process, which feeds every reading process, the
        slowest of them. The bar counts the file's own bytes, compressed or not: its size is
        known, so the bar shows how far the pass is and the time left."""
        file, name = self.files[index], self.names[index]
        base = index * LINE_SPAN
        compressed = _strip_compression(file)[1] is not None
        was = self.read.get(self._key(file))
        raw = self._open(index)
        with contextlib.nullcontext(raw) if raw is sys.stdin.buffer else raw:
            stamp = None if self.stream else file_stamp(raw)
            if was is not None:
                check_stamp(name, was, stamp)
            tally = Tally(raw)
            with reading(file, "a compressed file"):
                f = _open_binary(tally, file) if compressed else tally
            with f:
                lineno, done, given = 0, 0, 0
                pending = []   # pieces of a line not ended yet
                ahead = read_ahead(f, tally, READ_BYTES)
                try:
                    for piece, at, error in ahead:
                        if error is not None:
                            if isinstance(error, EOFError) and compressed and not self.stream:
                                lineno += _line_ends_after(file, given)
                            raise self._read_error(name, lineno, error, compressed)
                        given += len(piece)
                        if bar is not None:
                            bar.update(at - done)
                            done = at
                        if not piece:
                            if stamp is not None:   # the file is read whole: its fingerprint
                                if was is None:
                                    self.read[self._key(file)] = Fingerprint(*stamp, tally.crc)
                                else:
                                    check_crc(name, was, tally.crc)
                            rest = b"".join(pending)
                            if rest.strip():
                                yield base + lineno + 1, rest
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
                        for n, line in enumerate(lines, base + lineno + 1):
                            if line.strip():
                                yield n, line
                        lineno += len(lines)
                finally:
                    ahead.close()

    @staticmethod
    def _read_error(name, lineno, error, compressed):
        if isinstance(error, EOFError) and compressed:
            if lineno == 0:
                return ReadError(f"{name}: {CUT_OFF}")
            return ReadError(f"{name}: the compressed data ends early, after line {lineno} (the "
                             f"file is cut off)")
        if isinstance(error, (OSError, EOFError, zlib.error, lzma.LZMAError)):   # a corrupt file
            return ReadError(f"{name}: line {lineno + 1}: cannot read: {_one_line(error)}")
        return error

    def _key(self, file: Path) -> str:
        return "-" if self.stream else file.relative_to(self.path).as_posix()

    def locate(self, place):
        index, lineno = divmod(place, LINE_SPAN)
        return self.names[index], f"line {lineno}"

    def _parse(self, place: int, line: bytes) -> dict:
        index, lineno = divmod(place, LINE_SPAN)
        name = self.names[index]
        try:
            # UTF-8 (a byte-order mark allowed before the first line), as json.loads reads bytes
            # but without its guess of UTF-16 or UTF-32 from the first bytes of a line
            if lineno == 1 and line.startswith(codecs.BOM_UTF8):
                line = line[len(codecs.BOM_UTF8):]
            record = json.loads(line.decode("utf-8", "surrogatepass"))
        except UnicodeDecodeError as exc:
            raise ReadError(f"{name}: line {lineno}: not UTF-8 text "
                            f"(byte {exc.start + 1} of the line)") from None
        except ValueError as exc:
            # json's own messages may end in "at" ("Unterminated string starting at")
            msg = (f"{exc.msg.removesuffix(' at')} at column {exc.colno}" if isinstance(exc, json.JSONDecodeError)
                   else _one_line(exc))
            raise ReadError(f"{name}: line {lineno}: not JSON ({msg})") from None
        if not isinstance(record, dict):
            raise ReadError(f"{name}: line {lineno}: a record must be a JSON object, "
                            f"not {_json_type(record)}")
        return record

    def items(self, bar=None, second=False):
        return self._records(None if second else bar)

    def parse(self, item):
        place, line = item
        record = self._parse(place, line)
        doc_id = record.get(self.id_field, _MISSING)
        text = record.get(self.text_field, _MISSING)
        name, where = self.locate(place)
        for field_name, value in ((self.id_field, doc_id), (self.text_field, text)):
            if value is _MISSING:
                raise ReadError(f"{name}: {where}: no field {field_name!r} "
                                f"(fields: {', '.join(map(repr, record)) or 'none'})")
        if isinstance(doc_id, bool) or not isinstance(doc_id, (str, int)):
            raise ReadError(f"{name}: {where}: field {self.id_field!r} must be a "
                            f"string or an integer, not {_json_type(doc_id)}")
        if not isinstance(text, str):
            raise ReadError(f"{name}: {where}: field {self.text_field!r} must be "
                            f"a string, not {_json_type(text)}")
        if doc_id == "":
            raise ReadError(f"{name}: {where}: the document id (field "
                            f"{self.id_field!r}) is empty")
        return str(doc_id), text, place, None

    def parse_text(self, item):
        place, line = item
        text = self._parse(place, line).get(self.text_field)
        if not isinstance(text, str):   # the file changed between the passes
            name, where = self.locate(place)
            raise ReadError(f"{name}: {where}: changed while being read")
        return text

    def fingerprints(self):
        return dict(self.read)

    def expect(self, fingerprints):
        self.read.update(fingerprints)

    def size_bytes(self):
        if self.stream:
            return None
        total = 0
        for f in self.files:
            size = _file_size(f)
            if size is None:
                return None
            # a compressed file holds several times its size in text
            total += size * (4 if _strip_compression(f)[1] is not None else 1)
        return total

    def details(self):
        if len(self.files) == 1 and self.files[0] == self.path:
            return {}
        return {"n_files": len(self.files),
                "skipped_files": {k: v for k, v in (self.skipped or {}).items() if v}}


def _line_ends_after(file: Path, offset: int) -> int:
    """The line ends in a cut-off compressed file after its first ``offset`` bytes of text (all
    those handed out before the decompressor stopped). ISA-L's gzip reader drops what it had
    decompressed into the piece it was filling when the data ends; the standard library's hands
    out all it could, so a gzip file is read again (up to the cut) with the latter, to say where
    the file ends to the line. Other decompressors lose nothing: nothing is read again."""
    if _strip_compression(file)[1] != ".gz" or _COMPRESSED[".gz"] is gzip.open:
        return 0
    ends = 0
    with open_regular(file) as raw, gzip.open(raw, "rb") as g:
        try:
            g.seek(offset)
            while True:
                chunk = g.read1(1 << 16)
                if not chunk:
                    break
                ends += chunk.count(b"\n")
        except (EOFError, OSError, zlib.error):
            pass
    return ends


# Bytes looked at to tell a binary file from text.
SNIFF_BYTES = 8192


def _looks_binary(head: bytes, encoding: str) -> bool:
    """A NUL byte among the first bytes marks a binary file, as grep and git decide; not for the
    UTF-16 and UTF-32 encodings, where NUL bytes are part of ordinary text."""
    if "16" in encoding or "32" in encoding:
        return False
    return b"\x00" in head


class TextFolderSource(_TextSource):
    """A folder of text files (searched recursively, links to folders followed, hidden entries
    left out); the id of a document is its path relative to the folder (the file name for a flat
    folder). A file whose name ends in .gz, .bz2 or .xz is decompressed (its id keeps the
    suffix).

    ``include``/``exclude`` select files by shell patterns on that path; ``avoid`` lists folders
    never read (the run's own output); files that look binary (a NUL byte in their first 8 KiB,
    for encodings other than UTF-16/32) are skipped unless ``skip_binary`` is False. Skipped
    files are counted in ``details()``. The fingerprint of each file read by the first pass is
    checked by every later one."""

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
        self.read = {}     # their fingerprints, by their paths below the folder (their ids)

    def _bytes(self, f: Path):
        """The bytes of a file, decompressed by its name, and the fingerprint of its own."""
        try:
            with open_regular(f) as raw:
                stamp = file_stamp(raw)
                data = raw.read()
        except NotRegularFile as exc:
            raise ReadError(str(exc)) from None
        except OSError as exc:
            raise ReadError(f"{f}: cannot read: {exc.strerror or exc}") from None
        mark = Fingerprint(*stamp, zlib.crc32(data))
        compression = _strip_compression(f)[1]
        if compression is not None:
            with reading(f, f"{compression[1:]} data"):
                with _open_binary(io.BytesIO(data), f) as unpacked:
                    data = unpacked.read()
        return data, mark

    def _decode(self, f: Path, raw: bytes) -> str:
        try:
            return raw.decode(self.encoding, errors=self.decode_error)
        except UnicodeDecodeError as exc:
            raise ReadError(f"{f}: not {self.encoding} text (byte {exc.start}); name its "
                            f"encoding with --encoding (encoding=), or let undecodable bytes be "
                            f"replaced with --decode-error replace") from None

    def items(self, bar=None, second=False):
        if second:
            kept = self.kept if self.kept is not None else enumerate(self.files, 1)
            read, folder = self.read, self.path
            # each with the fingerprint the first pass took, for the process that reads it
            return ((n, f, read.get(f.relative_to(folder).as_posix())) for n, f in kept)
        return enumerate(self.files, 1)

    def _read(self, item):
        f = item[1]
        raw, mark = self._bytes(f)
        was = item[2] if len(item) > 2 else self.read.get(f.relative_to(self.path).as_posix())
        if was is not None:
            check_stamp(f, was, mark[:4])
            check_crc(f, was, mark.crc)
        return raw, mark

    def parse(self, item):
        number, f = item[0], item[1]
        raw, mark = self._read(item)
        if self.skip_binary and _looks_binary(raw[:SNIFF_BYTES], self.encoding):
            return None
        return f.relative_to(self.path).as_posix(), self._decode(f, raw), number, mark

    def parse_text(self, item):
        return self._decode(item[1], self._read(item)[0])

    def locate(self, place):
        return str(self.path), f"file {place}"

    def __getstate__(self):
        # what a reading process needs: parsing takes the record, not the list of files
        state = dict(self.__dict__)
        state["files"], state["kept"], state["read"] = [], None, {}
        return state

    def keep(self, kept_places, marks=()):
        by_number = dict(enumerate(self.files, 1))
        self.kept = [(n, by_number[n]) for n in kept_places]
        self.read = {f.relative_to(self.path).as_posix(): m for (_, f), m in zip(self.kept, marks)}
        self.skipped["binary"] = len(self.files) - len(self.kept)

    def fingerprints(self):
        return dict(self.read)

    def expect(self, fingerprints):
        self.read.update(fingerprints)

    def size_bytes(self):
        total = 0
        for f in self.files:
            try:
                size = f.stat().st_size
            except OSError:
                continue
            total += size * (4 if _strip_compression(f)[1] is not None else 1)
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


def _total_size(files) -> int | None:
    sizes = [_file_size(f) for f in files]
    return None if None in sizes else sum(sizes)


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
        marks: list = []
        with _progress(self.progress, total=source.total, desc="reading", unit=unit,
                       unit_scale=unit == "B") as bar:
            items = source.items(bar if unit == "B" else None)
            totals: list = []
            results = Runner(self.jobs_).map(source, self._scan_factory(), items,
                                             self.block_size, totals)
            with _closing(results, items):
                for batch_ids, places, batch_marks, error in results:
                    for doc_id, where in zip(batch_ids, places):
                        first = seen.setdefault(doc_id, where)
                        if first != where:
                            raise ReadError(_again(source, doc_id, where, first))
                    ids.extend(batch_ids)
                    kept.extend(places)
                    marks.extend(batch_marks)
                    if error is not None:
                        raise error
                    if unit != "B":
                        bar.update(len(batch_ids))
        del seen
        if not ids and not allow_empty:
            raise ReadError(f"{source.path}: empty collection (no documents)")
        source.keep(kept, marks)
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
            items = source.items(second=True)
            results = Runner(jobs).map(source, self._count_factory(), items, self.block_size)
            with _closing(results, items):
                for block in results:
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
            results = Runner(jobs).map(source, functools.partial(KnownTermsPass, counter), items,
                                       self.block_size)
            with _closing(results, items):
                for ids, _places, counts, error in results:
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


def _again(source: _TextSource, doc_id: str, where: int, first: int) -> str:
    """The message of an id met a second time: where, and where first."""
    name, at = source.locate(where)
    first_name, first_at = source.locate(first)
    before = first_at if first_name == name else f"{first_name}: {first_at}"
    return f"{name}: {at}: document id {doc_id!r} again (first at {before})"


@contextlib.contextmanager
def _closing(results, items):
    """Closes a pass's results and its records however the pass ends: the worker processes, the
    threads that feed them and the thread that reads ahead end before an error goes on (a thread
    left reading would outlive the call, and could abort the interpreter at its exit)."""
    try:
        yield
    finally:
        try:
            results.close()
        finally:
            close = getattr(items, "close", None)
            if close is not None:
                close()
