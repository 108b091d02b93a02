// The one way a kernel runs a parallel loop: the interpreter lock is released around it, and
// OpenMP splits 0 .. n-1 into one contiguous block per thread (static schedule, no chunk).
#pragma once
#include <Python.h>
#include <cstdint>

#include "vorbeck/omp_for.h"

namespace vorbeck {

// Runs work() with the interpreter lock released and takes it back afterwards, also when
// work() has nothing to do.
template <class Work>
inline void without_lock(const Work& work) {
    Py_BEGIN_ALLOW_THREADS
    work();
    Py_END_ALLOW_THREADS
}

template <class Body>
inline void parallel_for(int64_t n, const Body& body) {
    without_lock([&] { omp_for(n, body); });
}

}  // namespace vorbeck
