"""The shards' sizes balanced by topic: per-shard term statistics kept sparse, small shards
merged into the most similar shard with room, and the count brought to the number asked for
(splitting the largest shards in two, or merging or dissolving the smallest)."""

from __future__ import annotations

import math

import numpy as np
import scipy.sparse as sp

# Documents a step over every document's shard takes at once: what it makes of a document's
# size stays within a chunk's.
CHUNK = 1 << 20


def shard_sizes(labels, k):
    """How many documents each of shards 0 .. k - 1 holds (labels of -1 are of no shard), a
    chunk of documents at a time."""
    sizes = np.zeros(k, np.int64)
    for a in range(0, labels.size, CHUNK):
        part = labels[a:a + CHUNK]
        sizes += np.bincount(part[part >= 0], minlength=k)
    return sizes


def numbers_in_use(labels, present=None):
    """Which shard numbers ``labels`` hold (a mask as long as the largest and one), joined with
    ``present`` (such a mask of other labels), a chunk of documents at a time."""
    present = np.zeros(0, bool) if present is None else present
    for a in range(0, labels.size, CHUNK):
        part = labels[a:a + CHUNK]
        present = join_in_use(present, np.bincount(part[part >= 0]) > 0)
    return present


def join_in_use(a, b):
    """Two masks of shard numbers in use (of different lengths) joined."""
    if b.size > a.size:
        a, b = b, a
    a = a.copy()
    a[:b.size] |= b
    return a


class Labels:
    """The shard of every document (numbers >= 0; -1 for none yet), held here in one int32
    array that the steps change in place, a chunk of documents at a time where they go over
    all of them. A collection spread over a cluster keeps them in its partitions instead, with
    the same methods (``tessaline.distributed``). ``empty`` are the sorted positions of the
    documents without terms."""

    def __init__(self, array, empty=None):
        self.a = array
        self.empty = np.zeros(0, np.int64) if empty is None else np.asarray(empty, np.int64)

    @property
    def size(self):
        return int(self.a.size)

    def sizes(self, k, with_terms=False):
        """Documents of each of shards 0 .. k - 1 (only those with terms, with ``with_terms``)."""
        sizes = shard_sizes(self.a, k)
        if with_terms and self.empty.size:
            sizes -= shard_sizes(self.a[self.empty], k)
        return sizes

    def renumber(self):
        """Numbers the shards 0 .. count - 1 in the order of their numbers; returns count."""
        present = numbers_in_use(self.a)
        self.relabel(np.cumsum(present) - 1)
        return int(present.sum())

    def relabel(self, joined):
        """Every document of shard s to ``joined[s]`` (those without a shard stay so)."""
        joined = np.asarray(joined).astype(self.a.dtype, copy=False)
        for a in range(0, self.a.size, CHUNK):
            part = self.a[a:a + CHUNK]
            has = part >= 0
            part[has] = joined[part[has]]

    def members(self, chosen, k):
        """The positions of the documents of the ``chosen`` shards (of 0 .. k - 1), by shard and
        in order within one, and where each shard's run of them starts: shard s holds
        ``order[bounds[s]:bounds[s + 1]]`` (none for the others)."""
        is_chosen = np.zeros(k + 1, bool)   # the last one for -1: never chosen
        is_chosen[chosen] = True
        order = np.concatenate([np.zeros(0, np.int64)] + [a + np.flatnonzero(is_chosen[self.a[a:a + CHUNK]])
                                                           for a in range(0, self.a.size, CHUNK)])
        del is_chosen
        held = self.a[order]
        return _by_shard(order, held, k)

    def set(self, rows, values):
        """The documents at ``rows`` (positions) go to the shards ``values`` (or one shard)."""
        self.a[rows] = values

    def place_empty(self, count, max_size, target):
        """The documents without terms (those of no shard yet) fill the smallest shards, level
        by level, never above the cap; what does not fit goes into new shards of the target
        size. Returns the new count."""
        plan = empty_plan(self.sizes(count), self.empty.size, count, max_size, target)
        if plan is not None:
            self.a[self.empty] = plan.shards_of(0, self.empty.size)
            count = plan.count
        return count

    def array(self):
        return self.a


def as_labels(labels):
    """Labels as given, or an array wrapped as Labels (changed in place)."""
    return labels if hasattr(labels, "members") else Labels(labels)


def _by_shard(positions, labels, k):
    """``positions`` (increasing) ordered by their ``labels``, stably, and the bounds of each
    shard's run (see Labels.members)."""
    order = positions[np.argsort(labels, kind="stable")]
    bounds = np.zeros(k + 1, np.int64)
    bounds[1:] = np.bincount(labels, minlength=k)[:k]
    np.cumsum(bounds, out=bounds)
    return order, bounds


