"""Tests of assign_documents_to_clusters: agreement with the reference, tie and NaN rules in choosing the best
cluster, and the module globals it looks up at call time (errors and checks live in test_assign_errors.py)."""

import math

import numpy as np
import pytest
import scipy.sparse as sp

import reference as ref
from helpers_assign import BACKGROUND, CENTROIDS, _docs, _inputs
from tessaline import vorbeck

ASSIGN = vorbeck.assign_documents_to_clusters


class ScoringSubclass(vorbeck.Metric):
    """A Python metric whose own compute the kernel must never call."""

    calls = []

    def compute(self, term, tf, p_c, p_b):
        ScoringSubclass.calls.append(term)
        return 1.0


METRICS = {
    "metric": lambda w: (vorbeck.Metric(), ref.metric_score()),
    "python-subclass": lambda w: (ScoringSubclass(), ref.metric_score()),
    "kld-default": lambda w: (vorbeck.Kld(), ref.kld_score()),
    "kld-0-1": lambda w: (vorbeck.Kld(0.0, 1.0), ref.kld_score(0.0, 1.0)),
    "kld-.5-.3": lambda w: (vorbeck.Kld(0.5, 0.3), ref.kld_score(0.5, 0.3)),
    "kld-1-1": lambda w: (vorbeck.Kld(1.0, 1.0), ref.kld_score(1.0, 1.0)),
    "kld-no-mu": lambda w: (vorbeck.Kld(0.0, 0.1), ref.kld_score(0.0, 0.1)),
    "kld-no-l": lambda w: (vorbeck.Kld(0.1, 0.0), ref.kld_score(0.1, 0.0)),
    "qkld-default": lambda w: (vorbeck.Qkld(w), ref.qkld_score(w)),
    "qkld-b": lambda w: (vorbeck.Qkld(w, 0.2, 0.5, 0.5), ref.qkld_score(w, 0.2, 0.5, 0.5)),
    "qkld-negative": lambda w: (vorbeck.Qkld(w - 1.0, b_smoothing=-0.25), ref.qkld_score(w - 1.0, b_smoothing=-0.25)),
}

SHAPES = [(0, 3, 2), (1, 1, 1), (5, 4, 0), (9, 6, 3), (12, 7, 4), (7, 3, 1), (20, 5, 6)]


def _check_against_reference(docs, centroids, background, metric, score):
    before = ref.snapshot(docs.indptr, docs.indices, docs.data, centroids, background)
    assignments, similarities = ASSIGN(docs, centroids, background, metric)
    expected_assignments, expected_similarities = ref.assign(docs, centroids, background, score)
    assert assignments.dtype == np.int32 and similarities.dtype == np.float64
    assert assignments.flags.c_contiguous and similarities.flags.c_contiguous
    assert assignments.tobytes() == expected_assignments.tobytes()
    assert similarities.tobytes() == expected_similarities.tobytes()
    assert ref.snapshot(docs.indptr, docs.indices, docs.data, centroids, background) == before


# --- agreement with the reference ---------------------------------------------------------------------------------

@pytest.mark.parametrize("zero_background", [False, True], ids=["positive-background", "zero-background"])
@pytest.mark.parametrize("metric_name", METRICS)
@pytest.mark.parametrize("shape", SHAPES, ids=lambda s: "x".join(map(str, s)))
def test_matches_reference(shape, metric_name, zero_background):
    ndocs, nterms, nclusters = shape
    docs, centroids, background, weights = _inputs(sum(shape) * 31 + 7, ndocs, nterms, nclusters, zero_background)
    metric, score = METRICS[metric_name](weights)
    ScoringSubclass.calls.clear()
    _check_against_reference(docs, centroids, background, metric, score)
    assert ScoringSubclass.calls == []


@pytest.mark.parametrize("step", [2, 3, -2])
@pytest.mark.parametrize("metric_name", ["kld-default", "qkld-b"])
def test_strided_matrix_arrays_are_read_through_their_step(step, metric_name):
    docs, centroids, background, weights = _inputs(11, 15, 6, 3)
    metric, score = METRICS[metric_name](weights)
    strided = ref.strided_docs(docs, step)
    _check_against_reference(strided, centroids, background, metric, score)
    contiguous = ASSIGN(docs, centroids, background, metric)
    assert [a.tobytes() for a in ASSIGN(strided, centroids, background, metric)] == [a.tobytes() for a in contiguous]


