// Cores of centroid recomputation and document normalisation, free of Python. The callers
// have validated indptr, indices and the cluster vector.
#pragma once
#include <cstdint>

#include "vorbeck/arrays.h"

namespace vorbeck {

// Accumulation of centroid recomputation for the clusters first .. last-1 (all when the range
// is 0 .. nclusters): documents in increasing order, entries in storage order, so every
// centroid element is the same sum whichever thread owns its cluster.
//   IN    indptr, indices, data, assignments (ndocs entries)
//   INOUT centroids (zeros on entry), sizes (zeros on entry)
inline void accumulate_centroids(const Strided<int32_t>& indptr, const Strided<int32_t>& indices,
                                 const Strided<double>& data, const int32_t* assignments, int64_t ndocs,
                                 const Matrix<double>& centroids, int32_t* sizes, int64_t first, int64_t last) {
    for (int64_t doc = 0; doc < ndocs; ++doc) {
        const int64_t cluster = assignments[doc];
        if (cluster < first || cluster >= last) continue;
        sizes[cluster] += 1;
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

// One row of normalisation: counts summed as doubles in storage order, then each count divided
// by the sum (IEEE: a zero sum gives NaN or signed infinity).
//   IN  indptr, counts    OUT new_data at the row's positions
inline void normalize_row(const Strided<int32_t>& indptr, const Strided<int64_t>& counts, double* new_data,
                          int64_t doc) {
    const int64_t begin = indptr[doc];
    const int64_t end = indptr[doc + 1];
    double size = 0.0;
    for (int64_t k = begin; k < end; ++k) size += static_cast<double>(counts[k]);
    for (int64_t k = begin; k < end; ++k) new_data[k] = static_cast<double>(counts[k]) / size;
}

}  // namespace vorbeck
