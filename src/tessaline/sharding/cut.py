"""make_shards: a collection cut into topical shards of bounded size, the same steps for rows in
memory, on disk and in the partitions of a Dask cluster (each a ``source.Source``)."""

from __future__ import annotations

import math
import time

import numpy as np
import scipy.sparse as sp

from .. import _params
from .._limits import limits
from ..engine import collection, kernels
from ..engine.settings import warn_unconverged
from ..model.drift import floors
from ..readers.rowblocks import RowBlocks
from .labels import Labels
from .merge import Similarity, merge_small, reduce_to
from .plan import check_plan
from .quality import shard_quality
from .result import ShardResult, ShardStatistics, _top_terms
from .source import Source
from .split import _group_end, _member_groups, _split_in_two
from .sums import ShardStats

# Re-clustering rounds for shards above the size cap before they are cut into pieces.
SPLIT_ROUNDS = 3
# Small shards are merged only while the sum stays within this multiple of the target.
MERGE_LIMIT = _params.MAX_SIZE_RATIO_MIN


def make_shards(X, *, n_shards=None, target_size=None, max_size_ratio=1.5, sample_size=None,
                metric="kld", query_term_weights=None, mu_smoothing=0.97, l_smoothing=0.8,
                b_smoothing=0.0, init="bisect", n_init=1, max_iter=30, tol=0.001,
                random_state=None, n_threads=None, feature_names=None, n_top_terms=10,
                verbose=0, progress=False, checkpoint=None):
    """Cut a collection into topical shards whose sizes stay within a cap.

    The documents are clustered with :class:`KLDKMeans` into ``n_shards`` clusters (or
    ``ceil(n_documents / target_size)``). Then the sizes are balanced:

    1. Split: a shard above the cap ``max_size = floor(max_size_ratio * target_size)`` is
       clustered again into ``ceil(size / target_size)`` parts, up to three rounds; a shard that
       clustering cannot break up (for example many identical documents) is then cut into equal
       pieces in document order.
    2. Documents with no terms (which carry no topic) fill the smallest shards, never above the
       cap.
    3. Merge by topic: the smallest shard below 0.9 x target joins the shard most similar to it
       (its mean term distribution scored against the other shards' centroids) among those
       with which it stays within 1.1 x target, until the smallest has no such partner.
    4. With ``n_shards``, the count is then made exactly ``n_shards`` (when there are that many
       documents): while there are fewer, the largest shards above the target are split in two
       halves (their documents clustered in two, then ordered by how much more similar they
       are to the second cluster than to the first, and cut in the middle); while there are
       more, the smallest shard joins the most similar shard with room for it (within the
       cap), or, when none has room for it whole, its documents each go to the most similar
       shard with room.

    Guarantee: every shard has at most ``max_size`` documents. With ``target_size``, at most one
    shard has fewer than ``0.55 * target_size`` (the two smallest shards together exceed 1.1 x
    target, or else they would have been merged), hence the number of shards lies between
    ``ceil(n / max_size)`` and ``floor(n / (0.55 * target_size)) + 1``. With ``n_shards``, there
    are ``min(n_shards, n_documents)`` shards, and at most one has fewer than
    ``floor(target_size / 2)`` documents (halves of shards above the target; merges only grow
    shards).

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
        quality at that size: see docs/performance.md, "End to end at scale"); give ``sample_size=n_documents`` to cluster
        them all. The sample is recorded as ``params["fit_sample_size"]``.
    metric, query_term_weights, mu_smoothing, l_smoothing, b_smoothing, init, n_init, max_iter, tol, random_state, n_threads, verbose, progress
        As for :class:`KLDKMeans`; ``init`` must be "bisect", "random" or "k-means++". The same
        ``random_state`` gives the same shards for any number of threads.
    feature_names : sequence of str, default=None
        Term names, used in ``top_terms``.
    n_top_terms : int, default=10
        Terms listed per shard.
    checkpoint : tessaline._checkpoint.Checkpoint, default=None
        A claimed checkpoint folder (``tessaline shard --checkpoint``): the first clustering and
        the split rounds are kept in it as they finish, and a cut whose checkpoint holds them
        goes on after the last, with the result of a cut that ran on.

    Returns
    -------
    ShardResult
        With ``stats`` (per-shard term sums, counts, length quantiles) and ``model()`` /
        ``save(path)``, the sharding as a :class:`~tessaline.ShardModel` that assigns new
        documents and ranks shards for queries.
    """
    t_start = time.perf_counter()
    plan = check_plan(n_shards=n_shards, target_size=target_size, max_size_ratio=max_size_ratio,
                      n_top_terms=n_top_terms, feature_names=feature_names, progress=progress,
                      sample_size=sample_size, metric=metric, query_term_weights=query_term_weights,
                      mu_smoothing=mu_smoothing, l_smoothing=l_smoothing, b_smoothing=b_smoothing, init=init,
                      n_init=n_init, max_iter=max_iter, tol=tol, random_state=random_state,
                      n_threads=n_threads, verbose=verbose)
    c = collection
    if isinstance(X, RowBlocks):
        coll = c.from_row_blocks(X, name="make_shards")
    else:
        coll = c.prepare(X, block_entries=limits().block_entries, name="make_shards")
    return shard_collection(Source(coll, plan.settings, progress=progress), plan, t_start, _stages(checkpoint))


