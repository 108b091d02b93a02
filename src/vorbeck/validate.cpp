// One-pass checks of the invariants the loops rely on: CSR row offsets, stored term indices and
// cluster labels. They run under the interpreter lock and raise a clear exception naming the
// argument and the position.
#include "vorbeck/docs.h"

namespace vorbeck {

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
