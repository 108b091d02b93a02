"""Scale: a web-like collection generated here, cut into shards end to end by `tessaline shard`, measured with
GNU time (wall, percent of CPU, maximum resident set of the largest process) and a sampler of the process tree's
memory and of the machine's load, beside scikit-learn's MiniBatchKMeans on the same documents.

Two generators of collections (each deterministic for a seed):

- web (the default): a vocabulary of --vocabulary word types (default 500,000) whose background frequencies
  follow Zipf's law (exponent 1.07); --topics topics (default 2,000), each a Zipf distribution over 300 word
  types of its own drawn from the vocabulary uniformly at random, so that topics hardly share words.
- overlap (--topics-overlap): topics that share words, as real text has them. One vocabulary of --vocabulary
  word types (default 300,000) with the same background law; --topics topics (default 2,000), each of 1,500
  word types drawn without replacement from the whole vocabulary with probabilities following Zipf's law over
  the vocabulary's ranks (exponent 1.0), so that the frequent word types belong to many topics; within a topic
  the words again follow Zipf's law (exponent 1.0), ranked in the order they were drawn (so a topic's most
  frequent words tend to be frequent word types).

In both, a document picks one topic uniformly and a length from a log-normal law (median 250 tokens, mean about
400, a long tail, at least 20), and draws each token from its topic with probability 0.6, else from the
background. Documents are JSON lines {"id", "contents"}, gzip'd, generated in parallel chunks (gzip members
concatenated in order; the overlap generator's topics are drawn in parallel blocks first); the topic of each
document goes to a side file for the NMI. The file's name says the generator and its parameters
(web-DOCS-VOCABULARY-TOPICS-SEED.jsonl.gz, overlap-DOCS-VOCABULARY-TOPICS-1500-SEED.jsonl.gz) and is
the cache key: a file made once is used again.

    python bench/scale.py --documents 1000000 --shards 1000              # generate (once, cached) and run
    python bench/scale.py --documents 1000000 --shards 1000 --topics-overlap    # on overlapping topics
    python bench/scale.py --documents 100000 --shards 1000 --threads 4   # tessaline shard --threads 4
    python bench/scale.py --documents 100000 --shards 1000 -- --tmp-dir /tmp    # more options of tessaline shard
    python bench/scale.py --documents 1000000 --shards 1000 --hog 8      # with 8 GiB held by another process
    python bench/scale.py --documents 100000 --shards 1000 --peer        # then the MiniBatchKMeans rows
    python bench/scale.py --documents 1000000 --peer-only --peer-timeout 3600   # MiniBatchKMeans alone

Measurements, per row of the table:
- wall s, CPU % and "largest process GiB" come from GNU time (/usr/bin/time -v) around the command: its
  elapsed time, its percent of CPU ((user + system) / elapsed, so 400 % is four cores busy) and its maximum
  resident set size, which is that of the largest single process of the command;
- "peak GiB (tree)" is the largest sum of the resident memory of the command and all its processes, sampled
  every 0.2 s from /proc;
- load mean and max: the machine's 1-minute load average, sampled every 2 s while the command runs (it lags
  behind: in a run shorter than a minute it shows only part of the run's own load);
- stages: seconds of tessaline's stages (summary.json's stage_seconds and timings); of the peers, reading
  (hashing and tf-idf) and fitting;
- passes: summary.json's stage_passes, else its block_passes (passes over the row blocks on disk in each
  stage), "-" where the summary has neither, "none" where it is empty (the counts stayed in memory).
The report also gives the cores of the machine (and those usable by this process) and the thread count of
tessaline: --threads T (or --threads in the options after --) is passed to `tessaline shard`, and without it
tessaline uses all cores. The peers get the same limit (OMP_NUM_THREADS and the BLAS thread variables), and
the generator uses --jobs processes (default: the thread count, else all cores).

--hog GIB: a separate process (bench/_hog.py) holds GIB GiB resident (a NumPy array, every page written, and
written again every second) from before `tessaline shard` starts until after it ends, to show how tessaline
runs when memory is short; it is not running during the peers' runs. The report says how much it held.

--peer: after tessaline, in the same invocation, two rows of MiniBatchKMeans (batch 10,000, one init) on tf-idf
of HashingVectorizer counts: one seeded by k-means++, whose seeding grows with documents x clusters, and one
by random init. Each peer run is stopped after --peer-timeout seconds (default 1800) and then gets a row
saying so.

Generated collections live in bench/.data/ (never committed). Each run works in a folder of its own there
(the shards' output, the peers' labels), removed at the end unless --keep is given. The report is printed and
written to a new file of bench/results/ (never replacing one, bench/report.py's write_new) named after the date,
the cores, the generator and the number of documents (DATE-Ncores-scale-GENERATOR-DOCS[-peer][-Tthreads][-hogG].md).
"""

