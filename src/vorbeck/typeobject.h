// Definition of a static type object whose slots are filled in when the type is readied.
#pragma once
#include <Python.h>

// Only the header is initialised here; the remaining slots start as zero.
#define VORBECK_STATIC_TYPE(name)                                                    \
    _Pragma("GCC diagnostic push")                                                   \
    _Pragma("GCC diagnostic ignored \"-Wmissing-field-initializers\"")               \
    PyTypeObject name = {PyVarObject_HEAD_INIT(nullptr, 0)};                         \
    _Pragma("GCC diagnostic pop")
