"""Helpers of the calling-convention tests (test_frame_args.py, test_frame_buffers.py): the exact-message
pattern and the small document matrix, centroids and background model that both files' fixtures hand out."""
import re

import numpy as np
import pytest
import scipy.sparse as sp


def exact(message):
    return "^" + re.escape(message) + "$"


@pytest.fixture
def docs():
    # rows {0: 1.0, 2: 2.0}, {1: 4.0}, {0: 3.0, 3: 1.0}
    m = sp.csr_matrix(np.array([[1.0, 0, 2.0, 0], [0, 4.0, 0, 0], [3.0, 0, 0, 1.0]]))
    assert m.indptr.dtype == np.int32 and m.indices.dtype == np.int32
    return m


@pytest.fixture
def centroids():
    return np.array([[0.5, 0.1, 0.3, 0.1], [0.1, 0.6, 0.1, 0.2]])


@pytest.fixture
def background():
    return np.array([0.3, 0.3, 0.2, 0.2])
