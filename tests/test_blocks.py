"""Tests of the block-sum kernel of tessaline._blocks: running sums over row blocks give the means of
recompute_centroids bit for bit (any block split, any thread count), and bad input is refused before the loop."""

import numpy as np
import pytest
from threadpoolctl import threadpool_limits

import reference as ref
from tessaline import _blocks, vorbeck

ADD = _blocks.add_block_sums


def _block(docs, lo, hi, rebase=True):
    """Rows lo .. hi-1 of docs: with rebased offsets and their own entry arrays, or as a window on the whole arrays."""
    if not rebase:
        return ref.Docs((hi - lo, docs.shape[1]), docs.indptr[lo:hi + 1].copy(), docs.indices, docs.data)
    a, z = int(docs.indptr[lo]), int(docs.indptr[hi])
    return ref.Docs((hi - lo, docs.shape[1]), docs.indptr[lo:hi + 1] - docs.indptr[lo], docs.indices[a:z].copy(),
                    docs.data[a:z].copy())


def _blockwise(docs, labels, k, rows_per_block, rebase=True):
    sums = np.zeros((k, docs.shape[1]))
    counts = np.zeros(k, np.int64)
    n = docs.shape[0]
    for lo in range(0, max(n, 1), rows_per_block):
        hi = min(lo + rows_per_block, n)
        assert ADD(_block(docs, lo, hi, rebase), labels[lo:hi], sums, counts) is None
    return sums, counts


@pytest.fixture(scope="module")
def case():
    """Long rows whose sums depend on the order of the additions, and clusters of very different sizes (one empty)."""
    rng = np.random.default_rng(3)
    docs = ref.order_sensitive_docs(rng, 400, 30)
    labels = rng.choice([0, 1, 2, 4, 5, 6], 400, p=[0.5, 0.2, 0.1, 0.1, 0.05, 0.05]).astype(np.int32)
    return docs, labels, 7


@pytest.mark.parametrize("rows_per_block", [1, 3, 64, 400, 1000])
@pytest.mark.parametrize("rebase", [True, False])
def test_blocks_give_the_means_of_one_matrix(case, rows_per_block, rebase):
    docs, labels, k = case
    expected = vorbeck.recompute_centroids(docs, labels, k)
    sums, counts = _blockwise(docs, labels, k, rows_per_block, rebase)
    np.testing.assert_array_equal(counts, np.bincount(labels, minlength=k))
    with np.errstate(invalid="ignore"):
        ref.assert_same(sums / counts[:, None], expected)
    assert counts[3] == 0 and not sums[3].any()


@pytest.mark.parametrize("rows_per_block", [1500, 3000])
def test_thread_count_changes_nothing(rows_per_block):
    # blocks large enough (over 2**15 stored entries) for the kernel to split its clusters over a team
    rng = np.random.default_rng(5)
    docs = ref.order_sensitive_docs(rng, 3000, 40)
    k = 11
    labels = rng.integers(0, k, 3000).astype(np.int32)
    assert docs.indptr[1500] > 2**15
    results = []
    for n_threads in (1, 8):
        with threadpool_limits(n_threads, user_api="openmp"):
            results.append(_blockwise(docs, labels, k, rows_per_block))
    ref.assert_same(results[0][0], results[1][0])
    ref.assert_same(results[0][1], results[1][1])
    with np.errstate(invalid="ignore"):
        ref.assert_same(results[0][0] / results[0][1][:, None], vorbeck.recompute_centroids(docs, labels, k))


def test_sums_continue_from_what_they_hold_and_strided_arrays_are_read_through_their_step(case):
    docs, labels, k = case
    start = np.random.default_rng(1).random((k, docs.shape[1]))
    sums, counts = start.copy(), np.arange(k, dtype=np.int64)
    ADD(ref.strided_docs(docs, -2), labels, sums, counts)
    plain_sums, plain_counts = _blockwise(docs, labels, k, 400)
    np.testing.assert_array_equal(counts, plain_counts + np.arange(k))
    # each element is start + (the sum the kernel forms from zero), added in storage order from the start value
    expected = start.copy()
    for doc in range(docs.shape[0]):
        for e in range(docs.indptr[doc], docs.indptr[doc + 1]):
            expected[labels[doc], docs.indices[e]] += docs.data[e]
    ref.assert_same(sums, expected)


