"""Clustering and sharding of a collection partitioned over a Dask cluster.

The collection is a list of partitions: paths of ``.npz`` files of sparse matrices (written by
``scipy.sparse.save_npz``), which the workers read themselves, or Dask futures or delayed objects
of sparse matrices already on the cluster, such as the counts of raw text that :func:`read_text`
has the workers read and count (``TextPartitions.counts``). The rows of the partitions, in partition order, are
the documents; every partition has the same terms (columns).

One Lloyd iteration maps onto the partitions: the centroids are broadcast to every worker, each
partition assigns its documents and adds them into per-cluster sums and counts (the block-sum
kernel), and the sums are added in a tree whose pairs follow the partition order, so that a run
is repeatable for a given partitioning and seed. Labels stay on the workers until the end, when
they come back as one array in partition order.

Every task is a pure function of its inputs (the partition's file or future, the broadcast
centroids and the list of repairs), so a task lost with its worker is recomputed by Dask from
them and the result is the one the run would have had without the fault.

Needs the optional extra: ``pip install "tessaline[dask]"``.
"""

from __future__ import annotations

import dataclasses
import time

try:
    import dask  # noqa: F401
    import distributed  # noqa: F401
except ImportError as exc:  # pragma: no cover - exercised only without the extra
    raise ImportError(
        "tessaline.distributed needs Dask's distributed scheduler, which is not installed: "
        "install the extra with  pip install 'tessaline[dask]'  (dask[distributed]>=2023.1)"
    ) from exc

from .. import _params
from ..cluster import KLDKMeans as _LocalKLDKMeans
from ..cluster import _fitting
from ..engine.settings import warn_unconverged
from ..sharding import shard_collection
from ..sharding.cut import _stages
from ..sharding.plan import check_plan
from ._client import _client
from ._labels import PartitionLabels
from ._partitions import SEED_SAMPLE_SIZE, _Partitions, _Selection  # noqa: F401
from ._splits import PartitionSource
from ._tasks import _threads  # noqa: F401
from ._text import TextPartitions, read_text

__all__ = ["SEED_SAMPLE_SIZE", "KLDKMeans", "PartitionLabels", "TextPartitions", "make_shards", "read_text"]


class KLDKMeans(_LocalKLDKMeans):
    """:class:`tessaline.KLDKMeans` over a collection partitioned on a Dask cluster.

    ``fit`` takes a list of partitions instead of one matrix: paths of ``.npz`` files of sparse
    matrices (``scipy.sparse.save_npz``; read by the workers, so the paths must be visible to
    them) or Dask futures or delayed objects of sparse matrices. Their rows, in partition order,
    are the documents; ``labels_`` and ``similarities_`` come back as one array in that order.
    ``predict`` and ``score`` take an in-memory matrix, as for the single-machine estimator.

    Parameters
    ----------
    client : distributed.Client, default=None
        The client of the cluster; None takes the current client.
    seed_sample_size : int, default=100000
        Seeding by bisection or k-means++ runs on the driver, over all documents when there are
        at most this many and over a uniform sample of this many, drawn across the partitions,
        above it.
    n_threads : int, default=None
        Threads of the kernels inside each task: the worker's own ``nthreads`` (the share of
        cores it was started with), or ``n_threads`` when smaller.
    sample_size : int, default=None
        Fit on a sample of this many documents drawn across the partitions (the same draw as
        the single-machine estimator for the same seed; the iterations run on the workers over
        the sampled documents), then assign every document over the cluster. None fits on
        every document.
    Others
        As for :class:`tessaline.KLDKMeans`.

    Notes
    -----
    With one partition and the same ``random_state``, the result is that of the single-machine
    estimator bit for bit (while the collection is within ``seed_sample_size``). With several,
    the term mass and the cluster sums are added partition by partition in partition order: the
    same partitioning and seed give the same result on any cluster and for any thread count, but
    it may differ in the last bits (and hence, rarely, in a label) from one matrix.

    An empty cluster is repaired over the whole collection, not per partition: it takes the
    least similar document, among all partitions, of a cluster with more than one member, as
    ``fill_empty_clusters`` does on one matrix (ties go to the earlier partition). Each repair
    costs one round trip to the partitions; a partition alone may well lack some clusters.
    """

    def __init__(self, n_clusters=8, *, client=None, metric="kld", query_term_weights=None, mu_smoothing=0.97,
                 l_smoothing=0.8, b_smoothing=0.0, init="bisect", n_init=1, max_iter=30, tol=0.001,
                 sample_size=None, random_state=None, verbose=0, n_threads=None, callback=None, progress=False,
                 seed_sample_size=SEED_SAMPLE_SIZE):
        super().__init__(n_clusters, metric=metric, query_term_weights=query_term_weights,
                         mu_smoothing=mu_smoothing, l_smoothing=l_smoothing, b_smoothing=b_smoothing, init=init,
                         n_init=n_init, max_iter=max_iter, tol=tol, sample_size=sample_size,
                         random_state=random_state, verbose=verbose, n_threads=n_threads, callback=callback,
                         progress=progress)
        self.client = client
        self.seed_sample_size = seed_sample_size

    def fit(self, partitions, y=None):
        """Cluster the documents of the partitions.

        Parameters
        ----------
        partitions : list of str, path, Future or Delayed
            Paths of ``.npz`` files, or Dask futures or delayed objects of sparse matrices.
        y : ignored

        Returns
        -------
        self
        """
        k = self._check_params()
        seed_size = _params.check("seed_sample_size", self.seed_sample_size)
        with _fitting(self):
            start = time.perf_counter()
            client = _client(self.client)
            coll = _Partitions(client, partitions, type(self).__name__, n_threads=self.n_threads,
                               seed_sample_size=seed_size)
            best = self._fit_collection(coll, k, "the partitions")
            self.n_partitions_ = len(coll.parts)
            self.fit_seconds_ = time.perf_counter() - start
        warn_unconverged([best], int(self.max_iter), stacklevel=2)
        return self

    def fit_predict(self, partitions, y=None):
        """Fit and return ``labels_``."""
        return self.fit(partitions).labels_

    def __sklearn_clone__(self):
        # a clone shares the client: a connection cannot be deep-copied
        from sklearn.base import clone

        params = self.get_params(deep=False)
        client = params.pop("client")
        new = type(self)(client=client, **{name: clone(value, safe=False) for name, value in params.items()})
        return new


