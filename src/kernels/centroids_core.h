// Core of centroid recomputation, free of Python: the sum of each cluster's document rows, then
// the division by its size. The caller has validated indptr, indices and the cluster vector.
//
//   IN    indptr, indices, data   the CSR rows of ndocs documents
//   IN    assignments[0 .. ndocs-1]   each document's cluster, in 0 .. nclusters - 1
//   INOUT centroids               nclusters x nterms, C-contiguous: zeros on entry, means on exit
//   INOUT sizes[0 .. nclusters-1] zeros on entry, the clusters' sizes on exit
//
// Cost: accumulate_centroids reads every document's cluster and the entries of the documents in
// first .. last-1 once: O(ndocs + their entries); divide_centroid_row: nterms divisions.
#pragma once
#include <cstdint>

#include "vorbeck/arrays.h"

namespace vorbeck {

// Accumulation for the clusters first .. last-1 (all when the range is 0 .. nclusters):
// documents in increasing order, entries in storage order, so every centroid element is the same
// sum whichever thread owns its cluster.
inline void accumulate_centroids(const Strided<int32_t>& indptr, const Strided<int32_t>& indices,
                                 const Strided<double>& data, const int32_t* assignments, int64_t ndocs,
                                 const Matrix<double>& centroids, int32_t* sizes, int64_t first, int64_t last) {
    for (int64_t doc = 0; doc < ndocs; ++doc) {
        const int64_t cluster = assignments[doc];
        if (cluster < first || cluster >= last) continue;
        // Wrapping arithmetic: a rebound np.zeros may hand back any counts to start from.
        sizes[cluster] = static_cast<int32_t>(static_cast<uint32_t>(sizes[cluster]) + 1u);
        double* row = centroids.row(cluster);
        const int64_t end = indptr[doc + 1];
        for (int64_t k = indptr[doc]; k < end; ++k) row[indices[k]] += data[k];
    }
}

// Divides one centroid row by its cluster's size: a true division, so an empty cluster's row
// becomes 0.0 / 0.0 = NaN.
inline void divide_centroid_row(const Matrix<double>& centroids, const int32_t* sizes, int64_t cluster) {
    double* row = centroids.row(cluster);
    const double size = static_cast<double>(sizes[cluster]);
    for (int64_t term = 0; term < centroids.cols; ++term) row[term] = row[term] / size;
}

}  // namespace vorbeck
