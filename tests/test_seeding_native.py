"""The bisection's native two-cluster trials (tessaline._bisect): against a plain-Python reference of
the documented algorithm, the batch splits against the same splits made one part at a time
(helpers_bisect), malformed input refused with a clear error, the same bytes for any thread
count."""

import heapq
import math
import os
import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse as sp

import helpers_bisect
import reference as ref
from helpers_topics import topical_counts
from tessaline import _bisect, vorbeck
from tessaline.engine import collection, seeding, settings


def _fixture(seed=0, ndocs=80, nterms=30, ntrials=3):
    """A part (tf rows, sorted terms), f and p as Score.seeding_terms makes them, stacked pairs of
    centroids with exact zeros, and the background's log scale."""
    rng = np.random.default_rng(seed)
    X = sp.random(ndocs, nterms, density=0.25, format="csr", random_state=seed,
                  data_rvs=lambda n: rng.integers(1, 6, n))
    X = sp.csr_matrix(X, dtype=np.int64)
    X.sort_indices()
    X.indptr = X.indptr.astype(np.int32)
    X.indices = X.indices.astype(np.int32)
    docs = vorbeck.normalize_documents(X)
    background = collection.background_model(np.asarray(X.sum(axis=0)).ravel() + 1)
    score = settings.Score(0.97, 0.8, rng.random(nterms) + 0.1, 0.5)
    F, P = score.seeding_terms(docs, background)
    centroids = rng.random((2 * ntrials, nterms))
    centroids[rng.random(centroids.shape) < 0.3] = 0.0
    centroids /= centroids.sum(axis=1, keepdims=True)
    return docs, F.data.copy(), P.data.copy(), centroids, np.log(0.8 * background)


def _reference_trials(docs, f, p, centroids, log_scale):
    """Per trial and document: the gap between its similarities to the two centroids by the
    regrouped score (sum of f x (c0 - c1) plus p x (log ratio of c0 - that of c1), a log ratio
    being log(c) - log_scale, 0 where c is 0); label 1 where the gap is negative; the gap where it
    is not, else 0; then an empty cluster gets the document of least such value among those of a
    cluster with two or more (+inf), as fill_empty_clusters does."""
    ndocs = docs.shape[0]
    ntrials = centroids.shape[0] // 2

    def log_ratio(c, j):
        return math.log(c) - log_scale[j] if c > 0 else 0.0

    labels = np.zeros((ntrials, ndocs), np.int32)
    above = np.zeros((ntrials, ndocs))
    for t in range(ntrials):
        c0, c1 = centroids[2 * t], centroids[2 * t + 1]
        for d in range(ndocs):
            by_f = by_p = 0.0
            for k in range(docs.indptr[d], docs.indptr[d + 1]):
                j = docs.indices[k]
                by_f += f[k] * (c0[j] - c1[j])
                by_p += p[k] * (log_ratio(c0[j], j) - log_ratio(c1[j], j))
            gap = by_f + by_p
            labels[t, d] = 1 if gap < 0 else 0
            above[t, d] = gap if gap >= 0 or math.isnan(gap) else 0.0
        sizes = np.bincount(labels[t], minlength=2)
        for c in range(2):
            if sizes[c] == 0:
                pick = 0
                for d in range(1, ndocs):
                    if (sizes[labels[t, pick]] == 1 or above[t, d] < above[t, pick]) and sizes[labels[t, d]] > 1:
                        pick = d
                sizes[labels[t, pick]] -= 1
                sizes[c] = 1
                labels[t, pick], above[t, pick] = c, math.inf
    return labels, above


def _assign(docs, f, p, centroids, log_scale):
    ntrials = centroids.shape[0] // 2
    labels = np.empty((ntrials, docs.shape[0]), np.int32)
    above = np.empty((ntrials, docs.shape[0]))
    _bisect.assign_trials(docs, f, p, centroids, log_scale, labels, above, np.empty(2 * centroids.size))
    return labels, above


@pytest.mark.parametrize("ntrials", [1, 2, 5, 7])  # 2 and 5 have kernels of their own
@pytest.mark.parametrize("seed", [0, 1])
def test_trials_assign_as_the_reference(ntrials, seed):
    docs, f, p, centroids, log_scale = _fixture(seed, ntrials=ntrials)
    labels, above = _assign(docs, f, p, centroids, log_scale)
    want_labels, want_above = _reference_trials(docs, f, p, centroids, log_scale)
    np.testing.assert_array_equal(labels, want_labels)
    np.testing.assert_allclose(above, want_above, rtol=1e-12, atol=1e-15)
    assert 0 < labels.mean() < 1


