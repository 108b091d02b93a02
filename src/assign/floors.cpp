// Bindings of the shards' floors in tessaline._assign (the core in kernels/floors.h):
//
// floor_terms(docs, place, bounds, sums, with_terms, background, mu_smoothing, l_smoothing,
//             weights, b_smoothing, left_out, own, theirs, weighted) -> None
//     Per entry of the rows place[bounds[s] .. bounds[s+1]-1] of docs (shard s's sampled
//     documents), those rows' entries end to end: the shard's left-out probability of the term,
//     the arguments of the two logarithms of its similarity and the document's weighted
//     probability (floors.h; weights None for Kld).
// floor_quantiles(docs, place, bounds, with_terms, weights, b_smoothing, level, left_out,
//                 own_log, their_log, weighted, floors) -> None
//     Each shard's `level` quantile of its documents' left-out similarities into floors, from
//     floor_terms' arrays with the logarithms taken.
//
// Both check every array before the loop: sums is a CSR matrix of one row per shard over docs'
// terms, the entry arrays hold exactly the placed rows' entries, no written array shares memory
// with another argument.
#include "assign/floors.h"

#include <Python.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "kernels/floors.h"
#include "vorbeck/args.h"
#include "vorbeck/docs.h"
#include "vorbeck/exports.h"
#include "vorbeck/parallel.h"
#include "vorbeck/ref.h"
#include "vorbeck/validate.h"
#include "vorbeck/views.h"

namespace vorbeck {
namespace {

// The shards' sums: a CSR matrix whose arrays are named "sums.<name>" in messages.
struct Sums {
    // SView1 is read through strided(), so the three arrays are not taken as plain pointers the
    // way the CView1 arguments are.
    SView1<int32_t> indptr;
    SView1<int32_t> indices;
    SView1<double> data;

    // The chain stops at the first array that fails, so the exception the caller sees is that
    // array's and the later views stay unacquired.
    bool acquire(PyObject* obj) { return take(obj, "indptr", indptr) && take(obj, "indices", indices) &&
                                         take(obj, "data", data); }

    // A template because the views differ in element type: int32_t for the offsets and terms,
    // double for the sums.
    template <class V>
    static bool take(PyObject* obj, const char* name, V& view) {
        // A missing attribute gives a null here with AttributeError already set, so the failure
        // path adds no message of its own.
        Ref attr(PyObject_GetAttrString(obj, name));
        if (!attr || !view.acquire(attr.get())) return false;
        // acquire accepts None and leaves a view that says so. The sums have no optional array, so
        // None is turned into a TypeError here rather than reaching check_sums.
        if (view.is_none()) {
            PyErr_Format(PyExc_TypeError, "sums.%s must not be None", name);
            return false;
        }
        return true;
    }
};

// What both calls take of how the documents are placed in shards.
struct Placed {
    // Borrowed from the call's arguments, no reference is taken: valid only while the call runs.
    PyObject* docs = nullptr;
    // bounds cuts place into consecutive shards: bounds 0, 2, 2, 5 gives shard 0 the positions 0
    // and 1, shard 1 none and shard 2 the positions 2 to 4.
    CView1<int64_t> place, bounds, with_terms;

    // The length of with_terms defines the number of shards; bounds, the rows of sums and floors
    // are all checked against it.
    int64_t nshards() const { return with_terms.len(); }
};

// The documents as checked, and where each placed row's entries start.
struct Layout {
    Documents<double> docs;
    Py_ssize_t ndocs = 0, nterms = 0;
    // One element more than place, filled last by check_placed: placed rows of 3, 0 and 5 entries
    // give 0, 3, 3, 8, so the last element is the total.
    std::vector<int64_t> offsets;

