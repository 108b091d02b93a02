// tessaline._bisect.split_parts: every part of a batch of the bisection split in one call.
//
// split_parts(docs, f, p, log_scale, rows, offsets, seeds, firsts, ntrials, max_iter, tol,
//             labels, above, widths) -> (right, colsums)
//     Part i is rows[offsets[i] .. offsets[i + 1] - 1] of docs (at least two). Each part, on the
//     terms its rows use (in increasing order; their count into widths[i]), runs `ntrials`
//     two-cluster runs of at most `max_iter` iterations (the engine's loop: assignment by the
//     regrouped score with empty clusters repaired, means, until at most tol x ntrials x rows
//     labels move or all labels return to those of two steps before). Trial t starts from two
//     documents of the part: those of rng.choice(rows, 2, replace=False) (sorted) of the t-th
//     draw of np.random.RandomState(seeds[i]), or firsts[i, 2t], firsts[i, 2t + 1] where
//     firsts[i, 0] is not negative. Into labels and above (ntrials x rows of each part, parts
//     one after another): every trial's last labels and gaps, as assign_trials gives them.
//     right: per part, (ntrials + 1) x 2 widths[i] values, the part's mean then every trial's
//     last second centroid, each followed by its log ratios (log_ratios); colsums: per part,
//     2 widths[i] values, the sums of f and of p per term (entries in storage order).
//     Each part's results are those of splitting it alone, for any batch and thread count.
#include <Python.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "seeding/split.h"
#include "seeding/split_core.h"
#include "vorbeck/args.h"
#include "vorbeck/docs.h"
#include "vorbeck/exports.h"
#include "vorbeck/parallel.h"
#include "vorbeck/results.h"
#include "vorbeck/validate.h"
#include "vorbeck/views.h"

namespace vorbeck {
namespace {

// Ranges a big part's gaps (and its means' terms) are split into.
constexpr int64_t kSplitRanges = 256;
// What the threads of a big part's loops gain over one thread, as a share of their count:
// about half, as measured on the bisection's biggest parts (100,000 and 20,000 documents).
constexpr double kWideGain = 0.5;

const char* const split_params[] = {"docs",    "f",     "p",        "log_scale", "rows",  "offsets", "seeds",
                                    "firsts",  "ntrials", "max_iter", "tol",       "labels", "above",   "widths"};
const Signature split_sig = {"split_parts", split_params, 14, 14};

struct SplitArgs {
    PyObject* docs;
    CView1<double> f, p, log_scale;
    CView1<int64_t> rows, offsets, seeds, firsts;
    int64_t ntrials, max_iter;
    double tol;
    CView1<int32_t> labels;
    CView1<double> above;
    CView1<int64_t> widths;
};

bool parse_split(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, SplitArgs* out) {
    PyObject* a[14];
    if (!match_fastcall(split_sig, args, nargs, kwnames, a)) return false;
    out->docs = a[0];
    return out->f.acquire(a[1]) && not_none(out->f, "f") && out->p.acquire(a[2]) && not_none(out->p, "p") &&
           out->log_scale.acquire(a[3]) && not_none(out->log_scale, "log_scale") && out->rows.acquire(a[4]) &&
           not_none(out->rows, "rows") && out->offsets.acquire(a[5]) && not_none(out->offsets, "offsets") &&
           out->seeds.acquire(a[6]) && not_none(out->seeds, "seeds") && out->firsts.acquire(a[7]) &&
           not_none(out->firsts, "firsts") && to_int64(a[8], &out->ntrials) && to_int64(a[9], &out->max_iter) &&
           to_double(a[10], &out->tol) && out->labels.acquire(a[11]) && not_none(out->labels, "labels") &&
           out->above.acquire(a[12]) && not_none(out->above, "above") && out->widths.acquire(a[13]) &&
           not_none(out->widths, "widths");
}

bool fail(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    return false;
}

// What validation learns of each part, and the scratch sizes of the largest.
// `copied`: the entries of the largest part whose values are gathered (all but a whole sample).
struct Sizes {
    int64_t rows = 0, entries = 0, width = 0, copied = 0;
    void grow(int64_t r, int64_t e, int64_t w, bool whole) {
        rows = std::max(rows, r);
        entries = std::max(entries, e);
        width = std::max(width, w);
        if (!whole) copied = std::max(copied, e);
    }
};

// Uninitialised working space (every element is written before it is read): a batch's scratch
// is sized for its largest part on every worker, and zeroing it would cost more than the
// small parts' splits.
template <class T>
std::unique_ptr<T[]> space(int64_t n) {
    return std::unique_ptr<T[]>(new T[static_cast<size_t>(std::max<int64_t>(n, 1))]);
}

// One part's working space, allocated before the lock is released.
struct OwnedScratch {
    std::vector<int32_t> where;
    std::unique_ptr<int32_t[]> used, order, indices, labels, cdoc;
    std::unique_ptr<int64_t[]> perm, indptr, starts, mstarts, tstarts, active, cptr, cursor;
    std::unique_ptr<double[]> data, f, p, log_scale, means, diffs, cval;
    PartScratch view;

