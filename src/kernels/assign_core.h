// Core of document assignment, free of Python: inputs are plain views, the metric is reached
// through its native per-term operation. One call of the direct loop handles one document; the
// fast core of the native scores (assign_fast.h) gives the same doubles.
//
//   IN   indptr, indices, data   the CSR rows (validated: rows lie inside the entry arrays,
//                                 every term inside the centroid columns and the background)
//   IN   centroids               nclusters x nterms, C-contiguous
//   IN   background              at least nterms probabilities
//   IN   score, metric           the metric's native compute and the object it reads
//   OUT  assignments[doc]        best cluster, -1 when no cluster's total beats -inf
//   INOUT similarities[doc]      starts at -inf, ends at the best total
//
// Cost: nclusters * (entries of the row) score calls; assign_trivial: O(1) per document.
#pragma once
#include <cmath>
#include <cstdint>

#include "metrics/score.h"
#include "vorbeck/arrays.h"

namespace vorbeck {

struct AssignInputs {
    Strided<int32_t> indptr;
    Strided<int32_t> indices;
    Strided<double> data;
    Matrix<double> centroids;
    const double* background;
    TermScoreFn score;
    const void* metric;
};

// The direct loop over the clusters c0 .. c1 - 1: one score call per stored entry and cluster,
// each total summed from 0.0 in storage order; a strictly greater total replaces the running
// best, so ties go to the lower index and NaN totals never win.
inline void assign_clusters_direct(const AssignInputs& in, int64_t c0, int64_t c1, int64_t doc, int32_t* assignments,
                                   double* similarities) {
    const int64_t begin = in.indptr[doc];
    const int64_t end = in.indptr[doc + 1];
    for (int64_t c = c0; c < c1; ++c) {
        const double* p_c = in.centroids.row(c);
        double sim = 0.0;
        for (int64_t k = begin; k < end; ++k) {
            const int64_t term = in.indices[k];
            sim = sim + in.score(in.metric, term, in.data[k], p_c[term], in.background[term]);
        }
        if (sim > similarities[doc]) {
            assignments[doc] = static_cast<int32_t>(c);
            similarities[doc] = sim;
        }
    }
}

// One document against every cluster; -1 stays when no total beats -inf.
inline void assign_document_direct(const AssignInputs& in, int64_t doc, int32_t* assignments,
                                   double* similarities) {
    assignments[doc] = -1;
    assign_clusters_direct(in, 0, in.centroids.rows, doc, assignments, similarities);
}

// A metric whose every term scores 0.0 (Metric and its Python subclasses): every total is 0.0,
// so the first cluster wins with 0.0; without clusters no document is claimed.
inline void assign_trivial(int64_t nclusters, int64_t doc, int32_t* assignments, double* similarities) {
    assignments[doc] = nclusters > 0 ? 0 : -1;
    similarities[doc] = nclusters > 0 ? 0.0 : -HUGE_VAL;
}

}  // namespace vorbeck
