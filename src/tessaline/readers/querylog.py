"""A query log as per-term weights for the query-biased similarity: the queries tokenised like
the documents, each term weighted by how often the log uses it."""

from __future__ import annotations

import io

import numpy as np

from .._files import open_regular
from .base import ReadError
from .text import TOKEN_PATTERN


def query_term_weights(path, vocabulary, *, stop_words="english", lowercase=True,
                       token_pattern=None):
    """Weights of the vocabulary's terms from a query log (one query a line).

    Each query is tokenised like the documents (CountVectorizer's analyser with the same stop
    words and case folding); a term's weight is its number of occurrences in the log divided by
    that of the most used term, so the weights lie in [0, 1]. Returns (weights, number of
    queries, number of vocabulary terms used).
    """
    from sklearn.feature_extraction.text import CountVectorizer

    vectorizer = CountVectorizer(vocabulary={t: i for i, t in enumerate(vocabulary)},
                                 stop_words=stop_words, lowercase=lowercase,
                                 token_pattern=token_pattern or TOKEN_PATTERN, dtype=np.int64)
    counts = np.zeros(len(vocabulary), dtype=np.int64)
    n_queries = 0
    block = []
    try:
        with io.TextIOWrapper(open_regular(path), encoding="utf-8") as f:
            for line in f:
                if line.strip():
                    block.append(line)
                    n_queries += 1
                if len(block) == 10_000:
                    counts += np.asarray(vectorizer.transform(block).sum(axis=0)).ravel()
                    block = []
    except UnicodeDecodeError as exc:
        raise ReadError(f"{path}: query log is not UTF-8 text (byte {exc.start} of a line)") from None
    except OSError as exc:
        raise ReadError(f"{path}: cannot read: {exc.strerror or exc}") from None
    if block:
        counts += np.asarray(vectorizer.transform(block).sum(axis=0)).ravel()
    if n_queries == 0:
        raise ReadError(f"{path}: the query log holds no queries")
    top = counts.max() if counts.size else 0
    if top == 0:
        raise ReadError(f"{path}: none of the {n_queries} queries uses a term of the "
                        f"collection's vocabulary")
    return counts / top, n_queries, int(np.count_nonzero(counts))
