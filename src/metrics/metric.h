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

// The classes a metric argument is recognised by: the module's own, or, in tessaline._direct,
// the ones it found in tessaline.vorbeck. Kld and Qkld cannot be subclassed, so the exact type
// says which layout an object has.
struct MetricClasses {
    PyTypeObject* metric;
    PyTypeObject* kld;
    PyTypeObject* qkld;
};
extern const MetricClasses native_classes;

// What a scoring call may rely on of a metric: Zero for Metric and its Python subclasses, whose
// native score is 0.0 for every term, or the native Kld or Qkld score with its parameters.
enum class ScoreKind { Zero, Kld, Qkld };

inline ScoreKind score_params(PyObject* metric, const MetricClasses& classes, ScoreParams* out) {
    if (Py_TYPE(metric) == classes.kld) {
        const KldObject* k = reinterpret_cast<const KldObject*>(metric);
        *out = {k->mu_smoothing, k->l_smoothing, nullptr, 0, 0.0};
        return ScoreKind::Kld;
    }
    if (Py_TYPE(metric) == classes.qkld) {
        const QkldObject* q = reinterpret_cast<const QkldObject*>(metric);
        *out = {q->mu_smoothing, q->l_smoothing, qkld_weights(q), qkld_nweights(q), q->b_smoothing};
        return ScoreKind::Qkld;
    }
    return ScoreKind::Zero;
}

// The number of terms the metric's weights cover (-1: it has none, every term is scored);
// ValueError for a Qkld without weights.
inline bool term_weight_bound(PyObject* metric, const MetricClasses& classes, int64_t* nweights) {
    *nweights = -1;
    if (Py_TYPE(metric) != classes.qkld) return true;
    const QkldObject* q = reinterpret_cast<const QkldObject*>(metric);
    if (!q->query_biased_term_weights.held) return raise_qkld_without_weights();
    *nweights = qkld_nweights(q);
    return true;
}

// Pickling support, installed on each class while the module is imported.
bool install_pickling(PyTypeObject* type, PyMethodDef* reduce, PyMethodDef* setstate);
extern PyMethodDef metric_reduce_def, metric_setstate_def;
extern PyMethodDef kld_reduce_def, kld_setstate_def;
extern PyMethodDef qkld_reduce_def, qkld_setstate_def;

}  // namespace vorbeck
