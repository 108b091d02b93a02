"""The driver's side of a Dask fit: the partitions of a collection as the engine's backend
(what the driver knows of them, the rows it gathers, a run's iterations on the workers), the
broadcasts and the sums added in a fixed tree."""

from __future__ import annotations

import dataclasses
import operator
import os
import uuid
import warnings

import dask
import distributed
import numpy as np
import scipy.sparse as sp

from ..engine import collection, kernels, seeding
from ..engine import terms as engine_terms
from ..engine.terms import Terms, draw
from ..sharding.labels import join_in_use
from ..sharding.plan import empty_plan
from ._tasks import (
    Picked,
    _add,
    _apply,
    _chosen,
    _compact,
    _doc_freq,
    _empty_of,
    _fit_one,
    _has_terms,
    _hold,
    _label_sizes,
    _label_sums,
    _labels,
    _least,
    _load,
    _margins,
    _matrix_rows,
    _place_empty,
    _present,
    _relabelled,
    _rows_of,
    _set_labels,
    _shard_sums,
    _spread_labels,
    _stats,
    _step,
    _summary,
    _sums,
    _take,
    _with_terms_at,
)

# k-means++ seeding runs on the driver, over all documents of a collection up to this size and
# over a uniform sample of this many documents, drawn across the partitions, above it.
SEED_SAMPLE_SIZE = 100_000


def _client(client):
    if client is not None:
        if not isinstance(client, distributed.Client):
            raise TypeError(f"client must be a dask.distributed.Client, not {type(client).__name__}")
        return client
    try:
        return distributed.get_client()
    except ValueError:
        raise ValueError("no Dask client: pass client=distributed.Client(<scheduler address>) "
                         "or create a Client first") from None


def _broadcast(client, value):
    """A future of ``value`` for every partition's task: a task that carries the value itself, so
    that the scheduler can run it again when every worker holding it is lost. (A scattered value
    cannot be recomputed, and replicating one to every worker stalls when a worker dies meanwhile.)
    Each worker fetches it once, for all the partitions it holds."""
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message=".*[Ll]arge object.*")
        return client.submit(_hold, value, pure=False)


def _on(worker):
    """A task asked to run on ``worker`` (an address, or None for anywhere), or elsewhere when it
    is gone. The scheduler would otherwise start a task of a partition on an idle worker that
    must fetch the partition first: a partition's rows crossed a socket in most iterations."""
    return {} if worker is None else {"workers": [worker], "allow_other_workers": True}


def _workers(client):
    """The addresses of the cluster's workers, sorted."""
    return sorted(client.scheduler_info().get("workers", {}))


STRANDED_PLUGIN = "tessaline-free-stranded"


def _stranded_plugin():
    """A scheduler plugin: when a worker joins, a task asked to run on workers that are all gone
    but allowed elsewhere (as ``_on`` asks) may run anywhere. The scheduler runs such a task
    elsewhere when it places it, but one that became ready while no worker was running (every
    worker lost at once, as when the only one is restarted) went on waiting for the gone ones
    when new workers joined, and the run waited forever. The class is made here, so that it
    travels to the scheduler by value: the scheduler need not have tessaline."""
    from distributed.diagnostics.plugin import SchedulerPlugin

    class FreeStranded(SchedulerPlugin):
        name = STRANDED_PLUGIN
        idempotent = True

        def add_worker(self, scheduler=None, worker=None):
            try:
                for ts in list(scheduler.unrunnable):
                    wanted = ts.worker_restrictions
                    if ts.loose_restrictions and wanted and not any(a in scheduler.workers for a in wanted):
                        ts.worker_restrictions = None   # before the scheduler looks for what the worker can run
            except Exception:   # noqa: BLE001 - internals of another version of the scheduler
                pass

    return FreeStranded()


def _free_stranded_tasks(client):
    """Installs the plugin of ``_stranded_plugin`` on the client's scheduler (once: it is
    idempotent there)."""
    if getattr(client, "_tessaline_stranded", False):
        return
    plugin = _stranded_plugin()
    if hasattr(client, "register_plugin"):
        client.register_plugin(plugin, name=STRANDED_PLUGIN)
    else:   # before distributed 2023.9
        client.register_scheduler_plugin(plugin, name=STRANDED_PLUGIN, idempotent=True)
    client._tessaline_stranded = True


