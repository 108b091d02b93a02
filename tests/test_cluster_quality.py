"""Quality without labels: the clusters' cohesion and separation, the held-out log-likelihood, the
choice of K by it, and the shards' quality block."""

import json

import numpy as np
import pytest
import scipy.sparse as sp
from helpers_topics import topical_counts

from tessaline import KLDKMeans, make_shards, select_n_clusters
from tessaline.engine import quality

# the small fixtures' fits may stop at max_iter with a few documents swapping: not what is tested
pytestmark = pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")


def _docs(rng, topic, n, length):
    return np.array([rng.multinomial(length, topic) for _ in range(n)], dtype=np.int64)


@pytest.fixture(scope="module")
def tight_and_loose():
    """Two topics on disjoint terms, documents of one length: those of the first all drawn from
    its distribution, those of the second each from its own distribution over the second's
    terms (far from their mean)."""
    rng = np.random.default_rng(3)
    a = np.zeros(60)
    a[:30] = rng.dirichlet(np.ones(30))
    tight = _docs(rng, a, 60, 80)
    loose = []
    for _ in range(60):
        b = np.zeros(60)
        b[30:] = rng.dirichlet(np.full(30, 0.2))
        loose.append(rng.multinomial(80, b))
    return sp.csr_matrix(np.vstack([tight, np.array(loose, np.int64)])), np.repeat([0, 1], 60)


@pytest.fixture(scope="module")
def near_and_far():
    """Three topics: two that share most of their mass (near) and one on terms of its own (far)."""
    rng = np.random.default_rng(5)
    base = np.zeros(90)
    base[:40] = rng.dirichlet(np.ones(40))
    near1, near2 = base.copy(), base.copy()
    near1[40:45], near2[45:50] = 0.3, 0.3
    far = np.zeros(90)
    far[50:] = rng.dirichlet(np.ones(40))
    topics = [t / t.sum() for t in (near1, near2, far)]
    X = np.vstack([_docs(rng, t, 80, 120) for t in topics])
    return sp.csr_matrix(X), np.repeat([0, 1, 2], 80)


@pytest.fixture(scope="module")
def planted():
    X, _ = topical_counts([120] * 5, n_terms=300, doc_length=60, seed=1)
    order = np.random.default_rng(0).permutation(X.shape[0])
    return X[order[:480]], X[order[480:]]


def test_cohesion_is_higher_for_the_tight_cluster(tight_and_loose):
    X, truth = tight_and_loose
    km = KLDKMeans(2, random_state=0, n_threads=2).fit(X)
    tight, loose = km.labels_[truth == 0][0], km.labels_[truth == 1][0]
    assert tight != loose
    assert km.cohesion_[tight] > km.cohesion_[loose]
    for c in (tight, loose):   # the mean and spread of the members' similarities, as fitted
        members = km.similarities_[km.labels_ == c]
        assert km.cohesion_[c] == pytest.approx(members.mean(), rel=1e-12)
        assert km.cohesion_spread_[c] == pytest.approx(members.std(), rel=1e-9, abs=1e-12)


def test_separation_is_higher_for_near_clusters(near_and_far):
    X, truth = near_and_far
    km = KLDKMeans(3, random_state=0, n_threads=2).fit(X)
    n1, n2, far = (km.labels_[truth == t][0] for t in range(3))
    assert len({n1, n2, far}) == 3
    assert np.isfinite(km.separation_).all()
    assert km.nearest_cluster_[n1] == n2 and km.nearest_cluster_[n2] == n1
    assert min(km.separation_[n1], km.separation_[n2]) > km.separation_[far]


def test_separation_matches_the_kernels_score(near_and_far):
    """A centroid taken as a document scores against the other centroids as the kernels score a
    document."""
    from tessaline import vorbeck

    X, _ = near_and_far
    km = KLDKMeans(3, random_state=0, n_threads=2).fit(X)
    C = km.cluster_centers_
    metric = vorbeck.Kld(mu_smoothing=km.mu_smoothing, l_smoothing=km.l_smoothing)
    for i in range(3):
        j = km.nearest_cluster_[i]
        _, sim = vorbeck.assign_documents_to_clusters(sp.csr_matrix(C[i:i + 1]), np.ascontiguousarray(C[j:j + 1]),
                                                      km.background_, metric)
        assert km.separation_[i] == pytest.approx(sim[0], rel=1e-9)


