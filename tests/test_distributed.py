"""Tests of tessaline.distributed on a local cluster of worker processes: one partition gives the single-machine
result bit for bit, many partitions give a repeatable one, empty clusters are repaired over the whole collection,
a worker killed during a fit changes nothing, and bad partitions are refused with clear errors."""

import concurrent.futures
import contextlib
import logging
import os
import signal
import threading
import time

import numpy as np
import pytest
import scipy.sparse as sp

distributed = pytest.importorskip("distributed")
dask = pytest.importorskip("dask")

import tessaline  # noqa: E402
from tessaline import distributed as td  # noqa: E402


def _corpus(n=480, n_terms=150, topics=5, seed=0):
    """Term counts of documents drawn from a few topics, with some documents without terms."""
    rng = np.random.default_rng(seed)
    topic_terms = rng.dirichlet(np.full(n_terms, 0.05), topics)
    counts = np.zeros((n, n_terms), np.int64)
    for i in range(n):
        t = rng.integers(topics)
        counts[i] = np.bincount(rng.choice(n_terms, rng.integers(5, 40), p=topic_terms[t]), minlength=n_terms)
    counts[[7, 100, 301]] = 0
    return sp.csr_matrix(counts)


@pytest.fixture(scope="module")
def X():
    return _corpus()


@contextlib.contextmanager
def _local_cluster(**kwargs):
    """A cluster of worker processes that waits for a killed worker to come back as long as the
    command's own does (the default 15 s is less than a restart takes on a loaded machine)."""
    from tessaline.distributed.session import LOST_WORKER_WAIT

    with dask.config.set({"distributed.deploy.lost-worker-timeout": LOST_WORKER_WAIT}), \
            distributed.LocalCluster(processes=True, dashboard_address=":0", **kwargs) as cluster:
        yield cluster


@pytest.fixture(scope="module")
def client():
    """A cluster of three workers of one thread, its client made as the command makes its own
    (keeping no log of the messages it sent, which held what the tasks were sent)."""
    from tessaline.distributed._client import new_client

    with _local_cluster(n_workers=3, threads_per_worker=1, silence_logs=logging.ERROR) as cluster, \
            new_client(cluster) as c:
        yield c


@pytest.fixture(scope="module")
def parts(X, tmp_path_factory):
    """The collection as six .npz partitions of different sizes."""
    folder = tmp_path_factory.mktemp("partitions")
    bounds = [0, 50, 130, 200, 310, 400, 480]
    paths = []
    for i in range(len(bounds) - 1):
        path = folder / f"part-{i}.npz"
        sp.save_npz(path, X[bounds[i]:bounds[i + 1]])
        paths.append(str(path))
    return paths


def _same_fit(a, b):
    np.testing.assert_array_equal(a.labels_, b.labels_)
    assert a.cluster_centers_.tobytes() == b.cluster_centers_.tobytes()
    assert a.similarities_.tobytes() == b.similarities_.tobytes()
    assert a.background_.tobytes() == b.background_.tobytes()
    assert a.n_iter_ == b.n_iter_
    assert [h["moved"] for h in a.history_] == [h["moved"] for h in b.history_]


def _one_partition(kind, X, client, tmp_path):
    if kind == "npz":
        path = tmp_path / "all.npz"
        sp.save_npz(path, X)
        return [path]
    if kind == "future":
        return [client.scatter(X, hash=False)]
    return [dask.delayed(sp.csr_matrix)(X)]


@pytest.mark.parametrize("kind", ["npz", "future", "delayed"])
@pytest.mark.parametrize("params", [dict(init="k-means++"), dict(init="random", n_init=2),
                                    dict(sample_size=200), dict(init="k-means++", seed_sample_size=100)],
                         ids=["kmeans++", "random-2-runs", "sample", "seed-sample"])
def test_one_partition_gives_the_single_machine_fit(kind, params, X, client, tmp_path):
    params = dict(params)
    seed_sample = params.pop("seed_sample_size", None)
    dist = td.KLDKMeans(6, client=client, random_state=3, max_iter=8, **params,
                        **({"seed_sample_size": seed_sample} if seed_sample else {}))
    dist.fit(_one_partition(kind, X, client, tmp_path))
    assert dist.labels_.shape == (X.shape[0],) and dist.n_partitions_ == 1
    if seed_sample:
        # seeding on a sample of the documents: a fit of its own, still repeatable
        again = td.KLDKMeans(6, client=client, random_state=3, max_iter=8, seed_sample_size=seed_sample, **params)
        _same_fit(dist, again.fit(_one_partition(kind, X, client, tmp_path)))
        return
    _same_fit(dist, tessaline.KLDKMeans(6, random_state=3, max_iter=8, **params).fit(X))


def test_one_partition_gives_the_single_machine_shards(X, client, tmp_path):
    names = [f"t{i}" for i in range(X.shape[1])]
    local = tessaline.make_shards(X, n_shards=9, random_state=1, max_iter=8, feature_names=names)
    dist = td.make_shards(_one_partition("npz", X, client, tmp_path), client=client, n_shards=9, random_state=1,
                          max_iter=8, feature_names=names)
    np.testing.assert_array_equal(dist.labels, local.labels)
    np.testing.assert_array_equal(dist.sizes, local.sizes)
    assert dist.top_terms == local.top_terms
    assert dist.params["n_partitions"] == 1 and dist.params["n_documents"] == X.shape[0]


@pytest.mark.parametrize("n_init", [1, 2])
def test_splits_run_at_once_on_the_workers_and_give_the_single_machine_shards(limits, n_init, client, monkeypatch):
    from tessaline._limits import Limits
    from tessaline.distributed import _partitions

    X = _corpus(n=2000, n_terms=300, topics=4, seed=1)
    local = tessaline.make_shards(X, n_shards=40, random_state=4, n_init=n_init)
    assert local.params["shard_counts"]["after_split"] > 40
    # splits on one worker each (any number at once); each alone on a worker, since none is small
    # enough to share one; over the cluster, since none fits on a worker: several at once each time
    alone = _partitions._Partitions.fits_on_a_worker_alone
    for one_worker_docs, fits_alone, path in [(Limits().one_worker_docs, alone, "submit_fit_on_one_worker"),
                                              (20, alone, "submit_fit_on_one_worker"),
                                              (20, lambda *a: False, "spread")]:
        limits(one_worker_docs=one_worker_docs)
        monkeypatch.setattr(_partitions._Partitions, "fits_on_a_worker_alone", fits_alone)
        used, real = [], getattr(_partitions._Partitions, path)
        monkeypatch.setattr(_partitions._Partitions, path, lambda self, *a, real=real, used=used, **k:
                            (used.append((threading.get_ident(), k.get("worker"))), real(self, *a, **k))[1])
        dist = td.make_shards([client.scatter(X, hash=False)], client=client, n_shards=40, random_state=4,
                              n_init=n_init)
        monkeypatch.setattr(_partitions._Partitions, path, real)
        threads, workers = {t for t, _ in used}, {w for _, w in used}
        assert len(used) > 1
        if one_worker_docs == 20:   # fits driven from several threads, the lone ones on chosen workers
            assert len(threads) > 2 and (path == "spread" or len(workers - {None}) > 1)
        np.testing.assert_array_equal(dist.labels, local.labels)