def test_empty_inputs_leave_the_sums_alone():
    sums, counts = np.ones((2, 3)), np.ones(2, np.int64)
    docs = ref.Docs((0, 3), np.zeros(1, np.int32), np.zeros(0, np.int32), np.zeros(0))
    ADD(docs, np.zeros(0, np.int32), sums, counts)
    assert sums.tolist() == [[1.0] * 3] * 2 and counts.tolist() == [1, 1]
    ADD(ref.Docs((1, 3), np.array([0, 1], np.int32), np.array([2], np.int32), np.array([0.5])),
        np.zeros(1, np.int32), sums, counts)
    assert sums.tolist() == [[1.0, 1.0, 1.5], [1.0] * 3] and counts.tolist() == [2, 1]


def _args():
    docs = ref.Docs((3, 4), np.array([0, 2, 3, 5], np.int32), np.array([0, 2, 1, 0, 3], np.int32),
                    np.array([1.0, 2.0, 4.0, 3.0, 1.0]))
    return dict(docs=docs, assignments=np.array([0, 1, 0], np.int32), sums=np.zeros((2, 4)),
                counts=np.zeros(2, np.int64))


def _bad_index(a):
    a["docs"].indices[3] = 4


def _negative_index(a):
    a["docs"].indices[0] = -1


def _bad_indptr(a):
    a["docs"].indptr[3] = 9


def _label_high(a):
    a["assignments"][2] = 2


def _label_negative(a):
    a["assignments"][1] = -1


def _short_labels(a):
    a["assignments"] = a["assignments"][:2].copy()


def _sums_columns(a):
    a["sums"] = np.zeros((2, 5))


def _counts_length(a):
    a["counts"] = np.zeros(3, np.int64)


def _counts_in_sums(a):
    a["counts"] = a["sums"].reshape(-1)[:2].view(np.int64)


def _sums_on_data(a):
    data = np.zeros(8)
    data[:5] = a["docs"].data
    a["docs"].data = data
    a["sums"] = data.reshape(2, 4)


def _counts_on_labels(a):
    labels = np.zeros(4, np.int32)
    a["assignments"] = labels[:3]
    a["counts"] = labels[2:].view(np.int64)[:1]
    a["sums"] = np.zeros((1, 4))


def _int32_counts(a):
    a["counts"] = np.zeros(2, np.int32)


def _float32_sums(a):
    a["sums"] = np.zeros((2, 4), np.float32)


def _fortran_sums(a):
    a["sums"] = np.zeros((4, 2)).T


def _readonly_sums(a):
    a["sums"].flags.writeable = False


def _none_counts(a):
    a["counts"] = None


def _int64_labels(a):
    a["assignments"] = a["assignments"].astype(np.int64)


@pytest.mark.parametrize("change, error, message", [
    (_bad_index, IndexError, r"docs.indices\[3\] = 4 is outside 0 .. 3"),
    (_negative_index, IndexError, r"docs.indices\[0\] = -1"),
    (_bad_indptr, ValueError, r"docs.indptr\[3\] = 9 points past the end"),
    (_label_high, IndexError, r"assignments\[2\] = 2 is outside 0 .. 1"),
    (_label_negative, IndexError, r"assignments\[1\] = -1"),
    (_short_labels, ValueError, "assignments has 2 elements but docs has 3 rows"),
    (_sums_columns, ValueError, "sums has 5 columns but docs has 4 terms"),
    (_counts_length, ValueError, r"counts has 3 elements but sums has 2 rows"),
    (_counts_in_sums, ValueError, "sums shares memory with counts"),
    (_sums_on_data, ValueError, "sums shares memory with docs.data"),
    (_counts_on_labels, ValueError, "counts shares memory with assignments"),
    (_int32_counts, ValueError, "Buffer dtype mismatch, expected 'long'"),
    (_float32_sums, ValueError, "Buffer dtype mismatch, expected 'double'"),
    (_fortran_sums, ValueError, "not C.contiguous"),
    (_readonly_sums, ValueError, "read-only|not writable"),
    (_none_counts, TypeError, "counts"),
    (_int64_labels, ValueError, "Buffer dtype mismatch, expected 'int'"),
], ids=lambda v: v.__name__ if callable(v) else None)
def test_bad_input_is_refused_before_anything_is_added(change, error, message):
    a = _args()
    change(a)
    sums_before = None if a["sums"] is None else a["sums"].copy()
    with pytest.raises(error, match=message):
        ADD(**a)
    if sums_before is not None and not np.shares_memory(a["sums"], a["docs"].data):
        ref.assert_same(a["sums"], sums_before)


