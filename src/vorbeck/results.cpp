// The NumPy calls and the call through compute_cluster_sizes of results.h.
#include "vorbeck/results.h"

#include "vorbeck/bufferview.h"

namespace vorbeck {

Ref np_attr(const char* name) {
    Ref np = module_global("np");
    if (!np) return Ref();
    return Ref(PyObject_GetAttrString(np.get(), name));
}

Ref call_with_dtype(PyObject* fn, PyObject* args, Dtype dtype) {
    if (dtype == Dtype::None) return Ref(PyObject_Call(fn, args, nullptr));
    Ref value = dtype == Dtype::Int32 ? np_attr("int32") : module_global("DTYPE");
    if (!value) return Ref();
    Ref kwargs(PyDict_New());
    if (!kwargs || PyDict_SetItemString(kwargs.get(), "dtype", value.get()) < 0) return Ref();
    return Ref(PyObject_Call(fn, args, kwargs.get()));
}

Ref np_int32(const char* fn, int64_t n) {
    Ref count(PyLong_FromLongLong(n));
    if (!count) return Ref();
    return np_call(fn, Dtype::Int32, [&] { return pack(count.get()); });
}

bool sizes_through_global(PyObject* exporter, int32_t n, const char* what, Result<CView1<int32_t>>* sizes) {
    Ref fn = module_global("compute_cluster_sizes");
    if (!fn) return false;
    Ref view(new_buffer_view(exporter, Elem::Int32));
    Ref count = view ? Ref(PyLong_FromLong(n)) : Ref();
    if (!count) return false;
    PyObject* call_args[] = {view.get(), count.get()};
    if (!sizes->take(Ref(PyObject_Vectorcall(fn.get(), call_args, 2, nullptr)))) return false;
    if (sizes->view.is_none() || sizes->view.len() < n) {
        PyErr_Format(PyExc_ValueError, "compute_cluster_sizes returned %lld sizes for %d %s",
                     static_cast<long long>(sizes->view.len()), n, what);
        return false;
    }
    return true;
}

}  // namespace vorbeck
