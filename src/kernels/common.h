// Helpers shared by the kernel bindings: NumPy calls made through the module global `np`
// looked up at the moment of the call, and small conversions of results.
#pragma once
#include <Python.h>

#include "vorbeck/module.h"
#include "vorbeck/ref.h"

namespace vorbeck {

// np.<name>, with np looked up in the module namespace now.
inline Ref np_attr(const char* name) {
    Ref np = module_global("np");
    if (!np) return Ref();
    return Ref(PyObject_GetAttrString(np.get(), name));
}

// fn(*args, dtype=dtype); steals nothing.
inline Ref call_with_dtype(PyObject* fn, PyObject* args, PyObject* dtype) {
    Ref kwargs(PyDict_New());
    if (!kwargs || PyDict_SetItemString(kwargs.get(), "dtype", dtype) < 0) return Ref();
    return Ref(PyObject_Call(fn, args, kwargs.get()));
}

// np.<fn>(arg, dtype=np.int32), the attributes read in the order Python evaluates them.
inline Ref np_call_int32(const char* fn_name, PyObject* arg) {
    Ref fn = np_attr(fn_name);
    if (!fn) return Ref();
    Ref args(PyTuple_Pack(1, arg));
    if (!args) return Ref();
    Ref int32 = np_attr("int32");
    if (!int32) return Ref();
    return call_with_dtype(fn.get(), args.get(), int32.get());
}

inline bool raise_value_error(const char* message) {
    PyErr_SetString(PyExc_ValueError, message);
    return false;
}

}  // namespace vorbeck
