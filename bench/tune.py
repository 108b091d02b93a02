"""Search of KLDKMeans settings on the labelled corpora of bench/quality.py: `python bench/tune.py
[--corpora 20news,r8,r52] [--seeds 3] [--threads 3] [--grid mu_smoothing=0.5,0.9 l_smoothing=0.5,1]
[--coordinate] [--base name=value ...]`.

Every setting is fitted on the same integer counts, at the same K and seeds as scikit-learn's KMeans
on L2 tf-idf (the baseline, measured once per corpus and K in the same run); the table gives each
setting's mean NMI, its margin against the baseline per corpus and K, and seconds per fit.

Besides the estimator's own parameters, a setting may name variants that the estimator does not
have, run by a copy of its loop below (same seeding, same kernels):
- centroid_smoothing=a: every centroid becomes (1 - a) * mean + a * background, seeds included,
  so that no term has p_c = 0;
- final_pass=1: after the last iteration, recompute the centroids and assign once more, so that
  the labels are those of the final centroids;
- seeding=sparse: the estimator's KL-aware seeding with every candidate scored by two sparse
  products over the candidate's terms instead of one kernel call over all documents, the result
  passed to the estimator as init (see SparseScorer);
- term_weights=idf: metric "qkld" with the idf of the counts (TfidfTransformer's) as the weight
  of every term's score, the weighting the scikit-learn side gets from tf-idf.
"""

from __future__ import annotations

import argparse
import itertools
import json
import math
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import numpy as np  # noqa: E402
import quality  # noqa: E402
import textdata  # noqa: E402

ESTIMATOR = ("mu_smoothing", "l_smoothing", "init", "n_init", "max_iter", "tol", "sample_size")
VARIANTS = ("centroid_smoothing", "final_pass")
BASE = dict(quality.TESSALINE_PARAMS, centroid_smoothing=0.0, final_pass=0, seeding="kernel", term_weights="none")
# What the coordinate search tries for each parameter.
COORDINATES = {
    "mu_smoothing": [0.5, 0.7, 0.8, 0.9, 0.95, 0.99],
    "l_smoothing": [0.1, 0.3, 1.0, 3.0, 10.0],
    "init": ["k-means++", "random"],
    "n_init": [1, 3],
    "max_iter": [30, 100],
    "tol": [0.001, 0.0001],
    "centroid_smoothing": [0.0, 0.01, 0.1, 0.3],
}


# -- the variant loop: a copy of the estimator's run with the centroids smoothed -------------------
def _smooth(centroids, background, a):
    if a <= 0:
        return centroids
    return np.ascontiguousarray((1.0 - a) * centroids + a * background[None, :])


def _seed_spread(docs, k, background, metric, rng, a):
    """The estimator's KL-aware seeding, scoring every candidate as the smoothed centroid it becomes."""
    from tessaline import _lloyd

    n = docs.shape[0]
    trials = 2 + int(math.log(k)) if k > 1 else 1

    def sims_to(i):
        # with one centroid, the best similarity of a document is its similarity to it
        centroid = _smooth(_lloyd.dense_rows(docs, [i]), background, a)
        return _lloyd.assign(docs, centroid, background, metric)[1]

    first = int(rng.randint(n))
    chosen = [first]
    best = sims_to(first)
    best = np.where(np.isfinite(best), best, -np.inf)
    taken = np.zeros(n, bool)
    taken[first] = True
    for _ in range(1, k):
        finite = np.isfinite(best)
        top = best[finite].max() if finite.any() else 0.0
        weight = np.where(finite, top - best, 0.0)
        if (~finite).any():
            weight[~finite] = max(weight.max(), 1.0)
        weight[taken] = 0.0
        total = weight.sum()
        if not total > 0:
            weight = (~taken).astype(np.float64)
            total = weight.sum()
        candidates = rng.choice(n, size=min(trials, int(np.count_nonzero(weight))), replace=False, p=weight / total)
        best_gain, pick, pick_sims = -np.inf, None, None
        for c in candidates:
            merged = np.fmax(best, sims_to(int(c)))
            gain = float(merged[np.isfinite(merged)].sum())
            if gain > best_gain or pick is None:
                best_gain, pick, pick_sims = gain, int(c), merged
        chosen.append(pick)
        taken[pick] = True
        best = pick_sims
    return _smooth(_lloyd.dense_rows(docs, chosen), background, a)


