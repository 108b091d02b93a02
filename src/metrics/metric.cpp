// Metric, Kld and Qkld: construction, the native compute of each class, and the Python
// compute method that returns exactly the native value.
#include "metrics/metric.h"

#include "metrics/score.h"
#include "vorbeck/args.h"
#include "vorbeck/typeobject.h"
#include "vorbeck/exports.h"
#include "vorbeck/namespace.h"
#include "vorbeck/ref.h"

namespace vorbeck {
namespace {

// The native score ignores its arguments, so it is 0.0 for a Python subclass too, whatever methods
// that subclass defines.
double metric_compute(const void*, std::ptrdiff_t, double, double, double) { return 0.0; }

// self may be a live object or the copy inside a MetricSnapshot, so nothing but plain fields may
// be read here. The term number is unused, because Kld has no per-term weight.
double kld_compute(const void* self, std::ptrdiff_t, double tf, double p_c, double p_b) {
    const KldObject* k = reinterpret_cast<const KldObject*>(self);
    return skld(tf, p_c, p_b, k->l_smoothing, k->mu_smoothing);
}

// The index is not checked: callers must make sure that weights are held and that term lies within
// them, as qkld_compute_py does. A weight of 2 with b_smoothing 0.5 multiplies the plain score by
// 2.5.
double qkld_compute(const void* self, std::ptrdiff_t term, double tf, double p_c, double p_b) {
    const QkldObject* q = reinterpret_cast<const QkldObject*>(self);
    return (qkld_weights(q)[term] + q->b_smoothing) * skld(tf, p_c, p_b, q->l_smoothing, q->mu_smoothing);
}

// The table is set in tp_new and not in an initialiser, so an object made through __new__ alone
// can still be scored through vtab.
PyObject* metric_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self != nullptr) reinterpret_cast<MetricObject*>(self)->vtab = &metric_vtable;
    return self;
}

// The parameters stay 0.0 until kld_init runs; the defaults of 0.1 belong to __init__, not to a
// bare object.
PyObject* kld_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    KldObject* k = reinterpret_cast<KldObject*>(self);
    k->base.vtab = &kld_vtable;
    k->mu_smoothing = 0.0;
    k->l_smoothing = 0.0;
    return self;
}

// held must be 0 from the start, because qkld_init, qkld_dealloc and the compute method all
// consult or release the buffer of an object that may never have been given weights.
PyObject* qkld_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    QkldObject* q = reinterpret_cast<QkldObject*>(self);
    q->base.vtab = &qkld_vtable;
    q->query_biased_term_weights.held = 0;
    q->mu_smoothing = 0.0;
    q->l_smoothing = 0.0;
    q->b_smoothing = 0.0;
    return self;
}

// Shared by Metric and Kld, whose structs own nothing besides their own memory.
void metric_dealloc(PyObject* self) { Py_TYPE(self)->tp_free(self); }

// The buffer record lives inside the object, so the export has to be released before that memory
// is freed.
void qkld_dealloc(PyObject* self) {
    release_buffer(&reinterpret_cast<QkldObject*>(self)->query_biased_term_weights);
    Py_TYPE(self)->tp_free(self);
}

const char* const kld_init_params[] = {"mu_smoothing", "l_smoothing"};
const Signature kld_init_sig = {"__init__", kld_init_params, 2, 0};

// A null slot means the argument was left out and keeps its default. Both values are converted
// before either field is written, so a failing call leaves the object as it was.
int kld_init(PyObject* self, PyObject* args, PyObject* kwds) {
    PyObject* a[2];
    if (!match_tuple(kld_init_sig, args, kwds, a)) return -1;
    double mu = 0.1;
    double l = 0.1;
    if ((a[0] != nullptr && !to_double(a[0], &mu)) || (a[1] != nullptr && !to_double(a[1], &l))) return -1;
    KldObject* k = reinterpret_cast<KldObject*>(self);
    k->mu_smoothing = mu;
    k->l_smoothing = l;
    return 0;
}

const char* const qkld_init_params[] = {"query_biased_term_weights", "mu_smoothing", "l_smoothing", "b_smoothing"};
const Signature qkld_init_sig = {"__init__", qkld_init_params, 4, 1};

