"""The choice of K by held-out likelihood against the labels' count, per corpus: run as
`python bench/quality.py --select-k [--corpora ...] [--seeds 3] [--threads 4]`.

For each corpus and seed, 20 % of the documents are held out (split by the seed), KLDKMeans at
its defaults is fitted on the rest at every K of one grid (the same for every corpus), and the
held-out documents are scored by ``heldout_log_likelihood`` under several variants (how a
document is scored, the smoothing). Each rule (variant and tolerance) then picks a K per corpus
and seed exactly as ``select_n_clusters`` does; its error is |log2(picked / labels' count)|,
averaged over the seeds and then over the corpora: one rule for all corpora, none tuned to one.
"""

from __future__ import annotations

import math
import statistics
import time

import numpy as np
import textdata

# One grid for every corpus: about 1.4x apart, from 2 to 128.
GRID = (2, 3, 4, 6, 8, 11, 16, 22, 32, 45, 64, 90, 128)
TEST_SHARE = 0.2
# (method, smoothing): None is the model's own mu_smoothing.
VARIANTS = (("mixture", None), ("best", None), ("assigned", None), ("mixture", 0.3), ("mixture", 0.5),
            ("mixture", 0.7), ("best", 0.5), ("assigned", 0.5))
# The rules: a tolerance (0: the argmax), the knee, and the knee of the grid cut at 64 (how much the
# knee depends on the range of the candidates).
TOLERANCES = (0.0, 0.05, 0.2, "elbow", "elbow<=64")
# Subsets of 20 Newsgroups of distinct groups: smaller true counts than the whole corpora.
SUBSETS = {
    "20news-4": ("comp.graphics", "rec.sport.hockey", "sci.space", "talk.politics.mideast"),
    "20news-8": ("comp.graphics", "rec.sport.hockey", "sci.space", "talk.politics.mideast", "misc.forsale",
                 "soc.religion.christian", "sci.med", "rec.autos"),
}
CORPORA = ("20news-4", "20news-8", "r8", "20news", "r52")


def load(name, data_dir):
    if name not in SUBSETS:
        return textdata.load(name, data_dir)
    labels, texts, description = textdata.load_texts("20news", data_dir)
    keep = [i for i, lab in enumerate(labels) if lab in SUBSETS[name]]
    labels = np.asarray(labels)[keep]
    counts, _ = textdata.vectorize([texts[i] for i in keep])
    classes, y = np.unique(labels, return_inverse=True)
    return {"name": name, "counts": counts, "y": y, "n_classes": int(classes.size),
            "description": f"{description}, the groups {', '.join(SUBSETS[name])}",
            "empty_docs": int(np.count_nonzero(np.diff(counts.indptr) == 0))}


def variant_name(method, smoothing):
    return f"{method}, mu={'model' if smoothing is None else smoothing}"


def curve(corpus, seed, threads, log):
    """The held-out scores of every variant over the grid, for one seed's split."""
    import warnings

    from sklearn.exceptions import ConvergenceWarning

    from tessaline import KLDKMeans

    counts = corpus["counts"]
    n = counts.shape[0]
    order = np.random.default_rng(seed).permutation(n)
    n_test = int(round(TEST_SHARE * n))
    test, train = np.sort(order[:n_test]), np.sort(order[n_test:])
    X_train, X_test = counts[train], counts[test]
    scores = {v: [] for v in VARIANTS}
    ks, fit_s, score_s, nmi = [], [], [], []
    from sklearn.metrics import normalized_mutual_info_score

    for k in GRID:
        if k > train.size // 2:
            break
        start = time.perf_counter()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ConvergenceWarning)
            est = KLDKMeans(n_clusters=k, random_state=seed, n_threads=threads).fit(X_train)
        fit_s.append(time.perf_counter() - start)
        start = time.perf_counter()
        for method, smoothing in VARIANTS:
            scores[(method, smoothing)].append(est.heldout_log_likelihood(X_test, method=method, smoothing=smoothing))
        score_s.append((time.perf_counter() - start) / len(VARIANTS))
        nmi.append(normalized_mutual_info_score(corpus["y"][train], est.labels_))
        ks.append(k)
        log(f"select-k: {corpus['name']} seed={seed} K={k} fit {fit_s[-1]:.2f} s, score {score_s[-1]:.3f} s, "
            + ", ".join(f"{variant_name(*v)} {scores[v][-1]:.5f}" for v in VARIANTS))
    return {"ks": np.asarray(ks), "scores": {v: np.asarray(s) for v, s in scores.items()}, "fit_s": fit_s,
            "score_s": score_s, "nmi": nmi}