def test_scipy_csr_matrix_is_accepted():
    rng = np.random.default_rng(5)
    matrix = sp.random(8, 6, density=0.4, format="csr", random_state=3, dtype=np.float64)
    assert matrix.indptr.dtype == np.int32
    centroids = ref.random_centroids(rng, 3, 6)
    background = rng.random(6) + 0.01
    _check_against_reference(matrix, centroids, background, vorbeck.Kld(), ref.kld_score())


def test_repeated_terms_and_explicit_zeros_all_contribute():
    # one document: term 1 twice, then an explicit zero weight for term 0
    docs = ref.Docs((1, 2), np.array([0, 3], np.int32), np.array([1, 1, 0], np.int32), np.array([0.3, 0.2, 0.0]))
    centroids = np.array([[0.5, 0.5]])
    background = np.array([0.4, 0.6])
    metric = vorbeck.Kld(0.5, 1.0)
    _, similarities = ASSIGN(docs, centroids, background, metric)
    terms = [metric.compute(1, 0.3, 0.5, 0.6), metric.compute(1, 0.2, 0.5, 0.6), metric.compute(0, 0.0, 0.5, 0.4)]
    assert all(t != 0.0 and math.isfinite(t) for t in terms)
    assert similarities.tobytes() == np.array([0.0 + terms[0] + terms[1] + terms[2]]).tobytes()


def test_score_example_through_the_kernel():
    docs = ref.Docs((1, 1), np.array([0, 1], np.int32), np.array([0], np.int32), np.array([0.2]))
    centroids = np.array([[0.3]])
    background = np.array([0.01])
    _, kld = ASSIGN(docs, centroids, background, vorbeck.Kld())
    _, qkld = ASSIGN(docs, centroids, background, vorbeck.Qkld(np.array([2.0]), b_smoothing=0.5))
    assert kld[0] == pytest.approx(2.591934, abs=1e-6)
    assert qkld[0] == pytest.approx(6.479834, abs=1e-6)
    assert kld.tobytes() == np.array([ref.skld(0.2, 0.3, 0.01, 0.1, 0.1)]).tobytes()
    assert qkld.tobytes() == np.array([2.5 * ref.skld(0.2, 0.3, 0.01, 0.1, 0.1)]).tobytes()


# --- choice of the best cluster -----------------------------------------------------------------------------------

NAN, INF = math.nan, math.inf


@pytest.mark.parametrize(
    "tf, p_c, cluster",
    [
        (0.5, [0.2, 0.4, 0.4], 1),  # lower, then two equal totals: the lower index keeps it
        (0.5, [0.4, 0.2, 0.4], 0),  # an equal later total does not replace
        (0.5, [0.1, 0.2, 0.3], 2),
        (0.5, [NAN, 0.3, NAN], 1),  # NaN never wins and never replaces
        (0.5, [-0.1, NAN, 0.3], 2),  # a negative probability scores NaN as well
        (0.5, [0.3, INF, INF], 1),  # +inf beats every finite total, the later +inf does not replace
        (0.0, [0.3, NAN, 0.0], 2),  # -inf, NaN, then the 0.0 of a zero probability
        (0.5, [NAN, NAN, NAN], -1),  # unclaimed document
        (0.0, [0.3, 0.5, NAN], -1),  # -inf, -inf, NaN: unclaimed as well
    ],
)
def test_best_cluster_rules(tf, p_c, cluster):
    # Kld(0, 1) scores p_c*log(tf/p_b) + tf*log(p_c/p_b): increasing in p_c, -inf for tf 0
    docs = ref.Docs((1, 1), np.array([0, 1], np.int32), np.array([0], np.int32), np.array([tf]))
    centroids = np.array(p_c).reshape(3, 1)
    background = np.array([0.25])
    assignments, similarities = ASSIGN(docs, centroids, background, vorbeck.Kld(0.0, 1.0))
    assert assignments.tolist() == [cluster]
    if cluster < 0:
        assert similarities.tolist() == [-INF]
    else:
        expected = 0.0 + ref.skld(tf, p_c[cluster], 0.25, 1.0, 0.0)
        assert similarities.tobytes() == np.array([expected]).tobytes()


