"""Seeding by bisection: the regrouped similarity it splits by equals the kernels', every cluster
it makes has documents, and it finds small topics that a draw of documents misses."""

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.metrics import normalized_mutual_info_score

import helpers_bisect
from helpers_topics import topical_counts
from tessaline import KLDKMeans, vorbeck
from tessaline.engine import collection, kernels, seeding, settings


def _tf(X):
    return vorbeck.normalize_documents(sp.csr_matrix(X, dtype=np.int64))


@pytest.mark.parametrize("weighted", [False, True])
def test_two_cluster_trials_score_as_the_kernel(weighted):
    rng = np.random.default_rng(4)
    X = sp.random(300, 50, density=0.2, format="csr", random_state=5, data_rvs=lambda n: rng.integers(1, 9, n))
    X = sp.csr_matrix(X, dtype=np.int64)
    X.sort_indices()
    docs = _tf(X)
    background = collection.background_model(np.asarray(X.sum(axis=0)).ravel())
    score = settings.Score(0.97, 0.8, rng.random(50) if weighted else None, 0.5 if weighted else 0.0)
    centroids = _tf(X[[3, 50, 170, 171]]).toarray()
    centroids[1, :25] = 0.0
    trials = helpers_bisect._Trials(docs, background, score, 2)
    state = trials.assign(centroids, 2, None, None)
    totals = trials.totals(centroids, state)
    for t in range(2):
        labels, sims = vorbeck.assign_documents_to_clusters(docs, centroids[2 * t:2 * t + 2], background,
                                                            score.metric())
        np.testing.assert_array_equal(state[0][t], labels)
        assert totals[t] == pytest.approx(sims.sum(), rel=1e-12)
    alone = vorbeck.assign_documents_to_clusters(docs, centroids[:1], background, score.metric())[1]
    assert trials.totals(centroids[:1])[0] == pytest.approx(alone.sum(), rel=1e-12)


@pytest.mark.parametrize("case", ["identical", "k equals n", "one term"])
def test_every_cluster_gets_documents(case):
    if case == "identical":
        X = sp.csr_matrix(np.tile([[2, 1, 0, 3]], (12, 1)))
        k = 4
    elif case == "k equals n":
        X, _ = topical_counts([4, 3, 2], seed=2)
        k = X.shape[0]
    else:
        X = sp.csr_matrix(np.arange(1, 11)[:, None])
        k = 3
    km = KLDKMeans(k, init="bisect", random_state=0).fit(X)
    assert np.bincount(km.labels_, minlength=k).min() >= 1
    assert np.isfinite(km.cluster_centers_).all()


def test_finds_small_topics_that_a_draw_of_documents_misses():
    X, truth = topical_counts([300, 20, 20, 20], seed=7)
    got = [normalized_mutual_info_score(truth, KLDKMeans(4, init=init, random_state=s).fit(X).labels_)
           for init in ("bisect", "random") for s in range(4)]
    assert min(got[:4]) > 0.99
    assert min(got[4:]) < 0.9


def test_threads_give_the_same_seeds():
    X, _ = topical_counts([60, 50, 40, 30], seed=3)
    docs = _tf(X)
    background = collection.background_model(np.asarray(X.sum(axis=0)).ravel())
    score = settings.Score(0.97, 0.8)
    with kernels.threads(1):
        one = seeding.seed_bisect(docs, 6, background, score, np.random.RandomState(1))
    with kernels.threads(4):
        many = seeding.seed_bisect(docs, 6, background, score, np.random.RandomState(1))
    assert one.tobytes() == many.tobytes()


def test_the_first_part_shares_the_arrays_of_the_whole():
    X, _ = topical_counts([60, 50], seed=4)
    docs = _tf(X)
    background = collection.background_model(np.asarray(X.sum(axis=0)).ravel())
    sample = helpers_bisect._SampleParts(docs, background, settings.Score(0.97, 0.8))
    whole, f, p, _, _ = sample.part(np.arange(docs.shape[0]))
    assert whole is sample.docs and f is sample.f and p is sample.p
    rows = np.arange(0, docs.shape[0], 3)
    part, *_ = sample.part(rows)
    used = np.flatnonzero(np.bincount(sample.docs[rows].indices, minlength=sample.docs.shape[1]))
    np.testing.assert_array_equal(part.toarray(), sample.docs[rows][:, used].toarray())


def test_a_big_fit_is_bisected_on_a_sample(limits, monkeypatch):
    X, truth = topical_counts([80, 70, 60, 50], seed=6)
    limits(bisect_docs=100)
    seen = []
    real = seeding._split
    monkeypatch.setattr(seeding, "_split", lambda sample, parts, seeds: (seen.extend(p.rows.size for p in parts),
                                                                         real(sample, parts, seeds))[1])
    km = KLDKMeans(4, random_state=0).fit(X)
    assert seen[0] == 100
    assert normalized_mutual_info_score(truth, km.labels_) > 0.95
