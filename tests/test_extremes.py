"""Shapes at the limits of the index types: a document count whose successor does not fit in 64 bits is reported
with the true count, and an assignment whose result is known without work (no stored entry in any document) costs
memory in proportion to its result, however many clusters the centroids have."""

import os
import re

import numpy as np
import pytest

from tessaline import vorbeck

HUGE = 2**63 - 1


class Huge:
    """A matrix claiming 2**63 - 1 rows over three offsets."""

    shape = (HUGE, 5)
    indptr = np.zeros(3, np.int32)
    indices = np.zeros(0, np.int32)

    def __init__(self, data):
        self.data = data
        self.dtype = data.dtype


def test_normalize_reports_the_offsets_needed_for_the_largest_shape():
    message = f"docs.indptr has 3 elements, but {HUGE} documents need {HUGE + 1}"
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        vorbeck.normalize_documents(Huge(np.zeros(0, np.int64)))


def test_assign_reports_the_offsets_needed_for_the_largest_shape(monkeypatch):
    class SmallResults:
        # results too short for the documents: the offsets are checked first
        def __getattr__(self, name):
            return getattr(np, name)

        def empty(self, n, dtype=None):
            return np.empty(1, dtype)

        def full(self, n, value, dtype=None):
            return np.full(1, value, dtype)

    monkeypatch.setattr(vorbeck, "np", SmallResults())
    message = f"docs.indptr has 3 elements, but {HUGE} documents need {HUGE + 1}"
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        vorbeck.assign_documents_to_clusters(Huge(np.zeros(0)), np.ones((2, 5)), np.ones(5), vorbeck.Kld())


MEMORY_LIMIT = 2 << 30

NO_ENTRIES = f"""
import resource
import numpy as np, scipy.sparse as sp
from tessaline import vorbeck as vb
resource.setrlimit(resource.RLIMIT_AS, ({MEMORY_LIMIT}, {MEMORY_LIMIT}))
many = np.zeros((2**31 - 1, 0))  # no memory: no terms
for metric in [vb.Kld(), vb.Qkld(np.zeros(0)), vb.Kld(0.0, 0.0)]:
    a, s = vb.assign_documents_to_clusters(sp.csr_matrix((3, 0)), many, np.ones(0), metric)
    assert a.tolist() == [0, 0, 0] and s.tolist() == [0.0, 0.0, 0.0], (a, s)
    # rows without entries against columns that exist
    docs = sp.csr_matrix((4, 3))
    a, s = vb.assign_documents_to_clusters(docs, np.full((5, 3), 0.2), np.full(3, 1 / 3), vb.Kld())
    assert a.tolist() == [0] * 4 and s.tolist() == [0.0] * 4, (a, s)
print("ok")
"""


@pytest.mark.skipif(bool(os.environ.get("TESSALINE_SANITIZED")),
                    reason="the sanitizer runtime reserves more address space than the limit")
def test_no_stored_entry_costs_no_scratch_per_cluster(run_python):
    # Before, the fast core's per-thread totals were sized by the 2**31 - 1 clusters (4 GiB and
    # 24 s for three empty documents); under a 2 GiB address-space limit that was a MemoryError.
    assert run_python(NO_ENTRIES).stdout.strip() == "ok"
