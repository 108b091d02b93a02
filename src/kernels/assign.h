// The binding of assign_documents_to_clusters, shared by tessaline.vorbeck and by
// tessaline._direct, whose copy always runs the direct loop (the reference of the fast core).
#pragma once
#include <Python.h>

#include "metrics/metric.h"

namespace vorbeck {

enum class AssignPath {
    Best,    // the fast core for Kld and Qkld, the trivial answer for a score that is 0.0
    Direct,  // one native score call per stored entry and cluster, for every metric
};

// The fast-call function of both modules; metric arguments are recognised by `classes`.
PyObject* assign_documents(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const MetricClasses& classes,
                           AssignPath path);

// The fast core's table bound (TESSALINE_TABLE_BYTES, else its default) into *out; false with a
// ValueError set when the setting is not a positive whole number of bytes.
bool table_bytes_or_raise(int64_t* out);

}  // namespace vorbeck
