// Binding of merge_shards: sizes through compute_cluster_sizes, the order from np.argsort,
// the serial merge pass, then the parallel relabelling into a new assignment.
#include "kernels/common.h"
#include "kernels/sizes.h"
#include "shards/merge_core.h"
#include "vorbeck/args.h"
#include "vorbeck/bufferview.h"
#include "vorbeck/docs.h"
#include "vorbeck/exports.h"
#include "vorbeck/parallel.h"

namespace vorbeck {
namespace {

const char* const merge_params[] = {"assignment", "nshards", "avg_shard_size"};
const Signature merge_sig = {"merge_shards", merge_params, 3, 3};

// np.<fn>(<view over exporter>, *extra, **{dtype: np.int32 if with_dtype})
Ref np_on_view(const char* fn_name, PyObject* exporter, PyObject* extra, bool with_dtype) {
    Ref fn = np_attr(fn_name);
    if (!fn) return Ref();
    Ref view(new_buffer_view(exporter, Elem::Int32));
    if (!view) return Ref();
    Ref args(extra != nullptr ? PyTuple_Pack(2, view.get(), extra) : PyTuple_Pack(1, view.get()));
    if (!args) return Ref();
    if (!with_dtype) return Ref(PyObject_Call(fn.get(), args.get(), nullptr));
    Ref int32 = np_attr("int32");
    if (!int32) return Ref();
    return call_with_dtype(fn.get(), args.get(), int32.get());
}

PyObject* merge_shards(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[3];
    if (!match_fastcall(merge_sig, args, nargs, kwnames, a)) return nullptr;
    CView1<int32_t> assignment;
    int32_t nshards;
    double avg_shard_size;
    if (!assignment.acquire(a[0]) || !to_int32(a[1], &nshards) || !to_double(a[2], &avg_shard_size)) return nullptr;
    if (assignment.is_none()) return raise_must_not_be_none("assignment"), nullptr;
    const int64_t ndocs = assignment.len();

    Ref sizes_np;
    CView1<int32_t> sizes;
    if (!sizes_through_global(assignment.exporter(), nshards, "shards", &sizes_np, &sizes)) return nullptr;

    Ref argsorted = np_on_view("argsort", sizes.exporter(), nullptr, false);
    if (!argsorted) return nullptr;
    Ref step(PyLong_FromLong(-1));
    Ref reverse = step ? Ref(PySlice_New(nullptr, nullptr, step.get())) : Ref();
    if (!reverse) return nullptr;
    Ref ordered_np(PyObject_GetItem(argsorted.get(), reverse.get()));
    if (!ordered_np) return nullptr;
    SView1<int64_t> ordered;
    if (!ordered.acquire(ordered_np.get())) return nullptr;

    Ref minus_one(PyLong_FromLong(-1));
    Ref mapping_np = minus_one ? np_on_view("full_like", sizes.exporter(), minus_one.get(), true) : Ref();
    if (!mapping_np) return nullptr;
    CView1<int32_t> mapping;
    if (!mapping.acquire(mapping_np.get())) return nullptr;

    // Checks of what the pass and the relabelling index with, before either runs.
    if (!validate_labels(assignment.data(), ndocs, nshards, "assignment")) return nullptr;
    if (nshards > 0) {
        if (ordered.len() < nshards || mapping.len() < nshards) {
            raise_value_error("np.argsort/np.full_like returned fewer elements than nshards");
            return nullptr;
        }
        const Strided<int64_t> order = ordered.strided();
        for (int64_t i = 0; i < nshards; ++i) {
            if (order[i] < 0 || order[i] >= sizes.len() || order[i] >= mapping.len()) {
                PyErr_Format(PyExc_IndexError, "np.argsort gave shard %lld at position %lld, outside the sizes",
                             static_cast<long long>(order[i]), static_cast<long long>(i));
                return nullptr;
            }
        }
    }
    const int32_t new_shard_num =
        nshards > 0 ? merge_pass(sizes.data(), ordered.strided(), mapping.data(), nshards, avg_shard_size) : 0;

    Ref new_assignment_np = np_on_view("empty_like", assignment.exporter(), nullptr, true);
    if (!new_assignment_np) return nullptr;
    CView1<int32_t> new_assignment;
    if (!new_assignment.acquire(new_assignment_np.get())) return nullptr;
    if (new_assignment.len() < ndocs) {
        raise_value_error("np.empty_like returned an array shorter than assignment");
        return nullptr;
    }

    const int32_t* old_labels = assignment.data();
    const int32_t* map = mapping.data();
    int32_t* out = new_assignment.data();
    parallel_for(ndocs, [&](int64_t doc) { out[doc] = map[old_labels[doc]]; });
    Ref count(PyLong_FromLong(new_shard_num));
    if (!count) return nullptr;
    return PyTuple_Pack(2, new_assignment_np.get(), count.get());
}

}  // namespace

PyMethodDef merge_shards_def = {"merge_shards", VORBECK_FASTCALL(merge_shards), METH_FASTCALL | METH_KEYWORDS,
                                nullptr};

}  // namespace vorbeck
