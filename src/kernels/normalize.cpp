// Binding of normalize_documents: term counts to per-document term frequencies, as a new CSR
// matrix that shares the input's index arrays.
#include <algorithm>

#include "kernels/normalize_core.h"
#include "vorbeck/args.h"
#include "vorbeck/docs.h"
#include "vorbeck/exports.h"
#include "vorbeck/parallel.h"
#include "vorbeck/results.h"

namespace vorbeck {
namespace {

const char* const normalize_params[] = {"docs"};
const Signature normalize_sig = {"normalize_documents", normalize_params, 1, 1};

struct NormalizeArgs {
    PyObject* docs;
};

// The struct's single field serves as the one-element array that match_fastcall fills.
bool parse_normalize(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, NormalizeArgs* out) {
    return match_fastcall(normalize_sig, args, nargs, kwnames, &out->docs);
}

// csr_matrix((new_data, docs.indices, docs.indptr), shape=docs.shape), the module global read now.
PyObject* matrix_sharing_indices(PyObject* docs, PyObject* new_data) {
    // Each step runs only if the one before gave an object, so after a failure the rest are
    // skipped and the single test of shape_obj catches it.
    Ref csr = module_global("csr_matrix");
    Ref indices_obj = csr ? Ref(PyObject_GetAttrString(docs, "indices")) : Ref();
    Ref indptr_obj = indices_obj ? Ref(PyObject_GetAttrString(docs, "indptr")) : Ref();
    Ref shape_obj = indptr_obj ? Ref(PyObject_GetAttrString(docs, "shape")) : Ref();
    if (!shape_obj) return nullptr;
    Ref triple = pack(new_data, indices_obj.get(), indptr_obj.get());
    Ref csr_args = triple ? pack(triple.get()) : Ref();
    Ref kwargs = csr_args ? Ref(PyDict_New()) : Ref();
    // The shape is passed explicitly because SciPy would otherwise infer the column count from the
    // largest index and lose trailing columns without entries.
    if (!kwargs || PyDict_SetItemString(kwargs.get(), "shape", shape_obj.get()) < 0) return nullptr;
    return PyObject_Call(csr.get(), csr_args.get(), kwargs.get());
}

PyObject* normalize_impl(const NormalizeArgs& a) {
    PyObject* docs_obj = a.docs;
    Py_ssize_t ndocs;
    if (!shape_index(docs_obj, 0, &ndocs)) return nullptr;
    Documents<int64_t> docs;
    if (!docs.acquire_rows(docs_obj)) return nullptr;

    Result<CView1<double>> new_data;
    // The new array takes its length from docs.data and comes uninitialised, so every position has
    // to be written below.
    if (!new_data.take(np_call("empty_like", Dtype::Weights, [&] {
            Ref data_obj(PyObject_GetAttrString(docs_obj, "data"));
            return data_obj ? pack(data_obj.get()) : Ref();
        }))) {
        return nullptr;
    }

    const Strided<int32_t> rows = docs.indptr.strided();
    // The offsets must pass this check before rows[0] and rows[ndocs] are used as bounds for the
    // writes.
    if (!docs.validate_rows(ndocs)) return nullptr;
    const int64_t first = ndocs > 0 ? rows[0] : 0;
    const int64_t last = ndocs > 0 ? rows[ndocs] : 0;
    if (!new_data.at_least(last, "np.empty_like returned a data array shorter than docs.data")) return nullptr;
    // An output overlapping the counts or offsets would let one row's writes change what another
    // row has yet to read.
    if (!check_separate({new_data.view.extent("the array np.empty_like returned")},
                        {docs.indptr.extent("docs.indptr"), docs.data.extent("docs.data")})) {
        return nullptr;
    }

    const Strided<int64_t> in = docs.data.strided();
    double* out = new_data.view.data();
    const int64_t nout = new_data.view.len();
    // The pointers and lengths were fetched beforehand, as nothing inside may touch Python objects
    // while the lock is released.
    without_lock([&] {
        // Positions that belong to no row get 0.0 rather than whatever the new array held.
        std::fill(out, out + std::min(first, nout), 0.0);
        // With 10 slots and offsets running from 2 to 8, slots 0, 1, 8 and 9 belong to no row and
        // are zeroed by these two fills.
        if (last < nout) std::fill(out + last, out + nout, 0.0);
        // Rows own disjoint slices of out, so they can run in any order. The last argument counts
        // two passes over the entries plus one step per row: 1000 entries in 50 rows make 2050.
        omp_for(ndocs, [&](int64_t doc) { normalize_row(rows, in, out, doc); }, 2 * (last - first) + ndocs);
    });
    // The matrix takes over the data array; release this function's view of it first.
    new_data.view.acquire(Py_None);
    // new_data keeps its own reference to the array throughout this call, so a failure in building
    // the matrix needs no separate cleanup here.
    return matrix_sharing_indices(docs_obj, new_data.array.get());
}

}  // namespace

PyMethodDef normalize_documents_def =
    kernel_def<NormalizeArgs, parse_normalize, normalize_impl>("normalize_documents");

}  // namespace vorbeck
