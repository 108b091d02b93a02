// The batch split of the bisection (split.cpp), listed in the method table of tessaline._bisect.
#pragma once
#include <Python.h>

namespace vorbeck {

PyMethodDef split_parts_def();

}  // namespace vorbeck
