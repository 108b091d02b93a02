"""Calling conventions shared by every callable of tessaline.vorbeck, first half: function objects, argument
matching and the scalar conversions (32-bit integer, index, float64) with their fixed messages."""
import decimal
import types
import warnings

import numpy as np
import pytest
import scipy.sparse as sp

from helpers_frame import background, centroids, docs, exact  # noqa: F401, F811 (fixtures)
from tessaline import vorbeck as vb

# Parameters of the six module functions, in declaration order.
SIGNATURES = {
    "assign_documents_to_clusters": ("docs", "centroids", "background_model", "metric"),
    "fill_empty_clusters": ("assignments_np", "similarities_np", "nclusters"),
    "recompute_centroids": ("docs", "assignments", "nclusters"),
    "normalize_documents": ("docs",),
    "compute_cluster_sizes": ("assignment", "nclusters"),
    "merge_shards": ("assignment", "nshards", "avg_shard_size"),
}


def count_message(name, n, given):
    return f"{name}() takes exactly {n} positional argument{'' if n == 1 else 's'} ({given} given)"


class Marker:
    """Placeholder argument: matching happens before any conversion, so its type never matters."""


# ---------------------------------------------------------------------------------------------
# Function objects


@pytest.mark.parametrize("name", list(SIGNATURES))
def test_functions_are_plain_builtins_without_docstring(name):
    f = getattr(vb, name)
    assert type(f) is types.BuiltinFunctionType
    assert f.__name__ == name
    assert f.__module__ == "tessaline.vorbeck"
    assert f.__doc__ is None
    assert f.__self__ is None


# ---------------------------------------------------------------------------------------------
# Argument matching


@pytest.mark.parametrize("name", list(SIGNATURES))
def test_count_messages_for_too_few_and_too_many_positionals(name):
    f = getattr(vb, name)
    n = len(SIGNATURES[name])
    for given in sorted({0, n - 1, n + 1, n + 3}):
        with pytest.raises(TypeError, match=exact(count_message(name, n, given))):
            f(*[Marker()] * given)


@pytest.mark.parametrize("name", list(SIGNATURES))
def test_keyword_repeating_a_positional_names_the_parameter(name):
    f = getattr(vb, name)
    params = SIGNATURES[name]
    msg = f"{name}() got multiple values for keyword argument '{params[0]}'"
    with pytest.raises(TypeError, match=exact(msg)):
        f(*[Marker()] * len(params), **{params[0]: Marker()})
    # the keyword step comes before the missing-argument test
    with pytest.raises(TypeError, match=exact(msg)):
        f(Marker(), **{params[0]: Marker()})


@pytest.mark.parametrize("name", list(SIGNATURES))
def test_unknown_keyword_is_refused(name):
    f = getattr(vb, name)
    n = len(SIGNATURES[name])
    msg = f"{name}() got an unexpected keyword argument 'bogus'"
    with pytest.raises(TypeError, match=exact(msg)):
        f(*[Marker()] * n, bogus=1)
    # reported before the missing-argument test ...
    with pytest.raises(TypeError, match=exact(msg)):
        f(bogus=1)
    # ... but after the positional count test
    with pytest.raises(TypeError, match=exact(count_message(name, n, n + 1))):
        f(*[Marker()] * (n + 1), bogus=1)


@pytest.mark.parametrize(
    "name, positional, keywords, given",
    [
        ("merge_shards", 0, ("assignment", "avg_shard_size"), 1),
        ("merge_shards", 0, ("nshards", "avg_shard_size"), 0),
        ("merge_shards", 1, ("avg_shard_size",), 1),
        ("merge_shards", 0, ("assignment", "nshards"), 2),
        ("assign_documents_to_clusters", 0, ("docs", "centroids", "metric"), 2),
        ("assign_documents_to_clusters", 2, ("metric",), 2),
        ("assign_documents_to_clusters", 1, ("background_model", "metric"), 1),
        ("assign_documents_to_clusters", 3, (), 3),
        ("fill_empty_clusters", 0, ("similarities_np", "nclusters"), 0),
        ("fill_empty_clusters", 0, ("assignments_np", "nclusters"), 1),
        ("recompute_centroids", 0, ("nclusters", "docs"), 1),
        ("compute_cluster_sizes", 0, ("nclusters",), 0),
        ("compute_cluster_sizes", 0, ("assignment",), 1),
        ("normalize_documents", 0, (), 0),
    ],
)
def test_given_count_is_the_number_of_leading_filled_parameters(name, positional, keywords, given):
    f = getattr(vb, name)
    n = len(SIGNATURES[name])
    with pytest.raises(TypeError, match=exact(count_message(name, n, given))):
        f(*[Marker()] * positional, **{k: Marker() for k in keywords})


