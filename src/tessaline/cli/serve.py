"""The ``serve`` command: a saved sharding answered over HTTP (the application of
``tessaline.serve``, run by uvicorn in one process or in ``--workers`` processes)."""

from __future__ import annotations

import http.client
import json
import os
import socket
import threading
import time

from .common import PROG, DataError, Terminated, UsageError, _say
from .model import _load_model

EXTRA_HINT = "pip install 'tessaline[serve]'"
# How often the command asks the server whether it answers yet, and for how long at most.
READY_POLL_SECONDS = 0.05
READY_WAIT_SECONDS = 600.0


def _server_library():
    try:
        import starlette  # noqa: F401
        import uvicorn
    except ImportError as exc:
        raise UsageError(f"tessaline serve needs the serve extra ({exc.name or 'starlette, uvicorn'} is "
                         f"missing): {EXTRA_HINT}") from None
    return uvicorn


def _probe_address(host):
    """Where this machine reaches a server listening on ``host``."""
    return {"0.0.0.0": "127.0.0.1", "::": "::1", "": "127.0.0.1"}.get(host, host)


def _url(host, port) -> str:
    return f"http://[{host}]:{port}" if ":" in host else f"http://{host}:{port}"


def _check_port_free(host, port):
    """A clear error now rather than the server's own when it cannot listen there."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    try:
        infos = socket.getaddrinfo(host, port, family, socket.SOCK_STREAM)
    except socket.gaierror as exc:
        raise UsageError(f"--host {host}: {exc.strerror or exc}") from None
    with socket.socket(family, socket.SOCK_STREAM) as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(infos[0][4])
        except OSError as exc:
            raise UsageError(f"cannot listen on {_url(host, port)}: {exc.strerror or exc}") from None


def _say_when_ready(host, port, stopped, line):
    """Prints ``line`` once GET /health answers on (host, port); gives up when ``stopped`` is set."""
    deadline = time.monotonic() + READY_WAIT_SECONDS
    while not stopped.is_set() and time.monotonic() < deadline:
        conn = http.client.HTTPConnection(host, port, timeout=2)
        try:
            conn.request("GET", "/health")
            response = conn.getresponse()
            if response.status == 200 and json.loads(response.read()).get("status") == "ok":
                _say(line)
                return
        except (OSError, ValueError, http.client.HTTPException):
            pass
        finally:
            conn.close()
        stopped.wait(READY_POLL_SECONDS)


def run_serve(args) -> int:
    if args.port > 65535:
        raise UsageError(f"argument --port: expected a port number 1 .. 65535, got {args.port}")
    uvicorn = _server_library()
    from .. import serve
    from .._params import usable_cores

    model = _load_model(args.model)
    if model.vocabulary is None:
        raise UsageError(f"the model in {args.model} has no vocabulary (made from a matrix without "
                         f"--vocabulary): the texts of requests cannot be counted")
    threads = args.threads or max(1, usable_cores() // args.workers)
    options = {"max_body": args.max_body, "max_queries": args.max_queries, "threads": threads}
    _check_port_free(args.host, args.port)
    config = {"host": args.host, "port": args.port, "log_level": "warning", "access_log": False,
              "lifespan": "off", "server_header": False}
    if args.workers == 1:
        app = serve.make_app(model, **options)
    else:
        # every worker process reads the model for itself: the one read here only checked it
        del model
        os.environ[serve.SETTINGS_VARIABLE] = serve.settings_for_workers(os.path.abspath(args.model), **options)
        app = "tessaline.serve:app_from_environment"
        config.update(factory=True, workers=args.workers)
    stopped = threading.Event()
    line = (f"{PROG}: serving {args.model} on {_url(args.host, args.port)} ({args.workers} worker"
            f"{'s' if args.workers > 1 else ''} x {threads} thread{'s' if threads > 1 else ''}; "
            f"Ctrl-C or SIGTERM stops)")
    watcher = threading.Thread(target=_say_when_ready, daemon=True,
                               args=(_probe_address(args.host), args.port, stopped, line))
    watcher.start()
    try:
        uvicorn.run(app, **config)
    except (KeyboardInterrupt, Terminated):
        # the server takes SIGINT and SIGTERM while it runs and raises them again once it has
        # stopped; before it runs, there is nothing to stop
        pass
    except SystemExit as exc:   # the server could not start (its reason is logged above)
        raise DataError(f"the server did not start (exit status {exc.code}; its reason is above)") from None
    finally:
        stopped.set()
    if not args.quiet:
        _say(f"{PROG}: stopped")
    return 0