// Everything is acquired and converted into locals first, so a failing second __init__ leaves the
// earlier weights and parameters in place. a[0] needs no null test because the signature makes
// that parameter required.
int qkld_init(PyObject* self, PyObject* args, PyObject* kwds) {
    PyObject* a[4];
    if (!match_tuple(qkld_init_sig, args, kwds, a)) return -1;
    CView1<double> weights;
    if (!weights.acquire(a[0])) return -1;
    double mu = 0.1;
    double l = 0.1;
    double b = 0.0;
    if ((a[1] != nullptr && !to_double(a[1], &mu)) || (a[2] != nullptr && !to_double(a[2], &l)) ||
        (a[3] != nullptr && !to_double(a[3], &b))) {
        return -1;
    }
    // None gets past acquire and is refused only here, so a smoothing value that cannot be
    // converted is reported first.
    if (weights.is_none()) {
        raise_must_not_be_none("query_biased_term_weights");
        return -1;
    }
    QkldObject* q = reinterpret_cast<QkldObject*>(self);
    // The old export is released before its record is overwritten, as it could not be released
    // afterwards; take() then moves the new export out of the local view into the object.
    release_buffer(&q->query_biased_term_weights);
    q->query_biased_term_weights = weights.take();
    q->mu_smoothing = mu;
    q->l_smoothing = l;
    q->b_smoothing = b;
    return 0;
}

const char* const compute_params[] = {"term", "tf", "p_c", "p_b"};
const Signature compute_sig = {"compute", compute_params, 4, 4};

// Converts the arguments of the Python compute; false with the exception set.
bool compute_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Py_ssize_t* term, double* x) {
    // x receives tf, p_c and p_b in that order, the order in which both compute methods pass them
    // on.
    PyObject* a[4];
    return match_fastcall(compute_sig, args, nargs, kwnames, a) && to_index(a[0], term) &&
           to_double(a[1], &x[0]) && to_double(a[2], &x[1]) && to_double(a[3], &x[2]);
}

// Calls through vtab, the same function a snapshot hands out as score(), so Python sees exactly
// the native value. term must convert to an index but needs no range check, as kld_compute does
// not read it.
PyObject* kld_compute_py(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Py_ssize_t term;
    double x[3];
    if (!compute_args(args, nargs, kwnames, &term, x)) return nullptr;
    const MetricObject* m = reinterpret_cast<const MetricObject*>(self);
    return PyFloat_FromDouble(m->vtab->compute(m, term, x[0], x[1], x[2]));
}

PyObject* qkld_compute_py(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Py_ssize_t term;
    double x[3];
    if (!compute_args(args, nargs, kwnames, &term, x)) return nullptr;
    const QkldObject* q = reinterpret_cast<const QkldObject*>(self);
    // Tested before the range check: without weights the length counts as 0, and any term would
    // get an IndexError that hides the real cause.
    if (!q->query_biased_term_weights.held) {
        raise_qkld_without_weights();
        return nullptr;
    }
    const Py_ssize_t n = qkld_nweights(q);
    // Negative terms are refused and do not count from the end: with 5 weights, 0 to 4 are
    // accepted, while -1 and 5 raise IndexError.
    if (term < 0 || term >= n) {
        PyErr_Format(PyExc_IndexError, "term %zd is outside the term weights (length %zd)", term, n);
        return nullptr;
    }
    return PyFloat_FromDouble(q->base.vtab->compute(&q->base, term, x[0], x[1], x[2]));
}

