// Binding of assign_documents_to_clusters: arguments, the matrix attributes in their
// documented order, result arrays through NumPy, validation, then the parallel document loop.
#include <omp.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#include "kernels/assign_core.h"
#include "kernels/assign_fast.h"
#include "kernels/common.h"
#include "metrics/metric.h"
#include "vorbeck/args.h"
#include "vorbeck/docs.h"
#include "vorbeck/exports.h"
#include "vorbeck/parallel.h"

namespace vorbeck {
namespace {

const char* const assign_params[] = {"docs", "centroids", "background_model", "metric"};
const Signature assign_sig = {"assign_documents_to_clusters", assign_params, 4, 4};

// Everything the loop relies on, checked in one pass before the lock is released.
bool validate_assign(const AssignInputs& in, int64_t ndocs, const CView2<double>& centroids,
                     const CView1<double>& background, PyObject* metric, int64_t nentries) {
    if (centroids.len(0) > INT32_MAX) {
        PyErr_Format(PyExc_OverflowError, "centroids has %lld rows; cluster indices are 32-bit, at most %d clusters",
                     static_cast<long long>(centroids.len(0)), INT32_MAX);
        return false;
    }
    if (!validate_indptr(in.indptr, ndocs, nentries, "docs.indices and docs.data")) return false;
    const int64_t ncols = centroids.len(1);
    const int64_t nbackground = background.len();
    const bool by_columns = ncols <= nbackground;
    int64_t nweights = -1;
    if (Py_TYPE(metric) == &QkldType) {
        const QkldObject* q = reinterpret_cast<const QkldObject*>(metric);
        if (!q->query_biased_term_weights.held) return raise_qkld_without_weights();
        nweights = qkld_nweights(q);
    }
    if (!validate_indices(in.indptr, in.indices, ndocs, by_columns ? ncols : nbackground,
                          by_columns ? "the columns of centroids" : "the length of background_model", nweights)) {
        return false;
    }
    return true;
}

template <class T>
bool allocate(std::unique_ptr<T[]>& p, int64_t n) {
    p.reset(new (std::nothrow) T[static_cast<size_t>(std::max<int64_t>(n, 1))]);
    if (!p) PyErr_NoMemory();
    return p != nullptr;
}

// n doubles starting on a cache line, inside `storage`.
double* allocate_lines(std::unique_ptr<double[]>& storage, int64_t n) {
    if (!allocate(storage, n + kLine)) return nullptr;
    const uintptr_t address = reinterpret_cast<uintptr_t>(storage.get());
    return storage.get() + (kLine - (address / sizeof(double)) % kLine) % kLine;
}

// The table is read at random rows. Where the system offers transparent huge pages on request,
// a large table is placed on 2 MiB pages, so that the translations of its pages stay in the
// processor's TLB (measured 10-20 % faster here); otherwise it is an ordinary allocation.
constexpr int64_t kHugePage = int64_t(2) << 20;

double* allocate_table(std::unique_ptr<double[]>& storage, int64_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const int64_t bytes = n * int64_t(sizeof(double));
    if (bytes >= 2 * kHugePage) {
        const int64_t page = kHugePage / int64_t(sizeof(double));
        if (!allocate(storage, n + page)) return nullptr;
        const uintptr_t address = reinterpret_cast<uintptr_t>(storage.get());
        double* start = storage.get() + (page - static_cast<int64_t>(address / sizeof(double)) % page) % page;
        // Advice only: without huge pages the table works the same.
        (void)madvise(start, static_cast<size_t>(bytes / kHugePage * kHugePage), MADV_HUGEPAGE);
        return start;
    }
#endif
    return allocate_lines(storage, n);
}

// Upper bound of the fast path's table, in bytes (TESSALINE_TABLE_BYTES, default 1 GiB). Below
// it, the table holds every cluster at once (p_c and log p_c of every centroid entry, rows padded
// to whole cache lines: about twice the centroid matrix), and each stored entry is prepared
// once; above it, clusters are taken in blocks, and the entries are prepared once per block. A
// block holds at least one cache line of clusters (8), so with a very long vocabulary the table
// can exceed the bound.
constexpr int64_t kDefaultTableBytes = int64_t(1) << 30;

bool table_bytes(int64_t* out) {
    *out = kDefaultTableBytes;
    const char* text = std::getenv("TESSALINE_TABLE_BYTES");
    if (text == nullptr || *text == '\0') return true;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value <= 0) {
        PyErr_Format(PyExc_ValueError, "TESSALINE_TABLE_BYTES must be a positive whole number of bytes, not '%.100s'",
                     text);
        return false;
    }
    *out = value;
    return true;
}

// Width of a block of clusters: all of them when their table fits in `cap` bytes, otherwise the
// fewest blocks of (nearly) equal width that each fit.
int64_t block_width(int64_t nclusters, int64_t nterms, int64_t cap) {
    const int64_t bytes_per_line_of_clusters = std::max<int64_t>(nterms, 1) * 2 * kLine * int64_t(sizeof(double));
    const int64_t widest = std::max<int64_t>(1, cap / bytes_per_line_of_clusters) * kLine;
    if (padded(nclusters) <= widest) return nclusters;
    const int64_t nblocks = (nclusters + widest - 1) / widest;
    return (nclusters + nblocks - 1) / nblocks;
}

// The per-document work of the fast path, compiled for several vector widths; the loader picks
// the widest the processor has. Every width gives the same doubles: the loops add lane by lane,
// never across lanes, and nothing is fused.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__) && !defined(VORBECK_NO_CLONES)
#define VORBECK_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define VORBECK_VECTOR_CLONES
#endif

VORBECK_VECTOR_CLONES
void assign_block_kld(const AssignInputs& in, const FastScore& score, const FastTables& t, int64_t c0, int64_t width,
                      int64_t doc, int thread, int32_t* assignments, double* similarities) {
    assign_block_fast<false>(in, score, t, c0, width, doc, thread, assignments, similarities);
}

VORBECK_VECTOR_CLONES
void assign_block_qkld(const AssignInputs& in, const FastScore& score, const FastTables& t, int64_t c0,
                       int64_t width, int64_t doc, int thread, int32_t* assignments, double* similarities) {
    assign_block_fast<true>(in, score, t, c0, width, doc, thread, assignments, similarities);
}

struct KldParams {
    double mu_smoothing;
    double l_smoothing;
    const double* weights;  // Qkld only
    int64_t nweights;
    int64_t nbackground;
    double b_smoothing;
};

// Kld and Qkld: tables per block of clusters, prepared and used inside one release of the
// lock. Scratch is allocated here, under the lock, before the release.
template <bool Weighted>
bool assign_fast(const AssignInputs& in, const KldParams& p, int64_t ndocs, int32_t* assignments,
                 double* similarities) {
    const int64_t nclusters = in.centroids.rows;
    const int64_t nterms = in.centroids.cols;
    int64_t cap;
    if (!table_bytes(&cap)) return false;
    const int64_t block = block_width(nclusters, nterms, cap);
    const int64_t stride = padded(block);
    const int nthreads = std::max(1, omp_get_max_threads());
    std::unique_ptr<double[]> heads, gain, rows_storage, sums_storage;
    double* rows = nullptr;
    double* sums = nullptr;
    if (!allocate(heads, 2 * nterms) || !(rows = allocate_table(rows_storage, nterms * 2 * stride)) ||
        !(sums = allocate_lines(sums_storage, nthreads * sums_stride(stride))) ||
        (Weighted && !allocate(gain, nterms))) {
        return false;
    }
    const FastScore score = {p.mu_smoothing, p.l_smoothing, gain.get()};
    const FastTables tables = {heads.get(), rows, sums, stride};
    // Only terms below both the centroid columns and the background length can be stored in a
    // document (validated); table rows of other terms are never read and stay unfilled.
    const int64_t nvalid = std::min(nterms, p.nbackground);
    without_lock([&] {
        double* heads_out = heads.get();
        double* gain_out = gain.get();
        const auto fill_terms = [&](int64_t term) {
            heads_out[2 * term] = p.mu_smoothing * in.background[term];
            heads_out[2 * term + 1] = p.l_smoothing * in.background[term];
            // Terms beyond the weights are stored in no document (validated).
            if (Weighted) gain_out[term] = term < p.nweights ? p.weights[term] + p.b_smoothing : 0.0;
        };
        for (int64_t c0 = 0; c0 < nclusters; c0 += block) {
            const int64_t width = std::min(block, nclusters - c0);
            // The per-term values are made with the first block's rows: one pass fewer over the terms.
            omp_for(nvalid, [&](int64_t term) {
                if (c0 == 0) fill_terms(term);
                fill_block_term(in.centroids, tables, c0, width, term);
            });
            // Documents differ widely in length, and a thread may be held up: documents are handed
            // out in chunks rather than one block per thread. Each is still scored by one thread
            // from its own inputs, so the results do not depend on the schedule.
            omp_for_balanced(ndocs, 256, [&](int64_t doc) {
                (Weighted ? assign_block_qkld : assign_block_kld)(in, score, tables, c0, width, doc,
                                                                  omp_get_thread_num(), assignments, similarities);
            });
        }
    });
    return true;
}

// Every term scores 0.0 (the base class and its Python subclasses): every total is 0.0, so the
// first cluster wins with 0.0; without clusters no document is claimed.
void assign_trivial(int64_t ndocs, int64_t nclusters, int32_t* assignments, double* similarities) {
    const int32_t cluster = nclusters > 0 ? 0 : -1;
    const double sim = nclusters > 0 ? 0.0 : -HUGE_VAL;
    parallel_for(ndocs, [&](int64_t doc) {
        assignments[doc] = cluster;
        similarities[doc] = sim;
    });
}

PyObject* assign_documents_to_clusters(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[4];
    if (!match_fastcall(assign_sig, args, nargs, kwnames, a)) return nullptr;
    PyObject* docs = a[0];
    CView2<double> centroids;
    CView1<double> background;
    if (!centroids.acquire(a[1]) || !background.acquire(a[2])) return nullptr;
    if (centroids.is_none()) return raise_must_not_be_none("centroids"), nullptr;
    if (background.is_none()) return raise_must_not_be_none("background_model"), nullptr;
    PyObject* metric = a[3];
    if (!PyObject_TypeCheck(metric, &MetricType)) {
        raise_incorrect_type("metric", "tessaline.vorbeck.Metric", metric);
        return nullptr;
    }

    Py_ssize_t ndocs;
    if (!shape_index(docs, 0, &ndocs)) return nullptr;
    if (!assert_shape_equals(docs, 1, centroids.len(1)) || !assert_weight_dtype(docs)) return nullptr;
    SView1<int32_t> indptr, indices;
    SView1<double> data;
    if (!docs_array(docs, "indptr", indptr) || !docs_array(docs, "indices", indices) ||
        !docs_array(docs, "data", data)) {
        return nullptr;
    }

    Ref ndocs_obj(PyLong_FromSsize_t(ndocs));
    if (!ndocs_obj) return nullptr;
    Ref assignments_np = np_call_int32("empty", ndocs_obj.get());
    if (!assignments_np) return nullptr;
    Ref full = np_attr("full");
    Ref inf = full ? np_attr("inf") : Ref();
    Ref minus_inf = inf ? Ref(PyNumber_Negative(inf.get())) : Ref();
    Ref full_args = minus_inf ? Ref(PyTuple_Pack(2, ndocs_obj.get(), minus_inf.get())) : Ref();
    Ref dtype = full_args ? module_global("DTYPE") : Ref();
    Ref similarities_np = dtype ? call_with_dtype(full.get(), full_args.get(), dtype.get()) : Ref();
    if (!similarities_np) return nullptr;
    CView1<int32_t> assignments;
    CView1<double> similarities;
    if (!assignments.acquire(assignments_np.get()) || !similarities.acquire(similarities_np.get())) return nullptr;

    const MetricObject* m = reinterpret_cast<const MetricObject*>(metric);
    const AssignInputs in = {indptr.strided(), indices.strided(), data.strided(), centroids.matrix(),
                             background.data(), m->vtab->compute, m};
    const int64_t nentries = indices.len() < data.len() ? indices.len() : data.len();
    if (!validate_assign(in, ndocs, centroids, background, metric, nentries)) return nullptr;
    if (assignments.len() < ndocs || similarities.len() < ndocs) {
        raise_value_error("np.empty/np.full returned arrays shorter than the number of documents");
        return nullptr;
    }

    int32_t* out_assignments = assignments.data();
    double* out_similarities = similarities.data();
    bool ok = true;
    if (in.score == metric_vtable.compute || in.centroids.rows == 0) {
        assign_trivial(ndocs, in.centroids.rows, out_assignments, out_similarities);
    } else if (Py_TYPE(metric) == &KldType) {
        const KldObject* k = reinterpret_cast<const KldObject*>(metric);
        const KldParams params = {k->mu_smoothing, k->l_smoothing, nullptr, 0, background.len(), 0.0};
        ok = assign_fast<false>(in, params, ndocs, out_assignments, out_similarities);
    } else if (Py_TYPE(metric) == &QkldType) {
        const QkldObject* q = reinterpret_cast<const QkldObject*>(metric);
        const KldParams params = {q->mu_smoothing, q->l_smoothing, qkld_weights(q), qkld_nweights(q),
                                  background.len(), q->b_smoothing};
        ok = assign_fast<true>(in, params, ndocs, out_assignments, out_similarities);
    } else {
        parallel_for(ndocs, [&](int64_t doc) { assign_document_direct(in, doc, out_assignments, out_similarities); });
    }
    if (!ok) return nullptr;
    return PyTuple_Pack(2, assignments_np.get(), similarities_np.get());
}

}  // namespace

PyMethodDef assign_documents_to_clusters_def = {"assign_documents_to_clusters",
                                                VORBECK_FASTCALL(assign_documents_to_clusters),
                                                METH_FASTCALL | METH_KEYWORDS, nullptr};

}  // namespace vorbeck
