"""The KL assignment written with NumPy/SciPy array operations: the alternative to the native kernel."""

from __future__ import annotations

import numpy as np
import scipy.sparse as sp


def assign_numpy(docs: sp.csr_matrix, centroids: np.ndarray, background: np.ndarray,
                 mu_smoothing: float = 0.1, l_smoothing: float = 0.1,
                 chunk_cells: int = 4_000_000) -> tuple[np.ndarray, np.ndarray]:
    """Best cluster and similarity of every document, in chunks of about ``chunk_cells`` scores.

    The score of a stored entry against a cluster is ``p_c * log(p_d / l_p_b) + p_d * log(p_c / l_p_b)``
    (0 where ``p_c`` is 0), with ``p_d = (1 - mu) * tf + mu * p_b`` and ``l_p_b = l * p_b``; a
    document's similarity is the sum over its entries. Ties go to the lowest cluster, as in the
    native kernel; the sums are formed in another order, so the last bits may differ.
    """
    ndocs = docs.shape[0]
    nclusters = centroids.shape[0]
    indptr = docs.indptr.astype(np.int64)
    assignments = np.full(ndocs, -1, dtype=np.int32)
    similarities = np.full(ndocs, -np.inf)
    if nclusters == 0:
        return assignments, similarities
    entries_per_chunk = max(1, chunk_cells // nclusters)
    start = 0
    while start < ndocs:
        # The longest run of whole documents that stays within the chunk (at least one document).
        stop = int(np.searchsorted(indptr, indptr[start] + entries_per_chunk, side="right")) - 1
        stop = min(max(stop, start + 1), ndocs)
        lo, hi = indptr[start], indptr[stop]
        terms = docs.indices[lo:hi]
        p_b = background[terms]
        l_p_b = l_smoothing * p_b
        p_d = (1.0 - mu_smoothing) * docs.data[lo:hi] + mu_smoothing * p_b
        p_c = centroids[:, terms]  # (nclusters, entries)
        with np.errstate(divide="ignore", invalid="ignore"):
            scores = np.log(p_c / l_p_b)
            scores *= p_d
            scores += p_c * np.log(p_d / l_p_b)
        scores[p_c == 0.0] = 0.0
        # Per-document sums; reduceat needs strictly increasing offsets, so empty rows keep 0.0.
        totals = np.zeros((nclusters, stop - start))
        nonempty = np.flatnonzero(indptr[start + 1:stop + 1] > indptr[start:stop])
        if nonempty.size:
            totals[:, nonempty] = np.add.reduceat(scores, indptr[start:stop][nonempty] - lo, axis=1)
        best = np.argmax(totals, axis=0)
        assignments[start:stop] = best
        similarities[start:stop] = totals[best, np.arange(stop - start)]
        start = stop
    return assignments, similarities