class SparseScorer:
    """Similarities of every document to one-document centroids by two sparse products, the same
    sum as the kernel in another order: sim(d, c) = A_d . p_c + P_d . L_c, where A holds
    log(p_d / (l p_b)) and P holds p_d at the document's entries, and L_c = log(p_c / (l p_b)) where
    p_c > 0, else 0 (the kernel's zero exit). The logs of the documents are taken once, not once
    per candidate, and a candidate touches only the columns of its own terms."""

    def __init__(self, docs, background, mu, l):
        import scipy.sparse as sp

        cols = docs.indices
        p_d = (1.0 - mu) * docs.data + mu * background[cols]
        lpb = l * background
        self.lpb = lpb
        self.a = sp.csc_matrix(sp.csr_matrix((np.log(p_d / lpb[cols]), cols, docs.indptr), shape=docs.shape))
        self.p = sp.csc_matrix(sp.csr_matrix((p_d, cols, docs.indptr), shape=docs.shape))
        self.docs = docs

    def __call__(self, i):
        d = self.docs
        lo, hi = d.indptr[i], d.indptr[i + 1]
        terms, p_c = d.indices[lo:hi], d.data[lo:hi]
        return self.a[:, terms] @ p_c + self.p[:, terms] @ np.log(p_c / self.lpb[terms])


def seed_spread_sparse(docs, k, background, mu, l, rng):
    """The estimator's KL-aware seeding (same draws, same greedy choice) with SparseScorer."""
    from tessaline import _lloyd

    score = SparseScorer(docs, background, mu, l)
    n = docs.shape[0]
    trials = 2 + int(math.log(k)) if k > 1 else 1
    first = int(rng.randint(n))
    chosen = [first]
    best = score(first)
    taken = np.zeros(n, bool)
    taken[first] = True
    for _ in range(1, k):
        weight = best.max() - best
        weight[taken] = 0.0
        total = weight.sum()
        if not total > 0:
            weight = (~taken).astype(np.float64)
            total = weight.sum()
        candidates = rng.choice(n, size=min(trials, int(np.count_nonzero(weight))), replace=False, p=weight / total)
        best_gain, pick, pick_sims = -np.inf, None, None
        for c in candidates:
            merged = np.maximum(best, score(int(c)))
            gain = float(merged.sum())
            if gain > best_gain or pick is None:
                best_gain, pick, pick_sims = gain, int(c), merged
        chosen.append(pick)
        taken[pick] = True
        best = pick_sims
    return _lloyd.dense_rows(docs, chosen)


def fit_sparse_seeding(counts, k, seed, threads, p):
    """The estimator, started from seed_spread_sparse's centroids; n_init runs, the best total
    similarity kept (as the estimator keeps it)."""
    from sklearn.utils import check_random_state
    from tessaline import KLDKMeans, _collection

    start = time.perf_counter()
    coll = _collection.prepare(counts)
    docs = coll.whole()
    background = _collection.background_model(coll.mass)
    rng = check_random_state(seed)
    params = {name: p[name] for name in ESTIMATOR if name in p and name not in ("init", "n_init", "sample_size")}
    best = None
    for _ in range(int(p["n_init"])):
        init = seed_spread_sparse(docs, k, background, float(p["mu_smoothing"]), float(p["l_smoothing"]), rng)
        est = KLDKMeans(n_clusters=k, init=init, n_threads=threads, random_state=0, **params).fit(counts)
        if best is None or est.inertia_ > best.inertia_:
            best = est
    return best.labels_, time.perf_counter() - start, best.n_iter_


def fit_variant(counts, k, seed, threads, p):
    """Labels, seconds and iterations of the variant loop (documents without terms: none here)."""
    from sklearn.utils import check_random_state
    from threadpoolctl import threadpool_limits
    from tessaline import _collection, _lloyd, vorbeck

    start = time.perf_counter()
    a = float(p.get("centroid_smoothing", 0.0))
    with threadpool_limits(limits=threads, user_api="openmp"):
        coll = _collection.prepare(counts)
        if coll.empty.size:
            raise SystemExit("tune: the variant loop does not handle documents without terms")
        docs = coll.whole()
        background = _collection.background_model(coll.mass)
        metric = vorbeck.Kld(mu_smoothing=float(p["mu_smoothing"]), l_smoothing=float(p["l_smoothing"]))
        rng = check_random_state(seed)
        n = docs.shape[0]
        best = None
        for _ in range(int(p["n_init"])):
            if p["init"] == "k-means++":
                centroids = _seed_spread(docs, k, background, metric, rng, a)
            else:
                centroids = _smooth(_lloyd.seed_random(docs, k, rng), background, a)
            labels, sims = _lloyd.assign(docs, centroids, background, metric)
            vorbeck.fill_empty_clusters(labels, sims, k)
            n_iter = 0
            for n_iter in range(1, int(p["max_iter"]) + 1):
                centroids = _smooth(_lloyd.centroids_of(docs, labels, k), background, a)
                new, sims = _lloyd.assign(docs, centroids, background, metric)
                vorbeck.fill_empty_clusters(new, sims, k)
                moved = int(np.count_nonzero(new != labels))
                labels = new
                if moved <= float(p["tol"]) * n:
                    break
            if int(p.get("final_pass", 0)):
                centroids = _smooth(_lloyd.centroids_of(docs, labels, k), background, a)
                labels, sims = _lloyd.assign(docs, centroids, background, metric)
            score = float(sims[np.isfinite(sims)].sum())
            if best is None or score > best[0]:
                best = (score, labels, n_iter)
    return best[1], time.perf_counter() - start, best[2]


