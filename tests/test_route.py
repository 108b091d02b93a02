"""Routing queries: the likelihood scores and their order, the recall prefix and its calibration
(kept through saving, growing and rebalancing), and the rank command's methods, recall and
queries streamed from standard input."""

import re
import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse as sp
from helpers_topics import topical_counts

from tessaline import load_shards, make_shards
from tessaline.model import route
from tessaline.model.apply import ShardModel

NAMES = [f"w{j:02d}" for j in range(90)]
VECTORIZER = {"stop_words": None, "lowercase": True, "token_pattern": r"(?u)\b\w\w+\b"}


@pytest.fixture(scope="module")
def cut():
    X, truth = topical_counts([80, 60, 40, 40], n_terms=90, seed=3)
    res = make_shards(X, n_shards=4, random_state=0, feature_names=NAMES)
    return X, res


def _reference(model, q):
    """The likelihood scores written out densely from the model's counts."""
    c = model.term_counts.toarray().astype(float)
    mass = c.sum(axis=0)
    from tessaline.engine.collection import background_model

    p = background_model(mass)
    mu = route.LIKELIHOOD_DOCUMENTS * c.sum() / model.with_terms.sum()
    return q.toarray() @ np.log((c + mu * p) / (c.sum(axis=1, keepdims=True) + mu)).T


def test_likelihood_scores_and_order(cut):
    X, res = cut
    model = res.model(vectorizer=VECTORIZER)
    q = sp.csr_matrix(X[::7][:20])
    shards, scores = model.rank(q, top=4)
    want = _reference(model, q)
    np.testing.assert_allclose(scores, np.sort(want, axis=1)[:, ::-1], rtol=1e-12, atol=1e-9)
    np.testing.assert_array_equal(shards, np.argsort(-want, axis=1, kind="stable"))
    # a document's own words route it home far more often than not
    assert np.mean(shards[:, 0] == res.labels[::7][:20]) > 0.8


def test_a_rare_term_counts_for_the_shard_that_holds_it():
    # shard 0 holds term 2 once in 1,000 words, shard 1 never: the query "t2" belongs to shard 0
    counts = sp.csr_matrix(np.array([[600.0, 399.0, 1.0], [500.0, 500.0, 0.0]]))
    centroids = sp.csr_matrix(counts.toarray() / counts.toarray().sum(axis=1, keepdims=True))
    model = ShardModel(centroids=centroids, background=np.array([0.55, 0.4495, 0.0005]),
                       metric={"name": "kld", "mu_smoothing": 0.97, "l_smoothing": 0.8, "b_smoothing": 0.0},
                       query_term_weights=None, sizes=[10, 10], max_size=20, target_size=10.0,
                       with_terms=[10, 10], term_counts=counts, vocabulary=["t0", "t1", "t2"])
    shards, _ = model.rank(sp.csr_matrix(np.array([[0, 0, 1]])), top=2)
    assert shards[0].tolist() == [0, 1]


def test_ties_and_queries_without_known_terms(cut):
    _, res = cut
    model = res.model(vectorizer=VECTORIZER)
    shards, scores = model.rank(["nothing known here"], top=4)
    assert shards[0].tolist() == [0, 1, 2, 3] and np.all(scores == scores[0, 0])


@pytest.mark.parametrize("kwargs, match", [
    ({"method": "bm25"}, "method must be one of"),
    ({"recall": 0.0}, r"recall must be a number in \(0, 1\]"),
    ({"recall": True}, "recall must be a number"),
    ({"recall": 0.9, "method": "similarity"}, "recall is calibrated for method 'likelihood' only"),
])
def test_rank_refuses(cut, kwargs, match):
    _, res = cut
    with pytest.raises(ValueError, match=match):
        res.model(vectorizer=VECTORIZER).rank(["w01"], **kwargs)


