"""Bit-identity of the fast assignment path (Kld, Qkld, Metric and its subclasses) with the direct loop kept in
tessaline._direct: seeded random inputs, IEEE corner cases, split cluster tables, and thread counts."""

import math
import os
import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse as sp

import reference as ref
from tessaline import _direct, vorbeck

ASSIGN = vorbeck.assign_documents_to_clusters
DIRECT = _direct.assign_documents_to_clusters

NAN, INF = math.nan, math.inf
TINY = 5e-324  # smallest subnormal


def _bits_nan(bits):
    return np.array([bits], dtype=np.uint64).view(np.float64)[0]


class PyMetric(vorbeck.Metric):
    """A Python metric: the kernels score it as the base class, never through this compute."""

    def compute(self, term, tf, p_c, p_b):
        return 1.0


def _metric(spec, weights):
    kind, *params = spec
    if kind == "metric":
        return vorbeck.Metric()
    if kind == "py-metric":
        return PyMetric()
    if kind == "kld":
        return vorbeck.Kld(*params)
    if kind == "qkld":
        return vorbeck.Qkld(weights, *params)
    raise AssertionError(kind)


def _spec_id(spec):
    return "-".join(str(p) for p in spec)


def _check(docs, centroids, background, metric):
    """Public result == direct loop, byte for byte; returns the public result."""
    expected = DIRECT(docs, centroids, background, metric)
    result = ASSIGN(docs, centroids, background, metric)
    for got, want, dtype in zip(result, expected, (np.int32, np.float64)):
        assert got.dtype == want.dtype == dtype
        assert got.shape == want.shape
        assert got.tobytes() == want.tobytes(), (got, want)
    return result


# --- seeded random inputs -----------------------------------------------------------------------------------------

RANDOM_METRICS = [
    ("kld", 0.1, 0.1),
    ("kld", 0.0, 1.0),
    ("kld", 0.5, 0.3),
    ("kld", 1.0, 1.0),
    ("kld", 0.0, 0.1),
    ("kld", 0.1, 0.0),
    ("kld", 0.3, 7.5),
    ("qkld", 0.1, 0.1, 0.0),
    ("qkld", 0.2, 0.5, 0.5),
    ("qkld", 0.0, 0.3, -0.25),
    ("qkld", 1.0, 0.2, 1.5),
    ("metric",),
    ("py-metric",),
]

# (ndocs, nterms, nclusters)
RANDOM_SHAPES = [(0, 5, 3), (7, 4, 0), (0, 3, 0), (4, 0, 3), (1, 1, 1), (30, 7, 5), (120, 40, 9), (64, 3, 17)]


def _random_docs(rng, ndocs, nterms, max_len=8):
    """Rows with repeated terms, explicit zeros and some forced empty; row 0 holds every column once."""
    docs = ref.random_docs(rng, ndocs, nterms, max_len=max_len)
    if ndocs == 0 or nterms == 0:
        return docs
    indptr = docs.indptr.astype(np.int64)
    first = rng.permutation(nterms).astype(np.int32)
    indices = np.concatenate([first, docs.indices[indptr[1]:]])
    data = np.concatenate([rng.random(nterms) + 0.01, docs.data[indptr[1]:]])
    shift = nterms - (indptr[1] - indptr[0])
    new_indptr = np.concatenate([[0], indptr[1:] + shift]).astype(np.int32)
    return ref.Docs(docs.shape, new_indptr, indices, data)


def _layout(docs, layout):
    if layout == "csr":
        return sp.csr_matrix((docs.data, docs.indices, docs.indptr), shape=docs.shape)
    if layout == "contiguous":
        return docs
    return ref.strided_docs(docs, {"strided": 3, "reversed": -2}[layout])


def _random_inputs(seed, ndocs, nterms, nclusters):
    rng = np.random.default_rng(seed)
    docs = _random_docs(rng, ndocs, nterms)
    centroids = ref.random_centroids(rng, nclusters, nterms)
    background = rng.random(nterms) * 0.3 + 0.005
    weights = rng.random(nterms) * 4.0 - 1.0  # negative weights too
    return docs, centroids, background, weights


