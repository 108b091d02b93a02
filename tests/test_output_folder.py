"""What runs do to the folders they write: one run at a time holds a folder, leftovers are told
by the lock and not by a process id, outputs are replaced in one step under a manifest, inputs
are never outputs, and every file gets the mode the umask gives."""

import json
import os
import stat
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from helpers_cli import run

from tessaline import _lock, _output

HOLD = textwrap.dedent("""
    import sys
    from tessaline._lock import Lock, run_identity
    lock = Lock(sys.argv[1], run_identity())
    lock.acquire()
    print("held", flush=True)
    sys.stdin.read()
""")


@pytest.fixture
def holder():
    """Starts a process that holds the lock of a folder (as a live run does) until the test ends."""
    procs = []

    def hold(folder):
        proc = subprocess.Popen([sys.executable, "-c", HOLD, str(folder)], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
        assert proc.stdout.readline().strip() == "held"
        procs.append(proc)
        return proc

    yield hold
    for proc in procs:
        proc.stdin.close()
        proc.wait(timeout=30)


def _dead_pid():
    return int(subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True,
                              text=True).stdout)


def test_a_live_run_holds_its_folder_and_leftovers_are_told_by_the_lock(corpus, tmp_path, capsys, holder):
    out = tmp_path / "out"
    out.mkdir()
    # the live run's files, one of them named with a PID that is no process here (as seen from
    # another PID namespace): the lock, not the PID, says the run lives
    live = [out / f".assignment.tsv.{_dead_pid()}.x1y2.part", out / ".staging.0123456789abcdef.part"]
    live[0].write_text("being written")
    live[1].mkdir()
    proc = holder(out)
    for force in ([], ["--force"]):
        status, _, err = run(["shard", corpus["npz"], "-k", 2, "--out", out, "-q", *force], capsys)
        assert status == 2 and "another tessaline run is writing into it" in err, err
        assert f"pid {proc.pid}" in err
    assert all(p.exists() for p in live)
    proc.stdin.close()
    proc.wait(timeout=30)
    # the holder is gone: its files are a dead run's, also one that carries this very PID
    (out / f".summary.json.{os.getpid()}.abcd.part").write_text("half")
    status, _, err = run(["shard", corpus["npz"], "-k", 2, "--out", out, "-q"], capsys)
    assert status == 0, err
    assert sorted(os.listdir(out)) == ["assignment.tsv", "manifest.json", "model.json", "model.npz", "summary.json"]


KILL_AT_RENAME = textwrap.dedent("""
    import os, sys, types
    from tessaline import _output, cli
    real, calls = os.replace, []
    at = int(os.environ["KILL_AT"])
    def replace(a, b):
        calls.append(b)
        # the manifest that says "incomplete" and some outputs are in place: die as on SIGKILL
        if len(calls) == at:
            os._exit(9)
        real(a, b)
    # only the output folder's renames: a copy of os with its own replace
    proxy = types.ModuleType("os")
    proxy.__dict__.update(os.__dict__)
    proxy.replace = replace
    _output.os = proxy
    sys.exit(cli.main(sys.argv[1:]))
""")


def _killed(args, at):
    proc = subprocess.run([sys.executable, "-c", KILL_AT_RENAME, *map(str, args)], capture_output=True, text=True,
                          env={**os.environ, "KILL_AT": str(at)})
    assert proc.returncode == 9, proc.stderr


def test_a_run_killed_while_it_replaces_the_outputs_is_finished_by_the_next_reader(corpus, tmp_path, capsys):
    import tessaline

    out = tmp_path / "out"
    assert run(["shard", corpus["jsonl"], "-k", 3, "--out", out, "--min-df", 1, "-q"], capsys)[0] == 0
    # killed once the manifest says "incomplete" and two outputs are in place
    _killed(["shard", corpus["jsonl"], "-k", "2", "--out", out, "--min-df", "1", "--force", "-q"], 3)
    manifest = json.loads((out / "manifest.json").read_text())
    assert manifest["complete"] is False and manifest["journal"]
    # its staging folder holds the whole new set: the next reader puts it in place and uses it
    status, _, err = run(["assign", corpus["jsonl"], "--model", out, "--out", tmp_path / "a"], capsys)
    assert status == 0, err
    assert tessaline.load_shards(out).n_shards == 2
    assert json.loads((out / "manifest.json").read_text())["complete"] is True
    assert not [n for n in os.listdir(out) if n.startswith(".")]


