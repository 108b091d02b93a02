"""How well a saved sharding ranks shards for queries: `python bench/rank.py [--corpora wordnet,20news]
[--held-out 2000] [--seeds 3] [--threads N]`.

Each corpus is split at random into held-out documents and the rest, which is counted
(CountVectorizer with English stop words, min_df=2, max_df=0.5) and sharded with make_shards at
n_shards = K (the classes, and a larger K). A query is made of W words drawn from a held-out
document's own counted words (W = 2, 5, 10; documents with fewer are skipped). Its right
shard is the shard holding most of the training documents of the query's class. Reported: how
often the right shard is in the top 1 / 3 / 10 of the ranking (ShardModel.rank, the sharding's
similarity), against ranking the shards by term overlap (the number of the query's words that
occur in the shard, ties broken by their summed relative frequency there), and a random order.
Prints a Markdown table and writes it to bench/results/.
"""

from __future__ import annotations

import argparse
import datetime
import os
import statistics
import sys
import time
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import numpy as np
import scipy.sparse as sp
import textdata
from quality import versions
from run import cpu_model, git_revision

WORDS = (2, 5, 10)
TOPS = (1, 3, 10)


def corpus_texts(name):
    if name == "wordnet":
        from tessaline.datasets import load_wordnet_nouns

        nouns = load_wordnet_nouns(return_text=True)
        return list(nouns.text), np.asarray(nouns.target)
    labels, texts, _ = textdata.load_texts(name)
    _, y = np.unique(np.asarray(labels), return_inverse=True)
    return list(texts), y


def overlap_ranking(query_counts, term_counts):
    """Shards by the number of the query's terms they hold, ties by the terms' summed relative
    frequency in the shard, then by shard number."""
    present = (term_counts > 0).astype(np.float64)
    rel = sp.diags(1.0 / np.maximum(np.asarray(term_counts.sum(axis=1)).ravel(), 1)) @ term_counts
    q = (query_counts > 0).astype(np.float64)
    hits = np.asarray((q @ present.T).todense())
    freq = np.asarray((q @ rel.T).todense())
    n = term_counts.shape[0]
    order = np.lexsort((np.broadcast_to(np.arange(n), hits.shape), -freq, -hits), axis=-1)
    return order


def hit_rates(order, right):
    ranks = np.argmax(order == right[:, None], axis=1)
    return [float(np.mean(ranks < t)) for t in TOPS]


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpora", default="wordnet,20news")
    parser.add_argument("--held-out", type=int, default=2000)
    parser.add_argument("--seeds", type=int, default=3)
    parser.add_argument("--threads", type=int, default=None)
    parser.add_argument("--results", default=os.path.join(HERE, "results"))
    parser.add_argument("--no-save", action="store_true")
    args = parser.parse_args(argv)

    from sklearn.exceptions import ConvergenceWarning
    from sklearn.feature_extraction.text import CountVectorizer

    from tessaline import make_shards

    load = os.getloadavg()[0]
    rows = []
    for name in args.corpora.split(","):
        texts, y = corpus_texts(name)
        classes = int(y.max()) + 1
        for k in (classes, 100 if classes * 4 < 100 else classes * 4):
            acc = {}
            for seed in range(args.seeds):
                rng = np.random.default_rng(seed)
                held = np.zeros(len(texts), bool)
                held[rng.choice(len(texts), args.held_out, replace=False)] = True
                vec = CountVectorizer(**textdata.VECTORIZER)
                train = vec.fit_transform([t for t, h in zip(texts, held) if not h]).tocsr()
                y_train, y_held = y[~held], y[held]
                vocab = vec.get_feature_names_out()
                t = time.perf_counter()
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", ConvergenceWarning)
                    res = make_shards(train, n_shards=k, random_state=seed, n_threads=args.threads,
                                      feature_names=vocab)
                shard_seconds = time.perf_counter() - t
                model = res.model(vectorizer={"stop_words": sorted(vec.get_stop_words()), "lowercase": True,
                                              "token_pattern": vec.token_pattern})
                owner = np.array([np.bincount(res.labels[y_train == c], minlength=res.n_shards).argmax()
                                  if np.any(y_train == c) else -1 for c in range(classes)])
                held_counts = vec.transform([t for t, h in zip(texts, held) if h]).tocsr()
                for w in WORDS:
                    picks, right = [], []
                    for i in range(held_counts.shape[0]):
                        a, z = held_counts.indptr[i], held_counts.indptr[i + 1]
                        words = np.repeat(held_counts.indices[a:z], held_counts.data[a:z])
                        if words.size < w or owner[y_held[i]] < 0:
                            continue
                        chosen = rng.choice(words, w, replace=False)
                        picks.append(np.bincount(chosen, minlength=len(vocab)))
                        right.append(owner[y_held[i]])
                    if not picks:
                        continue
                    Q = sp.csr_matrix(np.array(picks, dtype=np.int64))
                    right = np.array(right)
                    t = time.perf_counter()
                    order, _ = model.rank(Q, top=res.n_shards)
                    rank_seconds = time.perf_counter() - t
                    base = overlap_ranking(Q, model.term_counts)
                    rand = np.argsort(rng.random((Q.shape[0], res.n_shards)), axis=1)
                    entry = acc.setdefault(w, {"ours": [], "overlap": [], "random": [], "n": [], "qps": [],
                                               "shards": [], "shard_s": []})
                    entry["ours"].append(hit_rates(order, right))
                    entry["overlap"].append(hit_rates(base, right))
                    entry["random"].append(hit_rates(rand, right))
                    entry["n"].append(Q.shape[0])
                    entry["qps"].append(Q.shape[0] / rank_seconds)
                    entry["shards"].append(res.n_shards)
                    entry["shard_s"].append(shard_seconds)
                print(f"rank: {name} K={k} seed={seed} done", file=sys.stderr, flush=True)
            for w, e in acc.items():
                def fmt(key):
                    m = np.mean(np.array(e[key]), axis=0)
                    return " / ".join(f"{v:.2f}" for v in m)
                rows.append([name, k, w, f"{statistics.fmean(e['n']):.0f}", fmt("ours"), fmt("overlap"),
                             fmt("random"), f"{statistics.fmean(e['qps']):,.0f}"])

    from report import table

    text = "\n".join(table(["corpus", "shards", "query words", "queries", "tessaline top 1 / 3 / 10",
                            "term overlap top 1 / 3 / 10", "random top 1 / 3 / 10", "queries/s"], rows))
    cores = os.cpu_count()
    head = (f"# Shards ranked for queries\n\n{datetime.date.today()}, {cpu_model()}, {cores} cores, load "
            f"{load:.1f} at the start, revision {git_revision()}; {args.held_out} held-out documents, seeds "
            f"0-{args.seeds - 1} (hit rates averaged over them); versions {versions()}\n\n")
    print(head + text)
    if not args.no_save:
        os.makedirs(args.results, exist_ok=True)
        path = os.path.join(args.results, f"{datetime.date.today()}-{cores}cores-rank.md")
        with open(path, "w") as f:
            f.write(head + text + "\n")
        print(f"wrote {path}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
