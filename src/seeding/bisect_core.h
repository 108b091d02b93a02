// Core of the bisection's two-cluster trials, free of Python: the rows of one part gathered on
// its own terms, the assignment of its documents to every trial's two centroids, and the trials'
// means. The caller has validated every index, offset and label these loops read.
//
//   gather_part    IN  indptr, indices, data, f, p   the whole sample (f and p share its entries)
//                  IN  rows[0 .. nrows-1]            the part's documents, in the part's order
//                  IN  where[0 .. nterms-1]          each term's column in the part (used ones)
//                  IN  out_indptr                    the part's row offsets, already made
//                  OUT out_indices, out_data, out_f, out_p
//                  Cost: O(the part's entries); rows run in parallel, each writes its own entries.
//   trial_diffs    IN  centroids                     2 ntrials x nterms: trial t's in rows 2t, 2t + 1
//                  IN  log_scale[0 .. nterms-1]      log(l_smoothing x background)
//                  OUT diffs                         nterms x 2 ntrials, C-contiguous: per term, every
//                                                    trial's first centroid minus its second, then
//                                                    the same of their log ratios to the background
//                  Cost: 2 ntrials logarithms per term; terms run in parallel.
//   trial_gaps     IN  indptr, indices, f, p         the part (ndocs rows, f and p share entries)
//                  IN  diffs                         as trial_diffs leaves them
//                  OUT labels, above                 ntrials x ndocs, C-contiguous
//                  Cost: O(entries x ntrials); one pass over the documents for all trials.
//   trial_sums     IN  indptr, indices, data, labels (ntrials x ndocs, values 0 or 1)
//                  OUT means                         2 ntrials x nterms: trial t's cluster c in row
//                                                    2t + c, a zero row when it has no document
//                  Cost: O(ndocs + entries) per (trial, cluster) row, rows owned by one thread.
#pragma once
#include <cmath>
#include <cstdint>

#include "vorbeck/arrays.h"

namespace vorbeck {

// The most trials one pass scores at once: their sums live on the stack of each document's loop.
constexpr int64_t kMaxTrials = 32;
// Entries ahead of the one scored whose row of differences is fetched early.
constexpr int64_t kPrefetchAhead = 12;

// A centroid's log ratio to the background at one term: 0 where the centroid lacks the term.
inline double log_ratio(double centroid, double log_scale) {
    return centroid > 0.0 ? std::log(centroid) - log_scale : 0.0;
}

// Term `term` of the differences: row `term` of `diffs` (2 ntrials values) holds every trial's
// first centroid minus its second, then the same of their log ratios.
inline void trial_diff_term(const Matrix<double>& centroids, const double* log_scale, int64_t ntrials, int64_t term,
                            double* diffs) {
    double* row = diffs + term * 2 * ntrials;
    for (int64_t t = 0; t < ntrials; ++t) {
        const double first = centroids.row(2 * t)[term];
        const double second = centroids.row(2 * t + 1)[term];
        row[t] = first - second;
        row[ntrials + t] = log_ratio(first, log_scale[term]) - log_ratio(second, log_scale[term]);
    }
}

inline void gather_row(const Strided<int32_t>& indptr, const Strided<int32_t>& indices, const Strided<double>& data,
                       const double* f, const double* p, int64_t row, const int32_t* where, int64_t at,
                       int32_t* out_indices, double* out_data, double* out_f, double* out_p) {
    const int64_t end = indptr[row + 1];
    for (int64_t k = indptr[row]; k < end; ++k, ++at) {
        out_indices[at] = where[indices[k]];
        out_data[at] = data[k];
        out_f[at] = f[k];
        out_p[at] = p[k];
    }
}

// One document's gap for every trial: the sum over its entries of f times the difference of the
// centroids, plus the sum of p times the difference of their log ratios, each sum from zero in
// storage order (as a CSR product by a dense matrix adds them). The first centroid wins ties
// (label 0); `above` is the gap where it is not negative (NaN kept), else 0. Trials is a
// compile-time count for the counts the bisection uses (the sums then stay in registers), 0 for
// any other (`ntrials` read at run time).
template <int Trials>
inline void trial_gap_row(const Strided<int32_t>& indptr, const Strided<int32_t>& indices, const double* f,
                          const double* p, const double* diffs, int64_t ntrials_rt, int64_t ndocs, int64_t doc,
                          int32_t* labels, double* above) {
    const int64_t ntrials = Trials > 0 ? Trials : ntrials_rt;
    double by_f[Trials > 0 ? Trials : kMaxTrials];
    double by_p[Trials > 0 ? Trials : kMaxTrials];
    for (int64_t t = 0; t < ntrials; ++t) by_f[t] = by_p[t] = 0.0;
    const int64_t end = indptr[doc + 1];
    for (int64_t k = indptr[doc]; k < end; ++k) {
        // the rows of a document's terms are scattered over a table bigger than a core's cache:
        // asking for one some entries ahead keeps several on their way at once
        if (k + kPrefetchAhead < end) {
            __builtin_prefetch(diffs + static_cast<int64_t>(indices[k + kPrefetchAhead]) * 2 * ntrials);
        }
        const double fk = f[k];
        const double pk = p[k];
        const double* d = diffs + static_cast<int64_t>(indices[k]) * 2 * ntrials;
        for (int64_t t = 0; t < ntrials; ++t) {
            by_f[t] += fk * d[t];
            by_p[t] += pk * d[ntrials + t];
        }
    }
    for (int64_t t = 0; t < ntrials; ++t) {
        const double gap = by_f[t] + by_p[t];
        labels[t * ndocs + doc] = gap < 0.0 ? 1 : 0;
        // NaN stays NaN, as it does through a maximum with 0
        above[t * ndocs + doc] = (gap >= 0.0 || gap != gap) ? gap : 0.0;
    }
}

// Row 2t + c of the means: the rows of trial t's cluster c summed in document order, entries in
// storage order, then divided by the cluster's size (the additions and division of the kernels'
// centroids, so the means equal theirs bit for bit).
inline void trial_mean_row(const Strided<int32_t>& indptr, const Strided<int32_t>& indices,
                           const Strided<double>& data, const int32_t* labels, int64_t ndocs, int64_t nterms,
                           int64_t which, double* row) {
    const int32_t* own = labels + (which / 2) * ndocs;
    const int32_t cluster = static_cast<int32_t>(which % 2);
    for (int64_t term = 0; term < nterms; ++term) row[term] = 0.0;
    int64_t size = 0;
    for (int64_t doc = 0; doc < ndocs; ++doc) {
        if (own[doc] != cluster) continue;
        ++size;
        const int64_t end = indptr[doc + 1];
        for (int64_t k = indptr[doc]; k < end; ++k) row[indices[k]] += data[k];
    }
    if (size == 0) return;  // no document: the zero row an empty cluster gets
    const double n = static_cast<double>(size);
    for (int64_t term = 0; term < nterms; ++term) row[term] = row[term] / n;
}

}  // namespace vorbeck
