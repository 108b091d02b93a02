# Tests of merge_shards: the greedy pairing of small shards compared with a plain-Python version of the pass,
# its limits and 64-bit size sums, argument handling, and the module globals it looks up at each call.

import math
import re
from fractions import Fraction

import numpy as np
import pytest

from tessaline import vorbeck

merge_shards = vorbeck.merge_shards
nan = math.nan
inf = math.inf


def exact(message):
    return "^" + re.escape(message) + "$"


def i32(values):
    return np.array(values, dtype=np.int32)


def merge_reference(sizes, avg_shard_size, order=None):
    """The merging pass in plain Python. `order` lists the old shards from the largest to the smallest;
    by default NumPy's argsort, reversed. Sizes are Python ints, so their sums never wrap."""
    sizes = [int(v) for v in sizes]
    if order is None:
        order = np.argsort(np.array(sizes, dtype=np.int32))[::-1].tolist()
    upper = 1.1 * avg_shard_size
    lower = 0.9 * avg_shard_size
    mapping = [-1] * len(sizes)
    new_shard_num = 0
    for i, sink in enumerate(order):
        if mapping[sink] >= 0:
            continue
        mapping[sink] = new_shard_num
        if not float(sizes[sink]) > upper:
            for source in order[i + 1:]:
                if (
                    mapping[source] >= 0
                    or float(sizes[source]) >= lower
                    or float(sizes[sink] + sizes[source]) > upper
                ):
                    continue
                mapping[source] = new_shard_num
                break
        new_shard_num += 1
    return mapping, new_shard_num


def new_sizes_of(sizes, mapping, count):
    totals = [0] * count
    for old, new in enumerate(mapping):
        totals[new] += int(sizes[old])
    return totals


def assignment_for(sizes, seed=0):
    """Documents of every old shard, in a shuffled order."""
    a = np.repeat(np.arange(len(sizes), dtype=np.int32), np.asarray(sizes, dtype=np.int64))
    np.random.default_rng(seed).shuffle(a)
    return a


def check_result(a, result, nshards):
    """The shape of a result, and the mapping it implies for the old shards that carry documents."""
    assert type(result) is tuple and len(result) == 2
    new, count = result
    assert type(new) is np.ndarray and new.dtype == np.int32 and new.shape == a.shape
    assert new.flags.c_contiguous
    assert type(count) is int
    assert 0 <= count <= max(nshards, 0)
    if new.size:
        assert new.min() >= 0 and new.max() < count
    mapping = {}
    for old, n in zip(a.tolist(), new.tolist()):
        assert mapping.setdefault(old, n) == n, "documents of one old shard were split"
    covered = {}
    for old, n in mapping.items():
        covered.setdefault(n, []).append(old)
    assert all(len(olds) <= 2 for olds in covered.values())
    return new, count, mapping


# --- worked examples -----------------------------------------------------------------------------------------------

ROWS = [
    # sizes, target, mapping after the pass, count, new sizes
    ([1, 2, 5, 10], 6, [1, 2, 1, 0], 3, [10, 6, 2]),
    ([6, 1, 2, 3], 10, [0, 1, 1, 0], 2, [9, 3]),
    ([4, 3, 2, 1], 5, [0, 1, 1, 0], 2, [5, 5]),
    ([6, 5], 10, [0, 0], 1, [11]),
    ([12, 1], 10, [0, 1], 2, [12, 1]),
]

EDGE_ROWS = [
    # no target at all: every shard alone, renumbered by decreasing size
    ([1, 2, 5, 10], 0, [3, 2, 1, 0], 4, [10, 5, 2, 1]),
    ([1, 2, 5, 10], -0.0, [3, 2, 1, 0], 4, [10, 5, 2, 1]),
    ([1, 2, 5, 10], -5, [3, 2, 1, 0], 4, [10, 5, 2, 1]),
    ([1, 2, 5, 10], -inf, [3, 2, 1, 0], 4, [10, 5, 2, 1]),
    # NaN or infinite target: nothing is ever excluded, so shards pair off in order of size
    ([5, 4, 3, 2, 1], nan, [0, 0, 1, 1, 2], 3, [9, 5, 1]),
    ([5, 4, 3, 2, 1], inf, [0, 0, 1, 1, 2], 3, [9, 5, 1]),
    ([100, 1, 50], nan, [0, 1, 0], 2, [150, 1]),
    # an empty shard sorts last and joins a sink that can take it ...
    ([3, 0], 10, [0, 0], 1, [3]),
    # ... or gets a number of its own that no document carries
    ([20, 0], 10, [0, 1], 2, [20, 0]),
    ([5, 0], 0, [0, 1], 2, [5, 0]),
    # a sink of exactly 1.1 times the target still searches
    ([11, 0], 10, [0, 0], 1, [11]),
    # a sink of exactly 1.1 times the target searches, but only an empty shard would still fit
    ([12, 1, 11], 10, [0, 2, 1], 3, [12, 11, 1]),
    # two shards below 0.9 times the target whose sum is too large stay apart
    ([5, 4], 5, [0, 1], 2, [5, 4]),
    # a sink takes the largest partner that fits, and only one even when more would fit
    ([1, 4, 8, 2, 3], 10, [2, 1, 0, 1, 0], 3, [11, 6, 1]),
]


