"""Drift: the documents added since the cut held to each shard's floor (the 5 % quantile of its
own documents' similarity, each left out of its shard), and what tessaline status says."""

import json

import numpy as np
import pytest
import scipy.sparse as sp
from helpers_topics import topical_counts
from helpers_topics import write_jsonl as _jsonl

from tessaline import cli, load_shards, make_shards
from tessaline.model.drift import RECUT_DRIFT


@pytest.fixture(scope="module")
def halves():
    X, _ = topical_counts([300, 250, 200], n_terms=150, seed=11)
    X = X[np.random.default_rng(2).permutation(X.shape[0])]
    return X[:375], X[375:]


def test_documents_like_the_cut_drift_about_the_floor_level_and_others_far_more(halves):
    a, b = halves
    model = make_shards(a, n_shards=6, random_state=0).model()
    assert np.isfinite(model.similarity_floor).all()
    model.update(b)
    like = model.added_below.sum() / model.added_since.sum()
    assert like < RECUT_DRIFT, like
    # documents of words the shards hold at random drift far more
    rng = np.random.default_rng(0)
    noise = sp.csr_matrix(rng.poisson(0.2, (200, a.shape[1])))
    fresh = make_shards(a, n_shards=6, random_state=0).model()
    fresh.update(noise)
    unlike = fresh.added_below.sum() / fresh.added_since.sum()
    assert unlike > 3 * RECUT_DRIFT > 3 * like


def test_documents_the_cap_sent_elsewhere_are_not_drift(halves):
    a, b = halves
    model = make_shards(a, n_shards=6, max_size_ratio=1.1, random_state=0).model()
    model.update(sp.vstack([b, b], format="csr"), respect_cap=True)
    entry = model.updates[-1]
    assert entry["placed_for_room"] > 0
    assert model.added_since.sum() + entry["placed_for_room"] <= 2 * b.shape[0]


def test_floors_and_counts_are_kept_and_checked(halves, tmp_path):
    a, b = halves
    model = make_shards(a, n_shards=4, random_state=0).model()
    model.update(b)
    model.save(tmp_path / "m")
    again = load_shards(tmp_path / "m")
    np.testing.assert_array_equal(again.similarity_floor, model.similarity_floor)
    np.testing.assert_array_equal(again.added_below, model.added_below)
    np.testing.assert_array_equal(again.added_since, model.added_since)
    with np.load(tmp_path / "m" / "model.npz") as z:
        arrays = {k: z[k] for k in z.files}
    arrays["added_below"] = arrays["added_since"] + 1
    np.savez(tmp_path / "m" / "model.npz", **arrays)
    (tmp_path / "m" / "manifest.json").unlink()
    with pytest.raises(ValueError, match="added_below at most added_since"):
        load_shards(tmp_path / "m")


def test_status_says_sizes_updates_drift_and_what_to_do(halves, tmp_path, capsys):
    a, b = halves
    _jsonl(tmp_path / "a.jsonl", a)
    _jsonl(tmp_path / "b.jsonl", b, first=a.shape[0])
    cut = tmp_path / "cut"
    assert cli.main(["shard", str(tmp_path / "a.jsonl"), "--shards", "6", "-o", str(cut), "-q", "--min-df", "1",
                     "--max-size-ratio", "1.1"]) == 0
    assert cli.main(["assign", str(tmp_path / "b.jsonl"), "-m", str(cut), "-o", str(tmp_path / "u"),
                     "--update", "-q"]) == 0
    summary = json.loads((tmp_path / "u" / "summary.json").read_text())
    assert summary["drift"]["documents"] > 0 and summary["drift_since_cut"]["share"] == summary["drift"]["share"]
    capsys.readouterr()
    assert cli.main(["status", "-m", str(cut), "--json"]) == 0
    status = json.loads(capsys.readouterr().out)
    model = load_shards(cut)
    assert status["n_documents"] == a.shape[0] + b.shape[0] and status["documents_added"] == b.shape[0]
    assert [r["size"] for r in status["shards"]] == sorted(model.sizes.tolist(), reverse=True)
    assert status["over_cap"] == int((model.sizes > model.max_size).sum()) > 0
    assert cli.main(["status", "-m", str(cut)]) == 0
    text = capsys.readouterr().out
    assert "over the cap" in text and "tessaline rebalance" in text and "drift:" in text
