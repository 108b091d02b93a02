"""The number of clusters chosen without labels: fits on a training split for each candidate K,
scored by the held-out documents' log-likelihood."""

from __future__ import annotations

import numbers
from dataclasses import dataclass

import numpy as np
from sklearn.utils import check_random_state

from . import _matrix, _params
from .cluster import KLDKMeans
from .engine import kernels

# How the held-out documents are scored, and their smoothing: measured on the corpora of
# bench/quality.py --select-k (one choice for all), where the knee of the curve at mu = 0.5
# came nearest the labels' count; at the estimator's own mu_smoothing (0.97) the curve rises
# almost evenly in log K and no rule found the count.
DEFAULT_METHOD = "mixture"
DEFAULT_SMOOTHING = 0.5
RULES = ("elbow", "tolerance")
METHODS = ("best", "assigned", "mixture")


@dataclass
class KSelection:
    """What :func:`select_n_clusters` found.

    Attributes
    ----------
    n_clusters : int
        The chosen K (by ``rule``).
    best_n_clusters : int
        The candidate of the highest score.
    candidates : ndarray of shape (n_candidates,)
        The candidate counts, increasing.
    scores : ndarray of shape (n_candidates,)
        Their held-out mean per-token log-likelihoods.
    n_train, n_test : int
        Documents fitted on and scored.
    rule, method, smoothing, tolerance :
        As given.
    """

    n_clusters: int
    best_n_clusters: int
    candidates: np.ndarray
    scores: np.ndarray
    n_train: int
    n_test: int
    rule: str
    method: str
    smoothing: object
    tolerance: float


def pick(candidates, scores, tolerance):
    """The smallest candidate whose score reaches ``best - tolerance * (best - lowest)``, and the
    candidate of the best score (the first among equals). Non-finite scores never qualify."""
    scores = np.asarray(scores, dtype=np.float64)
    finite = np.isfinite(scores)
    if not finite.any():
        raise ValueError("no candidate has a finite held-out log-likelihood")
    best = int(np.argmax(np.where(finite, scores, -np.inf)))
    low = float(scores[finite].min())
    bar = scores[best] - tolerance * (scores[best] - low)
    first = int(np.flatnonzero(finite & (scores >= bar))[0])
    return int(candidates[first]), int(candidates[best])


def elbow(candidates, scores):
    """The knee of the curve: with log K and the score each scaled to [0, 1] between the
    smallest candidate and the best, the candidate farthest above the chord joining them (the
    smallest among equals); the best when none lies above it (the smallest candidate when it is
    the best). Non-finite scores are left out."""
    ks = np.asarray(candidates)
    scores = np.asarray(scores, dtype=np.float64)
    finite = np.flatnonzero(np.isfinite(scores))
    if finite.size == 0:
        raise ValueError("no candidate has a finite held-out log-likelihood")
    ks, y = ks[finite], scores[finite]
    top = int(np.argmax(y))
    if top == 0:
        return int(ks[0])
    x = np.log(ks.astype(np.float64))
    x = (x - x[0]) / (x[top] - x[0])
    y = (y - y[0]) / (y[top] - y[0])
    above = (y - x)[:top + 1]
    at = int(np.argmax(above))
    # no candidate above the line: the curve rises at least as fast as log K up to the best
    return int(ks[at if above[at] > 0 else top])


def _checked_candidates(n_clusters):
    if isinstance(n_clusters, (numbers.Integral, str)) or not np.iterable(n_clusters):
        raise TypeError("n_clusters must be a sequence of candidate cluster counts, e.g. [2, 5, 10, 20]")
    ks = [_params.check("n_clusters", k) for k in n_clusters]
    if not ks:
        raise ValueError("n_clusters must hold at least one candidate cluster count")
    return np.unique(np.asarray(ks, dtype=np.int64))


