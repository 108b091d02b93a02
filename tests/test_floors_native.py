"""The shards' floors by the native kernels (tessaline._assign.floor_terms and floor_quantiles):
the same bytes as the Python path (floor_of a shard at a time) under Kld and Qkld, with empty
shards, shards of one document, documents without terms and groups of shards; the same bytes for
any thread count; malformed input refused before the loops."""

import os
import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse as sp

from tessaline import _assign, vorbeck
from tessaline.engine import collection, kernels, settings
from tessaline.model import drift


def _fixture(seed=0, ndocs=400, nterms=60, k=9):
    """Term frequencies with some empty rows, every document's shard (shard 1 empty, shard 2 of
    one document, shard 3 of one document with terms and two without), the shards' sums and
    counts of documents with terms, the background."""
    rng = np.random.default_rng(seed)
    X = sp.random(ndocs, nterms, density=0.12, format="csr", random_state=seed,
                  data_rvs=lambda n: rng.integers(1, 6, n)).astype(np.int64)
    keep = np.ones(ndocs)
    keep[rng.choice(ndocs, 25, replace=False)] = 0
    X = sp.csr_matrix(sp.diags(keep) @ X, dtype=np.int64)
    X.eliminate_zeros()
    X.indptr, X.indices = X.indptr.astype(np.int32), X.indices.astype(np.int32)
    docs = vorbeck.normalize_documents(X)
    labels = rng.choice(np.r_[0, 4:k], ndocs)
    has = np.flatnonzero(np.diff(docs.indptr) > 0)
    empty = np.flatnonzero(np.diff(docs.indptr) == 0)
    labels[has[0]] = 2
    labels[has[1]] = 3
    labels[empty[:2]] = 3
    member = sp.csr_matrix((np.ones(ndocs), (labels, np.arange(ndocs))), shape=(k, ndocs))
    tf_sums = sp.csr_matrix(member @ docs)
    with_terms = np.bincount(labels[has], minlength=k).astype(np.int64)
    background = collection.background_model(np.asarray(X.sum(axis=0)).ravel() + 1)
    return docs, labels, tf_sums, with_terms, background


def _floors(fixture, score, native, workers=1, seed=0):
    docs, labels, tf_sums, with_terms, background = fixture
    return drift.floors(lambda rows: docs[rows], labels, tf_sums, with_terms, background, score, seed=seed,
                        workers=workers, native=native)


SCORES = {
    "kld": settings.Score(0.97, 0.8),
    "qkld": settings.Score(0.9, 0.5, np.random.default_rng(5).random(60) * 3, 0.25),
}


@pytest.mark.parametrize("name", sorted(SCORES))
@pytest.mark.parametrize("sizes", [{}, {"floor_sample": 7, "floor_entries": 50}, {"floor_entries": 1}])
def test_native_floors_are_the_python_floors(name, sizes, limits):
    limits(**sizes)
    fixture = _fixture()
    python = _floors(fixture, SCORES[name], native=False)
    native = _floors(fixture, SCORES[name], native=True, workers=3)
    assert native.tobytes() == python.tobytes()
    with_terms = fixture[3]
    assert np.isneginf(native[[1, 2, 3]]).all() and with_terms[3] == 1   # empty, one document, one with terms
    assert np.isfinite(native[with_terms >= 2]).all()


def test_extreme_values_match_the_python_path():
    # a term the background gives no probability (infinite logarithms), huge frequencies, and a
    # shard whose sums are below its documents' own (left-out probabilities clipped to 0)
    docs, labels, tf_sums, with_terms, background = _fixture(seed=3)
    background = background.copy()
    background[:3] = 0.0
    docs = docs.copy()
    docs.data[::17] *= 1e300
    tf_sums = tf_sums.copy()
    tf_sums[5] = tf_sums[5] * 0.5
    fixture = (docs, labels, tf_sums, with_terms, background)
    for score in SCORES.values():
        with np.errstate(all="ignore"):
            python = _floors(fixture, score, native=False)
        native = _floors(fixture, score, native=True)
        np.testing.assert_array_equal(native, python)


