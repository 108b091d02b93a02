// Fast core of document assignment for the native Kld and Qkld scores, bit-identical to the
// direct loop of assign_core.h. Free of Python; all scratch memory is allocated by the caller.
//
// The score of a stored entry against a cluster is
//     g * (p_c * log(p_d / l_p_b) + p_d * log(p_c / l_p_b))     (0 when p_c == 0)
// with g = w[term] + b for Qkld (absent for Kld). log(p_d / l_p_b) depends only on the entry,
// log(p_c / l_p_b) only on (term, cluster): the first is computed once per entry, the second
// once per call in a term-major table, so that the totals of all clusters of one block are
// updated by contiguous vector operations. A document's entries are prepared in stages (p_d and
// the logarithms of up to kStage entries in a row), then added to the totals, which stay in
// vector registers, kTile vectors of 8 clusters at a time. Each total still adds the same doubles,
// formed by the same operations, in storage order from 0.0, so it is the same double as the
// direct loop's.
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
#include <cstring>

#include "kernels/assign_core.h"

namespace vorbeck {

// Doubles per cache line. Table rows and running totals are padded to whole lines and start on
// a line, so that the update loop runs in whole vectors without a remainder or split loads.
constexpr int64_t kLine = 8;
// Entries of a document prepared at a time: their p_d and logs are made in one tight loop, so
// that the log calls do not wait on each other.
constexpr int64_t kStage = 128;
// Rows fetched into the first-level cache this many entries ahead of the update.
constexpr int64_t kPrefetchDistance = 4;

// The per-document functions are inlined into each vector-width clone of their caller.
#if defined(__GNUC__)
#define VORBECK_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define VORBECK_ALWAYS_INLINE inline
#endif

inline int64_t padded(int64_t n) { return (n + kLine - 1) / kLine * kLine; }

// Running totals of one thread: a whole number of lines plus one, so that no two threads ever
// write the same line.
inline int64_t sums_stride(int64_t block) { return padded(block) + kLine; }

struct FastScore {
    double mu_smoothing;
    double l_smoothing;
    const double* gain;  // w[term] + b per term (Qkld), or nullptr (Kld)
};

// Tables for one block of clusters c0 .. c0 + width - 1. Sized by the caller:
//   heads: 2 * nterms    gain: nterms    rows: nterms * 2 * padded(block), 64-byte aligned
//   sums: nthreads * sums_stride(block), 64-byte aligned
// Row `term` of `rows` holds, at rows + term * 2 * stride, the block's centroid probabilities
// p_c = centroids[c0 + j, term] followed by log(p_c / (l * p_b)) (0.0 where p_c is 0.0), each
// part padded with 0.0 to `stride` values: one contiguous, line-aligned stretch per entry.
struct FastTables {
    const double* heads;  // per term: mu * p_b, then l * p_b (one read for both)
    double* rows;
    double* sums;    // one stretch per thread, sums_stride(block) apart
    int64_t stride;  // padded(block)
    const double* row(int64_t term) const { return rows + term * 2 * stride; }
};

// Fills the tables of the cluster block c0 .. c0 + width - 1 for one term.
inline void fill_block_term(const Matrix<double>& centroids, const FastTables& t, int64_t c0, int64_t width,
                            int64_t term) {
    double* pc_row = t.rows + term * 2 * t.stride;
    double* log_row = pc_row + t.stride;
    const double lpb = t.heads[2 * term + 1];
    for (int64_t j = 0; j < width; ++j) {
        const double pc = centroids.row(c0 + j)[term];
        pc_row[j] = pc;
        log_row[j] = pc != 0.0 ? std::log(pc / lpb) : 0.0;
    }
    for (int64_t j = width; j < t.stride; ++j) pc_row[j] = log_row[j] = 0.0;
}

VORBECK_ALWAYS_INLINE uint64_t exponent_all_set(double x) {
    constexpr uint64_t kExponent = 0x7ff0000000000000ULL;
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return (bits & kExponent) == kExponent;
}

// Eight doubles, one cache line; the operators act lane by lane (IEEE, nothing fused), and
// each vector-width clone splits them into its own registers.
typedef double Lanes __attribute__((vector_size(64)));
constexpr int64_t kTile = 8;

// Adds the stage's entries 0 .. n-1, in order, to the totals of vectors v0 .. v0 + Tile - 1 of
// the block (clusters 8 * v0 .. 8 * (v0 + Tile) - 1), which stay in registers meanwhile.
template <bool Weighted, int Tile>
VORBECK_ALWAYS_INLINE void update_tile(const double* const* rows, const double* p_d, const double* log_d,
                                       const double* gain, int64_t n, int64_t stride, int64_t v0,
                                       double* sums) {
    Lanes* totals = static_cast<Lanes*>(__builtin_assume_aligned(sums, 64)) + v0;
    Lanes acc[Tile];
    for (int v = 0; v < Tile; ++v) acc[v] = totals[v];
    for (int64_t i = 0; i < n; ++i) {
        if (i + kPrefetchDistance < n) {
            const char* ahead = reinterpret_cast<const char*>(rows[i + kPrefetchDistance] + v0 * kLine);
            for (int v = 0; v < Tile; ++v) {
                __builtin_prefetch(ahead + 64 * v, 0, 3);
                __builtin_prefetch(ahead + 8 * stride + 64 * v, 0, 3);
            }
        }
        const Lanes* pc = static_cast<const Lanes*>(__builtin_assume_aligned(rows[i], 64)) + v0;
        const Lanes* lc = static_cast<const Lanes*>(__builtin_assume_aligned(rows[i] + stride, 64)) + v0;
        // A scalar operand of a vector operation stands for a vector of eight copies of it.
        const double pd = p_d[i];
        const double ld = log_d[i];
        if (Weighted) {
            const double g = gain[i];
            for (int v = 0; v < Tile; ++v) acc[v] = acc[v] + g * (pc[v] * ld + pd * lc[v]);
        } else {
            for (int v = 0; v < Tile; ++v) acc[v] = acc[v] + (pc[v] * ld + pd * lc[v]);
        }
    }
    for (int v = 0; v < Tile; ++v) totals[v] = acc[v];
}

// Totals of document doc against the clusters of the block, into sums[0 .. stride-1] (lanes
// from width on are padding). Returns false when some entry has a p_d, a log(p_d / l_p_b) or
// (Qkld) a g that is not finite: then the sums are not the direct loop's, and the caller scores
// the document directly instead. With every factor finite, a cluster whose p_c is 0.0 adds
// (+-0) * log_d + p_d * 0.0 = +-0.0 (times g), which leaves the total unchanged, exactly as the
// direct loop's +0.0 does.
template <bool Weighted>
VORBECK_ALWAYS_INLINE bool block_totals(const AssignInputs& in, const FastScore& score, const FastTables& t,
                                         int64_t doc, double* __restrict sums_out) {
    const int64_t stride = t.stride;
    double* __restrict sums = static_cast<double*>(__builtin_assume_aligned(sums_out, 64));
    for (int64_t j = 0; j < stride; ++j) sums[j] = 0.0;
    const double one_minus_mu = 1 - score.mu_smoothing;
    alignas(64) double p_d[kStage];
    alignas(64) double log_d[kStage];
    alignas(64) double gain[kStage];
    const double* rows[kStage];
    const int64_t end = in.indptr[doc + 1];
    for (int64_t k0 = in.indptr[doc]; k0 < end; k0 += kStage) {
        const int64_t n = end - k0 < kStage ? end - k0 : kStage;
        // Stage: the per-entry values, in storage order.
        for (int64_t i = 0; i < n; ++i) {
            const int64_t term = in.indices[k0 + i];
            rows[i] = t.row(term);
            // mu * p_b is the same product the direct loop forms, made once per term.
            p_d[i] = one_minus_mu * in.data[k0 + i] + t.heads[2 * term];
            log_d[i] = p_d[i] / t.heads[2 * term + 1];
            if (Weighted) gain[i] = score.gain[term];
        }
        for (int64_t i = 0; i < n; ++i) log_d[i] = std::log(log_d[i]);
        // A double is infinite or NaN when its exponent bits are all set; the test on the bits
        // runs as a vector loop.
        uint64_t not_finite = 0;
        for (int64_t i = 0; i < n; ++i) {
            not_finite |= exponent_all_set(p_d[i]) | exponent_all_set(log_d[i]);
            if (Weighted) not_finite |= exponent_all_set(gain[i]);
        }
        if (not_finite) return false;
        // Update, entries in storage order: the block's totals in tiles of up to kTile vectors
        // that stay in registers across the entries of the stage.
        const int64_t nvectors = stride / kLine;
        for (int64_t v0 = 0; v0 < nvectors; v0 += kTile) {
            const int64_t nv = nvectors - v0 < kTile ? nvectors - v0 : kTile;
            switch (nv) {
                case 1: update_tile<Weighted, 1>(rows, p_d, log_d, gain, n, stride, v0, sums); break;
                case 2: update_tile<Weighted, 2>(rows, p_d, log_d, gain, n, stride, v0, sums); break;
                case 3: update_tile<Weighted, 3>(rows, p_d, log_d, gain, n, stride, v0, sums); break;
                case 4: update_tile<Weighted, 4>(rows, p_d, log_d, gain, n, stride, v0, sums); break;
                case 5: update_tile<Weighted, 5>(rows, p_d, log_d, gain, n, stride, v0, sums); break;
                case 6: update_tile<Weighted, 6>(rows, p_d, log_d, gain, n, stride, v0, sums); break;
                case 7: update_tile<Weighted, 7>(rows, p_d, log_d, gain, n, stride, v0, sums); break;
                default: update_tile<Weighted, 8>(rows, p_d, log_d, gain, n, stride, v0, sums); break;
            }
        }
    }
    return true;
}

// One document against one block: the best is updated in increasing cluster order, so blocks
// taken in increasing order give the direct loop's choice.
template <bool Weighted>
VORBECK_ALWAYS_INLINE void assign_block_fast(const AssignInputs& in, const FastScore& score, const FastTables& t,
                                              int64_t c0, int64_t width, int64_t doc, int thread,
                                              int32_t* assignments, double* similarities) {
    if (c0 == 0) assignments[doc] = -1;
    double* sums = t.sums + static_cast<int64_t>(thread) * sums_stride(t.stride);
    if (!block_totals<Weighted>(in, score, t, doc, sums)) {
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
