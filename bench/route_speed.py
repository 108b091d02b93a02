"""How fast one query is routed: `python bench/route_speed.py [--sizes 200x50000,1000x500000]
[--queries 1000] [--threads 4] [--profile 1000x500000] [--no-save]`.

For each size K x F a model of K shards over F terms is generated without clustering (a
ShardModel made directly) and saved to a temporary folder; a fresh process then loads it and
routes single queries, and another fresh process profiles the load.

The generated shards: a Zipf background over the terms (exponent ZIPF, in a random order of the
term ids) and K // 2 topics, each a random block of F // 500 terms (at least 200) with Zipf
weights of its own; a shard mixes the background (weight BACKGROUND_SHARE) with TOPICS_PER_SHARD
topics drawn from them (Dirichlet weights), so topics overlap between shards. Each shard holds
between 0.5 % and 2 % of the terms (uniformly), drawn without replacement by that mixture (the
Gumbel top-k draw), with counts 1 + Poisson(tokens x mixture), tokens = TOKENS_PER_TERM x its
terms. Centroids: the rows of counts normalised; background: the column mass normalised (a term
of no shard gets half the rarest mass); vocabulary: generated syllable words, in sorted order like
a fitted vectoriser's; documents per shard: tokens / 100.

Measured in the fresh process: load_shards (seconds, RSS and its peak), the first calls (the
vectoriser's vocabulary built, the term counts read, the likelihood tables built, the first
similarity call), then --queries queries of 2-6 distinct words drawn from the term counts of a
random shard, each routed one at a time with rank([text], top=10) by "likelihood" and
"similarity", the same query pre-counted as a 1-row CSR, and the counting alone; the five calls
of a query run in rotating order, so that changes of the machine's load fall on all of them.
Ratios are against "likelihood, text" of the same size and run. The model file is in the page
cache when it is loaded (it was just written): the load times are those of a warm cache.
"""

from __future__ import annotations

import argparse
import cProfile
import datetime
import importlib
import json
import os
import pstats
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from report import table
from run import cpu_model, git_revision

ZIPF = 1.05
BACKGROUND_SHARE = 0.5
TOPICS_PER_SHARD = 3
DENSITY = (0.005, 0.02)
TOKENS_PER_TERM = 20
DOC_LENGTH = 100
QUERY_WORDS = (2, 6)
WARM_UP = 20
TOP = 10
GOAL_MS = 2.0
PROFILE_QUERIES = 300
PROFILE_ROWS = 14
VECTORIZER = {"stop_words": None, "lowercase": True, "token_pattern": r"(?u)\b\w\w+\b"}
VARIANTS = ("likelihood, text", "similarity, text", "likelihood, CSR", "similarity, CSR", "counting only")


def parse_sizes(text):
    sizes = []
    for part in text.split(","):
        try:
            k, f = (int(v) for v in part.lower().split("x"))
        except ValueError:
            raise argparse.ArgumentTypeError(f"a size is SHARDSxTERMS, got {part!r}") from None
        if k < 2 or f < 1000:
            raise argparse.ArgumentTypeError(f"{part}: at least 2 shards and 1,000 terms")
        sizes.append((k, f))
    return sizes


def rss():
    """(current, peak) resident memory of this process, in MiB."""
    got = {}
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(("VmRSS:", "VmHWM:")):
                got[line.split(":")[0]] = int(line.split()[1]) / 1024
    return got.get("VmRSS", float("nan")), got.get("VmHWM", float("nan"))


# ----------------------------------------------------------------- the generated model


def words(n, rng):
    """``n`` distinct lower-case words of 2 or 3 syllables, sorted."""
    import itertools

    syllables = [c + v for c in "bcdfghjklmnprstvz" for v in "aeiou"]
    pool = ["".join(p) for p in itertools.product(syllables, repeat=2)]
    if n > len(pool):
        pool += ["".join(p) for p in itertools.product(syllables, repeat=3)]
    if n > len(pool):
        raise ValueError(f"at most {len(pool)} generated words, {n} asked for")
    picked = rng.choice(len(pool), n, replace=False)
    return sorted(pool[i] for i in picked)


