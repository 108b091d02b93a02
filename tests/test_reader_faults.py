"""The readers against hostile input: streams where a file is expected, names and ids that are not
UTF-8, threads left reading after an error, repeated terms, inputs that change between passes,
odd entries among row blocks, linked and compressed text folders, folders of JSON lines,
compressed files cut off, a full disk, and the names of the shard files."""
import bz2
import errno
import gzip
import io
import json
import lzma
import os
import sys
import threading
import zlib

import numpy as np
import pytest
import scipy.io
import scipy.sparse as sp

from tessaline.readers import ReadError, detect_format, read_collection, read_vocabulary, stream_collection

WORDS = "stock market shares prices cat dog pet kitten rain storm wind cloud".split()
VECTORIZER = {"stop_words": "english", "lowercase": True, "token_pattern": r"(?u)\b\w\w+\b"}


def records(n, prefix="d", seed=0):
    rng = np.random.default_rng(seed)
    return [{"id": f"{prefix}{i}", "contents": " ".join(rng.choice(WORDS, size=10))} for i in range(n)]


def jsonl_bytes(recs):
    return "".join(json.dumps(r) + "\n" for r in recs).encode()


@pytest.fixture
def docs(tmp_path):
    path = tmp_path / "docs.jsonl"
    path.write_bytes(jsonl_bytes(records(120)))
    return path


def streamed(path, model, **kw):
    blocks = list(stream_collection(path, vocabulary=model.vocabulary, vectorizer=VECTORIZER, **kw))
    return [i for ids, _ in blocks for i in ids], sp.vstack([X for _, X in blocks]).tocsr()


def feed(path, data):
    """Writes ``data`` into a FIFO (a path) or a pipe (its write end, closed after) from a thread
    of its own."""
    def write():
        with open(path, "wb") as f:
            f.write(data)

    thread = threading.Thread(target=write, daemon=True)
    thread.start()
    return thread


# --------------------------------------------------------------------------- streams

@pytest.mark.timeout(60)   # a regression hangs on the stream: fail, do not hang the suite
@pytest.mark.parametrize("kind", ["stdin", "fifo", "pipe"])
def test_stream_collection_reads_standard_input_fifos_and_pipes_in_one_pass(docs, tmp_path, monkeypatch, kind):
    model = read_collection(docs, min_df=1)
    data = docs.read_bytes()
    if kind == "stdin":
        monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(data)))
        path, writer = "-", None
    elif kind == "fifo":
        path = tmp_path / "in.jsonl"
        os.mkfifo(path)
        writer = feed(path, data)
    else:   # what <(...) gives: /dev/fd/N of a pipe whose only write end is the writer's
        r, w = os.pipe()
        path = f"/dev/fd/{r}"
        writer = feed(w, data)
    try:
        ids, X = streamed(path, model, format=None if kind == "fifo" else "jsonl", block_size=7)
    finally:
        if kind == "pipe":
            os.close(r)
    if writer is not None:
        writer.join()
    assert ids == model.ids and (X != model.X).nnz == 0


@pytest.mark.timeout(60)
@pytest.mark.parametrize("fmt", ["svmlight", "mtx"])
def test_stream_collection_reads_a_matrix_from_standard_input(tmp_path, monkeypatch, fmt):
    from sklearn.datasets import dump_svmlight_file

    X = sp.csr_matrix(np.array([[1, 0, 2], [0, 3, 0], [4, 0, 5]], dtype=np.float64))
    path = tmp_path / f"X.{fmt}"
    if fmt == "svmlight":
        dump_svmlight_file(X, np.zeros(3), str(path), zero_based=True)
    else:
        scipy.io.mmwrite(str(path), X)
    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(path.read_bytes())))
    blocks = list(stream_collection("-", format=fmt, **({"zero_based": True} if fmt == "svmlight" else {})))
    assert [b[0] for b in blocks] == [["0", "1", "2"]]
    assert (blocks[0][1] != X).nnz == 0


@pytest.mark.timeout(60)   # a regression blocks on the FIFO, which has no writer: fail, do not hang
@pytest.mark.parametrize("name, fmt", [("in.jsonl", None), ("X.npz", None), ("X.mtx", None), ("-", "jsonl")])
def test_read_collection_refuses_a_stream_before_reading_a_byte(tmp_path, name, fmt):
    if name == "-":
        path = "-"
    else:
        path = tmp_path / name
        os.mkfifo(path)
    with pytest.raises(ReadError, match=r"^(-: is standard input|.*: is a named pipe).*save it to a file first"):
        read_collection(path, format=fmt)


