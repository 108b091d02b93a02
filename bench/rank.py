"""Known-item routing: does a sharding send a query to the shard holding the document it was made
from? `python bench/rank.py [--quick] [--collections debian,20news,web] [--threads 6]`.

A query is text that is not part of its target document, and the target's shard (from the cut's
assignment) should rank first. Every document is sharded; the query text never is.

- debian: Debian package descriptions (bench/debian.py). Document: the long description; query:
  the synopsis.
- 20news: 20 Newsgroups, train part (bench/textdata.py). The files hold each message lowercased,
  without punctuation, headers or line breaks, the subject's words run into the body's with no
  boundary; the subject line cannot be cut out exactly and there is no sentence boundary either.
  Query: the first LEAD_WORDS words (after a leading "re"), where the subject stands; document:
  the rest.
- web: a web-like collection generated in memory with the world of bench/scale.py (Zipf
  background, topics of 300 words each, one topic per document, 60 % of the tokens from it).
  Query: QUERY_WORDS distinct words drawn from the target's topic by the topic's weights, not from
  the document.

Documents are counted with CountVectorizer(**textdata.VECTORIZER) (the generated collection:
its term ids, with the same min_df / max_df) and cut with make_shards at 20 and 100 shards (the
generated one at 1,000). Queries: a fixed-size random sample of the items whose query holds at
least one term of the vocabulary. Every method ranks the same shards for the same queries, side by
side in one run; reported: the target's shard within the top 1 / 3 / 5, the mean reciprocal rank
and the shards needed for 90 % of the queries (the smallest n with the target within the top n for
at least 90 % of them). A random split of one collection into equal shards shows what the
baselines reach without topical shards.

Imported by others: `load_task(name, k, seed, quick=...)` -> Task, `METHODS` (name ->
function(task, Q) -> order of all shards per query, best first), `evaluate(order, targets)`.
"""

from __future__ import annotations

import argparse
import datetime
import math
import os
import sys
import time
import warnings
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402

SHARDS = (20, 100)
WEB_SHARDS = 1000
QUERIES = 2000
QUICK_DOCUMENTS = 3000
QUICK_QUERIES = 500
LEAD_WORDS = 6
QUERY_WORDS = 3
WEB_DOCUMENTS = 200_000
WEB_QUICK_DOCUMENTS = 5000
TOPS = (1, 3, 5)

# The baselines' knobs: the literature's defaults, none tuned on the queries measured here.
BM25_K1, BM25_B = 1.2, 0.75
INFERENCE_DEFAULT_BELIEF = 0.4
INFERENCE_DF_BASE, INFERENCE_DF_SCALE = 50.0, 150.0
SAMPLE_RATE, SAMPLE_MIN = 0.02, 10
SAMPLE_TOP_SHARE, SAMPLE_TOP_MIN, SAMPLE_TOP_MAX = 0.1, 50, 300
GAMMA_EXPECTED_DOCS = 400


@dataclass
class Task:
    """One collection cut into shards, with the queries of its items.

    counts: documents x terms (CSR, int64); labels: each document's shard; model: the ShardModel
    (None for a random split); Q: queries x terms (CSR); targets: the shard of each query's
    document; items: the document of each query. term_counts, sizes and doc_freq are the per-shard
    statistics every method reads (shards x terms, sparse)."""

    name: str
    k: int
    counts: sp.csr_matrix
    labels: np.ndarray
    model: object
    Q: sp.csr_matrix
    targets: np.ndarray
    items: np.ndarray
    term_counts: sp.csr_matrix
    sizes: np.ndarray
    doc_freq: sp.csr_matrix
    seed: int = 0
    threads: int = 1
    note: str = ""
    seconds: dict = field(default_factory=dict)

    @property
    def n_shards(self) -> int:
        return int(self.sizes.size)


# ------------------------------------------------------------------ collections


def _lead(text: str, words: int) -> tuple[str, str]:
    """(query, document) of a 20 Newsgroups message: its first `words` words after a leading "re"."""
    tokens = text.split()
    if tokens[:1] == ["re"]:
        tokens = tokens[1:]
    return " ".join(tokens[:words]), " ".join(tokens[words:])


