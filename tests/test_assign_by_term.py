"""tessaline._assign: the assignment against centroids given term by term, bit for bit the direct loop's over the
same centroids made dense (every density, special values, blocks of the table, documents left to the caller, thread
counts), its refusals, and the assignment of a collection against its fitted clusters' sparse means."""

import os
import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse as sp

import reference as ref
from tessaline import _assign, _direct, vorbeck
from test_sparse_assign import NAN, SPECIAL, _density_centroids, _docs

DIRECT = _direct.assign_documents_to_clusters

# (mu_smoothing, l_smoothing, weighted, b_smoothing)
PARAMS = {"kld": (0.1, 0.1, False, 0.0), "kld-mu0": (0.0, 0.5, False, 0.0), "qkld": (0.2, 0.3, True, 0.1),
          "qkld-negative-b": (0.0, 0.2, True, -0.4)}


def _metric(name, weights):
    mu, lam, weighted, b = PARAMS[name]
    return vorbeck.Qkld(weights, mu, lam, b) if weighted else vorbeck.Kld(mu, lam)


def _by_term(docs, centroids, background, name, weights):
    """assign_by_term against the dense ``centroids`` taken term by term: (assignments, similarities, left)."""
    mu, lam, weighted, b = PARAMS[name]
    t = sp.csc_matrix(centroids)   # keeps NaN, inf and negative values; drops zeros of either sign
    t.sort_indices()
    n = docs.shape[0]
    a, s = np.empty(n, np.int32), np.empty(n)
    left = _assign.assign_by_term(docs, t.indptr.astype(np.int64), t.indices.astype(np.int32), t.data,
                                  centroids.shape[0], background, mu, lam, weights if weighted else None, b, a, s)
    return a, s, left


def _same(docs, centroids, background, name, weights):
    a, s, left = _by_term(docs, centroids, background, name, weights)
    want = DIRECT(docs, centroids, background, _metric(name, weights))
    assert left == 0
    assert a.tobytes() == want[0].tobytes()
    assert s.tobytes() == want[1].tobytes()
    return a, s


@pytest.mark.parametrize("metric", PARAMS)
@pytest.mark.parametrize("nclusters", [1, 9, 40, 130])
def test_every_density(nclusters, metric):
    rng = np.random.default_rng(nclusters)
    nterms = 120
    centroids = _density_centroids(rng, nclusters, nterms)
    docs = _docs(rng, 60, nterms, 0, 40)
    _same(docs, centroids, rng.random(nterms) * 0.1 + 0.01, metric, rng.random(nterms) * 2)


@pytest.mark.parametrize("packed", [True, False], ids=["packed-terms", "dense-terms"])
@pytest.mark.parametrize("metric", PARAMS)
@pytest.mark.parametrize("seed", range(3))
def test_special_values_in_pc(seed, metric, packed):
    rng = np.random.default_rng(200 + seed)
    nclusters, nterms = 24, 60
    centroids = rng.random((nclusters, nterms)) * 0.1 + 1e-3
    if packed:
        centroids[rng.random(centroids.shape) < 0.85] = 0.0
    mask = rng.random(centroids.shape) < 0.04
    centroids[mask] = rng.choice(SPECIAL, int(mask.sum()))
    centroids[:, 7] = -0.0
    centroids[3] = 0.0   # a cluster without documents scores 0.0 everywhere
    docs = _docs(rng, 70, nterms, 0, 25)
    _same(docs, centroids, rng.random(nterms) * 0.1 + 0.01, metric, rng.random(nterms) * 2)


@pytest.mark.parametrize("table_bytes", ["2000", "40000", "1000000"])
@pytest.mark.parametrize("metric", ["kld", "qkld"])
def test_blocks_of_the_table_change_nothing(table_bytes, metric, monkeypatch):
    # a term packed in one block of clusters and dense in another; equal totals on either side of a boundary
    monkeypatch.setenv("TESSALINE_TABLE_BYTES", table_bytes)
    rng = np.random.default_rng(3)
    nclusters, nterms = 100, 500
    centroids = rng.random((nclusters, nterms)) * 0.05 + 1e-4
    centroids[:50][rng.random((50, nterms)) < 0.95] = 0.0
    centroids[:, :4] = 0.0
    centroids[[39, 40, 41], 0] = 0.9
    centroids[40:, 1] = NAN
    rest = _docs(rng, 200, nterms, 0, 60)
    docs = ref.Docs((203, nterms), np.concatenate([[0, 1, 2], rest.indptr + 3]).astype(np.int32),
                    np.concatenate([[0, 1, 2], rest.indices]).astype(np.int32), np.concatenate([[0.5] * 3, rest.data]))
    a, _ = _same(docs, centroids, rng.random(nterms) * 0.01 + 1e-3, metric, rng.random(nterms))
    if metric == "kld":
        assert a[0] == 39


