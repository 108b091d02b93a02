"""Raw text read where it lies: each partition (a JSON lines file, or a folder of text files) is
read and counted by a worker in the single-machine reader's two passes, the vocabulary fixed in
between from the term statistics of every partition, merged on the workers in a fixed tree. The
driver holds the vocabulary and a few numbers per partition, never a document or an id."""

from __future__ import annotations

import os
import uuid
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from ..readers import options as reading_options
from ..readers.pool import encode_strings, encode_totals, merge_totals
from ..readers.remote import is_url
from ..readers.text import StreamingVectorizer
from ._client import _broadcast, _client, _round_robin, _tree

# The reader's options that a partition's source takes (the rest are the vectoriser's).
_SOURCE_OPTIONS = reading_options.named("source")
_VECTORIZER_OPTIONS = reading_options.named("vectorizer")


def _vectorizer(options):
    return StreamingVectorizer(**{k: v for k, v in options.items() if k in _VECTORIZER_OPTIONS})


def _source(path, format, options):
    from ..readers import _text_source

    # a URL stays one (a Path would make s3://b/k the local s3:/b/k); the worker opens it
    return _text_source(path if is_url(path) else Path(path), format,
                        {k: v for k, v in options.items() if k in _SOURCE_OPTIONS}, ())


class _Strings:
    """A list of strings in one piece (UTF-8 one after another, and where each ends): Dask
    sends a list or a dict item by item, which for hundreds of thousands of terms or ids takes
    minutes; this pickles at the speed of bytes."""

    def __init__(self, strings):
        self.blob, self.ends = encode_strings(strings)

    def __len__(self):
        return int(self.ends.size)

    def list(self):
        starts = np.concatenate([[0], self.ends[:-1]]) if self.ends.size else self.ends
        blob = self.blob
        return [blob[a:z].decode("utf-8", "surrogatepass") for a, z in zip(starts.tolist(), self.ends.tolist())]


class _Scanned:
    """What pass 1 leaves on a partition's worker: its ids (checked for repeats within it), the
    source as read (a text folder remembers the files it kept) and its term statistics."""

    def __init__(self, source, ids, totals):
        self.source, self.ids, self.totals = source, _Strings(ids), totals

    def __reduce__(self):
        # the whole source: its own pickling keeps only what a reading process needs to parse
        # a record, not the files kept by pass 1, which pass 2 reads (on whatever worker)
        return _rebuilt, (type(self.source), dict(self.source.__dict__), self.ids, self.totals)


def _rebuilt(kind, state, ids, totals):
    source = kind.__new__(kind)
    source.__dict__.update(state)
    scanned = _Scanned.__new__(_Scanned)
    scanned.source, scanned.ids, scanned.totals = source, ids, totals
    return scanned


def _kept(scanned):
    """What a partition's worker keeps of pass 1 to write its documents out later: its source
    and its ids, without the term statistics."""
    kept = _Scanned.__new__(_Scanned)
    kept.source, kept.ids, kept.totals = scanned.source, scanned.ids, None
    return kept


def _scan(path, format, options, prefix=""):
    """Pass 1 of a partition, on its worker; its ids begin with ``prefix``."""
    source = _source(path, format, options)
    # a partition may be empty (the collection's other files hold its documents)
    ids, totals = _vectorizer(options).scan_source(source, allow_empty=True)
    if prefix:
        ids = [prefix + i for i in ids]
    return _Scanned(source, ids, encode_totals(*merge_totals(totals)))


def _hash_ids(ids):
    """Each id's 64-bit hash (the same on every worker, unlike ``hash``)."""
    import hashlib

    return np.fromiter((int.from_bytes(hashlib.blake2b(i.encode("utf-8", "surrogatepass"), digest_size=8).digest(),
                                       "little") for i in ids), np.uint64, count=len(ids))


def _id_hashes(scanned):
    """A partition's ids as a sorted set of hashes, and the hashes two of them share (distinct ids:
    pass 1 refused a repeat within the partition)."""
    hashes, counts = np.unique(_hash_ids(scanned.ids.list()), return_counts=True)
    return hashes, hashes[counts > 1]


def _join_hashes(a, b):
    """Two partitions' (or subtrees') hash sets joined, with the hashes held by both added to the
    shared ones: where an id may be repeated."""
    both = np.intersect1d(a[0], b[0], assume_unique=True)
    return np.union1d(a[0], b[0]), np.union1d(np.union1d(a[1], b[1]), both)


def _shared(joined):
    return joined[1]


