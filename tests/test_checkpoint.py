"""tessaline shard --checkpoint DIR / --resume: a run with a checkpoint writes what one without writes; a run stopped
after any kept stage (interrupted, its driver killed, its scheduler killed during the iterations) and resumed writes
the same bytes; a checkpoint is untrusted input, and a resume of another job, a changed file, a foreign or busy
folder are refused with one line."""

import importlib.util
import json
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

OUTPUTS = ("assignment.tsv", "model.json", "model.npz")
# What summary.json may hold differently for a resumed run: timings, memory, the command, the resume itself.
_VARYING = ("stage_seconds", "stage_peak_bytes", "reading_process_peak_bytes", "timings", "command", "resumed")


@pytest.fixture(scope="module")
def parts(tmp_path_factory):
    """Three JSON lines files of documents from 30 topics (2,400 documents), and the same in one file."""
    rng = np.random.default_rng(5)
    vocab = [f"t{i:04d}" for i in range(1500)]
    weights = rng.dirichlet(np.full(len(vocab), 0.03), 30)
    folder = tmp_path_factory.mktemp("checkpoint")
    (folder / "parts").mkdir()
    lines = []
    for d in range(2400):
        words = rng.choice(len(vocab), rng.integers(15, 60), p=weights[rng.integers(30)])
        lines.append(json.dumps({"id": f"doc-{d}", "contents": " ".join(vocab[w] for w in words)}) + "\n")
    for i, (a, z) in enumerate([(0, 500), (500, 1500), (1500, 2400)]):
        (folder / "parts" / f"part-{i}.jsonl").write_text("".join(lines[a:z]), encoding="utf-8")
    (folder / "all.jsonl").write_text("".join(lines), encoding="utf-8")
    return folder


def _run(argv, capsys=None):
    from tessaline import cli

    status = cli.main([str(a) for a in argv])
    err = capsys.readouterr().err if capsys is not None else ""
    return status, err


BACKENDS = {"local": ("all.jsonl", ["--threads", 2]), "dask": ("parts", ["--workers", 2, "--threads", 1]),
            "url": ("file://{}/parts/*.jsonl", ["--workers", 2, "--threads", 1])}


def _job(parts, backend):
    name, extra = BACKENDS[backend]
    if backend == "url":
        pytest.importorskip("fsspec")
    return ["shard", name.format(parts) if "://" in name else parts / name, "--shards", 12, "--quiet", *extra]


@pytest.fixture(scope="module")
def reference(parts, tmp_path_factory):
    """The outputs of each backend's run without a checkpoint."""
    out = {}
    for backend in BACKENDS:
        if backend == "url" and importlib.util.find_spec("fsspec") is None:
            continue
        folder = tmp_path_factory.mktemp(f"reference-{backend}") / "o"
        status, _ = _run(_job(parts, backend) + ["--out", folder])
        assert status == 0
        out[backend] = folder
    return out


def _same_outputs(a, b):
    for name in OUTPUTS:
        assert (a / name).read_bytes() == (b / name).read_bytes(), name
    sa, sb = (json.loads((p / "summary.json").read_text()) for p in (a, b))
    for key in _VARYING:
        sa.pop(key, None)
        sb.pop(key, None)
    assert sa == sb


@pytest.fixture
def stop_after(monkeypatch):
    """``stop_after(stage)``: the next run stops (as on Ctrl-C) right after it has kept ``stage``."""
    from tessaline import _checkpoint

    real = _checkpoint.Checkpoint.save

    def stop(stage):
        def save(self, name, data, entries):
            real(self, name, data, entries)
            if name == stage:
                raise KeyboardInterrupt

        monkeypatch.setattr(_checkpoint.Checkpoint, "save", save)

    yield stop
    monkeypatch.setattr(_checkpoint.Checkpoint, "save", real)


@pytest.mark.parametrize("backend", list(BACKENDS))
def test_a_run_with_a_checkpoint_writes_what_one_without_does_and_removes_it(parts, reference, backend, tmp_path):
    out, ck = tmp_path / "o", tmp_path / "ck"
    assert _run(_job(parts, backend) + ["--out", out, "--checkpoint", ck])[0] == 0
    _same_outputs(reference[backend], out)
    assert json.loads((out / "summary.json").read_text())["resumed"] is None
    assert not ck.exists()   # made by the run, removed with its files once the outputs are written


@pytest.mark.parametrize("backend,stage", [("local", "cluster"), ("local", "split"), ("dask", "read"),
                                           ("dask", "cluster"), ("dask", "split"), ("url", "read")])
