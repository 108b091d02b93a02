// The document-matrix contract: reading a CSR-like object's attributes in a kernel's order,
// the assertion checks, and the one-pass validation of the invariants the loops rely on.
#pragma once
#include <Python.h>
#include <cstdint>

#include "vorbeck/arrays.h"
#include "vorbeck/views.h"

namespace vorbeck {

// obj.shape[i] (the attribute read anew), as a new reference.
PyObject* shape_item(PyObject* obj, int i);
// obj.shape[i] converted to an index-sized integer.
bool shape_index(PyObject* obj, int i, Py_ssize_t* out);

// `left == right` by Python equality, tested for truth; AssertionError without a message if false.
// Callers make it only while assertions are enabled.
bool assert_equal(PyObject* left, PyObject* right);

// While assertions are enabled: `docs.shape[i] == value`, AssertionError without a message if
// false. Without assertions: nothing.
bool assert_shape_equals(PyObject* docs, int i, Py_ssize_t value);
// While assertions are enabled: `docs.dtype == DTYPE`, AssertionError carrying docs.dtype if false.
bool assert_weight_dtype(PyObject* docs);

// Takes the strided view of docs.<name>; an attribute that is None is refused with TypeError.
template <class T>
bool docs_array(PyObject* docs, const char* name, SView1<T>& view) {
    PyObject* attr = PyObject_GetAttrString(docs, name);
    if (attr == nullptr) return false;
    const bool ok = view.acquire(attr);
    Py_DECREF(attr);
    if (ok && view.is_none()) {
        PyErr_Format(PyExc_TypeError, "docs.%s must not be None", name);
        return false;
    }
    return ok;
}

// Checks that indptr describes ndocs rows inside arrays of `nentries` elements: at least
// ndocs + 1 offsets, indptr[0] >= 0, never decreasing, indptr[ndocs] <= nentries (the
// shorter of indices and data). `entries_name` names what indptr points into in messages.
bool validate_indptr(const Strided<int32_t>& indptr, int64_t ndocs, int64_t nentries, const char* entries_name);

// Checks that every stored term (positions indptr[0] .. indptr[ndocs] - 1) lies in
// 0 .. nterms - 1 (IndexError; `bound_name` says where nterms comes from) and, when nweights is
// not negative, below nweights (ValueError: the Qkld weights do not cover it). Requires a valid
// indptr. The scan runs on several threads.
bool validate_indices(const Strided<int32_t>& indptr, const Strided<int32_t>& indices, int64_t ndocs,
                      int64_t nterms, const char* bound_name, int64_t nweights = -1);

// Checks that every value of a cluster (or shard) vector lies in 0 .. n - 1 (IndexError).
bool validate_labels(const int32_t* labels, int64_t count, int64_t n, const char* name);

}  // namespace vorbeck
