"""Synthetic corpus for the benchmarks: documents of Zipf-distributed terms as a CSR count matrix."""

from __future__ import annotations

import numpy as np
import scipy.sparse as sp


def zipf_counts(ndocs: int = 100_000, nterms: int = 50_000, mean_tokens: float = 260.0,
                exponent: float = 1.07, seed: int = 0) -> sp.csr_matrix:
    """A count matrix (int64 data, int32 indices) whose term frequencies follow Zipf's law.

    Document lengths are log-normal around ``mean_tokens`` tokens; each token is a term drawn with
    probability proportional to ``1 / rank ** exponent``. Repeated tokens of a document add up, so
    a document stores each distinct term once. The defaults give about 15.9 million stored entries.
    """
    rng = np.random.default_rng(seed)
    sigma = 0.5
    lengths = rng.lognormal(np.log(mean_tokens) - sigma**2 / 2, sigma, ndocs).astype(np.int64) + 1
    weights = 1.0 / np.arange(1, nterms + 1, dtype=np.float64) ** exponent
    cumulative = np.cumsum(weights / weights.sum())
    # A random permutation keeps frequent terms from sitting in the first columns only.
    permutation = rng.permutation(nterms).astype(np.int32)
    rows = np.repeat(np.arange(ndocs, dtype=np.int32), lengths)
    terms = permutation[np.searchsorted(cumulative, rng.random(rows.size), side="right").clip(0, nterms - 1)]
    counts = sp.coo_matrix((np.ones(rows.size, dtype=np.int64), (rows, terms)), shape=(ndocs, nterms)).tocsr()
    counts.sum_duplicates()
    counts.indices = counts.indices.astype(np.int32)
    counts.indptr = counts.indptr.astype(np.int32)
    return counts


def background_model(weights: sp.csr_matrix, floor: float = 1e-9) -> np.ndarray:
    """The corpus-wide term distribution (mean of the weight rows), kept away from zero."""
    background = np.asarray(weights.mean(axis=0)).ravel() + floor
    return background / background.sum()
