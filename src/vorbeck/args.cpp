// Argument matching (positional, then keywords, then the missing-parameter check) and the
// integer/index/float conversions with the module's fixed messages.
#include "vorbeck/args.h"

#include <climits>

#include "vorbeck/ref.h"

namespace vorbeck {
namespace {

// The wording depends on whether the signature has defaults. With nparams 3 and nrequired 1, four
// positionals give "at most 3 positional arguments (4 given)" and none give "at least 1 positional
// argument (0 given)"; with both equal to 3, either case says "exactly 3". The result is always
// false, so callers can return it directly.
bool raise_count(const Signature& sig, bool too_many, Py_ssize_t given) {
    const char* more_or_less;
    Py_ssize_t expected;
    if (sig.nrequired == sig.nparams) {
        more_or_less = "exactly";
        expected = sig.nparams;
    } else if (too_many) {
        more_or_less = "at most";
        expected = sig.nparams;
    } else {
        more_or_less = "at least";
        expected = sig.nrequired;
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 sig.name, more_or_less, expected, expected == 1 ? "" : "s", given);
    return false;
}

// One keyword argument: name must be a str naming a parameter not yet filled.
bool match_keyword(const Signature& sig, PyObject* name, PyObject* value, PyObject** out) {
    if (!PyUnicode_Check(name)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.name);
        return false;
    }
    for (int i = 0; i < sig.nparams; ++i) {
        if (PyUnicode_CompareWithASCIIString(name, sig.params[i]) == 0) {
            // The out array doubles as the record of what is filled: a non-null slot was set by a
            // positional or by an earlier keyword, so a second value for it is an error rather
            // than an overwrite.
            if (out[i] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                             sig.name, name);
                return false;
            }
            // No reference is taken here; the slot stays usable only while the caller's arguments
            // are alive.
            out[i] = value;
            return true;
        }
    }
    if (PyErr_Occurred()) return false;  // a name that is not valid text cannot be compared
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name, name);
    return false;
}

// The slots are cleared before the count is checked because match_keyword and finish both read
// nullptr as "not given", and the caller's array may hold garbage. Refusing surplus positionals
// before the copy keeps it from writing past the nparams slots of out.
bool start_positional(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject** out) {
    for (int i = 0; i < sig.nparams; ++i) out[i] = nullptr;
    if (nargs > sig.nparams) return raise_count(sig, true, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    return true;
}

// Only the required slots are examined; a missing optional one stays nullptr for the caller to
// replace with its default. The reported count stops at the first gap: with three required
// parameters a, b and c, a call giving a and c reports 1 given, not 2.
bool finish(const Signature& sig, PyObject** out) {
    for (int i = 0; i < sig.nrequired; ++i) {
        // Every parameter before i is filled, so i is the count of leading filled ones.
        if (out[i] == nullptr) return raise_count(sig, false, i);
    }
    return true;
}

// The integer conversion of a non-int object: its __int__, refusing non-int results and
// warning about strict int subclasses.
Ref integer_of(PyObject* obj) {
    // An int, including bool and other subclasses, is used as it stands, so an __int__ defined by
    // a subclass is not called.
    if (PyLong_Check(obj)) return Ref::borrow(obj);
    PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
    // Having nb_int is the only requirement, so the float 2.7 is accepted and becomes 2, while a
    // str has no such slot and gets the TypeError.
    if (nb == nullptr || nb->nb_int == nullptr) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return Ref();
    }
    Ref res(nb->nb_int(obj));
    // An empty result means __int__ itself raised, and returning it unchanged passes that
    // exception on.
    if (!res || PyLong_CheckExact(res.get())) return res;
    if (PyLong_Check(res.get())) {
        // A negative result means the warning filters turned the warning into an exception, so the
        // conversion has to fail even though a usable int was obtained.
        if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                             "__int__ returned non-int (type %.200s).  The ability to return an "
                             "instance of a strict subclass of int is deprecated, and may be "
                             "removed in a future version of Python.",
                             Py_TYPE(res.get())->tp_name) < 0) {
            return Ref();
        }
        return res;
    }
    PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(res.get())->tp_name);
    return Ref();
}

}  // namespace

bool match_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** out) {
    // The vectorcall count can carry the PY_VECTORCALL_ARGUMENTS_OFFSET flag in its top bit. It
    // must be masked off before the count is compared with nparams or used to index args.
    nargs = PyVectorcall_NARGS(nargs);
    if (!start_positional(sig, args, nargs, out)) return false;
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            // Keyword values follow the positionals in the same array: with two positionals, the
            // value of the first name is args[2].
            if (!match_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out)) return false;
        }
    }
    return finish(sig, out);
}

bool match_tuple(const Signature& sig, PyObject* args, PyObject* kwds, PyObject** out) {
    // The address of the tuple's first item serves as the argument array, so both conventions
    // share start_positional. The slots borrow from args and kwds, which must outlive their use.
    if (!start_positional(sig, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), out)) return false;
    if (kwds != nullptr) {
        Py_ssize_t pos = 0;
        PyObject* name;
        PyObject* value;
        while (PyDict_Next(kwds, &pos, &name, &value)) {
            if (!match_keyword(sig, name, value, out)) return false;
        }
    }
    return finish(sig, out);
}

bool to_int32(PyObject* obj, int32_t* out) {
    Ref i = integer_of(obj);
    if (!i) return false;
    const long long v = PyLong_AsLongLong(i.get());
    if (v == -1 && PyErr_Occurred()) return false;  // beyond 64 bits: the interpreter's message
    // A value can fit 64 bits and still be refused here: 3000000000 converts without error above
    // but exceeds 2147483647. Without this test the cast would silently change it. On failure *out
    // is left untouched.
    if (v < INT32_MIN || v > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return false;
    }
    *out = static_cast<int32_t>(v);
    return true;
}

bool to_int64(PyObject* obj, int64_t* out) {
    Ref i = integer_of(obj);
    if (!i) return false;
    const long long v = PyLong_AsLongLong(i.get());
    // -1 is both a legal value and the error marker, so only a pending exception tells them apart.
    if (v == -1 && PyErr_Occurred()) return false;
    *out = static_cast<int64_t>(v);
    return true;
}

bool to_index(PyObject* obj, Py_ssize_t* out) {
    // This goes through __index__, so a float is refused here although to_int32 and to_int64
    // accept it. Naming an exception type makes an oversized value raise instead of being clamped
    // to the Py_ssize_t range.
    const Py_ssize_t v = PyNumber_AsSsize_t(obj, PyExc_OverflowError);
    if (v == -1 && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

bool to_double(PyObject* obj, double* out) {
    if (PyFloat_CheckExact(obj)) {
        *out = PyFloat_AS_DOUBLE(obj);
        return true;
    }
    // Float subclasses and objects with __float__ or __index__ take this slower path; only exact
    // floats are read directly.
    const double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

bool raise_must_not_be_none(const char* param) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' must not be None", param);
    return false;
}

bool raise_incorrect_type(const char* param, const char* expected, PyObject* obj) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 param, expected, Py_TYPE(obj)->tp_name);
    return false;
}

}  // namespace vorbeck
