"""Each shard's documents in files of their own, written in a second pass over the input with a
bounded buffer: the original records of text as JSON lines (optionally gzip'd), the rows of a
matrix as .npz files."""

from __future__ import annotations

import gzip
import json
from pathlib import Path

import numpy as np
import scipy.sparse as sp

from ..readers.base import ReadError

# Bytes of records held for all shards together before they are appended to their files.
BUFFER_BYTES = 64 << 20


def shard_file(shard: int, kind: str, piece: int | None = None) -> str:
    """The name of a shard's file; with ``piece``, of the documents that an update or a
    rebalance (the number of its entry in the model's history) gave the shard."""
    return f"shard-{shard:05d}.{kind}" if piece is None else f"shard-{shard:05d}.{piece:04d}.{kind}"


_NAME = r"shard-(\d{5}|[1-9]\d{5,})(?:\.(\d{4,}))?\.(jsonl|jsonl\.gz|npz)"


def pieces(folder: Path) -> dict:
    """The shard files of ``folder`` by shard: {shard: [(piece or 0, name), ...]} in order, the
    cut's file first, and the kind of file they are (None for an empty folder). Raises
    ValueError for files of two kinds."""
    import re

    out, kinds = {}, set()
    for p in sorted(Path(folder).iterdir()):
        m = re.fullmatch(_NAME, p.name)
        if m is None:
            continue
        kinds.add(m.group(3))
        out.setdefault(int(m.group(1)), []).append((int(m.group(2) or 0), p.name))
    if len(kinds) > 1:
        raise ValueError(f"{folder}: shard files of several kinds ({', '.join(sorted(kinds))})")
    for names in out.values():
        names.sort()
    return out, (kinds.pop() if kinds else None)


def default_kind(input_format: str) -> str:
    return "jsonl" if input_format in ("jsonl", "text-dir") else "npz"


def check_kind(kind: str, input_format: str) -> None:
    text = input_format in ("jsonl", "text-dir")
    if text and kind == "npz":
        raise ValueError(f"--write-shards npz is for matrix input; {input_format} input writes "
                         "jsonl or jsonl.gz")
    if not text and kind != "npz":
        raise ValueError(f"--write-shards {kind} is for text input; {input_format} input writes npz")


def ours(folder: Path) -> bool:
    """Whether every entry of ``folder`` is a shard file of this naming (so that --force may
    replace the folder): five digits, or more without a leading zero past shard 99999."""
    import re

    pattern = re.compile(_NAME)
    return all(p.is_file() and pattern.fullmatch(p.name) for p in folder.iterdir())


class _Appender:
    """Records per shard, appended to the shards' files whenever BUFFER_BYTES are held; gzip'd
    files get one gzip member per append (a valid gzip file, read by gzip and zcat as one)."""

    def __init__(self, folder: Path, kind: str, n_shards: int, every: bool = True, piece=None):
        self.folder, self.kind, self.piece = folder, kind, piece
        self.pending = [[] for _ in range(n_shards)]
        self.held = 0
        if every:   # every shard has its file, even when it gets no record here
            for s in range(n_shards):
                (folder / shard_file(s, kind, piece)).touch()

    def add(self, shard: int, record: bytes):
        self.pending[shard].append(record)
        self.held += len(record)
        if self.held >= BUFFER_BYTES:
            self.flush()

    def flush(self):
        for s, records in enumerate(self.pending):
            if not records:
                continue
            data = b"".join(records)
            if self.kind == "jsonl.gz":
                data = gzip.compress(data, compresslevel=6, mtime=0)
            with open(self.folder / shard_file(s, self.kind, self.piece), "ab") as f:
                f.write(data)
            records.clear()
        self.held = 0