def _ids_hashed_as(scanned, hashes):
    """The ids of a partition (with their positions) whose hash is one of ``hashes``."""
    ids = scanned.ids.list()
    at = np.flatnonzero(np.isin(_hash_ids(ids), hashes))
    return [(ids[i], int(i)) for i in at]


def _check_distinct_ids(client, scanned, paths, where):
    """Refuses an id held by two partitions, as the single-machine reader refuses one read twice:
    the partitions' hash sets are joined on the workers up the tree (the root holds 8 bytes an id),
    the driver only sees the hashes two ids share, and compares those ids themselves."""
    from ..readers.base import ReadError

    root = _tree(client, [client.submit(_id_hashes, s, pure=False, **o) for s, o in zip(scanned, where)],
                 add=_join_hashes)
    shared = client.submit(_shared, root, pure=False).result()
    del root
    if shared.size == 0:
        return
    first = {}
    found = client.gather([client.submit(_ids_hashed_as, s, shared, pure=False) for s in scanned])
    for p, pairs in enumerate(found):
        for doc_id, i in pairs:
            if doc_id in first and first[doc_id][0] != p:
                q, j = first[doc_id]
                raise ReadError(f"{paths[p]}: document {i + 1}: document id {doc_id!r} again (first in "
                                f"{paths[q]}: document {j + 1}); the ids of the partitions together must be "
                                "distinct")
            first.setdefault(doc_id, (p, i))


def _size(scanned):
    return len(scanned.ids)


def _totals(scanned):
    return scanned.totals


def _ids(scanned):
    return scanned.ids


def _nnz(counts):
    return int(counts.nnz)


def _merge(a, b):
    return encode_totals(*merge_totals([a, b]))


def _count(scanned, vocabulary, options):
    """Pass 2 of a partition, on its worker: its counts against the collection's vocabulary."""
    vectorizer = _vectorizer(options)
    vectorizer.vocabulary_ = vocabulary.list()
    vectorizer.n_documents_ = len(scanned.ids)
    return vectorizer.transform_source(scanned.source)


def _assignment_text(ids, labels, first):
    """A partition's lines of assignment.tsv (without the header), as UTF-8; an id from a file
    name that is not UTF-8 (its bytes as surrogate escapes) as those bytes."""
    import io

    from .._assignment import write_assignment

    buf = io.StringIO()
    write_assignment(buf, ids.list(), np.asarray(labels), header=False, first=first)
    return buf.getvalue().encode("utf-8", "surrogateescape")


def _write_piece(kept, labels, root, index, kind, n_shards, prefix=""):
    """A partition's documents into shard files of its own, in the folder ``index`` below
    ``root`` (only the shards it holds); its ids begin with ``prefix``, as in pass 1."""
    from ..readers.base import ReadError
    from ..sharding.files import write_text_shards

    root = Path(root)
    if not root.is_dir():
        raise ReadError(f"{root}: not found by the worker that writes partition {index}'s shard files; "
                        "--write-shards on a cluster writes from the workers into the output folder, "
                        "which must be on a file system they share with this machine")
    folder = root / f"part-{index:05d}"
    if folder.exists():   # what a lost worker began (this run's own piece)
        import shutil

        shutil.rmtree(folder)
    folder.mkdir()
    write_text_shards(folder, kind, kept.source, kept.ids.list(), np.asarray(labels), n_shards, every=False,
                      id_prefix=prefix)


def _join(root, pieces, kind, shards):
    from ..sharding.files import join_pieces

    join_pieces(root, kind, pieces, shards)


def _passed(futures, desc, progress):
    """Waits for a pass over the partitions, with a bar of the partitions done."""
    import distributed

    from ..readers.base import _progress

    with _progress(progress, total=len(futures), desc=desc, unit="partition") as bar:
        for _ in distributed.as_completed(futures):
            bar.update(1)


