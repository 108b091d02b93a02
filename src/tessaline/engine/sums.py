"""Sums over the clusters of a partition of documents, and what they say: the per-cluster sums
of term frequencies and counts (sparse products that add in the kernels' order), document-length
quantiles, and the terms that set a cluster apart from the background."""

from __future__ import annotations

import numpy as np
import scipy.sparse as sp

from .kernels import progress_bar

# The levels of the length quantiles a sharding keeps per shard.
LENGTH_QUANTILES = (0.0, 0.1, 0.25, 0.5, 0.75, 0.9, 1.0)


def product(A, B, workers=1):
    """A @ B for CSR matrices with sorted indices, in row pieces of A on ``workers`` threads
    (SciPy's product runs without the interpreter lock): each row is the same sum in the same
    order as in one product."""
    A = sp.csr_matrix(A)
    pieces = min(int(workers), A.shape[0])

    def piece(a):
        m = sp.csr_matrix(a @ B)
        m.sort_indices()
        return m

    if pieces <= 1 or A.nnz < 1 << 16:
        return piece(A)
    from concurrent.futures import ThreadPoolExecutor

    bounds = np.linspace(0, A.shape[0], 4 * pieces + 1).astype(np.int64)
    with ThreadPoolExecutor(pieces) as pool:
        parts = list(pool.map(lambda i: piece(A[bounds[i]:bounds[i + 1]]), range(len(bounds) - 1)))
    out = sp.vstack(parts, format="csr")
    out.has_sorted_indices = True   # each piece's rows are sorted
    return out


def shard_matrices(blocks, starts, assignment, k, totals=None, integer=True, workers=1):
    """Per shard, the sums of its documents' term frequencies, and with the documents'
    ``totals`` of their counts (term frequency x total, rounded for integer counts; else None),
    as k-row CSR matrices: a sparse product of each block with the shards' indicator matrix,
    which adds in the order of ``recompute_centroids`` within a block (documents in increasing
    order, entries in storage order); the blocks' products are added in block order."""
    tf_sums = counts = None
    for b, block in enumerate(blocks):
        lab = np.asarray(assignment[starts[b]:starts[b + 1]], np.int64)
        rows = lab.size
        S = sp.csr_matrix((np.ones(rows), lab, np.arange(rows + 1)), shape=(rows, k)).T.tocsr()
        part = product(S, block, workers)
        tf_sums = part if tf_sums is None else tf_sums + part
        if totals is not None:
            scale = np.repeat(totals[starts[b]:starts[b + 1]], np.diff(block.indptr))
            scaled = sp.csr_matrix((block.data * scale, block.indices, block.indptr), shape=block.shape)
            part = product(S, scaled, workers)
            del scaled, scale
            counts = part if counts is None else counts + part
        del part
    tf_sums = sp.csr_matrix(tf_sums)
    tf_sums.sort_indices()   # sorted already when the collection is one block
    if counts is not None:
        counts = sp.csr_matrix(counts)
        counts.sort_indices()
        if integer:
            counts.data = np.rint(counts.data)
    return tf_sums, counts


def _length_quantiles(totals, assignment, k):
    """Per shard, the quantiles LENGTH_QUANTILES of its documents' lengths (their summed counts
    or weights), linear interpolation as numpy.quantile does."""
    order = np.lexsort((totals, assignment))
    bounds = np.concatenate([[0], np.cumsum(np.bincount(assignment, minlength=k))])
    out = np.zeros((k, len(LENGTH_QUANTILES)))
    for s in range(k):
        values = totals[order[bounds[s]:bounds[s + 1]]]
        if values.size:
            out[s] = np.quantile(values, LENGTH_QUANTILES)
    return out


def _top_terms(tf_sums, background, n_top, feature_names, progress=False):
    """Per shard, its terms by ``p_s log(p_s / p_b)``, from the rows of its term-frequency sums."""
    k = tf_sums.shape[0]
    if n_top == 0 or k == 0:
        return [[] for _ in range(k)]
    top = []
    log_bg = np.log(background)
    bar = progress_bar(progress, k, "top terms", "shard")
    for s in range(k):
        a, z = tf_sums.indptr[s], tf_sums.indptr[s + 1]
        nz, values = tf_sums.indices[a:z], tf_sums.data[a:z]
        if bar is not None:
            bar.update(1)
        total = values.sum()
        terms = []
        if total > 0:
            p = values / total
            score = p * (np.log(p) - log_bg[nz])
            pick = _top(score, n_top)
            for j in pick:
                t = nz[j]
                terms.append((str(feature_names[t]) if feature_names is not None else int(t),
                              float(score[j])))
        top.append(terms)
    if bar is not None:
        bar.close()
    return top


def _top_set(score, n):
    """The positions of the n highest scores in increasing order of position: those of
    ``np.sort(_top(score, n))`` (equal scores at the n-th place: the lower positions), found by
    one partition, without sorting the scores."""
    size = score.size
    if n >= size:
        return np.arange(size)
    if n <= 0:
        return np.zeros(0, np.int64)
    if not np.isfinite(score).all():
        return np.sort(_top(score, n))
    nth = np.partition(score, size - n)[size - n]
    above = np.flatnonzero(score > nth)
    equal = np.flatnonzero(score == nth)[:n - above.size]
    return np.sort(np.concatenate([above, equal]))


def _top(score, n):
    """The positions of the n highest scores, highest first (equal scores: the lower position
    first), as a stable sort of all gives them: the scores at least the n-th highest (ties
    included) are sorted, not all."""
    if 0 < n and 4 * n < score.size and np.isfinite(score).all():
        nth = np.partition(score, score.size - n)[score.size - n]
        candidates = np.flatnonzero(score >= nth)
        return candidates[np.argsort(-score[candidates], kind="stable")][:n]
    return np.argsort(-score, kind="stable")[:n]

