"""Tests of recompute_centroids: the mean rows against the reference, empty clusters, argument conversion order,
the document-matrix checks, invariant validation and the module globals it looks up at call time."""

import math
import re

import numpy as np
import pytest
import scipy.sparse as sp

import reference as ref
from tessaline import vorbeck

RECOMPUTE = vorbeck.recompute_centroids


def _example(**changes):
    """Rows {0: 1.0, 2: 2.0}, {1: 4.0}, {0: 3.0, 3: 1.0}."""
    docs = ref.Docs((3, 4), np.array([0, 2, 3, 5], np.int32), np.array([0, 2, 1, 0, 3], np.int32),
                    np.array([1.0, 2.0, 4.0, 3.0, 1.0]))
    for name, value in changes.items():
        setattr(docs, name, value)
    return docs


ASSIGNMENTS = np.array([0, 1, 0], np.int32)


def _check_against_reference(docs, assignments, nclusters):
    before = ref.snapshot(docs.indptr, docs.indices, docs.data, assignments)
    centroids = RECOMPUTE(docs, assignments, nclusters)
    assert isinstance(centroids, np.ndarray) and centroids.flags.c_contiguous
    ref.assert_same(centroids, ref.recompute_centroids(docs, assignments, nclusters))
    assert ref.snapshot(docs.indptr, docs.indices, docs.data, assignments) == before
    return centroids


# --- agreement with the reference ---------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "ndocs, nterms, nclusters",
    [(0, 3, 0), (0, 3, 2), (1, 1, 1), (6, 4, 2), (10, 6, 5), (15, 5, 3), (20, 7, 12), (4, 0, 2)],
)
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_matches_reference(seed, ndocs, nterms, nclusters):
    rng = np.random.default_rng(seed * 1000 + ndocs * 10 + nclusters)
    docs = ref.random_docs(rng, ndocs, nterms)
    assignments = rng.integers(0, max(nclusters, 1), ndocs).astype(np.int32)
    _check_against_reference(docs, assignments, nclusters)


@pytest.mark.parametrize("step", [2, 3, -2])
def test_strided_matrix_arrays_are_read_through_their_step(step):
    rng = np.random.default_rng(17)
    docs = ref.random_docs(rng, 12, 5)
    assignments = rng.integers(0, 4, 12).astype(np.int32)
    contiguous = RECOMPUTE(docs, assignments, 4)
    strided = _check_against_reference(ref.strided_docs(docs, step), assignments, 4)
    ref.assert_same(strided, contiguous)


def test_scipy_csr_matrix_is_accepted():
    matrix = sp.random(9, 5, density=0.5, format="csr", random_state=4, dtype=np.float64)
    _check_against_reference(matrix, np.array([0, 1, 2, 0, 1, 2, 0, 1, 2], np.int32), 3)


# Few clusters, long rows whose sums depend on the order of the additions, with terms in order or not.
@pytest.mark.parametrize("nclusters", [1, 2, 3, 7])
@pytest.mark.parametrize("terms_sorted", [True, False], ids=["sorted", "unsorted"])
def test_few_clusters_match_the_reference(nclusters, terms_sorted):
    rng = np.random.default_rng(nclusters)
    docs = ref.order_sensitive_docs(rng, 400, 1000)
    if terms_sorted:
        docs = ref.sorted_rows(docs)
    assignments = rng.integers(0, nclusters, 400).astype(np.int32)
    centroids = _check_against_reference(docs, assignments, nclusters)
    assert np.isfinite(centroids).all() and len(np.unique(centroids)) > 100


def test_one_unsorted_row_among_sorted_ones():
    rng = np.random.default_rng(8)
    docs = ref.sorted_rows(ref.order_sensitive_docs(rng, 300, 700))
    row = next(d for d in range(300) if docs.indptr[d + 1] - docs.indptr[d] > 5)
    a, b = docs.indptr[row], docs.indptr[row + 1]
    docs.indices[a:b] = docs.indices[a:b][::-1].copy()
    docs.data[a:b] = docs.data[a:b][::-1].copy()
    _check_against_reference(docs, rng.integers(0, 2, 300).astype(np.int32), 2)


# --- worked examples ----------------------------------------------------------------------------------------------

def test_example_means():
    centroids = RECOMPUTE(_example(), ASSIGNMENTS, 2)
    assert centroids.dtype == np.float64 and centroids.flags.c_contiguous
    assert centroids.tobytes() == np.array([[2.0, 0.0, 1.0, 0.5], [0.0, 4.0, 0.0, 0.0]]).tobytes()


