"""`tessaline shard --scheduler` against a cluster of separate processes (`dask scheduler`, `dask worker`), the
command a process of its own: the same outputs as the command's own local workers over the same partitions, a
worker killed during the run and another started changes nothing, a killed scheduler is one line and no output,
the scheduler's settings are checked with a note, TLS is Dask's own configuration, and a worker with another
tessaline is refused."""

import contextlib
import gzip
import json
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

pytest.importorskip("distributed")

from helpers_cluster import Command, ProcessCluster, clean_env  # noqa: E402  (after the skip)

NO_STEALING = {"DASK_DISTRIBUTED__SCHEDULER__WORK_STEALING": "False"}
SHARD = ["--shards", 6, "--min-df", 1, "--threads", 1]


@pytest.fixture(scope="module")
def pattern(tmp_path_factory):
    """Four gzip'd JSON lines files of 150 documents on eight topics: their quoted pattern."""
    rng = np.random.default_rng(0)
    words = [f"w{i:03d}" for i in range(420)]
    folder = tmp_path_factory.mktemp("parts")
    d = 0
    for p in range(4):
        with gzip.open(folder / f"part-{p}.jsonl.gz", "wt", encoding="utf-8") as f:
            for _ in range(150):
                t = d % 8
                text = " ".join(rng.choice(words[t * 50:t * 50 + 70], rng.integers(5, 30)))
                f.write(json.dumps({"id": f"doc-{d}", "contents": text}) + "\n")
                d += 1
    return folder / "part-*.jsonl.gz"


def _outputs(folder):
    """What the docs promise equal for the same partitions: every output but the summary (times), the model's
    arrays by value (the archive holds the time it was written)."""
    got = {name: (folder / name).read_bytes() for name in ("assignment.tsv", "vocabulary.txt", "model.json")}
    with np.load(folder / "model.npz") as z:
        got.update({f"model.npz:{k}": (z[k].dtype.str, z[k].shape, z[k].tobytes()) for k in z.files})
    return got