def select_n_clusters(X, n_clusters, *, test_size=0.2, rule="elbow", tolerance=0.0, method=DEFAULT_METHOD,
                      smoothing=DEFAULT_SMOOTHING, random_state=None, progress=False, **params):
    """Choose the number of clusters by the held-out log-likelihood.

    The documents are split at random into a training and a test part; a
    :class:`~tessaline.KLDKMeans` is fitted on the training part for every candidate K, and the
    test part is scored by :meth:`KLDKMeans.heldout_log_likelihood`. On text the likelihood
    rises steeply while more clusters separate real topics and more slowly after, without a
    peak in any range that was measured: the default rule takes the knee of the curve.

    Parameters
    ----------
    X : sparse matrix or array-like of shape (n_samples, n_features)
        Term counts (or weights), checked as ``KLDKMeans.fit`` checks them.
    n_clusters : sequence of int
        The candidate counts (at least 1 each; order and repeats do not matter); each must be at
        most the training documents with terms. The knee depends on the range: span it widely
        (for example 2 to 128, about 1.4x apart).
    test_size : float in (0, 1), default=0.2
        Share of the documents held out for scoring.
    rule : {"elbow", "tolerance"}, default="elbow"
        "elbow": with log K and the score each scaled to [0, 1] from the smallest candidate to
        the best, the candidate farthest above the straight line between them (the best when
        none is above it). "tolerance": the
        smallest candidate whose score is within ``tolerance`` times the rise from the lowest
        score to the highest (``tolerance=0``: the highest score).
    tolerance : float in [0, 1], default=0.0
        For ``rule="tolerance"``.
    method : {"mixture", "best", "assigned"}, default="mixture"
        How a held-out document is scored (see :meth:`KLDKMeans.heldout_log_likelihood`).
    smoothing : float in [0, 1] or None, default=0.5
        The likelihood's smoothing ``mu``; None takes each fit's ``mu_smoothing``. The default
        was measured (``bench/quality.py --select-k``): at the estimator's 0.97 the curve rises
        almost evenly in log K and no rule found the labels' count.
    random_state : int, RandomState instance or None, default=None
        Seeds the split and every fit.
    progress : bool, default=False
        A progress bar on stderr over the candidates.
    **params
        Other parameters of every :class:`~tessaline.KLDKMeans` (``n_threads``, ``init``, ...).

    Returns
    -------
    KSelection
    """
    ks = _checked_candidates(n_clusters)
    if rule not in RULES:
        raise ValueError(f"rule must be 'elbow' or 'tolerance', got {rule!r}")
    if method not in METHODS:
        raise ValueError(f"method must be 'mixture', 'best' or 'assigned', got {method!r}")
    if isinstance(test_size, bool) or not isinstance(test_size, numbers.Real) or not 0 < test_size < 1:
        raise ValueError(f"test_size must be a number in (0, 1), got {test_size!r}")
    if isinstance(tolerance, bool) or not isinstance(tolerance, numbers.Real) or not 0 <= tolerance <= 1:
        raise ValueError(f"tolerance must be a number in [0, 1], got {tolerance!r}")
    if smoothing is not None:
        _params.check("mu_smoothing", smoothing, where="smoothing")
    if "n_clusters" in params:
        raise TypeError("the candidates are given as n_clusters; no other n_clusters can be passed")
    _params.check_random_state(random_state)
    X = _matrix.checked_csr(X, "the data passed to select_n_clusters")
    n = X.shape[0]
    n_test = int(round(test_size * n))
    if n_test < 1 or n - n_test < 1:
        raise ValueError(f"test_size={test_size} leaves no documents to {'score' if n_test < 1 else 'fit'} "
                         f"of the {n}")
    rng = check_random_state(random_state)
    order = rng.permutation(n)
    test, train = np.sort(order[:n_test]), np.sort(order[n_test:])
    X_train, X_test = X[train], X[test]
    seed = random_state if random_state is None or isinstance(random_state, numbers.Integral) else rng
    scores = np.empty(ks.size)
    bar = kernels.progress_bar(progress, int(ks.size), "choosing K", "fit")
    try:
        for i, k in enumerate(ks):
            est = KLDKMeans(n_clusters=int(k), random_state=seed, **params).fit(X_train)
            scores[i] = est.heldout_log_likelihood(X_test, method=method, smoothing=smoothing)
            if bar is not None:
                bar.update(1)
    finally:
        if bar is not None:
            bar.close()
    chosen, best = pick(ks, scores, float(tolerance))
    if rule == "elbow":
        chosen = elbow(ks, scores)
    return KSelection(n_clusters=chosen, best_n_clusters=best, candidates=ks, scores=scores, n_train=int(train.size),
                      n_test=int(test.size), rule=rule, method=method, smoothing=smoothing,
                      tolerance=float(tolerance))