@dataclass
class TextPartitions:
    """A raw-text collection read and counted on a Dask cluster: per partition, a future of its
    ids and its number of documents (``sizes``), and per partition with documents a future of its
    count matrix (``counts``), held by the workers; the vocabulary here.

    ``counts`` can be given to :func:`make_shards` or :meth:`KLDKMeans.fit` as the partitions:
    their rows, in order, are the documents.
    """

    paths: list
    format: str
    vocabulary: list
    sizes: np.ndarray
    counts: list
    ids: list
    nnz: int = 0
    client: object = field(repr=False, default=None)
    details: dict = field(default_factory=dict)
    sources: list = field(repr=False, default_factory=list)

    @property
    def n_documents(self) -> int:
        return int(self.sizes.sum())

    def describe(self) -> dict:
        return {"source": self.paths[0] if len(self.paths) == 1 else f"{len(self.paths)} partitions",
                "format": self.format, "n_documents": self.n_documents, "n_terms": len(self.vocabulary),
                "nnz": self.nnz, "dtype": "int64", "partitions": [str(p) for p in self.paths],
                "read_on": "workers"}

    def _labels_of(self, labels, i, starts):
        """Partition i's labels: its future in PartitionLabels, or its slice of one array."""
        if hasattr(labels, "parts"):
            return labels.parts[i]
        return np.ascontiguousarray(labels[int(starts[i]):int(starts[i + 1])])

    def write_assignment(self, f, labels):
        """assignment.tsv (opened text file ``f``, with errors="surrogateescape" for the ids of file
        names that are not UTF-8): the header, then each partition's lines as its worker formats
        them, fetched one partition at a time. ``labels``: every document's
        shard in one array, or PartitionLabels (kept on the workers, one per partition)."""
        f.write("id\tshard\n")
        starts = np.concatenate([[0], np.cumsum(self.sizes)])
        for i, ids in enumerate(self.ids):
            part = self._labels_of(labels, i, starts)
            f.write(self.client.submit(_assignment_text, ids, part, int(starts[i]),
                                       pure=False).result().decode("utf-8", "surrogateescape"))

    def write_shards(self, folder, scratch, kind, labels, n_shards, progress=False):
        """Each shard's documents as ``folder/shard-NNNNN.KIND`` (``kind`` "jsonl" or "jsonl.gz"),
        written by the workers: each reads its partition again and writes the records of each
        of its shards into a piece of its own under ``scratch``; then the pieces of each shard
        are joined in partition order, by the workers, a group of shards each. Both folders
        must be on a file system the workers share with this machine. Every shard has its file;
        a JSON lines file holds its records as the single-machine run writes them. ``labels`` as
        for ``write_assignment``."""
        if len(self.sources) != len(self.ids):
            raise ValueError("write_shards reads the partitions again: read them with "
                             "read_text(..., keep_sources=True)")
        client = self.client
        starts = np.concatenate([[0], np.cumsum(self.sizes)])
        pieces = [Path(scratch) / f"part-{i:05d}" for i in range(len(self.sources))]
        prefixes = _id_prefixes(self.paths, self.format)
        written = [client.submit(_write_piece, kept, self._labels_of(labels, i, starts),
                                 str(scratch), i, kind, n_shards, prefixes[i], pure=False)
                   for i, kept in enumerate(self.sources)]
        _passed(written, "writing shards (pieces)", progress)
        client.gather(written)   # the first failure, with its message
        del written
        groups = np.array_split(np.arange(n_shards), max(1, min(n_shards, 4 * len(client.nthreads()))))
        joined = [client.submit(_join, str(folder), [str(p) for p in pieces], kind, g, pure=False)
                  for g in groups if g.size]
        _passed(joined, "writing shards (joining)", progress)
        client.gather(joined)


def _id_prefixes(paths, format):
    """What the ids of each partition begin with: for folders of text files (whose ids are the
    files' paths below the folder), the folder's path below the partitions' common folder, so
    that the ids are those of one folder holding them all (``a/00.txt``, ``b/00.txt``); nothing
    for JSON lines, whose ids are the records' own."""
    if format != "text-dir" or len(paths) < 2:
        return [""] * len(paths)
    common = os.path.commonpath(paths)
    return ["" if p == common else Path(os.path.relpath(p, common)).as_posix() + "/" for p in paths]


def _partition_paths(paths, storage_options):
    """Local paths made absolute; URLs kept, a glob pattern or a folder of them listed here
    (only listed: the workers open the files)."""
    found = []
    for p in paths:
        if is_url(p):
            from ..readers import remote

            found.extend(url for url, _ in remote.json_lines(p, storage_options))
        else:
            found.append(os.path.abspath(os.fspath(p)))
    if storage_options is not None and not any(is_url(p) for p in found):
        raise ValueError("storage_options applies to URL partitions (s3://..., file://...), not local paths")
    return found


