"""KLDKMeans: k-means over term distributions with the KL-divergence similarity of the
native kernels, in scikit-learn's estimator conventions."""

from __future__ import annotations

import contextlib
import dataclasses
import threading
import time
import warnings

import numpy as np
import scipy.sparse as sp
from sklearn.base import BaseEstimator, ClusterMixin
from sklearn.utils import check_random_state
from sklearn.utils.validation import check_is_fitted, validate_data

from . import _matrix, _params
from ._limits import limits
from .engine import assign, backends, collection, kernels, quality
from .engine.loop import Job
from .engine.settings import Settings, warn_unconverged

# ids of the estimators being fitted now: a second fit of the same object from another thread
# would mix the fitted attributes of both
_busy: set = set()
_busy_lock = threading.Lock()


@contextlib.contextmanager
def _fitting(est):
    key = id(est)
    with _busy_lock:
        if key in _busy:
            raise RuntimeError(f"this {type(est).__name__} is already being fitted in another thread; "
                               f"fit one object per thread (sklearn.base.clone makes a copy)")
        _busy.add(key)
    try:
        yield
    finally:
        with _busy_lock:
            _busy.discard(key)


class KLDKMeans(ClusterMixin, BaseEstimator):
    """K-means clustering of documents by the smoothed KL-divergence similarity.

    Documents are rows of term counts or weights; each is turned into term frequencies (the row
    divided by its sum). A cluster is the mean term distribution of its documents, and a
    document's similarity to a cluster is the sum over the document's terms of

        p_c * log(p_d / (l * p_b)) + p_d * log(p_c / (l * p_b)),
        p_d = (1 - mu) * tf + mu * p_b,

    where ``tf`` is the document's frequency of the term, ``p_c`` the cluster's probability of
    it, ``p_b`` its probability in the whole collection (the background model), ``mu`` is
    ``mu_smoothing`` and ``l`` is ``l_smoothing``; terms the cluster lacks (``p_c`` = 0) add
    nothing. Higher is more similar. With ``metric="qkld"`` each term's score is multiplied by
    ``query_term_weights[term] + b_smoothing``.

    Each iteration assigns every document to its most similar cluster, gives every cluster left
    empty the least similar document of a cluster that can spare one, and recomputes the means,
    until at most a fraction ``tol`` of the documents change cluster.

    Parameters
    ----------
    n_clusters : int, default=8
        Number of clusters.
    metric : {"kld", "qkld"}, default="kld"
        The similarity; "qkld" needs ``query_term_weights``.
    query_term_weights : array-like of shape (n_features,), default=None
        One non-negative weight per term, for ``metric="qkld"``.
    mu_smoothing : float, default=0.97
        Share of the background probability in the smoothed document weight ``p_d``, in [0, 1].
    l_smoothing : float, default=0.8
        Factor of the background probability in both denominators, at least 1e-10 (below that
        ``l * p_b`` underflows for rare terms and similarities stop being finite). The defaults of the two
        were chosen by measurement on 20 Newsgroups and Reuters R8/R52 (``bench/tune.py``); the
        native ``Kld`` keeps its own defaults of 0.1.
    b_smoothing : float, default=0.0
        Offset added to every query term weight, >= 0 (``metric="qkld"`` only).
    init : {"bisect", "random", "k-means++"} or array of shape (n_clusters, n_features), default="bisect"
        "bisect" starts from all documents in one cluster and splits one cluster in two at a
        time, each by the best of a few two-cluster runs, the split that raises the total
        similarity most first, until there are ``n_clusters``; the run then starts from their
        means. It costs more than a draw, and measured clearly better on every corpus of
        ``bench/quality.py`` (docs/python.md, "Seeding"). "random" chooses ``n_clusters`` distinct
        documents uniformly; "k-means++" chooses documents one after another, preferring
        documents dissimilar to those chosen so far; an array gives the first centroids (rows of
        non-negative term probabilities), with one run whatever ``n_init`` says.
    n_init : int, default=1
        Number of runs from different seeds; the run with the highest total similarity is kept.
    max_iter : int, default=30
        Maximum number of iterations of a run. A run that reaches it with more than ``tol`` of
        its documents still moving warns with :class:`sklearn.exceptions.ConvergenceWarning`.
    tol : float, default=0.001
        A run has converged when at most this fraction of its documents changed cluster, or
        when its labels return to those of two iterations before (documents swapping back and
        forth).
    sample_size : int, default=None
        Fit on a random sample of this many documents, then assign every document to the fitted
        clusters: how large collections are clustered. None fits on all documents, except that a
        collection of 2**31 stored entries or more is always fitted on a sample that the kernels
        can take in one piece.
    random_state : int in [0, 2**32 - 1], RandomState instance or None, default=None
        Seeds the choice of documents (seeding and sample). With a fixed seed, the result is the
        same for any number of threads.
    verbose : int, default=0
        Print one line per iteration (documents moved, mean similarity, seconds).
    n_threads : int, default=None
        Threads of the kernels (OpenMP), applied with threadpoolctl; a number above the cores
        this process may use is lowered to that. None uses the OpenMP default (all cores, or
        OMP_NUM_THREADS); under the limit, every kernel loop takes as
        many threads as its work pays for, down to one for small calls.
    callback : callable, default=None
        Called after every iteration with a dict: iteration, moved, mean_similarity, seconds.
    progress : bool, default=False
        Show a progress bar on stderr (when it is a terminal) for the iterations and for the
        assignment of a large collection.

    Attributes
    ----------
    labels_ : ndarray of shape (n_samples,)
        Cluster of every document.
    cluster_centers_ : ndarray of shape (n_clusters, n_features)
        Term distribution of every cluster: the mean of the term frequencies of the documents
        (of the fitted sample) last assigned to it.
    background_ : ndarray of shape (n_features,)
        Term distribution of the fitted collection (its total counts or weights per term,
        normalised). A term that never occurs gets half the mass of the rarest term that does.
    similarities_ : ndarray of shape (n_samples,)
        Similarity of every document to its cluster.
    cohesion_ : ndarray of shape (n_clusters,)
        Mean similarity of each cluster's documents (with terms) to it, from the last
        assignment (``similarities_``); NaN for a cluster without documents.
    cohesion_spread_ : ndarray of shape (n_clusters,)
        Standard deviation (ddof=0) of those similarities; NaN for a cluster without documents.
    separation_ : ndarray of shape (n_clusters,)
        Similarity of each cluster's centroid to the nearest other centroid: the centroid's
        term distribution taken as a document (its term frequencies) and scored against every
        other centroid by the same similarity (metric and smoothing). Higher means closer (less
        separated); compare it with ``cohesion_`` only loosely, as a centroid holds more terms
        than a document. NaN for a cluster without documents, when no other cluster has any,
        and for every cluster above 2,000 clusters (the K x K scores are not computed).
    nearest_cluster_ : ndarray of shape (n_clusters,)
        The cluster giving ``separation_``; -1 where that is NaN.
    n_iter_ : int
        Iterations of the kept run.
    n_features_in_ : int
        Number of terms seen in fit.
    history_ : list of dict
        Per iteration of the kept run: iteration, moved, mean_similarity, seconds.
    total_similarity_ : float
        Total similarity of the documents to their clusters (higher is better).
    inertia_ : float
        The same number as ``total_similarity_``, under the name scikit-learn's k-means uses.
        Unlike scikit-learn's inertia (a sum of squared distances, lower is better) it is a
        similarity: **higher is better**, and it is not comparable across ``n_clusters`` or
        smoothing values (see :meth:`score`).

    Notes
    -----
    Integer data are counts and float data weights; either way a document's term frequencies
    are its row divided by the row's sum. Any sparse format or a dense array is accepted and
    converted to canonical CSR (sorted indices, duplicates summed); its structure is checked
    first (offsets, index ranges, array lengths), and a malformed matrix, negative or non-finite
    values, or weights whose total overflows are refused with a ``ValueError`` naming the place.
    A document with no terms carries no evidence: it takes no part in fitting the clusters (it
    would pull a mean towards zero) and is labelled with the largest cluster, with similarity
    0.0.

    One estimator object is fitted by one thread at a time: a second ``fit`` of the same object
    while one runs raises ``RuntimeError`` (clone it for each thread), as the fitted attributes of
    the two would mix.
    """

    def __init__(self, n_clusters=8, *, metric="kld", query_term_weights=None, mu_smoothing=0.97,
                 l_smoothing=0.8, b_smoothing=0.0, init="bisect", n_init=1, max_iter=30,
                 tol=0.001, sample_size=None, random_state=None, verbose=0, n_threads=None,
                 callback=None, progress=False):
        self.n_clusters = n_clusters
        self.metric = metric
        self.query_term_weights = query_term_weights
        self.mu_smoothing = mu_smoothing
        self.l_smoothing = l_smoothing
        self.b_smoothing = b_smoothing
        self.init = init
        self.n_init = n_init
        self.max_iter = max_iter
        self.tol = tol
        self.sample_size = sample_size
        self.random_state = random_state
        self.verbose = verbose
        self.n_threads = n_threads
        self.callback = callback
        self.progress = progress

    # -- parameters -------------------------------------------------------------------------
    def _settings(self):
        names = [f.name for f in dataclasses.fields(Settings)]
        return Settings(**{name: getattr(self, name) for name in names})

    def _check_params(self):
        k = _params.check("n_clusters", self.n_clusters)
        self._settings().check()
        if self.callback is not None and not callable(self.callback):
            raise TypeError(f"callback must be callable, not {type(self.callback).__name__}")
        return k

    def _threads(self):
        return kernels.threads(self.n_threads)

    def _weights(self, n_features):
        return self._settings().weights(n_features)

    def _score(self, weights):
        return self._settings().score(weights)

    def _check_init(self, k, n_features):
        if isinstance(self.init, str):
            return self.init
        a = np.asarray(self.init)
        if a.dtype.kind not in "iuf" or a.shape != (k, n_features):
            raise ValueError(f"init must have shape (n_clusters, n_features) = ({k}, {n_features}), "
                             f"got {getattr(a, 'shape', None)}")
        a = np.ascontiguousarray(a, dtype=np.float64)
        if not np.isfinite(a).all() or (a < 0).any():
            raise ValueError("init centroids must be finite and >= 0")
        return a

    # -- fitting ----------------------------------------------------------------------------
    def fit(self, X, y=None):
        """Cluster the documents of X (rows of term counts or weights).

        Parameters
        ----------
        X : sparse matrix or array-like of shape (n_samples, n_features)
        y : ignored

        Returns
        -------
        self
        """
        k = self._check_params()
        with _fitting(self):
            start = time.perf_counter()
            X = _matrix.checked_csr(X, f"the data passed to {type(self).__name__}")
            X = validate_data(self, X, accept_sparse="csr", accept_large_sparse=True, dtype="numeric",
                              reset=True)
            coll = collection.prepare(X, block_entries=limits().block_entries, name=type(self).__name__)
            best = self._fit_collection(coll, k, "X")
            self.fit_seconds_ = time.perf_counter() - start
        warn_unconverged([best], int(self.max_iter), stacklevel=3)
        return self

    def _fit_collection(self, coll, k, where):
        """Fit on a prepared collection (rows here, or partitions on a cluster); returns the
        best run."""
        nonempty, weights, init, rng, background, n_init = self._fit_inputs(coll, k, where)
        with self._threads():
            job = Job(k, background, self._score(weights), init, rng, n_init=n_init, sample_size=self.sample_size,
                      max_iter=int(self.max_iter), tol=float(self.tol), verbose=self.verbose,
                      progress=self.progress, callback=self.callback)
            best, lab, sim = backends.fit_rows(coll, nonempty, job)
        self.n_features_in_ = coll.n_features
        self._set_fitted(coll, nonempty, best, lab, sim, background, weights, k)
        return best

    def _fit_inputs(self, coll, k, where):
        """What a fit starts from, for a collection in memory or in partitions: the documents
        with terms, the Qkld weights, the checked init, the random state, the background model and
        the number of runs (``n_init``, or one for an array of centroids: every run would be the
        same). ``where`` names the collection in the error for too few documents."""
        nonempty = coll.nonempty()
        if k > nonempty.size:
            raise ValueError(f"n_clusters={k} is more than the {nonempty.size} documents with terms in {where}")
        weights = self._weights(coll.n_features)
        init = self._check_init(k, coll.n_features)
        rng = check_random_state(self.random_state)
        background = collection.background_model(coll.mass)
        n_init = int(self.n_init)
        if not isinstance(init, str) and n_init > 1:
            warnings.warn(f"init is an array of centroids: one run instead of n_init={n_init}",
                          RuntimeWarning, stacklevel=3)
            n_init = 1
        return nonempty, weights, init, rng, background, n_init

    def _set_fitted(self, coll, nonempty, best, lab, sim, background, weights, k):
        """The fitted attributes from the best run and the labels of the documents with terms."""
        # a run over a cluster's partitions keeps its centroids as their non-zeros
        self.cluster_centers_ = best.centroids.toarray() if sp.issparse(best.centroids) else best.centroids
        self.background_ = background
        self.n_iter_ = best.n_iter
        self.history_ = best.history
        self._weights_ = weights
        # documents with no terms go to the cluster that holds most of the fitted documents
        self._empty_label_ = int(np.argmax(np.bincount(best.labels[best.labels >= 0], minlength=k)))
        if nonempty.size == coll.n_docs:
            labels, sims = lab, sim
        else:
            labels = np.empty(coll.n_docs, np.int32)
            sims = np.empty(coll.n_docs, np.float64)
            labels[nonempty], sims[nonempty] = lab, sim
            self._label_empty(coll.empty, labels, sims)
        self.labels_ = labels
        self.similarities_ = sims
        self.total_similarity_ = float(sims[np.isfinite(sims)].sum())
        self.inertia_ = self.total_similarity_
        self._set_quality(lab, sim, k)

    def _set_quality(self, lab, sim, k):
        """Cohesion and separation of the clusters, from the last assignment of the documents
        with terms (``lab``, ``sim``): no pass over the documents."""
        lab = np.asarray(lab, np.int64)
        self._members_ = np.bincount(lab[lab >= 0], minlength=k).astype(np.int64)
        self.cohesion_, self.cohesion_spread_ = quality.cohesion(lab, sim, k)
        self.separation_, self.nearest_cluster_ = quality.separation(
            self.cluster_centers_, self.background_, self._score(self._weights_), populated=self._members_ > 0)

    def _label_empty(self, empty, labels, sims):
        if empty.size:
            labels[empty] = self._empty_label_
            sims[empty] = 0.0

    def fit_predict(self, X, y=None):
        """Fit and return ``labels_``."""
        return self.fit(X).labels_

    def _assign_new(self, X):
        check_is_fitted(self, "cluster_centers_")
        X = _matrix.checked_csr(X, f"the data passed to {type(self).__name__}")
        X = validate_data(self, X, accept_sparse="csr", accept_large_sparse=True, dtype="numeric",
                          reset=False)
        coll = collection.prepare(X, block_entries=limits().block_entries, name=type(self).__name__,
                                   require_terms=False)
        # fitted arrays may come back read-only (a memory-mapped pickle) or unaligned (unpickled
        # from bytes); the kernels take aligned, writable buffers
        centers = kernels.kernel_array(self.cluster_centers_)
        background = kernels.kernel_array(self.background_)
        weights = None if self._weights_ is None else kernels.kernel_array(self._weights_)
        with self._threads():
            labels, sims = assign.assign_rows(coll, np.arange(coll.n_docs), centers, background,
                                              self._score(weights).metric(), progress=self.progress)
        self._label_empty(coll.empty, labels, sims)
        return labels, sims

    def predict(self, X):
        """Most similar fitted cluster of every document of X, against the fitted background.

        Returns
        -------
        labels : ndarray of shape (n_samples,)
        """
        return self._assign_new(X)[0]

    def score(self, X, y=None):
        """Total similarity of the documents of X to their most similar fitted clusters.

        Higher means the documents sit closer to the clusters, so it can compare fits with the
        same ``n_clusters``, metric and smoothing (for example ``random_state`` or ``init``). It
        is not a likelihood: it grows with ``n_clusters`` (more clusters, closer matches) and
        changes with ``mu_smoothing`` and ``l_smoothing`` (which change the scale of every
        similarity), so it cannot choose those by cross-validation (``GridSearchCV``): the
        held-out likelihood (:meth:`heldout_log_likelihood`) can.

        Returns
        -------
        float
        """
        sims = self._assign_new(X)[1]
        return float(sims[np.isfinite(sims)].sum())

    def heldout_log_likelihood(self, X, *, method="best", smoothing=None):
        """Mean per-token log-likelihood of the documents of X (rows of term counts; held out,
        that is not used in the fit) under the fitted clusters' smoothed term distributions.

        A cluster's distribution is ``q_c = (1 - mu) p_c + mu p_b``: its centroid ``p_c`` mixed
        with the background ``p_b`` by ``mu`` (the model's ``mu_smoothing``, the weight the
        similarity gives the background), so that a term the cluster lacks keeps the
        background's probability. A document of counts ``n_t`` has log-likelihood
        ``sum_t n_t log q_c(t)``; the result is the sum over the documents divided by their
        total count. Documents without terms add nothing. Unlike :meth:`score`, it compares
        fits with different ``n_clusters``: more clusters fit the documents they were fitted on
        better, but documents held out only as well as the clusters generalise, which is how
        :func:`tessaline.select_n_clusters` chooses K.

        Parameters
        ----------
        X : sparse matrix or array-like of shape (n_samples, n_features)
            Counts (or weights) over the fitted terms, checked as ``fit`` checks its input.
        method : {"best", "assigned", "mixture"}, default="best"
            "best": each document under the cluster giving it the highest likelihood;
            "assigned": under the cluster :meth:`predict` gives it (the most similar);
            "mixture": under the mixture of all clusters, each weighted by its share of the
            fitted documents, ``log sum_c w_c prod_t q_c(t)^n_t``.
        smoothing : float in [0, 1], default=None
            ``mu`` of the smoothed distributions; None takes ``mu_smoothing``. At 0 a document
            holding a term its cluster lacks has likelihood 0 (log -inf).

        Returns
        -------
        float
            Higher is better; NaN when X holds no terms at all.
        """
        check_is_fitted(self, "cluster_centers_")
        if method not in ("best", "assigned", "mixture"):
            raise ValueError(f"method must be 'best', 'assigned' or 'mixture', got {method!r}")
        mu = _params.check("mu_smoothing", self.mu_smoothing if smoothing is None else smoothing,
                           where="smoothing")
        X = _matrix.checked_csr(X, f"the data passed to {type(self).__name__}")
        X = validate_data(self, X, accept_sparse="csr", accept_large_sparse=True, dtype="numeric",
                          reset=False)
        labels = self._assign_new(X)[0] if method == "assigned" else None
        counts = kernels.kernel_csr(X)
        members = getattr(self, "_members_", None)
        if members is None:   # a model pickled before the counts were kept
            members = np.bincount(self.labels_, minlength=self.cluster_centers_.shape[0])
        return quality.heldout_log_likelihood(counts, self.cluster_centers_, self.background_, mu,
                                              method=method, weights=members, labels=labels)[0]

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.sparse = True
        tags.input_tags.positive_only = True
        return tags

    def _more_tags(self):  # scikit-learn before 1.6
        return {"requires_positive_X": True}