def test_document_without_entries_goes_to_cluster_zero():
    docs = ref.Docs((3, 2), np.array([0, 0, 1, 1], np.int32), np.array([1], np.int32), np.array([0.5]))
    centroids = np.array([[NAN, NAN], [0.2, 0.8]])
    assignments, similarities = ASSIGN(docs, centroids, np.array([0.5, 0.5]), vorbeck.Kld())
    assert assignments[[0, 2]].tolist() == [0, 0]
    assert similarities[[0, 2]].tobytes() == np.zeros(2).tobytes()
    assert assignments[1] == 1  # row 1 has a NaN total against cluster 0


@pytest.mark.parametrize("metric", [vorbeck.Metric(), ScoringSubclass()], ids=["metric", "python-subclass"])
def test_zero_scoring_metrics_put_everything_in_cluster_zero(metric):
    docs, centroids, background, _ = _inputs(3, 10, 5, 4)
    ScoringSubclass.calls.clear()
    assignments, similarities = ASSIGN(docs, centroids, background, metric)
    assert assignments.tobytes() == np.zeros(10, np.int32).tobytes()
    assert similarities.tobytes() == np.zeros(10).tobytes()
    assert ScoringSubclass.calls == []


def test_no_clusters_leaves_every_document_unclaimed():
    docs, _, background, _ = _inputs(4, 6, 3, 0)
    assignments, similarities = ASSIGN(docs, np.zeros((0, 3)), background, vorbeck.Kld())
    assert assignments.dtype == np.int32 and assignments.tolist() == [-1] * 6
    assert similarities.dtype == np.float64 and similarities.tolist() == [-INF] * 6


@pytest.mark.parametrize("nclusters", [0, 3])
def test_no_documents(nclusters):
    docs = ref.Docs((0, 4), np.array([0], np.int32), np.array([], np.int32), np.array([]))
    assignments, similarities = ASSIGN(docs, np.full((nclusters, 4), 0.25), np.full(4, 0.25), vorbeck.Kld())
    assert assignments.dtype == np.int32 and assignments.shape == (0,)
    assert similarities.dtype == np.float64 and similarities.shape == (0,)


def test_results_are_fresh_arrays_each_call():
    docs, centroids, background, _ = _inputs(8, 4, 3, 2)
    first = ASSIGN(docs, centroids, background, vorbeck.Kld())
    second = ASSIGN(docs, centroids, background, vorbeck.Kld())
    assert type(first) is tuple and len(first) == 2
    assert not np.shares_memory(first[0], second[0]) and not np.shares_memory(first[1], second[1])


# --- module globals looked up at call time ------------------------------------------------------------------------

def test_result_arrays_come_from_the_module_np(monkeypatch):
    recorder = ref.RecordingNumpy(fill=77, fill_names=("empty",))
    monkeypatch.setattr(vorbeck, "np", recorder)
    docs, _, background, _ = _inputs(6, 5, 3, 0)
    assignments, similarities = ASSIGN(docs, np.zeros((0, 3)), background, vorbeck.Kld())
    assert [c[0] for c in recorder.calls] == ["empty", "full"]
    (_, empty_args, empty_kwargs, _), (_, full_args, full_kwargs, _) = recorder.calls
    assert empty_args == (5,) and type(empty_args[0]) is int and empty_kwargs == {"dtype": np.int32}
    assert len(full_args) == 2 and full_args[0] == 5 and type(full_args[0]) is int and full_args[1] == -math.inf
    assert full_kwargs == {"dtype": np.float64} and full_kwargs["dtype"] is vorbeck.DTYPE
    # an unclaimed document is written as -1 whatever the fresh array held
    assert assignments.tolist() == [-1] * 5 and similarities.tolist() == [-math.inf] * 5


def test_dtype_is_looked_up_at_call_time(monkeypatch):
    replacement = np.dtype(np.float64)  # equal to float64, but a distinct object
    recorder = ref.RecordingNumpy()
    monkeypatch.setattr(vorbeck, "np", recorder)
    monkeypatch.setattr(vorbeck, "DTYPE", replacement)
    ASSIGN(_docs(), CENTROIDS, BACKGROUND, vorbeck.Kld())
    assert recorder.calls[-1][0] == "full" and recorder.calls[-1][2]["dtype"] is replacement
    monkeypatch.setattr(vorbeck, "DTYPE", np.float32)
    with pytest.raises(AssertionError) as info:
        ASSIGN(_docs(), CENTROIDS, BACKGROUND, vorbeck.Kld())
    assert info.value.args == (np.dtype(np.float64),)


def test_globals_restored_after_monkeypatching():
    assert vorbeck.np is np and vorbeck.DTYPE is np.float64
