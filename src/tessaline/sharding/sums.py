"""Per-shard statistics: the sums of the documents' term frequencies and counts, the document
lengths and their quantiles, made in one pass over the row blocks."""

from __future__ import annotations

import numpy as np
import scipy.sparse as sp

from .. import _blocks
from ..engine.sums import LENGTH_QUANTILES, _length_quantiles, product, shard_matrices  # noqa: F401


def _shard_sums(blocks, starts, assignment, k):
    """Per-shard sums of the documents' term frequencies, block after block in row order."""
    sums = np.zeros((k, blocks[0].shape[1]))
    counts = np.zeros(k, np.int64)
    for b, block in enumerate(blocks):
        part = np.ascontiguousarray(assignment[starts[b]:starts[b + 1]], dtype=np.int32)
        _blocks.add_block_sums(block, part, sums, counts)
    return sums


def _shard_matrices_streamed(blocks, starts, assignment, k, totals=None, integer=True):
    """The per-shard sums of term frequencies (and with ``totals``, of counts), for blocks read
    from disk, in one pass over the blocks: running sums kept sparse (``_blocks``), each the sum
    a dense running row of ``add_block_sums`` forms (documents in increasing order, entries in
    storage order), so that no block is read twice and no dense row of every term is held per
    shard. Returns the (tf sums, count sums or None) of ``k`` shards as CSR matrices."""
    n_features = int(blocks[0].shape[1]) if len(blocks) else 0
    indptr = np.zeros(k + 1, np.int64)
    indices = np.zeros(0, np.int32)
    sums = np.zeros(0)
    raw = None if totals is None else np.zeros(0)
    for b in range(len(blocks)):
        part = np.ascontiguousarray(assignment[starts[b]:starts[b + 1]], dtype=np.int32)
        if not (part >= 0).any():
            continue
        block = blocks[b]
        scale = None if totals is None else np.ascontiguousarray(totals[starts[b]:starts[b + 1]], np.float64)
        lengths = np.empty(k, np.int64)
        _blocks.sparse_sum_lengths(block, part, indptr, indices, lengths)
        out = np.zeros(k + 1, np.int64)
        np.cumsum(lengths, out=out[1:])
        n = int(out[-1])
        new = (np.empty(n, np.int32), np.empty(n), None if raw is None else np.empty(n))
        _blocks.add_sparse_sums(block, part, scale, indptr, indices, sums, raw, out, *new)
        del block, lengths, scale
        indptr, (indices, sums, raw) = out, new
    if indptr[-1] < INT32_MAX:
        indptr = indptr.astype(np.int32)
    tf = sp.csr_matrix((sums, indices, indptr), shape=(k, n_features))
    tf.has_sorted_indices = True
    if raw is None:
        return tf, None
    counts = sp.csr_matrix((np.rint(raw, out=raw) if integer else raw, indices, indptr), shape=(k, n_features))
    counts.has_sorted_indices = True
    return tf, counts


def _row(indices, values, n_features):
    """A 1 x n_features CSR row of the given (sorted, distinct) columns."""
    return sp.csr_matrix((np.asarray(values, np.float64), np.asarray(indices, np.int32),
                          np.array([0, len(indices)], np.int32)), shape=(1, n_features))


def _sparse(dense):
    nz = np.flatnonzero(dense)
    return _row(nz, dense[nz], dense.size)


INT32_MAX = np.iinfo(np.int32).max


def _counts_row(row):
    """A row of summed counts kept as int32 when its values are whole and fit (half the memory
    of doubles), else as it is."""
    row = row if sp.issparse(row) else _sparse(np.asarray(row))
    data = row.data
    if data.dtype.kind == "f" and (data.size == 0 or (data.max() <= INT32_MAX and np.array_equal(data, np.rint(data)))):
        row = sp.csr_matrix((data.astype(np.int32), row.indices, row.indptr), shape=row.shape)
    return row


def _add_counts(a, b):
    """The sum of two rows of counts, widened to int64 where int32 could overflow."""
    if a.dtype == np.int32 and b.dtype == np.int32 and a.nnz and b.nnz and \
            int(a.data.max()) + int(b.data.max()) > INT32_MAX:
        a = a.astype(np.int64)
    return a + b


