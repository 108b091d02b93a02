"""Readers of collections on disk: every format on small files made here, format detection, the
streaming vectoriser against CountVectorizer, and each kind of malformed input."""
import bz2
import gzip
import json
import re

import numpy as np
import pytest
import scipy.io
import scipy.sparse as sp
from sklearn.datasets import dump_svmlight_file
from sklearn.feature_extraction.text import CountVectorizer

from tessaline.readers import (Collection, ReadError, StreamingVectorizer, detect_format,
                               read_collection)

TEXTS = [
    ("d1", "The cat sat on the mat. The cat purred."),
    ("d2", "Dogs and cats are pets; dogs bark."),
    ("d3", "A stock market crash wiped out the savings."),
    ("d4", "Markets rallied as stock prices rose."),
    ("d5", "The dog chased the cat around the market."),
]

# a matrix with a duplicate entry and unsorted indices once converted from COO
COO = sp.coo_matrix((np.array([2, 1, 3, 1, 4, 1]), (np.array([0, 0, 1, 2, 2, 0]),
                                                     np.array([3, 1, 0, 4, 2, 3]))), shape=(3, 5))
DENSE = COO.toarray()


def write_jsonl(path, records, opener=open):
    with opener(path, "wt", encoding="utf-8") as f:
        for r in records:
            f.write(json.dumps(r) + "\n")
    return path


def jsonl(tmp_path, texts=TEXTS, name="c.jsonl", **fields):
    id_field, text_field = fields.get("id_field", "id"), fields.get("text_field", "contents")
    return write_jsonl(tmp_path / name, [{id_field: i, text_field: t} for i, t in texts])


def assert_canonical(X):
    assert sp.issparse(X) and X.format == "csr"
    assert X.has_canonical_format
    assert X.indices.dtype == np.int32 and X.indptr.dtype == np.int32


def reference_counts(texts, **options):
    cv = CountVectorizer(dtype=np.int64, **options)
    X = cv.fit_transform(texts)
    return X.toarray(), list(cv.get_feature_names_out())


# --------------------------------------------------------------------------- text formats

def test_jsonl_counts_equal_count_vectorizer(tmp_path):
    c = read_collection(jsonl(tmp_path))
    assert isinstance(c, Collection) and c.format == "jsonl"
    assert c.ids == [i for i, _ in TEXTS]
    expected, vocab = reference_counts([t for _, t in TEXTS], stop_words="english")
    assert c.vocabulary == vocab
    assert c.X.dtype == np.int64
    assert_canonical(c.X)
    np.testing.assert_array_equal(c.X.toarray(), expected)


@pytest.mark.parametrize("options", [
    dict(min_df=2),
    dict(max_df=0.4),
    dict(min_df=0.1, max_df=6),
    dict(max_features=4),
    dict(max_features=3, min_df=2),
    dict(stop_words=None, lowercase=False),
    dict(stop_words=["cat", "cats"]),
])
@pytest.mark.parametrize("block_size", [1, 2, 10_000])
def test_streamed_blocks_equal_read_at_once(tmp_path, options, block_size):
    """Whatever the block size, the two passes give CountVectorizer's matrix and vocabulary."""
    texts = TEXTS * 3 + [("x", "cat cat cat stock"), ("y", "the")]
    texts = [(f"{i}-{n}", t) for n, (i, t) in enumerate(texts)]
    path = jsonl(tmp_path, texts)
    c = read_collection(path, block_size=block_size, **options)
    options.setdefault("stop_words", "english")
    expected, vocab = reference_counts([t for _, t in texts], **options)
    assert c.vocabulary == vocab
    np.testing.assert_array_equal(c.X.toarray(), expected)
    assert_canonical(c.X)


# characters around the edges of a word: digits and numerals of other scripts, marks that are
# not word characters, case pairs whose lower case is longer, lone surrogates, CJK, emoji
TRICKY = list("aZ09_ -.,'\t\n") + ["é", "É", "İ", "ẞ", "ß", "²", "½", "٣", "\u0301", "\u200d",
                                      "\ud800", "\udfff", "中", "文", "😀", "Ω", "ǅ", "ﬁ", "Ⅻ"]


