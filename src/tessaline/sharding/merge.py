"""Merging by topic: the similarity of shards to one another, small shards joined to the most
similar shard with room, and the count brought down to the number asked for."""

from __future__ import annotations

import numpy as np
import scipy.sparse as sp

from .._limits import limits
from ..engine.sums import _top_set
from .labels import as_labels
from .sums import _add_counts, _row, count_rows, product, sums_of


class Similarity:
    """The similarity of a distribution (a shard's mean, or a document) to the shards'
    centroids, by the kernels' score regrouped into sparse products (equal to it up to
    rounding: used to choose between shards, never stored). The centroids' matrix is made once;
    the shards changed since are scored against their current centroids, and the matrix is
    made again once REBUILD_AFTER of them have changed (while no row made by ``prepare`` is in
    use). The changed shards' centroids are themselves kept as a matrix of their own, made again
    once ``Limits.late_batch`` more have changed: one row is scored against all of them by two sparse
    products, and only the shards changed since one by one."""

    REBUILD_AFTER = 128
    # A centroid is scored on its most probable terms, at most this many: what a shard's
    # similarity to a small shard or a document depends on, in a matrix whose size does not
    # grow with the shards' documents (shards of up to some tens of thousands of documents hold
    # fewer terms, and are scored on all).
    TERMS = 1 << 15

    def __init__(self, stats, score, background, workers=1):
        self.stats, self.score, self.background = stats, score, background
        self.workers = workers
        self.fresh = {}
        self.rows = {}   # shard -> its row of similarities to the shards of the matrix, when made
        self._build()

    def _centroid(self, s):
        m = self.stats.mean(s)
        m.eliminate_zeros()
        if m.nnz > self.TERMS:
            keep = _top_set(m.data, self.TERMS)   # the TERMS highest, the lower column among equals
            m = _row(m.indices[keep], m.data[keep], self.stats.n_features)
        return m

    def _build(self):
        k = len(self.stats.tf)
        self.CT = self.GT = None   # the matrices before go before the new ones are made
        self.CT, self.GT = self._transposed(range(k))
        self.known = k
        self.fresh = {}
        self.rows = {}
        self._drop_late()

    def _drop_late(self):
        self.late = np.empty(0, np.int64)   # the shards of the late matrix, by column
        self.LT = self.LGT = None
        self.late_column = {}   # shard -> its column there, while it has not changed since

    def prepare(self, shards):
        """Makes the similarity rows of these shards (their means as they are now) at once, on
        the threads: what ``__call__`` then gives for them while they stay unchanged."""
        shards = [int(s) for s in shards if s not in self.fresh]
        if not shards:
            return
        docs = sp.vstack([self.stats.mean(s) for s in shards], format="csr")
        F, P = self.score.seeding_terms(docs, self.background)
        table = (product(F, self.CT, self.workers) + product(P, self.GT, self.workers)).toarray()
        for i, s in enumerate(shards):
            self.rows[s] = table[i]

    def _logs(self, indices, p):
        with np.errstate(divide="ignore", invalid="ignore"):
            return np.nan_to_num(np.log(p / (self.score.l_smoothing * self.background[indices])))


    def _transposed(self, shards):
        """The centroids of ``shards`` as a terms x shards matrix of probabilities, and the same
        with the logs of their ratios to the background: one index for both, and the
        centroids' own matrix let go before the logs are taken."""
        log_chunk = limits().log_chunk
        C = sp.vstack([self._centroid(s) for s in shards], format="csr")
        C.eliminate_zeros()
        CT = C.T.tocsr()
        del C
        logs = np.empty(CT.data.size)
        for a in range(0, logs.size, log_chunk):
            z = min(a + log_chunk, logs.size)
            terms = np.searchsorted(CT.indptr, np.arange(a, z), side="right") - 1   # the row of each
            logs[a:z] = self._logs(terms, CT.data[a:z])
        return CT, sp.csr_matrix((logs, CT.indices, CT.indptr), shape=CT.shape)

    def changed(self, s):
        self.fresh[s] = None
        self.rows.pop(s, None)
        self.late_column.pop(s, None)
        if len(self.fresh) > self.REBUILD_AFTER and not self.rows:
            self._build()

    def _current(self, s):
        """Shard s's centroid now: its columns, probabilities and their logs, made once a change."""
        if self.fresh.get(s) is None:
            m = self._centroid(s)
            self.fresh[s] = (m.indices, m.data, self._logs(m.indices, m.data))
        return self.fresh[s]

    def __call__(self, docs, only=None, shard=None):
        """(rows of docs) x (every shard) similarities, dense; with ``only`` (shard numbers), the
        columns of the other shards changed since the matrix was made are not brought up to
        date (they hold what the matrix gave, or 0 for shards added since). ``shard``:
        docs is that shard's mean, whose row ``prepare`` may have made."""
        F, P = self.score.seeding_terms(docs, self.background)
        k = len(self.stats.tf)
        out = np.zeros((docs.shape[0], k))
        if shard is not None and shard in self.rows:
            out[0, :self.known] = self.rows[shard]
        else:
            out[:, :self.known] = np.asarray((F @ self.CT + P @ self.GT).todense())
        late = list(range(self.known, k)) + [s for s in self.fresh if s < self.known]
        if only is not None:
            wanted = np.zeros(k, bool)
            wanted[only] = True
            late = [s for s in late if wanted[s]]
        if not late:
            return out
        if docs.shape[0] == 1:
            return self._one_row(F, P, late, out)
        CT, GT = self._transposed(late)
        out[:, late] = np.asarray((F @ CT + P @ GT).todense())
        return out

    def _late_matrix(self):
        """The late matrix made again, of every shard scored one by one now: those added since
        the matrix was made and those changed since."""
        shards = np.array(sorted(set(range(self.known, len(self.stats.tf))) | set(self.fresh)), np.int64)
        self.LT = self.LGT = None
        self.LT, self.LGT = self._transposed(shards)
        self.late = shards
        self.late_column = {int(s): i for i, s in enumerate(shards)}
        for s in shards:   # their centroids are in the matrix now
            self.fresh[int(s)] = None

    def _one_row(self, F, P, late, out):
        """Fills ``out[0, late]``: from the late matrix where it holds a shard as it is now, the
        others one by one (each centroid a gather of the row, scattered once)."""
        held, apart = [], []
        for s in late:
            (held if s in self.late_column else apart).append(s)
        if len(apart) > limits().late_batch:   # the late matrix made again holds every one
            self._late_matrix()
            held, apart = late, []
        if held:
            row = np.asarray((F @ self.LT + P @ self.LGT).todense()).ravel()
            out[0, held] = row[[self.late_column[s] for s in held]]
        if apart:
            f_dense = np.zeros(F.shape[1])
            p_dense = np.zeros(F.shape[1])
            f_dense[F.indices], p_dense[P.indices] = F.data, P.data
            for s in apart:
                cols, p, g = self._current(s)
                out[0, s] = float(f_dense[cols] @ p + p_dense[cols] @ g)
        return out


