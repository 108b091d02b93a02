"""THE Lloyd loop: seed, assign (empty clusters repaired), recompute the means, until few
documents move; over any backend, and the best of several runs."""

from __future__ import annotations

import dataclasses
import sys
import time

import numpy as np

from .. import vorbeck
from .kernels import assign, centroids_of, progress_bar
from .settings import Run


@dataclasses.dataclass
class Job:
    """One clustering asked of a backend: ``k`` clusters under ``score`` against ``background``,
    the best of ``n_init`` runs seeded by ``init`` (drawn from ``rng``, which the runs move on),
    fitted on all the documents or a random sample of ``sample_size``; ``max_iter``, ``tol``,
    ``verbose``, ``progress``, ``callback`` and ``label`` are the loop's."""

    k: int
    background: object
    score: object
    init: object
    rng: object
    n_init: int = 1
    sample_size: object = None
    max_iter: int = 30
    tol: float = 1e-3
    verbose: int = 0
    progress: bool = False
    callback: object = None
    label: str = ""

    def loop(self):
        """The options of ``drive`` and ``best_of``."""
        return dict(max_iter=self.max_iter, tol=self.tol, rng=self.rng, verbose=self.verbose,
                    progress=self.progress, callback=self.callback, label=self.label)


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


class Rows:
    """The documents of a run held here as one CSR matrix of term frequencies (the in-memory
    backend of ``drive``, less its seeding: see ``backends.Matrix``). Its state is the last
    assignment's (labels, similarities)."""

    def __init__(self, docs, background, score, fill=True):
        self.docs, self.background, self.score_ = docs, background, score
        self.metric = score.metric()
        self.fill = fill
        self.n = docs.shape[0]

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


def _bar(progress, total, label):
    return progress_bar(progress, total, (label or "clustering").strip(" :"), "iter")
