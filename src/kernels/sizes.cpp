// Binding of compute_cluster_sizes, and the call through the module global of that name that
// fill_empty_clusters and merge_shards make.
#include "kernels/common.h"
#include "kernels/labels_core.h"
#include "kernels/sizes.h"
#include "vorbeck/args.h"
#include "vorbeck/bufferview.h"
#include "vorbeck/docs.h"
#include "vorbeck/exports.h"

namespace vorbeck {
namespace {

const char* const sizes_params[] = {"assignment", "nclusters"};
const Signature sizes_sig = {"compute_cluster_sizes", sizes_params, 2, 2};

PyObject* compute_cluster_sizes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!match_fastcall(sizes_sig, args, nargs, kwnames, a)) return nullptr;
    CView1<int32_t> assignment;
    int32_t nclusters;
    if (!assignment.acquire(a[0]) || !to_int32(a[1], &nclusters)) return nullptr;
    if (assignment.is_none()) return raise_must_not_be_none("assignment"), nullptr;

    Ref n(PyLong_FromLong(nclusters));
    Ref sizes_np = n ? np_call_int32("zeros", n.get()) : Ref();
    if (!sizes_np) return nullptr;
    CView1<int32_t> sizes;
    if (!sizes.acquire(sizes_np.get())) return nullptr;
    if (sizes.len() < nclusters) {
        raise_value_error("np.zeros returned an array shorter than nclusters");
        return nullptr;
    }
    if (!validate_labels(assignment.data(), assignment.len(), nclusters, "assignment")) return nullptr;
    count_labels(assignment.data(), assignment.len(), sizes.data());
    return sizes_np.release();
}

}  // namespace

bool sizes_through_global(PyObject* exporter, int32_t n, const char* what, Ref* sizes_np, CView1<int32_t>* sizes) {
    Ref fn = module_global("compute_cluster_sizes");
    if (!fn) return false;
    Ref view(new_buffer_view(exporter, Elem::Int32));
    Ref count = view ? Ref(PyLong_FromLong(n)) : Ref();
    if (!count) return false;
    PyObject* call_args[] = {view.get(), count.get()};
    *sizes_np = Ref(PyObject_Vectorcall(fn.get(), call_args, 2, nullptr));
    if (!*sizes_np || !sizes->acquire(sizes_np->get())) return false;
    if (sizes->is_none() || sizes->len() < n) {
        PyErr_Format(PyExc_ValueError, "compute_cluster_sizes returned %lld sizes for %d %s",
                     static_cast<long long>(sizes->len()), n, what);
        return false;
    }
    return true;
}

PyMethodDef compute_cluster_sizes_def = {"compute_cluster_sizes", VORBECK_FASTCALL(compute_cluster_sizes),
                                         METH_FASTCALL | METH_KEYWORDS, nullptr};

}  // namespace vorbeck
