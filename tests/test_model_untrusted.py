"""A saved model is untrusted input: its files are opened without blocking, model.npz is read
member by member within the shapes model.json gives, model.json is checked field by field
(the metric against the estimator's own table), and applying a model with --respect-cap never
fills a shard past its cap while another has room."""

import io
import json
import os
import zipfile

import numpy as np
import pytest
import scipy.sparse as sp

from helpers_topics import topical_counts
from tessaline import _params, load_shards, make_shards
from tessaline.model import apply, format as model_format
from tessaline.engine import kernels
from tessaline.engine.collection import prepare

K, F = 3, 90


@pytest.fixture(scope="module")
def sharded():
    X, _ = topical_counts([40, 30, 20], n_terms=F, seed=3)
    names = [f"w{j:02d}" for j in range(F)]
    res = make_shards(X, n_shards=K, random_state=0, max_iter=200, tol=0.05, feature_names=names)
    qkld = make_shards(X, n_shards=K, random_state=0, max_iter=200, tol=0.05, metric="qkld",
                       query_term_weights=np.linspace(0.0, 2.0, F), b_smoothing=0.5)
    return X, res, qkld


@pytest.fixture
def saved(sharded, tmp_path):
    _, res, _ = sharded
    res.save(tmp_path / "model", vectorizer={"stop_words": None, "lowercase": True,
                                             "token_pattern": r"(?u)\b\w\w+\b"})
    # a crafted model comes without a manifest (as an earlier version wrote it) or with one of its
    # own making: what is checked here is what load checks of the files themselves
    (tmp_path / "model" / "manifest.json").unlink()
    return tmp_path / "model"


def _meta(folder):
    return json.loads((folder / "model.json").read_text())


def _rewrite(folder, **changes):
    meta = _meta(folder)
    meta.update(changes)
    (folder / "model.json").write_text(json.dumps(meta))


def _members(folder):
    with zipfile.ZipFile(folder / "model.npz") as z:
        return {info.filename: z.read(info) for info in z.infolist()}


def _write_members(folder, members, deflated=()):
    with zipfile.ZipFile(folder / "model.npz", "w") as z:
        for name, data in members.items():
            z.writestr(name, data, compress_type=zipfile.ZIP_DEFLATED if name in deflated else zipfile.ZIP_STORED)


def _npy(array):
    buf = io.BytesIO()
    np.save(buf, array, allow_pickle=False)
    return buf.getvalue()


def _npy_header(shape, descr="<f8"):
    buf = io.BytesIO()
    np.lib.format.write_array_header_1_0(buf, {"descr": descr, "fortran_order": False, "shape": shape})
    return buf.getvalue()


# ----------------------------------------------------------------- the files themselves

@pytest.mark.timeout(60)   # a regression blocks on the FIFO: fail, do not hang the suite
@pytest.mark.parametrize("name", ["model.json", "model.npz", "vocabulary.txt"])
def test_a_fifo_in_place_of_a_file_is_refused_without_blocking(saved, name):
    (saved / name).unlink()
    os.mkfifo(saved / name)
    with pytest.raises(model_format.ModelError, match=rf"{name}: is a named pipe \(FIFO\)"):
        load_shards(saved)


def test_the_term_counts_file_read_later_is_opened_the_same_way(saved):
    m = load_shards(saved)
    (saved / "model.npz").unlink()
    os.mkfifo(saved / "model.npz")
    with pytest.raises(model_format.ModelError, match=r"model.npz: is a named pipe"):
        m.term_counts


def test_random_bytes_are_not_an_archive(saved):
    (saved / "model.npz").write_bytes(np.random.default_rng(0).bytes(4096))
    with pytest.raises(model_format.ModelError) as got:
        load_shards(saved)
    assert str(got.value) == f"{saved / 'model.npz'}: not an .npz archive"


# ----------------------------------------------------------------- model.npz, member by member

def test_unknown_members_are_not_read(sharded, saved):
    X, res, _ = sharded
    members = _members(saved)
    # one of pickled objects, and one that expands to 32 MB: neither is touched
    buf = io.BytesIO()
    np.save(buf, np.array([{"a": 1}, None], dtype=object), allow_pickle=True)
    members["notes.npy"] = buf.getvalue()
    members["padding.npy"] = _npy(np.zeros(4 << 20))
    _write_members(saved, members, deflated={"padding.npy"})
    assert (saved / "model.npz").stat().st_size < 1 << 20
    m = load_shards(saved)
    np.testing.assert_array_equal(m.assign(X)[0], res.predict(X))
    np.testing.assert_array_equal(m.term_counts.toarray(), res.stats.term_counts.toarray())