def test_clusters_without_members_are_nan():
    mean, spread = quality.cohesion(np.array([0, 0, 2]), np.array([1.0, 3.0, 2.0]), 3)
    assert mean.tolist()[0] == 2.0 and mean[2] == 2.0 and spread[0] == 1.0 and spread[2] == 0.0
    assert np.isnan(mean[1]) and np.isnan(spread[1])
    from tessaline.engine.settings import Score

    centroids = np.array([[0.5, 0.5, 0.0], [0.0, 0.0, 0.0], [0.0, 0.5, 0.5], [0.2, 0.3, 0.5]])
    bg = np.full(3, 1 / 3)
    sep, nearest = quality.separation(centroids, bg, Score(0.97, 0.8), populated=np.array([1, 1, 1, 0], bool))
    assert np.isnan(sep[1]) and np.isnan(sep[3]) and nearest[1] == -1 and nearest[3] == -1
    assert nearest[0] == 2 and nearest[2] == 0 and np.isfinite(sep[[0, 2]]).all()
    # one populated cluster has no neighbour
    sep, nearest = quality.separation(centroids[:1], bg, Score(0.97, 0.8))
    assert np.isnan(sep[0]) and nearest[0] == -1


@pytest.mark.parametrize("bound", [{"separation_clusters": 2}, {"separation_entries": 10}])
def test_separation_is_skipped_above_the_limit(near_and_far, limits, bound):
    limits(**bound)
    km = KLDKMeans(3, random_state=0, n_threads=2).fit(near_and_far[0])
    assert np.isnan(km.separation_).all() and (km.nearest_cluster_ == -1).all()
    assert np.isfinite(km.cohesion_).all()


# "best" is left out: the best of more clusters is higher by chance alone, and nothing weighs it
@pytest.mark.parametrize("method", ["mixture", "assigned"])
def test_heldout_likelihood_peaks_near_the_planted_count(planted, method):
    train, test = planted
    score = {k: KLDKMeans(k, random_state=0, n_threads=2, max_iter=60).fit(train).heldout_log_likelihood(
        test, method=method, smoothing=0.5) for k in (1, 5, 60)}
    assert score[5] > score[1] + 0.5   # nats per token: the topics are sharply different
    assert score[5] > score[60]


def test_heldout_likelihood_of_one_cluster_is_the_smoothed_mean(planted):
    """At K = 1 every method is the likelihood of the tokens under (1 - mu) p_c + mu p_b."""
    train, test = planted
    km = KLDKMeans(1, random_state=0).fit(train)
    q = (1 - km.mu_smoothing) * km.cluster_centers_[0] + km.mu_smoothing * km.background_
    expected = float((test @ np.log(q)).sum() / test.sum())
    for method in ("mixture", "best", "assigned"):
        assert km.heldout_log_likelihood(test, method=method) == pytest.approx(expected, rel=1e-12)


def test_heldout_likelihood_without_smoothing():
    """mu = 0: a document holding a term its cluster lacks has likelihood 0."""
    X = sp.csr_matrix(np.array([[3, 0, 0], [2, 1, 0], [0, 0, 4]]))
    km = KLDKMeans(2, random_state=0, init=np.array([[0.6, 0.4, 0.0], [0.0, 0.0, 1.0]])).fit(X)
    assert km.heldout_log_likelihood(sp.csr_matrix([[0, 0, 2]]), smoothing=0.0) == pytest.approx(0.0)
    assert km.heldout_log_likelihood(sp.csr_matrix([[1, 0, 1]]), smoothing=0.0, method="best") == -np.inf
    assert np.isnan(km.heldout_log_likelihood(sp.csr_matrix((2, 3))))


@pytest.mark.parametrize("bad, kwargs, error, match", [
    (np.array([[1.0, -1.0, 0.0]]), {}, ValueError, "[Nn]egative"),
    (np.array([[1.0, np.nan, 0.0]]), {}, ValueError, "NaN|finite"),
    (np.ones((2, 4)), {}, ValueError, "features"),
    (np.ones((2, 3)), {"method": "sum"}, ValueError, "method"),
    (np.ones((2, 3)), {"smoothing": 1.5}, ValueError, "smoothing"),
    (np.ones((2, 3)), {"smoothing": "a"}, TypeError, "smoothing"),
])
def test_heldout_likelihood_refuses_bad_input(bad, kwargs, error, match):
    km = KLDKMeans(2, random_state=0).fit(sp.csr_matrix(np.array([[3, 0, 1], [0, 2, 2], [1, 1, 0]])))
    with pytest.raises(error, match=match):
        km.heldout_log_likelihood(bad, **kwargs)


def test_heldout_likelihood_needs_a_fit():
    from sklearn.exceptions import NotFittedError

    with pytest.raises(NotFittedError):
        KLDKMeans(2).heldout_log_likelihood(np.ones((1, 3)))


