"""Rebalancing a grown sharding: full shards halved and tiny ones merged, only their documents
moved, the model then the one of the new assignment; the command replays the folder's log."""

import json

import numpy as np
import pytest
import scipy.sparse as sp
from helpers_topics import topical_counts
from helpers_topics import write_jsonl as _jsonl

from tessaline import cli, load_shards, make_shards
from tessaline.engine.collection import prepare
from tessaline.engine.sums import shard_matrices
from tessaline.model.history import members
from tessaline.sharding.rebalance import rebalance, to_change


@pytest.fixture(scope="module")
def grown():
    X, _ = topical_counts([200, 150, 100, 50], n_terms=120, seed=3)
    X = X[np.random.default_rng(0).permutation(X.shape[0])]
    res = make_shards(X[:150], n_shards=5, random_state=0)
    return X, res


def _check_model_of(model, X, labels):
    coll = prepare(X)
    docs = coll.whole()
    k = model.n_shards
    tf, counts = shard_matrices([docs], [0, X.shape[0]], labels, k, coll.totals, True)
    with_terms = np.bincount(labels[np.diff(docs.indptr) > 0], minlength=k)
    np.testing.assert_array_equal(model.sizes, np.bincount(labels, minlength=k))
    np.testing.assert_array_equal(model.with_terms, with_terms)
    assert (model.term_counts != counts).nnz == 0
    centroids = sp.diags(1.0 / np.maximum(with_terms, 1)) @ tf
    np.testing.assert_allclose(model.centroids.toarray(), centroids.toarray(), rtol=1e-12, atol=1e-15)


@pytest.mark.parametrize("merge_below", [0.25, 0.99])
def test_full_shards_are_halved_and_small_ones_merged_moving_only_theirs(grown, merge_below):
    X, res = grown
    model = res.model()
    added, _ = model.update(X[150:])   # without the cap: shards overfill
    labels = np.concatenate([res.labels, added])
    if merge_below > 0.5:   # shrink some shards below the target
        keep = np.isin(labels, [0, 1]) | (np.arange(labels.size) % 7 == 0)
        X, labels = X[keep], labels[keep]
        model = make_shards(X, n_shards=8, random_state=1).model()
        labels = make_shards(X, n_shards=8, random_state=1).labels.astype(np.int64)
    split, merge = to_change(model, merge_below)
    assert split.size or merge.size
    before_sizes = model.sizes.copy()
    done = rebalance(model, X, labels, merge_below=merge_below, random_state=0)
    assert (model.sizes <= model.max_size).all()
    assert set(np.unique(done.moved_from)) <= set(split) | set(merge)
    assert done.moved.size <= before_sizes[np.concatenate([split, merge])].sum()
    assert sorted(np.unique(done.labels)) == list(range(model.n_shards))   # numbered 0 .. n - 1
    _check_model_of(model, X, done.labels)
    if merge_below > 0.5:
        assert done.merged
    else:   # the halves are held to floors of their own documents from now on
        assert (model.added_since[np.unique(done.moved_to)] == 0).all()
        assert np.isfinite(model.similarity_floor).all()
    assert model.updates[-1]["kind"] == "rebalance" and model.updates[-1]["documents_moved"] == done.moved.size


def test_documents_of_the_shards_to_change_must_all_be_given(grown):
    X, res = grown
    model = res.model()
    added, _ = model.update(X[150:])
    labels = np.concatenate([res.labels, added])
    with pytest.raises(ValueError, match="give every document of the shards to change"):
        rebalance(model, X[:-5], labels[:-5])