from __future__ import annotations

import argparse
import gzip
import io
import json
import math
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, ".data")
RESULTS = os.path.join(HERE, "results")
CHUNK = 20_000
LETTERS = np.array(list("abcdefghijklmnopqrstuvwxyz"))
GNU_TIME = "/usr/bin/time"
TREE_EVERY = 0.2     # seconds between samples of the process tree's memory
LOAD_EVERY = 2.0     # seconds between samples of the load average
GIB = 2**30


def words(n):
    """n distinct pseudo-words: base-26 numerals of at least three letters."""
    out = []
    for i in range(n):
        k, w = i + 26 * 26, []
        while k:
            k, r = divmod(k, 26)
            w.append(LETTERS[r])
        out.append("".join(w))
    return out


class World:
    """The web generator's world: topics of 300 word types each, drawn uniformly."""

    def __init__(self, vocabulary, topics, seed):
        rng = np.random.default_rng(seed)
        self.vocab = np.array(words(vocabulary), dtype=object)
        ranks = np.arange(1, vocabulary + 1, dtype=np.float64)
        self.background = np.cumsum(ranks ** -1.07)
        self.background /= self.background[-1]
        self.topic_terms = np.stack([rng.choice(vocabulary, 300, replace=False) for _ in range(topics)])
        w = np.arange(1, 301, dtype=np.float64) ** -1.0
        self.topic_cdf = np.cumsum(w) / w.sum()
        self.topics = topics
        self.seed = seed


class OverlapWorld:
    """The overlap generator's world: topics of TOPIC_WORDS word types drawn from the whole vocabulary
    by a Zipf law over its ranks, so that they share the frequent ones (topic_terms from
    overlap_topic_terms)."""

    TOPIC_WORDS = 1500
    DRAW_EXPONENT = 1.0      # of the law by which a topic's word types are drawn from the vocabulary
    TOPIC_EXPONENT = 1.0     # of the law of the words within a topic

    def __init__(self, vocabulary, topics, seed, topic_terms):
        if topic_terms.shape != (topics, self.TOPIC_WORDS):
            raise ValueError(f"topic_terms has shape {topic_terms.shape}, not {(topics, self.TOPIC_WORDS)}")
        self.vocab = np.array(words(vocabulary), dtype=object)
        ranks = np.arange(1, vocabulary + 1, dtype=np.float64)
        self.background = np.cumsum(ranks ** -1.07)
        self.background /= self.background[-1]
        self.topic_terms = topic_terms
        w = np.arange(1, self.TOPIC_WORDS + 1, dtype=np.float64) ** -self.TOPIC_EXPONENT
        self.topic_cdf = np.cumsum(w) / w.sum()
        self.topics = topics
        self.seed = seed


TOPIC_BLOCK = 50   # topics drawn by one task of the overlap generator


def _topic_block(task):
    """Word types of topics lo..hi of the overlap world, each in the order drawn: weighted sampling
    without replacement by exponential keys (the k smallest of E_i / w_i, E_i ~ Exp(1), in increasing
    order, are k successive weighted draws without replacement)."""
    vocabulary, seed, lo, hi = task
    k = OverlapWorld.TOPIC_WORDS
    rng = np.random.default_rng([seed, 7, lo])
    inverse_weight = np.arange(1, vocabulary + 1, dtype=np.float64) ** OverlapWorld.DRAW_EXPONENT
    out = np.empty((hi - lo, k), dtype=np.int32)
    for t in range(hi - lo):
        keys = rng.standard_exponential(vocabulary) * inverse_weight
        top = np.argpartition(keys, k - 1)[:k]
        out[t] = top[np.argsort(keys[top], kind="stable")]
    return out


