// Attribute reads, assertion checks and invariant validation of the document matrix and of
// cluster vectors; everything here runs under the interpreter lock, before a loop.
#include "vorbeck/docs.h"

#include <algorithm>

#include "vorbeck/args.h"
#include "vorbeck/module.h"
#include "vorbeck/ref.h"

namespace vorbeck {

PyObject* docs_shape_item(PyObject* docs, int i) {
    Ref shape(PyObject_GetAttrString(docs, "shape"));
    if (!shape) return nullptr;
    Ref index(PyLong_FromLong(i));
    if (!index) return nullptr;
    return PyObject_GetItem(shape.get(), index.get());
}

bool docs_shape_index(PyObject* docs, int i, Py_ssize_t* out) {
    Ref item(docs_shape_item(docs, i));
    return item && to_index(item.get(), out);
}

bool assert_shape_equals(PyObject* docs, int i, Py_ssize_t value) {
    if (!assertions_enabled()) return true;
    Ref item(docs_shape_item(docs, i));
    if (!item) return false;
    Ref expected(PyLong_FromSsize_t(value));
    if (!expected) return false;
    Ref equal(PyObject_RichCompare(item.get(), expected.get(), Py_EQ));
    if (!equal) return false;
    const int truth = PyObject_IsTrue(equal.get());
    if (truth < 0) return false;
    return truth ? true : raise_assertion();
}

bool assert_weight_dtype(PyObject* docs) {
    if (!assertions_enabled()) return true;
    Ref dtype(PyObject_GetAttrString(docs, "dtype"));
    if (!dtype) return false;
    Ref want = module_global("DTYPE");
    if (!want) return false;
    Ref equal(PyObject_RichCompare(dtype.get(), want.get(), Py_EQ));
    if (!equal) return false;
    const int truth = PyObject_IsTrue(equal.get());
    if (truth < 0) return false;
    if (truth) return true;
    Ref again(PyObject_GetAttrString(docs, "dtype"));
    if (!again) return false;
    Ref error(PyObject_CallOneArg(PyExc_AssertionError, again.get()));
    if (!error) return false;
    PyErr_SetObject(PyExc_AssertionError, error.get());
    return false;
}

bool validate_indptr(const Strided<int32_t>& indptr, int64_t ndocs, int64_t nentries, const char* entries_name) {
    if (ndocs <= 0) return true;
    if (indptr.size < ndocs + 1) {
        PyErr_Format(PyExc_ValueError, "docs.indptr has %lld elements, but %lld documents need %lld",
                     static_cast<long long>(indptr.size), static_cast<long long>(ndocs),
                     static_cast<long long>(ndocs + 1));
        return false;
    }
    if (indptr[0] < 0) {
        PyErr_Format(PyExc_ValueError, "docs.indptr[0] is negative (%d)", indptr[0]);
        return false;
    }
    for (int64_t doc = 0; doc < ndocs; ++doc) {
        if (indptr[doc + 1] < indptr[doc]) {
            PyErr_Format(PyExc_ValueError, "docs.indptr decreases at position %lld (%d after %d)",
                         static_cast<long long>(doc + 1), indptr[doc + 1], indptr[doc]);
            return false;
        }
    }
    if (indptr[ndocs] > nentries) {
        PyErr_Format(PyExc_ValueError, "docs.indptr[%lld] = %d points past the end of %s (%lld elements)",
                     static_cast<long long>(ndocs), indptr[ndocs], entries_name, static_cast<long long>(nentries));
        return false;
    }
    return true;
}

bool validate_indices(const Strided<int32_t>& indptr, const Strided<int32_t>& indices, int64_t ndocs,
                      int64_t nterms, const char* bound_name) {
    if (ndocs <= 0) return true;
    const int64_t end = indptr[ndocs];
    for (int64_t k = indptr[0]; k < end; ++k) {
        const int32_t term = indices[k];
        if (term < 0 || term >= nterms) {
            PyErr_Format(PyExc_IndexError, "docs.indices[%lld] = %d is outside 0 .. %lld (%s)",
                         static_cast<long long>(k), term, static_cast<long long>(nterms - 1), bound_name);
            return false;
        }
    }
    return true;
}

bool validate_labels(const int32_t* labels, int64_t count, int64_t n, const char* name) {
    for (int64_t i = 0; i < count; ++i) {
        if (labels[i] < 0 || labels[i] >= n) {
            PyErr_Format(PyExc_IndexError, "%s[%lld] = %d is outside 0 .. %lld", name, static_cast<long long>(i),
                         labels[i], static_cast<long long>(n - 1));
            return false;
        }
    }
    return true;
}

}  // namespace vorbeck