def _round_robin(client):
    """``spread(i)``: the placement of the i-th of some tasks without inputs (reading a partition's
    file), on the workers in turn. Left to itself, the scheduler gives such tasks to whichever
    worker is free first, and since a partition's later tasks run where it is, a worker that read
    quickly could hold twice the partitions of another for the whole run."""
    _free_stranded_tasks(client)
    workers = _workers(client)

    def spread(i):
        return _on(workers[i % len(workers)]) if workers else {}

    return spread


def _tree(client, items, add=_add, where=None):
    """The sum of (sums, counts) pairs (or what ``add`` adds), added pairwise in a fixed order:
    (0+1), (2+3), ... and so on up the tree, so that the same partitions always give the same
    bits. With ``where`` (the worker of each item, or None), an addition runs where its left
    input is, so only the right one crosses a socket."""
    level = list(items)
    where = [None] * len(level) if where is None else list(where)
    while len(level) > 1:
        nxt = [client.submit(add, level[i], level[i + 1], pure=False, **_on(where[i]))
               for i in range(0, len(level) - 1, 2)]
        nxt_where = where[0:len(level) - 1:2]
        if len(level) % 2:
            nxt.append(level[-1])
            nxt_where.append(where[-1])
        level, where = nxt, nxt_where
    return level[0]


def _means(sums, counts):
    """The clusters' means, sums over counts term by term: CSR when the sums came sparse (a
    cluster without documents has an empty row), dense (a zero row) otherwise."""
    if not sp.issparse(sums):
        with np.errstate(invalid="ignore", divide="ignore"):
            return kernels.zero_empty(sums / counts[:, None].astype(np.float64))
    rows = np.repeat(np.arange(sums.shape[0]), np.diff(sums.indptr))
    means = sp.csr_matrix((sums.data / counts[rows].astype(np.float64), sums.indices, sums.indptr),
                          shape=sums.shape)
    means.sort_indices()
    return means


