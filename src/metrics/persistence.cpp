// Pickle and copy support of the metric classes: __reduce__ and __setstate__, the three
// reconstruction functions with their layout tags, and the installation of the hooks.
#include <cstdio>

#include "metrics/metric.h"
#include "vorbeck/args.h"
#include "vorbeck/bufferview.h"
#include "vorbeck/exports.h"
#include "vorbeck/namespace.h"
#include "vorbeck/ref.h"

namespace vorbeck {
namespace {

// One class's persistent layout: its fields in alphabetical order and the tags that name it.
struct StateLayout {
    // Chooses the fields in field_state and apply_state by address comparison, and is the class
    // whose __new__ unpickle calls.
    PyTypeObject* type;
    const char* class_name;
    // Looked up by name in the module when pickling, so it must equal the name in the matching
    // unpickle method definition below.
    const char* reconstructor;
    // The shortest state accepted, and also the index of the optional dictionary item: 2 for Kld,
    // so its dictionary is state[2].
    int nfields;
    // unpickle accepts any of the three, so states written under the other two still load if their
    // fields come in the same order.
    long tags[3];  // the first is the one written
    // Used in error messages only; the real order is coded by hand in field_state and apply_state,
    // and all three must agree.
    const char* field_list;
};

const StateLayout metric_layout = {&MetricType, "Metric", "__pyx_unpickle_Metric", 0,
                               {0xe3b0c44, 0xda39a3e, 0xd41d8cd}, ""};
const StateLayout kld_layout = {&KldType, "Kld", "__pyx_unpickle_Kld", 2,
                            {0xd46fbbc, 0xe633e72, 0x5be8f51}, "l_smoothing, mu_smoothing"};
const StateLayout qkld_layout = {&QkldType, "Qkld", "__pyx_unpickle_Qkld", 4,
                             {0x3d9eefc, 0xef13488, 0xe8d148a},
                             "b_smoothing, l_smoothing, mu_smoothing, query_biased_term_weights"};

// The state tuple of the fields, in the order of the layout.
Ref field_state(PyObject* self, const StateLayout& layout) {
    // The layout decides, not the object's own type, so an instance of a subclass is read through
    // its base's struct.
    if (layout.type == &KldType) {
        const KldObject* k = reinterpret_cast<const KldObject*>(self);
        return Ref(Py_BuildValue("(dd)", k->l_smoothing, k->mu_smoothing));
    }
    if (layout.type == &QkldType) {
        const QkldObject* q = reinterpret_cast<const QkldObject*>(self);
        if (!q->query_biased_term_weights.held) {
            raise_qkld_without_weights();
            return Ref();
        }
        Ref weights(new_buffer_view(q->query_biased_term_weights.view.obj, Elem::Float64));
        if (!weights) return Ref();
        // The O format takes its own reference to the view, so the local one may be dropped on
        // return.
        return Ref(Py_BuildValue("(dddO)", q->b_smoothing, q->l_smoothing, q->mu_smoothing, weights.get()));
    }
    return Ref(PyTuple_New(0));
}

// Builds one of two forms. Without instance attributes: (fn, (cls, tag, state)). With them, say
// {'a': 1} on a Kld: (fn, (cls, 0xd46fbbc, None), (l_smoothing, mu_smoothing, {'a': 1})), whose
// last item pickle hands to __setstate__.
PyObject* reduce(PyObject* self, const StateLayout& layout) {
    Ref state = field_state(self, layout);
    if (!state) return nullptr;
    Ref dict(PyObject_GetAttrString(self, "__dict__"));
    if (!dict) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        // An instance without a dictionary is an ordinary case; the error must be cleared, since
        // returning a result with an exception set is itself an error in CPython.
        PyErr_Clear();
    }
    int has_items = 0;
    if (dict && dict.get() != Py_None) {
        // An empty dictionary counts as none and gives the shorter form.
        has_items = PyObject_IsTrue(dict.get());
        if (has_items < 0) return nullptr;
    }
    Ref fn = module_global(layout.reconstructor);
    if (!fn) return nullptr;
    // The object's actual class, not layout.type, so that a subclass instance is rebuilt as its
    // subclass.
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(self));
    if (!has_items) return Py_BuildValue("(O(OlO))", fn.get(), cls, layout.tags[0], state.get());
    Ref extra(PyTuple_Pack(1, dict.get()));
    if (!extra) return nullptr;
    // The dictionary goes right after the fields, at index nfields, where apply_state looks for
    // it.
    Ref full(PySequence_Concat(state.get(), extra.get()));
    if (!full) return nullptr;
    // None makes unpickle skip the state. Pickle registers the new object before it loads the
    // third item, so attributes that refer back to the object can be restored.
    return Py_BuildValue("(O(OlO)O)", fn.get(), cls, layout.tags[0], Py_None, full.get());
}

