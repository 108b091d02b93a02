"""Bit-identity of the fast assignment's packed terms (those with few non-zero centroid probabilities) with the direct
loop of tessaline._direct: zero columns and rows, every density from 0 to 1 on both sides of the packing threshold,
special values in p_c, block boundaries of the table, long documents whose entries alternate between packed and dense
terms, centroids without terms, and thread counts."""

import math
import os
import subprocess
import sys

import numpy as np
import pytest

import reference as ref
from tessaline import _direct, vorbeck

ASSIGN = vorbeck.assign_documents_to_clusters
DIRECT = _direct.assign_documents_to_clusters
NAN, INF = math.nan, math.inf

METRICS = {
    "kld": lambda w: vorbeck.Kld(0.1, 0.1),
    "kld-mu0": lambda w: vorbeck.Kld(0.0, 0.5),
    "qkld": lambda w: vorbeck.Qkld(w, 0.2, 0.3, 0.1),
    "qkld-negative-b": lambda w: vorbeck.Qkld(w, 0.0, 0.2, -0.4),
}


def _same(docs, centroids, background, metric):
    got = ASSIGN(docs, centroids, background, metric)
    want = DIRECT(docs, centroids, background, metric)
    assert got[0].tobytes() == want[0].tobytes()
    assert got[1].tobytes() == want[1].tobytes()
    return got


def _docs(rng, ndocs, nterms, min_len, max_len, sort=True):
    """Rows of distinct terms (sorted unless asked otherwise), lengths in min_len .. max_len."""
    rows = [rng.choice(nterms, rng.integers(min_len, max_len + 1), replace=False) for _ in range(ndocs)]
    rows = [np.sort(r) if sort else r for r in rows]
    indptr = np.concatenate([[0], np.cumsum([len(r) for r in rows])]).astype(np.int32)
    indices = np.concatenate(rows).astype(np.int32) if rows else np.zeros(0, np.int32)
    data = rng.random(indices.size) * 0.5 + 0.01
    return ref.Docs((ndocs, nterms), indptr, indices, data)


def _density_centroids(rng, nclusters, nterms):
    """Term t has round(density_t * nclusters) non-zero clusters, the densities running evenly from 0 to 1, so that
    every count of non-zeros is met, below, at and above the packing threshold."""
    centroids = np.zeros((nclusters, nterms))
    for term in range(nterms):
        nonzero = round(nclusters * term / max(nterms - 1, 1))
        where = rng.choice(nclusters, nonzero, replace=False)
        centroids[where, term] = rng.random(nonzero) * 0.2 + 1e-4
    return centroids


@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("nclusters", [1, 3, 8, 9, 40, 130])
def test_every_density(nclusters, metric):
    rng = np.random.default_rng(nclusters)
    nterms = 2 * nclusters + 20
    docs = _docs(rng, 60, nterms, 0, min(nterms, 40))
    centroids = _density_centroids(rng, nclusters, nterms)
    background = rng.random(nterms) * 0.1 + 0.01
    weights = rng.random(nterms) * 3 - 1
    _same(docs, centroids, background, METRICS[metric](weights))


@pytest.mark.parametrize("case", ["zero-columns", "zero-rows", "all-zero", "one-nonzero-each", "first-and-last"])
@pytest.mark.parametrize("metric", ["kld", "qkld"])
def test_zero_columns_and_rows(case, metric):
    rng = np.random.default_rng(len(case))
    nclusters, nterms = 37, 90
    centroids = rng.random((nclusters, nterms)) * 0.1
    centroids[rng.random(centroids.shape) < 0.7] = 0.0
    if case == "zero-columns":
        centroids[:, ::3] = 0.0
    elif case == "zero-rows":
        centroids[[0, 5, 17, 36]] = 0.0  # the first, a middle and the last cluster score exactly 0.0
    elif case == "all-zero":
        centroids[:] = 0.0
    elif case == "one-nonzero-each":
        centroids[:] = 0.0
        centroids[rng.integers(0, nclusters, nterms), np.arange(nterms)] = 0.05
    else:
        centroids[1:-1] = 0.0
    docs = _docs(rng, 80, nterms, 0, 30)
    background = rng.random(nterms) * 0.1 + 0.01
    a, s = _same(docs, centroids, background, METRICS[metric](rng.random(nterms)))
    if case == "all-zero":
        assert (a == 0).all() and (s == 0.0).all()


