"""The tessaline command: every input format writes the outputs, every error is one line with no
partial output, --help of each command, and the demo on a subset of the embedded corpus."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse as sp
from helpers_cli import N_DOCS, make_texts, run

from tessaline.cli import shard as cli_shard
from tessaline.readers.querylog import query_term_weights


def read_tsv(path):
    lines = path.read_text(encoding="utf-8").splitlines()
    assert lines[0] == "id\tshard"
    return [tuple(line.split("\t")) for line in lines[1:]]


def expected_ids(fmt):
    if fmt == "jsonl":
        return [i for i, _ in make_texts()]
    if fmt == "text-dir":
        return [f"{i}.txt" for i, _ in make_texts()]
    return [str(n) for n in range(N_DOCS)]   # every matrix format: row numbers from 0


@pytest.mark.parametrize("fmt", ["jsonl", "text-dir", "npz", "npz-dir", "mtx", "svmlight"])
def test_each_format_writes_the_outputs(corpus, tmp_path, capsys, fmt):
    pytest.importorskip("matplotlib")
    out = tmp_path / "out" / "run"
    vect = ["--min-df", 1, "--max-df", 1.0] if fmt in ("jsonl", "text-dir") else []
    status, stdout, err = run(["shard", corpus[fmt], "--shards", 3, *vect, "--out", out, "--plot",
                               "--quiet"], capsys)
    assert status == 0, err
    model = ["model.json", "model.npz"] + (["vocabulary.txt"] if fmt in ("jsonl", "text-dir") else [])
    assert sorted(os.listdir(out)) == sorted(["assignment.tsv", "manifest.json", "shards.png", "summary.json", *model])
    rows = read_tsv(out / "assignment.tsv")
    assert [i for i, _ in rows] == expected_ids(fmt)      # every document once, in input order
    shards = np.array([int(s) for _, s in rows])
    summary = json.loads((out / "summary.json").read_text())
    assert summary["sizes"] == np.bincount(shards).tolist()
    assert sum(summary["sizes"]) == N_DOCS and summary["n_shards"] == len(summary["sizes"])
    assert summary["input"]["format"] == fmt and summary["input"]["n_documents"] == N_DOCS
    assert set(summary["versions"]) >= {"tessaline", "numpy", "scipy", "scikit-learn"}
    assert summary["params"]["n_shards"] == 3 and "total" in summary["timings"]
    assert len(summary["top_terms"]) == summary["n_shards"]
    assert (out / "shards.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert "shard" in stdout and "documents" in stdout
    if fmt in ("jsonl", "text-dir"):
        # the three topics come out as three shards, named by their words
        assert len(set(shards[0::3])) == len(set(shards[1::3])) == len(set(shards[2::3])) == 1
        assert isinstance(summary["top_terms"][0][0][0], str)
    assert err == ""


def test_streamed_in_blocks_gives_the_same_shards(corpus, tmp_path, capsys):
    outputs = []
    for block in (7, 10_000):
        out = tmp_path / f"b{block}"
        status, _, err = run(["shard", corpus["jsonl"], "--target-size", 15, "--min-df", 1,
                              "--block-size", block, "--out", out, "-q"], capsys)
        assert status == 0, err
        outputs.append((out / "assignment.tsv").read_text())
    assert outputs[0] == outputs[1]


def test_query_log_and_target_size(corpus, tmp_path, capsys):
    log = tmp_path / "queries.txt"
    log.write_text("stock prices\n\nbank profit\nstorm forecast\nnothing known here\n",
                   encoding="utf-8")
    out = tmp_path / "q"
    status, _, err = run(["shard", corpus["jsonl"], "--target-size", 20, "--metric", "qkld",
                          "--query-log", log, "--b-smoothing", 0.1, "--min-df", 1, "--out", out,
                          "-q"], capsys)
    assert status == 0, err
    summary = json.loads((out / "summary.json").read_text())
    assert summary["query_log"]["n_queries"] == 4 and summary["query_log"]["n_terms_used"] == 6
    assert summary["params"]["metric"] == "qkld"
    assert len(read_tsv(out / "assignment.tsv")) == N_DOCS


def test_query_weights_are_scaled_by_the_most_used_term(tmp_path):
    log = tmp_path / "q.txt"
    log.write_text("Stock stock prices\nstock and the bank\n", encoding="utf-8")
    weights, n_queries, n_used = query_term_weights(log, ["bank", "dog", "prices", "stock"])
    np.testing.assert_allclose(weights, [1 / 3, 0, 1 / 3, 1])
    assert (n_queries, n_used) == (2, 3)


def test_plot_without_matplotlib_names_the_extra(corpus, tmp_path, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)    # import matplotlib now fails
    status, _, err = run(["shard", corpus["npz"], "-k", 2, "--out", tmp_path / "o", "--plot"],
                         capsys)
    assert status == 2
    assert err == "tessaline: error: --plot needs matplotlib: pip install 'tessaline[plot]'\n"
    assert not (tmp_path / "o").exists()


def test_force_replaces_earlier_outputs(corpus, tmp_path, capsys):
    pytest.importorskip("matplotlib")
    out = tmp_path / "out"
    assert run(["shard", corpus["npz"], "-k", 2, "--out", out, "--plot", "-q"], capsys)[0] == 0
    (out / "notes.txt").write_text("mine")
    status, _, err = run(["shard", corpus["npz"], "-k", 3, "--out", out, "--force", "-q"], capsys)
    assert status == 0, err
    # the earlier plot would describe other shards: gone; files that are not ours stay
    assert sorted(os.listdir(out)) == ["assignment.tsv", "manifest.json", "model.json", "model.npz", "notes.txt",
                                       "summary.json"]
    assert json.loads((out / "summary.json").read_text())["params"]["n_shards"] == 3


def _bad_inputs(root):
    (root / "empty.jsonl").write_text("")
    (root / "broken.jsonl").write_text('{"id": "a", "contents": "stock"}\n{"id": "b", \n')
    (root / "notext.jsonl").write_text('{"id": "a", "body": "stock"}\n')
    (root / "data.csv").write_text("a,b\n")
    (root / "q.txt").write_text("unrelated words\n")
    (root / "emptydir").mkdir()
    sp.save_npz(root / "empty.npz", sp.csr_matrix((0, 3)))
    sp.save_npz(root / "tworows.npz", sp.csr_matrix(np.eye(2)))
    return root


ERRORS = [
    # (arguments after "shard", exit status, what the message says)
    (["missing.jsonl", "-k", 2], 2, "missing.jsonl: no such file or folder"),
    (["data.csv", "-k", 2], 2, "cannot tell the format"),
    (["{corpus}", "-k", 0], 2, "argument --shards/-k: expected an integer >= 1, got '0'"),
    (["{corpus}", "-k", 2, "--target-size", 5], 2, "not allowed with argument"),
    (["{corpus}"], 2, "one of the arguments --shards/-k --target-size is required"),
    (["{corpus}", "-k", 2, "--format", "csv"], 2, "invalid choice: 'csv'"),
    (["{corpus}", "-k", 2, "--min-df", "often"], 2, "argument --min-df"),
    (["{corpus}", "-k", 2, "--metric", "qkld"], 2, "--metric qkld needs --query-log"),
    (["{corpus}", "-k", 2, "--query-log", "q.txt"], 2, "--query-log is used by --metric qkld"),
    (["tworows.npz", "-k", 2, "--metric", "qkld", "--query-log", "q.txt"], 2,
     "--query-log needs term names"),
    (["{corpus}", "-k", 2, "--metric", "qkld", "--query-log", "q.txt"], 1,
     "none of the 1 queries uses a term"),
    (["{corpus}", "-k", 2, "--max-size-ratio", 1.0], 2, "argument --max-size-ratio: expected a number >= 1.1"),
    (["empty.jsonl", "-k", 2], 1, "empty collection"),
    (["emptydir", "-k", 2], 1, "empty collection"),
    (["empty.npz", "-k", 2], 1, "empty collection"),
    (["broken.jsonl", "-k", 2], 1, "broken.jsonl: line 2: not JSON"),
    (["notext.jsonl", "-k", 2], 1, "notext.jsonl: line 1: no field 'contents'"),
    (["{corpus}", "-k", 2, "--min-df", 0.9, "--max-df", 1.0], 1,
     "no terms left after the document-frequency"),
    (["{corpus}", "-k", 2, "--min-df", 40], 1, "max_df=0.5 (30 of 60 documents) is below min_df=40"),
    (["{corpus}", "-k", 2, "--sample-size", 1], 2, "--sample-size 1 is less than --shards 2"),
]


@pytest.mark.parametrize("argv, status, message", ERRORS)
def test_errors_are_one_line_and_leave_nothing(corpus, tmp_path, capsys, monkeypatch, argv,
                                                 status, message):
    monkeypatch.chdir(_bad_inputs(tmp_path))
    argv = [str(corpus["jsonl"]) if a == "{corpus}" else a for a in argv]
    text = argv[0].endswith(".jsonl") or argv[0] == "emptydir"
    extra = [] if "--min-df" in argv or not text else ["--min-df", 1]
    got, out, err = run(["shard", *argv, "--out", "result/run", *extra], capsys)
    assert got == status, err
    lines = err.splitlines()
    assert len(lines) == 1 and lines[0].startswith("tessaline: error: "), err
    assert message in lines[0]
    assert "Traceback" not in err and out == ""
    assert not (tmp_path / "result").exists()


def test_an_existing_folder_is_not_touched_without_force(corpus, tmp_path, capsys):
    out = tmp_path / "out"
    out.mkdir()
    (out / "keep.txt").write_text("mine")
    status, _, err = run(["shard", corpus["npz"], "-k", 2, "--out", out], capsys)
    assert status == 2 and err.count("\n") == 1
    assert "exists and is not empty (use --force" in err
    assert os.listdir(out) == ["keep.txt"]
    (tmp_path / "file").write_text("x")
    status, _, err = run(["shard", corpus["npz"], "-k", 2, "--out", tmp_path / "file"], capsys)
    assert status == 2 and "exists and is not a folder" in err


@pytest.mark.parametrize("existing", [False, True])
def test_failure_while_writing_leaves_no_partial_output(corpus, tmp_path, capsys, monkeypatch,
                                                         existing):
    out = tmp_path / "out"
    if existing:
        out.mkdir()

    def fail(*args, **kwargs):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(cli_shard, "write_assignment", lambda f, ids, labels: f.write("id\tshard\n"))
    monkeypatch.setattr(json, "dump", fail)   # the summary, written last
    status, _, err = run(["shard", corpus["npz"], "-k", 2, "--out", out, "-q"], capsys)
    assert status == 1 and err == "tessaline: error: No space left on device\n"
    if existing:
        assert os.listdir(out) == []     # the folder was there before: emptied of our files
    else:
        assert not out.exists()          # the run made it: removed


def test_debug_shows_the_traceback(tmp_path, capsys):
    status, _, err = run(["shard", tmp_path / "nothing.jsonl", "-k", 2, "--out", tmp_path / "o",
                          "--debug"], capsys)
    assert status == 2
    assert "Traceback" in err and err.splitlines()[-1].startswith("tessaline: error: ")


@pytest.mark.parametrize("argv, expected", [
    ([], ["shard", "demo"]),
    (["shard"], ["--shards", "--target-size", "--sample-size", "--query-log", "--format",
                 "jsonl", "npz-dir", "assignment.tsv", "summary.json", "--plot", "--force",
                 "exit status"]),
    (["demo"], ["NMI", "KMeans", "--max-documents"]),
])
def test_help(argv, expected):
    proc = subprocess.run([sys.executable, "-m", "tessaline", *argv, "--help"],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0 and proc.stderr == ""
    for word in expected:
        assert word in proc.stdout


def test_no_command_is_a_usage_error(capsys):
    status, _, err = run([], capsys)
    assert status == 2 and err.startswith("tessaline: error: ") and err.count("\n") == 1


def test_demo_on_a_subset(capsys):
    status, out, err = run(["demo", "--max-documents", 2000, "--quiet", "--top-terms", 3], capsys)
    assert status == 0, err
    assert "tessaline make_shards (KLD)" in out and "scikit-learn KMeans" in out
    lines = out.splitlines()
    nmi = [line.split()[-2] for line in lines if line.startswith(("tessaline", "scikit-learn"))]
    assert len(nmi) == 2 and all(0.0 < float(v) <= 1.0 for v in nmi)
    assert "noun." in out            # each shard's most common category


def test_init_option_reaches_the_sharding(tmp_path):
    from helpers_topics import topical_counts

    X, _ = topical_counts([30, 20, 10], seed=4)
    path = tmp_path / "X.npz"
    sp.save_npz(path, sp.csr_matrix(X))
    seen = {}
    for init in ("random", "bisect"):
        out = tmp_path / init
        subprocess.run([sys.executable, "-m", "tessaline", "shard", str(path), "--shards", "3", "--out", str(out),
                        "--init", init, "--quiet"], check=True)
        seen[init] = json.loads((out / "summary.json").read_text())["params"]["init"]
    assert seen == {"random": "random", "bisect": "bisect"}
    bad = subprocess.run([sys.executable, "-m", "tessaline", "shard", str(path), "--shards", "3", "--out",
                          str(tmp_path / "x"), "--init", "bisec"], capture_output=True, text=True)
    assert bad.returncode == 2 and "--init" in bad.stderr and "bisect" in bad.stderr
