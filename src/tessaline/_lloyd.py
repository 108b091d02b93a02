"""One clustering run over a matrix of term frequencies: seeding, then assign -> repair ->
recompute until few documents move. The loop that the estimator and make_shards share."""

from __future__ import annotations

import contextlib
import sys
import time
import warnings
from dataclasses import dataclass, field

import numpy as np
import scipy.sparse as sp

from . import _collection, _params, vorbeck


_controller = None


def _threadpools():
    global _controller
    if _controller is None:
        from threadpoolctl import ThreadpoolController

        _controller = ThreadpoolController()
    return _controller


def threads(n_threads):
    """The kernels' OpenMP thread limit: ``n_threads`` when given (at most the cores this
    process may use), else the runtime's default. Below that limit the kernels size each loop's
    team by its work themselves."""
    if n_threads is None:
        return contextlib.nullcontext()
    return _threadpools().limit(limits=min(int(n_threads), _params.usable_cores()), user_api="openmp")


def openmp_threads():
    """The kernels' thread limit now (``threads`` or OMP_NUM_THREADS), at most the usable cores."""
    found = [lib.num_threads for lib in _threadpools().select(user_api="openmp").lib_controllers]
    return min(min(found, default=_params.usable_cores()), _params.usable_cores())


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


def kernel_array(a, dtype=np.float64):
    """``a`` as the kernels take it: C-contiguous, aligned and writable, copied only when it is
    not. Arrays unpickled from a byte stream (as Dask hands a task's inputs to it) may start
    anywhere in their message, and the kernels refuse items that do not start at a multiple of
    their size."""
    return np.require(a, dtype, ["C", "A", "W"])


def assign(docs, centroids, background, metric):
    """Best cluster and similarity of every row (one kernel call)."""
    return vorbeck.assign_documents_to_clusters(_collection._kernel_csr(docs), kernel_array(centroids),
                                                kernel_array(background), metric)


def zero_empty(centroids):
    """A cluster without documents (a NaN row of means) gets a zero row, which scores 0
    everywhere."""
    if centroids.shape[1]:
        empty = np.isnan(centroids[:, 0])
        if empty.any():
            centroids[empty] = 0.0
    return centroids


def centroids_of(docs, labels, k):
    """Cluster means; a cluster without documents gets a zero row."""
    return zero_empty(vorbeck.recompute_centroids(_collection._kernel_csr(docs), kernel_array(labels, np.int32), k))


def dense_rows(docs, index):
    return np.ascontiguousarray(docs[np.asarray(index)].toarray(), dtype=np.float64)


def seed_random(docs, k, rng):
    """k distinct documents, chosen uniformly, as the first centroids."""
    return dense_rows(docs, draw(rng, docs.shape[0], k))


# Up to this many, a sample is drawn by a permutation of all of them (RandomState.choice
# without replacement, 8 MiB at most); above, by draws of single ordinals, so that what a draw
# holds is of the sample's size: a permutation of a billion ordinals is 8 GB.
PERMUTE_UP_TO = 1 << 20


def draw(rng, n, size):
    """``size`` distinct ordinals of range(n), chosen uniformly by ``rng``, sorted: those of
    ``rng.choice(n, size, replace=False)`` up to PERMUTE_UP_TO; above, ordinals drawn in
    batches, each kept at its first draw, until there are ``size`` (held: the sample and a
    batch); more than half of them, as all but such a draw of the others."""
    n, size = int(n), int(size)
    if size > n:
        raise ValueError(f"cannot draw {size} of {n} without repeats")
    if n <= PERMUTE_UP_TO:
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


SEEDINGS = ("bisect", "k-means++", "random")


def seed(docs, k, background, score, init, rng):
    """The first centroids: from the seeding ``init`` ("bisect", "k-means++", "random") or a
    copy of the array given."""
    if isinstance(init, str) and init != "random":
        # the seedings that run this module's own loop on parts of the documents live apart
        from . import _seeding

        if init == "bisect":
            return _seeding.seed_bisect(docs, k, background, score, rng, workers=openmp_threads())
        return _seeding.seed_spread(docs, k, background, score, rng)
    if isinstance(init, str):
        return seed_random(docs, k, rng)
    return np.array(init, dtype=np.float64, order="C", copy=True)


