"""The shards' cohesion and separation, as summary.json keeps them: each shard's similarity of
(a sample of) its documents to it, and of its centroid to the nearest other shard's."""

from __future__ import annotations

import numpy as np
import scipy.sparse as sp

from .._limits import limits
from ..engine import quality

# The quantiles over the shards that are always given.
LEVELS = (0.0, 0.25, 0.5, 0.75, 1.0)


def shard_quality(rows_of, labels, tf_sums, with_terms, background, score, seed=0):
    """The quality block of a sharding: per shard, the mean and standard deviation of the
    similarity to it of a random sample of up to ``Limits.cohesion_sample`` of its documents
    (those without terms left out)
    (``rows_of(sorted positions)`` gives them as term frequencies, ``labels`` every document's
    shard, or None when the labels stayed on a cluster: no cohesion then), and the similarity of
    its centroid, taken as a document, to the nearest other shard's (see
    ``engine.quality.separation``). Values that do not exist are None (a shard without
    documents with terms, the separation of more than ``Limits.separation_clusters`` shards or
    of centroids of more than ``Limits.separation_entries`` stored entries);
    per-shard values are listed up to ``Limits.quality_per_shard`` shards, their quantiles over
    the shards always."""
    k = tf_sums.shape[0]
    with_terms = np.asarray(with_terms, np.float64)
    scale = np.divide(1.0, with_terms, out=np.zeros(k), where=with_terms > 0)
    centroids = sp.csr_matrix(sp.diags(scale) @ sp.csr_matrix(tf_sums, dtype=np.float64))
    lim = limits()
    out = {"documents_per_shard": lim.cohesion_sample if labels is not None else None}
    if labels is not None:
        mean, spread = _cohesion(rows_of, np.asarray(labels), centroids, background, score, k, seed,
                                 lim.cohesion_sample)
    else:
        mean = spread = np.full(k, np.nan)
    sep, nearest = quality.separation(centroids, background, score, populated=with_terms > 0)
    entries = sp.csr_matrix(tf_sums).count_nonzero()
    if k > lim.separation_clusters:
        out["separation_skipped"] = f"more than {lim.separation_clusters} shards"
    elif entries > lim.separation_entries:
        out["separation_skipped"] = f"the shards' centroids hold more than {lim.separation_entries} stored entries"
    else:
        out["separation_skipped"] = None
    for name, values in (("cohesion", mean), ("cohesion_spread", spread), ("separation", sep)):
        out[f"{name}_quantiles"] = _quantiles(values)
        out[name] = _plain(values) if k <= lim.quality_per_shard else None
    out["nearest_shard"] = [int(x) if x >= 0 else None for x in nearest] if k <= lim.quality_per_shard else None
    out["quantile_levels"] = list(LEVELS)
    return out


def _cohesion(rows_of, labels, centroids, background, score, k, seed, most):
    rng = np.random.default_rng([int(seed), 0xC0E])
    # each shard's documents in a random order: its first ``most`` are its sample
    order = np.lexsort((rng.random(labels.size), labels))
    bounds = np.searchsorted(labels[order], np.arange(k + 1))
    rank = np.arange(labels.size) - bounds[labels[order]]
    positions = np.sort(order[rank < most])
    if positions.size == 0:
        return np.full(k, np.nan), np.full(k, np.nan)
    docs = sp.csr_matrix(rows_of(positions))
    has_terms = np.diff(docs.indptr) > 0
    lab = labels[positions]
    sims = quality.own_similarities(docs, lab, centroids, background, score)
    return quality.cohesion(lab[has_terms], sims[has_terms], k)


def _quantiles(values):
    finite = values[np.isfinite(values)]
    return [float(q) for q in np.quantile(finite, LEVELS)] if finite.size else None


def _plain(values):
    return [float(v) if np.isfinite(v) else None for v in values]
