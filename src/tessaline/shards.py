"""make_shards: a collection cut into topical shards of bounded size."""

from __future__ import annotations

import math
import queue
import time
from dataclasses import dataclass, field, fields

import numpy as np
import scipy.sparse as sp
from sklearn.utils import check_random_state

from . import _balance, _blocks, _params
from .engine import backends, collection, kernels
from .engine.settings import Settings, warn_unconverged
from .engine.terms import draw
from ._rowblocks import RowBlocks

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
class ShardStatistics:
    """What a sharding knows of each shard beyond its size, in shard order.

    Attributes
    ----------
    tf_sums : scipy.sparse.csr_matrix of shape (n_shards, n_features)
        Sums of the shard's documents' term frequencies (each document's row divided by its
        sum); divided by ``with_terms`` it is the shard's centroid, the mean term distribution
        by which documents are assigned.
    term_counts : scipy.sparse.csr_matrix of shape (n_shards, n_features) or None
        Sums of the shard's documents' counts (or weights) as given; None when the collection
        was spread over a cluster.
    with_terms : ndarray of shape (n_shards,), int64
        Documents of the shard that have terms.
    background : ndarray of shape (n_features,)
        The collection's term distribution (the similarity's background model).
    length_quantiles : ndarray of shape (n_shards, 7) or None
        Quantiles 0, 0.1, 0.25, 0.5, 0.75, 0.9 and 1 of the lengths (summed counts) of the
        shard's documents; None as for ``term_counts``.
    query_term_weights : ndarray of shape (n_features,) or None
        The per-term weights of metric "qkld".
    feature_names : ndarray of str or None
        The ``feature_names`` given to make_shards.
    """

    tf_sums: object
    term_counts: object
    with_terms: np.ndarray
    background: np.ndarray
    length_quantiles: object = None
    query_term_weights: object = None
    feature_names: object = None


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
        Seconds per stage ("prepare", "cluster", "split", "sums" (the per-shard term sums),
        "merge", "top_terms", "total").
    partition_labels : tessaline.distributed.PartitionLabels or None
        Of a collection on a Dask cluster sharded with ``gather_labels=False``: the labels kept
        in its partitions (``labels`` is then None).
    """

    labels: np.ndarray
    sizes: np.ndarray
    n_shards: int
    target_size: float
    max_size: int
    top_terms: list
    params: dict = field(default_factory=dict)
    timings: dict = field(default_factory=dict)
    stats: ShardStatistics = field(default=None, repr=False)
    partition_labels: object = field(default=None, repr=False)

    def shortfall(self):
        """Why the number of shards differs from the ``n_shards`` asked for, as one sentence, or
        None when it does not (or ``target_size`` was given)."""
        c = self.params.get("shard_counts") or {}
        asked = c.get("asked")
        if asked is None or asked == self.n_shards:
            return None
        n = self.params.get("n_documents")
        if "final" in c and n is not None and asked > n:
            return f"made {self.n_shards} shards, not the {asked} asked for: there are only {n} documents"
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

    def model(self, *, vocabulary=None, vectorizer=None, reader=None):
        """The sharding as a :class:`~tessaline.ShardModel`, which assigns new documents and ranks
        shards for queries without the collection.

        Parameters
        ----------
        vocabulary : sequence of str, default=None
            The term of each column (default: the ``feature_names`` given to make_shards).
        vectorizer : dict, default=None
            How texts are counted into those columns: ``stop_words`` (a list of words or None),
            ``lowercase`` and ``token_pattern``, as for CountVectorizer; needed to assign texts.
        reader : dict, default=None
            Anything to record about how the collection was read.
        """
        from . import _model

        if vocabulary is None:
            vocabulary = None if self.stats is None else self.stats.feature_names
        return _model.from_result(self, vocabulary=vocabulary, vectorizer=vectorizer, reader=reader)

    def save(self, path, **kwargs):
        """Writes :meth:`model` (same arguments) into the folder ``path``: model.json, model.npz
        and vocabulary.txt, read back by :func:`tessaline.load_shards`. Returns the model."""
        model = self.model(**kwargs)
        model.save(path)
        return model

    def predict(self, X):
        """The shard of each of the documents ``X`` (counts over the same terms): the most
        similar shard centroid, as :meth:`ShardModel.assign` without the cap."""
        return self.model().assign(X)[0]

    def to_dict(self):
        """A JSON-able summary: everything but the labels."""
        d = {f.name: getattr(self, f.name) for f in fields(self)
             if f.name not in ("labels", "stats", "partition_labels")}
        d["params"], d["timings"] = dict(d["params"]), dict(d["timings"])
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
        return _balance.shard_matrices(coll.blocks, coll.starts, labels.array(), k, totals, coll.integer, workers)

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
        return _balance.Labels(labels, coll.empty)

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
        raise ValueError("make_shards takes init='bisect', 'k-means++' or 'random'; an array of centroids "
                         "belongs to KLDKMeans")
    settings = Settings(metric=metric, query_term_weights=query_term_weights,
                               mu_smoothing=mu_smoothing, l_smoothing=l_smoothing,
                               b_smoothing=b_smoothing, init=init, n_init=n_init, max_iter=max_iter,
                               tol=tol, sample_size=sample_size, random_state=random_state,
                               n_threads=n_threads, verbose=verbose).check()
    return settings, ratio


def cut(*, n, n_with_terms, n_features, first, background, score, cluster, threads, shard_sums, docs_of,
        n_shards, target_size, ratio, feature_names, n_top_terms, timings, t_start, params, gather=None,
        totals=None, integer=True, workers=1, progress=False, cluster_many=None, gather_labels=True,
        remote=None):
    """The shards of a prepared collection, whatever holds it: ``first(k)`` clusters the
    ``n_with_terms`` documents with terms into k and gives the shard of every document as
    ``_balance.Labels`` (or what has its methods: the shards of a collection spread over a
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
        stats = _balance.ShardStats.collect(shard_sums(shard, count), shard, count, n_features)
        timings["sums"] = time.perf_counter() - t
        t = time.perf_counter()
        sim = _balance.Similarity(stats, score, background, workers=workers)
        if MERGE_BY == "size":
            _merge_by_size(shard, stats, target)
        else:
            _balance.merge_small(shard, stats, sim, below=0.9 * target, limit=MERGE_LIMIT * target)
        counts["after_merge"] = stats.count
        if n_shards is not None and MERGE_BY != "size":
            want = min(n_shards, n)
            if stats.count > want:
                _balance.reduce_to(shard, stats, sim, want, max_size, docs_of, totals, integer, remote=remote)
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
        if gather_labels or isinstance(shard, _balance.Labels):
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


# The documents of the shards a split round takes at once, in groups of shards of about this
# many (at least one shard): their positions and new shards are what the round holds.
SPLIT_MEMBERS = 1 << 22


def _member_groups(big, sizes, limit=None):
    """``big`` (shards to split) in consecutive groups of about ``limit`` (default
    SPLIT_MEMBERS) documents, at least one shard each."""
    limit = SPLIT_MEMBERS if limit is None else limit
    groups, start, total = [], 0, 0
    for i, s in enumerate(big):
        if i > start and total + int(sizes[s]) > limit:
            groups.append(big[start:i])
            start, total = i, 0
        total += int(sizes[s])
    groups.append(big[start:])
    return groups


# Splits fitted over a cluster (too big for one worker) at once, each driven from a thread.
SPLITS_AT_ONCE = 8

# Stored entries of the shards to split that are read from disk at once.
SPLIT_GATHER_ENTRIES = 1 << 28


def _group_end(big, g, rows_of, lengths, limit=None):
    """The last of the shards ``big[g:]`` whose documents, with those before it, stay within
    ``limit`` (default SPLIT_GATHER_ENTRIES) entries (at least ``big[g]``)."""
    limit = SPLIT_GATHER_ENTRIES if limit is None else limit
    total, end = 0, g
    for h in range(g, len(big)):
        total += int(lengths[rows_of(big[h])].sum())
        if h > g and total > limit:
            break
        end = h
    return end


def _shard_sums(blocks, starts, assignment, k):
    """Per-shard sums of the documents' term frequencies, block after block in row order."""
    sums = np.zeros((k, blocks[0].shape[1]))
    counts = np.zeros(k, np.int64)
    for b, block in enumerate(blocks):
        part = np.ascontiguousarray(assignment[starts[b]:starts[b + 1]], dtype=np.int32)
        _blocks.add_block_sums(block, part, sums, counts)
    return sums


# Bytes of the dense per-shard sums made at once from blocks on disk.
SUMS_BYTES = 1 << 30


def _shard_rows_streamed(blocks, starts, assignment, k, totals=None, integer=True):
    """The per-shard sums of ``_balance.shard_matrices`` as dense rows, for blocks read from
    disk: the sums of a group of shards (SUMS_BYTES of them) in one pass over the blocks, by the running sums of ``_blocks`` (the same additions in
    the same order), so that the blocks are read once a group, not once a shard."""
    n_features = blocks[0].shape[1]
    per = max(1, SUMS_BYTES // ((8 if totals is None else 16) * max(n_features, 1)))
    for lo in range(0, k, per):
        hi = min(k, lo + per)
        sums = np.zeros((hi - lo, n_features))
        counts = np.zeros(hi - lo, np.int64)
        raw = None if totals is None else np.zeros((hi - lo, n_features))
        for b in range(len(blocks)):
            part = assignment[starts[b]:starts[b + 1]]
            mine = np.flatnonzero((part >= lo) & (part < hi))
            if mine.size == 0:
                continue
            block = blocks[b]
            sub = block if mine.size == block.shape[0] else kernels.kernel_csr(block[mine])
            del block   # only the reader's cache holds it, which lets it go for the next one
            labels = np.ascontiguousarray(part[mine] - lo, dtype=np.int32)
            _blocks.add_block_sums(sub, labels, sums, counts)
            if raw is not None:
                scale = np.repeat(totals[starts[b] + mine], np.diff(sub.indptr))
                scaled = sp.csr_matrix((sub.data * scale, sub.indices, sub.indptr), shape=sub.shape)
                _blocks.add_block_sums(scaled, labels, raw, np.zeros(hi - lo, np.int64))
                del scaled, scale
            del sub
        for r in range(hi - lo):
            yield sums[r], (None if raw is None else np.rint(raw[r]) if integer else raw[r])
        del sums, raw


def _top_terms(tf_sums, background, n_top, feature_names, progress=False):
    """Per shard, its terms by ``p_s log(p_s / p_b)``, from the rows of its term-frequency sums."""
    k = tf_sums.shape[0]
    if n_top == 0 or k == 0:
        return [[] for _ in range(k)]
    top = []
    log_bg = np.log(background)
    bar = kernels.progress_bar(progress, k, "top terms", "shard")
    for s in range(k):
        a, z = tf_sums.indptr[s], tf_sums.indptr[s + 1]
        nz, values = tf_sums.indices[a:z], tf_sums.data[a:z]
        if bar is not None:
            bar.update(1)
        total = values.sum()
        terms = []
        if total > 0:
            p = values / total
            score = p * (np.log(p) - log_bg[nz])
            pick = np.argsort(-score, kind="stable")[:n_top]   # equal scores: the lower column first
            for j in pick:
                t = nz[j]
                terms.append((str(feature_names[t]) if feature_names is not None else int(t),
                              float(score[j])))
        top.append(terms)
    if bar is not None:
        bar.close()
    return top


# Quantiles of the document lengths kept per shard.
LENGTH_QUANTILES = (0.0, 0.1, 0.25, 0.5, 0.75, 0.9, 1.0)


def _length_quantiles(totals, assignment, k):
    """Per shard, the quantiles LENGTH_QUANTILES of its documents' lengths (their summed counts
    or weights), linear interpolation as numpy.quantile does."""
    order = np.lexsort((totals, assignment))
    bounds = np.concatenate([[0], np.cumsum(np.bincount(assignment, minlength=k))])
    out = np.zeros((k, len(LENGTH_QUANTILES)))
    for s in range(k):
        values = totals[order[bounds[s]:bounds[s + 1]]]
        if values.size:
            out[s] = np.quantile(values, LENGTH_QUANTILES)
    return out


def _merge_by_size(shard, stats, target):
    """vorbeck.merge_shards until the count stops falling, the statistics joined alike."""
    from . import vorbeck

    if not isinstance(shard, _balance.Labels):
        raise ValueError("shards are merged by size on one machine only")
    shard = shard.array()
    count = len(stats.tf)
    assignment = shard.astype(np.int32)
    while True:
        merged, new_count = vorbeck.merge_shards(assignment, count, target)
        if new_count >= count:
            break
        assignment, count = np.ascontiguousarray(merged, dtype=np.int32), int(new_count)
    # every old shard went whole into one new one: the new number of its first document
    olds, first = np.unique(shard, return_index=True)
    into = {}
    for old, at in zip(olds, first):
        if old >= 0:
            into.setdefault(int(assignment[at]), []).append(int(old))
    for olds in into.values():
        for old in olds[1:]:
            stats.join(old, olds[0])
            shard[shard == old] = olds[0]


def _split_in_two(shard, stats, sim, need, cluster, docs_of, gather, totals, integer,
                  target, progress, remote=None):
    """Splits up to ``need`` of the largest shards above the target size in two halves each:
    its documents with terms are clustered in two, and all its documents ordered by how much
    more similar they are to the second cluster than to the first; the first half of that
    order stays, the rest is the new shard (a shard that clustering leaves whole is cut in
    document order). Halves of a shard above the target have at least half the target each. The
    documents are read from disk in groups (``gather``), as for the split rounds."""
    big = _balance.largest(stats, need)
    big = big[stats.sizes[big] > target]
    if big.size == 0:
        big = _balance.largest(stats, 1)
        if big.size == 0:
            return
    bar = kernels.progress_bar(progress, int(stats.sizes[big].sum()), f"splitting {big.size} shards in two",
                              "doc")
    for group in _member_groups(big, stats.sizes.copy()):
        _split_group_in_two(shard, stats, sim, group, cluster, docs_of, gather, totals, integer, bar, remote)
    if bar is not None:
        bar.close()


def _split_group_in_two(shard, stats, sim, group, cluster, docs_of, gather, totals, integer, bar, remote=None):
    """The halving of ``_split_in_two`` for a group of its shards, whose documents' positions
    are held meanwhile; with ``remote``, their documents stay where they are."""
    order, bounds = shard.members(group, len(stats.tf))

    def rows_of(s):
        return order[bounds[s]:bounds[s + 1]]

    within, group_end = None, -1
    for g, s in enumerate(group):
        rows = rows_of(s)
        if gather is not None and g > group_end:
            # the shards' statistics are held by now: half the split rounds' gathering at once
            group_end = _group_end(group, g, rows_of, gather[1], SPLIT_GATHER_ENTRIES // 2)
            within = None
            within = gather[0](np.sort(np.concatenate([rows_of(t) for t in group[g:group_end + 1]])))
        docs = None
        if remote is not None:
            terms = remote.has_terms(rows)
        else:
            docs = docs_of(rows) if within is None else within[0].rows(np.searchsorted(within[1], rows))
            terms = np.diff(docs.indptr) > 0   # the documents with terms

        def halves(part):
            """(tf rows, count rows) of the two halves."""
            if remote is not None:
                tf, _ = remote.label_sums(rows, part, 2)
                return [tf[0], tf[1]], [None, None]
            return _balance.sums_of(docs, None if totals is None else totals[rows], part, 2, stats.n_features,
                                    integer)

        part = (np.arange(rows.size) * 2) // rows.size
        if terms.sum() >= 2:
            sub = np.zeros(rows.size, np.int64)
            sub[terms] = cluster(rows[terms], 2, label=f"splitting shard of {rows.size} in two: ",
                                 **({} if within is None else {"within": within}))
            held = np.bincount(sub[terms], minlength=2)
            if (held > 0).all():
                tf, _ = halves(sub)
                centroids = sp.vstack([tf[p] / float(held[p]) for p in (0, 1)], format="csr")
                score, background = sim.score, sim.background
                if remote is not None:
                    margin = remote.margins(rows, centroids, score, background)
                else:
                    table = score.similarities(score.seeding_terms(docs, background), centroids, background)
                    margin = table[:, 1] - table[:, 0]
                part = np.zeros(rows.size, np.int64)
                part[np.argsort(-margin, kind="stable")[:rows.size // 2]] = 1
        tf, counts = halves(part)
        with_terms = [int(terms[part == p].sum()) for p in (0, 1)]
        stats.replace(s, tf[0], counts[0], with_terms[0], int((part == 0).sum()))
        new = stats.add_shard(tf[1], counts[1], with_terms[1], int((part == 1).sum()))
        shard.set(rows[part == 1], new)
        sim.changed(int(s))
        if bar is not None:
            bar.update(rows.size)
