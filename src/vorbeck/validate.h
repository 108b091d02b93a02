// One-pass checks of the invariants the loops rely on, made under the interpreter lock before a
// loop runs; each raises a clear exception naming the argument and the bad position.
#pragma once
#include <Python.h>
#include <cstdint>
#include <initializer_list>

#include "vorbeck/arrays.h"
#include "vorbeck/views.h"

namespace vorbeck {

// Checks that indptr describes ndocs rows inside arrays of `nentries` elements: at least
// ndocs + 1 offsets, indptr[0] >= 0, never decreasing, indptr[ndocs] <= nentries (the
// shorter of indices and data). `entries_name` names what indptr points into in messages.
bool validate_indptr(const Strided<int32_t>& indptr, int64_t ndocs, int64_t nentries, const char* entries_name);

// Checks that every stored term (positions indptr[0] .. indptr[ndocs] - 1) lies in
// 0 .. nterms - 1 (IndexError; `bound_name` says where nterms comes from) and, when nweights is
// not negative, below nweights (ValueError: the Qkld weights do not cover it). Requires a valid
// indptr. The scan runs on several threads.
bool validate_indices(const Strided<int32_t>& indptr, const Strided<int32_t>& indices, int64_t ndocs,
                      int64_t nterms, const char* bound_name, int64_t nweights = -1);

// Checks that every value of a cluster (or shard) vector lies in 0 .. n - 1 (IndexError).
bool validate_labels(const int32_t* labels, int64_t count, int64_t n, const char* name);

// Checks that no memory a loop writes is memory it also reads or writes through another array:
// every extent of `written` is disjoint from the other written ones and from every extent of
// `read` (ValueError naming the two). Callers make it after their last call into Python, since
// a rebound np or compute_cluster_sizes may hand back a view of an input, and an input's memory
// may alias another's.
bool check_separate(std::initializer_list<Extent> written, std::initializer_list<Extent> read);

}  // namespace vorbeck