def test_a_trial_left_with_one_cluster_gets_the_least_similar_document():
    docs, f, p, centroids, log_scale = _fixture(3, ntrials=2)
    centroids[3] = centroids[2]  # trial 1's two centroids are equal: every document goes to the first
    labels, above = _assign(docs, f, p, centroids, log_scale)
    want_labels, want_above = _reference_trials(docs, f, p, centroids, log_scale)
    np.testing.assert_array_equal(labels, want_labels)
    np.testing.assert_allclose(above, want_above, rtol=1e-12, atol=1e-15)
    assert labels[1].tolist() == [1] + [0] * (docs.shape[0] - 1) and np.isinf(above[1, 0])


def test_trial_means_equal_the_kernels_centroids_bit_for_bit():
    rng = np.random.default_rng(5)
    docs = ref.sorted_rows(ref.order_sensitive_docs(rng, 200, 40))  # sums that depend on their order
    docs = sp.csr_matrix((docs.data, docs.indices, docs.indptr), shape=docs.shape)
    labels = rng.integers(0, 2, (4, 200)).astype(np.int32)
    labels[2] = 0  # trial 2's second cluster is empty: a zero row
    means = np.empty((8, 40))
    _bisect.trial_means(docs, labels, means)
    for t in range(4):
        want = ref.recompute_centroids(docs, labels[t], 2)
        want[np.isnan(want[:, 0])] = 0.0
        assert means[2 * t:2 * t + 2].tobytes() == want.tobytes()


def test_a_part_is_its_rows_on_the_terms_they_use():
    docs, f, p, _, _ = _fixture(4, ndocs=60, nterms=50)
    rows = np.array([3, 7, 8, 20, 41, 59])
    entries = int((docs.indptr[rows + 1] - docs.indptr[rows]).sum())
    out = [np.empty(len(rows) + 1, np.int32), np.empty(entries, np.int32), np.empty(entries), np.empty(entries),
           np.empty(entries)]
    used = np.empty(50, np.int32)
    width = _bisect.gather_part(docs, f, p, rows, *out, used)
    want = docs[rows]
    cols = np.flatnonzero(np.bincount(want.indices, minlength=50))
    assert width == cols.size and np.array_equal(used[:width], cols)
    got = sp.csr_matrix((out[2], out[1], out[0]), shape=(len(rows), width))
    assert np.array_equal(got.toarray(), want[:, cols].toarray())
    picked = np.concatenate([np.arange(docs.indptr[r], docs.indptr[r + 1]) for r in rows])
    assert np.array_equal(out[3], f[picked]) and np.array_equal(out[4], p[picked])


def test_memoised_trials_equal_trials_scored_anew(monkeypatch):
    # a trial whose centroids (or labels) did not change is not scored again (a settled trial in
    # the batch splits); the seeds must be those of scoring every trial every time
    X, _ = topical_counts([90, 60, 40, 20], seed=8)
    docs = vorbeck.normalize_documents(X)
    background = collection.background_model(np.asarray(X.sum(axis=0)).ravel())
    score = settings.Score(0.97, 0.8)
    kept = seeding.seed_bisect(docs, 9, background, score, np.random.RandomState(2))
    monkeypatch.setattr(helpers_bisect._Trials, "_changed", lambda self, now, before: np.arange(self.trials))
    anew = helpers_bisect.seed_bisect(docs, 9, background, score, np.random.RandomState(2))
    assert kept.tobytes() == anew.tobytes()


# --- batch splits ------------------------------------------------------------------------------------------------

def _collection(sizes, seed, weighted=False):
    X, _ = topical_counts(sizes, seed=seed)
    docs = vorbeck.normalize_documents(X)
    background = collection.background_model(np.asarray(X.sum(axis=0)).ravel())
    rng = np.random.default_rng(seed)
    score = (settings.Score(0.97, 0.8, rng.random(X.shape[1]) + 0.1, 0.5) if weighted
             else settings.Score(0.97, 0.8))
    return docs, background, score