def test_recall_prefixes(cut, tmp_path):
    X, res = cut
    model = res.model(vectorizer=VECTORIZER)
    assert model.calibration["queries"].shape == (X.shape[0], 90)   # fewer documents than the sample
    q = sp.csr_matrix(X[1::5][:30])
    lengths = []
    for r in (0.5, 0.9, 0.99, 1.0):
        shards, scores = model.rank(q, recall=r)
        listed = shards >= 0
        # a prefix: what is listed comes first, then nothing
        assert (np.diff(listed.astype(int), axis=1) <= 0).all() and listed[:, 0].all()
        assert np.isnan(scores[~listed]).all()
        lengths.append(listed.sum(axis=1))
        full, all_scores = model.rank(q, top=4)
        np.testing.assert_array_equal(shards[listed], full[listed])
        # the prefix: every shard whose shares above it stay within the table's cut, and no other
        table = model.recall_table()
        share = route.shares(all_scores, table.temperature)
        above = np.cumsum(share, axis=1) - share
        n = listed.sum(axis=1)
        cut_r = table.cut(r)
        assert (above[np.arange(len(n)), n - 1] <= cut_r + 1e-9).all()
        assert ((n == 4) | (above[np.arange(len(n)), np.minimum(n, 3)] > cut_r)).all()
    assert (np.diff(np.array(lengths), axis=0) >= 0).all()   # more recall, never fewer shards
    # the calibration is kept with the model
    model.save(tmp_path / "m")
    again = load_shards(tmp_path / "m")
    assert again.temperature() == model.temperature()
    np.testing.assert_array_equal(again.recall_table().before, model.recall_table().before)
    np.testing.assert_array_equal(again.rank(q, recall=0.9)[0], model.rank(q, recall=0.9)[0])


def test_the_recall_table_holds_its_pseudo_queries_at_the_share_asked():
    # three pseudo-queries whose own shard ranks first, second and third
    scores = np.array([[3.0, 2.0, 1.0], [3.0, 2.0, 1.0], [3.0, 2.0, 1.0]])
    table = route.RecallTable(scores, np.array([0, 1, 2]), 1.0)
    for recall, n in ((0.3, 1), (0.6, 2), (1.0, 3)):
        assert table.prefix_lengths(scores, recall).tolist() == [n] * 3
        held = np.mean(np.arange(3) < n)   # the share of pseudo-queries whose shard is in the prefix
        assert held >= recall


def test_a_model_without_calibration_says_so(cut):
    _, res = cut
    model = res.model(vectorizer=VECTORIZER)
    model.calibration = None
    model._changed()
    with pytest.raises(ValueError, match="has no calibration"):
        model.rank(["w01"], recall=0.9)
    assert model.rank(["w01"], top=2)[0].shape == (1, 2)


def test_calibration_follows_growth_and_rebalance(cut):
    X, res = cut
    from tessaline.sharding.rebalance import rebalance

    model = res.model(vectorizer=VECTORIZER)
    before = model.calibration["shards"].copy()
    added, _ = model.update(X[:40])   # counts change, the calibration documents' shards do not
    np.testing.assert_array_equal(model.calibration["shards"], before)
    assert model.temperature() > 0
    # a cap below the largest shard: it is split, and its calibration documents follow its halves
    largest = int(np.argmax(model.sizes))
    model.max_size = int(model.sizes.max()) - 1
    done = rebalance(model, sp.vstack([X, X[:40]], format="csr"), np.concatenate([res.labels, added]),
                     random_state=0)
    assert done.split
    cal = model.calibration["shards"]
    halves = np.unique(done.labels[np.concatenate([res.labels, added]) == largest])
    assert set(cal[before == largest]) <= set(halves.tolist())
    kept = before != largest
    np.testing.assert_array_equal(cal[kept], done.final[before[kept]])
    assert np.isfinite(model.temperature())


def _rank_cli(args, **kw):
    return subprocess.run([sys.executable, "-m", "tessaline", "rank", *args], capture_output=True, text=True, **kw)


@pytest.fixture(scope="module")
def saved_model(cut, tmp_path_factory):
    _, res = cut
    folder = tmp_path_factory.mktemp("route") / "model"
    res.save(folder, vectorizer=VECTORIZER)
    return folder


