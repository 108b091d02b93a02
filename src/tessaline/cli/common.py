"""What the commands share: their error classes, their messages on stderr, versions, and the
plain-text tables."""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np

from .. import __version__

TABLE_ROWS = 30


class UsageError(Exception):
    """A command line that cannot be run as given: exit status 2."""


class DataError(Exception):
    """Input or results that the command cannot use: exit status 1."""


class Terminated(BaseException):
    """SIGTERM arrived: the run cleans up as for Ctrl-C and exits with 143."""


def _versions() -> dict:
    import scipy
    import sklearn

    return {"tessaline": __version__, "numpy": np.__version__, "scipy": scipy.__version__,
            "scikit-learn": sklearn.__version__, "python": sys.version.split()[0]}


def _terms_text(terms, n) -> str:
    return ", ".join(str(t) for t, _ in terms[:n])


def _table(rows, headers, aligns) -> str:
    """Plain text table; the last column is not padded."""
    cells = [[str(c) for c in row] for row in rows]
    widths = [max(len(headers[i]), *(len(r[i]) for r in cells)) if cells else len(headers[i])
              for i in range(len(headers))]

    def line(values):
        parts = []
        for i, (v, w, a) in enumerate(zip(values, widths, aligns)):
            if i == len(values) - 1:
                parts.append(v)
            else:
                parts.append(v.rjust(w) if a == ">" else v.ljust(w))
        return "  ".join(parts).rstrip()

    return "\n".join([line(headers)] + [line(r) for r in cells])


def _json_default(value):
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, Path):
        return str(value)
    raise TypeError(f"not JSON-able: {type(value).__name__}")


def _shard_table(result, n_documents, *, n_terms=6, extra=None) -> str:
    sizes = np.asarray(result.sizes)
    rows = []
    shown = min(len(sizes), TABLE_ROWS)
    for s in range(shown):
        row = [s, int(sizes[s]), f"{100.0 * sizes[s] / n_documents:.1f}%"]
        if extra is not None:
            row.append(extra[s])
        row.append(_terms_text(result.top_terms[s], n_terms) if result.top_terms else "")
        rows.append(row)
    headers = ["shard", "documents", "share"] + (["category"] if extra is not None else []) \
        + ["top terms"]
    aligns = [">", ">", ">"] + (["<"] if extra is not None else []) + ["<"]
    text = _table(rows, headers, aligns)
    if shown < len(sizes):
        text += f"\n... {len(sizes) - shown} more shards (all in summary.json)"
    text += (f"\n{int(result.n_shards)} shards of {n_documents} documents: sizes "
             f"{int(sizes.min())} .. {int(sizes.max())}, target {result.target_size:.1f}, "
             f"cap {int(result.max_size)}")
    return text


PROG = "tessaline"


def _progress_wanted(args) -> bool:
    """Progress bars and status lines: on a terminal, unless --quiet. Piped or logged stderr
    then holds nothing but an error line."""
    return not args.quiet and sys.stderr.isatty()


def _say(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


def _peak_bytes(children=False) -> int:
    import resource

    who = resource.RUSAGE_CHILDREN if children else resource.RUSAGE_SELF
    return int(resource.getrusage(who).ru_maxrss) * 1024   # kilobytes on Linux