def collection_texts(name: str, quick: bool, seed: int):
    """(documents, queries, note) of a text collection; with `quick` a random subset."""
    if name == "debian":
        import debian

        records, _ = debian.load()
        docs = [r["description"] for r in records]
        queries = [r["synopsis"] for r in records]
        note = f"{len(records):,} Debian packages; query: the synopsis, document: the long description"
    elif name == "20news":
        import textdata

        _, texts, _ = textdata.load_texts("20news")
        pairs = [_lead(t, LEAD_WORDS) for t in texts]
        queries = [q for q, _ in pairs]
        docs = [d for _, d in pairs]
        note = (f"{len(texts):,} messages of 20 Newsgroups (train); query: the first {LEAD_WORDS} words, where the "
                "subject stands (no subject boundary in the files), document: the rest")
    else:
        raise ValueError(f"unknown text collection {name!r}")
    if quick and len(docs) > QUICK_DOCUMENTS:
        keep = np.sort(np.random.default_rng(seed).choice(len(docs), QUICK_DOCUMENTS, replace=False))
        docs = [docs[i] for i in keep]
        queries = [queries[i] for i in keep]
        note += f", random subset of {QUICK_DOCUMENTS:,}"
    return docs, queries, note


class OverlapWorld:
    """bench/scale.py's world with overlapping topics, as real text has them: 2,000 topics of
    1,500 words each, drawn by a Zipf law from one 300,000-word vocabulary (so that the frequent
    words belong to many topics), each topic's words again weighted by a Zipf law."""

    TOPIC_WORDS = 1500

    def __init__(self, vocabulary, topics, seed):
        from scale import words

        rng = np.random.default_rng([seed, 7])
        self.vocab = np.array(words(vocabulary), dtype=object)
        ranks = np.arange(1, vocabulary + 1, dtype=np.float64)
        self.background = np.cumsum(ranks ** -1.07)
        self.background /= self.background[-1]
        zipf = ranks ** -1.0
        zipf /= zipf.sum()
        self.topic_terms = np.stack([rng.choice(vocabulary, self.TOPIC_WORDS, replace=False, p=zipf)
                                     for _ in range(topics)])
        w = np.arange(1, self.TOPIC_WORDS + 1, dtype=np.float64) ** -1.0
        self.topic_cdf = np.cumsum(w) / w.sum()
        self.topics = topics
        self.seed = seed


def web_collection(n_docs: int, seed: int, vocabulary: int = 500_000, topics: int = 2000, overlap=False):
    """(counts, topic of each document, world) of the web-like collection of bench/scale.py, made
    as term counts directly (same laws, not the same documents as its text files); with
    ``overlap``, on the world of overlapping topics (300,000 words)."""
    from scale import World

    if overlap:
        vocabulary = 300_000
    world = OverlapWorld(vocabulary, topics, seed) if overlap else World(vocabulary, topics, seed)
    width = world.topic_terms.shape[1]
    rng = np.random.default_rng([seed, 1])
    topic = rng.integers(0, topics, n_docs)
    lengths = np.maximum(20, rng.lognormal(np.log(250), 0.95, n_docs).astype(np.int64))
    blocks = []
    chunk = 20_000
    for lo in range(0, n_docs, chunk):
        hi = min(lo + chunk, n_docs)
        n = lengths[lo:hi]
        rows = np.repeat(np.arange(hi - lo, dtype=np.int32), n)
        from_topic = rng.random(rows.size) < 0.6
        terms = np.searchsorted(world.background, rng.random(rows.size)).clip(0, vocabulary - 1)
        picks = np.searchsorted(world.topic_cdf, rng.random(int(from_topic.sum()))).clip(0, width - 1)
        terms[from_topic] = world.topic_terms[topic[lo:hi][rows[from_topic]], picks]
        block = sp.csr_matrix((np.ones(rows.size, np.int64), (rows, terms.astype(np.int32))),
                              shape=(hi - lo, vocabulary))
        block.sum_duplicates()
        blocks.append(block)
    return sp.vstack(blocks, format="csr"), topic, world


def _keep_columns(counts: sp.csr_matrix, min_df: int, max_df: float) -> np.ndarray:
    df = np.bincount(counts.indices, minlength=counts.shape[1])
    return np.flatnonzero((df >= min_df) & (df <= max_df * counts.shape[0]))


# ------------------------------------------------------------------ per-shard statistics


