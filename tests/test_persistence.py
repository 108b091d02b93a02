"""Pickling and copying of metric objects: __reduce__ forms and layout tags, the reconstruction
functions, __setstate__ semantics, the shared weights view of a Qkld state, pickle and copy round trips."""
import copy
import gc
import pickle
import re
import weakref

import numpy as np
import pytest

from tessaline import vorbeck as vb

Metric, Kld, Qkld = vb.Metric, vb.Kld, vb.Qkld
unpickle_metric = getattr(vb, "__pyx_unpickle_Metric")
unpickle_kld = getattr(vb, "__pyx_unpickle_Kld")
unpickle_qkld = getattr(vb, "__pyx_unpickle_Qkld")

METRIC_TAG, KLD_TAG, QKLD_TAG = 0xE3B0C44, 0xD46FBBC, 0x3D9EEFC
ACCEPTED = {
    "Metric": (0xE3B0C44, 0xDA39A3E, 0xD41D8CD),
    "Kld": (0xD46FBBC, 0xE633E72, 0x5BE8F51),
    "Qkld": (0x3D9EEFC, 0xEF13488, 0xE8D148A),
}
FIELD_LISTS = {
    "Metric": "",
    "Kld": "l_smoothing, mu_smoothing",
    "Qkld": "b_smoothing, l_smoothing, mu_smoothing, query_biased_term_weights",
}
RECONSTRUCTORS = {"Metric": unpickle_metric, "Kld": unpickle_kld, "Qkld": unpickle_qkld}
NO_REDUCE = "no default __reduce__ due to non-trivial __cinit__"
NO_WEIGHTS = "^" + re.escape("Qkld object has no term weights")


def exact(message):
    return "^" + re.escape(message) + "$"


class Sub(Metric):
    """A Python subclass of Metric; __init__ marks the objects it ran on."""

    def __init__(self, *args, **kwargs):
        self.initialised = True


class Plain(Metric):
    pass


class TupleSub(tuple):
    pass


def state(obj):
    return obj.__reduce__()[1][2]


def kld_score(k):
    return k.compute(0, 0.2, 0.3, 0.01)


# ---------------------------------------------------------------------------------------------
# __reduce__


def test_metric_reduces_to_a_pair_with_the_empty_state():
    assert Metric().__reduce__() == (unpickle_metric, (Metric, METRIC_TAG, ()))


def test_kld_reduces_to_l_smoothing_then_mu_smoothing():
    reduced = Kld(0.2, 0.3).__reduce__()
    assert reduced == (unpickle_kld, (Kld, KLD_TAG, (0.3, 0.2)))
    assert all(type(v) is float for v in reduced[1][2])


def test_qkld_state_holds_a_view_sharing_the_weights():
    w = np.array([1.0, 2.0, 3.0])
    func, (cls, tag, st) = Qkld(w, 0.1, 0.2, 0.3).__reduce__()
    assert (func, cls, tag) == (unpickle_qkld, Qkld, QKLD_TAG)
    assert st[:3] == (0.3, 0.2, 0.1)
    assert all(type(v) is float for v in st[:3])
    v = st[3]
    assert len(st) == 4
    assert not isinstance(v, np.ndarray)
    mv = memoryview(v)
    assert (mv.ndim, mv.shape, mv.format, mv.itemsize) == (1, (3,), "d", 8)
    assert not mv.readonly and mv.c_contiguous
    a = np.asarray(v)
    assert np.shares_memory(a, w)
    a[0] = 9.0
    assert w[0] == 9.0
    w[2] = -1.0
    assert a.tolist() == [9.0, 2.0, -1.0]


def test_state_view_keeps_the_weights_alive():
    w = np.array([1.0, 2.0])
    r = weakref.ref(w)
    q = Qkld(w)
    v = state(q)[3]
    del w, q
    gc.collect()
    assert r() is not None
    assert np.asarray(v).tolist() == [1.0, 2.0]
    del v
    gc.collect()
    assert r() is None


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_state_view_refuses_pickling(protocol):
    v = state(Qkld(np.ones(2)))[3]
    with pytest.raises(TypeError, match=exact(NO_REDUCE)):
        pickle.dumps(v, protocol=protocol)
    with pytest.raises(TypeError, match=exact(NO_REDUCE)):
        v.__reduce_ex__(protocol)
    with pytest.raises(TypeError, match=exact(NO_REDUCE)):
        copy.copy(v)


