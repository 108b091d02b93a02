"""Small topical collections for the estimator and sharding tests: documents drawn from a mixture
of sharply different topic distributions, so that the right clustering is known."""

import numpy as np
import scipy.sparse as sp


def topical_counts(sizes, n_terms=120, doc_length=30, seed=0, concentration=0.05):
    """Integer counts (CSR, int64) of documents drawn from len(sizes) topics, sizes[t] documents of
    topic t, in a shuffled order; returns (X, topic of every document)."""
    rng = np.random.default_rng(seed)
    topics = rng.dirichlet(np.full(n_terms, concentration), size=len(sizes))
    truth = np.repeat(np.arange(len(sizes)), sizes)
    rng.shuffle(truth)
    rows = np.array([rng.multinomial(doc_length, topics[t]) for t in truth], dtype=np.int64)
    return sp.csr_matrix(rows), truth


def write_jsonl(path, X, first=0):
    """The rows of the counts ``X`` as JSON lines of words ``wNNN`` (each repeated its count),
    ids ``dN`` numbered from ``first``."""
    import json

    with open(path, "w") as f:
        for i, row in enumerate(X):
            words = " ".join(f"w{t:03d}" for t, c in zip(row.indices, row.data) for _ in range(int(c)))
            f.write(json.dumps({"id": f"d{first + i}", "contents": words}) + "\n")
