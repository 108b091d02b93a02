"""The seedings that take more than a draw of documents: greedy k-means++ over the similarity,
and bisection (clusters split in two by the engine's own loop, the most rewarding split first)."""

from __future__ import annotations

import concurrent.futures
import contextlib
import math

import numpy as np
import scipy.sparse as sp

from .. import vorbeck
from .._limits import limits
from .kernels import centroids_of, dense_rows, kernel_csr, openmp_threads
from .loop import Rows, drive
from .terms import Terms, draw

# Two-cluster runs tried for each split (the one of highest total similarity is kept), and the
# iterations of each: measured in bench/quality.py (docs/python.md, "Seeding").
BISECT_TRIALS = 5
BISECT_ITER = 10
BISECT_TOL = 0.001


def seed_random(docs, k, rng):
    """k distinct documents, chosen uniformly, as the first centroids."""
    return dense_rows(docs, draw(rng, docs.shape[0], k))


def seed(docs, k, background, score, init, rng):
    """The first centroids: from the seeding ``init`` ("bisect", "k-means++", "random") or a
    copy of the array given."""
    if isinstance(init, str) and init != "random":
        if init == "bisect":
            return seed_bisect(docs, k, background, score, rng, workers=openmp_threads())
        return seed_spread(docs, k, background, score, rng)
    if isinstance(init, str):
        return seed_random(docs, k, rng)
    return np.array(init, dtype=np.float64, order="C", copy=True)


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
    return dense_rows(docs, chosen)


def _sharing(kind, shape, data, indices, indptr):
    """A sparse matrix of ``kind`` on these arrays, not copies of them: they are set, not passed
    to the constructor, which copies a view of a much bigger array."""
    m = kind(shape, dtype=data.dtype)
    m.data, m.indices, m.indptr = data, indices, indptr.astype(indices.dtype, copy=False)
    return m


def _row_range(m, a, z):
    """Rows a .. z - 1 of a CSR matrix, sharing its data and indices (a row slice copies them)."""
    lo, hi = int(m.indptr[a]), int(m.indptr[z])
    return _sharing(sp.csr_matrix, (z - a, m.shape[1]), m.data[lo:hi], m.indices[lo:hi],
                    m.indptr[a:z + 1] - lo)