def _replace(name, data, deflated=False):
    def apply(folder):
        members = _members(folder)
        members[f"{name}.npy"] = data
        _write_members(folder, members, deflated={f"{name}.npy"} if deflated else ())
    return apply


@pytest.mark.parametrize("breakage, match", [
    # a header declaring 10^12 elements is refused from the header, nothing allocated
    (_replace("background", _npy_header((10**12,))), r"background must be \(90,\) of kind f, is \(1000000000000,\)"),
    (_replace("centroids_data", _npy_header((10**12,))), r"centroids_data must be \(\d+,\) of kind f"),
    # the right header, then data far past what its shape needs (compressed, so it is small)
    (_replace("background", _npy(np.full(F, 1 / F)) + bytes(1 << 22), deflated=True),
     r"background is \d+ bytes in the archive, but its header \(\(90,\) float64\) makes it \d+"),
    # the right header and too little data
    (_replace("background", _npy_header((F,)) + bytes(8)), r"background is \d+ bytes in the archive"),
    (_replace("background", b"\x93NUMPY garbage"), r"background cannot be read"),
    (_replace("sizes", _npy(np.array([[1, 2, 3]], np.int64))), r"sizes must be \(3,\) of kind iu"),
    (_replace("centroids_indptr", _npy(np.array([0, 1, 2, 10**12], np.int64))),
     r"centroids_indptr ends at 1000000000000, but a 3 x 90 matrix holds 0 to 270 entries"),
    (_replace("centroids_indptr", _npy(np.array([0, 1, 2, -4], np.int64))), r"centroids_indptr ends at -4"),
    (_replace("background", _npy(np.array(["a"] * F))), r"background must be \(90,\) of kind f"),
])
def test_members_that_do_not_fit_the_model_are_refused(saved, breakage, match):
    breakage(saved)
    with pytest.raises(model_format.ModelError, match=rf"model\.npz: {match}"):
        # the centroids are read, and checked, when first used
        load_shards(saved).centroids


def test_the_arrays_are_refused_before_reading_when_memory_cannot_hold_them(saved, monkeypatch):
    monkeypatch.setattr(_params, "available_memory", lambda: 100)
    with pytest.raises(model_format.ModelError, match=r"model\.npz: its arrays background, sizes.* need about .* GiB, "
                                                r"more than the .* GiB available"):
        load_shards(saved)


def test_arrays_in_another_byte_order_or_compressed_read_the_same(sharded, saved):
    X, res, _ = sharded
    members = _members(saved)
    with np.load(saved / "model.npz") as z:
        swapped = {k: z[k].astype(z[k].dtype.newbyteorder(">")) for k in z.files}
    _write_members(saved, {f"{k}.npy": _npy(v) for k, v in swapped.items()}, deflated=set(members))
    m = load_shards(saved)
    np.testing.assert_array_equal(m.assign(X)[0], res.predict(X))
    np.testing.assert_array_equal(m.term_counts.toarray(), res.stats.term_counts.toarray())


def test_broken_term_counts_are_refused_when_read(saved):
    _replace("term_counts_data", _npy_header((10**12,), "<i8"))(saved)
    m = load_shards(saved)   # assigning does not need them
    with pytest.raises(model_format.ModelError, match=r"model\.npz: term_counts_data must be"):
        m.term_counts


# ----------------------------------------------------------------- the metric and the background

def _param_words(name, value, label):
    try:
        _params.check(name, value, where=label)
    except (TypeError, ValueError) as exc:
        return str(exc)
    raise AssertionError(f"{name}={value!r} is accepted by the table")


@pytest.mark.parametrize("field, value", [
    ("l_smoothing", 0), ("l_smoothing", -1), ("l_smoothing", 1e-11), ("mu_smoothing", float("nan")),
    ("mu_smoothing", 2), ("mu_smoothing", -0.1), ("b_smoothing", -1), ("b_smoothing", float("inf")),
    ("l_smoothing", "0.8"), ("name", "cosine"),
])
def test_metric_parameters_are_checked_as_the_estimator_checks_them(saved, field, value):
    meta = _meta(saved)
    meta["metric"][field] = value
    (saved / "model.json").write_text(json.dumps(meta))
    with pytest.raises(model_format.ModelError) as got:
        load_shards(saved)
    words = _param_words("metric" if field == "name" else field, value, f"metric.{field}")
    assert str(got.value) == f"{saved / 'model.json'}: {words}"


