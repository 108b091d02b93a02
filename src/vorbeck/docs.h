// The document-matrix contract: a CSR-like object's shape, its arrays read in a kernel's order,
// and the assertion checks made while assertions are enabled.
#pragma once
#include <Python.h>
#include <cstdint>

#include "vorbeck/arrays.h"
#include "vorbeck/validate.h"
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

// The arrays of a document matrix: indptr, indices and data (of Data: weights or counts), read
// in this order. A kernel that does not read the terms takes the rows and data only.
template <class Data>
struct Documents {
    SView1<int32_t> indptr;
    SView1<int32_t> indices;  // not held after acquire_rows
    SView1<Data> data;
    bool with_indices = false;

    bool acquire(PyObject* docs) {
        with_indices = true;
        return docs_array(docs, "indptr", indptr) && docs_array(docs, "indices", indices) &&
               docs_array(docs, "data", data);
    }
    bool acquire_rows(PyObject* docs) {
        with_indices = false;
        return docs_array(docs, "indptr", indptr) && docs_array(docs, "data", data);
    }

    // Entries a row may point at: the shorter of the entry arrays read.
    int64_t nentries() const {
        return with_indices && indices.len() < data.len() ? indices.len() : data.len();
    }
    // validate_indptr against the entry arrays read.
    bool validate_rows(int64_t ndocs) const {
        return validate_indptr(indptr.strided(), ndocs, nentries(),
                               with_indices ? "docs.indices and docs.data" : "docs.data");
    }
};

}  // namespace vorbeck