# ---- sums kept sparse ---------------------------------------------------------------------

def _sparse_blockwise(docs, labels, k, rows_per_block, scale=None):
    """The sparse running sums of docs fed in blocks of rows_per_block rows: (indptr, indices, sums, raw)."""
    indptr, indices, sums = np.zeros(k + 1, np.int64), np.zeros(0, np.int32), np.zeros(0)
    raw = None if scale is None else np.zeros(0)
    n = docs.shape[0]
    for lo in range(0, max(n, 1), rows_per_block):
        hi = min(lo + rows_per_block, n)
        block, part = _block(docs, lo, hi), labels[lo:hi]
        lengths = np.empty(k, np.int64)
        _blocks.sparse_sum_lengths(block, part, indptr, indices, lengths)
        out = np.zeros(k + 1, np.int64)
        np.cumsum(lengths, out=out[1:])
        new = (np.empty(out[-1], np.int32), np.empty(out[-1]), None if raw is None else np.empty(out[-1]))
        _blocks.add_sparse_sums(block, part, None if scale is None else scale[lo:hi], indptr, indices, sums, raw,
                                out, *new)
        indptr, (indices, sums, raw) = out, new
    return indptr, indices, sums, raw


def _dense(indptr, indices, values, shape):
    out = np.zeros(shape)
    for c in range(shape[0]):
        cols = indices[indptr[c]:indptr[c + 1]]
        assert np.all(np.diff(cols) > 0)   # sorted, distinct
        out[c, cols] = values[indptr[c]:indptr[c + 1]]
    return out


@pytest.mark.parametrize("rows_per_block", [1, 7, 400])
@pytest.mark.parametrize("n_threads", [1, 8])
def test_sparse_sums_are_the_dense_running_sums(rows_per_block, n_threads):
    # rows assigned -1 are left out; big enough (over 2**15 entries) for a team to share the clusters
    rng = np.random.default_rng(7)
    docs = ref.order_sensitive_docs(rng, 1500, 40)
    k = 9
    labels = rng.integers(-1, k, docs.shape[0]).astype(np.int32)
    labels[labels == 4] = 5   # a cluster without documents
    scale = rng.integers(1, 50, docs.shape[0]).astype(np.float64)
    with threadpool_limits(n_threads, user_api="openmp"):
        indptr, indices, sums, raw = _sparse_blockwise(docs, labels, k, rows_per_block, scale)
    # each sum from 0.0, the documents in increasing order, entries in storage order; a column is
    # kept once a document of the cluster has it, whatever the sum comes to
    dense, dense_raw = np.zeros((k, docs.shape[1])), np.zeros((k, docs.shape[1]))
    present = np.zeros((k, docs.shape[1]), bool)
    for doc in np.flatnonzero(labels >= 0):
        for e in range(docs.indptr[doc], docs.indptr[doc + 1]):
            c, t = labels[doc], docs.indices[e]
            dense[c, t] += docs.data[e]
            dense_raw[c, t] += docs.data[e] * scale[doc]
            present[c, t] = True
    ref.assert_same(_dense(indptr, indices, sums, dense.shape), dense)
    ref.assert_same(_dense(indptr, indices, raw, dense.shape), dense_raw)
    assert indptr[5] == indptr[4]   # nothing stored for the empty cluster
    assert present.sum() == indices.size


