"""Clustering and sharding of a collection partitioned over a Dask cluster.

The collection is a list of partitions: paths of ``.npz`` files of sparse matrices (written by
``scipy.sparse.save_npz``), which the workers read themselves, or Dask futures or delayed objects
of sparse matrices already on the cluster. The rows of the partitions, in partition order, are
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

import contextlib
import os
import time
import uuid
import warnings

import numpy as np
import scipy.sparse as sp
from sklearn.utils import check_random_state

try:
    import dask
    import distributed
except ImportError as exc:  # pragma: no cover - exercised only without the extra
    raise ImportError(
        "tessaline.distributed needs Dask's distributed scheduler, which is not installed: "
        "install the extra with  pip install 'tessaline[dask]'  (dask[distributed]>=2023.1)"
    ) from exc

from . import _blocks, _collection, _lloyd, _params, shards as _shards
from .cluster import KLDKMeans as _LocalKLDKMeans, _fitting

__all__ = ["KLDKMeans", "make_shards", "SEED_SAMPLE_SIZE"]

# k-means++ seeding runs on the driver, over all documents of a collection up to this size and
# over a uniform sample of this many documents, drawn across the partitions, above it.
SEED_SAMPLE_SIZE = 100_000


# -- tasks run on the workers ---------------------------------------------------------------------

def _worker_nthreads():
    try:
        worker = distributed.get_worker()
    except ValueError:  # called outside a worker
        return os.cpu_count() or 1
    return int(getattr(getattr(worker, "state", worker), "nthreads", 1))


def _threads(n_threads):
    """The kernels' thread limit inside a task: the worker's own share of cores (its nthreads,
    or n_threads when smaller), never the machine's whole count."""
    limit = _worker_nthreads() if n_threads is None else min(int(n_threads), _worker_nthreads())
    return _lloyd.threads(limit)


def _writable(a):
    # arrays that arrive through Dask may be read-only; the kernels take writable buffers
    return np.require(a, np.float64, ["C", "A", "W"])


def _load(source, index):
    """A partition as the kernels take it: canonical CSR rows of term frequencies in one block,
    with its term mass and the positions of its documents without terms."""
    name = f"partition {index}"
    if isinstance(source, str):
        from ._readbase import ReadError
        from .readers import read_npz_matrix

        try:
            source = read_npz_matrix(source)   # checked as every file is, before any use
        except ReadError as exc:
            raise ValueError(f"{name}: cannot read {exc}") from None
    coll = _collection.prepare(source, block_entries=_collection.INDEX_LIMIT, name=name, require_terms=False)
    if len(coll.blocks) != 1:
        raise ValueError(f"{name} has {sum(b.nnz for b in coll.blocks)} stored entries; a partition "
                         f"holds at most {_collection.INDEX_LIMIT}: cut the collection into more partitions")
    return coll


def _summary(coll):
    return {"n_docs": coll.n_docs, "n_features": coll.n_features, "mass": coll.mass, "empty": coll.empty,
            "integer": coll.integer, "nnz": int(coll.blocks[0].nnz)}


def _rows_of(coll, local):
    """The CSR rows (sorted local positions) of a partition that a run clusters."""
    return coll.rows(local)


def _take(docs, index):
    return _collection._kernel_csr(docs[index])


def _state(labels, sims, k):
    """What a partition keeps of an iteration: (labels, similarities, cluster counts). It depends
    on the partition and the iteration's centroids only, never on the iteration before, so that a
    lost one is recomputed from those two."""
    if labels.size and labels.min() < 0:
        raise ValueError("a document matched no cluster (every similarity was -inf)")
    return labels, sims, np.bincount(labels, minlength=k).astype(np.int64)


def _step(docs, centroids, background, score, k, n_threads):
    """A partition's assignment to the broadcast centroids."""
    docs = _collection._kernel_csr(docs)  # a partition moved between workers arrives unpickled
    with _threads(n_threads):
        labels, sims = _lloyd.assign(docs, _writable(centroids), _writable(background), score.metric())
    return _state(labels, sims, k)


def _with_moves(state, moves):
    labels, sims = state[0], state[1]
    if moves:
        labels, sims = labels.copy(), sims.copy()
        for index, cluster in moves:
            labels[index] = cluster
            sims[index] = np.inf
    return labels, sims


