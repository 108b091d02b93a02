"""The sizes the package works in: the blocks, pieces and batches that bound what a pass holds, the
sizes of files it reads at most, and the rule for the sample a big collection is clustered on.
One value, read at each use; ``override`` changes it for a while (tests make the sizes small to
reach the paths that big collections take)."""

from __future__ import annotations

import contextlib
import dataclasses

# The most stored entries the kernels take in one matrix (their index arrays are int32).
_INDEX_LIMIT = 2**31 - 1


@dataclasses.dataclass(frozen=True)
class Limits:
    """Every size below, by the part of the package that works in it."""

    # --- collections and the fit (engine)
    # Stored entries of one row block of a collection in memory.
    block_entries: int = _INDEX_LIMIT
    # Stored entries of the one matrix that a fit runs on.
    fit_entries: int = _INDEX_LIMIT
    # A fit keeps its dense centroids under this many bytes a copy: a fit whose k x terms doubles
    # would take more runs on the terms that the most fitted documents hold.
    fit_centroid_bytes: int = 1 << 29
    # Bytes of the dense centroids of one block of clusters when documents are assigned a block
    # of clusters at a time.
    assign_block_bytes: int = 1 << 29
    # Documents bisected at most (a uniform sample of them): a bisection costs about ten passes
    # over its documents per level of the tree, more than the run that follows it on a big
    # collection.
    bisect_docs: int = 100_000
    # Up to this many, a sample is drawn by a permutation of all of them (RandomState.choice
    # without replacement, 8 MiB at most); above, by draws of single ordinals, so that what a
    # draw holds is of the sample's size: a permutation of a billion ordinals is 8 GB.
    permute_up_to: int = 1 << 20

    # --- cutting into shards (sharding)
    # Documents a step over every document's shard takes at once: what it makes of a document's
    # size stays within a chunk's.
    label_chunk: int = 1 << 20
    # Without a sample_size, collections of more than sample_above documents with terms are
    # clustered on a random sample of max(sample_documents, sample_per_shard x shards) of them.
    sample_above: int = 400_000
    sample_documents: int = 200_000
    sample_per_shard: int = 100
    # The documents of the shards a split round takes at once, in groups of shards of about this
    # many (at least one shard): their positions and new shards are what the round holds.
    split_members: int = 1 << 22
    # Stored entries of the shards to split that are read from disk at once.
    split_gather_entries: int = 1 << 28
    # Documents of a dissolved shard scored against every shard at once (a dense row of every
    # shard each): a big shard's table would otherwise take its documents x the shards.
    dissolve_block: int = 4096
    # The shards' similarity: the changed shards' centroids are made into a matrix of their own
    # again once this many more have changed; stored entries whose logs are taken at once.
    late_batch: int = 64
    log_chunk: int = 1 << 22
    # A clustering of at most this many documents (a split of a shard) may run in one piece on
    # one worker of a Dask cluster: a round trip per iteration costs more than it saves.
    one_worker_docs: int = 50_000
    # Clusters above which the separation (every centroid scored against every other, a cost in
    # the square of their number) is not computed.
    separation_clusters: int = 2000
    # Stored entries of the centroids above which the separation is not computed either: its
    # sparse products grow with the terms the centroids share (1,000 shards of a million web
    # documents, about 60M entries, took 150 s of a 350 s cut).
    separation_entries: int = 1 << 24

    # --- the kept sharding (model)
    # Documents per shard whose similarity to their shard sets its floor (the 5 % quantile that
    # drift is measured against), a random sample of them.
    floor_sample: int = 512
    # Stored entries of those documents that the floors take at once, in groups of shards (at
    # least one shard): four doubles each.
    floor_entries: int = 1 << 22
    # Centroids over all terms of at most this many bytes are made dense once and kept.
    keep_dense_bytes: int = 1 << 29
    # Bytes of the similarity table (documents that may have to move, against the shards with
    # room) made at once: the rows are made as the walk through a block reaches them.
    table_bytes: int = 1 << 28
    # model.json above this is refused unread: its largest fields, the sizes and top terms, take
    # under a few hundred bytes a shard, so this holds a million shards with room to spare.
    json_bytes: int = 1 << 29
    # vocabulary.txt above this many bytes a term (plus vocabulary_slack) is refused unread.
    vocabulary_bytes_per_term: int = 1024
    vocabulary_slack: int = 1 << 26
    # Documents per shard (a random sample) whose similarity to it gives its cohesion.
    cohesion_sample: int = 32
    # Shards up to which summary.json lists each shard's cohesion and separation (above: only
    # their quantiles over the shards).
    quality_per_shard: int = 10_000

    # --- reading (readers, the command)
    # Entries looked at per step of a matrix's check: its temporaries stay small whatever the
    # matrix.
    check_chunk: int = 1 << 22
    # Stored entries of a row block on disk (8 bytes each: an int32 column and an int32 count;
    # about 1.6 GB as term frequencies in memory).
    row_block_entries: int = 1 << 27
    # Bytes of a JSON lines file read at once.
    read_bytes: int = 1 << 20
    # Documents of a batch sent to a reading process.
    parallel_batch: int = 1000
    # Text of more than this many bytes is counted into row blocks on disk (see --tmp-dir).
    rows_on_disk_bytes: int = 1 << 30
    # Documents assigned at once: the batches of the reading processes gathered up to this many.
    assign_docs: int = 100_000


_current = Limits()


def limits() -> Limits:
    """The limits in force."""
    return _current


@contextlib.contextmanager
def override(**sizes):
    """The limits with ``sizes`` changed (by field name) until the block ends; an unknown name
    is refused. Changes the limits of the whole process, every thread included."""
    global _current
    saved = _current
    _current = dataclasses.replace(saved, **sizes)
    try:
        yield _current
    finally:
        _current = saved