def test_an_incomplete_set_without_a_journal_is_refused_until_run_again(corpus, tmp_path, capsys):
    import tessaline

    out = tmp_path / "out"
    assert run(["shard", corpus["jsonl"], "-k", 3, "--out", out, "--min-df", 1, "-q"], capsys)[0] == 0
    old = (out / "model.json").read_bytes()
    _killed(["shard", corpus["jsonl"], "-k", "2", "--out", out, "--min-df", "1", "--force", "-q"], 3)
    manifest = json.loads((out / "manifest.json").read_text())
    del manifest["journal"]   # as an earlier version left it
    (out / "manifest.json").write_text(json.dumps(manifest))
    status, _, err = run(["assign", corpus["jsonl"], "--model", out, "--out", tmp_path / "a"], capsys)
    assert status == 1 and "incomplete" in err
    with pytest.raises(ValueError, match="incomplete"):
        tessaline.load_shards(out)
    # a run again puts a whole set in place
    status, _, err = run(["shard", corpus["jsonl"], "-k", 2, "--out", out, "--min-df", 1, "--force", "-q"], capsys)
    assert status == 0, err
    assert (out / "model.json").read_bytes() != old
    assert tessaline.load_shards(out).n_shards == 2
    assert not [n for n in os.listdir(out) if n.startswith(".")]


@pytest.mark.parametrize("at", [3, 5, 7, 10, 13])
def test_an_update_killed_at_any_rename_is_finished_by_the_next_run(corpus, tmp_path, capsys, at):
    import tessaline

    model = tmp_path / "m"
    assert run(["shard", corpus["jsonl"], "-k", 3, "--out", model, "--min-df", 1, "--write-shards", "-q"],
               capsys)[0] == 0
    before = tessaline.load_shards(model).n_documents
    _killed(["assign", corpus["jsonl"], "--model", model, "--out", tmp_path / "u1", "--update", "--write-shards",
             "-q"], at)
    # the next run that writes into the model finishes the killed one's commit; the same input again is
    # then either assigned (the killed update never reached the model) or refused (it did)
    status, _, err = run(["assign", corpus["jsonl"], "--model", model, "--out", tmp_path / "u2", "--update",
                          "--write-shards", "-q"], capsys)
    assert status == 0 or (status == 1 and "this input was added to the model by update 1" in err), err
    grown = tessaline.load_shards(model)
    assert grown.n_documents == 2 * before and len(grown.updates) == 1   # whole, once
    assert not [p for p in os.listdir(model) if p.startswith(".") and p != ".tessaline.lock"]
    assert run(["status", "--model", model], capsys)[0] == 0
def test_a_model_file_changed_after_the_run_is_refused(corpus, tmp_path, capsys):
    import tessaline

    out = tmp_path / "out"
    assert run(["shard", corpus["jsonl"], "-k", 2, "--out", out, "--min-df", 1, "-q"], capsys)[0] == 0
    other = tmp_path / "other"
    assert run(["shard", corpus["jsonl"], "-k", 3, "--out", other, "--min-df", 1, "-q"], capsys)[0] == 0
    (out / "model.npz").write_bytes((other / "model.npz").read_bytes())   # a mixed set
    with pytest.raises(ValueError, match="model.npz is not the file the manifest lists"):
        tessaline.load_shards(out)


@pytest.mark.timeout(60)   # a regression blocks on the FIFO: fail, do not hang the suite
def test_a_fifo_in_place_of_a_listed_model_file_is_refused_without_blocking(corpus, tmp_path, capsys):
    import tessaline

    out = tmp_path / "out"
    assert run(["shard", corpus["jsonl"], "-k", 2, "--out", out, "--min-df", 1, "-q"], capsys)[0] == 0
    manifest = json.loads((out / "manifest.json").read_text())
    for entry in manifest["files"]:
        if entry["name"] == "model.npz":
            entry["size"] = 0       # as a FIFO's size: only the checksum could tell it
    (out / "manifest.json").write_text(json.dumps(manifest))
    (out / "model.npz").unlink()
    os.mkfifo(out / "model.npz")
    with pytest.raises(ValueError, match="model.npz: is a named pipe"):
        tessaline.load_shards(out)


