"""The saved sharding: files round-trip, a model of a newer format or with broken arrays is
refused, applying it gives the kernel's best shard (and the sharding's own labels on a clean
collection), --respect-cap's order and ties, ranking."""

import json

import numpy as np
import pytest
import scipy.sparse as sp

from helpers_topics import topical_counts
from tessaline import load_shards, make_shards, vorbeck
from tessaline.model import apply, format as model_format
from tessaline.engine.collection import background_model
from tessaline.engine.collection import prepare


@pytest.fixture(scope="module")
def sharded():
    X, truth = topical_counts([80, 60, 40], n_terms=90, seed=7)
    names = [f"w{j:02d}" for j in range(X.shape[1])]
    res = make_shards(X, n_shards=3, random_state=0, init="k-means++", max_iter=100, tol=0.0,
                      feature_names=names)
    return X, truth, names, res


@pytest.fixture
def saved(sharded, tmp_path):
    X, _, names, res = sharded
    vectorizer = {"stop_words": None, "lowercase": True, "token_pattern": r"(?u)\b\w\w+\b"}
    res.save(tmp_path / "model", vectorizer=vectorizer)
    return tmp_path / "model"


def test_round_trip(sharded, saved):
    X, _, names, res = sharded
    m = load_shards(saved)
    assert sorted(p.name for p in saved.iterdir()) == ["manifest.json", "model.json", "model.npz", "vocabulary.txt"]
    assert m.vocabulary == names and m.n_shards == res.n_shards and m.max_size == res.max_size
    np.testing.assert_array_equal(m.sizes, res.sizes)
    np.testing.assert_array_equal(m.background, background_model(prepare(X).mass))
    np.testing.assert_array_equal(m.term_counts.toarray(), res.stats.term_counts.toarray())
    np.testing.assert_allclose(m.centroids.sum(axis=1), 1.0)
    assert m.top_terms == res.top_terms
    meta = json.loads((saved / "model.json").read_text())
    assert meta["format_version"] == model_format.FORMAT_VERSION and meta["metric"]["name"] == "kld"
    with np.load(saved / "model.npz", allow_pickle=False) as z:   # nothing pickled
        assert all(z[k].dtype != object for k in z.files)


@pytest.mark.parametrize("dense", [True, False], ids=["dense-centroids", "term-by-term"])
def test_applied_to_its_own_documents(sharded, saved, limits, dense):
    # a converged clustering, kept whole: every document's most similar centroid is its shard
    X, _, _, res = sharded
    assert res.params["shard_counts"]["clustered"] == res.n_shards == 3
    if not dense:   # centroids too large to keep dense: assigned against term by term
        limits(keep_dense_bytes=0)
    m = load_shards(saved)
    assert (m.dense() is None) == (not dense) and (m.by_term() is None) == dense
    labels, sims = m.assign(X)
    np.testing.assert_array_equal(labels, res.labels)
    np.testing.assert_array_equal(res.predict(X), labels)
    # the same as one kernel call against the dense centroids over all terms
    expected, expected_sims = vorbeck.assign_documents_to_clusters(
        prepare(X).whole(), np.ascontiguousarray(m.centroids.toarray()), m.background,
        vorbeck.Kld(mu_smoothing=0.97, l_smoothing=0.8))
    np.testing.assert_array_equal(labels, expected)
    np.testing.assert_array_equal(sims, expected_sims)


def test_texts_are_counted_as_the_collection_was(saved):
    m = load_shards(saved)
    texts = ["w01 w01 W02 zzz", "", "w80 w81 w81"]
    counts = m.count_texts(texts)
    assert counts[0, 1] == 2 and counts[0, 2] == 1 and counts[1].nnz == 0
    np.testing.assert_array_equal(m.assign(texts)[0], m.assign(counts)[0])
    with pytest.raises(TypeError, match="not one str"):
        m.assign("w01 w02")


@pytest.mark.parametrize("dense", [True, False])
def test_rank_is_the_similarity_table_sorted(limits, saved, dense):
    if not dense:   # centroids scored on each block's own terms
        limits(keep_dense_bytes=0)
    m = load_shards(saved)
    queries = ["w03 w04", "w50", "nothing known", "w01 w60 w61 w62"]
    shards, scores = m.rank(queries, top=5, method="similarity")
    assert shards.shape == (4, 3)   # at most the shards
    docs = prepare(m.count_texts(queries), require_terms=False).whole()
    metric = vorbeck.Kld(mu_smoothing=0.97, l_smoothing=0.8)
    dense_c = m.centroids.toarray()
    table = np.column_stack([vorbeck.assign_documents_to_clusters(docs, np.ascontiguousarray(dense_c[c:c + 1]),
                                                                  m.background, metric)[1] for c in range(3)])
    table[2] = 0.0   # no known term: 0 everywhere
    np.testing.assert_array_equal(scores, np.sort(table, axis=1)[:, ::-1])
    np.testing.assert_array_equal(shards[2], [0, 1, 2])   # equal scores: by number
    assert (np.diff(scores, axis=1) <= 0).all()