class _Trials(Rows):
    """BISECT_TRIALS two-cluster runs over the same documents at once, as one run of the
    engine's loop: their centroids are stacked (trial t has rows 2t and 2t + 1), and every
    assignment scores the documents against all of them in two sparse products, one by the
    centroids and one by their logarithms (the kernels' score regrouped: equal to it up to
    rounding, see ``Score.similarities``); both matrices share the documents' indices. The
    logarithm of every stored entry, which does not depend on the centroids, is taken once
    instead of at every call.

    A trial needs only the difference of a document's similarities to its two centroids, one
    column of the products: its state holds, per trial, the labels and each document's
    similarity above its similarity to the trial's second centroid (``above``). The total
    similarity of a trial is then the sum of those plus the second centroid's total over all
    documents, which the products' column sums give."""

    def __init__(self, docs, background, score, trials, pool=None, workers=1):
        super().__init__(docs, background, score)
        F, P = score.seeding_terms(docs, background)  # both share the indices of docs
        width = docs.shape[1]
        self.column_sums = np.concatenate([np.bincount(F.indices, weights=F.data, minlength=width),
                                           np.bincount(P.indices, weights=P.data, minlength=width)])
        # a big part is multiplied by row pieces on the pool's threads (SciPy lets go of the
        # interpreter lock): every row's products are the same whatever the pieces
        count = max(1, min(workers, 2 * F.nnz // limits().seeding_piece_entries)) if pool is not None else 1
        edges = np.unique(np.searchsorted(F.indptr, np.linspace(0, F.nnz, count + 1)))
        edges[0], edges[-1] = 0, F.shape[0]
        self.pieces = [(F, P)] if edges.size == 2 else [(_row_range(F, a, z), _row_range(P, a, z))
                                                         for a, z in zip(edges[:-1], edges[1:])]
        self.pool = pool
        self.log_scale = np.log(score.l_smoothing * background)
        self.trials = trials
        self.rows = docs.shape[0]
        self.n = trials * self.rows  # the stopping rule counts the moves of all trials

    def seed(self, k, init, rng):
        return np.vstack([seed_random(self.docs, k, rng) for _ in range(self.trials)])

    def right(self, centroids):
        """Each centroid with its log ratios to the background (0 where it lacks the term), as
        one row: (centroids, 2 x terms), a row to multiply the products' matrix by."""
        logs = np.zeros_like(centroids)
        present = centroids > 0
        np.log(centroids, out=logs, where=present)
        np.subtract(logs, self.log_scale, out=logs, where=present)
        return np.concatenate([centroids, logs], axis=1)

    def assign(self, centroids, k, previous, before):
        right = self.right(centroids)
        width = centroids.shape[1]
        # per trial, its first centroid's minus its second's, as columns in C order once (each
        # piece's product would otherwise copy them for itself): the probabilities, then the logs
        diff = right[0::2] - right[1::2]
        by_p = np.ascontiguousarray(diff[:, :width].T)
        by_log = np.ascontiguousarray(diff[:, width:].T)
        del diff

        def product(piece):
            f, p = piece
            out = f @ by_p
            out += p @ by_log
            return out

        gap = np.vstack(self.map(product))
        labels = np.ascontiguousarray((gap < 0).T, dtype=np.int32)  # the first of equals
        above = np.ascontiguousarray(np.maximum(gap, 0.0).T)
        for t in range(self.trials):
            vorbeck.fill_empty_clusters(labels[t], above[t], k)
        return labels, above

    def map(self, func):
        """``func`` of every piece, in their order."""
        if self.pool is None or len(self.pieces) == 1:
            return [func(piece) for piece in self.pieces]
        return list(self.pool.map(func, self.pieces))

    def means(self, state, k):
        return np.vstack([centroids_of(self.docs, labels, k) for labels in state[0]])

    def totals(self, centroids, state=None):
        """The total similarity of each trial's documents to their centroids (every document
        to the first centroid of each pair when ``state`` is None)."""
        right = self.right(centroids[0::2] if state is None else centroids[1::2])
        if state is None:
            return right @ self.column_sums
        above = np.where(np.isfinite(state[1]), state[1], 0.0)
        return right @ self.column_sums + above.sum(axis=1)


class _Part:
    """The documents of one cluster of a bisection, with the best split of them in two: ``gain``
    is how much splitting raises their total similarity (to their own mean before, to the two
    halves' means after), ``halves`` the half (0 or 1) of each."""

    def __init__(self, rows):
        self.rows = rows
        self.gain, self.halves = -math.inf, None

    def split(self, docs, background, score, seed, pool=None, workers=1):
        """The best of BISECT_TRIALS two-cluster runs on the part's documents (on the terms they
        use), from two random documents each; the first among equals."""
        if self.rows.size < 2:
            return
        whole = self.rows.size == docs.shape[0]  # the first part: no copy of all documents
        part = docs if whole else kernel_csr(docs[self.rows])
        # always on the part's own terms, so that a split does not depend on the other columns
        used = np.flatnonzero(np.bincount(part.indices, minlength=docs.shape[1]))
        if used.size < docs.shape[1]:
            part, bg, sc = Terms(used).narrow(part, background, score)
        else:
            bg, sc = background, score
        trials = _Trials(part, bg, sc, BISECT_TRIALS, pool, workers)
        before = float(trials.totals(centroids_of(part, np.zeros(self.rows.size, np.int32), 1))[0])
        run = drive(trials, 2, "random", max_iter=BISECT_ITER, tol=BISECT_TOL,
                           rng=np.random.RandomState(seed))
        totals = trials.totals(run.centroids, run.state)
        best = int(np.argmax(totals))  # the first among equals
        self.gain, self.halves = float(totals[best]) - before, run.state[0][best].copy()


def seed_bisect(docs, k, background, score, rng, workers=1):
    """k clusters made by splitting one cluster in two at a time, from all documents in one:
    every cluster is split by the best of BISECT_TRIALS two-cluster runs of the engine's loop
    (random seeds, BISECT_ITER iterations), and the split that raises the total similarity
    most is made first (the lower cluster among equals). The products of a big part run on up
    to ``workers`` threads, by row pieces: the same result for any number. Returns the clusters'
    means.

    Of more than ``Limits.bisect_docs`` documents (and k), a uniform sample of that many is bisected.

    The engine's loop then starts from them: on text, its optimum from these seeds scores higher
    and agrees better with topics than from k random documents (bench/quality.py)."""
    most = max(limits().bisect_docs, k)
    if docs.shape[0] > most:
        docs = kernel_csr(docs[draw(rng, docs.shape[0], most)])
    n = docs.shape[0]
    labels = np.zeros(n, np.int32)
    parts = [_Part(np.arange(n))]
    with contextlib.ExitStack() as stack:
        pool = None
        if workers > 1 and docs.nnz >= limits().seeding_piece_entries:
            pool = stack.enter_context(concurrent.futures.ThreadPoolExecutor(workers))
        _grow(parts, labels, k, docs, background, score, rng, pool, workers)
    return centroids_of(docs, labels, k)


def _grow(parts, labels, k, docs, background, score, rng, pool, workers):
    """The bisection's loop: ``parts`` split until there are k, ``labels`` kept up to date."""
    parts[0].split(docs, background, score, int(rng.randint(2**31 - 1)), pool, workers)
    while len(parts) < k:
        c = max(range(len(parts)), key=lambda i: (parts[i].gain, -i))
        split = parts[c]
        if split.halves is None:
            break  # only single documents are left (k > n is refused before)
        moved = split.rows[split.halves == 1]
        labels[moved] = len(parts)
        parts[c] = _Part(split.rows[split.halves == 0])
        parts.append(_Part(moved))
        for p in (parts[c], parts[-1]):
            p.split(docs, background, score, int(rng.randint(2**31 - 1)), pool, workers)