// Assigns the fields from the state, one after another, then applies a truthy extra item to
// the instance dictionary. A state too short for the fields is refused before any change.
bool apply_state(PyObject* self, PyObject* state, const StateLayout& layout) {
    // The unchecked tuple macros rely on both callers having accepted only exact tuples.
    const Py_ssize_t n = PyTuple_GET_SIZE(state);
    if (n < layout.nfields) {
        PyErr_Format(PyExc_TypeError, "a %s state needs %d items (%s), got %zd", layout.class_name,
                     layout.nfields, layout.field_list, n);
        return false;
    }
    if (layout.type == &KldType) {
        KldObject* k = reinterpret_cast<KldObject*>(self);
        if (!to_double(PyTuple_GET_ITEM(state, 0), &k->l_smoothing) ||
            !to_double(PyTuple_GET_ITEM(state, 1), &k->mu_smoothing)) {
            return false;
        }
    } else if (layout.type == &QkldType) {
        QkldObject* q = reinterpret_cast<QkldObject*>(self);
        if (!to_double(PyTuple_GET_ITEM(state, 0), &q->b_smoothing) ||
            !to_double(PyTuple_GET_ITEM(state, 1), &q->l_smoothing) ||
            !to_double(PyTuple_GET_ITEM(state, 2), &q->mu_smoothing)) {
            return false;
        }
        // Acquired into a local first: if the item offers no suitable buffer, the object keeps the
        // weights it had.
        CView1<double> weights;
        if (!weights.acquire(PyTuple_GET_ITEM(state, 3))) return false;
        // The old buffer must be released before its record is overwritten, or its hold on the
        // exporter would be lost.
        release_buffer(&q->query_biased_term_weights);
        q->query_biased_term_weights = weights.take();
    }
    // Only the item at index nfields is read; further ones are ignored.
    if (n > layout.nfields) {
        PyObject* extra = PyTuple_GET_ITEM(state, layout.nfields);
        const int truthy = PyObject_IsTrue(extra);
        if (truthy < 0) return false;
        // The dictionary is fetched only for a truthy extra, so None or {} is accepted on an
        // instance that has no __dict__.
        if (truthy) {
            Ref dict(PyObject_GetAttrString(self, "__dict__"));
            if (!dict) return false;
            Ref done(PyObject_CallMethod(dict.get(), "update", "O", extra));
            if (!done) return false;
        }
    }
    return true;
}

// C++ has no zero-length arrays, so the empty list holds one null placeholder.
const char* const no_params[] = {nullptr};
const Signature reduce_sig = {"__reduce__", no_params, 0, 0};
const char* const setstate_params[] = {"__pyx_state"};
const Signature setstate_sig = {"__setstate__", setstate_params, 1, 1};

// A method definition has no room for user data, so the layout is a template argument and each
// class gets its own function.
template <const StateLayout* L>
PyObject* reduce_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* none[1];
    if (!match_fastcall(reduce_sig, args, nargs, kwnames, none)) return nullptr;
    return reduce(self, *L);
}

template <const StateLayout* L>
PyObject* setstate_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!match_fastcall(setstate_sig, args, nargs, kwnames, a)) return nullptr;
    PyObject* state = a[0];
    // None is refused here, although unpickle accepts it as "no state yet".
    if (state == Py_None) {
        raise_must_not_be_none("__pyx_state");
        return nullptr;
    }
    if (!PyTuple_CheckExact(state)) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "tuple", Py_TYPE(state)->tp_name);
        return nullptr;
    }
    if (!apply_state(self, state, *L)) return nullptr;
    Py_RETURN_NONE;
}

// Returns false on every path with an exception set: PickleError, or whatever stopped its lookup.
bool raise_incompatible(const StateLayout& layout, int64_t tag) {
    Ref pickle(PyImport_ImportModule("pickle"));
    if (!pickle) return false;
    Ref error(PyObject_GetAttrString(pickle.get(), "PickleError"));
    if (!error) return false;
    char message[512];
    // Only the low 32 bits of the tag are printed, so -1 shows as 0xffffffff, while unpickle
    // compares the full value.
    std::snprintf(message, sizeof message, "Incompatible checksums (0x%x vs (0x%x, 0x%x, 0x%x) = (%s))",
                  static_cast<unsigned>(static_cast<uint64_t>(tag) & 0xffffffffu),
                  static_cast<unsigned>(layout.tags[0]), static_cast<unsigned>(layout.tags[1]),
                  static_cast<unsigned>(layout.tags[2]), layout.field_list);
    PyErr_SetString(error.get(), message);
    return false;
}

const char* const unpickle_params[] = {"__pyx_type", "__pyx_checksum", "__pyx_state"};