def membership(labels: np.ndarray, k: int) -> sp.csr_matrix:
    """shards x documents, 1 where the document is in the shard."""
    labels = np.asarray(labels)
    if labels.ndim != 1 or (labels.size and (labels.min() < 0 or labels.max() >= k)):
        raise ValueError(f"labels must be a 1-D array of shards in [0, {k})")
    n = labels.size
    return sp.csr_matrix((np.ones(n), (labels, np.arange(n))), shape=(k, n))


def shard_statistics(counts: sp.csr_matrix, labels: np.ndarray, k: int):
    """(term_counts, sizes, doc_freq) of the shards from the documents and their shards."""
    if counts.shape[0] != np.asarray(labels).size:
        raise ValueError(f"{counts.shape[0]} documents but {np.asarray(labels).size} labels")
    m = membership(labels, k)
    term_counts = sp.csr_matrix(m @ counts.astype(np.float64))
    present = counts.copy()
    present.data = np.ones_like(present.data, dtype=np.float64)
    doc_freq = sp.csr_matrix(m @ present)
    sizes = np.bincount(labels, minlength=k).astype(np.int64)
    return term_counts, sizes, doc_freq


def _checked_model_stats(model, counts, labels):
    """The model's per-shard statistics, checked against the collection's shape; doc_freq from the
    model when it keeps them, else from the counts and the assignment."""
    k = int(model.n_shards)
    tc = model.term_counts
    if tc is None:
        tc, _, _ = shard_statistics(counts, labels, k)
    tc = sp.csr_matrix(tc, dtype=np.float64)
    if tc.shape != (k, counts.shape[1]):
        raise ValueError(f"the model's term counts have shape {tc.shape}, expected {(k, counts.shape[1])}")
    sizes = np.asarray(model.sizes, np.int64)
    if sizes.shape != (k,) or np.any(sizes < 0):
        raise ValueError(f"the model's sizes must be {k} non-negative counts")
    df = getattr(model, "doc_freq", None)
    if df is None:
        _, _, df = shard_statistics(counts, labels, k)
    df = sp.csr_matrix(df, dtype=np.float64)
    if df.shape != tc.shape:
        raise ValueError(f"the model's document frequencies have shape {df.shape}, expected {tc.shape}")
    return tc, sizes, df


# ------------------------------------------------------------------ tasks


def _choose_queries(Q: sp.csr_matrix, n: int, rng) -> np.ndarray:
    eligible = np.flatnonzero(np.diff(Q.indptr) > 0)
    if eligible.size == 0:
        raise ValueError("no query holds a term of the vocabulary")
    return np.sort(rng.choice(eligible, min(n, eligible.size), replace=False))


def _cut(counts, k, seed, threads, vocab):
    from sklearn.exceptions import ConvergenceWarning

    from tessaline import make_shards

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        return make_shards(counts, n_shards=k, random_state=seed, n_threads=threads, feature_names=vocab)


