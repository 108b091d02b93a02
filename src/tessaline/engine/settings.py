"""The clustering settings that the estimator, make_shards and their Dask versions share: checked
once against the parameter table, turned into the Qkld weights and the score; what a run gives."""

from __future__ import annotations

import warnings
from dataclasses import dataclass, field

import numpy as np
import scipy.sparse as sp

from .. import _params, vorbeck
from .kernels import kernel_array

SEEDINGS = ("bisect", "k-means++", "random")


def check_centroid_room(k, n_features):
    """Refuses a clustering whose dense centroids cannot be held: a run keeps about three arrays
    of k x n_features doubles (the centroids, the next ones, the assignment's table)."""
    _params.check_room(3 * 8 * k * n_features,
                       f"{k} clusters over {n_features} terms (dense centroids, three arrays of "
                       f"{k} x {n_features} doubles) need")


def warn_unconverged(runs, max_iter, *, stacklevel=2):
    """A ConvergenceWarning when a kept run stopped at ``max_iter`` with documents still
    moving."""
    late = [r for r in runs if r is not None and not r.converged and r.history]
    if not late:
        return
    from sklearn.exceptions import ConvergenceWarning

    moved = max(int(r.history[-1]["moved"]) for r in late)
    if len(runs) == 1:
        what = f"the clustering stopped at max_iter={max_iter} with {moved} documents still moving"
    else:
        what = (f"{len(late)} of {len(runs)} clusterings stopped at max_iter={max_iter} with up "
                f"to {moved} documents still moving")
    warnings.warn(f"{what}; raise max_iter (or tol) for a converged result", ConvergenceWarning,
                  stacklevel=stacklevel + 1)


@dataclass(frozen=True)
class Score:
    """The similarity's parameters, and the metric object of the kernels made from them."""

    mu_smoothing: float
    l_smoothing: float
    weights: object = None  # per-term Qkld weights, or None for Kld
    b_smoothing: float = 0.0

    def metric(self):
        if self.weights is None:
            return vorbeck.Kld(mu_smoothing=self.mu_smoothing, l_smoothing=self.l_smoothing)
        return vorbeck.Qkld(kernel_array(self.weights), mu_smoothing=self.mu_smoothing, l_smoothing=self.l_smoothing,
                            b_smoothing=self.b_smoothing)

    def seeding_terms(self, docs, background):
        """Two matrices shaped like ``docs`` that give the similarity of every row to sparse
        centroids by sparse products (see ``similarities``): ``F = w * log(p_d / (l p_b))`` and
        ``P = w * p_d``, with ``w`` the Qkld weight of the term (1 for Kld)."""
        terms = docs.indices
        # in place where it can be: these are the biggest arrays a seeding holds
        f = docs.data * (1.0 - self.mu_smoothing)
        p_d = background[terms]
        p_d *= self.mu_smoothing
        p_d += f
        np.take(background, terms, out=f, mode="clip")  # unbuffered; terms index background
        f *= self.l_smoothing
        with np.errstate(divide="ignore", invalid="ignore"):
            np.divide(p_d, f, out=f)
            np.log(f, out=f)
        if self.weights is not None:
            w = self.weights[terms] + self.b_smoothing
            f *= w
            p_d *= w
            del w
        shape = docs.shape
        F = sp.csr_matrix((np.nan_to_num(f, copy=False), terms, docs.indptr), shape=shape, copy=False)
        P = sp.csr_matrix((np.nan_to_num(p_d, copy=False), terms, docs.indptr), shape=shape, copy=False)
        return F, P

    def similarities(self, terms, centroids, background):
        """Similarity of every row to each of a few sparse centroids (CSR rows of term
        probabilities), as a dense (rows, centroids) array: the sum over shared terms of
        ``p_c F + P log(p_c / (l p_b))``, the kernels' score regrouped (equal to it up to rounding;
        used for seeding only)."""
        F, P = terms
        C = sp.csr_matrix(centroids)
        C.eliminate_zeros()
        G = C.copy()
        with np.errstate(divide="ignore", invalid="ignore"):
            G.data = np.nan_to_num(np.log(C.data / (self.l_smoothing * background[C.indices])))
        return np.asarray((F @ C.T + P @ G.T).todense())

    def self_similarity(self, docs, background, terms):
        """Similarity of every row to a centroid equal to the row itself: about the most a
        document can score, the yardstick of its dissimilarity to the centroids in seeding."""
        F, P = terms
        tf = docs.data
        with np.errstate(divide="ignore", invalid="ignore"):
            g = np.nan_to_num(np.log(tf / (self.l_smoothing * background[docs.indices])))
        score = tf * F.data + P.data * g
        rows = np.repeat(np.arange(docs.shape[0]), np.diff(docs.indptr))
        return np.bincount(rows, weights=score, minlength=docs.shape[0])


@dataclass(frozen=True)
class Settings:
    """The clustering settings that the estimator, make_shards and their Dask versions share:
    checked once against the parameter table, and turned into the Qkld weights and the score."""

    metric: str = "kld"
    query_term_weights: object = None
    mu_smoothing: float = 0.97
    l_smoothing: float = 0.8
    b_smoothing: float = 0.0
    init: object = "bisect"
    n_init: int = 1
    max_iter: int = 30
    tol: float = 0.001
    sample_size: object = None
    random_state: object = None
    n_threads: object = None
    verbose: int = 0

    def check(self):
        for name in ("metric", "mu_smoothing", "l_smoothing", "b_smoothing", "n_init", "max_iter",
                     "tol", "sample_size", "n_threads", "verbose"):
            _params.check(name, getattr(self, name))
        _params.check_random_state(self.random_state)
        if isinstance(self.init, str) and self.init not in SEEDINGS:
            raise ValueError(f"init must be 'bisect', 'k-means++', 'random' or an array of centroids, "
                             f"got {self.init!r}")
        return self

    def weights(self, n_features):
        """The Qkld weights, checked against the number of terms (None for Kld)."""
        if self.metric != "qkld":
            return None
        if self.query_term_weights is None:
            raise ValueError("metric='qkld' needs query_term_weights: one weight per feature")
        w = np.asarray(self.query_term_weights)
        if w.dtype.kind not in "iuf" or w.ndim != 1:
            raise ValueError("query_term_weights must be a 1-D array of numbers, one weight per feature")
        if w.shape[0] != n_features:
            raise ValueError(f"query_term_weights has {w.shape[0]} weights but X has {n_features} features")
        w = np.array(w, dtype=np.float64, order="C", copy=True)
        if not np.isfinite(w).all() or (w < 0).any():
            raise ValueError("query_term_weights must be finite and >= 0")
        return w

    def score(self, weights):
        return Score(float(self.mu_smoothing), float(self.l_smoothing), weights, float(self.b_smoothing))


@dataclass
class Run:
    """The outcome of one run: ``labels`` and ``similarities`` are those of the last assignment,
    made against ``centroids``."""

    labels: np.ndarray
    similarities: np.ndarray
    centroids: np.ndarray
    n_iter: int
    score: float
    history: list = field(default_factory=list)
    converged: bool = False
    state: object = None   # the backend's own record of the last assignment
