# Tests of fill_empty_clusters: the in-place repair of empty clusters, its argument handling, the checks
# it makes before moving anything, and its use of whatever compute_cluster_sizes the module holds.

import math
import re
import textwrap

import numpy as np
import pytest

import reference as ref
from tessaline import vorbeck

fill_empty_clusters = vorbeck.fill_empty_clusters
inf = math.inf
nan = math.nan


def exact(message):
    return "^" + re.escape(message) + "$"


def i32(values):
    return np.array(values, dtype=np.int32)


def f64(values):
    return np.array(values, dtype=np.float64)


def fill_reference(assignments, similarities, nclusters):
    """The repair written out in plain Python: one scan over the documents per empty cluster."""
    a = [int(v) for v in assignments]
    s = [float(v) for v in similarities]
    sizes = [0] * nclusters
    for v in a:
        sizes[v] += 1
    if not a:
        return i32(a), f64(s)
    for cluster in range(nclusters):
        if sizes[cluster] != 0:
            continue
        least = 0
        for doc in range(1, len(a)):
            if (sizes[a[least]] == 1 or s[doc] < s[least]) and sizes[a[doc]] > 1:
                least = doc
        original = a[least]
        sizes[cluster] = 1
        sizes[original] -= 1
        a[least] = cluster
        s[least] = inf
    return i32(a), f64(s)


class SizesRecorder:
    """Replaces the module's compute_cluster_sizes; notes what each call receives, then delegates
    (or returns `result` when that is set). References to the received view are not kept."""

    def __init__(self, real, caller_array):
        self.real = real
        self.caller_array = caller_array
        self.calls = []
        self.result = None
        self.returned = None

    def __call__(self, *args, **kwargs):
        view = args[0]
        seen = np.asarray(view)
        self.calls.append(
            {
                "nargs": len(args),
                "kwargs": dict(kwargs),
                "is_caller_array": view is self.caller_array,
                "shares_memory": bool(np.shares_memory(seen, self.caller_array)),
                "dtype": seen.dtype,
                "content": seen.copy(),
                "nclusters": args[1],
                "nclusters_type": type(args[1]),
            }
        )
        del seen, view
        self.returned = self.real(*args, **kwargs) if self.result is None else self.result
        return self.returned


@pytest.fixture
def record_sizes(monkeypatch):
    """Install a recorder for the given caller array; monkeypatch restores the real function."""

    def install(caller_array, result=None):
        recorder = SizesRecorder(vorbeck.compute_cluster_sizes, caller_array)
        recorder.result = result
        monkeypatch.setattr(vorbeck, "compute_cluster_sizes", recorder)
        return recorder

    return install


# --- the repair ----------------------------------------------------------------------------------------------------

FILL_CASES = [
    # the least similar document of a cluster that can spare one moves
    ([0, 0, 1, 1, 1], [0.5, 0.2, 0.9, 0.1, 0.3], 3, [0, 0, 1, 2, 1], [0.5, 0.2, 0.9, inf, 0.3]),
    # document 0 is least similar but alone in its cluster
    ([0, 1, 1], [0.1, 0.5, 0.4], 3, [0, 1, 2], [0.1, 0.5, inf]),
    # a tie goes to the lowest document index
    ([0, 0, 0], [0.3, 0.3, 0.3], 2, [1, 0, 0], [inf, 0.3, 0.3]),
    # the second empty cluster sees the sizes left by the first move
    ([0, 0, 0, 0], [0.4, 0.1, 0.3, 0.2], 3, [0, 1, 0, 2], [0.4, inf, 0.3, inf]),
    # nobody can spare a document: document 0 moves and its cluster ends empty
    ([0, 1], [0.9, 0.1], 3, [2, 1], [inf, 0.1]),
    # a single document moves on through every empty cluster
    ([0], [0.7], 3, [2], [inf]),
    # a less similar document alone in its cluster is never taken
    ([1, 1, 0], [0.5, 0.4, 0.1], 3, [1, 2, 0], [0.5, inf, 0.1]),
    # no empty cluster: nothing changes
    ([1, 0, 1], [0.2, 0.1, 0.3], 2, [1, 0, 1], [0.2, 0.1, 0.3]),
    # a NaN candidate is never displaced by the comparison
    ([0, 0, 0], [nan, 0.1, 0.2], 2, [1, 0, 0], [inf, 0.1, 0.2]),
    # a NaN document never displaces the candidate
    ([0, 0, 0], [0.5, nan, 0.1], 2, [0, 0, 1], [0.5, nan, inf]),
    # ... unless the candidate sits alone in its cluster
    ([1, 0, 0], [nan, nan, 0.3], 3, [1, 2, 0], [nan, inf, 0.3]),
    # -inf similarities are the least similar of all
    ([0, 0, 1, 1], [0.1, -inf, -inf, 0.2], 3, [0, 2, 1, 1], [0.1, inf, -inf, 0.2]),
]


