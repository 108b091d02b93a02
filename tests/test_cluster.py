"""KLDKMeans: recovery of planted topics, convergence, determinism across thread counts,
sample-then-assign, row blocks, input conversions, documents with no terms, and refusals."""

import numpy as np
import pytest
import scipy.sparse as sp
import threadpoolctl
from sklearn.base import clone
from sklearn.metrics import normalized_mutual_info_score
from sklearn.utils.estimator_checks import parametrize_with_checks

from helpers_topics import topical_counts
from tessaline import KLDKMeans
from tessaline.engine import backends, collection, settings


@pytest.fixture(scope="module")
def topics():
    return topical_counts([60, 50, 40, 30, 20], seed=1)


def test_recovers_planted_topics_and_converges(topics):
    X, truth = topics
    km = KLDKMeans(5, init="k-means++", random_state=0).fit(X)
    assert normalized_mutual_info_score(truth, km.labels_) > 0.95
    assert km.labels_.shape == (X.shape[0],)
    assert km.cluster_centers_.shape == (5, X.shape[1])
    np.testing.assert_allclose(km.cluster_centers_.sum(axis=1), 1.0)
    assert km.n_iter_ == len(km.history_) < km.max_iter
    assert km.history_[-1]["moved"] <= 0.01 * X.shape[0]  # converged, or a swap that repeats
    assert set(km.history_[0]) == {"iteration", "moved", "mean_similarity", "seconds"}
    # labels_ are the assignment against the final centroids
    np.testing.assert_array_equal(km.predict(X), km.labels_)
    assert km.score(X) == pytest.approx(km.similarities_.sum())


@pytest.mark.parametrize("init", ["bisect", "k-means++", "random"])
def test_same_seed_same_labels_for_any_thread_count(topics, init):
    X, _ = topics
    seen = []

    def record(step):
        seen.append(max(p["num_threads"] for p in threadpoolctl.threadpool_info() if p["user_api"] == "openmp"))

    one = KLDKMeans(5, init=init, n_init=2, random_state=3, n_threads=1, callback=record).fit(X)
    assert set(seen) == {1}
    many = KLDKMeans(5, init=init, n_init=2, random_state=3, n_threads=8).fit(X)
    np.testing.assert_array_equal(one.labels_, many.labels_)
    assert one.cluster_centers_.tobytes() == many.cluster_centers_.tobytes()
    assert one.similarities_.tobytes() == many.similarities_.tobytes()


def test_n_init_keeps_the_best_run(topics):
    X, _ = topics
    runs = [KLDKMeans(5, init="random", random_state=s, max_iter=2).fit(X).inertia_ for s in range(4)]
    best = KLDKMeans(5, init="random", n_init=4, random_state=0, max_iter=2).fit(X)
    assert best.inertia_ >= min(runs)


def test_sample_then_assign_labels_every_document(topics):
    X, truth = topics
    km = KLDKMeans(5, sample_size=80, random_state=0).fit(X)
    assert km.labels_.shape == (X.shape[0],)
    np.testing.assert_array_equal(km.labels_, km.predict(X))
    assert normalized_mutual_info_score(truth, km.labels_) > 0.9
    with pytest.raises(ValueError, match="sample_size=3 is less than n_clusters=5"):
        KLDKMeans(5, sample_size=3).fit(X)


def test_forced_small_row_blocks_give_the_same_labels(limits, topics):
    X, _ = topics
    whole = KLDKMeans(5, random_state=0).fit(X)
    limits(block_entries=97)
    blocked = KLDKMeans(5, random_state=0).fit(X)
    assert len(collection.prepare(X, block_entries=97).blocks) > 10
    np.testing.assert_array_equal(whole.labels_, blocked.labels_)
    np.testing.assert_array_equal(whole.predict(X), blocked.predict(X))
    assert whole.similarities_.tobytes() == blocked.similarities_.tobytes()


def test_collection_too_large_for_one_piece_is_fitted_on_a_sample(limits, topics):
    X, truth = topics
    limits(block_entries=500)
    limits(fit_entries=2000)
    km = KLDKMeans(5, random_state=0).fit(X)
    assert X.nnz > 2000 and km.labels_.shape == (X.shape[0],)
    assert normalized_mutual_info_score(truth, km.labels_) > 0.8
    with pytest.raises(ValueError, match="choose a smaller sample_size"):
        KLDKMeans(5, sample_size=X.shape[0] - 1).fit(X)


