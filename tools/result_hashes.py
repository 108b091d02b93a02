"""Hashes of what tessaline computes and writes, to show that a change of the code's shape changes
no result: run it before and after, with the same arguments, and compare the two JSON files.

    python tools/result_hashes.py --out before.json [--dask]
    python tools/result_hashes.py --out after.json [--dask]
    python tools/result_hashes.py --compare before.json after.json

It covers the estimator (labels, centroids, inertia; kld and qkld; random and bisection seeding),
make_shards (labels, sizes, similarities, per-shard sums), the command (assignment.tsv, the model's
arrays and fields, the shard files, summary.json without times, memory and versions), the model
(assign with and without the cap, rank) and, with --dask, the Dask versions on a local cluster.
Fields that hold times, memory, paths or versions are left out; everything else is hashed as it is."""

from __future__ import annotations

import argparse
import contextlib
import hashlib
import io
import json
import os
import sys
import tempfile
from pathlib import Path

import numpy as np
import scipy.sparse as sp

VOLATILE = {"stage_seconds", "stage_peak_bytes", "reading_process_peak_bytes", "versions", "timings",
            "command", "seconds", "model", "path", "source", "tessaline_version", "written", "run", "files"}


def _h(*parts) -> str:
    h = hashlib.sha256()
    for p in parts:
        if sp.issparse(p):
            p = sp.csr_matrix(p)
            for a in (p.data, p.indices, p.indptr):
                h.update(np.ascontiguousarray(a).tobytes())
            h.update(repr(p.shape).encode())
        elif isinstance(p, np.ndarray):
            h.update(str(p.dtype).encode() + repr(p.shape).encode())
            h.update(np.ascontiguousarray(p).tobytes())
        elif isinstance(p, bytes):
            h.update(p)
        else:
            h.update(json.dumps(p, sort_keys=True, default=str).encode())
    return h.hexdigest()[:16]


def _strip(value):
    if isinstance(value, dict):
        return {k: _strip(v) for k, v in value.items() if k not in VOLATILE}
    if isinstance(value, list):
        return [_strip(v) for v in value]
    return value