@pytest.mark.parametrize("layout", ["csr", "contiguous", "strided", "reversed"])
@pytest.mark.parametrize("spec", RANDOM_METRICS, ids=_spec_id)
@pytest.mark.parametrize("shape", RANDOM_SHAPES, ids=lambda s: "x".join(map(str, s)))
def test_random_inputs(shape, spec, layout):
    ndocs, nterms, nclusters = shape
    docs, centroids, background, weights = _random_inputs(1000 + 37 * ndocs + 5 * nterms + nclusters, *shape)
    _check(_layout(docs, layout), centroids, background, _metric(spec, weights))


SPECIALS = np.array([0.0, -0.0, NAN, -NAN, _bits_nan(0x7FF80000DEADBEEF), INF, -INF, TINY, -TINY, 1e-310, 2.5e-308,
                     1e308, -0.5, 1.0])


@pytest.mark.parametrize("spec", [s for s in RANDOM_METRICS if s[0] in ("kld", "qkld")], ids=_spec_id)
@pytest.mark.parametrize("seed", range(6))
def test_random_inputs_sprinkled_with_special_values(seed, spec):
    # specials land in the centroids, the weights and, more rarely, in document weights and the background, so most
    # documents stay on the table path while a few take the per-document fallback
    rng = np.random.default_rng(7000 + seed)
    docs, centroids, background, weights = _random_inputs(seed, 80, 10, 7)
    rates = [(centroids, 0.15), (weights, 0.15), (docs.data, 0.02 * (seed % 3)), (background, 0.03 * (seed % 2))]
    for array, rate in rates:
        mask = rng.random(array.shape) < rate
        array[mask] = rng.choice(SPECIALS, int(mask.sum()))
    centroids[seed % 7] = centroids[(seed + 3) % 7]  # a tie
    _check(docs, centroids, background, _metric(spec, weights))


# --- corner cases -------------------------------------------------------------------------------------------------

CORNER_METRICS = [
    ("kld", 0.1, 0.1),
    ("kld", 0.0, 0.5),
    ("kld", 1.0, 0.3),
    ("qkld", 0.2, 0.5, 0.25),
    ("qkld", 0.0, 0.1, -0.5),
    ("qkld", 1.0, 0.1, 0.0),
]
QKLD_ONLY = [s for s in CORNER_METRICS if s[0] == "qkld"]

NTERMS = 6
ROWS = [list(range(NTERMS)), [], [0, 0, 3], [1], [2, 5, 2, 4], [3, 1], [4], [5, 0], [1, 2, 3], [0, 4, 4], [2], [5]]


def _corner_base():
    rng = np.random.default_rng(42)
    indices = np.array([t for row in ROWS for t in row], dtype=np.int32)
    indptr = np.concatenate([[0], np.cumsum([len(row) for row in ROWS])]).astype(np.int32)
    data = rng.random(len(indices)) * 0.9 + 0.05
    data[_entry(2, 1)] = 0.0  # an explicit zero (the repeated term 0 of row 2)
    return {
        "indptr": indptr,
        "indices": indices,
        "data": data,
        "centroids": rng.random((5, NTERMS)) * 0.5 + 0.01,
        "background": rng.random(NTERMS) * 0.2 + 0.01,
        "weights": rng.random(NTERMS) * 3.0,
    }


def _set(name, index, value):
    def mutate(x):
        x[name][index] = value
    return mutate


def _all(*mutations):
    def mutate(x):
        for m in mutations:
            m(x)
    return mutate


def _entry(row, position):
    """Position in the entry arrays of the position-th entry of ROWS[row]."""
    return sum(len(r) for r in ROWS[:row]) + position


def _short_background(x):
    # the background covers only terms 0 .. 3; the documents store only those
    x["indices"] = x["indices"] % 4
    x["background"] = x["background"][:4].copy()


def _long_background(x):
    x["background"] = np.concatenate([x["background"], [0.0, NAN, -INF]])


def _long_weights(x):
    x["weights"] = np.concatenate([x["weights"], [NAN, INF, -INF]])


def _pc_inf_positive_log(x):
    # cluster 3 gets +inf on term 1 where p_d / l_p_b > 1, so its total is +inf and it wins those documents
    x["centroids"][3, 1] = INF
    x["data"][_entry(3, 0)] = 0.9


def _ties(x):
    # clusters 1, 3 and 4 are the same row, cluster 2 equals cluster 0 on terms 0 .. 2 only
    x["centroids"][[3, 4]] = x["centroids"][1]
    x["centroids"][2, :3] = x["centroids"][0, :3]


def _pc_underflow(x):
    # p_c / l_p_b rounds to 0.0: log is -inf, the total of every cluster is -inf
    x["centroids"][:] = TINY
    x["background"][:] = 1.0


