"""Tests of assign_documents_to_clusters that refuse their input: argument matching and conversion order, the
document-matrix checks and assertions, invariant validation, and the same checks under python -O."""

import re

import numpy as np
import pytest
import scipy.sparse as sp

import reference as ref
from helpers_assign import BACKGROUND, CENTROIDS, _docs, _inputs
from tessaline import vorbeck

ASSIGN = vorbeck.assign_documents_to_clusters


# --- argument matching and conversion -----------------------------------------------------------------------------

@pytest.fixture
def args():
    docs, centroids, background, _ = _inputs(2, 5, 4, 3)
    return docs, centroids, background, vorbeck.Kld()


def test_keywords_in_any_order_match_the_positional_call(args):
    docs, centroids, background, metric = args
    expected = ASSIGN(*args)
    result = ASSIGN(metric=metric, background_model=background, docs=docs, centroids=centroids)
    assert [a.tobytes() for a in result] == [a.tobytes() for a in expected]
    result = ASSIGN(docs, centroids, metric=metric, background_model=background)
    assert [a.tobytes() for a in result] == [a.tobytes() for a in expected]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda d, c, b, m: ASSIGN(d, c, b), "assign_documents_to_clusters() takes exactly 4 positional arguments (3 given)"),
        (lambda d, c, b, m: ASSIGN(), "assign_documents_to_clusters() takes exactly 4 positional arguments (0 given)"),
        (lambda d, c, b, m: ASSIGN(d, c, b, m, m), "assign_documents_to_clusters() takes exactly 4 positional arguments (5 given)"),
        (lambda d, c, b, m: ASSIGN(docs=d, centroids=c, metric=m),
         "assign_documents_to_clusters() takes exactly 4 positional arguments (2 given)"),
        (lambda d, c, b, m: ASSIGN(d, c, b, m, docs=d),
         "assign_documents_to_clusters() got multiple values for keyword argument 'docs'"),
        (lambda d, c, b, m: ASSIGN(d, c, b, m, weights=b),
         "assign_documents_to_clusters() got an unexpected keyword argument 'weights'"),
    ],
    ids=["three", "none", "five", "missing-keyword", "twice", "unexpected"],
)
def test_argument_matching_errors(args, call, message):
    with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
        call(*args)


def _f32(a):
    return np.asarray(a, dtype=np.float32)


def _readonly(a):
    a = np.array(a, copy=True)
    a.flags.writeable = False
    return a


