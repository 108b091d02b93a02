"""Search of KLDKMeans settings on the labelled corpora of bench/quality.py: `python bench/tune.py
[--corpora 20news,r8,r52] [--seeds 3] [--threads 3] [--grid mu_smoothing=0.5,0.9 l_smoothing=0.5,1]
[--coordinate] [--base name=value ...]`.

Every setting is fitted on the same integer counts, at the same K and seeds as scikit-learn's KMeans
on L2 tf-idf (the baseline, measured once per corpus and K in the same run); the table gives each
setting's mean NMI, its margin against the baseline per corpus and K, and seconds per fit.

Besides the estimator's own parameters, a setting may name variants that the estimator does not
have, run by the estimator's own engine over a backend that changes one step:
- centroid_smoothing=a: every centroid becomes (1 - a) * mean + a * background, seeds included,
  so that no term has p_c = 0;
- final_pass=1: after the last iteration, recompute the centroids and assign once more, so that
  the labels are those of the final centroids;
- term_weights=idf: metric "qkld" with the idf of the counts (TfidfTransformer's) as the weight
  of every term's score, the weighting the scikit-learn side gets from tf-idf.
"""

from __future__ import annotations

import argparse
import itertools
import json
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
BASE = dict(quality.TESSALINE_PARAMS, centroid_smoothing=0.0, final_pass=0, term_weights="none")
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


# -- the variants: the engine's own runs over a backend whose centroids are smoothed ---------------
def _smooth(centroids, background, a):
    if a <= 0:
        return centroids
    return np.ascontiguousarray((1.0 - a) * centroids + a * background[None, :])


def _smoothed_backend():
    from tessaline.engine import backends

    class Smoothed(backends.Matrix):
        """The estimator's documents, every centroid (seeds included) made
        (1 - a) * mean + a * background."""

        def __init__(self, docs, background, score, a):
            super().__init__(docs, background, score)
            self.a = a

        def seed(self, k, init, rng):
            return _smooth(super().seed(k, init, rng), self.background, self.a)

        def means(self, state, k):
            return _smooth(super().means(state, k), self.background, self.a)

    return Smoothed


def fit_variant(counts, k, seed, threads, p):
    """Labels, seconds and iterations of a variant run by the engine (documents without terms:
    none here)."""
    from sklearn.utils import check_random_state
    from threadpoolctl import threadpool_limits
    from tessaline.engine import collection, loop, settings

    start = time.perf_counter()
    with threadpool_limits(limits=threads, user_api="openmp"):
        coll = collection.prepare(counts)
        if coll.empty.size:
            raise SystemExit("tune: the variant runs do not handle documents without terms")
        background = collection.background_model(coll.mass)
        # the estimator's defaults for what the setting does not name
        s = settings.Settings(**{name: p[name] for name in ESTIMATOR if name in p and name != "sample_size"})
        docs = _smoothed_backend()(coll.whole(), background, s.score(None), float(p.get("centroid_smoothing", 0.0)))
        best = loop.best_of(docs, k, s.init, int(s.n_init), max_iter=int(s.max_iter), tol=float(s.tol),
                              rng=check_random_state(seed))
        labels = best.labels
        if int(p.get("final_pass", 0)):
            # the labels of the final centroids
            labels = docs.labels(docs.assign(docs.means(best.state, k), k, None, None))[0]
    return labels, time.perf_counter() - start, best.n_iter


def fit_setting(counts, k, seed, threads, p):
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
