"""make_shards: a collection cut into topical shards of bounded size, the same steps for rows in
memory, on disk and in the partitions of a Dask cluster."""

from __future__ import annotations

import math
import queue
import time

import numpy as np
from sklearn.utils import check_random_state

from .. import _params
from ..engine import backends, collection, kernels
from ..engine.settings import warn_unconverged
from ..engine.terms import draw
from ..readers.rowblocks import RowBlocks
from .labels import Labels
from .merge import Similarity, _merge_by_size, merge_small, reduce_to
from .plan import _check_args, default_sample
from .result import ShardResult, ShardStatistics, _top_terms
from .split import SPLITS_AT_ONCE, _group_end, _member_groups, _split_in_two
from .sums import ShardStats, _length_quantiles, _shard_rows_streamed, shard_matrices

# Re-clustering rounds for shards above the size cap before they are cut into pieces.
SPLIT_ROUNDS = 3
# Small shards are merged only while the sum stays within this multiple of the target.
MERGE_LIMIT = _params.MAX_SIZE_RATIO_MIN
# How small shards find their partner: "topic" (the most similar shard with room) or "size"
# (vorbeck.merge_shards, by size alone, and the count left as it falls): the second is kept for
# the benchmark that compares them. Read at each call.
MERGE_BY = "topic"
# The seeding of the clusterings that split big shards (the split rounds and halves) when the
# first clustering bisects. Read at each call.
SPLIT_INIT = "random"