@pytest.mark.parametrize("sizes, k, seed, weighted", [
    ([90, 60, 40, 20], 9, 2, False),
    ([300, 200, 100, 50, 30], 40, 5, False),
    ([120, 80, 60, 40, 30, 20], 25, 7, True),
    ([8, 3], 11, 1, False),  # k equals n: parts of one document are never split
    ([90, 60, 40, 20], 2, 3, False),  # one split: its halves are not split
    ([90, 60, 40, 20], 1, 4, False),  # no split: all documents are not split either
])
def test_seeds_equal_those_of_one_part_at_a_time(sizes, k, seed, weighted):
    docs, background, score = _collection(sizes, seed, weighted)
    rng_old, rng_new = np.random.RandomState(seed), np.random.RandomState(seed)
    old = helpers_bisect.seed_bisect(docs, k, background, score, rng_old)
    new = seeding.seed_bisect(docs, k, background, score, rng_new)
    assert new.tobytes() == old.tobytes()
    assert rng_new.get_state()[1].tobytes() == rng_old.get_state()[1].tobytes()  # the same draws, no more


def test_guesses_out_of_order_do_not_change_the_seeds(monkeypatch):
    # every guess wrong (the guessed parts put last): each split then starts a batch of its own
    docs, background, score = _collection([150, 100, 60, 30], 3)
    want = helpers_bisect.seed_bisect(docs, 20, background, score, np.random.RandomState(4))
    real = heapq.nsmallest
    monkeypatch.setattr(seeding.heapq, "nsmallest", lambda n, items, key: real(n, items, key=lambda i: -key(i)[1]))
    monkeypatch.setattr(seeding, "_lookahead", lambda: 6)
    got = seeding.seed_bisect(docs, 20, background, score, np.random.RandomState(4))
    assert got.tobytes() == want.tobytes()


def _parts(docs, seed, sizes):
    rng = np.random.default_rng(seed)
    return [seeding._Part(np.sort(rng.choice(docs.shape[0], n, replace=False))) for n in sizes]


@pytest.mark.parametrize("permute_up_to", [None, 100])  # 100: big parts draw their first documents in Python
def test_a_part_splits_alike_in_any_batch_and_as_alone(limits, permute_up_to):
    if permute_up_to:
        limits(permute_up_to=permute_up_to)
    docs, background, score = _collection([120, 90, 50, 30], 6, weighted=True)
    sample = seeding._Sample(docs, background, score)
    parts = _parts(docs, 1, [2, 3, 40, 290, 17, 150])
    seeds = [0, 2**31 - 2, 7, 123456789, 42, 99]
    batch = seeding._split(sample, parts, seeds)
    reference = helpers_bisect._SampleParts(docs, background, score)
    for part, seed, (gain, halves) in zip(parts, seeds, batch):
        alone_gain, alone_halves = seeding._split(sample, [part], [seed])[0]
        old = helpers_bisect._Part(part.rows)
        old.split(reference, seed)
        assert (gain, halves.tobytes()) == (alone_gain, alone_halves.tobytes()) == (old.gain, old.halves.tobytes())
    assert len({h.mean() for _, h in batch}) > 1


def _wide_collection(seed=3, ndocs=500, nterms=90_000):
    """Documents on far more terms than one range of a part's transpose holds (32,768): half of
    each document's terms from a few hundred frequent ones, half from all (so many terms share a
    count of entries, ties for the terms' ranks)."""
    rng = np.random.default_rng(seed)
    rows = []
    for _ in range(ndocs):
        head = rng.choice(300, rng.integers(20, 120), replace=False)
        tail = rng.choice(nterms, rng.integers(60, 160), replace=False)
        rows.append(np.unique(np.concatenate([head, tail])))
    indptr = np.concatenate([[0], np.cumsum([r.size for r in rows])])
    counts = sp.csr_matrix((rng.integers(1, 6, indptr[-1]), np.concatenate(rows), indptr), shape=(ndocs, nterms))
    docs = vorbeck.normalize_documents(counts)
    background = collection.background_model(np.asarray(counts.sum(axis=0)).ravel())
    return docs, background, settings.Score(0.97, 0.8)


