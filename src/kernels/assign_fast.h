// Fast core of document assignment for the native Kld and Qkld scores, bit-identical to the
// direct loop of assign_core.h. Free of Python; all scratch memory is allocated by the caller.
//
// The score of a stored entry against a cluster is
//     g * (p_c * log(p_d / l_p_b) + p_d * log(p_c / l_p_b))     (0 when p_c == 0)
// with p_d = (1 - mu) * tf + mu * p_b, l_p_b = l * p_b and g = w[term] + b for Qkld (absent for
// Kld). log(p_d / l_p_b) depends only on the entry, log(p_c / l_p_b) only on (term, cluster):
// the first is computed once per entry, the second once per call in a term-major table, so that
// the totals of all clusters of one block are updated by one contiguous loop. Each total still
// adds the same doubles, formed by the same operations, in storage order from 0.0, so it is the
// same double as the direct loop's.
//
// A cluster whose p_c is 0.0 adds exactly 0.0 in the direct loop (g * 0.0 = +-0.0 for Qkld);
// the fast loop multiplies through instead of branching, and adds +-0.0 as long as every factor
// of the entry is finite. Adding a zero of either sign leaves a running total unchanged, because
// a total is never -0.0 (it starts at +0.0, and x + y is -0.0 only when both are). Documents with
// a non-finite factor (p_d, log(p_d / l_p_b), or w[term] + b; for example a zero background
// probability or l_smoothing) are scored by the direct loop.
#pragma once
#include <cmath>
#include <cstdint>

#include "kernels/assign_core.h"

namespace vorbeck {

// Entries whose table rows are fetched ahead, and summed, together.
constexpr int64_t kChunk = 32;

struct FastScore {
    double one_minus_mu;  // 1 - mu_smoothing
    double l_smoothing;
};

// The tables of one block of clusters c0 .. c0 + width - 1 (width <= block).
// terms[4 * term ..]: what a stored entry of `term` needs whatever the cluster:
//   [0] mu * p_b   [1] l * p_b   [2] w[term] + b (Qkld)   [3] unused
// rows + term * row_stride(block): the block's part, one contiguous stretch of whole cache lines:
//   [0 .. block)          p_c = centroids[c0 + j, term]
//   [block .. 2 block)    log(p_c / (l * p_b)), 0.0 where p_c is 0.0
struct FastTables {
    double* terms;
    double* rows;
    double* sums;  // running totals, one stretch per thread, sums_stride(block) apart
    int64_t block;
    static int64_t row_stride(int64_t block) { return (2 * block + 7) / 8 * 8; }
    const double* row(int64_t term) const { return rows + term * row_stride(block); }
    const double* term(int64_t term) const { return terms + 4 * term; }
};

// Distance between two threads' running totals: whole cache lines plus one, so that no two
// threads ever write the same line.
inline int64_t sums_stride(int64_t block) { return (block + 7) / 8 * 8 + 8; }

// The per-term part of a row, the same for every block.
inline void fill_term_header(double* row, double mu_smoothing, double l_smoothing, double p_b, double gain) {
    row[0] = mu_smoothing * p_b;
    row[1] = l_smoothing * p_b;
    row[2] = gain;
    row[3] = 0.0;
}

// The row of `term` for the block c0 .. c0 + width - 1.
inline void fill_term_block(const Matrix<double>& centroids, const double* header, double* row, int64_t block,
                            int64_t c0, int64_t width, int64_t term) {
    double* pc_row = row;
    double* log_row = row + block;
    const double lpb = header[1];
    for (int64_t j = 0; j < width; ++j) {
        const double pc = centroids.row(c0 + j)[term];
        pc_row[j] = pc;
        log_row[j] = pc != 0.0 ? std::log(pc / lpb) : 0.0;
    }
}

inline void prefetch_rows(const AssignInputs& in, const FastTables& t, int64_t begin, int64_t end,
                          int64_t row_bytes) {
    for (int64_t k = begin; k < end; ++k) {
        const char* p = reinterpret_cast<const char*>(t.row(in.indices[k]));
        for (int64_t b = 0; b < row_bytes; b += 64) __builtin_prefetch(p + b);
    }
}

// Totals of document doc against the clusters of the block, into sums[0 .. width-1]. Returns
// false when some entry has a p_d, a log(p_d / l_p_b) or (Qkld) a g that is not finite: then
// the sums are not the direct loop's, and the caller scores the document directly instead.
// Entries go in chunks: the rows of the next chunk are fetched while this one is worked on
// (they sit at random places of a table larger than a core's caches), the chunk's logarithms
// are taken back to back, then its rows are added.
template <bool Weighted>
inline bool block_totals(const AssignInputs& in, const FastScore& score, const FastTables& t, int64_t width,
                         int64_t doc, double* __restrict sums) {
    for (int64_t j = 0; j < width; ++j) sums[j] = 0.0;
    const int64_t begin = in.indptr[doc];
    const int64_t end = in.indptr[doc + 1];
    const int64_t row_bytes = (t.block + width) * static_cast<int64_t>(sizeof(double));
    double p_d[kChunk];
    double log_d[kChunk];
    bool finite = true;
    prefetch_rows(in, t, begin, std::min(end, begin + kChunk), row_bytes);
    for (int64_t s = begin; s < end; s += kChunk) {
        const int64_t e = std::min(end, s + kChunk);
        prefetch_rows(in, t, e, std::min(end, e + kChunk), row_bytes);
        for (int64_t k = s; k < e; ++k) {
            const double* head = t.term(in.indices[k]);
            const double pd = score.one_minus_mu * in.data[k] + head[0];
            const double ld = std::log(pd / head[1]);
            finite &= std::isfinite(pd) & std::isfinite(ld);
            if (Weighted) finite &= static_cast<bool>(std::isfinite(head[2]));
            p_d[k - s] = pd;
            log_d[k - s] = ld;
        }
        for (int64_t k = s; k < e; ++k) {
            const int64_t term = in.indices[k];
            const double* __restrict pc = t.row(term);
            const double* __restrict lc = pc + t.block;
            const double pd = p_d[k - s];
            const double ld = log_d[k - s];
            if (Weighted) {
                const double g = t.term(term)[2];
                for (int64_t j = 0; j < width; ++j) sums[j] = sums[j] + g * (pc[j] * ld + pd * lc[j]);
            } else {
                for (int64_t j = 0; j < width; ++j) sums[j] = sums[j] + (pc[j] * ld + pd * lc[j]);
            }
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
