"""Inputs named by URLs and read through fsspec: file:// patterns, folders and chains give the shards of the
same local files, on a local Dask cluster (the workers open the files, the driver only lists them) and in one
process; an S3 stand-in on the loopback read by the workers with --storage-option; and the one-line errors of
a missing extra, an unknown protocol, a URL that names nothing and a store that refuses access."""

import gzip
import json
import logging

import numpy as np
import pytest
import scipy.sparse as sp


@pytest.fixture(autouse=True)
def _needs_fsspec():
    # imported by the tests, not when the suite is collected: the other tests' processes go without it
    pytest.importorskip("fsspec")


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    """150 documents of four topics as three gzip'd JSON lines parts of unequal sizes, and as one plain file."""
    rng = np.random.default_rng(7)
    words = [f"w{i:03d}" for i in range(240)]
    folder = tmp_path_factory.mktemp("remote")
    (folder / "parts").mkdir()
    docs = []
    for d in range(150):
        topic = d % 4
        text = " ".join(rng.choice(words[topic * 60:topic * 60 + 70], rng.integers(3, 25)))
        docs.append(json.dumps({"id": f"doc-{d}", "contents": text}) + "\n")
    for i, (a, z) in enumerate([(0, 30), (30, 100), (100, 150)]):
        with gzip.open(folder / "parts" / f"part-{i}.jsonl.gz", "wt", encoding="utf-8") as f:
            f.write("".join(docs[a:z]))
    (folder / "all.jsonl").write_text("".join(docs), encoding="utf-8")
    return folder


@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0",
                                  silence_logs=logging.ERROR) as cluster, distributed.Client(cluster) as c:
        yield c


def _shard(argv, capsys):
    from tessaline import cli

    status = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return status, out, err


COMMON = ["--shards", 4, "--min-df", 2, "--threads", 1, "-q"]


def _outputs(folder):
    return {name: (folder / name).read_text() for name in ("assignment.tsv", "vocabulary.txt")}


def _driver_opens_nothing(monkeypatch):
    """Any file opened through fsspec, or any JSON lines read, in this process (the driver) fails the test:
    listing (glob, find, info) is all it may do. The workers are processes of their own."""
    import fsspec

    from tessaline.readers import sources

    def refuse(*a, **k):
        raise AssertionError("the driver opened an input")

    monkeypatch.setattr(fsspec.spec.AbstractFileSystem, "open", refuse)
    monkeypatch.setattr(fsspec.core.OpenFile, "open", refuse)
    monkeypatch.setattr(fsspec.core.OpenFile, "__enter__", refuse)
    monkeypatch.setattr(sources.JsonLinesSource, "_chunks", refuse)


@pytest.fixture(scope="module")
def local_runs(corpus, client, tmp_path_factory):
    """The command on the local paths: in one process on the one file, and on the cluster on the parts."""
    from tessaline import cli

    out = tmp_path_factory.mktemp("local")
    assert cli.main([str(a) for a in ["shard", corpus / "all.jsonl", *COMMON, "--out", out / "one"]]) == 0
    assert cli.main([str(a) for a in ["shard", corpus / "parts" / "part-*.jsonl.gz", *COMMON, "--scheduler",
                                      client.scheduler.address, "--out", out / "dask"]]) == 0
    return {"one": _outputs(out / "one"), "dask": _outputs(out / "dask")}


@pytest.mark.parametrize("where", ["dask", "one"])
@pytest.mark.parametrize("form", ["file://{parts}/part-*.jsonl.gz", "file://{parts}/",
                                  "simplecache::file://{parts}/part-?.jsonl.gz"])
def test_file_urls_give_the_shards_of_the_local_paths(form, where, corpus, client, local_runs, tmp_path, capsys,
                                                      monkeypatch):
    url = form.format(parts=corpus / "parts")
    extra = ["--scheduler", client.scheduler.address] if where == "dask" else []
    if where == "dask":
        _driver_opens_nothing(monkeypatch)
    status, _, err = _shard(["shard", url, *COMMON, *extra, "--out", tmp_path / "o"], capsys)
    assert status == 0, err
    assert _outputs(tmp_path / "o") == local_runs[where]
    summary = json.loads((tmp_path / "o" / "summary.json").read_text())
    if where == "dask":
        assert summary["dask"]["read_on"] == "workers" and summary["dask"]["partitions"] == 3
        assert summary["input"]["partitions"][0].endswith("part-0.jsonl.gz")