@pytest.mark.parametrize("rule", ["elbow", "tolerance"])
def test_select_n_clusters_finds_the_planted_count(rule):
    X, _ = topical_counts([100] * 4, n_terms=200, doc_length=80, seed=2)
    found = select_n_clusters(X, [1, 2, 4, 8, 16], rule=rule, tolerance=0.02, random_state=0, n_threads=2)
    assert found.n_clusters == 4
    assert found.candidates.tolist() == [1, 2, 4, 8, 16] and found.scores.shape == (5,)
    assert found.n_train + found.n_test == 400
    again = select_n_clusters(X, [16, 4, 8, 2, 1, 4], rule=rule, tolerance=0.02, random_state=0, n_threads=2)
    np.testing.assert_array_equal(again.scores, found.scores)   # order and repeats do not matter


@pytest.mark.parametrize("kwargs, error, match", [
    ({"n_clusters": 4}, TypeError, "sequence"),
    ({"n_clusters": []}, ValueError, "at least one"),
    ({"n_clusters": [0, 2]}, ValueError, "n_clusters"),
    ({"n_clusters": [2], "test_size": 1.0}, ValueError, "test_size"),
    ({"n_clusters": [2], "test_size": 0.0001}, ValueError, "test_size"),
    ({"n_clusters": [2], "tolerance": -0.1}, ValueError, "tolerance"),
    ({"n_clusters": [2], "method": "x"}, ValueError, "method"),
    ({"n_clusters": [2], "rule": "knee"}, ValueError, "rule"),
    ({"n_clusters": [2], "smoothing": 2.0}, ValueError, "smoothing"),
    ({"n_clusters": [50]}, ValueError, "more than"),
])
def test_select_n_clusters_refuses_bad_arguments(kwargs, error, match):
    X, _ = topical_counts([20, 20], seed=0)
    with pytest.raises(error, match=match):
        select_n_clusters(X, **kwargs)


def test_the_rules_of_choice():
    from tessaline.selection import elbow, pick

    ks = np.array([2, 4, 8, 16])
    assert pick(ks, [-5.0, -4.1, -4.05, -4.0], 0.0) == (16, 16)
    assert pick(ks, [-5.0, -4.1, -4.05, -4.0], 0.1) == (4, 16)
    assert pick(ks, [-5.0, np.nan, -4.5, -np.inf], 0.0) == (8, 8)
    assert elbow(ks, [-5.0, -4.1, -4.05, -4.0]) == 4          # the knee of a rising curve
    assert elbow(ks, [-5.0, -4.9, -4.0, -3.9]) == 8
    assert elbow(ks, [-4.0, -4.5, -4.6, -4.7]) == 2           # the first is the best
    assert elbow(ks, [-5.0, np.nan, -4.0, -4.0]) == 8         # not a candidate without a score
    for rule in (lambda k, s: pick(k, s, 0.1), elbow):
        with pytest.raises(ValueError, match="finite"):
            rule(ks, [np.nan] * 4)


def test_shards_quality(limits):
    X, _ = topical_counts([60] * 5, n_terms=200, doc_length=40, seed=4)
    X = sp.vstack([X, sp.csr_matrix((3, 200), dtype=np.int64)]).tocsr()   # documents without terms
    result = make_shards(X, n_shards=5, random_state=0, n_threads=2)
    q = result.quality
    json.dumps(result.to_dict(), allow_nan=False)   # NaN is never written: None stands for it
    assert len(q["cohesion"]) == len(q["separation"]) == len(q["nearest_shard"]) == 5
    assert all(c is not None and c > 0 for c in q["cohesion"])
    assert q["separation_skipped"] is None and q["documents_per_shard"] == 32
    # the cohesion is that of the estimator's clusters on the same documents, up to the sample
    km = KLDKMeans(5, random_state=0, n_threads=2).fit(X)
    assert sorted(q["cohesion"]) == pytest.approx(sorted(km.cohesion_), abs=0.05)
    assert sorted(q["separation"]) == pytest.approx(sorted(km.separation_), rel=1e-6)
    assert q["cohesion_quantiles"][0] == min(q["cohesion"]) and q["cohesion_quantiles"][-1] == max(q["cohesion"])

    limits(quality_per_shard=4, separation_clusters=4)
    q = make_shards(X, n_shards=5, random_state=0, n_threads=2).quality
    assert q["cohesion"] is None and q["nearest_shard"] is None and len(q["cohesion_quantiles"]) == 5
    assert q["separation_quantiles"] is None and q["separation_skipped"] == "more than 4 shards"

    limits(quality_per_shard=4, separation_clusters=2000, separation_entries=50)
    q = make_shards(X, n_shards=5, random_state=0, n_threads=2).quality
    assert q["separation_quantiles"] is None
    assert q["separation_skipped"] == "the shards' centroids hold more than 50 stored entries"