class EmptyPlan:
    """Where the documents without terms go, by their ordinal among them (in document order):
    the first ``gets[0]`` to shard ``into[0]``, the next ``gets[1]`` to ``into[1]``, and so on;
    those after the ``take`` that fit go into new shards of ``per`` documents from
    ``first_new``. ``count`` is the number of shards after."""

    def __init__(self, into, gets, first_new, per, count):
        self.into, self.ends = np.asarray(into, np.int64), np.cumsum(gets).astype(np.int64)
        self.take = int(self.ends[-1]) if self.ends.size else 0
        self.first_new, self.per, self.count = int(first_new), int(per), int(count)

    def shards_of(self, lo, hi):
        """The shards of the documents without terms of ordinals lo .. hi - 1."""
        ordinals = np.arange(lo, hi, dtype=np.int64)
        out = np.empty(ordinals.size, np.int32)
        placed = ordinals < self.take
        out[placed] = self.into[np.searchsorted(self.ends, ordinals[placed], side="right")]
        out[~placed] = self.first_new + (ordinals[~placed] - self.take) // self.per
        return out


def empty_plan(sizes, n_empty, count, max_size, target):
    """The EmptyPlan of ``n_empty`` documents without terms given the shards' ``sizes``: the
    smallest shards filled level by level, never above the cap; what does not fit goes into new
    shards of the target size. None when there are none."""
    if n_empty == 0:
        return None
    room = int(np.maximum(max_size - sizes, 0).sum())
    take = min(room, n_empty)
    # the fill level: the smallest L with sum(clip(L - size, 0, max_size - size)) >= take
    lo, hi = int(sizes.min()) if sizes.size else 0, max_size
    while lo < hi:
        mid = (lo + hi) // 2
        if int(np.clip(mid - sizes, 0, None).sum()) >= take:
            hi = mid
        else:
            lo = mid + 1
    gets = np.clip(lo - sizes, 0, None)
    extra = int(gets.sum()) - take  # the last level is only partly filled
    if extra > 0:
        at_level = np.flatnonzero(gets > 0)[::-1][:extra]
        gets[at_level] -= 1
    into = np.flatnonzero(gets)
    rest = n_empty - take
    per = max(1, math.floor(target))
    return EmptyPlan(into, gets[into], count, per, count + (math.ceil(rest / per) if rest else 0))


def product(A, B, workers=1):
    """A @ B for CSR matrices with sorted indices, in row pieces of A on ``workers`` threads
    (SciPy's product runs without the interpreter lock): each row is the same sum in the same
    order as in one product."""
    A = sp.csr_matrix(A)
    pieces = min(int(workers), A.shape[0])

    def piece(a):
        m = sp.csr_matrix(a @ B)
        m.sort_indices()
        return m

    if pieces <= 1 or A.nnz < 1 << 16:
        return piece(A)
    from concurrent.futures import ThreadPoolExecutor

    bounds = np.linspace(0, A.shape[0], 4 * pieces + 1).astype(np.int64)
    with ThreadPoolExecutor(pieces) as pool:
        parts = list(pool.map(lambda i: piece(A[bounds[i]:bounds[i + 1]]), range(len(bounds) - 1)))
    out = sp.vstack(parts, format="csr")
    out.has_sorted_indices = True   # each piece's rows are sorted
    return out


def _row(indices, values, n_features):
    """A 1 x n_features CSR row of the given (sorted, distinct) columns."""
    return sp.csr_matrix((np.asarray(values, np.float64), np.asarray(indices, np.int32),
                          np.array([0, len(indices)], np.int32)), shape=(1, n_features))


def _sparse(dense):
    nz = np.flatnonzero(dense)
    return _row(nz, dense[nz], dense.size)


INT32_MAX = np.iinfo(np.int32).max


def _counts_row(row):
    """A row of summed counts kept as int32 when its values are whole and fit (half the memory
    of doubles), else as it is."""
    row = row if sp.issparse(row) else _sparse(np.asarray(row))
    data = row.data
    if data.dtype.kind == "f" and (data.size == 0 or (data.max() <= INT32_MAX and np.array_equal(data, np.rint(data)))):
        row = sp.csr_matrix((data.astype(np.int32), row.indices, row.indptr), shape=row.shape)
    return row


def _add_counts(a, b):
    """The sum of two rows of counts, widened to int64 where int32 could overflow."""
    if a.dtype == np.int32 and b.dtype == np.int32 and a.nnz and b.nnz and \
            int(a.data.max()) + int(b.data.max()) > INT32_MAX:
        a = a.astype(np.int64)
    return a + b


