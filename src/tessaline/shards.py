"""make_shards: a collection cut into topical shards of bounded size."""

from __future__ import annotations

import math
import time
from dataclasses import asdict, dataclass, field

import numpy as np
from sklearn.utils import check_random_state

from . import _blocks, _collection, _lloyd, _params, vorbeck
from ._rowblocks import RowBlocks

# Re-clustering rounds for shards above the size cap before they are cut into pieces.
SPLIT_ROUNDS = 3
# merge_shards joins two shards only while their sum stays within this multiple of the target.
MERGE_LIMIT = _params.MAX_SIZE_RATIO_MIN
# Without a sample_size, collections of more than SAMPLE_ABOVE documents with terms are
# clustered on a random sample of max(SAMPLE_DOCUMENTS, SAMPLE_PER_SHARD x shards) of them.
SAMPLE_ABOVE = 400_000
SAMPLE_DOCUMENTS = 200_000
SAMPLE_PER_SHARD = 100


def default_sample(sample_size, n_with_terms, k):
    """The sample the first clustering fits on: ``sample_size`` when given, else None (all
    documents) up to SAMPLE_ABOVE documents with terms, else the rule above."""
    if sample_size is not None or n_with_terms <= SAMPLE_ABOVE:
        return sample_size
    return min(n_with_terms, max(SAMPLE_DOCUMENTS, SAMPLE_PER_SHARD * k))


@dataclass
class ShardResult:
    """Shards of a collection.

    Attributes
    ----------
    labels : ndarray of shape (n_documents,), int32
        Shard of every document; shards are numbered by decreasing size.
    sizes : ndarray of shape (n_shards,), int64
        Documents per shard.
    n_shards : int
    target_size : float
        The target shard size in documents.
    max_size : int
        The cap that no shard exceeds.
    top_terms : list of list of (term, float)
        Per shard, its terms by their contribution to the shard's divergence from the
        collection, ``p_s * log(p_s / p_b)`` (``p_s`` the shard's mean term frequency, ``p_b``
        the background); the term is its name when ``feature_names`` was given, else its column.
    params : dict
        The parameters used.
    timings : dict
        Seconds per stage ("prepare", "cluster", "split", "merge", "top_terms", "total").
    """

    labels: np.ndarray
    sizes: np.ndarray
    n_shards: int
    target_size: float
    max_size: int
    top_terms: list
    params: dict = field(default_factory=dict)
    timings: dict = field(default_factory=dict)

    def shortfall(self):
        """Why the number of shards differs from the ``n_shards`` asked for, as one sentence, or
        None when it does not (or ``target_size`` was given)."""
        c = self.params.get("shard_counts") or {}
        asked = c.get("asked")
        if asked is None or asked == self.n_shards:
            return None
        steps = [f"clustering gave {c['clustered']}"]
        with_terms = self.params["n_documents"] - self.params["n_empty_documents"]
        if c["clustered"] < asked:
            steps[0] += (f" (only {with_terms} documents have terms)" if c["clustered"] == with_terms
                         else " (some clusters ended empty)")
        if c["after_split"] != c["clustered"]:
            steps.append(f"splitting the shards above the cap of {self.max_size} documents made "
                         f"{c['after_split']}")
        if c["after_empty"] != c["after_split"]:
            steps.append(f"documents without terms filled {c['after_empty'] - c['after_split']} "
                         "new shards")
        if c["after_merge"] != c["after_empty"]:
            steps.append(f"merging shards below 0.9 x the target of {self.target_size:.1f} "
                         f"documents left {c['after_merge']}")
        return f"made {self.n_shards} shards, not the {asked} asked for: " + ", ".join(steps)

    def to_dict(self):
        """A JSON-able summary: everything but the labels."""
        d = asdict(self)
        del d["labels"]
        d["sizes"] = [int(s) for s in self.sizes]
        d["top_terms"] = [[[_plain(t), float(v)] for t, v in terms] for terms in self.top_terms]
        d["params"] = {k: _plain(v) for k, v in self.params.items()}
        return d


