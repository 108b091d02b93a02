"""The metric classes Metric, Kld and Qkld: construction, defaults, re-initialisation, class rules,
the weights they share with the caller, and the term score against a math.log transcription."""
import gc
import math
import re
import weakref

import numpy as np
import pytest
import scipy.sparse as sp

from tessaline import vorbeck as vb

Metric, Kld, Qkld = vb.Metric, vb.Kld, vb.Qkld

NO_WEIGHTS = "^" + re.escape("Qkld object has no term weights")


def exact(message):
    return "^" + re.escape(message) + "$"


def fields(obj):
    """The fields of a metric object, read through its reduced state.

    Kld: (l_smoothing, mu_smoothing); Qkld: (b_smoothing, l_smoothing, mu_smoothing, weights view).
    """
    return obj.__reduce__()[1][2]


def qkld_floats(q):
    return fields(q)[:3]


def qkld_weights(q):
    return np.asarray(fields(q)[3])


def skld(tf, p_c, p_b, l_smoothing, mu_smoothing):
    """The smoothed divergence score, transcribed with math.log."""
    if p_c == 0.0:
        return 0.0
    p_d = (1 - mu_smoothing) * tf + mu_smoothing * p_b
    l_p_b = l_smoothing * p_b
    return p_c * math.log(p_d / l_p_b) + p_d * math.log(p_c / l_p_b)


def ro(a):
    a = np.array(a, dtype=float)
    a.setflags(write=False)
    return a


# ---------------------------------------------------------------------------------------------
# class family


def test_class_tree_and_names():
    assert Kld.__mro__ == (Kld, Metric, object)
    assert Qkld.__mro__ == (Qkld, Metric, object)
    assert not issubclass(Qkld, Kld)
    for cls in (Metric, Kld, Qkld):
        assert cls.__module__ == "tessaline.vorbeck"
        assert cls.__qualname__ == cls.__name__
        assert repr(cls) == f"<class 'tessaline.vorbeck.{cls.__name__}'>"


@pytest.mark.parametrize("cls", [Kld, Qkld])
def test_kld_and_qkld_are_final(cls):
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})


def test_metric_can_be_subclassed_and_its_instances_get_a_dict():
    class Sub(Metric):
        pass

    s = Sub()
    s.anything = 1
    assert s.__dict__ == {"anything": 1}
    assert isinstance(s, Metric)


def make_objects():
    return [Metric(), Kld(), Qkld(np.ones(3))]


@pytest.mark.parametrize("obj", make_objects(), ids=["Metric", "Kld", "Qkld"])
def test_instances_have_no_attributes_and_no_dict(obj):
    assert not hasattr(obj, "__dict__")
    for name in ("mu_smoothing", "l_smoothing", "b_smoothing", "query_biased_term_weights", "other"):
        with pytest.raises(AttributeError):
            getattr(obj, name)
        with pytest.raises(AttributeError):
            setattr(obj, name, 0.5)


@pytest.mark.parametrize("obj", make_objects(), ids=["Metric", "Kld", "Qkld"])
def test_default_identity_semantics_and_no_gc_tracking(obj):
    other = type(obj).__new__(type(obj))
    assert obj == obj and obj != other
    assert hash(obj) == object.__hash__(obj)
    assert repr(obj).startswith(f"<tessaline.vorbeck.{type(obj).__name__} object at 0x")
    assert not gc.is_tracked(obj)


def test_metric_ignores_arguments_and_has_no_python_compute():
    m = Metric(1, 2.0, "three", key=4)
    assert type(m) is Metric
    assert not hasattr(Metric, "compute")
    with pytest.raises(AttributeError):
        m.compute(0, 0.2, 0.3, 0.01)


# ---------------------------------------------------------------------------------------------
# construction


