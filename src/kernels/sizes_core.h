// Core of cluster sizes, free of Python. Label values have been validated to lie in
// 0 .. nclusters - 1.
//
//   IN    labels[0 .. ndocs-1]    each document's cluster
//   INOUT sizes[0 .. nclusters-1] zeros on entry (or counts to add to), += documents per cluster
//
// Cost: one pass over the labels, serial (each count may be written by any document).
#pragma once
#include <cstdint>

namespace vorbeck {

inline void count_labels(const int32_t* labels, int64_t ndocs, int32_t* sizes) {
    // Wrapping arithmetic: a rebound np.zeros may hand back any counts to start from.
    for (int64_t doc = 0; doc < ndocs; ++doc) {
        sizes[labels[doc]] = static_cast<int32_t>(static_cast<uint32_t>(sizes[labels[doc]]) + 1u);
    }
}

}  // namespace vorbeck
