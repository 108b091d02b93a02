// Fast core of document assignment for the native Kld and Qkld scores, bit-identical to the
// direct loop of assign_core.h. Free of Python; all scratch memory is allocated by the caller.
//
// The score of a stored entry against a cluster is
//     g * (p_c * log(p_d / l_p_b) + p_d * log(p_c / l_p_b))     (0 when p_c == 0)
// with g = w[term] + b for Qkld (absent for Kld). log(p_d / l_p_b) depends only on the entry,
// log(p_c / l_p_b) only on (term, cluster): the first is computed once per entry, the second
// once per call in a term-major table, so that the totals of all clusters of one block are
// updated by one contiguous loop. Each total still adds the same doubles, formed by the same
// operations, in storage order from 0.0, so it is the same double as the direct loop's.
//
// A cluster whose p_c is 0.0 adds exactly 0.0 in the direct loop (g * 0.0 = +-0.0 for Qkld);
// the fast loop multiplies through instead of branching, and adds +-0.0 as long as every factor
// of the entry is finite. Adding a zero of either sign leaves a running total unchanged, because
// a total is never -0.0 (it starts at +0.0, and x + y is -0.0 only when both are). Documents with
// a non-finite factor (a zero background probability or l_smoothing, a non-finite weight, p_d,
// or w[term] + b) are scored by the direct loop.
#pragma once
#include <cmath>
#include <cstdint>

#include "kernels/assign_core.h"

namespace vorbeck {

constexpr int64_t kPrefetchDistance = 6;

// Distance between two threads' running totals: whole cache lines plus one, so that no two
// threads ever write the same line.
inline int64_t sums_stride(int64_t block) { return (block + 7) / 8 * 8 + 8; }

struct FastScore {
    double mu_smoothing;
    double l_smoothing;
    const double* gain;  // w[term] + b per term (Qkld), or nullptr (Kld)
};

// Scratch and tables for one block of clusters c0 .. c0 + width - 1. Sized by the caller:
//   heads: 2 * nterms    gain: nterms    rows: nterms * 2 * block    sums: nthreads * sums_stride(block)
// Row `term` of `rows` holds, at rows + term * 2 * block, the block's centroid probabilities
// p_c = centroids[c0 + j, term] followed by log(p_c / (l * p_b)) (0.0 where p_c is 0.0): one
// contiguous stretch per stored entry.
struct FastTables {
    const double* heads;  // per term: mu * p_b, then l * p_b (one read for both)
    double* rows;
    double* sums;  // one stretch per thread, sums_stride(block) apart
    int64_t block;
    const double* pc(int64_t term) const { return rows + term * 2 * block; }
    const double* log_c(int64_t term) const { return rows + term * 2 * block + block; }
};

// Fills the tables of the cluster block c0 .. c0 + width - 1 for one term.
inline void fill_block_term(const Matrix<double>& centroids, const FastTables& t, int64_t c0, int64_t width,
                            int64_t term) {
    double* pc_row = t.rows + term * 2 * t.block;
    double* log_row = pc_row + t.block;
    const double lpb = t.heads[2 * term + 1];
    for (int64_t j = 0; j < width; ++j) {
        const double pc = centroids.row(c0 + j)[term];
        pc_row[j] = pc;
        log_row[j] = pc != 0.0 ? std::log(pc / lpb) : 0.0;
    }
}

// Totals of document doc against the clusters of the block, into sums[0 .. width-1]. Returns
// false when some entry has a p_d, a log(p_d / l_p_b) or (Qkld) a g that is not finite: then
// the sums are not the direct loop's, and the caller scores the document directly instead.
// With every factor finite, a cluster whose p_c is 0.0 adds (+-0) * log_d + p_d * 0.0 = +-0.0
// (times g), which leaves the total unchanged, exactly as the direct loop's +0.0 does.
template <bool Weighted>
inline bool block_totals(const AssignInputs& in, const FastScore& score, const FastTables& t, int64_t width,
                         int64_t doc, double* __restrict sums) {
    for (int64_t j = 0; j < width; ++j) sums[j] = 0.0;
    const double one_minus_mu = 1 - score.mu_smoothing;
    const int64_t end = in.indptr[doc + 1];
    const int64_t row_bytes = 2 * width * static_cast<int64_t>(sizeof(double));
    bool finite = true;
    for (int64_t k = in.indptr[doc]; k < end; ++k) {
        // The rows of entries a few steps ahead are fetched while this one is summed: they sit
        // at random places of a table larger than the core's caches.
        if (k + kPrefetchDistance < end) {
            const char* ahead = reinterpret_cast<const char*>(t.pc(in.indices[k + kPrefetchDistance]));
            for (int64_t b = 0; b < row_bytes; b += 64) __builtin_prefetch(ahead + b);
        }
        const int64_t term = in.indices[k];
        // mu * p_b is the same product the direct loop forms, made once per term.
        const double p_d = one_minus_mu * in.data[k] + t.heads[2 * term];
        const double log_d = std::log(p_d / t.heads[2 * term + 1]);
        const double* __restrict pc = t.pc(term);
        const double* __restrict lc = t.log_c(term);
        if (Weighted) {
            const double g = score.gain[term];
            finite &= std::isfinite(p_d) & std::isfinite(log_d) & std::isfinite(g);
            for (int64_t j = 0; j < width; ++j) sums[j] = sums[j] + g * (pc[j] * log_d + p_d * lc[j]);
        } else {
            finite &= std::isfinite(p_d) & std::isfinite(log_d);
            for (int64_t j = 0; j < width; ++j) sums[j] = sums[j] + (pc[j] * log_d + p_d * lc[j]);
        }
    }
    return finite;
}

// One document against one block: the best is updated in increasing cluster order, so blocks
// taken in increasing order give the direct loop's choice.
template <bool Weighted>
inline void assign_block_fast(const AssignInputs& in, const FastScore& score, const FastTables& t, int64_t c0,
                              int64_t width, int64_t doc, int thread, int32_t* assignments,
                              double* similarities) {
    if (c0 == 0) assignments[doc] = -1;
    double* sums = t.sums + static_cast<int64_t>(thread) * sums_stride(t.block);
    if (!block_totals<Weighted>(in, score, t, width, doc, sums)) {
        assign_clusters_direct(in, c0, c0 + width, doc, assignments, similarities);
        return;
    }
    for (int64_t j = 0; j < width; ++j) {
        if (sums[j] > similarities[doc]) {
            assignments[doc] = static_cast<int32_t>(c0 + j);
            similarities[doc] = sums[j];
        }
    }
}

}  // namespace vorbeck
