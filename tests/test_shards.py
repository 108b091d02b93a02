"""make_shards: the size guarantee on skewed collections, documents without terms, the fallback
for shards that clustering cannot split, determinism, top terms, the summary and refusals."""

import json
import math

import numpy as np
import pytest
import scipy.sparse as sp

from helpers_topics import topical_counts
from tessaline import make_shards


def assert_guarantee(res, n):
    assert res.labels.shape == (n,)
    assert res.sizes.sum() == n and (res.sizes > 0).all()
    np.testing.assert_array_equal(np.bincount(res.labels, minlength=res.n_shards), res.sizes)
    assert (np.diff(res.sizes) <= 0).all()  # numbered by decreasing size
    assert res.sizes.max() <= res.max_size == math.floor(1.5 * res.target_size)
    assert np.count_nonzero(res.sizes < 0.55 * res.target_size) <= 1
    assert math.ceil(n / res.max_size) <= res.n_shards <= n // (0.55 * res.target_size) + 1


@pytest.fixture(scope="module")
def skewed():
    # one huge topic and many tiny ones
    return topical_counts([700] + [8] * 25 + [3] * 10, n_terms=300, seed=5)


@pytest.mark.parametrize("kwargs", [{"n_shards": 10}, {"n_shards": 40}, {"target_size": 120}, {"target_size": 33.3}])
def test_size_guarantee_on_a_skewed_collection(skewed, kwargs):
    X, _ = skewed
    res = make_shards(X, random_state=0, **kwargs)
    assert_guarantee(res, X.shape[0])


def test_identical_documents_are_cut_into_pieces():
    # clustering cannot split copies of one document: the fallback cuts them
    X = sp.csr_matrix(np.tile([[3, 1, 0, 2]], (200, 1)))
    X = sp.vstack([X, sp.csr_matrix(np.eye(4, dtype=np.int64) * 5)], format="csr")
    res = make_shards(X, n_shards=8, random_state=0)
    assert_guarantee(res, X.shape[0])


@pytest.mark.parametrize("n_empty", [5, 400])
def test_documents_without_terms_fill_the_smallest_shards(n_empty):
    X, _ = topical_counts([120, 60, 30], seed=2)
    Xe = sp.vstack([X, sp.csr_matrix((n_empty, X.shape[1]), dtype=X.dtype)], format="csr")
    res = make_shards(Xe, target_size=70, random_state=0)
    assert_guarantee(res, Xe.shape[0])
    assert res.params["n_empty_documents"] == n_empty


@pytest.mark.parametrize("name,value", [("label_chunk", 7), ("split_members", 40)], ids=["documents", "split-shards"])
def test_steps_over_every_document_give_the_same_shards_a_chunk_at_a_time(skewed, limits, name, value):
    """Renumbering, relabelling and counting the shards' documents go a chunk of documents at a
    time (so that they make nothing of the collection's size), and the shards to split or
    halve are taken a few at a time: any chunk gives the same."""
    X, _ = skewed
    Xe = sp.vstack([X, sp.csr_matrix((9, X.shape[1]), dtype=X.dtype)], format="csr")
    whole = make_shards(Xe, n_shards=12, random_state=4)
    assert whole.params["shard_counts"]["after_split"] > 12   # shards were split
    limits(**{name: value})
    chunked = make_shards(Xe, n_shards=12, random_state=4)
    np.testing.assert_array_equal(chunked.labels, whole.labels)
    assert chunked.params["shard_counts"] == whole.params["shard_counts"]


def test_same_seed_same_shards_for_any_thread_count(skewed):
    X, _ = skewed
    one = make_shards(X, n_shards=12, random_state=4, n_threads=1)
    many = make_shards(X, n_shards=12, random_state=4, n_threads=8)
    assert many.params["shard_counts"]["after_split"] > 12   # the splits ran side by side
    np.testing.assert_array_equal(one.labels, many.labels)
    assert one.top_terms == many.top_terms
    assert one.stats.similarity_floor.tobytes() == many.stats.similarity_floor.tobytes()


def test_shards_follow_topics_and_name_their_terms():
    X, truth = topical_counts([100, 100, 100], n_terms=60, seed=3)
    names = [f"w{j}" for j in range(X.shape[1])]
    res = make_shards(X, n_shards=3, init="k-means++", random_state=0, feature_names=names, n_top_terms=4)
    from sklearn.metrics import normalized_mutual_info_score

    assert normalized_mutual_info_score(truth, res.labels) > 0.95
    for s in range(res.n_shards):
        terms = res.top_terms[s]
        assert len(terms) == 4 and all(t in names for t, _ in terms)
        scores = [v for _, v in terms]
        assert scores == sorted(scores, reverse=True)
        # the shard's top term is used far more inside the shard than outside
        j = names.index(terms[0][0])
        inside = X[res.labels == s][:, j].sum() / (res.labels == s).sum()
        outside = X[res.labels != s][:, j].sum() / (res.labels != s).sum()
        assert inside > 3 * outside
    summary = json.loads(json.dumps(res.to_dict()))
    assert summary["sizes"] == res.sizes.tolist() and summary["n_shards"] == res.n_shards
    assert set(summary["timings"]) == {"prepare", "cluster", "split", "sums", "merge", "top_terms", "floors", "quality",
                                       "calibration", "total"}
    assert summary["params"]["n_shards"] == 3


