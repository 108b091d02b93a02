// Core of the shards' floors, free of Python: the left-out similarity of each sampled document to
// its shard (the shard's summed term frequencies less the document's own, over its other
// documents with terms) and the shard's quantile of them. The caller takes the logarithms
// between the two steps (NumPy's, so that the values are those of the vectorised Python path).
//
//   IN    docs                 the validated CSR rows of the sampled documents (assign_core.h's
//                              layout: int32 offsets and terms, double term frequencies)
//   IN    place[0 .. npos-1]   rows of docs, shard by shard: shard s's are place[bounds[s] ..
//                              bounds[s+1]-1], every one below docs' row count
//   IN    bounds[0 .. k]       0 = bounds[0] <= bounds[1] <= ... <= bounds[k] = npos
//   IN    with_terms[0 .. k-1] each shard's documents with terms (the left-out sums are over
//                              with_terms - 1 documents); a shard with fewer than 2 gets -inf
//   IN    sums                 k CSR rows of the shards' summed term frequencies
//   IN    background, weights  per term; weights null for Kld (floor_quantiles reads no background)
//   IN    offsets[0 .. npos]   entry of the entry arrays where each placed row's entries start
//                              (placed_offsets: the placed rows' entries end to end)
//
// floor_terms (OUT, one per entry of the placed rows):
//   left_out  p_c = max(sum - tf, 0) / (with_terms - 1), 0 where the shard is skipped
//   own       p_d / (l p_b) with p_d = mu p_b + (1 - mu) tf where p_c > 0, else 1
//   theirs    p_c / (l p_b) where p_c > 0, else 1
//   weighted  P = w p_d where p_c > 0, else 0 (w = weight + b, 1 for Kld; NaN made 0 and
//             infinities the largest finite doubles)
// floor_quantiles, with own and theirs replaced by their logarithms (IN), gives (OUT) floors[s]:
// the `level` quantile (NumPy's linear method) of the similarities sum over p_c > 0 of
// p_c F + P log(theirs), F = w log(own) (NaN made 0 and infinities the largest finite doubles),
// added in the order of a row's entries from 0.0, of the shard's placed rows that store terms;
// NaN when one is NaN; -inf for a shard that is skipped or has no such row. It reads the terms of
// the rows only for the weights of Qkld.
//
// Cost: per shard, its sums' entries scattered into and cleared from a row of zeros of the
// worker's, and one lookup per entry of its placed rows; the quantile's selection is linear in
// the shard's rows. Shards are taken whole by one worker in order of arrival (dynamic schedule:
// their sizes differ widely); each writes only its own entries and floor, so the results are the
// same for any number of workers. Scratch: `team` rows of nterms doubles (zeros on entry, zeros
// again on exit) for floor_terms, npos doubles for floor_quantiles, allocated by the caller.
// Both run on OpenMP threads and must be called with the interpreter lock released.
#pragma once
#include <cstdint>

#include "vorbeck/arrays.h"

namespace vorbeck {

struct FloorRows {
    Strided<int32_t> indptr;
    Strided<int32_t> indices;
    Strided<double> data;
};

struct FloorShards {
    const int64_t* place;
    const int64_t* bounds;
    const int64_t* with_terms;
    const int64_t* offsets;
    int64_t nshards;
};

struct FloorScore {
    const double* background;
    const double* weights;  // null for Kld
    double mu_smoothing, l_smoothing, b_smoothing;
};

// Entries of the placed rows end to end: offsets[i] where place[i]'s start, offsets[npos] all.
void placed_offsets(const FloorRows& docs, const int64_t* place, int64_t npos, int64_t* offsets);

void floor_terms(const FloorRows& docs, const FloorShards& shards, const FloorRows& sums, const FloorScore& score,
                 int64_t nterms, int team, double* rows, double* left_out, double* own, double* theirs,
                 double* weighted);

void floor_quantiles(const FloorRows& docs, const FloorShards& shards, const FloorScore& score, double level,
                     const double* left_out, const double* own_log, const double* their_log, const double* weighted,
                     int team, double* sims, double* floors);

// NumPy's quantile by its linear method of the n values x[0 .. n-1] (n >= 1, reordered in place):
// the values at floor(v) and the next of the sorted order, v = (n - 1) level, interpolated as
// NumPy's lerp does; NaN when one of them is NaN.
double linear_quantile(double* x, int64_t n, double level);

}  // namespace vorbeck