@pytest.mark.parametrize("n", [1, 2, 3, 20, 21, 39])
def test_the_quantile_is_numpys_for_few_values(n):
    # shards of n documents each: the 5 % quantile's interpolation at both ends
    rng = np.random.default_rng(n)
    X = sp.csr_matrix(rng.integers(0, 3, (4 * n + 2, 12)) * (rng.random((4 * n + 2, 12)) < 0.6))
    X.indptr, X.indices = X.indptr.astype(np.int32), X.indices.astype(np.int32)
    docs = vorbeck.normalize_documents(X.astype(np.int64))
    labels = np.arange(docs.shape[0]) % 4
    member = sp.csr_matrix((np.ones(docs.shape[0]), (labels, np.arange(docs.shape[0]))), shape=(4, docs.shape[0]))
    with_terms = np.bincount(labels[np.diff(docs.indptr) > 0], minlength=4) + 2
    fixture = (docs, labels, sp.csr_matrix(member @ docs), with_terms, np.full(12, 1 / 12))
    for score in SCORES.values():
        score = settings.Score(score.mu_smoothing, score.l_smoothing, None if score.weights is None else
                               score.weights[:12], score.b_smoothing)
        assert _floors(fixture, score, True).tobytes() == _floors(fixture, score, False).tobytes()


THREADS_SCRIPT = r"""
import sys
import numpy as np
sys.path.insert(0, sys.argv[2])
import test_floors_native as t
from tessaline import _limits
fixture = t._fixture(seed=1, ndocs=3000, nterms=300, k=40)
scores = dict(t.SCORES, qkld=t.settings.Score(0.9, 0.5, np.random.default_rng(5).random(300) * 3, 0.25))
with _limits.override(floor_entries=4000):
    out = {name: t._floors(fixture, score, native=True, workers=8) for name, score in scores.items()}
np.savez(sys.argv[1], **out)
"""


def test_floors_are_byte_identical_for_any_thread_count(tmp_path):
    results = {}
    for threads in (1, 8):
        target = tmp_path / f"out{threads}.npz"
        env = dict(os.environ, OMP_NUM_THREADS=str(threads), OMP_DYNAMIC="false")
        run = subprocess.run([sys.executable, "-c", THREADS_SCRIPT, str(target), os.path.dirname(__file__)],
                             env=env, capture_output=True, text=True, timeout=300)
        assert run.returncode == 0, run.stderr
        with np.load(target) as loaded:
            results[threads] = {name: loaded[name] for name in loaded.files}
    for name, floors in results[1].items():
        assert np.isfinite(floors).sum() > 30
        assert results[8][name].tobytes() == floors.tobytes(), name


# ---- refusals


def _call_args():
    """Valid arguments of both kernels for three shards over the fixture's first rows."""
    docs, _, tf_sums, _, background = _fixture()
    docs = kernels.kernel_csr(docs)
    place = np.array([0, 5, 2, 7, 9, 11], np.int64)
    bounds = np.array([0, 2, 2, 6], np.int64)
    n = int(np.diff(docs.indptr)[place].sum())
    assert 0 < n < background.size
    terms = dict(docs=docs, place=place, bounds=bounds, sums=kernels.kernel_csr(tf_sums[:3]),
                 with_terms=np.array([5, 3, 9], np.int64), background=background, mu_smoothing=0.9,
                 l_smoothing=0.8, weights=None, b_smoothing=0.0, left_out=np.empty(n), own=np.empty(n),
                 theirs=np.empty(n), weighted=np.empty(n))
    quantiles = dict(docs=docs, place=place, bounds=bounds, with_terms=terms["with_terms"], weights=None,
                     b_smoothing=0.0, level=0.05, left_out=np.ones(n), own_log=np.zeros(n), their_log=np.zeros(n),
                     weighted=np.zeros(n), floors=np.empty(3))
    return terms, quantiles


def test_the_kernels_run_on_valid_arguments():
    terms, quantiles = _call_args()
    _assign.floor_terms(**terms)
    _assign.floor_quantiles(**quantiles)
    assert np.isneginf(quantiles["floors"][1]) and np.isfinite(quantiles["floors"][[0, 2]]).all()


def _sums_out_of_range(a):
    sums = a["sums"].copy()
    sums.indices[1] = 60
    return {"sums": sums}


