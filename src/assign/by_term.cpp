// tessaline._assign: documents assigned to the nearest of clusters whose centroids are given
// term by term, and the shards' floors (floors.cpp) (private).
//
// assign_by_term(docs, ptr, clusters, values, nclusters, background, mu_smoothing, l_smoothing,
//                weights, b_smoothing, assignments, similarities) -> number of documents left
//     The assignment of assign_documents_to_clusters under Kld (weights None) or Qkld (weights
//     and b_smoothing), against the k = nclusters centroids of the k-row CSR matrix whose
//     transpose is (ptr, clusters, values): term t's probabilities values[ptr[t] .. ptr[t+1]-1]
//     of the clusters clusters[...], strictly increasing. Best cluster and similarity of every
//     row of docs into assignments and similarities: the same values as against the dense
//     centroids. A document with a factor that is not finite (a zero background probability of
//     one of its terms, say) is left to the caller, who scores it against dense centroids: its
//     assignment is -2; the count of such documents is returned.
//
// It spares the dense centroids (k x terms doubles) and, since the table is sized by what the
// centroids hold, the extra passes over every stored entry that blocks of dense clusters cost.
#include <Python.h>

#include <cstdint>
#include <new>
#include <vector>

#include "assign/floors.h"
#include "kernels/assign.h"
#include "kernels/assign_fast.h"
#include "vorbeck/args.h"
#include "vorbeck/docs.h"
#include "vorbeck/exports.h"
#include "vorbeck/namespace.h"
#include "vorbeck/parallel.h"
#include "vorbeck/validate.h"
#include "vorbeck/views.h"

