"""The partitions of a Dask cluster as what a cut asks of its collection, and the scheduling of a
split round's clusterings over the workers."""

from __future__ import annotations

import queue
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from ..engine import backends
from ..engine.terms import draw
from ..sharding.source import Source
from ..sharding.split import SPLITS_AT_ONCE


class PartitionSource(Source):
    """A collection partitioned over a cluster (``_Partitions``) as the cut sees it: the first
    clustering's labels stay in its partitions, the per-shard sums are added where the documents
    are, and so is what the halving and dissolving of shards find of their documents."""

    splits_at_once = True

    def __init__(self, coll, settings, *, progress=False):
        super().__init__(coll, settings, progress=progress)
        self.remote = coll
        # the partitions know their documents' lengths, which stay there
        self.has_counts = True

    def first(self, k):
        return self.cluster(None, k)

    def shard_sums(self, labels, k):
        return self.coll.shard_sums(labels, k)

    def length_quantiles(self, labels, k):
        return self.coll.length_quantiles(labels, k)

    def piece_sizes(self):
        return [int(n) for n in self.coll.sizes]

    def label_pieces(self, labels):
        """Each partition's labels, fetched one at a time."""
        for part in labels.parts:
            yield part.result()

    def labels_from(self, pieces):
        """Labels kept in the partitions again, each piece beside its partition (in a task that
        carries it, which Dask can run again when its worker is lost)."""
        from ._client import _on
        from ._labels import PartitionLabels
        from ._tasks import _hold

        client, holders = self.coll.client, self.coll.holders()
        return PartitionLabels(self.coll, [client.submit(_hold, np.ascontiguousarray(a, np.int32), pure=False,
                                                         **_on(holders[i]))
                                           for i, a in enumerate(pieces)])

    def calibration_pick(self, rng, most):
        """The draw of ``Source.calibration_pick`` without a list of every document with terms
        here: the same draw by ordinal among them (a draw from a list draws its indices), which
        the partitions turn into positions, and the totals of those documents."""
        n = int(self.n_with_terms)
        if n == 0:
            return None
        ordinals = np.sort(rng.choice(n, min(most, n), replace=False))
        picked = self.coll.positions_with_terms(ordinals)
        return picked, self.coll.totals_at(picked)

    def cluster_many(self, jobs, within=None):
        """The labels of several splits, (rows, k, label) each, as ``cluster`` gives them one
        after another. The splits that seed from random documents run at once: each that fits on
        one worker on some worker; each whose documents fit in half a worker's memory on a worker
        that runs no other of those meanwhile (one at a time per worker); the others over the
        cluster, up to SPLITS_AT_ONCE at a time, each driven from a thread here. The random state
        each starts from is known beforehand, since such a fit draws only its seeds (n_init draws
        of k of its documents), which are drawn here alike to move the state on (and checked
        against the fit's)."""
        if not self.runs or self.split_init() != "random" or self.settings.verbose:
            return super().cluster_many(jobs, within)
        free = queue.Queue()   # the workers running no fit of a worker's own
        for w in self.coll.workers():
            free.put(w)
        n_workers = free.qsize()
        pending = []
        with ThreadPoolExecutor(max_workers=SPLITS_AT_ONCE) as pool, \
                ThreadPoolExecutor(max_workers=max(1, n_workers)) as alone:
            for rows, k, label in jobs:
                pending.append(self._submit(rows, k, label, pool, (alone, free, n_workers)))
            return [self._collect(expected, item) for expected, item in pending]

    def _submit(self, rows, k, label, pool, workers):
        """(the random state the split leaves, its future), or (None, its labels) for a split
        that runs here in its turn. ``workers``: the pool that waits for a free worker, the queue
        of free workers and their number."""
        alone, free, n_workers = workers
        sample = self.settings.sample_size
        if (sample is not None and sample < rows.size) or k > rows.size:
            return None, self.cluster(rows, k, label)
        coll, rng = self.coll, self.rng
        start = np.random.RandomState()
        start.set_state(rng.get_state())
        job = self.job(k, label, init=self.split_init(), rng=start)
        for _ in range(job.n_init):
            draw(rng, rows.size, k)   # the fit's seeding draws
        if coll.fits_on_one_worker(rows.size, k):
            item = coll.submit_fit_on_one_worker(rows, job, centroids=False)
        elif n_workers and coll.fits_on_a_worker_alone(rows.size, k):
            item = alone.submit(_on_a_worker_alone, coll, rows, job, free)   # waits for a free worker
        else:
            item = pool.submit(_over_the_cluster, coll, rows, job)
        return rng.get_state(), item

    def _collect(self, expected, item):
        if expected is None:
            return item
        best, state = item.result()
        if not all(np.array_equal(a, b) for a, b in zip(state, expected)):
            raise RuntimeError("internal: a split drew other random numbers than its seeding")
        labels, best.labels = best.labels, None
        self._keep(best)
        return labels


def _over_the_cluster(coll, rows, job):
    best, labels, _ = backends.fit_rows(coll, rows, job, select_terms=True, small=True, similarities=False)
    best.labels = labels
    return best, job.rng.get_state()


def _on_a_worker_alone(coll, rows, job, free):
    w = free.get()
    try:
        return coll.submit_fit_on_one_worker(rows, job, centroids=False, worker=w).result()
    finally:
        free.put(w)