def zipf(n, rng):
    w = 1.0 / (rng.permutation(n) + 1.0) ** ZIPF
    return w / w.sum()


def generate(k, f, seed):
    """The ShardModel of K generated shards over F terms."""
    import numpy as np
    import scipy.sparse as sp

    from tessaline import ShardModel

    rng = np.random.default_rng(seed)
    background = zipf(f, rng)
    block = max(200, f // 500)
    n_topics = max(2, k // 2)
    topics = [(rng.choice(f, block, replace=False), zipf(block, rng)) for _ in range(n_topics)]
    indptr, indices, data = [0], [], []
    for _ in range(k):
        mix = BACKGROUND_SHARE * background
        share = (1.0 - BACKGROUND_SHARE) * rng.dirichlet(np.ones(TOPICS_PER_SHARD))
        for t, w in zip(rng.choice(n_topics, TOPICS_PER_SHARD, replace=False), share):
            terms, weights = topics[t]
            mix[terms] += w * weights
        d = int(rng.uniform(*DENSITY) * f)
        # Gumbel top-d: d terms without replacement, each draw by the mixture
        keys = np.log(mix) + rng.gumbel(size=f)
        chosen = np.sort(np.argpartition(-keys, d - 1)[:d])
        counts = 1 + rng.poisson(TOKENS_PER_TERM * d * mix[chosen])
        indices.append(chosen.astype(np.int32))
        data.append(counts.astype(np.int64))
        indptr.append(indptr[-1] + d)
    term_counts = sp.csr_matrix((np.concatenate(data), np.concatenate(indices), np.asarray(indptr, np.int64)),
                                shape=(k, f))
    lengths = np.asarray(term_counts.sum(axis=1)).ravel()
    centroids = sp.csr_matrix((term_counts.data / np.repeat(lengths, np.diff(term_counts.indptr)),
                               term_counts.indices, term_counts.indptr.astype(np.int32)), shape=(k, f))
    mass = np.asarray(term_counts.sum(axis=0)).ravel().astype(np.float64)
    mass[mass == 0] = 0.5 * mass[mass > 0].min()
    sizes = np.maximum(1, lengths // DOC_LENGTH).astype(np.int64)
    return ShardModel(centroids=centroids, background=mass / mass.sum(),
                      metric={"name": "kld", "mu_smoothing": 0.97, "l_smoothing": 0.8, "b_smoothing": 0.0},
                      query_term_weights=None, sizes=sizes, max_size=int(sizes.max() * 1.2),
                      target_size=float(sizes.mean()), vocabulary=words(f, rng), vectorizer=dict(VECTORIZER),
                      term_counts=term_counts, with_terms=sizes.copy(), n_documents=int(sizes.sum()))


def queries_of(model, n, seed):
    """``n`` queries of 2-6 distinct words, each drawn from a random shard's term counts."""
    import numpy as np

    rng = np.random.default_rng(seed + 1)
    tc, vocabulary = model.term_counts, model.vocabulary
    out = []
    for _ in range(n):
        s = int(rng.integers(tc.shape[0]))
        a, z = tc.indptr[s], tc.indptr[s + 1]
        w = min(int(rng.integers(QUERY_WORDS[0], QUERY_WORDS[1] + 1)), z - a)
        picked = rng.choice(tc.indices[a:z], w, replace=False, p=tc.data[a:z] / tc.data[a:z].sum())
        out.append(" ".join(vocabulary[t] for t in picked))
    return out


def folder_bytes(path):
    return {name: os.path.getsize(os.path.join(path, name)) for name in sorted(os.listdir(path))}


def build(args):
    began = time.perf_counter()
    model = generate(args.k, args.f, args.seed)
    made = time.perf_counter() - began
    with open(args.queries_file + ".partial", "w") as f:
        f.write("\n".join(queries_of(model, args.queries, args.seed)) + "\n")
    os.replace(args.queries_file + ".partial", args.queries_file)
    began = time.perf_counter()
    model.save(args.dir)
    saved = time.perf_counter() - began
    tc = model.term_counts
    return {"generate_s": made, "save_s": saved, "files": folder_bytes(args.dir),
            "nnz": int(tc.nnz), "density": tc.nnz / (tc.shape[0] * tc.shape[1]),
            "tokens": int(tc.sum()), "documents": int(model.n_documents)}


# ----------------------------------------------------------------- the measurements


def quantiles(ns):
    import numpy as np

    ms = np.asarray(ns, np.float64) / 1e6
    return {"median": float(np.median(ms)), "p90": float(np.quantile(ms, 0.9)),
            "p99": float(np.quantile(ms, 0.99)), "mean": float(ms.mean())}


def profile_rows(profile, queries, limit=PROFILE_ROWS):
    """The profile's top functions by own time and by time with callees, per query (ms)."""
    st = pstats.Stats(profile)
    rows = []
    for (path, line, func), (cc, nc, tt, ct, _) in st.stats.items():
        short = path
        for cut in ("site-packages/", "/src/"):
            if cut in short:
                short = short.split(cut, 1)[1]
        name = f"{func}" if path == "~" else f"{short}:{line}({func})"
        rows.append({"name": name, "calls": nc / queries, "own_ms": tt * 1e3 / queries,
                     "cum_ms": ct * 1e3 / queries})
    return {"by_own": sorted(rows, key=lambda r: -r["own_ms"])[:limit],
            "by_cum": sorted(rows, key=lambda r: -r["cum_ms"])[:limit],
            "total_ms": sum(r["own_ms"] for r in rows)}


def measure(args):
    import numpy as np
    from threadpoolctl import threadpool_limits

    import tessaline
    from tessaline.model.route import Likelihood

    threadpool_limits(args.threads)
    with open(args.queries_file) as f:
        texts = f.read().splitlines()
    began = time.perf_counter()
    # what a process that serves a model imports first, timed apart from the load
    importlib.import_module("sklearn.feature_extraction.text")
    import tessaline.model
    out = {"import_s": time.perf_counter() - began, "rss_start_mib": rss()[0]}
    began = time.perf_counter()
    model = tessaline.load_shards(args.dir)
    out["load_s"] = time.perf_counter() - began
    out["rss_load_mib"], out["peak_load_mib"] = rss()

    # the first calls: what the first rank([text]) of each method does, one step at a time
    first, grown = {}, {}
    q0 = None

    def step(name, call):
        before = rss()[0]
        began = time.perf_counter()
        got = call()
        first[name] = time.perf_counter() - began
        grown[name] = rss()[0] - before
        return got

    step("vectoriser built + 1 text counted", lambda: model.counts(texts[:1]))
    term_counts = step("term counts read", lambda: model.term_counts)
    q0 = model.counts(texts[:1])
    step("likelihood tables built + 1 query", lambda: model.rank(q0, TOP, method="likelihood"))
    step("first similarity query", lambda: model.rank(q0, TOP, method="similarity"))
    out["first_s"] = first
    lik = model.likelihood()
    began = time.perf_counter()
    Likelihood(term_counts, int(np.sum(model.with_terms)))
    out["tables_rebuild_s"] = time.perf_counter() - began

    def nbytes(m):
        return int(m.data.nbytes + m.indices.nbytes + m.indptr.nbytes)

    out["memory_mib"] = {
        "centroids (CSR)": nbytes(model.centroids) / 2**20,
        "term counts (CSR)": nbytes(term_counts) / 2**20,
        "likelihood tables": (nbytes(lik.by_term) + lik.base.nbytes + lik.norm.nbytes) / 2**20,
        "vocabulary (list of str)": (sys.getsizeof(model.vocabulary)
                                     + sum(sys.getsizeof(t) for t in model.vocabulary)) / 2**20,
        "vectoriser's dict": sys.getsizeof(model._counter.vocabulary) / 2**20,
    }
    out["memory_mib"].update({f"RSS growth: {name.split(' + ')[0]}": v for name, v in grown.items()})

    csr = [model.counts([t]) for t in texts]
    calls = (lambda i: model.rank([texts[i]], TOP, method="likelihood"),
             lambda i: model.rank([texts[i]], TOP, method="similarity"),
             lambda i: model.rank(csr[i], TOP, method="likelihood"),
             lambda i: model.rank(csr[i], TOP, method="similarity"),
             lambda i: model.counts([texts[i]]))
    for i in range(min(WARM_UP, len(texts))):
        for call in calls:
            call(i)
    times = [[] for _ in calls]
    same = 0
    clock = time.perf_counter_ns
    for i in range(len(texts)):
        got = [None] * len(calls)
        for r in range(len(calls)):
            j = (i + r) % len(calls)
            t0 = clock()
            got[j] = calls[j](i)
            times[j].append(clock() - t0)
        same += bool(np.array_equal(got[0][0], got[2][0]) and np.array_equal(got[1][0], got[3][0]))
    out["latency_ms"] = {name: quantiles(t) for name, t in zip(VARIANTS, times)}
    out["text_and_csr_agree"] = same
    out["query_terms_mean"] = float(np.mean([m.nnz for m in csr]))
    out["rss_end_mib"], out["peak_end_mib"] = rss()

    if args.profiled:
        n = min(PROFILE_QUERIES, len(texts))
        out["profile"] = {}
        for method in ("likelihood", "similarity"):
            p = cProfile.Profile()
            p.enable()
            for t in texts[:n]:
                model.rank([t], TOP, method=method)
            p.disable()
            out["profile"][method] = profile_rows(p, n)
    return out


def profile_load(args):
    importlib.import_module("sklearn.feature_extraction.text")
    import tessaline
    import tessaline.model

    p = cProfile.Profile()
    p.enable()
    tessaline.load_shards(args.dir)
    p.disable()
    return profile_rows(p, 1)


# ----------------------------------------------------------------- the report


def child(mode, args, k, f, folder, queries_file, profile, env):
    command = [sys.executable, os.path.abspath(__file__), "--worker", mode, "--k", str(k), "--f", str(f),
               "--dir", folder, "--queries-file", queries_file, "--queries", str(args.queries),
               "--seed", str(args.seed), "--threads", str(args.threads)] + (["--profiled"] if profile else [])
    done = subprocess.run(command, env=env, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        sys.stderr.write(done.stdout + done.stderr)
        raise SystemExit(f"route_speed: {mode} of {k} x {f} failed ({done.returncode})")
    return json.loads(done.stdout.strip().splitlines()[-1])


def versions():
    import numpy
    import scipy
    import sklearn

    import tessaline

    return {"Python": sys.version.split()[0], "NumPy": numpy.__version__, "SciPy": scipy.__version__,
            "scikit-learn": sklearn.__version__, "tessaline": tessaline.__version__}


def profile_table(prof, key):
    rows = [[r["name"][-70:], f"{r['calls']:.3g}", f"{r['own_ms']:.3f}", f"{r['cum_ms']:.3f}"] for r in prof[key]]
    return table(["function", "calls/query", "own ms/query", "with callees ms/query"], rows)


def report(args, found, load_before, load_after, began):
    cores = os.cpu_count()
    lines = ["# Routing one query: load, first call and single-query latency", "",
             (f"{datetime.date.today()}, {cpu_model()}, {cores} cores, {args.threads} threads allowed "
             f"(OMP_NUM_THREADS / threadpoolctl), load {' / '.join(f'{v:.1f}' for v in load_before)} "
             f"(1 / 5 / 15 min) at the start, {load_after[0]:.1f} at the end; revision {git_revision()}; "
             f"seed {args.seed}; {(time.perf_counter() - began) / 60:.1f} min in all; versions {versions()}"), "",
             (f"Models generated as bench/route_speed.py describes (Zipf background, K/2 topics of F/500 terms, "
             f"{TOPICS_PER_SHARD} per shard, 0.5-2 % of the terms per shard), saved, then loaded in a fresh process "
             f"(warm page cache). {args.queries} queries of 2-6 words, one at a time, rank(top={TOP}); the five "
             f"calls of a query in rotating order. Latency in ms; ratio: median against 'likelihood, text' of the "
             f"same size; goal: {GOAL_MS:g} ms median."), ""]
    rows = []
    for (k, f), (b, m, _) in found.items():
        rows.append([f"{k} x {f:,}", f"{b['nnz']:,}", f"{100 * b['density']:.2f}",
                     f"{sum(b['files'].values()) / 2**20:.1f}", f"{b['save_s']:.2f}", f"{m['import_s']:.2f}",
                     f"{m['load_s']:.2f}",
                     f"{m['rss_start_mib']:.0f}", f"{m['rss_load_mib']:.0f}", f"{m['peak_load_mib']:.0f}",
                     f"{m['rss_end_mib']:.0f}", f"{m['peak_end_mib']:.0f}", f"{8 * k * f / 2**20:,.0f}"])
    lines += ["## Files, save and load", ""]
    lines += table(["shards x terms", "nnz per matrix", "density %", "on disk MiB", "save s", "imports s", "load s",
                    "RSS before MiB", "RSS loaded", "peak at load", "RSS at end", "peak at end",
                    "dense K x F MiB"], rows)
    lines += ["", "Files (MiB): " + "; ".join(
        f"{k} x {f:,}: " + ", ".join(f"{n} {v / 2**20:.1f}" for n, v in b["files"].items())
        for (k, f), (b, _, _) in found.items()), ""]
    lines += ["## First calls (s) and what the model holds (MiB)", ""]
    names = list(next(iter(found.values()))[1]["first_s"])
    mems = list(next(iter(found.values()))[1]["memory_mib"])
    rows = [[f"{k} x {f:,}"] + [f"{m['first_s'][n]:.3f}" for n in names] + [f"{sum(m['first_s'].values()):.3f}",
                                                                        f"{m['tables_rebuild_s']:.3f}"]
            for (k, f), (_, m, _) in found.items()]
    lines += table(["shards x terms", *names, "first rank, in all", "tables alone"], rows)
    lines += [""]
    rows = [[f"{k} x {f:,}"] + [f"{m['memory_mib'][n]:.1f}" for n in mems] for (k, f), (_, m, _) in found.items()]
    lines += table(["shards x terms", *mems], rows)
    lines += ["", "## Single-query latency (ms)", ""]
    rows = []
    for (k, f), (_, m, _) in found.items():
        base = m["latency_ms"][VARIANTS[0]]["median"]
        for name in VARIANTS:
            q = m["latency_ms"][name]
            rows.append([f"{k} x {f:,}", name, f"{q['median']:.3f}", f"{q['p90']:.3f}", f"{q['p99']:.3f}",
                         f"{q['mean']:.3f}", f"{q['median'] / base:.2f}x", f"{q['median'] / GOAL_MS:.2f}x"])
        rows.append([""] * 8)
    lines += table(["shards x terms", "call", "median", "p90", "p99", "mean", "ratio", "median / goal"], rows[:-1])
    lines += ["", "Text and pre-counted CSR ranked the same shards for " + "; ".join(
        f"{k} x {f:,}: {m['text_and_csr_agree']} of {args.queries} queries (mean {m['query_terms_mean']:.2f} "
        f"terms)" for (k, f), (_, m, _) in found.items()) + "."]
    for (k, f), (_, m, load_prof) in found.items():
        if "profile" not in m:
            continue
        for method, prof in m["profile"].items():
            n = min(PROFILE_QUERIES, args.queries)
            lines += ["", (f"## Profile at {k} x {f:,}: rank([text], method='{method}'), {n} queries "
                           f"(cProfile, {prof['total_ms']:.3f} ms/query under the profiler)"), "",
                      "By own time:", ""]
            lines += profile_table(prof, "by_own")
            lines += ["", "By time with callees:", ""]
            lines += profile_table(prof, "by_cum")
        if load_prof is not None:
            lines += ["", (f"## Profile of load_shards at {k} x {f:,} ({load_prof['total_ms']:.0f} ms under "
                           f"the profiler), by own time"), ""]
            lines += profile_table(load_prof, "by_own")
    return "\n".join(lines) + "\n"


def save(text, folder):
    """The report into ``folder``, whole or not at all, under a name no earlier report holds."""
    os.makedirs(folder, exist_ok=True)
    stem = os.path.join(folder, f"{datetime.date.today()}-{os.cpu_count()}cores-route-speed")
    partial = f"{stem}.{os.getpid()}.partial"
    with open(partial, "w") as f:
        f.write(text)
    try:
        for n in range(1, 100):
            path = stem + ("" if n == 1 else f"-{n}") + ".md"
            try:
                os.link(partial, path)   # fails rather than replace a file that is there
                return path
            except FileExistsError:
                continue
        raise SystemExit(f"route_speed: {stem}*.md: 99 reports already, none written")
    finally:
        os.unlink(partial)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", type=parse_sizes, default=parse_sizes("200x50000,1000x500000"))
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--profile", default="1000x500000",
                        help="the sizes whose single-query path and load are profiled ('none': no profile)")
    parser.add_argument("--tmp", default=None, help="parent of the temporary model folders")
    parser.add_argument("--results", default=os.path.join(HERE, "results"))
    parser.add_argument("--no-save", action="store_true")
    parser.add_argument("--worker", choices=("build", "measure", "load-profile"), help=argparse.SUPPRESS)
    parser.add_argument("--k", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--f", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--dir", help=argparse.SUPPRESS)
    parser.add_argument("--queries-file", help=argparse.SUPPRESS)
    parser.add_argument("--profiled", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.queries < 1 or not 1 <= args.threads <= (os.cpu_count() or 1):
        parser.error("--queries must be positive, --threads between 1 and the core count")
    if args.worker:
        work = {"build": build, "measure": measure, "load-profile": profile_load}[args.worker]
        print(json.dumps(work(args)))
        return 0

    profiled = set() if args.profile == "none" else set(parse_sizes(args.profile))
    env = dict(os.environ, OMP_NUM_THREADS=str(args.threads), OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    began, load_before = time.perf_counter(), os.getloadavg()
    found = {}
    for k, f in args.sizes:
        folder = tempfile.mkdtemp(prefix=f"route-speed-{k}x{f}-", dir=args.tmp)
        try:
            model, queries = os.path.join(folder, "model"), os.path.join(folder, "queries.txt")
            print(f"route_speed: {k} x {f:,}: generating and saving", file=sys.stderr)
            b = child("build", args, k, f, model, queries, False, env)
            print(f"route_speed: {k} x {f:,}: measuring", file=sys.stderr)
            m = child("measure", args, k, f, model, queries, (k, f) in profiled, env)
            lp = child("load-profile", args, k, f, model, queries, False, env) if (k, f) in profiled else None
            found[(k, f)] = (b, m, lp)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    text = report(args, found, load_before, os.getloadavg(), began)
    print(text)
    if not args.no_save:
        print(f"route_speed: wrote {save(text, args.results)}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
