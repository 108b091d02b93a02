"""Tests of normalize_documents: row frequencies against the reference, zero and negative row sums, the arrays handed
to the result matrix, argument and matrix checks, invariant validation and the module globals it looks up at call time."""

import math
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import scipy.sparse as sp

import reference as ref
from tessaline import vorbeck

TESTS_DIR = Path(__file__).resolve().parent
NORMALIZE = vorbeck.normalize_documents


def _counts(rows, nterms=4):
    """A count matrix whose row i stores the (term, count) pairs rows[i], in that order."""
    indptr = np.concatenate([[0], np.cumsum([len(r) for r in rows])]).astype(np.int32)
    indices = np.array([t for r in rows for t, _ in r], np.int32)
    data = np.array([c for r in rows for _, c in r], np.int64)
    return ref.Docs((len(rows), nterms), indptr, indices, data)


def _check_against_reference(docs):
    before = ref.snapshot(docs.indptr, docs.indices, docs.data)
    result = NORMALIZE(docs)
    assert isinstance(result, sp.csr_matrix)
    assert result.shape == tuple(docs.shape) and result.dtype == np.float64
    ref.assert_same(result.data, ref.normalize_data(docs))
    np.testing.assert_array_equal(result.indptr, docs.indptr)
    np.testing.assert_array_equal(result.indices, docs.indices)
    assert ref.snapshot(docs.indptr, docs.indices, docs.data) == before
    return result


# --- agreement with the reference ---------------------------------------------------------------------------------

@pytest.mark.parametrize("ndocs, nterms", [(0, 5), (1, 1), (6, 4), (15, 7), (30, 3), (5, 0)])
@pytest.mark.parametrize("offset", [0, -2], ids=["counts", "signed-counts"])
@pytest.mark.parametrize("seed", [0, 1])
def test_matches_reference(seed, offset, ndocs, nterms):
    rng = np.random.default_rng(seed * 100 + ndocs)
    docs = ref.random_docs(rng, ndocs, nterms, counts=True)
    docs.data += offset
    _check_against_reference(docs)


@pytest.mark.parametrize("step", [2, 3, -2])
def test_strided_arrays_are_read_through_their_step(step):
    docs = ref.random_docs(np.random.default_rng(9), 14, 5, counts=True)
    expected = NORMALIZE(docs).data
    result = _check_against_reference(ref.strided_docs(docs, step))
    ref.assert_same(result.data, expected)


def test_scipy_count_matrix_is_accepted():
    dense = np.array([[2, 0, 1, 1], [0, 0, 0, 0], [0, 7, 0, 0], [3, 0, 0, 1]], dtype=np.int64)
    matrix = sp.csr_matrix(dense)
    result = _check_against_reference(matrix)
    np.testing.assert_array_equal(result.toarray(), dense / dense.sum(axis=1, keepdims=True).clip(1))


def test_counts_are_converted_before_they_are_summed():
    # summed as integers, 2**53 + 1 and 1 would give 2**53 + 2; converted first they give 2**53
    docs = _counts([[(0, 2**53 + 1), (1, 1)]])
    result = NORMALIZE(docs)
    size = 0.0 + float(2**53 + 1) + 1.0
    assert result.data.tobytes() == np.array([float(2**53 + 1) / size, 1.0 / size]).tobytes()


# --- worked examples ----------------------------------------------------------------------------------------------

def test_row_frequencies():
    result = NORMALIZE(_counts([[(0, 2), (2, 1), (3, 1)], [(1, 7)]]))
    assert result.data.tobytes() == np.array([0.5, 0.25, 0.25, 1.0]).tobytes()
    assert result.indices.tolist() == [0, 2, 3, 1] and result.indptr.tolist() == [0, 3, 4]


def test_rows_with_a_non_zero_sum_sum_to_one():
    docs = ref.random_docs(np.random.default_rng(3), 40, 9, counts=True)
    result = NORMALIZE(docs)
    for doc in range(40):
        start, stop = docs.indptr[doc], docs.indptr[doc + 1]
        if docs.data[start:stop].sum() != 0:
            assert result.data[start:stop].sum() == pytest.approx(1.0, rel=1e-12)


