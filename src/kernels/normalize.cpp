// Binding of normalize_documents: term counts to per-document term frequencies, as a new CSR
// matrix that shares the input's index arrays.
#include <algorithm>

#include "kernels/common.h"
#include "kernels/rows_core.h"
#include "vorbeck/args.h"
#include "vorbeck/docs.h"
#include "vorbeck/exports.h"
#include "vorbeck/parallel.h"

namespace vorbeck {
namespace {

const char* const normalize_params[] = {"docs"};
const Signature normalize_sig = {"normalize_documents", normalize_params, 1, 1};

PyObject* normalize_documents(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!match_fastcall(normalize_sig, args, nargs, kwnames, a)) return nullptr;
    PyObject* docs = a[0];
    Py_ssize_t ndocs;
    if (!shape_index(docs, 0, &ndocs)) return nullptr;
    SView1<int32_t> indptr;
    SView1<int64_t> counts;
    if (!docs_array(docs, "indptr", indptr) || !docs_array(docs, "data", counts)) return nullptr;

    Ref empty_like = np_attr("empty_like");
    Ref data_obj = empty_like ? Ref(PyObject_GetAttrString(docs, "data")) : Ref();
    Ref call_args = data_obj ? Ref(PyTuple_Pack(1, data_obj.get())) : Ref();
    Ref dtype = call_args ? module_global("DTYPE") : Ref();
    Ref new_data_np = dtype ? call_with_dtype(empty_like.get(), call_args.get(), dtype.get()) : Ref();
    if (!new_data_np) return nullptr;
    CView1<double> new_data;
    if (!new_data.acquire(new_data_np.get())) return nullptr;

    const Strided<int32_t> rows = indptr.strided();
    if (!validate_indptr(rows, ndocs, counts.len(), "docs.data")) return nullptr;
    const int64_t first = ndocs > 0 ? rows[0] : 0;
    const int64_t last = ndocs > 0 ? rows[ndocs] : 0;
    if (new_data.len() < last) {
        raise_value_error("np.empty_like returned a data array shorter than docs.data");
        return nullptr;
    }

    const Strided<int64_t> in = counts.strided();
    double* out = new_data.data();
    const int64_t nout = new_data.len();
    without_lock([&] {
        // Positions that belong to no row get 0.0 rather than whatever the new array held.
        std::fill(out, out + std::min(first, nout), 0.0);
        if (last < nout) std::fill(out + last, out + nout, 0.0);
        omp_for(ndocs, [&](int64_t doc) { normalize_row(rows, in, out, doc); });
    });

    Ref csr = module_global("csr_matrix");
    Ref indices_obj = csr ? Ref(PyObject_GetAttrString(docs, "indices")) : Ref();
    Ref indptr_obj = indices_obj ? Ref(PyObject_GetAttrString(docs, "indptr")) : Ref();
    Ref shape_obj = indptr_obj ? Ref(PyObject_GetAttrString(docs, "shape")) : Ref();
    if (!shape_obj) return nullptr;
    Ref triple(PyTuple_Pack(3, new_data_np.get(), indices_obj.get(), indptr_obj.get()));
    Ref csr_args = triple ? Ref(PyTuple_Pack(1, triple.get())) : Ref();
    Ref kwargs = csr_args ? Ref(PyDict_New()) : Ref();
    if (!kwargs || PyDict_SetItemString(kwargs.get(), "shape", shape_obj.get()) < 0) return nullptr;
    // The matrix takes over the data array; release this function's view of it first.
    new_data.acquire(Py_None);
    return PyObject_Call(csr.get(), csr_args.get(), kwargs.get());
}

}  // namespace

PyMethodDef normalize_documents_def = {"normalize_documents", VORBECK_FASTCALL(normalize_documents),
                                       METH_FASTCALL | METH_KEYWORDS, nullptr};

}  // namespace vorbeck
