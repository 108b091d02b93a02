// Fast core of document assignment for the native Kld and Qkld scores, bit-identical to the
// direct loop of assign_core.h, free of Python: a caller (the binding, a C++ benchmark or a
// fuzzer) plans the work, sizes the scratch from the plan, and runs the loops.
//
//   IN    in                     the validated CSR rows, centroids and background (assign_core.h)
//   IN    params                 mu and l smoothing; for Qkld the weights (every stored term below
//                                nweights) and b smoothing
//   IN    nbackground            the length of the background (>= 1 past every stored term)
//   IN    plan, scratch          from plan_fast and FastScratch::allocate, for this call's shape
//   OUT   assignments[0 .. ndocs-1]   best cluster of each document, -1 when no total beats -inf
//   INOUT similarities[0 .. ndocs-1]  -inf on entry, the best total on exit
//
// Cost: per block of clusters, one logarithm per non-zero centroid entry for its table, then per
// document its entries' logarithms and, per entry, padded(width) / 8 vector updates for a dense
// term or one update per non-zero centroid entry of a packed term; one block when the table fits
// plan's byte bound, otherwise ceil(nclusters / block) blocks, each preparing every document
// again. Scratch: 2 * padded(block) doubles per dense term, 20 bytes per non-zero entry of a
// packed term, a 32-byte record per term (8 bytes more for Qkld's weights) and 4 bytes per term
// and block of counts, one line-padded row of totals per thread. Nothing when no term can be
// stored (no columns, or no stored entries).
//
// The loops run on OpenMP threads and must be called with the interpreter lock released.
#pragma once
#include <cstdint>
#include <memory>

#include "kernels/assign_core.h"
#include "metrics/score.h"

namespace vorbeck {

// Doubles per cache line. Table rows and running totals are padded to whole lines and start on
// a line, so that the update loop runs in whole vectors without a remainder or split loads.
constexpr int64_t kLine = 8;

inline int64_t padded(int64_t n) { return (n + kLine - 1) / kLine * kLine; }

// Running totals of one thread: a whole number of lines plus one, so that no two threads ever
// write the same line.
inline int64_t sums_stride(int64_t block) { return padded(block) + kLine; }

// Upper bound of the fast path's table, in bytes, unless TESSALINE_TABLE_BYTES says otherwise.
constexpr int64_t kDefaultTableBytes = int64_t(1) << 30;

// Reads TESSALINE_TABLE_BYTES into *out (kDefaultTableBytes when unset or empty). False when it
// is not a positive whole number of bytes; then *bad is its text.
bool table_bytes_setting(int64_t* out, const char** bad);

// How one call is split. Below the byte bound, the table holds every cluster at once and each
// stored entry is prepared once; above it, clusters are taken in blocks of (nearly) equal width,
// and the entries are prepared once per block. The bound counts the table at its densest (p_c
// and log p_c of every centroid entry, rows padded to whole lines of 8 clusters) and the
// per-thread totals; a block holds at least one line of clusters, so with a very long
// vocabulary the table can exceed the bound.
struct FastPlan {
    int64_t nclusters;
    int64_t nterms;
    int64_t nvalid;  // terms a document can store: below both the columns and the background
    int64_t block;   // clusters per block
    int64_t stride;  // padded(block)
    int64_t nblocks;
    int64_t entries; // stored entries of the documents
    int64_t work;    // of the whole call, which sizes the team of each of its loops (parallel.h)
    int nthreads;    // the most threads the loops may start
    bool weighted;   // Qkld
    bool trivial;    // no term can be stored: every total is 0.0, nothing to build
};

// The plan for the documents of `in` against its centroids within table_bytes, on the threads
// OpenMP would start now.
FastPlan plan_fast(const AssignInputs& in, int64_t ndocs, int64_t nbackground, int64_t table_bytes,
                   bool weighted);

// A term's part of the table, per block. A term whose non-zero centroid probabilities are few
// is packed: the clusters with p_c != 0.0 in increasing order, each with its p_c and
// log(p_c / l_p_b), so that its entries cost one update per non-zero pair. A dense term keeps a
// full row (one contiguous, line-aligned stretch of p_c then of the logs, 0.0 where p_c is
// 0.0), updated in whole vectors of 8 clusters.
// Packed when at most half of the block's padded width is non-zero: measured fastest on real
// centroids (a packed pair costs about what a vector of 8 dense clusters does, whose row is
// read from a larger table), and a packed term never takes more memory than its dense row.
inline bool packed_term(int64_t nonzero, int64_t width) { return nonzero * 2 <= padded(width); }

// A packed term's stretch of the table, in doubles: its clusters as int32, two to a double, then
// its pairs (p_c, log p_c).
inline int64_t packed_index_doubles(int64_t nonzero) { return (nonzero + 1) / 2; }
inline int64_t packed_doubles(int64_t nonzero) { return packed_index_doubles(nonzero) + 2 * nonzero; }

// What a stored entry needs of its term, in one read: mu * p_b and l * p_b (the same products
// the direct loop forms) and, for the block at hand, where the term's part of the table lies:
// a dense term's row number (count < 0), or a packed term's first double and its count.
struct alignas(32) TermRecord {
    double mu_pb;
    double l_pb;
    int64_t place;
    int32_t count;
    int32_t unused;
};

// Scratch of one call, owned here and sized by its plan and the centroids: allocate() counts
// each term's non-zero centroid probabilities per block (with the lock held, before the loops)
// and sizes the table for the largest block. A large table is placed on transparent huge pages
// where the system offers them on request.
// Centroids given term by term: the transpose of a k-row CSR matrix of centroid probabilities.
// Term t's stored probabilities are value[ptr[t] .. ptr[t + 1] - 1], of the clusters
// cluster[ptr[t] .. ptr[t + 1] - 1] (strictly increasing, below nclusters); every other
// probability of the term is 0.0. A stored 0.0 counts as none, as a 0.0 of a dense row does.
struct TermCentroids {
    const int64_t* ptr;     // nterms + 1
    const int32_t* cluster;
    const double* value;
    int64_t nclusters;
    int64_t nterms;
};

class FastScratch {
public:
    // False when memory is short; nothing is then held.
    bool allocate(const FastPlan& plan, const AssignInputs& in);
    // For centroids by term (assign_by_term.cpp): also decides the plan's blocks, by the table
    // they really take (each term packed or dense as for dense centroids), not by its densest
    // form: the fewest blocks, halving their width from all clusters, whose largest table stays
    // within table_bytes (a block holds at least one line of clusters).
    bool allocate_by_term(FastPlan* plan, const TermCentroids& centroids, int64_t ndocs, int64_t table_bytes);