def test_subclass_reduces_to_a_pair_without_attributes_and_a_triple_with_them():
    s = Plain()
    assert s.__reduce__() == (unpickle_metric, (Plain, METRIC_TAG, ()))
    s.x = 1
    s.y = [2]
    assert s.__reduce__() == (unpickle_metric, (Plain, METRIC_TAG, None), ({"x": 1, "y": [2]},))
    del s.x, s.y
    assert s.__reduce__() == (unpickle_metric, (Plain, METRIC_TAG, ()))


def test_reduce_uses_the_reconstructor_bound_at_call_time(monkeypatch):
    def replacement(*args):
        return args

    monkeypatch.setattr(vb, "__pyx_unpickle_Kld", replacement)
    assert Kld().__reduce__()[0] is replacement
    assert Metric().__reduce__()[0] is unpickle_metric
    monkeypatch.delattr(vb, "__pyx_unpickle_Kld")
    with pytest.raises(NameError, match=exact("name '__pyx_unpickle_Kld' is not defined")):
        Kld().__reduce__()
    monkeypatch.delattr(vb, "__pyx_unpickle_Metric")
    with pytest.raises(NameError, match=exact("name '__pyx_unpickle_Metric' is not defined")):
        Plain().__reduce__()


def test_pickling_hooks_are_reachable_only_as_reduce_and_setstate():
    for cls in (Metric, Kld, Qkld):
        names = {n for n in vars(cls) if "reduce" in n or "setstate" in n or "getstate" in n}
        assert names == {"__reduce__", "__setstate__"}, (cls, names)
        assert cls.__reduce_ex__ is object.__reduce_ex__


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Kld().__reduce__(1), "__reduce__() takes exactly 0 positional arguments (1 given)"),
        (lambda: Metric().__reduce__(1, 2), "__reduce__() takes exactly 0 positional arguments (2 given)"),
        (lambda: Qkld(np.ones(1)).__reduce__(x=1), "__reduce__() got an unexpected keyword argument 'x'"),
        (lambda: Kld().__setstate__(), "__setstate__() takes exactly 1 positional argument (0 given)"),
        (lambda: Kld().__setstate__((), ()), "__setstate__() takes exactly 1 positional argument (2 given)"),
        (lambda: Metric().__setstate__(state=()), "__setstate__() got an unexpected keyword argument 'state'"),
        (lambda: Kld().__setstate__((0.1, 0.2), **{"__pyx_state": (0.1, 0.2)}),
         "__setstate__() got multiple values for keyword argument '__pyx_state'"),
        (lambda: unpickle_kld(Kld, KLD_TAG), "__pyx_unpickle_Kld() takes exactly 3 positional arguments (2 given)"),
        (lambda: unpickle_metric(), "__pyx_unpickle_Metric() takes exactly 3 positional arguments (0 given)"),
        (lambda: unpickle_qkld(Qkld, QKLD_TAG, None, None),
         "__pyx_unpickle_Qkld() takes exactly 3 positional arguments (4 given)"),
        (lambda: unpickle_kld(Kld, **{"__pyx_state": None}),
         "__pyx_unpickle_Kld() takes exactly 3 positional arguments (1 given)"),
        (lambda: unpickle_kld(Kld, KLD_TAG, None, **{"__pyx_type": Kld}),
         "__pyx_unpickle_Kld() got multiple values for keyword argument '__pyx_type'"),
        (lambda: unpickle_kld(Kld, KLD_TAG, None, tag=1),
         "__pyx_unpickle_Kld() got an unexpected keyword argument 'tag'"),
    ],
)
def test_argument_errors_of_the_persistence_callables(call, message):
    with pytest.raises(TypeError, match=exact(message)):
        call()


# ---------------------------------------------------------------------------------------------
# reconstruction functions


