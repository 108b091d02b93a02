// Argument matching and scalar conversion shared by every callable of the module: one table
// of parameter names per callable, one matcher that produces the fixed messages.
#pragma once
#include <Python.h>
#include <cstdint>

namespace vorbeck {

struct Signature {
    const char* name;            // bare name used in messages ("compute", "__init__", ...)
    const char* const* params;   // parameter names in declaration order
    int nparams;
    int nrequired;               // the leading nrequired parameters have no default
};

// Fast-call convention: args[0 .. nargs-1] positional, then one value per name in kwnames.
// Fills out[0 .. nparams-1] with borrowed references, nullptr where a parameter with a
// default was not given. Returns false with the exception set.
bool match_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** out);

// The tuple/dict convention of tp_init.
bool match_tuple(const Signature& sig, PyObject* args, PyObject* kwds, PyObject** out);

// Scalar kinds. Each returns false with the exception set.
bool to_int32(PyObject* obj, int32_t* out);
bool to_int64(PyObject* obj, int64_t* out);
bool to_index(PyObject* obj, Py_ssize_t* out);
bool to_double(PyObject* obj, double* out);

// The fixed TypeErrors of argument checks; each returns false.
bool raise_must_not_be_none(const char* param);
bool raise_incorrect_type(const char* param, const char* expected, PyObject* obj);

}  // namespace vorbeck
