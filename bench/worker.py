"""Subprocess side of bench/run.py: builds the corpus file, or times one (K, threads) configuration."""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import platform
import resource
import statistics
import sys
import time

import numpy as np
import scipy
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from corpus import background_model, zipf_counts  # noqa: E402
from kl_numpy import assign_numpy  # noqa: E402

import tessaline  # noqa: E402
import tessaline._direct as direct  # noqa: E402
import tessaline.vorbeck as vorbeck  # noqa: E402


def module_digest() -> str:
    """Digest of the module binary on disk, read at import and again at the end: the lead's
    editable install rebuilds it when the sources change."""
    with open(vorbeck.__file__, "rb") as binary:
        return hashlib.sha256(binary.read()).hexdigest()[:16]


LOADED_DIGEST = module_digest()

MU, L = 0.1, 0.1
LONG_RUN = 2.0  # seconds: a first run this long is kept as a measurement, not discarded as warm-up
VERY_LONG_RUN = 10.0  # seconds: runs this long are repeated at most 3 times


def measure(fns: dict, repeat: int) -> tuple[dict, dict]:
    """Median wall times of the callables of ``fns``, timed in turns (a, b, a, b, ...) so that a change
    of the machine's load falls on all of them. Each makes a warm-up run first, whose result is
    returned; then ``repeat`` timed runs, fewer when runs are long (see LONG_RUN, VERY_LONG_RUN)."""
    runs, wanted, results = {}, {}, {}
    for name, fn in fns.items():
        start = time.perf_counter()
        results[name] = fn()
        first = time.perf_counter() - start
        runs[name] = [first] if first >= LONG_RUN else []
        wanted[name] = max(1, min(repeat, 3) if first >= VERY_LONG_RUN else repeat)
    while any(len(runs[name]) < wanted[name] for name in fns):
        for name, fn in fns.items():
            if len(runs[name]) < wanted[name]:
                start = time.perf_counter()
                fn()
                runs[name].append(time.perf_counter() - start)
    return {name: {"median": statistics.median(times), "runs": len(times)} for name, times in runs.items()}, results


def maxrss_bytes() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # kilobytes on Linux


def current_rss_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def row_slice(docs: sp.csr_matrix, ndocs: int) -> sp.csr_matrix:
    """The first ``ndocs`` documents, keeping 32-bit index arrays."""
    end = docs.indptr[ndocs]
    part = sp.csr_matrix((docs.data[:end], docs.indices[:end], docs.indptr[:ndocs + 1]), shape=(ndocs, docs.shape[1]))
    assert part.indices.dtype == np.int32 and part.indptr.dtype == np.int32
    return part


def sample_size(docs: sp.csr_matrix, entries: float, min_docs: int) -> int:
    """Documents in the shortest leading slice holding ``entries`` stored entries, within bounds."""
    ndocs = int(np.searchsorted(docs.indptr, entries, side="left"))
    return int(min(docs.shape[0], max(min_docs, ndocs)))


def digest(*arrays: np.ndarray) -> str:
    h = hashlib.sha256()
    for array in arrays:
        h.update(np.ascontiguousarray(array).tobytes())
    return h.hexdigest()[:16]


def prepare(args) -> dict:
    """Generates the corpus once and stores counts, weights and background model in one .npz file."""
    counts = zipf_counts(args.ndocs, args.nterms)
    weights = vorbeck.normalize_documents(counts)
    background = background_model(weights)
    np.savez(args.corpus, indptr=counts.indptr, indices=counts.indices, counts=counts.data,
             weights=weights.data, background=background, shape=np.array(counts.shape))
    import sklearn
    return {"ndocs": counts.shape[0], "nterms": counts.shape[1], "nnz": int(counts.nnz),
            "versions": {"Python": platform.python_version(), "NumPy": np.__version__, "SciPy": scipy.__version__,
                         "scikit-learn": sklearn.__version__, "tessaline": tessaline.__version__}}


