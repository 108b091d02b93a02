"""A kept sharding served over HTTP: shards ranked for queries and new documents assigned, as
JSON, by an ASGI application (Starlette) that ``tessaline serve`` runs with uvicorn.

``make_app(model_or_folder)`` makes the application; the model is read (and checked) once, when
it is made, and only read afterwards: no request changes it or leaves anything behind for the
next. Rank and assign run in worker threads, at most ``threads`` at once, each on one core,
while the event loop keeps answering. Every refusal is a JSON object ``{"error": message}`` with
a 4xx status; a fault of tessaline is a 500 with the same shape.

Needs the ``serve`` extra (``pip install 'tessaline[serve]'``): Starlette is imported only when
an application is made.
"""

from __future__ import annotations

import functools
import inspect
import json
import os

# What one request may hold: the bytes of its body and the texts in it.
DEFAULT_MAX_BODY = 1 << 20
DEFAULT_MAX_QUERIES = 1000
# Digits of a JSON integer beyond which the body is refused unparsed (no field needs more).
MAX_INT_DIGITS = 30
# The characters of a client's value quoted back in a message.
QUOTE_CHARS = 60
# The environment variable that hands the settings to worker processes (see app_from_environment).
SETTINGS_VARIABLE = "TESSALINE_SERVE_SETTINGS"

RANK_FIELDS = ("queries", "top", "method", "recall")
ASSIGN_FIELDS = ("documents",)