@pytest.mark.parametrize("options", [dict(), dict(lowercase=False, stop_words=None),
                                     dict(stop_words=["aa", "é9", "İa"])])
def test_native_tokens_equal_count_vectorizer_on_tricky_text(tmp_path, options):
    """The native tokeniser finds CountVectorizer's tokens in text made of characters where the
    word rule is easy to get wrong, in one process and in two."""
    rng = np.random.default_rng(0)
    texts = [(f"t{n}", "".join(rng.choice(TRICKY, size=int(rng.integers(0, 40)))))
             for n in range(300)] + [("last", "aa aa")]
    path = jsonl(tmp_path, texts)
    expected, vocab = reference_counts([t for _, t in texts],
                                       **{"stop_words": "english", **options})
    for n_jobs in (1, 2):
        c = read_collection(path, block_size=7, n_jobs=n_jobs, **options)
        assert c.vocabulary == vocab
        np.testing.assert_array_equal(c.X.toarray(), expected)


def test_own_token_pattern_counts_as_count_vectorizer(tmp_path):
    texts = [("a", "C3PO met R2D2 and c-3po"), ("b", "r2d2 r2d2 x")]
    c = read_collection(jsonl(tmp_path, texts), token_pattern=r"(?u)\b\w+\b", stop_words=None)
    expected, vocab = reference_counts([t for _, t in texts], token_pattern=r"(?u)\b\w+\b")
    assert c.vocabulary == vocab
    np.testing.assert_array_equal(c.X.toarray(), expected)


def test_jsonl_field_names_int_ids_blank_lines_and_compression(tmp_path):
    records = [{"docno": 7, "body": "stock market", "extra": [1]}, {"docno": "b", "body": "cat"}]
    path = tmp_path / "c.jsonl.gz"
    with gzip.open(path, "wt", encoding="utf-8") as f:
        f.write(json.dumps(records[0]) + "\n\n   \n" + json.dumps(records[1]))  # no final newline
    c = read_collection(path, id_field="docno", text_field="body")
    assert c.ids == ["7", "b"]
    assert c.vocabulary == ["cat", "market", "stock"]
    np.testing.assert_array_equal(c.X.toarray(), [[0, 1, 1], [1, 0, 0]])


def test_text_folder(tmp_path):
    folder = tmp_path / "docs"
    (folder / "sub").mkdir(parents=True)
    for i, t in TEXTS[:3]:
        (folder / f"{i}.txt").write_text(t, encoding="utf-8")
    (folder / "sub" / "d9.txt").write_text("café market", encoding="utf-8")
    (folder / ".hidden").write_text("ignored words", encoding="utf-8")
    c = read_collection(folder)
    assert c.format == "text-dir"
    assert c.ids == ["d1.txt", "d2.txt", "d3.txt", "sub/d9.txt"]
    expected, vocab = reference_counts([t for _, t in TEXTS[:3]] + ["café market"],
                                       stop_words="english")
    assert c.vocabulary == vocab
    np.testing.assert_array_equal(c.X.toarray(), expected)


def test_text_folder_encodings(tmp_path):
    folder = tmp_path / "docs"
    folder.mkdir()
    (folder / "a").write_bytes("naïve café".encode("latin-1"))
    with pytest.raises(ReadError, match=r"a: not utf-8 text \(byte 2\)"):
        read_collection(folder)
    assert read_collection(folder, encoding="latin-1").vocabulary == ["café", "naïve"]
    assert read_collection(folder, decode_error="ignore").vocabulary == ["caf", "nave"]


# --------------------------------------------------------------------------- matrix formats

