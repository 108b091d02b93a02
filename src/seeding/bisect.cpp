// tessaline._bisect: the bisection's two-cluster trials (private). A part's documents gathered
// from the sample on the terms they use, all trials' assignments in one pass over them, and all
// trials' means in one call.
//
// gather_part(docs, f, p, rows, indptr, indices, data, f_out, p_out, used) -> number of terms
//     Rows `rows` of docs (and of f and p, one value per stored entry of docs) written into the
//     caller's arrays, each term renumbered by its rank among the terms those rows use, which
//     are written in increasing order into the first elements of `used`.
// assign_trials(part, f, p, centroids, log_scale, labels, above, scratch) -> None
//     labels[t, d] = 1 where document d is closer to trial t's second centroid (row 2t + 1) than
//     to its first (row 2t), by the regrouped score (f . (c0 - c1) + p . (log ratios of c0 minus
//     those of c1) < 0); above[t, d] that gap where it is not negative; then every trial's empty
//     cluster gets a document, as fill_empty_clusters repairs it. `scratch` holds at least
//     2 x terms x trials doubles of working space.
// log_ratios(centroids, log_scale, logs) -> None
//     logs = log(centroids) - log_scale where a centroid holds the term, else 0: the logarithms
//     assign_trials takes.
// trial_means(part, labels, means) -> None
//     means[2t + c] = the mean row of trial t's cluster c (a zero row when empty).
// split_parts(...): every part of a batch split by its trials in one call (split.cpp).
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "kernels/fill_core.h"
#include "seeding/bisect_core.h"
#include "seeding/split.h"
#include "vorbeck/args.h"
#include "vorbeck/docs.h"
#include "vorbeck/exports.h"
#include "vorbeck/namespace.h"
#include "vorbeck/parallel.h"
#include "vorbeck/ref.h"
#include "vorbeck/validate.h"
#include "vorbeck/views.h"

