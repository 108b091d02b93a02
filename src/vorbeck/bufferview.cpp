// The buffer view type: holds one buffer of the exporter for its whole life and re-exports
// it; supports len() and item reads, and refuses pickling like any object whose
// construction is not expressible as a state.
#include "vorbeck/bufferview.h"

#include <cstdint>

#include "vorbeck/typeobject.h"

namespace vorbeck {
namespace {

// The object header must stay first, since the slots cast between PyObject* and this struct. The
// elem field selects the C type bv_item reads, so it has to match the element type the buffer was
// acquired with.
struct BufferViewObject {
    PyObject_HEAD
    HeldBuffer buf;
    Elem elem;
};

// The buffer is released before tp_free because its record lives inside the object. This also runs
// for an object whose acquisition failed in new_buffer_view.
void bv_dealloc(PyObject* self) {
    release_buffer(&reinterpret_cast<BufferViewObject*>(self)->buf);
    Py_TYPE(self)->tp_free(self);
}

int bv_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    BufferViewObject* bv = reinterpret_cast<BufferViewObject*>(self);
    const Py_buffer& src = bv->buf.view;
    view->buf = src.buf;
    // The consumer's reference to this object keeps the held buffer in place, and with it the
    // memory, format, shape and strides that the new view merely points to.
    view->obj = Py_NewRef(self);
    view->len = src.len;
    view->itemsize = src.itemsize;
    view->readonly = 0;
    view->ndim = 1;
    view->format = (flags & PyBUF_FORMAT) ? src.format : nullptr;
    view->shape = (flags & PyBUF_ND) ? src.shape : nullptr;
    // PyBUF_STRIDES includes the PyBUF_ND bit, so the whole mask is compared; a plain bit test
    // would also be true for a request that asked for the shape alone.
    view->strides = ((flags & PyBUF_STRIDES) == PyBUF_STRIDES) ? src.strides : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

// There is no release hook because bv_getbuffer allocates nothing; PyBuffer_Release drops the
// reference in view->obj by itself.
PyBufferProcs bv_as_buffer = {bv_getbuffer, nullptr};

Py_ssize_t bv_length(PyObject* self) {
    return reinterpret_cast<BufferViewObject*>(self)->buf.view.shape[0];
}

PyObject* bv_item(PyObject* self, Py_ssize_t i) {
    BufferViewObject* bv = reinterpret_cast<BufferViewObject*>(self);
    const Py_ssize_t n = bv->buf.view.shape[0];
    // The sequence protocol adds the length to a negative index before calling this slot: for five
    // elements, -1 arrives as 4, while -6 arrives as -1 and is refused. The IndexError is also
    // what ends iteration over the view.
    if (i < 0 || i >= n) {
        PyErr_SetString(PyExc_IndexError, "view index out of range");
        return nullptr;
    }
    // Multiplying by the item size without consulting strides is valid only because the buffer was
    // acquired as contiguous; item 3 of 4-byte elements lies 12 bytes in.
    const char* p = static_cast<const char*>(bv->buf.view.buf) + i * bv->buf.view.itemsize;
    switch (bv->elem) {
        case Elem::Float64: return PyFloat_FromDouble(*reinterpret_cast<const double*>(p));
        case Elem::Int32: return PyLong_FromLong(*reinterpret_cast<const int32_t*>(p));
        case Elem::Int64: return PyLong_FromLongLong(*reinterpret_cast<const int64_t*>(p));
    }
    Py_RETURN_NONE;
}

PySequenceMethods bv_as_sequence = {
    bv_length, nullptr, nullptr, bv_item, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Both methods share this function, since it ignores the second argument, which is null for
// __reduce__ and the state for __setstate__.
PyObject* bv_refuse_pickle(PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    return nullptr;
}

PyMethodDef bv_methods[] = {
    {"__reduce__", bv_refuse_pickle, METH_NOARGS, nullptr},
    {"__setstate__", bv_refuse_pickle, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

VORBECK_STATIC_TYPE(BufferViewType)

bool ready_buffer_view_type() {
    PyTypeObject& t = BufferViewType;
    // A repeated call returns here, before the slots of a type already in use are assigned again.
    if (t.tp_flags & Py_TPFLAGS_READY) return true;
    t.tp_name = "tessaline.vorbeck.BufferView";
    t.tp_basicsize = sizeof(BufferViewObject);
    t.tp_dealloc = bv_dealloc;
    t.tp_as_sequence = &bv_as_sequence;
    t.tp_as_buffer = &bv_as_buffer;
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_methods = bv_methods;
    return PyType_Ready(&t) == 0;
}

PyObject* new_buffer_view(PyObject* exporter, Elem elem) {
    if (exporter == nullptr || exporter == Py_None) {
        PyErr_SetString(PyExc_ValueError, "a buffer view needs an array to look at");
        return nullptr;
    }
    BufferViewObject* bv = PyObject_New(BufferViewObject, &BufferViewType);
    if (bv == nullptr) return nullptr;
    // PyObject_New leaves the fields after the header uninitialised, so held is cleared before the
    // acquisition can fail and send the object through bv_dealloc.
    bv->buf.held = 0;
    bv->elem = elem;
    if (!acquire_buffer(&bv->buf, exporter, elem, 1, Layout::Contig)) {
        Py_DECREF(bv);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(bv);
}

}  // namespace vorbeck