def test_keyword_calls_in_any_order_equal_positional_calls(docs, centroids, background):
    a = np.array([2, 0, 2, 2], dtype=np.int32)
    np.testing.assert_array_equal(
        vb.compute_cluster_sizes(nclusters=3, assignment=a), vb.compute_cluster_sizes(a, 3)
    )

    shards = np.array([3, 0, 2, 1, 3, 3, 3, 3, 3, 3, 3, 3, 2, 2, 2, 2, 1, 3], dtype=np.int32)
    by_pos = vb.merge_shards(shards, 4, 6.0)
    by_kw = vb.merge_shards(avg_shard_size=6.0, assignment=shards, nshards=4)
    np.testing.assert_array_equal(by_pos[0], by_kw[0])
    assert by_pos[1] == by_kw[1]

    np.testing.assert_array_equal(
        vb.recompute_centroids(docs, np.array([0, 1, 0], np.int32), 2),
        vb.recompute_centroids(nclusters=2, assignments=np.array([0, 1, 0], np.int32), docs=docs),
    )

    metric = vb.Kld()
    pos = vb.assign_documents_to_clusters(docs, centroids, background, metric)
    kw = vb.assign_documents_to_clusters(
        metric=metric, background_model=background, docs=docs, centroids=centroids
    )
    for x, y in zip(pos, kw):
        np.testing.assert_array_equal(x, y)

    counts = sp.csr_matrix(np.array([[2, 1, 1], [0, 7, 0]], dtype=np.int64))
    np.testing.assert_array_equal(
        vb.normalize_documents(counts).toarray(), vb.normalize_documents(docs=counts).toarray()
    )

    def fill_inputs():
        return np.array([0, 0, 1, 1, 1], np.int32), np.array([0.5, 0.2, 0.9, 0.1, 0.3])

    a1, s1 = fill_inputs()
    a2, s2 = fill_inputs()
    vb.fill_empty_clusters(a1, s1, 3)
    vb.fill_empty_clusters(nclusters=3, similarities_np=s2, assignments_np=a2)
    np.testing.assert_array_equal(a1, a2)
    np.testing.assert_array_equal(s1, s2)


# ---------------------------------------------------------------------------------------------
# 32-bit integer conversion


class IntSub(int):
    pass


class IntWithOwnInt(int):
    """An int subclass is taken as the int it is; its __int__ is never asked."""

    def __int__(self):
        return 99


class HasInt:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class IndexOnly:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FloatLike:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class Recorded(Exception):
    pass


@pytest.fixture
def converted_count(monkeypatch):
    """Return a function giving the Python int that merge_shards hands to compute_cluster_sizes.

    merge_shards converts nshards as a 32-bit integer and passes it on as a Python int; a stub bound
    to the module attribute records it and stops the call before anything is allocated.
    """

    def stub(assignment, n):
        raise Recorded(n)

    monkeypatch.setattr(vb, "compute_cluster_sizes", stub)

    def convert(value):
        with pytest.raises(Recorded) as info:
            vb.merge_shards(np.zeros(0, dtype=np.int32), value, 1.0)
        (n,) = info.value.args
        assert type(n) is int
        return n

    return convert


