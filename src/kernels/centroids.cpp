// Binding of recompute_centroids: the mean of each cluster's document rows, as a new dense
// (nclusters, nterms) float64 matrix, accumulated and divided in parallel over cluster ranges.
#include <algorithm>

#include "kernels/centroids_core.h"
#include "vorbeck/args.h"
#include "vorbeck/docs.h"
#include "vorbeck/exports.h"
#include "vorbeck/parallel.h"
#include "vorbeck/results.h"

namespace vorbeck {
namespace {

const char* const centroids_params[] = {"docs", "assignments", "nclusters"};
const Signature centroids_sig = {"recompute_centroids", centroids_params, 3, 3};

struct CentroidsArgs {
    PyObject* docs;
    CView1<int32_t> assignments;
    int32_t nclusters;
};

bool parse_centroids(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, CentroidsArgs* out) {
    PyObject* a[3];
    if (!match_fastcall(centroids_sig, args, nargs, kwnames, a)) return false;
    out->docs = a[0];
    return out->assignments.acquire(a[1]) && to_int32(a[2], &out->nclusters) &&
           not_none(out->assignments, "assignments");
}

PyObject* centroids_impl(const CentroidsArgs& a) {
    const int32_t nclusters = a.nclusters;
    Py_ssize_t ndocs, nterms;
    if (!shape_index(a.docs, 0, &ndocs) || !shape_index(a.docs, 1, &nterms)) return nullptr;
    if (!assert_shape_equals(a.docs, 0, a.assignments.len()) || !assert_weight_dtype(a.docs)) return nullptr;
    Documents<double> docs;
    if (!docs.acquire(a.docs)) return nullptr;

    Result<CView2<double>> centroids;
    Result<CView1<int32_t>> sizes;
    if (!centroids.take(np_call("zeros", Dtype::Weights,
                                [&] { return Ref(Py_BuildValue("((in))", nclusters, nterms)); })) ||
        !sizes.take(np_int32("zeros", nclusters))) {
        return nullptr;
    }

    if (a.assignments.len() != ndocs) {
        PyErr_Format(PyExc_ValueError, "assignments has %lld elements but docs has %lld rows",
                     static_cast<long long>(a.assignments.len()), static_cast<long long>(ndocs));
        return nullptr;
    }
    if (!docs.validate_rows(ndocs) ||
        !validate_indices(docs.indptr.strided(), docs.indices.strided(), ndocs, nterms, "the columns of docs") ||
        !validate_labels(a.assignments.data(), ndocs, nclusters, "assignments")) {
        return nullptr;
    }
    if (centroids.view.len(0) != nclusters || centroids.view.len(1) != nterms || sizes.view.len() < nclusters) {
        PyErr_SetString(PyExc_ValueError, "np.zeros returned arrays of an unexpected shape");
        return nullptr;
    }
    if (!check_separate({centroids.view.extent("the array np.zeros returned for the centroids"),
                         sizes.view.extent("the array np.zeros returned for the sizes")},
                        {docs.indptr.extent("docs.indptr"), docs.indices.extent("docs.indices"),
                         docs.data.extent("docs.data"), a.assignments.extent("assignments")})) {
        return nullptr;
    }

    // Each iteration owns a contiguous range of clusters: it scans every document in order and
    // accumulates those of its clusters, then divides its rows. Every centroid element is thus
    // summed in document order whatever the number of threads.
    const Matrix<double> out = centroids.view.matrix();
    // Each range reads every document's cluster; the team is sized by the whole pass.
    const int64_t nentries = ndocs > 0 ? int64_t(docs.indptr.strided()[ndocs]) - docs.indptr.strided()[0] : 0;
    const int64_t nranges = std::min<int64_t>(nclusters, team_size(2 * nentries + ndocs));
    const Strided<int32_t> rows = docs.indptr.strided();
    const Strided<int32_t> terms = docs.indices.strided();
    const Strided<double> weights = docs.data.strided();
    const int32_t* labels = a.assignments.data();
    int32_t* counts = sizes.view.data();
    parallel_for(nranges, [&](int64_t range) {
        const int64_t first = nclusters * range / nranges;
        const int64_t last = nclusters * (range + 1) / nranges;
        accumulate_centroids(rows, terms, weights, labels, ndocs, out, counts, first, last);
        for (int64_t cluster = first; cluster < last; ++cluster) divide_centroid_row(out, counts, cluster);
    });
    return centroids.array.release();
}

}  // namespace

PyMethodDef recompute_centroids_def =
    kernel_def<CentroidsArgs, parse_centroids, centroids_impl>("recompute_centroids");

}  // namespace vorbeck
