// Core of shard merging, free of Python: the greedy pass over shards from the largest to the
// smallest. The relabelling of the documents that follows is one table look-up each.
//
//   IN    sizes (indexed by old shard), ordered[0 .. nshards-1] (old shard numbers, largest first,
//         each a valid index of sizes and mapping)
//   INOUT mapping (all negative on entry; new number of every old shard on exit)
//   OUT   the number of new shards (returned)
//
// Cost: O(nshards^2) comparisons at worst (each sink scans the later shards once), serial: every
// step depends on the numbers the ones before gave.
#pragma once
#include <cstdint>

#include "vorbeck/arrays.h"

namespace vorbeck {

// Numbers the shards in the order `ordered`; each sink not yet numbered may take the first
// later unnumbered shard that keeps the pair within 1.1 x the target. Every test is an
// exclusion, so a NaN target excludes nothing.
inline int32_t merge_pass(const int32_t* sizes, const Strided<int64_t>& ordered, int32_t* mapping, int32_t nshards,
                          double avg_shard_size) {
    const double upper = 1.1 * avg_shard_size;
    const double lower = 0.9 * avg_shard_size;
    int32_t new_shard_num = 0;
    for (int64_t i = 0; i < nshards; ++i) {
        const int64_t sink = ordered[i];
        if (!(mapping[sink] < 0)) continue;
        mapping[sink] = new_shard_num;
        if (!(static_cast<double>(sizes[sink]) > upper)) {
            for (int64_t j = i + 1; j < nshards; ++j) {
                const int64_t source = ordered[j];
                // A 64-bit sum: two 32-bit sizes cannot overflow it.
                const int64_t pair = static_cast<int64_t>(sizes[sink]) + static_cast<int64_t>(sizes[source]);
                if (!(mapping[source] < 0) || static_cast<double>(sizes[source]) >= lower ||
                    static_cast<double>(pair) > upper) {
                    continue;
                }
                mapping[source] = new_shard_num;
                break;
            }
        }
        new_shard_num += 1;
    }
    return new_shard_num;
}

}  // namespace vorbeck