def read_text(paths, *, format=None, client=None, progress=False, keep_sources=False, storage_options=None,
              **options):
    """Read a raw-text collection partitioned into files on the workers of a Dask cluster.

    Parameters
    ----------
    paths : list of str or path-like
        The partitions, in order: JSON lines files, or folders of text files. The workers open
        them, so the same paths must be visible to them; the driver only lists them. A string
        may also be a URL read through fsspec (``s3://``, ``gs://``, ``file://``, ``abfs://``,
        ``hdfs://``, chains such as ``simplecache::s3://...``; the ``remote`` extra): a JSON
        lines file, or a glob pattern or a folder of them, which the driver lists (one
        partition a file) and the workers open.
    format : {"jsonl", "text-dir"} or None
        None tells it from each path (all partitions have one format).
    client : distributed.Client, default=None
    progress : bool, default=False
        A bar on stderr of the partitions done, for each pass.
    keep_sources : bool, default=False
        Keep what :meth:`TextPartitions.write_shards` reads again (each partition's list of
        files, for folders of text files) on the workers.
    storage_options : dict, default=None
        For URLs: the options of fsspec's file system (for S3 ``endpoint_url``, ``anon``,
        ``key``, ``secret``; credentials otherwise come from the workers' environment as fsspec
        finds them). They travel with the tasks to the workers.
    **options
        The text options of :func:`tessaline.readers.read_collection` (``id_field``,
        ``text_field``, ``encoding``, ``decode_error``, ``include``, ``exclude``,
        ``skip_binary``, ``stop_words``, ``min_df``, ``max_df``, ``max_features``,
        ``lowercase``, ``token_pattern``, ``block_size``, ``n_jobs``, ``max_jobs``).

    Returns
    -------
    TextPartitions
        The vocabulary is the one the single-machine reader fixes from all the documents in
        partition order (the same options, the same pruning), and each partition's counts are
        the rows that reader gives for its documents.
    """
    from ..readers import detect_format

    client = _client(client)
    if isinstance(paths, (str, os.PathLike)):
        paths = [paths]
    paths = _partition_paths(paths, storage_options)
    if storage_options is not None:
        options["storage_options"] = dict(storage_options)
    if not paths:
        raise ValueError("read_text got no partitions")
    formats = {format or detect_format(p) for p in paths}
    if len(formats) > 1 or not formats <= {"jsonl", "text-dir"}:
        raise ValueError(f"the partitions must all be JSON lines files or all folders of text files, "
                         f"got formats {sorted(formats)}")
    fmt = formats.pop()
    unknown = sorted(set(options) - set(_SOURCE_OPTIONS) - set(_VECTORIZER_OPTIONS))
    if unknown:
        raise TypeError(f"read_text() got unexpected option(s): {', '.join(unknown)}")
    options = {k: v for k, v in options.items() if v is not None or k == "stop_words"}
    _vectorizer(options)._validate()  # bad options fail here, not on every worker
    token = uuid.uuid4().hex[:12]
    spread = _round_robin(client)   # pass 2 and every later task of a partition run where it was read
    scanned = [client.submit(_scan, p, fmt, options, prefix, key=f"tessaline-scan-{i}-{token}", **spread(i))
               for i, (p, prefix) in enumerate(zip(paths, _id_prefixes(paths, fmt)))]
    _passed(scanned, "reading (pass 1)", progress)
    sizes = np.array(client.gather([client.submit(_size, s, pure=False) for s in scanned]), np.int64)
    if sizes.sum() == 0:
        from ..readers.base import ReadError

        raise ReadError(f"the {len(paths)} partitions hold no documents (the first: {paths[0]})")
    _check_distinct_ids(client, scanned, paths, [spread(i) for i in range(len(paths))])
    # merged pairwise on the workers, in partition order (the sums do not depend on it)
    root = _tree(client, [client.submit(_totals, s, pure=False) for s in scanned], add=_merge)
    terms, df, tf = merge_totals([root.result()])
    del root
    vectorizer = _vectorizer(options)
    vectorizer.fix_vocabulary(terms, df, tf, int(sizes.sum()), paths[0] if len(paths) == 1 else
                              f"the {len(paths)} partitions")
    del terms, df, tf
    vocabulary = vectorizer.vocabulary_
    held = _broadcast(client, _Strings(vocabulary))
    # the counts of the partitions with documents: those are the partitions of a fit
    counts = [client.submit(_count, s, held, options, key=f"tessaline-count-{i}-{token}")
              for i, (s, n) in enumerate(zip(scanned, sizes)) if n]
    ids = [client.submit(_ids, s, pure=False) for s in scanned]
    sources = [client.submit(_kept, s, pure=False) for s in scanned] if keep_sources else []
    _passed(counts, "counting (pass 2)", progress)
    nnz = sum(client.gather([client.submit(_nnz, c, pure=False) for c in counts]))
    return TextPartitions(paths=paths, format=fmt, vocabulary=list(vocabulary), sizes=sizes, counts=counts,
                          ids=ids, nnz=int(nnz), client=client, sources=sources)
