// The shards' floors, the functions tessaline._assign adds to its own (floors.cpp).
#pragma once
#include <Python.h>

namespace vorbeck {

// floor_terms and floor_quantiles, ended by an entry of nulls.
extern PyMethodDef floor_methods[];

}  // namespace vorbeck
