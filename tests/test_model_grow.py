"""A kept sharding grown by new documents: the grown model is the one made from scratch from the
assignment of every document, its history is kept, and older model files are still read."""

import json
import shutil

import numpy as np
import pytest
import scipy.sparse as sp
from helpers_topics import topical_counts

from tessaline import load_shards, make_shards
from tessaline.engine.collection import background_model, prepare
from tessaline.engine.sums import shard_matrices

NAMES = [f"w{j:02d}" for j in range(90)]
VECTORIZER = {"stop_words": None, "lowercase": True, "token_pattern": r"(?u)\b\w\w+\b"}


def _texts(X):
    return [" ".join(NAMES[t] for t, c in zip(row.indices, row.data) for _ in range(int(c))) for row in X]


def _from_scratch(X, labels, k):
    """What a model made from the whole assignment holds: sizes, documents with terms, term
    counts, centroids and background."""
    coll = prepare(X)
    docs = coll.whole()
    tf, counts = shard_matrices([docs], [0, X.shape[0]], labels, k, coll.totals, True)
    has_terms = np.diff(docs.indptr) > 0
    with_terms = np.bincount(labels[has_terms], minlength=k)
    centroids = sp.diags(1.0 / np.maximum(with_terms, 1)) @ tf
    return np.bincount(labels, minlength=k), with_terms, counts, centroids, background_model(coll.mass)


@pytest.fixture(scope="module")
def collection():
    X, _ = topical_counts([90, 70, 50], n_terms=90, seed=3)
    X = sp.vstack([X, sp.csr_matrix((4, 90), dtype=X.dtype)], format="csr")   # documents without terms
    order = np.random.default_rng(1).permutation(X.shape[0])
    return X[order]