@pytest.mark.parametrize("assignments, similarities, nclusters, new_assignments, new_similarities", FILL_CASES)
def test_fills_empty_clusters_in_place(assignments, similarities, nclusters, new_assignments, new_similarities):
    a = i32(assignments)
    s = f64(similarities)
    result = fill_empty_clusters(a, s, nclusters)
    assert type(result) is tuple and len(result) == 2
    assert result[0] is a and result[1] is s
    np.testing.assert_array_equal(a, new_assignments)
    np.testing.assert_array_equal(s, new_similarities)
    assert a.dtype == np.int32 and s.dtype == np.float64


@pytest.mark.parametrize("nclusters", [0, 1, 4])
def test_no_documents_leaves_arrays_unchanged(nclusters):
    a = np.empty(0, dtype=np.int32)
    s = np.empty(0, dtype=np.float64)
    result = fill_empty_clusters(a, s, nclusters)
    assert result[0] is a and result[1] is s
    assert a.shape == (0,) and s.shape == (0,)


def test_random_inputs_match_reference():
    rng = np.random.default_rng(20240611)
    for _ in range(300):
        nclusters = int(rng.integers(1, 8))
        ndocs = int(rng.integers(0, 14))
        used = rng.choice(nclusters, size=int(rng.integers(1, nclusters + 1)), replace=False)
        a = rng.choice(used, size=ndocs).astype(np.int32)
        s = rng.choice([0.1, 0.2, 0.3, 0.5, -inf, nan], size=ndocs) if rng.random() < 0.4 else rng.random(ndocs)
        s = s.astype(np.float64)
        expected_a, expected_s = fill_reference(a, s, nclusters)
        fill_empty_clusters(a, s, nclusters)
        np.testing.assert_array_equal(a, expected_a)
        np.testing.assert_array_equal(s, expected_s)
        if ndocs >= nclusters:
            assert np.all(np.bincount(a, minlength=nclusters) > 0)


def test_keywords_in_any_order_match_positional_call():
    def run(**kwargs):
        a = i32([0, 0, 1, 1, 1])
        s = f64([0.5, 0.2, 0.9, 0.1, 0.3])
        if kwargs:
            fill_empty_clusters(**{k: {"a": a, "s": s}.get(v, v) for k, v in kwargs.items()})
        else:
            fill_empty_clusters(a, s, 3)
        return a, s

    expected = run()
    for kwargs in (
        {"assignments_np": "a", "similarities_np": "s", "nclusters": 3},
        {"nclusters": 3, "similarities_np": "s", "assignments_np": "a"},
        {"similarities_np": "s", "nclusters": 3, "assignments_np": "a"},
    ):
        got = run(**kwargs)
        np.testing.assert_array_equal(got[0], expected[0])
        np.testing.assert_array_equal(got[1], expected[1])


# --- argument matching and conversion ------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (("A", "S"), {}, "fill_empty_clusters() takes exactly 3 positional arguments (2 given)"),
        ((), {}, "fill_empty_clusters() takes exactly 3 positional arguments (0 given)"),
        (("A", "S", 3, 4), {}, "fill_empty_clusters() takes exactly 3 positional arguments (4 given)"),
        (("A",), {"nclusters": 3}, "fill_empty_clusters() takes exactly 3 positional arguments (1 given)"),
        ((), {"similarities_np": "S", "nclusters": 3},
         "fill_empty_clusters() takes exactly 3 positional arguments (0 given)"),
        (("A", "S", 3), {"assignments_np": "A"},
         "fill_empty_clusters() got multiple values for keyword argument 'assignments_np'"),
        (("A", "S"), {"similarities_np": "S"},
         "fill_empty_clusters() got multiple values for keyword argument 'similarities_np'"),
        (("A", "S", 3), {"nclusterz": 3}, "fill_empty_clusters() got an unexpected keyword argument 'nclusterz'"),
    ],
)
def test_argument_matching_errors(args, kwargs, message):
    a = i32([0, 0, 1])
    s = f64([0.1, 0.2, 0.3])
    before = a.copy(), s.copy()
    sub = {"A": a, "S": s}
    args = tuple(sub.get(x, x) if isinstance(x, str) else x for x in args)
    kwargs = {k: (sub.get(v, v) if isinstance(v, str) else v) for k, v in kwargs.items()}
    with pytest.raises(TypeError, match=exact(message)):
        fill_empty_clusters(*args, **kwargs)
    np.testing.assert_array_equal(a, before[0])
    np.testing.assert_array_equal(s, before[1])


