// Running per-cluster sums kept sparse: the rows of one CSR block added into a k-row CSR matrix of
// sums (sorted, distinct columns per row), giving the next one. Each sum is the one a dense running
// row would hold (add_block_sums): the previous value, then the block's documents in increasing
// order, entries in storage order; a column new to a cluster starts from 0.0. So a collection fed
// block by block in row order leaves the same sums as the dense rows, without k dense rows.
//
// Inputs: the block (rows, terms, weights; `labels` its rows' clusters, -1 for none; `scale` each
// row's factor for the second sums, or null), the previous sums (`indptr` k + 1 offsets,
// `indices`, `sums`, `raw` or null). Work per cluster: its previous entries, its documents'
// entries, and a sort of its new columns. Scratch per range of clusters: a stamp and two
// accumulators per term, and a list of new columns (all sized nterms).
#pragma once
#include <algorithm>
#include <cstdint>

#include "vorbeck/arrays.h"

namespace vorbeck {

struct SparseSumsIn {
    Strided<int32_t> rows, terms;
    Strided<double> weights;
    const int32_t* labels = nullptr;
    const double* scale = nullptr;  // null: no second sums
    int64_t ndocs = 0;
    const int64_t* indptr = nullptr;  // k + 1
    const int32_t* indices = nullptr;
    const double* sums = nullptr;
    const double* raw = nullptr;
    int64_t k = 0;
    // The block's rows of each cluster, in increasing order: by_cluster[starts[c] .. starts[c + 1]).
    const int64_t* starts = nullptr;
    const int64_t* by_cluster = nullptr;
};

// Scratch of one range of clusters; stamp[] starts at -1 everywhere (stamps are below 2k).
struct SparseScratch {
    int32_t* stamp;
    double* acc;
    double* acc_raw;
    int32_t* fresh;
};

// The rows of the block grouped by cluster (a counting sort that keeps their order). `starts`
// has k + 1 entries, `by_cluster` ndocs.
inline void group_rows(const int32_t* labels, int64_t ndocs, int64_t k, int64_t* starts, int64_t* by_cluster) {
    std::fill(starts, starts + k + 1, int64_t(0));
    for (int64_t d = 0; d < ndocs; ++d) {
        if (labels[d] >= 0) ++starts[labels[d] + 1];
    }
    for (int64_t c = 0; c < k; ++c) starts[c + 1] += starts[c];
    // fill positions advance from each cluster's start; starts is shifted back afterwards
    for (int64_t d = 0; d < ndocs; ++d) {
        if (labels[d] >= 0) by_cluster[starts[labels[d]]++] = d;
    }
    for (int64_t c = k; c > 0; --c) starts[c] = starts[c - 1];
    starts[0] = 0;
}

// Columns of cluster c after the block: its previous ones and those its documents add.
inline int64_t merged_length(const SparseSumsIn& in, int32_t c, const SparseScratch& s) {
    int64_t n = in.indptr[c + 1] - in.indptr[c];
    for (int64_t p = in.indptr[c]; p < in.indptr[c + 1]; ++p) s.stamp[in.indices[p]] = c;
    for (int64_t q = in.starts[c]; q < in.starts[c + 1]; ++q) {
        const int64_t d = in.by_cluster[q];
        for (int64_t e = in.rows[d]; e < in.rows[d + 1]; ++e) {
            const int32_t t = in.terms[e];
            if (s.stamp[t] != c) {
                s.stamp[t] = c;
                ++n;
            }
        }
    }
    return n;
}

// Writes cluster c's merged row at out_* + at, if it has exactly `room` columns (the length
// merged_length gave); returns false, writing nothing, if not. The stamps must differ from those
// merged_length left: the caller passes `mark` = c + k.
inline bool merge_row(const SparseSumsIn& in, int64_t c, int32_t mark, const SparseScratch& s, int32_t* out_indices,
                      double* out_sums, double* out_raw, int64_t at, int64_t room) {
    const int64_t a = in.indptr[c], z = in.indptr[c + 1];
    const bool raw = in.scale != nullptr;
    for (int64_t p = a; p < z; ++p) {
        const int32_t t = in.indices[p];
        s.stamp[t] = mark;
        s.acc[t] = in.sums[p];
        if (raw) s.acc_raw[t] = in.raw[p];
    }
    int64_t nfresh = 0;
    for (int64_t q = in.starts[c]; q < in.starts[c + 1]; ++q) {
        const int64_t d = in.by_cluster[q];
        const double factor = raw ? in.scale[d] : 0.0;
        for (int64_t e = in.rows[d]; e < in.rows[d + 1]; ++e) {
            const int32_t t = in.terms[e];
            const double w = in.weights[e];
            if (s.stamp[t] != mark) {
                s.stamp[t] = mark;
                s.acc[t] = 0.0;
                if (raw) s.acc_raw[t] = 0.0;
                s.fresh[nfresh++] = t;
            }
            s.acc[t] += w;
            if (raw) s.acc_raw[t] += w * factor;
        }
    }
    if ((z - a) + nfresh != room) return false;
    std::sort(s.fresh, s.fresh + nfresh);
    // the previous columns and the new ones, merged in increasing order
    int64_t p = a, f = 0, o = at;
    while (p < z || f < nfresh) {
        const int32_t t = (f >= nfresh || (p < z && in.indices[p] < s.fresh[f])) ? in.indices[p++] : s.fresh[f++];
        out_indices[o] = t;
        out_sums[o] = s.acc[t];
        if (raw) out_raw[o] = s.acc_raw[t];
        ++o;
    }
    return true;
}

}  // namespace vorbeck
