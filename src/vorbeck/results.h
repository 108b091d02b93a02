// Result arrays of the bindings: made by calling NumPy through the module global `np`, looked up
// at the moment of the call (or through another module global), and viewed by the module.
#pragma once
#include <Python.h>
#include <cstdint>
#include <utility>

#include "vorbeck/namespace.h"
#include "vorbeck/ref.h"
#include "vorbeck/views.h"

namespace vorbeck {

// np.<name>, with np looked up in the module namespace now.
Ref np_attr(const char* name);

// The dtype keyword of a NumPy call: none, np.int32, or the module global DTYPE.
enum class Dtype { None, Int32, Weights };

// fn(*args, dtype=<dtype read now>), or fn(*args) for Dtype::None; steals nothing.
Ref call_with_dtype(PyObject* fn, PyObject* args, Dtype dtype);

// np.<fn>(*make_args(), dtype=...), each part read in the order Python evaluates the call:
// np.<fn> first, then the arguments (make_args returns their tuple), then the dtype.
template <class MakeArgs>
Ref np_call(const char* fn, Dtype dtype, const MakeArgs& make_args) {
    Ref callable = np_attr(fn);
    if (!callable) return Ref();
    Ref args = make_args();
    if (!args) return Ref();
    return call_with_dtype(callable.get(), args.get(), dtype);
}

// A tuple of the given objects (borrowed), as a new reference.
template <class... Objects>
Ref pack(Objects*... objects) {
    return Ref(PyTuple_Pack(sizeof...(Objects), objects...));
}

// np.<fn>(n, dtype=np.int32): the counts of n clusters or shards.
Ref np_int32(const char* fn, int64_t n);

// A result array and the module's view of it.
template <class V>
struct Result {
    Ref array;
    V view;

    // Takes the array just made (an empty Ref: its call failed) and views it.
    bool take(Ref made) {
        array = std::move(made);
        return array && view.acquire(array.get());
    }
    // ValueError `message` unless the array has at least n elements.
    bool at_least(int64_t n, const char* message) const {
        if (view.len() >= n) return true;
        PyErr_SetString(PyExc_ValueError, message);
        return false;
    }
};

// Calls the module global compute_cluster_sizes(<view over exporter's int32 data>, n) and views
// its result as a writable 1-D C-contiguous int32 buffer of at least n counts (`what` names the
// counted things in the error). Returns false with the exception set.
bool sizes_through_global(PyObject* exporter, int32_t n, const char* what, Result<CView1<int32_t>>* sizes);

}  // namespace vorbeck