def test_rank_never_writes_over_the_model_it_reads(corpus, tmp_path, capsys):
    out = tmp_path / "out"
    assert run(["shard", corpus["jsonl"], "-k", 2, "--out", out, "--min-df", 1, "-q"], capsys)[0] == 0
    queries = tmp_path / "q.txt"
    queries.write_text("cat dog\nrain snow\n")
    before = {n: (out / n).read_bytes() for n in os.listdir(out)}
    os.symlink(out / "model.npz", tmp_path / "link.npz")
    for target in (out / "model.npz", out / "ranked.tsv", tmp_path / "link.npz"):
        status, _, err = run(["rank", queries, "--model", out, "--out", target, "--force"], capsys)
        assert status == 2 and "model" in err, (target, err)
    status, _, err = run(["rank", queries, "--model", out, "--out", queries, "--force"], capsys)
    assert status == 2 and "query file" in err
    assert {n: (out / n).read_bytes() for n in os.listdir(out)} == before


def test_rank_and_assign_read_standard_input(corpus, tmp_path, capsys, monkeypatch):
    import io

    out = tmp_path / "out"
    assert run(["shard", corpus["jsonl"], "-k", 2, "--out", out, "--min-df", 1, "-q"], capsys)[0] == 0
    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(b"cat dog\nrain snow\n")))
    status, text, err = run(["rank", "-", "--model", out, "--top", 1], capsys)
    assert status == 0, err
    assert [line.split("\t")[0] for line in text.splitlines()] == ["query", "1", "2"]


def test_an_output_of_another_kind_in_the_folder_is_refused_before_any_work(corpus, tmp_path, capsys):
    out = tmp_path / "out"
    assert run(["shard", corpus["npz"], "-k", 2, "--out", out, "-q"], capsys)[0] == 0
    before = {n: (out / n).read_bytes() for n in os.listdir(out)}
    (out / "shards.png").mkdir()
    status, _, err = run(["shard", corpus["npz"], "-k", 3, "--out", out, "--force", "--plot", "-q"], capsys)
    assert status == 2 and "'shards.png' exists and is not a file" in err
    assert {n: (out / n).read_bytes() for n in os.listdir(out) if n != "shards.png"} == before


def test_scratch_of_a_killed_run_in_the_tmp_dir_is_removed_and_a_live_ones_kept(tmp_path, holder):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    dead = tmp / ".rows.deadbeef.part"
    dead.mkdir()
    (dead / "block-0.npz").write_bytes(b"rows")
    (dead / _lock.LOCK_NAME).write_text("{}")
    live = tmp / ".rows.cafebabe.part"
    live.mkdir()
    holder(live)
    older = tmp / ".rows.123.abc.part"      # an earlier version's, with no lock to tell: kept
    older.mkdir()
    out = _output.OutputFolder(tmp_path / "out")
    out.claim()
    scratch = out.scratch_folder(tmp)
    assert not dead.exists() and live.exists() and older.exists() and scratch.is_dir()
    assert _lock.held(scratch)
    out.abort()
    assert not scratch.exists() and not (tmp_path / "out").exists()


@pytest.mark.parametrize("mask", [0o022, 0o077])
def test_every_file_written_gets_the_mode_of_the_umask(corpus, tmp_path, capsys, mask):
    import tessaline

    old = os.umask(mask)
    try:
        out = tmp_path / "out"
        assert run(["shard", corpus["jsonl"], "-k", 2, "--out", out, "--min-df", 1, "-q", "--plot",
                    "--write-shards"], capsys)[0] == 0
        queries = tmp_path / "q.txt"
        queries.write_text("cat dog\n")
        assert run(["rank", queries, "--model", out, "--out", tmp_path / "ranked.tsv", "-q"], capsys)[0] == 0
        assert run(["demo", "--write-corpus", tmp_path / "c.jsonl", "--max-documents", 20, "-q"], capsys)[0] == 0
        import scipy.sparse as sp

        X = sp.csr_matrix(np.random.default_rng(0).integers(0, 3, (40, 12)))
        result = tessaline.make_shards(X, n_shards=2, random_state=0)
        result.save(tmp_path / "saved")
        files = [p for p in [*out.rglob("*"), tmp_path / "ranked.tsv", tmp_path / "c.jsonl",
                             *(tmp_path / "saved").iterdir()] if p.is_file()]
        assert len(files) > 8
        for p in files:
            assert stat.S_IMODE(p.stat().st_mode) == 0o666 & ~mask, p
        for p in [out / "shards", out, tmp_path / "saved"]:
            assert stat.S_IMODE(p.stat().st_mode) == 0o777 & ~mask, p
    finally:
        os.umask(old)


