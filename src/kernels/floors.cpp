// The shards' floors (floors.h): the left-out probabilities of the sampled documents' terms, then
// their similarities and each shard's quantile, a shard whole on one worker.
#include "kernels/floors.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "vorbeck/parallel.h"

namespace vorbeck {
namespace {

// numpy.nan_to_num: NaN as 0, infinities as the largest finite doubles.
inline double finite(double x) {
    // NaN is the one value unequal to itself, so this test depends on IEEE comparisons and would
    // stop working under compiler options that assume there are no NaNs.
    if (x != x) return 0.0;
    if (x == std::numeric_limits<double>::infinity()) return DBL_MAX;
    if (x == -std::numeric_limits<double>::infinity()) return -DBL_MAX;
    return x;
}

// With one document with terms, the divisor with_terms - 1 would be 0, and an empty range has
// nothing to score. Both passes use this same test, so a shard given neutral entries in the first
// gets -inf in the second.
inline bool skipped(const FloorShards& shards, int64_t s) {
    return shards.with_terms[s] < 2 || shards.bounds[s] == shards.bounds[s + 1];
}

}  // namespace

// A running sum of row lengths in placed order: rows of 3, 0 and 2 entries give offsets 0, 3, 3,
// 5. Equal neighbours mark a row without terms, which floor_quantiles relies on.
void placed_offsets(const FloorRows& docs, const int64_t* place, int64_t npos, int64_t* offsets) {
    int64_t at = 0;
    for (int64_t i = 0; i < npos; ++i) {
        offsets[i] = at;
        at += docs.indptr[place[i] + 1] - docs.indptr[place[i]];
    }
    offsets[npos] = at;
}

void floor_terms(const FloorRows& docs, const FloorShards& shards, const FloorRows& sums, const FloorScore& score,
                 int64_t nterms, int team, double* rows, double* left_out, double* own, double* theirs,
                 double* weighted) {
    const double mu = score.mu_smoothing, l = score.l_smoothing, b = score.b_smoothing;
    const double rest = 1.0 - mu;
    omp_for_workers(shards.nshards, team, [&](int64_t s, int worker) {
        const int64_t first = shards.bounds[s], last = shards.bounds[s + 1];
        if (skipped(shards, s)) {
            // A skipped shard's entries are still written, because the caller takes logarithms of
            // the whole arrays: log(1.0) is 0.0, while leftover memory could hold anything.
            for (int64_t o = shards.offsets[first]; o < shards.offsets[last]; ++o) {
                left_out[o] = weighted[o] = 0.0;
                own[o] = theirs[o] = 1.0;
            }
            return;
        }
        // The shard's sums looked up in a dense row: a later duplicate of a term wins, as in a
        // NumPy scatter.
        double* row = rows + static_cast<int64_t>(worker) * nterms;
        const int64_t e0 = sums.indptr[s], e1 = sums.indptr[s + 1];
        for (int64_t e = e0; e < e1; ++e) row[sums.indices[e]] = sums.data[e];
        // At least 1 here, since skipped() has turned away shards with fewer than 2.
        const double others = static_cast<double>(shards.with_terms[s] - 1);
        for (int64_t i = first; i < last; ++i) {
            const int64_t d = shards.place[i];
            int64_t o = shards.offsets[i];
            // e walks the row where docs stores it and o walks its place in the entry arrays; the
            // two differ once rows are reordered, so they advance together.
            for (int64_t e = docs.indptr[d]; e < docs.indptr[d + 1]; ++e, ++o) {
                const int32_t t = docs.indices[e];
                const double tf = docs.data[e];
                // The document's own share is taken out of the sum: a sum of 0.5, a tf of 0.2 and
                // with_terms of 4 give 0.3 / 3 = 0.1. Rounding can push the difference below zero,
                // hence the clamp on the next line.
                const double diff = row[t] - tf;
                const double pc = (diff > 0.0 ? diff : 0.0) / others;
                left_out[o] = pc;
                if (pc > 0.0) {
                    const double pb = score.background[t];
                    // With pb 0.01, mu 0.1, l 0.1, tf 0.2 and pc 0.1, pd is 0.001 + 0.18 = 0.181,
                    // own is 0.181 / 0.001 = 181 and theirs is 0.1 / 0.001 = 100.
                    const double pd = pb * mu + tf * rest;
                    own[o] = pd / (pb * l);
                    theirs[o] = pc / (l * pb);
                    weighted[o] = finite(score.weights != nullptr ? pd * (score.weights[t] + b) : pd);
                } else {
                    own[o] = theirs[o] = 1.0;
                    weighted[o] = 0.0;
                }
            }
        }
        // Zeroing just the touched terms restores the row for the worker's next shard at a cost
        // that follows the shard's entries, not nterms. Without it, this shard's sums would leak
        // into the next one.
        for (int64_t e = e0; e < e1; ++e) row[sums.indices[e]] = 0.0;
    });
}

void floor_quantiles(const FloorRows& docs, const FloorShards& shards, const FloorScore& score, double level,
                     const double* left_out, const double* own_log, const double* their_log, const double* weighted,
                     int team, double* sims, double* floors) {
    const double b = score.b_smoothing;
    omp_for_workers(shards.nshards, team, [&](int64_t s, int) {
        if (skipped(shards, s)) {
            floors[s] = -std::numeric_limits<double>::infinity();
            return;
        }
        const int64_t first = shards.bounds[s], last = shards.bounds[s + 1];
        // Shards cover disjoint ranges of placed rows, so slicing sims at first gives this shard
        // scratch that no other worker writes.
        double* x = sims + first;
        int64_t m = 0;
        for (int64_t i = first; i < last; ++i) {
            const int64_t o0 = shards.offsets[i], o1 = shards.offsets[i + 1];
            if (o0 == o1) continue;  // a document without terms has no similarity
            const int64_t e0 = docs.indptr[shards.place[i]];
            double sim = 0.0;  // the terms p_c = 0 would add are 0.0, which leaves any sum as it is
            for (int64_t o = o0; o < o1; ++o) {
                const double pc = left_out[o];
                if (!(pc > 0.0)) continue;
                double f = own_log[o];
                // The entry arrays hold no term numbers, so o is mapped back to the row's position
                // in docs: the entry at o0 + 2 is the one at e0 + 2.
                if (score.weights != nullptr) f *= score.weights[docs.indices[e0 + (o - o0)]] + b;
                sim += pc * finite(f) + weighted[o] * their_log[o];
            }
            x[m++] = sim;
        }
        // linear_quantile needs at least one value, so a shard whose placed rows are all empty is
        // answered here.
        floors[s] = m ? linear_quantile(x, m, level) : -std::numeric_limits<double>::infinity();
    });
}

double linear_quantile(double* x, int64_t n, double level) {
    // NaN has to be caught before the selection, because it breaks the strict ordering that
    // std::nth_element requires.
    for (int64_t i = 0; i < n; ++i) {
        if (x[i] != x[i]) return x[i];
    }
    // Five values at level 0.3 give v = 1.2: lo is 1, hi is 2 and gamma is 0.2, a fifth of the way
    // from the second smallest to the third.
    const double v = static_cast<double>(n - 1) * level;
    int64_t lo, hi;
    double below;  // the index NumPy takes the weight from: -1 past the last value
    if (v >= static_cast<double>(n - 1)) {
        lo = hi = n - 1;
        below = -1.0;
    } else if (v < 0.0) {
        lo = hi = 0;
        below = 0.0;
    } else {
        below = std::floor(v);
        lo = static_cast<int64_t>(below);
        hi = lo + 1;
    }
    // After the selection nothing behind position lo is smaller than x[lo], so the minimum of that
    // tail is the next value in sorted order and no full sort is needed.
    std::nth_element(x, x + lo, x + n);
    const double a = x[lo];
    const double z = hi == lo ? a : *std::min_element(x + lo + 1, x + n);
    const double gamma = v - below;
    const double diff = z - a;
    // Interpolates from the nearer end: a = 2, z = 6 and gamma = 0.75 give 6 - 4 * 0.25 = 5.
    return gamma >= 0.5 ? z - diff * (1.0 - gamma) : a + diff * gamma;
}

}  // namespace vorbeck
