// Fast core of document assignment for the native Kld and Qkld scores (assign_fast.h): the
// per-document work, the plan, the scratch and the loops, free of Python.
//
// The score of a stored entry against a cluster is
//     g * (p_c * log(p_d / l_p_b) + p_d * log(p_c / l_p_b))     (0 when p_c == 0)
// with g = w[term] + b for Qkld (absent for Kld). log(p_d / l_p_b) depends only on the entry,
// log(p_c / l_p_b) only on (term, cluster): the first is computed once per entry, the second
// once per call in a term-major table. A dense term's row holds every cluster of the block, so
// that its entries update the totals by contiguous vector operations; a packed term lists only
// its clusters with p_c != 0.0, so that its entries cost one update per non-zero pair, as the
// direct loop's do. A document's entries are prepared in stages (p_d and the logarithms of up to
// kStage entries in a row), then added to the totals in storage order: a run of entries of dense
// terms with the totals in vector registers, kTile vectors of 8 clusters at a time, an entry of a
// packed term into the totals in memory. Each total still adds the same doubles, formed by the
// same operations, in storage order from 0.0, less the zeros the direct loop adds, so it is the
// same double as the direct loop's.
//
// A cluster whose p_c is 0.0 adds exactly 0.0 in the direct loop (g * 0.0 = +-0.0 for Qkld);
// the dense rows multiply through instead of branching, and add +-0.0 as long as every factor of
// the entry is finite; the packed lists add nothing. Adding a zero of either sign leaves a running total unchanged, because
// a total is never -0.0 (it starts at +0.0, and x + y is -0.0 only when both are). Documents with
// a non-finite factor (a zero background probability or l_smoothing, a non-finite weight, p_d,
// or w[term] + b) are scored by the direct loop.
#include "kernels/assign_fast.h"

#include <omp.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "kernels/assign_fast_loops.h"
#include "vorbeck/parallel.h"

namespace vorbeck {
namespace {

VORBECK_VECTOR_CLONES
void assign_block_kld(const AssignInputs& in, const FastScore& score, const FastTables& t, int64_t c0, int64_t width,
                      int64_t doc, int thread, int32_t* assignments, double* similarities) {
    assign_block_fast<false>(in, score, t, c0, width, doc, thread, assignments, similarities);
}

VORBECK_VECTOR_CLONES
void assign_block_qkld(const AssignInputs& in, const FastScore& score, const FastTables& t, int64_t c0,
                       int64_t width, int64_t doc, int thread, int32_t* assignments, double* similarities) {
    assign_block_fast<true>(in, score, t, c0, width, doc, thread, assignments, similarities);
}

template <bool Weighted>
void assign_blocks(const AssignInputs& in, const ScoreParams& p, const FastPlan& plan, const FastScratch& scratch,
                   int64_t ndocs, int32_t* assignments, double* similarities) {
    run_blocks<Weighted>(
        in, p, plan, scratch, ndocs,
        [&](const FastTables& tables, int64_t c0, int64_t t0, int64_t t1) {
            fill_block_terms(in.centroids, tables, c0, t0, t1);
        },
        [&](const FastScore& score, const FastTables& tables, int64_t c0, int64_t width, int64_t doc, int thread) {
            (Weighted ? assign_block_qkld : assign_block_kld)(in, score, tables, c0, width, doc, thread, assignments,
                                                              similarities);
        });
}

}  // namespace

bool table_bytes_setting(int64_t* out, const char** bad) {
    *out = kDefaultTableBytes;
    const char* text = std::getenv("TESSALINE_TABLE_BYTES");
    if (text == nullptr || *text == '\0') return true;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value <= 0) {
        *bad = text;
        return false;
    }
    *out = value;
    return true;
}

