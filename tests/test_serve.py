"""tessaline serve: the HTTP application on a small model (starlette's test client, no sockets) and
the command itself on a free port of the loopback."""
import http.client
import importlib.util
import json
import os
import queue
import signal
import socket
import subprocess
import sys
import threading

import numpy as np
import pytest

# skipped without the serve extra, found without importing it (see _test_client)
pytestmark = pytest.mark.skipif(importlib.util.find_spec("starlette") is None
                                or importlib.util.find_spec("uvicorn") is None, reason="needs tessaline[serve]")

from tessaline import cli, load_shards
from tessaline.model import ShardModel
from tessaline.serve import make_app

def _test_client():
    # imported when a test here first runs, not when the suite is collected: the test client's
    # HTTP library, once imported, changes what the Dask tests measure of the driver's memory
    from starlette.testclient import TestClient

    return TestClient


MAX_BODY = 4096
MAX_QUERIES = 5
QUERIES = ["cat dog kitten", "stock market bank", "rain snow thunder forecast", "zebra xylophone", "",
           "CAT cat cat, Storm!"]


@pytest.fixture(scope="module")
def model_dir(corpus, tmp_path_factory):
    out = tmp_path_factory.mktemp("served") / "model"
    assert cli.main(["shard", str(corpus["jsonl"]), "--shards", "3", "--out", str(out), "--threads", "2",
                     "--quiet"]) == 0
    return out


@pytest.fixture(scope="module")
def client(model_dir):
    with _test_client()(make_app(model_dir, max_body=MAX_BODY, max_queries=MAX_QUERIES, threads=2)) as c:
        yield c


def test_health(client, model_dir):
    model = load_shards(model_dir)
    r = client.get("/health")
    assert r.status_code == 200
    assert r.json() == {"status": "ok", "n_shards": model.n_shards, "n_documents": model.n_documents,
                        "n_features": model.n_features, "model_version": model.version}


@pytest.mark.parametrize("top", [None, 1, 2, 3, 50])
def test_rank_agrees_with_the_model(client, model_dir, top):
    model = load_shards(model_dir)
    queries = QUERIES[:MAX_QUERIES]
    body = {"queries": queries} if top is None else {"queries": queries, "top": top}
    r = client.post("/rank", json=body)
    assert r.status_code == 200, r.text
    shards, scores = model.rank(queries, top=10 if top is None else top)
    got = r.json()["results"]
    assert [g["shards"] for g in got] == shards.tolist()
    assert [g["scores"] for g in got] == scores.tolist()   # exactly: floats round-trip through JSON


@pytest.mark.parametrize("extra", [{"method": "similarity", "top": 3}, {"recall": 0.9}, {"recall": 0.5, "top": 2}])
def test_rank_methods_and_recall_agree_with_the_model(client, model_dir, extra):
    model = load_shards(model_dir)
    queries = QUERIES[:MAX_QUERIES]
    r = client.post("/rank", json={"queries": queries, **extra})
    assert r.status_code == 200, r.text
    top = extra.get("top", model.n_shards if "recall" in extra else 10)
    shards, scores = model.rank(queries, top=top, method=extra.get("method"), recall=extra.get("recall"))
    got = r.json()["results"]
    assert [g["shards"] for g in got] == [[s for s in row if s >= 0] for row in shards.tolist()]
    assert [g["scores"] for g in got] == [v[:len(g["shards"])] for v, g in zip(scores.tolist(), got)]


def test_assign_agrees_with_the_model_and_keeps_nothing(client, model_dir):
    model = load_shards(model_dir)
    served = client.app.state.model
    sizes = served.sizes.copy()
    # every document with no terms goes to the smallest shard: state kept between requests would
    # spread them over the shards
    documents = ["cat dog kitten", "", "zebra", "stock market"]
    first = client.post("/assign", json={"documents": documents})
    assert first.status_code == 200, first.text
    labels, sims = model.assign(documents)
    assert first.json() == {"shards": labels.tolist(), "similarities": sims.tolist()}
    assert client.post("/assign", json={"documents": documents}).json() == first.json()
    np.testing.assert_array_equal(served.sizes, sizes)


@pytest.mark.parametrize("field", ["queries", "documents"])
def test_empty_lists_give_empty_answers(client, field):
    path = "/rank" if field == "queries" else "/assign"
    r = client.post(path, json={field: []})
    assert r.status_code == 200
    assert r.json() == ({"results": []} if field == "queries" else {"shards": [], "similarities": []})


