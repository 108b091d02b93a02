"""Topical benchmark corpus and the centroids of real clustering iterations.

Documents are drawn from a mixture of a Zipf background and one topic each; a topic is a Zipf
distribution over its own few hundred terms, so that clusters of a real iteration really differ
and most of their term probabilities are zero, as they are on text collections.
"""

from __future__ import annotations

import numpy as np
import scipy.sparse as sp


def topical_counts(ndocs: int = 100_000, nterms: int = 50_000, ntopics: int = 400, topic_terms: int = 400,
                   topic_share: float = 0.75, mean_tokens: float = 260.0, exponent: float = 1.07,
                   seed: int = 0) -> sp.csr_matrix:
    """A canonical count matrix (int64 data, int32 indices) of ``ndocs`` topical documents.

    Each document has one topic; each token comes from the topic with probability ``topic_share``
    and from the collection's Zipf background otherwise. A topic's terms are drawn without
    replacement with probabilities growing with the square root of their background weight (topic
    words are mostly of middle frequency) and weighted by a Zipf law of their own.
    """
    rng = np.random.default_rng(seed)
    sigma = 0.5
    lengths = rng.lognormal(np.log(mean_tokens) - sigma**2 / 2, sigma, ndocs).astype(np.int64) + 1
    permutation = rng.permutation(nterms).astype(np.int32)
    ranks = np.arange(1, nterms + 1, dtype=np.float64)
    background = 1.0 / ranks**exponent
    background /= background.sum()
    cumulative = np.cumsum(background)
    pick = np.sqrt(background) / np.sqrt(background).sum()
    terms_of_topic = np.stack([rng.choice(nterms, topic_terms, replace=False, p=pick) for _ in range(ntopics)])
    within = 1.0 / np.arange(1, topic_terms + 1, dtype=np.float64) ** 0.9
    within_cumulative = np.cumsum(within / within.sum())

    topics = rng.integers(0, ntopics, ndocs)
    rows = np.repeat(np.arange(ndocs, dtype=np.int32), lengths)
    from_topic = rng.random(rows.size) < topic_share
    ranked = np.searchsorted(cumulative, rng.random(rows.size), side="right").clip(0, nterms - 1)
    position = np.searchsorted(within_cumulative, rng.random(rows.size), side="right").clip(0, topic_terms - 1)
    ranked[from_topic] = terms_of_topic[topics[rows[from_topic]], position[from_topic]]
    terms = permutation[ranked]
    counts = sp.coo_matrix((np.ones(rows.size, dtype=np.int64), (rows, terms)), shape=(ndocs, nterms)).tocsr()
    counts.sum_duplicates()
    counts.indices = counts.indices.astype(np.int32)
    counts.indptr = counts.indptr.astype(np.int32)
    return counts


def iterated_centroids(vorbeck, docs: sp.csr_matrix, background: np.ndarray, metric, nclusters: int,
                       iterations: int = 8, seed: int = 0) -> np.ndarray:
    """Centroids after ``iterations`` rounds of assign, fill_empty_clusters and recompute_centroids.

    The start is ``nclusters`` distinct documents taken at random as centroids (documents with
    terms only), the way a random seeding starts a real run.
    """
    rng = np.random.default_rng(seed)
    nonempty = np.flatnonzero(np.diff(docs.indptr) > 0)
    seeds = rng.choice(nonempty, nclusters, replace=False)
    centroids = np.ascontiguousarray(docs[seeds].toarray())
    for _ in range(iterations):
        assignments, similarities = vorbeck.assign_documents_to_clusters(docs, centroids, background, metric)
        vorbeck.fill_empty_clusters(assignments, similarities, nclusters)
        centroids = vorbeck.recompute_centroids(docs, assignments, nclusters)
    return centroids


def pair_density(docs: sp.csr_matrix, centroids: np.ndarray) -> tuple[float, float]:
    """The share of non-zero centroid entries, and the share of (stored entry, cluster) pairs whose
    centroid probability is not zero (each centroid entry weighted by the stored entries of its term)."""
    nonzero_per_term = np.count_nonzero(centroids, axis=0).astype(np.float64)
    entries_per_term = np.bincount(docs.indices, minlength=docs.shape[1]).astype(np.float64)
    k = max(centroids.shape[0], 1)
    entry = float(nonzero_per_term.sum() / max(centroids.size, 1))
    pairs = float((nonzero_per_term * entries_per_term).sum() / max(entries_per_term.sum() * k, 1))
    return entry, pairs
