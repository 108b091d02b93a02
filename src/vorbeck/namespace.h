// The namespace of the module being run, looked up by name at each use, and the interpreter's
// assertion setting. Each extension module of the package binds its own while it is executed.
#pragma once
#include <Python.h>

#include "vorbeck/ref.h"

namespace vorbeck {

// Makes `module` the namespace module_global reads (a strong reference; nullptr forgets it).
void bind_namespace(PyObject* module);

// A global of the bound namespace looked up by name at this moment, then the builtins;
// NameError if neither has it.
Ref module_global(const char* name);

// Reads whether assert statements are active in this process (false under python -O).
bool read_assertion_setting();
// Turns the assertion checks off, for a module that makes none.
void disable_assertions();
bool assertions_enabled();

// Raises AssertionError without a message; returns false.
bool raise_assertion();

}  // namespace vorbeck
