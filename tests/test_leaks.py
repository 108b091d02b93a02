"""Reference and memory leaks: every function and method of tessaline.vorbeck, on its success path and on its error
paths, called many times over the same inputs; the reference counts of the inputs and the memory the interpreter
traces stay where they were after a warm-up, and so does the process's resident memory over the whole table."""

import copy
import gc
import os
import sys
import tracemalloc

import numpy as np
import pytest
import scipy.sparse as sp
from threadpoolctl import threadpool_limits

from tessaline import _direct
from tessaline import vorbeck as vb

CALLS = 1000  # per measured round; a leak of one small object a call (16 bytes or more) shows as 16 kB
ALLOWED_GROWTH = 8192  # bytes of traced memory per round: free lists and caches settling


def _docs():
    m = sp.csr_matrix(np.array([[0.5, 0, 0.5, 0], [0, 1.0, 0, 0], [0.2, 0, 0, 0.8]]))
    m.indptr = m.indptr.astype(np.int32)
    m.indices = m.indices.astype(np.int32)
    return m


def _counts():
    m = sp.csr_matrix(np.array([[1, 0, 2, 0], [0, 3, 0, 0], [4, 0, 0, 1]], dtype=np.int64))
    m.indptr = m.indptr.astype(np.int32)
    m.indices = m.indices.astype(np.int32)
    return m


class Docs:
    """A matrix-like object whose attributes can be spoilt one at a time."""

    def __init__(self, base, **changes):
        self.shape, self.dtype = base.shape, base.dtype
        self.indptr, self.indices, self.data = base.indptr, base.indices, base.data
        self.__dict__.update(changes)


class FakeNp:
    """numpy with some functions replaced."""

    def __init__(self, **replaced):
        self.replaced = replaced

    def __getattr__(self, name):
        return self.replaced.get(name) or getattr(np, name)


def _raise(*args, **kwargs):
    raise RuntimeError("rebound function fails")


C = np.array([[0.4, 0.1, 0.3, 0.2], [0.1, 0.6, 0.1, 0.2]])
BG = np.array([0.3, 0.3, 0.2, 0.2])
W = np.array([1.0, 2.0, 0.5, 0.0])