def _stages(checkpoint):
    """The cut's view of a checkpoint folder (None: none)."""
    if checkpoint is None:
        return None
    from .stages import CutCheckpoint

    return CutCheckpoint(checkpoint)


def shard_collection(source, plan, t_start, checkpoint=None):
    """make_shards over a collection as a ``Source`` (rows in memory or on disk, or partitions on
    a Dask cluster) and a checked ``Plan``: the cut (kept in ``checkpoint`` stage by stage, when
    given), the sample its first clustering fitted on recorded, and the warning for clusterings
    that did not converge."""
    result = cut(source, plan, t_start, checkpoint)
    result.params["fit_sample_size"] = source.sample_size
    warn_unconverged(source.runs, int(plan.settings.max_iter), stacklevel=3)
    return result


def cut(source, plan, t_start, checkpoint=None):
    """The shards of a collection (a ``Source``) as ``plan`` says: the first clustering, the split
    rounds, the documents without terms placed, the per-shard sums, the merges and the exact
    count, then the shards numbered by decreasing size and their top terms. With ``checkpoint``
    (a ``stages.CutCheckpoint``), the first clustering and the split rounds are kept as they
    finish, and a cut whose checkpoint holds them goes on after the last."""
    n = source.n_docs
    feature_names = _checked_names(plan.feature_names, source.n_features)
    target = float(n) / plan.n_shards if plan.n_shards is not None else float(plan.target_size)
    # no shard can hold more than the whole collection: a larger cap is the collection's size
    max_size = max(1, min(math.floor(plan.ratio * target), n))
    counts = {"asked": plan.n_shards}
    timings = {"prepare": source.prepare_seconds}
    k0 = plan.n_shards if plan.n_shards is not None else math.ceil(n / target)
    passes, reads = {}, [source.block_reads()]

    def mark(stage, t):
        """The seconds of a stage that began at ``t``, and the passes it made over blocks on disk."""
        timings[stage] = time.perf_counter() - t
        now = source.block_reads()
        if now is not None:
            passes[stage] = (now - reads[0]) / max(1, len(source.coll.blocks))
            reads[0] = now

    with source.threads():
        # a checkpoint's last stage taken up again: its labels, counts and random state
        resumed = None if checkpoint is None else checkpoint.resumed(source)
        if resumed is None:
            t = time.perf_counter()
            # the shard of every document (-1 while it has none, which until the documents
            # without terms are placed marks them): 4 bytes a document here, nothing on the
            # driver of a cluster, whose partitions keep theirs
            k_first = max(1, min(k0, source.n_with_terms))
            shard = source.first(k_first)
            mark("cluster", t)
            if checkpoint is not None:
                checkpoint.done("cluster", source, shard, bound=k_first, counts=counts)
        else:
            shard, count = resumed.labels, resumed.count
            counts.update(resumed.counts)

        if resumed is None or resumed.stage == "cluster":
            t = time.perf_counter()
            count = counts["clustered"] = shard.renumber()
            count = _split_rounds(shard, count, source, (target, max_size), plan.progress)
            mark("split", t)
            if checkpoint is not None:
                checkpoint.done("split", source, shard, bound=count, counts=counts, count=count)

        t = time.perf_counter()
        counts["after_split"] = count
        count = counts["after_empty"] = shard.place_empty(count, max_size, target)
        stats = ShardStats.collect(source.shard_sums(shard, count), shard, count, source.n_features)
        mark("sums", t)

        t = time.perf_counter()
        _balance(shard, stats, source, plan, (target, max_size), counts)
        mark("merge", t)

        order, assignment, kept = _numbered(shard, stats, plan.gather_labels)
        lengths = source.length_quantiles(shard, int(order.size))
        del shard
        sizes = stats.sizes[order].astype(np.int64)
        tf_sums, count_sums = stats.matrices(order)
        with_terms = stats.with_terms[order].astype(np.int64)
        del stats

        t = time.perf_counter()
        top = _top_terms(tf_sums, source.background, plan.n_top_terms, feature_names, plan.progress)
        mark("top_terms", t)
        floor = None
        seed = plan.settings.random_state if isinstance(plan.settings.random_state, (int, np.integer)) else 0
        if assignment is not None:   # each shard's floor, which documents added later are held to
            t = time.perf_counter()
            floor = floors(source.rows, assignment, tf_sums, with_terms, source.background, source.score,
                           seed=int(seed), workers=source.workers)
            mark("floors", t)
        t = time.perf_counter()
        quality = shard_quality(source.rows, assignment, tf_sums, with_terms, source.background, source.score,
                                seed=int(seed))
        mark("quality", t)
        calibration = None
        if assignment is not None and count_sums is not None and source.has_counts:
            t = time.perf_counter()
            calibration = calibration_sample(source, lambda rows: np.asarray(assignment)[rows], seed=int(seed))
            mark("calibration", t)
    timings["total"] = time.perf_counter() - t_start

    counts["final"] = int(sizes.size)
    params = dict(plan.params(), n_documents=n, n_features=source.n_features,
                  n_empty_documents=int(n - source.n_with_terms), shard_counts=counts)
    return ShardResult(labels=assignment, sizes=sizes, n_shards=int(sizes.size), target_size=target,
                       max_size=int(max_size), top_terms=top, params=params, timings=timings,
                       partition_labels=kept, block_passes=passes, quality=quality,
                       stats=ShardStatistics(tf_sums=tf_sums, term_counts=count_sums, with_terms=with_terms,
                                             background=source.background, length_quantiles=lengths,
                                             query_term_weights=source.score.weights,
                                             feature_names=feature_names, similarity_floor=floor,
                                             calibration=calibration))


