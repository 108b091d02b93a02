# Tests of the merging pass of merge_shards: worked table rows and edge rows, comparison with a plain-Python
# version of the pass on random input, and size sums beyond 32 bits (calls and refusals: test_merge_calls.py).

import math

import numpy as np
import pytest

from helpers_merge import assignment_for, i32
from tessaline import vorbeck

merge_shards = vorbeck.merge_shards
nan = math.nan
inf = math.inf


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
