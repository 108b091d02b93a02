"""The seedings that take more than a draw of documents: greedy k-means++ over the similarity,
and bisection (clusters split in two by the engine's own loop, the most rewarding split first)."""

from __future__ import annotations

import math

import numpy as np
import scipy.sparse as sp

from .. import _bisect
from .._limits import limits
from .kernels import centroids_of, dense_rows, kernel_csr, progress_bar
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


def seed(docs, k, background, score, init, rng, progress=False):
    """The first centroids: from the seeding ``init`` ("bisect", "k-means++", "random") or a
    copy of the array given; with ``progress``, a bar of the clusters made so far."""
    if isinstance(init, str) and init != "random":
        bar = progress_bar(progress, k, f"seeding ({init}, {docs.shape[0]} documents)", "cluster")
        try:
            if init == "bisect":
                return seed_bisect(docs, k, background, score, rng, bar=bar)
            return seed_spread(docs, k, background, score, rng, bar=bar)
        finally:
            if bar is not None:
                bar.close()
    if isinstance(init, str):
        return seed_random(docs, k, rng)
    return np.array(init, dtype=np.float64, order="C", copy=True)


def seed_spread(docs, k, background, score, rng, bar=None):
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
    if bar is not None:
        bar.update(1)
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
        if bar is not None:
            bar.update(1)
    return dense_rows(docs, chosen)


def _dense_rows(docs, index):
    """Rows ``index`` of a CSR matrix as dense rows (without a SciPy row selection, which costs
    more than the copy for a few rows)."""
    out = np.zeros((len(index), docs.shape[1]))
    for i, r in enumerate(index):
        a, z = docs.indptr[r], docs.indptr[r + 1]
        out[i, docs.indices[a:z]] = docs.data[a:z]
    return out


class _Sample:
    """The bisected documents on the terms they use, with the values that the two product
    matrices of ``Score.seeding_terms`` hold at their entries (``f``, ``p``): the same for a
    document whatever part it is in, so they are made once and every part is gathered from
    them."""

    def __init__(self, docs, background, score):
        used = np.flatnonzero(np.bincount(docs.indices, minlength=docs.shape[1]))
        if used.size < docs.shape[1]:
            docs, background, score = Terms(used).narrow(docs, background, score)
        F, P = score.seeding_terms(docs, background)  # both share the indices of docs
        self.docs, self.background, self.score = docs, background, score
        self.f, self.p = F.data, P.data
        self.log_scale = np.log(score.l_smoothing * background)

    def part(self, rows):
        """The documents ``rows`` on the terms they use (in increasing order): (CSR matrix, f, p,
        background, log scale). All of them (the first part) as they are."""
        docs = self.docs
        if rows.size == docs.shape[0]:
            return docs, self.f, self.p, self.background, self.log_scale
        entries = int((docs.indptr[rows + 1] - docs.indptr[rows]).sum())
        indptr = np.empty(rows.size + 1, np.int32)
        indices = np.empty(entries, np.int32)
        data, f, p = np.empty(entries), np.empty(entries), np.empty(entries)
        used = np.empty(min(entries, docs.shape[1]), np.int32)
        width = _bisect.gather_part(docs, self.f, self.p, rows, indptr, indices, data, f, p, used)
        used = used[:width]
        part = sp.csr_matrix((data, indices, indptr), shape=(rows.size, width), copy=False)
        return part, f, p, self.background[used], self.log_scale[used]


