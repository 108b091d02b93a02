"""Subprocess side of bench/run.py for centroids of real iterations: prepares the topical corpus (or a
count matrix given as a file, such as 20 Newsgroups) with the centroids of each K, and times the fast
assignment against the direct loop on them, with the table's memory and the density of non-zero pairs.
Also times small calls at the default team against one thread."""

from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import time

import numpy as np
import scipy.sparse as sp
from threadpoolctl import threadpool_limits

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from corpus import background_model  # noqa: E402
from topical import iterated_centroids, pair_density, topical_counts  # noqa: E402
from worker import current_rss_bytes, maxrss_bytes, measure, row_slice, sample_size  # noqa: E402

import tessaline._direct as direct  # noqa: E402
import tessaline.vorbeck as vorbeck  # noqa: E402

MU, L = 0.1, 0.1


def canonical(counts: sp.spmatrix) -> sp.csr_matrix:
    counts = sp.csr_matrix(counts)
    counts.sum_duplicates()
    counts.data = counts.data.astype(np.int64)
    counts.indices = counts.indices.astype(np.int32)
    counts.indptr = counts.indptr.astype(np.int32)
    return counts


def prepare(args) -> dict:
    """The corpus's weights, background and, for every K, the centroids after --iterations real iterations."""
    if args.counts:
        counts = canonical(sp.load_npz(args.counts))
        counts = counts[np.diff(counts.indptr) > 0]
        counts = canonical(counts[:, np.asarray(counts.sum(axis=0)).ravel() > 0])
    else:
        counts = topical_counts(args.ndocs, args.nterms)
    docs = vorbeck.normalize_documents(counts)
    background = background_model(docs)
    metric = vorbeck.Kld(mu_smoothing=MU, l_smoothing=L)
    arrays = {"indptr": docs.indptr, "indices": docs.indices, "weights": docs.data, "background": background,
              "shape": np.array(docs.shape)}
    seconds = {}
    for k in args.ks:
        start = time.perf_counter()
        arrays[f"centroids{k}"] = iterated_centroids(vorbeck, docs, background, metric, k, args.iterations)
        seconds[k] = time.perf_counter() - start
    np.savez(args.corpus, **arrays)
    return {"ndocs": docs.shape[0], "nterms": docs.shape[1], "nnz": int(docs.nnz), "iterations": args.iterations,
            "seconds": seconds}