def _best(sims, candidates):
    """The candidate of highest similarity, the lower number among equals."""
    values = sims[candidates]
    return int(candidates[int(np.argmax(values))])


def merge_small(labels, stats, sim, *, below, limit):
    """Merges the smallest shard below ``below`` documents into the most similar shard with
    which its size stays within ``limit``, until the smallest has no such partner. ``labels``
    (Labels, or the shard of every document) and ``stats`` change in place. When it stops, the
    two smallest shards together exceed ``limit``."""
    labels = as_labels(labels)
    joined = np.arange(len(stats.tf))
    # only shards small now can be the smaller of a merge: their rows made at once
    sim.prepare(np.flatnonzero(stats.alive & (stats.sizes < below)))
    while True:
        alive = np.flatnonzero(stats.alive)
        if alive.size < 2:
            break
        s = int(alive[np.argmin(stats.sizes[alive])])
        if stats.sizes[s] >= below:
            break
        candidates = alive[(alive != s) & (stats.sizes[alive] + stats.sizes[s] <= limit)]
        if candidates.size == 0:
            break
        t = _best(sim(stats.mean(s), only=candidates, shard=s)[0], candidates)
        stats.join(s, t)
        joined[joined == s] = t
        sim.changed(t)
    labels.relabel(joined)