class ShardStats:
    """Per shard: the sums of its documents' term frequencies (``tf``, sparse rows; its
    centroid is ``tf / with_terms``), of their counts as given (``counts``, or None when the
    collection does not tell them), its documents with terms and its size."""

    def __init__(self, tf, counts, with_terms, sizes, n_features):
        self.tf = list(tf)
        self.counts = None if counts is None else list(counts)
        self.with_terms = np.asarray(with_terms, np.int64).copy()
        self.sizes = np.asarray(sizes, np.int64).copy()
        self.n_features = int(n_features)
        self.alive = np.ones(len(self.tf), bool)

    @classmethod
    def collect(cls, stream, labels, k, n_features):
        """From ``stream``: (tf row, count row or None) per shard, dense or sparse, or the pair of
        (tf sums, count sums or None) as k-row CSR matrices; the sizes from ``labels``
        (Labels)."""
        tf, counts = [], []
        if isinstance(stream, tuple):
            tf_m, count_m = stream
            stream = ((tf_m[s], None if count_m is None else count_m[s]) for s in range(k))
        for row, count in stream:
            tf.append(row if sp.issparse(row) else _sparse(np.asarray(row)))
            counts.append(None if count is None else _counts_row(count))
        if len(tf) != k:
            raise RuntimeError(f"internal: {len(tf)} shard sums for {k} shards")
        with_terms = labels.sizes(k, with_terms=True)
        sizes = labels.sizes(k)
        has_counts = all(c is not None for c in counts)
        return cls(tf, counts if has_counts else None, with_terms, sizes, n_features)

    @property
    def count(self):
        return int(self.alive.sum())

    def mean(self, s):
        """Shard s's mean term distribution (a zero row when none of its documents has terms)."""
        if self.with_terms[s] == 0:
            return _row([], [], self.n_features)
        return self.tf[s] / float(self.with_terms[s])

    def join(self, s, t):
        """Shard s into shard t."""
        self.tf[t] = self.tf[t] + self.tf[s]
        if self.counts is not None:
            self.counts[t] = _add_counts(self.counts[t], self.counts[s])
        self.with_terms[t] += self.with_terms[s]
        self.sizes[t] += self.sizes[s]
        self.drop(s)

    def drop(self, s):
        """Shard s is gone (its documents are elsewhere now)."""
        self.tf[s] = _row([], [], self.n_features)
        if self.counts is not None:
            self.counts[s] = _row([], [], self.n_features)
        self.with_terms[s] = self.sizes[s] = 0
        self.alive[s] = False

    def add_shard(self, tf, counts, with_terms, size):
        self.tf.append(tf)
        if self.counts is not None:
            self.counts.append(counts)
        self.with_terms = np.append(self.with_terms, with_terms)
        self.sizes = np.append(self.sizes, size)
        self.alive = np.append(self.alive, True)
        return len(self.tf) - 1

    def replace(self, s, tf, counts, with_terms, size):
        self.tf[s] = tf
        if self.counts is not None:
            self.counts[s] = counts
        self.with_terms[s] = with_terms
        self.sizes[s] = size

    def matrices(self, order):
        """(tf sums, count sums or None) of the shards ``order`` as CSR matrices, in that order.
        Takes the rows out of these statistics (each let go once copied, so that the rows and
        the matrices are not both held whole)."""
        tf = _take_rows(self.tf, order, self.n_features)
        counts = None if self.counts is None else _take_rows(self.counts, order, self.n_features)
        return tf, counts


def _take_rows(rows, order, n_features):
    """The rows ``order`` of a list of 1-row CSR matrices stacked into one, each list entry
    dropped after it is copied."""
    order = [int(s) for s in order]
    lengths = np.array([rows[s].nnz for s in order], np.int64)
    indptr = np.zeros(len(order) + 1, np.int64)
    np.cumsum(lengths, out=indptr[1:])
    kinds = {rows[s].data.dtype for s in order}
    dtype = np.result_type(*kinds) if kinds else np.float64
    data = np.empty(int(indptr[-1]), dtype)
    indices = np.empty(int(indptr[-1]), np.int32)
    for i, s in enumerate(order):
        r = rows[s]
        r.sort_indices()
        data[indptr[i]:indptr[i + 1]] = r.data
        indices[indptr[i]:indptr[i + 1]] = r.indices
        rows[s] = None
    if indptr[-1] < np.iinfo(np.int32).max:
        indptr = indptr.astype(np.int32)
    return sp.csr_matrix((data, indices, indptr), shape=(len(order), n_features))


