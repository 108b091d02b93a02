"""Drift: how well the documents added since the cut fit their shards. At the cut, each shard's
floor is the 5 % quantile of its own documents' similarity to it (on a sample); a document added
since whose similarity to its shard is below that floor counts against the shard."""

from __future__ import annotations

import collections
import threading

import numpy as np

from .. import _assign
from .._limits import limits
from ..engine import kernels

# The quantile of a shard's own documents' similarities that is its floor.
FLOOR_LEVEL = 0.05


def floors(rows_of, labels, tf_sums, with_terms, background, score, seed=0, workers=1, native=True):
    """Each shard's floor: the FLOOR_LEVEL quantile of the similarity to their shard of a random
    sample of ``Limits.floor_sample`` of its documents with terms (all, when it has fewer);
    -inf for a shard without any. ``rows_of(positions)`` gives the documents at the sorted
    positions as term frequencies; ``labels`` every document's shard. The shards' floors are
    made on ``workers`` threads (each shard's alone, so the same for any number): by the native
    kernels of all shards at once, or with ``native=False`` by ``floor_of`` a shard at a time
    (the same floors)."""
    labels = np.asarray(labels)
    k = tf_sums.shape[0]
    rng = np.random.default_rng(seed)
    most = limits().floor_sample
    picked = []
    for s, members in enumerate(_members(labels, k)):
        if members.size > most:
            members = np.sort(rng.choice(members, most, replace=False))
        picked.append(members)
    positions = np.concatenate(picked) if picked else np.zeros(0, np.int64)
    order = np.argsort(positions, kind="stable")
    docs = rows_of(positions[order]) if positions.size else None
    out = np.full(k, -np.inf)
    place = np.empty(positions.size, np.int64)
    place[order] = np.arange(positions.size)
    bounds = np.concatenate([[0], np.cumsum([m.size for m in picked])]).astype(np.int64)
    if native:
        if docs is not None:
            _native_floors(docs, place, bounds, tf_sums, with_terms, background, score, workers, out)
        return out
    todo = [s for s, members in enumerate(picked) if members.size and with_terms[s] != 0]

    local = threading.local()

    def one(s):
        mine = place[bounds[s]:bounds[s + 1]]
        if getattr(local, "row", None) is None:
            local.row = np.zeros(tf_sums.shape[1])
        out[s] = floor_of(docs[mine], tf_sums[s], int(with_terms[s]), background, score, row=local.row)

    if workers > 1 and len(todo) > 1:
        from concurrent.futures import ThreadPoolExecutor

        with ThreadPoolExecutor(min(int(workers), len(todo))) as pool:
            list(pool.map(one, todo))
    else:
        for s in todo:
            one(s)
    return out


def floor_of(docs, tf_sum, with_terms, background, score, rng=None, row=None):
    """The FLOOR_LEVEL quantile of the similarity of ``docs`` (term frequencies of documents of
    one shard; those with terms, a random sample of ``Limits.floor_sample`` of them with
    ``rng``) to their shard, each left out of it: the shard's ``tf_sum`` (its documents' summed
    term frequencies, a 1-row matrix) less the document's own, over the ``with_terms - 1``
    others. A document added later is not in the centroid it is scored against either, so the
    two are alike; a document scored against a centroid that holds it would look closer than
    any new one. -inf when no document has terms or the shard has one. ``row``: zeros, one per
    term, to look the shard's sums up in (given back as zeros), where many shards are scored."""
    block = kernels.kernel_csr(docs)
    block = block[np.diff(block.indptr) > 0]
    most = limits().floor_sample
    if rng is not None and block.shape[0] > most:
        block = block[np.sort(rng.choice(block.shape[0], most, replace=False))]
    if block.shape[0] == 0 or with_terms < 2:
        return -np.inf
    F, P = score.seeding_terms(block, background)
    # the shard's sum of each of a document's terms, looked up in its sparse row (a dense row of
    # every term per shard cost more than the rest)
    tf_sum = kernels.kernel_csr(tf_sum)
    if row is not None:
        row[tf_sum.indices] = tf_sum.data
        total = row[block.indices]
        row[tf_sum.indices] = 0.0
    else:
        tf_sum.sort_indices()
        at = np.minimum(np.searchsorted(tf_sum.indices, block.indices), max(tf_sum.nnz - 1, 0))
        total = np.where(tf_sum.indices[at] == block.indices, tf_sum.data[at], 0.0) if tf_sum.nnz else \
            np.zeros(block.nnz)
    # the shard's probability of each of a document's terms, the document left out
    p_c = np.maximum(total - block.data, 0.0) / float(with_terms - 1)
    shared = p_c > 0
    contrib = np.zeros(block.nnz)
    with np.errstate(divide="ignore", invalid="ignore"):
        g = np.log(p_c[shared] / (score.l_smoothing * background[block.indices[shared]]))
    contrib[shared] = p_c[shared] * F.data[shared] + P.data[shared] * g
    rows = np.repeat(np.arange(block.shape[0]), np.diff(block.indptr))
    sims = np.bincount(rows, weights=contrib, minlength=block.shape[0])
    return float(np.quantile(sims, FLOOR_LEVEL))


