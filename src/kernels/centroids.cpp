// Binding of recompute_centroids: the mean of each cluster's document rows, as a new dense
// (nclusters, nterms) float64 matrix, accumulated and divided in parallel over cluster ranges.
#include <omp.h>

#include <algorithm>

#include "kernels/common.h"
#include "kernels/rows_core.h"
#include "vorbeck/args.h"
#include "vorbeck/docs.h"
#include "vorbeck/exports.h"
#include "vorbeck/parallel.h"

namespace vorbeck {
namespace {

const char* const centroids_params[] = {"docs", "assignments", "nclusters"};
const Signature centroids_sig = {"recompute_centroids", centroids_params, 3, 3};

PyObject* recompute_centroids(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[3];
    if (!match_fastcall(centroids_sig, args, nargs, kwnames, a)) return nullptr;
    PyObject* docs = a[0];
    CView1<int32_t> assignments;
    int32_t nclusters;
    if (!assignments.acquire(a[1]) || !to_int32(a[2], &nclusters)) return nullptr;
    if (assignments.is_none()) return raise_must_not_be_none("assignments"), nullptr;

    Py_ssize_t ndocs, nterms;
    if (!shape_index(docs, 0, &ndocs) || !shape_index(docs, 1, &nterms)) return nullptr;
    if (!assert_shape_equals(docs, 0, assignments.len()) || !assert_weight_dtype(docs)) return nullptr;
    SView1<int32_t> indptr, indices;
    SView1<double> data;
    if (!docs_array(docs, "indptr", indptr) || !docs_array(docs, "indices", indices) ||
        !docs_array(docs, "data", data)) {
        return nullptr;
    }

    Ref zeros = np_attr("zeros");
    Ref shape = zeros ? Ref(Py_BuildValue("((in))", nclusters, nterms)) : Ref();
    if (!shape) return nullptr;
    Ref dtype = module_global("DTYPE");
    Ref centroids_np = dtype ? call_with_dtype(zeros.get(), shape.get(), dtype.get()) : Ref();
    if (!centroids_np) return nullptr;
    CView2<double> centroids;
    if (!centroids.acquire(centroids_np.get())) return nullptr;
    Ref nclusters_obj(PyLong_FromLong(nclusters));
    Ref sizes_np = nclusters_obj ? np_call_int32("zeros", nclusters_obj.get()) : Ref();
    if (!sizes_np) return nullptr;
    CView1<int32_t> sizes;
    if (!sizes.acquire(sizes_np.get())) return nullptr;

    if (assignments.len() != ndocs) {
        PyErr_Format(PyExc_ValueError, "assignments has %lld elements but docs has %lld rows",
                     static_cast<long long>(assignments.len()), static_cast<long long>(ndocs));
        return nullptr;
    }
    const int64_t nentries = indices.len() < data.len() ? indices.len() : data.len();
    if (!validate_indptr(indptr.strided(), ndocs, nentries, "docs.indices and docs.data") ||
        !validate_indices(indptr.strided(), indices.strided(), ndocs, nterms, "the columns of docs") ||
        !validate_labels(assignments.data(), ndocs, nclusters, "assignments")) {
        return nullptr;
    }
    if (centroids.len(0) != nclusters || centroids.len(1) != nterms || sizes.len() < nclusters) {
        raise_value_error("np.zeros returned arrays of an unexpected shape");
        return nullptr;
    }

    // Each iteration owns a contiguous range of clusters: it scans every document in order and
    // accumulates those of its clusters, then divides its rows. Every centroid element is thus
    // summed in document order whatever the number of threads.
    const Matrix<double> out = centroids.matrix();
    const int64_t nranges = std::min<int64_t>(nclusters, std::max(1, omp_get_max_threads()));
    const Strided<int32_t> rows = indptr.strided();
    const Strided<int32_t> terms = indices.strided();
    const Strided<double> weights = data.strided();
    const int32_t* labels = assignments.data();
    int32_t* counts = sizes.data();
    parallel_for(nranges, [&](int64_t range) {
        const int64_t first = nclusters * range / nranges;
        const int64_t last = nclusters * (range + 1) / nranges;
        accumulate_centroids(rows, terms, weights, labels, ndocs, out, counts, first, last);
        for (int64_t cluster = first; cluster < last; ++cluster) divide_centroid_row(out, counts, cluster);
    });
    return centroids_np.release();
}

}  // namespace

PyMethodDef recompute_centroids_def = {"recompute_centroids", VORBECK_FASTCALL(recompute_centroids),
                                       METH_FASTCALL | METH_KEYWORDS, nullptr};

}  // namespace vorbeck
