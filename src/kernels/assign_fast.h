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
// Why the contribution of p_c == 0 may be taken as +0.0: the direct loop adds exactly 0.0
// (Kld) or g * 0.0 = +-0.0 (Qkld with finite g), and a running total is never -0.0 (it starts
// at +0.0, and x + y is -0.0 only when both are), so adding either zero leaves it unchanged.
// A Qkld entry whose g is infinite or NaN adds NaN even when p_c == 0: documents holding such a
// term are scored by the direct loop instead.
#pragma once
#include <cmath>
#include <cstdint>

#include "kernels/assign_core.h"

namespace vorbeck {

struct FastScore {
    double mu_smoothing;
    double l_smoothing;
    const double* gain;  // w[term] + b per term (Qkld), or nullptr (Kld)
};

// Scratch and tables for one block of clusters c0 .. c0 + width - 1. Sized by the caller:
//   lpb, gain: nterms    pc_t, log_c: nterms * block    sums: nthreads * block
struct FastTables {
    const double* lpb;  // l_smoothing * p_b per term
    double* pc_t;       // pc_t[term * block + j] = centroids[c0 + j, term]
    double* log_c;      // log(pc / lpb[term]) where pc != 0, else 0.0
    double* sums;
    int64_t block;
};

// Fills the tables of the cluster block c0 .. c0 + width - 1 for one term.
inline void fill_block_term(const Matrix<double>& centroids, const FastTables& t, int64_t c0, int64_t width,
                            int64_t term) {
    double* pc_row = t.pc_t + term * t.block;
    double* log_row = t.log_c + term * t.block;
    const double lpb = t.lpb[term];
    for (int64_t j = 0; j < width; ++j) {
        const double pc = centroids.row(c0 + j)[term];
        pc_row[j] = pc;
        log_row[j] = pc != 0.0 ? std::log(pc / lpb) : 0.0;
    }
}

// Totals of document doc against the clusters of the block, into sums[0 .. width-1].
template <bool Weighted>
inline void block_totals(const AssignInputs& in, const FastScore& score, const FastTables& t, int64_t width,
                         int64_t doc, double* sums) {
    for (int64_t j = 0; j < width; ++j) sums[j] = 0.0;
    const double one_minus_mu = 1 - score.mu_smoothing;
    const double mu = score.mu_smoothing;
    const int64_t end = in.indptr[doc + 1];
    for (int64_t k = in.indptr[doc]; k < end; ++k) {
        const int64_t term = in.indices[k];
        const double p_d = one_minus_mu * in.data[k] + mu * in.background[term];
        const double log_d = std::log(p_d / t.lpb[term]);
        const double* pc = t.pc_t + term * t.block;
        const double* lc = t.log_c + term * t.block;
        if (Weighted) {
            const double g = score.gain[term];
            for (int64_t j = 0; j < width; ++j) {
                const double v = g * (pc[j] * log_d + p_d * lc[j]);
                sums[j] = sums[j] + (pc[j] != 0.0 ? v : 0.0);
            }
        } else {
            for (int64_t j = 0; j < width; ++j) {
                const double v = pc[j] * log_d + p_d * lc[j];
                sums[j] = sums[j] + (pc[j] != 0.0 ? v : 0.0);
            }
        }
    }
}

// The direct loop restricted to clusters c0 .. c0 + width - 1, updating the running best.
inline void block_direct(const AssignInputs& in, int64_t c0, int64_t width, int64_t doc, int32_t* assignments,
                         double* similarities) {
    const int64_t begin = in.indptr[doc];
    const int64_t end = in.indptr[doc + 1];
    for (int64_t c = c0; c < c0 + width; ++c) {
        const double* p_c = in.centroids.row(c);
        double sim = 0.0;
        for (int64_t k = begin; k < end; ++k) {
            const int64_t term = in.indices[k];
            sim = sim + in.score(in.metric, term, in.data[k], p_c[term], in.background[term]);
        }
        if (sim > similarities[doc]) {
            assignments[doc] = static_cast<int32_t>(c);
            similarities[doc] = sim;
        }
    }
}

// One document against one block: the best is updated in increasing cluster order, so blocks
// taken in increasing order give the direct loop's choice.
template <bool Weighted>
inline void assign_block_fast(const AssignInputs& in, const FastScore& score, const FastTables& t, int64_t c0,
                              int64_t width, int64_t doc, int thread, const unsigned char* exact,
                              int32_t* assignments, double* similarities) {
    if (c0 == 0) assignments[doc] = -1;
    if (Weighted && exact[doc]) {
        block_direct(in, c0, width, doc, assignments, similarities);
        return;
    }
    double* sums = t.sums + static_cast<int64_t>(thread) * t.block;
    block_totals<Weighted>(in, score, t, width, doc, sums);
    for (int64_t j = 0; j < width; ++j) {
        if (sums[j] > similarities[doc]) {
            assignments[doc] = static_cast<int32_t>(c0 + j);
            similarities[doc] = sums[j];
        }
    }
}

}  // namespace vorbeck