def test_a_run_stopped_after_a_stage_and_resumed_writes_the_same_bytes(parts, reference, backend, stage, tmp_path,
                                                                       stop_after, capsys, monkeypatch):
    out, ck = tmp_path / "o", tmp_path / "ck"
    stop_after(stage)
    assert _run(_job(parts, backend) + ["--out", out, "--checkpoint", ck], capsys)[0] == 130
    assert not out.exists()
    meta = json.loads((ck / "checkpoint.json").read_text())
    assert list(meta["stages"])[-1] == stage
    monkeypatch.undo()
    # a later stage's work is redone from the state kept: the same labels, counts and random draws
    status, err = _run(_job(parts, backend) + ["--out", out, "--checkpoint", ck, "--resume"], capsys)
    assert status == 0, err
    _same_outputs(reference[backend], out)
    assert json.loads((out / "summary.json").read_text())["resumed"] == {"checkpoint": str(ck), "after": stage}
    assert not ck.exists()


@pytest.mark.parametrize("stage", ["cluster", "split"])
def test_a_driver_killed_after_a_stage_is_resumed(parts, reference, stage, tmp_path, run_python):
    out, ck = tmp_path / "o", tmp_path / "ck"
    argv = [str(a) for a in _job(parts, "local") + ["--out", out, "--checkpoint", ck]]
    child = run_python(f"""
        import os, signal, sys
        from tessaline import cli, _checkpoint

        real = _checkpoint.Checkpoint.save
        def save(self, name, data, entries):
            real(self, name, data, entries)
            if name == {stage!r}:
                os.kill(os.getpid(), signal.SIGKILL)
        _checkpoint.Checkpoint.save = save
        sys.exit(cli.main({argv!r}))
    """, check=False)
    assert child.returncode == -signal.SIGKILL, child.stderr
    # what a run killed among its renames leaves: a file half written, one renamed but not yet listed
    (ck / f".labels-split-00000.npy.{'0' * 32}.part").write_bytes(b"half")
    if stage == "cluster":
        (ck / "labels-split-00000.npy").write_bytes(b"not listed")
    assert _run(argv + ["--resume"])[0] == 0
    _same_outputs(reference["local"], out)
    assert not ck.exists()


def test_a_matrix_resumed_on_more_workers_keeps_the_row_partitions_of_its_first_run(tmp_path, stop_after,
                                                                                   monkeypatch):
    """A matrix read here is cut into one row partition per worker: a resume on three workers cuts it as the
    first run on two did, and writes the bytes of a run on two."""
    import scipy.sparse as sp

    rng = np.random.default_rng(2)
    topics = rng.dirichlet(np.full(300, 0.05), 8)
    X = np.zeros((1500, 300), np.int64)
    for i in range(X.shape[0]):
        X[i] = np.bincount(rng.choice(300, rng.integers(5, 40), p=topics[rng.integers(8)]), minlength=300)
    sp.save_npz(tmp_path / "X.npz", sp.csr_matrix(X))
    job = ["shard", tmp_path / "X.npz", "--shards", 10, "--quiet", "--threads", 1]
    assert _run(job + ["--workers", 2, "--out", tmp_path / "two"])[0] == 0
    ck = tmp_path / "ck"
    stop_after("cluster")
    assert _run(job + ["--workers", 2, "--out", tmp_path / "o", "--checkpoint", ck])[0] == 130
    monkeypatch.undo()
    assert _run(job + ["--workers", 3, "--out", tmp_path / "o", "--checkpoint", ck, "--resume"])[0] == 0
    for name in OUTPUTS:
        assert (tmp_path / "two" / name).read_bytes() == (tmp_path / "o" / name).read_bytes(), name
    assert json.loads((tmp_path / "o" / "summary.json").read_text())["dask"]["partitions"] == 2


class _Cluster:
    """A scheduler and two workers of one thread, each a process of its own (``dask scheduler``, ``dask worker``)
    on the loopback; ``start()`` makes a new set, ``kill_scheduler()`` kills the scheduler alone."""

    def __init__(self, folder):
        self.folder, self.procs, self.n = folder, [], 0
        self.log = open(folder / "cluster.log", "a")

    def start(self):
        import distributed

        self.n += 1
        file = self.folder / f"scheduler-{self.n}.json"
        self.scheduler = subprocess.Popen([sys.executable, "-m", "dask", "scheduler", "--host", "127.0.0.1", "--port",
                                           "0", "--no-dashboard", "--scheduler-file", str(file)],
                                          stdout=self.log, stderr=self.log,
                                          # the settings the command asks of an existing cluster
                                          env={**os.environ, "DASK_DISTRIBUTED__SCHEDULER__WORK_STEALING": "False"})
        self.procs.append(self.scheduler)
        deadline = time.monotonic() + 60
        while not file.exists() or not file.read_text().strip():
            assert time.monotonic() < deadline and self.scheduler.poll() is None, "the scheduler did not start"
            time.sleep(0.2)
        time.sleep(0.2)
        self.address = json.loads(file.read_text())["address"]
        for _ in range(2):
            self.procs.append(subprocess.Popen([sys.executable, "-m", "dask", "worker", self.address, "--nthreads",
                                                "1", "--no-dashboard"], stdout=self.log, stderr=self.log))
        with distributed.Client(self.address, timeout="60s") as c:
            c.wait_for_workers(2, timeout=60)
        return self.address

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait(timeout=30)
        self.procs = []

    def close(self):
        self.stop()
        self.log.close()