def _set_limits(**sizes):
    """On a worker: the package's sizes, the defaults but for ``sizes``."""
    from tessaline import _limits

    _limits._current = _limits.Limits(**sizes)


def test_a_fit_on_the_most_held_terms_and_blocked_assignment_give_the_single_machine_shards(limits, X, client,
                                                                                            tmp_path):
    # centroids too big for all terms (a fit on the most widely held ones, as on one machine), and
    # assignments against them a few clusters at a time, here and on the workers
    limits(fit_centroid_bytes=8 * 9 * 60, assign_block_bytes=8 * 150 * 2)
    client.run(_set_limits, assign_block_bytes=8 * 150 * 2)
    try:
        local = tessaline.make_shards(X, n_shards=9, random_state=2, max_iter=8)
        dist = td.make_shards(_one_partition("npz", X, client, tmp_path), client=client, n_shards=9,
                              random_state=2, max_iter=8)
    finally:
        client.run(_set_limits)
    np.testing.assert_array_equal(dist.labels, local.labels)
    np.testing.assert_array_equal(dist.sizes, local.sizes)


def test_many_partitions_are_repeatable_and_close_to_one_matrix(X, parts, client):
    fits = [td.KLDKMeans(6, client=client, random_state=5, max_iter=8).fit(parts) for _ in range(2)]
    _same_fit(*fits)
    local = tessaline.KLDKMeans(6, random_state=5, max_iter=8).fit(X)
    # integer counts: the term mass is exact in any order, so the background is the same bits
    assert fits[0].background_.tobytes() == local.background_.tobytes()
    np.testing.assert_allclose(fits[0].cluster_centers_, local.cluster_centers_, rtol=1e-12, atol=1e-15)
    assert fits[0].labels_[[7, 100, 301]].tolist() == [fits[0]._empty_label_] * 3
    np.testing.assert_array_equal(fits[0].predict(X[:40]), fits[0].labels_[:40])

    shards = [td.make_shards(parts, client=client, target_size=40, random_state=2, max_iter=6) for _ in range(2)]
    np.testing.assert_array_equal(shards[0].labels, shards[1].labels)
    assert shards[0].top_terms == shards[1].top_terms
    assert shards[0].sizes.max() <= shards[0].max_size and shards[0].sizes.sum() == X.shape[0]
    assert np.count_nonzero(shards[0].sizes < 0.55 * 40) <= 1


def test_an_empty_cluster_takes_the_least_similar_document_of_the_whole_collection(X, parts, client, monkeypatch):
    # a centroid on terms no document has scores 0 for every document: nobody picks it, and the repair must
    # look at every partition, as fill_empty_clusters does on the one matrix
    seeds = tessaline.KLDKMeans(4, random_state=0, max_iter=3).fit(X).cluster_centers_
    dead = np.zeros((1, X.shape[1]))
    unused = np.flatnonzero(np.asarray(X.sum(axis=0)).ravel() == 0)
    if unused.size:
        dead[0, unused] = 1.0 / unused.size
    init = np.vstack([seeds[:2], dead, seeds[2:]])
    local = tessaline.KLDKMeans(5, init=init, max_iter=1).fit(X)
    repairs = []
    repair = td._Selection._repair
    monkeypatch.setattr(td._Selection, "_repair", lambda self, *a: repairs.append(repair(self, *a)) or repairs[-1])
    dist = td.KLDKMeans(5, client=client, init=init, max_iter=1).fit(parts)
    moved_in = [p for moves in repairs for p, m in enumerate(moves) if m]
    assert moved_in and max(moved_in) > 0  # the document came from a partition other than the first
    np.testing.assert_array_equal(dist.labels_, local.labels_)
    assert np.count_nonzero(dist.labels_ == 2) >= 1


def test_tasks_use_the_workers_share_of_cores(client):
    def limit():
        from threadpoolctl import threadpool_info

        with td._threads(None):
            return [i["num_threads"] for i in threadpool_info() if i["user_api"] == "openmp"]

    got = client.gather([client.submit(limit, pure=False, workers=[w]) for w in client.nthreads()])
    assert all(g and set(g) == {1} for g in got), got


@pytest.fixture
def one_worker():
    with _local_cluster(n_workers=1, threads_per_worker=1, silence_logs=logging.CRITICAL) as cluster, \
            distributed.Client(cluster) as c:
        yield c


def _kill_and_wait_gone(client, pid):
    """Kills the worker of process ``pid`` and waits until the scheduler has let it go."""
    address, = [a for a, p in client.run(os.getpid).items() if p == pid]
    os.kill(pid, signal.SIGKILL)
    deadline = time.time() + 30
    while time.time() < deadline and address in client.scheduler_info()["workers"]:
        time.sleep(0.05)
    assert address not in client.scheduler_info()["workers"], "the killed worker was not let go"


def test_the_commands_cluster_waits_for_a_killed_worker_to_start_again(monkeypatch):
    """A worker that starts again more slowly than Dask's own wait was given up for good, its
    nanny closed: the run went on without it, and a cluster of one waited for ever."""
    import asyncio

    from tessaline.distributed.session import DaskSession

    setting = "distributed.deploy.lost-worker-timeout"
    before = dask.config.get(setting)
    # Dask's own wait, shorter here than a worker's new start, as on a loaded machine
    with dask.config.set({setting: "0.5s"}):
        session = DaskSession(workers=1, threads=1)
        session.start()
        try:
            real = distributed.Nanny.instantiate

            async def slowly(self):
                await asyncio.sleep(2)
                return await real(self)

            monkeypatch.setattr(distributed.Nanny, "instantiate", slowly)
            victim, = session.client.run(os.getpid).values()
            _kill_and_wait_gone(session.client, victim)
            session.client.wait_for_workers(1, timeout=60)
            assert victim not in session.client.run(os.getpid).values()
            assert session.client.submit(sum, [1, 2]).result(timeout=60) == 3
        finally:
            session.close()
        assert dask.config.get(setting) == "0.5s"
    assert dask.config.get(setting) == before


