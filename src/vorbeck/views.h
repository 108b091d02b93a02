// Typed buffer views: a view takes an object's buffer, checks dimensions, element type, item
// size and layout with the module's fixed messages, and releases the buffer when it ends.
#pragma once
#include <Python.h>
#include <cstdint>

#include "vorbeck/args.h"
#include "vorbeck/arrays.h"

namespace vorbeck {

enum class Elem { Float64, Int32, Int64 };
enum class Layout { Contig, Strided };

// A buffer that may or may not be held. Plain data, so that it can live inside an object
// allocated by the interpreter (zero bytes mean "not held").
struct HeldBuffer {
    Py_buffer view;
    int held;
};

// Arguments are always taken writable; Read is for the module's own second export of memory it
// already holds, which it only reads.
enum class Access { Write, Read };

// Takes a writable buffer of obj as described by (elem, ndim, layout). None is accepted and
// leaves the buffer not held (the caller makes the None test later). Returns false with the
// exception set, leaving *out not held.
bool acquire_buffer(HeldBuffer* out, PyObject* obj, Elem elem, int ndim, Layout layout,
                    Access access = Access::Write);
void release_buffer(HeldBuffer* b);

// The bytes a buffer's elements span, from the lowest to one past the highest (strides may be
// negative); lo == hi for a buffer that is empty or not held. `name` says in messages what the
// memory is.
struct Extent {
    uintptr_t lo = 0;
    uintptr_t hi = 0;
    const char* name = "";
};
Extent extent_of(const HeldBuffer& b, const char* name);

template <class T> struct ElemOf;
template <> struct ElemOf<double> { static constexpr Elem value = Elem::Float64; };
template <> struct ElemOf<int32_t> { static constexpr Elem value = Elem::Int32; };
template <> struct ElemOf<int64_t> { static constexpr Elem value = Elem::Int64; };

template <class T, int Dims, Layout L>
class View {
public:
    View() noexcept { buf_.held = 0; }
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    ~View() { release_buffer(&buf_); }

    // None gives a view for which is_none() holds.
    bool acquire(PyObject* obj) {
        release_buffer(&buf_);
        none_ = (obj == Py_None);
        return acquire_buffer(&buf_, obj, ElemOf<T>::value, Dims, L);
    }
    bool is_none() const { return none_; }
    bool held() const { return buf_.held != 0; }
    PyObject* exporter() const { return held() ? buf_.view.obj : nullptr; }

    // Hands the buffer to a longer-lived owner, which must release it.
    HeldBuffer take() {
        HeldBuffer b = buf_;
        buf_.held = 0;
        return b;
    }

    int64_t len(int d = 0) const { return held() ? buf_.view.shape[d] : 0; }
    Extent extent(const char* name) const { return extent_of(buf_, name); }
    T* data() const { return held() ? static_cast<T*>(buf_.view.buf) : nullptr; }

    Strided<T> strided() const {
        if (!held()) return Strided<T>{};
        // An exporter may leave out the strides of a C-contiguous buffer.
        const Py_ssize_t step = buf_.view.strides != nullptr ? buf_.view.strides[0] : buf_.view.itemsize;
        return Strided<T>{static_cast<char*>(buf_.view.buf), step, len(0)};
    }
    Matrix<T> matrix() const {
        if (!held()) return Matrix<T>{};
        return Matrix<T>{data(), len(0), len(1), len(1)};
    }

private:
    HeldBuffer buf_;
    bool none_ = false;
};

// The fixed TypeError for a required argument given as None, when the view holds None.
template <class V>
bool not_none(const V& view, const char* param) {
    return !view.is_none() || raise_must_not_be_none(param);
}

template <class T> using CView1 = View<T, 1, Layout::Contig>;
template <class T> using CView2 = View<T, 2, Layout::Contig>;
template <class T> using SView1 = View<T, 1, Layout::Strided>;

}  // namespace vorbeck