DEEP = b"[" * 3000 + b"]" * 3000
REFUSALS = [
    # (method, path, body: bytes or an object sent as JSON, headers, status, part of the message)
    ("POST", "/rank", b'{"queries": [', {}, 400, "malformed JSON"),
    ("POST", "/rank", b"", {}, 400, "empty"),
    ("POST", "/rank", b'["cat"]', {}, 400, "not a list"),
    ("POST", "/rank", b"NaN", {}, 400, "JSON object"),
    ("POST", "/rank", b'{"queries": ["\xff"]}', {}, 400, "malformed JSON"),
    ("POST", "/rank", b'{"queries": ["a"], "top": 1' + b"0" * 40 + b"}", {}, 400, "digits"),
    ("POST", "/rank", b'{"queries": ' + DEEP[:MAX_BODY - 20] + b"}", {}, 400, "malformed JSON"),
    ("POST", "/rank", {"queries": ["cat"], "colour": "red"}, {}, 400, "'colour'"),
    ("POST", "/rank", {"query": ["cat"]}, {}, 400, "'query'"),
    ("POST", "/rank", {"top": 3}, {}, 400, "'queries' is required"),
    ("POST", "/rank", {"queries": "cat"}, {}, 400, "list of strings"),
    ("POST", "/rank", {"queries": ["cat", 3]}, {}, 400, "queries[1]"),
    ("POST", "/rank", {"queries": [["cat"]]}, {}, 400, "queries[0]"),
    ("POST", "/rank", {"queries": ["cat"], "top": 0}, {}, 400, "'top'"),
    ("POST", "/rank", {"queries": ["cat"], "top": -2}, {}, 400, "'top'"),
    ("POST", "/rank", {"queries": ["cat"], "top": True}, {}, 400, "'top'"),
    ("POST", "/rank", {"queries": ["cat"], "top": 2.0}, {}, 400, "'top'"),
    ("POST", "/rank", {"queries": ["cat"], "top": "3"}, {}, 400, "'top'"),
    ("POST", "/rank", {"queries": ["cat"], "method": 7}, {}, 400, "'method'"),
    ("POST", "/rank", {"queries": ["cat"], "method": "bm25"}, {}, 400, "bm25"),
    ("POST", "/rank", {"queries": ["cat"], "recall": 0}, {}, 400, "'recall' must be a number in (0, 1]"),
    ("POST", "/rank", {"queries": ["cat"], "recall": "all"}, {}, 400, "'recall'"),
    ("POST", "/rank", {"queries": ["cat"], "recall": 0.9, "method": "similarity"}, {}, 400, "recall is calibrated"),
    ("POST", "/rank", {"queries": ["cat"] * (MAX_QUERIES + 1)}, {}, 413, f"at most {MAX_QUERIES}"),
    ("POST", "/rank", {"queries": ["cat " * MAX_BODY]}, {}, 413, f"{MAX_BODY} bytes"),
    # the body read, not its announced length, is what counts
    ("POST", "/rank", b'{"queries": ["' + b"a" * MAX_BODY + b'"]}', {"content-length": "20"}, 413, "limit"),
    ("POST", "/rank", b"{}", {"content-length": "two"}, 400, "Content-Length"),
    ("POST", "/assign", {"documents": "cat"}, {}, 400, "list of strings"),
    ("POST", "/assign", {"documents": [None]}, {}, 400, "documents[0]"),
    ("POST", "/assign", {"queries": ["cat"]}, {}, 400, "'queries'"),
    ("POST", "/assign", {"documents": ["x"] * (MAX_QUERIES + 1)}, {}, 413, f"at most {MAX_QUERIES}"),
    ("GET", "/rank", None, {}, 405, "POST"),
    ("GET", "/assign", None, {}, 405, "POST"),
    ("POST", "/health", b"{}", {}, 405, "GET"),
    ("DELETE", "/rank", None, {}, 405, "POST"),
    ("GET", "/", None, {}, 404, "no such endpoint"),
    ("POST", "/ranks", b"{}", {}, 404, "/ranks"),
]


@pytest.mark.parametrize("method, path, body, headers, status, message", REFUSALS,
                         ids=[f"{r[0]} {r[1]} {r[4]} {r[5]}" for r in REFUSALS])
def test_refusals(client, method, path, body, headers, status, message):
    content = body if isinstance(body, bytes) or body is None else json.dumps(body).encode()
    r = client.request(method, path, content=content, headers=headers)
    assert r.status_code == status, r.text
    assert r.headers["content-type"] == "application/json"
    error = r.json()["error"]
    assert message in error