def overlap_topic_terms(vocabulary, topics, seed, jobs):
    """The overlap world's (topics, TOPIC_WORDS) word types, drawn in parallel blocks (the same for any jobs)."""
    tasks = [(vocabulary, seed, lo, min(lo + TOPIC_BLOCK, topics)) for lo in range(0, topics, TOPIC_BLOCK)]
    with ProcessPoolExecutor(jobs) as pool:
        return np.concatenate(list(pool.map(_topic_block, tasks)))


GENERATORS = ("web", "overlap")


def data_name(generator, documents, vocabulary, topics, seed):
    """The generated file's name: the generator and everything its documents depend on."""
    if generator == "web":
        return f"web-{documents}-{vocabulary}-{topics}-{seed}.jsonl.gz"
    if generator == "overlap":
        return f"overlap-{documents}-{vocabulary}-{topics}-{OverlapWorld.TOPIC_WORDS}-{seed}.jsonl.gz"
    raise ValueError(f"unknown generator {generator!r}; one of {GENERATORS}")


_world = None


def _set_world(vocabulary, topics, seed, topic_terms=None):
    global _world
    _world = World(vocabulary, topics, seed) if topic_terms is None else \
        OverlapWorld(vocabulary, topics, seed, topic_terms)


def _chunk(bounds):
    world = _world
    lo, hi = bounds
    rng = np.random.default_rng([world.seed, lo])
    n = hi - lo
    topic = rng.integers(0, world.topics, n)
    lengths = np.maximum(20, rng.lognormal(np.log(250), 0.95, n).astype(np.int64))
    buf = io.StringIO()
    for d in range(n):
        m = lengths[d]
        from_topic = rng.random(m) < 0.6
        terms = np.searchsorted(world.background, rng.random(m))
        picks = np.searchsorted(world.topic_cdf, rng.random(int(from_topic.sum())))
        terms[from_topic] = world.topic_terms[topic[d], picks]
        buf.write(json.dumps({"id": f"doc{lo + d}", "contents": " ".join(world.vocab[terms])}))
        buf.write("\n")
    return gzip.compress(buf.getvalue().encode(), compresslevel=1), topic.astype(np.int32)


def _publish(tmp, path):
    """Gives the complete file tmp its name, unless another run made the same file first (the content
    depends only on the name)."""
    try:
        os.link(tmp, path)
    except FileExistsError:
        pass


def generate(path, n, vocabulary, topics, seed, jobs, generator="web"):
    """Writes the collection to path and the topic of each document to path + ".topics.npy", each whole
    or not at all."""
    if generator not in GENERATORS:
        raise ValueError(f"unknown generator {generator!r}; one of {GENERATORS}")
    width = 300 if generator == "web" else OverlapWorld.TOPIC_WORDS
    if n < 1 or topics < 1 or vocabulary < width:
        raise ValueError(f"the {generator} generator needs at least one document and one topic and a vocabulary "
                         f"of at least {width} word types (got {n}, {topics}, {vocabulary})")
    labels = []
    t = time.perf_counter()
    tmp, tmp_topics = f"{path}.{os.getpid()}.part", f"{path}.{os.getpid()}.part.topics.npy"
    try:
        topic_terms = None
        if generator == "overlap":
            topic_terms = overlap_topic_terms(vocabulary, topics, seed, jobs)
            print(f"  drew the words of {topics:,} topics, {time.perf_counter() - t:.0f} s", file=sys.stderr,
                  flush=True)
        with open(tmp, "xb") as f, ProcessPoolExecutor(jobs, initializer=_set_world,
                                                       initargs=(vocabulary, topics, seed, topic_terms)) as pool:
            tasks = [(lo, min(lo + CHUNK, n)) for lo in range(0, n, CHUNK)]
            for i, (data, topic) in enumerate(pool.map(_chunk, tasks)):
                f.write(data)
                labels.append(topic)
                if i % 25 == 0:
                    print(f"  generated {min((i + 1) * CHUNK, n):,} documents, {time.perf_counter() - t:.0f} s",
                          file=sys.stderr, flush=True)
        with open(tmp_topics, "xb") as f:
            np.save(f, np.concatenate(labels))
        _publish(tmp_topics, path + ".topics.npy")
        _publish(tmp, path)
    finally:
        for p in (tmp, tmp_topics):
            try:
                os.unlink(p)
            except FileNotFoundError:
                pass


