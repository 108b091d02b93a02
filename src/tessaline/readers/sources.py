"""Text as documents: JSON lines (one record a document, in one file or a folder of them) and
folders of text files (one file a document), read in order, with their ids, their places for
messages, and the fingerprint of what was read."""

from __future__ import annotations

import codecs
import contextlib
import gzip
import io
import json
import lzma
import sys
import zlib
from pathlib import Path

from .._limits import limits
from . import remote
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


class _TextSource:
    """A collection of raw texts that can be read more than once.

    ``items()`` yields the raw records in order (cheap: a line, a file name), or pieces of many
    records that ``records(items)`` cuts into them where they are parsed, ``parse(item)``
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

    def records(self, items):
        """The records of a batch of items, where the pass runs (a reading process): the items
        themselves, or, for a source whose items are pieces of many records, those records."""
        return items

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
    file. Each file's fingerprint is recorded by the first pass and checked by every later one.

    ``path`` may also be a URL (``s3://...``, ``file://...``, a chain such as
    ``simplecache::s3://...``): a file, a folder or a glob pattern of JSON lines files, listed
    and opened through fsspec with ``storage_options``."""

    format = "jsonl"
    unit = "B"
    chunked = True   # items are pieces of many lines

    def __init__(self, path: Path, id_field: str = "id", text_field: str = "contents", *,
                 avoid=(), stream=False, storage_options=None):
        self.id_field = id_field
        self.text_field = text_field
        self.skipped = None
        self.storage_options = None   # a dict for a URL
        if remote.is_url(path):
            self._listed(path, storage_options)
            return
        self.path = path = Path(path)
        self.stream = bool(stream) and stream_kind(path) is not None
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

    def _listed(self, url, storage_options):
        """The JSON lines files of a URL, listed (not opened)."""
        self.path, self.stream = url, False
        self.storage_options = dict(storage_options or {})
        listed = remote.json_lines(url, self.storage_options)
        self.files = [u for u, _ in listed]
        self.sizes = [n for _, n in listed]
        self.names = list(self.files)
        self.read = {}
        self.total = sum(self.sizes)

    def _open(self, index):
        file = self.files[index]
        if self.storage_options is not None:
            return remote.open_url(file, self.storage_options)[0]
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

    def _chunks(self, bar=None):
        """(place of its first line, lines) of every piece of whole lines, file after file."""
        for index in range(len(self.files)):
            yield from self._file_chunks(index, bar)

    def records(self, items):
        """(place, line) of every line of the pieces that is not blank."""
        for first, data in items:
            lines = data.split(b"\n")
            if data.endswith(b"\n"):
                lines.pop()
            for n, line in enumerate(lines, first):
                if line.strip():
                    yield n, line

    def _file_chunks(self, index, bar):
        """The lines of one file, in the large pieces it is read in, each cut at its last line
        end: the reading processes cut them into lines, since this process, which feeds them
        all, would otherwise be the slowest of them. The bar counts the file's own bytes,
        compressed or not: its size is known, so the bar shows how far the pass is and the time
        left."""
        file, name = self.files[index], self.names[index]
        base = index * LINE_SPAN
        url = self.storage_options is not None
        compressed = _strip_compression(Path(file))[1] is not None
        was = self.read.get(self._key(file))
        if url:
            raw, stamp = remote.open_url(file, self.storage_options)
        else:
            raw = self._open(index)
        with contextlib.nullcontext(raw) if raw is sys.stdin.buffer else raw:
            if not url:
                stamp = None if self.stream else file_stamp(raw)
            if was is not None:
                check_stamp(name, was, stamp)
            tally = Tally(raw)
            with reading(file, "a compressed file"):
                f = _open_binary(tally, Path(file)) if compressed else tally
            with f:
                lineno, done, given = 0, 0, 0
                pending = []   # pieces of a line not ended yet
                held = None   # the last piece of whole lines, until the next one is read
                ahead = read_ahead(f, tally, limits().read_bytes)
                try:
                    for piece, at, error in ahead:
                        if error is not None:
                            if isinstance(error, EOFError) and compressed and not self.stream and not url:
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
                            if held is not None:
                                yield held
                            rest = b"".join(pending)
                            if rest.strip():
                                yield base + lineno + 1, rest
                            return
                        end = piece.rfind(b"\n")
                        if end < 0:   # a long line: joined once it ends
                            pending.append(piece)
                            continue
                        whole = piece[:end + 1]
                        if pending:
                            whole = b"".join(pending) + whole
                        pending = [piece[end + 1:]] if end + 1 < len(piece) else []
                        # a piece goes out once the next one has been read: damage found while
                        # decompressing is said as such, not as the lines before it that it
                        # garbled
                        if held is not None:
                            yield held
                        held = (base + lineno + 1, whole)
                        lineno += whole.count(b"\n")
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
        if self.storage_options is not None:
            return str(file)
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
        return self._chunks(None if second else bar)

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
        if self.storage_options is not None:
            return sum(n * (4 if _strip_compression(Path(f))[1] is not None else 1)
                       for f, n in zip(self.files, self.sizes))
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


def _again(source: _TextSource, doc_id: str, where: int, first: int) -> str:
    """The message of an id met a second time: where, and where first."""
    name, at = source.locate(where)
    first_name, first_at = source.locate(first)
    before = first_at if first_name == name else f"{first_name}: {first_at}"
    return f"{name}: {at}: document id {doc_id!r} again (first at {before})"
