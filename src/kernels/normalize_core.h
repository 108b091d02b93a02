// Core of document normalisation, free of Python: term counts to per-document frequencies. The
// caller has validated indptr against the counts.
//
//   IN    indptr                  offsets of the rows
//   IN    counts                  the stored term counts
//   OUT   new_data[indptr[doc] .. indptr[doc+1]-1]   the row's frequencies
//
// Cost: two passes over the row's entries, one division per entry.
#pragma once
#include <cstdint>

#include "vorbeck/arrays.h"

namespace vorbeck {

// Counts summed as doubles in storage order, then each count divided by the sum (IEEE: a zero
// sum gives NaN or signed infinity).
// Counts of any integer type (int64 for normalize_documents, int32 for counts kept on disk): each
// is exact as a double, so the frequencies are the same bits.
template <class Count>
inline void normalize_row(const Strided<int32_t>& indptr, const Strided<Count>& counts, double* new_data,
                          int64_t doc) {
    const int64_t begin = indptr[doc];
    const int64_t end = indptr[doc + 1];
    double size = 0.0;
    for (int64_t k = begin; k < end; ++k) size += static_cast<double>(counts[k]);
    for (int64_t k = begin; k < end; ++k) new_data[k] = static_cast<double>(counts[k]) / size;
}

}  // namespace vorbeck