def test_sample_size_and_qkld_run_through(skewed):
    X, _ = skewed
    res = make_shards(X, n_shards=10, sample_size=200, metric="qkld",
                      query_term_weights=np.linspace(0, 2, X.shape[1]), random_state=0)
    assert_guarantee(res, X.shape[0])


@pytest.mark.parametrize("kwargs, match", [
    ({}, "exactly one of n_shards and target_size"),
    ({"n_shards": 2, "target_size": 5}, "exactly one of n_shards and target_size"),
    ({"n_shards": 0}, "n_shards must be an integer >= 1"),
    ({"target_size": -1}, "target_size must be a number > 0"),
    ({"n_shards": 2, "max_size_ratio": 1.0}, "max_size_ratio must be a number >= 1.1"),
    ({"n_shards": 2, "feature_names": ["a"]}, "feature_names has 1 names but X has 3 features"),
    ({"n_shards": 2, "init": np.ones((2, 3))}, r"init='bisect', 'k-means\+\+' or 'random'"),
    ({"n_shards": 2, "mu_smoothing": 2}, "mu_smoothing must be a number >= 0 and <= 1"),
])
def test_refusals(kwargs, match):
    X = sp.csr_matrix(np.array([[1, 2, 0], [0, 1, 3], [2, 0, 1]]))
    with pytest.raises(ValueError, match=match):
        make_shards(X, **kwargs)


@pytest.mark.parametrize("given, n, expected", [(None, 300, 150), (None, 100, None), (90, 300, 90)])
def test_large_collections_are_fitted_on_a_sample_by_default(limits, given, n, expected):

    limits(sample_above=200)
    limits(sample_documents=150)
    limits(sample_per_shard=10)
    X, _ = topical_counts([n // 3] * 3, seed=4)
    res = make_shards(X, n_shards=6, sample_size=given, random_state=0)
    assert res.params["fit_sample_size"] == expected
    assert res.sizes.sum() == X.shape[0] and res.sizes.max() <= res.max_size


@pytest.mark.parametrize("n,size", [(10, 10), (1000, 3), (50, 49), (1000, 700)])
def test_a_sample_drawn_without_a_permutation_of_every_document(limits, n, size):
    """Up to PERMUTE_UP_TO documents a sample is the permutation's (the draws of earlier
    versions); above, single draws whose repeats are dropped: distinct, sorted, uniform, the
    same for the same seed, holding nothing of the collection's size."""
    from tessaline.engine import terms

    rng = np.random.RandomState(5)
    want = np.sort(rng.choice(n, size=size, replace=False))
    np.testing.assert_array_equal(terms.draw(np.random.RandomState(5), n, size), want)
    limits(permute_up_to=0)
    got = terms.draw(np.random.RandomState(5), n, size)
    np.testing.assert_array_equal(got, terms.draw(np.random.RandomState(5), n, size))
    assert got.size == size and np.unique(got).size == size and (np.diff(got) > 0).all()
    assert got.min() >= 0 and got.max() < n
    with pytest.raises(ValueError, match="cannot draw"):
        terms.draw(rng, n, n + 1)
    if size == 3:   # each of 1000 documents about equally often
        counts = np.bincount(np.concatenate([terms.draw(rng, n, size) for _ in range(4000)]), minlength=n)
        assert counts.min() > 0 and counts.max() < 30   # mean 12


@pytest.mark.parametrize("ties", [False, True], ids=["distinct", "many-ties"])
def test_top_terms_are_those_of_a_stable_sort_of_all_scores(ties):
    # only the scores at least the n-th highest are sorted: with ties across the n-th place, the lower column wins
    from tessaline.engine.sums import _top

    rng = np.random.default_rng(1)
    for _ in range(300):
        size = int(rng.integers(1, 400))
        score = rng.integers(0, 4, size).astype(float) if ties else rng.random(size)
        n = int(rng.integers(0, 15))
        np.testing.assert_array_equal(_top(score, n), np.argsort(-score, kind="stable")[:n])


@pytest.mark.parametrize("ties", [False, True], ids=["distinct", "many-ties"])
def test_top_sets_are_those_of_a_stable_sort_of_all_scores(ties):
    # the set of the n highest, in column order (a centroid's terms): one partition, the lower columns at the n-th place
    from tessaline.engine.sums import _top_set

    rng = np.random.default_rng(2)
    for _ in range(300):
        size = int(rng.integers(1, 400))
        score = rng.integers(0, 4, size).astype(float) if ties else rng.random(size)
        if rng.random() < 0.1:
            score[rng.integers(0, size)] = np.nan
        n = int(rng.integers(0, size + 3))
        want = np.sort(np.argsort(-score, kind="stable")[:n])
        np.testing.assert_array_equal(_top_set(score, n), want)
