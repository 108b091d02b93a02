// The fast assignment against centroids given term by term (assign_fast.h, TermCentroids): the
// tables of assign_fast.cpp, filled from each term's stored probabilities instead of from dense
// rows, and the same per-document loops (assign_fast_loops.h), so the totals and the choice
// are the same doubles. What it spares: the dense centroids (clusters x terms doubles, which a
// caller with sparse means had to make a block at a time), and the blocks the densest-table bound
// forces on a long vocabulary, each of which prepares every stored entry again.
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "kernels/assign_fast.h"
#include "kernels/assign_fast_loops.h"
#include "vorbeck/parallel.h"

namespace vorbeck {
namespace {

// Non-zero probabilities of the terms t0 .. t1 - 1 in each block of `block` clusters, into
// counts[b * nvalid + term].
inline void count_by_term(const TermCentroids& c, int64_t block, int64_t nblocks, int64_t nvalid, int64_t t0,
                          int64_t t1, int32_t* counts) {
    for (int64_t b = 0; b < nblocks; ++b) {
        for (int64_t term = t0; term < t1; ++term) counts[b * nvalid + term] = 0;
    }
    for (int64_t term = t0; term < t1; ++term) {
        for (int64_t e = c.ptr[term]; e < c.ptr[term + 1]; ++e) {
            if (c.value[e] != 0.0) ++counts[(c.cluster[e] / block) * nvalid + term];
        }
    }
}

// The first stored probability of `term` whose cluster is c0 or above.
inline int64_t first_at(const TermCentroids& c, int64_t term, int64_t c0) {
    const int32_t* begin = c.cluster + c.ptr[term];
    const int32_t* end = c.cluster + c.ptr[term + 1];
    return c.ptr[term] + (std::lower_bound(begin, end, static_cast<int32_t>(c0)) - begin);
}

// fill_block_terms of assign_fast_loops.h from centroids by term: the same values in the same
// places (a packed term's clusters in increasing order; a dense row 0.0 where p_c is 0.0, and in
// its padding).
inline void fill_block_by_term(const TermCentroids& c, const FastTables& t, int64_t c0, int64_t t0, int64_t t1) {
    const int64_t c1 = c0 + t.width;
    for (int64_t term = t0; term < t1; ++term) {
        const TermRecord& record = t.terms[term];
        const int64_t end = c.ptr[term + 1];
        int64_t e = first_at(c, term, c0);
        if (record.count >= 0) {
            int32_t* clusters = reinterpret_cast<int32_t*>(t.packed + record.place);
            double* pair = t.packed + record.place + packed_index_doubles(record.count);
            for (; e < end && c.cluster[e] < c1; ++e) {
                const double pc = c.value[e];
                if (pc == 0.0) continue;
                *pair++ = pc;
                *pair++ = std::log(pc / record.l_pb);
                *clusters++ = static_cast<int32_t>(c.cluster[e] - c0);
            }
        } else {
            double* pc_row = t.rows + record.place * 2 * t.stride;
            for (int64_t j = 0; j < 2 * t.stride; ++j) pc_row[j] = 0.0;
            for (; e < end && c.cluster[e] < c1; ++e) {
                const double pc = c.value[e];
                if (pc == 0.0) continue;
                const int64_t j = c.cluster[e] - c0;
                pc_row[j] = pc;
                pc_row[t.stride + j] = std::log(pc / record.l_pb);
            }
        }
    }
}

// assign_block_fast of assign_fast_loops.h, except that a document with a factor that is not
// finite is marked for the caller instead of scored directly (there are no dense rows here).
template <bool Weighted>
VORBECK_ALWAYS_INLINE void assign_block_marked(const AssignInputs& in, const FastScore& score, const FastTables& t,
                                               int64_t c0, int64_t width, int64_t doc, int thread,
                                               int32_t* assignments, double* similarities, uint8_t* direct) {
    if (c0 == 0) {
        assignments[doc] = -1;
        similarities[doc] = -std::numeric_limits<double>::infinity();
        direct[doc] = 0;
    } else if (direct[doc]) {
        return;  // its factors do not depend on the block
    }
    double* sums = t.sums + static_cast<int64_t>(thread) * sums_stride(t.stride);
    if (!block_totals<Weighted>(in, score, t, doc, sums)) {
        direct[doc] = 1;
        return;
    }
    for (int64_t j = 0; j < width; ++j) {
        if (sums[j] > similarities[doc]) {
            assignments[doc] = static_cast<int32_t>(c0 + j);
            similarities[doc] = sums[j];
        }
    }
}

VORBECK_VECTOR_CLONES
void assign_block_kld_marked(const AssignInputs& in, const FastScore& score, const FastTables& t, int64_t c0,
                             int64_t width, int64_t doc, int thread, int32_t* assignments, double* similarities,
                             uint8_t* direct) {
    assign_block_marked<false>(in, score, t, c0, width, doc, thread, assignments, similarities, direct);
}

VORBECK_VECTOR_CLONES
void assign_block_qkld_marked(const AssignInputs& in, const FastScore& score, const FastTables& t, int64_t c0,
                              int64_t width, int64_t doc, int thread, int32_t* assignments, double* similarities,
                              uint8_t* direct) {
    assign_block_marked<true>(in, score, t, c0, width, doc, thread, assignments, similarities, direct);
}

template <bool Weighted>
void assign_blocks_by_term(const AssignInputs& in, const TermCentroids& c, const ScoreParams& p,
                           const FastPlan& plan, const FastScratch& scratch, int64_t ndocs, int32_t* assignments,
                           double* similarities, uint8_t* direct) {
    run_blocks<Weighted>(
        in, p, plan, scratch, ndocs,
        [&](const FastTables& tables, int64_t c0, int64_t t0, int64_t t1) { fill_block_by_term(c, tables, c0, t0, t1); },
        [&](const FastScore& score, const FastTables& tables, int64_t c0, int64_t width, int64_t doc, int thread) {
            (Weighted ? assign_block_qkld_marked : assign_block_kld_marked)(in, score, tables, c0, width, doc, thread,
                                                                            assignments, similarities, direct);
        });
}

}  // namespace

bool FastScratch::allocate_by_term(FastPlan* plan, const TermCentroids& c, int64_t ndocs, int64_t table_bytes) {
    if (plan->trivial) return true;
    const int64_t nvalid = plan->nvalid;
    const int64_t nclusters = plan->nclusters;
    terms = vorbeck::allocate(terms_, nvalid);
    gain = terms && plan->weighted ? vorbeck::allocate(gain_, nvalid) : nullptr;
    if (terms == nullptr || (plan->weighted && gain == nullptr)) return release();
    int64_t nblocks = 1, most_dense = 0, most_packed = 0;
    for (;;) {
        int64_t block = (nclusters + nblocks - 1) / nblocks;
        block = std::max<int64_t>(std::min<int64_t>(kLine, nclusters), block);
        nblocks = (nclusters + block - 1) / block;
        counts = vorbeck::allocate(counts_, nblocks * nvalid);
        if (counts == nullptr) return release();
        int32_t* out = counts;
        for_term_chunks(nvalid, [&](int64_t t0, int64_t t1) { count_by_term(c, block, nblocks, nvalid, t0, t1, out); },
                        c.ptr[nvalid] - c.ptr[0] + nvalid * nblocks);
        largest_block(out, nblocks, block, nclusters, nvalid, &most_dense, &most_packed);
        const int64_t stride = padded(block);
        const int64_t bytes = int64_t(sizeof(double)) * (most_dense * 2 * stride + most_packed +
                                                         plan->nthreads * sums_stride(stride));
        plan->block = block;
        plan->stride = stride;
        plan->nblocks = nblocks;
        if (bytes <= table_bytes || block <= kLine) break;
        nblocks *= 2;
    }
    const int64_t lines = plan->stride / kLine;
    plan->work = (plan->entries * (32 + 2 * lines) + ndocs * 2 * lines) * plan->nblocks;
    rows = allocate_table(rows_, most_dense * 2 * plan->stride);
    packed = rows ? allocate_table(packed_, most_packed) : nullptr;
    sums = packed ? allocate_lines(sums_, plan->nthreads * sums_stride(plan->stride)) : nullptr;
    if (sums == nullptr) return release();
    table_bytes = int64_t(sizeof(double)) * (most_dense * 2 * plan->stride + most_packed) +
                  int64_t(sizeof(int32_t)) * plan->nblocks * nvalid + int64_t(sizeof(TermRecord)) * nvalid;
    this->table_bytes = table_bytes;
    return true;
}

void assign_fast_by_term(const AssignInputs& in, const TermCentroids& centroids, const ScoreParams& params,
                         const FastPlan& plan, const FastScratch& scratch, int64_t ndocs, int32_t* assignments,
                         double* similarities, uint8_t* direct) {
    if (plan.trivial) {
        const int64_t nclusters = plan.nclusters;
        omp_for(ndocs, [&](int64_t doc) {
            similarities[doc] = -std::numeric_limits<double>::infinity();
            assign_trivial(nclusters, doc, assignments, similarities);
            direct[doc] = 0;
        }, ndocs);
        return;
    }
    (plan.weighted ? assign_blocks_by_term<true> : assign_blocks_by_term<false>)(
        in, centroids, params, plan, scratch, ndocs, assignments, similarities, direct);
}

}  // namespace vorbeck