@pytest.mark.parametrize("nclusters, expected", [(3.9, 3), (np.int64(3), 3), (True, 1), (2.0, 2)])
def test_nclusters_conversion_and_python_int_handed_on(record_sizes, nclusters, expected):
    a = i32([0, 0, 0, 0])
    s = f64([0.4, 0.1, 0.3, 0.2])
    recorder = record_sizes(a)
    fill_empty_clusters(a, s, nclusters)
    assert len(recorder.calls) == 1
    assert recorder.calls[0]["nclusters"] == expected
    assert recorder.calls[0]["nclusters_type"] is int
    expected_a, expected_s = fill_reference([0, 0, 0, 0], [0.4, 0.1, 0.3, 0.2], expected)
    np.testing.assert_array_equal(a, expected_a)
    np.testing.assert_array_equal(s, expected_s)


@pytest.mark.parametrize(
    "assignments, similarities, nclusters, error, message",
    [
        # nclusters is converted before the lengths are compared or anything is viewed
        ("A_long", "S", "3", TypeError, exact("an integer is required")),
        (None, None, "3", TypeError, exact("an integer is required")),
        ("A64", "S", 2**31, OverflowError, exact("value too large to convert to int")),
        # the length check comes before the buffers are taken
        ("A64", "S_short", 3, AssertionError, None),
        # the assignment buffer is taken before the similarity buffer
        ("A64", "S32", 3, ValueError, exact("Buffer dtype mismatch, expected 'int' but got 'long'")),
        ("A", "S32", 3, ValueError, exact("Buffer dtype mismatch, expected 'double' but got 'float'")),
        ("A2d", "S", 3, ValueError, None),
    ],
)
def test_conversion_order(record_sizes, assignments, similarities, nclusters, error, message):
    arrays = {
        "A": i32([0, 0, 1]),
        "A_long": i32([0, 0, 1, 1]),
        "A64": np.array([0, 0, 1], dtype=np.int64),
        "A2d": np.zeros((3, 1), dtype=np.int32),
        "S": f64([0.1, 0.2, 0.3]),
        "S_short": f64([0.1, 0.2]),
        "S32": np.array([0.1, 0.2, 0.3], dtype=np.float32),
        None: None,
    }
    a, s = arrays[assignments], arrays[similarities]
    before = [x.copy() for x in (a, s) if x is not None]
    recorder = record_sizes(a if a is not None else np.empty(0, np.int32))
    with pytest.raises(error, match=message):
        fill_empty_clusters(a, s, nclusters)
    assert recorder.calls == []
    for x, y in zip([x for x in (a, s) if x is not None], before):
        np.testing.assert_array_equal(x, y)


@pytest.mark.parametrize(
    "which, array",
    [
        ("assignments", np.array([0.0, 0.0, 1.0])),
        ("assignments", np.zeros(6, dtype=np.int32)[::2]),
        ("assignments", "readonly"),
        ("similarities", np.array([1, 2, 3], dtype=np.int64)),
        ("similarities", np.zeros(6)[::2]),
        ("similarities", np.zeros((3, 1))),
        ("similarities", "readonly"),
    ],
)
def test_unusable_buffers_are_refused_before_anything_moves(record_sizes, which, array):
    a = i32([0, 0, 0])
    s = f64([0.3, 0.1, 0.2])
    if isinstance(array, str):
        array = (a if which == "assignments" else s).copy()
        array.flags.writeable = False
    if which == "assignments":
        a_arg, s_arg = array, s
    else:
        a_arg, s_arg = a, array
    before = a_arg.copy(), s_arg.copy()
    recorder = record_sizes(a)
    with pytest.raises(ValueError):
        fill_empty_clusters(a_arg, s_arg, 2)
    np.testing.assert_array_equal(a_arg, before[0])
    np.testing.assert_array_equal(s_arg, before[1])
    # both buffers are taken before the sizes are asked for
    assert recorder.calls == []


@pytest.mark.parametrize("missing", ["assignments", "similarities"])
def test_argument_without_shape_raises_attribute_error(missing):
    a = i32([0, 0, 0])
    s = f64([0.3, 0.1, 0.2])
    before = a.copy(), s.copy()
    args = (None, s) if missing == "assignments" else (a, None)
    with pytest.raises(AttributeError):
        fill_empty_clusters(*args, 2)
    np.testing.assert_array_equal(a, before[0])
    np.testing.assert_array_equal(s, before[1])


