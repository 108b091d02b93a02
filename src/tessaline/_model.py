"""A sharding kept as a model: the shards' term distributions, the background, the metric and the
vocabulary with the vectoriser's settings, written as JSON, NumPy .npz and a plain vocabulary
file (no pickle), read back checked; and applied to new documents (``assign``) and to queries
(``rank``) with the similarity the sharding used."""

from __future__ import annotations

import json
import lzma
import math
import os
import zipfile
import zlib
from pathlib import Path

import numpy as np
import scipy.sparse as sp
from numpy.lib import format as npy_format

from . import __version__, _params
from .engine import collection, kernels
from .engine.settings import Score, Settings
from .engine.terms import Terms
from ._files import open_regular
from ._matrix import checked_csr

FORMAT = "tessaline shard model"
# Raised whenever a reader of the previous version could misread a model of this one.
FORMAT_VERSION = 1
MODEL_FILES = ("model.json", "model.npz", "vocabulary.txt")
# The quantiles of the document lengths kept per shard.
LENGTH_LEVELS = (0.0, 0.1, 0.25, 0.5, 0.75, 0.9, 1.0)
# Documents scored at once when a model is applied.
ASSIGN_BLOCK = 100_000
# Bytes of the similarity table (documents that may have to move, against the shards with room)
# made at once: the rows are made as the walk through a block reaches them.
TABLE_BYTES = 1 << 28
# Bytes of the dense centroids (over the terms a block of documents uses) made at once.
DENSE_BYTES = 1 << 28
# Centroids over all terms of at most this many bytes are made dense once and kept.
KEEP_DENSE_BYTES = 1 << 29


