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
//
// sparse_sum_lengths(docs, assignments, indptr, indices, lengths) and add_sparse_sums(docs,
// assignments, scale, indptr, indices, sums, raw, out_indptr, out_indices, out_sums, out_raw) do
// the same additions into sums kept as a k-row CSR matrix (sparse_sums_core.h): the first gives
// each cluster's column count after the block, so that the caller makes the next matrix, the
// second fills it. `raw` (with `scale`, each row's factor) is a second set of sums on the same
// columns, of the weights times the factor; rows assigned -1 are left out.
//
// frequencies(docs, out) writes the term frequencies of a block of int32 counts (as kept on
// disk) into out, one float64 per stored entry: the values normalize_documents gives for the same
// counts as int64, without a copy of them.
#include <Python.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "blocks/sparse_sums_core.h"
#include "kernels/normalize_core.h"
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

// The shape and arrays of a block of documents; false with the exception set.
bool acquire_docs(PyObject* obj, Py_ssize_t* ndocs, Py_ssize_t* nterms, Documents<double>& docs) {
    if (!shape_index(obj, 0, ndocs) || !shape_index(obj, 1, nterms)) return false;
    if (*ndocs < 0 || *nterms < 0) {
        PyErr_Format(PyExc_ValueError, "docs has a negative shape (%zd, %zd)", *ndocs, *nterms);
        return false;
    }
    return docs.acquire(obj);
}

PyObject* block_impl(const BlockArgs& a) {
    Py_ssize_t ndocs, nterms;
    Documents<double> docs;
    if (!acquire_docs(a.docs, &ndocs, &nterms, docs)) return nullptr;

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

// ---- sums kept sparse -------------------------------------------------------------------

// Scratch of the sparse sums per range of clusters is at most this many bytes in all: with a
// large vocabulary, fewer ranges (threads) rather than gigabytes of accumulators.
constexpr int64_t kSparseScratchBytes = int64_t(1) << 28;

const char* const lengths_params[] = {"docs", "assignments", "indptr", "indices", "lengths"};
const Signature lengths_sig = {"sparse_sum_lengths", lengths_params, 5, 5};
const char* const sparse_params[] = {"docs", "assignments", "scale", "indptr", "indices", "sums", "raw",
                                     "out_indptr", "out_indices", "out_sums", "out_raw"};
const Signature sparse_sig = {"add_sparse_sums", sparse_params, 11, 11};

struct SparseArgs {
    PyObject* docs = nullptr;
    CView1<int32_t> assignments;
    CView1<double> scale;
    CView1<int64_t> indptr;
    CView1<int32_t> indices;
    CView1<double> sums, raw;
    CView1<int64_t> out_indptr;  // the lengths, for sparse_sum_lengths
    CView1<int32_t> out_indices;
    CView1<double> out_sums, out_raw;
    bool fill = false;
};

bool parse_lengths(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, SparseArgs* out) {
    PyObject* a[5];
    if (!match_fastcall(lengths_sig, args, nargs, kwnames, a)) return false;
    out->docs = a[0];
    return out->assignments.acquire(a[1]) && not_none(out->assignments, "assignments") &&
           out->indptr.acquire(a[2]) && not_none(out->indptr, "indptr") && out->indices.acquire(a[3]) &&
           not_none(out->indices, "indices") && out->out_indptr.acquire(a[4]) && not_none(out->out_indptr, "lengths");
}

bool parse_sparse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, SparseArgs* out) {
    PyObject* a[11];
    if (!match_fastcall(sparse_sig, args, nargs, kwnames, a)) return false;
    out->docs = a[0];
    out->fill = true;
    return out->assignments.acquire(a[1]) && not_none(out->assignments, "assignments") && out->scale.acquire(a[2]) &&
           out->indptr.acquire(a[3]) && not_none(out->indptr, "indptr") && out->indices.acquire(a[4]) &&
           not_none(out->indices, "indices") && out->sums.acquire(a[5]) && not_none(out->sums, "sums") &&
           out->raw.acquire(a[6]) && out->out_indptr.acquire(a[7]) && not_none(out->out_indptr, "out_indptr") &&
           out->out_indices.acquire(a[8]) && not_none(out->out_indices, "out_indices") &&
           out->out_sums.acquire(a[9]) && not_none(out->out_sums, "out_sums") && out->out_raw.acquire(a[10]);
}