@pytest.mark.parametrize("metric", ["kld", "qkld"])
def test_documents_with_a_factor_that_is_not_finite_are_left_to_the_caller(metric):
    rng = np.random.default_rng(5)
    nclusters, nterms = 30, 80
    centroids = rng.random((nclusters, nterms)) * 0.1
    centroids[rng.random(centroids.shape) < 0.7] = 0.0
    docs = _docs(rng, 50, nterms, 1, 20)
    background = rng.random(nterms) * 0.1 + 0.01
    background[[5, 17]] = 0.0
    weights = rng.random(nterms)
    a, s, left = _by_term(docs, centroids, background, metric, weights)
    want = DIRECT(docs, centroids, background, _metric(metric, weights))
    touched = np.array([np.isin(docs.indices[docs.indptr[d]:docs.indptr[d + 1]], [5, 17]).any() for d in range(50)])
    assert touched.any() and left == touched.sum()
    assert (a[touched] == -2).all()
    assert a[~touched].tobytes() == want[0][~touched].tobytes()
    assert s[~touched].tobytes() == want[1][~touched].tobytes()


def test_no_clusters_and_no_entries():
    rng = np.random.default_rng(0)
    docs = _docs(rng, 4, 10, 0, 5)
    a, s, left = _by_term(docs, np.zeros((0, 10)), np.ones(10), "kld", None)
    assert left == 0 and a.tolist() == [-1] * 4 and np.isneginf(s).all()
    empty = ref.Docs((3, 10), np.zeros(4, np.int32), np.zeros(0, np.int32), np.zeros(0))
    a, s, _ = _by_term(empty, rng.random((5, 10)), np.ones(10), "qkld", rng.random(10))
    assert a.tolist() == [0] * 3 and s.tolist() == [0.0] * 3


THREADS_SCRIPT = """
import sys
import numpy as np
sys.path.insert(0, sys.argv[3])
from test_assign_by_term import _by_term
import reference as ref
x = np.load(sys.argv[1])
docs = ref.Docs(tuple(x["shape"]), x["indptr"], x["indices"], x["data"])
out = {}
for name in ("kld", "qkld"):
    a, s, _ = _by_term(docs, x["centroids"], x["background"], name, x["weights"])
    out[name + "-a"], out[name + "-s"] = a, s
np.savez(sys.argv[2], **out)
"""


def test_one_and_eight_threads(tmp_path):
    rng = np.random.default_rng(11)
    nclusters, nterms = 150, 2000
    docs = _docs(rng, 3000, nterms, 0, 80)
    centroids = np.ascontiguousarray(_density_centroids(rng, nclusters, nterms)[:, rng.permutation(nterms)])
    background = rng.random(nterms) * 0.01 + 1e-3
    inputs = tmp_path / "inputs.npz"
    np.savez(inputs, shape=np.array(docs.shape), indptr=docs.indptr, indices=docs.indices, data=docs.data,
             centroids=centroids, background=background, weights=rng.random(nterms))
    outputs = {}
    for threads in (1, 8):
        target = tmp_path / f"out{threads}.npz"
        env = dict(os.environ, OMP_NUM_THREADS=str(threads), OMP_DYNAMIC="false")
        run = subprocess.run([sys.executable, "-c", THREADS_SCRIPT, str(inputs), str(target),
                              os.path.dirname(os.path.abspath(__file__))],
                             env=env, capture_output=True, text=True, timeout=300)
        assert run.returncode == 0, run.stderr
        with np.load(target) as loaded:
            outputs[threads] = {name: loaded[name].tobytes() for name in loaded.files}
    assert outputs[1] == outputs[8]
    a, s = DIRECT(docs, centroids, background, vorbeck.Kld(0.1, 0.1))
    assert outputs[1]["kld-a"] == a.tobytes() and outputs[1]["kld-s"] == s.tobytes()


