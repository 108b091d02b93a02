"""How good a clustering is without labels: each cluster's cohesion (its members' similarity to
it) and separation (its centroid's similarity to the nearest other), and the likelihood of
documents under the clusters' smoothed term distributions."""

from __future__ import annotations

import numpy as np
import scipy.sparse as sp

from .._limits import limits

# Doubles held at once by a block of the K x K similarities, or of the documents x K
# log-likelihoods.
BLOCK_DOUBLES = 1 << 22


def cohesion(labels, similarities, k):
    """The mean and the standard deviation (over the members, ddof=0) of the similarities of
    each cluster's documents to it, from the labels and similarities of the documents with
    terms; NaN for a cluster without members. Non-finite similarities are left out."""
    labels = np.asarray(labels, dtype=np.int64)
    sims = np.asarray(similarities, dtype=np.float64)
    keep = np.isfinite(sims) & (labels >= 0) & (labels < k)
    labels, sims = labels[keep], sims[keep]
    n = np.bincount(labels, minlength=k).astype(np.float64)
    total = np.bincount(labels, weights=sims, minlength=k)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = np.where(n > 0, total / n, np.nan)
        # two passes: the squares of the deviations, not the difference of two large sums
        dev = sims - mean[labels]
        var = np.bincount(labels, weights=dev * dev, minlength=k) / n
    return mean, np.where(n > 0, np.sqrt(var), np.nan)