def load_task(name: str, k: int, seed: int = 0, quick: bool = False, threads: int | None = None,
              n_queries: int | None = None, partition: str = "topical") -> Task:
    """A collection ("debian", "20news", "web") cut into k shards (partition "topical": make_shards;
    "random": a random split into equal shards, without a model), with its sampled queries."""
    if partition not in ("topical", "random"):
        raise ValueError(f"partition must be 'topical' or 'random', got {partition!r}")
    if isinstance(k, bool) or not isinstance(k, (int, np.integer)) or k < 2:
        raise ValueError(f"k must be an int of at least 2, got {k!r}")
    import textdata

    rng = np.random.default_rng(seed)
    n_queries = n_queries or (QUICK_QUERIES if quick else QUERIES)
    seconds = {}
    t = time.perf_counter()
    if name in ("web", "web-overlap"):
        n_docs = WEB_QUICK_DOCUMENTS if quick else WEB_DOCUMENTS
        raw, topic, world = web_collection(n_docs, seed, overlap=name == "web-overlap")
        cols = _keep_columns(raw, textdata.VECTORIZER["min_df"], textdata.VECTORIZER["max_df"])
        counts = sp.csr_matrix(raw[:, cols])
        counts.sort_indices()
        column_of = np.full(raw.shape[1], -1, np.int64)
        column_of[cols] = np.arange(cols.size)
        vocab = world.vocab[cols]
        weights = np.diff(np.concatenate([[0.0], world.topic_cdf]))
        # queries of a random pool of items, twice the sample, of which those with a known term are kept
        pool = np.sort(rng.choice(n_docs, min(n_docs, 2 * n_queries), replace=False))
        rows, terms = [], []
        for r, i in enumerate(pool):
            words = rng.choice(world.topic_terms[topic[i]], QUERY_WORDS, replace=False, p=weights)
            c = column_of[words]
            c = c[c >= 0]
            rows.append(np.full(c.size, r))
            terms.append(c)
        rows, terms = np.concatenate(rows), np.concatenate(terms)
        Qall = sp.csr_matrix((np.ones(rows.size, np.int64), (rows, terms)), shape=(pool.size, cols.size))
        vectorizer = None
        note = (f"{n_docs:,} generated documents (" + ("2,000 overlapping topics of 1,500 Zipf-drawn words of "
                "300,000" if name == "web-overlap" else "bench/scale.py's world: 500,000 word types, 2,000 topics")
                + "), "
                f"{cols.size:,} terms after min_df / max_df; query: {QUERY_WORDS} words of the target's topic")
    else:
        from sklearn.feature_extraction.text import CountVectorizer

        docs, queries, note = collection_texts(name, quick, seed)
        vec = CountVectorizer(**textdata.VECTORIZER)
        counts = vec.fit_transform(docs).tocsr()
        counts.sort_indices()
        vocab = vec.get_feature_names_out()
        Qall = vec.transform(queries).tocsr()
        pool = np.arange(counts.shape[0])
        vectorizer = {"stop_words": sorted(vec.get_stop_words()), "lowercase": True, "token_pattern": vec.token_pattern}
    counts = sp.csr_matrix(counts, dtype=np.int64)
    chosen = _choose_queries(Qall, n_queries, rng)
    Q = sp.csr_matrix(Qall[chosen])
    items = pool[chosen]
    seconds["collection"] = time.perf_counter() - t
    t = time.perf_counter()
    if partition == "random":
        labels = rng.permutation(np.arange(counts.shape[0]) % k).astype(np.int64)
        model = None
        term_counts, sizes, doc_freq = shard_statistics(counts, labels, k)
        note += "; shards: a random split into equal parts"
    else:
        res = _cut(counts, k, seed, threads, vocab)
        labels = np.asarray(res.labels, np.int64)
        model = res.model(vectorizer=vectorizer) if vectorizer else res.model()
        term_counts, sizes, doc_freq = _checked_model_stats(model, counts, labels)
    seconds["cut"] = time.perf_counter() - t
    return Task(name=name, k=int(sizes.size), counts=counts, labels=labels, model=model, Q=Q,
                targets=labels[items], items=items, term_counts=term_counts, sizes=sizes, doc_freq=doc_freq,
                seed=seed, threads=threads or 1, note=note, seconds=seconds)


# ------------------------------------------------------------------ methods


def order_of(scores: np.ndarray) -> np.ndarray:
    """All shards per query by decreasing score, ties by shard number."""
    scores = np.asarray(scores, np.float64)
    if scores.ndim != 2:
        raise ValueError(f"scores must be queries x shards, got shape {scores.shape}")
    return np.argsort(-scores, axis=1, kind="stable").astype(np.int64)


def _query_terms(task: Task, Q) -> tuple[sp.csr_matrix, np.ndarray]:
    """The queries as 0/1 over the columns they use, and those columns."""
    Q = sp.csr_matrix(Q)
    if Q.shape[1] != task.term_counts.shape[1]:
        raise ValueError(f"queries have {Q.shape[1]} columns, the shards {task.term_counts.shape[1]}")
    if Q.nnz and (Q.data.min() < 0 or not np.all(np.isfinite(Q.data))):
        raise ValueError("query counts must be finite and non-negative")
    Q.eliminate_zeros()
    cols = np.unique(Q.indices)
    sub = sp.csr_matrix(Q[:, cols])
    sub.data = np.ones_like(sub.data, dtype=np.float64)
    return sub, cols


def _columns(m: sp.csr_matrix, cols: np.ndarray) -> sp.csr_matrix:
    return sp.csr_matrix(sp.csc_matrix(m)[:, cols])


