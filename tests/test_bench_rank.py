"""The parts of bench/rank.py whose mistakes would skew the routing benchmark silently: the baselines'
rankings on shards whose right answer is plain, the metrics, the per-shard statistics and the Gamma
cut, and the report file that never replaces another."""

import math

import numpy as np
import pytest
import scipy.sparse as sp
from helpers_bench import load_bench


def _module(name):
    return load_bench(name)


rank = _module("rank")

# terms 0-1 live in shard 0 only, 2-3 in shard 1, 4-5 in shard 2; shard 3 mixes 2-5 and is the largest
N_TERMS = 7


def _task(with_common_term=True):
    rng = np.random.default_rng(0)
    rows, labels = [], []
    own = {0: (0, 1), 1: (2, 3), 2: (4, 5), 3: (2, 3, 4, 5)}
    for shard, n_docs in ((0, 6), (1, 8), (2, 7), (3, 12)):
        for _ in range(n_docs):
            row = np.zeros(N_TERMS, np.int64)
            for t in own[shard]:
                row[t] = rng.integers(1, 4)
            if with_common_term:
                row[6] = 1  # a term every document holds
            rows.append(row)
            labels.append(shard)
    counts = sp.csr_matrix(np.array(rows))
    labels = np.array(labels)
    term_counts, sizes, doc_freq = rank.shard_statistics(counts, labels, 4)
    return rank.Task(name="toy", k=4, counts=counts, labels=labels, model=None, Q=None, targets=None,
                     items=None, term_counts=term_counts, sizes=sizes, doc_freq=doc_freq)


def _queries(*term_sets):
    q = np.zeros((len(term_sets), N_TERMS), np.int64)
    for i, terms in enumerate(term_sets):
        q[i, list(terms)] = 1
    return sp.csr_matrix(q)


@pytest.mark.parametrize("method", sorted(rank.BASELINES))
def test_each_baseline_puts_the_shard_with_all_query_terms_above_those_with_none(method):
    task = _task()
    # the common term of every document must not swamp the terms that tell the shards apart
    Q = _queries((0, 1), (0, 1, 6), (4, 5), (4,))
    order = rank.BASELINES[method](task, Q)
    assert order.shape == (4, 4)
    assert all(sorted(row) == [0, 1, 2, 3] for row in order.tolist())
    assert order[0, 0] == 0 and order[1, 0] == 0
    position = {s: int(np.flatnonzero(order[2] == s)[0]) for s in range(4)}
    # shards 2 and 3 hold terms 4 and 5; shards 0 and 1 hold neither
    assert max(position[2], position[3]) < min(position[0], position[1])
    position = {s: int(np.flatnonzero(order[3] == s)[0]) for s in range(4)}
    assert max(position[2], position[3]) < min(position[0], position[1])


@pytest.mark.parametrize("method", sorted(rank.BASELINES))
def test_baselines_refuse_queries_of_another_vocabulary(method):
    with pytest.raises(ValueError, match="columns"):
        rank.BASELINES[method](_task(), sp.csr_matrix(np.ones((1, N_TERMS + 1))))


def test_shard_statistics_count_documents_for_doc_freq_and_tokens_for_term_counts():
    counts = sp.csr_matrix(np.array([[3, 0, 1], [1, 1, 0], [0, 0, 5], [2, 0, 0]]))
    term_counts, sizes, doc_freq = rank.shard_statistics(counts, np.array([0, 0, 1, 1]), 2)
    assert term_counts.toarray().tolist() == [[4, 1, 1], [2, 0, 5]]
    assert doc_freq.toarray().tolist() == [[2, 1, 1], [1, 0, 1]]
    assert sizes.tolist() == [2, 2]


@pytest.mark.parametrize("labels", [np.array([0, 2, 1]), np.array([0, -1, 1]), np.array([0, 1])])
def test_shard_statistics_refuse_labels_outside_the_shards_or_of_another_length(labels):
    with pytest.raises(ValueError):
        rank.shard_statistics(sp.csr_matrix(np.eye(3, dtype=np.int64)), labels, 2)