def test_cluster_without_documents_is_a_nan_row():
    centroids = RECOMPUTE(_example(), ASSIGNMENTS, 3)
    np.testing.assert_array_equal(centroids, [[2.0, 0.0, 1.0, 0.5], [0.0, 4.0, 0.0, 0.0], [math.nan] * 4])
    centroids = RECOMPUTE(_example(), np.array([2, 2, 0], np.int32), 3)
    np.testing.assert_array_equal(centroids, [[3.0, 0.0, 0.0, 1.0], [math.nan] * 4, [0.5, 2.0, 1.0, 0.0]])


def test_repeated_column_adds_up():
    docs = ref.Docs((2, 3), np.array([0, 3, 4], np.int32), np.array([1, 1, 2, 1], np.int32),
                    np.array([0.25, 0.5, 1.0, 2.0]))
    centroids = RECOMPUTE(docs, np.array([0, 0], np.int32), 1)
    assert centroids.tobytes() == np.array([[0.0, (0.25 + 0.5 + 2.0) / 2.0, 0.5]]).tobytes()


def test_division_is_a_true_division():
    # 0.1 + 0.2 + 0.4 over three documents: x / 3 and x * (1 / 3) differ in the last bit here
    docs = ref.Docs((3, 1), np.array([0, 1, 2, 3], np.int32), np.zeros(3, np.int32), np.array([0.1, 0.2, 0.4]))
    total = 0.0 + 0.1 + 0.2 + 0.4
    assert total / 3.0 != total * (1.0 / 3.0)
    centroids = RECOMPUTE(docs, np.zeros(3, np.int32), 1)
    assert centroids.tobytes() == np.array([[total / 3.0]]).tobytes()


@pytest.mark.parametrize("nclusters", [0, 2])
def test_no_terms(nclusters):
    docs = ref.Docs((3, 0), np.zeros(4, np.int32), np.array([], np.int32), np.array([]))
    assignments = np.zeros(3, np.int32) if nclusters else np.zeros(0, np.int32)
    if not nclusters:
        docs.shape = (0, 0)
        docs.indptr = np.zeros(1, np.int32)
    centroids = RECOMPUTE(docs, assignments, nclusters)
    assert centroids.shape == (nclusters, 0) and centroids.dtype == np.float64


@pytest.mark.parametrize("nterms", [0, 3])
def test_no_documents_gives_nan_rows(nterms):
    docs = ref.Docs((0, nterms), np.zeros(1, np.int32), np.array([], np.int32), np.array([]))
    centroids = RECOMPUTE(docs, np.zeros(0, np.int32), 2)
    assert centroids.shape == (2, nterms) and centroids.dtype == np.float64
    assert np.isnan(centroids).all()


def test_no_clusters_and_no_documents():
    docs = ref.Docs((0, 3), np.zeros(1, np.int32), np.array([], np.int32), np.array([]))
    centroids = RECOMPUTE(docs, np.zeros(0, np.int32), 0)
    assert centroids.shape == (0, 3) and centroids.dtype == np.float64


def test_does_not_call_compute_cluster_sizes(monkeypatch):
    def refuse(*args):
        raise AssertionError("recompute_centroids counts on its own")

    monkeypatch.setattr(vorbeck, "compute_cluster_sizes", refuse)
    assert RECOMPUTE(_example(), ASSIGNMENTS, 2).shape == (2, 4)


def test_result_is_a_fresh_array():
    first = RECOMPUTE(_example(), ASSIGNMENTS, 2)
    second = RECOMPUTE(_example(), ASSIGNMENTS, 2)
    assert not np.shares_memory(first, second)


# --- argument matching and conversion -----------------------------------------------------------------------------

def test_keywords_in_any_order_match_the_positional_call():
    expected = RECOMPUTE(_example(), ASSIGNMENTS, 2).tobytes()
    assert RECOMPUTE(nclusters=2, assignments=ASSIGNMENTS, docs=_example()).tobytes() == expected
    assert RECOMPUTE(_example(), nclusters=2, assignments=ASSIGNMENTS).tobytes() == expected


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda d: RECOMPUTE(d, ASSIGNMENTS), "recompute_centroids() takes exactly 3 positional arguments (2 given)"),
        (lambda d: RECOMPUTE(d, ASSIGNMENTS, 2, 2), "recompute_centroids() takes exactly 3 positional arguments (4 given)"),
        (lambda d: RECOMPUTE(docs=d, nclusters=2), "recompute_centroids() takes exactly 3 positional arguments (1 given)"),
        (lambda d: RECOMPUTE(d, ASSIGNMENTS, 2, docs=d),
         "recompute_centroids() got multiple values for keyword argument 'docs'"),
        (lambda d: RECOMPUTE(d, ASSIGNMENTS, 2, sizes=None),
         "recompute_centroids() got an unexpected keyword argument 'sizes'"),
    ],
    ids=["two", "four", "missing-keyword", "twice", "unexpected"],
)
def test_argument_matching_errors(call, message):
    with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
        call(_example())


