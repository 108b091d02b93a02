"""Formatting of the benchmark results into the Markdown report printed and saved by bench/run.py."""

from __future__ import annotations

import os

MIB = 1024 * 1024


def seconds(value: float) -> str:
    return f"{value:.3g}" if value < 1000 else f"{value:.0f}"


def ratio(value: float) -> str:
    return f"{value:.3g}x" if value < 1000 else f"{value:.0f}x"


def table(headers: list[str], rows: list[list[str]]) -> list[str]:
    """A Markdown table whose columns are padded, so that it also reads well in a terminal."""
    widths = [max(len(str(cell)) for cell in column) for column in zip(headers, *rows)]
    numeric = [all(str(row[i])[:1].isdigit() or str(row[i])[:1] == "-" for row in rows) for i in range(len(headers))]

    def line(cells):
        padded = [str(c).rjust(w) if num else str(c).ljust(w) for c, w, num in zip(cells, widths, numeric)]
        return "| " + " | ".join(padded) + " |"

    rule = "|" + "|".join(("-" * (w + 1) + ":") if num else ("-" * (w + 2)) for w, num in zip(widths, numeric)) + "|"
    return [line(headers), rule] + [line(row) for row in rows]


def extrapolated(measurement: dict, marks: set) -> str:
    """The whole-matrix time of a measurement, marked when it was scaled up from a slice."""
    if measurement["scale"] > 1.0:
        marks.add("*")
        return seconds(measurement["median"] * measurement["scale"]) + "*"
    return seconds(measurement["median"])