    TermRecord* terms = nullptr;  // nvalid, the current block's places
    double* gain = nullptr;    // nvalid (Qkld only)
    double* rows = nullptr;    // dense terms * 2 * stride, on a cache line
    double* packed = nullptr;  // the packed terms' stretches, packed_doubles(count) each
    int32_t* counts = nullptr;    // nblocks * nvalid: non-zero p_c per block and term
    double* sums = nullptr;    // nthreads * sums_stride(stride), on a cache line
    int64_t table_bytes = 0;   // of rows, packed, counts and the term records together

private:
    bool release();  // frees everything; false
    std::unique_ptr<TermRecord[]> terms_;
    std::unique_ptr<double[]> gain_, rows_, packed_, sums_;
    std::unique_ptr<int32_t[]> counts_;
};

void assign_fast(const AssignInputs& in, const ScoreParams& params, int64_t nbackground, const FastPlan& plan,
                 const FastScratch& scratch, int64_t ndocs, int32_t* assignments, double* similarities);

// assign_fast against centroids by term, with the same doubles: in.centroids gives only the
// shape (nclusters x nterms; its data is never read). A document with a factor that is not
// finite is not scored here (the direct loop would be needed, over dense centroids): its
// direct[doc] is 1, and its assignment and similarity are left to the caller; every other
// document's direct[doc] is 0. The plan is plan_fast's for the shape, its blocks set by
// FastScratch::allocate_by_term.
void assign_fast_by_term(const AssignInputs& in, const TermCentroids& centroids, const ScoreParams& params,
                         const FastPlan& plan, const FastScratch& scratch, int64_t ndocs, int32_t* assignments,
                         double* similarities, uint8_t* direct);

}  // namespace vorbeck