def _background(values):
    def apply(folder):
        with np.load(folder / "model.npz") as z:
            arrays = {k: z[k] for k in z.files}
        arrays["background"] = values
        np.savez(folder / "model.npz", **arrays)
    return apply


def _tiny_background():
    bg = np.full(F, 1.0 / (F - 1))
    bg[5] = 1e-320   # positive and finite, but l * p_b is no normal double
    return bg


@pytest.mark.parametrize("background, match", [
    (_tiny_background(), r"background: its smallest probability 9\.99989e-321 times metric\.l_smoothing 0\.8 "
                         r"is below 2\.22507e-308"),
    (np.full(F, 0.5), r"background must be a distribution \(summing to 1\), sums to 45"),
    (np.r_[np.full(F - 1, 1.0 / (F - 1)), np.nan], r"background must be positive and finite"),
])
def test_a_background_the_score_cannot_use_is_refused(saved, background, match):
    _background(background)(saved)
    with pytest.raises(model_format.ModelError, match=rf"model\.npz: {match}"):
        load_shards(saved)


def test_the_background_bound_follows_l_smoothing(saved):
    # 1e-300 is fine with l = 0.8, not with the smallest l the table allows
    bg = np.full(F, 1.0 / (F - 1))
    bg[5] = 1e-300
    _background(bg)(saved)
    assert load_shards(saved).background[5] == 1e-300
    meta = _meta(saved)
    meta["metric"]["l_smoothing"] = _params.L_SMOOTHING_MIN
    (saved / "model.json").write_text(json.dumps(meta))
    with pytest.raises(model_format.ModelError, match=r"model\.npz: background: .* below .* smallest normal double"):
        load_shards(saved)


@pytest.mark.parametrize("weights, match", [
    (np.full(F, np.inf), r"query_term_weights must be finite and >= 0"),
    (np.r_[np.ones(F - 1), -1.0], r"query_term_weights must be finite and >= 0"),
    (np.full(F, 1e305), r"query_term_weights plus metric\.b_smoothing must be at most"),
])
def test_qkld_weights_are_checked(sharded, tmp_path, weights, match):
    X, _, qkld = sharded
    qkld.save(tmp_path / "q")
    m = load_shards(tmp_path / "q")
    assert m.metric["name"] == "qkld" and m.query_term_weights is not None
    np.testing.assert_array_equal(m.assign(X)[0], qkld.predict(X))
    with np.load(tmp_path / "q" / "model.npz") as z:
        arrays = {k: z[k] for k in z.files}
    arrays["query_term_weights"] = weights
    np.savez(tmp_path / "q" / "model.npz", **arrays)
    (tmp_path / "q" / "manifest.json").unlink()
    with pytest.raises(model_format.ModelError, match=rf"model\.npz: {match}"):
        load_shards(tmp_path / "q")


# ----------------------------------------------------------------- model.json, field by field

def _nested(depth):
    value = 1
    for _ in range(depth):
        value = {"a": [value]}
    return value


