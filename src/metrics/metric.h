// Layouts of the metric objects and their one native virtual operation, compute(), which the
// assignment kernel calls from every thread without the interpreter lock.
#pragma once
#include <Python.h>

#include "metrics/score.h"
#include "vorbeck/views.h"

namespace vorbeck {

struct MetricVTable {
    // Score of one stored term; reads only the object's fields, never fails.
    TermScoreFn compute;
};

struct MetricObject {
    PyObject_HEAD
    const MetricVTable* vtab;
};

struct KldObject {
    MetricObject base;
    double mu_smoothing;
    double l_smoothing;
};

struct QkldObject {
    MetricObject base;
    HeldBuffer query_biased_term_weights;  // 1-D C-contiguous float64; not held means no weights
    double mu_smoothing;
    double l_smoothing;
    double b_smoothing;
};

extern PyTypeObject MetricType;
extern PyTypeObject KldType;
extern PyTypeObject QkldType;
extern const MetricVTable metric_vtable;
extern const MetricVTable kld_vtable;
extern const MetricVTable qkld_vtable;

inline const double* qkld_weights(const QkldObject* q) {
    return static_cast<const double*>(q->query_biased_term_weights.view.buf);
}
inline Py_ssize_t qkld_nweights(const QkldObject* q) {
    return q->query_biased_term_weights.held ? q->query_biased_term_weights.view.shape[0] : 0;
}

// ValueError for a Qkld that was never given weights; returns false.
bool raise_qkld_without_weights();

// Pickling support, installed on each class while the module is imported.
bool install_pickling(PyTypeObject* type, PyMethodDef* reduce, PyMethodDef* setstate);
extern PyMethodDef metric_reduce_def, metric_setstate_def;
extern PyMethodDef kld_reduce_def, kld_setstate_def;
extern PyMethodDef qkld_reduce_def, qkld_setstate_def;

}  // namespace vorbeck