PyMethodDef kld_methods[] = {
    {"compute", VORBECK_FASTCALL(kld_compute_py), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef qkld_methods[] = {
    {"compute", VORBECK_FASTCALL(qkld_compute_py), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Fills in a static type and readies it. A type that is already ready is left untouched, so setup
// can run again without resetting the flags and slots of a type in use. A base has to be filled in
// before the types derived from it.
bool ready_type(PyTypeObject& t, const char* name, Py_ssize_t size, unsigned long flags, newfunc tp_new,
                initproc tp_init, destructor tp_dealloc, PyMethodDef* methods, PyTypeObject* base) {
    if (t.tp_flags & Py_TPFLAGS_READY) return true;
    t.tp_name = name;
    t.tp_basicsize = size;
    t.tp_flags = Py_TPFLAGS_DEFAULT | flags;
    t.tp_new = tp_new;
    t.tp_init = tp_init;
    t.tp_dealloc = tp_dealloc;
    t.tp_methods = methods;
    t.tp_base = base;
    return PyType_Ready(&t) == 0;
}

}  // namespace

// The extern declarations in the header give these const tables external linkage and let the
// tp_new functions above refer to them.
const MetricVTable metric_vtable = {metric_compute};
const MetricVTable kld_vtable = {kld_compute};
const MetricVTable qkld_vtable = {qkld_compute};

VORBECK_STATIC_TYPE(MetricType)
VORBECK_STATIC_TYPE(KldType)
VORBECK_STATIC_TYPE(QkldType)

const MetricClasses native_classes = {&MetricType, &KldType, &QkldType};

// Must run under the interpreter lock, since it reads the live object and may run Python code.
// After a false return the snapshot must not be used for scoring: its weights are released, while
// kind_ and params_ have not been updated.
bool MetricSnapshot::take(PyObject* metric, const MetricClasses& classes) {
    // Drops the export of an earlier take, so one snapshot can be used again and a metric without
    // weights leaves none held.
    release_buffer(&weights_);
    const MetricObject* m = reinterpret_cast<const MetricObject*>(metric);
    if (Py_TYPE(metric) == classes.qkld) {
        const QkldObject* q = reinterpret_cast<const QkldObject*>(metric);
        if (q->query_biased_term_weights.held) {
            // The exporter is kept alive by a reference of this function while its buffer is taken
            // again: taking a buffer may run Python code, which may replace the object's weights.
            Ref exporter = Ref::borrow(q->query_biased_term_weights.view.obj);
            if (!acquire_buffer(&weights_, exporter.get(), Elem::Float64, 1, Layout::Contig, Access::Read)) {
                return false;
            }
        }
        // The fields are copied after the buffer is taken, so that they are the object's latest.
        kind_ = ScoreKind::Qkld;
        // A plain struct copy, which brings the vtab pointer and the smoothing values along. Its
        // object header is just bytes: the copy is no Python object and must not be reference
        // counted.
        copy_.qkld = *q;
        // Points the copy at the snapshot's own export; the object's export can be released by
        // another thread while the call is still scoring.
        copy_.qkld.query_biased_term_weights = weights_;
        copy_.qkld.query_biased_term_weights.held = 0;  // the copy owns nothing
        params_ = {q->mu_smoothing, q->l_smoothing, static_cast<const double*>(weights_.view.buf), nweights(),
                   q->b_smoothing};
        // With nothing held, the view's pointer means nothing, so it is replaced by null;
        // has_weights() tells the caller about this case.
        if (!weights_.held) params_.weights = nullptr;
    } else if (Py_TYPE(metric) == classes.kld) {
        const KldObject* k = reinterpret_cast<const KldObject*>(metric);
        kind_ = ScoreKind::Kld;
        copy_.kld = *k;
        params_ = {k->mu_smoothing, k->l_smoothing, nullptr, 0, 0.0};
    } else {
        // Covers Metric and its Python subclasses. Just the MetricObject part is copied, which is
        // all that metric_compute could need.
        kind_ = ScoreKind::Zero;
        copy_.metric = *m;
        params_ = {0.0, 0.0, nullptr, 0, 0.0};
    }
    // The function must match the layout stored in copy_. All three union members begin with a
    // MetricObject, so self() can return the address of the union for any of them.
    score_ = m->vtab->compute;
    return true;
}

// Returning false lets a bool function raise and report failure in one return statement.
bool raise_qkld_without_weights() {
    PyErr_SetString(PyExc_ValueError,
                    "Qkld object has no term weights (it was made without __init__ or restored from a state "
                    "without weights)");
    return false;
}

// Metric comes first because it is the base of the other two. A class is made ready, then put in
// the dict, then given its pickling methods; the first failure stops the setup with the exception
// set.
bool setup_metric_classes(PyObject* dict) {
    if (!ready_type(MetricType, "tessaline.vorbeck.Metric", sizeof(MetricObject), Py_TPFLAGS_BASETYPE, metric_new,
                    nullptr, metric_dealloc, nullptr, nullptr) ||
        PyDict_SetItemString(dict, "Metric", reinterpret_cast<PyObject*>(&MetricType)) < 0 ||
        !install_pickling(&MetricType, &metric_reduce_def, &metric_setstate_def)) {
        return false;
    }
    // The flags argument is 0, without Py_TPFLAGS_BASETYPE, so Python refuses to subclass Kld, and
    // Qkld below likewise. MetricSnapshot::take depends on this when it compares exact types.
    if (!ready_type(KldType, "tessaline.vorbeck.Kld", sizeof(KldObject), 0, kld_new, kld_init, metric_dealloc,
                    kld_methods, &MetricType) ||
        PyDict_SetItemString(dict, "Kld", reinterpret_cast<PyObject*>(&KldType)) < 0 ||
        !install_pickling(&KldType, &kld_reduce_def, &kld_setstate_def)) {
        return false;
    }
    return ready_type(QkldType, "tessaline.vorbeck.Qkld", sizeof(QkldObject), 0, qkld_new, qkld_init,
                      qkld_dealloc, qkld_methods, &MetricType) &&
           PyDict_SetItemString(dict, "Qkld", reinterpret_cast<PyObject*>(&QkldType)) == 0 &&
           install_pickling(&QkldType, &qkld_reduce_def, &qkld_setstate_def);
}

}  // namespace vorbeck