@pytest.fixture(scope="module")
def reference(pattern, tmp_path_factory):
    """The command's own local cluster (two workers of one thread) over the same four partitions."""
    out = tmp_path_factory.mktemp("reference") / "o"
    proc = subprocess.run([sys.executable, "-m", "tessaline", "shard", str(pattern), *map(str, SHARD), "--workers", "2",
                           "--out", str(out), "-q"], env=clean_env(), capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return _outputs(out)


def _run(pattern, address, tmp_path, *, env=None, extra=(), name="o"):
    return Command(["shard", pattern, *SHARD, "--scheduler", address, *extra, "--out", tmp_path / name],
                   cwd=tmp_path, env=env)


def _note_lines(cmd):
    return [line for line in cmd.lines() if "does not have the settings" in line]


def _free_ports(n):
    import socket

    with contextlib.ExitStack() as stack:
        socks = [stack.enter_context(socket.socket()) for _ in range(n)]
        for sock in socks:
            sock.bind(("127.0.0.1", 0))
        return [sock.getsockname()[1] for sock in socks]


CONFIG_FILE = "distributed:\n  scheduler:\n    work-stealing: false\n"


@pytest.mark.parametrize("settings,wrong", [
    (NO_STEALING, []),
    ("config-file", []),
    ({}, ["work stealing is on"]),
    ({**NO_STEALING, "DASK_DISTRIBUTED__SCHEDULER__NO_WORKERS_TIMEOUT": "30s"}, ["tasks without workers fail after 30 s"]),
], ids=["as-needed", "config-file", "stealing", "short-wait"])
def test_separate_processes_give_the_outputs_of_local_workers_and_a_note_on_wrong_settings(
        settings, wrong, pattern, reference, tmp_path):
    if settings == "config-file":
        (tmp_path / "dask").mkdir()
        (tmp_path / "dask" / "tessaline.yaml").write_text(CONFIG_FILE)
        settings = {"DASK_CONFIG": tmp_path / "dask"}
    with ProcessCluster(tmp_path / "cluster", scheduler_env=settings) as cluster:
        # the ports of a firewall's rules: each worker's own and its nanny's
        ports = _free_ports(4)
        for worker, nanny in (ports[:2], ports[2:]):
            proc = cluster.add_worker(args=["--worker-port", worker, "--nanny-port", nanny])
            log = proc.log_path.read_text()
            assert re.search(rf"Start worker at: +tcp://127\.0\.0\.1:{worker}\n", log), log
            assert f"Start Nanny at: 'tcp://127.0.0.1:{nanny}'" in log, log
        cmd = _run(pattern, cluster.address, tmp_path)
        assert cmd.wait() == 0, cmd.stderr + cluster.logs()
    assert _outputs(tmp_path / "o") == reference
    notes = _note_lines(cmd)
    if not wrong:
        assert notes == [], cmd.stderr
        return
    assert len(notes) == 1 and notes[0].startswith(f"tessaline: note: the Dask scheduler at {cluster.address} "), notes
    for what in wrong:
        assert what in notes[0]
    assert ("DASK_DISTRIBUTED__SCHEDULER__WORK_STEALING=False" in notes[0]) == ("stealing" in wrong[0])
    assert ("DASK_DISTRIBUTED__SCHEDULER__NO_WORKERS_TIMEOUT='10 minutes'" in notes[0]) == ("fail after" in wrong[0])


def test_a_worker_killed_during_the_run_and_a_new_one_started_change_nothing(pattern, reference, tmp_path):
    """Both workers hold partitions they read; one is killed (its nanny too) as the clustering starts, and a
    new worker joins: Dask reads the lost partitions again, and the outputs are the same bytes."""
    with ProcessCluster(tmp_path / "cluster", scheduler_env=NO_STEALING) as cluster:
        victim = cluster.add_worker()
        cluster.add_worker()
        cmd = _run(pattern, cluster.address, tmp_path)

        def kill_and_replace():
            cluster.kill(victim)
            cluster.add_worker(wait=False)

        cmd.when("Dask: 4 partitions", kill_and_replace)
        assert cmd.wait() == 0, cmd.stderr + cluster.logs()
        assert cmd.fired("Dask: 4 partitions") and victim.poll() is not None
    assert _outputs(tmp_path / "o") == reference
    assert any("1 Dask worker left unexpectedly during the run" in line for line in cmd.lines()), cmd.stderr


def test_a_killed_scheduler_is_one_line_exit_1_and_no_output_and_a_new_cluster_runs_it(pattern, reference,
                                                                                        tmp_path):
    """The scheduler killed while the clustering runs; its workers stop by themselves (Dask's workers close
    when their scheduler's connection breaks); a scheduler and workers started again run the command."""
    with ProcessCluster(tmp_path / "cluster", scheduler_env=NO_STEALING) as cluster:
        workers = [cluster.add_worker(), cluster.add_worker()]
        work = tmp_path / "work"
        work.mkdir()
        cmd = _run(pattern, cluster.address, work)
        cmd.when("Dask: 4 partitions", lambda: cluster.kill(cluster.scheduler))
        status = cmd.wait()
        lost = cluster.address
        assert status == 1, cmd.stderr
        assert "Traceback" not in cmd.stderr, cmd.stderr
        assert cmd.lines()[-1] == (
            f"tessaline: error: lost the Dask scheduler at {lost} during clustering: it stopped, or its "
            "machine or the network failed; the output was not written. Start the scheduler and its workers again "
            "and rerun the command; with --checkpoint DIR a re-run resumes from the last finished stage (--resume)")
        # neither the output folder nor its staging folder or lock is left behind
        assert sorted(p.name for p in work.iterdir()) == ["command.stdout"]
        for worker in workers:
            worker.wait(timeout=60)
        cluster.start_scheduler()
        cluster.add_worker()
        cluster.add_worker()
        again = _run(pattern, cluster.address, work)
        assert again.wait() == 0, again.stderr + cluster.logs()
    assert _outputs(work / "o") == reference


def _certificate(folder):
    """A self-signed certificate for 127.0.0.1 and its key (its own authority), made with openssl."""
    if shutil.which("openssl") is None:
        pytest.skip("openssl is not installed")
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out",
                    str(cert), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    return cert, key


def test_a_tls_scheduler_takes_the_certificates_from_dasks_configuration(pattern, reference, tmp_path):
    cert, key = _certificate(tmp_path)
    tls = ["--tls-ca-file", cert, "--tls-cert", cert, "--tls-key", key]
    with ProcessCluster(tmp_path / "cluster", scheduler_env=NO_STEALING, scheduler_args=["--protocol", "tls", *tls],
                        worker_args=tls) as cluster:
        cluster.add_worker()
        assert cluster.address.startswith("tls://127.0.0.1:")
        # without them: one line saying what to set
        bare = _run(pattern, cluster.address, tmp_path, name="bare")
        assert bare.wait() == 1
        assert bare.lines() == [f"tessaline: error: cannot reach the Dask scheduler at {cluster.address}: a tls:// "
                                "scheduler needs the client's certificates in Dask's configuration: "
                                "DASK_DISTRIBUTED__COMM__TLS__CA_FILE, DASK_DISTRIBUTED__COMM__TLS__CLIENT__CERT and "
                                "DASK_DISTRIBUTED__COMM__TLS__CLIENT__KEY (distributed.comm.tls.ca-file, "
                                ".client.cert, .client.key)"], bare.stderr
        assert not (tmp_path / "bare").exists()
        env = {"DASK_DISTRIBUTED__COMM__TLS__CA_FILE": cert, "DASK_DISTRIBUTED__COMM__TLS__CLIENT__CERT": cert,
               "DASK_DISTRIBUTED__COMM__TLS__CLIENT__KEY": key}
        cmd = _run(pattern, cluster.address, tmp_path, env=env)
        assert cmd.wait() == 0, cmd.stderr + cluster.logs()
    assert _outputs(tmp_path / "o") == reference


def test_a_worker_process_with_another_tessaline_is_named_and_nothing_is_read(pattern, tmp_path):
    """A worker whose interpreter starts with another tessaline version (a sitecustomize on its PYTHONPATH)."""
    shadow = tmp_path / "shadow"
    shadow.mkdir()
    (shadow / "sitecustomize.py").write_text("import tessaline\ntessaline.__version__ = '0.0.9'\n")
    with ProcessCluster(tmp_path / "cluster", scheduler_env=NO_STEALING) as cluster:
        cluster.add_worker()
        other = cluster.add_worker(env={"PYTHONPATH": shadow})
        address = next(line.split("Start worker at:", 1)[1].split()[0]
                       for line in other.log_path.read_text().splitlines() if "Start worker at:" in line)
        cmd = _run(pattern, cluster.address, tmp_path)
        assert cmd.wait() == 1
    lines = cmd.lines()
    assert len(lines) == 1 and lines[0].startswith("tessaline: error: 1 of 2 Dask workers run another tessaline "), lines
    assert f"{address} has tessaline 0.0.9, native build " in lines[0]
    assert not (tmp_path / "o").exists()


@pytest.mark.parametrize("config,expected", [
    ({}, "work stealing is on (a task stolen from its partition's worker moves the partition's rows); the cluster "
         "gives up on a lost worker after 15 s."),
    ({"distributed.scheduler.work-stealing": False, "distributed.deploy.lost-worker-timeout": "10 minutes"}, None),
], ids=["defaults", "as-needed"])
def test_the_wait_of_a_cluster_that_runs_in_the_schedulers_process_is_checked(config, expected):
    """A cluster object that starts its workers in the scheduler's process (a LocalCluster, or the SLURM
    and Kubernetes clusters of their packages) gives up on a lost worker after its own wait."""
    import dask
    import distributed

    from tessaline.distributed.session import settings_advice

    with dask.config.set(config), distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=False,
                                                            dashboard_address=":0") as cluster, \
            distributed.Client(cluster) as client:
        advice = settings_advice(client)
    if expected is None:
        assert advice is None
    else:
        assert expected in advice and "DASK_DISTRIBUTED__DEPLOY__LOST_WORKER_TIMEOUT='10 minutes'" in advice, advice