def test_kld_defaults_and_keywords():
    assert fields(Kld()) == (0.1, 0.1)
    assert fields(Kld(0.2)) == (0.1, 0.2)
    assert fields(Kld(0.2, 0.3)) == (0.3, 0.2)
    assert fields(Kld(l_smoothing=0.4)) == (0.4, 0.1)
    assert fields(Kld(l_smoothing=0.4, mu_smoothing=0.7)) == (0.4, 0.7)
    assert fields(Kld(0.7, l_smoothing=0.4)) == (0.4, 0.7)


def test_qkld_defaults_and_keywords():
    w = np.array([0.5, 1.5])
    assert qkld_floats(Qkld(w)) == (0.0, 0.1, 0.1)
    assert qkld_floats(Qkld(w, 0.2, 0.3, 0.4)) == (0.4, 0.3, 0.2)
    q = Qkld(b_smoothing=2, query_biased_term_weights=w, l_smoothing=0.5)
    assert qkld_floats(q) == (2.0, 0.5, 0.1)
    assert np.shares_memory(qkld_weights(q), w)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Kld(1, 2, 3), "__init__() takes at most 2 positional arguments (3 given)"),
        (lambda: Kld(1, 2, 3, 4, 5), "__init__() takes at most 2 positional arguments (5 given)"),
        (lambda: Qkld(), "__init__() takes at least 1 positional argument (0 given)"),
        (lambda: Qkld(mu_smoothing=0.2, b_smoothing=0.1), "__init__() takes at least 1 positional argument (0 given)"),
        (lambda: Qkld(np.ones(2), 1, 2, 3, 4), "__init__() takes at most 4 positional arguments (5 given)"),
        (lambda: Kld(0.1, mu_smoothing=0.2), "__init__() got multiple values for keyword argument 'mu_smoothing'"),
        (lambda: Qkld(np.ones(2), query_biased_term_weights=np.ones(2)),
         "__init__() got multiple values for keyword argument 'query_biased_term_weights'"),
        (lambda: Kld(smoothing=0.2), "__init__() got an unexpected keyword argument 'smoothing'"),
        (lambda: Qkld(np.ones(2), weights=1), "__init__() got an unexpected keyword argument 'weights'"),
        (lambda: Kld().compute(0, 0.2, 0.3), "compute() takes exactly 4 positional arguments (3 given)"),
        (lambda: Kld().compute(), "compute() takes exactly 4 positional arguments (0 given)"),
        (lambda: Qkld(np.ones(2)).compute(0, 0.2, 0.3, 0.01, 0.5),
         "compute() takes exactly 4 positional arguments (5 given)"),
        (lambda: Kld().compute(0, 0.2, p_b=0.01), "compute() takes exactly 4 positional arguments (2 given)"),
        (lambda: Kld().compute(0, 0.2, 0.3, 0.01, 0.5, tf=0.2),
         "compute() takes exactly 4 positional arguments (5 given)"),
        (lambda: Kld().compute(0, 0.2, 0.3, tf=0.2), "compute() got multiple values for keyword argument 'tf'"),
        (lambda: Kld().compute(0, 0.2, 0.3, 0.01, q=1), "compute() got an unexpected keyword argument 'q'"),
    ],
)
def test_argument_errors_of_methods(call, message):
    with pytest.raises(TypeError, match=exact(message)):
        call()


def test_compute_by_keyword_equals_positional():
    k = Kld(0.3, 0.2)
    assert k.compute(p_b=0.01, p_c=0.3, tf=0.2, term=5) == k.compute(5, 0.2, 0.3, 0.01)
    q = Qkld(np.array([1.0, 3.0]), 0.3, 0.2, 0.5)
    assert q.compute(term=1, tf=0.2, p_c=0.3, p_b=0.01) == q.compute(1, 0.2, 0.3, 0.01)