@pytest.mark.parametrize("metric", ["kld", "qkld"])
@pytest.mark.parametrize("given", ["matrix", "text"])
@pytest.mark.parametrize("respect_cap", [False, True])
def test_grown_model_is_the_model_of_the_whole_assignment(collection, tmp_path, metric, given, respect_cap):
    X = collection
    a, b = X[:120], X[120:]
    weights = np.linspace(0.5, 1.5, X.shape[1]) if metric == "qkld" else None
    res = make_shards(a, n_shards=5, metric=metric, query_term_weights=weights, random_state=0,
                      feature_names=NAMES)
    res.save(tmp_path / "m", vectorizer=VECTORIZER)
    model = load_shards(tmp_path / "m")
    # in two batches: the second starts from the sizes the first left
    labels = [res.labels]
    for part in (b[:40], b[40:]):
        got, _ = model.update(_texts(part) if given == "text" else part, respect_cap=respect_cap)
        labels.append(got)
    labels = np.concatenate(labels)
    sizes, with_terms, counts, centroids, background = _from_scratch(X, labels, model.n_shards)
    np.testing.assert_array_equal(model.sizes, sizes)
    np.testing.assert_array_equal(model.with_terms, with_terms)
    assert model.n_documents == X.shape[0]
    assert (model.term_counts != counts).nnz == 0
    np.testing.assert_allclose(model.centroids.toarray(), centroids.toarray(), rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(model.background, background, rtol=1e-12)
    if respect_cap:
        assert model.sizes.max() <= model.max_size or model.sizes.min() >= model.max_size
    assert [u["documents_added"] for u in model.updates] == [40, X.shape[0] - 160]
    assert np.sum([u["per_shard_added"] for u in model.updates], axis=0).tolist() == \
        (sizes - res.sizes).tolist()
    # what is saved is read back as it was
    model.save(tmp_path / "grown")
    again = load_shards(tmp_path / "grown")
    assert again.updates == model.updates and again.n_documents == model.n_documents
    assert (again.centroids != model.centroids).nnz == 0
    np.testing.assert_array_equal(again.background, model.background)
    np.testing.assert_array_equal(again.length_quantiles, model.length_quantiles)


def test_length_quantiles_follow_the_new_documents(collection):
    # documents of 1 to 4 times the length
    X = sp.csr_matrix(collection.multiply(np.random.default_rng(5).integers(1, 5, (collection.shape[0], 1))))
    res = make_shards(X[:120], n_shards=4, random_state=0)
    model = res.model()
    labels, _ = model.update(X[120:])
    q = model.length_quantiles
    lengths = np.asarray(X.sum(axis=1)).ravel()
    every = np.concatenate([res.labels, labels])
    for s in range(model.n_shards):
        mine = lengths[every == s]
        assert q[s, 0] == mine.min() and q[s, -1] == mine.max()   # the ends are exact
        assert np.all(np.diff(q[s]) >= 0)
        # the middle is an estimate: within the spread of the shard's lengths
        assert abs(q[s, 3] - np.median(mine)) <= (mine.max() - mine.min()) / 4


def test_a_model_of_the_first_format_is_read_and_grown(collection, tmp_path):
    X = collection
    make_shards(X[:120], n_shards=3, random_state=0).save(tmp_path / "m")
    meta = json.loads((tmp_path / "m" / "model.json").read_text())
    meta["format_version"] = 1
    meta.pop("updates")
    (tmp_path / "m" / "model.json").write_text(json.dumps(meta))
    (tmp_path / "m" / "manifest.json").unlink()   # a folder of the first format had none
    model = load_shards(tmp_path / "m")
    assert model.updates == []
    model.update(X[120:])
    assert model.n_documents == X.shape[0] and len(model.updates) == 1


@pytest.mark.parametrize("updates, match", [
    ({"date": "x"}, "must be a list"),
    ([3], r"updates\[0\] must be an object"),
    ([{"date": "2026-01-01", "documents_added": -1, "per_shard_added": [], "tessaline_version": "1"}],
     "documents_added"),
    ([{"date": "2026-01-01", "documents_added": 1, "per_shard_added": "1", "tessaline_version": "1"}],
     "per_shard_added must be a list"),
])
def test_a_broken_history_is_refused(collection, tmp_path, updates, match):
    make_shards(collection[:60], n_shards=2, random_state=0).save(tmp_path / "m")
    meta = json.loads((tmp_path / "m" / "model.json").read_text())
    meta["updates"] = updates
    (tmp_path / "m" / "model.json").write_text(json.dumps(meta))
    (tmp_path / "m" / "manifest.json").unlink()
    with pytest.raises(ValueError, match=match):
        load_shards(tmp_path / "m")


@pytest.mark.parametrize("seed", range(4))
def test_batches_with_the_cap_leave_no_shard_over_it_while_another_has_room(collection, seed):
    rng = np.random.default_rng(seed)
    X = sp.vstack([collection] * 3, format="csr")
    model = make_shards(X[:60], n_shards=4, max_size_ratio=1.1, random_state=seed).model()
    cap, at = model.max_size, 60
    while at < X.shape[0]:
        n = int(rng.integers(1, 90))
        model.update(X[at:at + n], respect_cap=True, block_size=int(rng.integers(1, 40)))
        at += n
        full = model.sizes >= cap
        assert not (model.sizes > cap).any() or full.all()
    assert model.n_documents == X.shape[0] and int(model.sizes.sum()) == X.shape[0]


def _shard_cli(args):
    from tessaline import cli

    assert cli.main([str(a) for a in args]) == 0


def test_assign_update_replaces_the_model_in_its_folder(corpus, tmp_path, capsys):
    from tessaline.readers import read_collection

    cut = tmp_path / "cut"
    _shard_cli(["shard", corpus["jsonl"], "--shards", "3", "--out", cut, "--threads", "2", "--quiet"])
    before = json.loads((cut / "manifest.json").read_text())
    kept = {e["name"]: e for e in before["files"]
            if not e["name"].startswith("model") and e["name"] != "vocabulary.txt"}
    batches = []
    for i in range(2):
        batches.append(tmp_path / f"b{i}.jsonl")
        shutil.copyfile(corpus["jsonl"], batches[-1])
        _shard_cli(["assign", batches[-1], "--model", cut, "--out", tmp_path / f"a{i}", "--update", "--quiet"])
    # the same input again is refused: its documents are in the model already
    from tessaline import cli

    assert cli.main(["assign", str(batches[0]), "--model", str(cut), "--out", str(tmp_path / "again"), "--update"]) == 1
    assert "this input was added to the model by update 1" in capsys.readouterr().err
    assert not (tmp_path / "again").exists()
    model = load_shards(cut)   # the manifest checks out
    n = read_collection(corpus["jsonl"]).n_documents
    assert model.n_documents == 3 * n and [u["documents_added"] for u in model.updates] == [n, n]
    summary = json.loads((tmp_path / "a1" / "summary.json").read_text())
    assert summary["update"] == model.updates[1]
    after = {e["name"]: e for e in json.loads((cut / "manifest.json").read_text())["files"]}
    assert all(after[name] == entry for name, entry in kept.items())   # the other outputs stay, listed
    assert (cut / "assignment.tsv").exists() and (cut / "summary.json").exists()
    # without --update the model is only read
    _shard_cli(["assign", corpus["jsonl"], "--model", cut, "--out", tmp_path / "ro", "--quiet"])
    assert load_shards(cut).n_documents == 3 * n


def test_a_second_update_while_one_runs_is_refused(corpus, tmp_path, capsys):
    from tessaline import cli
    from tessaline._lock import Lock
    from tessaline._output import run_identity

    cut = tmp_path / "cut"
    _shard_cli(["shard", corpus["jsonl"], "--shards", "3", "--out", cut, "--threads", "2", "--quiet"])
    lock = Lock(cut, run_identity())
    lock.acquire()   # as a running update holds it
    try:
        code = cli.main(["assign", str(corpus["jsonl"]), "--model", str(cut), "--out", str(tmp_path / "a"),
                         "--update", "--quiet"])
    finally:
        lock.release()
    assert code == 2 and "--model" in capsys.readouterr().err
    assert load_shards(cut).updates == [] and not (tmp_path / "a").exists()


def test_a_new_word_is_learnt_and_its_documents_rank_first(collection, tmp_path):
    X = collection
    res = make_shards(X, n_shards=4, random_state=0, feature_names=NAMES)
    res.save(tmp_path / "m", vectorizer=VECTORIZER)
    model = load_shards(tmp_path / "m")
    # documents about a word never seen at sharding time, like shard 2's documents otherwise
    like = X[model.assign(X)[0] == 2][:6]
    texts = [t + " zorbulon zorbulon" for t in _texts(like)] + _texts(X[:3])
    labels, _ = model.update(texts, min_df=3)
    assert model.vocabulary[:90] == NAMES and model.vocabulary[90:] == ["zorbulon"]
    assert model.n_features == 91 and model.centroids.shape == (4, 91)
    np.testing.assert_array_equal(labels[:6], 2)
    # the grown model is the model of the whole assignment over the grown vocabulary
    grown = sp.hstack([X, sp.csr_matrix((X.shape[0], 1), dtype=X.dtype)], format="csr")
    both = sp.vstack([grown, model.count_texts(texts)], format="csr")
    sizes, with_terms, counts, centroids, background = _from_scratch(both, np.concatenate([res.labels, labels]), 4)
    np.testing.assert_array_equal(model.sizes, sizes)
    assert (model.term_counts != counts).nnz == 0
    np.testing.assert_allclose(model.centroids.toarray(), centroids.toarray(), rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(model.background, background, rtol=1e-12)
    assert model.rank(["zorbulon"], top=1)[0][0][0] == 2
    # saved and read back with its longer vocabulary; a word below min_df is not learnt
    model.save(tmp_path / "grown")
    again = load_shards(tmp_path / "grown")
    assert again.vocabulary == model.vocabulary
    again.update(["quixlet " + t for t in _texts(X[:2])], min_df=3)
    assert again.n_features == 91


def test_assign_update_learns_new_words_of_text(corpus, tmp_path, capsys):
    from helpers_cli import make_texts

    cut = tmp_path / "cut"
    _shard_cli(["shard", corpus["jsonl"], "--shards", "3", "--out", cut, "--threads", "2", "--quiet"])
    width = load_shards(cut).n_features
    new = tmp_path / "new.jsonl"
    with open(new, "w") as f:
        for i, (doc, text) in enumerate(make_texts(30, seed=4)):
            extra = " zorbulon zorbulon" if i % 3 == 1 else " rarissimo" if i == 0 else ""
            f.write(json.dumps({"id": f"new-{doc}", "contents": text + extra}) + "\n")
    _shard_cli(["assign", new, "--model", cut, "--out", tmp_path / "a", "--update", "--min-df", "3", "--quiet"])
    model = load_shards(cut)
    assert model.n_features == width + 1 and model.vocabulary[-1] == "zorbulon"
    summary = json.loads((tmp_path / "a" / "summary.json").read_text())
    assert summary["new_terms"] == {"n": 1, "first": ["zorbulon"]}
    # the word's documents went where their other words sent them; the word now routes there
    labels = {}
    for line in (tmp_path / "a" / "assignment.tsv").read_text().splitlines()[1:]:
        doc, shard = line.split("\t")
        labels[doc] = int(shard)
    theirs = [labels[f"new-doc-{d:03d}"] for d in range(1, 30, 3)]
    assert model.rank(["zorbulon"], top=1)[0][0][0] == max(set(theirs), key=theirs.count)


@pytest.mark.parametrize("extra, match", [
    ([], "goes with --update"),
    (["--update", "--format", "svmlight"], "learns new terms of text"),
])
def test_min_df_needs_update_and_text(corpus, tmp_path, capsys, extra, match):
    from tessaline import cli

    cut = tmp_path / "cut"
    _shard_cli(["shard", corpus["jsonl"], "--shards", "3", "--out", cut, "--threads", "2", "--quiet"])
    given = corpus["svmlight"] if "svmlight" in extra else corpus["jsonl"]
    code = cli.main(["assign", str(given), "--model", str(cut), "--out", str(tmp_path / "a"), "--min-df", "2",
                     *extra])
    assert code == 2 and match in capsys.readouterr().err


def test_a_model_saved_back_over_a_newer_one_is_refused(corpus, tmp_path, capsys):
    cut = tmp_path / "cut"
    _shard_cli(["shard", corpus["jsonl"], "--shards", "3", "--out", cut, "--threads", "2", "--quiet"])
    stale = load_shards(cut)
    _shard_cli(["assign", corpus["jsonl"], "--model", cut, "--out", tmp_path / "a", "--update", "--quiet"])
    stale.update(["profit stock bank"])
    with pytest.raises(ValueError, match="changed by another run since this one was loaded"):
        stale.save(cut)
    grown = load_shards(cut)   # the command's update stands
    assert len(grown.updates) == 1 and (cut / "assignment.0001.tsv").exists()
    grown.save(cut)   # unchanged: its own folder takes it back, and keeps its other files listed
    names = {e["name"] for e in json.loads((cut / "manifest.json").read_text())["files"]}
    assert {"assignment.tsv", "assignment.0001.tsv", "summary.json"} <= names
    # grown here, it is not that folder's any more: the folder would not know where its documents are
    grown.update(["profit stock bank"])
    with pytest.raises(ValueError, match="keeps the assignment of every document"):
        grown.save(cut)
    assert len(load_shards(cut).updates) == 1
    grown.save(tmp_path / "py")
    grown.save(tmp_path / "py")   # its own save is that folder's model now
    assert len(load_shards(tmp_path / "py").updates) == 2


def _batch(path, records):
    with open(path, "w", encoding="utf-8") as f:
        for r in records:
            f.write(json.dumps(r) + "\n")
    return path


@pytest.mark.parametrize("case, match", [
    ("repeated id", "id 'n1' again (first at document 1): with --update every document needs an id of its own"),
    ("out inside", "is inside the model's folder"),
    ("stale shard files", "give --write-shards so that they grow with the model"),
])
def test_update_refuses(corpus, tmp_path, capsys, case, match):
    from tessaline import cli

    cut = tmp_path / "cut"
    _shard_cli(["shard", corpus["jsonl"], "--shards", "3", "--out", cut, "--threads", "2", "--quiet",
                *(["--write-shards"] if case == "stale shard files" else [])])
    capsys.readouterr()
    batch = _batch(tmp_path / "b.jsonl", [{"id": "n1", "contents": "profit stock"},
                                          {"id": "n2" if case != "repeated id" else "n1", "contents": "snow rain"}])
    out = cut / "sub" if case == "out inside" else tmp_path / "a"
    assert cli.main(["assign", str(batch), "--model", str(cut), "--out", str(out), "--update"]) in (1, 2)
    assert match in capsys.readouterr().err
    assert load_shards(cut).n_documents == 60 and not out.exists()


def test_update_of_documents_without_known_terms_and_of_matrices(corpus, tmp_path, capsys):
    cut = tmp_path / "cut"
    _shard_cli(["shard", corpus["jsonl"], "--shards", "3", "--out", cut, "--threads", "2", "--quiet"])
    # none of the batch's words is in the vocabulary: they still join the smallest shards
    batch = _batch(tmp_path / "b.jsonl", [{"id": f"u{i}", "contents": "zzyzx qwerty"} for i in range(4)])
    _shard_cli(["assign", batch, "--model", cut, "--out", tmp_path / "a", "--update", "--min-df", "2", "--quiet"])
    model = load_shards(cut)
    assert model.n_documents == 64 and "zzyzx" in model.vocabulary
    assert int(model.added_since.sum()) == 0   # they went to no most similar shard: not in the drift
    # a matrix model's batches: their rows numbered on from the model's documents
    mcut = tmp_path / "mcut"
    _shard_cli(["shard", corpus["npz"], "--shards", "3", "--out", mcut, "--threads", "2", "--quiet",
                "--write-shards"])
    for i in range(2):
        b = tmp_path / f"m{i}.npz"
        shutil.copyfile(corpus["npz"], b)
        _shard_cli(["assign", b, "--model", mcut, "--out", tmp_path / f"ma{i}", "--update", "--quiet",
                    "--write-shards"])
    rows = [line.split("\t") for n in ("assignment.tsv", "assignment.0001.tsv", "assignment.0002.tsv")
            for line in (mcut / n).read_text().splitlines()[1:]]
    assert [r[0] for r in rows] == [str(i) for i in range(180)]
    # the shard files' rows are those numbers too
    import numpy as np_
    for piece in sorted((mcut / "shards").iterdir()):
        shard = int(piece.name.split(".")[0].split("-")[1])
        with np_.load(piece) as z:
            assert all(rows[r][1] == str(shard) for r in z["rows"].tolist())
    # an input inside the model's folder is in the model already
    from tessaline import cli

    piece = next((mcut / "shards").iterdir())
    assert cli.main(["assign", str(piece), "--model", str(mcut), "--out", str(tmp_path / "x"), "--update"]) == 2
    assert "is inside the model's folder" in capsys.readouterr().err


def test_model_files_that_disagree_are_refused(corpus, tmp_path):
    from tessaline.model.format import ModelError

    cut = tmp_path / "cut"
    _shard_cli(["shard", corpus["jsonl"], "--shards", "3", "--out", cut, "--threads", "2", "--quiet"])
    (cut / "manifest.json").unlink()
    meta = json.loads((cut / "model.json").read_text())
    for change, match in (({"n_documents": meta["n_documents"] + 5}, "n_documents is 65, but the shards' sizes add up to 60"),
                          ({"sizes": [meta["sizes"][0] + 5] + meta["sizes"][1:]}, "model.json's sizes are not model.npz's")):
        (cut / "model.json").write_text(json.dumps({**meta, **change}))
        with pytest.raises(ModelError, match=match):
            load_shards(cut)