def table_bytes(centroids: np.ndarray, threads: int) -> int:
    """The fast assignment's scratch for these centroids in one block, by its layout rule: a term with at most half
    of the padded cluster count non-zero is packed (a 4-byte cluster and two doubles per non-zero, the clusters
    padded to whole doubles), any other keeps a dense row of two doubles per padded cluster; 36 bytes of values, place
    and count per term; a line-padded row of totals per thread."""
    k, nterms = centroids.shape
    padded = -(-k // 8) * 8
    nonzero = np.count_nonzero(centroids, axis=0).astype(np.int64)
    packed = nonzero * 2 <= padded
    table = int(np.sum(np.where(packed, 8 * ((nonzero + 1) // 2 + 2 * nonzero), 16 * padded)))
    return table + 36 * nterms + 8 * threads * (padded + 8)


def configuration(args) -> dict:
    """One K: the fast kernel on one thread and on all, the direct loop on all (on a slice), side by side."""
    corpus = np.load(args.corpus)
    shape = tuple(int(n) for n in corpus["shape"])
    docs = sp.csr_matrix((corpus["weights"], corpus["indices"], corpus["indptr"]), shape=shape)
    background = corpus["background"]
    centroids = np.ascontiguousarray(corpus[f"centroids{args.k}"])
    metric = vorbeck.Kld(mu_smoothing=MU, l_smoothing=L)
    entry_density, pairs = pair_density(docs, centroids)
    out = {"k": args.k, "entry_density": entry_density, "pair_density": pairs,
           "nonzero_pairs": pairs * docs.nnz * args.k}
    rss_before, peak_before = current_rss_bytes(), maxrss_bytes()
    fast_result = vorbeck.assign_documents_to_clusters(docs, centroids, background, metric)
    out["memory"] = {"extra_peak": maxrss_bytes() - peak_before, "hidden": peak_before - rss_before,
                     "centroids": centroids.nbytes, "results": 12 * shape[0],
                     "table": table_bytes(centroids, os.cpu_count() or 1)}
    cores = os.cpu_count() or 1
    ndirect = sample_size(docs, args.direct_budget * cores / max(pairs * args.k, 1e-9), args.min_sample_docs)
    part = docs if ndirect == shape[0] else row_slice(docs, ndirect)

    def on(threads, fn):
        def run():
            with threadpool_limits(threads, user_api="openmp"):
                return fn()
        return run

    timings, results = measure({
        "fast_all": on(cores, lambda: vorbeck.assign_documents_to_clusters(docs, centroids, background, metric)),
        "fast_one": on(1, lambda: vorbeck.assign_documents_to_clusters(docs, centroids, background, metric)),
        "direct": on(cores, lambda: direct.assign_documents_to_clusters(part, centroids, background, metric)),
    }, args.repeat)
    a, s = results["direct"]
    out.update(timings)
    out["direct"].update(docs=ndirect, scale=docs.nnz / part.nnz,
                         identical=fast_result[0][:ndirect].tobytes() == a.tobytes()
                         and fast_result[1][:ndirect].tobytes() == s.tobytes())
    out["threads_identical"] = all(r.tobytes() == f.tobytes() for r, f in zip(results["fast_one"], fast_result))
    out["threads"] = cores
    return out


def small(args) -> dict:
    """Small calls at the default team against one thread, timed in turns."""
    rows = []
    for ndocs, nterms, k in ((1_000, 500, 8), (10_000, 5_000, 64)):
        counts = sp.random(ndocs, nterms, density=0.02, format="csr", dtype=np.float64, random_state=0)
        counts = canonical(sp.csr_matrix((np.ceil(counts.data * 5), counts.indices, counts.indptr),
                                         shape=counts.shape))
        docs = vorbeck.normalize_documents(counts)
        background = np.asarray(docs.mean(axis=0)).ravel() + 1e-9
        labels = np.random.default_rng(0).integers(0, k, ndocs).astype(np.int32)
        centroids = vorbeck.recompute_centroids(docs, labels, k)
        metric = vorbeck.Kld()
        calls = {"assign_documents_to_clusters": lambda: vorbeck.assign_documents_to_clusters(docs, centroids,
                                                                                              background, metric),
                 "recompute_centroids": lambda: vorbeck.recompute_centroids(docs, labels, k),
                 "normalize_documents": lambda: vorbeck.normalize_documents(counts)}
        for name, fn in calls.items():
            times = {"one": [], "default": []}
            for _ in range(args.repeat):
                for team in ("one", "default"):
                    with threadpool_limits(1 if team == "one" else os.cpu_count(), user_api="openmp"):
                        start = time.perf_counter()
                        fn()
                        times[team].append(time.perf_counter() - start)
            rows.append({"call": name, "shape": f"{ndocs:,} x {nterms:,}, K = {k}", "nnz": int(docs.nnz),
                         "one": statistics.median(times["one"]), "default": statistics.median(times["default"]),
                         "load": os.getloadavg()[0]})
    return {"rows": rows}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("mode", choices=("prepare", "configuration", "small"))
    parser.add_argument("--corpus")
    parser.add_argument("--counts", help="a count matrix saved with scipy.sparse.save_npz instead of the generator")
    parser.add_argument("--output", required=True)
    parser.add_argument("--ndocs", type=int, default=100_000)
    parser.add_argument("--nterms", type=int, default=50_000)
    parser.add_argument("--ks", default="20,100,500,2000")
    parser.add_argument("--k", type=int)
    parser.add_argument("--iterations", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--direct-budget", type=float, default=2e7, help="non-zero pairs per thread and run")
    parser.add_argument("--min-sample-docs", type=int, default=500)
    args = parser.parse_args()
    args.ks = [int(k) for k in str(args.ks).split(",")]
    result = {"prepare": prepare, "configuration": configuration, "small": small}[args.mode](args)
    with open(args.output, "w") as output:
        json.dump(result, output)


if __name__ == "__main__":
    main()