@pytest.mark.parametrize("changes, match", [
    ({"top_terms": "abc"}, r"top_terms must be a list"),
    ({"top_terms": [[["w01"]]] * K}, r"top_terms\[0\]\[0\] must be \[term, score\]"),
    ({"top_terms": [[["w01", "high"]]] * K}, r"top_terms\[0\]\[0\] must be \[term, score\]"),
    ({"top_terms": [[["w01", 10**400]]] * K}, r"top_terms holds a number out of range"),
    ({"top_terms": [[]] * (K - 1)}, r"top_terms has 2 entries for 3 shards"),
    ({"params": [1, 2]}, r"params must be an object, not a list"),
    ({"params": _nested(40)}, r"params is nested more than 32 levels deep"),
    ({"reader": "npz"}, r"reader must be an object, not a string"),
    ({"n_documents": "many"}, r"n_documents must be an integer >= 0 and <= 9223372036854775807, not a string"),
    ({"n_documents": -1}, r"n_documents must be an integer >= 0"),
    ({"n_documents": 1.5}, r"n_documents must be an integer"),
    ({"n_shards": "3"}, r"n_shards must be an integer >= 1 and <= 2147483647, not a string"),
    ({"n_shards": 2**40}, r"n_shards must be an integer >= 1 and <= 2147483647, got 1099511627776"),
    ({"n_features": 0}, r"n_features must be an integer >= 1 and <= 2147483647, got 0"),
    ({"max_size": 0}, r"max_size must be an integer >= 1"),
    ({"max_size": 10**30}, r"max_size must be an integer >= 1 and <= 9223372036854775807"),
    ({"target_size": None}, r"target_size must be a number > 0, not null"),
    ({"target_size": -5}, r"target_size must be a number > 0, got -5"),
    ({"metric": ["kld"]}, r"metric must be an object, not a list"),
    ({"metric": {"name": "kld"}}, r"metric\.mu_smoothing is missing"),
    ({"metric": {"name": [1], "mu_smoothing": 0.5, "l_smoothing": 1, "b_smoothing": 0}},
     r"metric\.name must be a string, not a list"),
    ({"has_vocabulary": "yes"}, r"has_vocabulary must be true or false, not a string"),
    ({"sizes": [1, "2", 3]}, r"sizes\[1\] must be an integer"),
    ({"sizes": [1, 2]}, r"sizes has 2 entries for 3 shards"),
    ({"vectorizer": {"token_pattern": "(a)(b)", "stop_words": None, "lowercase": True}},
     r"vectorizer\.token_pattern '\(a\)\(b\)' has 2 groups"),
    ({"vectorizer": {"token_pattern": "(?:" * 3000 + "a" + ")" * 3000, "stop_words": None, "lowercase": True}},
     r"vectorizer\.token_pattern is nested too deeply"),
    ({"vectorizer": {"token_pattern": r"\w+", "stop_words": "english", "lowercase": True}},
     r"vectorizer\.stop_words must be a list of words or null"),
    ({"vectorizer": {"token_pattern": r"\w+", "stop_words": None, "lowercase": "no"}},
     r"vectorizer\.lowercase must be true or false, not a string"),
    ({"vectorizer": {"token_pattern": r"\w+", "stop_words": None}}, r"vectorizer\.lowercase is missing"),
    ({"vectorizer": 7}, r"vectorizer must be an object, not an integer"),
])
def test_model_json_fields_of_a_wrong_type_or_range_are_refused(saved, changes, match):
    _rewrite(saved, **changes)
    with pytest.raises(model_format.ModelError, match=rf"model\.json: {match}"):
        load_shards(saved)


@pytest.mark.parametrize("field", ["n_shards", "n_features", "metric", "max_size", "target_size"])
def test_a_missing_field_is_named(saved, field):
    meta = _meta(saved)
    del meta[field]
    (saved / "model.json").write_text(json.dumps(meta))
    with pytest.raises(model_format.ModelError, match=rf"model\.json: the field {field} is missing"):
        load_shards(saved)


@pytest.mark.parametrize("text", [
    "[" * 100_000 + "]" * 100_000,
    '{"format": "tessaline shard model", "params": ' + '{"a": ' * 100_000 + "1" + "}" * 100_001,
])
def test_deep_nesting_is_a_model_error(saved, text):
    (saved / "model.json").write_text(text)
    with pytest.raises(model_format.ModelError, match=r"model\.json: not a model description \(nested too deeply\)"):
        load_shards(saved)


def test_model_json_is_bounded_before_it_is_read(limits, saved):
    limits(json_bytes=100)
    with pytest.raises(model_format.ModelError, match=r"model\.json: is \d+ bytes, more than the 100 a model description"):
        load_shards(saved)


def test_vocabulary_is_bounded_before_it_is_read(limits, saved):
    limits(vocabulary_bytes_per_term=1)
    limits(vocabulary_slack=0)
    with pytest.raises(model_format.ModelError, match=r"vocabulary\.txt: is \d+ bytes, more than 90 for 90 terms"):
        load_shards(saved)


def test_a_repeated_term_is_refused(saved):
    terms = [f"w{j:02d}" for j in range(F)]
    terms[7] = terms[3]
    (saved / "vocabulary.txt").write_text("".join(t + "\n" for t in terms))
    with pytest.raises(model_format.ModelError, match=r"vocabulary\.txt: .*w03"):
        load_shards(saved)


def test_a_model_read_back_is_the_model_written(sharded, saved):
    # the checks change nothing of a good model: written again, the same files
    X, res, _ = sharded
    m = load_shards(saved)
    m.save(saved.parent / "again")
    assert _meta(saved.parent / "again") == _meta(saved)
    with np.load(saved / "model.npz") as a, np.load(saved.parent / "again" / "model.npz") as b:
        assert sorted(a.files) == sorted(b.files)
        for key in a.files:
            np.testing.assert_array_equal(a[key], b[key])
            assert a[key].dtype == b[key].dtype


