"""make_shards with n_shards: exactly that many shards whenever the size bound allows it, with the
cap and the small-shard bound kept; the topical merge; per-shard statistics that match the
documents."""

import math

import numpy as np
import pytest
import scipy.sparse as sp
from helpers_topics import topical_counts

from tessaline import make_shards
from tessaline.sharding import merge, sums
from tessaline.sharding.source import Source


def assert_exact(res, n, asked):
    assert res.n_shards == min(asked, n)
    assert res.sizes.sum() == n and (res.sizes > 0).all()
    np.testing.assert_array_equal(np.bincount(res.labels, minlength=res.n_shards), res.sizes)
    assert res.sizes.max() <= res.max_size
    # at most one shard below half the target (halves of shards above the target, merges grow)
    assert np.count_nonzero(res.sizes < math.floor(res.target_size / 2)) <= 1


@pytest.fixture(scope="module")
def skewed():
    return topical_counts([700] + [8] * 25 + [3] * 10, n_terms=300, seed=5)


@pytest.mark.parametrize("asked", [1, 2, 7, 10, 26, 40, 100, 300])
def test_the_count_asked_for(skewed, asked):
    X, _ = skewed
    res = make_shards(X, n_shards=asked, random_state=0)
    assert_exact(res, X.shape[0], asked)
    assert res.shortfall() is None


@pytest.mark.parametrize("case", ["identical", "empty documents", "more shards than documents"])
def test_the_count_in_hard_cases(case):
    if case == "identical":   # clustering cannot split copies: halves in document order
        X = sp.csr_matrix(np.tile([[3, 1, 0, 2]], (90, 1)))
        asked = 9
    elif case == "empty documents":
        X, _ = topical_counts([60, 30, 10], seed=2)
        X = sp.vstack([X, sp.csr_matrix((40, X.shape[1]), dtype=X.dtype)], format="csr")
        asked = 13
    else:
        X, _ = topical_counts([4, 3], seed=1)
        asked = 20
    res = make_shards(X, n_shards=asked, random_state=0)
    assert_exact(res, X.shape[0], asked)
    if asked > X.shape[0]:
        assert "not the 20 asked for" in res.shortfall()


@pytest.mark.parametrize("target", [33.3, 7.0])
def test_target_size_keeps_its_range(skewed, target):
    X, _ = skewed
    n = X.shape[0]
    res = make_shards(X, target_size=target, random_state=0)
    assert res.sizes.max() <= res.max_size
    assert np.count_nonzero(res.sizes < 0.55 * res.target_size) <= 1
    assert math.ceil(n / res.max_size) <= res.n_shards <= n // (0.55 * res.target_size) + 1


@pytest.mark.parametrize("small_topic", [0, 1])
def test_a_small_shard_joins_the_most_similar_shard_with_room(small_topic):
    # shards of topics 0 and 1 (100 documents each) and one of 10 documents of topic
    # `small_topic`; both big shards have room for it (limit 110): it joins its own topic
    from tessaline.engine import collection, settings
    from tessaline.sharding import sums

    rng = np.random.default_rng(0)
    topics = [np.r_[np.full(10, 0.1), np.zeros(10)], np.r_[np.zeros(10), np.full(10, 0.1)]]
    parts = [rng.multinomial(30, topics[t], size=m) for t, m in ((0, 100), (1, 100), (small_topic, 10))]
    X = sp.csr_matrix(np.vstack(parts).astype(np.int64))
    coll = collection.prepare(X)
    docs = coll.whole()
    labels = np.repeat([0, 1, 2], [100, 100, 10]).astype(np.int64)
    tf, _ = sums.sums_of(docs, None, labels, 3, X.shape[1], True)
    stats = sums.ShardStats(tf, None, [100, 100, 10], [100, 100, 10], X.shape[1])
    background = collection.background_model(coll.mass)
    sim = merge.Similarity(stats, settings.Score(0.97, 0.8), background)
    merge.merge_small(labels, stats, sim, below=90, limit=110)
    assert stats.count == 2
    assert (labels[200:] == small_topic).all() and (labels[:200] == np.repeat([0, 1], 100)).all()
    np.testing.assert_allclose(stats.tf[small_topic].toarray(),
                               np.asarray(docs[labels == small_topic].sum(axis=0)), rtol=1e-12)


