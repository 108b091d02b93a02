"""What a fit runs on: the columns (all, those the fitted documents use, or the most widely held),
and uniform samples of documents drawn without holding a permutation of all of them."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import scipy.sparse as sp

from .._limits import limits
from .kernels import kernel_csr
from .settings import Score


@dataclass
class Terms:
    """The columns a fit runs on: all (``columns`` None), only those its documents use (the
    same similarities, exactly: a term no fitted document holds adds nothing to any score), or a
    selection of the most widely held (``selected``: the similarity summed over those terms)."""

    columns: object = None
    selected: bool = False

    def narrow(self, docs, background, score):
        """``docs``, the background and the score on these columns only, values unchanged."""
        if self.columns is None:
            return docs, background, score
        cols = self.columns
        where = np.full(docs.shape[1], -1, np.int64)
        where[cols] = np.arange(cols.size)
        if cols.size < 2**31:
            where = where.astype(np.int32)
        new = where[docs.indices]
        keep = new >= 0
        if keep.all():
            indices, data, indptr = new, docs.data, docs.indptr
        else:
            row = np.repeat(np.arange(docs.shape[0]), np.diff(docs.indptr))[keep]
            indptr = np.concatenate([[0], np.cumsum(np.bincount(row, minlength=docs.shape[0]))])
            indices, data = new[keep], docs.data[keep]
        narrowed = kernel_csr(sp.csr_matrix((data, indices, indptr),
                                                         shape=(docs.shape[0], cols.size)))
        weights = None if score.weights is None else np.ascontiguousarray(score.weights[cols])
        return (narrowed, np.ascontiguousarray(background[cols]),
                Score(score.mu_smoothing, score.l_smoothing, weights, score.b_smoothing))

    def widen(self, centroids, n_features):
        """Centroids over these columns as centroids over all terms."""
        if self.columns is None:
            return centroids
        full = np.zeros((centroids.shape[0], n_features))
        full[:, self.columns] = centroids
        return full


def fit_terms(docs, k, n_features, select=False):
    """The columns of a fit of k clusters on ``docs``: the terms they use when that is at most
    half of all; with ``select``, when k x terms doubles exceed ``Limits.fit_centroid_bytes``, the most
    widely held of them (by the number of fitted documents holding the term, the lower column
    first among equals), as many as keep a copy of the centroids within the bound."""
    return terms_of(np.bincount(docs.indices, minlength=n_features), k, n_features, select)


def terms_of(doc_freq, k, n_features, select=False):
    """fit_terms from the fitted documents' document frequency of every term."""
    used = np.flatnonzero(doc_freq)
    most = max(1, limits().fit_centroid_bytes // (8 * max(k, 1)))
    if select and used.size > most:
        order = np.argsort(-doc_freq[used], kind="stable")[:most]
        return Terms(np.sort(used[order]), selected=True)
    if used.size <= n_features // 2:
        return Terms(used)
    return Terms()


def draw(rng, n, size):
    """``size`` distinct ordinals of range(n), chosen uniformly by ``rng``, sorted: those of
    ``rng.choice(n, size, replace=False)`` up to ``Limits.permute_up_to``; above, ordinals drawn in
    batches, each kept at its first draw, until there are ``size`` (held: the sample and a
    batch); more than half of them, as all but such a draw of the others."""
    n, size = int(n), int(size)
    if size > n:
        raise ValueError(f"cannot draw {size} of {n} without repeats")
    if n <= limits().permute_up_to:
        return np.sort(rng.choice(n, size=size, replace=False))
    if 2 * size > n:   # each draw then repeats one before more often than not
        keep = np.ones(n, bool)
        keep[draw(rng, n, n - size)] = False
        return np.flatnonzero(keep)
    chosen = np.zeros(0, np.int64)
    while chosen.size < size:
        need = size - chosen.size
        drawn = np.concatenate([chosen, rng.randint(0, n, size=need + need // 8 + 16, dtype=np.int64)])
        _, first = np.unique(drawn, return_index=True)
        chosen = drawn[np.sort(first)[:size]]   # the earlier draws first, as drawn
    return np.sort(chosen)