def cases():
    """(id, make) where make() returns (call, watched objects, exception type or None, module globals to rebind)."""
    d, k, q = _docs(), vb.Kld(), vb.Qkld(W)
    counts = _counts()
    labels = np.array([0, 1, 1], np.int32)
    moved = np.array([0, 1, 1, 1], np.int32)  # fill_empty_clusters's own: it moves documents
    sims = np.array([0.5, 0.2, 0.1, 0.3])
    shards = np.array([0, 1, 1, 2, 2, 2, 3], np.int32)
    unweighted = vb.Qkld.__new__(vb.Qkld)
    overlap = np.zeros(64, np.uint8)
    a_over, s_over = overlap[:32].view(np.int32), overlap.view(np.float64)
    a_over[:] = [0, 0, 0, 0, 1, 1, 1, 1]
    bad_indptr = Docs(d, indptr=np.array([0, 2, 1, 4], np.int32))
    bad_indices = Docs(d, indices=np.array([0, 2, 9, 0, 3], np.int32))
    read_only = C.copy()
    read_only.flags.writeable = False
    assign = vb.assign_documents_to_clusters
    table = {
        # assign_documents_to_clusters, both modules
        "assign-kld": (lambda: assign(d, C, BG, k), [d, C, BG, k], None, {}),
        "assign-qkld": (lambda: assign(d, C, BG, q), [d, C, BG, q, W], None, {}),
        "assign-metric": (lambda: assign(d, C, BG, vb.Metric()), [d, C, BG], None, {}),
        "assign-direct": (lambda: _direct.assign_documents_to_clusters(d, C, BG, q), [d, C, BG, q], None, {}),
        "assign-keywords": (lambda: assign(metric=k, docs=d, background_model=BG, centroids=C), [d, C, BG, k], None,
                            {}),
        "assign-count": (lambda: assign(d, C, BG), [d, C, BG], TypeError, {}),
        "assign-unexpected-keyword": (lambda: assign(d, C, BG, k, bogus=1), [d, C, BG, k], TypeError, {}),
        "assign-not-metric": (lambda: assign(d, C, BG, object()), [d, C, BG], TypeError, {}),
        "assign-none": (lambda: assign(d, None, BG, k), [d, BG, k], TypeError, {}),
        "assign-dtype": (lambda: assign(d, C.astype(np.float32), BG, k), [d, BG, k], ValueError, {}),
        "assign-read-only": (lambda: assign(d, read_only, BG, k), [d, read_only, BG, k], ValueError, {}),
        "assign-indptr": (lambda: assign(bad_indptr, C, BG, k), [bad_indptr, C, BG, k], ValueError, {}),
        "assign-indices": (lambda: assign(bad_indices, C, BG, k), [bad_indices, C, BG, k], IndexError, {}),
        "assign-shape-assertion": (lambda: assign(d, C[:, :3].copy(), BG, k), [d, BG, k], AssertionError, {}),
        "assign-no-weights": (lambda: assign(d, C, BG, unweighted), [d, C, BG, unweighted], ValueError, {}),
        "assign-missing-attribute": (lambda: assign(object(), C, BG, k), [C, BG, k], AttributeError, {}),
        "assign-np-raises": (lambda: assign(d, C, BG, k), [d, C, BG, k], RuntimeError, {"np": FakeNp(full=_raise)}),
        "assign-result-aliases": (lambda: assign(d, C, BG, k), [d, C, BG, k], ValueError,
                                  {"np": FakeNp(empty=lambda *a, **kw: C.reshape(-1).view(np.int32))}),
        # fill_empty_clusters
        "fill": (lambda: vb.fill_empty_clusters(moved, sims, 3), [moved, sims], None, {}),
        "fill-labels": (lambda: vb.fill_empty_clusters(moved, sims, 1), [moved, sims], IndexError, {}),
        "fill-overlap": (lambda: vb.fill_empty_clusters(a_over, s_over, 5), [a_over, s_over], ValueError, {}),
        "fill-conversion": (lambda: vb.fill_empty_clusters(moved, sims, "3"), [moved, sims], TypeError, {}),
        "fill-lengths": (lambda: vb.fill_empty_clusters(moved, sims[:2], 3), [moved, sims], AssertionError, {}),
        "fill-sizes-raise": (lambda: vb.fill_empty_clusters(moved, sims, 3), [moved, sims], RuntimeError,
                             {"compute_cluster_sizes": _raise}),
        "fill-sizes-short": (lambda: vb.fill_empty_clusters(moved, sims, 3), [moved, sims], ValueError,
                             {"compute_cluster_sizes": lambda v, n: np.zeros(1, np.int32)}),
        # recompute_centroids
        "centroids": (lambda: vb.recompute_centroids(d, labels, 2), [d, labels], None, {}),
        "centroids-labels": (lambda: vb.recompute_centroids(d, labels, 1), [d, labels], IndexError, {}),
        "centroids-indices": (lambda: vb.recompute_centroids(bad_indices, labels, 2), [bad_indices, labels],
                              IndexError, {}),
        "centroids-dtype": (lambda: vb.recompute_centroids(d, labels.astype(np.int64), 2), [d], ValueError, {}),
        "centroids-np-raises": (lambda: vb.recompute_centroids(d, labels, 2), [d, labels], RuntimeError,
                                {"np": FakeNp(zeros=_raise)}),
        # normalize_documents
        "normalize": (lambda: vb.normalize_documents(counts), [counts, counts.indices, counts.indptr], None, {}),
        "normalize-indptr": (lambda: vb.normalize_documents(Docs(counts, indptr=np.array([0, 3, 2, 5], np.int32))),
                             [counts], ValueError, {}),
        "normalize-csr-raises": (lambda: vb.normalize_documents(counts), [counts], RuntimeError,
                                 {"csr_matrix": _raise}),
        "normalize-data-dtype": (lambda: vb.normalize_documents(d), [d], ValueError, {}),
        # compute_cluster_sizes
        "sizes": (lambda: vb.compute_cluster_sizes(labels, 3), [labels], None, {}),
        "sizes-labels": (lambda: vb.compute_cluster_sizes(labels, 1), [labels], IndexError, {}),
        "sizes-overflow": (lambda: vb.compute_cluster_sizes(labels, 2**31), [labels], OverflowError, {}),
        "sizes-not-buffer": (lambda: vb.compute_cluster_sizes([0, 1], 2), [], TypeError, {}),
        # merge_shards
        "merge": (lambda: vb.merge_shards(shards, 4, 3.0), [shards], None, {}),
        "merge-labels": (lambda: vb.merge_shards(shards, 2, 3.0), [shards], IndexError, {}),
        "merge-float": (lambda: vb.merge_shards(shards, 4, "x"), [shards], TypeError, {}),
        "merge-argsort-raises": (lambda: vb.merge_shards(shards, 4, 3.0), [shards], RuntimeError,
                                 {"np": FakeNp(argsort=_raise)}),
        "merge-result-aliases": (lambda: vb.merge_shards(shards, 4, 3.0), [shards], ValueError,
                                 {"np": FakeNp(empty_like=lambda *a, **kw: shards)}),
        # the metric classes
        "Metric": (lambda: vb.Metric(1, x=2), [], None, {}),
        "Kld": (lambda: vb.Kld(0.2, l_smoothing=0.3), [], None, {}),
        "Kld-conversion": (lambda: vb.Kld("x"), [], TypeError, {}),
        "Kld-keyword": (lambda: vb.Kld(bogus=1), [], TypeError, {}),
        "Qkld": (lambda: vb.Qkld(W, 0.1, 0.2, 0.3), [W], None, {}),
        "Qkld-none": (lambda: vb.Qkld(None), [], TypeError, {}),
        "Qkld-dtype": (lambda: vb.Qkld(labels), [labels], ValueError, {}),
        "Qkld-reinit": (lambda: q.__init__(W, 0.1), [q, W], None, {}),
        "Kld-compute": (lambda: k.compute(1, 0.5, 0.2, 0.1), [k], None, {}),
        "Qkld-compute": (lambda: q.compute(1, 0.5, 0.2, 0.1), [q], None, {}),
        "Qkld-compute-term": (lambda: q.compute(9, 0.5, 0.2, 0.1), [q], IndexError, {}),
        "Qkld-compute-no-weights": (lambda: unweighted.compute(0, 0.5, 0.2, 0.1), [unweighted], ValueError, {}),
        "compute-count": (lambda: k.compute(1, 0.5), [k], TypeError, {}),
        "Kld-reduce": (lambda: k.__reduce__(), [k], None, {}),
        "Qkld-reduce": (lambda: q.__reduce__(), [q, W], None, {}),
        "Qkld-reduce-no-weights": (lambda: unweighted.__reduce__(), [unweighted], ValueError, {}),
        "Kld-setstate": (lambda: k.__setstate__((0.1, 0.1)), [k], None, {}),
        "Kld-setstate-short": (lambda: k.__setstate__((0.1,)), [k], Exception, {}),
        "Qkld-setstate": (lambda: q.__setstate__((0.0, 0.1, 0.1, W)), [q, W], None, {}),
        "Qkld-setstate-dtype": (lambda: q.__setstate__((0.0, 0.1, 0.1, labels)), [q, labels], ValueError, {}),
        "Kld-copy": (lambda: copy.copy(k), [k], None, {}),
        "Qkld-copy": (lambda: copy.copy(q), [q, W], None, {}),
        "unpickle-Kld": (lambda: vb.__pyx_unpickle_Kld(vb.Kld, 0xD46FBBC, (0.1, 0.2)), [], None, {}),
        "unpickle-checksum": (lambda: vb.__pyx_unpickle_Kld(vb.Kld, 1, (0.1, 0.2)), [], Exception, {}),
        "unpickle-Qkld": (lambda: vb.__pyx_unpickle_Qkld(vb.Qkld, 0x3D9EEFC, (0.0, 0.1, 0.1, W)), [W], None, {}),
        "unpickle-Metric": (lambda: vb.__pyx_unpickle_Metric(vb.Metric, 0xE3B0C44, None), [], None, {}),
        "bufferview": (lambda: (lambda v: (len(v), v[0], np.frombuffer(v, np.float64)))(q.__reduce__()[1][2][3]),
                       [q, W], None, {}),
    }
    return table