@pytest.mark.parametrize("sizes, avg, mapping, count, new_sizes", ROWS + EDGE_ROWS)
def test_merging_pass(sizes, avg, mapping, count, new_sizes):
    assert merge_reference(sizes, avg, order=sorted(range(len(sizes)), key=lambda s: -sizes[s]))[0] == mapping
    a = assignment_for(sizes)
    before = a.copy()
    result = merge_shards(a, len(sizes), avg)
    new, got_count, _ = check_result(a, result, len(sizes))
    assert got_count == count
    np.testing.assert_array_equal(new, np.array(mapping, dtype=np.int32)[a])
    np.testing.assert_array_equal(np.bincount(new, minlength=count), new_sizes)
    np.testing.assert_array_equal(a, before)


@pytest.mark.parametrize("sizes, avg, mapping, count, new_sizes", ROWS + EDGE_ROWS)
def test_mapping_of_every_shard_through_rebound_sizes(monkeypatch, sizes, avg, mapping, count, new_sizes):
    # one document per old shard makes the whole mapping visible, empty shards included
    monkeypatch.setattr(vorbeck, "compute_cluster_sizes", lambda view, n: i32(sizes))
    new, got_count = merge_shards(np.arange(len(sizes), dtype=np.int32), len(sizes), avg)
    assert got_count == count
    np.testing.assert_array_equal(new, mapping)
    assert new_sizes_of(sizes, new.tolist(), count) == new_sizes


def test_relabelling_example():
    # documents of old shards 3, 0, 2, 1, 3 first, then the rest of the first worked example
    a = i32([3, 0, 2, 1, 3] + [3] * 8 + [2] * 4 + [1])
    np.testing.assert_array_equal(np.bincount(a), [1, 2, 5, 10])
    new, count = merge_shards(a, 4, 6)
    assert count == 3
    np.testing.assert_array_equal(new[:5], [0, 1, 1, 2, 0])
    np.testing.assert_array_equal(new, np.array([1, 2, 1, 0], dtype=np.int32)[a])


def test_relabelling_uses_the_sizes_it_is_given(monkeypatch):
    monkeypatch.setattr(vorbeck, "compute_cluster_sizes", lambda view, n: i32([1, 2, 5, 10]))
    new, count = merge_shards(i32([3, 0, 2, 1, 3]), 4, 6.0)
    assert count == 3
    np.testing.assert_array_equal(new, [0, 1, 1, 2, 0])


def test_no_shards_and_no_documents():
    new, count = merge_shards(np.empty(0, dtype=np.int32), 0, 6.0)
    assert type(new) is np.ndarray and new.dtype == np.int32 and new.shape == (0,)
    assert count == 0 and type(count) is int


def test_shards_without_documents_still_get_numbers():
    # three empty shards: two pair up, the third gets a number of its own
    new, count = merge_shards(np.empty(0, dtype=np.int32), 3, 10.0)
    assert new.shape == (0,) and count == 2


@pytest.mark.parametrize(
    "sizes, avg, count, new_sizes",
    [
        ([3, 3, 3], 5, 3, [3, 3, 3]),
        ([2, 2, 2, 2], 4, 2, [4, 4]),
        ([5, 3, 3, 2], 8, 2, [8, 5]),
        ([4, 0, 0, 4], 4, 2, [4, 4]),
        ([7, 7, 1, 1], nan, 2, [14, 2]),
        ([0, 0, 0], 10, 2, [0, 0]),
        # with a target of 0 even an empty source is passed over (its size is not below 0)
        ([0, 0], 0, 2, [0, 0]),
        ([3, 0, 0], 0, 3, [3, 0, 0]),
        ([6, 6, 6, 6, 6, 6], 11, 3, [12, 12, 12]),
        ([2, 9, 2, 9, 2], 10, 3, [11, 11, 2]),
    ],
)
def test_equal_sizes_give_order_independent_sizes_and_count(sizes, avg, count, new_sizes):
    rng = np.random.default_rng(5)
    for trial in range(3):
        # whichever way ties are broken, the sizes of the new shards come out the same
        order = sorted(range(len(sizes)), key=lambda s: (-sizes[s], rng.random()))
        mapping, ref_count = merge_reference(sizes, avg, order=order)
        assert ref_count == count and new_sizes_of(sizes, mapping, ref_count) == new_sizes
    a = assignment_for(sizes, seed=1)
    new, got_count, _ = check_result(a, merge_shards(a, len(sizes), avg), len(sizes))
    assert got_count == count
    np.testing.assert_array_equal(np.bincount(new, minlength=count), new_sizes)


