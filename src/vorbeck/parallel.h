// The parallel loops of the module, free of Python so that cores can run them inside a region
// that has already released the interpreter lock. Every loop below writes only the outputs of
// its own iteration (no locks, atomics or reductions), so which thread runs an iteration never
// changes a result: results are bit-identical for any thread count. The variants, and why each
// exists:
//
//   parallel_for(n, body)   the one helper of the design: releases the lock, runs 0 .. n-1 with
//                           schedule(static) (one contiguous block per thread, no thread started
//                           for n <= 0), takes the lock back. For a binding whose work is one loop.
//   without_lock(work)      releases the lock around several steps, for bindings that run more
//     + omp_for(n, body)    than one loop (or a loop and a serial step) in one release, rather
//                           than taking the lock back between them; omp_for is parallel_for's
//                           static loop without the release.
//   omp_for_balanced(n, chunk, body)
//                           schedule(dynamic, chunk), only for the fast assignment's documents:
//                           their lengths differ widely and a thread may be held up on a busy
//                           machine, so static blocks would leave threads idle.
//   omp_for_workers(n, team, body)
//                           schedule(dynamic, 1) with the worker's number (0 .. team-1) handed to
//                           the body, only for the bisection's parts: each part is split whole by
//                           one thread in that worker's scratch (allocated for `team` workers
//                           before the lock is released), and parts differ widely in size.
//   a `work` argument       sizes the team by the work of the whole loop (team_size): a call too
//                           small to pay for a thread's start and its wait at the closing barrier
//                           gets fewer threads, down to one, which then runs the loop without
//                           entering a parallel region. Without it, a loop of n iterations starts
//                           at most n threads.
//   omp_for with the lock held
//                           the index validation: an O(nnz) scan that must raise a Python
//                           exception for the first bad position before any kernel loop runs.
//
// Serial cores (the greedy merge pass, the empty-cluster repair, the size count) run under the
// lock: each step depends on the one before, so threads would not help them.
#pragma once
#include <omp.h>

#include <cstdint>

namespace vorbeck {

// Releases the interpreter lock for its lifetime (parallel.cpp: the one place that touches it).
class LockReleased {
public:
    LockReleased();
    ~LockReleased();
    LockReleased(const LockReleased&) = delete;
    LockReleased& operator=(const LockReleased&) = delete;

private:
    void* thread_state_;
};

// Runs work() with the interpreter lock released and takes it back afterwards, also when
// work() has nothing to do.
template <class Work>
inline void without_lock(const Work& work) {
    LockReleased released;
    work();
}

// Work, in units of about a nanosecond of one thread (a stored entry normalised or checked; an
// assigned entry counts some 32, plus 2 per line of 8 clusters), that each thread of a team
// must have before a further one is started: about a millisecond. Measured with bench/run.py's
// small calls: starting and joining a team costs 5-30 microseconds on an idle machine, but
// milliseconds on a busy one, where a woken thread may wait for a core while the others wait for
// it at the closing barrier.
constexpr int64_t kWorkPerThread = int64_t(1) << 20;

// The threads for a loop of `work` units: ceil(work / kWorkPerThread), at least 1, at most
// OpenMP's default team (OMP_NUM_THREADS, threadpoolctl).
int team_size(int64_t work);

// The threads for n iterations of `work` units in all (work < 0: unknown, a thread per
// iteration at most).
inline int team_for(int64_t n, int64_t work) {
    const int team = work < 0 ? team_size(INT64_MAX) : team_size(work);
    return n < team ? static_cast<int>(n) : team;
}

template <class Body>
inline void omp_for(int64_t n, const Body& body, int64_t work = -1) {
    if (n <= 0) return;
    const int team = team_for(n, work);
    if (team <= 1) {
        for (int64_t i = 0; i < n; ++i) body(i);
        return;
    }
#pragma omp parallel for schedule(static) num_threads(team)
    for (int64_t i = 0; i < n; ++i) body(i);
}

template <class Body>
inline void omp_for_balanced(int64_t n, int64_t chunk, const Body& body, int64_t work = -1) {
    if (n <= 0) return;
    const int64_t nchunks = (n + chunk - 1) / chunk;
    const int team = team_for(nchunks, work);
    if (team <= 1) {
        for (int64_t i = 0; i < n; ++i) body(i);
        return;
    }
#pragma omp parallel for schedule(dynamic, chunk) num_threads(team)
    for (int64_t i = 0; i < n; ++i) body(i);
}

template <class Body>
inline void omp_for_workers(int64_t n, int team, const Body& body) {
    if (n <= 0) return;
    if (team <= 1 || n == 1) {
        for (int64_t i = 0; i < n; ++i) body(i, 0);
        return;
    }
#pragma omp parallel num_threads(team)
    {
        const int worker = omp_get_thread_num();
#pragma omp for schedule(dynamic, 1)
        for (int64_t i = 0; i < n; ++i) body(i, worker);
    }
}

template <class Body>
inline void parallel_for(int64_t n, const Body& body, int64_t work = -1) {
    without_lock([&] { omp_for(n, body, work); });
}

}  // namespace vorbeck