def _sparse_args():
    a = _args()
    a.pop("sums"), a.pop("counts")
    k = 2
    return dict(a, scale=None, indptr=np.zeros(k + 1, np.int64), indices=np.zeros(0, np.int32), sums=np.zeros(0),
                raw=None, out_indptr=np.array([0, 3, 4], np.int64), out_indices=np.zeros(4, np.int32),
                out_sums=np.zeros(4), out_raw=None)


def _sparse_lengths_ok(a):
    lengths = np.empty(2, np.int64)
    _blocks.sparse_sum_lengths(a["docs"], a["assignments"], a["indptr"], a["indices"], lengths)
    return lengths


@pytest.mark.parametrize("change, error, message", [
    (lambda a: a.update(out_indptr=np.array([0, 2, 4], np.int64)), ValueError, "does not give each cluster"),
    (lambda a: a.update(out_indptr=np.array([0, 3, 5], np.int64)), ValueError, "out_indptr ends at 5"),
    (lambda a: a.update(indptr=np.array([0, 2, 1], np.int64)), ValueError, "indptr decreases"),
    (lambda a: a.update(indptr=np.array([0, 1, 1], np.int64), indices=np.array([9], np.int32), sums=np.ones(1)),
     IndexError, r"indices\[0\] is 9"),
    (lambda a: a.update(assignments=np.array([0, 2, 0], np.int32)), ValueError, r"assignments\[1\] is 2"),
    (lambda a: a.update(assignments=np.array([0, -2, 0], np.int32)), ValueError, r"assignments\[1\] is -2"),
    (lambda a: a.update(scale=np.ones(3)), TypeError, "given together"),
    (lambda a: a.update(scale=np.ones(2), raw=np.zeros(0), out_raw=np.zeros(4)), ValueError, "scale has 2"),
    (lambda a: a.update(out_sums=a["docs"].data[:4]), ValueError, "out_sums shares memory with docs.data"),
    (lambda a: a.update(indptr=np.zeros(0, np.int64)), ValueError, "at least one element"),
], ids=range(10))
def test_bad_sparse_sums_input_is_refused(change, error, message):
    a = _sparse_args()
    assert _sparse_lengths_ok(a).tolist() == [3, 1]
    change(a)
    with pytest.raises(error, match=message):
        _blocks.add_sparse_sums(**a)


# ---- term frequencies of int32 counts -----------------------------------------------------

@pytest.mark.parametrize("n_threads", [1, 8])
def test_frequencies_of_int32_counts_are_those_of_normalize_documents(n_threads):
    rng = np.random.default_rng(11)
    docs = ref.random_docs(rng, 3000, 50, counts=True, max_len=40)
    expected = vorbeck.normalize_documents(docs).data
    small = ref.Docs(docs.shape, docs.indptr, docs.indices, docs.data.astype(np.int32))
    out = np.full(docs.data.size, -1.0)
    with threadpool_limits(n_threads, user_api="openmp"):
        assert _blocks.frequencies(small, out) is None
    ref.assert_same(out, expected)   # empty rows' positions aside, NaN where a row sums to 0 as there


@pytest.mark.parametrize("change, error, message", [
    (lambda d, o: (ref.Docs(d.shape, d.indptr, d.indices, d.data.astype(np.int64)), o), ValueError, "dtype mismatch"),
    (lambda d, o: (d, o[:-1]), ValueError, "out has 4 elements but docs has 5 stored entries"),
    (lambda d, o: (ref.Docs(d.shape, np.array([0, 2, 9, 5], np.int32), d.indices, d.data), o), ValueError,
     r"docs.indptr decreases at position 3"),
    (lambda d, o: (d, np.zeros(5, np.float32)), ValueError, "dtype mismatch"),
], ids=["int64 counts", "short out", "bad indptr", "float32 out"])
def test_bad_frequencies_input_is_refused(change, error, message):
    docs = ref.Docs((3, 4), np.array([0, 2, 3, 5], np.int32), np.array([0, 2, 1, 0, 3], np.int32),
                    np.array([1, 2, 4, 3, 1], np.int32))
    docs, out = change(docs, np.zeros(5))
    with pytest.raises(error, match=message):
        _blocks.frequencies(docs, out)