@pytest.mark.parametrize("chunk", [3, 1 << 22])
def test_the_similarity_matrices_are_those_of_the_centroids_and_their_logs(limits, chunk):
    """The terms x shards matrices of the centroids and of their logs over the background (made
    from one index, the logs a chunk of entries at a time) are, bit for bit, the transposes of
    the centroids' matrix and of that matrix with its logs."""
    from tessaline.engine import settings
    from tessaline.sharding import sums

    rng = np.random.default_rng(3)
    n_features = 40
    tf = [sp.csr_matrix(rng.random((1, n_features)) * (rng.random((1, n_features)) < 0.3)) for _ in range(7)]
    tf[2] = sp.csr_matrix((1, n_features))   # a shard without terms
    stats = sums.ShardStats(tf, None, [3, 1, 0, 5, 2, 4, 6], [3, 1, 1, 5, 2, 4, 6], n_features)
    background = rng.random(n_features) + 0.01
    background /= background.sum()
    limits(log_chunk=chunk)
    sim = merge.Similarity(stats, settings.Score(0.97, 0.8), background)
    C = sp.vstack([sim._centroid(s) for s in range(7)], format="csr")
    C.eliminate_zeros()
    G = C.copy()
    G.data = sim._logs(C.indices, C.data)
    for got, want in ((sim.CT, C.T.tocsr()), (sim.GT, G.T.tocsr())):
        np.testing.assert_array_equal(got.indptr, want.indptr)
        np.testing.assert_array_equal(got.indices, want.indices)
        assert got.data.tobytes() == want.data.tobytes()


def test_the_shards_changed_since_the_matrix_are_scored_as_by_a_new_one(limits):
    """The shards changed since the similarity matrix was made are scored from a late matrix of
    their own (made again every LATE_BATCH changes) and one by one after it: the similarities
    are those of a matrix made anew, and the merges are the same for any LATE_BATCH."""
    from tessaline.engine import settings
    from tessaline.sharding import sums

    rng = np.random.default_rng(5)
    n_features, k = 60, 40
    tf = [sp.csr_matrix(rng.random((1, n_features)) * (rng.random((1, n_features)) < 0.25)) for _ in range(k)]
    sizes = rng.integers(1, 12, k)
    background = rng.random(n_features) + 0.01
    background /= background.sum()
    score = settings.Score(0.97, 0.8)

    def fresh_stats():
        return sums.ShardStats([t.copy() for t in tf], None, sizes, sizes, n_features)

    stats = fresh_stats()
    limits(late_batch=3)
    sim = merge.Similarity(stats, score, background)
    for step in range(30):
        alive = np.flatnonzero(stats.alive)
        s, t = (int(v) for v in rng.choice(alive, 2, replace=False))
        stats.join(s, t)
        sim.changed(t)
        alive = np.flatnonzero(stats.alive)
        only = alive[rng.random(alive.size) < 0.7]
        probe = int(rng.choice(alive))
        got = sim(stats.mean(probe), only=only)[0]
        want = merge.Similarity(stats, score, background)(stats.mean(probe))[0]
        np.testing.assert_allclose(got[only], want[only], rtol=1e-12, atol=1e-15)
    assert sim.late.size > 0   # the late matrix was used

    merged = {}
    for batch in (2, 10**9):
        limits(late_batch=batch)
        stats = fresh_stats()
        labels = np.repeat(np.arange(k), sizes)
        merge.merge_small(labels, stats, merge.Similarity(stats, score, background), below=20, limit=30)
        merged[batch] = labels
    np.testing.assert_array_equal(merged[2], merged[10**9])
    assert np.unique(merged[2]).size < k / 2