def overlap(task: Task, Q) -> np.ndarray:
    """Shards by the number of the query's terms they hold, ties by the terms' summed relative
    frequency in the shard."""
    q, cols = _query_terms(task, Q)
    tc = _columns(task.term_counts, cols)
    total = np.asarray(task.term_counts.sum(axis=1)).ravel()
    rel = sp.diags(1.0 / np.maximum(total, 1)) @ tc
    present = tc.copy()
    present.data = (present.data > 0).astype(np.float64)
    hits = np.asarray((q @ present.T).todense())
    freq = np.asarray((q @ rel.T).todense())
    n = task.n_shards
    return np.lexsort((np.broadcast_to(np.arange(n), hits.shape), -freq, -hits), axis=-1)


def _bm25_weights(tf: sp.csr_matrix, lengths: np.ndarray, n_docs_with: np.ndarray, n_units: int,
                  k1: float = BM25_K1, b: float = BM25_B) -> sp.csr_matrix:
    """BM25 term weights of units (rows) for the columns of tf; idf over the units."""
    tf = sp.csr_matrix(tf, dtype=np.float64)
    idf = np.log1p((n_units - n_docs_with + 0.5) / (n_docs_with + 0.5))
    norm = k1 * (1 - b + b * lengths / max(float(lengths.mean()), 1e-12))
    row = np.repeat(np.arange(tf.shape[0]), np.diff(tf.indptr))
    data = idf[tf.indices] * tf.data * (k1 + 1) / (tf.data + norm[row])
    return sp.csr_matrix((data, tf.indices, tf.indptr), shape=tf.shape)


def bm25(task: Task, Q) -> np.ndarray:
    """BM25 with each shard as one big document (k1 = 1.2, b = 0.75, idf over the shards)."""
    q, cols = _query_terms(task, Q)
    tc = _columns(task.term_counts, cols)
    lengths = np.asarray(task.term_counts.sum(axis=1)).ravel()
    holding = np.bincount(tc.indices, minlength=cols.size)
    w = _bm25_weights(tc, lengths, holding, task.n_shards)
    return order_of(np.asarray((q @ w.T).todense()))


def inference_net(task: Task, Q) -> np.ndarray:
    """Belief of each query term in a shard, T = df / (df + 50 + 150 cw / avg cw) times
    I = log((S + 0.5) / cf) / log(S + 1), as 0.4 + 0.6 T I, averaged over the query's terms."""
    q, cols = _query_terms(task, Q)
    df = _columns(task.doc_freq, cols)
    df.eliminate_zeros()
    S = task.n_shards
    cw = np.asarray(task.term_counts.sum(axis=1)).ravel()
    cf = np.bincount(df.indices, minlength=cols.size).astype(np.float64)
    idf = np.log((S + 0.5) / np.maximum(cf, 1)) / np.log(S + 1.0)
    row = np.repeat(np.arange(S), np.diff(df.indptr))
    t = df.data / (df.data + INFERENCE_DF_BASE + INFERENCE_DF_SCALE * cw[row] / max(float(cw.mean()), 1e-12))
    ti = sp.csr_matrix((t * idf[df.indices], df.indices, df.indptr), shape=df.shape)
    n_terms = np.maximum(np.diff(q.indptr), 1)[:, None]
    belief = INFERENCE_DEFAULT_BELIEF + (1 - INFERENCE_DEFAULT_BELIEF) * np.asarray((q @ ti.T).todense()) / n_terms
    return order_of(belief)


def shard_sample(labels: np.ndarray, k: int, seed: int, rate: float = SAMPLE_RATE,
                 minimum: int = SAMPLE_MIN) -> np.ndarray:
    """A uniform sample of each shard's documents: rate of them, at least `minimum` (or all)."""
    rng = np.random.default_rng([seed, 7])
    picked = []
    for s in range(k):
        members = np.flatnonzero(labels == s)
        n = min(members.size, max(minimum, math.ceil(rate * members.size)))
        picked.append(rng.choice(members, n, replace=False))
    return np.sort(np.concatenate(picked)) if picked else np.zeros(0, np.int64)