CORNERS = [
    ("pc-zero", _all(_set("centroids", (1, [0, 2]), 0.0), _set("centroids", (3, slice(None, 3)), 0.0)), None),
    ("pc-negative-zero", _all(_set("centroids", (1, [0, 2]), -0.0), _set("centroids", (4, slice(None)), -0.0)), None),
    ("pc-zero-cluster", _set("centroids", (2, slice(None)), 0.0), None),
    ("pc-zero-everywhere", _set("centroids", (slice(None), slice(None)), 0.0), None),
    ("pc-zero-mixed-signs", _all(_set("centroids", (slice(None), 3), 0.0), _set("centroids", ([1, 3], 3), -0.0)),
     None),
    ("pc-nan", _set("centroids", (1, 3), NAN), None),
    ("pc-nan-payloads", _all(_set("centroids", (0, 1), _bits_nan(0x7FF0000000000001)),
                             _set("centroids", (2, 1), _bits_nan(0xFFF8000000000ABC)),
                             _set("centroids", (3, slice(None)), _bits_nan(0x7FF8000000012345))), None),
    ("pc-nan-all-but-last", _set("centroids", (slice(None, 4), slice(None)), NAN), None),
    ("pc-nan-everywhere", _set("centroids", (slice(None), slice(None)), NAN), None),
    ("pc-negative", _all(_set("centroids", (2, 1), -0.25), _set("centroids", (0, 4), -1e-300)), None),
    ("pc-inf", _all(_set("centroids", (3, 0), INF), _set("centroids", (1, 4), INF)), None),
    ("pc-inf-wins", _pc_inf_positive_log, [("kld", 0.0, 1.0), ("qkld", 0.0, 1.0, 0.0)]),
    ("pc-neg-inf", _set("centroids", (2, 2), -INF), None),
    ("pc-subnormal", _all(_set("centroids", (1, slice(None, 3)), TINY), _set("centroids", (2, 3), 2.5e-310)), None),
    ("pc-underflow", _pc_underflow, [("kld", 0.1, 2.0), ("qkld", 0.1, 2.0, 0.5), ("qkld", 0.1, 2.0, -5.0)]),
    ("pb-zero-with-pc", _set("background", 2, 0.0), None),
    ("pb-zero-without-pc", _all(_set("background", 2, 0.0), _set("centroids", (slice(None), 2), 0.0)), None),
    ("pb-negative-zero-without-pc", _all(_set("background", 5, -0.0), _set("centroids", (slice(None), 5), 0.0)),
     None),
    ("pb-zero-unused-term", _all(_set("background", 3, 0.0), _set("indices", slice(None), 1)), None),
    ("pb-inf", _set("background", 1, INF), None),
    ("pb-neg-inf", _set("background", 4, -INF), None),
    ("pb-nan", _set("background", 3, NAN), None),
    ("pb-negative", _set("background", 1, -0.2), None),
    ("pb-subnormal", _all(_set("background", 0, TINY), _set("background", 3, 1e-310)), None),
    ("pb-huge", _set("background", 4, 1e300), None),
    ("tf-nan", _set("data", _entry(4, 1), NAN), None),
    ("tf-inf", _set("data", _entry(0, 2), INF), None),
    ("tf-neg-inf", _set("data", _entry(8, 0), -INF), None),
    ("tf-negative", _all(_set("data", _entry(5, 1), -0.4), _set("data", _entry(3, 0), -1e-3)), None),
    ("tf-subnormal", _all(_set("data", _entry(6, 0), TINY), _set("data", _entry(0, 0), 1e-310)), None),
    ("tf-negative-zero", _set("data", _entry(10, 0), -0.0), None),
    ("tf-zero-everywhere", _set("data", slice(None), 0.0), None),
    ("tf-huge", _set("data", _entry(7, 0), 1e308), None),
    ("l-smoothing-zero", None,
     [("kld", 0.1, 0.0), ("kld", 0.0, 0.0), ("qkld", 0.1, 0.0, 0.0), ("qkld", 1.0, 0.0, 1.0)]),
    ("l-smoothing-negative", None, [("kld", 0.2, -0.5), ("qkld", 0.2, -0.5, 0.1)]),
    ("mu-zero-and-one", None,
     [("kld", 0.0, 0.1), ("kld", 1.0, 0.1), ("qkld", 0.0, 0.2, 0.1), ("qkld", 1.0, 0.2, 0.1)]),
    ("mu-one-tf-inf", _set("data", _entry(9, 1), INF), [("kld", 1.0, 0.1), ("qkld", 1.0, 0.1, 0.0)]),
    ("mu-outside-unit", None, [("kld", -0.5, 0.1), ("kld", 1.5, 0.1), ("qkld", 2.0, 0.1, 0.0)]),
    ("w-inf", _set("weights", 2, INF), QKLD_ONLY),
    ("w-neg-inf", _set("weights", 3, -INF), QKLD_ONLY),
    ("w-nan", _set("weights", 4, NAN), QKLD_ONLY),
    ("w-inf-on-zero-pc", _all(_set("weights", 2, INF), _set("centroids", (slice(None), 2), 0.0)), QKLD_ONLY),
    ("w-neg-inf-on-zero-pc", _all(_set("weights", 1, -INF), _set("centroids", (slice(None), 1), -0.0)), QKLD_ONLY),
    ("w-nan-on-zero-pc", _all(_set("weights", 5, NAN), _set("centroids", (slice(None), 5), 0.0)), QKLD_ONLY),
    ("w-plus-b-zero", _set("weights", slice(None, 4), 0.75), [("qkld", 0.1, 0.1, -0.75), ("qkld", 0.0, 0.5, -0.75)]),
    ("w-plus-b-zero-everywhere", _set("weights", slice(None), 0.75), [("qkld", 0.1, 0.1, -0.75)]),
    ("w-plus-b-zero-pc-inf", _all(_set("weights", slice(None), 0.75), _set("centroids", (2, 1), INF)),
     [("qkld", 0.1, 0.1, -0.75)]),
    ("w-plus-b-negative", _set("weights", slice(None), -1.0), [("qkld", 0.1, 0.1, -0.1), ("qkld", 0.1, 0.1, 0.5)]),
    ("b-inf", None, [("qkld", 0.1, 0.1, INF), ("qkld", 0.1, 0.1, -INF), ("qkld", 0.1, 0.1, NAN)]),
    ("w-neg-inf-b-inf", _set("weights", 1, -INF), [("qkld", 0.1, 0.1, INF)]),
    ("w-subnormal", _set("weights", slice(None), TINY), [("qkld", 0.1, 0.1, 0.0), ("qkld", 0.1, 0.1, -TINY)]),
    ("w-huge", _set("weights", slice(None), 1e308), [("qkld", 0.1, 0.1, 1e308)]),
    ("ties", _ties, None),
    ("background-shorter-than-columns", _short_background, None),
    ("background-longer-than-columns", _long_background, None),
    ("weights-longer-than-columns", _long_weights, QKLD_ONLY),
]