@pytest.mark.parametrize("threads", [1, 4])
def test_wide_parts_split_as_one_part_at_a_time(threads):
    # the whole sample (its values read in place), a part of most of it and small ones, each on
    # more terms than one range of the transpose
    from tessaline.engine import kernels

    docs, background, score = _wide_collection()
    sample = seeding._Sample(docs, background, score)
    parts = [seeding._Part(np.arange(docs.shape[0]))] + _parts(docs, 2, [400, 160, 3])
    seeds = [5, 17, 2**31 - 2, 8]
    with kernels.threads(threads):
        batch = seeding._split(sample, parts, seeds)
    reference = helpers_bisect._SampleParts(docs, background, score)
    assert sample.docs.shape[1] > 40_000
    for part, seed, (gain, halves) in zip(parts, seeds, batch):
        old = helpers_bisect._Part(part.rows)
        old.split(reference, seed)
        assert (gain, halves.tobytes()) == (old.gain, old.halves.tobytes())


@pytest.mark.parametrize("held, tried, most, want", [
    (0, 0, 4, 1),      # nothing known yet: one guess
    (90, 100, 4, 4),   # guesses that hold: as many as allowed
    (90, 100, 2, 2),
    (60, 100, 4, 2),   # about half of them wasted: fewer
    (10, 100, 4, 1),   # nearly all wasted: one
])
def test_fewer_guesses_are_made_as_more_are_wasted(held, tried, most, want):
    assert seeding._depth(held, tried, most) == want


# --- malformed input ---------------------------------------------------------------------------------------------

def _gather_args(docs, f, p, rows):
    inside = rows.size and 0 <= rows.min() and rows.max() < docs.shape[0]
    entries = max(0, int((docs.indptr[rows + 1] - docs.indptr[rows]).sum())) if inside else 0
    return [docs, f, p, rows, np.empty(rows.size + 1, np.int32), np.empty(entries, np.int32), np.empty(entries),
            np.empty(entries), np.empty(entries), np.empty(docs.shape[1], np.int32)]


def _bad(case):
    """(callable, arguments, exception, words of the message) of one malformed call."""
    docs, f, p, centroids, log_scale = _fixture(6, ndocs=20, nterms=12, ntrials=2)
    labels = np.zeros((2, 20), np.int32)
    above = np.zeros((2, 20))
    scratch = np.empty(2 * centroids.size)
    assign = [docs, f, p, centroids, log_scale, labels, above, scratch]
    rows = np.array([0, 4, 19])
    if case == "row outside the sample":
        return _bisect.gather_part, _gather_args(docs, f, p, np.array([0, 20])), IndexError, "rows[1] = 20"
    if case == "term outside the columns":
        bad = docs.copy()
        bad.indices = bad.indices.copy()
        bad.indices[bad.indptr[4]] = 12
        return _bisect.gather_part, _gather_args(bad, f, p, rows), IndexError, "docs.indices"
    if case == "decreasing indptr":
        bad = docs.copy()
        bad.indptr = bad.indptr.copy()
        bad.indptr[5] = bad.indptr[4] - 1
        return _bisect.gather_part, _gather_args(bad, f, p, np.array([4])), ValueError, "docs.indptr[4 .. 5]"
    if case == "f too short":
        return _bisect.gather_part, _gather_args(docs, f[:-1], p, rows), ValueError, "one value per stored entry"
    if case == "part with a term outside":
        bad = docs.copy()
        bad.indices = bad.indices.copy()
        bad.indices[-1] = 99
        return _bisect.assign_trials, [bad] + assign[1:], IndexError, "part"
    if case == "odd centroid rows":
        return _bisect.assign_trials, assign[:3] + [centroids[:3]] + assign[4:], ValueError, "two per trial"
    if case == "centroids too narrow":
        return (_bisect.assign_trials, assign[:3] + [np.ascontiguousarray(centroids[:, :5])] + assign[4:],
                ValueError, "one column per term")
    if case == "labels of the wrong shape":
        return _bisect.assign_trials, assign[:5] + [np.zeros((2, 19), np.int32)] + assign[6:], ValueError, "labels"
    if case == "scratch too small":
        return _bisect.assign_trials, assign[:7] + [np.empty(3)], ValueError, "scratch"
    if case == "output over an input":
        return _bisect.assign_trials, assign[:6] + [f[:40].reshape(2, 20)] + assign[7:], ValueError, "shares memory"
    if case == "label 2":
        bad = labels.copy()
        bad[1, 3] = 2
        return _bisect.trial_means, [docs, bad, np.empty((4, 12))], IndexError, "labels"
    if case == "means of the wrong shape":
        return _bisect.trial_means, [docs, labels, np.empty((3, 12))], ValueError, "means"
    if case == "None instead of labels":
        return _bisect.trial_means, [docs, None, np.empty((4, 12))], TypeError, "labels"
    if case == "missing argument":
        return _bisect.trial_means, [docs, labels], TypeError, "trial_means"
    if case.startswith("split: "):
        return _bad_split(case[len("split: "):], docs, f, p, log_scale)
    raise AssertionError(case)