def fit_setting(counts, k, seed, threads, p):
    if p.get("seeding") == "sparse" and p.get("init") == "k-means++":
        return fit_sparse_seeding(counts, k, seed, threads, p)
    if any(float(p.get(v, 0) or 0) for v in VARIANTS):
        if p.get("sample_size") is not None:
            raise SystemExit("tune: the variant loop fits on all documents (no sample_size)")
        return fit_variant(counts, k, seed, threads, p)
    params = {name: p[name] for name in ESTIMATOR if name in p}
    if isinstance(params.get("sample_size"), float):  # a share of the documents
        params["sample_size"] = max(k, int(params["sample_size"] * counts.shape[0]))
    if p.get("term_weights") == "idf":
        # the idf of the same counts that scikit-learn's side uses, as the query weights of qkld
        from sklearn.feature_extraction.text import TfidfTransformer

        start = time.perf_counter()
        idf = TfidfTransformer().fit(counts).idf_
        params.update(metric="qkld", query_term_weights=idf)
        labels, secs, n_iter = quality.fit_tessaline(counts, k, seed, threads, params)
        return labels, secs + time.perf_counter() - start, n_iter
    return quality.fit_tessaline(counts, k, seed, threads, params)


# -- the search --------------------------------------------------------------------------------------
class Tuner:
    def __init__(self, corpora, seeds, threads, log, k_factors):
        self.corpora, self.seeds, self.threads, self.log = corpora, seeds, threads, log
        self.cases = [(c, f * c["n_classes"]) for c in corpora for f in k_factors]
        self.baseline = {}
        self.cache = {}
        for c, k in self.cases:
            runs = []
            for s in seeds:
                labels, secs, _ = quality.fit_sklearn(c["counts"], k, s)
                runs.append((quality.scores(c["y"], labels)[0], secs))
            self.baseline[(c["name"], k)] = runs
            log(f"tune: baseline {c['name']} K={k}: NMI {statistics.fmean(r[0] for r in runs):.4f}, "
                f"{statistics.median(r[1] for r in runs):.3f} s")

    def evaluate(self, p):
        key = json.dumps(p, sort_keys=True)
        if key in self.cache:
            return self.cache[key]
        rows = {}
        for c, k in self.cases:
            runs = []
            for s in self.seeds:
                labels, secs, n_iter = fit_setting(c["counts"], k, s, self.threads, p)
                nmi, ari = quality.scores(c["y"], labels)
                runs.append((nmi, ari, secs, n_iter))
            base = self.baseline[(c["name"], k)]
            rows[(c["name"], k)] = {
                "nmi": statistics.fmean(r[0] for r in runs), "ari": statistics.fmean(r[1] for r in runs),
                "sd": statistics.stdev(r[0] for r in runs) if len(runs) > 1 else 0.0,
                "seconds": statistics.median(r[2] for r in runs), "iter": statistics.median(r[3] for r in runs),
                "margin": statistics.fmean(r[0] for r in runs) - statistics.fmean(b[0] for b in base),
                "speedup": statistics.median(b[1] for b in base) / statistics.median(r[2] for r in runs)}
        margins = [r["margin"] for r in rows.values()]
        result = {"params": p, "rows": rows, "mean_margin": statistics.fmean(margins), "min_margin": min(margins)}
        self.cache[key] = result
        self.log(f"tune: {describe(p)}: mean margin {result['mean_margin']:+.4f}, min {result['min_margin']:+.4f} "
                 + " ".join(f"{n}/{k}:{r['nmi']:.3f}({r['margin']:+.3f},{r['seconds']:.2f}s)"
                            for (n, k), r in rows.items()))
        return result


def describe(p):
    return ", ".join(f"{k}={v}" for k, v in p.items() if k not in BASE or BASE[k] != v) or "base"


def objective(result):
    # the goal is to reach scikit-learn everywhere: the worst corpus first, then the average
    return (round(result["min_margin"], 3), result["mean_margin"])


