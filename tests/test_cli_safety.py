"""What a run of `tessaline shard` may touch and read: only what it wrote is removed (on failure, Ctrl-C or
SIGTERM), stale temporary files of dead runs are recognised, the output is never input, ids survive TSV readers,
checks come before reading, and every option either applies to the input or is refused."""

import csv
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
import scipy.sparse as sp
from helpers_cli import make_texts, run

from tessaline import readers
from tessaline.cli import shard as cli_shard
from tessaline.readers import read_collection

TEXT = ["--min-df", 1]


def test_a_failed_run_removes_only_the_folders_it_made_and_left_empty(corpus, tmp_path, capsys, monkeypatch):
    runs = tmp_path / "runs"

    def late_failure(*args, **kwargs):
        # meanwhile another run finishes into runs/b and a user writes runs/notes.txt
        (runs / "b").mkdir()
        (runs / "b" / "assignment.tsv").write_text("id\tshard\n")
        (runs / "notes.txt").write_text("mine")
        raise ValueError("a late input error")

    import tessaline
    monkeypatch.setattr(tessaline, "make_shards", late_failure)
    status, _, err = run(["shard", corpus["jsonl"], "-k", 2, "--out", runs / "a", *TEXT], capsys)
    assert status == 1 and "a late input error" in err
    assert sorted(os.listdir(runs)) == ["b", "notes.txt"]          # runs/ stays with what others put there
    assert os.listdir(runs / "b") == ["assignment.tsv"]


RUN_AND_WAIT = textwrap.dedent("""
    import signal, sys, time, pathlib, tessaline
    from tessaline import cli
    # Ctrl-C as at a terminal, also when the tests were started in the background (which ignores it)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    def slow(*args, **kwargs):
        pathlib.Path(sys.argv[1]).write_text("clustering")
        time.sleep(60)
    tessaline.make_shards = slow
    sys.exit(cli.main(sys.argv[2:]))
""")