CASES = cases()


@pytest.fixture(autouse=True)
def few_threads():
    # Thousands of tiny parallel loops: a full team of spinning threads would only wait on a busy machine.
    with threadpool_limits(limits=2, user_api="openmp"):
        yield


def _run(call, error, n):
    for _ in range(n):
        if error is None:
            call()
        else:
            try:
                call()
            except error:
                pass
            else:
                raise AssertionError("no error")


@pytest.mark.parametrize("name", sorted(CASES))
def test_repeated_calls_do_not_leak(name, monkeypatch):
    call, watched, error, rebound = CASES[name]
    for global_name, value in rebound.items():
        monkeypatch.setattr(vb, global_name, value)
    watched = watched + [vb.np, vb.DTYPE, vb.csr_matrix, vb.compute_cluster_sizes]
    _run(call, error, 50)  # caches, free lists and the first exception's traceback objects settle
    gc.collect()
    refs = [sys.getrefcount(obj) for obj in watched]
    # A leak grows the traced memory in every round; free lists and caches stop growing once full
    # (later under the sanitizer build, whose objects come from malloc), so one flat round passes.
    growth = []
    tracemalloc.start(1)
    try:
        _run(call, error, CALLS)
        last = _traced_here()
        while len(growth) < 4 and (not growth or growth[-1] >= ALLOWED_GROWTH):
            _run(call, error, CALLS)
            now = _traced_here()
            growth.append(now - last)
            last = now
    finally:
        tracemalloc.stop()
    assert [sys.getrefcount(obj) for obj in watched] == refs
    assert growth[-1] < ALLOWED_GROWTH, f"traced memory grew by {growth} bytes in rounds of {CALLS} calls"


def _traced_here():
    gc.collect()  # objects of the last calls that wait for the collector are no leak
    # What the module allocates is traced at the Python line that called it, here; allocations that
    # Python code of NumPy or SciPy keeps (np.iinfo's cache grows in csr_matrix) are theirs.
    snapshot = tracemalloc.take_snapshot().filter_traces([tracemalloc.Filter(True, __file__)])
    return sum(stat.size for stat in snapshot.statistics("filename"))


def _resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(bool(os.environ.get("TESSALINE_SANITIZED")),
                    reason="the sanitizer keeps freed memory in quarantine")
@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
def test_resident_memory_does_not_grow_over_the_table(monkeypatch):
    # Native allocations (the fast core's scratch, the index validation's chunks) are not traced by
    # tracemalloc: a leak there shows in the resident memory.
    def everything(n):
        for name in sorted(CASES):
            call, _, error, rebound = CASES[name]
            with monkeypatch.context() as m:
                for global_name, value in rebound.items():
                    m.setattr(vb, global_name, value)
                _run(call, error, n)

    everything(100)
    before = _resident_bytes()
    everything(500)
    growth = _resident_bytes() - before
    assert growth < 4 << 20, f"resident memory grew by {growth} bytes over {500 * len(CASES)} calls"