class ShardStats:
    """Per shard: the sums of its documents' term frequencies (``tf``, sparse rows; its
    centroid is ``tf / with_terms``), of their counts as given (``counts``, or None when the
    collection does not tell them), its documents with terms and its size."""

    def __init__(self, tf, counts, with_terms, sizes, n_features):
        self.tf = list(tf)
        self.counts = None if counts is None else list(counts)
        self.with_terms = np.asarray(with_terms, np.int64).copy()
        self.sizes = np.asarray(sizes, np.int64).copy()
        self.n_features = int(n_features)
        self.alive = np.ones(len(self.tf), bool)

    @classmethod
    def collect(cls, stream, labels, k, n_features):
        """From ``stream``: (tf row, count row or None) per shard, dense or sparse, or the pair of
        (tf sums, count sums or None) as k-row CSR matrices; the sizes from ``labels``
        (Labels)."""
        tf, counts = [], []
        if isinstance(stream, tuple):
            tf_m, count_m = stream
            stream = ((tf_m[s], None if count_m is None else count_m[s]) for s in range(k))
        for row, count in stream:
            tf.append(row if sp.issparse(row) else _sparse(np.asarray(row)))
            counts.append(None if count is None else _counts_row(count))
        if len(tf) != k:
            raise RuntimeError(f"internal: {len(tf)} shard sums for {k} shards")
        with_terms = labels.sizes(k, with_terms=True)
        sizes = labels.sizes(k)
        has_counts = all(c is not None for c in counts)
        return cls(tf, counts if has_counts else None, with_terms, sizes, n_features)

    @property
    def count(self):
        return int(self.alive.sum())

    def mean(self, s):
        """Shard s's mean term distribution (a zero row when none of its documents has terms)."""
        if self.with_terms[s] == 0:
            return _row([], [], self.n_features)
        return self.tf[s] / float(self.with_terms[s])

    def join(self, s, t):
        """Shard s into shard t."""
        self.tf[t] = self.tf[t] + self.tf[s]
        if self.counts is not None:
            self.counts[t] = _add_counts(self.counts[t], self.counts[s])
        self.with_terms[t] += self.with_terms[s]
        self.sizes[t] += self.sizes[s]
        self.drop(s)

    def drop(self, s):
        """Shard s is gone (its documents are elsewhere now)."""
        self.tf[s] = _row([], [], self.n_features)
        if self.counts is not None:
            self.counts[s] = _row([], [], self.n_features)
        self.with_terms[s] = self.sizes[s] = 0
        self.alive[s] = False

    def add_shard(self, tf, counts, with_terms, size):
        self.tf.append(tf)
        if self.counts is not None:
            self.counts.append(counts)
        self.with_terms = np.append(self.with_terms, with_terms)
        self.sizes = np.append(self.sizes, size)
        self.alive = np.append(self.alive, True)
        return len(self.tf) - 1

    def replace(self, s, tf, counts, with_terms, size):
        self.tf[s] = tf
        if self.counts is not None:
            self.counts[s] = counts
        self.with_terms[s] = with_terms
        self.sizes[s] = size

    def matrices(self, order):
        """(tf sums, count sums or None) of the shards ``order`` as CSR matrices, in that order.
        Takes the rows out of these statistics (each let go once copied, so that the rows and
        the matrices are not both held whole)."""
        tf = _take_rows(self.tf, order, self.n_features)
        counts = None if self.counts is None else _take_rows(self.counts, order, self.n_features)
        return tf, counts


def _take_rows(rows, order, n_features):
    """The rows ``order`` of a list of 1-row CSR matrices stacked into one, each list entry
    dropped after it is copied."""
    order = [int(s) for s in order]
    lengths = np.array([rows[s].nnz for s in order], np.int64)
    indptr = np.zeros(len(order) + 1, np.int64)
    np.cumsum(lengths, out=indptr[1:])
    kinds = {rows[s].data.dtype for s in order}
    dtype = np.result_type(*kinds) if kinds else np.float64
    data = np.empty(int(indptr[-1]), dtype)
    indices = np.empty(int(indptr[-1]), np.int32)
    for i, s in enumerate(order):
        r = rows[s]
        r.sort_indices()
        data[indptr[i]:indptr[i + 1]] = r.data
        indices[indptr[i]:indptr[i + 1]] = r.indices
        rows[s] = None
    if indptr[-1] < np.iinfo(np.int32).max:
        indptr = indptr.astype(np.int32)
    return sp.csr_matrix((data, indices, indptr), shape=(len(order), n_features))


def sums_of(docs, totals, parts, k, n_features, integer):
    """(tf rows, count rows) of ``k`` parts of the given CSR rows of term frequencies (``parts``
    the part of each row), the counts from the rows' totals (None without them)."""
    tf, counts = shard_matrices([docs], [0, docs.shape[0]], parts, k, totals, integer)
    return [tf[p] for p in range(k)], count_rows(counts, k, integer)


def count_rows(counts, k, integer):
    """The rows of a k-row CSR matrix of count sums (None: k Nones), as the statistics keep
    them."""
    return [None if counts is None else _counts_row(counts[p]) if integer else counts[p] for p in range(k)]
