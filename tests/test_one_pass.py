"""The text reader's single pass: each batch counted on its reading process's term ids while the
vocabulary is found, renumbered once it is fixed; the same counts as reading the text twice, in
memory and as row blocks, on one process and several, and its scratch files gone however it ends."""
import json
import random

import numpy as np
import pytest
import scipy.sparse as sp

from tessaline import _tokens
from tessaline.readers import ReadError, read_collection
from tessaline.readers import text as _text
from tessaline.readers.held import HeldCounts

WORDS = ["cat", "cats", "dog", "market", "stock", "stocks", "marketplace", "marketplaces",
         "caf\u00e9", "na\u00efve", "\u00fcber", "\u4e2d\u6587", "\u0441\u043b\u043e\u0432\u043e", "a1",
         "abcdefgh", "abcdefghi", "abcdefgh_z", "x_y", "the", "and", "\U0001d4b3\U0001d4b4", "mat"]


def _texts(n, seed=0):
    rng = random.Random(seed)
    out = []
    for i in range(n):
        words = [rng.choice(WORDS) for _ in range(rng.randrange(0, 30))]
        if rng.random() < 0.3:
            words.append(f"rare{rng.randrange(200)}")
        out.append((f"d{i}", " ".join(w.upper() if rng.random() < 0.1 else w for w in words)))
    return out


def _write(path, texts):
    with open(path, "w", encoding="utf-8") as f:
        for i, t in texts:
            f.write(json.dumps({"id": i, "contents": t}) + "\n")
    return path


def _two_passes(self, source, rows_to=None):
    ids = self.fit_source(source)
    return ids, self.transform_source(source, rows_to)


def _dense(X):
    if hasattr(X, "counts"):   # row blocks on disk
        return sp.vstack([X.counts(i) for i in range(len(X))]).toarray() if len(X) else np.zeros(X.shape)
    return X.toarray()


@pytest.mark.parametrize("on_disk", [False, True])
@pytest.mark.parametrize("n_jobs, block_size", [(1, 10_000), (1, 7), (2, 13)])
@pytest.mark.parametrize("options", [{}, {"min_df": 2, "max_df": 0.5}, {"max_features": 9, "lowercase": False}])
def test_one_pass_counts_what_two_passes_count(tmp_path, monkeypatch, on_disk, n_jobs, block_size, options):
    path = _write(tmp_path / "c.jsonl", _texts(400))
    kw = dict(n_jobs=n_jobs, block_size=block_size, **options)
    one = read_collection(path, rows_to=tmp_path / "one" if on_disk else None, **kw)
    with monkeypatch.context() as m:
        m.setattr(_text.StreamingVectorizer, "fit_transform_source", _two_passes)
        two = read_collection(path, rows_to=tmp_path / "two" if on_disk else None, **kw)
    assert one.vocabulary == two.vocabulary and one.ids == two.ids
    assert np.array_equal(_dense(one.X), _dense(two.X))
    if on_disk:   # the totals kept beside the blocks: the first pass's, not counted again
        for name in ("mass", "lengths", "totals", "starts"):
            a, b = getattr(one.X, name), getattr(two.X, name)
            assert a.dtype == b.dtype and np.array_equal(a, b), name
        assert not (tmp_path / "one" / "batches").exists()
    else:
        assert one.X.dtype == two.X.dtype and one.X.has_canonical_format


def test_rows_come_in_the_order_of_their_terms_bytes():
    """Rows sorted by each term's UTF-8 (code points), whatever order the scan met them in:
    prefixes of 8 bytes shared, characters of one to four bytes."""
    words = ["zz", "abcdefgh", "abcdefghi", "abcdefga", "\u00e9t\u00e9", "e\u4e2dx", "\U0001d4b3x", "ab"]
    scan = _tokens.Scan([])
    for k in range(len(words)):
        first, terms, ends, indptr, indices, data = scan.add_counts([" ".join(words[k:] + words[:k])] * 2, False)
        ids = np.frombuffer(indices, np.int32)
        assert np.frombuffer(indptr, np.int64).tolist() == [0, len(words), 2 * len(words)]
    known = scan.totals()   # every term, in byte order
    blob, term_ends = bytes(known[0]), np.frombuffer(known[1], np.int64)
    ordered = [blob[a:b] for a, b in zip(np.r_[0, term_ends[:-1]], term_ends)]
    assert ordered == sorted(w.encode("utf-8", "surrogatepass") for w in words)
    # the scan numbers terms as it meets them: the last batch's row, through those numbers
    met = [w.encode("utf-8", "surrogatepass") for w in words]
    assert [met[i] for i in ids[:len(words)]] == ordered