@pytest.mark.parametrize("lengths", [(3, 2), (2, 3), (0, 1), (1, 0)])
def test_different_lengths_raise_assertion_error_and_change_nothing(lengths):
    a = np.zeros(lengths[0], dtype=np.int32)
    s = np.linspace(0.1, 0.9, lengths[1])
    before = a.copy(), s.copy()
    with pytest.raises(AssertionError) as info:
        fill_empty_clusters(a, s, 3)
    assert str(info.value) == ""
    np.testing.assert_array_equal(a, before[0])
    np.testing.assert_array_equal(s, before[1])


def test_different_lengths_raise_value_error_without_assertions():
    script = textwrap.dedent(
        """
        import json
        import numpy as np
        from tessaline import vorbeck

        out = {"debug": __debug__, "cases": []}
        for na, ns in [(3, 2), (2, 3), (0, 1), (1, 0), (4, 1)]:
            a = np.zeros(na, dtype=np.int32)
            s = np.linspace(0.1, 0.9, ns)
            a0, s0 = a.copy(), s.copy()
            try:
                vorbeck.fill_empty_clusters(a, s, 3)
                outcome = "no error"
            except Exception as exc:
                outcome = type(exc).__name__
            out["cases"].append([outcome, bool(np.array_equal(a, a0)), bool(np.array_equal(s, s0))])
        print(json.dumps(out))
        """
    )
    out = ref.run_optimised(script)
    assert out["debug"] is False
    assert out["cases"] == [["ValueError", True, True]] * 5


# --- assignment values outside the cluster range -------------------------------------------------------------------

@pytest.mark.parametrize(
    "assignments, nclusters, position, value",
    [
        ([0, 0, 3, 1], 3, 2, 3),
        ([0, 0, -1, 1], 3, 2, -1),
        ([0, 0, 0, 2**31 - 1], 3, 3, 2**31 - 1),
        ([0], 0, 0, 0),
    ],
)
@pytest.mark.parametrize("rebound", [False, True], ids=["own-sizes", "rebound-sizes"])
def test_out_of_range_assignment_values_raise_index_error(
    record_sizes, assignments, nclusters, position, value, rebound
):
    a = i32(assignments)
    s = np.linspace(0.1, 0.9, a.size)
    before = a.copy(), s.copy()
    if rebound:
        # a replacement that counts nothing cannot be relied on to refuse the values
        record_sizes(a, result=np.ones(max(nclusters, 1), dtype=np.int32))
    with pytest.raises(IndexError, match=r"assignments?(_np)?\[%d\]" % position) as info:
        fill_empty_clusters(a, s, nclusters)
    assert str(value) in str(info.value)
    np.testing.assert_array_equal(a, before[0])
    np.testing.assert_array_equal(s, before[1])


# --- compute_cluster_sizes, as the module holds it at the moment of the call ---------------------------------------

def test_sizes_function_receives_a_view_over_the_callers_data(record_sizes):
    a = i32([0, 0, 1, 1, 1])
    s = f64([0.5, 0.2, 0.9, 0.1, 0.3])
    recorder = record_sizes(a)
    fill_empty_clusters(a, s, 3)
    assert len(recorder.calls) == 1
    call = recorder.calls[0]
    assert call["nargs"] == 2 and call["kwargs"] == {}
    assert not call["is_caller_array"]
    assert call["shares_memory"]
    assert call["dtype"] == np.int32
    np.testing.assert_array_equal(call["content"], [0, 0, 1, 1, 1])
    assert call["nclusters"] == 3 and call["nclusters_type"] is int
    # the repair keeps the size array it was given up to date
    np.testing.assert_array_equal(recorder.returned, [2, 2, 1])
    np.testing.assert_array_equal(a, [0, 0, 1, 2, 1])


def test_sizes_function_is_looked_up_at_each_call(monkeypatch):
    a = i32([0, 0, 1, 1, 1])
    s = f64([0.5, 0.2, 0.9, 0.1, 0.3])
    # sizes that claim cluster 2 is not empty: nothing moves
    monkeypatch.setattr(vorbeck, "compute_cluster_sizes", lambda view, n: np.array([2, 3, 1], dtype=np.int32))
    fill_empty_clusters(a, s, 3)
    np.testing.assert_array_equal(a, [0, 0, 1, 1, 1])
    np.testing.assert_array_equal(s, [0.5, 0.2, 0.9, 0.1, 0.3])
    monkeypatch.undo()
    fill_empty_clusters(a, s, 3)
    np.testing.assert_array_equal(a, [0, 0, 1, 2, 1])


