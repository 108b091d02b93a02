# Tests of compute_cluster_sizes: counting, argument matching and conversion order, the refusal of
# assignment values outside the cluster range, and the NumPy module being looked up at each call.

import re

import numpy as np
import pytest

from tessaline import vorbeck

compute_cluster_sizes = vorbeck.compute_cluster_sizes


def exact(message):
    return "^" + re.escape(message) + "$"


def i32(values):
    return np.array(values, dtype=np.int32)


# --- counting ----------------------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "assignment, nclusters, expected",
    [
        ([], 4, [0, 0, 0, 0]),
        ([], 0, []),
        ([2, 0, 2, 2], 3, [1, 0, 3]),
        ([0], 1, [1]),
        ([1, 1, 1], 5, [0, 3, 0, 0, 0]),
    ],
)
def test_counts_documents_per_cluster(assignment, nclusters, expected):
    a = i32(assignment)
    before = a.copy()
    sizes = compute_cluster_sizes(a, nclusters)
    assert type(sizes) is np.ndarray
    assert sizes.dtype == np.int32 and sizes.ndim == 1
    np.testing.assert_array_equal(sizes, np.array(expected, dtype=np.int32))
    np.testing.assert_array_equal(a, before)


def test_random_assignments_match_bincount():
    rng = np.random.default_rng(7)
    for _ in range(30):
        nclusters = int(rng.integers(1, 20))
        a = rng.integers(0, nclusters, size=int(rng.integers(0, 300))).astype(np.int32)
        sizes = compute_cluster_sizes(a, nclusters)
        np.testing.assert_array_equal(sizes, np.bincount(a, minlength=nclusters))
        assert int(sizes.sum()) == a.size


def test_every_call_returns_a_new_array():
    a = i32([0, 1, 1])
    first = compute_cluster_sizes(a, 2)
    second = compute_cluster_sizes(a, 2)
    assert first is not second and not np.shares_memory(first, second)
    first[0] = 99
    np.testing.assert_array_equal(compute_cluster_sizes(a, 2), [1, 2])


def test_buffer_views_over_int32_data_are_accepted():
    a = i32([2, 0, 2, 2])
    np.testing.assert_array_equal(compute_cluster_sizes(memoryview(a), 3), [1, 0, 3])
    # a contiguous slice is a buffer over part of the caller's memory
    np.testing.assert_array_equal(compute_cluster_sizes(a[1:], 3), [1, 0, 2])


# --- arguments -----------------------------------------------------------------------------------------------------

def test_keywords_in_any_order_match_positional_call():
    a = i32([2, 0, 2, 2])
    expected = compute_cluster_sizes(a, 3)
    np.testing.assert_array_equal(compute_cluster_sizes(assignment=a, nclusters=3), expected)
    np.testing.assert_array_equal(compute_cluster_sizes(nclusters=3, assignment=a), expected)
    np.testing.assert_array_equal(compute_cluster_sizes(a, nclusters=3), expected)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "compute_cluster_sizes() takes exactly 2 positional arguments (0 given)"),
        (("A",), {}, "compute_cluster_sizes() takes exactly 2 positional arguments (1 given)"),
        (("A", 3, 4), {}, "compute_cluster_sizes() takes exactly 2 positional arguments (3 given)"),
        ((), {"nclusters": 3}, "compute_cluster_sizes() takes exactly 2 positional arguments (0 given)"),
        ((), {"assignment": "A"}, "compute_cluster_sizes() takes exactly 2 positional arguments (1 given)"),
        (("A",), {"assignment": "A"}, "compute_cluster_sizes() got multiple values for keyword argument 'assignment'"),
        (("A", 3), {"bogus": 1}, "compute_cluster_sizes() got an unexpected keyword argument 'bogus'"),
    ],
)
def test_argument_matching_errors(args, kwargs, message):
    a = i32([0, 1])
    args = tuple(a if x == "A" else x for x in args)
    kwargs = {k: (a if v == "A" else v) for k, v in kwargs.items()}
    with pytest.raises(TypeError, match=exact(message)):
        compute_cluster_sizes(*args, **kwargs)


def test_non_string_keyword_is_refused():
    with pytest.raises(TypeError, match="keywords must be strings"):
        compute_cluster_sizes(i32([0]), 1, **{1: 2})


@pytest.mark.parametrize(
    "nclusters, expected_len",
    [(3.9, 3), (True, 1), (np.int64(2), 2), (2.0, 2)],
)
def test_nclusters_goes_through_integer_conversion(nclusters, expected_len):
    sizes = compute_cluster_sizes(i32([0, 0]), nclusters)
    assert sizes.shape == (expected_len,)
    assert sizes[0] == 2


@pytest.mark.parametrize(
    "nclusters, error, message",
    [
        ("3", TypeError, exact("an integer is required")),
        (None, TypeError, exact("an integer is required")),
        (2**31, OverflowError, exact("value too large to convert to int")),
        (-(2**31) - 1, OverflowError, exact("value too large to convert to int")),
        (2**70, OverflowError, None),
    ],
)
def test_nclusters_conversion_errors(nclusters, error, message):
    with pytest.raises(error, match=message):
        compute_cluster_sizes(i32([0]), nclusters)


def test_negative_nclusters_reaches_array_creation():
    with pytest.raises(ValueError, match="negative"):
        compute_cluster_sizes(i32([]), -1)


