"""The kept sharding on the command line: shard writes the model (and, with --write-shards, the
shard files), assign puts documents into its shards, rank lists shards for queries; their
refusals."""

import gzip
import json

import numpy as np
import pytest
import scipy.sparse as sp

from helpers_cli import N_DOCS, make_texts, read_tsv, run
from tessaline import load_shards


@pytest.fixture(scope="module")
def sharded(corpus, tmp_path_factory):
    out = tmp_path_factory.mktemp("sharded") / "out"
    from tessaline import cli

    assert cli.main(["shard", str(corpus["jsonl"]), "--shards", "3", "--out", str(out), "--threads", "2",
                     "--quiet"]) == 0
    return out


def test_shard_writes_a_model_that_assign_applies(corpus, sharded, tmp_path, capsys):
    model = load_shards(sharded)
    assert model.vectorizer["token_pattern"] and "the" in model.vectorizer["stop_words"]
    assert model.reader["format"] == "jsonl"
    status, out, err = run(["assign", corpus["jsonl"], "--model", sharded, "--out", tmp_path / "a"], capsys)
    assert status == 0, err
    got = read_tsv(tmp_path / "a" / "assignment.tsv")
    texts = make_texts()
    assert [i for i, _ in got] == [i for i, _ in texts]
    expected, _ = model.assign([t for _, t in texts])
    assert [int(s) for _, s in got] == expected.tolist()
    assert got == read_tsv(sharded / "assignment.tsv")   # the sharding's own shards
    summary = json.loads((tmp_path / "a" / "summary.json").read_text())
    assert summary["n_documents"] == N_DOCS
    np.testing.assert_array_equal(np.array(summary["sizes"]) - summary["sizes_before"], summary["added"])
    assert sum(summary["added"]) == N_DOCS and "documents into" in out


@pytest.mark.parametrize("fmt", ["npz", "text-dir"])
def test_assign_reads_every_format(corpus, tmp_path, capsys, fmt):
    model_dir = tmp_path / "m"
    status, _, err = run(["shard", corpus[fmt], "--shards", "3", "--out", model_dir, "-q"], capsys)
    assert status == 0, err
    status, _, err = run(["assign", corpus[fmt], "--model", model_dir, "--out", tmp_path / "a", "-q",
                          "--respect-cap"], capsys)
    assert status == 0, err
    assert read_tsv(tmp_path / "a" / "assignment.tsv") == read_tsv(model_dir / "assignment.tsv")
    summary = json.loads((tmp_path / "a" / "summary.json").read_text())
    assert summary["respect_cap"] and sum(summary["added"]) == N_DOCS


def test_assign_streams_blocks(limits, corpus, sharded, tmp_path, capsys):

    limits(assign_docs=7)
    status, _, err = run(["assign", corpus["jsonl"], "--model", sharded, "--out", tmp_path / "a", "-q",
                          "--block-size", "5"], capsys)
    assert status == 0, err
    assert read_tsv(tmp_path / "a" / "assignment.tsv") == read_tsv(sharded / "assignment.tsv")


@pytest.mark.parametrize("argv, status, message", [
    (["--out", "{model}"], 2, "is the model's folder"),
    (["--min-df", "2"], 2, "--min-df learns new terms into the model: it goes with --update"),
    (["--id-field", "x"], 2, "--id-field applies to jsonl input, not npz"),
])
def test_assign_refusals(corpus, sharded, tmp_path, capsys, argv, status, message):
    argv = [a.replace("{model}", str(sharded)) for a in argv]
    base = ["assign", corpus["npz"] if "--id-field" in argv else corpus["jsonl"], "--model", sharded]
    if "--out" not in argv:
        base += ["--out", tmp_path / "a"]
    code, _, err = run(base + argv, capsys)
    assert code == status and message in err
    assert not (tmp_path / "a").exists()
    assert sorted(p.name for p in sharded.iterdir()) == ["assignment.tsv", "manifest.json", "model.json", "model.npz",
                                                         "summary.json", "vocabulary.txt"]


def test_assign_refuses_what_the_model_cannot_read(corpus, tmp_path, capsys):
    status, _, err = run(["shard", corpus["npz"], "--shards", "3", "--out", tmp_path / "m", "-q"], capsys)
    assert status == 0, err
    code, _, err = run(["assign", corpus["jsonl"], "--model", tmp_path / "m", "--out", tmp_path / "a"], capsys)
    assert code == 2 and "made from a matrix" in err
    code, _, err = run(["assign", corpus["jsonl"], "--model", tmp_path, "--out", tmp_path / "a"], capsys)
    assert code == 1 and "no model.json" in err
    (tmp_path / "m" / "model.npz").write_bytes(b"not a zip")
    code, _, err = run(["assign", corpus["npz"], "--model", tmp_path / "m", "--out", tmp_path / "a"], capsys)
    assert code == 1 and "model.npz is not the file the manifest lists" in err
    (tmp_path / "m" / "manifest.json").unlink()     # as a model written before manifests
    code, _, err = run(["assign", corpus["npz"], "--model", tmp_path / "m", "--out", tmp_path / "a"], capsys)
    assert code == 1 and "model.npz: not an .npz archive" in err


