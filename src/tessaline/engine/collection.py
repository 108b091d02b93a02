"""A collection as the kernels take it: canonical CSR rows of term frequencies in row blocks of
fewer than 2**31 stored entries, with the background model of the collection."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import scipy.sparse as sp

from .. import _blocks, vorbeck
from .._matrix import INDEX_LIMIT, checked_csr, row_totals
from .._params import check_room
from .assign import assign_rows
from .kernels import kernel_csr

# Share of the rarest term's mass given to a term that never occurs in the collection.
BACKGROUND_FLOOR = 0.5


@dataclass
class Collection:
    """Documents as rows of term frequencies, ready for the kernels.

    ``blocks`` are consecutive row blocks (CSR, float64 data, int32 index arrays, sorted
    indices); every row sums to 1 except rows of documents with no terms, which are empty.
    ``mass`` is the total weight of each term over the collection (counts or weights as given).
    """

    blocks: list
    starts: np.ndarray
    n_docs: int
    n_features: int
    mass: np.ndarray
    empty: np.ndarray
    integer: bool
    stored_lengths: object = None   # entries per document, when known without the blocks
    totals: object = None   # each document's row sum as given (its length in counts), float64

    def nonempty(self):
        """Positions of the documents that have terms."""
        return positions_with_terms(self.n_docs, self.empty)

    @property
    def n_empty(self) -> int:
        """Documents without terms."""
        return int(self.empty.size)

    def lengths(self):
        """Stored entries of every document."""
        if self.stored_lengths is not None:
            return self.stored_lengths
        return np.concatenate([np.diff(b.indptr) for b in self.blocks]).astype(np.int64)

    @property
    def on_disk(self) -> bool:
        return isinstance(self.blocks, TfBlocks)

    def rows(self, index: np.ndarray):
        """The given rows (sorted positions) as one CSR matrix of term frequencies."""
        index = np.asarray(index, dtype=np.int64)
        if index.size == self.n_docs:
            return self.whole()
        spans = []
        for b in range(len(self.blocks)):
            lo, hi = self.starts[b], self.starts[b + 1]
            a, z = np.searchsorted(index, [lo, hi])
            if z > a:
                spans.append((b, a, z))
        if not spans:
            return _empty_tf(self.n_features)
        if len(spans) == 1:
            b, a, z = spans[0]
            return kernel_csr(self.blocks[b][index[a:z] - self.starts[b]])
        # the rows of several blocks copied into arrays made once: no second copy of them all
        lengths = self.lengths()[index]
        indptr = np.zeros(index.size + 1, np.int64)
        np.cumsum(lengths, out=indptr[1:])
        if indptr[-1] > INDEX_LIMIT:
            raise ValueError(f"the rows asked for hold {int(indptr[-1])} stored entries, more than "
                             f"the {INDEX_LIMIT} of one matrix")
        indices = np.empty(int(indptr[-1]), np.int32)
        data = np.empty(int(indptr[-1]), np.float64)
        for b, a, z in spans:
            part = self.blocks[b][index[a:z] - self.starts[b]]
            lo, hi = indptr[a], indptr[z]
            indices[lo:hi] = part.indices
            data[lo:hi] = part.data
            del part
        return sp.csr_matrix((data, indices, indptr.astype(np.int32)), shape=(index.size, self.n_features))

    def assign_rows(self, rows, centroids, background, score, *, progress=False, similarities=True):
        """Labels and similarities (or None) of the given rows (sorted positions), a block at a
        time."""
        return assign_rows(self, rows, centroids, background, score.metric(), progress=progress,
                           similarities=similarities)

    def whole(self):
        """All rows as one matrix; only for collections of fewer than 2**31 entries."""
        if len(self.blocks) == 1:
            return self.blocks[0]
        return kernel_csr(sp.vstack(self.blocks, format="csr"))


class TfBlocks:
    """The term-frequency blocks of counts in row blocks on disk, made when asked; the last one
    made is kept, since consecutive uses of one block are the rule."""

    def __init__(self, rowblocks):
        self.rowblocks = rowblocks
        self._last = (None, None)
        self.reads = 0   # blocks read from disk so far (passes over them, times their number)

    def __len__(self):
        return len(self.rowblocks)

    def __getitem__(self, i):
        i = range(len(self))[i]
        if self._last[0] == i:
            return self._last[1]
        self._last = (None, None)
        self.reads += 1
        counts = self.rowblocks.counts(i)
        indptr, indices = counts.indptr, counts.indices
        rows = counts.shape[0]
        # each row on its own from its int32 counts, on all threads: the values of
        # normalize_documents, without an int64 copy of the block's counts
        data = np.empty(counts.nnz, np.float64)
        _blocks.frequencies(counts, data)
        del counts
        tf = kernel_csr(sp.csr_matrix((data, indices, indptr), shape=(rows, self.rowblocks.n_features)))
        self._last = (i, tf)
        return tf

    def __iter__(self):
        for i in range(len(self)):
            yield self[i]


def from_row_blocks(rowblocks, name="X"):
    """A collection of counts in row blocks on disk (see ``readers.rowblocks``), with its term mass,
    its documents without terms and their lengths, for the kernels a block at a time."""
    n_docs, n_features = rowblocks.shape
    if n_docs == 0 or n_features == 0 or rowblocks.nnz == 0:
        raise ValueError(f"the data passed to {name} has no terms at all: every document is empty")
    check_room(4 * 8 * n_features, f"the data passed to {name} has {n_features} terms: its per-term "
                                     f"arrays (term mass, background) need")
    lengths = rowblocks.lengths.astype(np.int64)
    return Collection(blocks=TfBlocks(rowblocks), starts=np.asarray(rowblocks.starts, np.int64),
                      n_docs=n_docs, n_features=n_features,
                      mass=rowblocks.mass.astype(np.float64), empty=np.flatnonzero(lengths == 0),
                      integer=True, stored_lengths=lengths,
                      totals=np.asarray(rowblocks.totals, np.float64))


def _empty_tf(n_features):
    return kernel_csr(sp.csr_matrix((0, n_features), dtype=np.float64))


def positions_with_terms(n_docs, empty):
    """The positions below ``n_docs`` that are not in ``empty``, sorted: by a mask (a byte a
    document beside the result), where a set difference took sorted copies of every position."""
    keep = np.ones(n_docs, bool)
    keep[empty] = False
    return np.flatnonzero(keep)


def prepare(X, *, block_entries=INDEX_LIMIT, name="X", require_terms=True):
    """Canonical CSR of X as term frequencies in row blocks, with the collection's term mass.

    Integer data are counts, float data weights; either way a document's term frequencies are
    its row divided by the row's sum. Documents with no terms (all-zero rows) stay empty rows and
    are listed in ``empty``.
    """
    m = checked_csr(X, f"the data passed to {name}")
    n_docs, n_features = m.shape
    if n_docs == 0:
        raise ValueError(f"Found array with 0 sample(s) (shape={m.shape}) while a minimum of 1 is "
                         f"required: the data passed to {name} has no documents")
    if n_features == 0:
        raise ValueError(f"Found array with 0 feature(s) (shape={m.shape}) while a minimum of 1 is "
                         f"required: the data passed to {name} has no terms")
    if m.nnz == 0 and require_terms:
        raise ValueError(f"the data passed to {name} has no terms at all: every document is empty")
    check_room(4 * 8 * n_features, f"the data passed to {name} has {n_features} terms: its per-term "
                                     f"arrays (term mass, background) need")
    integer = m.dtype.kind in "iu"
    indptr = m.indptr.astype(np.int64, copy=False)
    lengths = np.diff(indptr)
    empty = np.flatnonzero(lengths == 0)
    mass = np.bincount(m.indices, weights=m.data.astype(np.float64), minlength=n_features)
    with np.errstate(over="ignore"):
        total = float(mass.sum())
    if not np.isfinite(total):
        raise ValueError(f"the weights passed to {name} sum to more than the largest float "
                         f"(the collection's total is infinite): scale them down")

    block_entries = int(min(block_entries, INDEX_LIMIT))
    starts = [0]
    while starts[-1] < n_docs:
        lo = starts[-1]
        # the last row boundary within the entry budget; at least one row per block
        hi = int(np.searchsorted(indptr, indptr[lo] + block_entries, side="right")) - 1
        starts.append(min(max(hi, lo + 1), n_docs))
    starts = np.asarray(starts, dtype=np.int64)
    if any(indptr[starts[i + 1]] - indptr[starts[i]] > INDEX_LIMIT for i in range(len(starts) - 1)):
        raise ValueError(f"the data passed to {name} has a document with more than {INDEX_LIMIT} stored entries")

    totals = row_totals(m.data, indptr)
    blocks = []
    for i in range(len(starts) - 1):
        lo, hi = int(starts[i]), int(starts[i + 1])
        a, z = int(indptr[lo]), int(indptr[hi])
        bptr = (indptr[lo:hi + 1] - a).astype(np.int32)
        bidx = np.require(m.indices[a:z], np.int32, ["A"])   # the kernels take aligned items only
        if integer:
            counts = sp.csr_matrix((np.require(m.data[a:z], np.int64, ["A"]), bidx, bptr),
                                   shape=(hi - lo, n_features))
            tf = vorbeck.normalize_documents(counts)
        else:
            data = m.data[a:z].astype(np.float64, copy=False)
            row_of = np.repeat(np.arange(hi - lo), np.diff(bptr))
            sums = np.bincount(row_of, weights=data, minlength=hi - lo)
            tf = sp.csr_matrix((data / sums[row_of], bidx, bptr), shape=(hi - lo, n_features))
        blocks.append(kernel_csr(tf))
    return Collection(blocks=blocks, starts=starts, n_docs=n_docs, n_features=n_features,
                      mass=mass, empty=empty, integer=integer, totals=totals)


def background_model(mass):
    """The collection's term distribution. A term that never occurs gets half the mass of the
    rarest term that does (half a count for integer counts): the score divides by the background
    probability, which must not be 0."""
    mass = np.asarray(mass, dtype=np.float64)
    present = mass > 0
    floor = BACKGROUND_FLOOR * mass[present].min()
    bg = np.where(present, mass, floor)
    return np.ascontiguousarray(bg / bg.sum(), dtype=np.float64)
