// The OpenMP loop shared by every kernel, free of Python so that cores can use it inside a
// region that has already released the interpreter lock.
#pragma once
#include <cstdint>

namespace vorbeck {

// Iterations 0 .. n-1, one contiguous block per thread (static schedule without chunk size).
// Starts no threads when there is nothing to do.
template <class Body>
inline void omp_for(int64_t n, const Body& body) {
    if (n <= 0) return;
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < n; ++i) body(i);
}

// The same iterations handed out in chunks of `chunk` to whichever thread is free: for loops
// whose iterations cost very different amounts, or where a thread may be held up (a busy core).
// Only for loops whose iterations write disjoint outputs, so that the results do not depend on
// which thread runs what.
template <class Body>
inline void omp_for_balanced(int64_t n, int64_t chunk, const Body& body) {
    if (n <= 0) return;
#pragma omp parallel for schedule(dynamic, chunk)
    for (int64_t i = 0; i < n; ++i) body(i);
}

}  // namespace vorbeck