def write_text_shards(folder: Path, kind: str, source, ids, labels, n_shards: int, progress=False,
                      every=True, id_prefix="", fingerprints=None, piece=None):
    """The records of a text source, each appended to its shard's file in input order: a JSON
    lines record as it was read (its line, without the line break), a text file as
    ``{"id": its path below the folder, "contents": its text}`` (a path that is not UTF-8, kept
    as the system gives it, is written with JSON escapes). The source is read again: a record
    whose id differs from the first pass's, or a file whose fingerprint differs from the one
    the first pass took (``fingerprints``; by default those ``ids`` hold, as
    :class:`~tessaline.readers.ReadIds` do, or those of ``source`` when it made the first pass
    itself), means the input changed meanwhile. Without ``every``, only the shards that get a
    record have a file. A text file's id is written (and was kept) after ``id_prefix``. With
    ``piece``, the files are the pieces of that number (``shard_file``)."""
    from ..readers.base import _progress

    if fingerprints is None:
        fingerprints = getattr(ids, "fingerprints", None)
    if fingerprints:
        source.expect(fingerprints)
    out = _Appender(folder, kind, n_shards, every, piece)
    n = 0
    items = source.items()
    try:
        with _progress(progress, total=len(ids), desc="writing shards", unit="doc") as bar:
            for item in source.records(items):
                parsed = source.parse(item)
                if parsed is None:
                    continue
                doc_id, text, where = parsed[:3]
                doc_id = id_prefix + doc_id
                if n >= len(ids) or doc_id != ids[n]:
                    name, at = source.locate(where)
                    raise ReadError(f"{name} changed while being read (document {n + 1}, {at})")
                if source.format == "jsonl":
                    record = item[1].rstrip(b"\r") + b"\n"
                else:
                    record = _text_record(doc_id, text)
                out.add(int(labels[n]), record)
                n += 1
                bar.update(1)
    finally:
        close = getattr(items, "close", None)
        if close is not None:
            close()
    if n != len(ids):
        raise ReadError(f"{source.path} changed while being read ({len(ids)} documents, then {n})")
    out.flush()


def _text_record(doc_id: str, text: str) -> bytes:
    """A text file's record as one JSON line of UTF-8. A file name that is not UTF-8 (surrogate
    escapes of its bytes) has no UTF-8 of its own: its id is written with JSON escapes, which
    read back as the same id."""
    try:
        return (json.dumps({"id": doc_id, "contents": text}, ensure_ascii=False) + "\n").encode("utf-8")
    except UnicodeEncodeError:
        return (json.dumps({"id": doc_id, "contents": text}) + "\n").encode("ascii")


def join_pieces(folder: Path, kind: str, pieces, shards):
    """Each of ``shards``' file in ``folder``: its pieces (the folders of ``pieces``, in order)
    one after another, copied in blocks; a gzip'd piece is a gzip member, and members one after
    another are one gzip file."""
    import shutil

    for s in shards:
        name = shard_file(int(s), kind)
        with open(Path(folder) / name, "wb") as out:
            for piece in pieces:
                path = Path(piece) / name
                if path.exists():
                    with open(path, "rb") as f:
                        shutil.copyfileobj(f, out, 1 << 20)


def write_matrix_shards(folder: Path, X, labels, n_shards: int, progress=False, piece=None, first_row=0):
    """Each shard's rows of ``X`` (in input order) as a .npz file that scipy.sparse.load_npz
    and ``tessaline shard`` read, with ``rows``: their row numbers in the input (plus
    ``first_row``: the rows of the collection before them); one shard's rows are copied at a
    time. With ``piece``, the files are the pieces of that number, one for each shard that gets
    rows."""
    from ..readers.base import _progress

    X = sp.csr_matrix(X)
    order = np.argsort(labels, kind="stable")
    bounds = np.concatenate([[0], np.cumsum(np.bincount(labels, minlength=n_shards))])
    with _progress(progress, total=n_shards, desc="writing shards", unit="shard") as bar:
        for s in range(n_shards):
            rows = order[bounds[s]:bounds[s + 1]]
            if piece is not None and rows.size == 0:
                continue
            part = X[rows]
            with open(folder / shard_file(s, "npz", piece), "wb") as f:
                np.savez_compressed(f, format=np.array("csr"), shape=np.array(part.shape),
                                    data=part.data, indices=part.indices, indptr=part.indptr,
                                    rows=rows.astype(np.int64) + int(first_row))
            del part
            bar.update(1)