@pytest.mark.timeout(60)
def test_a_failing_read_ahead_thread_is_an_error_of_the_reader():
    from tessaline.readers.base import Tally, read_ahead

    class Failing(io.RawIOBase):
        calls = 0

        def readable(self):
            return True

        def readinto(self, b):
            self.calls += 1
            if self.calls > 3:
                raise OSError(errno.EIO, "Input/output error")
            b[:4] = b"abc\n"
            return 4

    raw = io.BufferedReader(Failing(), buffer_size=4)
    items = list(read_ahead(raw, Tally(raw), 8))
    assert b"".join(p for p, _, _ in items) == b"abc\n" * 3
    assert isinstance(items[-1][2], OSError)


# --------------------------------------------------------------------------- names and ids

def test_file_names_that_are_not_utf8_are_kept_and_written_back(tmp_path, monkeypatch):
    from tessaline.sharding.files import write_text_shards
    from tessaline.readers import _text_source

    folder = tmp_path / "texts"
    folder.mkdir()
    odd = os.fsdecode(b"caf\xe9.txt")
    (folder / odd).write_text("stock market prices")
    (folder / "ok.txt").write_text("cat dog kitten")
    c = read_collection(folder, min_df=1)
    assert c.ids == [odd, "ok.txt"]
    out = tmp_path / "shards"
    out.mkdir()
    write_text_shards(out, "jsonl", _text_source(folder, "text-dir", {}, ()), c.ids, np.array([0, 0]), 1)
    data = (out / "shard-00000.jsonl").read_bytes()
    data.decode("utf-8")   # valid UTF-8: other tools read the shard file too
    back = read_collection(out / "shard-00000.jsonl", min_df=1)
    assert back.ids == c.ids and (back.X != c.X).nnz == 0


def test_assignment_of_a_cluster_writes_file_names_back_as_their_bytes():
    from tessaline.distributed._text import _assignment_text, _Strings

    text = _assignment_text(_Strings([os.fsdecode(b"caf\xe9.txt"), "b"]), np.array([1, 0]), 0)
    assert text == b"caf\xe9.txt\t1\nb\t0\n"


@pytest.mark.parametrize("line", [b'{"id": "\\ud800", "contents": "cat dog"}',
                                  b'{"id": "x\xed\xa0\x80", "contents": "cat dog"}'])
def test_an_id_with_a_lone_surrogate_is_refused_where_it_is_read(tmp_path, line):
    from tessaline.distributed._text import _scan

    path = tmp_path / "ids.jsonl"
    path.write_bytes(b'{"id": "a", "contents": "stock market"}\n\n' + line + b"\n")
    message = rf"^{path}: line 3: the document id .* holds the lone surrogate '\\ud800'"
    with pytest.raises(ReadError, match=message):
        read_collection(path, min_df=1)
    with pytest.raises(ReadError, match=message):
        list(stream_collection(path, vocabulary=["market", "stock"], vectorizer=VECTORIZER))
    with pytest.raises(ReadError, match=message):   # a partition read by a Dask worker
        _scan(str(path), "jsonl", {})


# --------------------------------------------------------------------------- no thread outlives its call

def _reading_threads():
    return {t for t in threading.enumerate() if t.is_alive() and t is not threading.main_thread()}


@pytest.mark.parametrize("n_jobs", [1, 2])
def test_no_thread_is_left_reading_after_an_error(limits, tmp_path, n_jobs):

    limits(read_bytes=256)   # the thread reads far ahead of the error
    path = tmp_path / "body.jsonl"
    recs = [{"id": r["id"], "body": r["contents"]} for r in records(400)]
    path.write_bytes(jsonl_bytes(recs))
    before = _reading_threads()
    with pytest.raises(ReadError, match=r"line 1: no field 'contents'") as info:
        read_collection(path, n_jobs=n_jobs)
    assert _reading_threads() == before, info.value
    late = tmp_path / "late.jsonl"
    late.write_bytes(jsonl_bytes(records(300)) + b"[1]\n" + jsonl_bytes(records(100, "e")))
    with pytest.raises(ReadError, match=r"line 301: a record must be a JSON object"):
        list(stream_collection(late, vocabulary=["cat", "dog"], vectorizer=VECTORIZER, n_jobs=n_jobs,
                               block_size=50))
    assert _reading_threads() == before


# --------------------------------------------------------------------------- vocabulary files

