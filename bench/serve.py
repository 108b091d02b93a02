"""A bounded load test of `tessaline serve` on the loopback: `python bench/serve.py [--model DIR |
--shards 200] [--cores 4] [--concurrency 1,8,64] [--batch 1,10] [--seconds 10]`.

The model is the one given, or the embedded corpus (`tessaline demo --write-corpus`) cut into
--shards shards in a temporary folder. Each server layout (--layouts, default: --cores worker
processes of one thread, and one process of --cores threads) is started with `taskset` on --cores
cores; the clients run in this process, pinned to other cores: at each concurrency, that many
threads, each with its own keep-alive connection, POST /rank requests of --batch queries for
--seconds (a query: 2-5 words of a random document of the corpus, the same draws for every
layout). Meanwhile one more thread asks GET /health every 50 ms, to show whether the event loop
answers while rank runs. Reported, per layout, batch and concurrency: requests and queries per
second, p50 / p99 request latency, the /health p99, and the queries per second against the first
layout's (side by side, in the same run); the core count and the load before and after. Prints a
Markdown report and writes it to bench/results/.
"""

from __future__ import annotations

import argparse
import datetime
import http.client
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from report import table, write_new
from run import cpu_model, git_revision

HEALTH_EVERY = 0.05


def cut_model(folder, shards, threads):
    corpus = os.path.join(folder, "corpus.jsonl")
    model = os.path.join(folder, "model")
    tessaline = [sys.executable, "-m", "tessaline"]
    subprocess.run([*tessaline, "demo", "--write-corpus", corpus, "--quiet"], check=True)
    subprocess.run([*tessaline, "shard", corpus, "--shards", str(shards), "--out", model, "--threads", str(threads),
                    "--quiet"], check=True, stdout=subprocess.DEVNULL)
    return model


def make_queries(n, seed=0):
    from tessaline.datasets import load_wordnet_nouns

    texts = load_wordnet_nouns(return_text=True).text
    rng = random.Random(seed)
    queries = []
    while len(queries) < n:
        words = texts[rng.randrange(len(texts))].split()
        if len(words) >= 2:
            k = min(len(words), rng.randint(2, 5))
            start = rng.randrange(len(words) - k + 1)
            queries.append(" ".join(words[start:start + k]))
    return queries


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_server(model, cores, workers, threads, port):
    cmd = ["taskset", "-c", ",".join(map(str, cores)), sys.executable, "-m", "tessaline", "serve", "--model",
           model, "--port", str(port), "--workers", str(workers), "--threads", str(threads), "--quiet"]
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 300
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"the server stopped: {proc.stderr.read()}")
        try:
            status, _ = request(http.client.HTTPConnection("127.0.0.1", port, timeout=5), "GET", "/health")
            if status == 200:
                return proc
        except OSError:
            time.sleep(0.2)
    proc.kill()
    raise RuntimeError("the server never answered")