def test_write_file_never_replaces_without_being_asked(tmp_path):
    target = tmp_path / "f.txt"
    target.write_text("theirs")
    with pytest.raises(_output.OutputError, match="exists"):
        _output.write_file(target, lambda f: f.write("ours"))
    assert target.read_text() == "theirs"
    _output.write_file(target, lambda f: f.write("ours"), replace=True)
    assert target.read_text() == "ours"
    assert os.listdir(tmp_path) == ["f.txt"]


def test_workers_beyond_the_cores_are_refused(corpus, tmp_path, capsys):
    status, _, err = run(["shard", corpus["jsonl"], "-k", 2, "--out", tmp_path / "o", "--workers", 100000], capsys)
    assert status == 2 and "--workers 100000: more than the" in err
    assert not (tmp_path / "o").exists()


def test_assign_reports_documents_without_a_term_of_the_model(corpus, tmp_path, capsys):
    out = tmp_path / "out"
    assert run(["shard", corpus["jsonl"], "-k", 2, "--out", out, "--min-df", 1, "-q"], capsys)[0] == 0
    new = tmp_path / "new.jsonl"
    new.write_text("".join(json.dumps({"id": f"n{i}", "contents": text}) + "\n"
                           for i, text in enumerate(["zebra quokka", "cat dog", "xylophone"])))
    status, _, err = run(["assign", new, "--model", out, "--out", tmp_path / "a"], capsys)
    assert status == 0, err
    assert "2 of 3 documents hold none of the model's terms" in err
    assert json.loads((tmp_path / "a" / "summary.json").read_text())["without_model_terms"] == 2


def test_manifest_lists_every_output_with_its_size(corpus, tmp_path, capsys):
    out = tmp_path / "out"
    assert run(["shard", corpus["jsonl"], "-k", 2, "--out", out, "--min-df", 1, "-q", "--write-shards"],
               capsys)[0] == 0
    manifest = json.loads((out / "manifest.json").read_text())
    assert manifest["complete"] is True
    listed = {e["name"]: e for e in manifest["files"]}
    on_disk = {str(p.relative_to(out)) for p in out.rglob("*") if p.is_file()} - {"manifest.json"}
    assert set(listed) == on_disk
    for name, e in listed.items():
        assert (out / name).stat().st_size == e["size"]
    assert "sha256" in listed["model.npz"] and np.all(["sha256" not in e for n, e in listed.items()
                                                        if n.startswith("shards/")])


def test_a_cluster_whose_worker_dies_while_it_starts_is_said_as_such(corpus, tmp_path, capsys, monkeypatch):
    distributed = pytest.importorskip("distributed")

    def dies(*args, **kwargs):
        raise RuntimeError("Nanny failed to start.")

    monkeypatch.setattr(distributed, "LocalCluster", dies)
    status, _, err = run(["shard", corpus["jsonl"], "-k", 2, "--out", tmp_path / "o", "--workers", 1,
                          "--min-df", 1], capsys)
    assert status == 1 and "the local Dask cluster of 1 workers could not start" in err, err
    assert "fault of tessaline" not in err and not (tmp_path / "o").exists()


def test_a_journal_that_leads_out_of_the_folder_is_not_followed(corpus, tmp_path, capsys):
    import tessaline

    out, outside = tmp_path / "out", tmp_path / "outside"
    assert run(["shard", corpus["jsonl"], "-k", 2, "--out", out, "--min-df", 1, "-q"], capsys)[0] == 0
    outside.mkdir()
    (outside / "victim.txt").write_text("keep me")
    (out / "link").symlink_to(outside)
    staging = out / f".staging.{'a' * 32}.part"
    staging.mkdir()
    manifest = json.loads((out / "manifest.json").read_text())
    (staging / "manifest.json").write_text(json.dumps(manifest))
    for removed in (["link/victim.txt"], ["../outside/victim.txt"], ["link"]):
        manifest.update(complete=False, journal={"staging": staging.name, "aside": f".old.{'a' * 32}.part",
                                                 "files": [], "added_to": [], "replaced": [], "dropped": removed,
                                                 "removed": removed})
        (out / "manifest.json").write_text(json.dumps(manifest))
        with pytest.raises(ValueError, match="incomplete"):
            tessaline.load_shards(out)
        assert (outside / "victim.txt").read_text() == "keep me" and (out / "link").is_symlink()
