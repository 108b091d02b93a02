"""Routing queries to shards: the scores by which ShardModel.rank orders a model's shards, and the
calibration by which ``recall`` says how many of them to search.

"likelihood" (the default) scores a shard by the probability that its documents, taken as one
text, produce the query: each query term's share of the shard's counts, smoothed towards its
share of the collection's counts by as many words as ``LIKELIHOOD_DOCUMENTS`` documents of the
collection's mean length hold,

    score(q, s) = sum_t q_t log((c_st + mu p_t) / (n_s + mu)),

with c_st the shard's count of term t, n_s its count of all terms and p_t the collection's term
distribution. A term that a shard holds rarely still raises its score above a shard that lacks
it, which the sharding's similarity (the query taken as a short document against the centroid,
method "similarity") does not. The scores are log probabilities: their differences between
shards are log odds of the shard holding what the query asks for, which the calibration scales.

Only the query's terms are looked at: the shard-by-term table of the smoothed log terms is kept
term-major (one row of shards per term) so that a query reads the rows of its own terms.
"""

from __future__ import annotations

import math

import numpy as np
import scipy.sparse as sp

from ..engine import collection

RANK_METHODS = ("likelihood", "similarity")
DEFAULT_METHOD = "likelihood"

# The smoothing of "likelihood", in documents of the collection's mean length; chosen on the
# routing benchmark's training collections (between 20 and 500 the hit rates moved by < 0.01).
LIKELIHOOD_DOCUMENTS = 100.0

# The pseudo-queries of the calibration: documents drawn from the collection at the cut, and
# the words drawn from each (uniformly between the bounds, without replacement).
CALIBRATION_DOCUMENTS = 2000
CALIBRATION_WORDS = (2, 8)
# The temperatures tried, on a log grid (the fit is one-dimensional and cheap).
TEMPERATURES = np.exp(np.linspace(np.log(0.05), np.log(20.0), 121))


def check_method(method):
    if method is None:
        return DEFAULT_METHOD
    if not isinstance(method, str) or method not in RANK_METHODS:
        raise ValueError(f"method must be one of {', '.join(map(repr, RANK_METHODS))}, got {method!r}")
    return method


class Likelihood:
    """The query-likelihood scores of a model's shards, from its per-shard term counts and the
    number of documents (with terms) they sum."""

    def __init__(self, term_counts, n_documents, documents=LIKELIHOOD_DOCUMENTS):
        # the counts as they are (whole numbers sum exactly in any type): no float copy of them
        counts = sp.csr_matrix(term_counts)
        k, f = counts.shape
        mass = np.asarray(counts.sum(axis=0), dtype=np.float64).ravel()
        total = float(mass.sum())
        lengths = np.asarray(counts.sum(axis=1), dtype=np.float64).ravel()
        # `documents` documents of the collection's mean length (1 for a collection without words)
        self.mu = float(documents) * (total / n_documents if total > 0 and n_documents > 0 else 1.0)
        p = collection.background_model(mass) if total > 0 else np.full(f, 1.0 / max(f, 1))
        self.base = np.log(self.mu * p)                      # per term: log(mu p_t)
        self.norm = np.log(lengths + self.mu)                # per shard: log(n_s + mu)
        # per (shard, term) with a count: log(1 + c_st / (mu p_t)), stored term-major: made in
        # one array in the counts' order, then transposed (no coordinate copies of every entry,
        # which at ten million documents took gigabytes)
        extra = p[counts.indices]
        extra *= self.mu
        np.divide(counts.data, extra, out=extra)
        np.log1p(extra, out=extra)
        self.by_term = sp.csr_matrix((extra, counts.indices, counts.indptr), shape=(k, f)).T.tocsr()
        del extra
        self.by_term.sort_indices()
        self.k = k

    @classmethod
    def from_table(cls, mu, base, norm, by_term):
        """The scorer of a table saved with a model (see ``table``), used as it lies."""
        obj = cls.__new__(cls)
        obj.mu, obj.base, obj.norm, obj.by_term = float(mu), base, norm, by_term
        obj.k = int(norm.size)
        return obj

    def table(self):
        """What ``from_table`` takes, as the model's arrays: ``route_*``."""
        return {"route_mu": np.array([self.mu]), "route_base": self.base, "route_norm": self.norm,
                "route_indptr": self.by_term.indptr.astype(np.int64), "route_indices": self.by_term.indices,
                "route_data": self.by_term.data}

    def scores(self, q):
        """The scores of every shard for the queries ``q`` (CSR counts over the model's terms)."""
        q = sp.csr_matrix(q, dtype=np.float64)
        out = np.asarray((q @ self.by_term).todense()) if q.nnz else np.zeros((q.shape[0], self.k))
        out += (q @ self.base)[:, None]
        out -= np.asarray(q.sum(axis=1)).reshape(-1, 1) * self.norm[None, :]
        return out


