# Tests of merge_shards' arguments and refusals (conversion order, unusable buffers, out-of-range values) and of
# the calls it makes through the module's np and compute_cluster_sizes, looked up at each call.

import re
from fractions import Fraction

import numpy as np
import pytest

from helpers_merge import assignment_for, i32
from tessaline import vorbeck

merge_shards = vorbeck.merge_shards


def exact(message):
    return "^" + re.escape(message) + "$"


# --- arguments -------------------------------------------------------------------------------------------------------

def test_keywords_in_any_order_match_positional_call():
    a = assignment_for([1, 2, 5, 10])
    expected, count = merge_shards(a, 4, 6.0)
    for kwargs in (
        {"assignment": a, "nshards": 4, "avg_shard_size": 6.0},
        {"avg_shard_size": 6.0, "nshards": 4, "assignment": a},
        {"nshards": 4, "avg_shard_size": 6.0, "assignment": a},
    ):
        new, c = merge_shards(**kwargs)
        assert c == count
        np.testing.assert_array_equal(new, expected)
    new, c = merge_shards(a, avg_shard_size=6.0, nshards=4)
    np.testing.assert_array_equal(new, expected)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (("A", 4), {}, "merge_shards() takes exactly 3 positional arguments (2 given)"),
        ((), {}, "merge_shards() takes exactly 3 positional arguments (0 given)"),
        (("A", 4, 6.0, 1), {}, "merge_shards() takes exactly 3 positional arguments (4 given)"),
        (("A",), {"avg_shard_size": 6.0}, "merge_shards() takes exactly 3 positional arguments (1 given)"),
        ((), {"nshards": 4, "avg_shard_size": 6.0}, "merge_shards() takes exactly 3 positional arguments (0 given)"),
        (("A", 4), {"nshards": 4}, "merge_shards() got multiple values for keyword argument 'nshards'"),
        (("A", 4, 6.0), {"assignment": "A"}, "merge_shards() got multiple values for keyword argument 'assignment'"),
        (("A", 4, 6.0), {"avg": 6.0}, "merge_shards() got an unexpected keyword argument 'avg'"),
    ],
)
def test_argument_matching_errors(args, kwargs, message):
    a = assignment_for([1, 2, 5, 10])
    args = tuple(a if isinstance(x, str) else x for x in args)
    kwargs = {k: (a if isinstance(v, str) else v) for k, v in kwargs.items()}
    with pytest.raises(TypeError, match=exact(message)):
        merge_shards(*args, **kwargs)


def test_nshards_is_truncated_and_handed_on_as_int(monkeypatch):
    seen = []
    real = vorbeck.compute_cluster_sizes

    def recording(view, n):
        seen.append((n, type(n)))
        return real(view, n)

    monkeypatch.setattr(vorbeck, "compute_cluster_sizes", recording)
    a = assignment_for([1, 2, 5, 10])
    expected, count = merge_shards(a, 4, 6)
    for nshards in (4.9, np.int64(4), 4.0):
        new, c = merge_shards(a, nshards, 6)
        assert c == count
        np.testing.assert_array_equal(new, expected)
    assert seen == [(4, int)] * 4


class _Index:
    def __index__(self):
        return 6


class _Float:
    def __float__(self):
        return 6.0


@pytest.mark.parametrize("avg", [6, Fraction(6), np.float32(6.0), np.int64(6), _Index(), _Float()])
def test_avg_shard_size_goes_through_float_conversion(avg):
    a = assignment_for([1, 2, 5, 10])
    new, count = merge_shards(a, 4, avg)
    assert count == 3
    np.testing.assert_array_equal(new, np.array([1, 2, 1, 0], dtype=np.int32)[a])


