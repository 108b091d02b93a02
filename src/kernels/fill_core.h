// Core of the empty-cluster repair, free of Python. Label values have been validated to lie in
// 0 .. nclusters - 1.
//
//   INOUT assignments[0 .. ndocs-1], similarities[0 .. ndocs-1]   ndocs >= 1; the moved documents
//                                 get their new cluster and +inf
//   INOUT sizes[0 .. nclusters-1] the true counts on entry, kept in step with every move
//
// Cost: one pass over the documents per empty cluster, O(nempty * ndocs), serial (each repair
// depends on the sizes the one before left).
#pragma once
#include <cstdint>

namespace vorbeck {

// Gives every cluster that is empty when its turn comes the least similar document among
// those whose cluster has at least two members (document 0 when none has), in place.
inline void fill_empty(int32_t* assignments, double* similarities, int32_t* sizes, int64_t ndocs,
                       int32_t nclusters) {
    for (int32_t cluster = 0; cluster < nclusters; ++cluster) {
        if (sizes[cluster] != 0) continue;
        int64_t least_similar_doc = 0;
        for (int64_t doc = 1; doc < ndocs; ++doc) {
            if ((sizes[assignments[least_similar_doc]] == 1 || similarities[doc] < similarities[least_similar_doc]) &&
                sizes[assignments[doc]] > 1) {
                least_similar_doc = doc;
            }
        }
        const int32_t original_assignment = assignments[least_similar_doc];
        sizes[cluster] = 1;
        // Wrapping arithmetic: a rebound size function may hand back any counts.
        sizes[original_assignment] = static_cast<int32_t>(static_cast<uint32_t>(sizes[original_assignment]) - 1u);
        assignments[least_similar_doc] = cluster;
        similarities[least_similar_doc] = __builtin_inf();
    }
}

}  // namespace vorbeck
