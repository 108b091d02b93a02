"""Counts kept as row blocks on disk: the reader writes them, make_shards reads them back a block
at a time, and the shards are those of the same counts in memory, bit for bit; the command keeps
them in a temporary folder that goes when the run ends, however it ends."""

import json

import numpy as np
import pytest

from helpers_cli import run
from helpers_topics import topical_counts
from tessaline import make_shards
from tessaline.readers import read_collection


@pytest.fixture(scope="module")
def texts(tmp_path_factory):
    """A skewed collection as JSON lines (one big topic, so that shards get split)."""
    X, _ = topical_counts([400] + [30] * 10, n_terms=300, seed=1)
    path = tmp_path_factory.mktemp("rows") / "c.jsonl"
    with open(path, "w") as f:
        for i in range(X.shape[0]):
            row = X[i]
            words = " ".join(f"w{t:03d}" for t, c in zip(row.indices, row.data) for _ in range(int(c)))
            f.write(json.dumps({"id": f"d{i}", "contents": words}) + "\n")
    return path


@pytest.fixture
def small_blocks(limits):
    limits(row_block_entries=2000)
    limits(split_gather_entries=3000)


@pytest.mark.parametrize("kw", [dict(n_shards=20), dict(n_shards=20, sample_size=200),
                                dict(target_size=25, init="k-means++")])
def test_shards_of_blocks_on_disk_are_those_in_memory(texts, tmp_path, small_blocks, kw):
    mem = read_collection(texts)
    disk = read_collection(texts, rows_to=tmp_path / "rows", block_size=50)
    assert len(disk.X) > 3 and disk.X.shape == mem.X.shape and disk.X.nnz == mem.X.nnz
    a = make_shards(mem.X, random_state=0, feature_names=mem.vocabulary, **kw)
    b = make_shards(disk.X, random_state=0, feature_names=disk.vocabulary, **kw)
    np.testing.assert_array_equal(a.labels, b.labels)
    assert a.top_terms == b.top_terms and a.params["shard_counts"] == b.params["shard_counts"]
    # the splits of a gathered group and the floors run side by side on the threads: one thread, the same
    c = make_shards(disk.X, random_state=0, feature_names=disk.vocabulary, n_threads=1, **kw)
    np.testing.assert_array_equal(c.labels, b.labels)
    assert c.stats.similarity_floor.tobytes() == b.stats.similarity_floor.tobytes()


def test_command_with_tmp_dir_writes_the_same_and_leaves_nothing(texts, tmp_path, capsys, small_blocks):
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    run(["shard", texts, "--shards", 12, "--out", tmp_path / "mem", "--quiet"], capsys)
    run(["shard", texts, "--shards", 12, "--out", tmp_path / "disk", "--tmp-dir", scratch, "--quiet"],
        capsys)
    assert (tmp_path / "mem" / "assignment.tsv").read_text() == \
        (tmp_path / "disk" / "assignment.tsv").read_text()
    assert list(scratch.iterdir()) == []
    assert sorted(p.name for p in (tmp_path / "disk").iterdir()) == [
        "assignment.tsv", "manifest.json", "model.json", "model.npz", "summary.json", "vocabulary.txt"]
    from tessaline import load_shards

    mem, disk = load_shards(tmp_path / "mem"), load_shards(tmp_path / "disk")
    assert (mem.term_counts != disk.term_counts).nnz == 0   # sums of counts: exact either way
    np.testing.assert_allclose(mem.centroids.toarray(), disk.centroids.toarray(), rtol=1e-13, atol=1e-17)


def test_a_failed_run_removes_its_row_blocks(limits, texts, tmp_path, capsys, monkeypatch):
    # above the size from which text goes to disk by itself, then a failure while clustering
    limits(rows_on_disk_bytes=10)
    seen = []

    def fail(X, **kwargs):
        seen.append(sorted(p.name for p in X.folder.iterdir()))
        raise MemoryError

    monkeypatch.setattr("tessaline.make_shards", fail)
    out = tmp_path / "out"
    code = run(["shard", texts, "--shards", 12, "--out", out, "--quiet"], capsys)[0]
    assert code != 0 and seen and seen[0]   # the blocks were there while clustering
    assert not out.exists()


@pytest.mark.parametrize("argv, message", [
    (["--tmp-dir", "nowhere"], "--tmp-dir nowhere: no such folder"),
    (["--tmp-dir", ".", "--workers", "2"], "--tmp-dir is not used with --scheduler or --workers"),
])
def test_tmp_dir_refusals(texts, tmp_path, capsys, argv, message):
    code, _, err = run(["shard", texts, "--shards", 3, "--out", tmp_path / "o", *argv], capsys)
    assert code == 2 and message in err


def test_each_stage_says_its_passes_over_the_blocks_and_the_sums_make_one(texts, tmp_path, small_blocks):
    disk = read_collection(texts, rows_to=tmp_path / "rows", block_size=50)
    result = make_shards(disk.X, n_shards=20, random_state=0)
    passes = result.block_passes
    assert passes["sums"] == 1.0 and passes["cluster"] >= 1.0
    assert set(passes) >= {"cluster", "split", "sums", "merge"}
    assert make_shards(read_collection(texts).X, n_shards=20, random_state=0).block_passes == {}