def stop_server(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(60)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def request(conn, method, path, body=None):
    conn.request(method, path, body=body, headers={"Content-Type": "application/json"} if body else {})
    response = conn.getresponse()
    return response.status, response.read()


def percentile(sorted_values, q):
    if not sorted_values:
        return float("nan")
    return sorted_values[min(len(sorted_values) - 1, int(q * len(sorted_values)))]


def load_level(port, bodies, concurrency, seconds):
    """``concurrency`` keep-alive clients sending ``bodies`` in turn for ``seconds``; returns
    (requests done, errors, elapsed seconds, sorted latencies, sorted /health latencies)."""
    latencies, errors, health = [], [], []
    start = threading.Barrier(concurrency + 2)
    stop = threading.Event()

    def client(i):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        mine, failed, n = [], 0, i
        start.wait()
        while not stop.is_set():
            t = time.perf_counter()
            try:
                status, _ = request(conn, "POST", "/rank", bodies[n % len(bodies)])
            except (OSError, http.client.HTTPException):
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
                status = None
            if status == 200:
                mine.append(time.perf_counter() - t)
            else:
                failed += 1
            n += concurrency
        conn.close()
        latencies.extend(mine)
        errors.append(failed)

    def prober():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        start.wait()
        while not stop.wait(HEALTH_EVERY):
            t = time.perf_counter()
            try:
                if request(conn, "GET", "/health")[0] == 200:
                    health.append(time.perf_counter() - t)
            except (OSError, http.client.HTTPException):
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        conn.close()

    threads = [threading.Thread(target=client, args=(i,)) for i in range(concurrency)]
    threads.append(threading.Thread(target=prober))
    for t in threads:
        t.start()
    start.wait()
    t0 = time.perf_counter()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join()
    # requests still in flight at the stop finish after it: the time runs until the last
    elapsed = time.perf_counter() - t0
    return len(latencies), sum(errors), elapsed, sorted(latencies), sorted(health)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--model", help="a model folder (default: cut the embedded corpus)")
    parser.add_argument("--shards", type=int, default=200, help="shards of the model cut (default: 200)")
    parser.add_argument("--cores", type=int, default=4, help="cores the server is pinned to (default: 4)")
    parser.add_argument("--layouts", default=None,
                        help="server layouts, WORKERSxTHREADS, comma-separated (default: {cores}x1,1x{cores})")
    parser.add_argument("--concurrency", default="1,8,64")
    parser.add_argument("--batch", default="1,10", help="queries per request (default: 1,10)")
    parser.add_argument("--seconds", type=float, default=10.0, help="per level (default: 10)")
    parser.add_argument("--results", default=os.path.join(HERE, "results"))
    parser.add_argument("--no-save", action="store_true")
    args = parser.parse_args(argv)

    usable = sorted(os.sched_getaffinity(0))
    if len(usable) < args.cores + 1:
        parser.error(f"--cores {args.cores}: this process may use {len(usable)} cores, and the clients need one more")
    server_cores, client_cores = usable[-args.cores:], usable[:-args.cores][-2:]
    layouts = [tuple(int(v) for v in layout.split("x"))
               for layout in (args.layouts or f"{args.cores}x1,1x{args.cores}").split(",")]
    levels = [int(c) for c in args.concurrency.split(",")]
    batches = [int(b) for b in args.batch.split(",")]
    load_before = os.getloadavg()
    scratch = tempfile.mkdtemp(prefix="tessaline-bench-serve-")
    rows, qps_of = [], {}
    try:
        t = time.perf_counter()
        model = args.model or cut_model(scratch, args.shards, args.cores)
        cut_seconds = time.perf_counter() - t if args.model is None else None
        with open(os.path.join(model, "model.json")) as f:
            described = json.load(f)
        queries = make_queries(4000)
        os.sched_setaffinity(0, client_cores)
        for workers, threads in layouts:
            port = free_port()
            t = time.perf_counter()
            proc = start_server(model, server_cores, workers, threads, port)
            ready = time.perf_counter() - t
            try:
                for batch in batches:
                    bodies = [json.dumps({"queries": queries[i:i + batch], "top": 10}).encode()
                              for i in range(0, len(queries) - batch + 1, batch)]
                    load_level(port, bodies, min(levels), min(2.0, args.seconds))   # warm-up
                    for c in levels:
                        done, errors, elapsed, lat, health = load_level(port, bodies, c, args.seconds)
                        qps = done * batch / elapsed
                        qps_of[(workers, threads, batch, c)] = qps
                        first = qps_of.get((*layouts[0], batch, c))
                        rows.append([f"{workers} x {threads}", batch, c, done, errors, f"{done / elapsed:.1f}",
                                     f"{qps:.1f}", f"{1e3 * percentile(lat, 0.5):.0f}",
                                     f"{1e3 * percentile(lat, 0.99):.0f}", f"{1e3 * percentile(health, 0.99):.1f}",
                                     f"{qps / first:.2f}" if first else "-"])
                        print(" | ".join(map(str, rows[-1])), file=sys.stderr, flush=True)
            finally:
                stop_server(proc)
            print(f"layout {workers}x{threads}: ready in {ready:.1f} s", file=sys.stderr)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    load_after = os.getloadavg()

    cores = os.cpu_count()
    head = (f"# tessaline serve under load\n\n{datetime.date.today()}, {cpu_model()}, {cores} cores "
            f"({len(usable)} usable), load {load_before[0]:.1f} before and {load_after[0]:.1f} after "
            f"(1-minute averages), revision {git_revision()}.\n\n"
            f"Model: {described['n_shards']} shards x {described['n_features']} terms, "
            f"{described['n_documents']} documents ({args.model or 'the embedded corpus, cut in '}"
            f"{'' if cut_seconds is None else f'{cut_seconds:.0f} s'}). Server pinned to cores "
            f"{','.join(map(str, server_cores))} (`taskset`), clients (Python threads, one keep-alive "
            f"`http.client` connection each) to cores {','.join(map(str, client_cores))}; {args.seconds:g} s per "
            f"row after a warm-up; POST /rank with `top` 10; queries of 2-5 words of WordNet glosses. Layout: "
            f"worker processes x threads each. Latency: per request, in ms; /health p99: GET /health every "
            f"{HEALTH_EVERY * 1e3:.0f} ms meanwhile. Ratio: queries/s against layout "
            f"{layouts[0][0]} x {layouts[0][1]} at the same batch and concurrency, same run.\n\n")
    text = "\n".join(table(["layout", "queries/request", "clients", "requests", "errors", "requests/s",
                            "queries/s", "p50", "p99", "/health p99", "ratio"], rows))
    print(head + text)
    if not args.no_save:
        # a new file, never one of an earlier run
        path = write_new(args.results, f"{datetime.date.today()}-{cores}cores-serve", head + text + "\n")
        print(f"wrote {path}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
