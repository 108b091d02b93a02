// One-pass checks of the invariants the loops rely on: CSR row offsets, stored term indices and
// cluster labels. They run under the interpreter lock and raise a clear exception naming the
// argument and the position.
#include "vorbeck/validate.h"

#include <algorithm>
#include <vector>

#include "vorbeck/parallel.h"

namespace vorbeck {

bool validate_indptr(const Strided<int32_t>& indptr, int64_t ndocs, int64_t nentries, const char* entries_name) {
    if (ndocs <= 0) return true;
    // Compared as indptr.size - 1 < ndocs: ndocs + 1 overflows for the largest shapes.
    if (indptr.size - 1 < ndocs) {
        PyErr_Format(PyExc_ValueError, "docs.indptr has %lld elements, but %lld documents need %llu",
                     static_cast<long long>(indptr.size), static_cast<long long>(ndocs),
                     static_cast<unsigned long long>(ndocs) + 1u);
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
                      int64_t nterms, const char* bound_name, int64_t nweights) {
    if (ndocs <= 0) return true;
    const int64_t begin = indptr[0];
    const int64_t end = indptr[ndocs];
    const int64_t limit = nweights >= 0 && nweights < nterms ? nweights : nterms;
    // The stored entries are split into chunks checked in parallel (with the lock held: the
    // kernel's own loop is the one that runs without it), each chunk noting its first bad
    // position; the first chunk with one names the first bad position of all.
    const int64_t nchunks = std::min<int64_t>(std::max<int64_t>((end - begin) / 65536, 1), 1024);
    std::vector<int64_t> first_bad(static_cast<size_t>(nchunks), -1);
    int64_t* out = first_bad.data();
    omp_for(nchunks, [&](int64_t chunk) {
        const int64_t lo = begin + (end - begin) * chunk / nchunks;
        const int64_t hi = begin + (end - begin) * (chunk + 1) / nchunks;
        for (int64_t k = lo; k < hi; ++k) {
            const int32_t term = indices[k];
            if (term < 0 || term >= limit) {
                out[chunk] = k;
                return;
            }
        }
    }, end - begin);
    for (int64_t chunk = 0; chunk < nchunks; ++chunk) {
        const int64_t k = out[chunk];
        if (k < 0) continue;
        const int32_t term = indices[k];
        if (term < 0 || term >= nterms) {
            PyErr_Format(PyExc_IndexError, "docs.indices[%lld] = %d is outside 0 .. %lld (%s)",
                         static_cast<long long>(k), term, static_cast<long long>(nterms - 1), bound_name);
        } else {
            PyErr_Format(PyExc_ValueError, "the Qkld term weights have %lld elements, but docs.indices[%lld] = %d",
                         static_cast<long long>(nweights), static_cast<long long>(k), term);
        }
        return false;
    }
    return true;
}

namespace {

bool overlap(const Extent& a, const Extent& b) { return a.lo < a.hi && b.lo < b.hi && a.lo < b.hi && b.lo < a.hi; }

bool raise_shared(const Extent& written, const Extent& other) {
    PyErr_Format(PyExc_ValueError, "%s shares memory with %s", written.name, other.name);
    return false;
}

}  // namespace

bool check_separate(std::initializer_list<Extent> written, std::initializer_list<Extent> read) {
    for (auto w = written.begin(); w != written.end(); ++w) {
        for (auto other = written.begin(); other != w; ++other) {
            if (overlap(*w, *other)) return raise_shared(*w, *other);
        }
        for (const Extent& r : read) {
            if (overlap(*w, r)) return raise_shared(*w, r);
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
