// tessaline._blocks: per-cluster running sums and counts of term frequencies, so that a
// collection can be reduced block by block (or partition by partition) into exact centroids.
//
// add_block_sums(docs, assignments, sums, counts) adds the rows of one CSR block into
// sums[cluster, term] and counts[cluster], in place. The additions are those of
// recompute_centroids, in its order (documents in increasing order, entries in storage order,
// each cluster's row owned by one thread), continuing from whatever the running sums hold: blocks
// fed in row order therefore leave exactly the sums recompute_centroids forms over the whole
// matrix, and sums / counts are its means bit for bit. Partial sums of separate partitions are
// added by the caller, in an order it fixes.
#include <Python.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kernels/centroids_core.h"
#include "vorbeck/args.h"
#include "vorbeck/docs.h"
#include "vorbeck/exports.h"
#include "vorbeck/namespace.h"
#include "vorbeck/parallel.h"
#include "vorbeck/views.h"

namespace vorbeck {
namespace {

constexpr int64_t kSerialEntries = 1 << 15;

const char* const block_params[] = {"docs", "assignments", "sums", "counts"};
const Signature block_sig = {"add_block_sums", block_params, 4, 4};

struct BlockArgs {
    PyObject* docs;
    CView1<int32_t> assignments;
    CView2<double> sums;
    CView1<int64_t> counts;
};

bool parse_block(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, BlockArgs* out) {
    PyObject* a[4];
    if (!match_fastcall(block_sig, args, nargs, kwnames, a)) return false;
    out->docs = a[0];
    return out->assignments.acquire(a[1]) && not_none(out->assignments, "assignments") &&
           out->sums.acquire(a[2]) && not_none(out->sums, "sums") && out->counts.acquire(a[3]) &&
           not_none(out->counts, "counts");
}

// The bytes a view may touch, as a half-open address range (empty for an empty view).
struct Span {
    const char* lo = nullptr;
    const char* hi = nullptr;
    const char* name = "";
};

template <class T>
Span span_of(const Strided<T>& s, const char* name) {
    if (s.size <= 0 || s.base == nullptr) return Span{nullptr, nullptr, name};
    const char* first = s.base;
    const char* last = s.base + (s.size - 1) * s.step;
    return Span{std::min(first, last), std::max(first, last) + sizeof(T), name};
}

Span span_of(const void* data, int64_t items, int64_t itemsize, const char* name) {
    if (items <= 0 || data == nullptr) return Span{nullptr, nullptr, name};
    const char* p = static_cast<const char*>(data);
    return Span{p, p + items * itemsize, name};
}

bool overlaps(const Span& a, const Span& b) { return a.lo != nullptr && b.lo != nullptr && a.lo < b.hi && b.lo < a.hi; }

// The outputs are written while the inputs are read on other threads: any shared byte would make
// the result depend on the schedule, so it is refused.
bool check_no_overlap(const Span* outputs, int nout, const Span* inputs, int nin) {
    for (int o = 0; o < nout; ++o) {
        for (int i = 0; i < nin; ++i) {
            if (overlaps(outputs[o], inputs[i])) {
                PyErr_Format(PyExc_ValueError, "%s shares memory with %s; the running sums need buffers of their own",
                             outputs[o].name, inputs[i].name);
                return false;
            }
        }
        for (int p = o + 1; p < nout; ++p) {
            if (overlaps(outputs[o], outputs[p])) {
                PyErr_Format(PyExc_ValueError, "%s shares memory with %s", outputs[o].name, outputs[p].name);
                return false;
            }
        }
    }
    return true;
}

PyObject* block_impl(const BlockArgs& a) {
    Py_ssize_t ndocs, nterms;
    if (!shape_index(a.docs, 0, &ndocs) || !shape_index(a.docs, 1, &nterms)) return nullptr;
    if (ndocs < 0 || nterms < 0) {
        PyErr_Format(PyExc_ValueError, "docs has a negative shape (%zd, %zd)", ndocs, nterms);
        return nullptr;
    }
    Documents<double> docs;
    if (!docs.acquire(a.docs)) return nullptr;

    const int64_t nclusters = a.sums.len(0);
    if (a.assignments.len() != ndocs) {
        PyErr_Format(PyExc_ValueError, "assignments has %lld elements but docs has %lld rows",
                     static_cast<long long>(a.assignments.len()), static_cast<long long>(ndocs));
        return nullptr;
    }
    if (a.sums.len(1) != nterms) {
        PyErr_Format(PyExc_ValueError, "sums has %lld columns but docs has %lld terms",
                     static_cast<long long>(a.sums.len(1)), static_cast<long long>(nterms));
        return nullptr;
    }
    if (a.counts.len() != nclusters) {
        PyErr_Format(PyExc_ValueError, "counts has %lld elements but sums has %lld rows (clusters)",
                     static_cast<long long>(a.counts.len()), static_cast<long long>(nclusters));
        return nullptr;
    }
    if (nclusters > INT32_MAX) {
        PyErr_Format(PyExc_ValueError, "sums has %lld rows; at most %d clusters are supported",
                     static_cast<long long>(nclusters), INT32_MAX);
        return nullptr;
    }
    if (!docs.validate_rows(ndocs) ||
        !validate_indices(docs.indptr.strided(), docs.indices.strided(), ndocs, nterms, "the columns of docs") ||
        !validate_labels(a.assignments.data(), ndocs, nclusters, "assignments")) {
        return nullptr;
    }
    const Span outputs[] = {
        span_of(a.sums.data(), nclusters * nterms, sizeof(double), "sums"),
        span_of(a.counts.data(), nclusters, sizeof(int64_t), "counts"),
    };
    const Span inputs[] = {
        span_of(docs.indptr.strided(), "docs.indptr"),
        span_of(docs.indices.strided(), "docs.indices"),
        span_of(docs.data.strided(), "docs.data"),
        span_of(a.assignments.data(), ndocs, sizeof(int32_t), "assignments"),
    };
    if (!check_no_overlap(outputs, 2, inputs, 4)) return nullptr;
    if (ndocs == 0 || nclusters == 0) Py_RETURN_NONE;

    // One block has fewer than 2**31 rows (int32 offsets), so its own sizes fit the int32 counts
    // of the shared accumulation; they are added into the int64 running counts afterwards.
    std::vector<int32_t> sizes(static_cast<size_t>(nclusters), 0);
    const Matrix<double> out = a.sums.matrix();
    // A small block (the common case when a partition is fed in many pieces) is summed on the
    // calling thread: waking a team would cost more than the additions. The split changes no sum.
    const int64_t nentries = ndocs > 0 ? static_cast<int64_t>(docs.indptr.strided()[ndocs]) - docs.indptr.strided()[0] : 0;
    const int64_t nranges =
        nentries < kSerialEntries ? 1 : std::min<int64_t>(nclusters, std::max(1, omp_get_max_threads()));
    const Strided<int32_t> rows = docs.indptr.strided();
    const Strided<int32_t> terms = docs.indices.strided();
    const Strided<double> weights = docs.data.strided();
    const int32_t* labels = a.assignments.data();
    int32_t* block_sizes = sizes.data();
    int64_t* counts = a.counts.data();
    const auto range_body = [&](int64_t range) {
        const int64_t first = nclusters * range / nranges;
        const int64_t last = nclusters * (range + 1) / nranges;
        accumulate_centroids(rows, terms, weights, labels, ndocs, out, block_sizes, first, last);
        for (int64_t cluster = first; cluster < last; ++cluster) counts[cluster] += block_sizes[cluster];
    };
    if (nranges == 1) {
        without_lock([&] { range_body(0); });
    } else {
        parallel_for(nranges, range_body);
    }
    Py_RETURN_NONE;
}

PyMethodDef blocks_methods[] = {
    kernel_def<BlockArgs, parse_block, block_impl>("add_block_sums"),
    {nullptr, nullptr, 0, nullptr},
};

int exec_blocks(PyObject* module) {
    disable_assertions();
    bind_namespace(module);
    return 0;
}

PyModuleDef_Slot blocks_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_blocks)},
    {0, nullptr},
};

PyModuleDef blocks_def = {
    PyModuleDef_HEAD_INIT, "_blocks", "Running per-cluster sums of CSR row blocks (private).", 0, blocks_methods,
    blocks_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace vorbeck

PyMODINIT_FUNC PyInit__blocks(void) { return PyModuleDef_Init(&vorbeck::blocks_def); }