def _unsorted_with_duplicates(X):
    """The same counts with every entry split in two and the entries of each row reversed."""
    coo = X.tocoo()
    rows = np.concatenate([coo.row, coo.row])
    cols = np.concatenate([coo.col, coo.col])
    half = coo.data // 2
    data = np.concatenate([half, coo.data - half])
    order = np.lexsort((-cols, rows))
    m = sp.csr_matrix((data[order], cols[order], np.searchsorted(rows[order], np.arange(X.shape[0] + 1))),
                      shape=X.shape)
    assert not m.has_sorted_indices
    return m


@pytest.mark.parametrize("convert", [
    lambda X: X,
    lambda X: sp.csr_array(X),  # int64 index arrays
    lambda X: X.tocsc(),
    lambda X: X.tocoo(),
    lambda X: X.toarray(),
    lambda X: X.toarray().tolist(),
    lambda X: X.astype(np.float64),  # weights: row / row sum is the same as for the counts
    lambda X: X.astype(np.float32) * 4,
    lambda X: X.astype(np.int32),
    _unsorted_with_duplicates,
], ids=["csr", "csr_array", "csc", "coo", "dense", "list", "float64", "float32x4", "int32", "unsorted_dups"])
def test_input_conversions_give_the_same_clustering(topics, convert):
    X, _ = topics
    ref = KLDKMeans(5, random_state=0).fit(X)
    original = convert(X)
    snapshot = original.copy() if hasattr(original, "copy") else None
    km = KLDKMeans(5, random_state=0).fit(original)
    np.testing.assert_array_equal(ref.labels_, km.labels_)
    np.testing.assert_allclose(ref.similarities_, km.similarities_, rtol=1e-12)
    if sp.issparse(original):  # the caller's matrix is left as it was
        assert (original != snapshot).nnz == 0
        if original.format == "csr":
            assert original.has_sorted_indices == snapshot.has_sorted_indices


def test_documents_without_terms_do_not_shape_the_clusters(topics):
    X, _ = topics
    empty = sp.csr_matrix((7, X.shape[1]), dtype=X.dtype)
    Xe = sp.vstack([X[:50], empty[:3], X[50:], empty[3:]], format="csr")
    init = KLDKMeans(5, random_state=0).fit(X).cluster_centers_
    ref = KLDKMeans(5, init=init).fit(X)
    km = KLDKMeans(5, init=init).fit(Xe)
    assert km.cluster_centers_.tobytes() == ref.cluster_centers_.tobytes()
    rows = np.r_[50:53, Xe.shape[0] - 4:Xe.shape[0]]
    largest = np.argmax(np.bincount(ref.labels_, minlength=5))
    assert (km.labels_[rows] == largest).all() and (km.similarities_[rows] == 0.0).all()
    np.testing.assert_array_equal(np.delete(km.labels_, rows), ref.labels_)
    np.testing.assert_array_equal(km.predict(empty), np.full(7, largest))


def test_predict_uses_the_fitted_background(topics):
    X, _ = topics
    km = KLDKMeans(5, random_state=0).fit(X)
    part = X[:17]
    np.testing.assert_array_equal(km.predict(part), km.labels_[:17])
    np.testing.assert_array_equal(km.background_ > 0, True)
    assert km.background_.sum() == pytest.approx(1.0)


def test_background_floor_for_terms_that_never_occur():
    X = sp.csr_matrix(np.array([[3, 0, 1], [2, 0, 4]]))
    km = KLDKMeans(1).fit(X)
    # masses 5, 0, 5; the absent term gets half the rarest present mass
    np.testing.assert_allclose(km.background_, np.array([5, 2.5, 5]) / 12.5)


def test_qkld_with_unit_weights_matches_kld(topics):
    X, _ = topics
    kld = KLDKMeans(5, random_state=0).fit(X)
    qkld = KLDKMeans(5, metric="qkld", query_term_weights=np.ones(X.shape[1]), random_state=0).fit(X)
    np.testing.assert_array_equal(kld.labels_, qkld.labels_)
    np.testing.assert_array_equal(qkld.predict(X), qkld.labels_)


def test_verbose_prints_one_line_per_iteration(topics, capsys):
    X, _ = topics
    km = KLDKMeans(5, random_state=0, verbose=1).fit(X)
    lines = capsys.readouterr().out.strip().splitlines()
    assert len(lines) == km.n_iter_
    assert lines[0].startswith("iteration 1: ") and "moved" in lines[0] and "mean similarity" in lines[0]


def test_clone_and_params():
    km = KLDKMeans(4, mu_smoothing=0.5, sample_size=10)
    c = clone(km)
    assert c.get_params() == km.get_params()
    assert c.set_params(n_clusters=7).n_clusters == 7