# --- comparison with the plain-Python pass on random input ---------------------------------------------------------

def _random_target(rng, sizes):
    pick = rng.random()
    if pick < 0.08:
        return nan
    if pick < 0.14:
        return float(rng.choice([0.0, -1.0, inf]))
    if pick < 0.45:
        # whole and tenth values put sums and sizes on the limits
        return float(rng.integers(1, 25)) / float(rng.choice([1, 10]))
    return float(rng.uniform(0.0, 2.0 * (max(sizes) if len(sizes) else 1) + 1.0))


def test_random_shards_match_reference():
    rng = np.random.default_rng(1234)
    for trial in range(400):
        nshards = int(rng.integers(0, 25))
        distinct = trial % 2 == 0
        if distinct:
            sizes = rng.choice(40, size=nshards, replace=False)
        else:
            sizes = rng.integers(0, 12, size=nshards)
        avg = _random_target(rng, sizes)
        a = assignment_for(sizes, seed=trial)
        mapping, count = merge_reference(sizes, avg)
        new, got_count, got_mapping = check_result(a, merge_shards(a, nshards, avg), nshards)
        assert got_count == count, (sizes.tolist(), avg)
        np.testing.assert_array_equal(
            np.bincount(new, minlength=count), new_sizes_of(sizes, mapping, count), err_msg=str((sizes.tolist(), avg))
        )
        if distinct:
            np.testing.assert_array_equal(new, np.array(mapping, dtype=np.int32)[a])


def test_random_mappings_through_rebound_sizes_match_reference(monkeypatch):
    rng = np.random.default_rng(99)
    for trial in range(300):
        nshards = int(rng.integers(1, 30))
        if trial % 3 == 0:
            sizes = rng.integers(0, 2**31 - 1, size=nshards).astype(np.int32)
        elif trial % 3 == 1:
            sizes = rng.choice(60, size=nshards, replace=False).astype(np.int32)
        else:
            sizes = rng.integers(0, 8, size=nshards).astype(np.int32)
        distinct = len(set(sizes.tolist())) == nshards
        avg = _random_target(rng, sizes)
        monkeypatch.setattr(vorbeck, "compute_cluster_sizes", lambda view, n, sizes=sizes: sizes.copy())
        new, count = merge_shards(np.arange(nshards, dtype=np.int32), nshards, avg)
        mapping, ref_count = merge_reference(sizes, avg)
        assert count == ref_count, (sizes.tolist(), avg)
        assert new_sizes_of(sizes, new.tolist(), count) == new_sizes_of(sizes, mapping, count)
        if distinct:
            assert new.tolist() == mapping, (sizes.tolist(), avg)


def test_many_documents():
    rng = np.random.default_rng(3)
    sizes = rng.integers(0, 900, size=60)
    a = assignment_for(sizes, seed=3)
    mapping, count = merge_reference(sizes, 700.0)
    new, got_count, _ = check_result(a, merge_shards(a, 60, 700.0), 60)
    assert got_count == count
    np.testing.assert_array_equal(np.bincount(new, minlength=count), new_sizes_of(sizes, mapping, count))


# --- sums of two sizes beyond 32 bits ------------------------------------------------------------------------------

BIG = 2**31 - 1


@pytest.mark.parametrize(
    "sizes, avg, mapping, count",
    [
        # 2 * (2**31 - 1) does not fit 1.1 * 3e9: the pair stays apart although a wrapped sum would be negative
        ([BIG, BIG - 1], 3e9, [0, 1], 2),
        ([BIG, BIG - 1], 4e9, [0, 0], 1),
        ([BIG, BIG - 1], 1e300, [0, 0], 1),
        # a sum of exactly 2**31 just above the limit 2147483647.1000001, then just below 2147483648.2
        ([BIG, 1], 1952257861, [0, 1], 2),
        ([BIG, 1], 1952257862, [0, 0], 1),
        # one huge shard takes the small one, the other stays alone
        ([1, BIG, BIG], 3e9, None, 2),
    ],
)
def test_size_sums_are_not_wrapped(monkeypatch, sizes, avg, mapping, count):
    monkeypatch.setattr(vorbeck, "compute_cluster_sizes", lambda view, n: i32(sizes))
    a = np.arange(len(sizes), dtype=np.int32)
    new, got_count = merge_shards(a, len(sizes), avg)
    assert got_count == count
    ref_mapping, ref_count = merge_reference(sizes, avg)
    assert ref_count == count
    if mapping is not None:
        np.testing.assert_array_equal(new, mapping)
    assert new_sizes_of(sizes, new.tolist(), count) == new_sizes_of(sizes, ref_mapping, count)


def test_equal_huge_sizes_stay_apart(monkeypatch):
    monkeypatch.setattr(vorbeck, "compute_cluster_sizes", lambda view, n: i32([BIG, BIG]))
    new, count = merge_shards(i32([0, 1]), 2, 3e9)
    assert count == 2
    assert sorted(new.tolist()) == [0, 1]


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