def save_matrix(tmp_path, fmt):
    if fmt == "npz":
        path = tmp_path / "m.npz"
        sp.save_npz(path, COO.tocsr())
    elif fmt == "mtx":
        path = tmp_path / "m.mtx"
        scipy.io.mmwrite(str(path), COO)
    elif fmt == "mtx-dense":
        path = tmp_path / "m.mtx"
        scipy.io.mmwrite(str(path), DENSE)
    elif fmt == "svmlight":
        path = tmp_path / "m.svm"
        dump_svmlight_file(sp.csr_matrix(DENSE), np.zeros(3), str(path), zero_based=True)
    elif fmt == "svmlight.bz2":
        path = tmp_path / "m.svm.bz2"
        raw = tmp_path / "raw.svm"
        dump_svmlight_file(sp.csr_matrix(DENSE), np.zeros(3), str(raw), zero_based=True)
        path.write_bytes(bz2.compress(raw.read_bytes()))
        raw.unlink()
    elif fmt == "npz-dir":
        path = tmp_path / "blocks"
        path.mkdir()
        X = sp.csr_matrix(COO)
        sp.save_npz(path / "part-000.npz", X[:2])
        sp.save_npz(path / "part-001.npz", sp.csr_matrix((0, 5)))   # empty blocks are fine
        sp.save_npz(path / "part-002.npz", X[2:].tocoo())
        (path / "README").write_text("not a block")
    return path


@pytest.mark.parametrize("fmt, expected_format", [
    ("npz", "npz"), ("mtx", "mtx"), ("mtx-dense", "mtx"), ("svmlight", "svmlight"),
    ("svmlight.bz2", "svmlight"), ("npz-dir", "npz-dir"),
])
def test_matrix_formats(tmp_path, fmt, expected_format):
    c = read_collection(save_matrix(tmp_path, fmt))
    assert c.format == expected_format
    assert c.vocabulary is None
    assert_canonical(c.X)
    np.testing.assert_array_equal(c.X.toarray(), DENSE)
    assert c.ids == ["0", "1", "2"]


def test_svmlight_ids_are_row_numbers_like_every_matrix_format(tmp_path):
    path = tmp_path / "m.svmlight"
    path.write_text("# a comment\n1 0:1 3:2\n\n0 qid:4 1:5  # trailing comment\n1 2:1\n")
    c = read_collection(path)
    assert c.ids == ["0", "1", "2"]
    np.testing.assert_array_equal(c.X.toarray(), [[1, 0, 0, 2], [0, 5, 0, 0], [0, 0, 1, 0]])


def test_matrix_values_as_stored_and_vocabulary_file(tmp_path):
    X = sp.csr_matrix(np.array([[0.5, 0.0], [0.0, 2.0]]))
    sp.save_npz(tmp_path / "w.npz", X)
    (tmp_path / "terms.txt").write_text("alpha\nbeta\n", encoding="utf-8")
    c = read_collection(tmp_path / "w.npz", vocabulary_file=tmp_path / "terms.txt")
    assert c.X.dtype == np.float64 and c.vocabulary == ["alpha", "beta"]
    np.testing.assert_array_equal(c.X.toarray(), X.toarray())
    sp.save_npz(tmp_path / "u.npz", sp.csr_matrix(np.array([[1, 2]], dtype=np.uint16)))
    assert read_collection(tmp_path / "u.npz").X.dtype == np.int64


@pytest.mark.parametrize("name, expected", [
    ("a.npz", "npz"), ("a.svm", "svmlight"), ("a.libsvm.gz", "svmlight"), ("a.svmlight", "svmlight"),
    ("a.mtx", "mtx"), ("a.mtx.bz2", "mtx"), ("a.jsonl", "jsonl"), ("a.JSONL.xz", "jsonl"),
    ("a.ndjson", "jsonl"), ("a.json", "jsonl"),
])
def test_detect_format_from_extension(tmp_path, name, expected):
    (tmp_path / name).write_bytes(b"")
    assert detect_format(tmp_path / name) == expected


def test_detect_format_of_folders_and_unknown(tmp_path):
    (tmp_path / "texts").mkdir()
    (tmp_path / "texts" / "a.txt").write_text("x")
    assert detect_format(tmp_path / "texts") == "text-dir"
    assert detect_format(save_matrix(tmp_path, "npz-dir")) == "npz-dir"
    for name in ("a.csv", "noext", "a.npz.gz"):
        (tmp_path / name).write_text("x")
        with pytest.raises(ReadError, match="cannot tell the format"):
            detect_format(tmp_path / name)
    with pytest.raises(ReadError, match="no such file"):
        detect_format(tmp_path / "missing.npz")


