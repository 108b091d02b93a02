// tessaline._direct: the direct assignment loop, one native score call per stored entry and
// cluster, kept beside the fast kernels as their reference for tests and benchmarks. It is the
// module's own binding of assign_documents_to_clusters (same arguments, validation and messages)
// with the direct loop chosen, but makes no assertion checks. It recognises the metric classes of
// tessaline.vorbeck, found when it is imported and kept in its module state.
#include <Python.h>

#include "kernels/assign.h"
#include "vorbeck/exports.h"
#include "vorbeck/namespace.h"
#include "vorbeck/ref.h"

namespace vorbeck {
namespace {

struct DirectState {
    PyObject* classes[3];  // Metric, Kld, Qkld of tessaline.vorbeck (strong references)
};

DirectState* state_of(PyObject* module) { return static_cast<DirectState*>(PyModule_GetState(module)); }

PyObject* assign_direct(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* const* c = state_of(module)->classes;
    const MetricClasses classes = {reinterpret_cast<PyTypeObject*>(c[0]), reinterpret_cast<PyTypeObject*>(c[1]),
                                   reinterpret_cast<PyTypeObject*>(c[2])};
    return assign_documents(args, nargs, kwnames, classes, AssignPath::Direct);
}

// Everything is looked up before anything is kept: a failed import leaves nothing that a later
// one would trust.
int exec_direct(PyObject* module) {
    Ref np(PyImport_ImportModule("numpy"));
    if (!np) return -1;
    Ref native(PyImport_ImportModule("tessaline.vorbeck"));
    if (!native) return -1;
    const char* const names[] = {"Metric", "Kld", "Qkld"};
    Ref found[3];
    for (int i = 0; i < 3; ++i) {
        found[i] = Ref(PyObject_GetAttrString(native.get(), names[i]));
        if (!found[i]) return -1;
        if (!PyType_Check(found[i].get())) {
            PyErr_Format(PyExc_TypeError, "tessaline.vorbeck.%s is not a class", names[i]);
            return -1;
        }
    }
    Ref float64(PyObject_GetAttrString(np.get(), "float64"));
    if (!float64 || PyModule_AddObjectRef(module, "np", np.get()) < 0 ||
        PyModule_AddObjectRef(module, "DTYPE", float64.get()) < 0) {
        return -1;
    }
    DirectState* state = state_of(module);
    for (int i = 0; i < 3; ++i) state->classes[i] = found[i].release();
    disable_assertions();
    bind_namespace(module);
    return 0;
}

int traverse_direct(PyObject* module, visitproc visit, void* arg) {
    DirectState* state = state_of(module);
    if (state != nullptr) {
        for (PyObject* c : state->classes) Py_VISIT(c);
    }
    return 0;
}

int clear_direct(PyObject* module) {
    DirectState* state = state_of(module);
    if (state != nullptr) {
        for (PyObject*& c : state->classes) Py_CLEAR(c);
    }
    return 0;
}

void free_direct(void* module) { clear_direct(static_cast<PyObject*>(module)); }

PyMethodDef direct_methods[] = {
    {"assign_documents_to_clusters", VORBECK_FASTCALL(assign_direct), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot direct_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_direct)},
    {0, nullptr},
};

PyModuleDef direct_def = {
    PyModuleDef_HEAD_INIT, "_direct", nullptr, sizeof(DirectState), direct_methods, direct_slots,
    traverse_direct,       clear_direct, free_direct,
};

}  // namespace
}  // namespace vorbeck

PyMODINIT_FUNC PyInit__direct(void) { return PyModuleDef_Init(&vorbeck::direct_def); }