def _sums_offsets(*offsets):
    def change(a):
        sums = a["sums"]
        return {"sums": drift._Rows(np.array(offsets, np.int32), sums.indices, sums.data, sums.shape)}
    return change


def _docs_term_out_of_range(a):
    docs = a["docs"].copy()
    row = next(int(r) for r in a["place"] if docs.indptr[r + 1] > docs.indptr[r])
    docs.indices[docs.indptr[row]] = -1
    return {"docs": docs}


BAD = [
    # (kernel, change, error, message)
    ("terms", lambda a: {"place": np.array([0, 5, 2, 7, 9, 400], np.int64)}, IndexError, r"place\[5\] is 400"),
    ("terms", lambda a: {"place": np.array([0, 5, 2, 7, 9, -1], np.int64)}, IndexError, r"place\[5\] is -1"),
    ("terms", lambda a: {"place": a["place"].astype(np.int32)}, ValueError, "dtype mismatch"),
    ("terms", lambda a: {"bounds": np.array([0, 2, 2, 5], np.int64)}, ValueError, "it must run from 0 to 6"),
    ("terms", lambda a: {"bounds": np.array([0, 3, 2, 6], np.int64)}, ValueError, "bounds decreases at position 2"),
    ("terms", lambda a: {"bounds": np.array([0, 6], np.int64)}, ValueError, "bounds has 2 elements"),
    ("terms", lambda a: {"sums": a["sums"][:2]}, ValueError, r"sums has shape \(2, 60\)"),
    ("terms", _sums_out_of_range, IndexError, r"sums.indices\[1\] = 60"),
    ("terms", _sums_offsets(0, 5, 10, 10**6), ValueError, "sums.indptr runs from 0 to 1000000, outside"),
    ("terms", _sums_offsets(0, 5, 3, 10), ValueError, "sums.indptr decreases at position 2"),
    ("terms", _sums_offsets(0, 5), ValueError, "sums.indptr has 2 elements"),
    ("terms", _docs_term_out_of_range, IndexError, r"docs.indices\[\d+\] = -1"),
    ("terms", lambda a: {"background": a["background"][:59]}, ValueError, "background has 59 elements"),
    ("terms", lambda a: {"own": np.empty(a["own"].size + 1)}, ValueError, "own has"),
    ("terms", lambda a: {"theirs": a["own"]}, ValueError, "theirs|own"),
    ("terms", lambda a: {"left_out": a["background"][:a["own"].size]}, ValueError, "left_out"),
    ("terms", lambda a: {"with_terms": None}, TypeError, "with_terms"),
    ("terms", lambda a: {"weights": np.ones(61)}, ValueError, "weights has 61 elements"),
    ("terms", lambda a: {"weighted": a["own"][1:]}, ValueError, "weighted has"),
    ("quantiles", lambda a: {"level": 1.5}, ValueError, "level is 1.5"),
    ("quantiles", lambda a: {"level": float("nan")}, ValueError, "level is nan"),
    ("quantiles", lambda a: {"weights": np.ones(59)}, ValueError, "weights has 59 elements"),
    ("quantiles", lambda a: {"floors": np.empty(2)}, ValueError, "floors has 2 elements"),
    ("quantiles", lambda a: {"floors": a["own_log"][:3]}, ValueError, "floors"),
    ("quantiles", lambda a: {"their_log": np.zeros(3)}, ValueError, "their_log has 3 elements"),
    ("quantiles", lambda a: {"with_terms": np.array([5, 3], np.int64)}, ValueError, "bounds has 4 elements"),
]


@pytest.mark.parametrize("kernel, change, error, message", BAD)
def test_malformed_input_is_refused_before_the_loops(kernel, change, error, message):
    terms, quantiles = _call_args()
    args = terms if kernel == "terms" else quantiles
    outputs = [v for key, v in args.items() if key in ("left_out", "own", "theirs", "weighted", "floors")]
    before = [o.copy() for o in outputs]
    args.update(change(args))
    with pytest.raises(error, match=message):
        (_assign.floor_terms if kernel == "terms" else _assign.floor_quantiles)(**args)
    for o, b in zip(outputs, before):
        assert o.tobytes() == b.tobytes()   # nothing written