@pytest.mark.parametrize(
    "weights, exc, message",
    [
        (None, TypeError, "Argument 'query_biased_term_weights' must not be None"),
        (np.ones(3, np.int64), ValueError, "Buffer dtype mismatch, expected 'double' but got 'long'"),
        (np.ones(3, np.float32), ValueError, "Buffer dtype mismatch, expected 'double' but got 'float'"),
        (np.ones((2, 3)), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
        (ro([1.0, 2.0]), ValueError, None),
        (np.ones(6)[::2], ValueError, None),
        ([1.0, 2.0], TypeError, None),
    ],
)
def test_qkld_weights_refusals(weights, exc, message):
    with pytest.raises(exc) as info:
        Qkld(weights)
    if message is not None:
        assert str(info.value) == message


def test_qkld_converts_the_floats_before_the_none_test():
    # the weights buffer comes first, then the three floats, then the None test of the weights
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        Qkld(np.ones(2, np.int64), "x")
    for args in [(None, "x"), (None, 0.1, 0.1, "x"), (None, 0.1, [])]:
        with pytest.raises(TypeError) as info:
            Qkld(*args)
        assert "must not be None" not in str(info.value)


@pytest.mark.parametrize("args", [("x",), (0.1, "x"), (None,), (0.1, [])])
def test_kld_refuses_non_numbers(args):
    with pytest.raises(TypeError):
        Kld(*args)


def test_new_alone_gives_zero_fields_and_no_weights():
    assert fields(Kld.__new__(Kld)) == (0.0, 0.0)
    q = Qkld.__new__(Qkld)
    with pytest.raises(ValueError, match=NO_WEIGHTS):
        q.compute(0, 0.2, 0.3, 0.01)
    with pytest.raises(ValueError, match=NO_WEIGHTS):
        q.__reduce__()
    # __init__ gives it weights
    q.__init__(np.array([2.0]))
    assert q.compute(0, 0.2, 0.3, 0.01) == 2.0 * skld(0.2, 0.3, 0.01, 0.1, 0.1)


# ---------------------------------------------------------------------------------------------
# re-initialisation


def test_reinit_replaces_every_field():
    k = Kld(0.2, 0.3)
    assert k.__init__(0.5) is None
    assert fields(k) == (0.1, 0.5)
    k.__init__()
    assert fields(k) == (0.1, 0.1)
    w1, w2 = np.ones(2), np.full(3, 2.0)
    q = Qkld(w1, 0.2, 0.3, 0.4)
    q.__init__(w2)
    assert qkld_floats(q) == (0.0, 0.1, 0.1)
    assert np.shares_memory(qkld_weights(q), w2)


@pytest.mark.parametrize("bad", [("x",), (0.5, "x"), (0.5, 0.6, 0.7)])
def test_failed_kld_reinit_keeps_the_fields(bad):
    k = Kld(0.2, 0.3)
    with pytest.raises(TypeError):
        k.__init__(*bad)
    assert fields(k) == (0.3, 0.2)


@pytest.mark.parametrize(
    "bad, exc",
    [
        ((None, 0.5), TypeError),
        ((np.ones(2), 0.5, 0.6, "x"), TypeError),
        ((np.ones(2), "x"), TypeError),
        ((np.ones(2, np.int64), 0.5), ValueError),
        ((np.ones((2, 2)),), ValueError),
        ((), TypeError),
    ],
)
def test_failed_qkld_reinit_keeps_fields_and_weights(bad, exc):
    w = np.array([1.0, 2.0])
    q = Qkld(w, 0.2, 0.3, 0.4)
    with pytest.raises(exc):
        q.__init__(*bad)
    assert qkld_floats(q) == (0.4, 0.3, 0.2)
    assert np.shares_memory(qkld_weights(q), w)


def test_qkld_keeps_its_weights_alive_and_releases_them_on_reinit_and_destruction():
    w1 = np.array([1.0, 2.0])
    r1 = weakref.ref(w1)
    q = Qkld(w1)
    del w1
    gc.collect()
    assert r1() is not None
    assert q.compute(1, 0.2, 0.3, 0.01) == 2.0 * skld(0.2, 0.3, 0.01, 0.1, 0.1)

    # a failed re-initialisation keeps the old weights and holds nothing of the new ones
    w_bad = np.array([5.0, 6.0])
    r_bad = weakref.ref(w_bad)
    with pytest.raises(TypeError):
        q.__init__(w_bad, "x")
    del w_bad
    gc.collect()
    assert r_bad() is None and r1() is not None

    w2 = np.array([3.0])
    r2 = weakref.ref(w2)
    q.__init__(w2)
    del w2
    gc.collect()
    assert r1() is None and r2() is not None
    del q
    gc.collect()
    assert r2() is None


def test_qkld_sees_in_place_changes_of_its_weights():
    w = np.array([1.0, 2.0, 3.0])
    q = Qkld(w, 0.1, 0.1, 0.5)
    kld = skld(0.2, 0.3, 0.01, 0.1, 0.1)
    assert q.compute(1, 0.2, 0.3, 0.01) == (2.0 + 0.5) * kld
    w[1] = 7.0
    assert q.compute(1, 0.2, 0.3, 0.01) == (7.0 + 0.5) * kld
    w[:] = 0.0
    assert q.compute(2, 0.2, 0.3, 0.01) == 0.5 * kld


@pytest.mark.parametrize("term", [3, 4, 100, -1, -4])
def test_qkld_compute_refuses_terms_outside_the_weights(term):
    q = Qkld(np.ones(3))
    with pytest.raises(IndexError) as info:
        q.compute(term, 0.2, 0.3, 0.01)
    assert str(term) in str(info.value)
    assert "3" in str(info.value)


# ---------------------------------------------------------------------------------------------
# the term score


def test_worked_examples():
    k = Kld()
    assert k.compute(0, 0.2, 0.3, 0.01) == pytest.approx(2.591934, abs=1e-6)
    assert k.compute(0, 0.2, 0.3, 0.01) == skld(0.2, 0.3, 0.01, 0.1, 0.1)
    assert k.compute(0, 0.2, 0.3, 0.01) == 0.3 * math.log(0.181 / 0.001) + 0.181 * math.log(0.3 / 0.001)
    assert Kld(0.0, 1.0).compute(0, 1.0, 0.5, 0.5) == pytest.approx(0.5 * math.log(2), abs=1e-12)
    assert Kld(0.0, 1.0).compute(0, 1.0, 0.5, 0.5) == skld(1.0, 0.5, 0.5, 1.0, 0.0)
    q = Qkld(np.array([0.0, 2.0]), 0.1, 0.1, 0.5)
    assert q.compute(1, 0.2, 0.3, 0.01) == pytest.approx(6.479834, abs=1e-6)
    assert q.compute(1, 0.2, 0.3, 0.01) == 2.5 * k.compute(1, 0.2, 0.3, 0.01)


def test_compute_returns_python_floats():
    assert type(Kld().compute(0, 0.2, 0.3, 0.01)) is float
    assert type(Qkld(np.ones(1)).compute(0, 0.2, 0.3, 0.01)) is float


@pytest.mark.parametrize("p_c", [0.0, -0.0])
@pytest.mark.parametrize("tf, p_b", [(0.5, 0.1), (0.0, 0.0), (float("nan"), float("nan")), (-1.0, -1.0)])
def test_zero_centroid_probability_scores_exactly_zero(p_c, tf, p_b):
    assert Kld().compute(0, tf, p_c, p_b) == 0.0
    assert Kld(0.0, 0.0).compute(0, tf, p_c, p_b) == 0.0
    assert Qkld(np.array([3.0]), 0.1, 0.1, 0.5).compute(0, tf, p_c, p_b) == 0.0


def test_nan_centroid_probability_takes_no_early_exit():
    assert math.isnan(Kld().compute(0, 0.2, float("nan"), 0.01))


@pytest.mark.parametrize(
    "metric, tf, p_c, p_b",
    [
        (Kld(), 0.2, 0.3, 0.0),
        (Kld(), 0.0, 0.3, 0.0),
        (Kld(0.1, 0.0), 0.2, 0.3, 0.01),
        (Kld(1.0, 0.1), 0.2, 0.3, 0.0),
        (Kld(), 0.2, -0.3, 0.01),
        (Kld(0.0, 0.1), -0.2, 0.3, 0.01),
        (Qkld(np.array([2.0]), 0.1, 0.1, 0.0), 0.2, 0.3, 0.0),
    ],
)
def test_degenerate_inputs_give_non_finite_scores_without_exceptions(metric, tf, p_c, p_b):
    assert not math.isfinite(metric.compute(0, tf, p_c, p_b))


def test_full_smoothing_with_equal_probabilities_scores_zero():
    rng = np.random.default_rng(7)
    k = Kld(1.0, 1.0)
    for tf, p in rng.uniform(1e-6, 1.0, size=(200, 2)):
        assert k.compute(0, float(tf) * 50.0, float(p), float(p)) == 0.0


def random_inputs(n, seed):
    rng = np.random.default_rng(seed)
    tf = rng.uniform(0.0, 1.0, n)
    p_c = rng.uniform(1e-9, 1.0, n)
    p_b = rng.uniform(1e-9, 1.0, n)
    mu = rng.uniform(1e-3, 1.0, n)
    lam = rng.uniform(1e-3, 2.0, n)
    return [tuple(float(v) for v in row) for row in zip(tf, p_c, p_b, mu, lam)]


def test_kld_equals_the_transcription_bit_for_bit():
    for tf, p_c, p_b, mu, lam in random_inputs(300, 1):
        got = Kld(mu, lam).compute(3, tf, p_c, p_b)
        assert got == skld(tf, p_c, p_b, lam, mu), (tf, p_c, p_b, mu, lam)


def test_qkld_equals_the_transcription_bit_for_bit():
    rng = np.random.default_rng(2)
    weights = rng.uniform(-1.0, 3.0, 17)
    for i, (tf, p_c, p_b, mu, lam) in enumerate(random_inputs(300, 3)):
        b = float(rng.uniform(-0.5, 0.5))
        term = i % len(weights)
        got = Qkld(weights, mu, lam, b).compute(term, tf, p_c, p_b)
        assert got == (float(weights[term]) + b) * skld(tf, p_c, p_b, lam, mu)


# ---------------------------------------------------------------------------------------------
# the native score as the assignment kernel uses it


def one_entry(term, tf, nterms):
    m = sp.csr_matrix((np.array([tf]), np.array([term], np.int32), np.array([0, 1], np.int32)), shape=(1, nterms))
    return m


def test_kernel_uses_the_same_score_as_the_python_compute():
    centroids = np.array([[0.1, 0.3, 0.6]])
    background = np.array([0.2, 0.01, 0.79])
    docs = one_entry(1, 0.2, 3)
    for metric in (Kld(), Kld(0.25, 0.5), Qkld(np.array([1.0, 2.0, 3.0]), 0.1, 0.1, 0.5)):
        _, sims = vb.assign_documents_to_clusters(docs, centroids, background, metric)
        assert sims[0] == metric.compute(1, 0.2, 0.3, 0.01)


def test_python_compute_of_a_subclass_is_never_used_by_the_kernel():
    class Loud(Metric):
        def compute(self, term, tf, p_c, p_b):
            return 1000.0

    centroids = np.array([[0.1, 0.3, 0.6], [0.3, 0.3, 0.4]])
    background = np.array([0.2, 0.01, 0.79])
    docs = one_entry(1, 0.2, 3)
    for metric in (Metric(), Loud()):
        assignments, sims = vb.assign_documents_to_clusters(docs, centroids, background, metric)
        assert assignments.tolist() == [0] and sims.tolist() == [0.0]


def test_kernel_refuses_a_qkld_without_weights():
    with pytest.raises(ValueError, match=NO_WEIGHTS):
        vb.assign_documents_to_clusters(one_entry(0, 1.0, 1), np.ones((1, 1)), np.ones(1), Qkld.__new__(Qkld))
