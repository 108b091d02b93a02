"""What the commands of the ``tessaline`` script share: their error classes, the output folder
(claimed by a lock, committed in one step with a manifest), and the plain-text tables."""

from __future__ import annotations

import contextlib
import re
import sys
from pathlib import Path

import numpy as np

from . import __version__
from ._output import FolderBusy, OutputError, OutputFolder

OUTPUTS = ("assignment.tsv", "summary.json", "shards.png", "model.json", "model.npz", "vocabulary.txt",
           "shards")
# Outputs that are folders of files of this command's own naming.
FOLDER_OUTPUTS = ("shards",)
TABLE_ROWS = 30


class UsageError(Exception):
    """A command line that cannot be run as given: exit status 2."""


class DataError(Exception):
    """Input or results that the command cannot use: exit status 1."""


class Terminated(BaseException):
    """SIGTERM arrived: the run cleans up as for Ctrl-C and exits with 143."""


class _OutputDir(OutputFolder):
    """The output folder of a command (see ``OutputFolder``), its faults as usage errors: checked
    when made, before any work; claimed, with its lock, by ``create`` before reading."""

    def __init__(self, path: str, force: bool, outputs=OUTPUTS):
        from ._shardfiles import ours

        super().__init__(path, force=force, outputs=outputs, folder_outputs=FOLDER_OUTPUTS, owns_folder=ours)
        with self._as_usage():
            self.check()

    def create(self) -> None:
        with self._as_usage():
            self.claim()

    @contextlib.contextmanager
    def _as_usage(self):
        try:
            yield
        except FolderBusy as exc:
            raise UsageError(f"--out {self.path}: {exc.strerror}; wait until it has finished, or write "
                             f"elsewhere") from None
        except OutputError as exc:
            raise UsageError(f"--out {self.path}: {exc.strerror}") from None


# Characters that make an id a quoted field: the separator, the quote, and every character that
# Python's str.splitlines() takes for a line break.
_QUOTED = re.compile("[\t\"\n\r\x0b\x0c\x1c\x1d\x1e\x85\u2028\u2029]")


def _tsv_field(text: str) -> str:
    if _QUOTED.search(text):
        return '"' + text.replace('"', '""') + '"'
    return text


def write_assignment(f, ids, labels, *, header=True, first=0) -> None:
    """``id<TAB>shard`` lines after a header. An id holding a tab, a double quote or a line
    break (any character that ``str.splitlines`` breaks at) is written in double quotes with its
    quotes doubled, as the ``csv`` module and pandas read it back; an empty id is refused.
    Without ``header``, lines that continue a file (``first``: the number of documents before)."""
    if header:
        f.write("id\tshard\n")
    step = 100_000
    for lo in range(0, len(ids), step):
        chunk_ids = ids[lo:lo + step]
        if not all(chunk_ids):
            n = first + lo + next(i for i, x in enumerate(chunk_ids) if not x)
            raise DataError(f"document {n + 1} has an empty id, which the assignment cannot "
                            f"name")
        chunk = labels[lo:lo + step].tolist()
        text = "".join(f"{_tsv_field(i)}\t{s}\n" for i, s in zip(chunk_ids, chunk))
        try:
            f.write(text)
        except UnicodeEncodeError:
            bad = next(i for i, x in enumerate(chunk_ids) if not _encodable(x))
            raise DataError(f"document {first + lo + bad + 1} has an id that is not text "
                            f"({chunk_ids[bad]!r}: a lone surrogate), which the assignment cannot "
                            f"hold") from None


def _encodable(text: str) -> bool:
    try:
        text.encode("utf-8", "surrogateescape")
        return True
    except UnicodeEncodeError:
        return False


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
