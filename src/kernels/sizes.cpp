// Binding of compute_cluster_sizes: the number of documents of each cluster, as a new int32
// array of nclusters counts.
#include "kernels/sizes_core.h"
#include "vorbeck/args.h"
#include "vorbeck/exports.h"
#include "vorbeck/results.h"
#include "vorbeck/validate.h"

namespace vorbeck {
namespace {

const char* const sizes_params[] = {"assignment", "nclusters"};
const Signature sizes_sig = {"compute_cluster_sizes", sizes_params, 2, 2};

struct SizesArgs {
    CView1<int32_t> assignment;
    int32_t nclusters;
};

// The checks run in order and stop at the first failure; not_none comes last, so a bad nclusters
// is reported ahead of an assignment that is None.
bool parse_sizes(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, SizesArgs* out) {
    PyObject* a[2];
    return match_fastcall(sizes_sig, args, nargs, kwnames, a) && out->assignment.acquire(a[0]) &&
           to_int32(a[1], &out->nclusters) && not_none(out->assignment, "assignment");
}

PyObject* sizes_impl(const SizesArgs& a) {
    Result<CView1<int32_t>> sizes;
    // count_labels checks nothing itself: the length and label checks keep its writes inside the
    // array, and the separation check keeps its increments from altering labels still to be read.
    if (!sizes.take(np_int32("zeros", a.nclusters)) ||
        !sizes.at_least(a.nclusters, "np.zeros returned an array shorter than nclusters") ||
        !validate_labels(a.assignment.data(), a.assignment.len(), a.nclusters, "assignment") ||
        !check_separate({sizes.view.extent("the array np.zeros returned")}, {a.assignment.extent("assignment")})) {
        return nullptr;
    }
    // Labels 0, 2, 2 with nclusters 3 turn the zeros into 1, 0, 2; a cluster without documents
    // keeps its starting count.
    count_labels(a.assignment.data(), a.assignment.len(), sizes.view.data());
    return sizes.array.release();
}

}  // namespace

PyMethodDef compute_cluster_sizes_def = kernel_def<SizesArgs, parse_sizes, sizes_impl>("compute_cluster_sizes");

}  // namespace vorbeck