def test_a_vocabulary_with_a_repeated_term_is_refused(tmp_path):
    path = tmp_path / "terms.txt"
    path.write_text("cat\ndog\nrain\ndog\nsnow\n")
    with pytest.raises(ReadError, match=rf"^{path}: line 4: term 'dog' again \(first at line 2\)"):
        read_vocabulary(path, 5)
    sp.save_npz(tmp_path / "X.npz", sp.csr_matrix(np.ones((2, 5))))
    with pytest.raises(ReadError, match=r"line 4: term 'dog' again"):
        read_collection(tmp_path / "X.npz", vocabulary_file=path)


# --------------------------------------------------------------------------- inputs that change between passes

def _text_folder(tmp_path):
    folder = tmp_path / "texts"
    folder.mkdir()
    for r in records(30):
        (folder / f"{r['id']}.txt").write_text(r["contents"])
    return folder


def _change(path, how):
    """Another text under the same name (so the same ids): rewritten in place with its time kept,
    appended to, or replaced by a new file."""
    data = path.read_bytes()
    other = data.replace(b"stock", b"STOCK").replace(b"cat", b"CAT")
    assert other != data
    if how == "same size and time":
        st = os.stat(path)
        with open(path, "r+b") as f:
            f.write(other)
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
    elif how == "appended":
        with open(path, "ab") as f:
            f.write(b"\n")
    else:
        new = path.with_name(path.name + ".new")
        new.write_bytes(other)
        os.replace(new, path)


CHANGES = ["same size and time", "appended", "replaced"]
REASONS = {"same size and time": "its bytes differ", "appended": "it was .* bytes, now",
           "replaced": "it was replaced by another file"}


@pytest.mark.parametrize("how, n_jobs", [(how, 1) for how in CHANGES] + [("same size and time", 2)])
@pytest.mark.parametrize("fmt", ["jsonl", "text-dir"])
def test_an_input_changed_before_the_counting_pass_stops_it(docs, tmp_path, monkeypatch, how, fmt, n_jobs):
    from tessaline.readers.text import StreamingVectorizer

    path = docs if fmt == "jsonl" else _text_folder(tmp_path)
    victim = docs if fmt == "jsonl" else path / "d7.txt"
    fix = StreamingVectorizer.fix_vocabulary

    def between_the_passes(self, *args):
        fix(self, *args)
        _change(victim, how)

    monkeypatch.setattr(StreamingVectorizer, "fix_vocabulary", between_the_passes)
    # a token pattern of its own is counted in Python, in a second pass over the input (the
    # native tokeniser reads it once)
    with pytest.raises(ReadError, match=rf"^{victim} changed while being read \({REASONS[how]}"):
        read_collection(path, min_df=1, n_jobs=n_jobs, token_pattern=r"(?u)\b\w+\b")


@pytest.mark.parametrize("how", CHANGES)
@pytest.mark.parametrize("fmt", ["jsonl", "text-dir"])
def test_an_input_changed_before_the_shard_files_pass_stops_it(docs, tmp_path, how, fmt):
    from tessaline.sharding.files import write_text_shards
    from tessaline.readers import _text_source

    path = docs if fmt == "jsonl" else _text_folder(tmp_path)
    victim = docs if fmt == "jsonl" else path / "d7.txt"
    c = read_collection(path, min_df=1)
    out = tmp_path / "shards"
    out.mkdir()
    write_text_shards(out, "jsonl", _text_source(path, fmt, {}, ()), c.ids, np.zeros(len(c.ids), int), 1)
    _change(victim, how)
    with pytest.raises(ReadError, match=rf"^{victim} changed while being read \({REASONS[how]}"):
        write_text_shards(out, "jsonl", _text_source(path, fmt, {}, ()), c.ids, np.zeros(len(c.ids), int), 1)


def test_the_command_stops_when_the_input_changes_during_the_run(docs, tmp_path, capsys, monkeypatch):
    import tessaline
    from helpers_cli import run

    shard = tessaline.make_shards

    def meanwhile(*args, **kwargs):
        result = shard(*args, **kwargs)
        _change(docs, "same size and time")
        return result

    monkeypatch.setattr(tessaline, "make_shards", meanwhile)
    code, _, err = run(["shard", docs, "--shards", 2, "--min-df", 1, "--out", tmp_path / "out", "--write-shards"],
                       capsys)
    assert code == 1 and "changed while being read (its bytes differ" in err and len(err.splitlines()) == 1
    assert not (tmp_path / "out" / "shards").exists()


