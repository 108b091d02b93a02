"""THE assignment of documents to clusters outside the loop: rows of a collection a block at a
time, and against the clusters a block of them at a time (a document keeps the first best)."""

from __future__ import annotations

import numpy as np
import scipy.sparse as sp

from .. import _assign
from .._limits import limits
from .kernels import assign, assign_blocks, centroids_of, kernel_array, kernel_csr, progress_bar
from .settings import check_centroid_room


def assign_by_cluster_blocks(coll, rows, fitted, fitted_labels, k, background, metric, *,
                             progress=False, score=None):
    """Labels and similarities of the given rows against the means, over all terms, of the
    fitted documents' clusters. The means are made a block of clusters at a time and kept
    sparse. With the ``score`` the metric was made from, each block of documents is assigned
    against all of them at once, taken term by term (``_assign``): the same values as against
    the dense means, without them. Otherwise (and for the rare document with a term the
    background lacks) against one block of them made dense after another, so that no more than
    ``Limits.assign_block_bytes`` of dense centroids exist at once. The documents are read once.
    The same as one assignment against all of them: a document keeps the first best cluster."""
    per = max(1, limits().assign_block_bytes // (8 * max(coll.n_features, 1)))
    check_centroid_room(min(per, k), coll.n_features)
    fitted_labels = np.asarray(fitted_labels)
    parts = []
    for lo in range(0, k, per):
        hi = min(lo + per, k)
        members = np.flatnonzero((fitted_labels >= lo) & (fitted_labels < hi))
        part = np.ascontiguousarray(fitted_labels[members] - lo, dtype=np.int32)
        dense = centroids_of(kernel_csr(fitted[members]), part, hi - lo)
        parts.append((lo, sp.csr_matrix(dense)))   # the same values, without the zeros
        del dense
    labels = np.zeros(rows.size, np.int32)
    sims = np.zeros(rows.size)

    def dense_parts():
        return ((lo, np.ascontiguousarray(centroids.toarray())) for lo, centroids in parts)

    def against_parts(docs, a, z):
        labels[a:z], sims[a:z] = assign_blocks(docs, dense_parts(), background, metric)

    if score is None or not parts:
        _by_block(coll, rows, progress, against_parts)
        return labels, sims
    table = ByTerm(sp.vstack([centroids for _, centroids in parts], format="csr"))

    def against_all(docs, a, z):
        labels[a:z], sims[a:z] = table.assign(docs, background, score, lambda: dense_parts())

    _by_block(coll, rows, progress, against_all)
    return labels, sims


class ByTerm:
    """Centroids (a k-row CSR matrix of probabilities) taken term by term, against which
    documents are assigned all at once by ``_assign``: the labels and similarities of the
    kernels' assignment against them made dense, bit for bit, without them."""

    def __init__(self, centroids):
        t = sp.csc_matrix(centroids)
        t.sort_indices()
        self.k = int(centroids.shape[0])
        self.ptr = t.indptr.astype(np.int64)
        self.clusters = np.ascontiguousarray(t.indices, dtype=np.int32)
        self.values = np.ascontiguousarray(t.data, dtype=np.float64)

    @property
    def nbytes(self):
        return self.ptr.nbytes + self.clusters.nbytes + self.values.nbytes

    def assign(self, docs, background, score, dense_blocks):
        """Best cluster and similarity of every row of ``docs`` (term frequencies over all the
        centroids' terms) under ``score`` (Kld or Qkld); the rare document with a term the
        background lacks is scored against ``dense_blocks()`` (pairs of first cluster and dense
        centroids), as ``assign_blocks`` does."""
        docs = kernel_csr(docs)
        labels, sims = np.empty(docs.shape[0], np.int32), np.empty(docs.shape[0])
        weights = None if score.weights is None else kernel_array(score.weights)
        left = _assign.assign_by_term(docs, self.ptr, self.clusters, self.values, self.k, kernel_array(background),
                                      float(score.mu_smoothing), float(score.l_smoothing), weights,
                                      float(score.b_smoothing), labels, sims)
        if left:
            some = np.flatnonzero(labels == -2)
            labels[some], sims[some] = assign_blocks(docs[some], dense_blocks(), background, score.metric())
        return labels, sims


def _by_block(coll, rows, progress, assign_part):
    """``assign_part(docs, a, z)`` for the documents ``rows[a:z]`` of each block of a collection
    in turn (sorted positions), with a bar; a block read from disk is let go before the next is
    read (the callback's frame holds the documents, which are gone when it returns)."""
    bar = progress_bar(progress, rows.size, "assigning", "doc")
    try:
        for b in range(len(coll.blocks)):
            lo, hi = coll.starts[b], coll.starts[b + 1]
            a, z = np.searchsorted(rows, [lo, hi])
            if z == a:
                continue
            block = coll.blocks[b]
            docs = block if z - a == hi - lo else block[rows[a:z] - lo]
            del block
            assign_part(docs, a, z)
            del docs
            if bar is not None:
                bar.update(int(z - a))
    finally:
        if bar is not None:
            bar.close()


def assign_rows(coll, rows, centroids, background, metric, *, progress=False, similarities=True):
    """Labels and similarities (or None) of the given rows (sorted positions) of a collection
    here, block by block."""
    rows = np.asarray(rows, dtype=np.int64)
    labels = np.empty(rows.size, np.int32)
    sims = np.empty(rows.size, np.float64) if similarities else None

    def against_all(docs, a, z):
        got = assign(docs, centroids, background, metric)
        labels[a:z] = got[0]
        if similarities:
            sims[a:z] = got[1]

    _by_block(coll, rows, progress, against_all)
    return labels, sims