def _tree_rss(root):
    """Resident bytes of a process and all its descendants, from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                continue
            children.setdefault(ppid, []).append(int(entry))
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
        todo.extend(children.get(pid, ()))
        try:
            with open(f"/proc/{pid}/statm") as f:
                total += int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
        except (OSError, ValueError, IndexError):
            pass
    return total


def _gnu_time(text):
    """The figures of GNU time -v's report: elapsed and CPU seconds, percent of CPU, maximum resident bytes."""
    fields = {}
    for line in text.splitlines():
        key, sep, value = line.strip().rpartition(": ")
        if sep:
            fields[key] = value.strip()
    out = {}
    elapsed = fields.get("Elapsed (wall clock) time (h:mm:ss or m:ss)")
    if elapsed:
        seconds = 0.0
        for part in elapsed.split(":"):
            seconds = seconds * 60 + float(part)
        out["wall"] = seconds
    for key, name in (("User time (seconds)", "user"), ("System time (seconds)", "system")):
        if key in fields:
            out[name] = float(fields[key])
    cpu = fields.get("Percent of CPU this job got", "").rstrip("%")
    if cpu.isdigit():
        out["cpu_percent"] = int(cpu)
    if fields.get("Maximum resident set size (kbytes)", "").isdigit():
        out["max_rss"] = int(fields["Maximum resident set size (kbytes)"]) * 1024
    return out


def measure(cmd, timeout=None, env=None):
    """Runs a command under GNU time -v in a session of its own, stopped (the whole session) after
    `timeout` seconds. Returns a dict: wall (GNU time's elapsed, else this process's clock), cpu_percent,
    user, system and max_rss (GNU time: that of the largest process), tree_peak (the largest summed
    resident memory of the process tree, sampled every TREE_EVERY s), loads (the 1-minute load average
    sampled every LOAD_EVERY s, at the start and at the end), timed_out, returncode, stdout, stderr."""
    if not os.access(GNU_TIME, os.X_OK):
        raise SystemExit(f"{GNU_TIME} (GNU time) is needed: apt-get install time")
    with tempfile.TemporaryDirectory(prefix="scale-time-") as folder:
        log = os.path.join(folder, "time.txt")
        loads = [os.getloadavg()[0]]
        t = time.perf_counter()
        proc = subprocess.Popen([GNU_TIME, "-v", "-o", log, *cmd], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, env=env, start_new_session=True)
        peak = [0]
        done = threading.Event()

        def sample():
            next_load = time.perf_counter() + LOAD_EVERY
            while not done.wait(TREE_EVERY):
                peak[0] = max(peak[0], _tree_rss(proc.pid))
                if time.perf_counter() >= next_load:
                    loads.append(os.getloadavg()[0])
                    next_load += LOAD_EVERY

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        timed_out = False
        try:
            try:
                out, err = proc.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                timed_out = True
                _stop_session(proc)
                out, err = proc.communicate()
        except BaseException:
            _stop_session(proc)
            proc.wait()
            raise
        finally:
            done.set()
            sampler.join()
        wall = time.perf_counter() - t
        loads.append(os.getloadavg()[0])
        figures = {}
        if not timed_out and os.path.exists(log):
            with open(log) as f:
                figures = _gnu_time(f.read())
    return {"wall": wall, **figures, "tree_peak": peak[0], "loads": loads, "timed_out": timed_out,
            "returncode": proc.returncode, "stdout": out, "stderr": err}