def calibration_sample(source, shards_of, seed=0):
    """The documents the routing is calibrated on: a uniform sample of those with terms, as
    counts, with their shards (``shards_of(sorted positions)``) and a pseudo-query drawn from
    each (see ``model.route``)."""
    from ..model.route import CALIBRATION_DOCUMENTS, pseudo_queries

    rng = np.random.default_rng([int(seed), 0x5EED])
    drawn = source.calibration_pick(rng, CALIBRATION_DOCUMENTS)
    if drawn is None:
        return None
    picked, totals = drawn
    tf = sp.csr_matrix(source.rows(picked))
    scale = np.repeat(totals, np.diff(tf.indptr))
    docs = sp.csr_matrix((tf.data * scale, tf.indices, tf.indptr), shape=tf.shape)
    if source.integer:
        docs.data = np.rint(docs.data)
    docs.eliminate_zeros()
    return {"documents": docs, "queries": pseudo_queries(docs, rng), "shards": np.asarray(shards_of(picked))}


def _checked_names(feature_names, n_features):
    if feature_names is None:
        return None
    feature_names = np.asarray(feature_names, dtype=object)
    if feature_names.shape != (n_features,):
        raise ValueError(f"feature_names has {feature_names.size} names but X has {n_features} features")
    return feature_names


