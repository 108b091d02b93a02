// The callables the module body binds, defined next to their implementations.
#pragma once
#include <Python.h>

namespace vorbeck {

// Fast-call functions with keywords, in the order the module body binds them.
extern PyMethodDef assign_documents_to_clusters_def;
extern PyMethodDef fill_empty_clusters_def;
extern PyMethodDef recompute_centroids_def;
extern PyMethodDef normalize_documents_def;
extern PyMethodDef compute_cluster_sizes_def;
extern PyMethodDef merge_shards_def;
extern PyMethodDef unpickle_metric_def;
extern PyMethodDef unpickle_kld_def;
extern PyMethodDef unpickle_qkld_def;

// Readies Metric, Kld and Qkld, binds them in the namespace and installs their pickling
// hooks. Returns false with the exception set.
bool setup_metric_classes(PyObject* module_dict);

}  // namespace vorbeck

// Casts a fast-call-with-keywords implementation to the generic pointer a PyMethodDef holds.
#define VORBECK_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn))

namespace vorbeck {

// The fast-call function of a kernel: Parse matches and converts the arguments into Args (false
// with the exception set), Impl does the work and makes the result.
template <class Args, bool (*Parse)(PyObject* const*, Py_ssize_t, PyObject*, Args*), PyObject* (*Impl)(const Args&)>
PyObject* kernel_call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a;
    if (!Parse(args, nargs, kwnames, &a)) return nullptr;
    return Impl(a);
}

template <class Args, bool (*Parse)(PyObject* const*, Py_ssize_t, PyObject*, Args*), PyObject* (*Impl)(const Args&)>
PyMethodDef kernel_def(const char* name) {
    return {name, VORBECK_FASTCALL((kernel_call<Args, Parse, Impl>)), METH_FASTCALL | METH_KEYWORDS, nullptr};
}

}  // namespace vorbeck