class Refused(Exception):
    """A request that is answered with ``status`` and ``{"error": message}``."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


def _quote(value) -> str:
    text = repr(value)
    return text if len(text) <= QUOTE_CHARS else text[:QUOTE_CHARS - 3] + "..."


def _type_name(value) -> str:
    return {str: "a string", bool: "a boolean", int: "an integer", float: "a number", list: "a list",
            dict: "an object", type(None): "null"}.get(type(value), type(value).__name__)


def _bounded_int(text):
    if len(text.lstrip("-")) > MAX_INT_DIGITS:
        raise ValueError(f"an integer of more than {MAX_INT_DIGITS} digits")
    return int(text)


def _positive(name, value):
    if isinstance(value, bool) or not isinstance(value, int) or value < 1:
        raise ValueError(f"{name} must be a positive integer, got {_quote(value)}")
    return value


def _texts(body, field, max_items):
    """The list of strings in ``body[field]``, refused when it is not one or holds too many."""
    if field not in body:
        raise Refused(400, f"the field {field!r} is required (a list of strings)")
    texts = body[field]
    if not isinstance(texts, list):
        raise Refused(400, f"{field!r} must be a list of strings, not {_type_name(texts)}")
    if len(texts) > max_items:
        raise Refused(413, f"{field!r} holds {len(texts)} items; at most {max_items} are taken per request")
    bad = next((i for i, t in enumerate(texts) if not isinstance(t, str)), None)
    if bad is not None:
        raise Refused(400, f"{field}[{bad}] must be a string, not {_type_name(texts[bad])}")
    return texts


def _check_fields(body, allowed):
    unknown = [k for k in body if k not in allowed]
    if unknown:
        names = ", ".join(_quote(k) for k in unknown[:10]) + (", ..." if len(unknown) > 10 else "")
        raise Refused(400, f"unknown field{'s' if len(unknown) > 1 else ''} {names} (this endpoint takes "
                           f"{', '.join(repr(a) for a in allowed)})")


def _takes_method(model) -> bool:
    try:
        return "method" in inspect.signature(model.rank).parameters
    except (TypeError, ValueError):
        return False


def _load(model):
    from .model import ShardModel, load

    if isinstance(model, ShardModel):
        return model
    if isinstance(model, (str, os.PathLike)):
        if not os.path.isdir(model):
            raise ValueError(f"{os.fspath(model)}: no such folder")
        return load(model)
    raise TypeError(f"model must be a ShardModel or the folder of one, not {type(model).__name__}")


def make_app(model, *, max_body=DEFAULT_MAX_BODY, max_queries=DEFAULT_MAX_QUERIES, threads=None):
    """The ASGI application that serves ``model``.

    Parameters
    ----------
    model : ShardModel, or str or path-like
        The model, or the folder it is read from (``tessaline shard``'s output folder); it
        must have a vocabulary, since requests hold texts.
    max_body : int, default=1 MiB
        Bytes of a request body; a larger one is refused with 413 (by its Content-Length, and
        by the bytes actually read when it has none or understates it).
    max_queries : int, default=1000
        Texts per request (queries of /rank, documents of /assign); more are refused with 413.
    threads : int, default=None
        Requests computed at once, each on one core (default: the cores this process may use).

    Endpoints: ``GET /health``, ``POST /rank``, ``POST /assign`` (see docs/cli.md, "tessaline
    serve").
    """
    from starlette.applications import Starlette
    from starlette.exceptions import HTTPException
    from starlette.responses import Response
    from starlette.routing import Route

    from ._params import usable_cores

    max_body = _positive("max_body", max_body)
    max_queries = _positive("max_queries", max_queries)
    threads = usable_cores() if threads is None else _positive("threads", threads)
    model = _load(model)
    if model.vocabulary is None:
        raise ValueError(f"{model!r} has no vocabulary (it was made from a matrix without term names): "
                         f"the texts of requests cannot be counted")
    # the caches that requests share, made before any thread reads them, and a first query:
    # the first request would otherwise wait for the imports of counting (seconds)
    model.score()
    model.dense()
    if model.vocabulary:
        model.rank([model.vocabulary[0]], top=1)
    takes_method = _takes_method(model)
    health = {"status": "ok", "n_shards": model.n_shards, "n_documents": model.n_documents,
              "n_features": model.n_features, "model_version": model.version}
    limiter = []   # the CapacityLimiter, made in the event loop on the first request

    def reply(content, status=200, headers=None):
        # ASCII: a client's lone surrogate quoted back is still valid JSON; no NaN: strict JSON
        body = json.dumps(content, ensure_ascii=True, allow_nan=False, separators=(",", ":"))
        return Response(body.encode("ascii"), status, headers=headers, media_type="application/json")

    async def read_json(request):
        length = request.headers.get("content-length")
        if length is not None:
            if not length.isdigit() or len(length) > 20:
                raise Refused(400, f"Content-Length is not a number of bytes: {_quote(length)}")
            if int(length) > max_body:
                raise Refused(413, f"the body of {int(length)} bytes is over the limit of {max_body} bytes")
        chunks, held = [], 0
        async for chunk in request.stream():
            held += len(chunk)
            if held > max_body:
                raise Refused(413, f"the body is over the limit of {max_body} bytes")
            chunks.append(chunk)
        data = b"".join(chunks)
        if not data.strip():
            raise Refused(400, "the body is empty: a JSON object is expected")
        try:
            body = json.loads(data, parse_int=_bounded_int)
        except RecursionError:
            raise Refused(400, "malformed JSON: nested too deeply") from None
        except ValueError as exc:   # JSONDecodeError, undecodable bytes, a huge integer
            raise Refused(400, f"malformed JSON: {exc}") from None
        if not isinstance(body, dict):
            raise Refused(400, f"the body must be a JSON object, not {_type_name(body)}")
        return body

    async def compute(fn, *args, **kwargs):
        import anyio

        from .engine.kernels import threads as thread_limit

        if not limiter:
            limiter.append(anyio.CapacityLimiter(threads))

        def run():
            # one core for each request: `threads` of them at once is all the process takes
            with thread_limit(1):
                return fn(*args, **kwargs)

        try:
            return await anyio.to_thread.run_sync(run, limiter=limiter[0])
        except (ValueError, TypeError) as exc:   # what the model refuses in the request
            raise Refused(400, " ".join(str(exc).split()) or type(exc).__name__) from None

    def endpoint(handler):
        @functools.wraps(handler)
        async def answer(request):
            try:
                return reply(await handler(request))
            except Refused as exc:
                return reply({"error": str(exc)}, exc.status)
            except MemoryError:
                return reply({"error": "out of memory for this request"}, 503)
            except Exception as exc:  # noqa: BLE001 (a fault of ours: said, never a dropped connection)
                return reply({"error": f"internal error: {type(exc).__name__}: {exc}"}, 500)
        return answer

    async def get_health(request):
        return health

    async def post_rank(request):
        body = await read_json(request)
        _check_fields(body, RANK_FIELDS)
        queries = _texts(body, "queries", max_queries)
        recall = body.get("recall")
        if recall is not None and (isinstance(recall, bool) or not isinstance(recall, (int, float))
                                   or not 0 < recall <= 1):
            raise Refused(400, f"'recall' must be a number in (0, 1], not {_quote(recall)}")
        top = body.get("top", 10 if recall is None else model.n_shards)
        if isinstance(top, bool) or not isinstance(top, int) or top < 1:
            raise Refused(400, f"'top' must be a positive integer, not {_quote(top)}")
        options = {}
        if "method" in body:
            if not isinstance(body["method"], str):
                raise Refused(400, f"'method' must be a string, not {_type_name(body['method'])}")
            if not takes_method:
                raise Refused(400, f"unknown method {_quote(body['method'])}: this model ranks by its "
                                   f"similarity only")
            options["method"] = body["method"]
        if recall is not None:
            options["recall"] = float(recall)
        shards, scores = await compute(model.rank, queries, top=top, **options)
        # with recall, each query's prefix only (the places after it hold -1)
        kept = (shards >= 0).sum(axis=1).tolist()
        return {"results": [{"shards": s[:n], "scores": v[:n]}
                            for s, v, n in zip(shards.tolist(), scores.tolist(), kept)]}

    async def post_assign(request):
        body = await read_json(request)
        _check_fields(body, ASSIGN_FIELDS)
        documents = _texts(body, "documents", max_queries)
        # without the cap: nothing of one request counts in the next
        labels, sims = await compute(model.assign, documents)
        return {"shards": labels.tolist(), "similarities": sims.tolist()}

    async def refused(request, exc):
        headers = {"Allow": exc.headers["Allow"]} if exc.headers and "Allow" in exc.headers else None
        messages = {404: f"no such endpoint: {request.url.path} (endpoints: GET /health, POST /rank, "
                         f"POST /assign)",
                    405: f"{request.method} is not allowed on {request.url.path}"
                         + (f" (allowed: {headers['Allow']})" if headers else "")}
        return reply({"error": messages.get(exc.status_code, exc.detail)}, exc.status_code, headers)

    routes = [Route("/health", endpoint(get_health), methods=["GET"]),
              Route("/rank", endpoint(post_rank), methods=["POST"]),
              Route("/assign", endpoint(post_assign), methods=["POST"])]
    app = Starlette(routes=routes, exception_handlers={HTTPException: refused})
    app.state.model = model
    return app


def settings_for_workers(model_dir, **options) -> str:
    """The settings of ``app_from_environment`` as the value of ``SETTINGS_VARIABLE``."""
    return json.dumps({"model": os.fspath(model_dir), **options})


def app_from_environment():
    """The application of each worker process of ``tessaline serve --workers N``: uvicorn calls
    it (an app factory) in every worker, which so reads the model once for itself; the settings
    come from the environment variable ``SETTINGS_VARIABLE`` set by the command."""
    raw = os.environ.get(SETTINGS_VARIABLE)
    if raw is None:
        raise RuntimeError(f"{SETTINGS_VARIABLE} is not set: start the server with 'tessaline serve'")
    settings = json.loads(raw)
    return make_app(settings.pop("model"), **settings)
