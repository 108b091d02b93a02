"""The engine's calls into the native kernels, and the threads they run on: arrays as the kernels
take them, one assignment, cluster means, and the progress bar of long passes."""

from __future__ import annotations

import contextlib

import numpy as np
import scipy.sparse as sp

from .. import _params, vorbeck
from ..readers.base import _progress

_controller = None


def _threadpools():
    global _controller
    if _controller is None:
        from threadpoolctl import ThreadpoolController

        _controller = ThreadpoolController()
    return _controller


def threads(n_threads):
    """The kernels' OpenMP thread limit: ``n_threads`` when given (at most the cores this
    process may use), else the runtime's default. Below that limit the kernels size each loop's
    team by its work themselves."""
    if n_threads is None:
        return contextlib.nullcontext()
    return _threadpools().limit(limits=min(int(n_threads), _params.usable_cores()), user_api="openmp")


def one_blas_thread():
    """BLAS limited to one thread: for the products whose sums must not depend on the thread
    count (a threaded BLAS splits a long product's sum among its threads)."""
    return _threadpools().limit(limits=1, user_api="blas")


def openmp_threads():
    """The kernels' thread limit now (``threads`` or OMP_NUM_THREADS), at most the usable cores."""
    found = [lib.num_threads for lib in _threadpools().select(user_api="openmp").lib_controllers]
    return min(min(found, default=_params.usable_cores()), _params.usable_cores())


def kernel_array(a, dtype=np.float64):
    """``a`` as the kernels take it: C-contiguous, aligned and writable, copied only when it is
    not. Arrays unpickled from a byte stream (as Dask hands a task's inputs to it) may start
    anywhere in their message, and the kernels refuse items that do not start at a multiple of
    their size."""
    return np.require(a, dtype, ["C", "A", "W"])


def kernel_csr(m):
    """One of the package's own CSR matrices (rows of a checked collection, possibly moved
    between processes) as the kernels read it: int32 index arrays and float64 data, each aligned
    (arrays unpickled from bytes, as Dask and joblib hand them out, may not be). Not a check:
    matrices from outside go through ``checked_csr``."""
    if (isinstance(m, sp.csr_matrix) and m.indptr.dtype == np.int32 and m.indices.dtype == np.int32
            and m.data.dtype == np.float64 and m.indptr.flags.aligned and m.indices.flags.aligned
            and m.data.flags.aligned):
        return m   # as it is, at no cost (this is called before every kernel call)
    m = sp.csr_matrix(m)
    indptr = np.require(m.indptr, np.int32, ["A"])
    indices = np.require(m.indices, np.int32, ["A"])
    data = np.require(m.data, np.float64, ["A"])
    if indptr is not m.indptr or indices is not m.indices or data is not m.data:
        m = sp.csr_matrix((data, indices, indptr), shape=m.shape)
    return m


def assign(docs, centroids, background, metric):
    """Best cluster and similarity of every row (one kernel call)."""
    return vorbeck.assign_documents_to_clusters(kernel_csr(docs), kernel_array(centroids),
                                                kernel_array(background), metric)


def zero_empty(centroids):
    """A cluster without documents (a NaN row of means) gets a zero row, which scores 0
    everywhere."""
    if centroids.shape[1]:
        empty = np.isnan(centroids[:, 0])
        if empty.any():
            centroids[empty] = 0.0
    return centroids


def centroids_of(docs, labels, k):
    """Cluster means; a cluster without documents gets a zero row."""
    return zero_empty(vorbeck.recompute_centroids(kernel_csr(docs), kernel_array(labels, np.int32), k))


def dense_rows(docs, index):
    return np.ascontiguousarray(docs[np.asarray(index)].toarray(), dtype=np.float64)


def assign_blocks(docs, blocks, background, metric):
    """Best cluster and similarity of every row against clusters given a block at a time: the
    pairs (first cluster, dense centroids) of ``blocks``, in order. The same as one assignment
    against all of them (a document keeps the first best), with no more than one block dense at
    once. No block: (None, None)."""
    labels = sims = None
    for lo, centroids in blocks:
        got, got_sims = assign(docs, centroids, background, metric)
        if labels is None:
            labels, sims = (got + lo if lo else got), got_sims
        else:
            keep_better(labels, sims, got, got_sims, lo)
    return labels, sims


def keep_better(labels, sims, got, got_sims, lo):
    """Where a block of clusters (the first is cluster ``lo``) scores higher than those before
    it, its label and similarity replace theirs, in place: a document keeps the first best."""
    better = got_sims > sims
    labels[better] = got[better] + lo
    sims[better] = got_sims[better]


def progress_bar(progress, total, desc, unit):
    """The package's progress bar (rate and time left, on stderr), or None without progress."""
    if not progress:
        return None
    return _progress(True, total=total, desc=desc, unit=unit, disable=None)