def test_the_python_readers_keep_urls_as_urls(corpus, client):
    from tessaline import distributed as td
    from tessaline import readers

    parts = sorted((corpus / "parts").iterdir())
    here = td.read_text(parts, client=client, min_df=2)
    got = td.read_text([f"file://{corpus}/parts/part-*.jsonl.gz"], client=client, min_df=2)
    assert got.paths == [f"file://{p}" for p in parts]
    assert got.vocabulary == here.vocabulary and got.sizes.tolist() == [30, 70, 50]
    counts = sp.vstack(client.gather(got.counts), format="csr")
    assert (counts != sp.vstack(client.gather(here.counts), format="csr")).nnz == 0
    # in one process: the files of the pattern one after another, as the one file
    one = readers.read_collection(corpus / "all.jsonl", min_df=2)
    url = readers.read_collection(f"file://{corpus}/parts/part-*.jsonl.gz", min_df=2)
    assert url.vocabulary == one.vocabulary and list(url.ids) == list(one.ids) and (url.X != one.X).nnz == 0
    with pytest.raises(ValueError, match="storage_options applies to a URL"):
        readers.read_collection(corpus / "all.jsonl", storage_options={"anon": True})


@pytest.fixture(scope="module")
def s3(corpus):
    """A moto S3 server on the loopback holding the gzip'd parts in bucket 'corpus' under 'parts/'."""
    pytest.importorskip("s3fs")
    moto_server = pytest.importorskip("moto.server")
    server = moto_server.ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    try:
        host, port = server.get_host_and_port()
        endpoint = f"http://{host}:{port}"
        import s3fs

        fs = s3fs.S3FileSystem(key="testing", secret="testing", client_kwargs={"endpoint_url": endpoint},
                               skip_instance_cache=True)
        fs.mkdir("corpus")
        for part in sorted((corpus / "parts").iterdir()):
            fs.put_file(str(part), f"corpus/parts/{part.name}")
        yield endpoint
    finally:
        server.stop()


def test_an_s3_store_read_by_the_workers_gives_the_shards_of_the_local_files(s3, client, local_runs, tmp_path,
                                                                              capsys, monkeypatch):
    _driver_opens_nothing(monkeypatch)
    options = ["--storage-option", f"endpoint_url={s3}", "--storage-option", "key=testing",
               "--storage-option", "secret=not-in-the-summary"]
    status, _, err = _shard(["shard", "s3://corpus/parts/part-*.jsonl.gz", *COMMON, *options, "--scheduler",
                             client.scheduler.address, "--out", tmp_path / "o"], capsys)
    assert status == 0, err
    assert _outputs(tmp_path / "o") == local_runs["dask"]
    summary = (tmp_path / "o" / "summary.json").read_text()
    assert "not-in-the-summary" not in summary and "secret=..." in summary
    assert json.loads(summary)["input"]["partitions"] == [f"s3://corpus/parts/part-{i}.jsonl.gz" for i in range(3)]
    # a folder of the store, and a pattern that matches nothing there
    status, _, err = _shard(["shard", "s3://corpus/parts/", *COMMON, *options, "--scheduler",
                             client.scheduler.address, "--out", tmp_path / "folder"], capsys)
    assert status == 0, err
    assert _outputs(tmp_path / "folder") == local_runs["dask"]
    status, _, err = _shard(["shard", "s3://corpus/parts/nothing-*.jsonl", *COMMON, *options, "--scheduler",
                             client.scheduler.address, "--out", tmp_path / "none"], capsys)
    assert status == 2 and err.strip() == ("tessaline: error: s3://corpus/parts/nothing-*.jsonl: the pattern "
                                           "matches no file")


def _refused(*a, **k):
    raise PermissionError("Access Denied")