@pytest.mark.parametrize(
    "value, expected",
    [
        (3, 3),
        (0, 0),
        (-7, -7),
        (True, 1),
        (False, 0),
        (IntSub(7), 7),
        (IntWithOwnInt(5), 5),
        (2**31 - 1, 2**31 - 1),
        (-(2**31), -(2**31)),
        (2.9, 2),
        (-2.9, -2),
        (0.99, 0),
        (np.int64(5), 5),
        (np.int32(-4), -4),
        (np.float64(3.7), 3),
        (decimal.Decimal("3.9"), 3),
        (HasInt(12), 12),
    ],
)
def test_int32_conversion_accepts_ints_and_truncates_through_int(converted_count, value, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert converted_count(value) == expected


@pytest.mark.parametrize(
    "value", [2**31, -(2**31) - 1, 2**40, -(2**40), IntSub(2**31), 1e10, -3e9, HasInt(2**31)]
)
def test_int32_out_of_range_raises_overflow_with_fixed_message(converted_count, value):
    with pytest.raises(OverflowError, match=exact("value too large to convert to int")):
        converted_count(value)


@pytest.mark.parametrize("value", [2**64, -(2**64), 10**30, 1e30, float("inf"), float("-inf")])
def test_int32_beyond_64_bits_raises_overflow(converted_count, value):
    with pytest.raises(OverflowError):
        converted_count(value)


def test_int32_nan_passes_the_conversion_error_on(converted_count):
    with pytest.raises(ValueError):
        converted_count(float("nan"))


@pytest.mark.parametrize("value", ["3", b"3", None, [], object(), 3j, IndexOnly(3)])
def test_int32_without_integer_conversion_raises_fixed_type_error(converted_count, value):
    with pytest.raises(TypeError, match=exact("an integer is required")):
        converted_count(value)


@pytest.mark.parametrize("result, type_name", [(2.5, "float"), ("7", "str"), (None, "NoneType")])
def test_int32_int_returning_non_int_raises(converted_count, result, type_name):
    with pytest.raises(TypeError, match=exact(f"__int__ returned non-int (type {type_name})")):
        converted_count(HasInt(result))


@pytest.mark.parametrize("result, expected", [(IntSub(4), 4), (True, 1)])
def test_int32_int_returning_int_subclass_is_accepted_with_deprecation(converted_count, result, expected):
    with pytest.warns(DeprecationWarning):
        assert converted_count(HasInt(result)) == expected


def test_int32_conversion_reaches_the_function_body():
    # 2.9 clusters are 2 clusters; a negative count reaches NumPy's own refusal unchanged
    np.testing.assert_array_equal(vb.compute_cluster_sizes(np.zeros(0, np.int32), 2.9), [0, 0])
    assert vb.compute_cluster_sizes(np.zeros(0, np.int32), True).tolist() == [0]
    with pytest.raises(ValueError):
        vb.compute_cluster_sizes(np.zeros(0, np.int32), -(2**31))


# ---------------------------------------------------------------------------------------------
# index conversion (the term of Qkld.compute)


@pytest.fixture
def weight_probe():
    """Return a function mapping a term argument to the weight a Qkld reads for it."""
    w = np.array([1.0, 2.0, 4.0, 8.0])
    q = vb.Qkld(w, 0.1, 0.1, 0.0)
    base = vb.Kld(0.1, 0.1).compute(0, 0.2, 0.3, 0.01)

    def probe(term):
        return q.compute(term, 0.2, 0.3, 0.01) / base

    return probe


@pytest.mark.parametrize(
    "term, weight",
    [(0, 1.0), (2, 4.0), (True, 2.0), (IntSub(3), 8.0), (np.int64(3), 8.0), (np.int32(1), 2.0),
     (IndexOnly(2), 4.0)],
)
def test_index_conversion_uses_the_index_protocol(weight_probe, term, weight):
    assert weight_probe(term) == weight


@pytest.mark.parametrize("term", [1.0, 1.5, np.float64(1.0), "1", None, HasInt(1), decimal.Decimal(1)])
def test_index_conversion_refuses_non_integers(weight_probe, term):
    with pytest.raises(TypeError):
        weight_probe(term)


@pytest.mark.parametrize("term", [2**63, -(2**63) - 1, 2**100])
def test_index_conversion_beyond_64_bits_overflows(weight_probe, term):
    with pytest.raises(OverflowError):
        weight_probe(term)


def test_float_term_is_refused_even_where_unused():
    with pytest.raises(TypeError):
        vb.Kld().compute(1.5, 0.2, 0.3, 0.01)


# ---------------------------------------------------------------------------------------------
# float64 conversion


def kld_mu(value):
    """mu_smoothing as stored by Kld: the state holds (l_smoothing, mu_smoothing)."""
    return vb.Kld(value, 0.5).__reduce__()[1][2][1]


class FloatSub(float):
    pass


@pytest.mark.parametrize(
    "value, expected",
    [
        (0.25, 0.25),
        (FloatSub(0.75), 0.75),
        (1, 1.0),
        (True, 1.0),
        (-3, -3.0),
        (2**53 + 1, 9007199254740992.0),
        (np.float32(0.5), 0.5),
        (np.float64(0.2), 0.2),
        (np.int64(2), 2.0),
        (decimal.Decimal("0.5"), 0.5),
        (FloatLike(0.125), 0.125),
        (IndexOnly(4), 4.0),
    ],
)
def test_float64_conversion(value, expected):
    got = kld_mu(value)
    assert type(got) is float
    assert got == expected


def test_float64_conversion_keeps_nan_and_infinities():
    assert np.isnan(kld_mu(float("nan")))
    assert kld_mu(float("-inf")) == float("-inf")


@pytest.mark.parametrize("value", ["0.5", b"1", None, [], 1j, FloatLike("0.5"), HasInt(1)])
def test_float64_conversion_refuses_non_numbers(value):
    with pytest.raises(TypeError):
        vb.Kld(value)


def test_float64_conversion_of_huge_int_overflows():
    with pytest.raises(OverflowError):
        vb.Kld(10**400)


@pytest.mark.parametrize("avg", [6, 6.0, np.float32(6), FloatLike(6.0), IndexOnly(6), decimal.Decimal(6)])
def test_float64_argument_of_a_function(avg):
    # shard sizes 1, 2, 5, 10 with target 6 merge shards 2 and 0
    shards = np.repeat(np.arange(4, dtype=np.int32), [1, 2, 5, 10])
    new, count = vb.merge_shards(shards, 4, avg)
    assert count == 3
    np.testing.assert_array_equal(new, np.repeat(np.array([1, 2, 1, 0], np.int32), [1, 2, 5, 10]))


def test_float64_argument_refusing_a_string():
    with pytest.raises(TypeError):
        vb.merge_shards(np.zeros(0, np.int32), 0, "6")
