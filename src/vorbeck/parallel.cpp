// Release and return of the interpreter lock around the parallel loops of parallel.h.
#include "vorbeck/parallel.h"

#include <Python.h>

namespace vorbeck {

LockReleased::LockReleased() : thread_state_(PyEval_SaveThread()) {}

LockReleased::~LockReleased() { PyEval_RestoreThread(static_cast<PyThreadState*>(thread_state_)); }

}  // namespace vorbeck
