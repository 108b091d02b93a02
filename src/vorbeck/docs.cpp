// Attribute reads, assertion checks and invariant validation of the document matrix and of
// cluster vectors; everything here runs under the interpreter lock, before a loop.
#include "vorbeck/docs.h"

#include "vorbeck/args.h"
#include "vorbeck/namespace.h"
#include "vorbeck/ref.h"

namespace vorbeck {

PyObject* shape_item(PyObject* obj, int i) {
    Ref shape(PyObject_GetAttrString(obj, "shape"));
    if (!shape) return nullptr;
    Ref index(PyLong_FromLong(i));
    if (!index) return nullptr;
    return PyObject_GetItem(shape.get(), index.get());
}

bool shape_index(PyObject* obj, int i, Py_ssize_t* out) {
    Ref item(shape_item(obj, i));
    // A failed read short-circuits with its exception still set, so to_index never sees a null
    // object.
    return item && to_index(item.get(), out);
}

bool assert_shape_equals(PyObject* docs, int i, Py_ssize_t value) {
    // With assertions off the shape is not even read, so an object lacking one passes this check.
    if (!assertions_enabled()) return true;
    Ref item(shape_item(docs, i));
    if (!item) return false;
    Ref expected(PyLong_FromSsize_t(value));
    return expected && assert_equal(item.get(), expected.get());
}

bool assert_equal(PyObject* left, PyObject* right) {
    Ref equal(PyObject_RichCompare(left, right, Py_EQ));
    if (!equal) return false;
    // The comparison may return any object, not just a bool, and its truth test can itself raise,
    // as a NumPy array of several elements does; that error is passed on instead of an
    // AssertionError.
    const int truth = PyObject_IsTrue(equal.get());
    if (truth < 0) return false;
    return truth ? true : raise_assertion();
}

bool assert_weight_dtype(PyObject* docs) {
    if (!assertions_enabled()) return true;
    Ref dtype(PyObject_GetAttrString(docs, "dtype"));
    if (!dtype) return false;
    Ref want = module_global("DTYPE");
    if (!want) return false;
    Ref equal(PyObject_RichCompare(dtype.get(), want.get(), Py_EQ));
    if (!equal) return false;
    const int truth = PyObject_IsTrue(equal.get());
    if (truth < 0) return false;
    if (truth) return true;
    // The dtype is fetched a second time for the message, and if that read fails its own exception
    // replaces the AssertionError.
    Ref again(PyObject_GetAttrString(docs, "dtype"));
    if (!again) return false;
    // The exception instance is built explicitly because PyErr_SetObject would spread a tuple
    // value over the constructor's arguments; this way the dtype is always the single argument.
    Ref error(PyObject_CallOneArg(PyExc_AssertionError, again.get()));
    if (!error) return false;
    PyErr_SetObject(PyExc_AssertionError, error.get());
    return false;
}

}  // namespace vorbeck