@pytest.mark.parametrize("name", list(ACCEPTED))
def test_every_accepted_tag_reconstructs(name):
    cls = getattr(vb, name)
    for tag in ACCEPTED[name]:
        obj = RECONSTRUCTORS[name](cls, tag, None)
        assert type(obj) is cls


def test_reconstruction_applies_the_state_without_init():
    k = unpickle_kld(Kld, 0x5BE8F51, (0.5, 0.25))
    assert state(k) == (0.5, 0.25)
    assert kld_score(k) == kld_score(Kld(0.25, 0.5))
    assert state(unpickle_kld(Kld, KLD_TAG, None)) == (0.0, 0.0)
    k = unpickle_kld(**{"__pyx_state": (0.5, 0.25), "__pyx_checksum": KLD_TAG, "__pyx_type": Kld})
    assert state(k) == (0.5, 0.25)

    w = np.array([1.0, 4.0])
    q = unpickle_qkld(Qkld, 0xE8D148A, (0.3, 0.2, 0.1, w))
    assert state(q)[:3] == (0.3, 0.2, 0.1)
    assert np.shares_memory(np.asarray(state(q)[3]), w)
    assert q.compute(1, 0.2, 0.3, 0.01) == Qkld(w, 0.1, 0.2, 0.3).compute(1, 0.2, 0.3, 0.01)

    s = unpickle_metric(Sub, METRIC_TAG, None)
    assert type(s) is Sub and vars(s) == {}
    s = unpickle_metric(Sub, METRIC_TAG, ({"a": 1},))
    assert vars(s) == {"a": 1}
    assert type(unpickle_metric(Metric, 0xD41D8CD, ())) is Metric


def test_reconstruction_truncates_a_float_tag():
    assert state(unpickle_kld(Kld, float(KLD_TAG), (0.5, 0.25))) == (0.5, 0.25)


def checksum_message(name, shown):
    a, b, c = ACCEPTED[name]
    return f"Incompatible checksums ({shown} vs ({a:#x}, {b:#x}, {c:#x}) = ({FIELD_LISTS[name]}))"


@pytest.mark.parametrize(
    "name, tag, shown",
    [
        ("Kld", 0, "0x0"),
        ("Kld", -1, "0xffffffff"),
        ("Kld", METRIC_TAG, "0xe3b0c44"),
        ("Kld", KLD_TAG + 2**32, "0xd46fbbc"),
        ("Kld", 0x1D46FBBC, "0x1d46fbbc"),
        ("Metric", 1, "0x1"),
        ("Metric", KLD_TAG, "0xd46fbbc"),
        ("Metric", 2**40 + 5, "0x5"),
        ("Qkld", KLD_TAG, "0xd46fbbc"),
        ("Qkld", -2, "0xfffffffe"),
        ("Qkld", 2**63 - 1, "0xffffffff"),
    ],
)
def test_unknown_tag_raises_pickle_error(name, tag, shown):
    with pytest.raises(pickle.PickleError) as info:
        RECONSTRUCTORS[name](getattr(vb, name), tag, None)
    assert info.type is pickle.PickleError
    assert str(info.value) == checksum_message(name, shown)


def test_worked_checksum_message():
    with pytest.raises(pickle.PickleError) as info:
        unpickle_kld(Kld, 0, (0.5, 0.25))
    assert str(info.value) == (
        "Incompatible checksums (0x0 vs (0xd46fbbc, 0xe633e72, 0x5be8f51) = (l_smoothing, mu_smoothing))"
    )


@pytest.mark.parametrize(
    "args, exc, message",
    [
        # the tag is converted first ...
        ((Kld, "x", []), TypeError, "an integer is required"),
        ((Kld, None, None), TypeError, "an integer is required"),
        ((Kld, 2**64, None), OverflowError, None),
        # ... then the state's type is tested, before the tag is compared
        ((Kld, 0, []), TypeError, "Argument '__pyx_state' has incorrect type (expected tuple, got list)"),
        ((Kld, KLD_TAG, {}), TypeError, "Argument '__pyx_state' has incorrect type (expected tuple, got dict)"),
        ((Kld, KLD_TAG, TupleSub((0.5, 0.25))), TypeError,
         "Argument '__pyx_state' has incorrect type (expected tuple, got TupleSub)"),
        # ... and the tag before the class
        ((int, 0, None), pickle.PickleError, checksum_message("Kld", "0x0")),
        # a class that is not Kld or a subclass of it is refused by the interpreter
        ((Metric, KLD_TAG, None), TypeError, None),
        ((int, KLD_TAG, None), TypeError, None),
        ((Qkld, KLD_TAG, None), TypeError, None),
    ],
)
def test_reconstruction_checks_in_order(args, exc, message):
    with pytest.raises(exc) as info:
        unpickle_kld(*args)
    if message is not None:
        assert str(info.value) == message


