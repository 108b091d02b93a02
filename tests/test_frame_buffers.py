"""Calling conventions shared by every callable of tessaline.vorbeck, second half: buffer views with their
fixed messages, the order in which arguments are converted, the None tests and the metric class test."""
import array

import numpy as np
import pytest

from helpers_frame import background, centroids, docs, exact  # noqa: F401, F811 (fixtures)
from tessaline import vorbeck as vb


def ro(a):
    a = np.array(a)
    a.setflags(write=False)
    return a


def misaligned(shape, dtype):
    """A writable, C-contiguous array whose items start one byte past a multiple of their size,
    as arrays unpickled from a byte stream may."""
    dtype = np.dtype(dtype)
    n = int(np.prod(shape))
    return np.frombuffer(bytearray(n * dtype.itemsize + 1), dtype, count=n, offset=1).reshape(shape)


def not_aligned(size):
    return f"Buffer not aligned: its items must lie at multiples of {size} bytes (copy the array)"


# ---------------------------------------------------------------------------------------------
# buffer views


def buffer_cases():
    """(bad value, exception, exact message or None) for a 1-D C-contiguous int32 parameter."""
    int64 = "Buffer dtype mismatch, expected 'int' but got 'long'"
    return [
        (np.zeros((2, 2), np.int32), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
        (np.zeros((1, 2, 2), np.int32), ValueError, "Buffer has wrong number of dimensions (expected 1, got 3)"),
        (np.zeros((), np.int32), ValueError, "Buffer has wrong number of dimensions (expected 1, got 0)"),
        (np.zeros(3, np.int64), ValueError, int64),
        (np.zeros(3, np.uint32), ValueError, "Buffer dtype mismatch, expected 'int' but got 'unsigned int'"),
        (np.zeros(3, np.int16), ValueError, "Buffer dtype mismatch, expected 'int' but got 'short'"),
        (np.zeros(3, np.float32), ValueError, "Buffer dtype mismatch, expected 'int' but got 'float'"),
        (np.zeros(3, np.float64), ValueError, "Buffer dtype mismatch, expected 'int' but got 'double'"),
        (array.array("l", [0, 1]), ValueError, int64),
        (bytearray(8), ValueError, "Buffer dtype mismatch, expected 'int' but got 'unsigned char'"),
        # dimensions are checked before the element type
        (np.zeros((2, 2), np.int64), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
        # non-native byte order: a ValueError naming the problem
        (np.zeros(3, ">i4"), ValueError, None),
        # a load of a misaligned item is undefined (a vector load of one faults)
        (misaligned(3, np.int32), ValueError, not_aligned(4)),
        # NumPy's own refusals of the writable, C-contiguous request
        (ro(np.zeros(3, np.int32)), ValueError, None),
        (np.zeros(6, np.int32)[::2], ValueError, None),
        (np.zeros(6, np.int32)[::-1], ValueError, None),
        # not a buffer exporter at all
        ([0, 1, 1], TypeError, None),
        ("abc", TypeError, None),
        (3, TypeError, None),
    ]


def check_refusal(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message
    return info


@pytest.mark.parametrize("value, exc, message", buffer_cases())
def test_int32_vector_parameters_refuse_unsuitable_buffers(value, exc, message, docs):
    calls = [
        lambda: vb.compute_cluster_sizes(value, 3),
        lambda: vb.compute_cluster_sizes(nclusters=3, assignment=value),
        lambda: vb.merge_shards(value, 3, 1.0),
        lambda: vb.recompute_centroids(docs, value, 3),
    ]
    for call in calls:
        check_refusal(call, exc, message)


def test_read_only_and_strided_refusals_come_from_the_buffer_request_not_from_later_checks():
    # the read-only request fails before the dimension and element-type checks
    info = check_refusal(lambda: vb.compute_cluster_sizes(ro(np.zeros((2, 2), np.int64)), 3), ValueError, None)
    assert not str(info.value).startswith("Buffer")
    info = check_refusal(lambda: vb.compute_cluster_sizes(np.zeros(6, np.int64)[::2], 3), ValueError, None)
    assert "dtype" not in str(info.value)


@pytest.mark.parametrize(
    "value, message",
    [
        (np.zeros(4), "Buffer has wrong number of dimensions (expected 2, got 1)"),
        (np.zeros((1, 2, 4)), "Buffer has wrong number of dimensions (expected 2, got 3)"),
        (np.zeros((2, 4), np.int64), "Buffer dtype mismatch, expected 'double' but got 'long'"),
        (np.zeros((2, 4), np.float32), "Buffer dtype mismatch, expected 'double' but got 'float'"),
        (np.zeros((2, 4), np.int32), "Buffer dtype mismatch, expected 'double' but got 'int'"),
        (np.asfortranarray(np.zeros((2, 4))), None),
        (np.zeros((2, 8))[:, ::2], None),
        (np.zeros((4, 4))[::2], None),
        (ro(np.zeros((2, 4))), None),
        (misaligned((2, 4), np.float64), not_aligned(8)),
    ],
)
def test_centroid_matrix_refuses_unsuitable_buffers(value, message, docs, background):
    check_refusal(lambda: vb.assign_documents_to_clusters(docs, value, background, vb.Kld()), ValueError, message)


@pytest.mark.parametrize(
    "value, message",
    [
        (np.zeros((1, 4)), "Buffer has wrong number of dimensions (expected 1, got 2)"),
        (np.zeros(4, np.float32), "Buffer dtype mismatch, expected 'double' but got 'float'"),
        (np.zeros(4, np.int64), "Buffer dtype mismatch, expected 'double' but got 'long'"),
        (np.zeros(8)[::2], None),
        (ro(np.zeros(4)), None),
        (misaligned(4, np.float64), not_aligned(8)),
    ],
)
def test_background_model_refuses_unsuitable_buffers(value, message, docs, centroids):
    check_refusal(lambda: vb.assign_documents_to_clusters(docs, centroids, value, vb.Kld()), ValueError, message)


def test_other_buffer_exporters_are_accepted():
    a = np.array([2, 0, 2, 2], dtype=np.int32)
    expected = [1, 0, 3]
    assert vb.compute_cluster_sizes(memoryview(a), 3).tolist() == expected
    assert vb.compute_cluster_sizes(array.array("i", [2, 0, 2, 2]), 3).tolist() == expected


def test_empty_buffers_are_accepted_whatever_their_layout(docs, background):
    empty = np.zeros(8, np.int32)[3:3:2]
    assert empty.size == 0
    assert vb.compute_cluster_sizes(empty, 2).tolist() == [0, 0]
    no_clusters = np.zeros((3, 8))[:0, ::2]
    assert no_clusters.shape == (0, 4)
    assignments, similarities = vb.assign_documents_to_clusters(docs, no_clusters, background, vb.Kld())
    assert assignments.tolist() == [-1, -1, -1]
    assert similarities.tolist() == [-np.inf] * 3


def test_strided_views_honour_their_step():
    from types import SimpleNamespace

    indptr = np.array([0, 2, 3, 5], np.int32)
    indices = np.array([0, 2, 1, 0, 3], np.int32)
    data = np.array([1.0, 2.0, 4.0, 3.0, 1.0])

    def spread(a, fill):
        out = np.full(2 * len(a), fill, dtype=a.dtype)
        out[::2] = a
        return out[::2]

    reversed_indices = indices[::-1].copy()[::-1]
    fake = SimpleNamespace(
        shape=(3, 4), dtype=np.dtype(np.float64),
        indptr=spread(indptr, 99), indices=reversed_indices, data=spread(data, np.nan),
    )
    assert not fake.indptr.flags.c_contiguous and fake.indices.strides[0] < 0
    got = vb.recompute_centroids(fake, np.array([0, 1, 0], np.int32), 2)
    np.testing.assert_array_equal(got, [[2.0, 0.0, 1.0, 0.5], [0.0, 4.0, 0.0, 0.0]])


@pytest.mark.parametrize("where", ["start", "step"])
def test_strided_views_refuse_misaligned_items(where):
    from types import SimpleNamespace

    data = np.array([1.0, 2.0, 4.0, 3.0, 1.0])
    if where == "start":
        data = misaligned(5, np.float64)
        data[:] = [1.0, 2.0, 4.0, 3.0, 1.0]
    else:   # each item 12 bytes after the last: every other one is misaligned
        raw = np.zeros(8 * 8)
        data = np.lib.stride_tricks.as_strided(raw, shape=(5,), strides=(12,))
    fake = SimpleNamespace(shape=(3, 4), dtype=np.dtype(np.float64), indptr=np.array([0, 2, 3, 5], np.int32),
                           indices=np.array([0, 2, 1, 0, 3], np.int32), data=data)
    check_refusal(lambda: vb.recompute_centroids(fake, np.array([0, 1, 0], np.int32), 2), ValueError,
                  not_aligned(8))


# ---------------------------------------------------------------------------------------------
# order of conversions, None tests and the class test


class NotAMetric:
    pass


def order_cases():
    i64 = np.zeros(3, np.int64)
    dtype_int = "Buffer dtype mismatch, expected 'int' but got 'long'"
    dtype_double = "Buffer dtype mismatch, expected 'double' but got 'long'"
    no_int = "an integer is required"
    cent_none = "Argument 'centroids' must not be None"
    back_none = "Argument 'background_model' must not be None"
    good_c = np.full((2, 4), 0.25)
    good_b = np.full(4, 0.25)
    return [
        # compute_cluster_sizes: buffer, then nclusters, then the None test
        (vb.compute_cluster_sizes, (i64, "x"), ValueError, dtype_int),
        (vb.compute_cluster_sizes, (None, "x"), TypeError, no_int),
        (vb.compute_cluster_sizes, (None, 2**31), OverflowError, "value too large to convert to int"),
        (vb.compute_cluster_sizes, (None, 3), TypeError, "Argument 'assignment' must not be None"),
        # merge_shards: buffer, nshards, avg_shard_size, then the None test
        (vb.merge_shards, (i64, "x", "y"), ValueError, dtype_int),
        (vb.merge_shards, (None, "x", "y"), TypeError, no_int),
        (vb.merge_shards, (None, 2, 1.0), TypeError, "Argument 'assignment' must not be None"),
        # recompute_centroids: the buffer, nclusters, the None test, and only then docs is read
        (vb.recompute_centroids, (object(), i64, "x"), ValueError, dtype_int),
        (vb.recompute_centroids, (object(), None, "x"), TypeError, no_int),
        (vb.recompute_centroids, (object(), None, 2), TypeError, "Argument 'assignments' must not be None"),
        # fill_empty_clusters converts nclusters before it reads anything
        (vb.fill_empty_clusters, (None, None, "x"), TypeError, no_int),
        (vb.fill_empty_clusters, (None, None, 2**31), OverflowError, "value too large to convert to int"),
        # assign_documents_to_clusters: both buffers, both None tests, then the metric class
        (vb.assign_documents_to_clusters, (object(), np.zeros(4), None, None), ValueError,
         "Buffer has wrong number of dimensions (expected 2, got 1)"),
        (vb.assign_documents_to_clusters, (object(), None, i64, None), ValueError, dtype_double),
        (vb.assign_documents_to_clusters, (object(), None, None, None), TypeError, cent_none),
        (vb.assign_documents_to_clusters, (object(), None, good_b, "x"), TypeError, cent_none),
        (vb.assign_documents_to_clusters, (object(), good_c, None, "x"), TypeError, back_none),
        (vb.assign_documents_to_clusters, (object(), good_c, good_b, None), TypeError,
         "Argument 'metric' has incorrect type (expected tessaline.vorbeck.Metric, got NoneType)"),
    ]


@pytest.mark.parametrize("func, args, exc, message", order_cases())
def test_first_failing_conversion_is_reported(func, args, exc, message):
    with pytest.raises(exc) as info:
        func(*args)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "metric, type_name",
    [(None, "NoneType"), (1, "int"), ("kld", "str"), (vb.Kld, "type"), (NotAMetric(), "NotAMetric"),
     (np.float64(1.0), "numpy.float64")],
)
def test_metric_must_be_a_metric_instance(metric, type_name, docs, centroids, background):
    msg = f"Argument 'metric' has incorrect type (expected tessaline.vorbeck.Metric, got {type_name})"
    with pytest.raises(TypeError, match=exact(msg)):
        vb.assign_documents_to_clusters(docs, centroids, background, metric)


class MetricSub(vb.Metric):
    pass


@pytest.mark.parametrize(
    "make", [vb.Metric, vb.Kld, lambda: vb.Qkld(np.ones(4)), MetricSub], ids=["Metric", "Kld", "Qkld", "sub"]
)
def test_metric_instances_and_python_subclasses_are_accepted(make, docs, centroids, background):
    assignments, similarities = vb.assign_documents_to_clusters(docs, centroids, background, make())
    assert assignments.dtype == np.int32 and similarities.dtype == np.float64
    assert len(assignments) == len(similarities) == 3


def test_failed_conversion_writes_nothing():
    a = np.array([0, 0, 0], np.int32)
    s = np.array([0.3, 0.3, 0.3])
    for bad in ("x", 2**31, None):
        with pytest.raises((TypeError, OverflowError)):
            vb.fill_empty_clusters(a, s, bad)
    assert a.tolist() == [0, 0, 0] and s.tolist() == [0.3, 0.3, 0.3]