// A k-row CSR offsets array `indptr` over `entries` entries: starts at 0, never decreases, ends
// at entries.
bool check_offsets(const int64_t* indptr, int64_t k, int64_t entries, const char* name) {
    if (indptr[0] != 0) {
        PyErr_Format(PyExc_ValueError, "%s[0] is %lld; it must be 0", name, static_cast<long long>(indptr[0]));
        return false;
    }
    for (int64_t c = 0; c < k; ++c) {
        if (indptr[c + 1] < indptr[c]) {
            PyErr_Format(PyExc_ValueError, "%s decreases at position %lld", name, static_cast<long long>(c + 1));
            return false;
        }
    }
    if (indptr[k] != entries) {
        PyErr_Format(PyExc_ValueError, "%s ends at %lld but there are %lld entries", name,
                     static_cast<long long>(indptr[k]), static_cast<long long>(entries));
        return false;
    }
    return true;
}

PyObject* sparse_impl(const SparseArgs& a) {
    Py_ssize_t ndocs, nterms;
    Documents<double> docs;
    if (!acquire_docs(a.docs, &ndocs, &nterms, docs)) return nullptr;
    const int64_t k = a.indptr.len() - 1;
    if (k < 0) {
        PyErr_SetString(PyExc_ValueError, "indptr must have at least one element");
        return nullptr;
    }
    if (k >= (int64_t(1) << 30)) {
        PyErr_Format(PyExc_ValueError, "indptr has %lld rows; at most 2**30 - 1 clusters are supported",
                     static_cast<long long>(k));
        return nullptr;
    }
    if (a.assignments.len() != ndocs) {
        PyErr_Format(PyExc_ValueError, "assignments has %lld elements but docs has %lld rows",
                     static_cast<long long>(a.assignments.len()), static_cast<long long>(ndocs));
        return nullptr;
    }
    const int64_t nprev = a.indices.len();
    if (!check_offsets(a.indptr.data(), k, nprev, "indptr")) return nullptr;
    const bool with_raw = a.fill && !a.scale.is_none();
    if (a.fill) {
        if (a.sums.len() != nprev) {
            PyErr_Format(PyExc_ValueError, "sums has %lld elements but indices has %lld",
                         static_cast<long long>(a.sums.len()), static_cast<long long>(nprev));
            return nullptr;
        }
        if (a.raw.is_none() != a.scale.is_none() || a.out_raw.is_none() != a.scale.is_none()) {
            PyErr_SetString(PyExc_TypeError, "scale, raw and out_raw must be given together, or all be None");
            return nullptr;
        }
        if (with_raw && (a.scale.len() != ndocs || a.raw.len() != nprev)) {
            PyErr_Format(PyExc_ValueError, "scale has %lld elements for %lld rows and raw %lld for %lld entries",
                         static_cast<long long>(a.scale.len()), static_cast<long long>(ndocs),
                         static_cast<long long>(a.raw.len()), static_cast<long long>(nprev));
            return nullptr;
        }
        if (a.out_indptr.len() != k + 1) {
            PyErr_Format(PyExc_ValueError, "out_indptr has %lld elements but indptr has %lld",
                         static_cast<long long>(a.out_indptr.len()), static_cast<long long>(k + 1));
            return nullptr;
        }
        const int64_t nout = a.out_indices.len();
        if (a.out_sums.len() != nout || (with_raw && a.out_raw.len() != nout)) {
            PyErr_SetString(PyExc_ValueError, "out_indices, out_sums and out_raw must have one length");
            return nullptr;
        }
        if (!check_offsets(a.out_indptr.data(), k, nout, "out_indptr")) return nullptr;
    } else if (a.out_indptr.len() != k) {
        PyErr_Format(PyExc_ValueError, "lengths has %lld elements but indptr has %lld rows",
                     static_cast<long long>(a.out_indptr.len()), static_cast<long long>(k));
        return nullptr;
    }
    if (!docs.validate_rows(ndocs) ||
        !validate_indices(docs.indptr.strided(), docs.indices.strided(), ndocs, nterms, "the columns of docs")) {
        return nullptr;
    }
    const int32_t* labels = a.assignments.data();
    for (int64_t d = 0; d < ndocs; ++d) {
        if (labels[d] < -1 || labels[d] >= k) {
            PyErr_Format(PyExc_ValueError, "assignments[%lld] is %d; it must be -1 or a cluster below %lld",
                         static_cast<long long>(d), labels[d], static_cast<long long>(k));
            return nullptr;
        }
    }
    const int32_t* prev = a.indices.data();
    for (int64_t p = 0; p < nprev; ++p) {
        if (prev[p] < 0 || prev[p] >= nterms) {
            PyErr_Format(PyExc_IndexError, "indices[%lld] is %d, outside 0 .. %zd", static_cast<long long>(p),
                         prev[p], nterms - 1);
            return nullptr;
        }
    }
    const Span read[] = {
        span_of(docs.indptr.strided(), "docs.indptr"), span_of(docs.indices.strided(), "docs.indices"),
        span_of(docs.data.strided(), "docs.data"), span_of(labels, ndocs, sizeof(int32_t), "assignments"),
        span_of(a.indptr.data(), k + 1, sizeof(int64_t), "indptr"), span_of(prev, nprev, sizeof(int32_t), "indices"),
        span_of(a.sums.data(), a.sums.len(), sizeof(double), "sums"),
        span_of(a.raw.data(), a.raw.len(), sizeof(double), "raw"),
        span_of(a.scale.data(), a.scale.len(), sizeof(double), "scale"),
        span_of(a.fill ? a.out_indptr.data() : nullptr, k + 1, sizeof(int64_t), "out_indptr"),
    };
    const Span filled[] = {
        span_of(a.out_indices.data(), a.out_indices.len(), sizeof(int32_t), "out_indices"),
        span_of(a.out_sums.data(), a.out_sums.len(), sizeof(double), "out_sums"),
        span_of(a.out_raw.data(), a.out_raw.len(), sizeof(double), "out_raw"),
    };
    const Span counted[] = {span_of(a.out_indptr.data(), k, sizeof(int64_t), "lengths")};
    if (a.fill ? !check_no_overlap(filled, 3, read, 10) : !check_no_overlap(counted, 1, read, 9)) return nullptr;

    // Scratch, sized before the lock is let go: the rows by cluster, and per range of clusters a
    // stamp, the accumulators and the new columns of one cluster.
    const int64_t per_range = nterms * (a.fill ? (with_raw ? 24 : 16) : 4);
    const int64_t nentries = ndocs > 0 ? int64_t(docs.indptr.strided()[ndocs]) - docs.indptr.strided()[0] : 0;
    int64_t nranges = std::min<int64_t>(std::max<int64_t>(k, 1), std::max(1, omp_get_max_threads()));
    nranges = std::max<int64_t>(1, std::min<int64_t>(nranges, kSparseScratchBytes / std::max<int64_t>(per_range, 1)));
    if (nentries + nprev < kSerialEntries) nranges = 1;
    std::vector<int64_t> starts(static_cast<size_t>(k + 1)), by_cluster(static_cast<size_t>(ndocs));
    std::vector<int32_t> stamps(static_cast<size_t>(nranges * nterms), -1);
    std::vector<double> acc(a.fill ? static_cast<size_t>(nranges * nterms) : 0);
    std::vector<double> acc_raw(with_raw ? static_cast<size_t>(nranges * nterms) : 0);
    std::vector<int32_t> fresh(a.fill ? static_cast<size_t>(nranges * nterms) : 0);
    std::vector<char> bad(static_cast<size_t>(nranges), 0);

    SparseSumsIn in;
    in.rows = docs.indptr.strided();
    in.terms = docs.indices.strided();
    in.weights = docs.data.strided();
    in.labels = labels;
    in.scale = with_raw ? a.scale.data() : nullptr;
    in.ndocs = ndocs;
    in.indptr = a.indptr.data();
    in.indices = prev;
    in.sums = a.fill ? a.sums.data() : nullptr;
    in.raw = with_raw ? a.raw.data() : nullptr;
    in.k = k;
    in.starts = starts.data();
    in.by_cluster = by_cluster.data();
    const int64_t* out_indptr = a.out_indptr.data();
    int64_t* lengths = a.out_indptr.data();
    int32_t* out_indices = a.fill ? a.out_indices.data() : nullptr;
    double* out_sums = a.fill ? a.out_sums.data() : nullptr;
    double* out_raw = with_raw ? a.out_raw.data() : nullptr;
    const bool fill = a.fill;
    const auto range_body = [&](int64_t range) {
        const size_t at = static_cast<size_t>(range * nterms);
        SparseScratch s{stamps.data() + at, fill ? acc.data() + at : nullptr,
                        with_raw ? acc_raw.data() + at : nullptr, fill ? fresh.data() + at : nullptr};
        for (int64_t c = k * range / nranges; c < k * (range + 1) / nranges; ++c) {
            if (!fill) {
                lengths[c] = merged_length(in, static_cast<int32_t>(c), s);
            } else if (!merge_row(in, c, static_cast<int32_t>(c + k), s, out_indices, out_sums, out_raw,
                                  out_indptr[c], out_indptr[c + 1] - out_indptr[c])) {
                bad[static_cast<size_t>(range)] = 1;
            }
        }
    };
    without_lock([&] {
        group_rows(labels, ndocs, k, starts.data(), by_cluster.data());
        omp_for(nranges, range_body);
    });
    if (std::find(bad.begin(), bad.end(), 1) != bad.end()) {
        PyErr_SetString(PyExc_ValueError, "out_indptr does not give each cluster the columns sparse_sum_lengths counts");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// ---- term frequencies of int32 counts ------------------------------------------------------

const char* const freq_params[] = {"docs", "out"};
const Signature freq_sig = {"frequencies", freq_params, 2, 2};

struct FreqArgs {
    PyObject* docs = nullptr;
    CView1<double> out;
};

bool parse_freq(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, FreqArgs* out) {
    PyObject* a[2];
    if (!match_fastcall(freq_sig, args, nargs, kwnames, a)) return false;
    out->docs = a[0];
    return out->out.acquire(a[1]) && not_none(out->out, "out");
}

PyObject* freq_impl(const FreqArgs& a) {
    Py_ssize_t ndocs;
    if (!shape_index(a.docs, 0, &ndocs)) return nullptr;
    if (ndocs < 0) {
        PyErr_Format(PyExc_ValueError, "docs has a negative shape (%zd rows)", ndocs);
        return nullptr;
    }
    Documents<int32_t> docs;
    if (!docs.acquire_rows(a.docs) || !docs.validate_rows(ndocs)) return nullptr;
    const Strided<int32_t> rows = docs.indptr.strided();
    const int64_t last = ndocs > 0 ? rows[ndocs] : 0;
    if (a.out.len() < last) {
        PyErr_Format(PyExc_ValueError, "out has %lld elements but docs has %lld stored entries",
                     static_cast<long long>(a.out.len()), static_cast<long long>(last));
        return nullptr;
    }
    const Span written[] = {span_of(a.out.data(), a.out.len(), sizeof(double), "out")};
    const Span read[] = {span_of(docs.indptr.strided(), "docs.indptr"), span_of(docs.data.strided(), "docs.data")};
    if (!check_no_overlap(written, 1, read, 2)) return nullptr;
    const Strided<int32_t> counts = docs.data.strided();
    double* out = a.out.data();
    const int64_t first = ndocs > 0 ? rows[0] : 0;
    parallel_for(ndocs, [&](int64_t doc) { normalize_row(rows, counts, out, doc); }, 2 * (last - first) + ndocs);
    Py_RETURN_NONE;
}

PyMethodDef blocks_methods[] = {
    kernel_def<BlockArgs, parse_block, block_impl>("add_block_sums"),
    kernel_def<SparseArgs, parse_lengths, sparse_impl>("sparse_sum_lengths"),
    kernel_def<SparseArgs, parse_sparse, sparse_impl>("add_sparse_sums"),
    kernel_def<FreqArgs, parse_freq, freq_impl>("frequencies"),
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
