// What the module frame offers to the rest of the module: its namespace, looked up by name at
// each use, and the interpreter's assertion setting.
#pragma once
#include <Python.h>

#include "vorbeck/ref.h"

namespace vorbeck {

// The module object of this process (borrowed), or nullptr before it was executed.
PyObject* module_object();

// A module global looked up by name at this moment, then the builtins; NameError if neither
// has it.
Ref module_global(const char* name);

// Whether assert statements are active in this process (false under python -O).
bool assertions_enabled();

// The default of Qkld's b_smoothing, evaluated once while the module body runs.
double qkld_b_smoothing_default();

// Raises AssertionError without a message; returns false.
bool raise_assertion();

}  // namespace vorbeck