def test_metric_reconstruction_refuses_a_list_state():
    with pytest.raises(TypeError, match=exact("Argument '__pyx_state' has incorrect type (expected tuple, got list)")):
        unpickle_metric(Metric, METRIC_TAG, [])
    with pytest.raises(TypeError):
        unpickle_metric(int, METRIC_TAG, None)


@pytest.mark.parametrize(
    "func, cls, tag, st",
    [
        (unpickle_kld, Kld, KLD_TAG, (0.1,)),
        (unpickle_kld, Kld, KLD_TAG, ()),
        (unpickle_qkld, Qkld, QKLD_TAG, (0.1, 0.2, 0.3)),
    ],
)
def test_reconstruction_refuses_short_states(func, cls, tag, st):
    with pytest.raises(TypeError):
        func(cls, tag, st)


def test_qkld_reconstructed_without_weights_refuses_scoring_and_reducing():
    q = unpickle_qkld(Qkld, QKLD_TAG, (0.3, 0.2, 0.1, None))
    with pytest.raises(ValueError, match=NO_WEIGHTS):
        q.compute(0, 0.2, 0.3, 0.01)
    with pytest.raises(ValueError, match=NO_WEIGHTS):
        q.__reduce__()
    with pytest.raises(ValueError, match=NO_WEIGHTS):
        copy.copy(q)
    with pytest.raises(ValueError, match=NO_WEIGHTS):
        pickle.dumps(q)
    with pytest.raises(ValueError, match=NO_WEIGHTS):
        pickle.dumps(Qkld.__new__(Qkld))
    # the object is usable once it has weights again
    q.__setstate__((0.0, 0.1, 0.1, np.array([2.0])))
    assert q.compute(0, 0.2, 0.3, 0.01) == 2.0 * kld_score(Kld())


# ---------------------------------------------------------------------------------------------
# __setstate__


def test_setstate_assigns_the_fields_in_state_order():
    k = Kld()
    assert k.__setstate__((0.5, 0.25)) is None
    assert state(k) == (0.5, 0.25)
    assert kld_score(k) == kld_score(Kld(0.25, 0.5))
    k.__setstate__(**{"__pyx_state": (1, np.float32(0.5))})
    assert state(k) == (1.0, 0.5)
    w = np.array([3.0])
    q = Qkld(np.ones(1))
    q.__setstate__((0.3, 0.2, 0.1, w))
    assert state(q)[:3] == (0.3, 0.2, 0.1)
    assert np.shares_memory(np.asarray(state(q)[3]), w)
    # a view object from another state is accepted as the weights item
    q2 = Qkld(np.zeros(1))
    q2.__setstate__(state(q))
    assert np.shares_memory(np.asarray(state(q2)[3]), w)
    Metric().__setstate__(())


@pytest.mark.parametrize("extra", [None, {}, 0, "", (), False])
def test_setstate_ignores_a_false_extra_item(extra):
    k = Kld()
    k.__setstate__((0.5, 0.25, extra))
    assert state(k) == (0.5, 0.25)
    Metric().__setstate__((extra,))


def test_setstate_ignores_items_after_the_extra_one():
    k = Kld()
    k.__setstate__((0.5, 0.25, None, {"a": 1}, "whatever"))
    assert state(k) == (0.5, 0.25)


