"""The ``tessaline`` command: ``shard``, ``assign``, ``rank`` and ``demo``. Parse, call the
library, print; errors are one line on stderr with the exit status 2 (usage) or 1 (data)."""

from __future__ import annotations

import os
import signal
import sys

from ..readers import ReadError
from ..readers.remote import MissingExtra
from .common import PROG, DataError, Terminated, UsageError
from .parser import build_parser
from .shard import _OutOfMemory


def _on_sigterm(signum, frame):
    raise Terminated()


def main(argv=None) -> int:
    """Run the command line; returns the exit status."""
    argv = sys.argv[1:] if argv is None else list(argv)
    debug = "--debug" in argv
    # SIGTERM (timeout, job schedulers) ends a run as Ctrl-C does: its temporary files removed
    previous = None
    try:
        previous = signal.signal(signal.SIGTERM, _on_sigterm)
    except ValueError:   # not the main thread: leave signals alone
        pass
    try:
        args = build_parser().parse_args(argv)
        debug = getattr(args, "debug", False)
        args.argv = argv
        return args.run(args)
    except (UsageError, MissingExtra) as exc:
        return _fail(exc, 2, debug)
    except (DataError, ReadError) as exc:
        return _fail(exc, 1, debug)
    except ValueError as exc:
        # what the estimator layer refuses in the data given to it
        return _fail(exc, 1, debug)
    except _OutOfMemory as exc:
        return _fail(exc, 1, debug, cause=exc.__cause__)
    except MemoryError as exc:
        return _fail(MemoryError("out of memory"), 1, debug, cause=exc)
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except Terminated:
        print(f"{PROG}: terminated", file=sys.stderr)
        return 143
    except BrokenPipeError:
        # stdout closed early (a pager or head): nothing left to say
        try:
            sys.stdout = open(os.devnull, "w")
        except OSError:
            pass
        return 1
    except OSError as exc:
        where = f"{exc.filename}: " if getattr(exc, "filename", None) else ""
        return _fail(OSError(f"{where}{exc.strerror or exc}"), 1, debug, cause=exc)
    except Exception as exc:
        return _fail(RuntimeError(f"unexpected {type(exc).__name__}: {exc} (a fault of tessaline; "
                                  f"run with --debug for the traceback)"), 1, debug, cause=exc)
    finally:
        if previous is not None:
            signal.signal(signal.SIGTERM, previous)


def _fail(exc, status, debug, cause=None) -> int:
    if debug:
        import traceback

        traceback.print_exception(cause or exc)
    message = " ".join(str(exc).split()) or type(exc).__name__
    print(f"{PROG}: error: {message}", file=sys.stderr)
    return status
