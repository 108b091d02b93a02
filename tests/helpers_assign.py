"""Input builders shared by the assignment-kernel tests (test_assign.py, test_assign_errors.py): random inputs
with their Qkld weights, the small two-document matrix and the centroids and background that go with it."""

import numpy as np

import reference as ref


def _weights(nterms, rng):
    return rng.random(nterms) * 2.0


def _inputs(seed, ndocs, nterms, nclusters, zero_background=False):
    rng = np.random.default_rng(seed)
    docs = ref.random_docs(rng, ndocs, nterms)
    centroids = ref.random_centroids(rng, nclusters, nterms)
    background = rng.random(nterms) * 0.5 + 0.01
    if zero_background:
        background[0] = 0.0
    return docs, centroids, background, _weights(nterms, rng)


CENTROIDS = np.full((3, 4), 0.25)
BACKGROUND = np.full(4, 0.25)


def _docs(**changes):
    docs = ref.Docs((2, 4), np.array([0, 2, 3], np.int32), np.array([0, 3, 1], np.int32), np.array([0.5, 0.5, 1.0]))
    for name, value in changes.items():
        setattr(docs, name, value)
    return docs