@pytest.mark.parametrize("extra", [{"a": 1}, [("a", 1)], 1])
def test_truthy_extra_item_fails_after_the_fields_were_assigned(extra):
    k = Kld()
    with pytest.raises(AttributeError):
        k.__setstate__((0.5, 0.25, extra))
    assert state(k) == (0.5, 0.25)
    with pytest.raises(AttributeError):
        Metric().__setstate__((extra,))
    q = Qkld(np.ones(1))
    w = np.array([2.0])
    with pytest.raises(AttributeError):
        q.__setstate__((0.3, 0.2, 0.1, w, extra))
    assert state(q)[:3] == (0.3, 0.2, 0.1)
    assert np.shares_memory(np.asarray(state(q)[3]), w)


def test_setstate_updates_the_dict_of_a_subclass():
    s = Plain()
    s.keep = 1
    s.__setstate__(({"new": 2, "keep": 3},))
    assert vars(s) == {"keep": 3, "new": 2}


def test_failed_item_keeps_the_later_fields():
    k = Kld(0.7, 0.8)
    with pytest.raises(TypeError):
        k.__setstate__((0.5, "x"))
    assert state(k) == (0.5, 0.7)
    with pytest.raises(TypeError):
        k.__setstate__(("x", 0.1))
    assert state(k) == (0.5, 0.7)

    w = np.array([1.0, 2.0])
    q = Qkld(w, 0.1, 0.2, 0.3)
    with pytest.raises(TypeError):
        q.__setstate__((0.9, 0.8, "x", np.array([5.0])))
    assert state(q)[:3] == (0.9, 0.8, 0.1)
    assert np.shares_memory(np.asarray(state(q)[3]), w)
    with pytest.raises(ValueError, match=re.escape("Buffer dtype mismatch, expected 'double' but got 'long'")):
        q.__setstate__((0.4, 0.5, 0.6, np.array([5, 6])))
    assert state(q)[:3] == (0.4, 0.5, 0.6)
    assert np.shares_memory(np.asarray(state(q)[3]), w)
    with pytest.raises(ValueError, match=re.escape("Buffer has wrong number of dimensions (expected 1, got 2)")):
        q.__setstate__((0.4, 0.5, 0.6, np.ones((1, 2))))
    with pytest.raises(TypeError):
        q.__setstate__((0.4, 0.5, 0.6, [1.0]))
    assert np.shares_memory(np.asarray(state(q)[3]), w)


@pytest.mark.parametrize(
    "obj_factory, short",
    [(Kld, (0.1,)), (Kld, ()), (lambda: Qkld(np.ones(1), 0.2, 0.3, 0.4), (0.5, 0.6, 0.7)),
     (lambda: Qkld(np.ones(1), 0.2, 0.3, 0.4), ())],
)
def test_short_state_is_refused_before_anything_is_assigned(obj_factory, short):
    obj = obj_factory()
    before = state(obj)
    with pytest.raises(TypeError):
        obj.__setstate__(short)
    after = state(obj)
    assert after[:3] == before[:3]
    if isinstance(obj, Qkld):
        assert np.shares_memory(np.asarray(after[3]), np.asarray(before[3]))


@pytest.mark.parametrize(
    "value, message",
    [
        (None, "Argument '__pyx_state' must not be None"),
        ([0.1, 0.2], "Expected tuple, got list"),
        (TupleSub((0.1, 0.2)), "Expected tuple, got TupleSub"),
        ({"a": 1}, "Expected tuple, got dict"),
    ],
)
@pytest.mark.parametrize("factory", [Metric, Kld, lambda: Qkld(np.ones(1))], ids=["Metric", "Kld", "Qkld"])
def test_setstate_requires_exactly_a_tuple(factory, value, message):
    with pytest.raises(TypeError, match=exact(message)):
        factory().__setstate__(value)


def test_setstate_with_no_weights_releases_the_old_ones():
    w = np.array([1.0])
    r = weakref.ref(w)
    q = Qkld(w)
    del w
    q.__setstate__((0.1, 0.2, 0.3, None))
    gc.collect()
    assert r() is None
    with pytest.raises(ValueError, match=NO_WEIGHTS):
        q.compute(0, 0.2, 0.3, 0.01)
    with pytest.raises(ValueError, match=NO_WEIGHTS):
        q.__reduce__()