def collection(seed=0, n=3000, f=400, topics=12):
    """Counts of overlapping topics: each topic draws from a window of the vocabulary that
    overlaps its neighbours'."""
    rng = np.random.default_rng(seed)
    rows, cols, vals = [], [], []
    for d in range(n):
        t = rng.integers(topics)
        lo = int(t * f / topics * 0.8)
        words = rng.integers(lo, min(f, lo + f // topics * 2), size=rng.integers(5, 40))
        u, c = np.unique(words, return_counts=True)
        rows.extend([d] * u.size)
        cols.extend(u)
        vals.extend(c)
    return sp.csr_matrix((np.array(vals, np.int64), (rows, cols)), shape=(n, f))


def library(out: dict) -> None:
    import tessaline

    X = collection()
    weights = np.random.default_rng(1).random(X.shape[1])
    for metric, extra in (("kld", {}), ("qkld", {"query_term_weights": weights, "b_smoothing": 0.2})):
        for init in ("random", "bisect"):
            km = tessaline.KLDKMeans(n_clusters=9, metric=metric, init=init, random_state=3, **extra).fit(X)
            out[f"kmeans/{metric}/{init}"] = _h(km.labels_, km.cluster_centers_, float(km.inertia_))
    for name, kw in (("n_shards", {"n_shards": 17}), ("target", {"target_size": 150}),
                     ("sample", {"n_shards": 20, "sample_size": 1000}), ("random", {"n_shards": 13, "init": "random"})):
        r = tessaline.make_shards(X, random_state=5, **kw)
        st = r.stats
        out[f"make_shards/{name}"] = _h(np.asarray(r.labels), np.asarray(r.sizes), r.top_terms,
                                        st.tf_sums, st.term_counts, st.background, st.length_quantiles)
        model = r.model()
        new = collection(seed=9, n=700)
        for cap in (False, True):
            labels, sims = model.assign(new, respect_cap=cap)
            out[f"model/{name}/assign/cap={cap}"] = _h(labels, sims)
        shards, scores = model.rank(new[:50], top=5)
        out[f"model/{name}/rank"] = _h(shards, scores)


def command(out: dict, work: Path, dask: bool) -> None:
    from tessaline import cli

    def run(*argv):
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()) as err:
            status = cli.main([str(a) for a in argv])
        if status != 0:
            raise SystemExit(f"tessaline {' '.join(map(str, argv))}: exit {status}: {err.getvalue()}")

    corpus = work / "nouns.jsonl"
    run("demo", "--write-corpus", corpus, "--max-documents", 4000, "--seed", 2, "-q")
    sp.save_npz(work / "X.npz", collection(seed=4))
    runs = [("jsonl", [corpus, "--shards", 12, "--write-shards"]),
            ("jsonl-target", [corpus, "--target-size", 300, "--init", "random"]),
            ("npz", [work / "X.npz", "--shards", 10, "--write-shards"])]
    if dask:
        runs += [("jsonl-dask", [corpus, "--shards", 12, "--workers", 2, "--threads", 1]),
                 ("npz-dask", [work / "X.npz", "--shards", 10, "--workers", 2, "--threads", 1])]
    queries = work / "queries.txt"
    queries.write_text("a small boat\nsweet dessert of cream\nfish of warm seas\n")
    for name, argv in runs:
        target = work / name
        run("shard", *argv, "--seed", 1, "--out", target, "-q")
        out[f"cli/{name}/assignment.tsv"] = _h((target / "assignment.tsv").read_bytes())
        out[f"cli/{name}/summary"] = _h(_strip(json.loads((target / "summary.json").read_text())))
        out[f"cli/{name}/model.json"] = _h(_strip(json.loads((target / "model.json").read_text())))
        with np.load(target / "model.npz") as z:
            out[f"cli/{name}/model.npz"] = _h(*[z[k] for k in sorted(z.files)])
        if (target / "vocabulary.txt").exists():
            out[f"cli/{name}/vocabulary.txt"] = _h((target / "vocabulary.txt").read_bytes())
        if (target / "shards").exists():
            out[f"cli/{name}/shards"] = _h(*[(p.name, p.read_bytes()) for p in sorted((target / "shards").iterdir())])
        if name.startswith("jsonl"):
            for cap in ([], ["--respect-cap"]):
                a = work / f"{name}-assign{len(cap)}"
                run("assign", corpus, "--model", target, "--out", a, "-q", *cap)
                out[f"cli/{name}/assign{cap}"] = _h((a / "assignment.tsv").read_bytes(),
                                                    _strip(json.loads((a / "summary.json").read_text())))
            ranked = work / f"{name}-rank.tsv"
            run("rank", queries, "--model", target, "--top", 4, "--out", ranked, "-q")
            out[f"cli/{name}/rank"] = _h(ranked.read_bytes())


def distributed(out: dict) -> None:
    import distributed as dd

    import tessaline.distributed as tdist

    X = collection()
    with dd.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster, \
            dd.Client(cluster) as client:
        parts = [client.scatter(X[a:b]) for a, b in ((0, 1000), (1000, 2200), (2200, 3000))]
        km = tdist.KLDKMeans(n_clusters=9, client=client, random_state=3).fit(parts)
        out["dask/kmeans"] = _h(np.concatenate([np.asarray(x) for x in km.labels_]) if isinstance(km.labels_, list)
                                else np.asarray(km.labels_), km.cluster_centers_)
        r = tdist.make_shards(parts, client=client, n_shards=17, random_state=5)
        out["dask/make_shards"] = _h(np.asarray(r.labels), np.asarray(r.sizes), r.top_terms)


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--out")
    p.add_argument("--dask", action="store_true")
    p.add_argument("--compare", nargs=2)
    args = p.parse_args(argv)
    if args.compare:
        a, b = (json.loads(Path(x).read_text()) for x in args.compare)
        differ = sorted(k for k in a.keys() | b.keys() if a.get(k) != b.get(k))
        for k in differ:
            print(f"differs: {k}: {a.get(k)} / {b.get(k)}")
        print(f"{len(a.keys() & b.keys()) - len([k for k in differ if k in a and k in b])} of "
              f"{len(a.keys() | b.keys())} identical")
        return 1 if differ else 0
    os.environ.setdefault("OMP_NUM_THREADS", "4")
    out: dict = {}
    library(out)
    with tempfile.TemporaryDirectory() as work:
        command(out, Path(work), args.dask)
    if args.dask:
        distributed(out)
    Path(args.out).write_text(json.dumps(out, indent=1, sort_keys=True) + "\n")
    print(f"{len(out)} hashes written to {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
