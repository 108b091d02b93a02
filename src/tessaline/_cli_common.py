"""What the commands of the ``tessaline`` script share: their error classes, the output folder
whose files appear only when complete, and the plain-text tables."""

from __future__ import annotations

import os
import re
import sys
import tempfile
from pathlib import Path

import numpy as np

from . import __version__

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


TEMP_SUFFIX = ".part"


class _OutputDir:
    """The output folder: checked before any work, filled with temporary files, which are
    renamed together at the end.

    A temporary file is named ``.NAME.PID.RANDOM.part``. A failed or interrupted run removes its
    own temporary files and the folders it created that are still empty, nothing else (others
    may have written into a parent folder meanwhile). A later run removes the temporary files of
    runs whose process is gone, and does not count them when it asks whether the folder is
    empty."""

    def __init__(self, path: str, force: bool, outputs=OUTPUTS):
        self.path = Path(path)
        self.force = force
        self.outputs = tuple(outputs)
        self.created: list[Path] = []     # folders this run made, outermost first
        self.temps: dict[str, Path] = {}
        self.scratch: list[Path] = []     # temporary folders of this run's own data
        if self.path.exists():
            if not self.path.is_dir():
                raise UsageError(f"--out {self.path}: exists and is not a folder")
            stale = self._stale_temps()
            others = [p for p in self.path.iterdir() if p not in stale]
            if others and not force:
                raise UsageError(f"--out {self.path}: folder exists and is not empty "
                                 f"(use --force to write into it)")

    def _stale_temps(self) -> set:
        """Temporary files of this command's naming left by runs that no longer exist."""
        stale = set()
        for p in self.path.iterdir():
            pid = _temp_owner(p.name)
            if pid is not None and pid != os.getpid() and not _alive(pid):
                stale.add(p)
        return stale

    def create(self) -> None:
        """Makes the folder if it is missing and checks that files can be written there, before
        any work, so that a folder that cannot be made or written stops the run at once; then
        removes the stale temporary files of earlier runs."""
        if not self.path.exists():
            missing = []
            p = self.path.absolute()
            while not p.exists():
                missing.append(p)
                p = p.parent
            try:
                self.path.mkdir(parents=True)
            except OSError as exc:
                raise UsageError(f"--out {self.path}: cannot create the folder: "
                                 f"{exc.strerror or exc}") from None
            self.created = missing[::-1]
        try:
            fd, probe = tempfile.mkstemp(prefix=f".probe.{os.getpid()}.", suffix=TEMP_SUFFIX,
                                         dir=self.path)
            os.close(fd)
            os.unlink(probe)
        except OSError as exc:
            self._remove_created()
            raise UsageError(f"--out {self.path}: cannot write into the folder: "
                             f"{exc.strerror or exc}") from None
        for p in self._stale_temps():
            try:
                if p.is_dir() and not p.is_symlink():
                    import shutil

                    shutil.rmtree(p)
                else:
                    p.unlink()
            except OSError:
                pass

    def open(self, name: str, mode: str = "w"):
        """A temporary file in the folder, to become ``name`` on commit."""
        fd, tmp = tempfile.mkstemp(prefix=f".{name}.{os.getpid()}.", suffix=TEMP_SUFFIX,
                                   dir=self.path)
        self.temps[name] = Path(tmp)
        if "b" in mode:
            return os.fdopen(fd, mode)
        return os.fdopen(fd, mode, encoding="utf-8", newline="\n")

    def folder(self, name: str) -> Path:
        """A temporary folder in the folder, to become ``name`` on commit (see ``open``)."""
        tmp = Path(tempfile.mkdtemp(prefix=f".{name}.{os.getpid()}.", suffix=TEMP_SUFFIX, dir=self.path))
        self.temps[name] = tmp
        return tmp

    def scratch_folder(self, parent=None) -> Path:
        """A temporary folder for this run's own data (``.rows.PID.RANDOM.part``), in the output
        folder or in ``parent``; removed, with all it holds, when the run ends either way."""
        folder = Path(tempfile.mkdtemp(prefix=f".rows.{os.getpid()}.", suffix=TEMP_SUFFIX,
                                       dir=self.path if parent is None else parent))
        self.scratch.append(folder)
        return folder

    def _remove_scratch(self) -> None:
        import shutil

        for folder in self.scratch:
            shutil.rmtree(folder, ignore_errors=True)
        self.scratch = []

    def commit(self) -> None:
        self._remove_scratch()
        for name, tmp in self.temps.items():
            if tmp.is_dir():
                os.chmod(tmp, 0o777 & ~_umask())
                _remove_our_folder(self.path / name)
            else:
                os.chmod(tmp, 0o666 & ~_umask())
            os.replace(tmp, self.path / name)
        # an earlier run's output that this run did not make would now describe other shards
        for name in self.outputs:
            if name not in self.temps and (self.path / name).exists():
                if name in FOLDER_OUTPUTS:
                    _remove_our_folder(self.path / name)
                else:
                    (self.path / name).unlink()
        self.temps.clear()
        self.created = []

    def abort(self) -> None:
        self._remove_scratch()
        for tmp in self.temps.values():
            try:
                if tmp.is_dir():
                    import shutil

                    shutil.rmtree(tmp)
                else:
                    tmp.unlink()
            except OSError:
                pass
        self.temps.clear()
        self._remove_created()

    def _remove_created(self) -> None:
        # innermost first; a folder that is not empty holds what somebody else put there
        for folder in reversed(self.created):
            try:
                folder.rmdir()
            except OSError:
                break
        self.created = []


def _remove_our_folder(folder: Path) -> None:
    """An earlier run's shard folder: its shard files, then the folder; a folder that holds
    anything else is left alone (and the run was refused before it began)."""
    from ._shardfiles import ours

    if not folder.is_dir() or folder.is_symlink() or not ours(folder):
        return
    for p in folder.iterdir():
        p.unlink()
    folder.rmdir()


def _temp_owner(name: str) -> int | None:
    """The process id in a temporary file name of this command, or None for any other name."""
    if not (name.startswith(".") and name.endswith(TEMP_SUFFIX)):
        return None
    parts = name[1:-len(TEMP_SUFFIX)].split(".")
    # NAME may hold dots itself: the pid is the second field from the end
    if len(parts) < 3 or not parts[-2].isdigit():
        return None
    stem = ".".join(parts[:-2])
    if stem not in OUTPUTS and stem not in ("probe", "rows"):
        return None
    return int(parts[-2])


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:   # somebody else's process
        return True
    except OSError:
        return False
    return True


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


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
        f.write("".join(f"{_tsv_field(i)}\t{s}\n" for i, s in zip(chunk_ids, chunk)))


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