def iterate(step, n, *, max_iter, tol, t0, verbose=0, progress=False, callback=None, label=""):
    """The Lloyd loop around ``step()``, which recomputes the centroids from the current labels,
    assigns and repairs, and returns (documents moved, mean similarity, whether the labels are
    back to those of two steps before): the history, the verbose lines, the progress bar, the
    callback and the stopping rule, shared by every driver. Returns (iterations run, converged,
    history)."""
    history = []
    bar = _bar(progress, max_iter, label)
    n_iter, converged = 0, False
    try:
        for it in range(1, max_iter + 1):
            start = time.perf_counter()
            moved, mean, cycle = step()
            n_iter = it
            seconds = time.perf_counter() - start
            if it == 1:
                seconds += start - t0  # the seeding and first assignment belong to the first step
            record = {"iteration": it, "moved": moved, "mean_similarity": mean, "seconds": seconds}
            history.append(record)
            if verbose:
                print(f"{label}iteration {it}: {moved} documents moved ({moved / n:.3%}), "
                      f"mean similarity {mean:.6g}, {seconds:.3f} s", file=sys.stderr if verbose < 0 else sys.stdout)
            if bar is not None:
                bar.update(1)
                bar.set_postfix(moved=moved, refresh=False)
            if callback is not None:
                callback(dict(record))
            if moved <= tol * n or cycle:
                converged = True
                break
    finally:
        if bar is not None:
            bar.close()
    return n_iter, converged, history


class Matrix:
    """The documents of a run held here as one CSR matrix of term frequencies (the in-memory
    backend of ``drive``). Its state is the last assignment's (labels, similarities)."""

    def __init__(self, docs, background, score, fill=True):
        self.docs, self.background, self.score_ = docs, background, score
        self.metric = score.metric()
        self.fill = fill
        self.n = docs.shape[0]

    def seed(self, k, init, rng):
        return seed(self.docs, k, self.background, self.score_, init, rng)

    def assign(self, centroids, k, previous, before):
        labels, sims = assign(self.docs, centroids, self.background, self.metric)
        if self.fill:
            vorbeck.fill_empty_clusters(labels, sims, k)
        return labels, sims

    def means(self, state, k):
        return centroids_of(self.docs, state[0], k)

    def compare(self, state, previous, before):
        labels, sims = state
        moved = int(np.count_nonzero(labels != previous[0]))
        cycle = before is not None and moved > 0 and np.array_equal(labels, before[0])
        finite = np.isfinite(sims)
        return moved, float(sims[finite].mean()) if finite.any() else float("nan"), cycle

    def total(self, state):
        sims = state[1]
        return float(sims[np.isfinite(sims)].sum())

    def labels(self, state):
        return state


def drive(docs, k, init, *, max_iter, tol, rng, verbose=0, progress=False, callback=None, label=""):
    """One Lloyd run over a backend ``docs`` (a Matrix here, or the partitions of a Dask
    cluster): seed, assign (with empty clusters repaired), then recompute the means and assign
    again until few documents move or the labels return to those of two steps back.

    A backend has ``n`` and ``seed(k, init, rng)`` -> centroids, ``assign(centroids, k,
    previous, before)`` -> state, ``means(state, k)`` -> centroids, ``compare(state, previous,
    before)`` -> (moved, mean similarity, back to ``before``), ``total(state)`` -> the summed
    similarity and ``labels(state)`` -> (labels, similarities)."""
    t0 = time.perf_counter()
    centroids = docs.seed(k, init, rng)
    st = {"state": docs.assign(centroids, k, None, None), "centroids": centroids, "before": None}

    def step():
        centroids = docs.means(st["state"], k)
        state = docs.assign(centroids, k, st["state"], st["before"])
        # documents that swap back and forth between two clusters would keep a run going to
        # max_iter without changing anything: a return to the labels of two steps back ends it
        moved, mean, cycle = docs.compare(state, st["state"], st["before"])
        st.update(state=state, centroids=centroids, before=st["state"])
        return moved, mean, cycle

    n_iter, converged, history = iterate(step, docs.n, max_iter=max_iter, tol=tol, t0=t0,
                                         verbose=verbose, progress=progress, callback=callback,
                                         label=label)
    return Run(labels=None, similarities=None, centroids=st["centroids"], n_iter=n_iter,
               score=docs.total(st["state"]), history=history, converged=converged, state=st["state"])