namespace vorbeck {
namespace {

// Reads a CSR matrix's shape; false with the exception set.
bool read_shape(PyObject* m, const char* name, int64_t* rows, int64_t* cols) {
    Py_ssize_t r, c;
    if (!shape_index(m, 0, &r) || !shape_index(m, 1, &c)) return false;
    if (r < 0 || c < 0) {
        PyErr_Format(PyExc_ValueError, "%s has a negative shape (%zd, %zd)", name, r, c);
        return false;
    }
    *rows = r;
    *cols = c;
    return true;
}

// f and p hold one value per stored entry of the matrix they go with.
bool check_entry_values(const CView1<double>& f, const CView1<double>& p, int64_t nentries, const char* matrix) {
    if (f.len() != nentries || p.len() != nentries) {
        PyErr_Format(PyExc_ValueError, "f and p must have one value per stored entry of %s (%lld), got %lld and %lld",
                     matrix, static_cast<long long>(nentries), static_cast<long long>(f.len()),
                     static_cast<long long>(p.len()));
        return false;
    }
    return true;
}

// The part's matrix whole: its shape, a valid indptr and terms inside its columns.
bool acquire_part(PyObject* obj, Documents<double>* part, int64_t* ndocs, int64_t* nterms) {
    return read_shape(obj, "part", ndocs, nterms) && part->acquire(obj) && part->validate_rows(*ndocs) &&
           validate_indices(part->indptr.strided(), part->indices.strided(), *ndocs, *nterms, "the columns of part");
}

// ---------------------------------------------------------------------------------------------
// gather_part

const char* const gather_params[] = {"docs", "f", "p", "rows", "indptr", "indices", "data", "f_out", "p_out", "used"};
const Signature gather_sig = {"gather_part", gather_params, 10, 10};

struct GatherArgs {
    PyObject* docs;
    CView1<double> f, p;
    CView1<int64_t> rows;
    CView1<int32_t> indptr, indices;
    CView1<double> data, f_out, p_out;
    CView1<int32_t> used;
};

bool parse_gather(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, GatherArgs* out) {
    PyObject* a[10];
    if (!match_fastcall(gather_sig, args, nargs, kwnames, a)) return false;
    out->docs = a[0];
    return out->f.acquire(a[1]) && not_none(out->f, "f") && out->p.acquire(a[2]) && not_none(out->p, "p") &&
           out->rows.acquire(a[3]) && not_none(out->rows, "rows") && out->indptr.acquire(a[4]) &&
           not_none(out->indptr, "indptr") && out->indices.acquire(a[5]) && not_none(out->indices, "indices") &&
           out->data.acquire(a[6]) && not_none(out->data, "data") && out->f_out.acquire(a[7]) &&
           not_none(out->f_out, "f_out") && out->p_out.acquire(a[8]) && not_none(out->p_out, "p_out") &&
           out->used.acquire(a[9]) && not_none(out->used, "used");
}

PyObject* gather_impl(const GatherArgs& a) {
    int64_t ndocs, nterms;
    Documents<double> docs;
    if (!read_shape(a.docs, "docs", &ndocs, &nterms) || !docs.acquire(a.docs)) return nullptr;
    const Strided<int32_t> indptr = docs.indptr.strided();
    const Strided<int32_t> indices = docs.indices.strided();
    const int64_t nentries = docs.nentries();
    if (indptr.size < ndocs + 1) {
        PyErr_Format(PyExc_ValueError, "docs.indptr has %lld offsets but docs has %lld rows",
                     static_cast<long long>(indptr.size), static_cast<long long>(ndocs));
        return nullptr;
    }
    if (!check_entry_values(a.f, a.p, docs.data.len(), "docs")) return nullptr;
    const int64_t nrows = a.rows.len();
    if (a.indptr.len() != nrows + 1) {
        PyErr_Format(PyExc_ValueError, "indptr must have len(rows) + 1 = %lld elements, got %lld",
                     static_cast<long long>(nrows + 1), static_cast<long long>(a.indptr.len()));
        return nullptr;
    }
    if (!check_separate({a.indptr.extent("indptr"), a.indices.extent("indices"), a.data.extent("data"),
                         a.f_out.extent("f_out"), a.p_out.extent("p_out"), a.used.extent("used")},
                        {docs.indptr.extent("docs.indptr"), docs.indices.extent("docs.indices"),
                         docs.data.extent("docs.data"), a.f.extent("f"), a.p.extent("p"), a.rows.extent("rows")})) {
        return nullptr;
    }

    // One pass under the lock over what the copy reads: every row in range, its offsets inside
    // the entry arrays, its terms inside the columns. It also marks the terms used.
    std::vector<int32_t> where(static_cast<size_t>(nterms), -1);
    const int64_t* rows = a.rows.data();
    int64_t total = 0;
    for (int64_t i = 0; i < nrows; ++i) {
        const int64_t r = rows[i];
        if (r < 0 || r >= ndocs) {
            PyErr_Format(PyExc_IndexError, "rows[%lld] = %lld is outside 0 .. %lld", static_cast<long long>(i),
                         static_cast<long long>(r), static_cast<long long>(ndocs - 1));
            return nullptr;
        }
        const int64_t lo = indptr[r], hi = indptr[r + 1];
        if (lo < 0 || hi < lo || hi > nentries) {
            PyErr_Format(PyExc_ValueError,
                         "docs.indptr[%lld .. %lld] = %lld, %lld is not a range inside docs.indices and docs.data "
                         "(%lld entries)",
                         static_cast<long long>(r), static_cast<long long>(r + 1), static_cast<long long>(lo),
                         static_cast<long long>(hi), static_cast<long long>(nentries));
            return nullptr;
        }
        for (int64_t k = lo; k < hi; ++k) {
            const int64_t term = indices[k];
            if (term < 0 || term >= nterms) {
                PyErr_Format(PyExc_IndexError, "docs.indices[%lld] = %lld is outside 0 .. %lld (the columns of docs)",
                             static_cast<long long>(k), static_cast<long long>(term),
                             static_cast<long long>(nterms - 1));
                return nullptr;
            }
            where[static_cast<size_t>(term)] = 0;
        }
        total += hi - lo;
    }
    if (total > INT32_MAX) {
        PyErr_Format(PyExc_ValueError, "the rows hold %lld entries; at most %d fit int32 offsets",
                     static_cast<long long>(total), INT32_MAX);
        return nullptr;
    }
    if (a.indices.len() != total || a.data.len() != total || a.f_out.len() != total || a.p_out.len() != total) {
        PyErr_Format(PyExc_ValueError, "indices, data, f_out and p_out must have one element per entry of the rows "
                     "(%lld)", static_cast<long long>(total));
        return nullptr;
    }
    int64_t nused = 0;
    for (int64_t term = 0; term < nterms; ++term) {
        if (where[static_cast<size_t>(term)] == 0) where[static_cast<size_t>(term)] = static_cast<int32_t>(nused++);
    }
    if (a.used.len() < nused) {
        PyErr_Format(PyExc_ValueError, "used has %lld elements but the rows use %lld terms",
                     static_cast<long long>(a.used.len()), static_cast<long long>(nused));
        return nullptr;
    }
    int32_t* used = a.used.data();
    for (int64_t term = 0; term < nterms; ++term) {
        const int32_t at = where[static_cast<size_t>(term)];
        if (at >= 0) used[at] = static_cast<int32_t>(term);
    }
    int32_t* out_indptr = a.indptr.data();
    out_indptr[0] = 0;
    for (int64_t i = 0; i < nrows; ++i) {
        out_indptr[i + 1] = static_cast<int32_t>(out_indptr[i] + (indptr[rows[i] + 1] - indptr[rows[i]]));
    }

    const Strided<double> data = docs.data.strided();
    const double* f = a.f.data();
    const double* p = a.p.data();
    const int32_t* map = where.data();
    int32_t* out_indices = a.indices.data();
    double* out_data = a.data.data();
    double* out_f = a.f_out.data();
    double* out_p = a.p_out.data();
    parallel_for(
        nrows,
        [&](int64_t i) {
            gather_row(indptr, indices, data, f, p, rows[i], map, out_indptr[i], out_indices, out_data, out_f, out_p);
        },
        4 * total);
    return PyLong_FromLongLong(static_cast<long long>(nused));
}

// ---------------------------------------------------------------------------------------------
// assign_trials

// Ranges of documents the gaps are split into (fewer for fewer documents).
constexpr int64_t kGapRanges = 256;

const char* const assign_params[] = {"part", "f", "p", "centroids", "log_scale", "labels", "above", "scratch"};
const Signature assign_sig = {"assign_trials", assign_params, 8, 8};

struct AssignArgs {
    PyObject* part;
    CView1<double> f, p;
    CView2<double> centroids;
    CView1<double> log_scale;
    CView2<int32_t> labels;
    CView2<double> above;
    CView1<double> scratch;
};

bool parse_assign(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, AssignArgs* out) {
    PyObject* a[8];
    if (!match_fastcall(assign_sig, args, nargs, kwnames, a)) return false;
    out->part = a[0];
    return out->f.acquire(a[1]) && not_none(out->f, "f") && out->p.acquire(a[2]) && not_none(out->p, "p") &&
           out->centroids.acquire(a[3]) && not_none(out->centroids, "centroids") && out->log_scale.acquire(a[4]) &&
           not_none(out->log_scale, "log_scale") && out->labels.acquire(a[5]) && not_none(out->labels, "labels") &&
           out->above.acquire(a[6]) && not_none(out->above, "above") && out->scratch.acquire(a[7]) &&
           not_none(out->scratch, "scratch");
}

// A 2-D argument of `rows` x `cols`.
template <class V>
bool check_table(const V& v, const char* name, int64_t rows, int64_t cols, const char* what) {
    if (v.len(0) != rows || v.len(1) != cols) {
        PyErr_Format(PyExc_ValueError, "%s must be %s (%lld, %lld), got (%lld, %lld)", name, what,
                     static_cast<long long>(rows), static_cast<long long>(cols), static_cast<long long>(v.len(0)),
                     static_cast<long long>(v.len(1)));
        return false;
    }
    return true;
}

// Stacked pairs of centroids over `nterms` terms, with the background's log scale of each term.
bool check_pairs(const CView2<double>& centroids, const CView1<double>& log_scale, int64_t nterms,
                 int64_t* ntrials) {
    const int64_t rows = centroids.len(0);
    if (rows < 2 || rows % 2 != 0 || rows / 2 > kMaxTrials) {
        PyErr_Format(PyExc_ValueError, "centroids must have 2 .. %lld rows, two per trial, got %lld",
                     static_cast<long long>(2 * kMaxTrials), static_cast<long long>(rows));
        return false;
    }
    if (centroids.len(1) != nterms || log_scale.len() != nterms) {
        PyErr_Format(PyExc_ValueError,
                     "centroids and log_scale must have one column per term of part (%lld), got %lld and %lld",
                     static_cast<long long>(nterms), static_cast<long long>(centroids.len(1)),
                     static_cast<long long>(log_scale.len()));
        return false;
    }
    *ntrials = rows / 2;
    return true;
}

PyObject* assign_impl(const AssignArgs& a) {
    int64_t ndocs, nterms, ntrials;
    Documents<double> part;
    if (!acquire_part(a.part, &part, &ndocs, &nterms)) return nullptr;
    if (!check_entry_values(a.f, a.p, part.data.len(), "part")) return nullptr;
    if (!check_pairs(a.centroids, a.log_scale, nterms, &ntrials) ||
        !check_table(a.labels, "labels", ntrials, ndocs, "(trials, documents of part)") ||
        !check_table(a.above, "above", ntrials, ndocs, "(trials, documents of part)")) {
        return nullptr;
    }
    if (a.scratch.len() < 2 * nterms * ntrials) {
        PyErr_Format(PyExc_ValueError, "scratch must have at least 2 x terms x trials = %lld elements, got %lld",
                     static_cast<long long>(2 * nterms * ntrials), static_cast<long long>(a.scratch.len()));
        return nullptr;
    }
    if (!check_separate({a.labels.extent("labels"), a.above.extent("above"), a.scratch.extent("scratch")},
                        {part.indptr.extent("part.indptr"), part.indices.extent("part.indices"), a.f.extent("f"),
                         a.p.extent("p"), a.centroids.extent("centroids"), a.log_scale.extent("log_scale")})) {
        return nullptr;
    }
    if (ndocs == 0) Py_RETURN_NONE;

    // the differences of every trial's pair (in the caller's scratch, which a part's trials
    // reuse), term by term with the trials side by side: what a document's entries read
    const Strided<int32_t> indptr = part.indptr.strided();
    const Strided<int32_t> indices = part.indices.strided();
    const int64_t nentries = static_cast<int64_t>(indptr[ndocs]) - indptr[0];
    const Matrix<double> centroids = a.centroids.matrix();
    const double* log_scale = a.log_scale.data();
    const double* f = a.f.data();
    const double* p = a.p.data();
    double* d = a.scratch.data();
    int32_t* labels = a.labels.data();
    double* above = a.above.data();
    // Documents in ranges of about equal entries, each a static block's share: text documents'
    // lengths differ widely, and ranges of equal counts would leave threads idle.
    const int64_t nranges = std::min<int64_t>(ndocs, kGapRanges);
    std::vector<int64_t> starts(static_cast<size_t>(nranges + 1));
    for (int64_t r = 0, doc = 0; r <= nranges; ++r) {
        const int64_t target = indptr[0] + nentries * r / nranges;
        while (doc < ndocs && indptr[doc] < target) ++doc;
        starts[static_cast<size_t>(r)] = r == nranges ? ndocs : doc;
    }
    const auto gaps = [&](auto trials) {
        constexpr int kTrials = decltype(trials)::value;
        omp_for(
            nranges,
            [&](int64_t r) {
                for (int64_t doc = starts[static_cast<size_t>(r)]; doc < starts[static_cast<size_t>(r) + 1]; ++doc) {
                    trial_gap_row<kTrials>(indptr, indices, f, p, d, ntrials, ndocs, doc, labels, above);
                }
            },
            4 * ntrials * nentries + ndocs);
    };
    without_lock([&] {
        omp_for(nterms, [&](int64_t term) { trial_diff_term(centroids, log_scale, ntrials, term, d); },
                64 * ntrials * nterms);
        switch (ntrials) {
            case 2: gaps(std::integral_constant<int, 2>()); break;
            case 5: gaps(std::integral_constant<int, 5>()); break;
            default: gaps(std::integral_constant<int, 0>()); break;
        }
    });

    // The repair is serial and cheap unless a cluster is empty: under the lock, trial by trial.
    int32_t sizes[2];
    for (int64_t t = 0; t < ntrials; ++t) {
        int32_t* own = labels + t * ndocs;
        sizes[0] = sizes[1] = 0;
        for (int64_t doc = 0; doc < ndocs; ++doc) ++sizes[own[doc]];
        fill_empty(own, above + t * ndocs, sizes, ndocs, 2);
    }
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------------------------
// log_ratios

const char* const ratios_params[] = {"centroids", "log_scale", "logs"};
const Signature ratios_sig = {"log_ratios", ratios_params, 3, 3};

struct RatiosArgs {
    CView2<double> centroids;
    CView1<double> log_scale;
    CView2<double> logs;
};

bool parse_ratios(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, RatiosArgs* out) {
    PyObject* a[3];
    if (!match_fastcall(ratios_sig, args, nargs, kwnames, a)) return false;
    return out->centroids.acquire(a[0]) && not_none(out->centroids, "centroids") && out->log_scale.acquire(a[1]) &&
           not_none(out->log_scale, "log_scale") && out->logs.acquire(a[2]) && not_none(out->logs, "logs");
}

PyObject* ratios_impl(const RatiosArgs& a) {
    const int64_t rows = a.centroids.len(0), nterms = a.centroids.len(1);
    if (a.log_scale.len() != nterms) {
        PyErr_Format(PyExc_ValueError, "log_scale must have one element per column of centroids (%lld), got %lld",
                     static_cast<long long>(nterms), static_cast<long long>(a.log_scale.len()));
        return nullptr;
    }
    if (!check_table(a.logs, "logs", rows, nterms, "shaped like centroids")) return nullptr;
    if (!check_separate({a.logs.extent("logs")}, {a.centroids.extent("centroids"), a.log_scale.extent("log_scale")})) {
        return nullptr;
    }
    const Matrix<double> centroids = a.centroids.matrix();
    const Matrix<double> logs = a.logs.matrix();
    const double* log_scale = a.log_scale.data();
    parallel_for(
        nterms,
        [&](int64_t term) {
            for (int64_t r = 0; r < rows; ++r) logs.row(r)[term] = log_ratio(centroids.row(r)[term], log_scale[term]);
        },
        32 * rows * nterms);
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------------------------
// trial_means

const char* const means_params[] = {"part", "labels", "means"};
const Signature means_sig = {"trial_means", means_params, 3, 3};

struct MeansArgs {
    PyObject* part;
    CView2<int32_t> labels;
    CView2<double> means;
};

bool parse_means(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, MeansArgs* out) {
    PyObject* a[3];
    if (!match_fastcall(means_sig, args, nargs, kwnames, a)) return false;
    out->part = a[0];
    return out->labels.acquire(a[1]) && not_none(out->labels, "labels") && out->means.acquire(a[2]) &&
           not_none(out->means, "means");
}

PyObject* means_impl(const MeansArgs& a) {
    int64_t ndocs, nterms;
    Documents<double> part;
    if (!acquire_part(a.part, &part, &ndocs, &nterms)) return nullptr;
    const int64_t ntrials = a.labels.len(0);
    if (a.labels.len(1) != ndocs) {
        PyErr_Format(PyExc_ValueError, "labels must have one column per document of part (%lld), got %lld",
                     static_cast<long long>(ndocs), static_cast<long long>(a.labels.len(1)));
        return nullptr;
    }
    if (!check_table(a.means, "means", 2 * ntrials, nterms, "(2 x trials, terms of part)")) return nullptr;
    if (!validate_labels(a.labels.data(), ntrials * ndocs, 2, "labels (flattened)")) return nullptr;
    if (!check_separate({a.means.extent("means")},
                        {part.indptr.extent("part.indptr"), part.indices.extent("part.indices"),
                         part.data.extent("part.data"), a.labels.extent("labels")})) {
        return nullptr;
    }
    const Strided<int32_t> indptr = part.indptr.strided();
    const Strided<int32_t> indices = part.indices.strided();
    const Strided<double> data = part.data.strided();
    const int64_t nentries = ndocs > 0 ? static_cast<int64_t>(indptr[ndocs]) - indptr[0] : 0;
    const int32_t* labels = a.labels.data();
    const Matrix<double> means = a.means.matrix();
    parallel_for(
        2 * ntrials,
        [&](int64_t which) { trial_mean_row(indptr, indices, data, labels, ndocs, nterms, which, means.row(which)); },
        ntrials * (nentries + 2 * ndocs + 2 * nterms));
    Py_RETURN_NONE;
}

PyMethodDef bisect_methods[] = {
    kernel_def<GatherArgs, parse_gather, gather_impl>("gather_part"),
    kernel_def<AssignArgs, parse_assign, assign_impl>("assign_trials"),
    kernel_def<RatiosArgs, parse_ratios, ratios_impl>("log_ratios"),
    kernel_def<MeansArgs, parse_means, means_impl>("trial_means"),
    split_parts_def(),
    {nullptr, nullptr, 0, nullptr},
};

int exec_bisect(PyObject* module) {
    disable_assertions();
    bind_namespace(module);
    // split_parts makes its results through the module's np, as the module's kernels do
    Ref np(PyImport_ImportModule("numpy"));
    if (!np || PyModule_AddObjectRef(module, "np", np.get()) < 0) return -1;
    return 0;
}

PyModuleDef_Slot bisect_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_bisect)},
    {0, nullptr},
};

PyModuleDef bisect_def = {
    PyModuleDef_HEAD_INIT, "_bisect", "The bisection's two-cluster trials (private).", 0, bisect_methods,
    bisect_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace vorbeck

PyMODINIT_FUNC PyInit__bisect(void) { return PyModuleDef_Init(&vorbeck::bisect_def); }