class _Partitions:
    """The partitions of a collection, prepared and held by the workers, and what the driver
    knows of them: sizes, term mass (added in partition order) and documents without terms."""

    def __init__(self, client, partitions, name, *, n_threads=None, seed_sample_size=SEED_SAMPLE_SIZE):
        if isinstance(partitions, (str, os.PathLike)) or sp.issparse(partitions) or not hasattr(partitions, "__len__"):
            raise TypeError(f"{name} takes a list of partitions (paths of .npz files, or Dask futures or "
                            "delayed objects of sparse matrices)")
        if len(partitions) == 0:
            raise ValueError(f"{name} got an empty list of partitions")
        self.client = client
        self.n_threads = n_threads
        self.seed_sample_size = seed_sample_size
        self._broadcasts = {}
        token = uuid.uuid4().hex[:12]
        self.parts = []
        spread = _round_robin(client)
        for i, src in enumerate(partitions):
            if isinstance(src, os.PathLike):
                src = os.fspath(src)
            if isinstance(src, bytes):
                src = os.fsdecode(src)
            if isinstance(src, str):
                # the workers read the file: the same absolute path must be visible to them
                src = os.path.abspath(src)
            elif dask.is_dask_collection(src):
                src = client.compute(src)
            elif sp.issparse(src) or isinstance(src, np.ndarray):
                src = client.scatter(src, hash=False)
            elif not isinstance(src, distributed.Future):
                raise TypeError(f"partition {i} is a {type(src).__name__}: give a path of an .npz file, or a Dask "
                                "future or delayed object of a sparse matrix")
            # a file is read by a worker in turn, a future where it is (see _round_robin)
            self.parts.append(client.submit(_load, src, i, key=f"tessaline-partition-{i}-{token}",
                                            **(spread(i) if isinstance(src, str) else {})))
        summaries = client.gather([client.submit(_summary, p, pure=False) for p in self.parts])
        features = {s["n_features"] for s in summaries}
        if len(features) > 1:
            counts = [s["n_features"] for s in summaries]
            raise ValueError(f"the partitions have different numbers of terms (columns): {counts}")
        self.n_features = summaries[0]["n_features"]
        self.sizes = np.array([s["n_docs"] for s in summaries], np.int64)
        self.starts = np.concatenate([[0], np.cumsum(self.sizes)]).astype(np.int64)
        self.n_docs = int(self.starts[-1])
        self.nnz = int(sum(s["nnz"] for s in summaries))
        mass = np.array(summaries[0]["mass"], dtype=np.float64, copy=True)
        for s in summaries[1:]:
            mass += s["mass"]
        self.mass = mass
        # the documents without terms stay listed on the workers: only their numbers are here
        self.n_empties = np.array([s["n_empty"] for s in summaries], np.int64)
        self.n_empty = int(self.n_empties.sum())
        self.with_terms = self.sizes - self.n_empties
        self._empty = None
        if self.n_empty == self.n_docs:
            raise ValueError(f"the data passed to {name} has no terms at all: every document is empty")

    @property
    def empty(self):
        """The positions of the documents without terms (fetched from the workers when asked)."""
        if self._empty is None:
            got = self.client.gather([self.client.submit(_empty_of, p, pure=False) for p in self.parts])
            self._empty = np.concatenate([np.zeros(0, np.int64)] + [e + self.starts[i] for i, e in enumerate(got)])
        return self._empty

    def nonempty(self):
        return collection.positions_with_terms(self.n_docs, self.empty)

    def positions_with_terms(self, ordinals):
        """The positions of the documents with terms of the given sorted ordinals among them,
        found by the partitions."""
        ordinals = np.asarray(ordinals, np.int64)
        firsts = np.concatenate([[0], np.cumsum(self.with_terms)])
        futures, starts, holders = [], [], self.holders()
        for i, part in enumerate(self.parts):
            a, z = np.searchsorted(ordinals, firsts[i:i + 2])
            if z > a:
                futures.append(self.client.submit(_with_terms_at, part, ordinals[a:z] - firsts[i], pure=False,
                                                  **_on(holders[i])))
                starts.append(self.starts[i])
        got = self.client.gather(futures)
        return np.concatenate([np.zeros(0, np.int64)] + [g + s for g, s in zip(got, starts)])

    def state_labels(self, state):
        """The labels of a selection of every document with terms (the state of its last
        assignment), kept in the partitions as PartitionLabels (-1 for the documents without
        terms)."""
        client, holders = self.client, self.holders()
        by_part = dict(zip(state["of"], state["states"]))
        return PartitionLabels(self, [
            client.submit(_spread_labels, p,
                          None if i not in by_part else client.submit(operator.itemgetter(0), by_part[i], pure=False,
                                                                      **_on(holders[i])),
                          pure=False, **_on(holders[i]))
            for i, p in enumerate(self.parts)])

    def labels_of_all(self, labels):
        """Labels of every document with terms (in order) as Labels kept in the partitions."""
        firsts = np.concatenate([[0], np.cumsum(self.with_terms)])
        holders = self.holders()
        return PartitionLabels(self, [
            self.client.submit(_spread_labels, p, np.ascontiguousarray(labels[firsts[i]:firsts[i + 1]], np.int32),
                               pure=False, **_on(holders[i]))
            for i, p in enumerate(self.parts)])

    def holders(self):
        """The worker that holds each partition now (the first by address when several do; None
        when none does yet): where its tasks are asked to run."""
        who = self.client.who_has(self.parts)
        return [(sorted(who.get(p.key, ())) or [None])[0] for p in self.parts]

    def held(self, value):
        """The broadcast future of a value the tasks of a fit share (the background, the score),
        made once per object."""
        key = id(value)
        if key not in self._broadcasts:
            self._broadcasts[key] = (value, _broadcast(self.client, value))
        return self._broadcasts[key][1]

    def rows(self, rows):
        """The documents at the given sorted global positions, as one CSR matrix here."""
        blocks = self.client.gather(self._per_partition(rows, _matrix_rows))
        out = blocks[0] if len(blocks) == 1 else sp.vstack(blocks, format="csr")
        return kernels.kernel_csr(out)

    # A clustering of at most this many documents (a split of a shard) may run in one piece on
    # one worker: a round trip per iteration costs more than it saves.
    ONE_WORKER_DOCS = 50_000

    def fits_on_one_worker(self, n, k):
        """Whether a fit of n documents into k clusters may run in one piece on one worker (no
        selection of terms can be needed for it)."""
        return n <= self.ONE_WORKER_DOCS and 8 * k * self.n_features <= engine_terms.FIT_CENTROID_BYTES

    # Bytes a fit in one piece takes on its worker per stored entry of its documents: the rows
    # gathered from the partitions (12), put together (12), their term frequencies and logs.
    FIT_BYTES_PER_ENTRY = 36

    def workers(self):
        return _workers(self.client)

    def fits_on_a_worker_alone(self, n, k):
        """Whether a fit of n documents into k clusters may run in one piece on a worker that runs
        no other such fit meanwhile: its documents' stored entries (estimated from the
        collection's mean) take at most half the smallest memory limit of the workers (none when a
        worker has no limit)."""
        limits = [w.get("memory_limit") or 0 for w in self.client.scheduler_info().get("workers", {}).values()]
        if not limits or min(limits) <= 0 or 8 * k * self.n_features > engine_terms.FIT_CENTROID_BYTES:
            return False
        entries = n * self.nnz / max(self.n_docs, 1)
        return entries <= collection.FIT_ENTRIES and self.FIT_BYTES_PER_ENTRY * entries <= min(limits) / 2

    def submit_fit_on_one_worker(self, rows, job, centroids=True, worker=None):
        """The future of ``fit_on_one_worker``'s task: (the best run, the random state after it);
        the random state of ``job`` is the one the fit starts from; on ``worker`` when given."""
        blocks = self._per_partition(rows, _matrix_rows)
        # the background and score go as futures of their own, sent to the workers once
        bare = dataclasses.replace(job, background=None, score=None)
        return self.client.submit(_fit_one, blocks, self.n_features, self.held(job.background),
                                  self.held(job.score), bare, self.n_threads, centroids, pure=False, **_on(worker))

    def fit_on_one_worker(self, rows, job, centroids=True):
        """The engine's fit of the documents at the given sorted positions, run in one piece on
        one worker (which gathers them from the partitions): the result of the same fit here,
        and the random state advanced as here; without its centroids unless ``centroids``."""
        best, state = self.submit_fit_on_one_worker(rows, job, centroids).result()
        job.rng.set_state(state)
        return best

    def spread(self, rows, background, score, columns=None):
        """The documents at the given sorted positions (on the terms ``columns`` only, when
        given) as a backend of the engine's runs, every iteration run on the workers."""
        return _Selection(self, rows, background, score, columns)

    def _per_partition(self, rows, task, *args, slices=None):
        """``task(partition, local rows, *args)`` of every partition holding some of the sorted
        ``rows`` (with ``slices``, an array cut alike, the partition's part of it after the
        rows)."""
        rows = np.asarray(rows, dtype=np.int64)
        futures, holders = [], self.holders()
        for i, part in enumerate(self.parts):
            a, z = np.searchsorted(rows, self.starts[i:i + 2])
            if z > a:
                extra = () if slices is None else (np.ascontiguousarray(slices[a:z]),)
                futures.append(self.client.submit(task, part, Picked(rows[a:z] - self.starts[i], self.sizes[i]),
                                                  *extra, *args, pure=False, **_on(holders[i])))
        return futures

    def doc_freq(self, rows):
        """How many of the documents at the given sorted positions hold each term."""
        return _tree(self.client, self._per_partition(rows, _doc_freq), add=operator.add).result()

    def _joined(self, futures):
        """The arrays the given per-partition tasks return, one after another in one array."""
        got = self.client.gather(futures)
        return np.concatenate(got) if got else np.zeros(0)

    def has_terms(self, rows):
        """Which of the documents at the given sorted positions have terms."""
        return self._joined(self._per_partition(rows, _has_terms)).astype(bool)

    def margins(self, rows, centroids, score, background):
        """How much more similar each document at the given sorted positions is to the second
        of two centroids than to the first (as the similarities of their rows here)."""
        c = _broadcast(self.client, centroids)
        return self._joined(self._per_partition(rows, _margins, c, self.held(score), self.held(background)))

    def label_sums(self, rows, labels, k):
        """The sums over all terms and the counts of the documents at the given sorted
        positions by their labels (CSR rows, added over the partitions in order)."""
        sums, counts = _tree(self.client, self._per_partition(rows, _label_sums, k, slices=labels)).result()
        sums = sp.csr_matrix(sums)
        sums.sort_indices()
        return sums, counts

    def means_of(self, rows, labels, k):
        """The means over all terms of the documents at the given sorted positions, by their
        labels (CSR: a cluster without documents has an empty row)."""
        return _means(*_tree(self.client, self._per_partition(rows, _label_sums, k, slices=labels)).result())

    def assign_rows(self, rows, centroids, background, score, *, progress=False, similarities=True):
        """Labels and similarities (or None) of the documents at the given sorted positions,
        assigned on the workers; of every document with terms when ``rows`` is None, as Labels
        kept in the partitions (without similarities)."""
        sel = self.spread(rows, background, score)
        state = sel.assign(centroids, None, None, None, repair=False)
        if rows is None:
            return self.state_labels(state), None
        return sel.labels(state, similarities)

    def shard_sums(self, labels, k):
        """The per-shard sums of term frequencies of shards ``labels`` (PartitionLabels)."""
        client, holders = self.client, self.holders()
        parts = [client.submit(_shard_sums, p, lab, k, pure=False, **_on(holders[i]))
                 for i, (p, lab) in enumerate(zip(self.parts, labels.parts))]
        return _tree(client, parts, where=holders).result()[0]


