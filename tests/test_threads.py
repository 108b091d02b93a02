"""Thread independence of the parallel kernels: the same inputs, run in subprocesses under different OMP_NUM_THREADS,
give byte-identical results from assignment, centroid recomputation, normalisation and shard merging."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import reference as ref

TESTS_DIR = Path(__file__).resolve().parent
THREADS = [1, 3, 8]

KERNELS_SCRIPT = r"""
import sys
import numpy as np
import scipy.sparse as sp
from tessaline import vorbeck

inputs = np.load(sys.argv[1])
docs = sp.csr_matrix((inputs["data"], inputs["indices"], inputs["indptr"]), shape=tuple(inputs["shape"]))
counts = sp.csr_matrix((inputs["counts"], inputs["count_indices"], inputs["count_indptr"]),
                       shape=tuple(inputs["count_shape"]))
centroids, background, weights = inputs["centroids"], inputs["background"], inputs["weights"]
out = {}
for name, metric in [("kld", vorbeck.Kld()), ("kld-no-mu", vorbeck.Kld(0.0, 0.3)),
                     ("qkld", vorbeck.Qkld(weights, 0.2, 0.5, 0.25)), ("metric", vorbeck.Metric())]:
    out[name + "-assignments"], out[name + "-similarities"] = vorbeck.assign_documents_to_clusters(
        docs, centroids, background, metric)
out["centroids"] = vorbeck.recompute_centroids(docs, inputs["assignments"], int(inputs["nclusters"]))
few = sp.csr_matrix((inputs["few_data"], inputs["few_indices"], inputs["few_indptr"]), shape=tuple(inputs["few_shape"]))
out["centroids-few"] = vorbeck.recompute_centroids(few, inputs["few_assignments"], 2)
normalised = vorbeck.normalize_documents(counts)
out["normalised"] = normalised.data
out["normalised-indptr"] = normalised.indptr
merged, count = vorbeck.merge_shards(inputs["shards"], int(inputs["nshards"]), float(inputs["avg_shard_size"]))
out["merged"] = merged
out["merged-count"] = np.array([count])
np.savez(sys.argv[2], **out)
"""


def _inputs(path):
    rng = np.random.default_rng(20240607)
    ndocs, nterms, nclusters = 1500, 40, 9
    docs = ref.random_docs(rng, ndocs, nterms, max_len=12)
    counts = ref.random_docs(rng, 1201, nterms, counts=True, max_len=10)
    counts.data -= 1  # zero and negative counts, so some rows sum to zero
    centroids = ref.random_centroids(rng, nclusters, nterms)
    centroids[2, :5] = np.nan
    nshards = 61
    few = ref.sorted_rows(ref.order_sensitive_docs(rng, 600, 900))  # two clusters, sums that depend on the order
    np.savez(
        path,
        shape=np.array(docs.shape), indptr=docs.indptr, indices=docs.indices, data=docs.data,
        count_shape=np.array(counts.shape), count_indptr=counts.indptr, count_indices=counts.indices,
        counts=counts.data, centroids=centroids, background=rng.random(nterms) * 0.1 + 0.001,
        weights=rng.random(nterms) * 3.0,
        nclusters=np.array(nclusters + 3),  # three clusters without documents
        assignments=rng.integers(0, nclusters, ndocs).astype(np.int32),
        nshards=np.array(nshards), shards=(rng.random(5003) ** 2 * nshards).astype(np.int32),  # uneven shard sizes
        avg_shard_size=np.array(100.0),
        few_shape=np.array(few.shape), few_indptr=few.indptr, few_indices=few.indices, few_data=few.data,
        few_assignments=rng.integers(0, 2, 600).astype(np.int32),
    )


@pytest.fixture(scope="module")
def results(tmp_path_factory):
    directory = tmp_path_factory.mktemp("threads")
    inputs = directory / "inputs.npz"
    _inputs(inputs)
    outputs = {}
    for threads in THREADS:
        target = directory / f"out{threads}.npz"
        env = dict(os.environ, OMP_NUM_THREADS=str(threads), OMP_DYNAMIC="false")
        run = subprocess.run([sys.executable, "-c", KERNELS_SCRIPT, str(inputs), str(target)],
                             env=env, capture_output=True, text=True, timeout=300)
        assert run.returncode == 0, run.stderr
        with np.load(target) as loaded:
            outputs[threads] = {name: loaded[name] for name in loaded.files}
    return outputs


def test_every_result_is_byte_identical_across_thread_counts(results):
    single = results[1]
    for threads in THREADS[1:]:
        assert results[threads].keys() == single.keys()
        for name, array in single.items():
            other = results[threads][name]
            assert other.dtype == array.dtype and other.shape == array.shape, (name, threads)
            assert other.tobytes() == array.tobytes(), (name, threads)


def test_the_compared_results_are_not_trivial(results):
    # guards the comparison above: the inputs reach the NaN, infinite, unclaimed and merged cases
    single = results[1]
    assert (single["kld-no-mu-assignments"] == -1).any() and np.isneginf(single["kld-no-mu-similarities"]).any()
    assert len(np.unique(single["kld-assignments"])) > 1
    assert np.isnan(single["centroids"][-3:]).all() and not np.isnan(single["centroids"][:2]).any()
    assert np.isnan(single["normalised"]).any() and np.isinf(single["normalised"]).any()
    assert 0 < single["merged-count"][0] < 61