def _least(state, moves, sizes):
    """The repair candidate of a partition: its first document with the lowest similarity among
    those whose cluster can spare one (more than one member over the whole collection)."""
    labels, sims = _with_moves(state, moves)
    spare = np.flatnonzero(sizes[labels] > 1)
    if spare.size == 0:
        return None
    j = int(spare[np.argmin(sims[spare])])
    return float(sims[j]), j, int(labels[j])


def _apply(state, moves, k):
    """A partition's state after the repairs that moved some of its documents."""
    labels, sims = _with_moves(state, moves)
    return _state(labels, sims, k)


def _stats(state, previous, before):
    """What the driver reads of a partition's iteration: (documents moved since ``previous``, sum
    of the finite similarities, how many, cluster counts, whether the labels are those of
    ``before``, two steps back)."""
    labels, sims, counts = state
    moved = 0 if previous is None else int(np.count_nonzero(labels != previous[0]))
    finite = np.isfinite(sims)
    back = before is not None and np.array_equal(labels, before[0])
    return moved, float(sims[finite].sum()), int(np.count_nonzero(finite)), counts, back


def _labels(state):
    return state[0], state[1]


def _sums(docs, state, k, n_threads):
    sums = np.zeros((k, docs.shape[1]))
    counts = np.zeros(k, np.int64)
    docs = _collection._kernel_csr(docs)
    labels = np.require(state[0], np.int32, ["C", "A", "W"])
    with _threads(n_threads):
        _blocks.add_block_sums(docs, labels, sums, counts)
    return sums, counts


def _shard_sums(coll, assignment, k):
    blocks = [_collection._kernel_csr(b) for b in coll.blocks]
    assignment = np.require(assignment, np.int32, ["C", "A", "W"])
    return _shards._shard_sums(blocks, coll.starts, assignment, k), np.zeros(k, np.int64)


def _add(a, b):
    return a[0] + b[0], a[1] + b[1]


def _hold(value):
    return value


# -- the driver -----------------------------------------------------------------------------------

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


def _tree(client, items):
    """The sum of (sums, counts) pairs, added pairwise in a fixed order: (0+1), (2+3), ... and so
    on up the tree, so that the same partitions always give the same bits."""
    level = list(items)
    while len(level) > 1:
        nxt = [client.submit(_add, level[i], level[i + 1], pure=False) for i in range(0, len(level) - 1, 2)]
        if len(level) % 2:
            nxt.append(level[-1])
        level = nxt
    return level[0]


class _Partitions:
    """The partitions of a collection, prepared and held by the workers, and what the driver
    knows of them: sizes, term mass (added in partition order) and documents without terms."""

    def __init__(self, client, partitions, name):
        if isinstance(partitions, (str, os.PathLike)) or sp.issparse(partitions) or not hasattr(partitions, "__len__"):
            raise TypeError(f"{name} takes a list of partitions (paths of .npz files, or Dask futures or "
                            "delayed objects of sparse matrices)")
        if len(partitions) == 0:
            raise ValueError(f"{name} got an empty list of partitions")
        self.client = client
        token = uuid.uuid4().hex[:12]
        self.parts = []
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
            self.parts.append(client.submit(_load, src, i, key=f"tessaline-partition-{i}-{token}"))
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
        self.empty = np.concatenate([s["empty"] + self.starts[i] for i, s in enumerate(summaries)]).astype(np.int64)
        if self.empty.size == self.n_docs:
            raise ValueError(f"the data passed to {name} has no terms at all: every document is empty")

    def nonempty(self):
        return np.setdiff1d(np.arange(self.n_docs), self.empty, assume_unique=True)

    def select(self, rows):
        """The documents at the given sorted global positions, as per-partition futures."""
        return _Selection(self, rows)

    def shard_sums(self, assignment, k):
        client = self.client
        parts = [client.submit(_shard_sums, p, np.ascontiguousarray(assignment[self.starts[i]:self.starts[i + 1]]),
                               k, pure=False)
                 for i, p in enumerate(self.parts)]
        return _tree(client, parts).result()[0]


