// Core of the bisection's splits, free of Python: every part of a batch split in two by the best
// of a few two-cluster runs, each part as a whole (its documents gathered on the terms they use,
// its trials seeded from its own seed, run and scored) with exactly the arithmetic of the
// one-part kernels beside it (gather_part, assign_trials, trial_means, log_ratios), so that a
// part's result does not depend on the batch it is split in nor on the thread that splits it.
// The caller has validated every row, offset, term and first document these loops read.
//
//   split_part     IN  sample                        the bisected documents (tf, f, p, log scale)
//                  IN  task.rows[0 .. nrows-1]       the part's documents, nrows >= 2
//                  IN  task.whole                    the rows are all of the sample in order (its
//                                                    values are then read where they are)
//                  IN  task.seed, task.firsts        the seed of its trials' draws; or, where
//                                                    firsts[0] >= 0, each trial's two first
//                                                    documents (2 ntrials ordinals of the part)
//                  OUT task.labels, task.above       ntrials x nrows: every trial's last labels
//                                                    and the gaps to its second centroid
//                  OUT task.right                    (ntrials + 1) x 2 width: the part's mean, then
//                                                    every trial's last second centroid, each with
//                                                    its log ratios to the background
//                  OUT task.colsums                  2 width: the sums of f, then of p, per term
//                  Cost: O(entries x ntrials) per iteration, at most max_iter iterations, after
//                  O(entries x (width / kTransposeTerms + 1)) for the part by terms and
//                  O(width log width) for the terms' ranks; the loops run through `loop`
//                  (serial, or the threads of one big part).
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kernels/fill_core.h"
#include "seeding/bisect_core.h"
#include "vorbeck/arrays.h"