@pytest.mark.parametrize("cluster", ["one of three workers", "the only worker"])
def test_a_worker_killed_during_a_fit_changes_nothing(parts, cluster, request):
    """Also when the cluster has no worker for a moment: the tasks asked to run on the lost
    worker then waited for it forever, after a new one had joined."""
    from tessaline.distributed.session import DaskSession

    client = request.getfixturevalue("client" if cluster.startswith("one of") else "one_worker")
    n_workers = len(client.nthreads())
    expected = td.KLDKMeans(6, client=client, random_state=11, max_iter=8, tol=0.0).fit(parts)
    # what the command notes of the run: the workers that left it unexpectedly
    session = DaskSession()
    session.client = client
    session.since = session._scheduler_time()
    assert session.lost_workers() == []
    pids = client.run(os.getpid)
    victim = sorted(pids.values())[0]
    killed = threading.Event()

    def kill_soon(step):
        # from the second iteration on, while the driver waits for the partitions' work
        if step["iteration"] == 2 and not killed.is_set():
            def kill():
                time.sleep(0.02)
                os.kill(victim, signal.SIGKILL)
                killed.set()
            threading.Thread(target=kill, daemon=True).start()

    # in a thread, so that a stalled recovery fails the test instead of holding up the suite
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        running = pool.submit(td.KLDKMeans(6, client=client, random_state=11, max_iter=8, tol=0.0,
                                           callback=kill_soon).fit, parts)
        try:
            got = running.result(timeout=120)
        except concurrent.futures.TimeoutError:
            client.close()  # ends the stalled fit
            pytest.fail("the fit did not recover from the lost worker within 120 s")
    assert killed.is_set()
    _same_fit(got, expected)
    client.wait_for_workers(n_workers, timeout=60)
    assert victim not in client.run(os.getpid).values()
    assert len(session.lost_workers()) == 1


def test_a_worker_killed_while_the_shards_are_balanced_changes_nothing(parts, client, monkeypatch):
    """The shards kept in the partitions are made again from how they were made: a worker lost
    after the splits (its partitions' shards with it) gives the same shards."""
    from tessaline.distributed import _labels

    n_workers = len(client.nthreads())
    kw = dict(target_size=40, random_state=2, max_iter=6)
    expected = td.make_shards(parts, client=client, **kw)
    victim = sorted(client.run(os.getpid).values())[-1]
    calls, real = [], _labels.PartitionLabels.renumber

    def renumber(self):
        calls.append(1)
        if len(calls) == 2:   # after the first split round: kill a worker and wait for it to go
            _kill_and_wait_gone(client, victim)
        return real(self)

    monkeypatch.setattr(_labels.PartitionLabels, "renumber", renumber)
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        running = pool.submit(td.make_shards, parts, client=client, **kw)
        try:
            got = running.result(timeout=120)
        except concurrent.futures.TimeoutError:
            client.close()
            pytest.fail("the sharding did not recover from the lost worker within 120 s")
    assert len(calls) >= 2 and expected.params["shard_counts"]["after_split"] > expected.params["shard_counts"]["clustered"]
    np.testing.assert_array_equal(got.labels, expected.labels)
    assert got.top_terms == expected.top_terms
    client.wait_for_workers(n_workers, timeout=60)


INTERRUPTED_WHILE_WAITING = """
import pathlib, signal, sys, time
import tessaline.distributed as td
from tessaline import cli

# Ctrl-C as at a terminal, also when the tests were started in the background (which ignores it)
signal.signal(signal.SIGINT, signal.default_int_handler)

def slow(parts, *, client, **kwargs):
    futures = [client.submit(time.sleep, 60, pure=False) for _ in range(3)]
    pathlib.Path(sys.argv[1]).write_text("waiting")
    client.gather(futures)

td.make_shards = slow
sys.exit(cli.main(sys.argv[2:]))
"""