SPECIAL = [NAN, -NAN, INF, -INF, -0.0, 5e-324, 1e308, -0.25]


@pytest.mark.parametrize("packed", [True, False], ids=["packed-terms", "dense-terms"])
@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("seed", range(4))
def test_special_values_in_pc(seed, metric, packed):
    rng = np.random.default_rng(100 + seed)
    nclusters, nterms = 24, 60
    centroids = rng.random((nclusters, nterms)) * 0.1 + 1e-3
    if packed:
        centroids[rng.random(centroids.shape) < 0.85] = 0.0
    mask = rng.random(centroids.shape) < 0.04
    centroids[mask] = rng.choice(SPECIAL, int(mask.sum()))
    centroids[:, 7] = -0.0  # a column of negative zeros: packed with no entry
    docs = _docs(rng, 70, nterms, 0, 25)
    background = rng.random(nterms) * 0.1 + 0.01
    _same(docs, centroids, background, METRICS[metric](rng.random(nterms) * 2))


@pytest.mark.parametrize("metric", ["kld", "qkld"])
@pytest.mark.parametrize("sort", [True, False], ids=["sorted", "unsorted"])
def test_long_documents_alternating_packed_and_dense_terms(sort, metric):
    # Even terms are dense, odd terms packed, so each run of one kind is one entry long; rows of up to 400 entries
    # cross the stages of 128 entries, and repeated terms are scored once per stored entry.
    rng = np.random.default_rng(7)
    nclusters, nterms = 70, 600
    centroids = rng.random((nclusters, nterms)) * 0.1 + 1e-4
    sparse = centroids[:, 1::2]
    sparse[rng.random(sparse.shape) < 0.9] = 0.0
    docs = _docs(rng, 40, nterms, 100, 400, sort=sort)
    docs.indices[5:9] = docs.indices[5]  # a repeated term in the first row
    background = rng.random(nterms) * 0.01 + 1e-3
    _same(docs, centroids, background, METRICS[metric](rng.random(nterms)))


BLOCK_TABLE_BYTES = 1 << 20


@pytest.mark.parametrize("metric", METRICS)
def test_block_boundaries(metric, monkeypatch):
    # A small table bound splits the clusters into blocks; the densities differ between blocks, so a term is packed
    # in one block and dense in another, and winners, ties and NaN sit on either side of a boundary.
    monkeypatch.setenv("TESSALINE_TABLE_BYTES", str(BLOCK_TABLE_BYTES))
    rng = np.random.default_rng(3)
    nclusters, nterms = 100, 3000
    centroids = rng.random((nclusters, nterms)) * 0.05 + 1e-4
    centroids[:50][rng.random((50, nterms)) < 0.95] = 0.0  # packed in the first block(s), dense in the later
    centroids[:, :4] = 0.0
    centroids[[39, 40, 41], 0] = 0.9  # equal totals around a boundary: the lowest index wins
    centroids[40:, 1] = NAN
    centroids[99, 2] = INF
    rest = _docs(rng, 300, nterms, 0, 60)
    leading = 3  # rows [0], [1], [2]
    docs = ref.Docs((300 + leading, nterms), np.concatenate([[0, 1, 2], rest.indptr + leading]).astype(np.int32),
                    np.concatenate([[0, 1, 2], rest.indices]).astype(np.int32),
                    np.concatenate([[0.5, 0.5, 0.5], rest.data]))
    background = rng.random(nterms) * 0.01 + 1e-3
    # about 385 KB of densest table per line of 8 clusters: blocks of 16 clusters, 39 | 40 | 41 across a boundary
    a, s = _same(docs, centroids, background, METRICS[metric](rng.random(nterms)))
    if metric.startswith("kld"):
        assert a[0] == 39 and a[1] == 0 and a[2] == 99 and s[2] == INF