@pytest.mark.parametrize(
    "array, message",
    [
        (np.array([0, 1], dtype=np.int64), exact("Buffer dtype mismatch, expected 'int' but got 'long'")),
        (np.array([0.0, 1.0]), exact("Buffer dtype mismatch, expected 'int' but got 'double'")),
        (np.array([0, 1], dtype=np.int16), exact("Buffer dtype mismatch, expected 'int' but got 'short'")),
        (np.array([0, 1], dtype=np.uint32), r"^Buffer dtype mismatch, expected 'int' but got "),
        (np.zeros((2, 2), dtype=np.int32), exact("Buffer has wrong number of dimensions (expected 1, got 2)")),
        (np.array(0, dtype=np.int32), exact("Buffer has wrong number of dimensions (expected 1, got 0)")),
        (np.zeros(6, dtype=np.int32)[::2], None),
    ],
    ids=["int64", "float64", "int16", "uint32", "2d", "0d", "strided"],
)
def test_unusable_assignment_buffers(array, message):
    with pytest.raises(ValueError, match=message):
        compute_cluster_sizes(array, 3)


def test_read_only_assignment_is_refused():
    a = i32([0, 1])
    a.flags.writeable = False
    with pytest.raises(ValueError):
        compute_cluster_sizes(a, 2)


def test_non_buffer_assignment_is_refused():
    with pytest.raises(TypeError) as info:
        compute_cluster_sizes([0, 1], 2)
    assert "must not be None" not in str(info.value)


def test_none_assignment_is_refused():
    with pytest.raises(TypeError, match=exact("Argument 'assignment' must not be None")):
        compute_cluster_sizes(None, 3)
    with pytest.raises(TypeError, match=exact("Argument 'assignment' must not be None")):
        compute_cluster_sizes(assignment=None, nclusters=0)


@pytest.mark.parametrize(
    "assignment, nclusters, error, message",
    [
        # the buffer of assignment is converted before nclusters ...
        (np.array([0], dtype=np.int64), "x", ValueError, exact("Buffer dtype mismatch, expected 'int' but got 'long'")),
        (np.zeros((1, 1), dtype=np.int32), 2**31, ValueError,
         exact("Buffer has wrong number of dimensions (expected 1, got 2)")),
        # ... and the None test comes after every conversion
        (None, "x", TypeError, exact("an integer is required")),
        (None, 2**31, OverflowError, exact("value too large to convert to int")),
    ],
)
def test_conversion_order(assignment, nclusters, error, message):
    with pytest.raises(error, match=message):
        compute_cluster_sizes(assignment, nclusters)


# --- assignment values outside the cluster range -----------------------------------------------------------------

@pytest.mark.parametrize(
    "assignment, nclusters, position, value",
    [
        ([0, 1, 3, 0], 3, 2, 3),
        ([0, 1, -1, 0], 3, 2, -1),
        ([0, 1, 2**31 - 1], 3, 2, 2**31 - 1),
        ([0], 0, 0, 0),
        ([1, 0], 1, 0, 1),
    ],
)
def test_out_of_range_assignment_values_raise_index_error(assignment, nclusters, position, value):
    a = i32(assignment)
    before = a.copy()
    with pytest.raises(IndexError, match=r"assignment\[%d\]" % position) as info:
        compute_cluster_sizes(a, nclusters)
    assert re.search(r"(?<![\d-])%s(?!\d)" % re.escape(str(value)), str(info.value).replace("[%d]" % position, ""))
    np.testing.assert_array_equal(a, before)


# --- the NumPy module is looked up at each call ------------------------------------------------------------------

class _Numpy:
    """Stands in for the module's `np`: records calls of `zeros` and can replace its result."""

    def __init__(self, zeros_result=None):
        self.calls = []
        self.zeros_result = zeros_result

    def zeros(self, *args, **kwargs):
        self.calls.append((args, kwargs, [type(x) for x in args]))
        if self.zeros_result is not None:
            return self.zeros_result
        return np.zeros(*args, **kwargs)

    def __getattr__(self, name):
        return getattr(np, name)


def test_result_array_comes_from_np_zeros(monkeypatch):
    fake = _Numpy()
    monkeypatch.setattr(vorbeck, "np", fake)
    sizes = compute_cluster_sizes(i32([2, 0, 2, 2]), 3.5)
    np.testing.assert_array_equal(sizes, [1, 0, 3])
    assert fake.calls == [((3,), {"dtype": np.int32}, [int])]


def test_result_is_the_object_np_zeros_returned(monkeypatch):
    class Sizes(np.ndarray):
        pass

    made = np.zeros(3, dtype=np.int32).view(Sizes)
    monkeypatch.setattr(vorbeck, "np", _Numpy(zeros_result=made))
    sizes = compute_cluster_sizes(i32([2, 0, 2, 2]), 3)
    assert sizes is made
    np.testing.assert_array_equal(made, [1, 0, 3])


@pytest.mark.parametrize(
    "made, message",
    [
        (np.zeros(3), exact("Buffer dtype mismatch, expected 'int' but got 'double'")),
        (np.zeros((3, 1), dtype=np.int32), exact("Buffer has wrong number of dimensions (expected 1, got 2)")),
    ],
)
def test_unusable_result_of_np_zeros_propagates(monkeypatch, made, message):
    before = made.copy()
    monkeypatch.setattr(vorbeck, "np", _Numpy(zeros_result=made))
    with pytest.raises(ValueError, match=message):
        compute_cluster_sizes(i32([0, 1]), 3)
    np.testing.assert_array_equal(made, before)


def test_error_of_np_zeros_propagates_unchanged(monkeypatch):
    boom = RuntimeError("no memory today")

    class Failing(_Numpy):
        def zeros(self, *args, **kwargs):
            raise boom

    monkeypatch.setattr(vorbeck, "np", Failing())
    with pytest.raises(RuntimeError) as info:
        compute_cluster_sizes(i32([0]), 1)
    assert info.value is boom


def test_missing_np_raises_name_error(monkeypatch):
    monkeypatch.delattr(vorbeck, "np")
    with pytest.raises(NameError, match="np"):
        compute_cluster_sizes(i32([0]), 1)