def test_a_run_interrupted_while_it_waits_for_the_workers_says_only_so(jsonl, tmp_path):
    """Its client's waits fail as it closes: each was reported with a traceback on stderr."""
    import subprocess
    import sys

    marker, out = tmp_path / "waiting", tmp_path / "out"
    proc = subprocess.Popen([sys.executable, "-c", INTERRUPTED_WHILE_WAITING, str(marker), "shard", str(jsonl),
                             "--target-size", "20", "--min-df", "1", "--workers", "1", "--threads", "1",
                             "--out", str(out)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 120
    while not marker.exists() and time.monotonic() < deadline and proc.poll() is None:
        time.sleep(0.05)
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=120)
    assert proc.returncode == 130 and err == "tessaline: interrupted\n", err[-3000:]
    assert not out.exists()


def _mismatched(tmp_path, X):
    sp.save_npz(tmp_path / "a.npz", X[:10])
    sp.save_npz(tmp_path / "b.npz", X[10:20, :-1])
    return [tmp_path / "a.npz", tmp_path / "b.npz"]


def _malformed_file(tmp_path, X):
    # offsets past the stored entries: SciPy would crash on it, on every worker that tried
    np.savez(tmp_path / "bad.npz", data=np.ones(4), indices=np.array([0, 1, 0, 1], np.int32),
             indptr=np.array([0, 2, 10**6, 4], np.int32), shape=np.array([3, 150]), format=np.array("csr"))
    return [tmp_path / "bad.npz"]


def _malformed_matrix(tmp_path, X):
    m = sp.csr_matrix((3, 150))
    m.indices, m.indptr, m.data = np.array([0, 1, 0, 1], np.int32), np.array([0, 2, 10**6, 4], np.int32), np.ones(4)
    return [m]


@pytest.mark.parametrize("make, error, message", [
    (lambda tmp, X: [tmp / "missing.npz"], ValueError, r"partition 0: cannot read .*missing.npz"),
    (lambda tmp, X: str(tmp / "a.npz"), TypeError, "a list of partitions"),
    (lambda tmp, X: [], ValueError, "empty list of partitions"),
    (lambda tmp, X: [X[:5], {"rows": 1}], TypeError, "partition 1 is a dict"),
    (_mismatched, ValueError, r"different numbers of terms .*\[150, 149\]"),
    (lambda tmp, X: [X[:3], X[3:5]], ValueError, "n_clusters=6 is more than the 5 documents with terms"),
    (lambda tmp, X: [sp.csr_matrix((4, 150))], ValueError, "no terms at all"),
    (lambda tmp, X: [sp.csr_matrix(-X[:5].astype(float))], ValueError, "partition 0: Negative values in data"),
    (_malformed_file, ValueError, r"partition 0: cannot read .*bad.npz: indptr"),
    (_malformed_matrix, ValueError, r"partition 0: indptr"),
], ids=["missing-file", "not-a-list", "empty-list", "bad-type", "terms-differ", "too-few-documents", "no-terms",
        "negative", "malformed-file", "malformed-matrix"])
def test_bad_partitions_are_refused(make, error, message, X, client, tmp_path):
    with pytest.raises(error, match=message):
        td.KLDKMeans(6, client=client).fit(make(tmp_path, X))


def test_a_clone_shares_the_client(client):
    from sklearn.base import clone

    est = td.KLDKMeans(3, client=client, random_state=4, seed_sample_size=50)
    copy = clone(est)
    assert copy.client is client and copy.get_params()["seed_sample_size"] == 50 and copy is not est


def test_a_client_is_needed(X):
    with pytest.raises(TypeError, match="client must be a dask.distributed.Client"):
        td.KLDKMeans(2, client="tcp://127.0.0.1:1").fit([X])


# --- the command line ----------------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def jsonl(tmp_path_factory):
    import json

    rng = np.random.default_rng(0)
    topics = ["stock market shares prices trading investors bank profit", "cat dog pet kitten puppy fur paws vet",
              "rain storm wind cloud weather thunder forecast snow"]
    path = tmp_path_factory.mktemp("jsonl") / "docs.jsonl"
    with open(path, "w", encoding="utf-8") as f:
        for d in range(90):
            f.write(json.dumps({"id": f"doc-{d}", "contents": " ".join(rng.choice(topics[d % 3].split(), 12))}) + "\n")
    return path


def _shard(argv, capsys):
    from tessaline import cli

    status = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return status, out, err


def test_the_command_on_an_existing_cluster_and_on_local_workers(jsonl, client, tmp_path, capsys):
    import json

    common = ["shard", jsonl, "--target-size", 20, "--min-df", 1, "--threads", 1, "-q"]
    status, _, err = _shard([*common, "--out", tmp_path / "here"], capsys)
    assert status == 0, err
    runs = {"one": ["--scheduler", client.scheduler.address, "--partitions", 1],
            "three": ["--scheduler", client.scheduler.address],
            "local": ["--workers", 2, "--partitions", 4]}
    for name, extra in runs.items():
        status, out, err = _shard([*common, *extra, "--out", tmp_path / name], capsys)
        assert status == 0, err
        assert "shard" in out
    summaries = {n: json.loads((tmp_path / n / "summary.json").read_text()) for n in [*runs, "here"]}
    assert summaries["here"]["dask"] is None
    assert summaries["one"]["dask"]["partitions"] == 1 and summaries["three"]["dask"]["partitions"] == 3
    assert summaries["local"]["dask"] == {"scheduler": "local", "workers": 2, "threads": 2, "partitions": 4,
                                          "read_on": "driver"}
    # one partition: the shards of the single-machine run
    assert (tmp_path / "one" / "assignment.tsv").read_text() == (tmp_path / "here" / "assignment.tsv").read_text()
    for name in runs:
        assert sum(summaries[name]["sizes"]) == 90 and max(summaries[name]["sizes"]) <= summaries[name]["max_size"]


def test_the_command_refuses_partitions_without_a_cluster(jsonl, tmp_path, capsys):
    status, _, err = _shard(["shard", jsonl, "--shards", 3, "--partitions", 2, "--out", tmp_path / "o"], capsys)
    assert status == 2 and "--partitions is used with --scheduler or --workers only" in err
    assert not (tmp_path / "o").exists()
    status, _, err = _shard(["shard", jsonl, "--shards", 3, "--workers", 2, "--scheduler", "tcp://127.0.0.1:1",
                             "--out", tmp_path / "o"], capsys)
    assert status == 2 and "not allowed with argument" in err


# --- text read by the workers --------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def text_parts(tmp_path_factory):
    """Three JSON lines files of unequal sizes in a folder, and the same documents in one file."""
    import json

    rng = np.random.default_rng(3)
    words = [f"w{i:03d}" for i in range(240)] + ["the", "and"]
    folder = tmp_path_factory.mktemp("text")
    (folder / "parts").mkdir()
    docs = []
    for d in range(150):
        topic = d % 4
        text = " ".join(rng.choice(words[topic * 60:topic * 60 + 70], rng.integers(3, 25)))
        docs.append(json.dumps({"id": f"doc-{d}", "contents": f"{text} The AND"}) + "\n")
    for i, (a, z) in enumerate([(0, 30), (30, 100), (100, 150)]):
        (folder / "parts" / f"part-{i}.jsonl").write_text("".join(docs[a:z]), encoding="utf-8")
    (folder / "all.jsonl").write_text("".join(docs), encoding="utf-8")
    (folder / "one").mkdir()
    (folder / "one" / "only.jsonl").write_text("".join(docs), encoding="utf-8")
    return folder


@pytest.mark.parametrize("options", [dict(min_df=2, max_df=0.5), dict(min_df=0.02, max_features=150, stop_words=None)])
def test_text_counted_by_the_workers_equals_the_single_machine_reader(text_parts, client, options):
    from tessaline import readers

    one = readers.read_collection(text_parts / "all.jsonl", **options)
    got = td.read_text(sorted((text_parts / "parts").iterdir()), client=client, **options)
    assert got.vocabulary == one.vocabulary
    assert got.sizes.tolist() == [30, 70, 50] and got.nnz == one.X.nnz
    counts = sp.vstack(client.gather(got.counts), format="csr")
    assert counts.dtype == one.X.dtype and (counts != one.X).nnz == 0


def test_an_empty_partition_is_one_without_documents(text_parts, client, tmp_path):
    import shutil

    from tessaline import readers

    folder = tmp_path / "parts"
    shutil.copytree(text_parts / "parts", folder)
    (folder / "part-1b.jsonl").write_text("\n\n", encoding="utf-8")   # blank lines only
    one = readers.read_collection(text_parts / "all.jsonl", min_df=2)
    got = td.read_text(sorted(folder.iterdir()), client=client, min_df=2)
    assert got.sizes.tolist() == [30, 70, 0, 50] and got.vocabulary == one.vocabulary
    assert (sp.vstack(client.gather(got.counts), format="csr") != one.X).nnz == 0
    shards = td.make_shards(got.counts, client=client, n_shards=4, random_state=0)
    assert shards.labels.shape == (150,)
    empty = tmp_path / "empty.jsonl"
    empty.write_text("", encoding="utf-8")
    with pytest.raises(ValueError, match="the 2 partitions hold no documents"):
        td.read_text([empty, empty], client=client)


def test_folders_of_text_files_as_partitions(tmp_path, client):
    from tessaline import readers

    rng = np.random.default_rng(5)
    for part in ("a", "b"):
        (tmp_path / "all" / part).mkdir(parents=True)
        for d in range(12):
            words = rng.choice(["cat", "dog", "rain", "snow", "bank", "loan", "fur", "wind"], 9)
            (tmp_path / "all" / part / f"{d:02d}.txt").write_text(" ".join(words), encoding="utf-8")
    one = readers.read_collection(tmp_path / "all", min_df=2)
    got = td.read_text([tmp_path / "all" / "a", tmp_path / "all" / "b"], client=client, min_df=2)
    assert got.format == "text-dir" and got.vocabulary == one.vocabulary and got.sizes.tolist() == [12, 12]
    assert (sp.vstack(client.gather(got.counts), format="csr") != one.X).nnz == 0
    # the ids of one folder holding both (the files' names repeat from one partition to the next)
    assert sum((i.list() for i in client.gather(got.ids)), []) == one.ids
    # pass 2 on another worker than pass 1: what pass 1 kept travels with it
    import pickle

    from tessaline.distributed import _text

    scanned = pickle.loads(pickle.dumps(_text._scan(str(tmp_path / "all" / "b"), "text-dir", {"min_df": 2})))
    counts = _text._count(scanned, _text._Strings(one.vocabulary), {"min_df": 2})
    assert (counts != one.X[12:]).nnz == 0


def _no_reading_here(monkeypatch):
    """Any document read by this process (the driver) fails the test; the workers are other processes."""
    from tessaline.readers import sources as _sources

    def refuse(*a, **k):
        raise AssertionError("the driver read a document")

    monkeypatch.setattr(_sources.JsonLinesSource, "_chunks", refuse)


def test_the_command_has_the_workers_read_text_partitions(text_parts, client, tmp_path, capsys, monkeypatch):
    import json

    import gzip

    common = ["--shards", 4, "--min-df", 2, "--threads", 1, "-q"]
    status, _, err = _shard(["shard", text_parts / "all.jsonl", *common, "--write-shards", "--out", tmp_path / "here"],
                            capsys)
    assert status == 0, err
    lines = (text_parts / "all.jsonl").read_text().splitlines()
    _no_reading_here(monkeypatch)
    runs = {"folder": [text_parts / "parts", "--scheduler", client.scheduler.address, "--write-shards"],
            # as many local workers as partitions, but no more than the cores the command allows
            "pattern": [text_parts / "parts" / "part-*.jsonl", "--workers", min(3, len(os.sched_getaffinity(0))),
                        "--write-shards", "jsonl.gz"],
            "one": [text_parts / "one", "--scheduler", client.scheduler.address, "--write-shards"]}
    for name, (source, *extra) in runs.items():
        status, out, err = _shard(["shard", source, *common, *extra, "--out", tmp_path / name], capsys)
        assert status == 0, err
        summary = json.loads((tmp_path / name / "summary.json").read_text())
        assert summary["dask"]["read_on"] == "workers"
        assert summary["dask"]["partitions"] == (1 if name == "one" else 3)
        assert summary["input"]["n_documents"] == 150 and sum(summary["sizes"]) == 150
        assert (tmp_path / name / "vocabulary.txt").read_text() == (tmp_path / "here" / "vocabulary.txt").read_text()
        rows = [line.split("\t") for line in (tmp_path / name / "assignment.tsv").read_text().splitlines()[1:]]
        assert [r[0] for r in rows] == [f"doc-{d}" for d in range(150)]
        # written by the workers: every shard has its file, each document's line is in its
        # shard's file, in input order, and the pieces were removed
        gz = name == "pattern"
        files = sorted(p.name for p in (tmp_path / name / "shards").iterdir())
        assert files == [f"shard-{s:05d}.jsonl{'.gz' if gz else ''}" for s in range(summary["n_shards"])]
        for s, file in enumerate(files):
            data = (tmp_path / name / "shards" / file).read_bytes()
            got = (gzip.decompress(data) if gz and data else data).decode("utf-8").splitlines()
            assert got == [lines[d] for d in range(150) if int(rows[d][1]) == s]
        assert sorted(p.name for p in (tmp_path / name).iterdir() if p.name.startswith(".")) == []
    # one partition: the shards of the single-machine run, and its shard files byte for byte
    assert (tmp_path / "one" / "assignment.tsv").read_text() == (tmp_path / "here" / "assignment.tsv").read_text()
    for file in (tmp_path / "here" / "shards").iterdir():
        assert (tmp_path / "one" / "shards" / file.name).read_bytes() == file.read_bytes()


def test_a_folder_of_json_lines_files_read_here_is_the_collection_of_their_records(text_parts, tmp_path, capsys):
    status, _, err = _shard(["shard", text_parts / "parts", "--shards", 2, "--min-df", 1, "--max-df", 1.0, "-q",
                             "--out", tmp_path / "o"], capsys)
    assert status == 0, err
    ids = [line.split("\t")[0] for line in (tmp_path / "o" / "assignment.tsv").read_text().splitlines()[1:]]
    import json

    records = [json.loads(line)["id"] for f in sorted((text_parts / "parts").iterdir())
               for line in f.read_text().splitlines() if line.strip()]
    assert ids == records == [f"doc-{d}" for d in range(150)]


def _slow_on_the_workers(name, seconds):
    """The workers' task function ``name`` of the text reader made slower (a worker started later has the real one)."""
    import tessaline.distributed._text as text

    real = getattr(text, name)
    real = getattr(real, "real", real)

    def slow(*args, **kwargs):
        time.sleep(seconds)
        return real(*args, **kwargs)

    slow.real = real
    setattr(text, name, slow if seconds else real)


@pytest.mark.parametrize("phase", ["_scan", "_count"])
def test_a_worker_killed_while_reading_changes_nothing(phase, text_parts, client):
    paths = sorted((text_parts / "parts").iterdir())
    expected = td.read_text(paths, client=client, min_df=2)
    want = sp.vstack(client.gather(expected.counts), format="csr")
    victim = sorted(client.run(os.getpid).values())[0]
    client.run(_slow_on_the_workers, phase, 1.5)
    try:
        # pass 1 sleeps from the start, pass 2 from about 0.3 s in (pass 1 is quick): both are under way
        killer = threading.Timer(0.5 if phase == "_scan" else 1.0, os.kill, (victim, signal.SIGKILL))
        killer.start()
        got = td.read_text(paths, client=client, min_df=2)
        killer.join()
        counts = sp.vstack(client.gather(got.counts), format="csr")
    finally:
        client.wait_for_workers(3, timeout=60)
        client.run(_slow_on_the_workers, phase, 0)
    assert victim not in client.run(os.getpid).values()
    assert got.vocabulary == expected.vocabulary and got.sizes.tolist() == expected.sizes.tolist()
    assert (counts != want).nnz == 0


def test_a_worker_killed_while_writing_shard_files_changes_nothing(text_parts, client, tmp_path):
    paths = sorted((text_parts / "parts").iterdir())
    text = td.read_text(paths, client=client, min_df=2, keep_sources=True)
    labels = (np.arange(text.n_documents) * 7 % 5).astype(np.int32)
    for name in ("quiet", "killed"):
        (tmp_path / name).mkdir()
        (tmp_path / f"{name}-scratch").mkdir()
    text.write_shards(tmp_path / "quiet", tmp_path / "quiet-scratch", "jsonl", labels, 5)
    victim = sorted(client.run(os.getpid).values())[0]
    client.run(_slow_on_the_workers, "_write_piece", 1.5)
    try:
        killer = threading.Timer(0.5, os.kill, (victim, signal.SIGKILL))
        killer.start()
        text.write_shards(tmp_path / "killed", tmp_path / "killed-scratch", "jsonl", labels, 5)
        killer.join()
    finally:
        client.wait_for_workers(3, timeout=60)
        client.run(_slow_on_the_workers, "_write_piece", 0)
    assert victim not in client.run(os.getpid).values()
    for s in range(5):
        name = f"shard-{s:05d}.jsonl"
        assert (tmp_path / "killed" / name).read_bytes() == (tmp_path / "quiet" / name).read_bytes()


@pytest.mark.parametrize("case, status, message", [
    ("malformed", 1, "part-1.jsonl: line 2"),
    ("no match", 2, "the pattern matches no file"),
    ("partitions", 2, "--partitions cuts one input into row ranges"),
    ("mixed", 2, "all JSON lines or all folders of text files"),
    ("repeated id", 1, "document id 'doc-3' again (first in"),
])
def test_the_command_refuses_bad_text_partitions(case, status, message, text_parts, client, tmp_path, capsys):
    import shutil

    folder = tmp_path / "in"
    shutil.copytree(text_parts / "parts", folder)
    source, extra = folder, []
    if case == "malformed":
        with open(folder / "part-1.jsonl", "r+", encoding="utf-8") as f:
            lines = f.readlines()
            lines[1] = "{not json\n"
            f.seek(0)
            f.writelines(lines)
            f.truncate()
    elif case == "no match":
        source = folder / "nothing-*.jsonl"
    elif case == "repeated id":   # an id of the first partition again in the last
        first = (folder / "part-0.jsonl").read_text(encoding="utf-8").splitlines()[3]
        with open(folder / "part-2.jsonl", "a", encoding="utf-8") as f:
            f.write(first + "\n")
    elif case == "partitions":
        extra = ["--partitions", 2]
    else:
        (folder / "part-9.npz").write_bytes(b"")
        source = folder / "part-*"
    got, _, err = _shard(["shard", source, "--shards", 3, "--scheduler", client.scheduler.address, *extra,
                          "--out", tmp_path / "o"], capsys)
    assert got == status and message in err, err
    assert not (tmp_path / "o").exists()


def test_the_core_package_never_imports_dask_and_the_extra_is_named_when_missing(run_python):
    proc = run_python("""
        import sys
        import numpy as np
        import tessaline
        tessaline.make_shards(np.eye(6, dtype=np.int64) + 1, n_shards=2, random_state=0)
        assert not any(m == "dask" or m.startswith(("dask.", "distributed")) for m in sys.modules), sorted(sys.modules)
        sys.modules["distributed"] = None  # as if it were not installed
        try:
            import tessaline.distributed
        except ImportError as exc:
            print(exc)
        else:
            raise SystemExit("imported without Dask")
    """)
    assert "pip install 'tessaline[dask]'" in proc.stdout


def _topic_partitions(folder, n, parts, n_features=2000, topics=20, seed=0):
    """n documents of 12 terms, each drawn from one of ``topics`` bands of terms, as .npz partitions."""
    rng = np.random.default_rng(seed)
    paths, per, band = [], n // parts, n_features // topics
    for p in range(parts):
        rows = np.repeat(np.arange(per), 12)
        cols = rng.integers(0, topics, per)[rows] * band + rng.integers(0, band, rows.size)
        X = sp.csr_matrix((np.ones(rows.size), (rows, cols)), shape=(per, n_features))
        X.sum_duplicates()
        path = folder / f"p{p}.npz"
        sp.save_npz(path, X)
        paths.append(str(path))
    return paths


@pytest.mark.parametrize("case", ["balanced", "splits"])
def test_the_driver_holds_nothing_of_every_document(case, tmp_path, run_python):
    """The shards stay in the partitions: the driver's peak (with the scheduler, which runs in
    its process here) does not grow with the documents when no shard is split (it grew by 30
    bytes a document when every document's shard and the first clustering's positions were
    here); what it holds of the documents of the shards it splits or halves stays a few dozen
    bytes each (all of them here).

    Measured in an interpreter and a cluster of its own: inside the whole suite, on the
    module's cluster, the same runs measured 56 to 210 bytes a document as the tests before
    had left the process and the scheduler, against 51 to 64 in a process of their own."""
    import json

    if case == "balanced":   # eight topics into eight shards: no split, no halving
        sizes, topics, kw = (20_000, 160_000), 8, dict(n_shards=8, sample_size=4000)
    else:
        sizes, topics, kw = (20_000, 80_000), 20, dict(n_shards=8, init="random", max_iter=10)
    paths = {}
    for n in sizes:
        (tmp_path / str(n)).mkdir()
        paths[n] = _topic_partitions(tmp_path / str(n), n, 4, topics=topics)
    proc = run_python(f"""
        import gc, json, logging, tracemalloc
        import dask, distributed
        import tessaline.distributed
        from tessaline.distributed._client import new_client
        from tessaline.distributed.session import LOST_WORKER_WAIT

        out = {{}}
        with dask.config.set({{"distributed.deploy.lost-worker-timeout": LOST_WORKER_WAIT}}), \\
                distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True, dashboard_address=":0",
                                         silence_logs=logging.ERROR) as cluster, new_client(cluster) as client:
            for n, paths in json.loads({json.dumps(paths)!r}).items():
                gc.collect()
                tracemalloc.start()
                try:
                    result = tessaline.distributed.make_shards(paths, client=client, random_state=0,
                                                               gather_labels=False, **{kw!r})
                    peak = tracemalloc.get_traced_memory()[1]
                finally:
                    tracemalloc.stop()
                out[n] = [peak, result.labels is None, result.partition_labels.size, result.params["shard_counts"]]
                del result
        print(json.dumps(out))
    """, timeout=600)
    got = json.loads(proc.stdout.strip().splitlines()[-1])
    for n in sizes:
        peak, no_labels, size, counts = got[str(n)]
        assert no_labels and size == n
        if case == "balanced":
            assert counts["clustered"] == counts["after_merge"] == 8, counts
    per_document = (got[str(sizes[1])][0] - got[str(sizes[0])][0]) / (sizes[1] - sizes[0])
    print(f"driver: {per_document:.1f} bytes a document")
    # with splits, the scheduler keeps how each partition's shards were made (the positions
    # and new shards of the split documents) so that a lost worker's can be made again: about
    # 40 to 60 bytes a document, all of them split here. The client is made as the command
    # makes its own: a client of Dask's defaults also keeps the last 1,000 messages it sent,
    # with the arrays of the tasks in them, which added 25 or more bytes a document as the
    # messages happened to be batched
    assert per_document < (4 if case == "balanced" else 128)


def test_shards_kept_in_the_partitions_step_as_those_held_in_one_array(parts, client):
    """Every step over the documents' shards, as tasks on the partitions (with documents without
    terms and partitions of different sizes), gives what it gives over one array here."""
    from tessaline.sharding.labels import Labels
    from tessaline.distributed import _labels, _partitions

    coll = _partitions._Partitions(client, parts, "test")
    empty = coll.empty
    start = np.random.default_rng(0).integers(0, 7, coll.n_docs).astype(np.int32) * 3   # numbers with gaps
    start[empty] = -1
    here = Labels(start.copy(), empty)
    there = coll.labels_of_all(start[start >= 0])

    def same():
        np.testing.assert_array_equal(there.array(), here.array())

    same()
    count = here.renumber()
    assert there.renumber() == count == 7
    same()
    for with_terms in (False, True):
        np.testing.assert_array_equal(there.sizes(count, with_terms), here.sizes(count, with_terms))
    for got, want in zip(there.members([1, 4], count), here.members([1, 4], count)):
        np.testing.assert_array_equal(got, want)
    order, bounds = here.members([4], count)
    moved = order[::3]   # some documents of shard 4 to new shards, others to shard 0
    values = np.where(np.arange(moved.size) % 2, count, 0).astype(np.int32)
    for labels in (here, there):
        labels.set(moved[::-1], values[::-1])   # in any order
        labels.set(order[1::3], count + 1)
    same()
    count += 2
    joined = np.arange(count)
    joined[[2, 5]] = [0, 3]
    for labels in (here, there):
        labels.relabel(joined)
    same()
    assert there.renumber() == here.renumber() == count - 2
    count -= 2
    sizes = here.sizes(count)
    for max_size, target in ((int(sizes.max()), 40.0), (int(sizes.max()) + 1, 1.0)):
        a, b = Labels(here.array().copy(), empty), _labels.PartitionLabels(coll, list(there.parts))
        assert b.place_empty(count, max_size, target) == a.place_empty(count, max_size, target)
        np.testing.assert_array_equal(b.array(), a.array())
        assert (a.array() >= 0).all()


@pytest.mark.parametrize("n_shards,ratio", [(9, 1.1), (9, 1.5)], ids=["splits-and-dissolving", "halving"])
def test_halving_and_dissolving_on_the_workers_give_the_single_machine_shards(limits, n_shards, ratio, client, monkeypatch):
    """Shards halved or dissolved by the count's balancing (their sums, margins and which
    documents have terms found by the partitions; a dissolved shard's documents fetched a block
    at a time), the splits' documents taken a few shards at a time: one partition gives the
    single-machine shards, with the labels kept on the workers or gathered."""
    from tessaline.sharding import merge, split

    X = _corpus(n=2000, n_terms=300, topics=4, seed=1).tolil()
    X[[5, 77]] = 0
    X = X.tocsr()
    X.eliminate_zeros()
    calls = {"dissolve": 0, "halve": 0}
    for name, module, key in (("_dissolve", merge, "dissolve"), ("_split_group_in_two", split, "halve")):
        real = getattr(module, name)
        monkeypatch.setattr(module, name, lambda *a, real=real, key=key, **k: (calls.__setitem__(key, calls[key] + 1),
                                                                            real(*a, **k))[1])
    limits(split_members=300, dissolve_block=7)
    kw = dict(n_shards=n_shards, max_size_ratio=ratio, random_state=2, max_iter=8)
    local = tessaline.make_shards(X, **kw)
    assert calls["dissolve" if ratio == 1.1 else "halve"] > 0, calls
    part = [client.scatter(X, hash=False)]
    gathered = td.make_shards(part, client=client, **kw)
    kept = td.make_shards(part, client=client, gather_labels=False, **kw)
    np.testing.assert_array_equal(gathered.labels, local.labels)
    np.testing.assert_array_equal(kept.partition_labels.array(), local.labels)
    assert gathered.top_terms == local.top_terms and kept.params["shard_counts"] == local.params["shard_counts"]
    assert gathered.stats.tf_sums.data.tobytes() == local.stats.tf_sums.data.tobytes()


def test_shard_files_from_a_worker_that_cannot_see_the_output_are_refused(tmp_path):
    from tessaline.readers.base import ReadError
    from tessaline.distributed import _text

    with pytest.raises(ReadError, match="must be on a file system they share"):
        _text._write_piece(None, np.zeros(3, np.int32), str(tmp_path / "elsewhere"), 0, "jsonl", 2)


def test_a_fit_on_one_worker_takes_inputs_that_arrive_misaligned(X):
    """Dask hands a task arrays unpickled from its messages, which may start at any byte; the
    kernels refuse items that do not start at a multiple of their size, so the tasks align what
    they are given (the sanitizers had caught misaligned loads of the background model)."""
    from tessaline.distributed import _tasks
    from tessaline.engine import collection, settings
    from tessaline.engine.loop import Job

    def shifted(a):
        out = np.frombuffer(bytearray(a.nbytes + 1), a.dtype, count=a.size, offset=1)
        out[:] = a
        return out

    coll = collection.prepare(X)
    docs = coll.blocks[0]
    background = coll.mass / coll.mass.sum()
    moved = sp.csr_matrix((shifted(docs.data), shifted(docs.indices), shifted(docs.indptr)), shape=docs.shape)
    score = settings.Score(0.9, 0.1, shifted(np.linspace(0.5, 1.5, X.shape[1])), 0.0)
    aligned_score = settings.Score(0.9, 0.1, np.linspace(0.5, 1.5, X.shape[1]), 0.0)
    runs = []
    for blocks, bg, sc in (([docs], background, aligned_score), ([moved], shifted(background), score)):
        job = Job(4, None, None, "random", np.random.RandomState(3), n_init=2, max_iter=5, tol=0.0)
        runs.append(_tasks._fit_one(blocks, X.shape[1], bg, sc, job, 1, True)[0])
    np.testing.assert_array_equal(runs[0].labels, runs[1].labels)
    assert runs[0].centroids.tobytes() == runs[1].centroids.tobytes()


def test_workers_of_another_tessaline_are_refused_at_connect(jsonl, tmp_path, capsys):
    """A worker of another version and one of another native build: the command stops before
    reading with one line naming both and what they have, and writes nothing; make_shards
    raises the same."""
    from tessaline.distributed._client import WorkersDiffer

    def other_version():
        import tessaline
        tessaline.__version__ = "0.0.9"

    def other_build():
        import sys

        import tessaline._tokens
        tessaline._tokens.__file__ = sys.executable   # another file: another build

    with _local_cluster(n_workers=2, threads_per_worker=1, silence_logs=logging.ERROR) as cluster, \
            distributed.Client(cluster) as c:
        first, second = sorted(c.scheduler_info()["workers"])
        c.run(other_version, workers=[first])
        c.run(other_build, workers=[second])
        status, _, err = _shard(["shard", jsonl, "--shards", 3, "--min-df", 1, "--out", tmp_path / "o",
                                 "--scheduler", c.scheduler.address], capsys)
        assert status == 1 and len(err.strip().splitlines()) == 1, err
        assert f"{first} has tessaline 0.0.9," in err and f"{second} has tessaline {tessaline.__version__}" in err
        assert "2 of 2 Dask workers run another tessaline" in err and not (tmp_path / "o").exists()
        with pytest.raises(WorkersDiffer, match="0.0.9"):
            td.make_shards([c.scatter(_corpus(n=400), hash=False)], client=c, n_shards=2)


@pytest.fixture
def scheduler_process(tmp_path):
    """A scheduler and one worker of one thread, each a process of its own (``dask scheduler``,
    ``dask worker``): (the scheduler's process, its address). Both are ended afterwards."""
    import json
    import subprocess
    import sys

    file = tmp_path / "scheduler.json"
    log = open(tmp_path / "cluster.log", "w")
    # the settings the command needs (without them it notes so on stderr)
    env = {**os.environ, "DASK_DISTRIBUTED__SCHEDULER__WORK_STEALING": "False"}
    procs = [subprocess.Popen([sys.executable, "-m", "dask", "scheduler", "--host", "127.0.0.1", "--port", "0",
                               "--no-dashboard", "--scheduler-file", str(file)], stdout=log, stderr=log, env=env)]
    try:
        deadline = time.monotonic() + 60
        while not file.exists() or not file.read_text().strip():
            assert time.monotonic() < deadline and procs[0].poll() is None, (tmp_path / "cluster.log").read_text()
            time.sleep(0.2)
        time.sleep(0.2)   # the file is written whole
        address = json.loads(file.read_text())["address"]
        procs.append(subprocess.Popen([sys.executable, "-m", "dask", "worker", address, "--nthreads", "1",
                                       "--nworkers", "1", "--no-dashboard"], stdout=log, stderr=log))
        with distributed.Client(address, timeout="60s") as c:
            c.wait_for_workers(1, timeout=60)
        yield procs[0], address
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
            p.wait(timeout=30)
        log.close()


def test_losing_the_scheduler_is_one_line_and_leaves_no_output(scheduler_process, jsonl, tmp_path, run_python):
    """The scheduler (a process of its own) killed while the shards are made: the command says so
    in one line naming it and the stage, exits 1, and leaves no output folder."""
    proc, address = scheduler_process
    out = tmp_path / "o"
    child = run_python(f"""
        import os, signal, sys
        from tessaline import cli, distributed as td

        real = td.make_shards
        def killed_first(*args, **kwargs):
            os.kill({proc.pid}, signal.SIGKILL)   # the scheduler, as the clustering starts
            return real(*args, **kwargs)
        td.make_shards = killed_first
        sys.exit(cli.main(["shard", {str(jsonl)!r}, "--shards", "3", "--min-df", "1", "--out", {str(out)!r},
                           "--scheduler", {address!r}]))
    """, check=False, timeout=240)
    assert child.returncode == 1, child.stderr
    assert child.stderr.strip().splitlines() == [
        (f"tessaline: error: lost the Dask scheduler at {address} during clustering: it stopped, or its machine or "
         "the network failed; the output was not written. Start the scheduler and its workers again and rerun the "
         "command; with --checkpoint DIR a re-run resumes from the last finished stage (--resume)")]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cluster.log", "scheduler.json"]


def test_the_native_build_a_worker_is_checked_on_is_every_extension_module():
    import re
    from pathlib import Path

    from tessaline.distributed._client import NATIVE_MODULES

    meson = (Path(__file__).parents[1] / "meson.build").read_text()
    built = re.findall(r"\['(\w+)', 'src/[^']+\.cpp'\]", meson)
    assert sorted(built) == sorted(NATIVE_MODULES)


def _model_arrays(result):
    from tessaline.model import from_result

    return from_result(result).arrays()


@pytest.mark.parametrize("data,n_shards,ratio", [("counts", 9, 1.1), ("counts", 9, 1.5), ("weights", 9, 1.5)],
                         ids=["splits-and-dissolving", "halving", "weights"])
def test_the_model_of_a_cluster_is_the_model_of_one_machine(data, n_shards, ratio, limits, client):
    """Every array of the model (the term counts, the length quantiles, the likelihood's table,
    the calibration): with one partition those of the single-machine model byte for byte; with
    several (and the labels kept on the workers), the term counts and quantiles are those of
    one matrix for the same shards: whole numbers added, and every length counted."""
    from tessaline.engine import collection
    from tessaline.sharding.sums import _length_quantiles, shard_matrices

    X = _corpus(n=2000, n_terms=300, topics=4, seed=1).tolil()
    X[[5, 77]] = 0
    X = X.tocsr()
    if data == "weights":
        X = sp.csr_matrix(X.multiply(np.linspace(0.5, 2.0, X.shape[1])))
    X.eliminate_zeros()
    limits(split_members=300, dissolve_block=7)
    kw = dict(n_shards=n_shards, max_size_ratio=ratio, random_state=2, max_iter=8)
    local = _model_arrays(tessaline.make_shards(X, **kw))
    one = _model_arrays(td.make_shards([client.scatter(X, hash=False)], client=client, **kw))
    assert sorted(one) == sorted(local) and "term_counts_data" in local and "calibration_shards" in local
    for name in local:
        assert one[name].dtype == local[name].dtype and one[name].tobytes() == local[name].tobytes(), name

    bounds = [0, 300, 900, 1500, 2000]
    many = td.make_shards([client.scatter(X[a:z], hash=False) for a, z in zip(bounds, bounds[1:])], client=client,
                          gather_labels=False, **kw)
    labels = many.partition_labels.array()
    coll = collection.prepare(X)
    _, counts = shard_matrices(coll.blocks, coll.starts, labels, many.n_shards, coll.totals, data == "counts")
    got = sp.csr_matrix(many.stats.term_counts, dtype=np.float64)
    if data == "counts":
        assert many.stats.term_counts.dtype == np.int32 and (got != counts).nnz == 0
    else:   # weights add in another order over the partitions
        np.testing.assert_allclose(got.toarray(), counts.toarray(), rtol=1e-12)
    # the lengths of weights are each partition's row sums (a running sum, whose last bits
    # depend on the rows before); their quantiles are those of numpy.quantile over all of them
    lengths = np.concatenate([collection.prepare(X[a:z]).totals for a, z in zip(bounds, bounds[1:])])
    quantiles = _length_quantiles(lengths, labels, many.n_shards)
    assert many.stats.length_quantiles.tobytes() == quantiles.tobytes()


@pytest.mark.parametrize("terminal", [True, False])
def test_the_seeding_on_a_cluster_shows_its_progress_on_a_terminal(terminal, parts, client, monkeypatch):
    """The seeding (documents gathered from the partitions, then bisected here) shows bars on a
    terminal, and nothing when stderr is not one."""
    import io
    import sys

    class Stderr(io.StringIO):
        def isatty(self):
            return terminal

    err = Stderr()
    monkeypatch.setattr(sys, "stderr", err)
    td.make_shards(parts, client=client, n_shards=6, random_state=0, max_iter=3, progress=True)
    text = err.getvalue()
    if terminal:
        assert "seeding: documents from 6 partitions" in text and "seeding (bisect, 477 documents)" in text, text
        assert "0/477 [" in text and "/6 [" in text, text
    else:
        assert "seeding" not in text, text
