// Release and return of the interpreter lock around the parallel loops of parallel.h, and the
// size of their teams.
#include "vorbeck/parallel.h"

#include <Python.h>
#include <omp.h>

namespace vorbeck {

LockReleased::LockReleased() : thread_state_(PyEval_SaveThread()) {}

LockReleased::~LockReleased() { PyEval_RestoreThread(static_cast<PyThreadState*>(thread_state_)); }

int team_size(int64_t work) {
    const int64_t most = omp_get_max_threads();
    const int64_t wanted = work / kWorkPerThread + 1;
    return static_cast<int>(wanted < most ? wanted : (most > 1 ? most : 1));
}

}  // namespace vorbeck