def _readonly(a):
    a = np.array(a, copy=True)
    a.flags.writeable = False
    return a


@pytest.mark.parametrize(
    "assignments, nclusters, error, message",
    [
        # the buffer of assignments first, then nclusters, then the None test
        (ASSIGNMENTS.astype(np.int64), "x", ValueError, "Buffer dtype mismatch, expected 'int' but got 'long'"),
        (ASSIGNMENTS.reshape(1, 3), "x", ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
        (None, "x", TypeError, "an integer is required"),
        (None, 2**31, OverflowError, "value too large to convert to int"),
        (None, 2, TypeError, "Argument 'assignments' must not be None"),
        (ASSIGNMENTS, 2**31, OverflowError, "value too large to convert to int"),
        (ASSIGNMENTS, -2**31 - 1, OverflowError, "value too large to convert to int"),
        (ASSIGNMENTS, None, TypeError, "an integer is required"),
    ],
    ids=["int64", "2d", "none-then-str", "none-then-overflow", "none", "overflow", "underflow", "nclusters-none"],
)
def test_conversion_order_and_messages(assignments, nclusters, error, message):
    # docs is None: argument errors come before the matrix is read
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        RECOMPUTE(None, assignments, nclusters)


@pytest.mark.parametrize(
    "assignments",
    [np.zeros(6, np.int32)[::2], _readonly(ASSIGNMENTS), ASSIGNMENTS.astype(np.uint32)],
    ids=["every-second", "read-only", "unsigned"],
)
def test_unusable_assignment_arrays_are_refused(assignments):
    with pytest.raises(ValueError):
        RECOMPUTE(_example(), assignments, 2)


def test_assignment_list_is_not_a_buffer():
    with pytest.raises(TypeError):
        RECOMPUTE(_example(), [0, 1, 0], 2)


@pytest.mark.parametrize("nclusters, rows", [(2.9, 2), (True, 1), (np.int64(3), 3)])
def test_nclusters_integer_conversion(nclusters, rows):
    assert RECOMPUTE(_example(), np.zeros(3, np.int32), nclusters).shape == (rows, 4)


def test_negative_nclusters_propagates_the_numpy_error():
    docs = ref.Docs((0, 3), np.zeros(1, np.int32), np.array([], np.int32), np.array([]))
    with pytest.raises(ValueError):
        RECOMPUTE(docs, np.zeros(0, np.int32), -1)


# --- reading the matrix -------------------------------------------------------------------------------------------

def _without(name):
    class Partial:
        pass

    partial = Partial()
    for attribute in ("shape", "dtype", "indptr", "indices", "data"):
        if attribute != name:
            setattr(partial, attribute, getattr(_example(), attribute))
    return partial


@pytest.mark.parametrize("name", ["shape", "dtype", "indptr", "indices", "data"])
def test_missing_attribute(name):
    with pytest.raises(AttributeError, match=name):
        RECOMPUTE(_without(name), ASSIGNMENTS, 2)


@pytest.mark.parametrize(
    "shape, error", [((3.0, 4), TypeError), ((3, 4.0), TypeError), ((3,), IndexError)],
    ids=["float-rows", "float-columns", "one-element"],
)
def test_bad_shape(shape, error):
    with pytest.raises(error):
        RECOMPUTE(_example(shape=shape), ASSIGNMENTS, 2)


@pytest.mark.parametrize("ndocs", [2, 4])
def test_length_mismatch_is_an_assertion_without_message(ndocs):
    with pytest.raises(AssertionError) as info:
        RECOMPUTE(_example(), np.zeros(ndocs, np.int32), 2)
    assert info.value.args == ()


def test_float32_matrix_is_an_assertion_carrying_its_dtype():
    matrix = sp.csr_matrix(np.array([[1, 0, 2, 0], [0, 4, 0, 0], [3, 0, 0, 1]], dtype=np.float32))
    with pytest.raises(AssertionError) as info:
        RECOMPUTE(matrix, ASSIGNMENTS, 2)
    assert info.value.args == (np.dtype(np.float32),)
    # the length check comes first
    with pytest.raises(AssertionError) as info:
        RECOMPUTE(matrix, np.zeros(2, np.int32), 2)
    assert info.value.args == ()


@pytest.mark.parametrize(
    "changes, message",
    [
        ({"indptr": np.array([0.0, 2.0, 3.0, 5.0]), "indices": np.array([0, 2, 1, 0, 3], np.int64)},
         "Buffer dtype mismatch, expected 'int' but got 'double'"),
        ({"indptr": np.array([0, 2, 3, 5], np.int64), "data": np.ones(5, np.float32)},
         "Buffer dtype mismatch, expected 'int' but got 'long'"),
        ({"indices": np.array([[0, 2, 1, 0, 3]], np.int32), "data": np.ones(5, np.float32)},
         "Buffer has wrong number of dimensions (expected 1, got 2)"),
        ({"indices": np.array([0, 2, 1, 0, 3], np.int64), "data": np.ones(5, np.float32)},
         "Buffer dtype mismatch, expected 'int' but got 'long'"),
        ({"data": np.ones(5, np.float32)}, "Buffer dtype mismatch, expected 'double' but got 'float'"),
        ({"data": np.ones(5, np.int64)}, "Buffer dtype mismatch, expected 'double' but got 'long'"),
    ],
    ids=["indptr-float", "indptr-int64", "indices-2d", "indices-int64", "data-float32", "data-int64"],
)
def test_matrix_array_conversion_order(changes, message):
    # dtype stays float64, so the assertion passes and the views decide
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        RECOMPUTE(_example(**changes), ASSIGNMENTS, 2)


@pytest.mark.parametrize("name", ["indptr", "indices"])
def test_int64_index_arrays_of_a_csr_matrix_are_refused(name):
    matrix = sp.csr_matrix(np.array([[1.0, 0, 2.0, 0], [0, 4.0, 0, 0], [3.0, 0, 0, 1.0]]))
    setattr(matrix, name, getattr(matrix, name).astype(np.int64))
    with pytest.raises(ValueError, match=re.escape("Buffer dtype mismatch, expected 'int' but got 'long'")):
        RECOMPUTE(matrix, ASSIGNMENTS, 2)


@pytest.mark.parametrize("name", ["indptr", "indices", "data"])
def test_read_only_matrix_arrays_are_refused(name):
    matrix = sp.csr_matrix(np.array([[1.0, 0, 2.0, 0], [0, 4.0, 0, 0], [3.0, 0, 0, 1.0]]))
    getattr(matrix, name).flags.writeable = False
    with pytest.raises(ValueError):
        RECOMPUTE(matrix, ASSIGNMENTS, 2)


# --- invariant validation -----------------------------------------------------------------------------------------

def _assert_refused(docs, assignments, nclusters, error, pattern):
    arrays = [a for a in (docs.indptr, docs.indices, docs.data, assignments) if a is not None]
    before = ref.snapshot(*arrays)
    with pytest.raises(error, match=pattern) as info:
        RECOMPUTE(docs, assignments, nclusters)
    assert ref.snapshot(*arrays) == before
    return str(info.value)


@pytest.mark.parametrize("name", ["indptr", "indices", "data"])
def test_none_matrix_array_is_a_type_error(name):
    _assert_refused(_example(**{name: None}), ASSIGNMENTS, 2, TypeError, re.escape("docs." + name))


@pytest.mark.parametrize(
    "indptr, nindices, ndata",
    [
        ([0, 2, 3], 5, 5),  # shorter than ndocs + 1
        ([-1, 2, 3, 5], 5, 5),  # negative start
        ([0, 2, 3, 6], 5, 5),  # past the end of indices and data
        ([0, 2, 3, 5], 4, 5),  # past the end of indices only
        ([0, 2, 3, 5], 5, 4),  # past the end of data only
    ],
    ids=["short", "negative-start", "past-end", "past-indices", "past-data"],
)
def test_bad_indptr_is_a_value_error(indptr, nindices, ndata):
    docs = _example(indptr=np.array(indptr, np.int32), indices=np.array([0, 2, 1, 0, 3, 1][:nindices], np.int32),
                    data=np.array([1.0, 2.0, 4.0, 3.0, 1.0, 5.0][:ndata]))
    _assert_refused(docs, ASSIGNMENTS, 2, ValueError, "indptr")


def test_decreasing_indptr_names_the_position():
    message = _assert_refused(_example(indptr=np.array([0, 3, 2, 5], np.int32)), ASSIGNMENTS, 2, ValueError, "indptr")
    assert re.search(r"\b[12]\b", message), message


@pytest.mark.parametrize("value", [4, -1, 2**31 - 1])
@pytest.mark.parametrize("step", [1, 2])
def test_term_index_out_of_range(value, step):
    docs = _example(indices=np.array([0, 2, 1, value, 3], np.int32))
    if step != 1:
        docs = ref.strided_docs(docs, step)
    message = _assert_refused(docs, ASSIGNMENTS, 2, IndexError, r"indices\[3\]")
    assert str(value) in message


@pytest.mark.parametrize("value", [2, -1, 1000])
def test_assignment_out_of_range(value):
    message = _assert_refused(_example(), np.array([0, 1, value], np.int32), 2, IndexError, r"assignments\[2\]")
    assert str(value) in message


def test_any_assignment_is_out_of_range_without_clusters():
    _assert_refused(_example(), np.zeros(3, np.int32), 0, IndexError, r"assignments\[0\]")


# --- module globals looked up at call time ------------------------------------------------------------------------

def test_result_comes_from_the_module_np(monkeypatch):
    recorder = ref.RecordingNumpy()
    monkeypatch.setattr(vorbeck, "np", recorder)
    centroids = RECOMPUTE(_example(), ASSIGNMENTS, 2)
    name, args, kwargs, result = recorder.calls[0]
    assert name == "zeros" and args == ((2, 4),) and all(type(n) is int for n in args[0])
    assert kwargs == {"dtype": np.float64} and kwargs["dtype"] is vorbeck.DTYPE
    assert result is centroids


def test_dtype_is_looked_up_at_call_time(monkeypatch):
    replacement = np.dtype(np.float64)
    recorder = ref.RecordingNumpy()
    monkeypatch.setattr(vorbeck, "np", recorder)
    monkeypatch.setattr(vorbeck, "DTYPE", replacement)
    RECOMPUTE(_example(), ASSIGNMENTS, 2)
    assert recorder.calls[0][0] == "zeros" and recorder.calls[0][2]["dtype"] is replacement
    monkeypatch.setattr(vorbeck, "DTYPE", np.float32)
    with pytest.raises(AssertionError) as info:
        RECOMPUTE(_example(), ASSIGNMENTS, 2)
    assert info.value.args == (np.dtype(np.float64),)


# --- with assertions disabled -------------------------------------------------------------------------------------

OPTIMISED_SCRIPT = r"""
import sys
import numpy as np, scipy.sparse as sp
from tessaline import vorbeck
assert sys.flags.optimize
sys.path.insert(0, sys.argv[1])
import reference as ref

def docs(**changes):
    d = ref.Docs((3, 4), np.array([0, 2, 3, 5], np.int32), np.array([0, 2, 1, 0, 3], np.int32),
                 np.array([1.0, 2.0, 4.0, 3.0, 1.0]))
    for name, value in changes.items():
        setattr(d, name, value)
    return d

A = np.array([0, 1, 0], np.int32)
cases = {
    "fewer-assignments": lambda: vorbeck.recompute_centroids(docs(), A[:2].copy(), 2),
    "more-assignments": lambda: vorbeck.recompute_centroids(docs(), np.zeros(4, np.int32), 2),
    "float32": lambda: vorbeck.recompute_centroids(sp.csr_matrix(np.eye(3, 4, dtype=np.float32)), A, 2),
    "assignment-out-of-range": lambda: vorbeck.recompute_centroids(docs(), np.array([0, 1, 2], np.int32), 2),
    "index-out-of-range": lambda: vorbeck.recompute_centroids(docs(indices=np.array([0, 2, 1, 4, 3], np.int32)), A, 2),
    "none-data": lambda: vorbeck.recompute_centroids(docs(data=None), A, 2),
    "valid": lambda: vorbeck.recompute_centroids(docs(), A, 2),
}
ref.report_cases(cases, lambda result: result.tolist())
"""


@pytest.fixture(scope="module")
def optimised():
    return ref.run_optimised(OPTIMISED_SCRIPT)


@pytest.mark.parametrize(
    "case, error, pattern",
    [
        ("fewer-assignments", "ValueError", ""),
        ("more-assignments", "ValueError", ""),
        ("float32", "ValueError", "^" + re.escape("Buffer dtype mismatch, expected 'double' but got 'float'") + "$"),
        ("assignment-out-of-range", "IndexError", r"assignments\[2\]"),
        ("index-out-of-range", "IndexError", r"indices\[3\]"),
        ("none-data", "TypeError", re.escape("docs.data")),
    ],
)
def test_checks_under_python_O(optimised, case, error, pattern):
    name, message = optimised[case]
    assert name == error, (case, name, message)
    assert re.search(pattern, message), (case, message)


def test_valid_call_under_python_O(optimised):
    assert optimised["valid"] == ["ok", [[2.0, 0.0, 1.0, 0.5], [0.0, 4.0, 0.0, 0.0]]]
