// Plain array views handed to the numeric cores: a 1-D strided view and a C-contiguous matrix,
// neither owning memory nor knowing about Python. Elements are read without bounds checks.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vorbeck {

template <class T>
struct Strided {
    char* base = nullptr;
    int64_t step = 0;  // in bytes, may be negative
    int64_t size = 0;
    T& operator[](int64_t i) const { return *reinterpret_cast<T*>(base + i * step); }
};

// A C-contiguous matrix: rows * cols elements, row r at ptr + r * row_step.
template <class T>
struct Matrix {
    T* ptr = nullptr;
    int64_t rows = 0;
    int64_t cols = 0;
    int64_t row_step = 0;  // in elements
    T* row(int64_t r) const { return ptr + r * row_step; }
};

}  // namespace vorbeck