template <const StateLayout* L>
PyObject* unpickle(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig = {L->reconstructor, unpickle_params, 3, 3};
    PyObject* a[3];
    if (!match_fastcall(sig, args, nargs, kwnames, a)) return nullptr;
    int64_t tag;
    if (!to_int64(a[1], &tag)) return nullptr;
    PyObject* state = a[2];
    if (state != Py_None && !PyTuple_CheckExact(state)) {
        raise_incorrect_type("__pyx_state", "tuple", state);
        return nullptr;
    }
    // Checked before anything is created, so a state of unknown layout never reaches apply_state.
    if (tag != L->tags[0] && tag != L->tags[1] && tag != L->tags[2]) {
        raise_incompatible(*L, tag);
        return nullptr;
    }
    // Calling the base's __new__ with the stored class makes an instance of that class without
    // running __init__; the fields then come from the state.
    Ref make(PyObject_GetAttrString(reinterpret_cast<PyObject*>(L->type), "__new__"));
    if (!make) return nullptr;
    Ref obj(PyObject_CallOneArg(make.get(), a[0]));
    if (!obj) return nullptr;
    if (state != Py_None && !apply_state(obj.get(), state, *L)) return nullptr;
    return obj.release();
}

// Whether `type` defines `name` itself rather than inheriting object's.
int overrides_object(PyTypeObject* type, const char* name) {
    Ref own(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), name));
    if (!own) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        // A name found nowhere is not an override, as with __getstate__ on Pythons whose object
        // lacks it.
        return 0;
    }
    Ref base(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyBaseObject_Type), name));
    if (!base) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 1;
    }
    // Reading a plain method through a class yields the same descriptor object when it is
    // inherited, so identity settles it.
    return own.get() != base.get();
}

bool set_method(PyTypeObject* type, const char* name, PyMethodDef* def) {
    // Written straight into tp_dict because static types refuse ordinary attribute assignment.
    Ref descr(PyDescr_NewMethod(type, def));
    return descr && PyDict_SetItemString(type->tp_dict, name, descr.get()) == 0;
}

}  // namespace

#define VORBECK_METHOD(name, fn) {name, VORBECK_FASTCALL(fn), METH_FASTCALL | METH_KEYWORDS, nullptr}

// The descriptors keep pointers to these definitions, so they need static storage.
PyMethodDef metric_reduce_def = VORBECK_METHOD("__reduce__", reduce_method<&metric_layout>);
PyMethodDef metric_setstate_def = VORBECK_METHOD("__setstate__", setstate_method<&metric_layout>);
PyMethodDef kld_reduce_def = VORBECK_METHOD("__reduce__", reduce_method<&kld_layout>);
PyMethodDef kld_setstate_def = VORBECK_METHOD("__setstate__", setstate_method<&kld_layout>);
PyMethodDef qkld_reduce_def = VORBECK_METHOD("__reduce__", reduce_method<&qkld_layout>);
PyMethodDef qkld_setstate_def = VORBECK_METHOD("__setstate__", setstate_method<&qkld_layout>);

PyMethodDef unpickle_metric_def = VORBECK_METHOD("__pyx_unpickle_Metric", unpickle<&metric_layout>);
PyMethodDef unpickle_kld_def = VORBECK_METHOD("__pyx_unpickle_Kld", unpickle<&kld_layout>);
PyMethodDef unpickle_qkld_def = VORBECK_METHOD("__pyx_unpickle_Qkld", unpickle<&qkld_layout>);

bool install_pickling(PyTypeObject* type, PyMethodDef* reduce_def, PyMethodDef* setstate_def) {
    const int getstate = overrides_object(type, "__getstate__");
    // Asked only when the first answer is 0; an error (-1) or an override (1) is carried over
    // instead.
    const int reduce_ex = getstate == 0 ? overrides_object(type, "__reduce_ex__") : getstate;
    bool ok = getstate >= 0 && reduce_ex >= 0;
    // A class with its own __getstate__ or __reduce_ex__ is left alone, and that counts as
    // success. Otherwise __reduce__ is enough, because object's __reduce_ex__ calls an overridden
    // __reduce__.
    if (ok && getstate == 0 && reduce_ex == 0) {
        ok = set_method(type, "__reduce__", reduce_def) && set_method(type, "__setstate__", setstate_def);
        // Editing tp_dict directly bypasses the type's method cache, which must be invalidated,
        // even if only the first method went in.
        PyType_Modified(type);
    }
    if (!ok) {
        // Replaces the exception that caused the failure.
        PyErr_Format(PyExc_RuntimeError, "Unable to initialize pickling for %.200s", type->tp_name);
        return false;
    }
    return true;
}

}  // namespace vorbeck