def shard_matrices(blocks, starts, assignment, k, totals=None, integer=True, workers=1):
    """Per shard, the sums of its documents' term frequencies, and with the documents'
    ``totals`` of their counts (term frequency x total, rounded for integer counts; else None),
    as k-row CSR matrices: a sparse product of each block with the shards' indicator matrix,
    which adds in the order of ``recompute_centroids`` within a block (documents in increasing
    order, entries in storage order); the blocks' products are added in block order."""
    tf_sums = counts = None
    for b, block in enumerate(blocks):
        lab = np.asarray(assignment[starts[b]:starts[b + 1]], np.int64)
        rows = lab.size
        S = sp.csr_matrix((np.ones(rows), lab, np.arange(rows + 1)), shape=(rows, k)).T.tocsr()
        part = product(S, block, workers)
        tf_sums = part if tf_sums is None else tf_sums + part
        if totals is not None:
            scale = np.repeat(totals[starts[b]:starts[b + 1]], np.diff(block.indptr))
            scaled = sp.csr_matrix((block.data * scale, block.indices, block.indptr), shape=block.shape)
            part = product(S, scaled, workers)
            del scaled, scale
            counts = part if counts is None else counts + part
        del part
    tf_sums = sp.csr_matrix(tf_sums)
    tf_sums.sort_indices()   # sorted already when the collection is one block
    if counts is not None:
        counts = sp.csr_matrix(counts)
        counts.sort_indices()
        if integer:
            counts.data = np.rint(counts.data)
    return tf_sums, counts


def sums_of(docs, totals, parts, k, n_features, integer):
    """(tf rows, count rows) of ``k`` parts of the given CSR rows of term frequencies (``parts``
    the part of each row), the counts from the rows' totals (None without them)."""
    tf, counts = shard_matrices([docs], [0, docs.shape[0]], parts, k, totals, integer)
    return ([tf[p] for p in range(k)],
            [None if counts is None else _counts_row(counts[p]) if integer else counts[p] for p in range(k)])


class Similarity:
    """The similarity of a distribution (a shard's mean, or a document) to the shards'
    centroids, by the kernels' score regrouped into sparse products (equal to it up to
    rounding: used to choose between shards, never stored). The centroids' matrix is made once;
    the shards changed since are scored against their current centroids, and the matrix is
    made again once REBUILD_AFTER of them have changed (while no row made by ``prepare`` is in
    use). The changed shards' centroids are themselves kept as a matrix of their own, made again
    once LATE_BATCH more have changed: one row is scored against all of them by two sparse
    products, and only the shards changed since one by one."""

    REBUILD_AFTER = 128
    LATE_BATCH = 64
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
            keep = np.sort(np.argsort(-m.data, kind="stable")[:self.TERMS])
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

    # Stored entries whose logs are taken at once.
    LOG_CHUNK = 1 << 22

    def _transposed(self, shards):
        """The centroids of ``shards`` as a terms x shards matrix of probabilities, and the same
        with the logs of their ratios to the background: one index for both, and the
        centroids' own matrix let go before the logs are taken."""
        C = sp.vstack([self._centroid(s) for s in shards], format="csr")
        C.eliminate_zeros()
        CT = C.T.tocsr()
        del C
        logs = np.empty(CT.data.size)
        for a in range(0, logs.size, self.LOG_CHUNK):
            z = min(a + self.LOG_CHUNK, logs.size)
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
        if len(apart) > self.LATE_BATCH:   # the late matrix made again holds every one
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


def reduce_to(labels, stats, sim, n, max_size, docs_of, totals, integer, remote=None):
    """Merges the smallest shard into the most similar one with room for it until ``n`` shards
    are left; a smallest shard that fits nowhere whole is dissolved: its documents, in order,
    each go to the most similar shard with room (those without terms to the smallest). There is
    room while more than ``ceil(documents / max_size)`` shards are left. ``labels``: Labels,
    or the shard of every document. With ``remote`` (a collection on a cluster), a dissolved
    shard's documents come a block at a time and their sums are added where they are."""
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
        _dissolve(labels, stats, sim, s, max_size, docs_of, totals, integer, remote)
    labels.relabel(joined)


# Documents of a dissolved shard scored against every shard at once (a dense row of every
# shard each): a big shard's table would otherwise take its documents x the shards.
DISSOLVE_BLOCK = 4096


def _dissolve(labels, stats, sim, s, max_size, docs_of, totals, integer, remote=None):
    rows, _ = labels.members([s], len(stats.tf))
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
        if i % DISSOLVE_BLOCK == 0:   # a document's scores do not depend on the others'
            table = None
            block = docs_of(rows[i:i + DISSOLVE_BLOCK]) if docs is None else docs[i:i + DISSOLVE_BLOCK]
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
        sums, _ = remote.label_sums(rows, goes, len(stats.tf))
        tf, counts = [sums[t] for t in range(len(stats.tf))], [None] * len(stats.tf)
        del sums
    else:
        tf, counts = sums_of(docs, None if totals is None else totals[rows], goes, len(stats.tf),
                             stats.n_features, integer)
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
