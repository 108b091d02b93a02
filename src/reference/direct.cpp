// tessaline._direct: the direct assignment loop, one native score call per stored entry and
// cluster, kept beside the fast kernels as their reference for tests and benchmarks. It takes
// the same arguments as tessaline.vorbeck.assign_documents_to_clusters and validates its input
// the same way, but makes no assertion checks.
#include <Python.h>

#include <algorithm>
#include <climits>
#include <cmath>

#include "kernels/assign_core.h"
#include "metrics/metric.h"
#include "vorbeck/args.h"
#include "vorbeck/docs.h"
#include "vorbeck/parallel.h"
#include "vorbeck/ref.h"

namespace vorbeck {
namespace {

PyObject* numpy_module = nullptr;
PyTypeObject* metric_type = nullptr;
PyTypeObject* qkld_type = nullptr;

const char* const params[] = {"docs", "centroids", "background_model", "metric"};
const Signature sig = {"assign_documents_to_clusters", params, 4, 4};

bool array_attr(PyObject* docs, const char* name, SView1<int32_t>* i32, SView1<double>* f64) {
    Ref attr(PyObject_GetAttrString(docs, name));
    if (!attr) return false;
    const bool ok = i32 != nullptr ? i32->acquire(attr.get()) : f64->acquire(attr.get());
    if (ok && attr.get() == Py_None) {
        PyErr_Format(PyExc_TypeError, "docs.%s must not be None", name);
        return false;
    }
    return ok;
}

PyObject* assign_direct(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[4];
    if (!match_fastcall(sig, args, nargs, kwnames, a)) return nullptr;
    CView2<double> centroids;
    CView1<double> background;
    if (!centroids.acquire(a[1]) || !background.acquire(a[2])) return nullptr;
    if (centroids.is_none()) return raise_must_not_be_none("centroids"), nullptr;
    if (background.is_none()) return raise_must_not_be_none("background_model"), nullptr;
    if (!PyObject_TypeCheck(a[3], metric_type)) {
        raise_incorrect_type("metric", "tessaline.vorbeck.Metric", a[3]);
        return nullptr;
    }
    Ref shape(PyObject_GetAttrString(a[0], "shape"));
    Ref first = shape ? Ref(PySequence_GetItem(shape.get(), 0)) : Ref();
    Py_ssize_t ndocs;
    if (!first || !to_index(first.get(), &ndocs)) return nullptr;
    SView1<int32_t> indptr, indices;
    SView1<double> data;
    if (!array_attr(a[0], "indptr", &indptr, nullptr) || !array_attr(a[0], "indices", &indices, nullptr) ||
        !array_attr(a[0], "data", nullptr, &data)) {
        return nullptr;
    }
    const int64_t nterms = std::min<int64_t>(centroids.len(1), background.len());
    if (centroids.len(0) > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "too many clusters for 32-bit cluster indices");
        return nullptr;
    }
    const MetricObject* m = reinterpret_cast<const MetricObject*>(a[3]);
    const int64_t nweights =
        Py_TYPE(a[3]) == qkld_type ? qkld_nweights(reinterpret_cast<const QkldObject*>(a[3])) : -1;
    if (!validate_indptr(indptr.strided(), ndocs, std::min(indices.len(), data.len()), "docs.indices and docs.data") ||
        !validate_indices(indptr.strided(), indices.strided(), ndocs, nterms, "the centroid columns and background",
                          nweights)) {
        return nullptr;
    }
    Ref assignments_np(PyObject_CallMethod(numpy_module, "empty", "(n)s", ndocs, "int32"));
    Ref similarities_np = assignments_np ? Ref(PyObject_CallMethod(numpy_module, "full", "(nd)", ndocs, -HUGE_VAL))
                                         : Ref();
    if (!similarities_np) return nullptr;
    CView1<int32_t> assignments;
    CView1<double> similarities;
    if (!assignments.acquire(assignments_np.get()) || !similarities.acquire(similarities_np.get())) return nullptr;
    const AssignInputs in = {indptr.strided(), indices.strided(), data.strided(), centroids.matrix(),
                             background.data(), m->vtab->compute, m};
    int32_t* out_a = assignments.data();
    double* out_s = similarities.data();
    parallel_for(ndocs, [&](int64_t doc) { assign_document_direct(in, doc, out_a, out_s); });
    return PyTuple_Pack(2, assignments_np.get(), similarities_np.get());
}

PyMethodDef methods[] = {
    {"assign_documents_to_clusters", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(assign_direct)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_direct", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace vorbeck

PyMODINIT_FUNC PyInit__direct(void) {
    using namespace vorbeck;
    if (numpy_module == nullptr) {
        numpy_module = PyImport_ImportModule("numpy");
        if (numpy_module == nullptr) return nullptr;
        Ref vorbeck_module(PyImport_ImportModule("tessaline.vorbeck"));
        if (!vorbeck_module) return nullptr;
        metric_type = reinterpret_cast<PyTypeObject*>(PyObject_GetAttrString(vorbeck_module.get(), "Metric"));
        qkld_type = reinterpret_cast<PyTypeObject*>(PyObject_GetAttrString(vorbeck_module.get(), "Qkld"));
        if (metric_type == nullptr || qkld_type == nullptr) return nullptr;
    }
    return PyModule_Create(&module_def);
}