def test_setstate_replaces_and_releases_the_weights():
    w1, w2 = np.array([1.0]), np.array([2.0])
    r1 = weakref.ref(w1)
    q = Qkld(w1)
    del w1
    q.__setstate__((0.0, 0.1, 0.1, w2))
    gc.collect()
    assert r1() is None
    assert q.compute(0, 0.2, 0.3, 0.01) == 2.0 * kld_score(Kld())


# ---------------------------------------------------------------------------------------------
# pickle and copy


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_round_trips(protocol):
    m = pickle.loads(pickle.dumps(Metric(), protocol=protocol))
    assert type(m) is Metric

    k = Kld(0.25, 0.75)
    k2 = pickle.loads(pickle.dumps(k, protocol=protocol))
    assert type(k2) is Kld and k2 is not k
    assert state(k2) == (0.75, 0.25)
    for args in [(0, 0.2, 0.3, 0.01), (5, 0.9, 0.05, 0.5)]:
        assert k2.compute(*args) == k.compute(*args)

    s = Sub()
    s.label = "docs"
    s.inner = Kld(0.5, 0.5)
    s2 = pickle.loads(pickle.dumps(s, protocol=protocol))
    assert type(s2) is Sub
    assert set(vars(s2)) == {"initialised", "label", "inner"}
    assert s2.label == "docs" and state(s2.inner) == (0.5, 0.5)

    p = pickle.loads(pickle.dumps(Plain(), protocol=protocol))
    assert type(p) is Plain and vars(p) == {}


def test_unpickling_runs_no_init():
    s = Sub.__new__(Sub)
    s.x = 1
    s2 = pickle.loads(pickle.dumps(s))
    assert vars(s2) == {"x": 1}


def test_pickled_kld_loads_in_a_fresh_interpreter(run_python):
    data = pickle.dumps(Kld(0.3, 0.6), protocol=2)
    proc = run_python(
        f"""
        import pickle
        k = pickle.loads({data!r})
        print(type(k).__module__, type(k).__name__, k.__reduce__()[1][2], k.compute(0, 0.2, 0.3, 0.01))
        """
    )
    assert proc.stdout.split() == ["tessaline.vorbeck", "Kld", "(0.6,", "0.3)", repr(Kld(0.3, 0.6).compute(0, 0.2, 0.3, 0.01))]


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickling_a_qkld_is_refused(protocol):
    with pytest.raises(TypeError, match=exact(NO_REDUCE)):
        pickle.dumps(Qkld(np.ones(3)), protocol=protocol)


def test_deepcopy_of_a_qkld_is_refused():
    with pytest.raises(TypeError, match=exact(NO_REDUCE)):
        copy.deepcopy(Qkld(np.ones(3)))


def test_copies_of_metric_and_kld():
    k = Kld(0.25, 0.75)
    for c in (copy.copy(k), copy.deepcopy(k)):
        assert type(c) is Kld and c is not k and state(c) == (0.75, 0.25)
    assert type(copy.copy(Metric())) is Metric


def test_shallow_copy_of_a_qkld_shares_the_weights():
    w = np.array([1.0, 2.0, 3.0])
    q = Qkld(w, 0.1, 0.2, 0.3)
    c = copy.copy(q)
    assert type(c) is Qkld and c is not q
    assert state(c)[:3] == (0.3, 0.2, 0.1)
    assert np.shares_memory(np.asarray(state(c)[3]), w)
    assert c.compute(2, 0.2, 0.3, 0.01) == q.compute(2, 0.2, 0.3, 0.01)
    w[2] = 10.0
    assert c.compute(2, 0.2, 0.3, 0.01) == q.compute(2, 0.2, 0.3, 0.01)
    assert c.compute(2, 0.2, 0.3, 0.01) == (10.0 + 0.3) * Kld(0.1, 0.2).compute(2, 0.2, 0.3, 0.01)


def test_shallow_copy_keeps_the_weights_alive_on_its_own():
    w = np.array([4.0, 5.0])
    r = weakref.ref(w)
    c = copy.copy(Qkld(w))
    del w
    gc.collect()
    assert r() is not None
    assert c.compute(1, 0.2, 0.3, 0.01) == 5.0 * Kld().compute(1, 0.2, 0.3, 0.01)
    del c
    gc.collect()
    assert r() is None