class ModelError(ValueError):
    """A model folder that cannot be read: missing files or something else in their place,
    another format, a newer version, a field of model.json of the wrong type or out of range,
    or arrays that do not fit together. The message names the file (and the field)."""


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
    """

    def __init__(self, *, centroids, background, metric, query_term_weights, sizes, max_size,
                 target_size, vocabulary=None, vectorizer=None, reader=None, term_counts=None,
                 with_terms=None, length_quantiles=None, top_terms=None, n_documents=None,
                 version=__version__, params=None):
        self.centroids = centroids
        self.background = background
        self.metric = dict(metric)
        self.query_term_weights = query_term_weights
        self.sizes = np.asarray(sizes, np.int64)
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
        self._score = None
        self._dense = None

    @property
    def term_counts(self):
        """Per shard, the summed counts of its documents (read from the model's file when first
        asked for: assigning and ranking do not need them)."""
        if callable(self._term_counts):
            self._term_counts = self._term_counts()
        return self._term_counts

    @property
    def n_shards(self) -> int:
        return int(self.centroids.shape[0])

    @property
    def n_features(self) -> int:
        return int(self.centroids.shape[1])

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
        (KEEP_DENSE_BYTES); else None, and each block of documents is scored on its own terms."""
        if self._dense is None:
            fits = 8 * self.n_shards * self.n_features <= KEEP_DENSE_BYTES
            self._dense = list(_centroid_blocks(self.centroids, None, self.n_features)) if fits else False
        return self._dense or None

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

    def count_texts(self, texts):
        """Counts of texts over the vocabulary, with the collection's vectoriser settings; for a
        matrix with a vocabulary file, scikit-learn's token pattern, lower-cased, no stop words
        (a word outside the vocabulary is not counted anyway)."""
        if self.vocabulary is None:
            raise ValueError("this model was made from a matrix without term names: give term counts "
                             f"over its {self.n_features} columns")
        from sklearn.feature_extraction.text import CountVectorizer

        from ._textread import TOKEN_PATTERN

        v = self.vectorizer or {"stop_words": None, "lowercase": True, "token_pattern": TOKEN_PATTERN}
        bad = next((i for i, t in enumerate(texts) if not isinstance(t, str)), None)
        if bad is not None:
            raise TypeError(f"text {bad} is a {type(texts[bad]).__name__}, not a str")
        vectorizer = CountVectorizer(vocabulary={t: i for i, t in enumerate(self.vocabulary)},
                                     stop_words=v["stop_words"], lowercase=bool(v["lowercase"]),
                                     token_pattern=v["token_pattern"], dtype=np.int64)
        if not texts:
            return sp.csr_matrix((0, self.n_features), dtype=np.int64)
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
        labels, sims = assign_to_centroids(docs, self.centroids, self.background, self.score(), self.dense())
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
        rows = max(1, TABLE_BYTES // (8 * open_.size))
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

    def rank(self, queries, top=10):
        """The ``top`` shards most similar to each query, the query taken as a short document.

        Parameters
        ----------
        queries : sequence of str, or sparse matrix of shape (n_queries, n_features)
        top : int, default=10
            Shards per query (at most ``n_shards``).

        Returns
        -------
        shards : ndarray of shape (n_queries, top), int32
            Best first; among equal scores the lower shard number first.
        scores : ndarray of shape (n_queries, top)
            Their similarities. A query with none of the model's terms scores 0 everywhere and
            ranks the shards by number.
        """
        if isinstance(top, bool) or not isinstance(top, (int, np.integer)) or top < 1:
            raise ValueError(f"top must be a positive int, got {top!r}")
        top = min(int(top), self.n_shards)
        m = self.counts(queries, "queries")
        shards = np.empty((m.shape[0], top), np.int32)
        scores = np.empty((m.shape[0], top))
        for lo in range(0, m.shape[0], ASSIGN_BLOCK):
            hi = min(lo + ASSIGN_BLOCK, m.shape[0])
            table = similarity_table(_tf(m[lo:hi]), self.centroids, self.background, self.score(), self.dense())
            order = np.argsort(-table, axis=1, kind="stable")[:, :top]
            shards[lo:hi] = order
            scores[lo:hi] = np.take_along_axis(table, order, axis=1)
        return shards, scores

    # ----------------------------------------------------------------- files

    def save(self, path):
        """Writes the model into the folder ``path`` (made if missing): model.json, model.npz and,
        with a vocabulary, vocabulary.txt, with a manifest that lists them. The folder is locked
        while it is written, and the files replace an earlier model's in one step (see
        ``tessaline shard``'s output folder); other files in the folder stay."""
        from ._output import OutputFolder

        out = OutputFolder(path, force=True, outputs=MODEL_FILES, option="path")
        out.check()
        out.claim()
        try:
            for name, write in self.files().items():
                with out.open(name, "wb") as f:
                    write(f)
            out.commit()
        except BaseException:
            out.abort()
            raise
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


def _breaks_line(term):
    return len(term.splitlines()) != 1 or term != term.strip("\r\n")


def _csr_arrays(name, m):
    m = sp.csr_matrix(m)
    return {f"{name}_data": m.data, f"{name}_indices": m.indices.astype(np.int32, copy=False),
            f"{name}_indptr": m.indptr.astype(np.int64, copy=False)}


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


def assign_to_centroids(docs, centroids, background, score, dense=None):
    """Best shard and similarity of every row of term frequencies against sparse centroids, by
    the assignment kernel (a document keeps the first best shard); ``dense``: the centroids'
    dense blocks over all terms, when kept."""
    blocks, narrowed, bg, sc = _narrow(docs, background, score, dense)
    metric = sc.metric()
    labels = np.zeros(docs.shape[0], np.int32)
    sims = np.full(docs.shape[0], -np.inf)
    if narrowed.shape[1] == 0 or docs.shape[0] == 0:
        return labels, np.zeros(docs.shape[0])
    for lo, block in _blocks_of(blocks, centroids):
        got, got_sims = kernels.assign(narrowed, block, bg, metric)
        better = got_sims > sims
        labels[better] = got[better] + lo
        sims[better] = got_sims[better]
    return labels, sims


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


# ----------------------------------------------------------------- reading a model

# model.json above this is refused unread: its largest fields, the sizes and top terms, take
# under a few hundred bytes a shard, so this holds a million shards with room to spare.
JSON_BYTES = 1 << 29
# Nesting of the free-form fields (reader, params, the vectoriser's recorded settings): a model
# writes two or three levels; deeper, a later json.dumps or repr could run out of recursion.
JSON_DEPTH = 32
# vocabulary.txt above this many bytes a term (plus VOCABULARY_SLACK) is refused unread.
VOCABULARY_BYTES_PER_TERM = 1024
VOCABULARY_SLACK = 1 << 26
INT32_MAX = 2**31 - 1
INT64_MAX = 2**63 - 1
# Bytes of an array member decompressed at a time.
READ_CHUNK = 1 << 24
# The Qkld weight plus b_smoothing above which a similarity may overflow: a term scores at
# most a few thousand times its weight (logarithms of ratios of normal doubles).
WEIGHT_MAX = np.finfo(np.float64).max / 2**16


def _open_model_file(path, what):
    """One of the model's files opened for reading (never blocking on a FIFO); ModelError for
    anything but a readable regular file."""
    try:
        return open_regular(path)
    except FileNotFoundError:
        raise ModelError(f"{path.parent}: no {path.name}{what}") from None
    except OSError as exc:
        raise ModelError(f"{path}: {exc.strerror or exc}") from None


def _check_param(name):
    def check(value, label):
        if value is None:
            raise TypeError(f"{label} must be {_params.CONSTRAINTS[name].rule.describe()}, not null")
        return _params.check(name, value, where=label)
    return check


def _check_int(low, high=INT64_MAX):
    rule = _params.Interval("int", low, high)

    def check(value, label):
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError(f"{label} must be {rule.describe()}, not {_json_kind(value)}")
        if not rule.inside(value):
            raise ValueError(f"{label} must be {rule.describe()}, got {value}")
        return value
    return check


def _check_str(value, label):
    if not isinstance(value, str):
        raise TypeError(f"{label} must be a string, not {_json_kind(value)}")
    return value


def _check_bool(value, label):
    if not isinstance(value, bool):
        raise TypeError(f"{label} must be true or false, not {_json_kind(value)}")
    return value


def _check_free(value, label):
    """An object of free-form values (kept and shown, never computed with), of bounded nesting."""
    if not isinstance(value, dict):
        raise TypeError(f"{label} must be an object, not {_json_kind(value)}")
    level = [value]
    for _ in range(JSON_DEPTH):
        level = [v for c in level for v in (c.values() if isinstance(c, dict) else c)
                 if isinstance(v, (dict, list))]
        if not level:
            return value
    raise ValueError(f"{label} is nested more than {JSON_DEPTH} levels deep")


def _check_metric(value, label):
    if not isinstance(value, dict):
        raise TypeError(f"{label} must be an object, not {_json_kind(value)}")
    out = {}
    for p in ("name", "mu_smoothing", "l_smoothing", "b_smoothing"):
        if p not in value:
            raise ValueError(f"{label}.{p} is missing")
        out[p] = value[p]
    _check_str(out["name"], f"{label}.name")
    # the same checks as the estimator's, with the value shown cut short
    out["name"] = _params.check("metric", out["name"][:80], where=f"{label}.name")
    for p in ("mu_smoothing", "l_smoothing", "b_smoothing"):
        out[p] = _params.check(p, out[p], where=f"{label}.{p}")
    return out


def _check_vectorizer(value, label):
    from ._textread import check_token_pattern

    _check_free(value, label)
    for p in ("token_pattern", "stop_words", "lowercase"):
        if p not in value:
            raise ValueError(f"{label}.{p} is missing")
    try:
        check_token_pattern(value["token_pattern"])
    except RecursionError:
        raise ValueError(f"{label}.token_pattern is nested too deeply to compile") from None
    except ValueError as exc:
        raise ValueError(f"{label}.{exc}") from None
    sw = value["stop_words"]
    if sw is not None and not (isinstance(sw, list) and all(isinstance(w, str) for w in sw)):
        raise TypeError(f"{label}.stop_words must be a list of words or null")
    _check_bool(value["lowercase"], f"{label}.lowercase")
    return value


def _check_sizes(value, label):
    count = _check_int(0)
    if not isinstance(value, list):
        raise TypeError(f"{label} must be a list of integers, not {_json_kind(value)}")
    for s, v in enumerate(value):
        count(v, f"{label}[{s}]")
    return value


def _check_levels(value, label):
    if not (isinstance(value, list) and all(isinstance(v, (int, float)) and not isinstance(v, bool)
                                            for v in value)):
        raise TypeError(f"{label} must be a list of numbers")
    return value


def _check_top_terms(value, label):
    if not isinstance(value, list):
        raise TypeError(f"{label} must be a list (one list of [term, score] a shard), not "
                        f"{_json_kind(value)}")
    for s, terms in enumerate(value):
        if not isinstance(terms, list):
            raise TypeError(f"{label}[{s}] must be a list of [term, score], not {_json_kind(terms)}")
        for t, pair in enumerate(terms):
            # a term is its name, or its column without a vocabulary
            if not (isinstance(pair, list) and len(pair) == 2 and isinstance(pair[0], (str, int))
                    and all(not isinstance(v, bool) for v in pair) and isinstance(pair[1], (int, float))):
                raise TypeError(f"{label}[{s}][{t}] must be [term, score] (a term or column, and a "
                                f"number)")
    return [[(t, float(v)) for t, v in terms] for terms in value]


def _optional(check):
    return lambda value, label: None if value is None else check(value, label)


#: model.json, field by field: whether a model needs it, and its check (returning the value as
#: the model holds it, or raising TypeError/ValueError that names the field). ``format`` and
#: ``format_version`` are checked first, for their own messages; a field not here is ignored
#: (a later writer of the same format may add one).
MODEL_FIELDS = {
    "tessaline_version": (False, _check_str),
    "n_shards": (True, _check_int(1, INT32_MAX)),   # labels are int32
    "n_features": (True, _check_param("n_features")),
    "n_documents": (False, _check_int(0)),
    "target_size": (True, _check_param("target_size")),
    "max_size": (True, _check_int(1)),
    "metric": (True, _check_metric),
    "vectorizer": (False, _optional(_check_vectorizer)),
    "reader": (False, _optional(_check_free)),
    "has_vocabulary": (False, _check_bool),
    "length_quantile_levels": (False, _optional(_check_levels)),
    "sizes": (False, _check_sizes),
    "top_terms": (False, _optional(_check_top_terms)),
    "params": (False, _optional(_check_free)),
}


def _json_kind(value):
    return {dict: "an object", list: "a list", str: "a string", bool: "true or false",
            int: "an integer", float: "a number", type(None): "null"}.get(type(value), type(value).__name__)


def _read_description(folder):
    """model.json, read within JSON_BYTES and checked against MODEL_FIELDS: {field: value}."""
    meta_path = folder / "model.json"
    with _open_model_file(meta_path, ", so no saved sharding: 'tessaline shard' writes one into "
                                     "its output folder, as ShardResult.save does") as fh:
        size = os.fstat(fh.fileno()).st_size
        if size > JSON_BYTES:
            raise ModelError(f"{meta_path}: is {size} bytes, more than the {JSON_BYTES} a model "
                             f"description takes")
        try:
            meta = json.loads(fh.read(JSON_BYTES + 1).decode("utf-8"))
        except RecursionError:
            raise ModelError(f"{meta_path}: not a model description (nested too deeply)") from None
        except (OSError, UnicodeDecodeError, ValueError) as exc:
            raise ModelError(f"{meta_path}: not a model description ({exc})") from None
    if not isinstance(meta, dict) or meta.get("format") != FORMAT:
        raise ModelError(f"{meta_path}: not a tessaline shard model")
    made_by = meta.get("tessaline_version")
    made_by = made_by if isinstance(made_by, str) else "unknown"
    version = meta.get("format_version")
    if not isinstance(version, int) or isinstance(version, bool):
        raise ModelError(f"{meta_path}: format_version must be an integer")
    if version > FORMAT_VERSION:
        raise ModelError(f"{folder}: the model was written by tessaline {made_by} (model format "
                         f"{version}); this tessaline {__version__} reads model formats up to "
                         f"{FORMAT_VERSION}: upgrade tessaline to read it")
    if version < 1:
        raise ModelError(f"{folder}: model format {version} (tessaline {made_by}) is unknown to "
                         f"tessaline {__version__}")
    out = {}
    for field, (needed, check) in MODEL_FIELDS.items():
        if field not in meta:
            if needed:
                raise ModelError(f"{meta_path}: the field {field} is missing")
            continue
        try:
            out[field] = check(meta[field], field)
        except (TypeError, ValueError) as exc:
            raise ModelError(f"{meta_path}: {exc}") from None
        except OverflowError:
            raise ModelError(f"{meta_path}: {field} holds a number out of range") from None
        except RecursionError:
            raise ModelError(f"{meta_path}: {field} is nested too deeply") from None
    k = out["n_shards"]
    for field in ("sizes", "top_terms"):
        if out.get(field) is not None and len(out[field]) != k:
            raise ModelError(f"{meta_path}: {field} has {len(out[field])} entries for {k} shards")
    out["tessaline_version"] = made_by
    return out


class _Archive:
    """model.npz, of which only the arrays asked for are read, each once its .npy header (type
    and shape) and its size in the zip directory are found to fit what the model needs, and no
    byte past that. Other members are left unread: a later writer of the same format may add
    arrays, and an unread member costs nothing."""

    def __init__(self, path):
        self.path = path
        self._file = _open_model_file(path, "")
        try:
            self._zip = zipfile.ZipFile(self._file)
            self._members = {info.filename: info for info in self._zip.infolist()}
        except (zipfile.BadZipFile, OSError, ValueError, EOFError, RuntimeError, NotImplementedError):
            self._file.close()
            raise ModelError(f"{path}: not an .npz archive") from None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._zip.close()
        self._file.close()

    def has(self, key):
        return f"{key}.npy" in self._members

    def _fail(self, key, exc):
        return ModelError(f"{self.path}: {key} cannot be read ({exc})")

    def _header(self, key, kinds, shape):
        info = self._members.get(f"{key}.npy")
        if info is None:
            raise ModelError(f"{self.path}: no array {key!r}")
        try:
            with self._zip.open(info) as f:
                version = npy_format.read_magic(f)
                if version == (1, 0):
                    got, fortran, dtype = npy_format.read_array_header_1_0(f)
                elif version == (2, 0):
                    got, fortran, dtype = npy_format.read_array_header_2_0(f)
                else:
                    raise ValueError(f".npy format {version[0]}.{version[1]}, which a model never uses")
                offset = f.tell()
        except _ZIP_ERRORS as exc:
            raise self._fail(key, exc) from None
        if dtype.hasobject:
            raise ModelError(f"{self.path}: {key} holds pickled Python objects, which a model never does")
        if dtype.kind not in kinds or got != shape:
            raise ModelError(f"{self.path}: {key} must be {shape} of kind {kinds}, is {got} {dtype}")
        need = offset + dtype.itemsize * math.prod(shape)
        if info.file_size != need:
            raise ModelError(f"{self.path}: {key} is {info.file_size} bytes in the archive, but its "
                             f"header ({got} {dtype}) makes it {need}")
        return info, dtype, fortran, offset

    def read(self, wanted):
        """{key: array} for ``wanted`` {key: (dtype kinds, shape)}: every header checked, and the
        memory they take together, before any of their data is read."""
        headers = {key: self._header(key, kinds, shape) for key, (kinds, shape) in wanted.items()}
        need = sum(h[0].file_size for h in headers.values())
        _params.check_room(need, f"{self.path}: its arrays {', '.join(wanted)} need", ModelError)
        out = {}
        for key, (info, dtype, fortran, offset) in headers.items():
            shape = wanted[key][1]
            a = np.empty(math.prod(shape), dtype)
            raw = a.view(np.uint8)
            try:
                with self._zip.open(info) as f:
                    f.read(offset)
                    done = 0
                    while done < raw.size:
                        chunk = f.read(min(READ_CHUNK, raw.size - done))
                        if not chunk:
                            raise EOFError(f"ends after {done} of its {raw.size} bytes")
                        raw[done:done + len(chunk)] = np.frombuffer(chunk, np.uint8)
                        done += len(chunk)
            except _ZIP_ERRORS as exc:
                raise self._fail(key, exc) from None
            a = a.reshape(shape[::-1]).T if fortran else a.reshape(shape)
            out[key] = a.astype(a.dtype.newbyteorder("="), copy=False)
        return out

    def csr(self, key, kinds, k, f):
        """The three arrays of the k x f CSR matrix ``key``: the offsets first, which fix the
        length of the other two."""
        arrays = self.read({f"{key}_indptr": ("iu", (k + 1,))})
        nnz = int(arrays[f"{key}_indptr"][-1])
        if not 0 <= nnz <= k * f:
            raise ModelError(f"{self.path}: {key}_indptr ends at {nnz}, but a {k} x {f} matrix "
                             f"holds 0 to {k * f} entries")
        arrays.update(self.read({f"{key}_data": (kinds, (nnz,)), f"{key}_indices": ("iu", (nnz,))}))
        try:
            m = sp.csr_matrix((arrays[f"{key}_data"], arrays[f"{key}_indices"], arrays[f"{key}_indptr"]),
                              shape=(k, f))
            return checked_csr(m, f"{self.path}: {key}", error=ModelError)
        except (ValueError, TypeError) as exc:
            raise ModelError(f"{self.path}: {key}: {exc}") from None


_ZIP_ERRORS = (zipfile.BadZipFile, zlib.error, lzma.LZMAError, OSError, ValueError, EOFError,
               RuntimeError, NotImplementedError)


def _read_vocabulary(folder, n_features):
    from .readers import read_vocabulary

    vpath = folder / "vocabulary.txt"
    with _open_model_file(vpath, ", which model.json says it has") as fh:
        size = os.fstat(fh.fileno()).st_size
        limit = VOCABULARY_BYTES_PER_TERM * n_features + VOCABULARY_SLACK
        if size > limit:
            raise ModelError(f"{vpath}: is {size} bytes, more than {limit} for {n_features} terms")
        try:
            return read_vocabulary(vpath, n_features)
        except ValueError as exc:
            text = str(exc)
            raise ModelError(text if text.startswith(str(vpath)) else f"{vpath}: {text}") from None


def load(path) -> ShardModel:
    """The model in folder ``path`` (a ``tessaline shard`` output folder or a folder written by
    ``ShardResult.save``), every field and array checked: a model is untrusted input."""
    folder = Path(path)
    if not folder.is_dir():
        raise ModelError(f"{folder}: no such folder (a model is the folder that 'tessaline shard' "
                         "or ShardResult.save wrote)")
    from ._output import IncompleteOutput, check_complete

    try:
        check_complete(folder, MODEL_FILES, required=("model.json", "model.npz"))
    except IncompleteOutput as exc:
        raise ModelError(str(exc)) from None
    meta = _read_description(folder)
    k, f, metric = meta["n_shards"], meta["n_features"], meta["metric"]
    name = metric["name"]
    npz_path = folder / "model.npz"
    with _Archive(npz_path) as npz:
        wanted = {"background": ("f", (f,)), "sizes": ("iu", (k,)), "with_terms": ("iu", (k,))}
        if name == "qkld":
            wanted["query_term_weights"] = ("f", (f,))
        if npz.has("length_quantiles"):
            wanted["length_quantiles"] = ("f", (k, len(LENGTH_LEVELS)))
        arrays = npz.read(wanted)
        centroids = kernels.kernel_csr(npz.csr("centroids", "f", k, f))
        # the term counts are read when asked for (they are the largest, and assigning does not
        # use them)
        has_counts = npz.has("term_counts_data")

    background = arrays["background"].astype(np.float64)
    if not (np.isfinite(background).all() and (background > 0).all()):
        raise ModelError(f"{npz_path}: background must be positive and finite")
    if abs(background.sum() - 1.0) > 1e-6:
        raise ModelError(f"{npz_path}: background must be a distribution (summing to 1), sums to "
                         f"{background.sum():g}")
    # the score divides by l * p_b: below the smallest normal double its logarithm is no longer
    # finite (and subnormal values lose their precision)
    tiny = np.finfo(np.float64).tiny
    low = float(background.min())
    if metric["l_smoothing"] * low < tiny:
        raise ModelError(f"{npz_path}: background: its smallest probability {low:g} times "
                         f"metric.l_smoothing {metric['l_smoothing']:g} is below {tiny:g}, the "
                         f"smallest normal double: the similarities would not be finite")
    sizes = arrays["sizes"].astype(np.int64)
    with_terms = arrays["with_terms"].astype(np.int64)
    if (sizes < 0).any() or (with_terms < 0).any() or (with_terms > sizes).any():
        raise ModelError(f"{npz_path}: sizes and with_terms must be >= 0, with_terms at most sizes")
    row_sums = np.asarray(centroids.sum(axis=1)).ravel()
    if not np.all((np.abs(row_sums - 1.0) < 1e-6) | (row_sums == 0)):
        raise ModelError(f"{npz_path}: every centroid must be a distribution (its row summing to 1)")
    weights = None
    if name == "qkld":
        try:
            weights = Settings(metric="qkld", query_term_weights=arrays["query_term_weights"]).weights(f)
        except ValueError as exc:
            raise ModelError(f"{npz_path}: {exc}") from None
        if weights.max(initial=0.0) + metric["b_smoothing"] > WEIGHT_MAX:
            raise ModelError(f"{npz_path}: query_term_weights plus metric.b_smoothing must be at most "
                             f"{WEIGHT_MAX:g} (a similarity would overflow)")
    term_counts = None
    if has_counts:
        def term_counts():
            with _Archive(npz_path) as again:
                return again.csr("term_counts", "iuf", k, f)
    vocabulary = None
    if meta.get("has_vocabulary"):
        vocabulary = _read_vocabulary(folder, f)
    return ShardModel(centroids=centroids, background=np.ascontiguousarray(background), metric=metric,
                      query_term_weights=weights, sizes=sizes, max_size=meta["max_size"],
                      target_size=meta["target_size"], vocabulary=vocabulary,
                      vectorizer=meta.get("vectorizer"), reader=meta.get("reader"),
                      term_counts=term_counts, with_terms=with_terms,
                      length_quantiles=arrays.get("length_quantiles"), top_terms=meta.get("top_terms"),
                      n_documents=meta.get("n_documents"), version=meta["tessaline_version"],
                      params=meta.get("params"))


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
                      params={k: v for k, v in p.items() if _jsonable(v)})


def _jsonable(v):
    try:
        json.dumps(v)
        return True
    except TypeError:
        return False

