"""Scale: a web-like collection generated here, cut into shards end to end by `tessaline shard`, with the wall time,
the peak memory and the seconds of every stage, beside scikit-learn's MiniBatchKMeans on the same documents.

The collection (deterministic for a seed): a vocabulary of --vocabulary word types (default 500,000) whose background
frequencies follow Zipf's law (exponent 1.07); --topics topics (default 2,000), each a Zipf distribution over 300
word types of its own drawn from the vocabulary at random; a document picks one topic uniformly and a length from a
log-normal law (median 250 tokens, mean about 400, a long tail, at least 20), and draws each token from its topic
with probability 0.6, else from the background. Documents are JSON lines {"id", "contents"}, gzip'd, generated in
parallel chunks (gzip members concatenated in order); the topic of each document goes to a side file for the NMI.

    python bench/scale.py --documents 1000000 --shards 1000             # generate (once, cached) and run
    python bench/scale.py --documents 100000 --shards 1000 --peer       # and MiniBatchKMeans beside it
    python bench/scale.py --documents 1000000 --peer-only               # MiniBatchKMeans alone

Peak memory is the largest sum of the resident memory of the command and all its processes,
sampled every 0.2 s (and at least the largest of any one of them).

Generated files live in bench/.data/ (never committed); a report goes to bench/results/.
"""

from __future__ import annotations

import argparse
import gzip
import io
import json
import os
import resource
import subprocess
import sys
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, ".data")
RESULTS = os.path.join(HERE, "results")
CHUNK = 20_000
LETTERS = np.array(list("abcdefghijklmnopqrstuvwxyz"))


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


_world = None


def _set_world(vocabulary, topics, seed):
    global _world
    _world = World(vocabulary, topics, seed)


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


def generate(path, n, vocabulary, topics, seed, jobs):
    labels = []
    t = time.perf_counter()
    with open(path + ".part", "wb") as f, ProcessPoolExecutor(jobs, initializer=_set_world,
                                                             initargs=(vocabulary, topics, seed)) as pool:
        tasks = [(lo, min(lo + CHUNK, n)) for lo in range(0, n, CHUNK)]
        for i, (data, topic) in enumerate(pool.map(_chunk, tasks)):
            f.write(data)
            labels.append(topic)
            if i % 25 == 0:
                print(f"  generated {min((i + 1) * CHUNK, n):,} documents, {time.perf_counter() - t:.0f} s",
                      file=sys.stderr, flush=True)
    np.save(path + ".topics.npy", np.concatenate(labels))
    os.replace(path + ".part", path)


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


def run_measured(cmd):
    """Runs a command; returns (wall seconds, peak of its process tree's summed resident memory
    sampled every 0.2 s, the largest resident memory of any child waited for so far (that of any
    one process of the first command run), completed process)."""
    import threading

    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    t = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    peak = [0]
    done = threading.Event()

    def sample():
        while not done.wait(0.2):
            peak[0] = max(peak[0], _tree_rss(proc.pid))

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    out, err = proc.communicate()
    done.set()
    sampler.join()
    wall = time.perf_counter() - t
    single = max(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, before) * 1024
    return wall, peak[0], single, subprocess.CompletedProcess(cmd, proc.returncode, out, err)


def run_tessaline(path, out, shards, extra):
    cmd = [sys.executable, "-m", "tessaline", "shard", path, "--shards", str(shards), "--out", out, "--force",
           "--quiet", *extra]
    wall, peak, single, proc = run_measured(cmd)   # run first: single is then its own
    if proc.returncode != 0:
        raise SystemExit(f"tessaline failed ({proc.returncode}): {proc.stderr[-2000:]}")
    summary = json.load(open(os.path.join(out, "summary.json")))
    return wall, max(peak, single), single, summary