class _Selection:
    """Documents of one run: per partition holding some, a future of their CSR rows."""

    def __init__(self, coll, rows):
        rows = np.asarray(rows, dtype=np.int64)
        self.client = coll.client
        self.docs, counts = [], []
        for i, part in enumerate(coll.parts):
            a, z = np.searchsorted(rows, coll.starts[i:i + 2])
            if z > a:
                self.docs.append(self.client.submit(_rows_of, part, rows[a:z] - coll.starts[i], pure=False))
                counts.append(int(z - a))
        self.counts = np.array(counts, np.int64)
        self.offsets = np.concatenate([[0], np.cumsum(self.counts)]).astype(np.int64)
        self.n = int(self.offsets[-1])

    def gather_rows(self, ordinals):
        """The documents at the given sorted ordinals of the selection, as one CSR matrix on the
        driver (for seeding and sample fits)."""
        ordinals = np.asarray(ordinals, dtype=np.int64)
        futures = []
        for p, docs in enumerate(self.docs):
            a, z = np.searchsorted(ordinals, self.offsets[p:p + 2])
            if z > a:
                futures.append(self.client.submit(_take, docs, ordinals[a:z] - self.offsets[p], pure=False))
        blocks = self.client.gather(futures)
        out = blocks[0] if len(blocks) == 1 else sp.vstack(blocks, format="csr")
        return _collection._kernel_csr(out)

    def assign(self, centroids, bg, score, k, n_threads):
        """Broadcast the centroids and assign every partition's documents to them; returns the
        broadcast future (kept while labels made from it may need recomputing) and the states."""
        c = _broadcast(self.client, centroids)
        return c, [self.client.submit(_step, d, c, bg, score, k, n_threads, pure=False) for d in self.docs]

    def labels(self, states):
        got = self.client.gather([self.client.submit(_labels, s, pure=False) for s in states])
        return (np.concatenate([g[0] for g in got]).astype(np.int32),
                np.concatenate([g[1] for g in got]).astype(np.float64))


