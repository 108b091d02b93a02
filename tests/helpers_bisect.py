"""The bisection as it was made one part at a time (each part's trials one run of the engine's
loop in Python over the one-part kernels of tessaline._bisect): the reference the batch splits of
seeding.seed_bisect must equal bit for bit, and the old path bench/seeding.py times."""

from __future__ import annotations

import math

import numpy as np
import scipy.sparse as sp

from tessaline import _bisect
from tessaline._limits import limits
from tessaline.engine import seeding
from tessaline.engine.kernels import centroids_of, kernel_csr, one_blas_thread
from tessaline.engine.loop import Rows, drive
from tessaline.engine.seeding import BISECT_ITER, BISECT_TOL, BISECT_TRIALS
from tessaline.engine.terms import draw


def _dense_rows(docs, index):
    """Rows ``index`` of a CSR matrix as dense rows (without a SciPy row selection, which costs
    more than the copy for a few rows)."""
    out = np.zeros((len(index), docs.shape[1]))
    for i, r in enumerate(index):
        a, z = docs.indptr[r], docs.indptr[r + 1]
        out[i, docs.indices[a:z]] = docs.data[a:z]
    return out


class _SampleParts:
    """The bisected documents on the terms they use, with the values that the two product
    matrices of ``Score.seeding_terms`` hold at their entries (``f``, ``p``): the same for a
    document whatever part it is in, so they are made once and every part is gathered from
    them."""

    def __init__(self, docs, background, score):
        whole = seeding._Sample(docs, background, score)
        self.docs, self.background, self.score = whole.docs, whole.background, whole.score
        self.f, self.p, self.log_scale = whole.f, whole.p, whole.log_scale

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
        with one_blas_thread():  # as seeding._split: the same sums for any thread count
            products = right @ self.column_sums
        if state is None:
            return products
        above = np.where(np.isfinite(state[1]), state[1], 0.0)
        return products + above.sum(axis=1)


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


def seed_bisect(docs, k, background, score, rng):
    """seeding.seed_bisect, one part at a time."""
    most = max(limits().bisect_docs, k)
    if docs.shape[0] > most:
        docs = docs[draw(rng, docs.shape[0], most)]
    docs = kernel_csr(docs)
    n = docs.shape[0]
    labels = np.zeros(n, np.int32)
    parts = [_Part(np.arange(n))]
    _grow(parts, labels, k, _SampleParts(docs, background, score), rng)
    return centroids_of(docs, labels, k)


def _grow(parts, labels, k, sample, rng):
    """The bisection's loop: ``parts`` split until there are k, ``labels`` kept up to date."""
    parts[0].split(sample, int(rng.randint(2**31 - 1)))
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