def run_peer(path, shards, seed, features):
    """MiniBatchKMeans (batch 10,000) on tf-idf of HashingVectorizer counts, in a subprocess, for its own peak."""
    code = f"""
import gzip, json, resource, sys, time
from sklearn.cluster import MiniBatchKMeans
from sklearn.feature_extraction.text import HashingVectorizer, TfidfTransformer
t = time.perf_counter()
texts = (json.loads(line)["contents"] for line in gzip.open({path!r}, "rt"))
X = HashingVectorizer(n_features={features}, alternate_sign=False, norm=None).transform(texts)
X = TfidfTransformer().fit_transform(X)
read = time.perf_counter() - t
km = MiniBatchKMeans({shards}, batch_size=10000, random_state={seed}, n_init=1).fit(X)
import numpy as np
np.save({path!r} + ".peer.npy", km.labels_)
print(json.dumps({{"read": read, "total": time.perf_counter() - t,
                  "peak": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024}}))
"""
    wall, tree_peak, _, proc = run_measured([sys.executable, "-c", code])
    if proc.returncode != 0:
        return {"error": proc.stderr[-500:] or f"exit status {proc.returncode}"}
    got = json.loads(proc.stdout.strip().splitlines()[-1])
    # its own maximum resident memory (the children's maximum of this process also holds tessaline's)
    got["wall"], got["peak"] = wall, max(tree_peak, got["peak"])
    return got


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--documents", type=int, default=100_000)
    parser.add_argument("--shards", type=int, default=1000)
    parser.add_argument("--vocabulary", type=int, default=500_000)
    parser.add_argument("--topics", type=int, default=2000)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--peer", action="store_true", help="also MiniBatchKMeans on the same documents")
    parser.add_argument("--peer-features", type=int, default=2**18,
                        help="hashed features of the peer (default 2**18: at 2**20, its 1,000 dense centres "
                             "alone take 8 GiB a copy)")
    parser.add_argument("--peer-only", action="store_true", help="MiniBatchKMeans alone (its row only)")
    parser.add_argument("extra", nargs="*", help="more options of tessaline shard (after --)")
    args = parser.parse_args()

    os.makedirs(DATA, exist_ok=True)
    name = f"web-{args.documents}-{args.vocabulary}-{args.topics}-{args.seed}.jsonl.gz"
    path = os.path.join(DATA, name)
    if not os.path.exists(path):
        print(f"generating {name}", file=sys.stderr)
        generate(path, args.documents, args.vocabulary, args.topics, args.seed, args.jobs)
    topics = np.load(path + ".topics.npy")
    load = os.getloadavg()[0]
    checkout = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                              cwd=HERE).stdout.strip()
    from sklearn.metrics import normalized_mutual_info_score

    rows, head = [], ""
    if not args.peer_only:
        out = os.path.join(DATA, "out-" + name)
        wall, peak, single, summary = run_tessaline(path, out, args.shards, args.extra)
        with open(os.path.join(out, "assignment.tsv")) as f:
            labels = np.array([int(line.split("\t")[1]) for line in f.read().splitlines()[1:]])
        stages = {**{k: v for k, v in summary["stage_seconds"].items() if k != "shard"},
                  **{f"shard.{k}": v for k, v in summary["timings"].items() if k != "total"}}
        rows.append(("tessaline shard", wall, peak, stages, normalized_mutual_info_score(topics, labels),
                     summary["n_shards"], int(max(summary["sizes"]))))
        peaks = summary.get("stage_peak_bytes", {})
        head = (f"stored entries {summary['input']['nnz']:,}, terms {summary['input']['n_terms']:,}\n\n"
                f"peak memory is that of the whole process tree (sampled every 0.2 s); of its largest process "
                f"alone {single / 2**30:.2f} GiB; "
                "peak resident memory of the command at the end of each stage: "
                + ", ".join(f"{k} {v / 2**30:.2f} GiB" for k, v in peaks.items())
                + f"; of any one reading process: {summary.get('reading_process_peak_bytes', 0) / 2**30:.2f} GiB"
                + f"; fitted on a sample of {summary['params'].get('fit_sample_size') or 'all'} documents")
    if args.peer or args.peer_only:
        p = run_peer(path, args.shards, args.seed, args.peer_features)
        if "error" not in p:
            peer_labels = np.load(path + ".peer.npy")
            sizes = np.bincount(peer_labels)
            rows.append((f"MiniBatchKMeans (hashing 2^{int(np.log2(args.peer_features))}, tf-idf)", p["wall"], p["peak"], {"read": p["read"]},
                         normalized_mutual_info_score(topics, peer_labels), int((sizes > 0).sum()), int(sizes.max())))
        else:
            print("peer failed:", p["error"], file=sys.stderr)

    stamp = time.strftime("%Y-%m-%d")
    lines = [f"# Scale: {args.documents:,} web-like documents into {args.shards} shards", "",
             f"{os.cpu_count()} cores, load {load:.1f} at the start; checkout {checkout}"
             + (f"; options of tessaline shard: {' '.join(args.extra)}" if args.extra else ""), "", head, "",
             "| method | wall s | peak GiB | stages (s) | NMI (topics) | shards | largest |",
             "|---|---:|---:|---|---:|---:|---:|"]
    for name_, wall_, peak_, stages, nmi, k, big in rows:
        st = ", ".join(f"{k_} {v:.1f}" for k_, v in stages.items() if k_ != "total")
        lines.append(f"| {name_} | {wall_:.1f} | {peak_ / 2**30:.2f} | {st} | {nmi:.3f} | {k} | {big:,} |")
    report = "\n".join(lines) + "\n"
    print(report)
    os.makedirs(RESULTS, exist_ok=True)
    suffix = "-peer" if args.peer_only else ""
    with open(os.path.join(RESULTS, f"{stamp}-{os.cpu_count()}cores-scale-{args.documents}{suffix}.md"), "w") as f:
        f.write(report)


if __name__ == "__main__":
    main()