def test_a_partition_changed_before_the_workers_count_it_stops_them(docs):
    from tessaline.distributed._text import _count, _scan, _Strings

    scanned = _scan(str(docs), "jsonl", {"min_df": 1})
    _change(docs, "same size and time")
    with pytest.raises(ReadError, match="changed while being read"):
        _count(scanned, _Strings(["cat", "stock"]), {})


# --------------------------------------------------------------------------- row blocks

@pytest.mark.timeout(60)
@pytest.mark.parametrize("entry, what", [("dangling", r"a link to a missing file"),
                                         ("fifo", r"is a named pipe \(FIFO\) or a pipe, not a regular file")])
def test_an_odd_entry_among_row_blocks_is_refused(tmp_path, entry, what):
    folder = tmp_path / "blocks"
    folder.mkdir()
    sp.save_npz(folder / "a.npz", sp.csr_matrix(np.ones((2, 3))))
    sp.save_npz(folder / "c.npz", sp.csr_matrix(np.ones((1, 3))))
    if entry == "dangling":
        os.symlink(tmp_path / "gone.npz", folder / "b.npz")
    else:
        os.mkfifo(folder / "b.npz")
    assert detect_format(folder) == "npz-dir"
    with pytest.raises(ReadError, match=rf"^{folder / 'b.npz'}: {what}"):
        read_collection(folder)


# --------------------------------------------------------------------------- text folders

def test_links_to_folders_are_followed_and_each_folder_read_once(tmp_path):
    folder = tmp_path / "texts"
    (folder / "a").mkdir(parents=True)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    for r in records(6):
        (folder / "a" / f"{r['id']}.txt").write_text(r["contents"])
    for r in records(4, "e", seed=1):
        (elsewhere / f"{r['id']}.txt").write_text(r["contents"])
    os.symlink(elsewhere, folder / "linked")
    os.symlink(elsewhere, folder / "zz-again")   # the same folder by a second link
    os.symlink(folder, folder / "a" / "up")       # a cycle
    c = read_collection(folder, min_df=1)
    assert c.ids == [f"a/d{i}.txt" for i in range(6)] + [f"linked/e{i}.txt" for i in range(4)]
    assert c.details["skipped_files"] == {}


@pytest.mark.parametrize("suffix, compress", [(".gz", gzip.compress), (".bz2", bz2.compress), (".xz", lzma.compress)])
def test_a_folder_of_compressed_text_files_is_read_decompressed(tmp_path, suffix, compress):
    plain, packed = tmp_path / "plain", tmp_path / "packed"
    plain.mkdir()
    packed.mkdir()
    for r in records(12):
        (plain / f"{r['id']}.txt").write_text(r["contents"])
        (packed / f"{r['id']}.txt{suffix}").write_bytes(compress(r["contents"].encode()))
    a, b = read_collection(plain, min_df=1), read_collection(packed, min_df=1)
    assert b.ids == [i + suffix for i in a.ids]
    assert b.vocabulary == a.vocabulary and (a.X != b.X).nnz == 0
    (packed / f"d3.txt{suffix}").write_bytes(compress(b"stock market " * 500)[:40])
    with pytest.raises(ReadError, match=rf"^{packed / ('d3.txt' + suffix)}: the compressed data ends early"):
        read_collection(packed, min_df=1)


# --------------------------------------------------------------------------- folders of JSON lines

@pytest.fixture
def jsonl_folder(tmp_path):
    folder = tmp_path / "parts"
    (folder / "sub").mkdir(parents=True)
    (folder / "b.jsonl").write_bytes(jsonl_bytes(records(20, "b", 1)))
    (folder / "a.ndjson").write_bytes(jsonl_bytes(records(15, "a", 2)))
    (folder / "sub" / "c.jsonl.gz").write_bytes(gzip.compress(jsonl_bytes(records(10, "c", 3))))
    return folder


def test_a_folder_of_json_lines_is_one_collection_on_one_machine_as_on_a_cluster(jsonl_folder, tmp_path):
    from tessaline.distributed._text import _scan

    assert detect_format(jsonl_folder) == "jsonl"
    c = read_collection(jsonl_folder, min_df=1)
    files = [jsonl_folder / "a.ndjson", jsonl_folder / "b.jsonl", jsonl_folder / "sub" / "c.jsonl.gz"]
    # what each Dask worker reads of its partition, in the partitions' order
    assert c.ids == [i for f in files for i in _scan(str(f), "jsonl", {}).ids.list()]
    whole = tmp_path / "whole.jsonl"
    whole.write_bytes(b"".join(gzip.decompress(f.read_bytes()) if f.suffix == ".gz" else f.read_bytes()
                               for f in files))
    one = read_collection(whole, min_df=1)
    assert c.ids == one.ids and c.vocabulary == one.vocabulary and (c.X != one.X).nnz == 0
    ids, X = streamed(jsonl_folder, one, block_size=4)
    assert ids == one.ids and (X != one.X).nnz == 0
    per_file = read_collection(jsonl_folder, format="text-dir", min_df=1)
    assert per_file.ids == ["a.ndjson", "b.jsonl", "sub/c.jsonl.gz"]


