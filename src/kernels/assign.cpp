// Binding of assign_documents_to_clusters: arguments, the matrix attributes in their
// documented order, result arrays through NumPy, validation, then the document loop of the
// chosen path without the lock.
#include "kernels/assign.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "kernels/assign_core.h"
#include "kernels/assign_fast.h"
#include "vorbeck/args.h"
#include "vorbeck/docs.h"
#include "vorbeck/exports.h"
#include "vorbeck/parallel.h"
#include "vorbeck/results.h"

namespace vorbeck {
namespace {

// The order here is the order of a[0] to a[3] in parse_assign, so a reordered name needs the
// indices there changed with it.
const char* const assign_params[] = {"docs", "centroids", "background_model", "metric"};
const Signature assign_sig = {"assign_documents_to_clusters", assign_params, 4, 4};

// docs and metric are plain pointers on which no reference is taken here, so the struct must not
// outlive the call whose arguments filled it.
struct AssignArgs {
    PyObject* docs;
    CView2<double> centroids;
    CView1<double> background;
    PyObject* metric;
};

// Returns false with a Python exception set. Both arrays are acquired before either is tested for
// None, and the metric's type is looked at last, which settles which error a call with several bad
// arguments reports.
bool parse_assign(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const MetricClasses& classes,
                  AssignArgs* out) {
    PyObject* a[4];
    if (!match_fastcall(assign_sig, args, nargs, kwnames, a)) return false;
    out->docs = a[0];
    if (!out->centroids.acquire(a[1]) || !out->background.acquire(a[2])) return false;
    if (!not_none(out->centroids, "centroids") || !not_none(out->background, "background_model")) return false;
    out->metric = a[3];
    return PyObject_TypeCheck(out->metric, classes.metric) ||
           raise_incorrect_type("metric", "tessaline.vorbeck.Metric", out->metric);
}

// Everything the loops rely on, checked in one pass before the lock is released.
bool validate_assign(const AssignArgs& a, const Documents<double>& docs, int64_t ndocs, const MetricSnapshot& metric) {
    // Assignments are written as int32_t, so the row count is bounded before any cluster index is
    // formed.
    if (a.centroids.len(0) > INT32_MAX) {
        PyErr_Format(PyExc_OverflowError, "centroids has %lld rows; cluster indices are 32-bit, at most %d clusters",
                     static_cast<long long>(a.centroids.len(0)), INT32_MAX);
        return false;
    }
    // The row offsets come first because the index check below is handed the same offsets to find
    // each row's entries.
    if (!docs.validate_rows(ndocs)) return false;
    const int64_t ncols = a.centroids.len(1);
    const int64_t nbackground = a.background.len();
    // One term index addresses both a centroid column and a background entry, so the smaller
    // length is the bound. With 1000 columns and 800 background entries, indices are held below
    // 800 and the error names background_model; a tie names the columns.
    const bool by_columns = ncols <= nbackground;
    return (metric.has_weights() || raise_qkld_without_weights()) &&
           validate_indices(docs.indptr.strided(), docs.indices.strided(), ndocs, by_columns ? ncols : nbackground,
                            by_columns ? "the columns of centroids" : "the length of background_model",
                            metric.nweights());
}

}  // namespace

// Sits outside the unnamed namespaces, so other source files can link to it. On false the
// ValueError is already set, quoting at most 100 bytes of the rejected setting.
bool table_bytes_or_raise(int64_t* out) {
    const char* bad = nullptr;
    if (!table_bytes_setting(out, &bad)) {
        PyErr_Format(PyExc_ValueError, "TESSALINE_TABLE_BYTES must be a positive whole number of bytes, not '%.100s'",
                     bad);
        return false;
    }
    return true;
}

namespace {

// Kld and Qkld: the fast core, its scratch allocated here, under the lock, before the release.
bool assign_native(const AssignInputs& in, const ScoreParams& params, bool weighted, int64_t nbackground,
                   int64_t ndocs, int32_t* assignments, double* similarities) {
    int64_t table_bytes;
    if (!table_bytes_or_raise(&table_bytes)) return false;
    const FastPlan plan = plan_fast(in, ndocs, nbackground, table_bytes, weighted);
    // Declared outside the lambda so that it outlives the unlocked loop and is released only after
    // the lock is held again.
    FastScratch scratch;
    if (!scratch.allocate(plan, in)) {
        PyErr_NoMemory();
        return false;
    }
    without_lock([&] { assign_fast(in, params, nbackground, plan, scratch, ndocs, assignments, similarities); });
    return true;
}

PyObject* assign_impl(const AssignArgs& a, const MetricClasses& classes, AssignPath path) {
    Py_ssize_t ndocs;
    if (!shape_index(a.docs, 0, &ndocs)) return nullptr;
    if (!assert_shape_equals(a.docs, 1, a.centroids.len(1)) || !assert_weight_dtype(a.docs)) return nullptr;
    Documents<double> docs;
    if (!docs.acquire(a.docs)) return nullptr;

    Ref ndocs_obj(PyLong_FromSsize_t(ndocs));
    if (!ndocs_obj) return nullptr;
    // np.empty leaves arbitrary contents, so whichever loop runs must write an assignment for each
    // document. The similarities instead start at minus infinity.
    Ref assignments_np = np_call("empty", Dtype::Int32, [&] { return pack(ndocs_obj.get()); });
    Ref similarities_np = assignments_np ? np_call("full", Dtype::Weights, [&] {
        Ref inf = np_attr("inf");
        Ref minus_inf = inf ? Ref(PyNumber_Negative(inf.get())) : Ref();
        return minus_inf ? pack(ndocs_obj.get(), minus_inf.get()) : Ref();
    }) : Ref();
    if (!similarities_np) return nullptr;
    Result<CView1<int32_t>> assignments;
    Result<CView1<double>> similarities;
    if (!assignments.take(std::move(assignments_np)) || !similarities.take(std::move(similarities_np))) return nullptr;

    // Taken after the last call into Python (the NumPy calls above may run any code, including
    // a metric's __init__), and kept for the whole call.
    MetricSnapshot metric;
    if (!metric.take(a.metric, classes)) return nullptr;
    // These are borrowed pointers into docs, a and metric, all of which must stay alive until the
    // loops finish.
    const AssignInputs in = {docs.indptr.strided(), docs.indices.strided(), docs.data.strided(), a.centroids.matrix(),
                             a.background.data(), metric.score(), metric.self()};
    // Validation follows the NumPy calls because Python code run by them could still rewrite the
    // index arrays in place after an earlier check.
    if (!validate_assign(a, docs, ndocs, metric)) return nullptr;
    const char* const short_results = "np.empty/np.full returned arrays shorter than the number of documents";
    // The loops write through raw pointers at the document's index, so a shorter array would be
    // overrun.
    if (!assignments.at_least(ndocs, short_results) || !similarities.at_least(ndocs, short_results)) return nullptr;
    // Results are written while the inputs are still being read; shared memory would let a write
    // alter offsets or indices that have already passed validation.
    if (!check_separate({assignments.view.extent("the array np.empty returned for the assignments"),
                         similarities.view.extent("the array np.full returned for the similarities")},
                        {docs.indptr.extent("docs.indptr"), docs.indices.extent("docs.indices"),
                         docs.data.extent("docs.data"), a.centroids.extent("centroids"),
                         a.background.extent("background_model"), metric.weights_extent()})) {
        return nullptr;
    }

    int32_t* out_assignments = assignments.view.data();
    double* out_similarities = similarities.view.data();
    const int64_t nclusters = in.centroids.rows;
    // Without a stored entry every total is 0.0 whatever the score, and the first cluster wins:
    // the fast core's scratch (sized by the clusters) would be spent on nothing.
    const bool no_entries = ndocs <= 0 || in.indptr[ndocs] == in.indptr[0];
    // Tested first, so a Direct call scores through assign_document_direct even with a Zero
    // metric, no clusters or no entries.
    if (path == AssignPath::Direct) {
        // A score call (two logarithms) costs some 15 units of work (parallel.h; 13.6 ns here); in double,
        // since the product of entries and clusters can pass 2^63.
        const double entries = ndocs > 0 ? double(in.indptr[ndocs]) - double(in.indptr[0]) : 0.0;
        // For 1,000,000 entries, 100 clusters and 1,000 documents this gives 1,500,001,000 units.
        // The cap at 2^62 keeps the cast to int64_t below in range.
        const double work = std::min(15.0 * entries * double(nclusters) + double(ndocs), 0x1p62);
        parallel_for(ndocs, [&](int64_t doc) { assign_document_direct(in, doc, out_assignments, out_similarities); },
                     static_cast<int64_t>(work));
    } else if (metric.kind() == ScoreKind::Zero || nclusters == 0 || no_entries) {
        // The work is one unit per document, as the cluster count does not enter into it.
        parallel_for(ndocs, [&](int64_t doc) { assign_trivial(nclusters, doc, out_assignments, out_similarities); },
                     ndocs);
    } else if (!assign_native(in, metric.params(), metric.kind() == ScoreKind::Qkld, a.background.len(), ndocs,
                              out_assignments, out_similarities)) {
        // assign_native has already set the exception, either for the table size setting or for
        // memory.
        return nullptr;
    }
    // PyTuple_Pack takes its own references, so the arrays survive when the two Result objects go
    // out of scope.
    return PyTuple_Pack(2, assignments.array.get(), similarities.array.get());
}

PyObject* assign_documents_to_clusters(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Only Direct is compared against in assign_impl, so Best means the choice between the trivial
    // loop and the fast core.
    return assign_documents(args, nargs, kwnames, native_classes, AssignPath::Best);
}

}  // namespace

PyObject* assign_documents(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const MetricClasses& classes,
                           AssignPath path) {
    // Owns the centroid and background views for the whole call, including the unlocked loops.
    AssignArgs a;
    if (!parse_assign(args, nargs, kwnames, classes, &a)) return nullptr;
    return assign_impl(a, classes, path);
}

// With these flags Python passes keyword values after the positional ones in args and their names
// in kwnames, the form match_fastcall is given.
PyMethodDef assign_documents_to_clusters_def = {"assign_documents_to_clusters",
                                                VORBECK_FASTCALL(assign_documents_to_clusters),
                                                METH_FASTCALL | METH_KEYWORDS, nullptr};

}  // namespace vorbeck