class _Trials(Rows):
    """BISECT_TRIALS two-cluster runs over the same documents at once, as one run of the
    engine's loop: their centroids are stacked (trial t has rows 2t and 2t + 1), and every
    assignment scores the documents against all of them in one native pass, as the two sparse
    products of ``Score.similarities`` (one by the centroids, one by their logarithms: the
    kernels' score regrouped, equal to it up to rounding) would. The values of those products'
    matrices at the documents' entries (``values``: f and p, made here when not given) and the
    logarithm of the background (``log_scale``) do not depend on the centroids and are taken
    once.

    A trial needs only the difference of a document's similarities to its two centroids: its
    state holds, per trial, the labels and each document's similarity above its similarity to
    the trial's second centroid (``above``). The total similarity of a trial is then the sum of
    those plus the second centroid's total over all documents, which the products' column sums
    give."""

    def __init__(self, docs, background, score, trials, values=None, log_scale=None):
        # Rows' metric is not made: the assignment here is the regrouped score, not the kernels'
        self.docs, self.background, self.score_ = docs, background, score
        if values is None:
            F, P = score.seeding_terms(docs, background)
            values = F.data, P.data
        self.f, self.p = values
        width = docs.shape[1]
        self.column_sums = np.concatenate([np.bincount(docs.indices, weights=self.f, minlength=width),
                                           np.bincount(docs.indices, weights=self.p, minlength=width)])
        self.log_scale = np.log(score.l_smoothing * background) if log_scale is None else log_scale
        self.trials = trials
        self.rows = docs.shape[0]
        self.n = trials * self.rows  # the stopping rule counts the moves of all trials
        self.last_assigned = self.last_means = None
        self.scratch = np.empty(2 * trials * width)  # the assignments' working space

    def seed(self, k, init, rng):
        return np.vstack([_dense_rows(self.docs, draw(rng, self.rows, k)) for _ in range(self.trials)])

    def right(self, centroids):
        """Each centroid with its log ratios to the background (0 where it lacks the term), as
        one row: (centroids, 2 x terms)."""
        centroids = np.ascontiguousarray(centroids)
        logs = np.empty_like(centroids)
        _bisect.log_ratios(centroids, self.log_scale, logs)
        return np.concatenate([centroids, logs], axis=1)

    def assign(self, centroids, k, previous, before):
        # a trial whose centroids are those it was last assigned to would get the same labels
        # again (each trial is scored on its own): only the others are scored
        last = self.last_assigned
        if self.last_means is not None and centroids is self.last_means[1]:
            todo = self.last_means[2]  # the means just made: those of trials whose labels changed
        else:
            todo = self._changed(centroids.reshape(self.trials, -1), None if last is None else last[0])
        labels = np.empty((self.trials, self.rows), np.int32)
        above = np.empty((self.trials, self.rows))
        if todo.size == self.trials:
            _bisect.assign_trials(self.docs, self.f, self.p, centroids, self.log_scale, labels, above, self.scratch)
        else:
            labels[:], above[:] = last[1], last[2]
            if todo.size:
                some = (np.empty((todo.size, self.rows), np.int32), np.empty((todo.size, self.rows)))
                _bisect.assign_trials(self.docs, self.f, self.p, self._pairs(centroids, todo), self.log_scale, *some,
                                      self.scratch)
                labels[todo], above[todo] = some
        self.last_assigned = (centroids.reshape(self.trials, -1), labels, above)
        return labels, above

    def means(self, state, k):
        # the same for a trial whose labels are those of its last means
        last = self.last_means
        todo = self._changed(state[0], None if last is None else last[0])
        means = np.empty((2 * self.trials, self.docs.shape[1]))
        if todo.size == self.trials:
            _bisect.trial_means(self.docs, state[0], means)
        else:
            means[:] = last[1]
            if todo.size:
                some = np.empty((2 * todo.size, self.docs.shape[1]))
                _bisect.trial_means(self.docs, state[0][todo], some)
                means[self._pair_rows(todo)] = some
        self.last_means = (state[0], means, todo)
        return means

    def _changed(self, now, before):
        """The trials whose row of ``now`` differs from that of ``before`` (all without it)."""
        if before is None:
            return np.arange(self.trials)
        return np.flatnonzero((now != before).any(axis=1))

    @staticmethod
    def _pair_rows(trials):
        return np.stack([2 * trials, 2 * trials + 1], axis=1).ravel()

    def _pairs(self, centroids, trials):
        return np.ascontiguousarray(centroids[self._pair_rows(trials)])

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

    def split(self, sample, seed):
        """The best of BISECT_TRIALS two-cluster runs on the part's documents (on the terms they
        use, so that a split does not depend on the other columns), from two random documents
        each; the first among equals."""
        if self.rows.size < 2:
            return
        part, f, p, bg, log_scale = sample.part(self.rows)
        # of the score, the trials read only the smoothing: f, p and the logs are given
        trials = _Trials(part, bg, sample.score, BISECT_TRIALS, (f, p), log_scale)
        # the mean of all: per term, the entries added in storage order and divided by the
        # count, as recompute_centroids forms it
        mean = np.bincount(part.indices, weights=part.data, minlength=part.shape[1]) / self.rows.size
        before = float(trials.totals(mean[None, :])[0])
        run = drive(trials, 2, "random", max_iter=BISECT_ITER, tol=BISECT_TOL,
                    rng=np.random.RandomState(seed))
        totals = trials.totals(run.centroids, run.state)
        best = int(np.argmax(totals))  # the first among equals
        self.gain, self.halves = float(totals[best]) - before, run.state[0][best].copy()


def seed_bisect(docs, k, background, score, rng, bar=None):
    """k clusters made by splitting one cluster in two at a time, from all documents in one:
    every cluster is split by the best of BISECT_TRIALS two-cluster runs of the engine's loop
    (random seeds, BISECT_ITER iterations), and the split that raises the total similarity
    most is made first (the lower cluster among equals). The trials run in native code on the
    kernels' threads: the same result for any number. Returns the clusters' means. ``bar`` (a
    progress bar, or None) counts the clusters made, one update a split from the loop here.

    Of more than ``Limits.bisect_docs`` documents (and k), a uniform sample of that many is bisected.

    The engine's loop then starts from them: on text, its optimum from these seeds scores higher
    and agrees better with topics than from k random documents (bench/quality.py)."""
    most = max(limits().bisect_docs, k)
    if docs.shape[0] > most:
        docs = docs[draw(rng, docs.shape[0], most)]
    docs = kernel_csr(docs)
    n = docs.shape[0]
    labels = np.zeros(n, np.int32)
    parts = [_Part(np.arange(n))]
    _grow(parts, labels, k, _Sample(docs, background, score), rng, bar)
    return centroids_of(docs, labels, k)


def _grow(parts, labels, k, sample, rng, bar=None):
    """The bisection's loop: ``parts`` split until there are k, ``labels`` kept up to date;
    ``bar`` (or None) counts the clusters made (the first, all documents, once it is tried)."""
    parts[0].split(sample, int(rng.randint(2**31 - 1)))
    if bar is not None:
        bar.update(1)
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
            p.split(sample, int(rng.randint(2**31 - 1)))
        if bar is not None:
            bar.update(1)