def pseudo_queries(documents, rng, words=CALIBRATION_WORDS):
    """One pseudo-query per row of ``documents`` (integer counts): between ``words[0]`` and
    ``words[1]`` of its words drawn without replacement (all of them when it has fewer)."""
    documents = sp.csr_matrix(documents)
    rows, cols, vals = [], [], []
    for i in range(documents.shape[0]):
        a, z = documents.indptr[i], documents.indptr[i + 1]
        tokens = np.repeat(documents.indices[a:z], np.maximum(np.rint(documents.data[a:z]), 0).astype(np.int64))
        if tokens.size == 0:
            continue
        w = min(int(rng.integers(words[0], words[1] + 1)), tokens.size)
        terms, n = np.unique(rng.choice(tokens, w, replace=False), return_counts=True)
        rows.append(np.full(terms.size, i))
        cols.append(terms)
        vals.append(n)
    if not rows:
        return sp.csr_matrix(documents.shape, dtype=np.int64)
    return sp.csr_matrix((np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))),
                         shape=documents.shape, dtype=np.int64)


def left_out_scores(likelihood, term_counts, queries, documents, shards):
    """The likelihood scores of each pseudo-query against every shard, its own shard's with the
    query's document left out of it (a query to route is not part of the shards either)."""
    scores = likelihood.scores(queries)
    q = sp.csr_matrix(queries, dtype=np.float64)
    d = sp.csr_matrix(documents, dtype=np.float64)
    shards = np.asarray(shards, np.int64)
    mu, p = likelihood.mu, np.exp(likelihood.base) / likelihood.mu
    lengths = np.exp(likelihood.norm) - mu
    row = np.repeat(np.arange(q.shape[0]), np.diff(q.indptr))
    if row.size == 0:
        return scores
    terms = q.indices
    own = np.asarray(sp.csr_matrix(term_counts)[shards[row], terms]).ravel()
    mine = np.asarray(d[row, terms]).ravel()
    left = np.log(np.maximum(own - mine, 0.0) + mu * p[terms])
    per_query = np.bincount(row, weights=q.data * left, minlength=q.shape[0])
    words = np.asarray(q.sum(axis=1)).ravel()
    rest = np.maximum(lengths[shards] - np.asarray(d.sum(axis=1)).ravel(), 0.0)
    asked = np.diff(q.indptr) > 0
    i = np.flatnonzero(asked)
    scores[i, shards[i]] = per_query[i] - words[i] * np.log(rest[i] + mu)
    return scores


def fit_temperature(scores, shards):
    """The temperature T for which softmax(scores / T) gives the pseudo-queries' own shards the
    highest likelihood (on a log grid): the scale at which the scores' differences are the log
    odds that a shard holds what the query is after."""
    keep = np.isfinite(scores).all(axis=1)
    scores, shards = scores[keep], np.asarray(shards)[keep]
    if scores.shape[0] == 0:
        return 1.0
    best, best_t = np.inf, 1.0
    own = scores[np.arange(scores.shape[0]), shards]
    for t in TEMPERATURES:
        z = scores / t
        top = z.max(axis=1)
        nll = float(np.mean(top + np.log(np.exp(z - top[:, None]).sum(axis=1)) - own / t))
        if nll < best:
            best, best_t = nll, float(t)
    return best_t


def shares(sorted_scores, temperature):
    """Each shard's share, softmax(score / T), of rankings given best first."""
    z = (sorted_scores - sorted_scores[:, :1]) / temperature
    out = np.exp(z)
    out /= out.sum(axis=1, keepdims=True)
    return out


class RecallTable:
    """How far down a ranking the shard a query is after lies, learnt on the pseudo-queries: for
    each, the shares (at the fitted temperature) of the shards ranked above its own. ``recall`` R
    then takes, for any query, the shards whose shares above them add up to at most the R
    quantile of those sums: a prefix that held the own shard of a share R of the pseudo-queries.
    The temperature alone makes the shares probabilities only roughly (their tail is too heavy
    for the first shards and too light for the last); the quantiles correct what it leaves."""

    def __init__(self, scores, shards, temperature):
        keep = np.isfinite(scores).all(axis=1)
        scores, shards = scores[keep], np.asarray(shards, np.int64)[keep]
        self.temperature = float(temperature)
        order = np.argsort(-scores, axis=1, kind="stable")
        sorted_scores = np.take_along_axis(scores, order, axis=1)
        above = np.cumsum(shares(sorted_scores, self.temperature), axis=1)
        place = np.argmax(order == shards[:, None], axis=1)
        before = np.where(place > 0, above[np.arange(place.size), np.maximum(place - 1, 0)], 0.0)
        self.before = np.sort(before)

    def cut(self, recall):
        """The most share that may rank above the last shard of a prefix for ``recall``."""
        if self.before.size == 0:
            return 1.0
        # the least sum at or below which a share ``recall`` of the pseudo-queries' sums lie
        m = self.before.size
        return float(self.before[max(math.ceil(min(float(recall), 1.0) * m - 1e-9) - 1, 0)])

    def prefix_lengths(self, sorted_scores, recall):
        """Per query (scores best first), the length of its prefix for ``recall``."""
        above = np.cumsum(shares(sorted_scores, self.temperature), axis=1)
        before = np.concatenate([np.zeros((above.shape[0], 1)), above[:, :-1]], axis=1)
        # rounding in the sums may put a share a hair above the cut it equals
        return np.maximum(np.sum(before <= self.cut(recall) + 1e-12, axis=1), 1)