namespace vorbeck {
namespace {

const char* const by_term_params[] = {"docs", "ptr", "clusters", "values", "nclusters", "background",
                                      "mu_smoothing", "l_smoothing", "weights", "b_smoothing",
                                      "assignments", "similarities"};
const Signature by_term_sig = {"assign_by_term", by_term_params, 12, 12};

struct ByTermArgs {
    PyObject* docs = nullptr;
    CView1<int64_t> ptr;
    CView1<int32_t> clusters;
    CView1<double> values;
    int64_t nclusters = 0;
    CView1<double> background;
    double mu_smoothing = 0.0, l_smoothing = 0.0, b_smoothing = 0.0;
    CView1<double> weights;
    CView1<int32_t> assignments;
    CView1<double> similarities;
};

bool parse_by_term(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, ByTermArgs* out) {
    PyObject* a[12];
    if (!match_fastcall(by_term_sig, args, nargs, kwnames, a)) return false;
    out->docs = a[0];
    return out->ptr.acquire(a[1]) && not_none(out->ptr, "ptr") && out->clusters.acquire(a[2]) &&
           not_none(out->clusters, "clusters") && out->values.acquire(a[3]) && not_none(out->values, "values") &&
           to_int64(a[4], &out->nclusters) && out->background.acquire(a[5]) &&
           not_none(out->background, "background") && to_double(a[6], &out->mu_smoothing) &&
           to_double(a[7], &out->l_smoothing) && out->weights.acquire(a[8]) && to_double(a[9], &out->b_smoothing) &&
           out->assignments.acquire(a[10]) && not_none(out->assignments, "assignments") &&
           out->similarities.acquire(a[11]) && not_none(out->similarities, "similarities");
}

// ptr describes nterms terms over `entries` stored probabilities, each term's clusters strictly
// increasing and below nclusters.
bool check_by_term(const ByTermArgs& a, int64_t nterms) {
    const int64_t* ptr = a.ptr.data();
    const int64_t entries = a.clusters.len();
    if (a.values.len() != entries) {
        PyErr_Format(PyExc_ValueError, "clusters has %lld elements but values has %lld",
                     static_cast<long long>(entries), static_cast<long long>(a.values.len()));
        return false;
    }
    if (ptr[0] != 0) {
        PyErr_Format(PyExc_ValueError, "ptr[0] is %lld; it must be 0", static_cast<long long>(ptr[0]));
        return false;
    }
    for (int64_t t = 0; t < nterms; ++t) {
        if (ptr[t + 1] < ptr[t]) {
            PyErr_Format(PyExc_ValueError, "ptr decreases at position %lld", static_cast<long long>(t + 1));
            return false;
        }
    }
    if (ptr[nterms] != entries) {
        PyErr_Format(PyExc_ValueError, "ptr ends at %lld but there are %lld stored probabilities",
                     static_cast<long long>(ptr[nterms]), static_cast<long long>(entries));
        return false;
    }
    const int32_t* clusters = a.clusters.data();
    for (int64_t t = 0; t < nterms; ++t) {
        for (int64_t e = ptr[t]; e < ptr[t + 1]; ++e) {
            if (clusters[e] < 0 || clusters[e] >= a.nclusters) {
                PyErr_Format(PyExc_IndexError, "clusters[%lld] is %d, outside 0 .. %lld", static_cast<long long>(e),
                             clusters[e], static_cast<long long>(a.nclusters - 1));
                return false;
            }
            if (e > ptr[t] && clusters[e] <= clusters[e - 1]) {
                PyErr_Format(PyExc_ValueError,
                             "clusters[%lld] is %d after %d: the clusters of a term must be strictly increasing",
                             static_cast<long long>(e), clusters[e], clusters[e - 1]);
                return false;
            }
        }
    }
    return true;
}

PyObject* by_term_impl(const ByTermArgs& a) {
    Py_ssize_t ndocs, nterms;
    if (!shape_index(a.docs, 0, &ndocs) || !shape_index(a.docs, 1, &nterms)) return nullptr;
    if (ndocs < 0 || nterms < 0) {
        PyErr_Format(PyExc_ValueError, "docs has a negative shape (%zd, %zd)", ndocs, nterms);
        return nullptr;
    }
    Documents<double> docs;
    if (!docs.acquire(a.docs)) return nullptr;
    if (a.nclusters < 0 || a.nclusters > INT32_MAX) {
        PyErr_Format(PyExc_ValueError, "nclusters is %lld; it must lie in 0 .. %d", static_cast<long long>(a.nclusters),
                     INT32_MAX);
        return nullptr;
    }
    if (a.ptr.len() != nterms + 1) {
        PyErr_Format(PyExc_ValueError, "ptr has %lld elements but docs has %zd terms (ptr needs one more)",
                     static_cast<long long>(a.ptr.len()), nterms);
        return nullptr;
    }
    if (a.background.len() != nterms) {
        PyErr_Format(PyExc_ValueError, "background has %lld elements but docs has %zd terms",
                     static_cast<long long>(a.background.len()), nterms);
        return nullptr;
    }
    const bool weighted = !a.weights.is_none();
    if (weighted && a.weights.len() != nterms) {
        PyErr_Format(PyExc_ValueError, "weights has %lld elements but docs has %zd terms",
                     static_cast<long long>(a.weights.len()), nterms);
        return nullptr;
    }
    if (a.assignments.len() != ndocs || a.similarities.len() != ndocs) {
        PyErr_Format(PyExc_ValueError, "assignments and similarities must have one element per row of docs (%zd), "
                     "got %lld and %lld", ndocs, static_cast<long long>(a.assignments.len()),
                     static_cast<long long>(a.similarities.len()));
        return nullptr;
    }
    if (!check_by_term(a, nterms)) return nullptr;
    if (!docs.validate_rows(ndocs) ||
        !validate_indices(docs.indptr.strided(), docs.indices.strided(), ndocs, nterms, "the columns of docs")) {
        return nullptr;
    }
    if (!check_separate({a.assignments.extent("assignments"), a.similarities.extent("similarities")},
                        {docs.indptr.extent("docs.indptr"), docs.indices.extent("docs.indices"),
                         docs.data.extent("docs.data"), a.ptr.extent("ptr"), a.clusters.extent("clusters"),
                         a.values.extent("values"), a.background.extent("background"),
                         a.weights.extent("weights")})) {
        return nullptr;
    }
    int64_t table_bytes;
    if (!table_bytes_or_raise(&table_bytes)) return nullptr;
    // Only the shape of the centroids is read from here: the loops take them term by term.
    const Matrix<double> shape = {nullptr, a.nclusters, static_cast<int64_t>(nterms), static_cast<int64_t>(nterms)};
    const AssignInputs in = {docs.indptr.strided(), docs.indices.strided(), docs.data.strided(), shape,
                             a.background.data(), nullptr, nullptr};
    const TermCentroids centroids = {a.ptr.data(), a.clusters.data(), a.values.data(), a.nclusters,
                                     static_cast<int64_t>(nterms)};
    const ScoreParams params = {a.mu_smoothing, a.l_smoothing, weighted ? a.weights.data() : nullptr,
                                weighted ? static_cast<int64_t>(nterms) : 0, weighted ? a.b_smoothing : 0.0};
    int32_t* assignments = a.assignments.data();
    double* similarities = a.similarities.data();
    FastPlan plan = plan_fast(in, ndocs, nterms, table_bytes, weighted);
    if (a.nclusters == 0) plan.trivial = true;
    FastScratch scratch;
    std::vector<uint8_t> direct;
    try {
        direct.assign(static_cast<size_t>(ndocs), 0);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    }
    if (!scratch.allocate_by_term(&plan, centroids, ndocs, table_bytes)) {
        PyErr_NoMemory();
        return nullptr;
    }
    uint8_t* marks = direct.data();
    without_lock([&] {
        assign_fast_by_term(in, centroids, params, plan, scratch, ndocs, assignments, similarities, marks);
    });
    int64_t left = 0;
    for (int64_t d = 0; d < ndocs; ++d) {
        if (marks[d]) {
            assignments[d] = -2;
            ++left;
        }
    }
    return PyLong_FromLongLong(left);
}

PyMethodDef assign_methods[] = {
    kernel_def<ByTermArgs, parse_by_term, by_term_impl>("assign_by_term"),
    {nullptr, nullptr, 0, nullptr},
};

int exec_assign(PyObject* module) {
    disable_assertions();
    bind_namespace(module);
    return PyModule_AddFunctions(module, floor_methods);
}

PyModuleDef_Slot assign_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_assign)},
    {0, nullptr},
};

PyModuleDef assign_def = {
    PyModuleDef_HEAD_INIT, "_assign", "Assignment against centroids given term by term, and the shards' floors (private).", 0,
    assign_methods, assign_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace vorbeck

PyMODINIT_FUNC PyInit__assign(void) { return PyModuleDef_Init(&vorbeck::assign_def); }