def _corner_params():
    for name, mutate, specs in CORNERS:
        for spec in specs or CORNER_METRICS:
            yield pytest.param(name, mutate, spec, id=f"{name}-{_spec_id(spec)}")


# what some cases must lead to, so that they stay meaningful if the base inputs change
CORNER_OUTCOMES = {
    "pc-nan-all-but-last": lambda a, s: set(a[[0, 3, 4]].tolist()) == {4},
    "pc-nan-everywhere": lambda a, s: (a[s == -INF] == -1).all() and (a == -1).sum() == len(ROWS) - 1,
    "pc-inf-wins": lambda a, s: a[3] == 3 and s[3] == INF,
    "pc-underflow": lambda a, s: np.isinf(np.delete(s, 1)).all() and s[1] == 0.0,
    "ties": lambda a, s: not np.isin(a, [3, 4]).any(),
    "pc-zero-everywhere": lambda a, s: (a == 0).all() and (s == 0.0).all(),
}


@pytest.mark.parametrize("name, mutate, spec", list(_corner_params()))
def test_corner_cases(name, mutate, spec):
    x = _corner_base()
    if mutate is not None:
        mutate(x)
    docs = ref.Docs((len(ROWS), NTERMS), x["indptr"], x["indices"], x["data"])
    assignments, similarities = _check(docs, x["centroids"], x["background"], _metric(spec, x["weights"]))
    if name in CORNER_OUTCOMES:
        assert CORNER_OUTCOMES[name](assignments, similarities), (assignments, similarities)


# --- split cluster tables -----------------------------------------------------------------------------------------