def test_empty_row_stays_empty():
    result = NORMALIZE(_counts([[(1, 3)], [], [(0, 1), (1, 1)]]))
    assert result.indptr.tolist() == [0, 1, 1, 3]
    assert result.data.tobytes() == np.array([1.0, 0.5, 0.5]).tobytes()


def test_zero_row_sum_gives_nan_and_infinities():
    result = NORMALIZE(_counts([[(0, 0), (1, 0)], [(2, 1), (3, -1)], [(0, 0), (1, 3), (2, -3)]]))
    np.testing.assert_array_equal(result.data, [math.nan, math.nan, math.inf, -math.inf, math.nan, math.inf, -math.inf])


def test_zero_row_sum_raises_no_warning():
    run = subprocess.run(
        [sys.executable, "-W", "error", "-c",
         "import numpy as np, sys; sys.path.insert(0, sys.argv[1]); import reference as ref;"
         "from tessaline import vorbeck;"
         "d = ref.Docs((1, 2), np.array([0, 2], np.int32), np.array([0, 1], np.int32), np.array([1, -1], np.int64));"
         "print(vorbeck.normalize_documents(d).data.tolist())", str(TESTS_DIR)],
        capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip().splitlines()[-1] == "[inf, -inf]"


def test_matrix_without_rows():
    matrix = sp.csr_matrix((0, 5), dtype=np.int64)
    result = NORMALIZE(matrix)
    assert result.shape == (0, 5) and result.nnz == 0 and result.dtype == np.float64


def test_result_shares_the_index_arrays():
    matrix = sp.csr_matrix(np.array([[2, 0, 1, 1], [0, 7, 0, 0]], dtype=np.int64))
    result = NORMALIZE(matrix)
    assert np.shares_memory(result.indices, matrix.indices)
    assert np.shares_memory(result.indptr, matrix.indptr)
    assert not np.shares_memory(result.data, matrix.data)
    assert NORMALIZE(matrix) is not result


def test_indices_and_dtype_are_not_inspected():
    # the index array is handed on unread, so a read-only one is fine; dtype is never read
    class NoDtype:
        pass

    docs = NoDtype()
    docs.shape = (2, 4)
    docs.indptr = np.array([0, 3, 4], np.int32)
    docs.indices = np.array([0, 2, 3, 1], np.int32)
    docs.indices.flags.writeable = False
    docs.data = np.array([2, 1, 1, 7], np.int64)
    result = NORMALIZE(docs)
    assert result.data.tobytes() == np.array([0.5, 0.25, 0.25, 1.0]).tobytes()


# --- argument matching and reading the matrix ---------------------------------------------------------------------

def test_keyword_call():
    docs = _counts([[(0, 2), (1, 2)]])
    assert NORMALIZE(docs=docs).data.tolist() == [0.5, 0.5]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda d: NORMALIZE(), "normalize_documents() takes exactly 1 positional argument (0 given)"),
        (lambda d: NORMALIZE(d, d), "normalize_documents() takes exactly 1 positional argument (2 given)"),
        (lambda d: NORMALIZE(d, docs=d), "normalize_documents() got multiple values for keyword argument 'docs'"),
        (lambda d: NORMALIZE(matrix=d), "normalize_documents() got an unexpected keyword argument 'matrix'"),
    ],
    ids=["none", "two", "twice", "unexpected"],
)
def test_argument_matching_errors(call, message):
    with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
        call(_counts([[(0, 1)]]))


def _without(name):
    class Partial:
        pass

    docs = _counts([[(0, 2), (2, 1)], [(1, 1)]])
    partial = Partial()
    for attribute in ("shape", "indptr", "indices", "data"):
        if attribute != name:
            setattr(partial, attribute, getattr(docs, attribute))
    return partial


@pytest.mark.parametrize("name", ["shape", "indptr", "indices", "data"])
def test_missing_attribute(name):
    with pytest.raises(AttributeError, match=name):
        NORMALIZE(_without(name))


def test_none_and_bad_shape():
    with pytest.raises(AttributeError):
        NORMALIZE(None)
    docs = _counts([[(0, 1)]])
    docs.shape = (1.0, 4)
    with pytest.raises(TypeError):
        NORMALIZE(docs)


