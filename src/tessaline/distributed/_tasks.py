"""The tasks of a Dask fit, run on the workers: a partition loaded and checked, its rows, its
assignment to broadcast centroids, the repair candidates, its statistics and cluster sums. Each
is a pure function of its inputs, so that a task lost with its worker is recomputed."""

from __future__ import annotations

import dataclasses
import os

import distributed
import numpy as np
import scipy.sparse as sp

from .. import _blocks
from .._limits import limits
from ..engine import backends, collection, kernels
from ..engine.terms import Terms
from ..sharding.labels import Labels, numbers_in_use
from ..sharding.sums import shard_matrices


def _worker_nthreads():
    try:
        worker = distributed.get_worker()
    except ValueError:  # called outside a worker
        return os.cpu_count() or 1
    return int(getattr(getattr(worker, "state", worker), "nthreads", 1))


def _threads(n_threads):
    """The kernels' thread limit inside a task: the worker's own share of cores (its nthreads,
    or n_threads when smaller), never the machine's whole count."""
    limit = _worker_nthreads() if n_threads is None else min(int(n_threads), _worker_nthreads())
    return kernels.threads(limit)


def _load(source, index):
    """A partition as the kernels take it: canonical CSR rows of term frequencies in one block,
    with its term mass and the positions of its documents without terms."""
    name = f"partition {index}"
    if isinstance(source, str):
        from ..readers import read_npz_matrix
        from ..readers.base import ReadError

        try:
            source = read_npz_matrix(source)   # checked as every file is, before any use
        except ReadError as exc:
            raise ValueError(f"{name}: cannot read {exc}") from None
    coll = collection.prepare(source, block_entries=collection.INDEX_LIMIT, name=name, require_terms=False)
    if len(coll.blocks) != 1:
        raise ValueError(f"{name} has {sum(b.nnz for b in coll.blocks)} stored entries; a partition "
                         f"holds at most {collection.INDEX_LIMIT}: cut the collection into more partitions")
    return coll


def _summary(coll):
    return {"n_docs": coll.n_docs, "n_features": coll.n_features, "mass": coll.mass, "n_empty": coll.n_empty,
            "integer": coll.integer, "nnz": int(coll.blocks[0].nnz)}


def _empty_of(coll):
    """The local positions of a partition's documents without terms."""
    return coll.empty


def _with_terms_at(coll, ordinals):
    """The local positions of a partition's documents with terms of the given sorted ordinals
    among them: the j-th is at j plus the documents without terms before it."""
    ordinals = np.asarray(ordinals, np.int64)
    before = coll.empty - np.arange(coll.empty.size)   # documents with terms before each empty one
    return ordinals + np.searchsorted(before, ordinals, side="right")