def _split_args(docs, f, p, log_scale, rows=(0, 4, 19, 3, 7), offsets=(0, 3, 5), ntrials=2):
    rows, offsets = np.array(rows, np.int64), np.array(offsets, np.int64)
    nparts = offsets.size - 1
    return [docs, f, p, log_scale, rows, offsets, np.arange(nparts, dtype=np.int64),
            np.full(2 * ntrials * nparts, -1, np.int64), ntrials, 10, 0.001, np.empty(ntrials * rows.size, np.int32),
            np.empty(ntrials * rows.size), np.empty(nparts, np.int64)]


def _bad_split(case, docs, f, p, log_scale):
    args = _split_args(docs, f, p, log_scale)
    fn = _bisect.split_parts
    if case == "row outside the sample":
        args[4][3] = 20
        return fn, args, IndexError, "rows[3] = 20"
    if case == "a part of one row":
        return fn, _split_args(docs, f, p, log_scale, offsets=(0, 4, 5)), ValueError, "offsets[1 .. 2] = 4, 5"
    if case == "offsets short of the rows":
        return fn, _split_args(docs, f, p, log_scale, offsets=(0, 2, 4)), ValueError, "offsets must run from 0"
    if case == "seed above 32 bits":
        args[6][1] = 2**32
        return fn, args, ValueError, "seeds[1]"
    if case == "first document outside its part":
        args[7][4:8] = [0, 1, 2, 1]  # part 1 has two rows
        return fn, args, IndexError, "firsts[1, 2] = 2"
    if case == "first documents partly drawn":
        args[7][0:4] = [0, -1, 1, 2]
        return fn, args, IndexError, "firsts[0, 1] = -1"
    if case == "no trials":
        return fn, _split_args(docs, f, p, log_scale, ntrials=0), ValueError, "ntrials must be 1 .. 32"
    if case == "tol not a number":
        args[10] = math.nan
        return fn, args, ValueError, "tol"
    if case == "labels too short":
        args[11] = np.empty(9, np.int32)
        return fn, args, ValueError, "labels and above"
    if case == "widths of the wrong length":
        args[13] = np.empty(3, np.int64)
        return fn, args, ValueError, "widths"
    if case == "log_scale too short":
        args[3] = log_scale[:-1]
        return fn, args, ValueError, "log_scale"
    if case == "f too short":
        args[1] = f[:-1]
        return fn, args, ValueError, "one value per stored entry"
    if case == "term outside the columns":
        bad = docs.copy()
        bad.indices = bad.indices.copy()
        bad.indices[bad.indptr[4]] = 12
        args[0] = bad
        return fn, args, IndexError, "docs.indices"
    if case == "decreasing indptr":
        bad = docs.copy()
        bad.indptr = bad.indptr.copy()
        bad.indptr[5] = bad.indptr[4] - 1
        args[0] = bad
        return fn, args, ValueError, "docs.indptr"
    if case == "output over an input":
        args[12] = f[:10].copy()
        args[11] = np.empty(10, np.int32)
        args[13] = args[6]
        return fn, args, ValueError, "shares memory"
    if case == "rows of another type":
        args[4] = args[4].astype(np.int32)
        return fn, args, (TypeError, ValueError), "dtype mismatch"
    raise AssertionError(case)


