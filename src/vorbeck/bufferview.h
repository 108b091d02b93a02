// The module's own buffer view object: a writable 1-D C-contiguous window on memory owned by
// another exporter, handed to Python code (NumPy, compute_cluster_sizes, pickled states)
// where the module must pass its data on without copying it.
#pragma once
#include <Python.h>

#include "vorbeck/views.h"

namespace vorbeck {

extern PyTypeObject BufferViewType;

// A new view object over the same memory as `exporter`, which must offer a writable 1-D
// C-contiguous buffer of `elem`. Returns nullptr with the exception set.
PyObject* new_buffer_view(PyObject* exporter, Elem elem);

bool ready_buffer_view_type();

}  // namespace vorbeck