@pytest.mark.parametrize(
    "changes, message",
    [
        ({"indptr": np.array([0.0, 1.0]), "data": np.array([1.0])}, "Buffer dtype mismatch, expected 'int' but got 'double'"),
        ({"indptr": np.array([0, 1], np.int64)}, "Buffer dtype mismatch, expected 'int' but got 'long'"),
        ({"indptr": np.array([[0, 1]], np.int32)}, "Buffer has wrong number of dimensions (expected 1, got 2)"),
        ({"data": np.array([1.0])}, "Buffer dtype mismatch, expected 'long' but got 'double'"),
        ({"data": np.array([1], np.int32)}, "Buffer dtype mismatch, expected 'long' but got 'int'"),
        ({"data": np.array([1], np.uint64)}, "Buffer dtype mismatch, expected 'long' but got 'unsigned long'"),
    ],
    ids=["indptr-float-first", "indptr-int64", "indptr-2d", "data-float64", "data-int32", "data-uint64"],
)
def test_matrix_array_conversion(monkeypatch, changes, message):
    recorder = ref.RecordingNumpy()
    monkeypatch.setattr(vorbeck, "np", recorder)
    docs = _counts([[(0, 1)]])
    for name, value in changes.items():
        setattr(docs, name, value)
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        NORMALIZE(docs)
    assert recorder.calls == []  # refused before the new data array is made


@pytest.mark.parametrize("name", ["indptr", "data"])
def test_read_only_arrays_are_refused(name):
    matrix = sp.csr_matrix(np.array([[2, 0, 1, 1], [0, 7, 0, 0]], dtype=np.int64))
    getattr(matrix, name).flags.writeable = False
    with pytest.raises(ValueError):
        NORMALIZE(matrix)


def test_float_matrix_and_int64_indptr_of_csr_matrices_are_refused():
    with pytest.raises(ValueError, match=re.escape("Buffer dtype mismatch, expected 'long' but got 'double'")):
        NORMALIZE(sp.csr_matrix(np.eye(3)))
    matrix = sp.csr_matrix(np.eye(3, dtype=np.int64))
    matrix.indptr = matrix.indptr.astype(np.int64)
    with pytest.raises(ValueError, match=re.escape("Buffer dtype mismatch, expected 'int' but got 'long'")):
        NORMALIZE(matrix)


# --- invariant validation -----------------------------------------------------------------------------------------

def _assert_refused(docs, error, pattern):
    arrays = [a for a in (docs.indptr, docs.indices, docs.data) if a is not None]
    before = ref.snapshot(*arrays)
    with pytest.raises(error, match=pattern) as info:
        NORMALIZE(docs)
    assert ref.snapshot(*arrays) == before
    return str(info.value)


@pytest.mark.parametrize("name", ["indptr", "data"])
def test_none_matrix_array_is_a_type_error(name):
    docs = _counts([[(0, 2), (2, 1)], [(1, 1)]])
    setattr(docs, name, None)
    _assert_refused(docs, TypeError, re.escape("docs." + name))


@pytest.mark.parametrize(
    "indptr",
    [[0, 2], [], [-1, 2, 3], [0, 2, 4], [0, 5, 3]],
    ids=["short", "empty", "negative-start", "past-end", "past-end-then-back"],
)
def test_bad_indptr_is_a_value_error(indptr):
    docs = _counts([[(0, 2), (2, 1)], [(1, 1)]])
    docs.indptr = np.array(indptr, np.int32)
    _assert_refused(docs, ValueError, "indptr")


def test_decreasing_indptr_names_the_position():
    docs = _counts([[(0, 2), (2, 1)], [(1, 1)], [(3, 1)]])
    docs.indptr = np.array([0, 3, 1, 4], np.int32)
    message = _assert_refused(docs, ValueError, "indptr")
    assert re.search(r"\b[12]\b", message), message


# --- module globals looked up at call time ------------------------------------------------------------------------