@pytest.mark.parametrize("seed", range(3))
def test_renumbered_batches_equal_counting_on_the_vocabulary(seed):
    texts = [t for _, t in _texts(300, seed)]
    stop = ["the", "and"]
    scan = _tokens.Scan(stop)
    batches = [scan.add_counts(texts[a:a + 37], True) for a in range(0, len(texts), 37)]
    rng = random.Random(seed)
    vocabulary = sorted({w.lower() for t in texts for w in t.split() if len(w) > 1} - set(stop))
    vocabulary = sorted(rng.sample(vocabulary, len(vocabulary) // 2))
    counter = _tokens.Count(vocabulary, stop)
    held = HeldCounts()
    for b in batches:
        held.add(("scan", b[0], b[1], b[2], tuple(b[3:])))
    got = sp.vstack(list(held.renumbered(counter, len(vocabulary), threads=3)))
    indptr, indices, data = counter.count(texts, True)
    want = sp.csr_matrix((np.frombuffer(data, np.int64), np.frombuffer(indices, np.int32),
                          np.frombuffer(indptr, np.int64)), shape=(len(texts), len(vocabulary)))
    assert got.dtype == np.int64 and got.has_canonical_format
    assert (got != want).nnz == 0


def _batch():
    scan = _tokens.Scan([])
    first, terms, ends, indptr, indices, data = scan.add_counts(["aa bb cc", "bb"], False)
    counter = _tokens.Count(["bb", "cc"], [])
    return counter, counter.lookup(terms, ends), indptr, indices, data


def _i32(*v):
    return np.array(v, np.int32).tobytes()


def _i64(*v):
    return np.array(v, np.int64).tobytes()


@pytest.mark.parametrize("change, message", [
    (lambda a: (_i32(0, 1, 5), *a[1:]), r"columns\[2\] is 5, outside -1 \.\. 1"),
    (lambda a: (_i32(0, -2, 1), *a[1:]), r"columns\[1\] is -2"),
    (lambda a: (a[0], _i64(0, 4, 3), *a[2:]), "indptr does not span"),
    (lambda a: (a[0], _i64(0, 3, 2, 4), a[2], a[3]), "lengths do not fit|indptr"),
    (lambda a: (a[0], _i64(1, 4), *a[2:]), "indptr does not span"),
    (lambda a: (a[0], a[1], _i32(0, 1, 2, 7), a[3]), "entry 3 names term 7 of 3"),
    (lambda a: (a[0], a[1], _i32(0, 1, 2, -1), a[3]), "entry 3 names term -1"),
    (lambda a: (a[0], a[1], a[2], _i32(1, 1, 1)), "lengths do not fit"),
    (lambda a: (a[0], b"", a[2], a[3]), "lengths do not fit"),
])
def test_renumber_refuses_arrays_that_do_not_fit(change, message):
    counter, *args = _batch()
    args[0] = bytes(args[0])
    counter.renumber(*args)   # as given: fine
    with pytest.raises(ValueError, match=message):
        counter.renumber(*change(args))


def test_lookup_refuses_ends_outside_the_terms():
    counter = _tokens.Count(["bb"], [])
    assert np.frombuffer(counter.lookup(b"aabb", _i64(2, 4)), np.int32).tolist() == [-1, 0]
    for ends in (_i64(2, 5), _i64(3, 2), _i64(-1, 4)):
        with pytest.raises(ValueError, match="ends outside"):
            counter.lookup(b"aabb", ends)
    with pytest.raises(ValueError, match="int64"):
        counter.lookup(b"aabb", b"\x00" * 7)


def test_held_batches_must_come_in_each_scans_order(tmp_path):
    held = HeldCounts(tmp_path / "rows")
    scan = _tokens.Scan([])
    a = scan.add_counts(["aa bb"], False)
    b = scan.add_counts(["cc"], False)
    held.add(("s", a[0], a[1], a[2], tuple(a[3:])))
    with pytest.raises(RuntimeError, match="out of order"):
        held.add(("s", b[0] + 1, b[1], b[2], tuple(b[3:])))
    with pytest.raises(ValueError, match="not a scratch file of this reader"):
        held.add(("s", b[0], b[1], b[2], ("file", str(tmp_path / "elsewhere.bin"), (8, 4, 4))))
    held.close()
    assert not (tmp_path / "rows" / "batches").exists()


@pytest.mark.parametrize("n_jobs", [1, 2])
def test_scratch_files_are_gone_after_a_fault_in_the_input(tmp_path, n_jobs):
    path = _write(tmp_path / "c.jsonl", _texts(300))
    with open(path, "a", encoding="utf-8") as f:
        f.write("{not json\n")
    rows = tmp_path / "rows"
    with pytest.raises(ReadError, match="line 301: not JSON"):
        read_collection(path, rows_to=rows, n_jobs=n_jobs, block_size=20)
    assert not (rows / "batches").exists()

