// Binding of fill_empty_clusters: repairs the caller's assignment and similarity arrays in
// place so that each empty cluster gets one document, and returns the same two objects.
#include "kernels/common.h"
#include "kernels/labels_core.h"
#include "kernels/sizes.h"
#include "vorbeck/args.h"
#include "vorbeck/docs.h"
#include "vorbeck/exports.h"

namespace vorbeck {
namespace {

const char* const fill_params[] = {"assignments_np", "similarities_np", "nclusters"};
const Signature fill_sig = {"fill_empty_clusters", fill_params, 3, 3};

// While assertions are enabled: assignments_np.shape[0] == similarities_np.shape[0].
bool assert_same_length(PyObject* a, PyObject* b) {
    if (!assertions_enabled()) return true;
    Ref len_a(shape_item(a, 0));
    Ref len_b = len_a ? Ref(shape_item(b, 0)) : Ref();
    return len_b && assert_equal(len_a.get(), len_b.get());
}

PyObject* fill_empty_clusters(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[3];
    if (!match_fastcall(fill_sig, args, nargs, kwnames, a)) return nullptr;
    PyObject* assignments_np = a[0];
    PyObject* similarities_np = a[1];
    int32_t nclusters;
    if (!to_int32(a[2], &nclusters)) return nullptr;
    if (!assert_same_length(assignments_np, similarities_np)) return nullptr;
    CView1<int32_t> assignments;
    CView1<double> similarities;
    if (!assignments.acquire(assignments_np) || !similarities.acquire(similarities_np)) return nullptr;

    Ref sizes_np;
    CView1<int32_t> sizes;
    if (assignments.is_none()) return raise_must_not_be_none("assignments_np"), nullptr;
    if (!sizes_through_global(assignments.exporter(), nclusters, "clusters", &sizes_np, &sizes)) return nullptr;
    Py_ssize_t ndocs;
    if (!shape_index(assignments_np, 0, &ndocs)) return nullptr;

    if (ndocs != assignments.len() || similarities.len() != assignments.len()) {
        PyErr_Format(PyExc_ValueError,
                     "assignments_np and similarities_np must have one element per document (%lld and %lld)",
                     static_cast<long long>(assignments.len()), static_cast<long long>(similarities.len()));
        return nullptr;
    }
    if (!validate_labels(assignments.data(), ndocs, nclusters, "assignments_np")) return nullptr;
    // With no documents there is nothing to move into an empty cluster.
    if (ndocs > 0) fill_empty(assignments.data(), similarities.data(), sizes.data(), ndocs, nclusters);
    return PyTuple_Pack(2, assignments_np, similarities_np);
}

}  // namespace

PyMethodDef fill_empty_clusters_def = {"fill_empty_clusters", VORBECK_FASTCALL(fill_empty_clusters),
                                       METH_FASTCALL | METH_KEYWORDS, nullptr};

}  // namespace vorbeck