BIG_NTERMS = 50_000
BLOCK_METRICS = [("kld", 0.1, 0.1), ("kld", 0.0, 0.5), ("qkld", 0.2, 0.3, 0.1), ("qkld", 1.0, 0.2, 0.0)]


# A small bound on the table, so that the clusters of the block tests are taken in blocks.
BLOCK_TABLE_BYTES = 16 << 20


def _block_width(nclusters, nterms, cap=BLOCK_TABLE_BYTES):
    """Clusters per block of the table path: all of them when their rows (16 bytes per term and cluster, padded to
    whole lines of 8 clusters) fit in cap bytes, otherwise the fewest blocks of nearly equal width that each fit."""
    widest = max(1, cap // (max(nterms, 1) * 16 * 8)) * 8
    if -(-nclusters // 8) * 8 <= widest:
        return nclusters
    nblocks = -(-nclusters // widest)
    return -(-nclusters // nblocks)


def _block_inputs(nclusters, ndocs=300):
    """Short random documents over 50 000 columns, plus leading documents on reserved terms 0 .. 12 whose winner sits
    in a later block or on a block boundary. Returns the inputs and the expected winners of the leading documents."""
    rng = np.random.default_rng(nclusters)
    nterms = BIG_NTERMS
    width = _block_width(nclusters, nterms)
    assert width < nclusters  # several blocks
    last = nclusters - 1
    centroids = rng.random((nclusters, nterms))
    centroids[rng.random((nclusters, nterms)) < 0.4] = 0.0
    centroids[:, :13] = 1e-4
    background = rng.random(nterms) * 0.05 + 0.001
    background[:13] = 0.01
    weights = rng.random(nterms) * 4.0 - 1.0
    weights[:13] = 1.0
    leading = [  # (terms, winner)
        ([0, 1], width + 1),  # every cluster of the first block scores NaN
        ([2, 3], width - 1),  # tie between the last cluster of one block and the first of the next
        ([4], width),  # NaN at the end of the first block, winner at the start of the second
        ([5, 6], last),  # winner in the last block
        ([7], 1),  # tie across blocks: the earlier cluster keeps it
        ([8], last),  # NaN everywhere but the last cluster
        ([9], -1),  # NaN everywhere: unclaimed
        ([10, 11], width + 1),  # a zero background term: scored per document, across the blocks
        ([12], width),  # +inf totals at the start of the second block and in the last cluster
    ]
    centroids[:width, 0] = NAN
    centroids[width + 1, [0, 1]] = 0.9
    centroids[[width - 1, width], 2:4] = 0.9
    centroids[width - 1, 4] = NAN
    centroids[width, 4] = 0.9
    centroids[last, [5, 6]] = 0.9
    centroids[[1, last], 7] = 0.9
    centroids[:last, 8] = NAN
    centroids[:, 9] = NAN
    background[11] = 0.0
    centroids[:, 11] = 0.0
    centroids[width + 1, 10] = 0.9
    centroids[[width, last], 12] = INF
    lengths = rng.integers(0, 7, ndocs - len(leading))
    rows = [terms for terms, _ in leading] + [list(rng.integers(13, nterms, n)) for n in lengths]
    indptr = np.concatenate([[0], np.cumsum([len(r) for r in rows])]).astype(np.int32)
    indices = np.array([t for r in rows for t in r], dtype=np.int32)
    data = rng.random(len(indices)) * 0.5 + 0.1
    data[:indptr[len(leading)]] = 0.5
    docs = ref.Docs((ndocs, nterms), indptr, indices, data)
    return (docs, centroids, background, weights), [winner for _, winner in leading]


@pytest.fixture(scope="module", params=[30, 65], ids=lambda n: f"{n}-clusters")
def block_inputs(request):
    return _block_inputs(request.param)


@pytest.mark.parametrize("spec", BLOCK_METRICS, ids=_spec_id)
def test_split_cluster_tables(block_inputs, spec, monkeypatch):
    (docs, centroids, background, weights), winners = block_inputs
    monkeypatch.setenv("TESSALINE_TABLE_BYTES", str(BLOCK_TABLE_BYTES))
    assignments, similarities = _check(docs, centroids, background, _metric(spec, weights))
    assert assignments[:len(winners)].tolist() == winners
    assert similarities[winners.index(-1)] == -INF and similarities[8] == INF
    assert len(np.unique(assignments)) > 3


# --- long documents and wide blocks -----------------------------------------------------------------------------

LONG_METRICS = [("kld", 0.1, 0.1), ("kld", 0.0, 0.7), ("qkld", 0.2, 0.3, 0.1), ("qkld", 0.0, 0.5, -0.5)]


def _long_inputs(nclusters, seed=5):
    """Documents of 1 .. 400 entries (entries are prepared in stages of 128), over cluster counts that fill 1 .. 17
    vectors of 8; some carry a non-finite factor far into the document, after stages of finite entries."""
    rng = np.random.default_rng(seed + nclusters)
    nterms = 300
    lengths = [1, 127, 128, 129, 256, 257, 300, 400, 260, 300, 140]
    indices = np.concatenate([rng.integers(0, nterms, n) for n in lengths]).astype(np.int32)
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int32)
    data = rng.random(len(indices)) * 0.5 + 0.01
    centroids = ref.random_centroids(rng, nclusters, nterms)
    background = rng.random(nterms) * 0.3 + 0.005
    weights = rng.random(nterms) * 4.0 - 1.0
    background[7] = 0.0  # log(p_d / 0) is +inf where mu_smoothing is 0: the direct loop's own totals
    weights[11] = INF  # w + b not finite (Qkld)
    data[indptr[8] + 259] = INF  # p_d not finite: the last entry of a 260-entry document, in its third stage
    for doc, position, term in [(9, 200, 7), (10, 130, 11)]:
        indices[indptr[doc] + position] = term
    docs = ref.Docs((len(lengths), nterms), indptr, indices, data)
    return docs, centroids, background, weights


@pytest.mark.parametrize("nclusters", [1, 2, 7, 8, 9, 24, 63, 64, 65, 130])
@pytest.mark.parametrize("spec", LONG_METRICS, ids=_spec_id)
def test_long_documents_and_wide_blocks(nclusters, spec):
    docs, centroids, background, weights = _long_inputs(nclusters)
    _check(docs, centroids, background, _metric(spec, weights))


@pytest.mark.parametrize("table_bytes", ["1", "4096", "300000", str(1 << 40)])
def test_table_bound_changes_no_result(table_bytes, monkeypatch):
    docs, centroids, background, weights = _long_inputs(65)
    monkeypatch.setenv("TESSALINE_TABLE_BYTES", table_bytes)
    for spec in LONG_METRICS:
        _check(docs, centroids, background, _metric(spec, weights))


@pytest.mark.parametrize("table_bytes", ["0", "-5", "lots", "12kB", " ", "99999999999999999999999"])
def test_table_bound_must_be_a_positive_number(table_bytes, monkeypatch):
    docs, centroids, background, weights = _long_inputs(9)
    monkeypatch.setenv("TESSALINE_TABLE_BYTES", table_bytes)
    with pytest.raises(ValueError, match="TESSALINE_TABLE_BYTES must be a positive whole number of bytes"):
        ASSIGN(docs, centroids, background, vorbeck.Kld())
    monkeypatch.setenv("TESSALINE_TABLE_BYTES", "")
    _check(docs, centroids, background, vorbeck.Kld())


# --- thread counts ------------------------------------------------------------------------------------------------

THREADS = (1, 8)
THREAD_METRICS = [("kld", 0.1, 0.1), ("kld", 0.0, 0.5), ("kld", 1.0, 0.3), ("qkld", 0.2, 0.3, 0.1),
                  ("qkld", 0.0, 0.1, -0.5), ("metric",)]

THREADS_SCRIPT = r"""
import sys
import numpy as np
from tessaline import vorbeck

class Docs:
    def __init__(self, shape, indptr, indices, data):
        self.shape, self.indptr, self.indices, self.data, self.dtype = shape, indptr, indices, data, data.dtype

inputs = np.load(sys.argv[1])
specs = [s.split(",") for s in sys.argv[3:]]
out = {}
for problem in ("small", "split"):
    get = lambda name: inputs[problem + "-" + name]
    docs = Docs(tuple(get("shape")), get("indptr"), get("indices"), get("data"))
    for i, (kind, *params) in enumerate(specs):
        params = [float(p) for p in params]
        metric = (vorbeck.Metric() if kind == "metric" else vorbeck.Kld(*params) if kind == "kld"
                  else vorbeck.Qkld(get("weights"), *params))
        a, s = vorbeck.assign_documents_to_clusters(docs, get("centroids"), get("background"), metric)
        out[f"{problem}-{i}-assignments"], out[f"{problem}-{i}-similarities"] = a, s
np.savez(sys.argv[2], **out)
"""


def _small_thread_inputs():
    rng = np.random.default_rng(99)
    docs, centroids, background, weights = _random_inputs(99, 2000, 30, 12)
    for array, rate in [(centroids, 0.1), (weights, 0.1), (docs.data, 0.01), (background, 0.03)]:
        mask = rng.random(array.shape) < rate
        array[mask] = rng.choice(SPECIALS, int(mask.sum()))
    centroids[7] = centroids[2]
    return docs, centroids, background, weights


def test_thread_count_does_not_change_the_result(tmp_path):
    problems = {"small": _small_thread_inputs(), "split": _block_inputs(30, ndocs=2000)[0]}
    arrays = {}
    for problem, (docs, centroids, background, weights) in problems.items():
        arrays.update({f"{problem}-shape": np.array(docs.shape), f"{problem}-indptr": docs.indptr,
                       f"{problem}-indices": docs.indices, f"{problem}-data": docs.data,
                       f"{problem}-centroids": centroids, f"{problem}-background": background,
                       f"{problem}-weights": weights})
    inputs = tmp_path / "inputs.npz"
    np.savez(inputs, **arrays)
    spec_args = [",".join(str(p) for p in spec) for spec in THREAD_METRICS]
    outputs = {}
    for threads in THREADS:
        target = tmp_path / f"out{threads}.npz"
        env = dict(os.environ, OMP_NUM_THREADS=str(threads), OMP_DYNAMIC="false",
                   TESSALINE_TABLE_BYTES=str(BLOCK_TABLE_BYTES))
        env.pop("PYTHONWARNINGS", None)
        run = subprocess.run([sys.executable, "-c", THREADS_SCRIPT, str(inputs), str(target), *spec_args],
                             env=env, capture_output=True, text=True, timeout=300)
        assert run.returncode == 0, run.stderr
        with np.load(target) as loaded:
            outputs[threads] = {name: loaded[name].tobytes() for name in loaded.files}
    assert outputs[THREADS[0]] == outputs[THREADS[1]]
    for problem, (docs, centroids, background, weights) in problems.items():
        for i, spec in enumerate(THREAD_METRICS):
            a, s = DIRECT(docs, centroids, background, _metric(spec, weights))
            assert outputs[1][f"{problem}-{i}-assignments"] == a.tobytes(), (problem, spec)
            assert outputs[1][f"{problem}-{i}-similarities"] == s.tobytes(), (problem, spec)


# --- memory actually read ---------------------------------------------------------------------------------------

@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="uses mprotect through ctypes")
@pytest.mark.parametrize("metric", ["vorbeck.Kld()", "vorbeck.Qkld(np.ones(4096), 0.2, 0.3, 0.1)"],
                         ids=["kld", "qkld"])
def test_background_shorter_than_the_columns_is_read_only_at_stored_terms(run_python, metric):
    # The background covers terms 0 and 1 only, and the documents store no other term, so that is all the kernel
    # may read: the page after it is made inaccessible.
    run_python(f"""
        import ctypes, faulthandler, mmap
        import numpy as np
        from tessaline import _direct, vorbeck
        faulthandler.enable()
        libc = ctypes.CDLL(None, use_errno=True)
        libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
        page = mmap.PAGESIZE
        region = mmap.mmap(-1, 2 * page)
        start = ctypes.addressof(ctypes.c_char.from_buffer(region))
        assert libc.mprotect(start + page, page, 0) == 0, ctypes.get_errno()
        background = np.frombuffer(region, dtype=np.float64, count=2, offset=page - 16)
        background[:] = [0.2, 0.3]

        class Docs:
            shape = (2, 4096)
            indptr = np.array([0, 2, 3], dtype=np.int32)
            indices = np.array([0, 1, 1], dtype=np.int32)
            data = np.array([0.5, 0.25, 0.75])
            dtype = data.dtype

        centroids = np.full((3, 4096), 0.01)
        centroids[1, :2] = [0.4, 0.6]
        metric = {metric}
        expected = _direct.assign_documents_to_clusters(Docs, centroids, background, metric)
        result = vorbeck.assign_documents_to_clusters(Docs, centroids, background, metric)
        assert [r.tobytes() for r in result] == [e.tobytes() for e in expected], (result, expected)
        assert result[0].tolist() == [1, 1]
    """)