def test_format_option_overrides_detection(tmp_path):
    path = write_jsonl(tmp_path / "c.txt", [{"id": "a", "contents": "stock market"}])
    assert read_collection(path, format="jsonl").ids == ["a"]
    with pytest.raises(ValueError, match="unknown format 'csv'"):
        read_collection(path, format="csv")
    with pytest.raises(ReadError, match="format text-dir reads a folder"):
        read_collection(path, format="text-dir")


# --------------------------------------------------------------------------- malformed input

JSONL_ERRORS = [
    ('{"id": "a", "contents": "x"}\n{"id": "b", "contents": \n', r"line 2: not JSON"),
    ('{"id": "a", "contents": "x\n', r"line 1: not JSON \(Unterminated string starting at column 25\)"),
    ('{"id": "a", "contents": "x"}\n\n[1, 2]\n', r"line 3: a record must be a JSON object, not an array"),
    ('{"id": "a"}\n', r"line 1: no field 'contents' \(fields: 'id'\)"),
    ('{"contents": "x"}\n', r"line 1: no field 'id'"),
    ('{"id": "a", "contents": 3}\n', r"line 1: field 'contents' must be a string, not a number"),
    ('{"id": null, "contents": "x"}\n', r"line 1: field 'id' must be a string or an integer, not null"),
    ('{"id": true, "contents": "x"}\n', r"line 1: field 'id' must be a string or an integer"),
    ('{"id": "a", "contents": "x y"}\n{"id": "a", "contents": "z"}\n',
     r"line 2: document id 'a' again \(first at line 1\)"),
    ("", r"empty collection"),
    ("\n  \n", r"empty collection"),
    ('{"id": "a", "contents": "the and of"}\n', r"the documents hold no terms"),
]


@pytest.mark.parametrize("content, message", JSONL_ERRORS)
def test_jsonl_errors(tmp_path, content, message):
    path = tmp_path / "bad.jsonl"
    path.write_text(content, encoding="utf-8")
    with pytest.raises(ReadError, match=rf"^{re.escape(str(path))}: {message}") as info:
        read_collection(path)
    assert "\n" not in str(info.value)


def test_jsonl_binary_garbage_and_truncated_gzip(tmp_path):
    path = tmp_path / "bad.jsonl"
    path.write_bytes(b'{"id": "a", "contents": "x"}\n\xff\xfe\n')
    with pytest.raises(ReadError, match=r"line 2: not UTF-8 text"):
        read_collection(path)
    gz = tmp_path / "bad.jsonl.gz"
    gz.write_bytes(gzip.compress(b'{"id": "a", "contents": "stock"}\n' * 200)[:60])
    with pytest.raises(ReadError, match=r"bad\.jsonl\.gz: the compressed data ends early(, after line \d+)? "
                                        r"\(the file is cut off\)"):
        read_collection(gz)


def test_vectoriser_bounds_that_leave_nothing(tmp_path):
    with pytest.raises(ReadError, match=r"no terms left after the document-frequency bounds"):
        read_collection(jsonl(tmp_path), min_df=5)
    with pytest.raises(ValueError, match=r"max_df=2 \(2 of 5 documents\) is below min_df=3"):
        read_collection(jsonl(tmp_path), min_df=3, max_df=2)
    for bad in (dict(min_df=-1), dict(max_df=1.5), dict(max_features=0), dict(block_size=0),
                dict(min_df="2")):
        with pytest.raises(ValueError):
            read_collection(jsonl(tmp_path), **bad)