def sample_votes(task: Task, Q) -> np.ndarray:
    """The queries retrieve the top n documents of one BM25 index over a uniform sample of every
    shard (2 %, at least 10 documents); each retrieved document votes for its shard with
    (n - rank) / n, scaled by the shard's size over its sample size; n = 10 % of the sample, within
    [50, 300]."""
    q, cols = _query_terms(task, Q)
    sample = shard_sample(task.labels, task.n_shards, task.seed)
    docs = task.counts[sample]
    lengths = np.asarray(docs.sum(axis=1)).ravel().astype(np.float64)
    sub = _columns(docs, cols)
    holding = np.bincount(sub.indices, minlength=cols.size)
    w = _bm25_weights(sub, lengths, holding, sample.size)
    shard = task.labels[sample]
    per_sample = np.bincount(shard, minlength=task.n_shards)
    scale = task.sizes / np.maximum(per_sample, 1)
    n = int(min(SAMPLE_TOP_MAX, max(SAMPLE_TOP_MIN, round(SAMPLE_TOP_SHARE * sample.size)), sample.size))
    scores = np.zeros((q.shape[0], task.n_shards))
    for lo in range(0, q.shape[0], 256):
        s = np.asarray((q[lo:lo + 256] @ w.T).todense())
        top = np.argpartition(-s, n - 1, axis=1)[:, :n]
        top = np.take_along_axis(top, np.argsort(-np.take_along_axis(s, top, axis=1), axis=1, kind="stable"), axis=1)
        got = np.take_along_axis(s, top, axis=1) > 0
        vote = np.where(got, (n - np.arange(n)) / n, 0.0)
        for r in range(s.shape[0]):
            scores[lo + r] = np.bincount(shard[top[r]], weights=vote[r], minlength=task.n_shards)
    return order_of(scores * scale)