def test_new_data_and_result_come_from_the_module_globals(monkeypatch):
    recorder = ref.RecordingNumpy()
    made = []

    def recording_csr_matrix(*args, **kwargs):
        made.append((args, kwargs))
        return "the result matrix"

    monkeypatch.setattr(vorbeck, "np", recorder)
    monkeypatch.setattr(vorbeck, "csr_matrix", recording_csr_matrix)
    docs = _counts([[(0, 2), (2, 1), (3, 1)], [(1, 7)]])
    assert NORMALIZE(docs) == "the result matrix"
    assert len(recorder.calls) == 1
    name, args, kwargs, new_data = recorder.calls[0]
    assert name == "empty_like" and len(args) == 1 and args[0] is docs.data
    assert kwargs == {"dtype": np.float64} and kwargs["dtype"] is vorbeck.DTYPE
    assert len(made) == 1
    (arrays,), shape = made[0]
    assert type(arrays) is tuple and len(arrays) == 3
    assert arrays[0] is new_data and arrays[1] is docs.indices and arrays[2] is docs.indptr
    assert shape.keys() == {"shape"} and shape["shape"] is docs.shape
    assert new_data.tobytes() == np.array([0.5, 0.25, 0.25, 1.0]).tobytes()


@pytest.mark.parametrize("indptr", [[2, 4, 5], [0, 2, 3], [1, 1, 1]], ids=["head-and-tail", "tail", "all"])
def test_positions_outside_every_row_are_zero(monkeypatch, indptr):
    # the fresh array is filled with NaN to show that the kernel writes the zeros itself
    recorder = ref.RecordingNumpy(fill=math.nan)
    monkeypatch.setattr(vorbeck, "np", recorder)
    monkeypatch.setattr(vorbeck, "csr_matrix", lambda arrays, shape: arrays[0])
    docs = ref.Docs((2, 4), np.array(indptr, np.int32), np.array([0, 1, 2, 3, 0, 1, 2], np.int32),
                    np.array([5, 6, 1, 3, 4, 8, 9], np.int64))
    new_data = NORMALIZE(docs)
    assert new_data.tobytes() == ref.normalize_data(docs).tobytes()


def test_dtype_is_looked_up_at_call_time(monkeypatch):
    replacement = np.dtype(np.float64)
    recorder = ref.RecordingNumpy()
    monkeypatch.setattr(vorbeck, "np", recorder)
    monkeypatch.setattr(vorbeck, "DTYPE", replacement)
    NORMALIZE(_counts([[(0, 1)]]))
    assert recorder.calls[0][2]["dtype"] is replacement
    monkeypatch.setattr(vorbeck, "DTYPE", np.float32)
    with pytest.raises(ValueError, match="^" + re.escape("Buffer dtype mismatch, expected 'double' but got 'float'") + "$"):
        NORMALIZE(_counts([[(0, 1)]]))


def test_csr_matrix_errors_propagate(monkeypatch):
    def failing(*args, **kwargs):
        raise RuntimeError("refused by the matrix constructor")

    monkeypatch.setattr(vorbeck, "csr_matrix", failing)
    with pytest.raises(RuntimeError, match="refused by the matrix constructor"):
        NORMALIZE(_counts([[(0, 1)]]))


# --- with assertions disabled -------------------------------------------------------------------------------------

OPTIMISED_SCRIPT = r"""
import sys
import numpy as np
from tessaline import vorbeck
assert sys.flags.optimize
sys.path.insert(0, sys.argv[1])
import reference as ref

def docs(**changes):
    d = ref.Docs((2, 4), np.array([0, 2, 3], np.int32), np.array([0, 2, 1], np.int32), np.array([2, 2, 5], np.int64))
    for name, value in changes.items():
        setattr(d, name, value)
    return d

cases = {
    "short-indptr": lambda: vorbeck.normalize_documents(docs(indptr=np.array([0, 2], np.int32))),
    "past-end": lambda: vorbeck.normalize_documents(docs(indptr=np.array([0, 2, 9], np.int32))),
    "none-data": lambda: vorbeck.normalize_documents(docs(data=None)),
    "valid": lambda: vorbeck.normalize_documents(docs()),
}
ref.report_cases(cases, lambda result: result.data.tolist())
"""


def test_checks_under_python_O():
    out = ref.run_optimised(OPTIMISED_SCRIPT)
    assert out["short-indptr"][0] == "ValueError" and "indptr" in out["short-indptr"][1]
    assert out["past-end"][0] == "ValueError" and "indptr" in out["past-end"][1]
    assert out["none-data"][0] == "TypeError" and "docs.data" in out["none-data"][1]
    assert out["valid"] == ["ok", [0.5, 0.5, 1.0]]