class _Fit:
    """What one clustering call needs: the partitions, the score, the background and the
    estimator's settings."""

    def __init__(self, coll, background, score, init, *, sample_size, n_init, max_iter, tol, n_threads,
                 verbose, progress, callback, seed_sample_size):
        self.coll = coll
        self.client = coll.client
        self.background = background
        self.bg = _broadcast(self.client, background)
        self.score = score
        self.score_f = _broadcast(self.client, score)
        self.init = init
        self.sample_size = sample_size
        self.n_init = n_init
        self.max_iter = max_iter
        self.tol = tol
        self.n_threads = n_threads
        self.verbose = verbose
        self.progress = progress
        self.callback = callback
        self.seed_sample_size = seed_sample_size

    def rows(self, rows, k, rng, label=""):
        """Cluster the documents at the given sorted global positions: fit on them (over the
        cluster) or on a sample of ``sample_size`` drawn across the partitions (on the driver),
        then label every one. Returns the best run and the labels and similarities of ``rows``."""
        rows = np.asarray(rows, dtype=np.int64)
        if k > rows.size:
            raise ValueError(f"n_clusters={k} is more than the {rows.size} documents with terms")
        _lloyd.check_centroid_room(k, self.coll.n_features)
        sel = self.coll.select(rows)
        sample = self.sample_size
        if sample is not None and sample < rows.size:
            if sample < k:
                raise ValueError(f"sample_size={sample} is less than n_clusters={k}")
            # the same draw as the single-machine fit: positions among the documents taken
            fit = np.sort(rng.choice(rows.size, size=sample, replace=False))
            docs = sel.gather_rows(fit)
            if docs.nnz > _collection.FIT_ENTRIES:
                raise ValueError(f"the sampled documents have more than {_collection.FIT_ENTRIES} stored entries, "
                                 "the most that fit in one piece: choose a smaller sample_size")
            best = None
            with _lloyd.threads(self.n_threads):
                for r in range(self.n_init):
                    tag = f"{label}run {r + 1}/{self.n_init}: " if self.n_init > 1 else label
                    result = _lloyd.run(docs, k, self.background, self.score, self.init, max_iter=self.max_iter,
                                        tol=self.tol, rng=rng, verbose=self.verbose, progress=self.progress,
                                        callback=self.callback, label=tag)
                    if best is None or result.score > best.score:
                        best = result
            _, states = sel.assign(best.centroids, self.bg, self.score_f, k, self.n_threads)
            labels, sims = sel.labels(states)
            return best, labels, sims
        best = best_states = None
        for r in range(self.n_init):
            tag = f"{label}run {r + 1}/{self.n_init}: " if self.n_init > 1 else label
            result, states = self._run(sel, k, rng, tag)
            if best is None or result.score > best.score:
                best, best_states = result, states
        labels, sims = sel.labels(best_states)
        best.labels, best.similarities = labels, sims
        return best, labels, sims

    def _seed(self, sel, k, rng):
        init = self.init
        if not isinstance(init, str):
            return np.array(init, dtype=np.float64, order="C", copy=True)
        if init == "random":
            # the single-machine draw, without bringing every document to the driver
            return sel.gather_rows(np.sort(rng.choice(sel.n, size=k, replace=False))).toarray()
        if sel.n <= self.seed_sample_size:
            docs = sel.gather_rows(np.arange(sel.n))
        else:
            docs = sel.gather_rows(np.sort(rng.choice(sel.n, size=self.seed_sample_size, replace=False)))
        with _lloyd.threads(self.n_threads):
            return _lloyd.seed(docs, k, self.background, self.score, init, rng)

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
            candidates = client.gather([client.submit(_least, a, list(m), sizes.copy(), pure=False)
                                        for a, m in zip(states, moves)])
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

    def _advance(self, sel, centroids, previous, before, k):
        """Assign to ``centroids``: the partitions' states, their statistics and the cluster sums
        of the next step, in one round trip when no cluster is left empty (the common case); a
        repair costs one round trip per empty cluster and one more for the repaired sums."""
        client = self.client
        c, states = sel.assign(centroids, self.bg, self.score_f, k, self.n_threads)
        prev = previous if previous is not None else [None] * len(states)
        back = before if before is not None else [None] * len(states)

        def finish(states):
            sums = [client.submit(_sums, d, s, k, self.n_threads, pure=False) for d, s in zip(sel.docs, states)]
            stats = [client.submit(_stats, s, q, b, pure=False) for s, q, b in zip(states, prev, back)]
            return client.gather([stats, _tree(client, sums)])

        stats, total = finish(states)
        sizes = np.sum([s[3] for s in stats], axis=0)
        if (sizes == 0).any():
            moves = self._repair(states, sizes, k)
            states = [st if not m else client.submit(_apply, st, m, k, pure=False) for st, m in zip(states, moves)]
            stats, total = finish(states)
        return c, states, stats, total

    def _run(self, sel, k, rng, label):
        """One distributed Lloyd run; returns the run and the futures of its labels."""
        t0 = time.perf_counter()
        centroids = self._seed(sel, k, rng)
        c, states, _, total = self._advance(sel, centroids, None, None, k)
        # the broadcast centroids stay referenced while the labels made from them are
        st = {"states": states, "before": None, "total": total, "centroids": centroids, "held": c, "score": 0.0}

        def step():
            sums, counts = st["total"]
            with np.errstate(invalid="ignore", divide="ignore"):
                cent = sums / counts[:, None].astype(np.float64)
            empty = np.isnan(cent[:, 0]) if cent.shape[1] else np.zeros(k, bool)
            if empty.any():
                cent[empty] = 0.0
            c, states, stats, total = self._advance(sel, cent, st["states"], st["before"], k)
            moved = int(sum(s[0] for s in stats))
            total_sim = 0.0
            for s in stats:  # in partition order
                total_sim += s[1]
            finite = sum(s[2] for s in stats)
            # documents swapping back and forth: the labels of two steps back, in every partition
            cycle = st["before"] is not None and moved > 0 and all(s[4] for s in stats)
            st.update(states=states, before=st["states"], total=total, centroids=cent, held=c, score=total_sim)
            return moved, total_sim / finite if finite else float("nan"), cycle

        n_iter, converged, history = _lloyd.iterate(
            step, sel.n, max_iter=self.max_iter, tol=self.tol, t0=t0, verbose=self.verbose,
            progress=self.progress, callback=self.callback, label=label)
        result = _lloyd.Run(labels=None, similarities=None, centroids=st["centroids"], n_iter=n_iter,
                            score=float(st["score"]), history=history, converged=converged)
        return result, st["states"]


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
        k-means++ seeding runs on the driver, over all documents when there are at most this
        many and over a uniform sample of this many, drawn across the partitions, above it.
    n_threads : int, default=None
        Threads of the kernels inside each task: the worker's own ``nthreads`` (the share of
        cores it was started with), or ``n_threads`` when smaller.
    sample_size : int, default=None
        Fit on a sample of this many documents drawn across the partitions (brought to the
        driver and fitted there as by the single-machine estimator, the same draw for the same
        seed), then assign every document over the cluster. None runs every iteration over the
        cluster.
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
                 l_smoothing=0.8, b_smoothing=0.0, init="random", n_init=1, max_iter=30, tol=0.001,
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
            coll = _Partitions(client, partitions, type(self).__name__)
            nonempty, weights, init, rng, background, n_init = self._fit_inputs(coll, k, "the partitions")
            fit = _Fit(coll, background, self._score(weights), init, sample_size=self.sample_size,
                       n_init=n_init, max_iter=int(self.max_iter), tol=float(self.tol),
                       n_threads=self.n_threads, verbose=self.verbose, progress=self.progress,
                       callback=self.callback, seed_sample_size=seed_size)
            best, lab, sim = fit.rows(nonempty, k, rng)
            self.n_features_in_ = coll.n_features
            self._set_fitted(coll, nonempty, best, lab, sim, background, weights, k)
            self.n_partitions_ = len(coll.parts)
            self.fit_seconds_ = time.perf_counter() - start
        _lloyd.warn_unconverged([best], int(self.max_iter), stacklevel=2)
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
                b_smoothing=0.0, init="random", n_init=1, max_iter=30, tol=0.001, random_state=None,
                n_threads=None, feature_names=None, n_top_terms=10, verbose=0, progress=False,
                seed_sample_size=SEED_SAMPLE_SIZE):
    """:func:`tessaline.make_shards` over a collection partitioned on a Dask cluster.

    ``partitions`` and ``client`` are as for :class:`KLDKMeans` (``fit``); the other parameters,
    the balancing (split, documents without terms, merge), its size guarantee and the result are
    those of :func:`tessaline.make_shards`. Every clustering (the first and those that split a
    shard above the cap) runs over the cluster; the labels of the documents, one small array per
    document, come to the driver, which balances the sizes; the top terms come from per-shard sums
    added over the partitions in partition order. With one partition and the same
    ``random_state``, the shards are those of the single-machine run.
    """
    t_start = time.perf_counter()
    est, ratio = _shards._check_args(n_shards, target_size, max_size_ratio, n_top_terms, sample_size, metric,
                                     query_term_weights, mu_smoothing, l_smoothing, b_smoothing, init, n_init,
                                     max_iter, tol, random_state, n_threads, verbose, progress)
    seed_size = _params.check("seed_sample_size", seed_sample_size)
    t = time.perf_counter()
    client = _client(client)
    coll = _Partitions(client, partitions, "make_shards")
    nonempty = coll.nonempty()
    weights = est._weights(coll.n_features)
    background = _collection.background_model(coll.mass)
    rng = check_random_state(random_state)
    fit = _Fit(coll, background, est._score(weights), init, sample_size=sample_size, n_init=int(n_init),
               max_iter=int(max_iter), tol=float(tol), n_threads=n_threads, verbose=verbose, progress=progress,
               callback=None, seed_sample_size=seed_size)
    prepare_seconds = time.perf_counter() - t

    runs = []

    def cluster(rows, k, label=""):
        best, labels, _ = fit.rows(rows, k, rng, label)
        runs.append(best)
        return labels

    result = _shards.cut(n=coll.n_docs, n_features=coll.n_features, nonempty=nonempty, empty=coll.empty,
                         background=background, cluster=cluster, threads=contextlib.nullcontext(),
                         shard_sums=coll.shard_sums, n_shards=n_shards, target_size=target_size, ratio=ratio,
                         feature_names=feature_names, n_top_terms=n_top_terms,
                         timings={"prepare": prepare_seconds}, t_start=t_start,
                         params=dict(n_shards=n_shards, target_size=target_size, max_size_ratio=ratio,
                                     sample_size=sample_size, metric=metric, mu_smoothing=mu_smoothing,
                                     l_smoothing=l_smoothing, b_smoothing=b_smoothing, init=init, n_init=n_init,
                                     max_iter=max_iter, tol=tol, random_state=random_state, n_threads=n_threads))
    result.params["n_partitions"] = len(coll.parts)
    _lloyd.warn_unconverged(runs, int(max_iter), stacklevel=2)
    return result