def test_a_body_without_length_is_cut_at_the_limit(client):
    def chunks():   # sent chunked, with no Content-Length
        for _ in range(100):
            yield b"x" * 1024

    r = client.post("/rank", content=chunks())
    assert r.status_code == 413 and "limit" in r.json()["error"]


_NOT_GIVEN = object()


class _Methods(ShardModel):
    """A model whose rank takes a method, as a later tessaline's may, and records what it was given."""

    calls = None

    def rank(self, queries, top=10, method=_NOT_GIVEN):
        self.calls.append("not given" if method is _NOT_GIVEN else method)
        if method not in (_NOT_GIVEN, "kld", "overlap"):
            raise ValueError(f"method must be 'kld' or 'overlap', got {method!r}")
        return super().rank(queries, top=top)


@pytest.fixture
def method_client(model_dir):
    model = load_shards(model_dir)
    model.__class__ = _Methods
    model.calls = []
    app = make_app(model)
    model.calls.clear()
    return _test_client()(app), model


def test_method_passed_only_when_given(method_client):
    client, model = method_client
    assert client.post("/rank", json={"queries": ["cat"]}).status_code == 200
    assert client.post("/rank", json={"queries": ["cat"], "method": "overlap"}).status_code == 200
    r = client.post("/rank", json={"queries": ["cat"], "method": "magic"})
    assert r.status_code == 400
    assert r.json()["error"] == "method must be 'kld' or 'overlap', got 'magic'"
    assert model.calls == ["not given", "overlap", "magic"]


def test_a_fault_is_a_500_with_a_message(method_client):
    client, model = method_client

    def broken(*args, **kwargs):
        raise RuntimeError("kernel exploded")

    model.rank = broken
    r = client.post("/rank", json={"queries": ["cat"]})
    assert r.status_code == 500 and "kernel exploded" in r.json()["error"]
    assert client.get("/health").status_code == 200


@pytest.mark.parametrize("kwargs, message", [
    ({"max_body": 0}, "max_body"),
    ({"max_queries": True}, "max_queries"),
    ({"threads": -1}, "threads"),
])
def test_make_app_refuses_bad_settings(model_dir, kwargs, message):
    with pytest.raises(ValueError, match=message):
        make_app(model_dir, **kwargs)


def test_make_app_refuses_a_model_it_cannot_serve(corpus, tmp_path):
    with pytest.raises(ValueError, match="no such folder"):
        make_app(tmp_path / "missing")
    out = tmp_path / "matrix"
    assert cli.main(["shard", str(corpus["npz"]), "--shards", "2", "--out", str(out), "--threads", "2",
                     "--quiet"]) == 0
    with pytest.raises(ValueError, match="no vocabulary"):
        make_app(out)


def test_without_the_extra_the_command_names_it(model_dir, monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "uvicorn", None)   # import uvicorn raises ImportError
    assert cli.main(["serve", "--model", str(model_dir)]) == 2
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and "pip install 'tessaline[serve]'" in err[0]


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _request(port, method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request(method, path, body=None if body is None else json.dumps(body),
                     headers={"Content-Type": "application/json"})
        response = conn.getresponse()
        return response.status, json.loads(response.read())
    finally:
        conn.close()


@pytest.mark.parametrize("workers, stop", [(1, signal.SIGTERM), (2, signal.SIGTERM), (1, signal.SIGINT)])
def test_the_command_serves_until_stopped(model_dir, workers, stop):
    port = _free_port()
    proc = subprocess.Popen([sys.executable, "-m", "tessaline", "serve", "--model", str(model_dir), "--port",
                             str(port), "--workers", str(workers), "--threads", "1"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                            env={k: v for k, v in os.environ.items() if k != "PYTHONWARNINGS"})
    lines = queue.Queue()
    reader = threading.Thread(target=lambda: [lines.put(line) for line in proc.stderr], daemon=True)
    reader.start()
    try:
        ready = lines.get(timeout=120)   # the server's first line says where it answers
        assert ready.startswith("tessaline: serving") and f"http://127.0.0.1:{port}" in ready, ready
        status, health = _request(port, "GET", "/health")
        assert status == 200 and health["n_shards"] == 3
        status, got = _request(port, "POST", "/rank", {"queries": ["cat dog kitten"], "top": 2})
        shards, scores = load_shards(model_dir).rank(["cat dog kitten"], top=2)
        assert status == 200
        assert got == {"results": [{"shards": shards[0].tolist(), "scores": scores[0].tolist()}]}
        proc.send_signal(stop)
        assert proc.wait(timeout=60) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    reader.join(timeout=10)
    rest = list(lines.queue)
    assert rest and rest[-1].strip() == "tessaline: stopped", rest