def gamma_cut_scores(mean: np.ndarray, var: np.ndarray, sizes: np.ndarray, expected: float,
                     iterations: int = 36, threads: int = 1) -> np.ndarray:
    """Per query (rows) and shard (columns): size x P(score > c), the score Gamma-distributed with
    the given moments, c chosen per query so that the expected documents above it over all shards
    is `expected` (bisection; a query with fewer documents than that in reach keeps c = 0)."""
    from concurrent.futures import ThreadPoolExecutor

    from scipy.special import gammaincc

    mean = np.asarray(mean, np.float64)
    var = np.asarray(var, np.float64)
    sizes = np.asarray(sizes, np.float64)
    if mean.shape != var.shape or mean.ndim != 2 or sizes.shape != (mean.shape[1],):
        raise ValueError(f"moments {mean.shape} / {var.shape} do not match {sizes.shape} shards")
    rows, cols = np.nonzero((mean > 0) & (var > 0))
    m, v = mean[rows, cols], var[rows, cols]
    shape, scale, size = m * m / v, v / m, sizes[cols]
    n_queries = mean.shape[0]
    chunks = np.array_split(np.arange(rows.size), max(1, min(threads, rows.size // 5000)))

    def above(c, pool):
        x = c[rows] / scale
        parts = pool.map(lambda ix: gammaincc(shape[ix], x[ix]), chunks)
        return size * np.concatenate(list(parts)) if rows.size else np.zeros(0)

    total = np.bincount(rows, weights=size, minlength=n_queries)
    want = np.minimum(expected, total)
    lo = np.zeros(n_queries)
    hi = np.zeros(n_queries)
    np.maximum.at(hi, rows, m + 50 * np.sqrt(v))
    with ThreadPoolExecutor(len(chunks)) as pool:
        for _ in range(iterations):
            mid = (lo + hi) / 2
            over = np.bincount(rows, weights=above(mid, pool), minlength=n_queries) > want
            lo = np.where(over, mid, lo)
            hi = np.where(over, hi, mid)
        out = np.zeros_like(mean)
        out[rows, cols] = above(lo, pool)
    return out


def score_gamma(task: Task, Q) -> np.ndarray:
    """Per shard, the mean and variance of each query term's document weight (1 + log tf) idf over
    the shard's documents (documents without the term count as 0); a query's document score has
    the sum of the means and of the variances, fitted by a Gamma; a global cut leaves about 400
    documents above it (at most a twentieth of the collection), and a shard scores the documents
    it is expected to hold above the cut."""
    q, cols = _query_terms(task, Q)
    sub = _columns(task.counts, cols).astype(np.float64)
    n_docs = task.counts.shape[0]
    df = np.bincount(sub.indices, minlength=cols.size)
    idf = np.log(n_docs / np.maximum(df, 1))
    w = sub.copy()
    w.data = (1 + np.log(w.data)) * idf[w.indices]
    w2 = w.copy()
    w2.data = w.data ** 2
    m = membership(task.labels, task.n_shards)
    size = np.maximum(task.sizes, 1).astype(np.float64)[:, None]
    mean_t = np.asarray((m @ w).todense()) / size
    var_t = np.maximum(np.asarray((m @ w2).todense()) / size - mean_t ** 2, 0)
    mean = np.asarray((q @ sp.csr_matrix(mean_t.T)).todense())
    var = np.asarray((q @ sp.csr_matrix(var_t.T)).todense())
    expected = min(GAMMA_EXPECTED_DOCS, max(1.0, n_docs / 20))
    return order_of(gamma_cut_scores(mean, var, task.sizes, expected, threads=task.threads))


def tessaline_rank(task: Task, Q, method: str | None = None) -> np.ndarray:
    if task.model is None:
        raise ValueError("a random split has no model")
    kwargs = {} if method is None else {"method": method}
    order, _ = task.model.rank(sp.csr_matrix(Q), top=task.n_shards, **kwargs)
    return np.asarray(order, np.int64)


def random_order(task: Task, Q) -> np.ndarray:
    rng = np.random.default_rng([task.seed, 11])
    return np.argsort(rng.random((Q.shape[0], task.n_shards)), axis=1)


BASELINES = {"overlap": overlap, "bm25": bm25, "inference_net": inference_net, "sample_votes": sample_votes,
             "score_gamma": score_gamma}
METHODS = {**BASELINES, "tessaline": tessaline_rank, "random": random_order}


def methods_for(task: Task) -> dict:
    """The methods of a task: the baselines, random order and, with a model, its ranking and each
    of its named ranking methods."""
    out = dict(BASELINES)
    if task.model is not None:
        out["tessaline"] = tessaline_rank
        for name in type(task.model).RANK_METHODS:
            out[f"tessaline:{name}"] = (lambda t, Q, _n=name: tessaline_rank(t, Q, _n))
    out["random"] = random_order
    return out


# ------------------------------------------------------------------ metrics


RECALLS = (0.8, 0.9, 0.95)


def recall_measures(task: Task, label: str) -> list:
    """Per R of RECALLS: how often the target's shard is in the prefix ``recall=R`` gives, and
    the prefix's mean length."""
    out = []
    for r in RECALLS:
        shards, _ = task.model.rank(task.Q, recall=r)
        reached = float(np.mean((shards == np.asarray(task.targets)[:, None]).any(axis=1)))
        out.append([label, str(task.n_shards), f"{r:g}", f"{reached:.3f}", f"{reached - r:+.3f}",
                    f"{float(np.mean((shards >= 0).sum(axis=1))):.2f}"])
    return out


def ranks_of(order, targets) -> np.ndarray:
    """Position (0 = first) of each query's target in its order."""
    order = np.asarray(order)
    targets = np.asarray(targets)
    if order.ndim != 2 or targets.ndim != 1 or order.shape[0] != targets.shape[0]:
        raise ValueError(f"order must be queries x shards and targets one per query, got {order.shape} and "
                         f"{targets.shape}")
    hit = order == targets[:, None]
    found = hit.any(axis=1)
    if not found.all():
        raise ValueError(f"query {int(np.flatnonzero(~found)[0])}: its target is not in its order")
    return np.argmax(hit, axis=1)


def evaluate(order, targets) -> dict:
    """Hit rates within the top 1 / 3 / 5, mean reciprocal rank and the shards needed for 90 % of
    the queries (the smallest n with the target within the top n for at least 90 % of them)."""
    ranks = ranks_of(order, targets)
    if ranks.size == 0:
        raise ValueError("no queries")
    out = {f"hit@{t}": float(np.mean(ranks < t)) for t in TOPS}
    out["mrr"] = float(np.mean(1.0 / (ranks + 1)))
    out["n90"] = int(np.sort(ranks)[math.ceil(0.9 * ranks.size) - 1] + 1)
    return out


def run_task(task: Task, methods: dict | None = None) -> list[tuple[str, dict, float]]:
    """(method, metrics, seconds) of every method on the task."""
    rows = []
    for name, fn in (methods or methods_for(task)).items():
        t = time.perf_counter()
        order = fn(task, task.Q)
        rows.append((name, evaluate(order, task.targets), time.perf_counter() - t))
    return rows


# ------------------------------------------------------------------ the report


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--collections", default="debian,20news,web")
    parser.add_argument("--quick", action="store_true", help=f"{QUICK_DOCUMENTS:,} documents of each text "
                        f"collection, {WEB_QUICK_DOCUMENTS:,} generated, {QUICK_QUERIES} queries")
    parser.add_argument("--queries", type=int, default=None)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--threads", type=int, default=6)
    parser.add_argument("--random-split", default="debian", help="the collection also split at random (100 shards)")
    parser.add_argument("--results", default=os.path.join(HERE, "results"))
    parser.add_argument("--no-save", action="store_true")
    args = parser.parse_args(argv)
    if args.threads < 1:
        parser.error("--threads must be at least 1")

    from threadpoolctl import threadpool_limits

    from quality import versions
    from report import table, write_new
    from run import cpu_model, git_revision

    start = time.perf_counter()
    load = os.getloadavg()
    plan = []
    for name in args.collections.split(","):
        for k in ((WEB_SHARDS,) if name.startswith("web") else SHARDS):
            plan.append((name, k, "topical"))
        if name == args.random_split:
            plan.append((name, 100, "random"))
    rows, notes, recall_rows = [], {}, []
    with threadpool_limits(args.threads):
        for name, k, partition in plan:
            task = load_task(name, k, args.seed, quick=args.quick, threads=args.threads, n_queries=args.queries,
                             partition=partition)
            notes[name] = task.note.split("; shards:")[0]
            label = name if partition == "topical" else f"{name} (random split)"
            print(f"rank: {label} K={task.n_shards}: {task.Q.shape[0]} queries, cut {task.seconds['cut']:.0f} s",
                  file=sys.stderr, flush=True)
            if task.model is not None:   # the tables built on the first call, not timed with a method
                task.model.rank(task.Q[:1])
            for method, m, seconds in run_task(task):
                rows.append([label, str(task.n_shards), method, f"{m['hit@1']:.3f}", f"{m['hit@3']:.3f}",
                             f"{m['hit@5']:.3f}", f"{m['mrr']:.3f}", str(m["n90"]), f"{seconds:.1f}"])
            rows.append([""] * 9)
            if task.model is not None:
                recall_rows.extend(recall_measures(task, label))
    rows = rows[:-1]
    total = time.perf_counter() - start
    text = "\n".join(table(["collection", "shards", "method", "hit@1", "hit@3", "hit@5", "MRR", "shards for 90 %",
                            "seconds"], rows))
    text += ("\n\n`rank --recall R` (ShardModel.rank(Q, recall=R), method likelihood): the share of the queries "
             "whose target's shard is in the prefix, against R, and the shards searched per query on average:\n\n")
    text += "\n".join(table(["collection", "shards", "R", "reached", "reached - R", "shards searched"], recall_rows))
    cores = os.cpu_count()
    head = (f"# Known-item routing: the target's shard among the ranked shards\n\n{datetime.date.today()}, "
            f"{cpu_model()}, {cores} cores, {args.threads} threads used, load {load[0]:.1f} / {load[1]:.1f} / "
            f"{load[2]:.1f} (1 / 5 / 15 min) at the start, {os.getloadavg()[0]:.1f} at the end; revision "
            f"{git_revision()}; seed {args.seed}{'; --quick' if args.quick else ''}; {total / 60:.1f} min in all; "
            f"versions {versions()}\n\n"
            + "".join(f"- {n}: {note}\n" for n, note in notes.items())
            + "\nBaselines with the literature's defaults, none tuned here: BM25 k1 = 1.2, b = 0.75; inference "
              "network 0.4 + 0.6 T I with 50 + 150 cw / avg cw; sample votes: 2 % of each shard (at least 10), "
              "BM25 over the sample, top n = 10 % of the sample within [50, 300], vote (n - rank) / n times "
              "size / sample size; Gamma: weight (1 + log tf) idf, 400 documents above the cut. Seconds: ranking "
              "all queries.\n\n")
    print(head + text)
    if not args.no_save:
        stem = f"{datetime.date.today()}-{cores}cores-rank{'-quick' if args.quick else ''}"
        print(f"wrote {write_new(args.results, stem, head + text + chr(10))}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