def make_shards(X, *, n_shards=None, target_size=None, max_size_ratio=1.5, sample_size=None,
                metric="kld", query_term_weights=None, mu_smoothing=0.97, l_smoothing=0.8,
                b_smoothing=0.0, init="bisect", n_init=1, max_iter=30, tol=0.001,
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

    Returns
    -------
    ShardResult
        With ``stats`` (per-shard term sums, counts, length quantiles) and ``model()`` /
        ``save(path)``, the sharding as a :class:`~tessaline.ShardModel` that assigns new
        documents and ranks shards for queries.
    """
    t_start = time.perf_counter()
    settings, ratio = _check_args(n_shards, target_size, max_size_ratio, n_top_terms, sample_size, metric,
                                  query_term_weights, mu_smoothing, l_smoothing, b_smoothing, init, n_init,
                                  max_iter, tol, random_state, n_threads, verbose, progress)
    c = collection
    if isinstance(X, RowBlocks):
        coll = c.from_row_blocks(X, name="make_shards")
    else:
        coll = c.prepare(X, block_entries=c.BLOCK_ENTRIES, name="make_shards")
    return shard_collection(coll, settings, n_shards=n_shards, target_size=target_size, ratio=ratio,
                            feature_names=feature_names, n_top_terms=n_top_terms, progress=progress,
                            t_start=t_start, default_sampling=True)


def shard_collection(coll, settings, *, n_shards, target_size, ratio, feature_names, n_top_terms,
                     progress, t_start, default_sampling, gather_labels=True):
    """make_shards over a prepared collection: rows in memory or on disk, or partitions on a
    Dask cluster (``coll.shard_sums`` gives a cluster's per-shard term sums). With
    ``default_sampling``, the first clustering of a big collection without a sample_size runs
    on a sample (``default_sample``). Without ``gather_labels``, the labels of a collection on
    a cluster stay in its partitions (``partition_labels``)."""
    t = time.perf_counter()
    weights = settings.weights(coll.n_features)
    background = collection.background_model(coll.mass)
    score = settings.score(weights)
    rng = check_random_state(settings.random_state)
    prepare_seconds = time.perf_counter() - t
    local = isinstance(coll, collection.Collection)
    on_disk = local and coll.on_disk

    runs = []
    used = {}

    n_with_terms = coll.n_docs - coll.n_empty

    def cluster(rows, k, label="", within=None):
        """The labels of the documents at ``rows`` (None: every document with terms, of a
        collection on a cluster, whose labels then stay in its partitions as Labels)."""
        sample = settings.sample_size
        if not runs and default_sampling:   # the first clustering, of every document with terms
            sample = used["sample_size"] = default_sample(sample, n_with_terms if rows is None else rows.size, k)
        of = coll
        if within is not None:   # rows gathered from the blocks beforehand
            of, gathered = within
            rows = np.searchsorted(gathered, rows)
        # the splits of big shards into a few parts seed from documents: bisecting each of
        # hundreds of them costs more than it gives (bench/quality.py; docs/python.md, "Seeding")
        init = settings.init if not runs or settings.init != "bisect" else SPLIT_INIT
        best, lab, _ = backends.fit_rows(of, rows, k, background, score, init, rng=rng,
                                       sample_size=sample, n_init=int(settings.n_init),
                                       max_iter=int(settings.max_iter), tol=float(settings.tol),
                                       verbose=settings.verbose, label=label, select_terms=True, small=bool(runs),
                                       # a split's clusterings show no bars of their own: the
                                       # split's bar counts their documents
                                       progress=progress and not runs, similarities=False)
        # kept for the convergence warning only: without the centroids (a dense row of every
        # term per part, which hundreds of splits would add up to gigabytes) and the labels
        best.centroids = best.state = best.labels = best.similarities = None
        runs.append(best)
        return lab

    def cluster_many(jobs):
        """The labels of several splits, (rows, k, label) each, as ``cluster`` gives them one
        after another. On a cluster, the splits that seed from random documents run at once: each
        that fits on one worker on some worker; each whose documents fit in half a worker's
        memory on a worker that runs no other of those meanwhile (one at a time per worker); the
        others over the cluster, up to SPLITS_AT_ONCE at a time, each driven from a thread here.
        The random state each starts from is known beforehand, since such a fit draws only its
        seeds (n_init draws of k of its documents), which are drawn here alike to move the state
        on (and checked against the fit's)."""
        submit = getattr(coll, "submit_fit_on_one_worker", None)
        init = SPLIT_INIT if settings.init == "bisect" else settings.init
        if submit is None or not runs or init != "random" or settings.verbose:
            return [cluster(rows, k, label) for rows, k, label in jobs]
        from concurrent.futures import ThreadPoolExecutor

        n_init, sample = int(settings.n_init), settings.sample_size
        common = dict(max_iter=int(settings.max_iter), tol=float(settings.tol), verbose=0, progress=False)

        def over_the_cluster(rows, k, start, label):
            best, labels, _ = backends.fit_rows(coll, rows, k, background, score, init, rng=start, sample_size=None,
                                              n_init=n_init, label=label, select_terms=True, small=True,
                                              similarities=False, **common)
            best.labels = labels
            return best, start.get_state()

        free = queue.Queue()   # the workers running no fit of a worker's own
        for w in coll.workers():
            free.put(w)
        n_workers = free.qsize()

        def on_a_worker_alone(rows, k, kw):
            w = free.get()
            try:
                return submit(rows, k, background, score, init, n_init, kw, centroids=False, worker=w).result()
            finally:
                free.put(w)

        pending = []
        with ThreadPoolExecutor(max_workers=SPLITS_AT_ONCE) as pool, \
                ThreadPoolExecutor(max_workers=max(1, n_workers)) as alone:
            for rows, k, label in jobs:
                if (sample is not None and sample < rows.size) or k > rows.size:
                    pending.append((None, cluster(rows, k, label)))   # here, in its turn
                    continue
                start = np.random.RandomState()
                start.set_state(rng.get_state())
                for _ in range(n_init):
                    draw(rng, rows.size, k)   # the fit's seeding draws
                kw = dict(common, rng=start, callback=None, label=label)
                if coll.fits_on_one_worker(rows.size, k):
                    item = submit(rows, k, background, score, init, n_init, kw, centroids=False)
                elif n_workers and coll.fits_on_a_worker_alone(rows.size, k):
                    item = alone.submit(on_a_worker_alone, rows, k, kw)   # waits for a free worker
                else:
                    item = pool.submit(over_the_cluster, rows, k, start, label)
                pending.append((rng.get_state(), item))
            labels = []
            for expected, item in pending:
                if expected is None:
                    labels.append(item)
                    continue
                best, state = item.result()
                if not all(np.array_equal(a, b) for a, b in zip(state, expected)):
                    raise RuntimeError("internal: a split drew other random numbers than its seeding")
                best.centroids = best.state = best.similarities = None
                labels.append(best.labels)
                best.labels = None
                runs.append(best)
        return labels

    totals = getattr(coll, "totals", None)
    workers = min(_params.usable_cores(), settings.n_threads or _params.usable_cores())

    def shard_sums(labels, k):
        if not local:
            return coll.shard_sums(labels, k), None
        if on_disk:
            return _shard_rows_streamed(coll.blocks, coll.starts, labels.array(), k, totals, coll.integer)
        return shard_matrices(coll.blocks, coll.starts, labels.array(), k, totals, coll.integer, workers)

    def gather(rows):
        """The rows as a collection of one block in memory, read from disk in one pass."""
        docs = coll.rows(rows)
        return (collection.Collection(blocks=[docs], starts=np.array([0, rows.size], np.int64),
                                       n_docs=int(rows.size), n_features=coll.n_features, mass=coll.mass,
                                       empty=np.zeros(0, np.int64), integer=coll.integer,
                                       stored_lengths=coll.lengths()[rows]), rows)

    def first(k):
        if not local:
            return cluster(None, k)
        rows = coll.nonempty()
        labels = np.full(coll.n_docs, -1, np.int32)
        labels[rows] = cluster(rows, k)
        return Labels(labels, coll.empty)

    p = settings
    result = cut(n=coll.n_docs, n_with_terms=n_with_terms, n_features=coll.n_features, first=first,
                 background=background, score=score, cluster=cluster, cluster_many=None if local else cluster_many,
                 threads=kernels.threads(p.n_threads),
                 shard_sums=shard_sums, docs_of=coll.rows, totals=totals,
                 integer=bool(getattr(coll, "integer", True)), workers=workers,
                 gather=(gather, coll.lengths()) if on_disk else None,
                 n_shards=n_shards, target_size=target_size, ratio=ratio, feature_names=feature_names,
                 n_top_terms=n_top_terms, timings={"prepare": prepare_seconds}, t_start=t_start,
                 progress=progress, gather_labels=gather_labels, remote=None if local else coll, params=dict(n_shards=n_shards, target_size=target_size, max_size_ratio=ratio,
                             sample_size=p.sample_size, metric=p.metric, mu_smoothing=p.mu_smoothing,
                             l_smoothing=p.l_smoothing, b_smoothing=p.b_smoothing, init=p.init,
                             n_init=p.n_init, max_iter=p.max_iter, tol=p.tol,
                             random_state=p.random_state, n_threads=p.n_threads))
    if default_sampling:
        result.params["fit_sample_size"] = used.get("sample_size")
    warn_unconverged(runs, int(p.max_iter), stacklevel=3)
    return result


def cut(*, n, n_with_terms, n_features, first, background, score, cluster, threads, shard_sums, docs_of,
        n_shards, target_size, ratio, feature_names, n_top_terms, timings, t_start, params, gather=None,
        totals=None, integer=True, workers=1, progress=False, cluster_many=None, gather_labels=True,
        remote=None):
    """The shards of a prepared collection, whatever holds it: ``first(k)`` clusters the
    ``n_with_terms`` documents with terms into k and gives the shard of every document as
    ``Labels`` (or what has its methods: the shards of a collection spread over a
    cluster stay in its partitions), -1 for those without terms; ``cluster(rows, k, label)``
    labels the given documents (sorted positions), ``threads`` the thread limit of the whole cut
    (a context), ``shard_sums(labels, k)`` the per-shard sums of term frequencies. With ``gather`` (a
    function and the documents' stored entries), the documents of the shards to split are read
    in groups of about SPLIT_GATHER_ENTRIES entries, each in one pass, and ``cluster`` gets them
    as ``within``: for collections whose blocks are read from disk. With ``progress``, the split
    rounds and the top terms show bars. With ``cluster_many(jobs)`` (the labels of several
    (rows, k, label) clusterings, as ``cluster`` gives them one after another), a split round's
    clusterings are asked for at once. With ``remote`` (a collection on a cluster), what the
    halving and dissolving of shards find of their documents (which have terms, the halves'
    sums, the margins between them) is found where the documents are, and a dissolved shard's
    documents come a block at a time."""
    if feature_names is not None:
        feature_names = np.asarray(feature_names, dtype=object)
        if feature_names.shape != (n_features,):
            raise ValueError(f"feature_names has {feature_names.size} names but X has {n_features} features")
    target = float(n) / n_shards if n_shards is not None else float(target_size)
    # no shard can hold more than the whole collection: a larger cap is the collection's size
    max_size = max(1, min(math.floor(ratio * target), n))
    counts = {"asked": n_shards}
    k0 = n_shards if n_shards is not None else math.ceil(n / target)

    with threads:
        t = time.perf_counter()
        # the shard of every document (-1 while it has none, which until the documents without
        # terms are placed marks them): 4 bytes a document here, nothing on the driver of a
        # cluster, whose partitions keep theirs
        k0 = max(1, min(k0, n_with_terms))
        shard = first(k0)
        timings["cluster"] = time.perf_counter() - t

        t = time.perf_counter()
        count = shard.renumber()
        counts["clustered"] = count
        for round_ in range(SPLIT_ROUNDS + 1):
            sizes = shard.sizes(count)
            big = np.flatnonzero(sizes > max_size)
            if big.size == 0:
                break
            bar = kernels.progress_bar(progress, int(sizes[big].sum()),
                                      f"splitting {big.size} shards" + (f" (round {round_ + 1})" if round_ else ""),
                                      "doc")
            for group in _member_groups(big, sizes):
                # the positions of a group's documents, then the new shard of each (set once a
                # group): what is held here is of the shards split, never of every document
                order, bounds = shard.members(group, count)
                moved = np.empty(order.size, np.int32)

                def rows_of(s):
                    return order[bounds[s]:bounds[s + 1]]

                within, group_end = None, -1
                ready = {}
                if cluster_many is not None and gather is None and round_ < SPLIT_ROUNDS:
                    # the group's splits at once (each its own clustering, in the order below)
                    jobs = [(rows_of(s), min(math.ceil(int(sizes[s]) / target), int(sizes[s])),
                             f"splitting shard of {int(sizes[s])}: ") for s in group]
                    ready = dict(zip(group.tolist(), cluster_many(jobs)))
                    del jobs
                for g, s in enumerate(group):
                    rows = rows_of(s)
                    if gather is not None and round_ < SPLIT_ROUNDS and g > group_end:
                        group_end = _group_end(group, g, rows_of, gather[1])
                        within = None   # the group before goes before the next is read
                        within = gather[0](np.sort(np.concatenate(
                            [rows_of(t) for t in group[g:group_end + 1]])))
                    parts = math.ceil(rows.size / target)
                    if int(s) in ready:
                        sub = ready.pop(int(s))
                    elif round_ < SPLIT_ROUNDS:
                        sub = cluster(rows, min(parts, rows.size), label=f"splitting shard of {rows.size}: ",
                                      **({} if within is None else {"within": within}))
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
                order = moved = rows = sub = None
            if bar is not None:
                bar.close()
            count = shard.renumber()
        timings["split"] = time.perf_counter() - t

        t = time.perf_counter()
        counts["after_split"] = count
        count = shard.place_empty(count, max_size, target)
        counts["after_empty"] = count
        stats = ShardStats.collect(shard_sums(shard, count), shard, count, n_features)
        timings["sums"] = time.perf_counter() - t
        t = time.perf_counter()
        sim = Similarity(stats, score, background, workers=workers)
        if MERGE_BY == "size":
            _merge_by_size(shard, stats, target)
        else:
            merge_small(shard, stats, sim, below=0.9 * target, limit=MERGE_LIMIT * target)
        counts["after_merge"] = stats.count
        if n_shards is not None and MERGE_BY != "size":
            want = min(n_shards, n)
            if stats.count > want:
                reduce_to(shard, stats, sim, want, max_size, docs_of, totals, integer, remote=remote)
            for _ in range(want):   # each round adds a shard per split, and at least one
                if stats.count >= want:
                    break
                _split_in_two(shard, stats, sim, want - stats.count, cluster, docs_of,
                              gather, totals, integer, target, progress, remote)
        timings["merge"] = time.perf_counter() - t

        # number by decreasing size
        alive = np.flatnonzero(stats.alive)
        order = alive[np.argsort(-stats.sizes[alive], kind="stable")]
        remap = np.full(len(stats.tf), -1, np.int32)
        remap[order] = np.arange(order.size, dtype=np.int32)
        shard.relabel(remap)
        kept = None
        if gather_labels or isinstance(shard, Labels):
            assignment = shard.array()
        else:
            assignment, kept = None, shard
        del shard
        sizes = stats.sizes[order].astype(np.int64)
        del sim
        tf_sums, count_sums = stats.matrices(order)
        with_terms = stats.with_terms[order].astype(np.int64)
        del stats

        t = time.perf_counter()
        top = _top_terms(tf_sums, background, n_top_terms, feature_names, progress)
        timings["top_terms"] = time.perf_counter() - t
    timings["total"] = time.perf_counter() - t_start

    random_state = params["random_state"]
    counts["final"] = int(sizes.size)
    params = dict(params, random_state=random_state if isinstance(random_state, (int, np.integer, type(None)))
                  else repr(random_state), n_documents=n, n_features=n_features,
                  n_empty_documents=int(n - n_with_terms), shard_counts=counts)
    lengths = None
    if totals is not None:
        lengths = _length_quantiles(totals, assignment, sizes.size)
    return ShardResult(labels=assignment, sizes=sizes, n_shards=int(sizes.size), target_size=target,
                       max_size=int(max_size), top_terms=top, params=params, timings=timings,
                       partition_labels=kept,
                       stats=ShardStatistics(tf_sums=tf_sums, term_counts=count_sums, with_terms=with_terms,
                                             background=background, length_quantiles=lengths,
                                             query_term_weights=score.weights, feature_names=feature_names))