@pytest.mark.parametrize("case, status, message", [
    ("nothing", 2, "file://{parts}/none-*.jsonl.gz: the pattern matches no file"),
    ("missing", 2, "file://{parts}/gone.jsonl: no such file or folder"),
    ("protocol", 2, "nosuch://bucket/part-*.jsonl: Protocol not known: nosuch"),
    ("refused", 1, "access refused (Access Denied); check the credentials"),
    ("not json lines", 2, "not a JSON lines file by its name"),
    ("local with option", 2, "--storage-option is used with a URL INPUT only"),
    ("bad option", 2, "--storage-option: expected KEY=VALUE, got 'anon'"),
    ("format", 2, "a URL is read as JSON lines files"),
])
def test_url_errors_are_one_line(case, status, message, corpus, tmp_path, capsys, monkeypatch):
    parts = corpus / "parts"
    argv = {"nothing": [f"file://{parts}/none-*.jsonl.gz"], "missing": [f"file://{parts}/gone.jsonl"],
            "protocol": ["nosuch://bucket/part-*.jsonl"], "refused": [f"file://{parts}/part-*.jsonl.gz"],
            "not json lines": [f"file://{tmp_path}/mixed/*"],
            "local with option": [parts, "--storage-option", "anon=true"],
            "bad option": [f"file://{parts}/", "--storage-option", "anon"],
            "format": [f"file://{parts}/", "--format", "text-dir"]}[case]
    if case == "not json lines":
        (tmp_path / "mixed").mkdir()
        (tmp_path / "mixed" / "a.jsonl").write_text('{"id": 1, "contents": "a b"}\n')
        (tmp_path / "mixed" / "notes.txt").write_text("a note\n")
    if case == "refused":
        from fsspec.implementations.local import LocalFileSystem

        monkeypatch.setattr(LocalFileSystem, "glob", _refused)
    got, _, err = _shard(["shard", *argv, *COMMON, "--out", tmp_path / "o"], capsys)
    assert got == status and message.format(parts=parts) in err, err
    assert len(err.strip().splitlines()) == 1 and "Traceback" not in err
    assert not (tmp_path / "o").exists()


def test_local_paths_never_import_fsspec_and_a_url_without_it_names_the_extra(corpus, run_python):
    proc = run_python(f"""
        import sys
        from tessaline import cli, readers
        readers.read_collection({str(corpus / "all.jsonl")!r}, min_df=2)
        assert cli.main(["shard", {str(corpus / "all.jsonl")!r}, "--shards", "3", "-q", "--out", "o"]) == 0
        assert "fsspec" not in sys.modules, "fsspec imported for local paths"
        sys.modules["fsspec"] = None   # as if it were not installed
        status = cli.main(["shard", "s3://bucket/part-*.jsonl.gz", "--shards", "3", "--out", "o2"])
        print("status", status)
        try:
            readers.read_collection("s3://bucket/part-0.jsonl")
        except ImportError as exc:
            print("python:", exc)
    """)
    assert "status 2" in proc.stdout
    assert "tessaline: error: remote input (a URL) needs fsspec: pip install 'tessaline[remote]'" in proc.stderr
    assert len(proc.stderr.strip().splitlines()) == 1
    assert "python: remote input (a URL) needs fsspec" in proc.stdout


def test_storage_options_go_to_the_store_of_a_chain():
    from tessaline.readers.remote import fsspec_options

    assert fsspec_options("s3://b/k", {"anon": True}) == {"anon": True}
    assert fsspec_options("simplecache::s3://b/k", {"endpoint_url": "http://h", "simplecache.cache_storage": "/c"}) \
        == {"s3": {"endpoint_url": "http://h"}, "simplecache": {"cache_storage": "/c"}}
    assert fsspec_options("simplecache::s3://b/k", {"s3": {"anon": True}, "key": "k"}) == {"s3": {"anon": True,
                                                                                                 "key": "k"}}


@pytest.mark.parametrize("change", ["time", "bytes"])
def test_a_url_file_changed_between_the_passes_is_refused(change, tmp_path):
    import os

    from tessaline.readers.base import ReadError
    from tessaline.readers.sources import JsonLinesSource

    f = tmp_path / "a.jsonl"
    f.write_text('{"id": 1, "contents": "a b"}\n', encoding="utf-8")
    was = f.stat().st_mtime_ns
    source = JsonLinesSource(f"file://{f}")
    assert len(list(source.records(source.items()))) == 1   # the first pass, read whole
    f.write_text('{"id": 2, "contents": "a c"}\n', encoding="utf-8")   # the same size
    os.utime(f, ns=(was, was + 10**9 if change == "time" else was))
    with pytest.raises(ReadError, match="changed while being read"):
        list(source.records(source.items(second=True)))