def test_the_command_halves_full_shards_and_keeps_the_log(grown, tmp_path, capsys):
    X, _ = grown
    _jsonl(tmp_path / "a.jsonl", X[:150])
    _jsonl(tmp_path / "b.jsonl", X[150:], first=150)
    _jsonl(tmp_path / "all.jsonl", X)
    cut = tmp_path / "cut"
    run = lambda *a: cli.main([str(x) for x in a])   # noqa: E731
    assert run("shard", tmp_path / "a.jsonl", "--shards", 5, "-o", cut, "-q", "--min-df", 1) == 0
    assert run("assign", tmp_path / "b.jsonl", "-m", cut, "-o", tmp_path / "u", "--update", "-q") == 0
    model = load_shards(cut)
    split, _ = to_change(model)
    assert split.size
    assert run("rebalance", "-m", cut, "-i", tmp_path / "all.jsonl", "-o", tmp_path / "r", "-q") == 0
    model = load_shards(cut)
    assert (model.sizes <= model.max_size).all()
    moves = (tmp_path / "r" / "moves.tsv").read_text().splitlines()
    summary = json.loads((tmp_path / "r" / "summary.json").read_text())
    assert moves[0] == "id\tfrom\tto" and len(moves) - 1 == summary["documents_moved"] > 0
    assert (cut / "moves.0002.tsv").read_text() == (tmp_path / "r" / "moves.tsv").read_text()
    # the folder's log replayed gives the model's sizes
    ids, labels = members(cut, range(model.n_shards))
    assert len(ids) == X.shape[0]
    np.testing.assert_array_equal(np.bincount(labels, minlength=model.n_shards), model.sizes)
    # once within the caps, nothing moves
    assert run("rebalance", "-m", cut, "-i", tmp_path / "all.jsonl", "-o", tmp_path / "r2", "-q") == 0
    assert json.loads((tmp_path / "r2" / "summary.json").read_text())["documents_moved"] == 0
    assert load_shards(cut).updates[-1]["kind"] == "rebalance" and len(load_shards(cut).updates) == 2


def test_the_command_needs_every_document_of_the_shards_to_change(grown, tmp_path, capsys):
    X, _ = grown
    _jsonl(tmp_path / "a.jsonl", X[:150])
    _jsonl(tmp_path / "b.jsonl", X[150:], first=150)
    cut = tmp_path / "cut"
    assert cli.main(["shard", str(tmp_path / "a.jsonl"), "--shards", "5", "-o", str(cut), "-q", "--min-df", "1"]) == 0
    assert cli.main(["assign", str(tmp_path / "b.jsonl"), "-m", str(cut), "-o", str(tmp_path / "u"), "--update",
                     "-q"]) == 0
    before = (cut / "model.npz").read_bytes()
    code = cli.main(["rebalance", "-m", str(cut), "-i", str(tmp_path / "b.jsonl"), "-o", str(tmp_path / "r"), "-q"])
    assert code == 1 and "are not in it" in capsys.readouterr().err
    assert (cut / "model.npz").read_bytes() == before and not (tmp_path / "r").exists()


def _files_hold_the_log(cut, model):
    from tessaline.sharding.files import pieces

    by_shard, _ = pieces(cut / "shards")
    assert sorted(by_shard) == list(range(model.n_shards))
    ids, labels = members(cut, range(model.n_shards))
    where = dict(zip(ids, labels.tolist()))
    held = {}
    for s, names in by_shard.items():
        for _, name in names:
            for line in (cut / "shards" / name).read_text().splitlines():
                doc = json.loads(line)["id"]
                assert where[doc] == s and doc not in held
                held[doc] = s
    assert len(held) == len(where) == int(model.sizes.sum())


def _texts(X):
    return [" ".join(f"w{t:03d}" for t, c in zip(row.indices, row.data) for _ in range(int(c))) for row in X]


