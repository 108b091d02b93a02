"""What the commands of the ``tessaline`` script share: their error classes, the output folder
whose files appear only when complete, and the plain-text tables."""

from __future__ import annotations

import os
import shutil
import sys
import tempfile
from pathlib import Path

import numpy as np

from . import __version__

OUTPUTS = ("assignment.tsv", "summary.json", "shards.png")
TABLE_ROWS = 30


class UsageError(Exception):
    """A command line that cannot be run as given: exit status 2."""


class DataError(Exception):
    """Input or results that the command cannot use: exit status 1."""




class _OutputDir:
    """The output folder: checked before any work, filled with temporary files, which are
    renamed together at the end. On failure the temporary files go, and the folder too if this
    run created it."""

    def __init__(self, path: str, force: bool):
        self.path = Path(path)
        self.force = force
        self.created: Path | None = None
        self.temps: dict[str, Path] = {}
        if self.path.exists():
            if not self.path.is_dir():
                raise UsageError(f"--out {self.path}: exists and is not a folder")
            if any(self.path.iterdir()) and not force:
                raise UsageError(f"--out {self.path}: folder exists and is not empty "
                                 f"(use --force to write into it)")

    def create(self) -> None:
        """Makes the folder if it is missing, before any work, so that a folder that cannot be
        made stops the run at once."""
        if self.path.exists():
            return
        top = self.path.absolute()
        while not top.parent.exists():
            top = top.parent
        try:
            self.path.mkdir(parents=True)
        except OSError as exc:
            raise UsageError(f"--out {self.path}: cannot create the folder: "
                             f"{exc.strerror or exc}") from None
        self.created = top     # the outermost folder this run made

    def open(self, name: str, mode: str = "w"):
        """A temporary file in the folder, to become ``name`` on commit."""
        fd, tmp = tempfile.mkstemp(prefix=f".{name}.", suffix=".part", dir=self.path)
        self.temps[name] = Path(tmp)
        if "b" in mode:
            return os.fdopen(fd, mode)
        return os.fdopen(fd, mode, encoding="utf-8", newline="\n")

    def commit(self) -> None:
        for name, tmp in self.temps.items():
            os.chmod(tmp, 0o666 & ~_umask())
            os.replace(tmp, self.path / name)
        # an earlier run's output that this run did not make would now describe other shards
        for name in OUTPUTS:
            if name not in self.temps and (self.path / name).exists():
                (self.path / name).unlink()
        self.temps.clear()

    def abort(self) -> None:
        for tmp in self.temps.values():
            try:
                tmp.unlink()
            except OSError:
                pass
        self.temps.clear()
        if self.created:
            shutil.rmtree(self.created, ignore_errors=True)


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def write_assignment(f, ids, labels) -> None:
    f.write("id\tshard\n")
    step = 100_000
    for lo in range(0, len(ids), step):
        chunk = labels[lo:lo + step].tolist()
        f.write("".join(f"{i}\t{s}\n" for i, s in zip(ids[lo:lo + step], chunk)))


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