def test_rank(sharded, tmp_path, capsys):
    queries = tmp_path / "q.txt"
    queries.write_text("stock market prices\n\ncat dog\nunknownword\n", encoding="utf-8")
    status, out, err = run(["rank", queries, "--model", sharded, "--top", "2"], capsys)
    assert status == 0, err
    lines = out.splitlines()
    assert lines[0] == "query\trank\tshard\tscore" and len(lines) == 1 + 3 * 2
    rows = [line.split("\t") for line in lines[1:]]
    assert [r[0] for r in rows] == ["1", "1", "3", "3", "4", "4"] and [r[1] for r in rows] == ["1", "2"] * 3
    model = load_shards(sharded)
    shards, _ = model.rank(["stock market prices", "cat dog", "unknownword"], top=2)
    assert [int(r[2]) for r in rows] == shards.ravel().tolist()
    assert rows[4][3] == "0" and rows[0][2] != rows[2][2]   # different topics, different shards

    as_json = tmp_path / "q.jsonl"
    as_json.write_text(json.dumps({"id": "q\t1", "query": "cat dog"}) + "\n" + json.dumps({"id": 7, "query": "rain"}) + "\n")
    status, _, err = run(["rank", as_json, "--model", sharded, "--top", "9", "--out", tmp_path / "r.tsv"], capsys)
    assert status == 0, err
    lines = (tmp_path / "r.tsv").read_text().splitlines()
    assert len(lines) == 1 + 2 * 3 and lines[1].startswith('"q\t1"\t1\t') and lines[4].startswith("7\t1\t")
    code, _, err = run(["rank", as_json, "--model", sharded, "--out", tmp_path / "r.tsv"], capsys)
    assert code == 2 and "exists" in err
    as_json.write_text('{"query": "no id"}\n')
    code, _, err = run(["rank", as_json, "--model", sharded], capsys)
    assert code == 1 and "line 1" in err


@pytest.mark.parametrize("fmt, kind", [("jsonl", "jsonl"), ("jsonl", "jsonl.gz"), ("text-dir", "jsonl"),
                                       ("npz", "npz")])
def test_write_shards(corpus, tmp_path, capsys, fmt, kind):
    out = tmp_path / "out"
    status, _, err = run(["shard", corpus[fmt], "--shards", "4", "--out", out, "-q", "--write-shards", kind], capsys)
    assert status == 0, err
    labels = [int(s) for _, s in read_tsv(out / "assignment.tsv")]
    files = sorted(p.name for p in (out / "shards").iterdir())
    assert files == [f"shard-{s:05d}.{kind}" for s in range(4)]
    for s in range(4):
        path = out / "shards" / files[s]
        mine = [d for d, label in enumerate(labels) if label == s]
        if kind == "npz":
            X = sp.load_npz(corpus["npz"])
            part = sp.load_npz(path)
            np.testing.assert_array_equal(np.load(path)["rows"], mine)
            assert (part != X[mine]).nnz == 0
            continue
        raw = gzip.decompress(path.read_bytes()) if kind.endswith(".gz") else path.read_bytes()
        records = [json.loads(line) for line in raw.decode().splitlines()]
        texts = make_texts()
        if fmt == "jsonl":   # the records as they were
            original = corpus["jsonl"].read_bytes().splitlines()
            assert raw.splitlines() == [original[d] for d in mine]
        else:
            assert records == [{"id": f"{texts[d][0]}.txt", "contents": texts[d][1]} for d in mine]
    # a second run replaces its own shard folder; a folder of other files is refused
    status, _, err = run(["shard", corpus[fmt], "--shards", "2", "--out", out, "-q", "--force",
                          "--write-shards", kind], capsys)
    assert status == 0, err
    assert len(list((out / "shards").iterdir())) == 2
    (out / "shards" / "notes.txt").write_text("mine")
    code, _, err = run(["shard", corpus[fmt], "--shards", "2", "--out", out, "-q", "--force",
                        "--write-shards", kind], capsys)
    assert code == 2 and "not shard files" in err
    assert (out / "shards" / "notes.txt").read_text() == "mine"


def test_write_shards_format_must_fit_the_input(corpus, tmp_path, capsys):
    code, _, err = run(["shard", corpus["jsonl"], "--shards", "2", "--out", tmp_path / "o", "--write-shards",
                        "npz"], capsys)
    assert code == 2 and "is for matrix input" in err


def test_demo_writes_the_embedded_corpus(tmp_path, capsys):
    path = tmp_path / "wn.jsonl.gz"
    status, _, err = run(["demo", "--write-corpus", path, "--max-documents", "30"], capsys)
    assert status == 0, err
    records = [json.loads(line) for line in gzip.decompress(path.read_bytes()).splitlines()]
    assert len(records) == 30 and set(records[0]) == {"id", "contents", "category"}
    code, _, err = run(["demo", "--write-corpus", path], capsys)
    assert code == 2 and "exists" in err