def _plain(v):
    if isinstance(v, np.generic):
        return v.item()
    return v


def make_shards(X, *, n_shards=None, target_size=None, max_size_ratio=1.5, sample_size=None,
                metric="kld", query_term_weights=None, mu_smoothing=0.97, l_smoothing=0.8,
                b_smoothing=0.0, init="random", n_init=1, max_iter=30, tol=0.001,
                random_state=None, n_threads=None, feature_names=None, n_top_terms=10,
                verbose=0, progress=False):
    """Cut a collection into topical shards whose sizes stay within a cap.

    The documents are clustered with :class:`KLDKMeans` into ``n_shards`` clusters (or
    ``ceil(n_documents / target_size)``). Then the sizes are balanced:

    1. Split: a shard above the cap ``max_size = floor(max_size_ratio * target_size)`` is
       clustered again into ``ceil(size / target_size)`` parts, up to three rounds; a shard that
       clustering cannot break up (for example many identical documents) is then cut into equal
       pieces in document order.
    2. Documents with no terms (which carry no topic) fill the smallest shards, never above the
       cap.
    3. Merge: :func:`tessaline.vorbeck.merge_shards` is applied until the count stops falling. It
       joins a shard with a smaller one (below 0.9 x target) while their sum stays within
       1.1 x target.

    Guarantee: every shard has at most ``max_size`` documents, and at most one shard has fewer
    than ``0.55 * target_size`` (the two smallest shards together exceed 1.1 x target, or else
    they would have been merged). Hence the number of shards lies between
    ``ceil(n / max_size)`` and ``floor(n / (0.55 * target_size)) + 1``.

    Parameters
    ----------
    X : sparse matrix or array-like of shape (n_documents, n_features)
        Term counts (integers) or weights (floats), as for :class:`KLDKMeans`.
    n_shards : int, default=None
        Number of shards to aim for; the target size is then ``n_documents / n_shards``.
        Exactly one of ``n_shards`` and ``target_size`` must be given.
    target_size : float, default=None
        Target shard size in documents.
    max_size_ratio : float, default=1.5
        The cap as a multiple of the target size; at least 1.1 (the merge's own limit).
    sample_size : int, default=None
        Cluster a random sample of this many documents, then assign every document to the
        nearest cluster. None: every document up to 400,000 documents with terms; above that,
        a sample of max(200,000, 100 x n_shards) of them (the clustering of a sample loses no
        quality at that size: see the README); give ``sample_size=n_documents`` to cluster
        them all. The sample is recorded as ``params["fit_sample_size"]``.
    metric, query_term_weights, mu_smoothing, l_smoothing, b_smoothing, init, n_init, max_iter, tol, random_state, n_threads, verbose, progress
        As for :class:`KLDKMeans`; ``init`` must be "random" or "k-means++". The same
        ``random_state`` gives the same shards for any number of threads.
    feature_names : sequence of str, default=None
        Term names, used in ``top_terms``.
    n_top_terms : int, default=10
        Terms listed per shard.

    Returns
    -------
    ShardResult
    """
    t_start = time.perf_counter()
    settings, ratio = _check_args(n_shards, target_size, max_size_ratio, n_top_terms, sample_size, metric,
                                  query_term_weights, mu_smoothing, l_smoothing, b_smoothing, init, n_init,
                                  max_iter, tol, random_state, n_threads, verbose, progress)
    c = _collection
    if isinstance(X, RowBlocks):
        coll = c.from_row_blocks(X, name="make_shards")
    else:
        coll = c.prepare(X, block_entries=c.BLOCK_ENTRIES, name="make_shards")
    return shard_collection(coll, settings, n_shards=n_shards, target_size=target_size, ratio=ratio,
                            feature_names=feature_names, n_top_terms=n_top_terms, progress=progress,
                            t_start=t_start, default_sampling=True)