def separation(centroids, background, score, populated=None):
    """Each centroid's similarity to its nearest other centroid, and which that is.

    The centroid's term distribution is taken as a document (its term frequencies) and scored
    against every other centroid by the clustering's similarity (``score``: Kld or Qkld, with
    its smoothing); the highest score is the separation (higher: closer, less separated), the
    cluster giving it the nearest. Clusters that are not ``populated`` (a boolean per cluster;
    default: those with a non-zero centroid) are neither scored nor candidates: their value is
    NaN and their nearest -1, as for every cluster when there is no other populated one or more
    than ``Limits.separation_clusters`` clusters or centroids of more than ``Limits.separation_entries``
    stored entries. Rows are scored a block at a time (the K x K table is never
    held), by sparse products over the terms the two centroids share."""
    C = sp.csr_matrix(centroids, dtype=np.float64)
    C.eliminate_zeros()
    k = C.shape[0]
    if populated is None:
        populated = np.diff(C.indptr) > 0
    populated = np.asarray(populated, bool) & (np.diff(C.indptr) > 0)
    sep = np.full(k, np.nan)
    nearest = np.full(k, -1, np.int64)
    alive = np.flatnonzero(populated)
    if alive.size < 2 or k > limits().separation_clusters or C.nnz > limits().separation_entries:
        return sep, nearest
    docs = C[alive]
    targets = C[alive]
    step = max(1, BLOCK_DOUBLES // alive.size)
    for lo in range(0, alive.size, step):
        hi = min(lo + step, alive.size)
        block = docs[lo:hi]
        sims = score.similarities(score.seeding_terms(block, background), targets, background)
        sims[np.arange(hi - lo), np.arange(lo, hi)] = -np.inf   # itself is no neighbour
        best = np.argmax(sims, axis=1)
        sep[alive[lo:hi]] = sims[np.arange(hi - lo), best]
        nearest[alive[lo:hi]] = alive[best]
    return sep, nearest


def smoothed_log_terms(centroids, background, smoothing):
    """The clusters' smoothed term distributions ``q_c = (1 - mu) p_c + mu p_b`` in log form:
    ``log q_c(t) = log(mu p_b(t)) + log1p((1 - mu) p_c(t) / (mu p_b(t)))``, as the per-term
    base (dense) and the per-cluster excess (sparse: non-zero only where the cluster holds the
    term). ``mu`` = 0 leaves ``q_c = p_c``: the base is -inf and the excess ``log p_c - base``
    is kept apart as None (see ``log_likelihoods``)."""
    C = sp.csr_matrix(centroids, dtype=np.float64)
    C.eliminate_zeros()
    mu = float(smoothing)
    if mu <= 0.0:
        return None, C
    base = np.log(mu * background)
    excess = C.copy()
    excess.data = np.log1p((1.0 - mu) * C.data / (mu * background[C.indices]))
    return base, excess


def log_likelihoods(counts, base, excess):
    """Log-likelihood of every document (rows of counts, CSR) under every cluster: a dense
    (documents, clusters) array, ``sum_t n_dt log q_c(t)``. Without a base (``mu`` = 0), a
    document holding a term that a cluster lacks has -inf under it."""
    if base is not None:
        out = np.asarray((counts @ excess.T).todense())
        out += (counts @ base)[:, None]
        return out
    C = excess
    logc = C.copy()
    logc.data = np.log(C.data)
    out = np.asarray((counts @ logc.T).todense())
    # the count of each document's tokens that each cluster holds: short of the whole, -inf
    held = C.copy()
    held.data = np.ones_like(held.data)
    covered = np.asarray((counts @ held.T).todense())
    total = np.asarray(counts.sum(axis=1)).reshape(-1, 1)
    out[covered < total * (1 - 1e-12)] = -np.inf
    return out


def heldout_log_likelihood(counts, centroids, background, smoothing, *, method="best", weights=None,
                           labels=None):
    """The mean per-token log-likelihood of the documents ``counts`` (CSR of non-negative
    counts or weights; documents without terms add nothing) under clusters of term
    distributions ``centroids`` smoothed towards ``background`` by ``smoothing``.

    ``method``: "best", each document under the cluster that gives it the highest likelihood;
    "assigned", each under its cluster in ``labels`` (the clustering's own assignment, by
    similarity); "mixture", each under the mixture of the clusters with ``weights`` (the
    clusters' shares of the fitted documents): ``log sum_c w_c prod_t q_c(t)^n_dt``. Returns
    (mean per token, tokens counted)."""
    base, excess = smoothed_log_terms(centroids, background, smoothing)
    k = excess.shape[0]
    if method == "mixture":
        w = np.asarray(weights, dtype=np.float64)
        with np.errstate(divide="ignore"):
            log_w = np.log(w / w.sum())
    rows = counts.shape[0]
    step = max(1, BLOCK_DOUBLES // max(k, 1))
    total = 0.0
    for lo in range(0, rows, step):
        block = counts[lo:min(lo + step, rows)]
        if block.nnz == 0:
            continue
        ll = log_likelihoods(block, base, excess)
        if method == "mixture":
            ll += log_w[None, :]
            top = ll.max(axis=1)
            safe = np.where(np.isfinite(top), top, 0.0)
            with np.errstate(divide="ignore", invalid="ignore"):
                per_doc = safe + np.log(np.exp(ll - safe[:, None]).sum(axis=1))
        elif method == "assigned":
            per_doc = ll[np.arange(ll.shape[0]), np.asarray(labels[lo:lo + ll.shape[0]], np.int64)]
        else:
            per_doc = ll.max(axis=1)
        lengths = np.diff(block.indptr)
        total += float(per_doc[lengths > 0].sum())
    tokens = float(counts.data.sum())
    return (total / tokens if tokens > 0 else float("nan")), tokens


def own_similarities(docs, labels, centroids, background, score):
    """Similarity of every row of ``docs`` (term frequencies, CSR) to one centroid each, row
    ``labels[i]`` of ``centroids`` (sparse CSR rows of term probabilities): the kernels' score
    regrouped as in ``Score.similarities`` (equal up to rounding), looked up term by term in the
    centroids' non-zeros, so that no dense row of any centroid is made."""
    C = sp.csr_matrix(centroids, dtype=np.float64)
    C.sort_indices()
    n_terms = np.int64(C.shape[1])
    keys = np.repeat(np.arange(C.shape[0], dtype=np.int64), np.diff(C.indptr)) * n_terms + C.indices
    F, P = score.seeding_terms(docs, background)
    rows = np.repeat(np.arange(docs.shape[0]), np.diff(docs.indptr))
    want = np.asarray(labels, np.int64)[rows] * n_terms + docs.indices
    at = np.searchsorted(keys, want)
    at[at == keys.size] = 0
    found = keys.size > 0
    hit = (keys[at] == want) if found else np.zeros(want.size, bool)
    p_c = np.where(hit, C.data[at] if found else 0.0, 0.0)
    with np.errstate(divide="ignore", invalid="ignore"):
        g = np.where(hit, np.log(p_c / (score.l_smoothing * background[docs.indices])), 0.0)
    per_entry = p_c * F.data + P.data * g
    return np.bincount(rows, weights=per_entry, minlength=docs.shape[0])