class _Rows:
    """The documents of a partition that a run clusters, on the terms they use (``columns``,
    sorted): the similarities and sums are those over all terms, exactly, while the dense
    centroids an assignment needs are only as wide as the partition's own vocabulary."""

    def __init__(self, docs, n_features, background, score, select=None):
        self.n_features = n_features
        if select is not None:   # a fit on these terms only (the most widely held)
            docs, background, score = Terms(select).narrow(docs, background, score)
        used = np.flatnonzero(np.bincount(docs.indices, minlength=docs.shape[1]))
        self.columns = used if select is None else select[used]
        self.docs, self.background, self.score = Terms(used).narrow(docs, background, score)

    def assign(self, centroids):
        """Labels and similarities against the centroids, a block of clusters at a time when
        all of them would take more than ASSIGN_BLOCK_BYTES dense (a document keeps the first
        best cluster, as in one assignment)."""
        # a partition moved between workers arrives unpickled: kernels.assign aligns what it must
        docs, metric, background = self.docs, self.score.metric(), self.background
        k = centroids.shape[0]
        per = max(1, limits().assign_block_bytes // (8 * max(self.columns.size, 1)))
        if k <= per:
            return kernels.assign(docs, self.dense(centroids), background, metric)
        blocks = ((lo, self.dense(centroids[lo:lo + per])) for lo in range(0, k, per))
        return kernels.assign_blocks(docs, blocks, background, metric)

    def whole(self, docs=None):
        """Rows (all, or ``docs``, some of them) over all terms."""
        docs = self.docs if docs is None else docs
        return kernels.kernel_csr(sp.csr_matrix((docs.data, self.columns[docs.indices], docs.indptr),
                                                     shape=(docs.shape[0], self.n_features)))

    def dense(self, centroids):
        """Centroids (dense, or CSR over all terms) as dense rows over the partition's terms."""
        if sp.issparse(centroids):
            return np.ascontiguousarray(centroids[:, self.columns].toarray())
        return np.ascontiguousarray(centroids[:, self.columns], dtype=np.float64)


class Picked:
    """Sorted local positions of some of a partition's documents, as its tasks get them: the
    positions, or the partition's other positions when more than half are picked (all its
    documents with terms are all but the few without). The scheduler holds a task's arguments
    while its result is kept, so they stay as small as the pick allows."""

    __slots__ = ("n", "others", "rows")

    def __init__(self, rows, n):
        rows = np.asarray(rows)
        self.n, self.others = int(n), 2 * rows.size > n
        if self.others:
            rows = self._complement(rows)
        self.rows = rows.astype(np.int32 if n <= np.iinfo(np.int32).max else np.int64)

    def _complement(self, rows):
        keep = np.ones(self.n, bool)
        keep[rows] = False
        return np.flatnonzero(keep)

    def positions(self):
        return self._complement(self.rows) if self.others else self.rows.astype(np.int64)


def _matrix_rows(coll, local):
    """The CSR rows (Picked) of a partition, over all terms."""
    return coll.rows(local.positions())


def _rows_of(coll, local, background, score, select=None):
    """The rows (Picked, or None: all its documents with terms) of a partition that a run
    clusters (on the terms ``select`` only, when given)."""
    positions = coll.nonempty() if local is None else local.positions()
    return _Rows(coll.rows(positions), coll.n_features, background, score, select)


def _doc_freq(coll, local):
    """How many of the given rows (Picked) of a partition hold each term."""
    return np.bincount(coll.rows(local.positions()).indices, minlength=coll.n_features).astype(np.int64)


def _totals_at(coll, local):
    """The totals of the given rows (Picked) of a partition."""
    return np.asarray(coll.totals, np.float64)[local.positions()]


def _has_terms(coll, local):
    """Which of the given rows (Picked) of a partition have terms."""
    return np.diff(coll.rows(local.positions()).indptr) > 0


def _margins(coll, local, centroids, score, background):
    """How much more similar each of the given rows (Picked) of a partition is to the second of
    two centroids than to the first."""
    docs = coll.rows(local.positions())
    table = score.similarities(score.seeding_terms(docs, background), centroids, background)
    return table[:, 1] - table[:, 0]


def _label_sums(coll, local, labels, k, integer=None):
    """The sums over all terms and the counts of the given rows (Picked) of a partition, by
    label; with ``integer`` (not None), also the sums of their counts, as ``shard_matrices``
    makes them from the documents' totals (rounded for integer counts)."""
    labels = kernels.kernel_array(labels, np.int32)
    positions = local.positions()
    totals = None if integer is None else np.asarray(coll.totals, np.float64)[positions]
    sums, counts = shard_matrices([coll.rows(positions)], np.array([0, labels.size]), labels, k, totals,
                                  bool(integer))
    n = np.bincount(labels, minlength=k).astype(np.int64)
    return (_compact(sums), n) if integer is None else (_compact(sums), n, _compact(counts))


def _fit_one(blocks, n_features, background, score, job, n_threads, centroids):
    """A fit of a few documents in one piece, on this worker: (the best run, the random state
    after it). ``job`` comes without its background and score, which come on their own. Without
    ``centroids``, the run comes back without them (a dense row of every term per cluster)."""
    whole = blocks[0] if len(blocks) == 1 else sp.vstack(blocks, format="csr")
    whole = kernels.kernel_csr(whole)
    job = dataclasses.replace(job, background=background, score=score)
    with _threads(n_threads):
        best, _ = backends.fit_whole(whole, n_features, job)
    if not centroids:
        best.centroids = None
    best.state = None
    return best, job.rng.get_state()


def _take(rows, index):
    return rows.whole(kernels.kernel_csr(rows.docs[index]))


def _state(labels, sims, k):
    """What a partition keeps of an iteration: (labels, similarities, cluster counts). It depends
    on the partition and the iteration's centroids only, never on the iteration before, so that a
    lost one is recomputed from those two."""
    if labels.size and labels.min() < 0:
        raise ValueError("a document matched no cluster (every similarity was -inf)")
    return labels, sims, np.bincount(labels, minlength=k).astype(np.int64)


def _step(rows, centroids, k, n_threads):
    """A partition's assignment to the broadcast centroids (dense, or CSR: their non-zeros)."""
    with _threads(n_threads):
        labels, sims = rows.assign(centroids)
    return _state(labels, sims, k)


def _with_moves(state, moves):
    labels, sims = state[0], state[1]
    if moves:
        labels, sims = labels.copy(), sims.copy()
        for index, cluster in moves:
            labels[index] = cluster
            sims[index] = np.inf
    return labels, sims


def _least(state, moves, sizes):
    """The repair candidate of a partition: its first document with the lowest similarity among
    those whose cluster can spare one (more than one member over the whole collection)."""
    labels, sims = _with_moves(state, moves)
    spare = np.flatnonzero(sizes[labels] > 1)
    if spare.size == 0:
        return None
    j = int(spare[np.argmin(sims[spare])])
    return float(sims[j]), j, int(labels[j])


def _apply(state, moves, k):
    """A partition's state after the repairs that moved some of its documents."""
    labels, sims = _with_moves(state, moves)
    return _state(labels, sims, k)


def _stats(state, previous, before):
    """What the driver reads of a partition's iteration: (documents moved since ``previous``, sum
    of the finite similarities, how many, cluster counts, whether the labels are those of
    ``before``, two steps back)."""
    labels, sims, counts = state
    moved = 0 if previous is None else int(np.count_nonzero(labels != previous[0]))
    finite = np.isfinite(sims)
    back = before is not None and np.array_equal(labels, before[0])
    return moved, float(sims[finite].sum()), int(np.count_nonzero(finite)), counts, back


def _labels(state, similarities=True):
    return (state[0], state[1]) if similarities else (state[0],)


def _sums(rows, state, k, n_threads):
    """A partition's cluster sums as a k-row CSR matrix over all terms (the additions of
    recompute_centroids, in its order) and its cluster counts."""
    labels = kernels.kernel_array(state[0], np.int32)
    docs = kernels.kernel_csr(rows.docs)
    with _threads(n_threads):
        if k * docs.shape[1] <= 2 * docs.nnz:
            # dense sums over the partition's terms are no bigger than its documents: the kernel
            dense = np.zeros((k, docs.shape[1]))
            _blocks.add_block_sums(docs, labels, dense, np.zeros(k, np.int64))
            sums = sp.csr_matrix(dense)
            del dense
        else:
            sums, _ = shard_matrices([docs], np.array([0, labels.size]), labels, k,
                                              workers=_worker_nthreads() if n_threads is None else int(n_threads))
    sums = sp.csr_matrix((sums.data, rows.columns[sums.indices], sums.indptr), shape=(k, rows.n_features))
    return _compact(sums), np.bincount(labels, minlength=k).astype(np.int64)


def _compact(m):
    """A k x terms matrix in the smaller of its forms: CSR (12 bytes a non-zero) or dense (8
    bytes an element), with the same values."""
    if sp.issparse(m):
        return m.toarray() if 12 * m.nnz + 8 * (m.shape[0] + 1) > 8 * m.shape[0] * m.shape[1] else m
    if 12 * np.count_nonzero(m) + 8 * (m.shape[0] + 1) > 8 * m.size:
        return m
    sparse = sp.csr_matrix(m)
    sparse.sort_indices()
    return sparse


def _shard_sums(coll, assignment, k, integer=None):
    """A partition's per-shard sums of term frequencies, as a k-row CSR matrix; with ``integer``
    (not None), also those of its documents' counts (from their totals, rounded for integer
    counts: sums of whole numbers, which add exactly in any order)."""
    blocks = [kernels.kernel_csr(b) for b in coll.blocks]
    assignment = kernels.kernel_array(assignment, np.int32)
    totals = None if integer is None else np.asarray(coll.totals, np.float64)
    sums, counts = shard_matrices(blocks, coll.starts, assignment, k, totals, bool(integer))
    if integer is None:
        return sums, np.zeros(k, np.int64)
    return sums, np.zeros(k, np.int64), _compact(counts)


def _add(a, b):
    """Two (sums, counts) pairs added, or two (sums, counts, count sums) triples; sums are CSR or
    dense (the sum of a dense and a sparse one is dense, with the bits of the dense sum)."""
    sums = a[0] + b[0]
    added = (_compact(np.asarray(sums) if isinstance(sums, np.matrix) else sums)), a[1] + b[1]
    if len(a) == 2:
        return added
    counts = a[2] + b[2]
    return (*added, _compact(np.asarray(counts) if isinstance(counts, np.matrix) else counts))


def _length_counts(coll, labels):
    """The lengths (summed counts or weights) of a partition's documents by shard, one entry per
    distinct (shard, length): (shards, lengths, documents), sorted by shard, then length. A
    shard's lengths are its documents' few distinct sizes for counts, so that these stay small
    while the documents grow."""
    labels = np.asarray(labels, np.int64)
    return _distinct_lengths(labels, np.asarray(coll.totals, np.float64), np.ones(labels.size, np.int64))


def _distinct_lengths(shards, lengths, n):
    if shards.size and shards.min() < 0:
        raise ValueError("internal: a document without a shard when the lengths are counted")
    order = np.lexsort((lengths, shards))
    shards, lengths, n = shards[order], lengths[order], n[order]
    first = np.ones(shards.size, bool)
    first[1:] = (shards[1:] != shards[:-1]) | (lengths[1:] != lengths[:-1])
    starts = np.flatnonzero(first)
    return shards[starts], lengths[starts], np.add.reduceat(n, starts) if n.size else n


def _add_lengths(a, b):
    """Two partitions' (shards, lengths, documents) joined."""
    return _distinct_lengths(*(np.concatenate([x, y]) for x, y in zip(a, b)))


def _hold(value):
    return value


# The shard of every document of a partition (int32, -1 for none yet), kept beside it: each
# step makes a new array from the one before, so that a lost one is made again from its inputs.

def _spread_labels(coll, labels):
    """The labels of a partition's documents with terms (in order) as those of all of them, -1
    for the others."""
    out = np.full(coll.n_docs, -1, np.int32)
    if labels is not None:
        out[coll.nonempty()] = labels
    return out


def _label_sizes(coll, labels, k, with_terms):
    """Documents of a partition in each of shards 0 .. k - 1 (with ``with_terms``, only those
    with terms)."""
    return Labels(labels, coll.empty).sizes(k, with_terms)


def _present(labels):
    """Which shard numbers a partition's documents have."""
    return numbers_in_use(labels)


def _relabelled(labels, joined):
    """Each document of shard s to ``joined[s]`` (those without a shard stay so)."""
    out = labels.copy()
    Labels(out).relabel(joined)
    return out


def _chosen(labels, is_chosen):
    """The local positions of the documents of the chosen shards (a mask over the shards, one
    more for -1), by shard and in order within one, and how many each shard has."""
    positions = np.flatnonzero(is_chosen[labels])
    held = labels[positions]
    positions = positions[np.argsort(held, kind="stable")]
    return positions, np.bincount(held, minlength=is_chosen.size - 1)


def _set_labels(labels, positions, values):
    out = labels.copy()
    out[positions] = values
    return out


def _place_empty(coll, labels, plan, first):
    """A partition's documents without terms to their shards by the EmptyPlan, ``first`` the
    ordinal among all of them of its first one."""
    out = labels.copy()
    out[coll.empty] = plan.shards_of(first, first + coll.empty.size)
    return out