def configuration(args) -> dict:
    """Times every measurement of one (K, threads) configuration against inputs loaded from the corpus file."""
    nclusters, repeat, out = args.k, args.repeat, {}
    corpus = np.load(args.corpus)
    shape = tuple(int(n) for n in corpus["shape"])
    indptr, indices = corpus["indptr"], corpus["indices"]
    docs = sp.csr_matrix((corpus["weights"], indices, indptr), shape=shape)
    assert docs.indices.dtype == np.int32 and docs.indptr.dtype == np.int32
    background = corpus["background"]
    metric = vorbeck.Kld(mu_smoothing=MU, l_smoothing=L)
    # Centroids of a random assignment; a cluster without documents (NaN row) takes the background model.
    start = np.random.default_rng(nclusters).integers(0, nclusters, shape[0]).astype(np.int32)
    centroids = vorbeck.recompute_centroids(docs, start, nclusters)
    empty = np.flatnonzero(np.isnan(centroids.sum(axis=1)))
    centroids[empty] = background
    out["empty_start_clusters"] = int(empty.size)

    # Peak memory: the first call of the fast kernel, right after the inputs are in place.
    rss_before, peak_before = current_rss_bytes(), maxrss_bytes()
    fast_result = vorbeck.assign_documents_to_clusters(docs, centroids, background, metric)
    out["memory"] = {"extra_peak": maxrss_bytes() - peak_before, "hidden": peak_before - rss_before,
                     "centroids": centroids.nbytes}
    out["fast_digest"] = digest(*fast_result)

    # The direct loop and the NumPy version, each on a leading slice when the whole matrix would take too long.
    ndirect = sample_size(docs, args.direct_budget * args.threads / nclusters, args.min_sample_docs)
    direct_part = docs if ndirect == shape[0] else row_slice(docs, ndirect)
    nnumpy = sample_size(docs, args.numpy_budget / nclusters, args.min_sample_docs)
    numpy_part = docs if nnumpy == shape[0] else row_slice(docs, nnumpy)
    timings, results = measure({
        "fast": lambda: vorbeck.assign_documents_to_clusters(docs, centroids, background, metric),
        "direct": lambda: direct.assign_documents_to_clusters(direct_part, centroids, background, metric),
        "numpy": lambda: assign_numpy(numpy_part, centroids, background, MU, L)}, repeat)
    out["fast"] = timings["fast"]

    fast_labels, fast_sims = fast_result[0][:ndirect], fast_result[1][:ndirect]
    direct_labels, direct_sims = results["direct"]
    out["direct"] = dict(timings["direct"], docs=ndirect, nnz=int(direct_part.nnz),
                         scale=docs.nnz / direct_part.nnz,
                         identical=fast_labels.tobytes() == direct_labels.tobytes()
                         and fast_sims.tobytes() == direct_sims.tobytes(),
                         assignments_differ=int(np.count_nonzero(fast_labels != direct_labels)),
                         similarities_differ=int(np.count_nonzero(
                             fast_sims.view(np.int64) != direct_sims.view(np.int64))))

    labels, sims = results["numpy"]
    reference = fast_result[1][:nnumpy]
    out["numpy"] = dict(timings["numpy"], docs=nnumpy, nnz=int(numpy_part.nnz), scale=docs.nnz / numpy_part.nnz,
                        same_labels=float(np.mean(labels == fast_result[0][:nnumpy])),
                        max_rel_diff=float(np.max(np.abs(sims - reference) / np.maximum(np.abs(reference), 1e-300))))
    del direct_part, numpy_part, results, labels, sims, direct_labels, direct_sims

    counts = sp.csr_matrix((corpus["counts"], indices, indptr), shape=shape)
    out["normalize"] = measure({"normalize": lambda: vorbeck.normalize_documents(counts)}, repeat)[0]["normalize"]

    def iteration():
        assignments, similarities = vorbeck.assign_documents_to_clusters(docs, centroids, background, metric)
        vorbeck.fill_empty_clusters(assignments, similarities, nclusters)
        return vorbeck.recompute_centroids(docs, assignments, nclusters)

    from sklearn.cluster import KMeans

    def lloyd():
        KMeans(n_clusters=nclusters, init=centroids, n_init=1, max_iter=1, algorithm="lloyd", tol=0).fit(docs)

    timings = measure({"iteration": iteration, "kmeans": lloyd}, repeat)[0]
    out.update(timings)

    from threadpoolctl import threadpool_info
    pools = threadpool_info()
    out["pools"] = sorted({f"{p['internal_api']}={p['num_threads']}" for p in pools})
    out["blas_arch"] = sorted({p.get("architecture", "?") for p in pools if p["user_api"] == "blas"})
    out["module_digest"] = LOADED_DIGEST
    out["module_changed"] = module_digest() != LOADED_DIGEST
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("mode", choices=("prepare", "configuration"))
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--ndocs", type=int, default=100_000)
    parser.add_argument("--nterms", type=int, default=50_000)
    parser.add_argument("--k", type=int)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--direct-budget", type=float, default=5e7, help="score calls per thread and run")
    parser.add_argument("--numpy-budget", type=float, default=5e7, help="scores per run")
    parser.add_argument("--min-sample-docs", type=int, default=1000)
    args = parser.parse_args()
    result = prepare(args) if args.mode == "prepare" else configuration(args)
    with open(args.output, "w") as output:
        json.dump(result, output)


if __name__ == "__main__":
    main()