# ----------------------------------------------------------------- --respect-cap keeps the cap

def _model_of(centroids, background, sizes, cap):
    centroids = np.asarray(centroids, float)
    return apply.ShardModel(
        centroids=sp.csr_matrix(centroids), background=np.asarray(background, float),
        metric={"name": "kld", "mu_smoothing": 0.97, "l_smoothing": 0.8, "b_smoothing": 0.0},
        query_term_weights=None, sizes=sizes, max_size=cap, target_size=cap / 1.5,
        with_terms=sizes)


def _walk(model, X, sizes):
    """One document at a time, in order: the most similar shard with room by the full
    similarity table (the lower number among equals); without terms, the smallest shard with
    room; with no room anywhere, as without the cap."""
    docs = prepare(X, require_terms=False).whole()
    table = apply.similarity_table(docs, model.centroids, model.background, model.score())
    sizes = np.array(sizes, np.int64)
    labels = []
    for i in range(X.shape[0]):
        room = np.flatnonzero(sizes < model.max_size)
        pool = room if room.size else np.arange(model.n_shards)
        if docs.indptr[i] == docs.indptr[i + 1]:
            s = int(pool[np.argmin(sizes[pool])])
        else:
            s = int(pool[np.argmax(table[i, pool])])
        labels.append(s)
        sizes[s] += 1
    return np.array(labels), sizes, table


def test_documents_moved_from_a_full_shard_do_not_overfill_a_shard_that_looked_safe():
    # shard 0 is full; the first three documents prefer it, then shard 1 (7 of 10); the last two
    # prefer shard 1, whose own documents alone would fit: the moved three fill it first
    model = _model_of([[0.8, 0.2, 0.0], [0.3, 0.6, 0.1], [0.05, 0.05, 0.9]], [0.3, 0.3, 0.4],
                      sizes=[10, 7, 0], cap=10)
    X = sp.csr_matrix(np.array([[5, 1, 0]] * 3 + [[1, 5, 0]] * 2, dtype=np.int64))
    expected, final, _ = _walk(model, X, model.sizes)
    assert expected.tolist() == [1, 1, 1, 2, 2] and final.max() == 10
    for block in (1, 7, None):
        for n_threads in (1, 4):
            sizes = model.sizes.copy()
            with kernels.threads(n_threads):
                labels, _, best = model.assign(X, respect_cap=True, sizes=sizes, block_size=block, return_best=True)
            np.testing.assert_array_equal(labels, expected)
            assert sizes.max() <= model.max_size, (block, n_threads, sizes)
            np.testing.assert_array_equal(best, [0, 0, 0, 1, 1])


@pytest.mark.parametrize("seed", range(12))
def test_respect_cap_is_the_walk_one_document_at_a_time(limits, seed):
    rng = np.random.default_rng(seed)
    k, f, cap = int(rng.integers(2, 7)), 12, 10
    centroids = rng.dirichlet(np.full(f, 0.3), size=k)
    centroids[centroids < 0.02] = 0.0
    centroids /= centroids.sum(axis=1, keepdims=True)
    background = rng.dirichlet(np.full(f, 2.0))
    sizes = rng.integers(cap - 6, cap + 1, size=k)
    model = _model_of(centroids, background, sizes, cap)
    # sometimes fewer places than documents: the last ones find no room anywhere
    n = int(rng.integers(10, 40))
    X = sp.csr_matrix(rng.poisson(0.6, size=(n, f)) * (rng.random((n, 1)) < 0.9))
    expected, final, table = _walk(model, X, sizes)
    if seed % 3 == 0:   # the similarity table made a few rows at a time
        limits(table_bytes=8 * k * 2)
    for block in (1, 7, None):
        now = model.sizes.copy()
        labels, sims = model.assign(X, respect_cap=True, sizes=now, block_size=block)
        np.testing.assert_array_equal(labels, expected, err_msg=f"block {block}")
        np.testing.assert_array_equal(now, final)
        has_terms = X.getnnz(axis=1) > 0
        np.testing.assert_array_equal(sims[has_terms], table[np.flatnonzero(has_terms), labels[has_terms]])
        if (cap - sizes).clip(0).sum() >= n:
            assert now.max() <= cap


def test_block_size_is_checked(saved):
    m = load_shards(saved)
    with pytest.raises(ValueError, match="block_size must be a positive int"):
        m.assign(sp.csr_matrix((1, F), dtype=np.int64), block_size=0)