def _stop_session(proc):
    """Kills the session (process group) started for proc: GNU time and the command under it."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def tessaline_command(path, out, shards, extra):
    return [sys.executable, "-m", "tessaline", "shard", path, "--shards", str(shards), "--out", out, "--force",
            "--quiet", *extra]


def measure_tessaline(path, out, shards, extra):
    """(measure()'s dict, summary.json); exits with tessaline's message when it fails."""
    m = measure(tessaline_command(path, out, shards, extra))
    if m["returncode"] != 0:
        raise SystemExit(f"tessaline failed ({m['returncode']}): {m['stderr'][-2000:]}")
    with open(os.path.join(out, "summary.json")) as f:
        return m, json.load(f)


def run_tessaline(path, out, shards, extra):
    """(wall seconds, peak bytes: the larger of the tree's sampled peak and the largest process's, the largest
    process's maximum resident bytes, summary.json)."""
    m, summary = measure_tessaline(path, out, shards, extra)
    single = m.get("max_rss", 0)
    return m["wall"], max(m["tree_peak"], single), single, summary


PEER_INITS = ("k-means++", "random")


def run_peer(path, shards, seed, features, init, labels_path, timeout, threads):
    """MiniBatchKMeans (batch 10,000, the given init) on tf-idf of HashingVectorizer counts, in a subprocess
    under measure(), stopped after `timeout` seconds; its labels go to labels_path. Returns measure()'s dict
    with "read" and "total" (the subprocess's own clock) when it ended well, else with "error"."""
    code = f"""
import gzip, json, time
import numpy as np
from sklearn.cluster import MiniBatchKMeans
from sklearn.feature_extraction.text import HashingVectorizer, TfidfTransformer
t = time.perf_counter()
texts = (json.loads(line)["contents"] for line in gzip.open({path!r}, "rt"))
X = HashingVectorizer(n_features={features}, alternate_sign=False, norm=None).transform(texts)
X = TfidfTransformer().fit_transform(X)
read = time.perf_counter() - t
km = MiniBatchKMeans({shards}, init={init!r}, batch_size=10000, random_state={seed}, n_init=1).fit(X)
with open({labels_path!r}, "xb") as f:
    np.save(f, km.labels_)
print(json.dumps({{"read": read, "total": time.perf_counter() - t}}))
"""
    env = dict(os.environ)
    if threads:
        for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
            env[var] = str(threads)
    m = measure([sys.executable, "-c", code], timeout=timeout, env=env)
    if m["timed_out"]:
        m["error"] = f"timed out after {timeout:g} s (stopped)"
    elif m["returncode"] != 0:
        m["error"] = m["stderr"][-500:] or f"exit status {m['returncode']}"
    else:
        m.update(json.loads(m["stdout"].strip().splitlines()[-1]))
    return m


class Hog:
    """bench/_hog.py holding `gib` GiB resident while the block runs."""

    def __init__(self, gib):
        self.gib = gib
        self.proc = None
        self.ready_rss = self.final_rss = 0

    def __enter__(self):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "_hog.py"), repr(self.gib)],
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("ready "):
            self.proc.wait()
            raise SystemExit(f"the memory hog of {self.gib:g} GiB did not start (exit status {self.proc.returncode})")
        self.ready_rss = int(line.split()[1])
        return self

    def __exit__(self, *exc):
        try:
            with open(f"/proc/{self.proc.pid}/statm") as f:
                self.final_rss = int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
        except OSError:
            self.final_rss = 0
        self.proc.terminate()
        self.proc.wait()
        self.proc.stdout.close()
        return False


def _available_bytes():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def _threads_in(extra):
    """The value of --threads among tessaline's options, or None."""
    for i, option in enumerate(extra):
        if option == "--threads" and i + 1 < len(extra):
            return extra[i + 1]
        if option.startswith("--threads="):
            return option.split("=", 1)[1]
    return None


def _checkout(folder):
    """'abc1234' or 'abc1234 + uncommitted changes' of the git checkout holding folder, or 'unknown'."""
    head = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True, cwd=folder,
                          check=False)
    if head.returncode != 0:
        return "unknown"
    dirty = subprocess.run(["git", "status", "--porcelain", "--untracked-files=no"], capture_output=True,
                           text=True, cwd=folder, check=False).stdout.strip()
    return head.stdout.strip() + (" + uncommitted changes" if dirty else "")