@pytest.fixture
def cluster(tmp_path):
    c = _Cluster(tmp_path)
    yield c
    c.close()


def test_the_scheduler_killed_during_the_iterations_then_a_new_cluster_resumes(parts, cluster, tmp_path, run_python,
                                                                             limits):
    """The scheduler (a process of its own) killed during the first clustering's iterations (run over the cluster,
    not on one worker: a small ``one_worker_docs``): the run says so in one line with the way on, exit 1; a new
    scheduler and new workers, and --resume gives the bytes of a run that was never stopped."""
    address = cluster.start()
    out, ck = tmp_path / "o", tmp_path / "ck"
    argv = ["shard", str(parts / "parts"), "--shards", "12", "--quiet", "--checkpoint", str(ck)]
    child = run_python(f"""
        import os, signal, sys
        from tessaline import _limits, cli
        from tessaline.distributed import _partitions

        real, calls = _partitions._Selection.assign, []
        def assign(self, *args, **kwargs):
            calls.append(1)
            if len(calls) == 2:   # the second step of the iterations
                os.kill({cluster.scheduler.pid}, signal.SIGKILL)
            return real(self, *args, **kwargs)
        _partitions._Selection.assign = assign
        with _limits.override(one_worker_docs=100):
            sys.exit(cli.main({argv + ["--out", str(out), "--scheduler", address]!r}))
    """, check=False, timeout=240)
    assert child.returncode == 1, child.stderr
    assert child.stderr.strip().splitlines() == [
        f"tessaline: error: lost the Dask scheduler at {address} during clustering: it stopped, or its machine or "
        f"the network failed; the output was not written. Start the scheduler and its workers again and rerun the "
        f"command with --resume to go on from the checkpoint in {ck} (after read)"]
    assert not out.exists()
    assert list(json.loads((ck / "checkpoint.json").read_text())["stages"]) == ["read"]
    cluster.stop()
    address = cluster.start()
    limits(one_worker_docs=100)
    assert _run(argv + ["--out", out, "--scheduler", address, "--resume"])[0] == 0
    assert not ck.exists()
    assert _run(argv[:-2] + ["--out", tmp_path / "never-stopped", "--scheduler", address])[0] == 0
    _same_outputs(tmp_path / "never-stopped", out)


def test_losing_the_scheduler_without_a_checkpoint_says_how_to_have_one():
    from tessaline.distributed.session import SchedulerLost

    message = str(SchedulerLost("tcp://head:8786", "clustering"))
    assert "\n" not in message and message.endswith(
        "rerun the command; with --checkpoint DIR a re-run resumes from the last finished stage (--resume)")


@pytest.fixture
def stopped(parts, tmp_path, stop_after, monkeypatch):
    """A local run stopped after its first clustering: (its argv without --resume, the checkpoint folder)."""
    ck = tmp_path / "ck"
    argv = _job(parts, "local") + ["--out", tmp_path / "o", "--checkpoint", ck]
    stop_after("cluster")
    assert _run(argv)[0] == 130
    monkeypatch.undo()
    return argv, ck


def _replace(argv, option, value):
    argv = list(argv)
    argv[argv.index(option) + 1] = value
    return argv


def _appended(argv, ck, parts):
    with open(parts / "all.jsonl", "a", encoding="utf-8") as f:
        f.write('{"id": "new", "contents": "t0001 t0002"}\n')
    return argv


def _tampered(argv, ck, parts):
    path = ck / "labels-cluster-00000.npy"
    data = path.read_bytes()
    path.write_bytes(data[:-1] + bytes([data[-1] ^ 1]))   # the last document in another shard
    return argv


def _written(name, text):
    def write(argv, ck, parts):
        (ck / name).write_text(text)
        return argv
    return write


def _removed(argv, ck, parts):
    (ck / "rng-cluster.npy").unlink()
    return argv


