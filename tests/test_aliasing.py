"""Memory that a kernel writes and memory it reads must be separate: overlapping arguments, and arrays that a rebound
np or compute_cluster_sizes hands back as views of the inputs, are refused with ValueError before anything is
written; a label rewritten by Python code after it was checked is checked again. Each case crashed or corrupted the
caller's arrays before the checks existed, so each runs in a child interpreter."""

import textwrap

import pytest

PRELUDE = """
import numpy as np, scipy.sparse as sp
from tessaline import vorbeck as vb

def expect_shared(call, *watched, fragment):
    before = [w.copy() for w in watched]
    try:
        call()
    except ValueError as e:
        assert "shares memory" in str(e) and fragment in str(e), str(e)
    else:
        raise SystemExit("no error")
    for w, b in zip(watched, before):
        assert w.tobytes() == b.tobytes(), "a failed call changed an input"
    print("ok")
"""

CASES = {
    # The infinity written into the similarities lands on the assignments, and the scan indexes with it.
    "fill-overlapping-arguments": """
        buf = np.zeros(64, np.uint8); a = buf[:32].view(np.int32); s = buf.view(np.float64)
        a[:] = [0, 0, 0, 0, 1, 1, 1, 1]; s[4:] = [.5, .4, .3, .2]
        expect_shared(lambda: vb.fill_empty_clusters(a, s, 5), buf, fragment="similarities_np")
    """,
    "fill-sizes-alias-assignments": """
        vb.compute_cluster_sizes = lambda v, n: np.frombuffer(v, np.int32)
        a = np.array([0, 0, 1, 1, 1], np.int32); s = np.array([.5, .4, .3, .2, .1])
        expect_shared(lambda: vb.fill_empty_clusters(a, s, 3), a, s, fragment="compute_cluster_sizes")
    """,
    "assign-similarities-alias-indptr": """
        docs = sp.csr_matrix(np.array([[1.0, 0, 2.0]]))  # one document: indptr holds one float64
        real = np
        class FakeNp:
            def __getattr__(self, name): return getattr(real, name)
            def full(self, *args, **kwargs): return docs.indptr.view(np.float64)
        vb.np = FakeNp()
        c = np.full((2, 3), 1 / 3); bg = np.full(3, 1 / 3)
        expect_shared(lambda: vb.assign_documents_to_clusters(docs, c, bg, vb.Kld()), docs.indptr, docs.indices,
                      fragment="docs.indptr")
    """,
    "assign-assignments-alias-centroids": """
        docs = sp.csr_matrix(np.array([[1.0, 0, 2.0], [0, 3.0, 0]]))
        c = np.full((2, 3), 1 / 3); bg = np.full(3, 1 / 3)
        real = np
        class FakeNp:
            def __getattr__(self, name): return getattr(real, name)
            def empty(self, *args, **kwargs): return c.reshape(-1).view(np.int32)
        vb.np = FakeNp()
        expect_shared(lambda: vb.assign_documents_to_clusters(docs, c, bg, vb.Kld()), c, fragment="centroids")
    """,
    "centroids-sizes-alias-assignments": """
        docs = sp.csr_matrix(np.array([[1.0, 0, 2.0], [0, 3.0, 0], [1.0, 1.0, 1.0]]))
        labels = np.array([0, 1, 1], np.int32)
        real = np
        class FakeNp:
            def __getattr__(self, name): return getattr(real, name)
            def zeros(self, shape, dtype=None):
                return labels if dtype is real.int32 else real.zeros(shape, dtype)
        vb.np = FakeNp()
        expect_shared(lambda: vb.recompute_centroids(docs, labels, 2), labels, fragment="assignments")
    """,
    "normalize-data-alias-indptr": """
        counts = sp.csr_matrix(np.array([[1, 0, 2], [0, 3, 0]], np.int64))
        real = np
        class FakeNp:
            def __getattr__(self, name): return getattr(real, name)
            def empty_like(self, *args, **kwargs): return counts.data.view(np.float64)
        vb.np = FakeNp()
        expect_shared(lambda: vb.normalize_documents(counts), counts.data, counts.indptr, fragment="docs.data")
    """,
    "sizes-result-alias-assignment": """
        labels = np.array([0, 1, 1, 2], np.int32)
        real = np
        class FakeNp:
            def __getattr__(self, name): return getattr(real, name)
            def zeros(self, *args, **kwargs): return labels
        vb.np = FakeNp()
        expect_shared(lambda: vb.compute_cluster_sizes(labels, 3), labels, fragment="assignment")
    """,
    "merge-mapping-alias-order": """
        shards = np.array([0, 1, 1, 2, 2, 2], np.int32)
        real = np
        order = np.array([2, 1, 0], np.int64)
        class FakeNp:
            def __getattr__(self, name): return getattr(real, name)
            def argsort(self, v): return order[::-1]
            def full_like(self, *args, **kwargs): return order.view(np.int32)[:3]
        vb.np = FakeNp()
        expect_shared(lambda: vb.merge_shards(shards, 3, 4.0), shards, fragment="np.argsort")
    """,
    # The relabelling indexes the mapping with the labels: one rewritten after the check read outside it.
    "merge-label-rewritten-after-check": """
        shards = np.array([0, 1, 1, 2, 2, 2], np.int32)
        real = np
        class FakeNp:
            def __getattr__(self, name): return getattr(real, name)
            def empty_like(self, *args, **kwargs):
                shards[3] = 1 << 30
                return real.empty_like(*args, **kwargs)
        vb.np = FakeNp()
        try:
            vb.merge_shards(shards, 3, 4.0)
        except IndexError as e:
            assert str(e) == "assignment[3] = 1073741824 is outside 0 .. 2", str(e)
            print("ok")
    """,
    "merge-result-alias-assignment": """
        shards = np.array([0, 1, 1, 2, 2, 2], np.int32)
        real = np
        class FakeNp:
            def __getattr__(self, name): return getattr(real, name)
            def empty_like(self, *args, **kwargs): return shards
        vb.np = FakeNp()
        expect_shared(lambda: vb.merge_shards(shards, 3, 4.0), shards, fragment="assignment")
    """,
}


@pytest.mark.parametrize("case", CASES)
def test_shared_memory_is_refused(run_python, case):
    proc = run_python(PRELUDE + textwrap.dedent(CASES[case]))
    assert proc.stdout.strip() == "ok"


def test_separate_arrays_inside_one_buffer_are_accepted(run_python):
    # Adjacent but disjoint views of one allocation are separate memory.
    proc = run_python(PRELUDE + textwrap.dedent("""
        buf = np.zeros(96, np.uint8); a = buf[:32].view(np.int32); s = buf[32:].view(np.float64)
        a[:] = [0, 0, 0, 0, 1, 1, 1, 1]; s[:] = [.5, .4, .3, .2, .9, .8, .7, .6]
        vb.fill_empty_clusters(a, s, 3)
        assert a.tolist() == [0, 0, 0, 2, 1, 1, 1, 1] and s[3] == np.inf, (a, s)
        print("ok")
    """))
    assert proc.stdout.strip() == "ok"