    OwnedScratch(const Sizes& s, int64_t nterms, int64_t ntrials, int64_t granges, int64_t tranges)
        : where(static_cast<size_t>(nterms), -1),
          used(space<int32_t>(s.width)),
          order(space<int32_t>(s.width)),
          indices(space<int32_t>(s.entries)),
          labels(space<int32_t>(3 * ntrials * s.rows)),
          cdoc(space<int32_t>(s.entries)),
          perm(space<int64_t>(s.rows)),
          indptr(space<int64_t>(s.rows + 1)),
          starts(space<int64_t>(granges + 1)),
          mstarts(space<int64_t>(granges + 1)),
          tstarts(space<int64_t>(transpose_ranges(s.width, tranges) + 1)),
          active(space<int64_t>(ntrials)),
          cptr(space<int64_t>(s.width + 1)),
          cursor(space<int64_t>(s.width)),
          data(space<double>(s.copied)),
          f(space<double>(s.copied)),
          p(space<double>(s.copied)),
          log_scale(space<double>(s.width)),
          means(space<double>(2 * ntrials * s.width)),
          diffs(space<double>(2 * ntrials * s.width)),
          cval(space<double>(s.entries)) {
        const int64_t block = ntrials * s.rows;
        view = PartScratch{where.data(), used.get(), order.get(), perm.get(), indptr.get(), indices.get(), data.get(),
                           f.get(), p.get(), log_scale.get(), cptr.get(), cursor.get(), cdoc.get(), cval.get(),
                           means.get(), diffs.get(),
                           {labels.get(), labels.get() + block, labels.get() + 2 * block}, starts.get(),
                           mstarts.get(), tstarts.get(), active.get()};
    }
};

PyObject* split_impl(const SplitArgs& a) {
    int64_t ndocs, nterms;
    Documents<double> docs;
    {
        Py_ssize_t r, c;
        if (!shape_index(a.docs, 0, &r) || !shape_index(a.docs, 1, &c)) return nullptr;
        if (r < 0 || c < 0) {
            PyErr_Format(PyExc_ValueError, "docs has a negative shape (%zd, %zd)", r, c);
            return nullptr;
        }
        ndocs = r;
        nterms = c;
    }
    if (!docs.acquire(a.docs) || !docs.validate_rows(ndocs)) return nullptr;
    const Strided<int32_t> indptr = docs.indptr.strided();
    const Strided<int32_t> indices = docs.indices.strided();
    if (a.f.len() != docs.data.len() || a.p.len() != docs.data.len()) {
        PyErr_Format(PyExc_ValueError, "f and p must have one value per stored entry of docs (%lld), got %lld and %lld",
                     static_cast<long long>(docs.data.len()), static_cast<long long>(a.f.len()),
                     static_cast<long long>(a.p.len()));
        return nullptr;
    }
    if (a.log_scale.len() != nterms) {
        PyErr_Format(PyExc_ValueError, "log_scale must have one element per column of docs (%lld), got %lld",
                     static_cast<long long>(nterms), static_cast<long long>(a.log_scale.len()));
        return nullptr;
    }
    const int64_t nt = a.ntrials;
    if (nt < 1 || nt > kMaxTrials) {
        PyErr_Format(PyExc_ValueError, "ntrials must be 1 .. %lld, got %lld", static_cast<long long>(kMaxTrials),
                     static_cast<long long>(nt));
        return nullptr;
    }
    if (a.max_iter < 0) return fail(PyExc_ValueError, "max_iter must not be negative"), nullptr;
    if (!(a.tol >= 0.0) || !std::isfinite(a.tol)) return fail(PyExc_ValueError, "tol must be finite and >= 0"), nullptr;

    const int64_t nparts = a.seeds.len();
    const int64_t nrows = a.rows.len();
    const int64_t* rows = a.rows.data();
    const int64_t* offsets = a.offsets.data();
    const int64_t* seeds = a.seeds.data();
    const int64_t* firsts = a.firsts.data();
    if (a.offsets.len() != nparts + 1) {
        PyErr_Format(PyExc_ValueError, "offsets must have len(seeds) + 1 = %lld elements, got %lld",
                     static_cast<long long>(nparts + 1), static_cast<long long>(a.offsets.len()));
        return nullptr;
    }
    if (offsets[0] != 0 || offsets[nparts] != nrows) {
        PyErr_Format(PyExc_ValueError, "offsets must run from 0 to len(rows) = %lld, got %lld .. %lld",
                     static_cast<long long>(nrows), static_cast<long long>(offsets[0]),
                     static_cast<long long>(offsets[nparts]));
        return nullptr;
    }
    if (a.firsts.len() != 2 * nt * nparts) {
        PyErr_Format(PyExc_ValueError, "firsts must have 2 x ntrials x parts = %lld elements, got %lld",
                     static_cast<long long>(2 * nt * nparts), static_cast<long long>(a.firsts.len()));
        return nullptr;
    }
    if (a.labels.len() != nt * nrows || a.above.len() != nt * nrows) {
        PyErr_Format(PyExc_ValueError, "labels and above must have ntrials x len(rows) = %lld elements, got %lld and %lld",
                     static_cast<long long>(nt * nrows), static_cast<long long>(a.labels.len()),
                     static_cast<long long>(a.above.len()));
        return nullptr;
    }
    if (a.widths.len() != nparts) {
        PyErr_Format(PyExc_ValueError, "widths must have one element per part (%lld), got %lld",
                     static_cast<long long>(nparts), static_cast<long long>(a.widths.len()));
        return nullptr;
    }

    // One pass under the lock over all that the splits read: each part's offsets, seed and first
    // documents, its rows, their entries and terms; it counts each part's terms and entries.
    std::vector<int64_t> stamp(static_cast<size_t>(nterms), -1);
    std::vector<int64_t> width(static_cast<size_t>(nparts)), entries(static_cast<size_t>(nparts));
    std::vector<int64_t> right_at(static_cast<size_t>(nparts + 1)), sums_at(static_cast<size_t>(nparts + 1));
    const int64_t nentries = docs.nentries();
    for (int64_t i = 0; i < nparts; ++i) {
        const int64_t lo = offsets[i], hi = offsets[i + 1];
        if (lo < 0 || hi > nrows || hi - lo < 2) {
            PyErr_Format(PyExc_ValueError, "offsets[%lld .. %lld] = %lld, %lld is not a part of two or more rows",
                         static_cast<long long>(i), static_cast<long long>(i + 1), static_cast<long long>(lo),
                         static_cast<long long>(hi));
            return nullptr;
        }
        if (seeds[i] < 0 || seeds[i] > 0xffffffffLL) {
            PyErr_Format(PyExc_ValueError, "seeds[%lld] = %lld is outside 0 .. 2**32 - 1", static_cast<long long>(i),
                         static_cast<long long>(seeds[i]));
            return nullptr;
        }
        const int64_t* own = firsts + 2 * nt * i;
        for (int64_t j = 0; j < 2 * nt; ++j) {
            const bool drawn = own[0] < 0;
            if (drawn ? own[j] != -1 : (own[j] < 0 || own[j] >= hi - lo)) {
                PyErr_Format(PyExc_IndexError,
                             "firsts[%lld, %lld] = %lld: a part's first documents are all -1 or all in 0 .. %lld",
                             static_cast<long long>(i), static_cast<long long>(j), static_cast<long long>(own[j]),
                             static_cast<long long>(hi - lo - 1));
                return nullptr;
            }
        }
        int64_t used = 0, held = 0;
        for (int64_t at = lo; at < hi; ++at) {
            const int64_t r = rows[at];
            if (r < 0 || r >= ndocs) {
                PyErr_Format(PyExc_IndexError, "rows[%lld] = %lld is outside 0 .. %lld", static_cast<long long>(at),
                             static_cast<long long>(r), static_cast<long long>(ndocs - 1));
                return nullptr;
            }
            const int64_t from = indptr[r], to = indptr[r + 1];
            if (from < 0 || to < from || to > nentries) {
                PyErr_Format(PyExc_ValueError, "docs.indptr[%lld .. %lld] = %lld, %lld is not a range of docs' entries",
                             static_cast<long long>(r), static_cast<long long>(r + 1), static_cast<long long>(from),
                             static_cast<long long>(to));
                return nullptr;
            }
            for (int64_t k = from; k < to; ++k) {
                const int64_t term = indices[k];
                if (term < 0 || term >= nterms) {
                    PyErr_Format(PyExc_IndexError, "docs.indices[%lld] = %lld is outside 0 .. %lld (the columns of docs)",
                                 static_cast<long long>(k), static_cast<long long>(term),
                                 static_cast<long long>(nterms - 1));
                    return nullptr;
                }
                if (stamp[static_cast<size_t>(term)] != i) {
                    stamp[static_cast<size_t>(term)] = i;
                    ++used;
                }
            }
            held += to - from;
        }
        width[static_cast<size_t>(i)] = used;
        entries[static_cast<size_t>(i)] = held;
        right_at[static_cast<size_t>(i + 1)] = right_at[static_cast<size_t>(i)] + (nt + 1) * 2 * used;
        sums_at[static_cast<size_t>(i + 1)] = sums_at[static_cast<size_t>(i)] + 2 * used;
    }
    stamp = std::vector<int64_t>();

    Result<CView1<double>> right, colsums;
    if (!right.take(np_call("empty", Dtype::None,
                            [&] { return Ref(Py_BuildValue("(L)", static_cast<long long>(right_at.back()))); })) ||
        !colsums.take(np_call("empty", Dtype::None,
                              [&] { return Ref(Py_BuildValue("(L)", static_cast<long long>(sums_at.back()))); })) ||
        !right.at_least(right_at.back(), "np.empty gave too short an array") ||
        !colsums.at_least(sums_at.back(), "np.empty gave too short an array")) {
        return nullptr;
    }
    if (!check_separate({a.labels.extent("labels"), a.above.extent("above"), a.widths.extent("widths"),
                         right.view.extent("right"), colsums.view.extent("colsums")},
                        {docs.indptr.extent("docs.indptr"), docs.indices.extent("docs.indices"),
                         docs.data.extent("docs.data"), a.f.extent("f"), a.p.extent("p"),
                         a.log_scale.extent("log_scale"), a.rows.extent("rows"), a.offsets.extent("offsets"),
                         a.seeds.extent("seeds"), a.firsts.extent("firsts")})) {
        return nullptr;
    }
    int64_t* widths = a.widths.data();
    for (int64_t i = 0; i < nparts; ++i) widths[i] = width[static_cast<size_t>(i)];

    // A part is whole when it is all rows of docs in order and docs' values lie one after another.
    std::vector<char> whole(static_cast<size_t>(nparts), 0);
    const Strided<double> values = docs.data.strided();
    for (int64_t i = 0; i < nparts && values.step == static_cast<int64_t>(sizeof(double)); ++i) {
        const int64_t lo = offsets[i], n = offsets[i + 1] - lo;
        bool in_order = n == ndocs;
        for (int64_t at = 0; in_order && at < n; ++at) in_order = rows[lo + at] == at;
        whole[static_cast<size_t>(i)] = in_order;
    }

    // Big parts run one after another with their loops on all threads; the others run side by
    // side, one part per thread at a time. A part's work: its gaps (entries) and its centroids'
    // logarithms (terms) in every iteration. The biggest parts are big, as many as give the
    // batch its shortest estimated time: the big parts' work over kWideGain x the threads (their
    // loops wait at a barrier several times an iteration), plus the longer of the biggest part
    // left and the others' work over the threads.
    std::vector<int64_t> work(static_cast<size_t>(nparts));
    int64_t total = 0;
    for (int64_t i = 0; i < nparts; ++i) {
        const size_t at = static_cast<size_t>(i);
        work[at] = (std::max<int64_t>(a.max_iter, 1) + 1) * nt * (4 * entries[at] + 64 * width[at]) + 1;
        total += work[at];
    }
    const int team = team_size(total);
    std::vector<int64_t> by_work(static_cast<size_t>(nparts));
    for (int64_t i = 0; i < nparts; ++i) by_work[static_cast<size_t>(i)] = i;
    std::sort(by_work.begin(), by_work.end(), [&](int64_t x, int64_t y) {
        return work[static_cast<size_t>(x)] != work[static_cast<size_t>(y)]
                   ? work[static_cast<size_t>(x)] > work[static_cast<size_t>(y)]
                   : x < y;
    });
    std::vector<char> is_big(static_cast<size_t>(nparts), 0);
    if (team > 1) {
        const double threads = static_cast<double>(team), wide_rate = kWideGain * threads;
        double wide_time = 0.0, rest = static_cast<double>(total);
        double best = std::max(static_cast<double>(work[static_cast<size_t>(by_work[0])]), rest / threads);
        int64_t nbig = 0;
        for (int64_t j = 0; j < nparts; ++j) {
            const double w = static_cast<double>(work[static_cast<size_t>(by_work[static_cast<size_t>(j)])]);
            wide_time += w / wide_rate;
            rest -= w;
            const double largest =
                j + 1 < nparts ? static_cast<double>(work[static_cast<size_t>(by_work[static_cast<size_t>(j + 1)])]) : 0.0;
            const double time = wide_time + std::max(largest, rest / threads);
            if (time < best) {
                best = time;
                nbig = j + 1;
            }
        }
        for (int64_t j = 0; j < nbig; ++j) is_big[static_cast<size_t>(by_work[static_cast<size_t>(j)])] = 1;
    }
    std::vector<int64_t> big, small;
    Sizes big_sizes, small_sizes;
    for (int64_t i = 0; i < nparts; ++i) {
        const int64_t n = offsets[i + 1] - offsets[i];
        const size_t at = static_cast<size_t>(i);
        if (is_big[at]) {
            big.push_back(i);
            big_sizes.grow(n, entries[at], width[at], whole[at]);
        } else {
            small.push_back(i);
            small_sizes.grow(n, entries[at], width[at], whole[at]);
        }
    }
    const SampleView sample{indptr, indices, docs.data.strided(), a.f.data(), a.p.data(), a.log_scale.data()};
    const SplitSettings serial{nt, a.max_iter, a.tol, 1, 1};
    const SplitSettings wide{nt, a.max_iter, a.tol, kSplitRanges, team};
    std::vector<OwnedScratch> workers;
    if (!small.empty()) {
        const int nworkers = std::max(1, std::min<int>(team, static_cast<int>(small.size())));
        workers.reserve(static_cast<size_t>(nworkers));
        for (int wk = 0; wk < nworkers; ++wk) workers.emplace_back(small_sizes, nterms, nt, 1, 1);
    }
    std::vector<OwnedScratch> shared;
    if (!big.empty()) shared.emplace_back(big_sizes, nterms, nt, kSplitRanges, team);
    const auto task_of = [&](int64_t i) {
        const int64_t lo = offsets[i];
        return PartTask{rows + lo,
                        offsets[i + 1] - lo,
                        width[static_cast<size_t>(i)],
                        static_cast<uint32_t>(seeds[i]),
                        firsts + 2 * nt * i,
                        a.labels.data() + nt * lo,
                        a.above.data() + nt * lo,
                        right.view.data() + right_at[static_cast<size_t>(i)],
                        colsums.view.data() + sums_at[static_cast<size_t>(i)],
                        static_cast<bool>(whole[static_cast<size_t>(i)])};
    };
    const auto in_turn = [](int64_t n, const auto& body, int64_t) {
        for (int64_t i = 0; i < n; ++i) body(i);
    };
    const auto on_all = [](int64_t n, const auto& body, int64_t work) { omp_for(n, body, work); };
    without_lock([&] {
        for (int64_t i : big) split_part(sample, task_of(i), wide, shared[0].view, on_all);
        const int nworkers = static_cast<int>(workers.size());
        omp_for_workers(static_cast<int64_t>(small.size()), nworkers, [&](int64_t s, int worker) {
            split_part(sample, task_of(small[static_cast<size_t>(s)]), serial, workers[static_cast<size_t>(worker)].view,
                       in_turn);
        });
    });
    return PyTuple_Pack(2, right.array.get(), colsums.array.get());
}

}  // namespace

PyMethodDef split_parts_def() { return kernel_def<SplitArgs, parse_split, split_impl>("split_parts"); }

}  // namespace vorbeck