@pytest.mark.parametrize("change,status,message", [
    (lambda argv, ck, parts: _replace(argv, "--shards", 11), 2,
     "--resume: the checkpoint in {ck} is of another job: --shards was 12 there and is 11 here"),
    (lambda argv, ck, parts: argv + ["--min-df", 3], 2,
     "--resume: the checkpoint in {ck} is of another job: --min-df was null there and is 3 here"),
    (_appended, 2, "--resume: the checkpoint in {ck} is of another job: the input differs: {parts}/all.jsonl: "
     "its size changed since the checkpoint"),
    (_tampered, 1, "--checkpoint {ck}: labels-cluster-00000.npy is not the file its manifest lists (its checksum "
     "differs)"),
    (_removed, 1, "--checkpoint {ck}: rng-cluster.npy is missing, which its manifest lists"),
    (_written("notes.txt", "mine"), 2,
     "--checkpoint {ck}: the folder holds files that are not a checkpoint of tessaline shard (notes.txt)"),
    (_written("checkpoint.json", "{}"), 2,
     "--checkpoint {ck}: checkpoint.json is not the manifest of a checkpoint of tessaline shard"),
], ids=["option", "option-added", "input", "tampered", "missing", "foreign", "manifest"])
def test_a_resume_that_does_not_fit_the_checkpoint_is_refused(stopped, parts, tmp_path, capsys, change, status,
                                                              message):
    argv, ck = stopped
    original = (parts / "all.jsonl").read_bytes()
    try:
        argv = change(argv, ck, parts)
        got, err = _run(argv + ["--resume"], capsys)
    finally:
        (parts / "all.jsonl").write_bytes(original)
    assert got == status and len(err.strip().splitlines()) == 1, err
    assert message.format(ck=ck, parts=parts) in err
    assert not (tmp_path / "o").exists()
    assert (ck / "checkpoint.json").exists()   # what was not this run's to remove stays


def test_the_checkpoint_of_an_earlier_run_needs_resume_and_a_busy_one_is_refused(stopped, capsys):
    from tessaline._lock import Lock, run_identity

    argv, ck = stopped
    status, err = _run(argv, capsys)
    assert status == 2 and ("the folder holds the checkpoint of an earlier run (finished: cluster); give --resume "
                            "to go on from it, or another folder") in err
    lock = Lock(ck, run_identity())
    lock.acquire()
    try:
        status, err = _run(argv + ["--resume"], capsys)
    finally:
        lock.release()
    assert status == 2 and f"--checkpoint {ck}: another tessaline run is writing into it" in err
    assert _run(argv + ["--resume"])[0] == 0 and not ck.exists()


@pytest.mark.parametrize("extra,message", [
    (["--resume"], "--resume goes with --checkpoint DIR"),
    (["--resume", "--checkpoint", "{tmp}/missing"], "--resume: {tmp}/missing holds no checkpoint (no such folder)"),
    (["--resume", "--checkpoint", "{tmp}/empty"], "--resume: {tmp}/empty holds no checkpoint"),
    (["--checkpoint", "{tmp}/o/ck"], "--checkpoint {tmp}/o/ck and --out {tmp}/o must be apart"),
    (["--checkpoint", "{parts}/inside"], "--checkpoint {parts}/inside and INPUT {parts} must be apart"),
    (["--checkpoint", "s3://bucket/ck"], "--checkpoint s3://bucket/ck: a local folder"),
])
def test_checkpoint_options_that_cannot_work_are_usage_errors(parts, tmp_path, capsys, extra, message):
    (tmp_path / "empty").mkdir()
    extra = [e.format(tmp=tmp_path, parts=parts / "parts") for e in extra]
    status, err = _run(["shard", parts / "parts", "--shards", 12, "--quiet", "--out", tmp_path / "o", *extra], capsys)
    assert status == 2 and len(err.strip().splitlines()) == 1, err
    assert message.format(tmp=tmp_path, parts=parts / "parts") in err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["empty"]   # nothing made, nothing removed


def test_a_checkpoint_file_is_checked_as_untrusted_input():
    """Arrays of the right checksum but the wrong form or values (a manifest rewritten with them) are refused
    before use."""
    from tessaline._checkpoint import CheckpointDamaged, array_bytes, checked_array

    good = array_bytes(np.array([0, 3, -1], np.int32))
    assert checked_array(good, "a", "w", dtype=np.int32, shape=(3,), low=-1, high=4).tolist() == [0, 3, -1]
    for data, check in [(good, dict(dtype=np.int32, shape=(4,))), (good, dict(dtype=np.int64, shape=(3,))),
                        (good, dict(dtype=np.int32, shape=(3,), low=-1, high=3)),
                        (array_bytes(np.array([-2], np.int32)), dict(dtype=np.int32, shape=(1,), low=-1, high=4)),
                        (b"\x93NUMPY garbage", dict(dtype=np.int32, shape=(3,)))]:
        with pytest.raises(CheckpointDamaged):
            checked_array(data, "a", "w", **check)
