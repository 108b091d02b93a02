"""Benchmark suite of tessaline: `python bench/run.py [--quick] [--ks 20,100,500] [--repeat N]`.

Generates the corpus once, measures every (K, threads) configuration in a fresh subprocess
(bench/worker.py), prints a Markdown report of times and ratios measured side by side, and writes
it to bench/results/. This process imports no NumPy and holds no data, so that the peak memory a
subprocess reports is its own.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import report  # noqa: E402

# Corpus size, default repeats and per-run budgets (see bench/worker.py) of the full and quick runs.
FULL = {"ndocs": 100_000, "nterms": 50_000, "repeat": 5, "direct_budget": 5e7, "numpy_budget": 5e7,
        "min_sample_docs": 1000}
QUICK = {"ndocs": 3_000, "nterms": 4_000, "repeat": 3, "direct_budget": 3e6, "numpy_budget": 3e6,
         "min_sample_docs": 200}


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


def machine_info() -> dict:
    """The processor, its widest vector unit, nominal clock and cache sizes, as Linux reports them."""
    info = {"cpu": cpu_model(), "vector": "SSE2", "vector_doubles": 2, "ghz": 0.0, "caches": []}
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            text = cpuinfo.read()
        flags = next((line.split(":", 1)[1].split() for line in text.splitlines() if line.startswith("flags")), [])
        if "avx512f" in flags:
            info.update(vector="AVX-512", vector_doubles=8)
        elif "avx2" in flags or "avx" in flags:
            info.update(vector="AVX2" if "avx2" in flags else "AVX", vector_doubles=4)
        mips = next((line.split(":", 1)[1] for line in text.splitlines() if line.lower().startswith("bogomips")), "")
        info["ghz"] = float(mips) / 2000 if mips.strip() else 0.0
    except (OSError, ValueError):
        pass
    base = "/sys/devices/system/cpu/cpu0/cache"
    try:
        for index in sorted(os.listdir(base)):
            def read(name):
                with open(os.path.join(base, index, name)) as f:
                    return f.read().strip()
            kind = read("type")
            if kind == "Instruction":
                continue
            info["caches"].append({"name": f"L{read('level')}{'d' if kind == 'Data' else ''}", "size": read("size")})
    except OSError:
        pass
    return info


def git_revision() -> str:
    try:
        head = subprocess.run(["git", "-C", HERE, "rev-parse", "--short", "HEAD"], capture_output=True,
                              text=True, check=True).stdout.strip()
        # Only changes to what is built count; the benchmark's own files do not.
        dirty = subprocess.run(["git", "-C", HERE, "status", "--porcelain", "--untracked-files=no", "--",
                                ":/src", ":/meson.build", ":/pyproject.toml"],
                               capture_output=True, text=True, check=True).stdout.strip()
        return head + (" with local changes to the sources" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def worker_env(threads: int) -> tuple[dict, str]:
    """The environment of a measuring subprocess, and a note on what was changed beyond the thread counts."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1")
    note = ""
    # Processor-specific OpenBLAS overrides slow a current NumPy down; they go for the measurement only.
    dropped = [name for name in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE") if env.pop(name, None) is not None]
    if dropped:
        note = f"{' and '.join(dropped)} unset in the subprocesses"
    return env, note


def run_worker(args: list[str], env: dict, output: str) -> dict:
    command = [sys.executable, os.path.join(HERE, "worker.py"), *args, "--output", output]
    completed = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if completed.returncode != 0:
        sys.stderr.write(completed.stdout + completed.stderr)
        raise SystemExit(f"bench: worker failed ({completed.returncode}): {' '.join(command)}")
    with open(output) as result:
        return json.load(result)


def parse_ks(text: str) -> list[int]:
    try:
        ks = [int(part) for part in text.split(",") if part.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a comma-separated list of integers: {text!r}") from None
    if not ks or min(ks) < 1:
        raise argparse.ArgumentTypeError("cluster counts must be positive")
    return ks


def realistic(args, sizes, tmp, output, cores, parts, loads):
    """Runs the real-iteration and small-call measurements now; returns a function that formats them for the
    machine described (the report's sections and its failures)."""
    env = worker_env(cores)[0]
    script = os.path.join(HERE, "realistic.py")

    def run(mode_args):
        completed = subprocess.run([sys.executable, script, *mode_args, "--output", output], env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if completed.returncode != 0:
            sys.stderr.write(completed.stdout + completed.stderr)
            raise SystemExit(f"bench: realistic.py {mode_args[0]} failed ({completed.returncode})")
        with open(output) as result:
            return json.load(result)

    corpora = []
    if "topical" in parts:
        corpora.append(("Topical corpus (bench/topical.py)", ["--ndocs", str(sizes["ndocs"]),
                                                              "--nterms", str(sizes["nterms"])]))
        newsgroups = args.newsgroups or newsgroups_from_quality_data(tmp)
        if newsgroups and os.path.exists(newsgroups):
            corpora.append(("20 Newsgroups", ["--counts", newsgroups]))
        elif args.newsgroups:
            print(f"bench: {args.newsgroups} not found; 20 Newsgroups skipped", file=sys.stderr)
    sections = []
    for title, source in corpora:
        corpus = os.path.join(tmp, "real.npz")
        ks = ",".join(str(k) for k in args.real_ks)
        print(f"bench: {title}: centroids of real iterations, K = {ks} ...", file=sys.stderr, flush=True)
        info = run(["prepare", "--corpus", corpus, "--ks", ks, *source])
        found = []
        for k in args.real_ks:
            loads.append(os.getloadavg()[0])
            start = time.perf_counter()
            print(f"bench: {title}: K={k} ...", end="", file=sys.stderr, flush=True)
            found.append(run(["configuration", "--corpus", corpus, "--k", str(k),
                              "--repeat", str(min(3, sizes["repeat"]))]))
            print(f" {time.perf_counter() - start:.0f} s", file=sys.stderr, flush=True)
        sections.append((title, info, found))
    small_rows = run(["small", "--repeat", "51"])["rows"] if "small" in parts else []

    def formatted(machine):
        lines, failures = [""], []
        for title, info, found in sections:
            lines += report.build_realistic(title, info, found, machine)
            failures += [f"{title} K={r['k']}: fast and direct results differ" for r in found
                         if not (r["direct"]["identical"] and r["threads_identical"])]
        if small_rows:
            lines += report.build_small(small_rows, cores)
        return lines, failures

    return formatted


def newsgroups_from_quality_data(tmp: str) -> str | None:
    """The counts of 20 Newsgroups (train part), saved into tmp, when bench/quality.py's data is already in
    bench/.data/ (nothing is installed here); vectorised as bench/quality.py does. None otherwise."""
    import glob

    import textdata

    if not glob.glob(os.path.join(textdata.DATA_DIR, "**", "datasets", "20newsgroups-train.tab"), recursive=True):
        return None
    try:
        import scipy.sparse as sp

        counts = textdata.load("20news")["counts"]
    except ImportError as error:  # scikit-learn's CountVectorizer: the bench extra
        print(f"bench: 20 Newsgroups skipped ({error})", file=sys.stderr)
        return None
    path = os.path.join(tmp, "newsgroups.npz")
    sp.save_npz(path, counts)
    return path


def main() -> int:
    parser = argparse.ArgumentParser(description="Benchmarks of the tessaline kernels; prints and saves a report.")
    parser.add_argument("--quick", action="store_true", help="small corpus, finishes in under a minute")
    parser.add_argument("--ks", type=parse_ks, default=[20, 100, 500], help="cluster counts, e.g. 20,100,500")
    parser.add_argument("--repeat", type=int, help="timed runs per measurement (default 5, quick 3)")
    parser.add_argument("--results", default=os.path.join(HERE, "results"), help="folder of the saved report")
    parser.add_argument("--real-ks", type=parse_ks, default=[20, 100, 500, 2000],
                        help="cluster counts of the centroids of real iterations")
    parser.add_argument("--newsgroups", default=os.environ.get("TESSALINE_NEWSGROUPS"),
                        help="a count matrix of 20 Newsgroups (scipy.sparse.save_npz), measured like the topical "
                             "corpus (default: $TESSALINE_NEWSGROUPS, else the train part from bench/quality.py's "
                             "data in bench/.data/ when present; skipped otherwise)")
    parser.add_argument("--parts", default="zipf,topical,small",
                        help="what to measure: zipf (random centroids), topical (real iterations), small (calls)")
    args = parser.parse_args()
    parts = set(args.parts.split(","))
    sizes = QUICK if args.quick else FULL
    repeat = max(1, args.repeat or sizes["repeat"])
    cores = os.cpu_count() or 1
    threads = sorted({1, cores})
    env_note = worker_env(1)[1]
    began = time.perf_counter()
    now = datetime.datetime.now()

    with tempfile.TemporaryDirectory(prefix="tessaline-bench-") as tmp:
        corpus = os.path.join(tmp, "corpus.npz")
        output = os.path.join(tmp, "result.json")
        results, loads, info = {}, [os.getloadavg()[0]], {}
        realistic_lines = realistic(args, sizes, tmp, output, cores, parts, loads)
        if "zipf" in parts:
            print(f"bench: generating {sizes['ndocs']:,} x {sizes['nterms']:,} corpus ...", file=sys.stderr, flush=True)
            info = run_worker(["prepare", "--corpus", corpus, "--ndocs", str(sizes["ndocs"]),
                               "--nterms", str(sizes["nterms"])], worker_env(cores)[0], output)
        configurations = [(k, t) for k in args.ks for t in threads] if "zipf" in parts else []
        for i, (k, t) in enumerate(configurations, 1):
            start = time.perf_counter()
            loads.append(os.getloadavg()[0])
            print(f"bench: [{i}/{len(configurations)}] K={k}, threads={t} ...", end="", file=sys.stderr, flush=True)
            results[(k, t)] = run_worker(
                ["configuration", "--corpus", corpus, "--k", str(k), "--threads", str(t), "--repeat", str(repeat),
                 "--direct-budget", str(sizes["direct_budget"]), "--numpy-budget", str(sizes["numpy_budget"]),
                 "--min-sample-docs", str(sizes["min_sample_docs"])], worker_env(t)[0], output)
            print(f" {time.perf_counter() - start:.0f} s", file=sys.stderr, flush=True)
            if not results[(k, t)]["direct"]["identical"]:
                print("\n" + "!" * 72 + f"\n!!! FAILURE: K={k}, threads={t}: fast assignment and direct loop differ"
                      "\n" + "!" * 72, file=sys.stderr, flush=True)

    meta = dict(info, date=now.strftime("%Y-%m-%d %H:%M"), cores=cores, cpu=cpu_model(), git=git_revision(),
                repeat=repeat, env_note=env_note, loads=loads)
    machine = machine_info()
    if results:
        lines, failures = report.build(meta, results, args.ks, threads)
    else:
        lines = ["# tessaline benchmarks", "", f"- date: {meta['date']}, {cores} cores, checkout {meta['git']}",
                 f"- load average (1 min): {loads[0]:.1f} at the start, at most {max(loads):.1f}"]
        failures = []
    lines[3:3] = report.build_machine(machine)
    extra, extra_failures = realistic_lines(machine)
    lines += extra
    failures += extra_failures
    lines += ["", f"Total time of the run: {time.perf_counter() - began:.0f} s."
              + (" Quick run (--quick): small corpus, not for quoting." if args.quick else "")]
    text = "\n".join(lines) + "\n"
    print(text)
    os.makedirs(args.results, exist_ok=True)
    partial = "" if parts >= {"zipf", "topical", "small"} else "-" + "-".join(sorted(parts))
    name = f"{now:%Y-%m-%d}-{cores}cores{partial}{'-quick' if args.quick else ''}.md"
    path = os.path.join(args.results, name)
    with open(path, "w") as saved:
        saved.write(text)
    print(f"bench: report written to {os.path.relpath(path)}", file=sys.stderr)
    if failures:
        banner = "!" * 72
        print(f"{banner}\n!!! FAILURE: " + "\n!!! FAILURE: ".join(failures) + f"\n{banner}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