def build(meta: dict, results: dict, ks: list[int], threads: list[int]) -> tuple[list[str], list[str]]:
    """The report's lines and the list of failures found in the results."""
    failures, notes = [], []
    top = threads[-1]
    out = ["# tessaline benchmarks", ""]
    out += [f"- date: {meta['date']}",
            f"- machine: {meta['cores']} cores (os.cpu_count()), CPU: {meta['cpu']}; \"all\" threads = {top}",
            "- versions: " + ", ".join(f"{k} {v}" for k, v in meta["versions"].items()) + f" (checkout {meta['git']})",
            f"- corpus: {meta['ndocs']:,} documents x {meta['nterms']:,} terms, {meta['nnz']:,} stored entries "
            f"(Zipf term frequencies, bench/corpus.py); metric Kld(mu_smoothing=0.1, l_smoothing=0.1)",
            f"- every configuration ran in a fresh subprocess with OMP_NUM_THREADS set (1 or {top}) and "
            "OPENBLAS_NUM_THREADS=1: idle OpenBLAS threads spin and steal cores from the OpenMP team",
            f"- times in seconds, medians of {meta['repeat']} runs after a warm-up (a first run over 2 s counts as a "
            "run, and runs over 10 s are made 3 times); the timings compared in one table row run in turns "
            "(a, b, a, b, ...) in the same subprocess, so that changes of the machine's load fall on both; "
            "compare ratios, not times, across machines"]
    out.append(f"- load average (1 min) of the machine: {meta['loads'][0]:.1f} at the start, at most "
               f"{max(meta['loads']):.1f} when a configuration began; other work shares the cores, which the "
               f"{top}-thread timings feel most")
    if meta.get("env_note"):
        out.append(f"- {meta['env_note']}")
    out.append("")

    marks: set = set()
    rows = []
    for k in ks:
        for t in threads:
            r = results[(k, t)]
            d = r["direct"]
            full = d["median"] * d["scale"]
            same = "yes" if d["identical"] else "**NO**"
            if not d["identical"]:
                failures.append(f"K={k}, threads={t}: fast and direct results differ on {d['docs']:,} documents: "
                                f"{d['assignments_differ']:,} assignments, {d['similarities_differ']:,} similarities")
            rows.append([k, t, seconds(r["fast"]["median"]), extrapolated(d, marks), ratio(full / r["fast"]["median"]),
                         same])
    out += ["## Assignment: fast kernel against the direct loop", ""]
    out += table(["K", "threads", "fast (s)", "direct loop (s)", "direct / fast", "byte-identical"], rows)
    samples = sorted({(results[(k, t)]["direct"]["docs"], k, t) for k in ks for t in threads
                      if results[(k, t)]["direct"]["scale"] > 1.0})
    if samples:
        out += ["", "\\* timed on a leading slice of the documents and scaled linearly by stored entries: "
                + "; ".join(f"K={k}/{t} thr: {n:,} docs" for n, k, t in samples)
                + ". Byte-identity is checked on the documents the direct loop scored."]
    out.append("")

    rows = []
    for k in ks:
        for t in threads:
            r = results[(k, t)]
            rows.append([k, t, seconds(r["iteration"]["median"]), seconds(r["kmeans"]["median"]),
                         ratio(r["kmeans"]["median"] / r["iteration"]["median"])])
    out += ["## One clustering iteration against one Lloyd iteration of scikit-learn KMeans", ""]
    out += table(["K", "threads", "iteration (s)", "KMeans.fit (s) [1]", "KMeans / iteration"], rows)
    out += ["", "Iteration: assign_documents_to_clusters + fill_empty_clusters + recompute_centroids. KMeans: "
            "KMeans(n_clusters=K, init=<the same centroids>, n_init=1, max_iter=1, algorithm=\"lloyd\", tol=0).fit "
            "on the same normalised matrix. It measures Euclidean distances, so the two do comparable work, "
            "not the same computation.",
            "",
            "[1] .fit also makes a final assignment pass after its single Lloyd iteration (labels consistent with "
            "the final centres), and checks and copies its input; scikit-learn offers no public call that runs "
            "exactly one iteration.", ""]

    marks = set()
    rows = []
    for k in ks:
        for t in threads:
            r = results[(k, t)]
            n = r["numpy"]
            rows.append([k, t, seconds(r["fast"]["median"]), extrapolated(n, marks),
                         ratio(n["median"] * n["scale"] / r["fast"]["median"]), f"{100 * n['same_labels']:.2f}%",
                         f"{n['max_rel_diff']:.1e}"])
    out += ["## Assignment: fast kernel against a vectorised NumPy/SciPy version", ""]
    out += table(["K", "threads", "fast (s)", "NumPy (s)", "NumPy / fast", "same labels", "max rel. diff"], rows)
    samples = sorted({(results[(k, threads[0])]["numpy"]["docs"], k) for k in ks})
    out += ["", "The NumPy version (bench/kl_numpy.py) gathers centroids[:, terms] per chunk of documents, masks "
            "zeros, takes np.log, sums per document with np.add.reduceat and takes argmax; it runs on one core "
            "whatever the thread setting. Same labels and the largest relative difference of the similarities are "
            "measured against the fast kernel on the documents scored."]
    if marks:
        out += ["", "\\* timed on a leading slice and scaled linearly by stored entries: "
                + "; ".join(f"K={k}: {n:,} docs" for n, k in samples) + "."]
    out.append("")

    if len(threads) > 1:
        rows = []
        lone = threads[0]

        def efficiency(name, k, key):
            t1, tn = results[(k, lone)][key]["median"], results[(k, top)][key]["median"]
            rows.append([name, k, seconds(t1), seconds(tn), ratio(t1 / tn), f"{t1 / (tn * top):.2f}"])

        for k in ks:
            efficiency("fast assignment", k, "fast")
        for k in ks:
            efficiency("full iteration", k, "iteration")
        # normalize_documents does not depend on K: the median over every configuration's measurement.
        t1 = sorted(results[(k, lone)]["normalize"]["median"] for k in ks)[len(ks) // 2]
        tn = sorted(results[(k, top)]["normalize"]["median"] for k in ks)[len(ks) // 2]
        rows.append(["normalize_documents", "-", seconds(t1), seconds(tn), ratio(t1 / tn), f"{t1 / (tn * top):.2f}"])
        out += [f"## Parallel efficiency from 1 to {top} threads", ""]
        out += table(["kernel", "K", "1 thread (s)", f"{top} threads (s)", "speed-up", "efficiency"], rows)
        out += ["", f"Efficiency = T1 / (T{top} x {top}). normalize_documents: the median over the configurations' "
                "measurements (it does not depend on K).", ""]

    rows = []
    hidden = 0
    for k in ks:
        for t in threads:
            m = results[(k, t)]["memory"]
            hidden = max(hidden, m["hidden"])
            rows.append([k, t, f"{m['centroids'] / MIB:.1f}", f"{m['extra_peak'] / MIB:.1f}",
                         f"{m['extra_peak'] / m['centroids']:.2f}"])
    out += ["## Peak memory of the fast assignment", ""]
    out += table(["K", "threads", "centroids (MiB)", "extra peak RSS (MiB)", "extra / centroids"], rows)
    out += ["", "Extra peak RSS: ru_maxrss of the subprocess after the first call minus ru_maxrss once the inputs "
            "were loaded; it includes the two result arrays (12 bytes per document). Before the call the peak "
            f"exceeded the resident size by at most {hidden / MIB:.1f} MiB, the largest growth that could go unseen.",
            ""]

    digests = {}
    for (k, t), r in results.items():
        digests.setdefault(k, set()).add(r["fast_digest"])
    for k, seen in digests.items():
        if len(seen) > 1:
            failures.append(f"K={k}: the fast kernel's results differ between thread counts")
    builds: dict = {}
    for (k, t), r in sorted(results.items()):
        builds.setdefault(r["module_digest"], []).append(f"K={k}/{t} thr")
        if r["module_changed"]:
            notes.append(f"K={k}/{t} thr: the module binary was rebuilt while this configuration ran")
    if len(builds) > 1:
        notes.append("the configurations timed different builds of the module: "
                     + "; ".join(f"build {d[:8]}: {', '.join(c)}" for d, c in builds.items()))
    for (k, t), r in sorted(results.items()):
        if r["empty_start_clusters"]:
            notes.append(f"K={k}/{t} thr: {r['empty_start_clusters']} starting clusters were empty (background model)")
        if f"openmp={t}" not in r["pools"]:
            notes.append(f"K={k}/{t} thr: OpenMP thread pools {r['pools']}")
    out += ["## Checks", ""]
    stable = not any(len(seen) > 1 for seen in digests.values())
    out.append(f"- fast kernel results identical across thread counts: {'yes' if stable else 'no'}")
    out.append(f"- thread pools seen by threadpoolctl: {sorted({p for r in results.values() for p in r['pools']})}; "
               f"BLAS kernels: {sorted({a for r in results.values() for a in r['blas_arch']})}")
    out += [f"- note: {n}" for n in notes]
    out += [f"- **FAILURE**: {f}" for f in failures]
    return out, failures


def build_realistic(title: str, info: dict, results: list[dict], machine: dict) -> list[str]:
    """The section of one corpus with centroids of real iterations."""
    cores = results[0]["threads"] if results else 1
    out = [f"## {title}: centroids after {info['iterations']} real iterations", "",
           f"{info['ndocs']:,} documents x {info['nterms']:,} terms, {info['nnz']:,} stored entries; centroids "
           f"after {info['iterations']} rounds of assign, fill_empty_clusters and recompute_centroids from K random "
           f"documents. Fast on 1 and {cores} threads and the direct loop on {cores} threads, timed in turns in one "
           "process; density: the share of non-zero centroid entries, and of (stored entry, cluster) pairs whose "
           "p_c is not zero (what the direct loop computes).", ""]
    rows, marks = [], set()
    for r in results:
        d = r["direct"]
        full = d["median"] * d["scale"]
        rows.append([r["k"], f"{r['entry_density']:.3f}", f"{r['pair_density']:.3f}", seconds(r["fast_one"]["median"]),
                     seconds(r["fast_all"]["median"]), extrapolated(d, marks), ratio(full / r["fast_all"]["median"]),
                     f"{r['fast_one']['median'] / (r['fast_all']['median'] * cores):.2f}",
                     "yes" if d["identical"] and r["threads_identical"] else "**NO**"])
    out += table(["K", "entries non-zero", "pairs non-zero", "fast 1 thr (s)", f"fast {cores} thr (s)",
                  f"direct {cores} thr (s)", "direct / fast", "efficiency", "byte-identical"], rows)
    if marks:
        out += ["", "\\* the direct loop timed on a leading slice and scaled by stored entries: "
                + "; ".join(f"K={r['k']}: {r['direct']['docs']:,} docs" for r in results if r["direct"]["scale"] > 1)
                + "."]
    width = machine.get("vector_doubles", 4)
    ghz = machine.get("ghz") or 0.0
    rows = []
    for r in results:
        m = r["memory"]
        seen = max(m["extra_peak"] - m["results"], 0)
        row = [r["k"], f"{m['centroids'] / MIB:.1f}", f"{m['table'] / MIB:.1f}", f"{m['table'] / m['centroids']:.2f}",
               f"{seen / MIB:.1f}"]
        if ghz:
            cycles = r["fast_one"]["median"] * ghz * 1e9 / max(r["nonzero_pairs"], 1)
            bound = 4 / (2 * width)  # 2 multiplications, 2 additions per pair on two vector ports
            row += [f"{cycles:.2f}", f"{bound:.3f}", f"{cycles / bound:.1f}x"]
        rows.append(row)
    headers = ["K", "centroids (MiB)", "table (MiB)", "table / centroids", "extra peak RSS (MiB)"]
    if ghz:
        headers += ["cycles per non-zero pair (1 thr)", "arithmetic bound", "measured / bound"]
    out += ["", "Memory and the arithmetic bound:", ""] + table(headers, rows)
    out += ["", "Table: the scratch of the call by the layout rule of src/kernels/assign_fast.h (rows, packed terms, "
            "index, the threads' totals); extra peak RSS: the growth of the process's peak in the first call, less "
            "the two result arrays (0 where the table fitted in memory the process had already peaked at). The "
            "arithmetic bound counts 4 "
            f"operations (2 multiplications, 2 additions) per non-zero pair on two {width}-double vector ports at "
            f"{ghz:.2f} GHz (the nominal clock); the per-entry logarithms are not counted.", ""]
    return out


def build_small(rows: list[dict], cores: int) -> list[str]:
    out = ["## Small calls: the default team against one thread", "",
           f"Medians of calls timed in turns; the default team is {cores} threads (threadpoolctl), of which a call "
           "starts only as many as its work pays for.", ""]
    out += table(["call", "shape", "stored entries", "1 thread (ms)", "default team (ms)", "default / one",
                  "load"],
                 [[r["call"], r["shape"], f"{r['nnz']:,}", f"{r['one'] * 1e3:.3f}", f"{r['default'] * 1e3:.3f}",
                   f"{r['default'] / r['one']:.2f}", f"{r['load']:.1f}"] for r in rows])
    return out + [""]


def build_machine(machine: dict) -> list[str]:
    caches = ", ".join(f"{c['name']} {c['size']}" for c in machine.get("caches", []))
    return [f"- processor: {machine.get('cpu')}; widest vector: {machine.get('vector')} "
            f"({machine.get('vector_doubles')} doubles); caches per core and shared: {caches or 'unknown'}"]


def write_new(folder: str, stem: str, text: str) -> str:
    """Writes `text` to a new file of the folder (never replacing one), whole or not at all."""
    os.makedirs(folder, exist_ok=True)
    tmp = os.path.join(folder, f".{stem}.{os.getpid()}.part")
    with open(tmp, "x") as f:
        f.write(text)
    try:
        for n in range(1, 1000):
            path = os.path.join(folder, f"{stem}.md" if n == 1 else f"{stem}-{n}.md")
            try:
                os.link(tmp, path)
                return path
            except FileExistsError:
                continue
        raise FileExistsError(f"{folder}: no free name for {stem}")
    finally:
        os.unlink(tmp)