@pytest.mark.parametrize(
    "assignment, nshards, avg, error, message",
    [
        # the assignment buffer first ...
        ("A64", "x", "y", ValueError, exact("Buffer dtype mismatch, expected 'int' but got 'long'")),
        ("A2d", 2**31, None, ValueError, exact("Buffer has wrong number of dimensions (expected 1, got 2)")),
        # ... then nshards ...
        ("A", "x", "y", TypeError, exact("an integer is required")),
        ("A", 2**31, "y", OverflowError, exact("value too large to convert to int")),
        (None, "x", 6.0, TypeError, exact("an integer is required")),
        (None, -(2**31) - 1, 6.0, OverflowError, exact("value too large to convert to int")),
        # ... then the target, and the None test last
        ("A", 4, "y", TypeError, None),
        ("A", 4, None, TypeError, None),
        (None, 4, "y", TypeError, None),
        (None, 4, 6.0, TypeError, exact("Argument 'assignment' must not be None")),
        (None, 0, 6.0, TypeError, exact("Argument 'assignment' must not be None")),
    ],
)
def test_conversion_order(monkeypatch, assignment, nshards, avg, error, message):
    calls = []
    monkeypatch.setattr(vorbeck, "compute_cluster_sizes", lambda *args: calls.append(args))
    arrays = {
        "A": assignment_for([1, 2, 5, 10]),
        "A64": np.zeros(3, dtype=np.int64),
        "A2d": np.zeros((3, 1), dtype=np.int32),
        None: None,
    }
    with pytest.raises(error, match=message) as info:
        merge_shards(arrays[assignment], nshards, avg)
    if message is None:
        assert "must not be None" not in str(info.value)
        assert "an integer is required" not in str(info.value)
    assert calls == []


def _read_only(array):
    array.flags.writeable = False
    return array


@pytest.mark.parametrize(
    "array, message",
    [
        (np.array([0, 1, 1], dtype=np.int64), exact("Buffer dtype mismatch, expected 'int' but got 'long'")),
        (np.array([0.0, 1.0]), exact("Buffer dtype mismatch, expected 'int' but got 'double'")),
        (np.array([0, 1], dtype=np.uint32), r"^Buffer dtype mismatch, expected 'int' but got "),
        (np.zeros((2, 2), dtype=np.int32), exact("Buffer has wrong number of dimensions (expected 1, got 2)")),
        (np.zeros(8, dtype=np.int32)[::2], None),
        (_read_only(i32([0, 1, 1])), None),
    ],
    ids=["int64", "float64", "uint32", "2d", "strided", "readonly"],
)
def test_unusable_assignment_is_refused_before_counting(monkeypatch, array, message):
    calls = []
    monkeypatch.setattr(vorbeck, "compute_cluster_sizes", lambda *args: calls.append(args))
    before = array.copy()
    with pytest.raises(ValueError, match=message):
        merge_shards(array, 2, 6.0)
    assert calls == []
    np.testing.assert_array_equal(array, before)


def test_non_buffer_assignment_is_refused():
    with pytest.raises(TypeError) as info:
        merge_shards([0, 1], 2, 6.0)
    assert "must not be None" not in str(info.value)


def test_negative_nshards_reaches_array_creation():
    with pytest.raises(ValueError, match="negative"):
        merge_shards(np.empty(0, dtype=np.int32), -1, 6.0)


# --- assignment values outside the shard range -------------------------------------------------------------------

@pytest.mark.parametrize(
    "assignment, nshards, position, value",
    [
        ([0, 1, 4, 2], 4, 2, 4),
        ([0, 1, -1, 2], 4, 2, -1),
        ([3, 3, 3, 2**31 - 1], 4, 3, 2**31 - 1),
        ([0], 0, 0, 0),
    ],
)
@pytest.mark.parametrize("rebound", [False, True], ids=["own-sizes", "rebound-sizes"])
def test_out_of_range_values_raise_index_error(monkeypatch, assignment, nshards, position, value, rebound):
    if rebound:
        # a replacement that counts nothing cannot be relied on to refuse the values
        monkeypatch.setattr(vorbeck, "compute_cluster_sizes",
                            lambda view, n: np.ones(max(n, 1), dtype=np.int32))
    a = i32(assignment)
    before = a.copy()
    with pytest.raises(IndexError, match=r"assignment\[%d\]" % position) as info:
        merge_shards(a, nshards, 6.0)
    assert str(value) in str(info.value)
    np.testing.assert_array_equal(a, before)


# --- compute_cluster_sizes and np, as the module holds them at the moment of the call ------------------------------