@pytest.mark.parametrize("case", [
    "row outside the sample", "term outside the columns", "decreasing indptr", "f too short",
    "part with a term outside", "odd centroid rows", "centroids too narrow", "labels of the wrong shape",
    "scratch too small", "output over an input", "label 2", "means of the wrong shape", "None instead of labels",
    "missing argument",
    *("split: " + case for case in [
        "row outside the sample", "a part of one row", "offsets short of the rows", "seed above 32 bits",
        "first document outside its part", "first documents partly drawn", "no trials", "tol not a number",
        "labels too short", "widths of the wrong length", "log_scale too short", "f too short",
        "term outside the columns", "decreasing indptr", "output over an input", "rows of another type"]),
])
def test_malformed_input_is_refused_with_a_clear_error(case):
    fn, args, error, words = _bad(case)
    with pytest.raises(error, match=words.replace("[", r"\[").replace("]", r"\]").replace(".", r"\.")):
        fn(*args)


# --- threads -----------------------------------------------------------------------------------------------------

THREADS_SCRIPT = r"""
import sys
import numpy as np
import scipy.sparse as sp
from tessaline import _bisect, vorbeck
from tessaline.engine import collection, seeding, settings

rng = np.random.default_rng(11)
ndocs, nterms = 6000, 3000
lengths = rng.integers(5, 80, ndocs)
indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int32)
indices = np.concatenate([np.sort(rng.choice(nterms, n, replace=False)) for n in lengths]).astype(np.int32)
counts = sp.csr_matrix((rng.integers(1, 5, indptr[-1]).astype(np.float64), indices, indptr), shape=(ndocs, nterms))
docs = sp.csr_matrix(counts.multiply(1.0 / counts.sum(axis=1)))
docs.indptr, docs.indices = docs.indptr.astype(np.int32), docs.indices.astype(np.int32)
background = collection.background_model(np.asarray(counts.sum(axis=0)).ravel() + 1)
score = settings.Score(0.97, 0.8)
out = {"seeds": seeding.seed_bisect(docs, 12, background, score, np.random.RandomState(3))}
F, P = score.seeding_terms(docs, background)
centroids = rng.random((10, nterms))
centroids[rng.random(centroids.shape) < 0.5] = 0.0
labels, above = np.empty((5, ndocs), np.int32), np.empty((5, ndocs))
_bisect.assign_trials(docs, F.data, P.data, centroids, np.log(0.8 * background), labels, above,
                      np.empty(2 * centroids.size))
means = np.empty((10, nterms))
_bisect.trial_means(docs, labels, means)
out.update(labels=labels, above=above, means=means)
# a batch of parts of every size: big ones on the threads of their loops, small ones side by side
sample = seeding._Sample(docs, background, score)
sizes = [4000, 900, 600] + [2, 3, 5, 8, 13, 21, 34, 55, 89, 144] * 3
parts = [seeding._Part(np.sort(rng.choice(ndocs, n, replace=False))) for n in sizes]
split = seeding._split(sample, parts, list(range(len(parts))))
out["gains"] = np.array([g for g, _ in split])
out["halves"] = np.concatenate([h for _, h in split])
# a part on more terms than one range of its transpose, and the whole sample (values read in place)
wide = sp.csr_matrix((rng.integers(1, 6, 60000), rng.integers(0, 100000, 60000), np.arange(0, 60001, 150)),
                     shape=(400, 100000))
wide.sum_duplicates()
wide_background = collection.background_model(np.asarray(wide.sum(axis=0)).ravel())
wide = vorbeck.normalize_documents(wide)
wide_sample = seeding._Sample(wide, wide_background, score)
split = seeding._split(wide_sample, [seeding._Part(np.arange(400)), seeding._Part(np.arange(0, 400, 2))], [1, 2])
out["wide_gains"] = np.array([g for g, _ in split])
out["wide_halves"] = np.concatenate([h for _, h in split])
np.savez(sys.argv[1], **out)
"""


def test_results_are_byte_identical_for_any_thread_count(tmp_path):
    results = {}
    for threads in (1, 8):
        target = tmp_path / f"out{threads}.npz"
        env = dict(os.environ, OMP_NUM_THREADS=str(threads), OMP_DYNAMIC="false")
        run = subprocess.run([sys.executable, "-c", THREADS_SCRIPT, str(target)], env=env, capture_output=True,
                             text=True, timeout=300)
        assert run.returncode == 0, run.stderr
        with np.load(target) as loaded:
            results[threads] = {name: loaded[name] for name in loaded.files}
    assert results[1].keys() == results[8].keys()
    for name, array in results[1].items():
        assert results[8][name].tobytes() == array.tobytes(), name
    assert 0 < results[1]["labels"].mean() < 1
