// Sizes obtained the way the repair and merge kernels must: through whatever the module global
// compute_cluster_sizes holds at the moment of the call.
#pragma once
#include <Python.h>
#include <cstdint>

#include "vorbeck/ref.h"
#include "vorbeck/views.h"

namespace vorbeck {

// Calls compute_cluster_sizes(<view over exporter's int32 data>, n) and views its result as a
// writable 1-D C-contiguous int32 buffer of at least n counts (`what` names the counted things
// in the error). Returns false with the exception set.
bool sizes_through_global(PyObject* exporter, int32_t n, const char* what, Ref* sizes_np, CView1<int32_t>* sizes);

}  // namespace vorbeck
