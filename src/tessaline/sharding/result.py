"""What make_shards returns: the shards, their statistics and top terms, and the model made
from them."""

from __future__ import annotations

from dataclasses import dataclass, field, fields

import numpy as np

from ..engine.sums import _top_terms  # noqa: F401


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
    similarity_floor : ndarray of shape (n_shards,) or None
        Each shard's floor: the 5 % quantile of the similarity of (a sample of) its documents to
        it, which documents added later are held to (drift); -inf for a shard without terms;
        None when the labels stayed on a cluster.
    calibration : dict or None
        What the routing of queries is calibrated on: ``documents`` (a sample of the collection's
        documents with terms, as counts), ``shards`` (theirs) and ``queries`` (a few words drawn
        from each); None when the labels stayed on a cluster or the collection has no counts.
    """

    tf_sums: object
    term_counts: object
    with_terms: np.ndarray
    background: np.ndarray
    length_quantiles: object = None
    query_term_weights: object = None
    feature_names: object = None
    similarity_floor: object = None
    calibration: object = None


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
    block_passes : dict
        Of counts in row blocks on disk: the passes each stage of ``timings`` made over them
        (the blocks it read, over their number); empty for a collection in memory.
    quality : dict or None
        The shards' cohesion and separation (see ``sharding.quality.shard_quality``): per shard
        (up to 10,000 shards) ``cohesion`` and ``cohesion_spread`` (the mean and standard
        deviation of the similarity to the shard of a random sample of up to 32 of its
        documents), ``separation`` (the similarity of its centroid, taken as a document, to
        the nearest other shard's; higher: closer) and ``nearest_shard``; their quantiles over
        the shards (``*_quantiles`` at ``quantile_levels``). None stands for a value that does
        not exist (a shard without documents with terms; cohesion when the labels stayed on a
        cluster; separation above 2,000 shards, said in ``separation_skipped``).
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
    block_passes: dict = field(default_factory=dict)
    quality: object = None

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
        from ..model import from_result

        if vocabulary is None:
            vocabulary = None if self.stats is None else self.stats.feature_names
        return from_result(self, vocabulary=vocabulary, vectorizer=vectorizer, reader=reader)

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