def coordinate_search(tuner, start, coordinates, passes=2):
    best = tuner.evaluate(start)
    for _ in range(passes):
        improved = False
        for name, values in coordinates.items():
            for v in values:
                if v == best["params"].get(name):
                    continue
                r = tuner.evaluate(dict(best["params"], **{name: v}))
                if objective(r) > objective(best):
                    best, improved = r, True
        if not improved:
            break
    return best


def table_lines(results, cases):
    from report import table

    headers = ["setting", "mean ΔNMI", "min ΔNMI"] + [f"{n}/{k} NMI (Δ)" for n, k in cases] + \
              [f"{n}/{k} s (speed-up)" for n, k in cases]
    rows = []
    for r in sorted(results, key=objective, reverse=True):
        rows.append([describe(r["params"]), f"{r['mean_margin']:+.4f}", f"{r['min_margin']:+.4f}"]
                    + [f"{r['rows'][c]['nmi']:.3f}±{r['rows'][c]['sd']:.3f} ({r['rows'][c]['margin']:+.3f})" for c in cases]
                    + [f"{r['rows'][c]['seconds']:.2f} ({r['rows'][c]['speedup']:.2f}x)" for c in cases])
    return table(headers, rows)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--corpora", default="20news,r8,r52")
    parser.add_argument("--seeds", type=int, default=3)
    parser.add_argument("--threads", type=int, default=3, help="threads of both sides (default 3: quality does "
                        "not depend on it, and the machine is shared)")
    parser.add_argument("--k-factors", default="1", help="K = factor x classes, comma-separated (default 1)")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--base", action="append", metavar="NAME=VALUE", help="start setting (repeatable)")
    parser.add_argument("--grid", nargs="*", metavar="NAME=V1,V2", help="a product grid over these values")
    parser.add_argument("--coordinate", action="store_true", help="coordinate search over COORDINATES")
    parser.add_argument("--only", nargs="*", help="coordinates to search (default all)")
    parser.add_argument("--vectorizer", action="append", metavar="NAME=VALUE",
                        help="a CountVectorizer parameter other than the benchmark's, for both sides (repeatable)")
    parser.add_argument("--out", default=None, help="write the table to this file too")
    args = parser.parse_args(argv)
    from threadpoolctl import threadpool_limits

    log = lambda text: print(text, file=sys.stderr, flush=True)  # noqa: E731
    began = time.perf_counter()
    load_before = os.getloadavg()
    base = dict(BASE, **quality.parse_set(args.base))
    with threadpool_limits(limits=args.threads):
        vectorizer = dict(textdata.VECTORIZER, **quality.parse_set(args.vectorizer))
        corpora = [textdata.load(n, quick=quality.QUICK_DOCS if args.quick else None, vectorizer_params=vectorizer)
                   for n in args.corpora.split(",")]
        tuner = Tuner(corpora, list(range(args.seeds)), args.threads, log,
                      [int(f) for f in args.k_factors.split(",")])
        results = []
        if args.grid:
            axes = []
            for item in args.grid:
                name, _, values = item.partition("=")
                axes.append([(name, quality.parse_set([f"{name}={v}"])[name]) for v in values.split(",")])
            for combo in itertools.product(*axes):
                results.append(tuner.evaluate(dict(base, **dict(combo))))
        if args.coordinate:
            coords = {k: v for k, v in COORDINATES.items() if not args.only or k in args.only}
            best = coordinate_search(tuner, base, coords)
            log(f"tune: best {describe(best['params'])}")
        if not results and not args.coordinate:
            results.append(tuner.evaluate(base))
        results = list(tuner.cache.values())
    cases = [(c["name"], k) for c, k in tuner.cases]
    lines = [f"Settings against scikit-learn KMeans (L2 tf-idf, its defaults) at the same K and seeds "
             f"0..{args.seeds - 1}; {args.threads} threads both sides; vectoriser "
             f"CountVectorizer({', '.join(f'{k}={v!r}' for k, v in vectorizer.items())}); "
             f"base: {', '.join(f'{k}={v}' for k, v in base.items())}; cores {os.cpu_count()}, load "
             f"{load_before[0]:.1f} -> {os.getloadavg()[0]:.1f}; {time.perf_counter() - began:.0f} s.",
             "Baseline NMI: " + ", ".join(f"{n}/{k} {statistics.fmean(b[0] for b in tuner.baseline[(n, k)]):.3f}"
                                         for n, k in cases), ""]
    lines += table_lines(results, cases)
    text = "\n".join(lines) + "\n"
    print(text)
    if args.out:
        with open(args.out + ".tmp", "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(args.out + ".tmp", args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
