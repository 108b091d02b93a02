// The bound module namespace and the assertion setting of namespace.h.
#include "vorbeck/namespace.h"

namespace vorbeck {
namespace {

PyObject* bound_module = nullptr;  // strong reference
bool asserts_on = true;

}  // namespace

void bind_namespace(PyObject* module) {
    Py_XINCREF(module);
    PyObject* old = bound_module;
    bound_module = module;
    Py_XDECREF(old);
}

Ref module_global(const char* name) {
    if (bound_module != nullptr) {
        PyObject* found = PyDict_GetItemString(PyModule_GetDict(bound_module), name);
        if (found != nullptr) return Ref::borrow(found);
    }
    PyObject* builtins = PyEval_GetBuiltins();
    if (builtins != nullptr) {
        PyObject* found = PyDict_GetItemString(builtins, name);
        if (found != nullptr) return Ref::borrow(found);
    }
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    return Ref();
}

bool read_assertion_setting() {
    PyObject* flags = PySys_GetObject("flags");  // borrowed
    if (flags == nullptr) {
        asserts_on = true;
        return true;
    }
    Ref optimize(PyObject_GetAttrString(flags, "optimize"));
    if (!optimize) return false;
    const long level = PyLong_AsLong(optimize.get());
    if (level == -1 && PyErr_Occurred()) return false;
    asserts_on = (level == 0);
    return true;
}

void disable_assertions() { asserts_on = false; }

bool assertions_enabled() { return asserts_on; }

bool raise_assertion() {
    PyErr_SetNone(PyExc_AssertionError);
    return false;
}

}  // namespace vorbeck