def test_respect_cap_order_and_ties():
    # two shards with room for 2 more documents each; five documents that all prefer shard 0
    model = apply.ShardModel(
        centroids=sp.csr_matrix(np.array([[0.9, 0.1, 0.0], [0.1, 0.8, 0.1]])),
        background=np.array([0.4, 0.4, 0.2]), metric={"name": "kld", "mu_smoothing": 0.97,
                                                      "l_smoothing": 0.8, "b_smoothing": 0.0},
        query_term_weights=None, sizes=[8, 8], max_size=10, target_size=9.0, with_terms=[8, 8])
    X = sp.csr_matrix(np.array([[5, 0, 0]] * 5 + [[0, 0, 0]], dtype=np.int64))
    labels, _, best = model.assign(X, respect_cap=True, return_best=True)
    # two fit into shard 0, two go to shard 1, the fifth finds both full: its most similar;
    # the document without terms then goes to the smaller (11 and 10 documents)
    np.testing.assert_array_equal(labels, [0, 0, 1, 1, 0, 1])
    np.testing.assert_array_equal(best, [0, 0, 0, 0, 0, 1])
    sizes = np.array([9, 9], np.int64)   # equal sizes: the lower number
    labels, _ = model.assign(X[5:], respect_cap=True, sizes=sizes)
    assert labels.tolist() == [0] and sizes.tolist() == [10, 9]
    plain, _ = model.assign(X)
    assert plain.tolist() == [0, 0, 0, 0, 0, 1]   # without the cap: the most similar; the empty to the smallest


def _rewrite(folder, **changes):
    meta = json.loads((folder / "model.json").read_text())
    meta.update(changes)
    (folder / "model.json").write_text(json.dumps(meta))


def _rearray(folder, **changes):
    with np.load(folder / "model.npz") as z:
        arrays = {k: z[k] for k in z.files}
    arrays.update(changes)
    np.savez(folder / "model.npz", **arrays)


@pytest.mark.parametrize("breakage, match", [
    (lambda f: _rewrite(f, format_version=model_format.FORMAT_VERSION + 1, tessaline_version="9.0"),
     rf"written by tessaline 9\.0 \(model format {model_format.FORMAT_VERSION + 1}\); this tessaline .* reads "
     rf"model formats up to {model_format.FORMAT_VERSION}"),
    (lambda f: _rewrite(f, format="something else"), "not a tessaline shard model"),
    (lambda f: (f / "model.json").write_text("{"), "not a model description"),
    (lambda f: (f / "model.npz").unlink(), "no model.npz"),
    (lambda f: (f / "vocabulary.txt").write_text("a\nb\n"), "vocabulary"),
    (lambda f: _rearray(f, centroids_indices=np.full(3, 10**6, np.int32)), "centroids"),
    (lambda f: _rearray(f, centroids_indptr=np.array([0, 5, 2, 9], np.int64)), "centroids"),
    (lambda f: _rearray(f, background=np.zeros(90)), "background must be positive"),
    (lambda f: _rearray(f, sizes=np.array([1, 2], np.int64)), "sizes must be"),
    (lambda f: _rearray(f, sizes=np.array([1, 2, 3], object)), "model.npz: sizes holds pickled Python objects"),
    (lambda f: (f / "model.npz").write_bytes((f / "model.npz").read_bytes()[:2000]), "model.npz: not an .npz archive"),
    (lambda f: _rearray(f, calibration_shards=np.full(180, 3, np.int64)), "calibration_shards must be shard numbers"),
    (lambda f: _rearray(f, calibration_queries_indices=np.full(
        int(np.load(f / "model.npz")["calibration_queries_indptr"][-1]), 90, np.int32)), "calibration_queries"),
    (lambda f: _rewrite(f, n_calibration="many"), "n_calibration must be"),
    (lambda f: _rewrite(f, n_calibration=5), "calibration_shards"),
])
def test_broken_models_are_refused(saved, breakage, match):
    breakage(saved)
    # a model made by hand, or by a version that wrote no manifest: its files are checked themselves
    (saved / "manifest.json").unlink()
    with pytest.raises(model_format.ModelError, match=match):
        # what is read when first used (the centroids, the term counts) is checked then
        load_shards(saved).centroids


def test_a_model_of_a_matrix_without_names(sharded, tmp_path):
    X, _, _, _ = sharded
    res = make_shards(X, n_shards=4, random_state=1)
    res.save(tmp_path / "m")
    m = load_shards(tmp_path / "m")
    assert m.vocabulary is None and not (tmp_path / "m" / "vocabulary.txt").exists()
    np.testing.assert_array_equal(m.assign(X)[0], res.predict(X))
    with pytest.raises(ValueError, match="without term names"):
        m.assign(["some text"])
    with pytest.raises(ValueError, match="has 5 features but the model has 90 terms"):
        m.assign(sp.csr_matrix((2, 5)))


def test_term_counts_are_checked_when_read(saved):
    _rearray(saved, term_counts_indices=np.full(3, 10**6, np.int32))
    (saved / "manifest.json").unlink()
    m = load_shards(saved)   # assigning does not need them
    assert m.assign(sp.csr_matrix((1, 90), dtype=np.int64))[0].shape == (1,)
    with pytest.raises(model_format.ModelError, match="term_counts"):
        m.term_counts
