"""The partitions of a collection on a cluster as the engine's backend: what the driver knows of
them, the rows it gathers, the fits it sends to one worker, and a run's iterations on the
workers (``_Selection``)."""

from __future__ import annotations

import dataclasses
import operator
import os
import uuid

import dask
import distributed
import numpy as np
import scipy.sparse as sp

from .._limits import limits
from ..engine import collection, kernels, seeding
from ..engine.sums import LENGTH_QUANTILES
from ..engine.terms import Terms, draw
from ._client import _broadcast, _means, _on, _round_robin, _tree, _workers
from ._labels import PartitionLabels
from ._tasks import (
    Picked,
    _add_lengths,
    _apply,
    _compact,
    _doc_freq,
    _empty_of,
    _fit_one,
    _has_terms,
    _label_sums,
    _labels,
    _least,
    _length_counts,
    _load,
    _margins,
    _matrix_rows,
    _rows_of,
    _shard_sums,
    _spread_labels,
    _stats,
    _step,
    _summary,
    _sums,
    _take,
    _totals_at,
    _with_terms_at,
)

# k-means++ seeding runs on the driver, over all documents of a collection up to this size and
# over a uniform sample of this many documents, drawn across the partitions, above it.
SEED_SAMPLE_SIZE = 100_000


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
        # counts when every partition holds counts (the matrix of one machine is of one kind)
        self.integer = all(bool(s["integer"]) for s in summaries)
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


    def fits_on_one_worker(self, n, k):
        """Whether a fit of n documents into k clusters may run in one piece on one worker (no
        selection of terms can be needed for it)."""
        return n <= limits().one_worker_docs and 8 * k * self.n_features <= limits().fit_centroid_bytes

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
        memory = [w.get("memory_limit") or 0 for w in self.client.scheduler_info().get("workers", {}).values()]
        if not memory or min(memory) <= 0 or 8 * k * self.n_features > limits().fit_centroid_bytes:
            return False
        entries = n * self.nnz / max(self.n_docs, 1)
        return entries <= limits().fit_entries and self.FIT_BYTES_PER_ENTRY * entries <= min(memory) / 2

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

    def spread(self, rows, background, score, columns=None, progress=False):
        """The documents at the given sorted positions (on the terms ``columns`` only, when
        given) as a backend of the engine's runs, every iteration run on the workers; with
        ``progress``, its seeding shows bars."""
        return _Selection(self, rows, background, score, columns, progress=progress)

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

    def totals_at(self, rows):
        """The totals (summed counts or weights) of the documents at the given sorted positions."""
        return self._joined(self._per_partition(rows, _totals_at)).astype(np.float64)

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

    def label_sums(self, rows, labels, k, with_counts=False):
        """The sums over all terms and the counts of the documents at the given sorted
        positions by their labels (CSR rows, added over the partitions in order); with
        ``with_counts``, also the sums of their counts (CSR rows, as ``shard_matrices`` makes
        them)."""
        extra = (self.integer,) if with_counts else ()
        got = _tree(self.client, self._per_partition(rows, _label_sums, k, *extra, slices=labels)).result()
        sums = sp.csr_matrix(got[0])
        sums.sort_indices()
        if not with_counts:
            return sums, got[1]
        return sums, got[1], _sorted_csr(got[2])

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
        """The per-shard sums of term frequencies and of counts of shards ``labels``
        (PartitionLabels): two k-row matrices (CSR, or dense when smaller), the count sums
        those of one matrix (rounded for counts, before they are added)."""
        client, holders = self.client, self.holders()
        parts = [client.submit(_shard_sums, p, lab, k, self.integer, pure=False, **_on(holders[i]))
                 for i, (p, lab) in enumerate(zip(self.parts, labels.parts))]
        tf, _, counts = _tree(client, parts, where=holders).result()
        return tf, _sorted_csr(counts)

    def length_quantiles(self, labels, k):
        """Per shard of ``labels`` (PartitionLabels, every document in a shard), the quantiles
        LENGTH_QUANTILES of its documents' lengths, exactly as numpy.quantile gives them over
        all of them: each partition counts its documents of each distinct (shard, length),
        the counts are joined up a tree on the workers, and each shard's lengths are made
        again here from them, one shard at a time."""
        client, holders = self.client, self.holders()
        parts = [client.submit(_length_counts, p, lab, pure=False, **_on(holders[i]))
                 for i, (p, lab) in enumerate(zip(self.parts, labels.parts))]
        shards, lengths, n = _tree(client, parts, add=_add_lengths, where=holders).result()
        bounds = np.searchsorted(shards, np.arange(int(k) + 1))
        out = np.zeros((int(k), len(LENGTH_QUANTILES)))
        for s in range(int(k)):
            a, z = bounds[s], bounds[s + 1]
            if z > a:
                out[s] = np.quantile(np.repeat(lengths[a:z], n[a:z]), LENGTH_QUANTILES)
        return out


def _sorted_csr(m):
    m = sp.csr_matrix(m)
    m.sort_indices()
    return m


class _Selection:
    """The documents of a run on the workers (the engine's backend for a Dask collection): per
    partition holding some, a future of their CSR rows. A state is what one assignment left:
    the broadcast centroids (kept while labels made from them may need recomputing), the
    partitions' states and statistics, and the cluster sums of the next step."""

    def __init__(self, coll, rows, background, score, columns=None, progress=False):
        """``rows``: sorted positions, or None for every document with terms."""
        self.progress = progress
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

    def gather_rows(self, ordinals, progress=False):
        """The documents at the given sorted ordinals of the selection, as one CSR matrix on the
        driver (for seeding); with ``progress``, a bar of the documents come."""
        ordinals = np.asarray(ordinals, dtype=np.int64)
        futures, counts = [], []
        for p, docs in enumerate(self.docs):
            a, z = np.searchsorted(ordinals, self.offsets[p:p + 2])
            if z > a:
                futures.append(self.client.submit(_take, docs, ordinals[a:z] - self.offsets[p], pure=False,
                                                  **_on(self.where[p])))
                counts.append(int(z - a))
        bar = kernels.progress_bar(progress, int(ordinals.size), f"seeding: documents from {len(futures)} partitions",
                                   "doc")
        if bar is None:
            blocks = self.client.gather(futures)
        else:   # in order, each as it comes (the partitions' rows are made meanwhile)
            blocks = []
            for future, n in zip(futures, counts):
                blocks.append(future.result())
                bar.update(n)
            bar.close()
        del futures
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
            docs = self.gather_rows(np.arange(self.n), progress=self.progress)
        else:
            docs = self.gather_rows(draw(rng, self.n, size), progress=self.progress)
        # seeded on the terms the drawn documents use (the same seeds: no other term adds to a
        # similarity), then made sparse over all terms
        used = Terms(np.flatnonzero(np.bincount(docs.indices, minlength=docs.shape[1])))
        narrow, background, score = used.narrow(docs, self.background, self.score_)
        del docs
        seeds = sp.csr_matrix(seeding.seed(narrow, k, background, score, init, rng, progress=self.progress))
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
