"""The columns a fit runs on: only the terms its documents use (the same result, bit for bit, as
on all terms), or, for make_shards when the centroids would be too large, the most widely held
terms with every document then labelled against centroids over all terms, a block of clusters at
a time."""

import numpy as np
import pytest
import scipy.sparse as sp

from helpers_topics import topical_counts
from tessaline import KLDKMeans, make_shards
from tessaline.engine import assign, collection, kernels, loop, settings, terms


@pytest.fixture(scope="module")
def padded():
    """Topical counts beside as many columns that no document uses."""
    X, y = topical_counts([90, 60, 40, 30], n_terms=150, seed=3)
    return sp.hstack([X, sp.csr_matrix((X.shape[0], 200), dtype=X.dtype)], format="csr"), y


@pytest.fixture
def all_terms(monkeypatch):
    """Fits on every column, as before the fit learned to skip unused ones."""
    monkeypatch.setattr(terms, "fit_terms", lambda docs, k, n_features, select=False: terms.Terms())


def _fit(X, **kw):
    est = KLDKMeans(random_state=0, **kw).fit(X)
    return est.labels_, est.cluster_centers_


@pytest.mark.parametrize("kw", [
    dict(n_clusters=4),
    dict(n_clusters=4, init="k-means++", sample_size=100),
    dict(n_clusters=3, metric="qkld", query_term_weights=np.linspace(0.1, 1, 350)),
    dict(n_clusters=2, init=np.full((2, 350), 1 / 350)),
])
def test_fit_on_used_terms_is_the_fit_on_all_terms(padded, kw, request):
    X, _ = padded
    narrow = _fit(X, **kw)
    request.getfixturevalue("all_terms")
    wide = _fit(X, **kw)
    np.testing.assert_array_equal(narrow[0], wide[0])
    assert narrow[1].tobytes() == wide[1].tobytes()


def test_shards_split_on_their_own_terms_as_on_all_terms(monkeypatch):
    # a skewed collection, so that the split stage re-clusters big shards on few of the terms
    X, _ = topical_counts([400] + [10] * 12, n_terms=400, seed=5)
    narrow = make_shards(X, n_shards=20, random_state=1)
    monkeypatch.setattr(terms, "fit_terms", lambda docs, k, n_features, select=False: terms.Terms())
    wide = make_shards(X, n_shards=20, random_state=1)
    np.testing.assert_array_equal(narrow.labels, wide.labels)
    assert narrow.top_terms == wide.top_terms


def test_the_most_widely_held_terms_are_selected(limits):
    limits(fit_centroid_bytes=8 * 2 * 3)   # 3 terms for 2 clusters
    docs = sp.csr_matrix(np.array([[1, 0, 1, 1, 0, 1],
                                   [1, 0, 1, 0, 1, 1],
                                   [0, 0, 0, 1, 1, 1]], dtype=float))
    picked = terms.fit_terms(docs, 2, 6, select=True)
    # held by 2, 0, 2, 2, 2, 3 documents: column 5, then the lowest two of the columns held by 2
    assert picked.selected and picked.columns.tolist() == [0, 2, 5]
    # unselected: five of six columns are used, too many to be worth narrowing
    assert terms.fit_terms(docs, 2, 6).columns is None


def test_labels_by_cluster_blocks_equal_one_assignment(limits):
    X, _ = topical_counts([50, 40, 30, 20, 10], n_terms=80, seed=2)
    coll = collection.prepare(X)
    background = collection.background_model(coll.mass)
    metric = settings.Score(0.97, 0.8).metric()
    docs = coll.whole()
    fitted = np.arange(0, coll.n_docs, 2)
    fit_labels = (np.arange(fitted.size) * 7) % 7
    rows = np.arange(coll.n_docs)
    full = kernels.centroids_of(kernels.kernel_csr(docs[fitted]),
                               fit_labels.astype(np.int32), 7)
    expected = assign.assign_rows(coll, rows, full, background, metric)
    limits(assign_block_bytes=8 * 80 * 3)   # 3 clusters a block
    got = assign.assign_by_cluster_blocks(coll, rows, docs[fitted], fit_labels, 7, background, metric)
    np.testing.assert_array_equal(got[0], expected[0])
    assert got[1].tobytes() == expected[1].tobytes()


def test_shards_fitted_on_selected_terms(limits, monkeypatch):
    X, y = topical_counts([120, 100, 80, 60, 40], n_terms=300, seed=7)
    widths = []
    original = loop.drive

    def spy(docs, k, *args, **kwargs):
        widths.append((k, docs.docs.shape[1]))
        return original(docs, k, *args, **kwargs)

    monkeypatch.setattr(loop, "drive", spy)
    limits(fit_centroid_bytes=8 * 5 * 60)    # 60 terms for 5 clusters
    limits(assign_block_bytes=8 * 300 * 2)
    res = make_shards(X, n_shards=5, random_state=0)
    assert widths[0] == (5, 60)
    assert res.sizes.sum() == X.shape[0] and res.sizes.max() <= res.max_size
    from sklearn.metrics import normalized_mutual_info_score

    # sixty well-held terms still tell five topics apart
    assert normalized_mutual_info_score(y, res.labels) > 0.8
