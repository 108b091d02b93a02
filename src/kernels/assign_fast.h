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
// Cost: per block of clusters, min(nterms, nbackground) * width logarithms for its table, then
// per document its entries' logarithms and entries * padded(width) / 8 vector updates; one
// block when the table fits plan's byte bound, otherwise ceil(nclusters / block) blocks, each
// preparing every document again. Scratch: about 2 * nterms * padded(block) doubles of table,
// one line-padded row of totals per thread.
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

// How one call is split. Below the byte bound, the table holds every cluster at once (p_c and
// log p_c of every centroid entry, rows padded to whole cache lines: about twice the centroid
// matrix), and each stored entry is prepared once; above it, clusters are taken in blocks of
// (nearly) equal width, and the entries are prepared once per block. A block holds at least one
// cache line of clusters (8), so with a very long vocabulary the table can exceed the bound.
struct FastPlan {
    int64_t nclusters;
    int64_t nterms;
    int64_t block;   // clusters per block
    int64_t stride;  // padded(block)
    int nthreads;    // the most threads the loops may start
    bool weighted;   // Qkld
};

// The plan for the clusters x terms of `centroids` within table_bytes, on the threads OpenMP
// would start now.
FastPlan plan_fast(int64_t nclusters, int64_t nterms, int64_t table_bytes, bool weighted);

// Scratch of one call, owned here and sized by its plan. allocate() runs before the loops
// (never inside them); a large table is placed on transparent huge pages where the system
// offers them on request.
class FastScratch {
public:
    // False when memory is short; nothing is then held.
    bool allocate(const FastPlan& plan);

    double* heads = nullptr;  // 2 * nterms
    double* gain = nullptr;   // nterms (Qkld only)
    double* rows = nullptr;   // nterms * 2 * stride, on a cache line
    double* sums = nullptr;   // nthreads * sums_stride(stride), on a cache line

private:
    std::unique_ptr<double[]> heads_, gain_, rows_, sums_;
};

void assign_fast(const AssignInputs& in, const ScoreParams& params, int64_t nbackground, const FastPlan& plan,
                 const FastScratch& scratch, int64_t ndocs, int32_t* assignments, double* similarities);

}  // namespace vorbeck