def _inputs():
    rng = np.random.default_rng(1)
    docs = sp.csr_matrix(rng.random((6, 5)) * (rng.random((6, 5)) < 0.5))
    docs.indptr, docs.indices = docs.indptr.astype(np.int32), docs.indices.astype(np.int32)
    c = sp.csc_matrix(rng.random((3, 5)) * (rng.random((3, 5)) < 0.6))
    return dict(docs=docs, ptr=c.indptr.astype(np.int64), clusters=c.indices.astype(np.int32), values=c.data,
                nclusters=3, background=np.full(5, 0.2), mu_smoothing=0.5, l_smoothing=0.5, weights=None,
                b_smoothing=0.0, assignments=np.empty(6, np.int32), similarities=np.empty(6))


def _bad_ptr_start(a):
    a["ptr"] = a["ptr"].copy()
    a["ptr"][0] = 1


def _decreasing_ptr(a):
    a["ptr"] = a["ptr"].copy()
    a["ptr"][2] = a["ptr"][3] + 1


def _cluster_out_of_range(a):
    a["clusters"] = a["clusters"].copy()
    a["clusters"][0] = 3


def _repeated_cluster(a):
    a["ptr"] = np.array([0, 2, 2, 2, 2, 2], np.int64)
    a["clusters"] = np.array([1, 1], np.int32)
    a["values"] = np.array([0.1, 0.2])


def _aliased_output(a):
    n = a["values"].size
    shared = np.zeros(n + 5)
    shared[:n] = a["values"]
    a["values"], a["similarities"] = shared[:n], shared[n - 1:]   # the last value is the first output


@pytest.mark.parametrize("mutate,error,message", [
    (lambda a: a.update(ptr=a["ptr"][:-1]), ValueError, "ptr has 5 elements"),
    (_bad_ptr_start, ValueError, "ptr[0] is 1"),
    (_decreasing_ptr, ValueError, "ptr decreases at position"),
    (lambda a: a.update(values=a["values"][:-1]), ValueError, "but values has"),
    (_cluster_out_of_range, IndexError, "outside 0 .. 2"),
    (_repeated_cluster, ValueError, "strictly increasing"),
    (lambda a: a.update(nclusters=-1), ValueError, "nclusters is -1"),
    (lambda a: a.update(background=np.ones(4)), ValueError, "background has 4 elements"),
    (lambda a: a.update(weights=np.ones(3)), ValueError, "weights has 3 elements"),
    (lambda a: a.update(assignments=np.empty(5, np.int32)), ValueError, "one element per row"),
    (lambda a: a.update(assignments=np.empty(6, np.int64)), ValueError, "Buffer dtype mismatch"),
    (lambda a: a["docs"].indices.__setitem__(0, 9), IndexError, "the columns of docs"),
    (_aliased_output, ValueError, "similarities"),
], ids=["ptr-length", "ptr-start", "ptr-decreasing", "values-length", "cluster-range", "cluster-repeated",
        "nclusters", "background", "weights", "outputs-length", "outputs-dtype", "doc-term", "aliased"])
def test_refusals(mutate, error, message):
    a = _inputs()
    mutate(a)
    with pytest.raises(error) as raised:
        _assign.assign_by_term(**a)
    assert message in str(raised.value)


def test_a_collection_against_its_clusters_sparse_means_equals_the_dense_blocks(limits):
    """assign_by_cluster_blocks with the score (centroids term by term) gives the labels and similarities of the
    assignment against blocks of dense means, for Kld and Qkld, with blocks of clusters in the dense path."""
    from helpers_topics import topical_counts
    from tessaline.engine import collection
    from tessaline.engine.assign import assign_by_cluster_blocks
    from tessaline.engine.settings import Score

    X, truth = topical_counts([80, 60, 40, 30, 20], n_terms=200, seed=4)
    coll = collection.prepare(X, block_entries=2000, name="X")
    rows = coll.nonempty()
    fitted = coll.rows(rows)
    labels = np.asarray(truth, np.int32)[rows]
    background = collection.background_model(coll.mass)
    limits(assign_block_bytes=8 * 200 * 2)   # two clusters a dense block
    for score in (Score(0.97, 0.8), Score(0.9, 0.5, np.linspace(0.5, 2, 200), 0.1)):
        dense = assign_by_cluster_blocks(coll, rows, fitted, labels, 5, background, score.metric())
        by_term = assign_by_cluster_blocks(coll, rows, fitted, labels, 5, background, score.metric(), score=score)
        assert dense[0].tobytes() == by_term[0].tobytes() and dense[1].tobytes() == by_term[1].tobytes()
