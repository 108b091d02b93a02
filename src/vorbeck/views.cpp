// Buffer acquisition for the typed views: the request flags, then the checks in their fixed
// order (dimensions, element type from the item format, item size, layout, alignment).
#include "vorbeck/views.h"

#include <cstring>

namespace vorbeck {
namespace {

struct ElemInfo {
    char kind;  // 'i' signed, 'u' unsigned, 'f' floating
    Py_ssize_t size;
    const char* name;
};

ElemInfo info_of(Elem e) {
    switch (e) {
        case Elem::Float64: return {'f', 8, "double"};
        case Elem::Int32: return {'i', 4, "int"};
        case Elem::Int64: return {'i', 8, "long"};
    }
    return {'?', 0, "?"};
}

// What one type character of a struct-module format stands for. Standard sizes apply after
// '=', '<', '>' and '!', native ones otherwise.
struct FormatChar {
    char kind;  // as ElemInfo, or 0 for anything that is not a plain number
    Py_ssize_t size;
    const char* described;
};

FormatChar describe(char c, bool standard) {
    switch (c) {
        case 'c': return {0, 1, "'char'"};
        case 'b': return {'i', 1, "'signed char'"};
        case 'B': return {'u', 1, "'unsigned char'"};
        case '?': return {0, 1, "'bool'"};
        case 'h': return {'i', 2, "'short'"};
        case 'H': return {'u', 2, "'unsigned short'"};
        case 'i': return {'i', 4, "'int'"};
        case 'I': return {'u', 4, "'unsigned int'"};
        case 'l': return {'i', standard ? 4 : static_cast<Py_ssize_t>(sizeof(long)), "'long'"};
        case 'L': return {'u', standard ? 4 : static_cast<Py_ssize_t>(sizeof(unsigned long)), "'unsigned long'"};
        case 'q': return {'i', 8, "'long long'"};
        case 'Q': return {'u', 8, "'unsigned long long'"};
        case 'n': return {'i', static_cast<Py_ssize_t>(sizeof(Py_ssize_t)), "'Py_ssize_t'"};
        case 'N': return {'u', static_cast<Py_ssize_t>(sizeof(size_t)), "'size_t'"};
        case 'e': return {'f', 2, "'half'"};
        case 'f': return {'f', 4, "'float'"};
        case 'd': return {'f', 8, "'double'"};
        case 'g': return {'f', static_cast<Py_ssize_t>(sizeof(long double)), "'long double'"};
        case 'Z': return {0, 0, "a complex number"};
        case 'T': return {0, 0, "a struct"};
        case 'O': return {0, 0, "Python object"};
        case 'P': return {0, 0, "a pointer"};
        case 's':
        case 'p': return {0, 0, "a string"};
        case 'x': return {0, 0, "padding"};
        default: return {0, 0, "an unparseable format string"};
    }
}

bool native_little_endian() {
    const uint16_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

bool dtype_mismatch(const ElemInfo& want, const char* got) {
    PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "'", want.name, "'", got);
    return false;
}

bool check_format(const Py_buffer& v, const ElemInfo& want) {
    const char* fmt = v.format != nullptr ? v.format : "B";
    bool standard = false;
    switch (*fmt) {
        case '@': ++fmt; break;
        case '=': standard = true; ++fmt; break;
        case '<':
        case '>':
        case '!': {
            const bool little = (*fmt == '<');
            if (little != native_little_endian()) {
                PyErr_Format(PyExc_ValueError,
                             "Buffer has non-native byte order (format '%.50s'); only native byte order is supported",
                             v.format);
                return false;
            }
            standard = true;
            ++fmt;
            break;
        }
        default: break;
    }
    if (*fmt >= '0' && *fmt <= '9') {
        // A repeat count makes every item an array of numbers.
        const char* p = fmt;
        while (*p >= '0' && *p <= '9') ++p;
        if (!(p - fmt == 1 && *fmt == '1')) return dtype_mismatch(want, "an array of numbers");
        fmt = p;
    }
    const FormatChar got = describe(*fmt, standard);
    if (got.kind == 0 || fmt[1] != '\0') {
        return dtype_mismatch(want, got.kind == 0 ? got.described : "a struct");
    }
    if (got.kind != want.kind || got.size != want.size) return dtype_mismatch(want, got.described);
    return true;
}

bool check_layout(const Py_buffer& v, Layout layout) {
    Py_ssize_t items = 1;
    for (int d = 0; d < v.ndim; ++d) items *= v.shape[d];
    if (items == 0) return true;
    if (v.suboffsets != nullptr) {
        for (int d = 0; d < v.ndim; ++d) {
            if (v.suboffsets[d] >= 0) {
                PyErr_Format(PyExc_ValueError, "Buffer not compatible with direct access in dimension %d.", d);
                return false;
            }
        }
    }
    if (layout == Layout::Contig && v.strides != nullptr) {
        Py_ssize_t expected = v.itemsize;
        for (int d = v.ndim - 1; d >= 0; --d) {
            if (v.shape[d] > 1 && v.strides[d] != expected) {
                PyErr_SetString(PyExc_ValueError, "Buffer not C contiguous.");
                return false;
            }
            expected *= v.shape[d];
        }
    }
    return true;
}

// Items the kernels read and write as their type: each must start at a multiple of its size.
// Memory unpickled from a byte stream (as process pools and clusters hand arrays over) may
// start anywhere, and a load of a misaligned double is undefined (a vector load of one faults).
bool check_alignment(const Py_buffer& v) {
    for (int d = 0; d < v.ndim; ++d) {
        if (v.shape[d] == 0) return true;  // no item is read
    }
    bool aligned = reinterpret_cast<uintptr_t>(v.buf) % static_cast<uintptr_t>(v.itemsize) == 0;
    if (v.strides != nullptr) {
        for (int d = 0; d < v.ndim; ++d) aligned &= v.shape[d] <= 1 || v.strides[d] % v.itemsize == 0;
    }
    if (!aligned) {
        PyErr_Format(PyExc_ValueError,
                     "Buffer not aligned: its items must lie at multiples of %zd bytes (copy the array)", v.itemsize);
    }
    return aligned;
}

}  // namespace

void release_buffer(HeldBuffer* b) {
    if (b->held) {
        b->held = 0;
        PyBuffer_Release(&b->view);
    }
}

Extent extent_of(const HeldBuffer& b, const char* name) {
    Extent e;
    e.name = name;
    if (!b.held || b.view.buf == nullptr) return e;
    const Py_buffer& v = b.view;
    // Offsets from the first element, in bytes; a held buffer was checked to describe its shape.
    Py_ssize_t low = 0;
    Py_ssize_t high = v.itemsize;
    bool overflow = false;
    for (int d = 0; d < v.ndim; ++d) {
        if (v.shape[d] == 0) return e;
        const Py_ssize_t step = v.strides != nullptr ? v.strides[d] : 0;
        Py_ssize_t reach;
        overflow |= __builtin_mul_overflow(v.shape[d] - 1, step, &reach);
        overflow |= reach < 0 ? __builtin_add_overflow(low, reach, &low) : __builtin_add_overflow(high, reach, &high);
    }
    if (v.strides == nullptr) high = v.len > 0 ? v.len : 0;  // C-contiguous without strides: len bytes
    if (overflow) {
        // Strides no memory could back (as_strided can make them): the buffer may reach anywhere.
        e.lo = 0;
        e.hi = UINTPTR_MAX;
        return e;
    }
    const uintptr_t first = reinterpret_cast<uintptr_t>(v.buf);
    e.lo = first + static_cast<uintptr_t>(low);  // low <= 0: wraps to first - |low|
    e.hi = first + static_cast<uintptr_t>(high);
    return e;
}

bool acquire_buffer(HeldBuffer* out, PyObject* obj, Elem elem, int ndim, Layout layout, Access access) {
    out->held = 0;
    if (obj == Py_None) return true;
    const int flags = (layout == Layout::Contig ? (PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) : (PyBUF_INDIRECT | PyBUF_FORMAT)) |
                      (access == Access::Write ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(obj, &out->view, flags) < 0) return false;
    out->held = 1;
    const ElemInfo want = info_of(elem);
    const Py_buffer& v = out->view;
    bool ok = true;
    if (v.ndim != ndim) {
        PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", ndim, v.ndim);
        ok = false;
    } else if (!check_format(v, want)) {
        ok = false;
    } else if (v.itemsize != want.size) {
        PyErr_Format(PyExc_ValueError, "Item size of buffer (%zd byte%s) does not match size of '%s' (%zd byte%s)",
                     v.itemsize, v.itemsize == 1 ? "" : "s", want.name, want.size, want.size == 1 ? "" : "s");
        ok = false;
    } else if (v.shape == nullptr || !check_layout(v, layout)) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "Buffer does not describe its shape.");
        ok = false;
    } else if (!check_alignment(v)) {
        ok = false;
    }
    if (!ok) {
        release_buffer(out);
        return false;
    }
    return true;
}

}  // namespace vorbeck