@pytest.mark.parametrize("case", ["split", "split and merge"])
def test_shard_files_grow_and_are_rewritten_for_the_shards_that_change(grown, tmp_path, capsys, case):
    X, _ = grown
    _jsonl(tmp_path / "a.jsonl", X[:150])
    cut = tmp_path / "cut"
    run = lambda *a: cli.main([str(x) for x in a])   # noqa: E731
    ratio = 2 if case == "split and merge" else 1.5
    assert run("shard", tmp_path / "a.jsonl", "--shards", 5, "-o", cut, "-q", "--min-df", 1, "--write-shards",
               "--max-size-ratio", ratio) == 0
    new = X[150:]
    if case == "split and merge":   # only the largest shard grows: the small ones find room
        new = new[load_shards(cut).assign(_texts(new))[0] == 0][:80]
    _jsonl(tmp_path / "b.jsonl", new, first=150)
    assert run("assign", tmp_path / "b.jsonl", "-m", cut, "-o", tmp_path / "u", "--update", "--write-shards",
               "-q") == 0
    assert any(".0001." in p.name for p in (cut / "shards").iterdir())
    _files_hold_the_log(cut, load_shards(cut))
    # no --input: the documents come from the shard files
    assert run("rebalance", "-m", cut, "-o", tmp_path / "r", "--merge-below", 0.95 if "merge" in case else 0.25,
               "-q") == 0
    model = load_shards(cut)   # the manifest lists the files as they are
    assert (model.sizes <= model.max_size).all()
    _files_hold_the_log(cut, model)
    summary = json.loads((tmp_path / "r" / "summary.json").read_text())
    assert summary["split"] and bool(summary["merged"]) == (case == "split and merge")


def test_write_shards_needs_update_and_shard_files(grown, tmp_path, capsys):
    X, _ = grown
    _jsonl(tmp_path / "a.jsonl", X[:150])
    cut = tmp_path / "cut"
    assert cli.main(["shard", str(tmp_path / "a.jsonl"), "--shards", "5", "-o", str(cut), "-q", "--min-df", "1"]) == 0
    for extra, match in (([], "goes with --update"), (["--update"], "no shard files")):
        code = cli.main(["assign", str(tmp_path / "a.jsonl"), "-m", str(cut), "-o", str(tmp_path / "u"),
                         "--write-shards", *extra])
        assert code == 2 and match in capsys.readouterr().err


def test_shards_that_only_change_number_are_in_the_moves(grown, tmp_path, capsys):
    X, _ = grown
    _jsonl(tmp_path / "all.jsonl", X)
    run = lambda *a: cli.main([str(x) for x in a])   # noqa: E731
    for k in (12, 16, 20, 24):   # a cut whose merges leave a hole that a later shard takes
        cut, out = tmp_path / f"cut{k}", tmp_path / f"r{k}"
        assert run("shard", tmp_path / "all.jsonl", "--shards", k, "-o", cut, "-q", "--min-df", 1) == 0
        assert run("rebalance", "-m", cut, "-i", tmp_path / "all.jsonl", "-o", out, "--merge-below", 0.95, "-q") == 0
        summary = json.loads((out / "summary.json").read_text())
        if summary["renumbered"]:
            break
    else:
        pytest.fail("no cut here renumbers a shard")
    model = load_shards(cut)
    moved = {line.split("\t")[0]: line.split("\t")[1:] for line in (out / "moves.tsv").read_text().splitlines()[1:]}
    renamed = {int(a): b for a, b in summary["renumbered"].items()}
    assert any(int(f) in renamed and int(t) == renamed[int(f)] for f, t in moved.values())
    # the folder's record replayed gives every shard's size, and the next rebalance can read it
    ids, labels = members(cut, range(model.n_shards))
    np.testing.assert_array_equal(np.bincount(labels, minlength=model.n_shards), model.sizes)
    assert run("rebalance", "-m", cut, "-i", tmp_path / "all.jsonl", "-o", tmp_path / "again", "--merge-below",
               0.95, "-q") == 0


def test_a_rebalance_that_can_change_nothing_leaves_no_trace(grown):
    X, res = grown
    model = res.model()
    # every shard small, but none has room for another: no merge can happen
    model.max_size = int(model.sizes.max())
    model.target_size = float(model.sizes.max()) * 10
    before = len(model.updates)
    assert rebalance(model, X[:150], res.labels, merge_below=0.5, random_state=0) is None
    assert len(model.updates) == before
