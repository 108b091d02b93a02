// Binding of fill_empty_clusters: repairs the caller's assignment and similarity arrays in
// place so that each empty cluster gets one document, and returns the same two objects.
#include "kernels/fill_core.h"
#include "vorbeck/args.h"
#include "vorbeck/docs.h"
#include "vorbeck/exports.h"
#include "vorbeck/results.h"
#include "vorbeck/validate.h"

namespace vorbeck {
namespace {

const char* const fill_params[] = {"assignments_np", "similarities_np", "nclusters"};
const Signature fill_sig = {"fill_empty_clusters", fill_params, 3, 3};

struct FillArgs {
    PyObject* assignments_np;
    PyObject* similarities_np;
    int32_t nclusters;
    CView1<int32_t> assignments;
    CView1<double> similarities;
};

// While assertions are enabled: assignments_np.shape[0] == similarities_np.shape[0].
bool assert_same_length(PyObject* a, PyObject* b) {
    if (!assertions_enabled()) return true;
    Ref len_a(shape_item(a, 0));
    Ref len_b = len_a ? Ref(shape_item(b, 0)) : Ref();
    return len_b && assert_equal(len_a.get(), len_b.get());
}

bool parse_fill(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, FillArgs* out) {
    PyObject* a[3];
    if (!match_fastcall(fill_sig, args, nargs, kwnames, a)) return false;
    out->assignments_np = a[0];
    out->similarities_np = a[1];
    return to_int32(a[2], &out->nclusters) && assert_same_length(a[0], a[1]) && out->assignments.acquire(a[0]) &&
           out->similarities.acquire(a[1]) && not_none(out->assignments, "assignments_np");
}

PyObject* fill_impl(const FillArgs& a) {
    Result<CView1<int32_t>> sizes;
    if (!sizes_through_global(a.assignments.exporter(), a.nclusters, "clusters", &sizes)) return nullptr;
    Py_ssize_t ndocs;
    if (!shape_index(a.assignments_np, 0, &ndocs)) return nullptr;

    if (ndocs != a.assignments.len() || a.similarities.len() != a.assignments.len()) {
        PyErr_Format(PyExc_ValueError,
                     "assignments_np and similarities_np must have one element per document (%lld and %lld)",
                     static_cast<long long>(a.assignments.len()), static_cast<long long>(a.similarities.len()));
        return nullptr;
    }
    if (!validate_labels(a.assignments.data(), ndocs, a.nclusters, "assignments_np")) return nullptr;
    // The repair writes all three while it indexes the sizes with the assignments: memory shared
    // by two of them would let a write change a label that was checked.
    if (!check_separate({a.assignments.extent("assignments_np"), a.similarities.extent("similarities_np"),
                         sizes.view.extent("the array compute_cluster_sizes returned")},
                        {})) {
        return nullptr;
    }
    // With no documents there is nothing to move into an empty cluster.
    if (ndocs > 0) fill_empty(a.assignments.data(), a.similarities.data(), sizes.view.data(), ndocs, a.nclusters);
    return PyTuple_Pack(2, a.assignments_np, a.similarities_np);
}

}  // namespace

PyMethodDef fill_empty_clusters_def = kernel_def<FillArgs, parse_fill, fill_impl>("fill_empty_clusters");

}  // namespace vorbeck