class _Selection:
    """The documents of a run on the workers (the engine's backend for a Dask collection): per
    partition holding some, a future of their CSR rows. A state is what one assignment left:
    the broadcast centroids (kept while labels made from them may need recomputing), the
    partitions' states and statistics, and the cluster sums of the next step."""

    def __init__(self, coll, rows, background, score, columns=None):
        """``rows``: sorted positions, or None for every document with terms."""
        if rows is not None:
            rows = np.asarray(rows, dtype=np.int64)
        self.coll, self.client = coll, coll.client
        self.background, self.score_ = background, score
        self.bg, self.score_f = coll.held(background), coll.held(score)
        self.n_threads = coll.n_threads
        self.docs, counts, self.where, self.of = [], [], [], []
        holders = coll.holders()
        for i, part in enumerate(coll.parts):
            if rows is None:
                a, z = 0, int(coll.with_terms[i])
            else:
                a, z = np.searchsorted(rows, coll.starts[i:i + 2])
            if z > a:
                picked = None if rows is None else Picked(rows[a:z] - coll.starts[i], coll.sizes[i])
                self.docs.append(self.client.submit(_rows_of, part, picked, self.bg, self.score_f, columns,
                                                    pure=False, **_on(holders[i])))
                self.where.append(holders[i])
                self.of.append(i)
                counts.append(int(z - a))
        self.counts = np.array(counts, np.int64)
        self.offsets = np.concatenate([[0], np.cumsum(self.counts)]).astype(np.int64)
        self.n = int(self.offsets[-1])

    def gather_rows(self, ordinals):
        """The documents at the given sorted ordinals of the selection, as one CSR matrix on the
        driver (for seeding)."""
        ordinals = np.asarray(ordinals, dtype=np.int64)
        futures = []
        for p, docs in enumerate(self.docs):
            a, z = np.searchsorted(ordinals, self.offsets[p:p + 2])
            if z > a:
                futures.append(self.client.submit(_take, docs, ordinals[a:z] - self.offsets[p], pure=False,
                                                  **_on(self.where[p])))
        blocks = self.client.gather(futures)
        out = blocks[0] if len(blocks) == 1 else sp.vstack(blocks, format="csr")
        return kernels.kernel_csr(out)

    def seed(self, k, init, rng):
        if not isinstance(init, str):
            return np.array(init, dtype=np.float64, order="C", copy=True)
        if init == "random":
            # the single-machine draw, without bringing every document to the driver; the seeds
            # stay sparse, as every centroid here (k x terms dense can be gigabytes)
            return self.gather_rows(draw(rng, self.n, k))
        size = self.coll.seed_sample_size
        if self.n <= size:
            docs = self.gather_rows(np.arange(self.n))
        else:
            docs = self.gather_rows(draw(rng, self.n, size))
        # seeded on the terms the drawn documents use (the same seeds: no other term adds to a
        # similarity), then made sparse over all terms
        used = Terms(np.flatnonzero(np.bincount(docs.indices, minlength=docs.shape[1])))
        narrow, background, score = used.narrow(docs, self.background, self.score_)
        del docs
        seeds = sp.csr_matrix(seeding.seed(narrow, k, background, score, init, rng))
        return sp.csr_matrix((seeds.data, used.columns[seeds.indices], seeds.indptr), shape=(k, self.coll.n_features))

    def _repair(self, states, sizes, k):
        """Every cluster left empty over the whole collection gets the least similar document of
        a cluster that can spare one, as fill_empty_clusters does on one matrix: clusters in
        order, the candidates of the partitions compared in partition order. Returns the moves
        of every partition, (position, cluster) pairs."""
        client = self.client
        sizes = sizes.copy()
        moves = [[] for _ in states]
        for cluster in np.flatnonzero(sizes == 0):
            if sizes[cluster] != 0:
                continue
            candidates = client.gather([client.submit(_least, a, list(m), sizes.copy(), pure=False, **_on(w))
                                        for a, m, w in zip(states, moves, self.where)])
            best = None
            for p, cand in enumerate(candidates):
                if cand is not None and (best is None or cand[0] < best[1][0]):
                    best = (p, cand)
            if best is None:  # fewer documents than clusters, refused before
                raise RuntimeError("no cluster can spare a document for an empty one")
            p, (_, index, original) = best
            sizes[cluster] = 1
            sizes[original] -= 1
            moves[p].append((index, int(cluster)))
        return moves

    def assign(self, centroids, k, previous, before, *, repair=True):
        """Assign to ``centroids``: the partitions' states, their statistics and the cluster sums
        of the next step, in one round trip when no cluster is left empty (the common case); a
        repair costs one round trip per empty cluster and one more for the repaired sums.
        Without ``repair``, the states only (labels against given centroids)."""
        client = self.client
        # sent as their non-zeros when that is smaller: the bytes of an iteration follow what
        # the clusters hold, never more than clusters x terms
        c = _broadcast(client, _compact(centroids))
        k_ = centroids.shape[0]
        on = [_on(w) for w in self.where]
        states = [client.submit(_step, d, c, k_, self.n_threads, pure=False, **o) for d, o in zip(self.docs, on)]
        if not repair:
            return {"held": c, "states": states, "of": self.of}
        prev = previous["states"] if previous is not None else [None] * len(states)
        back = before["states"] if before is not None else [None] * len(states)

        def finish(states):
            sums = [client.submit(_sums, d, s, k, self.n_threads, pure=False, **o)
                    for d, s, o in zip(self.docs, states, on)]
            stats = [client.submit(_stats, s, q, b, pure=False, **o) for s, q, b, o in zip(states, prev, back, on)]
            return client.gather([stats, _tree(client, sums, where=self.where)])

        stats, total = finish(states)
        sizes = np.sum([s[3] for s in stats], axis=0)
        if (sizes == 0).any():
            moves = self._repair(states, sizes, k)
            states = [st if not m else client.submit(_apply, st, m, k, pure=False, **o)
                      for st, m, o in zip(states, moves, on)]
            stats, total = finish(states)
        return {"held": c, "states": states, "stats": stats, "total": total, "of": self.of}

    def means(self, state, k):
        return _means(*state["total"])

    def compare(self, state, previous, before):
        stats = state["stats"]
        moved = int(sum(s[0] for s in stats))
        finite = sum(s[2] for s in stats)
        # documents swapping back and forth: the labels of two steps back, in every partition
        cycle = before is not None and moved > 0 and all(s[4] for s in stats)
        return moved, self.total(state) / finite if finite else float("nan"), cycle

    def total(self, state):
        total_sim = 0.0
        for s in state["stats"]:  # in partition order
            total_sim += s[1]
        return float(total_sim)

    def labels(self, state, similarities=True):

        """The labels of the selection's documents (and their similarities, or None), filled in
        one partition at a time: the driver holds no second copy of them."""
        labels = np.empty(self.n, np.int32)
        sims = np.empty(self.n, np.float64) if similarities else None
        futures = [self.client.submit(_labels, s, similarities, pure=False, **_on(w))
                   for s, w in zip(state["states"], self.where)]
        for p, future in enumerate(futures):
            a, z = self.offsets[p], self.offsets[p + 1]
            got = future.result()
            labels[a:z] = got[0]
            if similarities:
                sims[a:z] = got[1]
            futures[p] = got = None
        return labels, sims