def test_matrix_errors(tmp_path):
    cases = []
    p = tmp_path / "notzip.npz"
    p.write_bytes(b"not a zip")
    cases.append((p, r"not a sparse matrix saved with scipy.sparse.save_npz"))
    p = tmp_path / "dense.npz"
    np.savez(p, a=np.ones(3))
    cases.append((p, r"not a sparse matrix saved with scipy.sparse.save_npz"))
    p = tmp_path / "empty.npz"
    sp.save_npz(p, sp.csr_matrix((0, 4)))
    cases.append((p, r"empty collection \(no documents\)"))
    p = tmp_path / "noterms.npz"
    sp.save_npz(p, sp.csr_matrix((3, 0)))
    cases.append((p, r"the collection has no terms \(0 columns\)"))
    p = tmp_path / "neg.npz"
    sp.save_npz(p, sp.csr_matrix(np.array([[1.0, 0.0], [0.0, -2.0]])))
    cases.append((p, r"Negative values in data \(row 1, column 1: entry -2.0\)"))
    p = tmp_path / "nan.mtx"
    scipy.io.mmwrite(str(p), np.array([[1.0, np.nan]]))
    cases.append((p, r"row 0, column 1: entry"))
    p = tmp_path / "bad.mtx"
    p.write_text("%%MatrixMarket matrix coordinate real general\n2 2 1\n1 x 3\n")
    cases.append((p, r"line 3: .x. is not an integer"))
    p = tmp_path / "complex.mtx"
    scipy.io.mmwrite(str(p), sp.coo_matrix(np.array([[1 + 2j, 0]])))
    cases.append((p, r"holds complex numbers"))
    p = tmp_path / "bad.svm"
    p.write_text("1 0:1 2:3\n0 1:2 oops\n")
    cases.append((p, r"line 2: 'oops' is not index:value"))
    p = tmp_path / "badlabel.svm"
    p.write_text("1 0:1\nyes 1:2\n")
    cases.append((p, r"line 2: label 'yes' is not a number"))
    p = tmp_path / "empty.svm"
    p.write_text("# only a comment\n")
    cases.append((p, r"(empty collection|not an SVMlight file)"))
    for path, message in cases:
        with pytest.raises(ReadError, match=rf"^{re.escape(str(path))}: {message}") as info:
            read_collection(path)
        assert "\n" not in str(info.value), path


def test_npz_folder_errors(tmp_path):
    folder = tmp_path / "blocks"
    folder.mkdir()
    sp.save_npz(folder / "a.npz", sp.csr_matrix(np.ones((2, 3))))
    sp.save_npz(folder / "b.npz", sp.csr_matrix(np.ones((2, 4))))
    with pytest.raises(ReadError, match=r"b\.npz: 4 columns, but a\.npz has 3"):
        read_collection(folder)
    (folder / "b.npz").write_bytes(b"junk")
    with pytest.raises(ReadError, match=r"b\.npz: not a sparse matrix"):
        read_collection(folder)
    (folder / "b.npz").unlink()
    (folder / "a.npz").unlink()
    sp.save_npz(folder / "a.npz", sp.csr_matrix((0, 3)))
    with pytest.raises(ReadError, match="empty collection"):
        read_collection(folder)


def test_unreadable_and_missing(tmp_path):
    with pytest.raises(ReadError, match="no such file"):
        read_collection(tmp_path / "missing.jsonl")
    with pytest.raises(ReadError, match=r"3 terms for a matrix of 5 columns"):
        (tmp_path / "terms.txt").write_text("a\nb\nc\n")
        read_collection(save_matrix(tmp_path, "npz"), vocabulary_file=tmp_path / "terms.txt")


@pytest.mark.parametrize("counter", ["NativeCountPass", "NativeScanCountPass"])
def test_vectoriser_holds_one_block_of_text(tmp_path, monkeypatch, counter):
    """The counting never counts more than block_size texts at once (in the second pass when
    the tokens are Python's, in the only pass when they are native)."""
    from tessaline.readers import pool as _textpool

    seen = []
    original = getattr(_textpool, counter).count

    def spy(self, texts):
        seen.append(len(texts))
        return original(self, texts)

    monkeypatch.setattr(getattr(_textpool, counter), "count", spy)
    if counter == "NativeCountPass":   # the two passes: a stream that can be read twice
        from tessaline.readers import text as _text
        monkeypatch.setattr(_text.StreamingVectorizer, "_renumber", None)
        monkeypatch.setattr(_text.StreamingVectorizer, "fit_transform_source",
                            lambda self, source, rows_to=None: (self.fit_source(source),
                                                                self.transform_source(source, rows_to)))
    texts = [(f"d{n}", t) for n, (_, t) in enumerate(TEXTS * 5)]
    c = read_collection(jsonl(tmp_path, texts), block_size=4)
    assert c.X.shape[0] == 25
    assert max(seen) == 4 and sum(seen) == 25