def shard_collection(coll, settings, *, n_shards, target_size, ratio, feature_names, n_top_terms,
                     progress, t_start, default_sampling):
    """make_shards over a prepared collection: rows in memory or on disk, or partitions on a
    Dask cluster (``coll.shard_sums`` gives a cluster's per-shard term sums). With
    ``default_sampling``, the first clustering of a big collection without a sample_size runs
    on a sample (``default_sample``)."""
    t = time.perf_counter()
    nonempty = coll.nonempty()
    weights = settings.weights(coll.n_features)
    background = _collection.background_model(coll.mass)
    score = settings.score(weights)
    rng = check_random_state(settings.random_state)
    prepare_seconds = time.perf_counter() - t
    local = isinstance(coll, _collection.Collection)
    on_disk = local and coll.on_disk

    runs = []
    used = {}

    def cluster(rows, k, label="", within=None):
        sample = settings.sample_size
        if not runs and default_sampling:   # the first clustering, of every document with terms
            sample = used["sample_size"] = default_sample(sample, rows.size, k)
        of = coll
        if within is not None:   # rows gathered from the blocks beforehand
            of, gathered = within
            rows = np.searchsorted(gathered, rows)
        best, lab, _ = _lloyd.fit_rows(of, rows, k, background, score, settings.init, rng=rng,
                                       sample_size=sample, n_init=int(settings.n_init),
                                       max_iter=int(settings.max_iter), tol=float(settings.tol),
                                       verbose=settings.verbose, label=label, select_terms=True,
                                       # a split's clusterings show no bars of their own: the
                                       # split's bar counts their documents
                                       progress=progress and not runs)
        # kept for the convergence warning only: without the centroids (a dense row of every
        # term per part, which hundreds of splits would add up to gigabytes) and the labels
        best.centroids = best.state = best.labels = best.similarities = None
        runs.append(best)
        return lab

    def shard_sums(assignment, k):
        if not local:
            return coll.shard_sums(assignment, k)
        if on_disk:
            return _shard_rows_streamed(coll.blocks, coll.starts, assignment, k)
        return _shard_rows(coll.blocks, coll.starts, assignment, k)

    def gather(rows):
        """The rows as a collection of one block in memory, read from disk in one pass."""
        docs = coll.rows(rows)
        return (_collection.Collection(blocks=[docs], starts=np.array([0, rows.size], np.int64),
                                       n_docs=int(rows.size), n_features=coll.n_features, mass=coll.mass,
                                       empty=np.zeros(0, np.int64), integer=coll.integer,
                                       stored_lengths=coll.lengths()[rows]), rows)

    p = settings
    result = cut(n=coll.n_docs, n_features=coll.n_features, nonempty=nonempty, empty=coll.empty,
                 background=background, cluster=cluster, threads=_lloyd.threads(p.n_threads),
                 shard_sums=shard_sums, gather=(gather, coll.lengths()) if on_disk else None,
                 n_shards=n_shards, target_size=target_size, ratio=ratio, feature_names=feature_names,
                 n_top_terms=n_top_terms, timings={"prepare": prepare_seconds}, t_start=t_start,
                 progress=progress, params=dict(n_shards=n_shards, target_size=target_size, max_size_ratio=ratio,
                             sample_size=p.sample_size, metric=p.metric, mu_smoothing=p.mu_smoothing,
                             l_smoothing=p.l_smoothing, b_smoothing=p.b_smoothing, init=p.init,
                             n_init=p.n_init, max_iter=p.max_iter, tol=p.tol,
                             random_state=p.random_state, n_threads=p.n_threads))
    if default_sampling:
        result.params["fit_sample_size"] = used.get("sample_size")
    _lloyd.warn_unconverged(runs, int(p.max_iter), stacklevel=3)
    return result