def test_sizes_function_falls_back_to_builtins(monkeypatch):
    import builtins

    calls = []
    real = vorbeck.compute_cluster_sizes

    def counting(view, n):
        calls.append(n)
        return real(view, n)

    monkeypatch.delattr(vorbeck, "compute_cluster_sizes")
    monkeypatch.setattr(builtins, "compute_cluster_sizes", counting, raising=False)
    a = i32([0, 0, 1, 1, 1])
    s = f64([0.5, 0.2, 0.9, 0.1, 0.3])
    fill_empty_clusters(a, s, 3)
    assert calls == [3]
    np.testing.assert_array_equal(a, [0, 0, 1, 2, 1])


def test_missing_sizes_function_raises_name_error(monkeypatch):
    monkeypatch.delattr(vorbeck, "compute_cluster_sizes")
    a = i32([0, 0, 1])
    s = f64([0.5, 0.2, 0.9])
    with pytest.raises(NameError, match="compute_cluster_sizes"):
        fill_empty_clusters(a, s, 3)
    np.testing.assert_array_equal(a, [0, 0, 1])
    np.testing.assert_array_equal(s, [0.5, 0.2, 0.9])


def _read_only_sizes():
    sizes = np.array([2, 1, 0], dtype=np.int32)
    sizes.flags.writeable = False
    return sizes


@pytest.mark.parametrize(
    "make_result, error, message",
    [
        (lambda: np.array([2.0, 1.0, 0.0]), ValueError, exact("Buffer dtype mismatch, expected 'int' but got 'double'")),
        (lambda: np.array([2, 1, 0], dtype=np.int64), ValueError,
         exact("Buffer dtype mismatch, expected 'int' but got 'long'")),
        (lambda: np.array([[2, 1, 0]], dtype=np.int32), ValueError,
         exact("Buffer has wrong number of dimensions (expected 1, got 2)")),
        (lambda: np.array([2, 0, 1, 0, 0, 0], dtype=np.int32)[::2], ValueError, None),
        (_read_only_sizes, ValueError, None),
        (lambda: [2, 1, 0], TypeError, None),
        (lambda: None, (TypeError, ValueError), None),
        # shorter than nclusters
        (lambda: np.array([2, 1], dtype=np.int32), ValueError, None),
        (lambda: np.array([], dtype=np.int32), ValueError, None),
    ],
    ids=["float64", "int64", "2d", "strided", "readonly", "list", "none", "short", "empty"],
)
def test_unusable_sizes_result_propagates_and_changes_nothing(monkeypatch, make_result, error, message):
    a = i32([0, 0, 1])
    s = f64([0.5, 0.2, 0.9])
    result = make_result()
    monkeypatch.setattr(vorbeck, "compute_cluster_sizes", lambda view, n: result)
    with pytest.raises(error, match=message):
        fill_empty_clusters(a, s, 3)
    np.testing.assert_array_equal(a, [0, 0, 1])
    np.testing.assert_array_equal(s, [0.5, 0.2, 0.9])


def test_error_of_sizes_function_propagates_unchanged(monkeypatch):
    boom = KeyError("sizes unavailable")

    def failing(view, n):
        raise boom

    monkeypatch.setattr(vorbeck, "compute_cluster_sizes", failing)
    a = i32([0, 0, 1])
    s = f64([0.5, 0.2, 0.9])
    with pytest.raises(KeyError) as info:
        fill_empty_clusters(a, s, 3)
    assert info.value is boom
    np.testing.assert_array_equal(a, [0, 0, 1])
    np.testing.assert_array_equal(s, [0.5, 0.2, 0.9])


def test_np_rebinding_reaches_the_count(monkeypatch):
    """The repair counts through compute_cluster_sizes, which makes its array through the module's np."""
    made = []

    class Numpy:
        def zeros(self, *args, **kwargs):
            made.append(args)
            return np.zeros(*args, **kwargs)

        def __getattr__(self, name):
            return getattr(np, name)

    monkeypatch.setattr(vorbeck, "np", Numpy())
    a = i32([0, 0, 1, 1, 1])
    s = f64([0.5, 0.2, 0.9, 0.1, 0.3])
    fill_empty_clusters(a, s, 3)
    assert made == [(3,)]
    np.testing.assert_array_equal(a, [0, 0, 1, 2, 1])