def test_streaming_vectorizer_progress_bars(tmp_path, capsys):
    path = jsonl(tmp_path)
    read_collection(path, progress=True)
    err = capsys.readouterr().err
    assert "reading" in err and "vectorising" in err
    assert StreamingVectorizer().progress is False


def _totals(terms_counts):
    """Totals of one reading process as the scanner hands them over: sorted UTF-8 terms."""
    encoded = [t.encode("utf-8", "surrogatepass") for t, _, _ in terms_counts]
    ends = np.cumsum([len(e) for e in encoded], dtype=np.int64)
    df = np.array([d for _, d, _ in terms_counts], np.int64)
    tf = np.array([f for _, _, f in terms_counts], np.int64)
    return b"".join(encoded), ends.tobytes(), df.tobytes(), tf.tobytes()


def test_term_statistics_of_processes_merge_by_term():
    from tessaline import _tokens

    parts = [_totals([("aa", 1, 2), ("b\ud800", 2, 2), ("zz", 1, 5)]),
             _totals([]),
             _totals([("aa", 3, 3), ("ab", 1, 1), ("zz", 1, 1), ("中文", 2, 4)])]
    # the numbers as a cluster's messages may hand them over: at any offset in their bytes
    shifted = [(b, *(memoryview(b"\0" + x)[1:] for x in numbers)) for b, *numbers in parts]
    for given in (parts, shifted):
        terms, df, tf = _tokens.merge(given)
        assert terms == ["aa", "ab", "b\ud800", "zz", "中文"]
        np.testing.assert_array_equal(np.frombuffer(df, np.int64), [4, 1, 2, 2, 2])
        np.testing.assert_array_equal(np.frombuffer(tf, np.int64), [5, 1, 2, 6, 4])
    with pytest.raises(ValueError, match="not in increasing order"):
        _tokens.merge([_totals([("b", 1, 1), ("a", 1, 1)])])
    with pytest.raises(ValueError, match="not in increasing order"):
        _tokens.merge([_totals([("a", 1, 1), ("a", 1, 1)])])