FastPlan plan_fast(const AssignInputs& in, int64_t ndocs, int64_t nbackground, int64_t table_bytes,
                   bool weighted) {
    const int64_t nclusters = in.centroids.rows;
    const int64_t nterms = in.centroids.cols;
    const int nthreads = std::max(1, omp_get_max_threads());
    const int64_t entries = ndocs > 0 ? int64_t(in.indptr[ndocs]) - in.indptr[0] : 0;
    FastPlan plan = {nclusters, nterms, std::min(nterms, nbackground), nclusters, padded(nclusters), 1,
                     entries, 0, nthreads, weighted, false};
    // With no term that a document could store, every total is 0.0: nothing to build or hold.
    if (plan.nvalid <= 0 || entries == 0) {
        plan.trivial = true;
        plan.block = plan.stride = 0;
        plan.nblocks = 0;
        return plan;
    }
    // All clusters when their densest table and the threads' totals fit, otherwise the fewest
    // blocks of (nearly) equal width that each fit.
    const int64_t bytes_per_line_of_clusters = (plan.nvalid * 2 + nthreads) * kLine * int64_t(sizeof(double));
    const int64_t widest = std::max<int64_t>(1, table_bytes / bytes_per_line_of_clusters) * kLine;
    if (padded(nclusters) > widest) {
        plan.nblocks = (nclusters + widest - 1) / widest;
        plan.block = (nclusters + plan.nblocks - 1) / plan.nblocks;
        plan.stride = padded(plan.block);
    }
    // About 32 units per stored entry (its logarithm, division and staging, measured 32-37 ns at
    // K = 20) and 2 per line of 8 clusters it updates, as measured on one thread at K = 20 .. 2000;
    // a document's totals are cleared and scanned once per block.
    const int64_t lines = plan.stride / kLine;
    plan.work = (entries * (32 + 2 * lines) + ndocs * 2 * lines) * plan.nblocks;
    return plan;
}

bool FastScratch::allocate(const FastPlan& plan, const AssignInputs& in) {
    if (plan.trivial) return true;
    const int64_t nvalid = plan.nvalid;
    counts = vorbeck::allocate(counts_, plan.nblocks * nvalid);
    terms = counts ? vorbeck::allocate(terms_, nvalid) : nullptr;
    gain = terms && plan.weighted ? vorbeck::allocate(gain_, nvalid) : nullptr;
    if (terms == nullptr || (plan.weighted && gain == nullptr)) return release();
    // The non-zero probabilities of every term and block, read with the lock held (it is one
    // pass over the centroids, like the validation of the documents), and the largest block's
    // share of dense rows and packed entries.
    int32_t* out = counts;
    const Matrix<double>& centroids = in.centroids;
    const int64_t block = plan.block;
    for_term_chunks(nvalid, [&](int64_t t0, int64_t t1) { count_nonzero(centroids, block, nvalid, t0, t1, out); },
                    plan.work);
    int64_t most_dense = 0, most_packed = 0;
    largest_block(out, plan.nblocks, block, plan.nclusters, nvalid, &most_dense, &most_packed);
    rows = allocate_table(rows_, most_dense * 2 * plan.stride);
    packed = rows ? allocate_table(packed_, most_packed) : nullptr;
    sums = packed ? allocate_lines(sums_, plan.nthreads * sums_stride(plan.stride)) : nullptr;
    if (sums == nullptr) return release();
    table_bytes = int64_t(sizeof(double)) * (most_dense * 2 * plan.stride + most_packed) +
                  int64_t(sizeof(int32_t)) * plan.nblocks * nvalid + int64_t(sizeof(TermRecord)) * nvalid;
    return true;
}

bool FastScratch::release() {
    terms_.reset();
    gain_.reset();
    rows_.reset();
    packed_.reset();
    sums_.reset();
    counts_.reset();
    gain = rows = packed = sums = nullptr;
    terms = nullptr;
    counts = nullptr;
    table_bytes = 0;
    return false;
}

void assign_fast(const AssignInputs& in, const ScoreParams& params, int64_t, const FastPlan& plan,
                 const FastScratch& scratch, int64_t ndocs, int32_t* assignments, double* similarities) {
    if (plan.trivial) {
        const int64_t nclusters = plan.nclusters;
        omp_for(ndocs, [&](int64_t doc) { assign_trivial(nclusters, doc, assignments, similarities); }, ndocs);
        return;
    }
    (plan.weighted ? assign_blocks<true> : assign_blocks<false>)(in, params, plan, scratch, ndocs, assignments,
                                                                 similarities);
}

}  // namespace vorbeck