def _check_args(n_shards, target_size, max_size_ratio, n_top_terms, sample_size, metric,
                query_term_weights, mu_smoothing, l_smoothing, b_smoothing, init, n_init, max_iter,
                tol, random_state, n_threads, verbose, progress):
    """The checks of make_shards' arguments; returns the clustering settings and the cap ratio."""
    check = _params.check
    if (n_shards is None) == (target_size is None):
        raise ValueError("give exactly one of n_shards and target_size")
    check("n_shards", n_shards)
    check("target_size", target_size)
    ratio = check("max_size_ratio", max_size_ratio)
    check("n_top_terms", n_top_terms)
    if not isinstance(init, str):
        raise ValueError("make_shards takes init='k-means++' or 'random'; an array of centroids "
                         "belongs to KLDKMeans")
    settings = _lloyd.Settings(metric=metric, query_term_weights=query_term_weights,
                               mu_smoothing=mu_smoothing, l_smoothing=l_smoothing,
                               b_smoothing=b_smoothing, init=init, n_init=n_init, max_iter=max_iter,
                               tol=tol, sample_size=sample_size, random_state=random_state,
                               n_threads=n_threads, verbose=verbose).check()
    return settings, ratio


def cut(*, n, n_features, nonempty, empty, background, cluster, threads, shard_sums, n_shards,
        target_size, ratio, feature_names, n_top_terms, timings, t_start, params, gather=None,
        progress=False):
    """The shards of a prepared collection, whatever holds it: ``cluster(rows, k, label)`` labels
    the given documents (sorted positions), ``threads`` the thread limit of the whole cut (a context),
    ``shard_sums(assignment, k)`` the per-shard sums of term frequencies. With ``gather`` (a
    function and the documents' stored entries), the documents of the shards to split are read
    in groups of about SPLIT_GATHER_ENTRIES entries, each in one pass, and ``cluster`` gets them
    as ``within``: for collections whose blocks are read from disk. With ``progress``, the split
    rounds and the top terms show bars."""
    if feature_names is not None:
        feature_names = np.asarray(feature_names, dtype=object)
        if feature_names.shape != (n_features,):
            raise ValueError(f"feature_names has {feature_names.size} names but X has {n_features} features")
    target = float(n) / n_shards if n_shards is not None else float(target_size)
    # no shard can hold more than the whole collection: a larger cap is the collection's size
    max_size = max(1, min(math.floor(ratio * target), n))
    counts = {"asked": n_shards}
    k0 = n_shards if n_shards is not None else math.ceil(n / target)
    k0 = max(1, min(k0, nonempty.size))

    with threads:
        t = time.perf_counter()
        labels = np.empty(n, np.int64)
        labels[nonempty] = cluster(nonempty, k0)
        timings["cluster"] = time.perf_counter() - t

        t = time.perf_counter()
        shard = np.full(n, -1, np.int64)
        shard[nonempty] = labels[nonempty]
        count = _renumber(shard, nonempty)
        counts["clustered"] = count
        for round_ in range(SPLIT_ROUNDS + 1):
            sizes = np.bincount(shard[nonempty], minlength=count)
            big = np.flatnonzero(sizes > max_size)
            if big.size == 0:
                break
            order = np.argsort(shard[nonempty], kind="stable")
            bounds = np.concatenate([[0], np.cumsum(sizes)])

            def rows_of(s):
                return nonempty[np.sort(order[bounds[s]:bounds[s + 1]])]

            within, group_end = None, -1
            bar = _lloyd.progress_bar(progress, int(sizes[big].sum()),
                                      f"splitting {big.size} shards" + (f" (round {round_ + 1})" if round_ else ""),
                                      "doc")
            for g, s in enumerate(big):
                rows = rows_of(s)
                if gather is not None and round_ < SPLIT_ROUNDS and g > group_end:
                    group_end = _group_end(big, g, rows_of, gather[1])
                    within = None   # the group before goes before the next is read
                    within = gather[0](np.sort(np.concatenate(
                        [rows_of(t) for t in big[g:group_end + 1]])))
                parts = math.ceil(rows.size / target)
                if round_ < SPLIT_ROUNDS:
                    sub = cluster(rows, min(parts, rows.size), label=f"splitting shard of {rows.size}: ",
                                  **({} if within is None else {"within": within}))
                else:
                    # clustering could not break it up: equal pieces in document order
                    parts = math.ceil(rows.size / max_size)
                    sub = (np.arange(rows.size) * parts) // rows.size
                sub = sub.astype(np.int64)
                shard[rows] = np.where(sub == 0, s, count + sub - 1)
                count += int(sub.max())
                if bar is not None:
                    bar.update(rows.size)
            if bar is not None:
                bar.close()
            within = None
            count = _renumber(shard, nonempty)
        timings["split"] = time.perf_counter() - t

        t = time.perf_counter()
        counts["after_split"] = count
        count = _place_empty(shard, empty, count, max_size, target)
        counts["after_empty"] = count
        assignment = shard.astype(np.int32)
        while True:
            merged, new_count = vorbeck.merge_shards(assignment, count, target)
            if new_count >= count:
                break
            assignment, count = np.ascontiguousarray(merged, dtype=np.int32), int(new_count)
        # number by decreasing size, dropping numbers no document carries
        sizes = np.bincount(assignment, minlength=count)
        order = np.argsort(-sizes, kind="stable")
        order = order[sizes[order] > 0]
        remap = np.empty(count, np.int32)
        remap[order] = np.arange(order.size, dtype=np.int32)
        assignment = remap[assignment]
        sizes = sizes[order].astype(np.int64)
        timings["merge"] = time.perf_counter() - t

        t = time.perf_counter()
        top = _top_terms(shard_sums, assignment, sizes.size, background, n_top_terms, feature_names,
                         progress)
        timings["top_terms"] = time.perf_counter() - t
    timings["total"] = time.perf_counter() - t_start

    random_state = params["random_state"]
    counts["after_merge"] = int(sizes.size)
    params = dict(params, random_state=random_state if isinstance(random_state, (int, np.integer, type(None)))
                  else repr(random_state), n_documents=n, n_features=n_features,
                  n_empty_documents=int(empty.size), shard_counts=counts)
    return ShardResult(labels=assignment, sizes=sizes, n_shards=int(sizes.size), target_size=target,
                       max_size=int(max_size), top_terms=top, params=params, timings=timings)