namespace vorbeck {

// The Mersenne Twister as NumPy's legacy RandomState seeds it from an integer and draws from it,
// and the bounded draws of its shuffle: rng.choice(n, 2, replace=False) is the first two of a
// shuffled range.
class LegacyTwister {
public:
    explicit LegacyTwister(uint32_t seed) {
        key_[0] = seed;
        for (int i = 1; i < kN; ++i) key_[i] = 1812433253u * (key_[i - 1] ^ (key_[i - 1] >> 30)) + static_cast<uint32_t>(i);
        pos_ = kN;
    }
    uint32_t next32() {
        if (pos_ == kN) refill();
        uint32_t y = key_[pos_++];
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680u;
        y ^= (y << 15) & 0xefc60000u;
        y ^= y >> 18;
        return y;
    }
    uint64_t next64() {
        const uint64_t high = next32();
        return (high << 32) | next32();
    }
    // A uniform value of 0 .. most by masked rejection (NumPy's random_interval).
    uint64_t interval(uint64_t most) {
        if (most == 0) return 0;
        uint64_t mask = most;
        mask |= mask >> 1;
        mask |= mask >> 2;
        mask |= mask >> 4;
        mask |= mask >> 8;
        mask |= mask >> 16;
        mask |= mask >> 32;
        uint64_t value;
        if (most <= 0xffffffffu) {
            while ((value = (next32() & mask)) > most) {
            }
        } else {
            while ((value = (next64() & mask)) > most) {
            }
        }
        return value;
    }

private:
    static constexpr int kN = 624;
    static constexpr int kM = 397;
    void refill() {
        constexpr uint32_t upper = 0x80000000u, lower = 0x7fffffffu, matrix = 0x9908b0dfu;
        int i = 0;
        for (; i < kN - kM; ++i) {
            const uint32_t y = (key_[i] & upper) | (key_[i + 1] & lower);
            key_[i] = key_[i + kM] ^ (y >> 1) ^ ((y & 1u) ? matrix : 0u);
        }
        for (; i < kN - 1; ++i) {
            const uint32_t y = (key_[i] & upper) | (key_[i + 1] & lower);
            key_[i] = key_[i + (kM - kN)] ^ (y >> 1) ^ ((y & 1u) ? matrix : 0u);
        }
        const uint32_t y = (key_[kN - 1] & upper) | (key_[0] & lower);
        key_[kN - 1] = key_[kM - 1] ^ (y >> 1) ^ ((y & 1u) ? matrix : 0u);
        pos_ = 0;
    }
    uint32_t key_[kN];
    int pos_;
};

// The two documents of rng.choice(n, 2, replace=False), n >= 2: the first two of
// rng.permutation(n), whose shuffle swaps position i (from n - 1 down to 1) with one drawn from
// 0 .. i. `perm` holds n ordinals of working space.
inline void choose_two(LegacyTwister& rng, int64_t n, int64_t* perm, int64_t* first, int64_t* second) {
    for (int64_t i = 0; i < n; ++i) perm[i] = i;
    for (int64_t i = n - 1; i > 0; --i) {
        const int64_t j = static_cast<int64_t>(rng.interval(static_cast<uint64_t>(i)));
        std::swap(perm[i], perm[j]);
    }
    *first = perm[0];
    *second = perm[1];
}

struct SampleView {
    Strided<int32_t> indptr, indices;
    Strided<double> data;
    const double* f;
    const double* p;
    const double* log_scale;
};

struct PartTask {
    const int64_t* rows;
    int64_t nrows;
    int64_t width;       // the terms its rows use (counted by the caller)
    uint32_t seed;
    const int64_t* firsts;  // 2 ntrials, or -1 where the trials draw from the seed
    int32_t* labels;
    double* above;
    double* right;
    double* colsums;
    bool whole;  // the part is the whole sample, its rows in order: its values are read in place
};

// Working space of one part at a time, sized by the caller for the largest part it is given.
// `where` holds -1 for every term of the sample on entry and again on return.
struct PartScratch {
    int32_t* where;     // sample terms
    int32_t* used;      // width
    int32_t* order;     // width: the column (of the part's terms in increasing order) of each rank
    int64_t* perm;      // nrows
    int64_t* indptr;    // nrows + 1
    int32_t* indices;   // entries
    double* data;       // entries (of a part that is not whole)
    double* f;          // entries (of a part that is not whole)
    double* p;          // entries (of a part that is not whole)
    double* log_scale;  // width
    int64_t* cptr;      // width + 1: the part by terms (its entries of each term in document order)
    int64_t* cursor;    // width
    int32_t* cdoc;      // entries
    double* cval;       // entries
    double* means;      // width x 2 ntrials: per term, every trial's two centroids (row 2t + c of a trial)
    double* diffs;      // width x 2 ntrials
    int32_t* labels[3];  // ntrials x nrows each: the last three assignments
    int64_t* starts;    // granges + 1
    int64_t* mstarts;   // granges + 1
    int64_t* tstarts;   // transpose_ranges(width, tranges) + 1
    int64_t* active;    // ntrials
};

// Terms of one range of a transpose at most: each range is made by a scan of all the part's
// entries that writes only its own terms, so that the rows of those terms' cursors, sums and
// entries stay in cache (a single range over a wide part misses on nearly every entry).
constexpr int64_t kTransposeTerms = 32768;

// The most ranges a transpose of `width` terms is made in, for `tranges` threads.
inline int64_t transpose_ranges(int64_t width, int64_t tranges) {
    return tranges + width / kTransposeTerms + 1;
}

struct SplitSettings {
    int64_t ntrials;
    int64_t max_iter;
    double tol;
    int64_t granges;  // ranges the gaps of one part are split into (1 when serial)
    int64_t tranges;  // ranges of about equal entries its transpose is split into at least (1 when serial)
};

// Documents lo .. hi-1 of a part scored against its active trials (na of them: the differences
// of each trial's pair per term, as `diffs` holds them): label 1 where the gap is negative, the
// gap where it is not (NaN kept), else 0, each sum from zero in storage order. Count is the
// trials' count known at compile time (the sums then stay in registers), 0 to read na.
template <int64_t Count>
inline void gap_range(const PartScratch& w, const double* f, const double* p, int64_t na, int64_t n, int64_t lo,
                      int64_t hi, int32_t* labels, double* above) {
    const int64_t m = Count > 0 ? Count : na;
    double by_f[Count > 0 ? Count : kMaxTrials];
    double by_p[Count > 0 ? Count : kMaxTrials];
    for (int64_t doc = lo; doc < hi; ++doc) {
        for (int64_t a = 0; a < m; ++a) by_f[a] = by_p[a] = 0.0;
        const int64_t end = w.indptr[doc + 1];
        for (int64_t k = w.indptr[doc]; k < end; ++k) {
            if (k + kPrefetchAhead < end) {
                __builtin_prefetch(w.diffs + static_cast<int64_t>(w.indices[k + kPrefetchAhead]) * 2 * m);
            }
            const double fk = f[k];
            const double pk = p[k];
            const double* d = w.diffs + static_cast<int64_t>(w.indices[k]) * 2 * m;
            for (int64_t a = 0; a < m; ++a) {
                by_f[a] += fk * d[a];
                by_p[a] += pk * d[m + a];
            }
        }
        for (int64_t a = 0; a < m; ++a) {
            const int64_t t = w.active[a];
            const double gap = by_f[a] + by_p[a];
            labels[t * n + doc] = gap < 0.0 ? 1 : 0;
            above[t * n + doc] = (gap >= 0.0 || gap != gap) ? gap : 0.0;
        }
    }
}

// The loops of one part: over its terms, its document ranges and its mean rows, through `loop`.
template <class Loop>
void split_part(const SampleView& s, const PartTask& task, const SplitSettings& cfg, PartScratch& w,
                const Loop& loop) {
    const int64_t n = task.nrows, nt = cfg.ntrials, width = task.width;

    // The part's rows on the terms they use, each term renumbered by its rank: the terms of most
    // entries first (the lower term among equals), so that the rows of centroids and differences
    // that most entries read lie together. Only where a value is stored changes: every sum below
    // adds the same values in the same order as with the terms in increasing order, and the
    // results are written back in that order.
    int64_t nused = 0, entries = 0;
    for (int64_t i = 0; i < n; ++i) {
        const int64_t r = task.rows[i];
        for (int64_t k = s.indptr[r]; k < s.indptr[r + 1]; ++k) {
            const int32_t term = s.indices[k];
            if (w.where[term] < 0) {
                w.where[term] = 0;
                w.used[nused++] = term;
            }
        }
        entries += s.indptr[r + 1] - s.indptr[r];
    }
    std::sort(w.used, w.used + nused);
    int64_t* count = w.cursor;
    for (int64_t j = 0; j < width; ++j) {
        w.where[w.used[j]] = static_cast<int32_t>(j);
        count[j] = 0;
        w.order[j] = static_cast<int32_t>(j);
    }
    for (int64_t i = 0; i < n; ++i) {
        const int64_t r = task.rows[i];
        for (int64_t k = s.indptr[r]; k < s.indptr[r + 1]; ++k) ++count[w.where[s.indices[k]]];
    }
    std::sort(w.order, w.order + width, [&](int32_t a, int32_t b) { return count[a] != count[b] ? count[a] > count[b] : a < b; });
    w.cptr[0] = 0;
    for (int64_t rank = 0; rank < width; ++rank) {
        const int32_t j = w.order[rank];
        w.where[w.used[j]] = static_cast<int32_t>(rank);
        w.log_scale[rank] = s.log_scale[w.used[j]];
        w.cptr[rank + 1] = w.cptr[rank] + count[j];
    }
    w.indptr[0] = 0;
    for (int64_t i = 0; i < n; ++i) w.indptr[i + 1] = w.indptr[i] + (s.indptr[task.rows[i] + 1] - s.indptr[task.rows[i]]);
    // the values of a whole sample are read where they are (the same entries in the same order)
    const int64_t first = s.indptr[0];
    const double* data = task.whole ? &s.data[first] : w.data;
    const double* f = task.whole ? s.f + first : w.f;
    const double* p = task.whole ? s.p + first : w.p;
    loop(n,
         [&](int64_t i) {
             const int64_t r = task.rows[i];
             int64_t at = w.indptr[i];
             if (task.whole) {
                 for (int64_t k = s.indptr[r]; k < s.indptr[r + 1]; ++k, ++at) w.indices[at] = w.where[s.indices[k]];
                 return;
             }
             for (int64_t k = s.indptr[r]; k < s.indptr[r + 1]; ++k, ++at) {
                 w.indices[at] = w.where[s.indices[k]];
                 w.data[at] = s.data[k];
                 w.f[at] = s.f[k];
                 w.p[at] = s.p[k];
             }
         },
         (task.whole ? 1 : 4) * entries + n);
    for (int64_t j = 0; j < width; ++j) w.where[w.used[j]] = -1;

    // By terms (each term's entries in document order: a stable transpose, what the means read),
    // and the products' column sums and the sum of all (per term, entries in storage order):
    // each range of ranks made by one iteration from a scan of all entries, ranges of about
    // equal entries (at least tranges of them, for the threads of a big part) and at most
    // kTransposeTerms ranks. The sums are kept by rank in `diffs` and `means` (both written
    // anew before they are read as such).
    int64_t tranges = 0;
    {
        const int64_t share = std::max<int64_t>(1, (entries + cfg.tranges - 1) / cfg.tranges);
        w.tstarts[0] = 0;
        int64_t lo = 0;
        for (int64_t rank = 1; rank <= width; ++rank) {
            if (rank == width || rank - lo >= kTransposeTerms || w.cptr[rank] - w.cptr[lo] >= share) {
                w.tstarts[++tranges] = rank;
                lo = rank;
            }
        }
    }
    double* by_f = w.diffs;
    double* by_p = w.diffs + width;
    double* by_all = w.means;
    loop(tranges,
         [&](int64_t r) {
             const int64_t lo = w.tstarts[r], hi = w.tstarts[r + 1];
             for (int64_t j = lo; j < hi; ++j) {
                 w.cursor[j] = w.cptr[j];
                 by_f[j] = by_p[j] = by_all[j] = 0.0;
             }
             for (int64_t doc = 0; doc < n; ++doc) {
                 for (int64_t k = w.indptr[doc]; k < w.indptr[doc + 1]; ++k) {
                     const int64_t term = w.indices[k];
                     if (term < lo || term >= hi) continue;
                     const int64_t at = w.cursor[term]++;
                     w.cdoc[at] = static_cast<int32_t>(doc);
                     w.cval[at] = data[k];
                     by_f[term] += f[k];
                     by_p[term] += p[k];
                     by_all[term] += data[k];
                 }
             }
         },
         entries * tranges);
    double* cs = task.colsums;
    double* mean = task.right;
    const double count_all = static_cast<double>(n);
    for (int64_t rank = 0; rank < width; ++rank) {
        const int64_t j = w.order[rank];
        cs[j] = by_f[rank];
        cs[width + j] = by_p[rank];
        mean[j] = by_all[rank] / count_all;
        mean[width + j] = log_ratio(mean[j], w.log_scale[rank]);
    }

    // each trial's two first centroids: its two documents (the lower first) as dense rows
    LegacyTwister rng(task.seed);
    for (int64_t j = 0; j < 2 * nt * width; ++j) w.means[j] = 0.0;
    for (int64_t t = 0; t < nt; ++t) {
        int64_t a, b;
        if (task.firsts[0] >= 0) {
            a = task.firsts[2 * t];
            b = task.firsts[2 * t + 1];
        } else {
            choose_two(rng, n, w.perm, &a, &b);
        }
        const int64_t pick[2] = {std::min(a, b), std::max(a, b)};
        for (int c = 0; c < 2; ++c) {
            for (int64_t k = w.indptr[pick[c]]; k < w.indptr[pick[c] + 1]; ++k) {
                w.means[static_cast<int64_t>(w.indices[k]) * 2 * nt + 2 * t + c] = data[k];
            }
        }
    }

    // document ranges of about equal entries for the gaps
    const int64_t granges = std::min<int64_t>(n, cfg.granges);
    for (int64_t r = 0, doc = 0; r <= granges; ++r) {
        const int64_t target = entries * r / granges;
        while (doc < n && w.indptr[doc] < target) ++doc;
        w.starts[r] = r == granges ? n : doc;
    }
    // and ranges of ranks of about equal entries and terms for the means (the terms of most
    // entries come first: equal ranges of ranks would leave the first thread most of the work)
    const int64_t mranges = std::min<int64_t>(std::max<int64_t>(width, 1), cfg.granges);
    for (int64_t r = 0, rank = 0; r <= mranges; ++r) {
        const int64_t target = (entries + width) * r / mranges;
        while (rank < width && w.cptr[rank] + rank < target) ++rank;
        w.mstarts[r] = r == mranges ? width : rank;
    }

    int32_t* cur = w.labels[0];
    int32_t* prev = w.labels[1];
    int32_t* before = w.labels[2];
    int64_t nactive = nt;
    for (int64_t t = 0; t < nt; ++t) w.active[t] = t;

    // the active trials assigned to their centroids (`means`), labels into `out`, gaps into
    // task.above, then each one's empty cluster repaired
    const auto assign = [&](int32_t* out) {
        const int64_t na = nactive;
        loop(width,
             [&](int64_t term) {
                 double* row = w.diffs + term * 2 * na;
                 for (int64_t a = 0; a < na; ++a) {
                     const int64_t t = w.active[a];
                     const double first = w.means[term * 2 * nt + 2 * t];
                     const double second = w.means[term * 2 * nt + 2 * t + 1];
                     row[a] = first - second;
                     row[na + a] = log_ratio(first, w.log_scale[term]) - log_ratio(second, w.log_scale[term]);
                 }
             },
             64 * na * width);
        const auto gaps = [&](auto count) {
            loop(granges,
                 [&](int64_t r) {
                     gap_range<decltype(count)::value>(w, f, p, na, n, w.starts[r], w.starts[r + 1], out, task.above);
                 },
                 4 * na * entries + n);
        };
        switch (na) {
            case 0: break;
            case 1: gaps(std::integral_constant<int64_t, 1>()); break;
            case 2: gaps(std::integral_constant<int64_t, 2>()); break;
            case 3: gaps(std::integral_constant<int64_t, 3>()); break;
            case 4: gaps(std::integral_constant<int64_t, 4>()); break;
            case 5: gaps(std::integral_constant<int64_t, 5>()); break;
            default: gaps(std::integral_constant<int64_t, 0>()); break;
        }
        for (int64_t a = 0; a < na; ++a) {
            const int64_t t = w.active[a];
            int32_t sizes[2] = {0, 0};
            int32_t* own = out + t * n;
            for (int64_t doc = 0; doc < n; ++doc) ++sizes[own[doc]];
            fill_empty(own, task.above + t * n, sizes, n, 2);
        }
    };
    // the active trials' means from `from`: centroid 2t + c from trial t's cluster c, per term
    // its documents' entries added in document order, divided by the cluster's size (0 when
    // empty): the sums and division of trial_means, made a term at a time for all trials
    int64_t sizes[2 * kMaxTrials];
    const int32_t* own_labels[kMaxTrials];
    const auto means = [&](const int32_t* from) {
        const int64_t na = nactive;
        for (int64_t a = 0; a < na; ++a) {
            const int32_t* own = from + w.active[a] * n;
            own_labels[a] = own;
            int64_t ones = 0;
            for (int64_t doc = 0; doc < n; ++doc) ones += own[doc];
            sizes[2 * a] = n - ones;
            sizes[2 * a + 1] = ones;
        }
        loop(mranges,
             [&](int64_t r) {
                 for (int64_t term = w.mstarts[r]; term < w.mstarts[r + 1]; ++term) {
                     double sum[2 * kMaxTrials];
                     for (int64_t a = 0; a < 2 * na; ++a) sum[a] = 0.0;
                     for (int64_t k = w.cptr[term]; k < w.cptr[term + 1]; ++k) {
                         const int64_t doc = w.cdoc[k];
                         const double value = w.cval[k];
                         for (int64_t a = 0; a < na; ++a) sum[2 * a + own_labels[a][doc]] += value;
                     }
                     double* out = w.means + term * 2 * nt;
                     for (int64_t a = 0; a < 2 * na; ++a) {
                         const int64_t t = w.active[a / 2];
                         out[2 * t + a % 2] = sizes[a] == 0 ? 0.0 : sum[a] / static_cast<double>(sizes[a]);
                     }
                 }
             },
             na * (entries + 2 * n + 2 * width));
    };

    assign(cur);
    const double enough = cfg.tol * static_cast<double>(nt * n);
    for (int64_t it = 1; it <= cfg.max_iter; ++it) {
        means(cur);
        // the oldest labels make room for the new ones; a settled trial keeps its labels
        int32_t* next = before;
        before = prev;
        prev = cur;
        cur = next;
        for (int64_t t = 0, a = 0; t < nt; ++t) {
            if (a < nactive && w.active[a] == t) {
                ++a;
            } else {
                std::memcpy(cur + t * n, prev + t * n, static_cast<size_t>(n) * sizeof(int32_t));
            }
        }
        assign(cur);
        int64_t moved = 0;
        for (int64_t i = 0; i < nt * n; ++i) moved += cur[i] != prev[i];
        // a trial whose labels are those its means came from would get the same means and
        // labels again: it is settled
        int64_t still = 0;
        for (int64_t a = 0; a < nactive; ++a) {
            const int64_t t = w.active[a];
            if (std::memcmp(cur + t * n, prev + t * n, static_cast<size_t>(n) * sizeof(int32_t)) != 0) {
                w.active[still++] = t;
            }
        }
        nactive = still;
        const bool cycle =
            it >= 2 && moved > 0 && std::memcmp(cur, before, static_cast<size_t>(nt * n) * sizeof(int32_t)) == 0;
        if (static_cast<double>(moved) <= enough || cycle) break;
    }

    std::memcpy(task.labels, cur, static_cast<size_t>(nt * n) * sizeof(int32_t));
    for (int64_t t = 0; t < nt; ++t) {
        double* row = task.right + (1 + t) * 2 * width;
        for (int64_t rank = 0; rank < width; ++rank) {
            const int64_t j = w.order[rank];
            const double second = w.means[rank * 2 * nt + 2 * t + 1];
            row[j] = second;
            row[width + j] = log_ratio(second, w.log_scale[rank]);
        }
    }
}

}  // namespace vorbeck