def test_statistics_match_the_documents(skewed):
    X, _ = skewed
    X = sp.vstack([X, sp.csr_matrix((5, X.shape[1]), dtype=X.dtype)], format="csr")
    res = make_shards(X, n_shards=12, random_state=0)
    st = res.stats
    dense = X.toarray()
    lengths = dense.sum(axis=1)
    tf = dense / np.maximum(lengths, 1)[:, None]
    for s in range(res.n_shards):
        mine = res.labels == s
        np.testing.assert_array_equal(st.term_counts[s].toarray().ravel(), dense[mine].sum(axis=0))
        np.testing.assert_allclose(st.tf_sums[s].toarray().ravel(), tf[mine].sum(axis=0), rtol=1e-12, atol=1e-15)
        assert st.with_terms[s] == np.count_nonzero(lengths[mine])
        np.testing.assert_allclose(st.length_quantiles[s], np.quantile(lengths[mine], sums.LENGTH_QUANTILES))


def test_the_threaded_product_is_the_product():
    from tessaline.sharding.sums import product

    A = sp.random(3000, 500, density=0.05, format="csr", random_state=0)
    B = sp.random(500, 200, density=0.1, format="csr", random_state=1)
    one = product(A, B, 1)
    for workers in (2, 7):
        many = product(A, B, workers)
        np.testing.assert_array_equal(many.toarray(), one.toarray())


@pytest.fixture(scope="module")
def nouns():
    from tessaline.datasets import load_wordnet_nouns

    return load_wordnet_nouns()


@pytest.mark.parametrize("asked", [10, 26, 100, 500])
def test_the_count_on_the_embedded_corpus(nouns, asked):
    res = make_shards(nouns.data, n_shards=asked, random_state=0, n_threads=4)
    assert_exact(res, nouns.data.shape[0], asked)
    assert res.params["shard_counts"]["final"] == asked


def test_a_shard_that_fits_nowhere_whole_is_dissolved():
    # five shards of 6 documents, cap 10, 3 asked for: no two fit together, so the smallest is
    # dissolved, each of its documents into the most similar shard with room
    from tessaline.engine import collection, settings
    from tessaline.sharding import sums

    rng = np.random.default_rng(3)
    topics = np.eye(5).repeat(4, axis=1) / 4.0   # five topics of four terms each
    X = sp.csr_matrix(np.vstack([rng.multinomial(20, topics[t], size=6) for t in range(5)]).astype(np.int64))
    coll = collection.prepare(X)
    docs = coll.whole()
    labels = np.repeat(np.arange(5), 6).astype(np.int64)
    tf, counts = sums.sums_of(docs, coll.totals, labels, 5, X.shape[1], True)
    stats = sums.ShardStats(tf, counts, [6] * 5, [6] * 5, X.shape[1])
    sim = merge.Similarity(stats, settings.Score(0.97, 0.8), collection.background_model(coll.mass))
    merge.reduce_to(labels, stats, sim, 3, 10, Source(coll, settings.Settings().check()))
    assert stats.count == 3
    sizes = np.bincount(labels)
    assert sizes[sizes > 0].max() <= 10 and sizes.sum() == 30
    np.testing.assert_array_equal(np.bincount(labels, minlength=5), stats.sizes)
    for s in np.flatnonzero(stats.alive):   # the statistics follow the documents
        np.testing.assert_array_equal(stats.counts[s].toarray().ravel(), X[labels == s].sum(axis=0).A1)


def test_summed_counts_widen_before_they_overflow():
    from tessaline.sharding.sums import _add_counts, _counts_row

    big = _counts_row(np.array([0.0, 2.0**31 - 10, 3.0]))
    assert big.dtype == np.int32
    total = _add_counts(big, _counts_row(np.array([1.0, 20.0, 0.0])))
    assert total.dtype == np.int64 and total.toarray().tolist() == [[1, 2**31 + 10, 3]]
    assert _counts_row(np.array([0.5, 1.0])).dtype == np.float64   # weights stay doubles