@pytest.mark.parametrize("decompressor", ["standard library", "isal"])
def test_gzip_members_and_damage_under_either_decompressor(tmp_path, monkeypatch, decompressor):
    """Concatenated gzip members read as one file, and a truncated or damaged one is a ReadError
    naming the file and line, whichever decompressor reads it."""
    from tessaline.readers import base as _readbase

    if decompressor == "isal":
        pytest.importorskip("isal")
        from isal import igzip

        monkeypatch.setitem(_readbase._COMPRESSED, ".gz", igzip.open)
    else:
        monkeypatch.setitem(_readbase._COMPRESSED, ".gz", gzip.open)
    lines = [json.dumps({"id": f"d{i}", "contents": f"stock market {i % 7} cat"}) + "\n"
             for i in range(300)]
    good = tmp_path / "two.jsonl.gz"
    good.write_bytes(gzip.compress("".join(lines[:120]).encode())
                     + gzip.compress("".join(lines[120:]).encode()))
    c = read_collection(good)
    assert c.ids == [f"d{i}" for i in range(300)]
    whole = gzip.compress("".join(lines).encode())
    damaged = bytearray(whole)
    damaged[len(damaged) // 2] ^= 0xFF
    for name, data, message in (
            ("cut.jsonl.gz", whole[: len(whole) // 2], r"the compressed data ends early, after line \d+ \(the file "
                                                       r"is cut off\)"),
            ("bad.jsonl.gz", bytes(damaged), r"line \d+: cannot read")):
        path = tmp_path / name
        path.write_bytes(data)
        with pytest.raises(ReadError, match=rf"{name.replace('.', '[.]')}: {message}"):
            read_collection(path)


@pytest.mark.parametrize("n_jobs, pattern", [(1, None), (2, None), (1, r"(?u)\b[a-z]{3,}\b")])
def test_stream_collection_counts_as_the_collection_was_counted(corpus, n_jobs, pattern):
    from tessaline.readers.text import TOKEN_PATTERN
    from tessaline.readers import stream_collection

    whole = read_collection(corpus["jsonl"], **({} if pattern is None else {"token_pattern": pattern}))
    vectorizer = {"stop_words": "english", "lowercase": True, "token_pattern": pattern or TOKEN_PATTERN}
    blocks = list(stream_collection(corpus["jsonl"], vocabulary=whole.vocabulary, vectorizer=vectorizer,
                                    block_size=7, n_jobs=n_jobs))
    assert [i for ids, _ in blocks for i in ids] == whole.ids
    assert (sp.vstack([b for _, b in blocks]) != whole.X).nnz == 0
    with pytest.raises(TypeError, match="min_df"):
        next(stream_collection(corpus["jsonl"], vocabulary=whole.vocabulary, vectorizer=vectorizer, min_df=2))


@pytest.mark.parametrize("piece", [5, 64, 1 << 20])
@pytest.mark.parametrize("n_jobs", [1, 2])
def test_json_lines_read_in_any_pieces_keep_their_records_and_line_numbers(tmp_path, limits, piece, n_jobs):
    """The reader hands out pieces of whole lines that the reading processes cut: pieces smaller than a line,
    blank lines and a last line without its end change neither the records nor where an error is said to be."""
    lines = [json.dumps({"id": f"d{i}", "contents": t}) for i, (_, t) in enumerate(TEXTS * 3)]
    lines[4:4] = ["", "   "]
    path = tmp_path / "c.jsonl"
    path.write_text("\n".join(lines))   # no line end after the last record
    expected = read_collection(path, min_df=1, n_jobs=1)
    limits(read_bytes=piece)
    got = read_collection(path, min_df=1, n_jobs=n_jobs)
    assert got.ids == expected.ids and (got.X != expected.X).nnz == 0
    lines[9] = '{"id": "bad", "contents": '
    path.write_text("\n".join(lines) + "\n")
    with pytest.raises(ReadError, match=r"c\.jsonl: line 10: not JSON"):
        read_collection(path, min_df=1, n_jobs=n_jobs)


@pytest.mark.parametrize("colliding", [False, True])
def test_the_first_repeated_id_is_named_whatever_the_ids_hash_to(tmp_path, monkeypatch, colliding):
    """Repeats are found by the ids' hashes once the first pass is over: ids of equal hashes are told apart, and
    the repeat named is the first one in input order."""
    from tessaline.readers import text as _text

    if colliding:
        monkeypatch.setattr(_text, "hash", lambda s: 7, raising=False)
    ids = ["a", "b", "c", "d", "b", "e", "a", "c"]
    path = jsonl(tmp_path, [(i, "stock market") for i in ids])
    with pytest.raises(ReadError, match=r"line 5: document id 'b' again \(first at line 2\)"):
        read_collection(path, min_df=1)
    path = jsonl(tmp_path, [(i, "stock market") for i in "abcdef"], name="fine.jsonl")
    assert read_collection(path, min_df=1).ids == list("abcdef")


def test_read_ids_give_back_every_id_as_it_was():
    """Ids kept as one piece of UTF-8: names with surrogate escapes, empty and non-ASCII ids come back the same,
    by index, slice and iteration, and through pickling."""
    import pickle

    from tessaline.readers import ReadIds

    given = ["a", "", "caf\u00e9", "bad\udcff", "\U0001f600", "z"]
    ids = ReadIds(given[:2])
    ids.extend(given[2:])
    assert len(ids) == 6 and list(ids) == given and ids == given and given == ids and ids != given[:-1]
    assert [ids[i] for i in range(-6, 6)] == given * 2 and ids[1:5] == given[1:5] and ids[::-2] == given[::-2]
    with pytest.raises(IndexError):
        ids[6]
    again = pickle.loads(pickle.dumps(ids))
    assert again == ids and again.nbytes < 100