# Stored entries of the shards to split that are read from disk at once.
SPLIT_GATHER_ENTRIES = 1 << 28


def _group_end(big, g, rows_of, lengths):
    """The last of the shards ``big[g:]`` whose documents, with those before it, stay within
    SPLIT_GATHER_ENTRIES entries (at least ``big[g]``)."""
    total, end = 0, g
    for h in range(g, len(big)):
        total += int(lengths[rows_of(big[h])].sum())
        if h > g and total > SPLIT_GATHER_ENTRIES:
            break
        end = h
    return end


def _renumber(shard, rows):
    """Number the shards of ``rows`` 0 .. count - 1 in order of first number; returns count."""
    values, inverse = np.unique(shard[rows], return_inverse=True)
    shard[rows] = inverse.ravel()
    return int(values.size)


def _place_empty(shard, empty, count, max_size, target):
    """Give documents with no terms to the smallest shards, level by level, never above the cap;
    what does not fit goes into new shards of the target size. Returns the new count."""
    if empty.size == 0:
        return count
    sizes = np.bincount(shard[shard >= 0], minlength=count).astype(np.int64)
    room = int(np.maximum(max_size - sizes, 0).sum())
    take = min(room, empty.size)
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
    pos = 0
    for s in np.flatnonzero(gets):
        shard[empty[pos:pos + gets[s]]] = s
        pos += int(gets[s])
    rest = empty[pos:]
    if rest.size:
        per = max(1, math.floor(target))
        shard[rest] = count + np.arange(rest.size) // per
        count += math.ceil(rest.size / per)
    return count