def test_errors_in_a_folder_of_json_lines_name_the_file_and_its_line(jsonl_folder):
    (jsonl_folder / "b.jsonl").write_bytes(jsonl_bytes(records(3, "b")) + b'{"id": "a4", "contents": "x"}\n')
    with pytest.raises(ReadError, match=rf"^{jsonl_folder / 'b.jsonl'}: line 4: document id 'a4' again "
                                        rf"\(first at {jsonl_folder / 'a.ndjson'}: line 5\)"):
        read_collection(jsonl_folder, min_df=1)
    (jsonl_folder / "notes.txt").write_text("cat dog")
    assert detect_format(jsonl_folder) == "text-dir"
    with pytest.raises(ReadError, match=r"must hold only JSON lines files"):
        read_collection(jsonl_folder, format="jsonl")


# --------------------------------------------------------------------------- compressed files cut off

@pytest.mark.parametrize("decompressor", ["standard library", "isal"])
def test_a_cut_off_gzip_file_says_after_which_line_its_data_ends(tmp_path, monkeypatch, decompressor):
    from tessaline.readers import base as _readbase

    if decompressor == "isal":
        pytest.importorskip("isal")
        from isal import igzip

        monkeypatch.setitem(_readbase._COMPRESSED, ".gz", igzip.open)
    else:
        monkeypatch.setitem(_readbase._COMPRESSED, ".gz", gzip.open)
    whole = gzip.compress(jsonl_bytes(records(20000)), compresslevel=1)
    cut = whole[: len(whole) // 2]
    lines = zlib.decompressobj(wbits=31).decompress(cut).count(b"\n")
    path = tmp_path / "cut.jsonl.gz"
    path.write_bytes(cut)
    with pytest.raises(ReadError, match=rf"^{path}: the compressed data ends early, after line {lines} "
                                        r"\(the file is cut off\)$"):
        read_collection(path)


# --------------------------------------------------------------------------- a full disk

@pytest.mark.parametrize("failure", [OSError("674543 requested and 441312 written"),
                                     OSError(errno.ENOSPC, "No space left on device")])
def test_a_full_tmp_dir_is_said_as_such(tmp_path, capsys, monkeypatch, docs, failure):
    from helpers_cli import run

    from tessaline.readers import rowblocks as _rowblocks

    def full(path, array):
        raise failure

    monkeypatch.setattr(_rowblocks.np, "save", full)
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    with pytest.raises(OSError, match=r"no space left on its device .*at least \d+ bytes more") as info:
        read_collection(docs, min_df=1, rows_to=scratch / "rows")
    assert info.value.errno == errno.ENOSPC and info.value.filename == str(scratch)
    if failure.errno is None:
        assert info.value.needed >= (674543 - 441312) * 4
    code, _, err = run(["shard", docs, "--shards", 2, "--min-df", 1, "--out", tmp_path / "out",
                        "--tmp-dir", scratch], capsys)
    assert code == 1 and len(err.splitlines()) == 1
    assert err.startswith(f"tessaline: error: {scratch}: no space left on its device")


# --------------------------------------------------------------------------- shard file names

@pytest.mark.parametrize("names, expected", [
    (["shard-00000.jsonl", "shard-99999.jsonl.gz"], True),
    (["shard-100000.jsonl", "shard-1234567.npz", "shard-00042.npz"], True),
    (["shard-012345.jsonl"], False),   # six digits with a leading zero: not a name the writer makes
    (["shard-0001.jsonl"], False),
    (["shard-00001.txt"], False),
    (["notes.txt"], False),
])
def test_a_shards_folder_of_more_than_100000_shards_is_the_commands_own(tmp_path, names, expected):
    from tessaline.sharding.files import ours, shard_file

    assert shard_file(123456, "jsonl") == "shard-123456.jsonl"
    for name in names:
        (tmp_path / name).touch()
    assert ours(tmp_path) is expected