def _tessaline_source():
    """(folder of the tessaline package that `python -m tessaline` imports, seconds the import took). The
    import also rebuilds a changed native module of an editable install, before the timed run."""
    t = time.perf_counter()
    got = subprocess.run([sys.executable, "-c", "import os, tessaline; print(os.path.dirname(tessaline.__file__))"],
                         capture_output=True, text=True, check=False)
    if got.returncode != 0:
        raise SystemExit(f"tessaline does not import: {got.stderr[-2000:]}")
    return got.stdout.strip().splitlines()[-1], time.perf_counter() - t


PASSES_KEYS = ("stage_passes", "block_passes")   # the name asked for, and the one tessaline writes


def _passes(summary):
    """(the passes column's text, the key of summary.json it came from, or None where it has none)."""
    for key in PASSES_KEYS:
        passes = summary.get(key)
        if passes is None:
            continue
        if passes == {}:
            return "none", key
        if not isinstance(passes, dict):
            return str(passes), key
        return ", ".join(f"{k} {v:.3g}" if isinstance(v, (int, float)) else f"{k} {v}"
                         for k, v in passes.items()), key
    return "-", None


def _row(method, m, stages, passes, nmi, k, big):
    loads = m["loads"]
    wall = f"{m['wall']:.1f}" if not m["timed_out"] else f">{m['wall']:.0f} (stopped)"
    return [method, wall, str(m.get("cpu_percent", "-")), f"{m['tree_peak'] / GIB:.2f}",
            f"{m['max_rss'] / GIB:.2f}" if "max_rss" in m else "-",
            f"{sum(loads) / len(loads):.1f}", f"{max(loads):.1f}",
            ", ".join(f"{k_} {v:.1f}" for k_, v in stages.items()) if stages else "-", passes,
            "-" if nmi is None else f"{nmi:.3f}", "-" if k is None else str(k), "-" if big is None else f"{big:,}"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog="\n\n".join(__doc__.split("\n\n")[1:]))
    parser.add_argument("--documents", type=int, default=100_000)
    parser.add_argument("--shards", type=int, default=1000)
    parser.add_argument("--topics-overlap", action="store_true",
                        help="the overlap generator: 1,500-word topics drawn by a Zipf law from one shared "
                             "vocabulary (default: the web generator)")
    parser.add_argument("--vocabulary", type=int, default=None,
                        help="word types (default 500,000 for the web generator, 300,000 for overlap)")
    parser.add_argument("--topics", type=int, default=2000)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--threads", type=int, default=None,
                        help="passed to tessaline shard as --threads (default: tessaline's, all cores); "
                             "the peers get the same limit")
    parser.add_argument("--jobs", type=int, default=None,
                        help="processes that generate the collection (default: --threads, else all cores)")
    parser.add_argument("--hog", type=float, default=None, metavar="GIB",
                        help="a separate process holds GIB GiB resident while tessaline runs")
    parser.add_argument("--peer", action="store_true",
                        help="after tessaline, MiniBatchKMeans (k-means++ and random init) on the same documents")
    parser.add_argument("--peer-features", type=int, default=2**18,
                        help="hashed features of the peer (default 2**18: at 2**20, its 1,000 dense centres "
                             "alone take 8 GiB a copy)")
    parser.add_argument("--peer-timeout", type=float, default=1800, metavar="SECONDS",
                        help="each peer run is stopped after this long (default 1800)")
    parser.add_argument("--peer-only", action="store_true", help="MiniBatchKMeans alone (its rows only)")
    parser.add_argument("--keep", action="store_true",
                        help="keep the run's folder in bench/.data/ (the shards' output, the peers' labels)")
    parser.add_argument("extra", nargs="*", help="more options of tessaline shard (after --)")
    args = parser.parse_args()

    generator = "overlap" if args.topics_overlap else "web"
    vocabulary = args.vocabulary or (500_000 if generator == "web" else 300_000)
    if args.documents < 1 or args.shards < 1 or args.topics < 1:
        parser.error("--documents, --shards and --topics must be at least 1")
    if vocabulary < (300 if generator == "web" else OverlapWorld.TOPIC_WORDS):
        parser.error(f"--vocabulary must be at least the words of a topic "
                     f"({300 if generator == 'web' else OverlapWorld.TOPIC_WORDS})")
    if args.peer_features < 1 or not math.isfinite(args.peer_timeout) or args.peer_timeout <= 0:
        parser.error("--peer-features and --peer-timeout must be positive")
    if args.threads is not None and args.threads < 1:
        parser.error("--threads must be at least 1")
    if args.jobs is not None and args.jobs < 1:
        parser.error("--jobs must be at least 1")
    extra = list(args.extra)
    given = _threads_in(extra)
    if given is not None and args.threads is not None and given != str(args.threads):
        parser.error(f"--threads {args.threads} and --threads {given} among tessaline's options disagree")
    if given is None and args.threads is not None:
        extra += ["--threads", str(args.threads)]
    threads = args.threads or (int(given) if given is not None and given.isdigit() else None)
    if args.hog is not None:
        if not math.isfinite(args.hog) or args.hog <= 0:
            parser.error("--hog must be a positive number of GiB")
        if args.hog * GIB > _available_bytes():
            parser.error(f"--hog {args.hog:g}: only {_available_bytes() / GIB:.1f} GiB of memory are available")
    cores = os.cpu_count()
    usable = len(os.sched_getaffinity(0))
    jobs = args.jobs or threads or cores

    os.makedirs(DATA, exist_ok=True)
    name = data_name(generator, args.documents, vocabulary, args.topics, args.seed)
    path = os.path.join(DATA, name)
    if not os.path.exists(path):
        print(f"generating {name}", file=sys.stderr)
        generate(path, args.documents, vocabulary, args.topics, args.seed, jobs, generator)
    topics = np.load(path + ".topics.npy")
    if len(topics) != args.documents:
        raise SystemExit(f"{path}.topics.npy holds {len(topics):,} topics for {args.documents:,} documents")
    load = os.getloadavg()[0]
    from sklearn.metrics import normalized_mutual_info_score

    headers = ["method", "wall s", "CPU %", "peak GiB (tree)", "largest process GiB", "load mean", "load max",
               "stages (s)", "passes", "NMI (topics)", "shards", "largest"]
    rows, head, notes = [], [], []
    run = tempfile.mkdtemp(prefix=f"run-{name}.", dir=DATA)
    try:
        if not args.peer_only:
            source, import_seconds = _tessaline_source()
            before = _checkout(source)
            out = os.path.join(run, "out")
            hog = Hog(args.hog) if args.hog else None
            if hog:
                with hog:
                    m, summary = measure_tessaline(path, out, args.shards, extra)
            else:
                m, summary = measure_tessaline(path, out, args.shards, extra)
            with open(os.path.join(out, "assignment.tsv")) as f:
                labels = np.array([int(line.split("\t")[1]) for line in f.read().splitlines()[1:]])
            stages = {**{k: v for k, v in summary["stage_seconds"].items() if k not in ("shard", "total")},
                      **{f"shard.{k}": v for k, v in summary["timings"].items() if k != "total"}}
            passes, passes_key = _passes(summary)
            rows.append(_row("tessaline shard", m, stages, passes,
                             normalized_mutual_info_score(topics, labels), summary["n_shards"],
                             int(max(summary["sizes"]))))
            peaks = summary.get("stage_peak_bytes", {})
            stage_peaks = ", ".join(f"{k} {v / GIB:.2f} GiB" for k, v in peaks.items()) or "-"
            versions = summary.get("versions", {})
            after = _checkout(source)
            changed = f" when the run began, {after} when it ended" if after != before else ""
            head += [(f"- tessaline {versions.get('tessaline', '?')} from {source} (checkout {before}{changed}); "
                      f"importing it first (which rebuilds a changed native module) took {import_seconds:.1f} s"),
                     (f"- input: stored entries {summary['input']['nnz']:,}, terms {summary['input']['n_terms']:,}; "
                      f"fitted on a sample of {summary['params'].get('fit_sample_size') or 'all'} documents"),
                     (f"- peak resident memory of the command at the end of each stage: {stage_peaks}; of any one "
                      f"reading process: {summary.get('reading_process_peak_bytes', 0) / GIB:.2f} GiB")]
            if hog:
                head.append(f"- memory hog: a separate process (bench/_hog.py) held {args.hog:g} GiB in a NumPy "
                            f"array touched every second, from before tessaline started until after it ended "
                            f"(resident {hog.ready_rss / GIB:.2f} GiB when ready, {hog.final_rss / GIB:.2f} GiB "
                            "when stopped); not during the peer runs")
            else:
                head.append("- no memory hog")
            notes += [f"tessaline: {n}" for n in summary.get("notes", [])]
            if passes_key != PASSES_KEYS[0]:
                notes.append("summary.json has no stage_passes; passes: "
                             + (f"from its {passes_key}" if passes_key else "none of its keys"))
            said = m["stdout"].strip().splitlines()
            if said:   # its table of the largest shards, then a line of totals
                head.append(f"- tessaline's last line: {said[-1].strip()}")
            notes += [f"tessaline wrote to stderr: {line}" for line in m["stderr"].strip().splitlines()[-20:]]
        if args.peer or args.peer_only:
            bits = int(np.log2(args.peer_features))
            for init in PEER_INITS:
                labels_path = os.path.join(run, f"peer-{init}.npy")
                p = run_peer(path, args.shards, args.seed, args.peer_features, init, labels_path,
                             args.peer_timeout, threads)
                method = f"MiniBatchKMeans, {init} init (hashing 2^{bits}, tf-idf)"
                if "error" in p:
                    rows.append(_row(method, p, {}, "-", None, None, None))
                    notes.append(f"{method}: {p['error'].strip()}")
                    print(f"peer {init} failed: {p['error']}", file=sys.stderr)
                    continue
                peer_labels = np.load(labels_path)
                sizes = np.bincount(peer_labels)
                rows.append(_row(method, p, {"read": p["read"], "fit": p["total"] - p["read"]}, "-",
                                 normalized_mutual_info_score(topics, peer_labels), int((sizes > 0).sum()),
                                 int(sizes.max())))
    finally:
        if args.keep:
            print(f"kept {run}", file=sys.stderr)
        else:
            shutil.rmtree(run, ignore_errors=True)

    sys.path.insert(0, HERE)
    from report import table, write_new

    checkout = _checkout(HERE)
    world = (f"web generator: {vocabulary:,} word types, {args.topics:,} topics of 300 word types drawn "
             "uniformly" if generator == "web" else
             f"overlap generator: {vocabulary:,} word types, {args.topics:,} topics of "
             f"{OverlapWorld.TOPIC_WORDS:,} word types drawn by a Zipf law (exponent "
             f"{OverlapWorld.DRAW_EXPONENT:g}) from the whole vocabulary")
    threads_said = (f"{threads} (--threads); peers: OMP_NUM_THREADS={threads}" if threads else
                    f"all cores (its default; {usable}); peers: all cores")
    peer_said = (f"; peers run after tessaline, each stopped after {args.peer_timeout:g} s"
                 if args.peer or args.peer_only else "")
    options = f"; options of tessaline shard: {' '.join(extra)}" if extra else ""
    lines = [f"# Scale ({generator} generator): {args.documents:,} documents into {args.shards} shards", "",
             f"- {world}; seed {args.seed} ({name})",
             (f"- machine: {cores} cores ({usable} usable by this process), load {load:.1f} at the start; "
              f"tessaline threads: {threads_said}"),
             f"- bench checkout {checkout}{options}",
             *head,
             ("- wall, CPU % and the largest process's maximum resident set: GNU time -v; peak (tree): the "
              f"summed resident memory of the command's process tree, sampled every {TREE_EVERY:g} s; load: the "
              f"1-minute load average sampled every {LOAD_EVERY:g} s during each run (it lags behind a short run); "
              "passes: summary.json's stage_passes, else block_passes (passes over the row blocks on disk; "
              f"none: the counts stayed in memory){peer_said}"),
             "", *table(headers, rows), ""]
    if notes:
        lines += ["Notes:", "", *[f"- {n}" for n in notes], ""]
    text = "\n".join(lines)
    print(text)
    stem = (f"{time.strftime('%Y-%m-%d')}-{cores}cores-scale-{generator}-{args.documents}"
            + ("-peer" if args.peer_only else "") + (f"-{threads}threads" if threads else "")
            + (f"-hog{args.hog:g}" if args.hog else ""))
    print(f"wrote {write_new(RESULTS, stem, text)}", file=sys.stderr)


if __name__ == "__main__":
    main()