def pick_by(rule, ks, scores):
    from tessaline.selection import elbow, pick

    if rule == "elbow<=64":
        keep = np.asarray(ks) <= 64
        return elbow(np.asarray(ks)[keep], np.asarray(scores)[keep])
    return elbow(ks, scores) if rule == "elbow" else pick(ks, scores, rule)[0]


def run(corpora, seeds, threads, data_dir, log):
    out = []
    for name in corpora:
        corpus = load(name, data_dir)
        log(f"select-k: {name}: {corpus['counts'].shape[0]:,} documents x {corpus['counts'].shape[1]:,} terms, "
            f"{corpus['n_classes']} classes")
        runs = [curve(corpus, seed, threads, log) for seed in seeds]
        picks = {(v, t): [pick_by(t, r["ks"], r["scores"][v]) for r in runs] for v in VARIANTS for t in TOLERANCES}
        out.append({"corpus": name, "docs": corpus["counts"].shape[0], "terms": corpus["counts"].shape[1],
                    "true": corpus["n_classes"], "description": corpus["description"], "runs": runs,
                    "picks": picks})
    return out


def error(picked, true):
    return statistics.fmean(abs(math.log2(p / true)) for p in picked)


def unused_path(path):
    """``path``, or with -2, -3, ... before its suffix when it exists: a result never replaces one."""
    import os

    stem, ext = os.path.splitext(path)
    i = 1
    while os.path.exists(path):
        i += 1
        path = f"{stem}-{i}{ext}"
    return path


def tables(results, default):
    """The rules table (every variant and tolerance: error per corpus and overall), the table of
    the default rule per corpus, and the curves."""
    from report import table

    rules = []
    for v in VARIANTS:
        for t in TOLERANCES:
            errs = [error(r["picks"][(v, t)], r["true"]) for r in results]
            rules.append((statistics.fmean(errs), v, t, errs))
    rules.sort(key=lambda x: x[0])
    rule_rows = [[variant_name(*v), str(t), f"{e:.3f}"]
                 + [f"{er:.2f} ({','.join(map(str, r['picks'][(v, t)]))})" for er, r in zip(errs, results)]
                 for e, v, t, errs in rules]
    rule_table = table(["scored by", "tolerance", "mean |log2(K/true)|"]
                       + [f"{r['corpus']} (true {r['true']})" for r in results], rule_rows)
    v, t = default
    per_corpus = []
    for r in results:
        picked = r["picks"][(v, t)]
        best = r["picks"][(v, 0.0)]
        per_corpus.append([r["corpus"], f"{r['docs']:,} x {r['terms']:,}", r["true"], ", ".join(map(str, picked)),
                           f"{statistics.median(picked):g}", f"{error(picked, r['true']):.2f}",
                           ", ".join(map(str, best)),
                           f"{statistics.median(s for run in r['runs'] for s in run['fit_s']):.2f}",
                           f"{statistics.median(s for run in r['runs'] for s in run['score_s']):.3f}"])
    default_table = table(["corpus", "docs x terms", "labels' count", "picked K (per seed)", "median",
                           "|log2(K/true)|", "argmax K (per seed)", "s/fit (median)", "s/score (median)"],
                          per_corpus)
    curves = []
    for r in results:
        ks = r["runs"][0]["ks"]
        for i, k in enumerate(ks):
            row = [r["corpus"], r["true"], int(k)]
            for variant in (v, ("mixture", None)):
                vals = [run["scores"][variant][i] for run in r["runs"] if i < len(run["ks"])]
                first = statistics.fmean(run["scores"][variant][0] for run in r["runs"])
                row += [f"{statistics.fmean(vals):.5f}", f"{statistics.fmean(vals) - first:+.5f}"]
            nmis = [run["nmi"][i] for run in r["runs"] if i < len(run["ks"])]
            curves.append(row + [f"{statistics.fmean(nmis):.3f}"])
    curve_table = table(["corpus", "labels' count", "K", f"held-out log-lik / token ({variant_name(*v)})",
                         "rise from the first K", "(mixture, mu=model)", "rise", "NMI (train)"], curves)
    return rule_table, default_table, curve_table, rules[0]