    // Valid only once check_placed has returned true: before that offsets is empty and back() is
    // undefined.
    int64_t entries() const { return offsets.back(); }
    FloorRows rows() const { return {docs.indptr.strided(), docs.indices.strided(), docs.data.strided()}; }
    // The result holds pointers into p and offsets, so both must outlive it and offsets must not
    // be resized while it is in use.
    FloorShards shards(const Placed& p) const {
        return {p.place.data(), p.bounds.data(), p.with_terms.data(), offsets.data(), p.nshards()};
    }
};

// Both signatures begin with docs, place, bounds, which is what lets them share this function.
// with_terms stands at a different position in each (4 and 3), so each parser acquires it itself.
bool acquire_placed(PyObject* const* a, Placed* out) {
    out->docs = a[0];
    return out->place.acquire(a[1]) && not_none(out->place, "place") && out->bounds.acquire(a[2]) &&
           not_none(out->bounds, "bounds");
}

// docs' shape and rows, the shards' bounds, the placed rows and their terms; then the placed
// rows' entry offsets. False with the exception set.
bool check_placed(const Placed& p, Layout* out) {
    if (!shape_index(p.docs, 0, &out->ndocs) || !shape_index(p.docs, 1, &out->nterms)) return false;
    const Py_ssize_t ndocs = out->ndocs, nterms = out->nterms;
    if (ndocs < 0 || nterms < 0) {
        PyErr_Format(PyExc_ValueError, "docs has a negative shape (%zd, %zd)", ndocs, nterms);
        return false;
    }
    // The row checks must pass before the loops below, which use the values of indptr as positions
    // in indices without testing them again.
    if (!out->docs.acquire(p.docs) || !out->docs.validate_rows(ndocs)) return false;
    const int64_t k = p.nshards(), npos = p.place.len();
    // The length is tested before bounds[k] is read. As k is at least 0, passing also means that
    // bounds[0] exists, even without shards.
    if (p.bounds.len() != k + 1) {
        PyErr_Format(PyExc_ValueError, "bounds has %lld elements but with_terms has %lld shards (bounds needs one more)",
                     static_cast<long long>(p.bounds.len()), static_cast<long long>(k));
        return false;
    }
    const int64_t* bounds = p.bounds.data();
    // Fixed ends, together with the loop below that refuses a decrease, put every bound within 0
    // .. npos, so each position of place belongs to exactly one shard. Equal neighbours are
    // allowed and mean an empty shard.
    if (bounds[0] != 0 || bounds[k] != npos) {
        PyErr_Format(PyExc_ValueError, "bounds runs from %lld to %lld; it must run from 0 to %lld (the length of place)",
                     static_cast<long long>(bounds[0]), static_cast<long long>(bounds[k]),
                     static_cast<long long>(npos));
        return false;
    }
    for (int64_t s = 0; s < k; ++s) {
        if (bounds[s + 1] < bounds[s]) {
            PyErr_Format(PyExc_ValueError, "bounds decreases at position %lld", static_cast<long long>(s + 1));
            return false;
        }
    }
    const int64_t* place = p.place.data();
    const Strided<int32_t> indptr = out->docs.indptr.strided(), indices = out->docs.indices.strided();
    // The placed rows are checked in chunks on several threads (with the lock held: the kernel's
    // own loop is the one that runs without it), each chunk noting its first bad position; the
    // first chunk with one names the first bad position of all.
    const int64_t nchunks = std::min<int64_t>(std::max<int64_t>(npos / 256, 1), 1024);
    std::vector<int64_t> first_bad;
    try {
        first_bad.assign(static_cast<size_t>(nchunks), -1);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    // Each chunk writes only its own element, so the threads need no lock between them; -1 stands
    // for nothing bad found.
    int64_t* bad = first_bad.data();
    omp_for(nchunks, [&](int64_t chunk) {
        // The chunks tile place without gap or overlap: 1000 positions in 3 chunks split at 333
        // and 666. With no positions the single chunk has an empty range.
        for (int64_t i = npos * chunk / nchunks; i < npos * (chunk + 1) / nchunks; ++i) {
            // The row number is tested before it is used to read indptr, which it would otherwise
            // index out of range.
            if (place[i] < 0 || place[i] >= ndocs) {
                bad[chunk] = i;
                // Leaves the lambda, so it ends this chunk only; the other chunks still run to
                // their own first bad position.
                return;
            }
            for (int64_t e = indptr[place[i]]; e < indptr[place[i] + 1]; ++e) {
                if (indices[e] < 0 || indices[e] >= nterms) {
                    bad[chunk] = i;
                    return;
                }
            }
        }
    }, npos * 64);
    for (int64_t chunk = 0; chunk < nchunks; ++chunk) {
        const int64_t i = bad[chunk];
        if (i < 0) continue;
        // The threads record only a position. The test is repeated here, on the calling thread, to
        // tell a bad row from a bad column index and to raise the matching exception.
        if (place[i] < 0 || place[i] >= ndocs) {
            PyErr_Format(PyExc_IndexError, "place[%lld] is %lld, outside 0 .. %zd (the rows of docs)",
                         static_cast<long long>(i), static_cast<long long>(place[i]), ndocs - 1);
            return false;
        }
        // The row itself is in range, so what the chunk noted was one of its indices; the scan
        // finds the same entry again to name it.
        for (int64_t e = indptr[place[i]]; e < indptr[place[i] + 1]; ++e) {
            if (indices[e] < 0 || indices[e] >= nterms) {
                PyErr_Format(PyExc_IndexError, "docs.indices[%lld] = %d is outside 0 .. %zd (the columns of docs)",
                             static_cast<long long>(e), indices[e], nterms - 1);
                return false;
            }
        }
    }
    try {
        // An exception of C++ must not pass through the interpreter's C frames, so a failed
        // allocation becomes a MemoryError here.
        out->offsets.assign(static_cast<size_t>(npos + 1), 0);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    // Comes last because it reads the rows of docs through place, which is known to be in range
    // only now.
    placed_offsets(out->rows(), place, npos, out->offsets.data());
    return true;
}

// An array of one double per term of docs (weights may be None).
bool check_terms(const CView1<double>& v, const char* name, Py_ssize_t nterms) {
    // None can only be weights here: parse_terms refuses it for background.
    if (v.is_none() || v.len() == nterms) return true;
    PyErr_Format(PyExc_ValueError, "%s has %lld elements but docs has %zd terms", name, static_cast<long long>(v.len()),
                 nterms);
    return false;
}

// An array of one double per entry of the placed rows.
bool check_entries(const CView1<double>& v, const char* name, int64_t entries) {
    // There is no test for None as the parsers refuse it for these arrays. The length must match
    // exactly, a longer array is refused too.
    if (v.len() == entries) return true;
    PyErr_Format(PyExc_ValueError, "%s has %lld elements but the placed rows of docs store %lld entries", name,
                 static_cast<long long>(v.len()), static_cast<long long>(entries));
    return false;
}

// sums: k rows over docs' terms, offsets inside its arrays, never decreasing, terms in range.
bool check_sums(PyObject* obj, const Sums& sums, int64_t k, Py_ssize_t nterms) {
    Py_ssize_t rows, cols;
    // The shape comes from the matrix object itself, as the three arrays alone do not tell the
    // number of columns.
    if (!shape_index(obj, 0, &rows) || !shape_index(obj, 1, &cols)) return false;
    if (rows != k || cols != nterms) {
        PyErr_Format(PyExc_ValueError, "sums has shape (%zd, %zd); it must be (%lld, %zd): a row per shard over docs' terms",
                     rows, cols, static_cast<long long>(k), nterms);
        return false;
    }
    const Strided<int32_t> indptr = sums.indptr.strided(), indices = sums.indices.strided();
    // Needed before indptr[k] is read below. A longer indptr is accepted and its elements after
    // position k are not looked at.
    if (indptr.size < k + 1) {
        PyErr_Format(PyExc_ValueError, "sums.indptr has %lld elements; %lld shards need %lld",
                     static_cast<long long>(indptr.size), static_cast<long long>(k), static_cast<long long>(k + 1));
        return false;
    }
    // An entry needs both its term and its value, so the shorter array sets the limit: 10 indices
    // with 8 values allow offsets up to 8.
    const int64_t stored = indices.size < sums.data.len() ? indices.size : sums.data.len();
    // The first offset may be above 0, so later code counts the entries as indptr[k] - indptr[0]
    // and not as indptr[k].
    if (indptr[0] < 0 || indptr[k] > stored) {
        PyErr_Format(PyExc_ValueError, "sums.indptr runs from %d to %d, outside 0 .. %lld (sums.indices and sums.data)",
                     indptr[0], indptr[k], static_cast<long long>(stored));
        return false;
    }
    // With both ends inside the arrays and no decrease between them, every offset is in range, so
    // the next loop can read indices[e] directly.
    for (int64_t s = 0; s < k; ++s) {
        if (indptr[s + 1] < indptr[s]) {
            PyErr_Format(PyExc_ValueError, "sums.indptr decreases at position %lld", static_cast<long long>(s + 1));
            return false;
        }
    }
    for (int64_t e = indptr[0]; e < indptr[k]; ++e) {
        if (indices[e] < 0 || indices[e] >= nterms) {
            PyErr_Format(PyExc_IndexError, "sums.indices[%lld] = %d is outside 0 .. %zd (the columns of docs)",
                         static_cast<long long>(e), indices[e], nterms - 1);
            return false;
        }
    }
    return true;
}

// ---- floor_terms

const char* const terms_params[] = {"docs", "place", "bounds", "sums", "with_terms", "background",
                                    "mu_smoothing", "l_smoothing", "weights", "b_smoothing", "left_out", "own",
                                    "theirs", "weighted"};
// A name's place in terms_params is its index in a[] in parse_terms: a parameter added or moved
// must change in both.
const Signature terms_sig = {"floor_terms", terms_params, 14, 14};

struct TermsArgs {
    Placed p;
    // Kept beside the acquired arrays because check_sums still needs the object for its shape.
    PyObject* sums_obj = nullptr;
    Sums sums;
    CView1<double> background, weights;
    double mu_smoothing = 0.0, l_smoothing = 0.0, b_smoothing = 0.0;
    // The four arrays the call writes. The struct is const in terms_impl, but the memory behind
    // these views is the caller's and is filled through data().
    CView1<double> left_out, own, theirs, weighted;
};

// Only matches, acquires and converts; lengths and ranges are left to terms_impl, where the shape
// of docs is known. weights is the one array without a not_none test, since None selects Kld.
bool parse_terms(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, TermsArgs* out) {
    PyObject* a[14];
    if (!match_fastcall(terms_sig, args, nargs, kwnames, a)) return false;
    out->sums_obj = a[3];
    return acquire_placed(a, &out->p) && out->sums.acquire(a[3]) && out->p.with_terms.acquire(a[4]) &&
           not_none(out->p.with_terms, "with_terms") && out->background.acquire(a[5]) &&
           not_none(out->background, "background") && to_double(a[6], &out->mu_smoothing) &&
           to_double(a[7], &out->l_smoothing) && out->weights.acquire(a[8]) && to_double(a[9], &out->b_smoothing) &&
           out->left_out.acquire(a[10]) && not_none(out->left_out, "left_out") && out->own.acquire(a[11]) &&
           not_none(out->own, "own") && out->theirs.acquire(a[12]) && not_none(out->theirs, "theirs") &&
           out->weighted.acquire(a[13]) && not_none(out->weighted, "weighted");
}

PyObject* terms_impl(const TermsArgs& a) {
    const Placed& p = a.p;
    Layout lay;
    // check_placed must run first: it fills in nterms, which the other checks compare against, and
    // the offsets that entries() reads below.
    if (!check_placed(p, &lay) || !check_sums(a.sums_obj, a.sums, p.nshards(), lay.nterms) ||
        !check_terms(a.background, "background", lay.nterms) || !check_terms(a.weights, "weights", lay.nterms)) {
        return nullptr;
    }
    const int64_t entries = lay.entries();
    if (!check_entries(a.left_out, "left_out", entries) || !check_entries(a.own, "own", entries) ||
        !check_entries(a.theirs, "theirs", entries) || !check_entries(a.weighted, "weighted", entries)) {
        return nullptr;
    }
    // The written arrays come first, then the ones that are read. Several threads write while
    // others read, so shared memory would make results depend on timing.
    if (!check_separate({a.left_out.extent("left_out"), a.own.extent("own"), a.theirs.extent("theirs"),
                         a.weighted.extent("weighted")},
                        {lay.docs.indptr.extent("docs.indptr"), lay.docs.indices.extent("docs.indices"),
                         lay.docs.data.extent("docs.data"), p.place.extent("place"), p.bounds.extent("bounds"),
                         a.sums.indptr.extent("sums.indptr"), a.sums.indices.extent("sums.indices"),
                         a.sums.data.extent("sums.data"), p.with_terms.extent("with_terms"),
                         a.background.extent("background"), a.weights.extent("weights")})) {
        return nullptr;
    }
    const Strided<int32_t> sums_indptr = a.sums.indptr.strided();
    const int64_t stored = sums_indptr[p.nshards()] - sums_indptr[0];
    // The team is settled before the scratch is allocated, because the scratch has one row of
    // nterms doubles per member; the same number is then handed to the kernel.
    const int team = team_for(p.nshards(), 8 * entries + stored);
    // Zeros from calloc: the rows of a long vocabulary are mostly never touched.
    const size_t cells = static_cast<size_t>(team) * static_cast<size_t>(lay.nterms > 0 ? lay.nterms : 1);
    // Memory from calloc has to go back through free, hence the explicit deleter in place of the
    // default delete.
    std::unique_ptr<double, decltype(&std::free)> rows(static_cast<double*>(std::calloc(cells, sizeof(double))),
                                                      &std::free);
    if (!rows) {
        PyErr_NoMemory();
        return nullptr;
    }
    // These small structs only point into lay, a and p, all of which stay alive until the loop
    // below has ended.
    const FloorRows docs = lay.rows();
    const FloorShards shards = lay.shards(p);
    const FloorRows sums = {sums_indptr, a.sums.indices.strided(), a.sums.data.strided()};
    const bool weighted_score = !a.weights.is_none();
    // Without weights the pointer is null and b_smoothing is passed as 0, whatever value the
    // caller gave.
    const FloorScore score = {a.background.data(), weighted_score ? a.weights.data() : nullptr, a.mu_smoothing,
                              a.l_smoothing, weighted_score ? a.b_smoothing : 0.0};
    const int64_t nterms = lay.nterms;
    // Plain pointers are taken while the lock is held, so that the loop below touches no Python
    // object.
    double* left_out = a.left_out.data();
    double* own = a.own.data();
    double* theirs = a.theirs.data();
    double* weighted = a.weighted.data();
    double* scratch = rows.get();
    without_lock([&] {
        floor_terms(docs, shards, sums, score, nterms, team, scratch, left_out, own, theirs, weighted);
    });
    Py_RETURN_NONE;
}

// ---- floor_quantiles

const char* const quantiles_params[] = {"docs",     "place",   "bounds",    "with_terms", "weights", "b_smoothing",
                                        "level",    "left_out", "own_log",  "their_log",  "weighted", "floors"};
// As with terms_sig, the order of quantiles_params must agree with the indices used in
// parse_quantiles.
const Signature quantiles_sig = {"floor_quantiles", quantiles_params, 12, 12};

struct QuantilesArgs {
    Placed p;
    double b_smoothing = 0.0, level = 0.0;
    // left_out and weighted, outputs of floor_terms, are inputs here; floors is the only array
    // written.
    CView1<double> weights, left_out, own_log, their_log, weighted, floors;
};

bool parse_quantiles(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, QuantilesArgs* out) {
    PyObject* a[12];
    if (!match_fastcall(quantiles_sig, args, nargs, kwnames, a)) return false;
    // There is no sums argument in this call, so with_terms follows bounds directly at position 3.
    return acquire_placed(a, &out->p) && out->p.with_terms.acquire(a[3]) &&
           not_none(out->p.with_terms, "with_terms") && out->weights.acquire(a[4]) &&
           to_double(a[5], &out->b_smoothing) && to_double(a[6], &out->level) && out->left_out.acquire(a[7]) &&
           not_none(out->left_out, "left_out") && out->own_log.acquire(a[8]) && not_none(out->own_log, "own_log") &&
           out->their_log.acquire(a[9]) && not_none(out->their_log, "their_log") && out->weighted.acquire(a[10]) &&
           not_none(out->weighted, "weighted") && out->floors.acquire(a[11]) && not_none(out->floors, "floors");
}

PyObject* quantiles_impl(const QuantilesArgs& a) {
    const Placed& p = a.p;
    // Written as a negated range so that NaN is refused too: both comparisons are false for it,
    // whereas testing for below 0 or above 1 would let it through.
    if (!(a.level >= 0.0 && a.level <= 1.0)) {
        // PyErr_Format has no conversion for a double, so the value is printed as a Python float
        // with %R. If making that float fails, its own exception is already set and is the one
        // reported.
        Ref level(PyFloat_FromDouble(a.level));
        if (level) PyErr_Format(PyExc_ValueError, "level is %R; it must lie in 0 .. 1", level.get());
        return nullptr;
    }
    Layout lay;
    if (!check_placed(p, &lay)) return nullptr;
    const bool weighted_score = !a.weights.is_none();
    if (!check_terms(a.weights, "weights", lay.nterms)) return nullptr;
    const int64_t entries = lay.entries();
    if (!check_entries(a.left_out, "left_out", entries) || !check_entries(a.own_log, "own_log", entries) ||
        !check_entries(a.their_log, "their_log", entries) || !check_entries(a.weighted, "weighted", entries)) {
        return nullptr;
    }
    // One floor per shard, empty shards included.
    if (a.floors.len() != p.nshards()) {
        PyErr_Format(PyExc_ValueError, "floors has %lld elements but with_terms has %lld shards",
                     static_cast<long long>(a.floors.len()), static_cast<long long>(p.nshards()));
        return nullptr;
    }
    if (!check_separate({a.floors.extent("floors")},
                        {lay.docs.indptr.extent("docs.indptr"), lay.docs.indices.extent("docs.indices"),
                         lay.docs.data.extent("docs.data"), p.place.extent("place"), p.bounds.extent("bounds"),
                         p.with_terms.extent("with_terms"), a.weights.extent("weights"),
                         a.left_out.extent("left_out"), a.own_log.extent("own_log"),
                         a.their_log.extent("their_log"), a.weighted.extent("weighted")})) {
        return nullptr;
    }
    std::vector<double> sims;
    try {
        // One double per placed document, not per entry. It is allocated before the lock is
        // released because PyErr_NoMemory needs the lock.
        sims.resize(static_cast<size_t>(p.place.len()));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    }
    const int team = team_for(p.nshards(), 4 * entries);
    const FloorRows docs = lay.rows();
    const FloorShards shards = lay.shards(p);
    // This call takes no background, mu_smoothing or l_smoothing: they went into the arrays
    // floor_terms filled. Their fields are therefore null and 0, and only the weights and
    // b_smoothing carry values.
    const FloorScore score = {nullptr, weighted_score ? a.weights.data() : nullptr, 0.0, 0.0,
                              weighted_score ? a.b_smoothing : 0.0};
    const double level = a.level;
    const double* left_out = a.left_out.data();
    const double* own_log = a.own_log.data();
    const double* their_log = a.their_log.data();
    const double* weighted = a.weighted.data();
    double* floors = a.floors.data();
    double* x = sims.data();
    without_lock([&] {
        floor_quantiles(docs, shards, score, level, left_out, own_log, their_log, weighted, team, x, floors);
    });
    Py_RETURN_NONE;
}

}  // namespace

// Outside the unnamed namespace because by_term.cpp adds this table to the module with
// PyModule_AddFunctions, which stops at the entry of nulls. Each kernel_def pairs a parser with
// the function that takes its filled struct.
PyMethodDef floor_methods[] = {
    kernel_def<TermsArgs, parse_terms, terms_impl>("floor_terms"),
    kernel_def<QuantilesArgs, parse_quantiles, quantiles_impl>("floor_quantiles"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace vorbeck
