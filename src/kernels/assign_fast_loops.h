// The fast assignment's per-document loops, its tables' layout and its allocations, shared by
// the core over dense centroids (assign_fast.cpp) and the core over centroids given term by term
// (assign_by_term.cpp): one copy of the loops that make the doubles, so that both give the same.
// Internal to those two files; see assign_fast.cpp for how the totals match the direct loop's.
#pragma once
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include <omp.h>

#include "kernels/assign_fast.h"
#include "vorbeck/parallel.h"

namespace vorbeck {
namespace {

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

struct FastScore {
    double mu_smoothing;
    double l_smoothing;
    const double* gain;  // w[term] + b per term (Qkld), or nullptr (Kld)
};

// Tables for one block of clusters c0 .. c0 + width - 1, in the scratch of a FastPlan.
// A dense term's row, at rows + offset * 2 * stride, holds the block's centroid probabilities
// p_c = centroids[c0 + j, term] followed by log(p_c / (l * p_b)) (0.0 where p_c is 0.0), each
// part padded with 0.0 to `stride` values. A packed term's count entries lie in one stretch at
// packed + offset, so that one stream of reads serves an entry: the clusters (int32, c0 + j is
// stored as j) in the first packed_index_doubles(count) doubles, then the pairs
// (p_c, log(p_c / (l * p_b))). Each position of the stretch is only ever read as what it was
// written as.
struct FastTables {
    TermRecord* terms;  // with this block's places
    double* rows;
    double* packed;
    const int32_t* counts;  // this block's non-zero p_c per term
    double* sums;    // one stretch per thread, sums_stride(stride) apart
    int64_t stride;  // padded(block)
    int64_t width;
};

// Places the terms' parts of the table of one block: dense rows one after another, packed
// entries one after another, in term order (a serial prefix over the terms).
inline void place_block_terms(const FastTables& t, int64_t nvalid) {
    int64_t dense = 0, entries = 0;
    for (int64_t term = 0; term < nvalid; ++term) {
        TermRecord& record = t.terms[term];
        const int32_t count = t.counts[term];
        if (packed_term(count, t.width)) {
            record.place = entries;
            record.count = count;
            entries += packed_doubles(count);
        } else {
            record.place = dense++;
            record.count = -1;
        }
    }
}

// Terms taken together by the passes over the centroids: the passes read each centroid row's
// stretch of a chunk's terms as one contiguous run (the matrix is stored by cluster, the table by
// term), instead of one probability per row and term, whose strides of a whole row defeat the
// caches and the TLB once the matrix is large.
constexpr int64_t kTermChunk = 1024;

// body(t0, t1) for the chunks of the terms 0 .. nvalid - 1, on the team that `work` pays for.
template <class Body>
inline void for_term_chunks(int64_t nvalid, const Body& body, int64_t work) {
    omp_for((nvalid + kTermChunk - 1) / kTermChunk, [&](int64_t chunk) {
        const int64_t t0 = chunk * kTermChunk;
        body(t0, std::min(nvalid, t0 + kTermChunk));
    }, work);
}

// Fills the tables of the cluster block c0 .. c0 + width - 1 for the terms t0 .. t1 - 1
// (t1 - t0 <= kTermChunk): cluster by cluster, so that a packed term's clusters come in
// increasing order, each appended at its term's cursor.
inline void fill_block_terms(const Matrix<double>& centroids, const FastTables& t, int64_t c0, int64_t t0,
                             int64_t t1) {
    const int64_t width = t.width;
    int32_t* cluster_at[kTermChunk];
    double* pair_at[kTermChunk];
    for (int64_t term = t0; term < t1; ++term) {
        const TermRecord& record = t.terms[term];
        if (record.count >= 0) {
            cluster_at[term - t0] = reinterpret_cast<int32_t*>(t.packed + record.place);
            pair_at[term - t0] = t.packed + record.place + packed_index_doubles(record.count);
        }
    }
    for (int64_t j = 0; j < width; ++j) {
        const double* row = centroids.row(c0 + j);
        for (int64_t term = t0; term < t1; ++term) {
            const TermRecord& record = t.terms[term];
            const double pc = row[term];
            if (record.count >= 0) {
                if (pc == 0.0) continue;
                double*& pair = pair_at[term - t0];
                *pair++ = pc;
                *pair++ = std::log(pc / record.l_pb);
                *cluster_at[term - t0]++ = static_cast<int32_t>(j);
            } else {
                double* pc_row = t.rows + record.place * 2 * t.stride;
                pc_row[j] = pc;
                pc_row[t.stride + j] = pc != 0.0 ? std::log(pc / record.l_pb) : 0.0;
            }
        }
    }
    for (int64_t term = t0; term < t1; ++term) {
        const TermRecord& record = t.terms[term];
        if (record.count >= 0) continue;
        double* pc_row = t.rows + record.place * 2 * t.stride;
        for (int64_t j = width; j < t.stride; ++j) pc_row[j] = pc_row[t.stride + j] = 0.0;
    }
}

// Non-zero centroid probabilities of the terms t0 .. t1 - 1 in each block of `block` clusters,
// into counts[b * nvalid + term].
inline void count_nonzero(const Matrix<double>& centroids, int64_t block, int64_t nvalid, int64_t t0, int64_t t1,
                          int32_t* counts) {
    const int64_t nblocks = (centroids.rows + block - 1) / block;
    for (int64_t b = 0; b < nblocks; ++b) {
        int32_t* out = counts + b * nvalid;
        for (int64_t term = t0; term < t1; ++term) out[term] = 0;
        const int64_t c1 = std::min(centroids.rows, (b + 1) * block);
        for (int64_t c = b * block; c < c1; ++c) {
            const double* row = centroids.row(c);
            for (int64_t term = t0; term < t1; ++term) out[term] += row[term] != 0.0;
        }
    }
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

// Adds one entry of a packed term to the totals of its clusters, in increasing cluster order
// (each cluster appears once, so the order among them changes no total).
template <bool Weighted>
VORBECK_ALWAYS_INLINE void update_packed(const double* pairs, const int32_t* clusters, int32_t count, double pd,
                                         double ld, double g, double* __restrict sums) {
    for (int32_t q = 0; q < count; ++q) {
        const double term_score = pairs[2 * q] * ld + pd * pairs[2 * q + 1];
        double& total = sums[clusters[q]];
        total = Weighted ? total + g * term_score : total + term_score;
    }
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
    int32_t count[kStage];  // of a packed term, or -1 for a dense one
    const int32_t* cluster[kStage];
    const int64_t nvectors = stride / kLine;
    const int64_t end = in.indptr[doc + 1];
    for (int64_t k0 = in.indptr[doc]; k0 < end; k0 += kStage) {
        const int64_t n = end - k0 < kStage ? end - k0 : kStage;
        // Stage: the per-entry values, in storage order.
        for (int64_t i = 0; i < n; ++i) {
            const int64_t term = in.indices[k0 + i];
            const TermRecord& record = t.terms[term];
            const int64_t offset = record.place;
            count[i] = record.count;
            if (record.count >= 0) {
                cluster[i] = reinterpret_cast<const int32_t*>(t.packed + offset);
                rows[i] = t.packed + offset + packed_index_doubles(record.count);
                // Into the second-level cache now, so that the stage's misses overlap.
                __builtin_prefetch(cluster[i], 0, 2);
                __builtin_prefetch(rows[i], 0, 2);
            } else {
                rows[i] = t.rows + offset * 2 * stride;
                __builtin_prefetch(rows[i], 0, 2);
                __builtin_prefetch(rows[i] + stride, 0, 2);
            }
            // mu * p_b is the same product the direct loop forms, made once per term.
            p_d[i] = one_minus_mu * in.data[k0 + i] + record.mu_pb;
            log_d[i] = p_d[i] / record.l_pb;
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
        // Update, entries in storage order: a run of dense entries tile by tile, the block's
        // totals in registers across the run; a packed entry cluster by cluster.
        for (int64_t i = 0; i < n;) {
            int64_t j = i;
            if (count[i] < 0) {
                while (j < n && count[j] < 0) ++j;
                for (int64_t v0 = 0; v0 < nvectors; v0 += kTile) {
                    const int64_t nv = nvectors - v0 < kTile ? nvectors - v0 : kTile;
                    const double* const* r = rows + i;
                    const double *pd = p_d + i, *ld = log_d + i, *g = gain + i;
                    switch (nv) {
                        case 1: update_tile<Weighted, 1>(r, pd, ld, g, j - i, stride, v0, sums); break;
                        case 2: update_tile<Weighted, 2>(r, pd, ld, g, j - i, stride, v0, sums); break;
                        case 3: update_tile<Weighted, 3>(r, pd, ld, g, j - i, stride, v0, sums); break;
                        case 4: update_tile<Weighted, 4>(r, pd, ld, g, j - i, stride, v0, sums); break;
                        case 5: update_tile<Weighted, 5>(r, pd, ld, g, j - i, stride, v0, sums); break;
                        case 6: update_tile<Weighted, 6>(r, pd, ld, g, j - i, stride, v0, sums); break;
                        case 7: update_tile<Weighted, 7>(r, pd, ld, g, j - i, stride, v0, sums); break;
                        default: update_tile<Weighted, 8>(r, pd, ld, g, j - i, stride, v0, sums); break;
                    }
                }
            } else {
                for (; j < n && count[j] >= 0; ++j) {
                    if (j + kPrefetchDistance < n) {
                        const char* ahead = reinterpret_cast<const char*>(cluster[j + kPrefetchDistance]);
                        const int64_t bytes = 20 * int64_t(count[j + kPrefetchDistance]);
                        for (int64_t line = 0; line < bytes && line < 512; line += 64) {
                            __builtin_prefetch(ahead + line, 0, 3);
                        }
                    }
                    update_packed<Weighted>(rows[j], cluster[j], count[j], p_d[j], log_d[j],
                                            Weighted ? gain[j] : 0.0, sums);
                }
            }
            i = j;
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


// The per-document work, compiled for several vector widths; the loader picks the widest the
// processor has. Every width gives the same doubles: the loops add lane by lane, never across
// lanes, and nothing is fused.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__) && !defined(VORBECK_NO_CLONES)
#define VORBECK_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define VORBECK_VECTOR_CLONES
#endif

template <class T>
T* allocate(std::unique_ptr<T[]>& p, int64_t n) {
    p.reset(new (std::nothrow) T[static_cast<size_t>(std::max<int64_t>(n, 1))]);
    return p.get();
}

// n doubles starting on a cache line, inside `storage`.
inline double* allocate_lines(std::unique_ptr<double[]>& storage, int64_t n) {
    if (!allocate(storage, n + kLine)) return nullptr;
    const uintptr_t address = reinterpret_cast<uintptr_t>(storage.get());
    return storage.get() + (kLine - (address / sizeof(double)) % kLine) % kLine;
}

// The table is read at random rows. Where the system offers transparent huge pages on request,
// a large table is placed on 2 MiB pages, so that the translations of its pages stay in the
// processor's TLB (measured 10-20 % faster here); otherwise it is an ordinary allocation.
constexpr int64_t kHugePage = int64_t(2) << 20;

inline double* allocate_table(std::unique_ptr<double[]>& storage, int64_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const int64_t bytes = n * int64_t(sizeof(double));
    if (bytes >= 2 * kHugePage) {
        const int64_t page = kHugePage / int64_t(sizeof(double));
        if (!allocate(storage, n + page)) return nullptr;
        const uintptr_t address = reinterpret_cast<uintptr_t>(storage.get());
        double* start = storage.get() + (page - static_cast<int64_t>(address / sizeof(double)) % page) % page;
        // Advice only: without huge pages the table works the same.
        (void)madvise(start, static_cast<size_t>(bytes / kHugePage * kHugePage), MADV_HUGEPAGE);
        return start;
    }
#endif
    return allocate_lines(storage, n);
}

// The dense rows and the packed doubles of the block that holds the most of each, from the
// counts of non-zero probabilities per block and term (counts[b * nvalid + term]).
inline void largest_block(const int32_t* counts, int64_t nblocks, int64_t block, int64_t nclusters, int64_t nvalid,
                          int64_t* most_dense, int64_t* most_packed) {
    *most_dense = *most_packed = 0;
    for (int64_t b = 0; b < nblocks; ++b) {
        const int64_t width = std::min(block, nclusters - b * block);
        int64_t dense = 0, packed_entries = 0;
        for (int64_t term = 0; term < nvalid; ++term) {
            const int32_t n = counts[b * nvalid + term];
            if (packed_term(n, width)) {
                packed_entries += packed_doubles(n);
            } else {
                ++dense;
            }
        }
        *most_dense = std::max(*most_dense, dense);
        *most_packed = std::max(*most_packed, packed_entries);
    }
}

// Kld and Qkld: tables per block of clusters, filled and used inside one release of the lock.
// fill(tables, c0, t0, t1) fills the block's tables for the terms t0 .. t1 - 1 (after their
// records); score_doc(score, tables, c0, width, doc, thread) scores one document against the block.
template <bool Weighted, class Fill, class ScoreDoc>
void run_blocks(const AssignInputs& in, const ScoreParams& p, const FastPlan& plan, const FastScratch& scratch,
                int64_t ndocs, const Fill& fill, const ScoreDoc& score_doc) {
    const FastScore score = {p.mu_smoothing, p.l_smoothing, scratch.gain};
    // Only terms below both the centroid columns and the background length can be stored in a
    // document (validated); table rows of other terms are never read and stay unfilled.
    const int64_t nvalid = plan.nvalid;
    TermRecord* terms_out = scratch.terms;
    double* gain_out = scratch.gain;
    const auto fill_terms = [&](int64_t term) {
        terms_out[term].mu_pb = p.mu_smoothing * in.background[term];
        terms_out[term].l_pb = p.l_smoothing * in.background[term];
        // Terms beyond the weights are stored in no document (validated).
        if (Weighted) gain_out[term] = term < p.nweights ? p.weights[term] + p.b_smoothing : 0.0;
    };
    // Every loop of the call runs on the team that its documents pay for (about a vector update
    // per line of clusters and stored entry): OpenMP keeps its threads between loops, and a
    // team of another size than the last one makes it wait for the threads it parks or wakes,
    // which costs milliseconds on a busy machine.
    const int64_t document_work = plan.work;
    for (int64_t c0 = 0, b = 0; c0 < plan.nclusters; c0 += plan.block, ++b) {
        const int64_t width = std::min(plan.block, plan.nclusters - c0);
        const FastTables tables = {scratch.terms, scratch.rows, scratch.packed, scratch.counts + b * nvalid,
                                   scratch.sums, plan.stride, width};
        place_block_terms(tables, nvalid);
        // The per-term values are made with the first block's rows: one pass fewer over the terms.
        for_term_chunks(nvalid, [&](int64_t t0, int64_t t1) {
            if (c0 == 0) {
                for (int64_t term = t0; term < t1; ++term) fill_terms(term);
            }
            fill(tables, c0, t0, t1);
        }, document_work);
        // Documents differ widely in length, and a thread may be held up: documents are handed
        // out in chunks rather than one block per thread. Each is still scored by one thread
        // from its own inputs, so the results do not depend on the schedule.
        omp_for_balanced(ndocs, 256, [&](int64_t doc) {
            score_doc(score, tables, c0, width, doc, omp_get_thread_num());
        }, document_work);
    }
}

}  // namespace
}  // namespace vorbeck