def _describe(x):
    if x is None or isinstance(x, (bool, int, float, type)):
        return ("value", x, type(x))
    seen = np.asarray(x)
    return ("buffer", seen.__array_interface__["data"][0], seen.dtype, seen.copy())


class _Numpy:
    """Stands in for the module's `np`: notes the calls of the array functions in a shared log."""

    WATCHED = ("zeros", "argsort", "full_like", "empty_like")

    def __init__(self, log, **replacements):
        self._log = log
        self._replacements = replacements
        self.returned = {}

    def __getattr__(self, name):
        attr = getattr(np, name)
        if name not in self.WATCHED:
            return attr
        impl = self._replacements.get(name, attr)

        def call(*args, **kwargs):
            self._log.append((name, [_describe(x) for x in args], dict(kwargs)))
            self.returned[name] = result = impl(*args, **kwargs)
            return result

        return call


def test_calls_made_and_what_they_receive(monkeypatch):
    log = []
    fake = _Numpy(log)
    real = vorbeck.compute_cluster_sizes
    sizes_made = []
    a = assignment_for([1, 2, 5, 10])

    def recording(*args, **kwargs):
        log.append(("compute_cluster_sizes", [_describe(x) for x in args], dict(kwargs), args[0] is a))
        sizes_made.append(real(*args, **kwargs))
        return sizes_made[-1]

    monkeypatch.setattr(vorbeck, "np", fake)
    monkeypatch.setattr(vorbeck, "compute_cluster_sizes", recording)
    new, count = merge_shards(a, 4.5, 6)

    assert [entry[0] for entry in log] == ["compute_cluster_sizes", "zeros", "argsort", "full_like", "empty_like"]
    a_address = a.__array_interface__["data"][0]
    sizes_address = sizes_made[0].__array_interface__["data"][0]

    _, (view, nshards), kwargs, is_caller_array = log[0]
    assert kwargs == {} and not is_caller_array
    assert view[0] == "buffer" and view[1] == a_address and view[2] == np.int32
    np.testing.assert_array_equal(view[3], a)
    assert nshards[1:] == (4, int)

    _, args, kwargs = log[1]
    assert [x[1:] for x in args] == [(4, int)] and kwargs == {"dtype": np.int32}

    _, args, kwargs = log[2]
    assert len(args) == 1 and kwargs == {}
    assert args[0][0] == "buffer" and args[0][1] == sizes_address
    np.testing.assert_array_equal(args[0][3], [1, 2, 5, 10])

    _, args, kwargs = log[3]
    assert len(args) == 2 and args[0][0] == "buffer" and args[0][1] == sizes_address
    assert args[1][1:] == (-1, int)
    assert kwargs.keys() == {"dtype"} and kwargs["dtype"] is np.int32

    _, args, kwargs = log[4]
    assert len(args) == 1 and args[0][0] == "buffer" and args[0][1] == a_address
    assert kwargs.keys() == {"dtype"} and kwargs["dtype"] is np.int32

    # the result is the array np.empty_like made, filled in
    assert new is fake.returned["empty_like"]
    assert count == 3
    np.testing.assert_array_equal(new, np.array([1, 2, 1, 0], dtype=np.int32)[a])


def test_sizes_function_is_looked_up_at_each_call(monkeypatch):
    a = assignment_for([1, 2, 5, 10])
    monkeypatch.setattr(vorbeck, "compute_cluster_sizes", lambda view, n: i32([10, 5, 2, 1]))
    new, count = merge_shards(a, 4, 6)
    np.testing.assert_array_equal(new, np.array([0, 1, 2, 1], dtype=np.int32)[a])
    monkeypatch.undo()
    new, count = merge_shards(a, 4, 6)
    np.testing.assert_array_equal(new, np.array([1, 2, 1, 0], dtype=np.int32)[a])


def test_sizes_function_falls_back_to_builtins(monkeypatch):
    import builtins

    calls = []
    real = vorbeck.compute_cluster_sizes
    monkeypatch.delattr(vorbeck, "compute_cluster_sizes")
    monkeypatch.setattr(builtins, "compute_cluster_sizes", lambda view, n: calls.append(n) or real(view, n),
                        raising=False)
    new, count = merge_shards(i32([0, 1, 1]), 2, 10.0)
    assert calls == [2] and count == 1