def _split_rounds(shard, count, source, caps, progress):
    """Shards above the cap clustered again into ``ceil(size / target)`` parts, up to
    SPLIT_ROUNDS rounds, then cut into equal pieces in document order (``caps``: the target and
    the cap). Returns the number of shards after."""
    target, max_size = caps
    for round_ in range(SPLIT_ROUNDS + 1):
        sizes = shard.sizes(count)
        big = np.flatnonzero(sizes > max_size)
        if big.size == 0:
            break
        bar = kernels.progress_bar(progress, int(sizes[big].sum()),
                                   f"splitting {big.size} shards" + (f" (round {round_ + 1})" if round_ else ""),
                                   "doc")
        for group in _member_groups(big, sizes):
            count = _split_group(shard, group, sizes, count, source, caps, round_ == SPLIT_ROUNDS, bar)
        if bar is not None:
            bar.close()
        count = shard.renumber()
    return count


def _split_group(shard, group, sizes, count, source, caps, last, bar):
    """One group of a split round: the positions of its documents, then the new shard of each
    (set once a group): what is held here is of the shards split, never of every document. In
    the ``last`` round, the shards are cut into pieces. Returns the number of shards after."""
    target, max_size = caps
    order, bounds = shard.members(group, count)
    moved = np.empty(order.size, np.int32)

    def rows_of(s):
        return order[bounds[s]:bounds[s + 1]]

    def at_once(shards, within=None):
        # the splits of these shards at once (each its own clustering, in the order below)
        jobs = [(rows_of(s), min(math.ceil(int(sizes[s]) / target), int(sizes[s])),
                 f"splitting shard of {int(sizes[s])}: ") for s in shards]
        return dict(zip(shards.tolist(), source.cluster_many(jobs, within=within)))

    ready = {}
    if source.splits_at_once and source.gather is None and not last:
        ready = at_once(group)
    within, group_end = None, -1
    for g, s in enumerate(group):
        rows = rows_of(s)
        if source.gather is not None and not last and g > group_end:
            read, lengths = source.gather
            group_end = _group_end(group, g, rows_of, lengths)
            within = None   # the group before goes before the next is read
            within = read(np.sort(np.concatenate([rows_of(t) for t in group[g:group_end + 1]])))
            if source.splits_at_once:
                ready = at_once(group[g:group_end + 1], within)
        if int(s) in ready:
            sub = ready.pop(int(s))
        elif not last:
            sub = source.cluster(rows, min(math.ceil(rows.size / target), rows.size),
                                 label=f"splitting shard of {rows.size}: ", within=within)
        else:
            # clustering could not break it up: equal pieces in document order
            parts = math.ceil(rows.size / max_size)
            sub = (np.arange(rows.size) * parts) // rows.size
        sub = sub.astype(np.int64)
        moved[bounds[s]:bounds[s + 1]] = np.where(sub == 0, s, count + sub - 1)
        count += int(sub.max())
        if bar is not None:
            bar.update(rows.size)
    within = None
    shard.set(order, moved)
    return count


def _balance(shard, stats, source, plan, caps, counts):
    """The merge by topic of the small shards, then, with ``n_shards``, the exact count: the
    smallest merged or dissolved while there are too many, the largest halved while too few."""
    target, max_size = caps
    sim = Similarity(stats, source.score, source.background, workers=source.workers)
    merge_small(shard, stats, sim, below=0.9 * target, limit=MERGE_LIMIT * target)
    counts["after_merge"] = stats.count
    if plan.n_shards is None:
        return
    want = min(plan.n_shards, source.n_docs)
    if stats.count > want:
        reduce_to(shard, stats, sim, want, max_size, source)
    for _ in range(want):   # each round adds a shard per split, and at least one
        if stats.count >= want:
            break
        _split_in_two(shard, stats, sim, want - stats.count, source, target, plan.progress)


def _numbered(shard, stats, gather_labels):
    """The shards numbered by decreasing size: their old numbers in the new order, and every
    document's shard, or None and the labels kept in a cluster's partitions (without
    ``gather_labels``)."""
    alive = np.flatnonzero(stats.alive)
    order = alive[np.argsort(-stats.sizes[alive], kind="stable")]
    remap = np.full(len(stats.tf), -1, np.int32)
    remap[order] = np.arange(order.size, dtype=np.int32)
    shard.relabel(remap)
    if gather_labels or isinstance(shard, Labels):
        return order, shard.array(), None
    return order, None, shard