@pytest.mark.parametrize(
    "centroids, background, metric, error, message",
    [
        # the buffer of centroids is converted first, then that of background_model
        (np.full(4, 0.25), _f32(BACKGROUND), "kld-object", ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
        (CENTROIDS.astype(np.int64), None, None, ValueError, "Buffer dtype mismatch, expected 'double' but got 'long'"),
        (_f32(CENTROIDS), None, None, ValueError, "Buffer dtype mismatch, expected 'double' but got 'float'"),
        # None tests come after both conversions, centroids first, then the metric's type
        (None, CENTROIDS, None, ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
        (None, _f32(BACKGROUND), None, ValueError, "Buffer dtype mismatch, expected 'double' but got 'float'"),
        (None, None, None, TypeError, "Argument 'centroids' must not be None"),
        (CENTROIDS, None, None, TypeError, "Argument 'background_model' must not be None"),
        (CENTROIDS, BACKGROUND, None, TypeError,
         "Argument 'metric' has incorrect type (expected tessaline.vorbeck.Metric, got NoneType)"),
        (CENTROIDS, BACKGROUND, "str", TypeError,
         "Argument 'metric' has incorrect type (expected tessaline.vorbeck.Metric, got str)"),
        (CENTROIDS, BACKGROUND, "Kld-class", TypeError,
         "Argument 'metric' has incorrect type (expected tessaline.vorbeck.Metric, got type)"),
    ],
    ids=["centroids-1d", "centroids-int64", "centroids-float32", "background-2d", "background-float32",
         "centroids-none", "background-none", "metric-none", "metric-str", "metric-class"],
)
def test_conversion_order_and_messages(centroids, background, metric, error, message):
    metric = {"kld-object": vorbeck.Kld(), "str": "kld", "Kld-class": vorbeck.Kld, None: None}[metric]
    # docs is None: every argument error comes before the matrix is read
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        ASSIGN(None, centroids, background, metric)


def test_metric_error_comes_before_the_matrix_is_read():
    with pytest.raises(TypeError, match="incorrect type"):
        ASSIGN(None, CENTROIDS, BACKGROUND, "kld")
    with pytest.raises(AttributeError):
        ASSIGN(None, CENTROIDS, BACKGROUND, vorbeck.Kld())


@pytest.mark.parametrize(
    "centroids, background",
    [
        (np.full((3, 8), 0.25)[:, ::2], BACKGROUND),
        (np.asfortranarray(np.full((3, 4), 0.25)), BACKGROUND),
        (np.full((3, 6), 0.25)[:, :4], BACKGROUND),
        (_readonly(CENTROIDS), BACKGROUND),
        (CENTROIDS, np.full(8, 0.25)[::2]),
        (CENTROIDS, _readonly(BACKGROUND)),
    ],
    ids=["centroids-every-second-column", "centroids-fortran", "centroids-column-slice", "centroids-read-only",
         "background-every-second", "background-read-only"],
)
def test_non_contiguous_or_read_only_arrays_are_refused(centroids, background):
    docs, _, _, _ = _inputs(2, 5, 4, 3)
    with pytest.raises(ValueError):
        ASSIGN(docs, centroids, background, vorbeck.Kld())


def test_array_arguments_must_be_buffers():
    with pytest.raises(TypeError):
        ASSIGN(None, [[0.25] * 4] * 3, BACKGROUND, vorbeck.Kld())
    with pytest.raises(TypeError):
        ASSIGN(None, CENTROIDS, [0.25] * 4, vorbeck.Kld())


# --- reading the matrix -------------------------------------------------------------------------------------------

def _without(name):
    class Partial:
        pass

    docs = _docs()
    partial = Partial()
    for attribute in ("shape", "dtype", "indptr", "indices", "data"):
        if attribute != name:
            setattr(partial, attribute, getattr(docs, attribute))
    return partial


@pytest.mark.parametrize("name", ["shape", "dtype", "indptr", "indices", "data"])
def test_missing_attribute(name):
    with pytest.raises(AttributeError, match=name):
        ASSIGN(_without(name), CENTROIDS, BACKGROUND, vorbeck.Kld())


@pytest.mark.parametrize(
    "docs, error",
    [
        (_docs(shape=(2.0, 4)), TypeError),  # element 0 is not an integer
        (_docs(shape=("2", 4)), TypeError),
        (_docs(shape=(2,)), IndexError),  # fewer than two elements
    ],
    ids=["float-rows", "str-rows", "one-element"],
)
def test_bad_shape(docs, error):
    with pytest.raises(error):
        ASSIGN(docs, CENTROIDS, BACKGROUND, vorbeck.Kld())


def test_column_count_mismatch_is_an_assertion_without_message():
    for columns in (3, 5):
        with pytest.raises(AssertionError) as info:
            ASSIGN(_docs(shape=(2, columns)), CENTROIDS, BACKGROUND, vorbeck.Kld())
        assert info.value.args == ()


def test_float32_matrix_is_an_assertion_carrying_its_dtype():
    matrix = sp.csr_matrix(np.array([[0.5, 0, 0, 0.5], [0, 1.0, 0, 0]], dtype=np.float32))
    with pytest.raises(AssertionError) as info:
        ASSIGN(matrix, CENTROIDS, BACKGROUND, vorbeck.Kld())
    assert info.value.args == (np.dtype(np.float32),)
    assert str(info.value) == "float32"
    # the column check comes first
    matrix = sp.csr_matrix(np.array([[0.5, 0, 0.5], [0, 1.0, 0]], dtype=np.float32))
    with pytest.raises(AssertionError) as info:
        ASSIGN(matrix, CENTROIDS, BACKGROUND, vorbeck.Kld())
    assert info.value.args == ()


def test_dtype_check_compares_by_equality():
    class EqualsEverything:
        def __eq__(self, other):
            return True

    result = ASSIGN(_docs(dtype=EqualsEverything()), CENTROIDS, BACKGROUND, vorbeck.Kld())
    expected = ASSIGN(_docs(), CENTROIDS, BACKGROUND, vorbeck.Kld())
    assert [a.tobytes() for a in result] == [a.tobytes() for a in expected]


@pytest.mark.parametrize(
    "changes, message",
    [
        # indptr, then indices, then data
        ({"indptr": np.array([0.0, 2.0, 3.0]), "indices": np.array([0, 3, 1], np.int64)},
         "Buffer dtype mismatch, expected 'int' but got 'double'"),
        ({"indptr": np.array([0, 2, 3], np.int64), "data": np.array([1, 2, 3], np.float32)},
         "Buffer dtype mismatch, expected 'int' but got 'long'"),
        ({"indices": np.array([[0, 3, 1]], np.int32), "data": np.array([1, 2, 3], np.float32)},
         "Buffer has wrong number of dimensions (expected 1, got 2)"),
        ({"indices": np.array([0, 3, 1], np.int64), "data": np.array([1, 2, 3], np.float32)},
         "Buffer dtype mismatch, expected 'int' but got 'long'"),
        ({"data": np.array([1, 2, 3], np.float32)}, "Buffer dtype mismatch, expected 'double' but got 'float'"),
        ({"data": np.array([1, 2, 3], np.int64)}, "Buffer dtype mismatch, expected 'double' but got 'long'"),
    ],
    ids=["indptr-float", "indptr-int64", "indices-2d", "indices-int64", "data-float32", "data-int64"],
)
def test_matrix_array_conversion_order(changes, message):
    # dtype stays float64, so the assertion passes and the views decide
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        ASSIGN(_docs(**changes), CENTROIDS, BACKGROUND, vorbeck.Kld())


def test_int64_index_arrays_of_a_csr_matrix_are_refused():
    for name in ("indptr", "indices"):
        matrix = sp.csr_matrix(np.array([[0.5, 0, 0, 0.5], [0, 1.0, 0, 0]]))
        setattr(matrix, name, getattr(matrix, name).astype(np.int64))
        with pytest.raises(ValueError, match=re.escape("Buffer dtype mismatch, expected 'int' but got 'long'")):
            ASSIGN(matrix, CENTROIDS, BACKGROUND, vorbeck.Kld())


@pytest.mark.parametrize("name", ["indptr", "indices", "data"])
def test_read_only_matrix_arrays_are_refused(name):
    matrix = sp.csr_matrix(np.array([[0.5, 0, 0, 0.5], [0, 1.0, 0, 0]]))
    getattr(matrix, name).flags.writeable = False
    with pytest.raises(ValueError):
        ASSIGN(matrix, CENTROIDS, BACKGROUND, vorbeck.Kld())


# --- invariant validation -----------------------------------------------------------------------------------------

def _assert_refused(docs, centroids, background, metric, error, pattern):
    arrays = [a for a in (docs.indptr, docs.indices, docs.data, centroids, background) if a is not None]
    before = ref.snapshot(*arrays)
    with pytest.raises(error, match=pattern):
        ASSIGN(docs, centroids, background, metric)
    assert ref.snapshot(*arrays) == before


@pytest.mark.parametrize("name", ["indptr", "indices", "data"])
def test_none_matrix_array_is_a_type_error(name):
    _assert_refused(_docs(**{name: None}), CENTROIDS, BACKGROUND, vorbeck.Kld(), TypeError, re.escape("docs." + name))


@pytest.mark.parametrize(
    "indptr, nindices, ndata",
    [
        ([0, 2], 3, 3),  # shorter than ndocs + 1
        ([], 3, 3),
        ([-1, 2, 3], 3, 3),  # negative start
        ([0, 2, 4], 3, 3),  # past the end of indices and data
        ([0, 5, 3], 3, 3),
        ([0, 2, 3], 2, 3),  # past the end of indices only
        ([0, 2, 4], 4, 3),  # past the end of data only
    ],
    ids=["short", "empty", "negative-start", "past-end", "past-end-then-back", "past-indices", "past-data"],
)
def test_bad_indptr_is_a_value_error(indptr, nindices, ndata):
    docs = _docs(indptr=np.array(indptr, np.int32), indices=np.array([0, 3, 1, 2][:nindices], np.int32),
                 data=np.array([0.5, 0.5, 1.0, 0.25][:ndata]))
    _assert_refused(docs, CENTROIDS, BACKGROUND, vorbeck.Kld(), ValueError, "indptr")


def test_decreasing_indptr_names_the_position():
    docs = ref.Docs((4, 4), np.array([0, 2, 3, 1, 3], np.int32), np.array([0, 3, 1], np.int32), np.array([0.5, 0.5, 1.0]))
    with pytest.raises(ValueError, match="indptr") as info:
        ASSIGN(docs, np.full((2, 4), 0.25), BACKGROUND, vorbeck.Kld())
    assert re.search(r"\b[23]\b", str(info.value)), str(info.value)


@pytest.mark.parametrize("value", [4, 1000, -1])
@pytest.mark.parametrize("step", [1, 2])
def test_term_index_outside_the_centroid_columns(value, step):
    docs = ref.Docs((3, 4), np.array([0, 2, 2, 5], np.int32), np.array([0, 1, 2, value, 3], np.int32),
                    np.array([0.1, 0.2, 0.3, 0.4, 0.5]))
    if step != 1:
        docs = ref.strided_docs(docs, step)
    _assert_refused(docs, np.full((2, 4), 0.25), BACKGROUND, vorbeck.Kld(), IndexError,
                    r"indices\[3\](.|\n)*" + re.escape(str(value)))


def test_term_index_beyond_the_background_model():
    docs = ref.Docs((2, 4), np.array([0, 1, 3], np.int32), np.array([0, 1, 3], np.int32), np.array([0.1, 0.2, 0.3]))
    _assert_refused(docs, CENTROIDS, np.full(3, 0.25), vorbeck.Kld(), IndexError, r"indices\[2\]")


def test_qkld_weights_must_cover_the_stored_terms():
    docs = _docs()  # stores terms 0, 3 and 1
    _assert_refused(docs, CENTROIDS, BACKGROUND, vorbeck.Qkld(np.ones(3)), ValueError, None)
    weights = np.array([1.0, 2.0, 0.0, 3.0])
    ASSIGN(docs, CENTROIDS, BACKGROUND, vorbeck.Qkld(weights))
    # weights shorter than nterms are enough when no stored term lies beyond them
    short = ref.Docs((2, 4), np.array([0, 1, 2], np.int32), np.array([0, 1], np.int32), np.array([0.5, 0.5]))
    result = ASSIGN(short, CENTROIDS, BACKGROUND, vorbeck.Qkld(np.array([1.0, 2.0])))
    expected = ref.assign(short, CENTROIDS, BACKGROUND, ref.qkld_score([1.0, 2.0]))
    assert [a.tobytes() for a in result] == [a.tobytes() for a in expected]


def test_qkld_without_weights_is_refused():
    _assert_refused(_docs(), CENTROIDS, BACKGROUND, vorbeck.Qkld.__new__(vorbeck.Qkld), ValueError,
                    "^" + re.escape("Qkld object has no term weights"))


def test_too_many_clusters_is_an_overflow_error():
    docs = ref.Docs((2, 0), np.array([0, 0, 0], np.int32), np.array([], np.int32), np.array([]))
    centroids = np.empty((2**31, 0))
    with pytest.raises(OverflowError):
        ASSIGN(docs, centroids, np.empty(0), vorbeck.Kld())


def test_negative_row_count_propagates_the_numpy_error():
    docs = ref.Docs((-1, 4), np.array([0], np.int32), np.array([], np.int32), np.array([]))
    with pytest.raises(ValueError):
        ASSIGN(docs, CENTROIDS, BACKGROUND, vorbeck.Kld())


# --- with assertions disabled -------------------------------------------------------------------------------------

OPTIMISED_SCRIPT = r"""
import sys
import numpy as np, scipy.sparse as sp
from tessaline import vorbeck
assert sys.flags.optimize
sys.path.insert(0, sys.argv[1])
import reference as ref

def docs(shape=(2, 4), **changes):
    d = ref.Docs(shape, np.array([0, 2, 3], np.int32), np.array([0, 3, 1], np.int32), np.array([0.5, 0.5, 1.0]))
    for name, value in changes.items():
        setattr(d, name, value)
    return d

C, B = np.full((3, 4), 0.25), np.full(4, 0.25)
cases = {
    "more-columns-term-beyond-centroids": lambda: vorbeck.assign_documents_to_clusters(
        docs((2, 5), indices=np.array([0, 4, 1], np.int32)), C, B, vorbeck.Kld()),
    "float32": lambda: vorbeck.assign_documents_to_clusters(
        sp.csr_matrix(np.eye(2, 4, dtype=np.float32)), C, B, vorbeck.Kld()),
    "index-out-of-range": lambda: vorbeck.assign_documents_to_clusters(
        docs(indices=np.array([0, 4, 1], np.int32)), C, B, vorbeck.Kld()),
    "none-indptr": lambda: vorbeck.assign_documents_to_clusters(docs(indptr=None), C, B, vorbeck.Kld()),
    "short-indptr": lambda: vorbeck.assign_documents_to_clusters(
        docs(indptr=np.array([0, 2], np.int32)), C, B, vorbeck.Kld()),
    "qkld-short-weights": lambda: vorbeck.assign_documents_to_clusters(docs(), C, B, vorbeck.Qkld(np.ones(2))),
    "valid": lambda: vorbeck.assign_documents_to_clusters(docs(), C, B, vorbeck.Kld()),
}
ref.report_cases(cases)
"""


@pytest.fixture(scope="module")
def optimised():
    return ref.run_optimised(OPTIMISED_SCRIPT)


@pytest.mark.parametrize(
    "case, error, pattern",
    [
        # without the column assertion, the term range still protects the centroid rows
        ("more-columns-term-beyond-centroids", "IndexError", r"indices\[1\]"),
        ("float32", "ValueError", "^" + re.escape("Buffer dtype mismatch, expected 'double' but got 'float'") + "$"),
        ("index-out-of-range", "IndexError", r"indices\[1\]"),
        ("none-indptr", "TypeError", re.escape("docs.indptr")),
        ("short-indptr", "ValueError", "indptr"),
        ("qkld-short-weights", "ValueError", "^"),
        ("valid", "ok", ""),
    ],
)
def test_checks_under_python_O(optimised, case, error, pattern):
    name, message = optimised[case]
    assert name == error, (case, name, message)
    assert re.search(pattern, message), (case, message)