X_SMALL = sp.csr_matrix(np.array([[1, 2, 0], [0, 1, 3], [2, 0, 1]]))


@pytest.mark.parametrize("X, params, error, match", [
    (sp.csr_matrix(np.array([[1.0, -1.0]])), {}, ValueError, "Negative values"),
    (sp.csr_matrix(np.array([[1.0, np.nan]])), {}, ValueError, "NaN"),
    (np.array([[1.0, np.inf]]), {}, ValueError, "infinity"),
    (sp.csr_matrix((0, 4)), {"n_clusters": 1}, ValueError, "0 sample"),
    (np.zeros((3, 0)), {"n_clusters": 1}, ValueError, "0 feature"),
    (sp.csr_matrix((3, 4)), {"n_clusters": 1}, ValueError, "every document is empty"),
    (np.array([1.0, 2.0]), {}, ValueError, "2D array"),
    (np.array([["a", "b"]]), {}, ValueError, "could not convert|numeric"),
    (X_SMALL, {"n_clusters": 0}, ValueError, "n_clusters must be an integer >= 1"),
    (X_SMALL, {"n_clusters": 4}, ValueError, "n_clusters=4 is more than the 3 documents"),
    (X_SMALL, {"n_clusters": 2.0}, TypeError, "n_clusters must be an integer"),
    (X_SMALL, {"metric": "cosine"}, ValueError, "metric must be one of 'kld', 'qkld'"),
    (X_SMALL, {"metric": "qkld"}, ValueError, "needs query_term_weights"),
    (X_SMALL, {"metric": "qkld", "query_term_weights": np.ones(2)}, ValueError, "has 2 weights but X has 3 features"),
    (X_SMALL, {"metric": "qkld", "query_term_weights": -np.ones(3)}, ValueError, "finite and >= 0"),
    (X_SMALL, {"mu_smoothing": 1.5}, ValueError, "mu_smoothing must be a number >= 0 and <= 1"),
    (X_SMALL, {"l_smoothing": 1e-320}, ValueError, "l_smoothing must be a number >= 1e-10"),
    (X_SMALL, {"init": "kmeans"}, ValueError, "init must be"),
    (X_SMALL, {"n_clusters": 2, "init": np.ones((3, 3))}, ValueError, r"shape \(n_clusters, n_features\) = \(2, 3\)"),
    (X_SMALL, {"n_clusters": 2, "init": -np.ones((2, 3))}, ValueError, "init centroids must be finite"),
    (X_SMALL, {"tol": -1}, ValueError, "tol must be a number >= 0 and <= 1"),
    (X_SMALL, {"n_threads": 0}, ValueError, "n_threads must be an integer >= 1"),
], ids=lambda v: v if isinstance(v, str) else None)
def test_refusals(X, params, error, match):
    params = {"n_clusters": 2, **params}
    with pytest.raises(error, match=match):
        KLDKMeans(**params).fit(X)


def test_predict_refuses_other_feature_counts(topics):
    X, _ = topics
    km = KLDKMeans(3, random_state=0).fit(X)
    with pytest.raises(ValueError, match="features"):
        km.predict(X[:, :-1])


@parametrize_with_checks(
    [KLDKMeans(n_clusters=3, random_state=0)],
    expected_failed_checks=lambda est: {
        # centred Gaussian blobs: negative values, which term counts and weights never are
        "check_clustering": "needs non-negative data",
    },
)
def test_scikit_learn_conventions(estimator, check):
    check(estimator)


def test_array_init_runs_once_and_cycles_stop_a_run(topics):
    X, _ = topics
    init = KLDKMeans(5, random_state=0).fit(X).cluster_centers_
    with pytest.warns(RuntimeWarning, match="one run instead of n_init=3"):
        km = KLDKMeans(5, init=init, n_init=3).fit(X)
    assert km.n_iter_ == len(km.history_)
    # two documents that swap clusters every step: the run stops on the repeat
    from tessaline.engine import loop

    labels = [np.array([0, 1, 0, 1]), np.array([1, 0, 0, 1])]
    calls = iter(range(100))

    def swapping(docs, centroids, background, metric):
        i = next(calls)
        return labels[i % 2].astype(np.int32), np.ones(4)

    import unittest.mock as mock

    with mock.patch.object(loop, "assign", swapping):
        run = backends.run(X[:4].astype(np.float64), 2, None, settings.Score(0.5, 1.0), np.ones((2, X.shape[1])),
                           max_iter=20, tol=0.0, rng=None, fill=False)
    assert run.converged and run.n_iter == 2