def test_centroids_without_terms_cost_nothing():
    # Every total is 0.0 and nothing is built: a huge number of clusters against a few documents returns at once.
    docs = ref.Docs((3, 0), np.zeros(4, np.int32), np.zeros(0, np.int32), np.zeros(0))
    centroids = np.zeros((2**31 - 1, 0))
    for metric in (vorbeck.Kld(), vorbeck.Qkld(np.zeros(0))):
        a, s = ASSIGN(docs, centroids, np.zeros(0), metric)
        assert a.tolist() == [0, 0, 0] and s.tolist() == [0.0, 0.0, 0.0]
    # documents without entries, against terms
    empty = ref.Docs((4, 5), np.zeros(5, np.int32), np.zeros(0, np.int32), np.zeros(0))
    _same(empty, np.random.default_rng(0).random((9, 5)), np.ones(5), vorbeck.Kld())


THREADS_SCRIPT = """
import sys
import numpy as np
from tessaline import vorbeck
sys.path.insert(0, sys.argv[3])
import reference as ref
x = np.load(sys.argv[1])
docs = ref.Docs(tuple(x["shape"]), x["indptr"], x["indices"], x["data"])
out = {}
for name, metric in (("kld", vorbeck.Kld(0.1, 0.2)), ("qkld", vorbeck.Qkld(x["weights"], 0.1, 0.2, 0.3))):
    a, s = vorbeck.assign_documents_to_clusters(docs, x["centroids"], x["background"], metric)
    out[name + "-a"], out[name + "-s"] = a, s
np.savez(sys.argv[2], **out)
"""


def test_one_and_eight_threads(tmp_path):
    rng = np.random.default_rng(11)
    nclusters, nterms = 150, 2000
    docs = _docs(rng, 3000, nterms, 0, 80)
    centroids = np.ascontiguousarray(_density_centroids(rng, nclusters, nterms)[:, rng.permutation(nterms)])
    background = rng.random(nterms) * 0.01 + 1e-3
    weights = rng.random(nterms)
    inputs = tmp_path / "inputs.npz"
    np.savez(inputs, shape=np.array(docs.shape), indptr=docs.indptr, indices=docs.indices, data=docs.data,
             centroids=centroids, background=background, weights=weights)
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
    a, s = DIRECT(docs, centroids, background, vorbeck.Kld(0.1, 0.2))
    assert outputs[1]["kld-a"] == a.tobytes() and outputs[1]["kld-s"] == s.tobytes()


@pytest.mark.parametrize("metric", ["kld", "qkld"])
def test_term_chunks_of_the_table_passes(metric):
    # The table is built from the centroids a chunk of terms at a time (1024 terms of each centroid row in turn):
    # terms packed and dense on either side of the chunk boundaries, and a background shorter than the columns,
    # which ends the stored terms inside a chunk.
    rng = np.random.default_rng(17)
    nclusters, nterms, nbackground = 40, 2600, 2500
    centroids = rng.random((nclusters, nterms)) * 0.1 + 1e-4
    sparse = rng.random((nclusters, nterms)) < 0.9
    sparse[:, 1020:1030] = (np.arange(10) % 2 == 0)[None, :] & (rng.random((nclusters, 10)) < 0.95)
    sparse[:, 2045:2050] = False
    centroids[sparse & (np.arange(nterms) % 3 == 0)] = 0.0  # every third term packed, the others dense
    background = rng.random(nbackground) * 0.01 + 1e-3
    stored = _docs(rng, 400, nbackground, 1, 90)  # terms below the background's length only
    docs = ref.Docs((400, nterms), stored.indptr, stored.indices, stored.data)
    _same(docs, centroids, background, METRICS[metric](rng.random(nbackground)))
