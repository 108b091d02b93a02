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

// What a call that runs without the interpreter lock reads of a metric: a copy of its parameters
// and, for a Qkld, an export of its weights of the call's own, both taken under the lock. Another
// thread may meanwhile run __init__ or __setstate__ on the object, which releases the object's
// own export of its old weights and changes its fields; the call keeps scoring with the
// parameter set it started with, and the old weights stay alive until it ends.
class MetricSnapshot {
public:
    MetricSnapshot() noexcept = default;
    ~MetricSnapshot() { release_buffer(&weights_); }
    MetricSnapshot(const MetricSnapshot&) = delete;
    MetricSnapshot& operator=(const MetricSnapshot&) = delete;

    // Copies `metric` (an instance of classes.metric). False with the exception set when the
    // weights' exporter no longer gives a 1-D float64 buffer; a Qkld without weights is no error
    // here (has_weights() says so, for the caller to raise in its order).
    bool take(PyObject* metric, const MetricClasses& classes);

    ScoreKind kind() const { return kind_; }
    bool has_weights() const { return kind_ != ScoreKind::Qkld || weights_.held != 0; }
    // The number of terms the weights cover; -1 when every term is scored.
    int64_t nweights() const { return kind_ == ScoreKind::Qkld ? (weights_.held ? weights_.view.shape[0] : 0) : -1; }
    const ScoreParams& params() const { return params_; }
    // The native per-term score and the object it reads: the copy, never the live metric.
    TermScoreFn score() const { return score_; }
    const void* self() const { return &copy_; }
    Extent weights_extent() const { return extent_of(weights_, "the Qkld term weights"); }

private:
    ScoreKind kind_ = ScoreKind::Zero;
    ScoreParams params_ = {0.0, 0.0, nullptr, 0, 0.0};
    TermScoreFn score_ = nullptr;
    HeldBuffer weights_ = {};
    union Copy {
        MetricObject metric;
        KldObject kld;
        QkldObject qkld;
    } copy_ = {};
};

// Pickling support, installed on each class while the module is imported.
bool install_pickling(PyTypeObject* type, PyMethodDef* reduce, PyMethodDef* setstate);
extern PyMethodDef metric_reduce_def, metric_setstate_def;
extern PyMethodDef kld_reduce_def, kld_setstate_def;
extern PyMethodDef qkld_reduce_def, qkld_setstate_def;

}  // namespace vorbeck