def make_shards(partitions, *, client=None, n_shards=None, target_size=None, max_size_ratio=1.5,
                sample_size=None, metric="kld", query_term_weights=None, mu_smoothing=0.97, l_smoothing=0.8,
                b_smoothing=0.0, init="bisect", n_init=1, max_iter=30, tol=0.001, random_state=None,
                n_threads=None, feature_names=None, n_top_terms=10, verbose=0, progress=False,
                seed_sample_size=SEED_SAMPLE_SIZE, driver_threads=None, gather_labels=True, checkpoint=None):
    """:func:`tessaline.make_shards` over a collection partitioned on a Dask cluster.

    ``partitions`` and ``client`` are as for :class:`KLDKMeans` (``fit``); the other parameters,
    the balancing (split, documents without terms, merge), its size guarantee and the result are
    those of :func:`tessaline.make_shards`, and so is the sample the first clustering of a big
    collection fits on (its iterations run on the workers, over the sampled documents where they
    lie; then every document is assigned there). A clustering that splits a shard above the cap
    runs in one piece on one worker when it has at most ``ONE_WORKER_DOCS`` documents (50,000),
    or when its documents take at most half a worker's memory limit (then on a worker of its
    own), over the cluster otherwise; a round's splits run at once. The labels of the documents
    stay in the partitions, each partition's beside it on its worker: every step over all
    documents (sizes, renumbering, merges, placing the documents without terms) is a task per
    partition, and the driver holds what is per shard, the sample the first clustering fits on,
    and the positions of the documents of the shards it splits or dissolves, never anything of
    every document. The top terms come from per-shard sums added over the partitions in
    partition order. With one partition and the same ``random_state``, the shards are those of
    the single-machine run. ``n_threads`` is the share of a worker that each task's kernels use;
    the driver's own work (seeding, balancing the sizes) runs on ``driver_threads`` threads, by
    default on the cores its process may use.

    With ``gather_labels`` (the default), the result's ``labels`` are every document's shard in
    one array here, fetched a partition at a time at the end; without, ``labels`` is None and
    ``partition_labels`` (a :class:`PartitionLabels`) holds a future of each partition's labels
    on the cluster, in partition order.

    With ``checkpoint`` (a claimed ``tessaline._checkpoint.Checkpoint``), the first clustering
    and the split rounds are kept as they finish (the labels a partition at a time), and a cut
    whose checkpoint holds them goes on after the last, on the same partitions.
    """
    t_start = time.perf_counter()
    plan = check_plan(n_shards=n_shards, target_size=target_size, max_size_ratio=max_size_ratio,
                      n_top_terms=n_top_terms, feature_names=feature_names, progress=progress,
                      gather_labels=gather_labels, sample_size=sample_size, metric=metric,
                      query_term_weights=query_term_weights, mu_smoothing=mu_smoothing, l_smoothing=l_smoothing,
                      b_smoothing=b_smoothing, init=init, n_init=n_init, max_iter=max_iter, tol=tol,
                      random_state=random_state, n_threads=n_threads, verbose=verbose)
    seed_size = _params.check("seed_sample_size", seed_sample_size)
    coll = _Partitions(_client(client), partitions, "make_shards", n_threads=n_threads, seed_sample_size=seed_size)
    # n_threads is the tasks' share of a worker; the driver's own work (seeding, balancing the
    # sizes) runs on the cores this process may use
    if driver_threads is not None:
        driver_threads = _params.check("n_threads", driver_threads)
    plan = dataclasses.replace(plan, settings=dataclasses.replace(plan.settings, n_threads=driver_threads))
    result = shard_collection(PartitionSource(coll, plan.settings, progress=progress), plan, t_start,
                              _stages(checkpoint))
    result.params["n_partitions"] = len(coll.parts)
    result.params["n_threads"] = n_threads
    return result