class PartitionLabels:
    """The shard of every document of a collection on a cluster (-1 for none yet), kept in its
    partitions: ``parts`` holds, per partition in order, a future of an int32 array beside it
    on its worker, and ``array()`` fetches them into one array here. While shards are made, the
    steps over all documents run as a task per partition (those of ``sharding.labels.Labels``); the
    driver gets back only what is per shard, or the positions of the documents of the shards it
    asks for."""

    def __init__(self, coll, parts):
        self.coll, self.client, self.parts = coll, coll.client, list(parts)

    @property
    def size(self):
        return self.coll.n_docs

    def _each(self, task, *args):
        holders = self.coll.holders()
        return [self.client.submit(task, lab, *args, pure=False, **_on(holders[i])) for i, lab in enumerate(self.parts)]

    def sizes(self, k, with_terms=False):
        holders = self.coll.holders()
        got = self.client.gather([self.client.submit(_label_sizes, p, lab, int(k), bool(with_terms), pure=False,
                                                     **_on(holders[i]))
                                  for i, (p, lab) in enumerate(zip(self.coll.parts, self.parts))])
        return np.sum([np.zeros(int(k), np.int64)] + got, axis=0).astype(np.int64)

    def renumber(self):
        present = np.zeros(0, bool)
        for seen in self.client.gather(self._each(_present)):
            present = join_in_use(present, seen)
        self.relabel(np.cumsum(present) - 1)
        return int(present.sum())

    def relabel(self, joined):
        joined = np.ascontiguousarray(joined, np.int32)
        self.parts = self._each(_relabelled, self.client.submit(_hold, joined, pure=False))

    def members(self, chosen, k):
        is_chosen = np.zeros(int(k) + 1, bool)
        is_chosen[chosen] = True
        chosen = np.unique(np.asarray(chosen, np.int64))
        futures = self._each(_chosen, is_chosen)
        holders = self.coll.holders()
        bounds = np.zeros(int(k) + 1, np.int64)
        bounds[1:] = np.cumsum(np.sum(self.client.gather([
            self.client.submit(operator.itemgetter(1), f, pure=False, **_on(h)) for f, h in zip(futures, holders)]),
            axis=0))
        order = np.empty(int(bounds[-1]), np.int64)
        fill = bounds[:-1].copy()
        # each partition's runs copied into place as they come: its positions by shard, the
        # partitions in order, so that each shard's run is in order too
        for i, future in enumerate(futures):
            positions, held = future.result()
            futures[i] = None
            ends = np.cumsum(held)
            for s in chosen:
                c = int(held[s])
                if c:
                    order[fill[s]:fill[s] + c] = positions[ends[s] - c:ends[s]] + self.coll.starts[i]
                    fill[s] += c
            del positions, held
        return order, bounds

    def set(self, rows, values):
        rows = np.asarray(rows, np.int64)
        values = np.broadcast_to(np.asarray(values, np.int32), rows.shape)
        order = np.argsort(rows, kind="stable")
        rows, values = rows[order], values[order]
        del order
        holders, starts = self.coll.holders(), self.coll.starts
        for i in range(len(self.parts)):
            a, z = np.searchsorted(rows, starts[i:i + 2])
            if z > a:
                local = (rows[a:z] - starts[i]).astype(np.int32 if self.coll.sizes[i] <= np.iinfo(np.int32).max
                                                       else np.int64)
                self.parts[i] = self.client.submit(_set_labels, self.parts[i], local,
                                                   np.ascontiguousarray(values[a:z]), pure=False, **_on(holders[i]))

    def place_empty(self, count, max_size, target):
        plan = empty_plan(self.sizes(count), self.coll.n_empty, count, max_size, target)
        if plan is None:
            return count
        firsts = np.concatenate([[0], np.cumsum(self.coll.n_empties)])
        holders, held = self.coll.holders(), self.client.submit(_hold, plan, pure=False)
        self.parts = [lab if self.coll.n_empties[i] == 0 else
                      self.client.submit(_place_empty, p, lab, held, int(firsts[i]), pure=False, **_on(holders[i]))
                      for i, (p, lab) in enumerate(zip(self.coll.parts, self.parts))]
        return plan.count

    def array(self):
        """Every document's shard, in one array here (a partition's labels fetched at a time)."""
        out = np.empty(self.coll.n_docs, np.int32)
        for i, lab in enumerate(self.parts):
            out[self.coll.starts[i]:self.coll.starts[i + 1]] = lab.result()
        return out
