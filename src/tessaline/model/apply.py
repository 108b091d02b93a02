"""A kept sharding applied: ShardModel assigns new documents to its shards (within their caps
when asked) and ranks its shards for queries, with the similarity the sharding used."""

from __future__ import annotations

import json
import os
from pathlib import Path

import numpy as np
import scipy.sparse as sp

from .. import __version__
from .._limits import limits
from .._matrix import checked_csr
from ..engine import collection, kernels
from ..engine.assign import ByTerm
from ..engine.settings import Score
from ..engine.terms import Terms
from .format import (
    FORMAT,
    FORMAT_VERSION,
    LENGTH_LEVELS,
    MODEL_FILES,
    _breaks_line,
    _csr_arrays,
    read_fields,
)
from .grow import Growth
from .route import RANK_METHODS

# Documents scored at once when a model is applied.
ASSIGN_BLOCK = 100_000
# Bytes of the dense centroids (over the terms a block of documents uses) made at once.
DENSE_BYTES = 1 << 28


class ShardModel:
    """A sharding that can be applied again without its collection.

    Made by :meth:`ShardResult.model` (or ``ShardResult.save``), read by
    :func:`tessaline.load_shards`. Every shard is represented by its centroid, the mean term
    distribution of its documents; a document goes to the shard whose centroid is most similar
    to it, by the similarity of the sharding (``metric`` and its parameters, against the
    collection's background model).

    Attributes
    ----------
    centroids : scipy.sparse.csr_matrix of shape (n_shards, n_features)
        Each row a shard's term distribution (summing to 1; a zero row for a shard whose
        documents have no terms).
    background : ndarray of shape (n_features,)
    metric : dict
        ``name`` ("kld" or "qkld"), ``mu_smoothing``, ``l_smoothing``, ``b_smoothing``.
    query_term_weights : ndarray of shape (n_features,) or None
        The per-term weights of "qkld".
    sizes : ndarray of shape (n_shards,), int64
        Documents per shard.
    max_size : int
        The cap of every shard.
    target_size : float
    vocabulary : list of str or None
        The term of each column; None when the collection was a matrix without term names.
    vectorizer : dict or None
        How text was counted (``stop_words`` as the list used, ``lowercase``,
        ``token_pattern``; ``min_df``, ``max_df`` and ``max_features`` as recorded); None when
        the collection was not text.
    reader : dict
        The input format and the options that read it.
    term_counts : scipy.sparse.csr_matrix or None
        Per shard, the summed counts (or weights) of its documents.
    with_terms : ndarray of shape (n_shards,), int64
        Documents of each shard that have terms.
    length_quantiles : ndarray of shape (n_shards, 7) or None
        Quantiles 0, 0.1, 0.25, 0.5, 0.75, 0.9, 1 of the shard's document lengths.
    top_terms : list of list of (term, float)
    version : str
        The tessaline version that made the model.
    similarity_floor : ndarray of shape (n_shards,) or None
        Each shard's floor: the 5 % quantile of its own documents' similarity to it when it was
        cut (or last split by a rebalance); None for a model without one.
    added_since, added_below : ndarray of shape (n_shards,), int64
        Documents with terms added to each shard since then, and those of them whose similarity
        to it was below its floor: ``added_below / added_since`` is the shard's drift.
    calibration : dict or None
        What ``rank(..., recall=)`` is calibrated on: ``documents`` (a sample of the collection's
        documents at the cut, as counts), ``shards`` (the shard of each) and ``queries`` (a
        pseudo-query of a few words drawn from each); None for a model without one (cut on a
        cluster, from weights without counts, or by an earlier tessaline).
    updates : list of dict
        The model's history since the cut, one entry per :meth:`update`: ``date`` (UTC, ISO
        8601), ``documents_added``, ``per_shard_added`` (documents added to each shard) and the
        ``tessaline_version`` that added them.
    """

    #: the ways ``rank`` scores shards (``method=``), the default first
    RANK_METHODS = RANK_METHODS

    def __init__(self, *, centroids, background, metric, query_term_weights, sizes, max_size,
                 target_size, vocabulary=None, vectorizer=None, reader=None, term_counts=None,
                 with_terms=None, length_quantiles=None, top_terms=None, n_documents=None,
                 version=__version__, params=None, updates=None, similarity_floor=None, added_since=None,
                 added_below=None, calibration=None, route=None, n_features=None):
        # a matrix, or a callable that reads it when first asked for (with n_features given)
        self._centroids = centroids
        self._n_features = int(centroids.shape[1]) if not callable(centroids) else int(n_features)
        self.background = background
        self.metric = dict(metric)
        self.query_term_weights = query_term_weights
        self.sizes = np.asarray(sizes, np.int64)
        if not callable(centroids) and self.sizes.shape != (centroids.shape[0],):
            raise ValueError(f"sizes has {self.sizes.size} entries for {centroids.shape[0]} centroids")
        self.max_size = int(max_size)
        self.target_size = float(target_size)
        self.vocabulary = None if vocabulary is None else list(vocabulary)
        self.vectorizer = vectorizer
        self.reader = dict(reader or {})
        self._term_counts = term_counts
        self.with_terms = with_terms
        self.length_quantiles = length_quantiles
        self.top_terms = top_terms or [[] for _ in range(self.n_shards)]
        self.n_documents = int(self.sizes.sum()) if n_documents is None else int(n_documents)
        self.version = version
        self.params = dict(params or {})
        self.updates = [dict(u) for u in updates or ()]
        k = self.n_shards
        self.similarity_floor = None if similarity_floor is None else np.asarray(similarity_floor, np.float64)
        self.added_since = np.zeros(k, np.int64) if added_since is None else np.asarray(added_since, np.int64)
        self.added_below = np.zeros(k, np.int64) if added_below is None else np.asarray(added_below, np.int64)
        self.calibration = None if calibration is None else dict(calibration)
        self._changed()
        # the likelihood's table as saved with the model (a callable that maps it from the file),
        # until the model changes
        self._route = route

    def _changed(self):
        """Forgets what was derived from the model's arrays, which have changed."""
        self._score = None
        self._dense = None
        self._by_term = None
        self._likelihood = None
        self._recall_table = None
        self._counter = None
        self._route = None

    @property
    def term_counts(self):
        """Per shard, the summed counts of its documents (read from the model's file when first
        asked for: assigning and ranking do not need them)."""
        if callable(self._term_counts):
            self._term_counts = self._term_counts()
        return self._term_counts

    @property
    def centroids(self):
        """Each shard's term distribution (read from the model's file when first asked for:
        ranking by likelihood does not need them)."""
        if callable(self._centroids):
            self._centroids = self._centroids()
        return self._centroids

    @centroids.setter
    def centroids(self, value):
        self._centroids = value
        self._n_features = int(value.shape[1])

    @property
    def n_shards(self) -> int:
        return int(self.sizes.size)

    @property
    def n_features(self) -> int:
        return self._n_features

    def __repr__(self):
        return (f"ShardModel({self.n_shards} shards x {self.n_features} terms, metric "
                f"{self.metric['name']}, made by tessaline {self.version})")

    # ----------------------------------------------------------------- applying it

    def score(self):
        if self._score is None:
            weights = self.query_term_weights if self.metric["name"] == "qkld" else None
            self._score = Score(float(self.metric["mu_smoothing"]), float(self.metric["l_smoothing"]),
                                       weights, float(self.metric.get("b_smoothing", 0.0)))
        return self._score

    def dense(self):
        """The centroids as dense blocks over all terms, made once, when they are small enough
        (``Limits.keep_dense_bytes``); else None, and each block of documents is scored on its own terms."""
        if self._dense is None:
            fits = 8 * self.n_shards * self.n_features <= limits().keep_dense_bytes
            self._dense = list(_centroid_blocks(self.centroids, None, self.n_features)) if fits else False
        return self._dense or None

    def by_term(self):
        """The centroids taken term by term (``engine.assign.ByTerm``), made once, when they are
        not kept dense: every block of documents is then assigned against all shards at once."""
        if self.dense() is not None:
            return None
        if self._by_term is None:
            self._by_term = ByTerm(self.centroids)
        return self._by_term

    def counts(self, X, name="X"):
        """Term counts of ``X`` over the model's terms: a matrix with ``n_features`` columns, or
        a sequence of texts counted as the collection was (this needs a model of text)."""
        if isinstance(X, str):
            raise TypeError(f"{name} must be a sequence of texts or a matrix, not one str; wrap it in a list")
        if _is_texts(X):
            return self.count_texts(list(X))
        m = checked_csr(X, f"the documents passed to {name}")
        if m.shape[1] != self.n_features:
            raise ValueError(f"{name} has {m.shape[1]} features but the model has {self.n_features} terms")
        return m

    def _vectorizer_settings(self):
        from ..readers.text import TOKEN_PATTERN

        return self.vectorizer or {"stop_words": None, "lowercase": True, "token_pattern": TOKEN_PATTERN}

    def count_texts(self, texts, extra=()):
        """Counts of texts over the vocabulary (and the terms ``extra`` after it), with the
        collection's vectoriser settings; for a matrix with a vocabulary file, scikit-learn's
        token pattern, lower-cased, no stop words (a word outside the vocabulary is not counted
        anyway)."""
        if self.vocabulary is None:
            raise ValueError("this model was made from a matrix without term names: give term counts "
                             f"over its {self.n_features} columns")
        from sklearn.feature_extraction.text import CountVectorizer

        v = self._vectorizer_settings()
        bad = next((i for i, t in enumerate(texts) if not isinstance(t, str)), None)
        if bad is not None:
            raise TypeError(f"text {bad} is a {type(texts[bad]).__name__}, not a str")
        if not texts:
            return sp.csr_matrix((0, self.n_features + len(extra)), dtype=np.int64)
        vectorizer = self._counter if not extra else None
        if vectorizer is None:
            # (not on every call: a copy of a large vocabulary costs more than a query)
            terms = self.vocabulary + list(extra)
            vectorizer = CountVectorizer(vocabulary={t: i for i, t in enumerate(terms)},
                                         stop_words=v["stop_words"], lowercase=bool(v["lowercase"]),
                                         token_pattern=v["token_pattern"], dtype=np.int64)
            if not extra:   # kept for the next texts: a query at a time must not rebuild it
                self._counter = vectorizer
        return checked_csr(vectorizer.transform(texts), "the counted texts")

    def assign(self, X, *, respect_cap=False, sizes=None, return_best=False, block_size=None):
        """The shard of each document.

        A document without any of the model's terms (similarity 0 to every shard) has no most
        similar shard: it goes to the smallest shard at its turn (the smallest below its cap,
        with ``respect_cap``), the lower number among equals, with similarity 0, and ``best``
        is that shard too. Nothing warns about it: count the rows without terms to know how
        many there were.

        Parameters
        ----------
        X : sparse matrix or array-like of shape (n_documents, n_features), or sequence of str
            Term counts over the model's terms, or texts (for a model made from text: counted
            with its vocabulary and vectoriser settings).
        respect_cap : bool, default=False
            Put a document into the most similar shard that is below its cap (``max_size``),
            counting the documents assigned before it, in order; a document for which every
            shard is full goes to the most similar shard. So no shard passes its cap while any
            shard has room, whatever the block size. Without it, every document goes to the most similar shard.
        sizes : array-like of shape (n_shards,), default=None
            The shards' sizes to start from with ``respect_cap`` (default: the model's sizes);
            updated in place when it is an int64 ndarray.
        return_best : bool, default=False
            Also return each document's most similar shard (which ``respect_cap`` may not have
            given it).
        block_size : int, default=None
            Documents scored at once (default ``ASSIGN_BLOCK``); the labels do not depend on it.

        Returns
        -------
        labels : ndarray of shape (n_documents,), int32
        similarities : ndarray of shape (n_documents,)
            Each document's similarity to its shard (0 for a document without the model's
            terms).
        best : ndarray of shape (n_documents,), int32
            With ``return_best``.
        """
        block = ASSIGN_BLOCK if block_size is None else block_size
        if isinstance(block, bool) or not isinstance(block, (int, np.integer)) or block < 1:
            raise ValueError(f"block_size must be a positive int, got {block_size!r}")
        m = self.counts(X)
        labels = np.empty(m.shape[0], np.int32)
        best = np.empty(m.shape[0], np.int32)
        sims = np.empty(m.shape[0])
        now = self.sizes.copy() if sizes is None else sizes
        if not isinstance(now, np.ndarray) or now.dtype != np.int64 or now.shape != (self.n_shards,):
            now = np.array(now, np.int64).reshape(self.n_shards)
        for lo in range(0, m.shape[0], int(block)):
            hi = min(lo + int(block), m.shape[0])
            labels[lo:hi], sims[lo:hi], best[lo:hi] = self._assign_block(m[lo:hi], respect_cap, now)
        return (labels, sims, best) if return_best else (labels, sims)

    def _assign_block(self, counts, respect_cap, sizes):
        docs = _tf(counts)
        labels, sims = assign_to_centroids(docs, self.centroids, self.background, self.score(), self.dense(),
                                           self.by_term())
        best = labels.copy()
        empty = np.diff(docs.indptr) == 0
        if not respect_cap:
            return _most_similar(labels, sims, best, empty, sizes)
        cap = self.max_size
        # a shard full now stays full: the others are all a document can be moved to
        open_ = np.flatnonzero(sizes < cap)
        if open_.size == 0:   # no room anywhere: as without the cap
            return _most_similar(labels, sims, best, empty, sizes)
        risky = _may_find_no_room(labels, empty, sizes, cap)
        at = np.full(docs.shape[0], -1, np.int64)
        at[risky] = np.arange(risky.size)
        # the rows of the similarity table made last: those of risky[first:first + len(table)]
        table, first, shards = None, 0, None
        rows = max(1, limits().table_bytes // (8 * open_.size))
        for i, j in enumerate(at.tolist()):
            if j < 0:   # its most similar shard has room at its turn, whatever comes before
                sizes[labels[i]] += 1
                continue
            if empty[i] or sizes[labels[i]] >= cap:
                has_room = sizes[open_] < cap
                if not has_room.any():   # no room left anywhere: the rest as without the cap
                    _most_similar(labels[i:], sims[i:], best[i:], empty[i:], sizes)
                    break
            if empty[i]:
                pool = open_[has_room]
                s = int(pool[np.argmin(sizes[pool])])
                labels[i], sims[i] = s, 0.0
                best[i] = s
            elif sizes[labels[i]] >= cap:
                if table is None or not first <= j < first + table.shape[0]:
                    if shards is None:
                        shards = self.centroids[open_]
                    table, first = similarity_table(docs[risky[j:j + rows]], shards, self.background,
                                                    self.score()), j
                row = table[j - first]
                columns = np.flatnonzero(has_room)
                c = int(columns[np.argmax(row[columns])])
                labels[i], sims[i] = int(open_[c]), row[c]
            sizes[labels[i]] += 1
        return labels, sims, best

    def update(self, X, *, respect_cap=False, block_size=None, min_df=None):
        """Assign new documents and grow the model by them, in place.

        The documents are assigned as by :meth:`assign` (``respect_cap`` starting from the
        model's sizes, which already count every document added before); then the model holds
        the grown collection: the sizes, the documents with terms, the per-shard term counts and
        ``n_documents`` add the new documents' exactly, and the centroids and the background are
        made again from the summed term frequencies and counts, so that the model is the one
        made from scratch from the assignment of every document so far, up to rounding. The
        length quantiles are estimated from the kept ones and the new lengths. An entry is added
        to ``updates``. Save the model to keep it (``save``).

        Parameters
        ----------
        X : sparse matrix or array-like of shape (n_documents, n_features), or sequence of str
            As for :meth:`assign`.
        respect_cap, block_size
            As for :meth:`assign`.
        min_df : int, default=None
            With texts: terms outside the vocabulary that at least ``min_df`` of the new texts
            hold (by the vectoriser's token rules) are added to it, after its terms (in
            alphabetical order), so that the old columns keep their numbers. The documents are
            assigned on the old terms; their sums, counts and lengths then count the new terms
            too. None adds no terms.

        Returns
        -------
        labels : ndarray of shape (n_documents,), int32
        similarities : ndarray of shape (n_documents,)
        """
        new_terms = []
        if min_df is not None:
            if isinstance(min_df, bool) or not isinstance(min_df, (int, np.integer)) or min_df < 1:
                raise ValueError(f"min_df must be a positive int, got {min_df!r}")
            if not _is_texts(X) or isinstance(X, str):
                raise ValueError("min_df adds the new terms of texts: give the documents as texts")
            new_terms = self.new_terms(list(X), int(min_df))
        counts = self.counts(X) if not new_terms else self.count_texts(list(X), extra=new_terms)
        growth = Growth(self, extra_terms=len(new_terms))
        labels, sims, best = self.assign(counts[:, :self.n_features], respect_cap=respect_cap,
                                         block_size=block_size, return_best=True)
        growth.add(counts, labels, sims, best)
        self.add_terms(new_terms)
        growth.apply(self)
        return labels, sims

    def new_terms(self, texts, min_df):
        """The terms outside the vocabulary that at least ``min_df`` of ``texts`` hold, by the
        vectoriser's token rules, in alphabetical order."""
        if self.vocabulary is None:
            raise ValueError("this model was made from a matrix without term names: it learns no terms")
        from sklearn.feature_extraction.text import CountVectorizer

        v = self._vectorizer_settings()
        try:
            found = CountVectorizer(stop_words=v["stop_words"], lowercase=bool(v["lowercase"]),
                                    token_pattern=v["token_pattern"], min_df=min_df).fit(texts).vocabulary_
        except ValueError:   # no term holds in min_df texts, or the texts hold none
            return []
        known = set(self.vocabulary)
        return sorted(t for t in found if t not in known)

    def add_terms(self, terms):
        """Adds ``terms`` (not in the vocabulary) after the model's terms: the centroids and the
        term counts get columns of zeros, the background gives them the floor of a term that
        does not occur (until the model is grown by documents that hold them), and the "qkld"
        weights give them weight 0 (a term no query of the log used)."""
        terms = list(terms)
        if not terms:
            return
        if self.vocabulary is None:
            raise ValueError("this model was made from a matrix without term names: it learns no terms")
        known = set(self.vocabulary)
        clash = next((t for t in terms if t in known), None)
        if clash is not None or len(set(terms)) != len(terms):
            raise ValueError(f"the term {clash!r} is in the vocabulary already" if clash is not None
                             else "the new terms repeat a term")
        width = self.n_features + len(terms)
        c = self.centroids
        self.centroids = kernels.kernel_csr(sp.csr_matrix((c.data, c.indices, c.indptr), shape=(c.shape[0], width)))
        tc = self.term_counts
        if tc is not None:
            self._term_counts = sp.csr_matrix((tc.data, tc.indices, tc.indptr), shape=(tc.shape[0], width))
        mass = self.background * max(self.n_documents, 1)
        self.background = collection.background_model(np.concatenate([mass, np.zeros(len(terms))]))
        if self.query_term_weights is not None:
            self.query_term_weights = np.concatenate([self.query_term_weights, np.zeros(len(terms))])
        self.vocabulary = self.vocabulary + terms
        if self.calibration is not None:
            for key in ("documents", "queries"):
                m = self.calibration[key]
                self.calibration[key] = sp.csr_matrix((m.data, m.indices, m.indptr), shape=(m.shape[0], width))
        self._changed()

    def rank(self, queries, top=10, *, method=None, recall=None):
        """The shards that best match each query, best first.

        Parameters
        ----------
        queries : sequence of str, or sparse matrix of shape (n_queries, n_features)
        top : int, default=10
            Shards per query (at most ``n_shards``); with ``recall``, the most per query
            (default then: all).
        method : {"likelihood", "similarity"}, default="likelihood"
            "likelihood": the probability that the shard's documents, taken as one text
            smoothed towards the collection's, produce the query (needs ``term_counts``);
            "similarity": the sharding's own similarity, the query taken as a short document
            against the shard's centroid. See ``tessaline.model.route``.
        recall : float in (0, 1], default=None
            Only the shortest prefix of each ranking expected to hold a share ``recall`` of
            what the query is after, as learnt on the model's pseudo-queries (``calibration``,
            see :meth:`recall_table`); method "likelihood" only. The places after a query's
            prefix hold shard -1 and score NaN.

        Returns
        -------
        shards : ndarray of shape (n_queries, top), int32
            Best first; among equal scores the lower shard number first.
        scores : ndarray of shape (n_queries, top)
            Their scores (log likelihoods for "likelihood"). A query with none of the model's
            terms scores alike everywhere and ranks the shards by number.
        """
        from .route import check_method

        method = check_method(method)
        if recall is not None:
            if isinstance(recall, bool) or not isinstance(recall, (int, float, np.floating, np.integer)) \
                    or not 0.0 < float(recall) <= 1.0:
                raise ValueError(f"recall must be a number in (0, 1], got {recall!r}")
            if method != "likelihood":
                raise ValueError("recall is calibrated for method 'likelihood' only")
            if top == 10:
                top = self.n_shards
        if isinstance(top, bool) or not isinstance(top, (int, np.integer)) or top < 1:
            raise ValueError(f"top must be a positive int, got {top!r}")
        top = min(int(top), self.n_shards)
        m = self.counts(queries, "queries")
        cal_table = None if recall is None else self.recall_table()
        shards = np.empty((m.shape[0], top), np.int32)
        scores = np.empty((m.shape[0], top))
        for lo in range(0, m.shape[0], ASSIGN_BLOCK):
            hi = min(lo + ASSIGN_BLOCK, m.shape[0])
            table = self._scores(m[lo:hi], method)
            order = _best_first(table, top)
            shards[lo:hi] = order
            scores[lo:hi] = np.take_along_axis(table, order, axis=1)
            if recall is not None:
                # the shares are over every shard, not only the top ones
                full = np.take_along_axis(table, _best_first(table, self.n_shards), axis=1)
                n = cal_table.prefix_lengths(full, float(recall))
                beyond = np.arange(top)[None, :] >= n[:, None]
                shards[lo:hi][beyond] = -1
                scores[lo:hi][beyond] = np.nan
        return shards, scores

    def _scores(self, counts, method):
        """Every shard's score for each query of ``counts``: a dense (n_queries, n_shards) table."""
        if method == "similarity":
            return similarity_table(_tf(counts), self.centroids, self.background, self.score(), self.dense())
        return self.likelihood().scores(counts)

    def likelihood(self):
        """The query-likelihood scorer of the shards (made once; see ``tessaline.model.route``)."""
        if self._likelihood is None:
            from .route import Likelihood

            if self._route is not None:   # saved with the model: mapped, not made again
                self._likelihood = Likelihood.from_table(*self._route())
                return self._likelihood
            if self.term_counts is None:
                raise ValueError("this model keeps no per-shard term counts (cut on a cluster or from "
                                 "weights): rank it with method='similarity'")
            self._likelihood = Likelihood(self.term_counts, int(np.sum(self.with_terms)))
        return self._likelihood

    def recall_table(self):
        """How ``recall`` reads the likelihood scores, learnt on the model's pseudo-queries (see
        ``tessaline.model.route.RecallTable``): made when first needed."""
        if self._recall_table is None:
            from .route import RecallTable, fit_temperature, left_out_scores

            cal = self.calibration
            if cal is None or cal["queries"].nnz == 0:
                raise ValueError("this model has no calibration (cut on a cluster, from weights, or by an "
                                 "earlier tessaline): recall cannot be used; give top instead")
            scores = left_out_scores(self.likelihood(), self.term_counts, cal["queries"], cal["documents"],
                                     cal["shards"])
            shards = np.asarray(cal["shards"], np.int64)
            asked = np.diff(cal["queries"].indptr) > 0
            scores, shards = scores[asked], shards[asked]
            self._recall_table = RecallTable(scores, shards, fit_temperature(scores, shards))
        return self._recall_table

    def temperature(self):
        """The temperature at which the likelihood scores' softmax best fits the model's
        pseudo-queries (their own shard most likely)."""
        return self.recall_table().temperature

    # ----------------------------------------------------------------- files

    def save(self, path):
        """Writes the model into the folder ``path`` (made if missing): model.json, model.npz and,
        with a vocabulary, vocabulary.txt, with a manifest that lists them. The folder is locked
        while it is written, and the files replace an earlier model's in one step (see
        ``tessaline shard``'s output folder); other files in the folder stay."""
        from .._manifest import IncompleteOutput, read_manifest
        from .._output import OutputFolder

        out = OutputFolder(path, force=True, outputs=MODEL_FILES, option="path", keep_others=True)
        out.check()
        out.claim()
        try:
            # back into the folder it was read from: only if nobody changed the model there since
            # (an update by `tessaline assign --update` would be lost under this older one)
            origin = getattr(self, "_origin", None)
            if origin is not None and os.path.realpath(path) == origin[0]:
                try:
                    now = read_manifest(path)
                except IncompleteOutput:
                    now = None
                if now is not None and now.get("run") != origin[1]:
                    raise ValueError(f"{path}: the model there was changed by another run since this one was "
                                     f"loaded from it: load it again (or save this one elsewhere)")
            # a folder that keeps where every document is (assignment.tsv, and a file per change
            # of the model since) would no longer know it for changes made here
            from .history import log_files

            logged = [e for e, _, _ in log_files(path)]
            if logged and len(self.updates) > max(logged):
                raise ValueError(f"{path} keeps the assignment of every document (assignment.tsv and a file per "
                                 f"update), which the model's updates {max(logged) + 1}..{len(self.updates)} made "
                                 f"here do not have: grow it there with `tessaline assign --update`, or save it "
                                 f"elsewhere")
            for name, write in self.files().items():
                with out.open(name, "wb") as f:
                    write(f)
            out.commit()
        except BaseException:
            out.abort()
            raise
        self._origin = (os.path.realpath(path), out.identity["run"])
        return Path(path)

    def files(self):
        """The model's files, as writers of an open binary file by name."""
        out = {"model.json": lambda f: f.write((json.dumps(self.description(), indent=2) + "\n").encode()),
               # not compressed: written and read at the speed of the disk, and by any zip reader
               "model.npz": lambda f: np.savez(f, **self.arrays())}
        if self.vocabulary is not None:
            bad = next((t for t in self.vocabulary if _breaks_line(t)), None)
            if bad is not None:
                raise ValueError(f"the term {bad!r} holds a line break; the vocabulary file holds one "
                                 "term a line")
            out["vocabulary.txt"] = lambda f: f.write("".join(t + "\n" for t in self.vocabulary).encode("utf-8", "surrogatepass"))
        return out

    def arrays(self):
        a = {"background": self.background, "sizes": self.sizes,
             "with_terms": np.asarray(self.with_terms, np.int64)}
        a.update(_csr_arrays("centroids", self.centroids))
        if self.term_counts is not None:
            a.update(_csr_arrays("term_counts", self.term_counts))
        if self.length_quantiles is not None:
            a["length_quantiles"] = np.asarray(self.length_quantiles, np.float64)
        if self.query_term_weights is not None:
            a["query_term_weights"] = np.asarray(self.query_term_weights, np.float64)
        if self.similarity_floor is not None:
            a["similarity_floor"] = self.similarity_floor
        a["added_since"], a["added_below"] = self.added_since, self.added_below
        if self.term_counts is not None:   # the queries' table, laid out by term
            a.update(self.likelihood().table())
        if self.calibration is not None:
            a.update(_csr_arrays("calibration_documents", self.calibration["documents"]))
            a.update(_csr_arrays("calibration_queries", self.calibration["queries"]))
            a["calibration_shards"] = np.asarray(self.calibration["shards"], np.int64)
        return a

    def description(self):
        return {
            "format": FORMAT, "format_version": FORMAT_VERSION, "tessaline_version": self.version,
            "n_shards": self.n_shards, "n_features": self.n_features, "n_documents": self.n_documents,
            "target_size": self.target_size, "max_size": self.max_size,
            "metric": self.metric, "vectorizer": self.vectorizer, "reader": self.reader,
            "has_vocabulary": self.vocabulary is not None,
            "length_quantile_levels": list(LENGTH_LEVELS) if self.length_quantiles is not None else None,
            "sizes": [int(s) for s in self.sizes],
            "top_terms": [[[t, float(v)] for t, v in terms] for terms in self.top_terms],
            "params": self.params,
            "updates": self.updates,
            "n_calibration": None if self.calibration is None else int(self.calibration["documents"].shape[0]),
        }


def _most_similar(labels, sims, best, empty, sizes):
    """The most similar shard for every document; one without terms goes to the smallest shard
    when its turn comes, in order. ``sizes`` counts them in."""
    if not empty.any():
        np.add.at(sizes, labels, 1)
        return labels, sims, best
    for i in range(labels.size):
        if empty[i]:
            labels[i], sims[i] = int(np.argmin(sizes)), 0.0
            best[i] = labels[i]
        sizes[labels[i]] += 1
    return labels, sims, best


def _may_find_no_room(labels, empty, sizes, cap):
    """The documents of a block that may find their most similar shard full at their turn, in
    order: those without terms, and every document of a shard ``b`` unless ``sizes[b] + coming[b]
    + |R| <= cap`` (``coming[b]`` the block's documents whose most similar shard is ``b``, ``R``
    this set): the documents of R may all be moved into ``b`` before one of its own. R is grown
    to its fixed point, so that a document outside it always finds room in its shard."""
    coming = np.bincount(labels, minlength=sizes.size)
    room = cap - sizes - coming
    risky = empty | (room[labels] < 0)
    # shards by their room, least first: each joins while its room is below the documents that
    # may move, which grow by its own documents; the first that does not join stops it
    safe = np.bincount(labels[~risky], minlength=sizes.size)
    order = np.flatnonzero(safe)
    order = order[np.argsort(room[order], kind="stable")]
    reach = int(np.count_nonzero(risky)) + np.concatenate(([0], np.cumsum(safe[order])[:-1]))
    joins = room[order] < reach
    n_join = order.size if joins.all() else int(np.argmin(joins))
    if n_join:
        risky |= np.isin(labels, order[:n_join])
    return np.flatnonzero(risky)


def _is_texts(X):
    if sp.issparse(X) or isinstance(X, np.ndarray):
        return False
    try:
        first = next(iter(X))
    except (TypeError, StopIteration):
        return isinstance(X, (list, tuple))
    return isinstance(first, str)


def _tf(counts):
    """Rows of counts or weights (checked) as term frequencies, as the collection's were made."""
    return collection.prepare(counts, require_terms=False, name="the documents").whole() \
        if counts.shape[0] else collection._empty_tf(counts.shape[1])


def _narrow(docs, background, score, dense):
    """The documents, background and score on the columns the documents use (the same
    similarities: a term no document holds adds nothing), with the dense centroid blocks on
    them; all columns when ``dense`` (blocks over all terms) is given."""
    if dense is not None:
        return dense, docs, background, score
    used = np.flatnonzero(np.bincount(docs.indices, minlength=docs.shape[1]))
    terms = Terms(used)
    narrowed, bg, sc = terms.narrow(docs, background, score)
    return (lambda centroids: _centroid_blocks(centroids, used, used.size)), narrowed, bg, sc


def _centroid_blocks(centroids, columns, k_width):
    """Dense blocks of the centroids on ``columns``: (first shard, array), DENSE_BYTES at most."""
    cols = centroids[:, columns] if columns is not None else centroids
    per = max(1, DENSE_BYTES // (8 * max(k_width, 1)))
    for lo in range(0, centroids.shape[0], per):
        yield lo, np.ascontiguousarray(cols[lo:lo + per].toarray())


def _blocks_of(blocks, centroids):
    return blocks if isinstance(blocks, list) else blocks(centroids)


def assign_to_centroids(docs, centroids, background, score, dense=None, by_term=None):
    """Best shard and similarity of every row of term frequencies against sparse centroids, by
    the assignment kernel (a document keeps the first best shard); ``dense``: the centroids'
    dense blocks over all terms, when kept; else ``by_term``, the centroids taken term by term
    (the same values), when made."""
    if dense is None and by_term is not None and docs.shape[0]:
        return by_term.assign(docs, background, score, lambda: _centroid_blocks(centroids, None, docs.shape[1]))
    blocks, narrowed, bg, sc = _narrow(docs, background, score, dense)
    if narrowed.shape[1] == 0 or docs.shape[0] == 0:
        return np.zeros(docs.shape[0], np.int32), np.zeros(docs.shape[0])
    return kernels.assign_blocks(narrowed, _blocks_of(blocks, centroids), bg, sc.metric())


def similarity_table(docs, centroids, background, score, dense=None):
    """Every row's similarity to every shard, (rows, shards): the kernel's totals, one shard's
    column at a time."""
    blocks, narrowed, bg, sc = _narrow(docs, background, score, dense)
    metric = sc.metric()
    table = np.zeros((docs.shape[0], centroids.shape[0]))
    if narrowed.shape[1] == 0 or docs.shape[0] == 0:
        return table
    for lo, block in _blocks_of(blocks, centroids):
        for c in range(block.shape[0]):
            _, table[:, lo + c] = kernels.assign(narrowed, block[c:c + 1], bg, metric)
    return table


def from_result(result, *, vocabulary=None, vectorizer=None, reader=None, consume=False):
    """The model of a ShardResult (see ``ShardResult.model``). With ``consume``, the result's
    term-frequency sums become the centroids in place (and the result holds them no longer):
    for a caller that has no use for them after, so that they are not held twice."""
    st = result.stats
    if st is None:
        raise ValueError("this ShardResult holds no per-shard statistics (it was not made by make_shards)")
    with_terms = np.asarray(st.with_terms, np.int64)
    sums = sp.csr_matrix(st.tf_sums)
    sums.sort_indices()
    # the sums' own index arrays, with each row's values divided by its documents with terms
    data = sums.data if consume else np.empty(sums.nnz, np.float64)
    if consume:
        st.tf_sums = None
    for s in range(sums.shape[0]):
        a, z = sums.indptr[s], sums.indptr[s + 1]
        np.divide(sums.data[a:z], float(max(with_terms[s], 1)), out=data[a:z])
    centroids = sp.csr_matrix((data, sums.indices, sums.indptr), shape=sums.shape)
    p = result.params
    return ShardModel(centroids=kernels.kernel_csr(centroids), background=st.background,
                      metric={"name": p.get("metric", "kld"), "mu_smoothing": float(p["mu_smoothing"]),
                              "l_smoothing": float(p["l_smoothing"]), "b_smoothing": float(p.get("b_smoothing", 0.0))},
                      query_term_weights=st.query_term_weights, sizes=result.sizes, max_size=result.max_size,
                      target_size=result.target_size, vocabulary=vocabulary, vectorizer=vectorizer, reader=reader,
                      term_counts=st.term_counts, with_terms=with_terms, length_quantiles=st.length_quantiles,
                      top_terms=result.top_terms, n_documents=p.get("n_documents"),
                      similarity_floor=st.similarity_floor, calibration=st.calibration,
                      params={k: v for k, v in p.items() if _jsonable(v)})


def _best_first(table, top):
    """The ``top`` best columns of each row, best first, the lower column first among equals."""
    if top < table.shape[1]:
        part = np.argpartition(-table, top - 1, axis=1)[:, :top]
        # a tie at the border may have dropped a lower column: take every column as good as the
        # worst one kept, then order
        worst = np.take_along_axis(table, part, axis=1).min(axis=1)
        if (np.sum(table >= worst[:, None], axis=1) == top).all():
            keys = np.take_along_axis(table, part, axis=1)
            order = np.lexsort((part, -keys), axis=1)
            return np.take_along_axis(part, order, axis=1)
    return np.argsort(-table, axis=1, kind="stable")[:, :top]


def _jsonable(v):
    try:
        json.dumps(v)
        return True
    except TypeError:
        return False


def load(path) -> ShardModel:
    """The model in folder ``path`` (a ``tessaline shard`` output folder or a folder written by
    ``ShardResult.save``), every field and array checked: a model is untrusted input."""
    from .._manifest import IncompleteOutput, read_manifest

    model = ShardModel(**read_fields(path))
    try:
        meta = read_manifest(path)
    except IncompleteOutput:
        meta = None
    # which set of files it was read from: saving it back there checks that they are still those
    model._origin = (os.path.realpath(path), None if meta is None else meta.get("run"))
    return model