def reduce_to(labels, stats, sim, n, max_size, source):
    """Merges the smallest shard into the most similar one with room for it until ``n`` shards
    are left; a smallest shard that fits nowhere whole is dissolved: its documents, in order,
    each go to the most similar shard with room (those without terms to the smallest). There is
    room while more than ``ceil(documents / max_size)`` shards are left. ``labels``: Labels,
    or the shard of every document. ``source``: the collection's (``source.Source``); of a
    collection on a cluster, a dissolved shard's documents come a block at a time and their sums
    are added where they are."""
    labels = as_labels(labels)
    joined = np.arange(len(stats.tf))
    while stats.count > n:
        alive = np.flatnonzero(stats.alive)
        s = int(alive[np.argmin(stats.sizes[alive])])
        candidates = alive[(alive != s) & (stats.sizes[alive] + stats.sizes[s] <= max_size)]
        if candidates.size:
            t = _best(sim(stats.mean(s), only=candidates)[0], candidates)
            stats.join(s, t)
            joined[joined == s] = t
            sim.changed(t)
            continue
        labels.relabel(joined)
        joined = np.arange(len(stats.tf))
        _dissolve(labels, stats, sim, s, max_size, source)
    labels.relabel(joined)


def _dissolve(labels, stats, sim, s, max_size, source):
    dissolve_block = limits().dissolve_block
    rows, _ = labels.members([s], len(stats.tf))
    remote, docs_of, totals = source.remote, source.rows, source.totals
    if remote is not None:
        docs = None
        has_terms = remote.has_terms(rows)
    else:
        docs = docs_of(rows)
        has_terms = np.diff(docs.indptr) > 0
    stats.alive[s] = False
    sizes = stats.sizes.copy()
    sizes[s] = 0
    goes = np.empty(rows.size, np.int64)
    table, lo = None, 0
    for i in range(rows.size):
        if i % dissolve_block == 0:   # a document's scores do not depend on the others'
            table = None
            block = docs_of(rows[i:i + dissolve_block]) if docs is None else docs[i:i + dissolve_block]
            table, lo = sim(block), i
            del block
        room = np.flatnonzero(stats.alive & (sizes < max_size))
        if room.size == 0:
            raise RuntimeError("internal: no shard has room for a dissolved shard's documents")
        t = _best(table[i - lo], room) if has_terms[i] else int(room[np.argmin(sizes[room])])
        goes[i] = t
        sizes[t] += 1
    labels.set(rows, goes)
    if remote is not None:
        if stats.counts is None:
            sums = remote.label_sums(rows, goes, len(stats.tf))[0]
            counts = [None] * len(stats.tf)
        else:
            sums, _, counts = remote.label_sums(rows, goes, len(stats.tf), with_counts=True)
            counts = count_rows(counts, len(stats.tf), source.integer)
        tf = [sums[t] for t in range(len(stats.tf))]
        del sums
    else:
        tf, counts = sums_of(docs, None if totals is None else totals[rows], goes, len(stats.tf),
                             stats.n_features, source.integer)
    for t in np.unique(goes):
        stats.tf[t] = stats.tf[t] + tf[t]
        if stats.counts is not None:
            stats.counts[t] = _add_counts(stats.counts[t], counts[t])
        stats.with_terms[t] += int(has_terms[goes == t].sum())
        stats.sizes[t] = sizes[t]
        sim.changed(int(t))
    stats.drop(s)


def largest(stats, m):
    """The ``m`` largest shards of at least two documents (the lower number among equals)."""
    alive = np.flatnonzero(stats.alive & (stats.sizes >= 2))
    order = alive[np.argsort(-stats.sizes[alive], kind="stable")]
    return order[:m]
