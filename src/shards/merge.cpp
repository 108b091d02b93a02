// Binding of merge_shards: sizes through compute_cluster_sizes, the order from np.argsort,
// the serial merge pass, then the parallel relabelling into a new assignment.
#include "shards/merge_core.h"
#include "vorbeck/args.h"
#include "vorbeck/bufferview.h"
#include "vorbeck/exports.h"
#include "vorbeck/parallel.h"
#include "vorbeck/results.h"
#include "vorbeck/validate.h"

namespace vorbeck {
namespace {

// The order here fixes the slots parse_merge reads: a[0] is assignment, a[1] nshards and a[2]
// avg_shard_size, so a reordering has to be made in both places.
const char* const merge_params[] = {"assignment", "nshards", "avg_shard_size"};
const Signature merge_sig = {"merge_shards", merge_params, 3, 3};

struct MergeArgs {
    CView1<int32_t> assignment;
    int32_t nshards;
    double avg_shard_size;
};

// The conversions are chained with &&, so the first one to fail ends the parse and the later
// fields of out stay unfilled.
bool parse_merge(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, MergeArgs* out) {
    PyObject* a[3];
    return match_fastcall(merge_sig, args, nargs, kwnames, a) && out->assignment.acquire(a[0]) &&
           to_int32(a[1], &out->nshards) && to_double(a[2], &out->avg_shard_size) &&
           not_none(out->assignment, "assignment");
}

// np.<fn>(<view over exporter's int32 data>[, extra], dtype=...)
Ref np_on_view(const char* fn, PyObject* exporter, PyObject* extra, Dtype dtype) {
    return np_call(fn, dtype, [&] {
        // The view is built inside the callback, and a null Ref returned from it tells np_call
        // that there are no arguments to call with.
        Ref view(new_buffer_view(exporter, Elem::Int32));
        if (!view) return Ref();
        return extra != nullptr ? pack(view.get(), extra) : pack(view.get());
    });
}

// Checks of what the pass and the relabelling index with, before either runs.
bool validate_merge(const MergeArgs& a, const CView1<int32_t>& sizes, const SView1<int64_t>& ordered,
                    const CView1<int32_t>& mapping) {
    if (!validate_labels(a.assignment.data(), a.assignment.len(), a.nshards, "assignment")) return false;
    // With no shards merge_impl skips the pass, so the order and the mapping need no check.
    if (a.nshards <= 0) return true;
    // Longer arrays are accepted, since the pass is given nshards as its count.
    if (ordered.len() < a.nshards || mapping.len() < a.nshards) {
        PyErr_SetString(PyExc_ValueError, "np.argsort/np.full_like returned fewer elements than nshards");
        return false;
    }
    const Strided<int64_t> order = ordered.strided();
    for (int64_t i = 0; i < a.nshards; ++i) {
        // Each entry of the order is a shard number used as an index, so it must fit both arrays:
        // with sizes and mapping of length 3, an entry of 3 or -1 is refused.
        if (order[i] < 0 || order[i] >= sizes.len() || order[i] >= mapping.len()) {
            PyErr_Format(PyExc_IndexError, "np.argsort gave shard %lld at position %lld, outside the sizes",
                         static_cast<long long>(order[i]), static_cast<long long>(i));
            return false;
        }
    }
    return true;
}

PyObject* merge_impl(const MergeArgs& a) {
    const int64_t ndocs = a.assignment.len();
    Result<CView1<int32_t>> sizes;
    if (!sizes_through_global(a.assignment.exporter(), a.nshards, "shards", &sizes)) return nullptr;

    // argsort gives the smallest shard first and the slice with step -1 turns that round: sizes
    // {5, 9, 2} sort to {2, 0, 1}, read back as {1, 0, 2}. The reversed array has a negative
    // stride, hence the strided view that takes it.
    Ref argsorted = np_on_view("argsort", sizes.view.exporter(), nullptr, Dtype::None);
    if (!argsorted) return nullptr;
    Ref step(PyLong_FromLong(-1));
    // PySlice_New reads a null step as None, which would keep the ascending order, so a failed
    // step must stop here.
    Ref reverse = step ? Ref(PySlice_New(nullptr, nullptr, step.get())) : Ref();
    if (!reverse) return nullptr;
    Result<SView1<int64_t>> ordered;
    if (!ordered.take(Ref(PyObject_GetItem(argsorted.get(), reverse.get())))) return nullptr;

    Ref minus_one(PyLong_FromLong(-1));
    Result<CView1<int32_t>> mapping;
    // The mapping gets one int32 entry per entry of sizes, each starting at -1.
    if (!minus_one ||
        !mapping.take(np_on_view("full_like", sizes.view.exporter(), minus_one.get(), Dtype::Int32))) {
        return nullptr;
    }

    // The pass writes the mapping while it reads the sizes and the order, so neither may share
    // memory with it.
    if (!validate_merge(a, sizes.view, ordered.view, mapping.view) ||
        !check_separate({mapping.view.extent("the array np.full_like returned")},
                        {sizes.view.extent("the array compute_cluster_sizes returned"),
                         ordered.view.extent("the order np.argsort returned")})) {
        return nullptr;
    }
    const int32_t new_shard_num =
        a.nshards > 0 ? merge_pass(sizes.view.data(), ordered.view.strided(), mapping.view.data(), a.nshards,
                                   a.avg_shard_size)
                      : 0;

    Result<CView1<int32_t>> new_assignment;
    // The loop below writes ndocs entries, so a shorter array is refused first.
    if (!new_assignment.take(np_on_view("empty_like", a.assignment.exporter(), nullptr, Dtype::Int32)) ||
        !new_assignment.at_least(ndocs, "np.empty_like returned an array shorter than assignment")) {
        return nullptr;
    }
    // np.empty_like ran Python code after the labels were checked: the relabelling indexes the
    // mapping with them, so they are checked again (the same error as before the pass).
    if (!validate_labels(a.assignment.data(), ndocs, a.nshards, "assignment") ||
        !check_separate({new_assignment.view.extent("the array np.empty_like returned")},
                        {a.assignment.extent("assignment"), mapping.view.extent("the array np.full_like returned")})) {
        return nullptr;
    }

    const int32_t* old_labels = a.assignment.data();
    const int32_t* map = mapping.view.data();
    int32_t* out = new_assignment.view.data();
    // Each iteration writes only its own out[doc], so the documents can run in any order. With map
    // {1, 0, 0}, labels {2, 0, 1} become {0, 1, 0}.
    parallel_for(ndocs, [&](int64_t doc) { out[doc] = map[old_labels[doc]]; }, ndocs);
    Ref count(PyLong_FromLong(new_shard_num));
    if (!count) return nullptr;
    // PyTuple_Pack takes its own references, so the local owners can release theirs on return.
    return PyTuple_Pack(2, new_assignment.array.get(), count.get());
}

}  // namespace

PyMethodDef merge_shards_def = kernel_def<MergeArgs, parse_merge, merge_impl>("merge_shards");

}  // namespace vorbeck