def test_missing_sizes_function_raises_name_error(monkeypatch):
    monkeypatch.delattr(vorbeck, "compute_cluster_sizes")
    with pytest.raises(NameError, match="compute_cluster_sizes"):
        merge_shards(i32([0, 1]), 2, 6.0)


def test_missing_np_raises_name_error(monkeypatch):
    # the module's own compute_cluster_sizes needs np as well, so hand sizes over directly
    monkeypatch.setattr(vorbeck, "compute_cluster_sizes", lambda view, n: i32([1, 1]))
    monkeypatch.delattr(vorbeck, "np")
    with pytest.raises(NameError, match="np"):
        merge_shards(i32([0, 1]), 2, 6.0)


def _read_only_sizes():
    return _read_only(i32([1, 2, 5, 10]))


@pytest.mark.parametrize(
    "make_result, error, message",
    [
        (lambda: np.array([1.0, 2.0, 5.0, 10.0]), ValueError,
         exact("Buffer dtype mismatch, expected 'int' but got 'double'")),
        (lambda: np.array([1, 2, 5, 10], dtype=np.int64), ValueError,
         exact("Buffer dtype mismatch, expected 'int' but got 'long'")),
        (lambda: i32([[1, 2, 5, 10]]), ValueError, exact("Buffer has wrong number of dimensions (expected 1, got 2)")),
        (lambda: i32([1, 0, 2, 0, 5, 0, 10, 0])[::2], ValueError, None),
        (_read_only_sizes, ValueError, None),
        (lambda: [1, 2, 5, 10], TypeError, None),
        (lambda: None, (TypeError, ValueError), None),
        # fewer counts than shards
        (lambda: i32([1, 2, 5]), ValueError, None),
        (lambda: i32([]), ValueError, None),
    ],
    ids=["float64", "int64", "2d", "strided", "readonly", "list", "none", "short", "empty"],
)
def test_unusable_sizes_result_propagates(monkeypatch, make_result, error, message):
    result = make_result()
    monkeypatch.setattr(vorbeck, "compute_cluster_sizes", lambda view, n: result)
    a = i32([3, 0, 2, 1, 3])
    with pytest.raises(error, match=message):
        merge_shards(a, 4, 6.0)
    np.testing.assert_array_equal(a, [3, 0, 2, 1, 3])


def test_error_of_sizes_function_propagates_unchanged(monkeypatch):
    boom = LookupError("no sizes")

    def failing(view, n):
        raise boom

    monkeypatch.setattr(vorbeck, "compute_cluster_sizes", failing)
    with pytest.raises(LookupError) as info:
        merge_shards(i32([0, 1]), 2, 6.0)
    assert info.value is boom


@pytest.mark.parametrize("name", ["argsort", "full_like", "empty_like"])
def test_error_of_numpy_call_propagates_unchanged(monkeypatch, name):
    boom = MemoryError("no room for " + name)

    def failing(*args, **kwargs):
        raise boom

    monkeypatch.setattr(vorbeck, "np", _Numpy([], **{name: failing}))
    with pytest.raises(MemoryError) as info:
        merge_shards(i32([0, 1, 1]), 2, 6.0)
    assert info.value is boom


@pytest.mark.parametrize(
    "name, replacement",
    [
        ("argsort", lambda view: np.argsort(view).astype(np.float64)),
        ("full_like", lambda view, fill, dtype: np.full_like(view, fill, dtype=np.float64)),
        ("full_like", lambda view, fill, dtype: np.full_like(view, fill, dtype=np.int64)),
        ("empty_like", lambda view, dtype: np.empty_like(view, dtype=np.float64)),
        ("empty_like", lambda view, dtype: np.empty_like(view, dtype=np.int64)),
    ],
)
def test_numpy_result_of_the_wrong_type_propagates_buffer_error(monkeypatch, name, replacement):
    monkeypatch.setattr(vorbeck, "np", _Numpy([], **{name: replacement}))
    a = i32([0, 1, 1])
    with pytest.raises(ValueError, match=r"^Buffer dtype mismatch"):
        merge_shards(a, 2, 6.0)
    np.testing.assert_array_equal(a, [0, 1, 1])
