// The entry point of tessaline.vorbeck and its two import steps: create (one module object
// per process and interpreter) and exec (the namespace, built once, in its fixed order).
#include <Python.h>
#include <frameobject.h>

#include <cstdio>
#include <cstdlib>

#include "vorbeck/bufferview.h"
#include "vorbeck/exports.h"
#include "vorbeck/namespace.h"
#include "vorbeck/ref.h"

// The interpreter version the module was built for; a build for tests may pretend another.
#ifndef TESSALINE_COMPILED_MAJOR
#define TESSALINE_COMPILED_MAJOR PY_MAJOR_VERSION
#endif
#ifndef TESSALINE_COMPILED_MINOR
#define TESSALINE_COMPILED_MINOR PY_MINOR_VERSION
#endif

namespace vorbeck {
namespace {

const char kQualifiedName[] = "tessaline.vorbeck";

int64_t first_interpreter_id = -1;
PyObject* the_module = nullptr;  // strong reference, set by a successful exec step

bool copy_spec_attr(PyObject* spec, PyObject* dict, const char* from, const char* to, bool allow_none) {
    Ref value(PyObject_GetAttrString(spec, from));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    if (value.get() == Py_None && !allow_none) return true;
    return PyDict_SetItemString(dict, to, value.get()) == 0;
}

PyObject* create_module(PyObject* spec, PyModuleDef*) {
    const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1 && PyErr_Occurred()) return nullptr;
    if (first_interpreter_id == -1) {
        first_interpreter_id = id;
    } else if (first_interpreter_id != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return nullptr;
    }
    if (the_module != nullptr) return Py_NewRef(the_module);
    Ref name(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    Ref module(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject* dict = PyModule_GetDict(module.get());
    if (!copy_spec_attr(spec, dict, "loader", "__loader__", true) ||
        !copy_spec_attr(spec, dict, "origin", "__file__", true) ||
        !copy_spec_attr(spec, dict, "parent", "__package__", true) ||
        !copy_spec_attr(spec, dict, "submodule_search_locations", "__path__", false)) {
        return nullptr;
    }
    return module.release();
}

bool check_interpreter_version() {
    int major = 0;
    int minor = 0;
    if (std::sscanf(Py_GetVersion(), "%d.%d", &major, &minor) != 2) return true;
    if (major == TESSALINE_COMPILED_MAJOR && minor == TESSALINE_COMPILED_MINOR) return true;
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                            TESSALINE_COMPILED_MAJOR, TESSALINE_COMPILED_MINOR, kQualifiedName, "does not match",
                            major, minor) == 0;
}

bool register_in_sys_modules(PyObject* module) {
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    PyObject* present = PyDict_GetItemString(modules, kQualifiedName);
    if (present != nullptr) return true;
    return PyDict_SetItemString(modules, kQualifiedName, module) == 0;
}

// `from scipy.sparse import csr_matrix`, with the statement's fallback to a loaded submodule.
bool import_csr_matrix(PyObject* dict) {
    Ref fromlist(Py_BuildValue("(s)", "csr_matrix"));
    if (!fromlist) return false;
    Ref sparse(PyImport_ImportModuleLevel("scipy.sparse", dict, nullptr, fromlist.get(), 0));
    if (!sparse) return false;
    Ref value(PyObject_GetAttrString(sparse.get(), "csr_matrix"));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        PyObject* sub = PyDict_GetItemString(PyImport_GetModuleDict(), "scipy.sparse.csr_matrix");
        if (sub == nullptr) {
            PyErr_SetString(PyExc_ImportError, "cannot import name csr_matrix");
            return false;
        }
        value = Ref::borrow(sub);
    }
    return PyDict_SetItemString(dict, "csr_matrix", value.get()) == 0;
}

bool bind_function(PyObject* dict, PyObject* module_name, PyMethodDef* def) {
    Ref fn(PyCFunction_NewEx(def, nullptr, module_name));
    if (!fn) return false;
    return PyDict_SetItemString(dict, def->ml_name, fn.get()) == 0;
}

bool run_module_body(PyObject* dict) {
    Ref np(PyImport_ImportModuleLevel("numpy", dict, nullptr, nullptr, 0));
    if (!np || PyDict_SetItemString(dict, "np", np.get()) < 0) return false;
    if (!import_csr_matrix(dict)) return false;
    Ref np_now = module_global("np");
    if (!np_now) return false;
    Ref float64(PyObject_GetAttrString(np_now.get(), "float64"));
    if (!float64 || PyDict_SetItemString(dict, "DTYPE", float64.get()) < 0) return false;

    Ref module_name(PyUnicode_FromString(kQualifiedName));
    if (!module_name) return false;
    PyMethodDef* functions[] = {
        &assign_documents_to_clusters_def, &fill_empty_clusters_def, &recompute_centroids_def,
        &normalize_documents_def,          &compute_cluster_sizes_def, &merge_shards_def,
        &unpickle_metric_def,              &unpickle_kld_def,          &unpickle_qkld_def,
    };
    for (PyMethodDef* def : functions) {
        if (!bind_function(dict, module_name.get(), def)) return false;
    }
    Ref test(PyDict_New());
    return test && PyDict_SetItemString(dict, "__test__", test.get()) == 0;
}

bool exec_steps(PyObject* module) {
    PyObject* dict = PyModule_GetDict(module);
    PyObject* builtins = PyImport_AddModule("builtins");  // borrowed
    if (builtins == nullptr || PyDict_SetItemString(dict, "__builtins__", builtins) < 0) return false;
    if (!read_assertion_setting()) return false;
    if (!check_interpreter_version()) return false;
    if (!register_in_sys_modules(module)) return false;
    if (!ready_buffer_view_type()) return false;
    if (!setup_metric_classes(dict)) return false;
    return run_module_body(dict);
}

// A traceback entry naming the failed initialisation, as for a frame of module code.
void add_init_traceback(PyObject* dict) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyCodeObject* code = PyCode_NewEmpty("tessaline/vorbeck", "init tessaline.vorbeck", 1);
    PyFrameObject* frame = nullptr;
    if (code != nullptr) frame = PyFrame_New(PyThreadState_Get(), code, dict, nullptr);
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    if (frame != nullptr) PyTraceBack_Here(frame);
    Py_XDECREF(frame);
    Py_XDECREF(code);
}

int exec_module(PyObject* module) {
    if (the_module != nullptr) {
        if (the_module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'vorbeck' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    the_module = Py_NewRef(module);
    bind_namespace(module);
    if (exec_steps(module)) return 0;
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init tessaline.vorbeck");
    add_init_traceback(PyModule_GetDict(module));
    // Forget the half-filled module, so that a later import runs every step afresh.
    bind_namespace(nullptr);
    Py_CLEAR(the_module);
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "vorbeck",
    nullptr,  // no docstring
    0,        // no per-module state
    nullptr,  // functions are bound by the exec step
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace vorbeck

PyMODINIT_FUNC PyInit_vorbeck(void) {
    return PyModuleDef_Init(&vorbeck::module_def);
}
