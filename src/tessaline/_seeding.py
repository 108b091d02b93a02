"""The seedings that take more than a draw of documents: greedy k-means++ over the similarity,
and bisection (clusters split in two by the engine's own loop, the most rewarding split first)."""

from __future__ import annotations

import concurrent.futures
import contextlib
import math

import numpy as np
import scipy.sparse as sp

from . import _collection, _lloyd

# Two-cluster runs tried for each split (the one of highest total similarity is kept), and the
# iterations of each: measured in bench/quality.py (README, "Seeding").
BISECT_TRIALS = 3
BISECT_ITER = 10
BISECT_TOL = 0.001


def seed_spread(docs, k, background, score, rng):
    """k documents chosen one after another, each drawn with a probability proportional to the
    square of its dissimilarity to the centroids chosen so far: how far its best similarity to
    them falls below its similarity to itself. Of a few such draws, the one that most raises the
    total best similarity is kept, as greedy k-means++ does."""
    n = docs.shape[0]
    trials = 2 + int(math.log(k)) if k > 1 else 1
    terms = score.seeding_terms(docs, background)
    own = score.self_similarity(docs, background, terms)
    first = int(rng.randint(n))
    chosen = [first]
    best = score.similarities(terms, docs[[first]], background)[:, 0]
    taken = np.zeros(n, bool)
    taken[first] = True
    for _ in range(1, k):
        gap = np.clip(own - best, 0.0, None)
        weight = gap * gap
        weight[taken] = 0.0
        total = weight.sum()
        if not (np.isfinite(total) and total > 0):
            weight = (~taken).astype(np.float64)
            total = weight.sum()
        free = int(np.count_nonzero(weight))
        candidates = rng.choice(n, size=min(trials, free), replace=False, p=weight / total)
        merged = np.fmax(best[:, None], score.similarities(terms, docs[candidates], background))
        pick = int(np.argmax(merged.sum(axis=0)))  # the first of equal gains
        chosen.append(int(candidates[pick]))
        taken[candidates[pick]] = True
        best = merged[:, pick]
    return _lloyd.dense_rows(docs, chosen)


class _Products(_lloyd.Matrix):
    """The engine's in-memory backend with the similarities taken as two sparse products (the
    kernels' score regrouped: equal to it up to rounding, see ``Score.similarities``). The
    logarithm of every stored entry, which does not depend on the centroids, is taken once
    instead of at every call: for two clusters, it is most of a call's work."""

    def __init__(self, docs, background, score):
        super().__init__(docs, background, score)
        F, P = score.seeding_terms(docs, background)
        self.both = sp.hstack([F, P], format="csr")  # one product per assignment
        self.scale = score.l_smoothing * background

    def assign(self, centroids, k, previous, before):
        width = centroids.shape[1]
        right = np.zeros((2 * width, k))
        right[:width] = centroids.T
        with np.errstate(divide="ignore"):
            np.log(centroids.T / self.scale[:, None], out=right[width:], where=centroids.T > 0)
        table = self.both @ right
        labels = np.ascontiguousarray(np.argmax(table, axis=1), dtype=np.int32)  # the first of equals
        sims = np.ascontiguousarray(table[np.arange(labels.size), labels])
        if self.fill:
            _lloyd.vorbeck.fill_empty_clusters(labels, sims, k)
        return labels, sims


class _Part:
    """The documents of one cluster of a bisection, with the best split of them in two: ``gain``
    is how much splitting raises their total similarity (to their own mean before, to the two
    halves' means after), ``halves`` the half (0 or 1) of each."""

    def __init__(self, rows):
        self.rows = rows
        self.gain, self.halves = -math.inf, None
        self.backend = self.before = None

    def prepare(self, docs, background, score):
        """The part's documents on the terms they use, and their total similarity to their
        mean. False for a part that cannot be split (one document)."""
        if self.rows.size < 2:
            return False
        part = _collection._kernel_csr(docs[self.rows])
        part, bg, sc = _lloyd.fit_terms(part, 2, docs.shape[1]).narrow(part, background, score)
        self.backend = _Products(part, bg, sc)
        mean = _lloyd.centroids_of(part, np.zeros(self.rows.size, np.int32), 1)
        self.before = self.backend.total(self.backend.assign(mean, 1, None, None))
        return True

    def trial(self, seed):
        return _lloyd.drive(self.backend, 2, "random", max_iter=BISECT_ITER, tol=BISECT_TOL,
                            rng=np.random.RandomState(seed))

    def keep(self, runs):
        """The best of the part's trials (the first among equals); its documents are let go."""
        best = max(runs, key=lambda r: r.score) if runs else None
        if best is not None:
            self.gain, self.halves = best.score - self.before, best.state[0]
        self.backend = None


def _split_all(parts, docs, background, score, rng, pool):
    """The best splits of ``parts``, all their trials run side by side on ``pool`` (each from
    its own seed, drawn here in order: the same result for any number of threads)."""
    jobs = [(p, int(rng.randint(2**31 - 1))) for p in parts if p.prepare(docs, background, score)
            for _ in range(BISECT_TRIALS)]
    runs = list((map if pool is None else pool.map)(lambda job: job[0].trial(job[1]), jobs))
    for p in parts:
        p.keep([r for (q, _), r in zip(jobs, runs) if q is p])


def seed_bisect(docs, k, background, score, rng, threads=1):
    """k clusters made by splitting one cluster in two at a time, from all documents in one:
    every cluster is split by the best of BISECT_TRIALS two-cluster runs of the engine's loop
    (random seeds, BISECT_ITER iterations), and the split that raises the total similarity
    most is made first (the lower cluster among equals). The trials of the two halves of a
    split run side by side on up to ``threads`` threads. Returns the clusters' means.

    The engine's loop then starts from them: on text, its optimum from these seeds scores higher
    and agrees better with topics than from k random documents (bench/quality.py)."""
    n = docs.shape[0]
    labels = np.zeros(n, np.int32)
    parts = [_Part(np.arange(n))]
    workers = max(1, min(int(threads), 2 * BISECT_TRIALS))
    with concurrent.futures.ThreadPoolExecutor(workers) if workers > 1 else contextlib.nullcontext() as pool:
        _split_all(parts, docs, background, score, rng, pool)
        while len(parts) < k:
            c = max(range(len(parts)), key=lambda i: (parts[i].gain, -i))
            split = parts[c]
            if split.halves is None:
                break  # only single documents are left (k > n is refused before)
            moved = split.rows[split.halves == 1]
            labels[moved] = len(parts)
            parts[c], new = _Part(split.rows[split.halves == 0]), _Part(moved)
            parts.append(new)
            _split_all([parts[c], new], docs, background, score, rng, pool)
    return _lloyd.centroids_of(docs, labels, k)