def best_of(docs, k, init, n_init, *, label="", gather=True, **kw):
    """The run of highest total similarity among ``n_init`` (the first among equals), with its
    labels and similarities (without ``gather``, only its state)."""
    best = None
    for r in range(n_init):
        tag = f"{label}run {r + 1}/{n_init}: " if n_init > 1 else label
        result = drive(docs, k, init, label=tag, **kw)
        if best is None or result.score > best.score:
            best = result
    if gather:
        best.labels, best.similarities = docs.labels(best.state)
    return best


def run(docs, k, background, score, init, *, max_iter, tol, rng, verbose=0, progress=False,
        callback=None, label="", fill=True):
    """One Lloyd run over a matrix of term frequencies from the seeding ``init``
    ("bisect", "k-means++", "random" or an array)."""
    result = drive(Matrix(docs, background, score, fill), k, init, max_iter=max_iter, tol=tol,
                   rng=rng, verbose=verbose, progress=progress, callback=callback, label=label)
    result.labels, result.similarities = result.state
    return result


# A fit keeps its dense centroids under this many bytes a copy: a fit whose k x terms doubles
# would take more runs on the terms that the most fitted documents hold (read at each call).
FIT_CENTROID_BYTES = 1 << 29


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
        narrowed = _collection._kernel_csr(sp.csr_matrix((data, indices, indptr),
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
    half of all; with ``select``, when k x terms doubles exceed FIT_CENTROID_BYTES, the most
    widely held of them (by the number of fitted documents holding the term, the lower column
    first among equals), as many as keep a copy of the centroids within the bound."""
    return terms_of(np.bincount(docs.indices, minlength=n_features), k, n_features, select)


def terms_of(doc_freq, k, n_features, select=False):
    """fit_terms from the fitted documents' document frequency of every term."""
    used = np.flatnonzero(doc_freq)
    most = max(1, FIT_CENTROID_BYTES // (8 * max(k, 1)))
    if select and used.size > most:
        order = np.argsort(-doc_freq[used], kind="stable")[:most]
        return Terms(np.sort(used[order]), selected=True)
    if used.size <= n_features // 2:
        return Terms(used)
    return Terms()


def fit_rows(coll, rows, k, background, score, init, *, rng, sample_size, n_init, max_iter, tol,
             verbose=0, progress=False, callback=None, label="", select_terms=False, small=False,
             similarities=True):
    """Cluster the given documents of a collection (sorted row positions, documents with terms):
    fit on them, or on a random sample of ``sample_size`` of them, then label every one.

    The collection is rows in memory or on disk (``_collection.Collection``), or partitions
    spread over a cluster (with ``spread(rows, background, score)``, a backend of ``drive``
    that runs every iteration where the documents are). A fit on a collection that cannot
    spread runs here on the fitted documents in one piece, on the terms they use (the same
    result as on all terms). With ``select_terms``, when k clusters over them would take more
    than FIT_CENTROID_BYTES a copy of the centroids, it runs on the most widely held of them,
    and then every document is labelled against centroids over all terms (a block of clusters
    at a time); the run's centroids are then None.

    On a cluster, the fit runs over the fitted documents where they are; with ``small`` (a
    clustering of a few documents, such as a split of one shard), a fit of at most
    ``coll.ONE_WORKER_DOCS`` documents without a callback runs in one piece on one worker
    instead, which spares it a round trip per iteration: the same result; so does a bigger one
    whose documents take at most half a worker's memory (``coll.fits_on_a_worker_alone``).

    Returns the best of ``n_init`` runs (its centroids over all terms) and the labels and
    similarities of ``rows``; without ``similarities``, the similarities may be None (none are
    held for documents labelled after the fit).

    ``rows`` None, on a cluster: every document with terms, whose positions the driver never
    holds unless all are fitted; their labels come as the collection's Labels (kept in its
    partitions, -1 for the documents without terms), without similarities.
    """
    spread = getattr(coll, "spread", None)
    everything = rows is None
    if everything:
        if spread is None:
            raise ValueError("internal: every document is clustered so on a cluster only")
        n_rows = coll.n_docs - coll.n_empty
    else:
        rows = np.asarray(rows, dtype=np.int64)
        n_rows = rows.size
    if k > n_rows:
        raise ValueError(f"n_clusters={k} is more than the {n_rows} documents with terms")
    kw = dict(max_iter=max_iter, tol=tol, rng=rng, verbose=verbose, progress=progress,
              callback=callback, label=label)
    sample = sample_size
    lengths = None if spread is not None else coll.lengths()
    if sample is None and lengths is not None:
        entries = int(lengths[rows].sum())
        if entries > _collection.FIT_ENTRIES:
            # the kernels take the fitted documents in one piece: sample about the most that fits
            sample = max(k, int(rows.size * (_collection.FIT_ENTRIES * 0.95 / entries)))
    fit = rows
    if sample is not None and sample < n_rows:
        if sample < k:
            raise ValueError(f"sample_size={sample} is less than n_clusters={k}")
        ordinals = draw(rng, n_rows, sample)
        fit = coll.positions_with_terms(ordinals) if everything else rows[ordinals]
        del ordinals
    elif everything:
        fit = None   # every document with terms: their positions stay with the partitions
    if spread is not None:
        check_centroid_room(k, coll.n_features)
        roomy = 8 * k * coll.n_features <= FIT_CENTROID_BYTES   # no selection of terms can be needed
        if fit is None and select_terms and not roomy:
            fit = coll.nonempty()   # the selection of terms counts them
        if small and callback is None and fit is not None and (coll.fits_on_one_worker(fit.size, k)
                                                               or coll.fits_on_a_worker_alone(fit.size, k)):
            # the labels of every fitted document come back; the centroids only when other
            # documents are to be labelled with them
            best = coll.fit_on_one_worker(fit, k, background, score, init, n_init, kw,
                                          centroids=fit.size != rows.size)
        else:
            terms = terms_of(coll.doc_freq(fit), k, coll.n_features, True) if select_terms and not roomy \
                else Terms()
            if terms.selected:
                # as below: fit on the most widely held terms, then label every document against
                # the means over all terms of the fitted documents' clusters
                best = best_of(spread(fit, background, score, columns=terms.columns), k, init, n_init, **kw)
                means = coll.means_of(fit, best.labels, k)
                best.centroids = None
                labels, sims = coll.assign_rows(rows, means, background, score, progress=progress,
                                                similarities=similarities)
                return best, labels, sims
            best = best_of(spread(fit, background, score), k, init, n_init, gather=fit is not None, **kw)
        if fit is None:   # the fit's own labels, kept in the partitions
            return best, coll.state_labels(best.state), None
        if fit.size == n_rows:
            if everything:
                return best, coll.labels_of_all(best.labels), None
            return best, best.labels, best.similarities
        labels, sims = coll.assign_rows(rows, best.centroids, background, score, progress=progress,
                                         similarities=similarities)
        return best, labels, sims
    too_many = (f"the fitted documents have more than {_collection.FIT_ENTRIES} stored entries, "
                "the most that fit in one piece: choose a smaller sample_size")
    if lengths is not None and int(lengths[fit].sum()) > _collection.FIT_ENTRIES:
        raise ValueError(too_many)
    whole = coll.rows(fit)
    if whole.nnz > _collection.FIT_ENTRIES:
        raise ValueError(too_many)
    best, terms = fit_whole(whole, k, coll.n_features, background, score, init, n_init, kw, select_terms)
    if terms.selected:
        labels, sims = assign_by_cluster_blocks(coll, rows, whole, best.labels, k, background,
                                                score.metric(), progress=progress)
        return best, labels, sims
    if fit.size == rows.size:
        return best, best.labels, best.similarities
    labels, sims = coll.assign_rows(rows, best.centroids, background, score, progress=progress,
                                    similarities=similarities)
    return best, labels, sims


def fit_whole(whole, k, n_features, background, score, init, n_init, kw, select_terms=False):
    """The best of ``n_init`` runs on documents in one piece (CSR over all ``n_features``
    terms), on the terms they use (or, with ``select_terms``, the most widely held of them when
    the centroids would not fit: the run's centroids are then None). Returns the run, its
    centroids over all terms, and the Terms it ran on."""
    terms = fit_terms(whole, k, n_features, select_terms)
    width = n_features if terms.columns is None else terms.columns.size
    check_centroid_room(k, width)
    docs, fit_background, fit_score = terms.narrow(whole, background, score)
    if not isinstance(init, str) and terms.columns is not None:
        init = np.asarray(init)[:, terms.columns]
    best = best_of(Matrix(docs, fit_background, fit_score), k, init, n_init, **kw)
    del docs
    best.centroids = None if terms.selected else terms.widen(best.centroids, n_features)
    return best, terms


# Bytes of the dense centroids of one block of clusters in assign_by_cluster_blocks.
ASSIGN_BLOCK_BYTES = 1 << 29


def assign_by_cluster_blocks(coll, rows, fitted, fitted_labels, k, background, metric, *,
                             progress=False):
    """Labels and similarities of the given rows against the means, over all terms, of the
    fitted documents' clusters. The means are made a block of clusters at a time and kept
    sparse; each block of documents is then assigned against one block of them made dense after
    another, so that no more than ASSIGN_BLOCK_BYTES of dense centroids exist at once and the
    documents are read once. The same as one assignment against all of them: a document keeps
    the first best cluster."""
    per = max(1, ASSIGN_BLOCK_BYTES // (8 * max(coll.n_features, 1)))
    check_centroid_room(min(per, k), coll.n_features)
    fitted_labels = np.asarray(fitted_labels)
    parts = []
    for lo in range(0, k, per):
        hi = min(lo + per, k)
        members = np.flatnonzero((fitted_labels >= lo) & (fitted_labels < hi))
        part = np.ascontiguousarray(fitted_labels[members] - lo, dtype=np.int32)
        dense = centroids_of(_collection._kernel_csr(fitted[members]), part, hi - lo)
        parts.append((lo, sp.csr_matrix(dense)))   # the same values, without the zeros
        del dense
    labels = np.zeros(rows.size, np.int32)
    sims = np.zeros(rows.size)
    bar = _assign_bar(progress, rows.size)
    try:
        for b in range(len(coll.blocks)):
            lo_row, hi_row = coll.starts[b], coll.starts[b + 1]
            a, z = np.searchsorted(rows, [lo_row, hi_row])
            if z == a:
                continue
            block = coll.blocks[b]
            docs = block if z - a == hi_row - lo_row else block[rows[a:z] - lo_row]
            del block   # a block read from disk is then let go before the next is read
            for lo, centroids in parts:
                got, got_sims = assign(docs, np.ascontiguousarray(centroids.toarray()), background,
                                       metric)
                if lo == 0:
                    labels[a:z], sims[a:z] = got, got_sims
                else:
                    keep_better(labels[a:z], sims[a:z], got, got_sims, lo)
            del docs
            if bar is not None:
                bar.update(int(z - a))
    finally:
        if bar is not None:
            bar.close()
    return labels, sims


def keep_better(labels, sims, got, got_sims, lo):
    """Where a block of clusters (the first is cluster ``lo``) scores higher than those before
    it, its label and similarity replace theirs, in place: a document keeps the first best."""
    better = got_sims > sims
    labels[better] = got[better] + lo
    sims[better] = got_sims[better]


def _assign_bar(progress, total):
    return progress_bar(progress, total, "assigning", "doc")


def progress_bar(progress, total, desc, unit):
    """The package's progress bar (rate and time left, on stderr), or None without progress."""
    if not progress:
        return None
    from ._readbase import _progress

    return _progress(True, total=total, desc=desc, unit=unit, disable=None)


def assign_rows(coll, rows, centroids, background, metric, *, progress=False, similarities=True):
    """Labels and similarities (or None) of the given rows (sorted positions) of a collection
    here, block by block."""
    rows = np.asarray(rows, dtype=np.int64)
    labels = np.empty(rows.size, np.int32)
    sims = np.empty(rows.size, np.float64) if similarities else None
    bar = _assign_bar(progress, rows.size)
    try:
        for b in range(len(coll.blocks)):
            lo, hi = coll.starts[b], coll.starts[b + 1]
            a, z = np.searchsorted(rows, [lo, hi])
            if z == a:
                continue
            block = coll.blocks[b]
            part = block if z - a == hi - lo else block[rows[a:z] - lo]
            del block
            got = assign(part, centroids, background, metric)
            labels[a:z] = got[0]
            if similarities:
                sims[a:z] = got[1]
            got = None
            del part
            if bar is not None:
                bar.update(int(z - a))
    finally:
        if bar is not None:
            bar.close()
    return labels, sims


def _bar(progress, total, label):
    return progress_bar(progress, total, (label or "clustering").strip(" :"), "iter")