def test_rank_streams_from_standard_input(saved_model):
    p = subprocess.Popen([sys.executable, "-m", "tessaline", "rank", "-", "--model", str(saved_model), "--top", "2"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert p.stdout.readline() == "query\trank\tshard\tscore\n"
        p.stdin.write("w01 w02\n")
        p.stdin.flush()
        # answered while standard input is still open
        first = [p.stdout.readline(), p.stdout.readline()]
        assert [line.split("\t")[:2] for line in first] == [["1", "1"], ["1", "2"]]
        p.stdin.write('w40\n')
        p.stdin.close()
        rest = p.stdout.read()
        assert p.wait(timeout=60) == 0, p.stderr.read()
    finally:
        p.kill()
    assert [line.split("\t")[:2] for line in rest.splitlines()] == [["2", "1"], ["2", "2"]]


@pytest.mark.parametrize("args, status, match", [
    (["--recall", "0.9", "--method", "similarity"], 2, "--recall is calibrated for --method likelihood only"),
    (["--recall", "1.5"], 2, r"expected a number in \(0, 1\]"),
    (["--method", "nope"], 2, "invalid choice"),
])
def test_rank_command_refuses(saved_model, tmp_path, args, status, match):
    q = tmp_path / "q.txt"
    q.write_text("w01 w02\n")
    done = _rank_cli([str(q), "--model", str(saved_model), *args])
    assert done.returncode == status and re.search(match, done.stderr), done.stderr


def test_rank_command_recall_and_methods(saved_model, tmp_path):
    q = tmp_path / "q.txt"
    q.write_text("w01 w02\nw40 w41\n")
    model = load_shards(saved_model)
    for extra, method, recall in ((["--recall", "0.9"], "likelihood", 0.9), (["--method", "similarity"], "similarity", None)):
        done = _rank_cli([str(q), "--model", str(saved_model), *extra])
        assert done.returncode == 0, done.stderr
        rows = [line.split("\t") for line in done.stdout.splitlines()[1:]]
        shards, _ = model.rank(["w01 w02", "w40 w41"], top=model.n_shards if recall else 10, method=method,
                               recall=recall)
        want = [[str(i + 1), str(r + 1), str(s)] for i in range(2) for r, s in enumerate(shards[i]) if s >= 0]
        assert [row[:3] for row in rows] == want


def test_a_saved_model_maps_its_query_table_from_the_file(cut, tmp_path):
    X, res = cut
    model = res.model(vectorizer=VECTORIZER)
    model.save(tmp_path / "m")
    again = load_shards(tmp_path / "m")
    q = sp.csr_matrix(X[::9])
    np.testing.assert_array_equal(again.rank(q, top=4)[1], model.rank(q, top=4)[1])
    assert isinstance(again.likelihood().by_term.data, np.memmap)   # mapped, not read
    again.update(X[:10])   # a model that changed makes its table again
    assert not isinstance(again.likelihood().by_term.data, np.memmap)


@pytest.mark.parametrize("key, value, match", [
    ("route_indices", lambda a: np.full_like(a, 99), "route_indices must be columns from 0 to 3"),
    ("route_indptr", lambda a: a[::-1].copy(), "route_indptr must rise"),
    ("route_data", lambda a: np.full_like(a, np.nan), "route_data must be finite"),
    ("route_mu", lambda a: -a, "route_mu must be positive"),
])
def test_a_broken_query_table_is_refused(cut, tmp_path, key, value, match):
    from tessaline.model.format import ModelError

    _, res = cut
    res.model(vectorizer=VECTORIZER).save(tmp_path / "m")
    folder = tmp_path / "m"
    with np.load(folder / "model.npz") as z:
        arrays = {k: z[k] for k in z.files}
    arrays[key] = value(arrays[key])
    np.savez(folder / "model.npz", **arrays)
    (folder / "manifest.json").unlink()
    model = load_shards(folder)
    with pytest.raises(ModelError, match=match):
        model.rank(["w01"])