def _native_floors(docs, place, bounds, tf_sums, with_terms, background, score, workers, out):
    """``floor_of`` of every shard into ``out``, by the native kernels: shard s's documents are the
    rows ``place[bounds[s]:bounds[s + 1]]`` of ``docs``. The shards are taken in groups of about
    ``Limits.floor_entries`` stored entries (four doubles each); NumPy takes the logarithms
    between the two kernels, as it does in ``floor_of``, a chunk on each of ``workers`` threads."""
    docs = kernels.kernel_csr(docs)
    sums = kernels.kernel_csr(tf_sums)
    background = kernels.kernel_array(background)
    weights = None if score.weights is None else kernels.kernel_array(score.weights)
    with_terms = kernels.kernel_array(with_terms, np.int64)
    k = bounds.size - 1
    # the stored entries before each shard's documents
    before = np.zeros(place.size + 1, np.int64)
    np.cumsum(np.diff(docs.indptr).astype(np.int64)[place], out=before[1:])
    before = before[bounds]
    most = max(int(limits().floor_entries), 1)
    groups = []
    first = 0
    while first < k:
        last = min(max(int(np.searchsorted(before, before[first] + most, side="right")) - 1, first + 1), k)
        groups.append((first, last))
        first = last
    size = max(int(before[last] - before[first]) for first, last in groups) if groups else 0
    scratch = np.empty((4, size))
    workers = max(1, int(workers))
    pool = None
    if workers > 1:
        from concurrent.futures import ThreadPoolExecutor

        pool = ThreadPoolExecutor(workers)
    try:
        with kernels.threads(workers):
            for first, last in groups:
                mine = place[bounds[first]:bounds[last]]
                starts = bounds[first:last + 1] - bounds[first]
                n = int(before[last] - before[first])
                left_out, own, theirs, weighted = scratch[0, :n], scratch[1, :n], scratch[2, :n], scratch[3, :n]
                # the shards' rows of the sums without a copy: their offsets are a view
                rows = _Rows(sums.indptr[first:last + 1], sums.indices, sums.data, (last - first, sums.shape[1]))
                _assign.floor_terms(docs, mine, starts, rows, with_terms[first:last], background,
                                    score.mu_smoothing, score.l_smoothing, weights, score.b_smoothing, left_out,
                                    own, theirs, weighted)
                _logs(scratch[1:3, :n], pool, workers)
                _assign.floor_quantiles(docs, mine, starts, with_terms[first:last], weights, score.b_smoothing,
                                        FLOOR_LEVEL, left_out, own, theirs, weighted, out[first:last])
    finally:
        if pool is not None:
            pool.shutdown()


# A CSR matrix's rows as the kernels read them (their arrays and shape).
_Rows = collections.namedtuple("_Rows", "indptr indices data shape")


def _logs(rows, pool, workers):
    """The rows of ``rows`` replaced by their logarithms, in place, in pieces on ``workers`` threads
    (NumPy lets the lock go while it works); each piece is contiguous, as the arrays ``floor_of``
    takes the logarithms of are, and a value's logarithm does not depend on the piece it is in."""
    n = rows.shape[1]
    step = max(-(-n // workers), 1 << 16)
    pieces = [row[lo:lo + step] for row in rows for lo in range(0, n, step)]

    def log(piece):
        with np.errstate(divide="ignore", invalid="ignore"):
            np.log(piece, out=piece)

    if pool is None or len(pieces) < 2:
        for piece in pieces:
            log(piece)
    else:
        list(pool.map(log, pieces))


def _members(labels, k):
    order = np.argsort(labels, kind="stable")
    bounds = np.searchsorted(labels[order], np.arange(k + 1))
    return [order[bounds[s]:bounds[s + 1]] for s in range(k)]


def below(sims, labels, has_terms, floor):
    """Per shard: the documents with terms given, and those of them below their shard's floor."""
    labels = np.asarray(labels, np.int64)
    k = floor.size
    mine = labels[has_terms]
    under = mine[np.asarray(sims)[has_terms] < floor[mine]]
    return np.bincount(mine, minlength=k).astype(np.int64), np.bincount(under, minlength=k).astype(np.int64)


# Drift above this share (against FLOOR_LEVEL of a shard's own documents at the cut) says the
# documents added no longer fit the shards they went to.
RECUT_DRIFT = 0.15


def drift_report(floor, since, under, *, rows=None):
    """The drift of documents added: overall and per shard (those that received any), as a
    dict for summaries; None without floors."""
    if floor is None:
        return None
    since, under = np.asarray(since, np.int64), np.asarray(under, np.int64)
    total, low = int(since.sum()), int(under.sum())
    order = np.flatnonzero(since > 0)
    order = order[np.argsort(-(under[order] / since[order]), kind="stable")]
    per = [{"shard": int(s), "added": int(since[s]), "below_floor": int(under[s]),
            "share": float(under[s] / since[s])} for s in (order if rows is None else order[:rows])]
    share = low / total if total else 0.0
    return {"floor_level": FLOOR_LEVEL, "documents": total, "below_floor": low, "share": share,
            "recut_advised": bool(total and share > RECUT_DRIFT), "recut_above": RECUT_DRIFT, "per_shard": per}