@pytest.mark.parametrize("sig, status", [(signal.SIGTERM, 143), (signal.SIGINT, 130)])
def test_a_terminated_run_leaves_nothing(corpus, tmp_path, sig, status):
    marker = tmp_path / "started"
    out = tmp_path / "new" / "run"
    proc = subprocess.Popen([sys.executable, "-c", RUN_AND_WAIT, str(marker), "shard", str(corpus["jsonl"]),
                             "-k", "2", "--out", str(out), "--min-df", "1"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while not marker.exists() and time.monotonic() < deadline and proc.poll() is None:
        time.sleep(0.05)
    proc.send_signal(sig)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == status, err
    assert err.strip() in ("tessaline: terminated", "tessaline: interrupted")
    assert not (tmp_path / "new").exists()


def test_the_output_folder_is_never_input(corpus, tmp_path, capsys):
    docs = tmp_path / "docs"
    docs.mkdir()
    for name in os.listdir(corpus["text-dir"]):
        (docs / name).write_bytes((corpus["text-dir"] / name).read_bytes())
    out = docs / "shards"
    for force in ([], ["--force"]):
        status, _, err = run(["shard", docs, "-k", 2, "--out", out, *TEXT, *force], capsys)
        assert status == 0, err
        ids = [row[0] for row in csv.reader(open(out / "assignment.tsv", newline=""), delimiter="\t")][1:]
        assert len(ids) == len(make_texts()) and not any(i.startswith("shards/") for i in ids)
    status, _, err = run(["shard", out / "assignment.tsv", "-k", 2, "--out", out, "--format", "jsonl",
                          "--force"], capsys)
    assert status == 2 and "inside the output folder" in err


def test_text_folder_selection_and_what_is_skipped(tmp_path):
    folder = tmp_path / "f"
    (folder / "sub").mkdir(parents=True)
    (folder / "a.txt").write_text("alpha beta")
    (folder / "b.md").write_text("gamma delta")
    (folder / "sub" / "c.txt").write_text("alpha gamma")
    (folder / "image.png").write_bytes(b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR")
    (folder / "wide.txt").write_bytes("alpha beta".encode("utf-16"))
    os.symlink(folder / "missing.txt", folder / "dangling.txt")
    os.mkfifo(folder / "pipe.txt")

    c = read_collection(folder)
    assert c.ids == ["a.txt", "b.md", "sub/c.txt"]         # UTF-16 has NUL bytes: binary unless named
    assert c.details["skipped_files"] == {"broken_links": 1, "not_regular": 1, "binary": 2}
    assert read_collection(folder, include=["*.txt"], exclude=["sub/*"]).ids == ["a.txt"]
    c = read_collection(folder, include=["*.txt", "*.png"], skip_binary=False, decode_error="replace")
    assert c.ids == ["a.txt", "image.png", "sub/c.txt", "wide.txt"]
    assert read_collection(folder, include=["wide.txt"], encoding="utf-16").vocabulary == ["alpha", "beta"]


@pytest.mark.parametrize("doc_id", ['"quoted', 'in "the" middle', "tab\there", "line\nbreak", "cr\rhere",
                                    "u2028\u2028x", "nel\x85x", "vt\x0bx", "fs\x1cx", "plain", "NA", "007"])
def test_ids_survive_csv_and_pandas(tmp_path, capsys, doc_id):
    pd = pytest.importorskip("pandas")
    path = tmp_path / "docs.jsonl"
    texts = make_texts(6)
    ids = [doc_id] + [f"d{i}" for i in range(1, 6)]
    path.write_text("".join(json.dumps({"id": i, "contents": t}) + "\n" for i, (_, t) in zip(ids, texts)))
    status, _, err = run(["shard", path, "-k", 2, "--out", tmp_path / "o", *TEXT, "-q"], capsys)
    assert status == 0, err
    with open(tmp_path / "o" / "assignment.tsv", newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f, delimiter="\t"))
    assert [r[0] for r in rows[1:]] == ids and all(len(r) == 2 for r in rows)
    df = pd.read_csv(tmp_path / "o" / "assignment.tsv", sep="\t", dtype={"id": str}, keep_default_na=False)
    assert df["id"].tolist() == ids


def test_an_empty_id_is_refused(tmp_path, capsys):
    path = tmp_path / "docs.jsonl"
    path.write_text(json.dumps({"id": "", "contents": "alpha beta"}) + "\n")
    status, _, err = run(["shard", path, "-k", 1, "--out", tmp_path / "o", *TEXT], capsys)
    assert status == 1 and "line 1: the document id (field 'id') is empty" in err


def test_checks_before_reading(corpus, tmp_path, capsys, monkeypatch):
    def never(*args, **kwargs):
        raise AssertionError("the input was read")

    monkeypatch.setattr(cli_shard, "read_collection", never)
    for argv, message in [
        (["-k", 50, "--sample-size", 10], "--sample-size 10 is less than --shards 50"),
        (["-k", 2, "--seed", -1], "argument --seed: expected an integer >= 0 and <= 4294967295"),
        (["-k", 2, "--encoding", "bogus"], "--encoding applies to text-dir input"),
        (["-k", 2, "--token-pattern", "(a)(b)"], "has 2 groups"),
        (["-k", 2, "--b-smoothing", -1], "argument --b-smoothing"),
    ]:
        status, _, err = run(["shard", corpus["jsonl"], *argv, "--out", tmp_path / "o"], capsys)
        assert status == 2 and message in err, (argv, err)
    status, _, err = run(["shard", corpus["text-dir"], "-k", 2, "--encoding", "bogus", "--out", tmp_path / "o"],
                         capsys)
    assert status == 2 and "--encoding: unknown encoding 'bogus'" in err
    from tessaline import _lock

    def read_only(self):
        raise PermissionError(13, "Permission denied")

    monkeypatch.setattr(_lock.Lock, "acquire", read_only)
    status, _, err = run(["shard", corpus["jsonl"], "-k", 2, "--out", tmp_path / "ro" / "o"], capsys)
    assert status == 2 and "--out" in err and "cannot write into the folder: Permission denied" in err
    assert not (tmp_path / "ro").exists()


@pytest.mark.parametrize("fmt, option", [
    ("npz", ["--min-df", "2"]), ("npz", ["--stop-words", "none"]), ("npz", ["--id-field", "x"]),
    ("mtx", ["--no-lowercase"]), ("jsonl", ["--encoding", "latin-1"]), ("jsonl", ["--decode-error", "replace"]),
    ("jsonl", ["--include", "*.txt"]), ("text-dir", ["--id-field", "x"]), ("jsonl", ["--vocabulary", "{terms}"]),
    ("npz", ["--zero-based"]), ("jsonl", ["--n-features", "5"]),
])
def test_options_that_do_not_apply_are_refused(corpus, tmp_path, capsys, fmt, option):
    terms = tmp_path / "terms.txt"
    terms.write_text("alpha\n")
    option = [str(terms) if o == "{terms}" else o for o in option]
    status, _, err = run(["shard", corpus[fmt], "-k", 2, "--out", tmp_path / "o", *option], capsys)
    assert status == 2 and option[0] in err and "applies to" in err and f"not {fmt}" in err, err


def test_stop_words_from_a_file_add_to_the_english_list(tmp_path):
    path = tmp_path / "docs.jsonl"
    path.write_text("".join(json.dumps({"id": str(i), "contents": "the cat and the dog for 2022 year"}) + "\n"
                            for i in range(3)))
    stops = tmp_path / "stops.txt"
    stops.write_text("cat\n")
    from tessaline.cli.shard_job import _stop_words

    added = read_collection(path, stop_words=_stop_words(str(stops), False)).vocabulary
    assert added == ["2022", "dog", "year"]
    only = read_collection(path, stop_words=_stop_words(str(stops), True)).vocabulary
    assert only == ["2022", "and", "dog", "for", "the", "year"]
    letters = read_collection(path, token_pattern=r"(?u)\b[^\W\d_]{2,}\b").vocabulary
    assert letters == ["cat", "dog", "year"]


def test_svmlight_counting_from_zero_and_the_column_count(tmp_path, capsys):
    path = tmp_path / "m.svm"
    path.write_text("1 1:2 2:1\n0 2:3\n")       # zero-based, never uses column 0 nor the last (4)
    auto = read_collection(path)
    assert auto.X.shape == (2, 2)                # read as one-based: one column off
    zero = read_collection(path, zero_based=True, n_features=5)
    np.testing.assert_array_equal(zero.X.toarray(), [[0, 2, 1, 0, 0], [0, 0, 3, 0, 0]])
    assert zero.ids == ["0", "1"]
    status, _, err = run(["shard", path, "-k", 1, "--zero-based", "--n-features", 5, "--out", tmp_path / "o",
                          "-q"], capsys)
    assert status == 0, err
    assert json.loads((tmp_path / "o" / "summary.json").read_text())["input"]["n_terms"] == 5


def test_the_run_ends_with_what_it_wrote_where_and_why_the_count_differs(corpus, tmp_path, capsys):
    status, _, err = run(["shard", corpus["jsonl"], "-k", 7, "--out", tmp_path / "o", *TEXT], capsys)
    assert status == 0, err
    lines = err.strip().splitlines()
    assert lines[-1].startswith(f"tessaline: wrote assignment.tsv, summary.json, model.json, model.npz, "
                                f"vocabulary.txt to {tmp_path / 'o'} in ")
    summary = json.loads((tmp_path / "o" / "summary.json").read_text())
    if summary["n_shards"] != 7:
        assert any(line.startswith(f"tessaline: note: made {summary['n_shards']} shards, not the 7 asked for: "
                                   "clustering gave") for line in lines), lines
        assert summary["shortfall"].startswith(f"made {summary['n_shards']} shards")


def test_the_shortfall_names_each_stage():
    from tessaline.sharding.result import ShardResult

    r = ShardResult(labels=np.zeros(10, np.int32), sizes=np.array([6, 4]), n_shards=2, target_size=3.3,
                    max_size=5, top_terms=[], params={"n_documents": 10, "n_empty_documents": 0, "shard_counts": {
                        "asked": 3, "clustered": 3, "after_split": 4, "after_empty": 4, "after_merge": 2}})
    assert r.shortfall() == ("made 2 shards, not the 3 asked for: clustering gave 3, splitting the shards above "
                             "the cap of 5 documents made 4, merging shards below 0.9 x the target of 3.3 "
                             "documents left 2")
    r.params["shard_counts"]["after_merge"] = 3
    r.n_shards = 3
    assert r.shortfall() is None


def test_a_bug_is_not_reported_as_a_data_error(corpus, tmp_path, capsys, monkeypatch):
    def bug(*args, **kwargs):
        raise TypeError("unsupported operand")

    monkeypatch.setattr(readers, "read_npz", bug)
    monkeypatch.setattr(cli_shard, "read_collection", readers.read_collection)
    status, _, err = run(["shard", corpus["npz"], "-k", 2, "--out", tmp_path / "o"], capsys)
    assert status == 1 and "unexpected TypeError" in err and "--debug" in err


def test_memory_errors_are_not_taken_for_malformed_files(corpus, tmp_path, capsys, monkeypatch):
    def no_memory(*args, **kwargs):
        raise MemoryError()

    monkeypatch.setattr(sp, "load_npz", no_memory)
    with pytest.raises(MemoryError):
        read_collection(corpus["npz"])
    status, _, err = run(["shard", corpus["npz"], "-k", 2, "--out", tmp_path / "o"], capsys)
    assert status == 1 and "out of memory while reading the input" in err and "--sample-size" not in err


def test_the_demo_names_the_threads_it_ran_on():
    proc = subprocess.run([sys.executable, "-m", "tessaline", "demo", "--max-documents", "1500", "--quiet"],
                          capture_output=True, text=True, timeout=300, env=dict(os.environ, OMP_NUM_THREADS="2"))
    assert proc.returncode == 0, proc.stderr
    assert "threads: 2)" in proc.stdout


def test_the_plot_leaves_the_callers_backend_alone(tmp_path):
    matplotlib = pytest.importorskip("matplotlib")
    from tessaline import make_shards
    from tessaline._plot import plot_shards

    before = matplotlib.get_backend()
    r = make_shards(sp.csr_matrix(np.random.default_rng(0).integers(0, 3, (30, 8))), n_shards=3, random_state=0)
    with open(tmp_path / "p.png", "wb") as f:
        plot_shards(r, f)
    assert matplotlib.get_backend() == before
    assert (tmp_path / "p.png").read_bytes()[:4] == b"\x89PNG"