def test_evaluate_on_a_hand_made_ranking():
    ranks = np.array([0, 1, 2, 4, 0, 0, 0, 0, 0, 9])
    shards = 10
    targets = np.arange(ranks.size) % shards
    order = np.empty((ranks.size, shards), np.int64)
    for i, (r, t) in enumerate(zip(ranks, targets)):
        others = [s for s in range(shards) if s != t]
        order[i] = others[:r] + [t] + others[r:]
    m = rank.evaluate(order, targets)
    assert m["hit@1"] == pytest.approx(0.6)
    assert m["hit@3"] == pytest.approx(0.8)
    assert m["hit@5"] == pytest.approx(0.9)
    assert m["mrr"] == pytest.approx((6 + 1 / 2 + 1 / 3 + 1 / 5 + 1 / 10) / 10)
    # 9 of the 10 targets are within the first 5 shards, 8 within the first 3
    assert m["n90"] == 5


@pytest.mark.parametrize("order, targets, message", [
    (np.array([[1, 2], [0, 1]]), np.array([0, 0]), "not in its order"),
    (np.array([[0, 1]]), np.array([0, 1]), "one per query"),
    (np.array([0, 1]), np.array([0]), "queries x shards"),
])
def test_evaluate_refuses_orders_that_do_not_fit_the_targets(order, targets, message):
    with pytest.raises(ValueError, match=message):
        rank.evaluate(order, targets)


def test_the_gamma_cut_leaves_the_expected_count_above_it_and_nothing_in_shards_without_the_terms():
    mean = np.array([[2.0, 1.0, 0.0, 0.5], [0.3, 0.0, 0.0, 0.2]])
    var = np.array([[1.0, 0.5, 0.0, 0.4], [0.1, 0.0, 0.0, 0.1]])
    sizes = np.array([100.0, 300.0, 50.0, 1000.0])
    out = rank.gamma_cut_scores(mean, var, sizes, expected=40.0, threads=2)
    assert out.sum(axis=1) == pytest.approx([40.0, 40.0], rel=1e-6)
    assert out[0, 2] == 0 and out[1, 1] == 0 and out[1, 2] == 0
    # fewer documents in reach than asked for: every live shard keeps all of its documents
    few = rank.gamma_cut_scores(mean, var, sizes, expected=1e6)
    assert few[0].tolist() == [100.0, 300.0, 0.0, 1000.0]


def test_sample_takes_whole_small_shards_and_the_rate_of_large_ones():
    labels = np.repeat([0, 1, 2], [5, 40, 2000])
    picked = rank.shard_sample(labels, 3, seed=0, rate=0.02, minimum=10)
    assert np.bincount(labels[picked], minlength=3).tolist() == [5, 10, math.ceil(0.02 * 2000)]
    assert np.unique(picked).size == picked.size


@pytest.mark.parametrize("text, query, document", [
    ("re gospel dating in article writes", "gospel dating in", "article writes"),
    ("alt atheism faq resources", "alt atheism faq", "resources"),
    ("short", "short", ""),
])
def test_the_lead_words_of_a_message_are_its_query_and_not_its_document(text, query, document):
    assert rank._lead(text, 3) == (query, document)


def test_a_report_never_replaces_an_existing_file(tmp_path):
    (tmp_path / "day-rank.md").write_text("someone else's\n")
    first = load_bench("report").write_new(str(tmp_path), "day-rank", "one\n")
    second = load_bench("report").write_new(str(tmp_path), "day-rank", "two\n")
    assert (tmp_path / "day-rank.md").read_text() == "someone else's\n"
    assert {open(first).read(), open(second).read()} == {"one\n", "two\n"}
    assert sorted(p.name for p in tmp_path.iterdir()) == ["day-rank-2.md", "day-rank-3.md", "day-rank.md"]
