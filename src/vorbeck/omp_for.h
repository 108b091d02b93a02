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

}  // namespace vorbeck