def _shard_sums(blocks, starts, assignment, k):
    """Per-shard sums of the documents' term frequencies, block after block in row order."""
    sums = np.zeros((k, blocks[0].shape[1]))
    counts = np.zeros(k, np.int64)
    for b, block in enumerate(blocks):
        part = np.ascontiguousarray(assignment[starts[b]:starts[b + 1]], dtype=np.int32)
        _blocks.add_block_sums(block, part, sums, counts)
    return sums


def _shard_rows(blocks, starts, assignment, k):
    """The per-shard sums of ``_shard_sums``, one shard at a time (a dense row of terms each):
    the same additions in the same order (documents in increasing order, entries in storage
    order), without k x terms doubles at once."""
    order = np.argsort(assignment, kind="stable")
    bounds = np.concatenate([[0], np.cumsum(np.bincount(assignment, minlength=k))])
    n_features = blocks[0].shape[1]
    for s in range(k):
        docs = order[bounds[s]:bounds[s + 1]]
        parts = []
        for b, block in enumerate(blocks):
            a, z = np.searchsorted(docs, [starts[b], starts[b + 1]])
            if z > a:
                parts.append(block[docs[a:z] - starts[b]])
        if not parts:
            yield np.zeros(n_features)
            continue
        indices = np.concatenate([p.indices for p in parts])
        data = np.concatenate([p.data for p in parts])
        yield np.bincount(indices, weights=data, minlength=n_features)


# Bytes of the dense per-shard sums made at once from blocks on disk.
SUMS_BYTES = 1 << 30


def _shard_rows_streamed(blocks, starts, assignment, k):
    """``_shard_rows`` for blocks read from disk: the sums of a group of shards (SUMS_BYTES of
    them) in one pass over the blocks, by the running sums of ``_blocks`` (the same additions in
    the same order), so that the blocks are read once a group, not once a shard."""
    n_features = blocks[0].shape[1]
    per = max(1, SUMS_BYTES // (8 * max(n_features, 1)))
    for lo in range(0, k, per):
        hi = min(k, lo + per)
        sums = np.zeros((hi - lo, n_features))
        counts = np.zeros(hi - lo, np.int64)
        for b in range(len(blocks)):
            part = assignment[starts[b]:starts[b + 1]]
            mine = np.flatnonzero((part >= lo) & (part < hi))
            if mine.size == 0:
                continue
            block = blocks[b]
            sub = block if mine.size == block.shape[0] else _collection._kernel_csr(block[mine])
            del block   # only the reader's cache holds it, which lets it go for the next one
            _blocks.add_block_sums(sub, np.ascontiguousarray(part[mine] - lo, dtype=np.int32),
                                   sums, counts)
            del sub
        yield from sums
        del sums


def _top_terms(shard_sums, assignment, k, background, n_top, feature_names, progress=False):
    if n_top == 0 or k == 0:
        return [[] for _ in range(k)]
    top = []
    log_bg = np.log(background)
    bar = _lloyd.progress_bar(progress, k, "top terms", "shard")
    for row in shard_sums(assignment, k):
        if bar is not None:
            bar.update(1)
        total = row.sum()
        terms = []
        if total > 0:
            p = row / total
            nz = np.flatnonzero(p > 0)
            score = p[nz] * (np.log(p[nz]) - log_bg[nz])
            pick = nz[np.argsort(-score, kind="stable")[:n_top]]
            sc = p[pick] * (np.log(p[pick]) - log_bg[pick])
            for t, v in zip(pick, sc):
                terms.append((str(feature_names[t]) if feature_names is not None else int(t), float(v)))
        top.append(terms)
    if bar is not None:
        bar.close()
    return top
