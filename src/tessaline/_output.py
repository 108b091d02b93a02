"""Where runs write: an output folder claimed by a lock for the run's life, filled through a
staging folder and committed in one step with a manifest written last; and one file written
atomically with the umask's mode."""

from __future__ import annotations

import errno
import os
import re
import shutil
import stat
import uuid
from pathlib import Path

from ._lock import (
    LOCK_NAME,
    TEMP_SUFFIX,
    FolderBusy,
    Lock,
    Scratch,
    is_temp_name,
    remove_dead_scratch,
    remove_entry,
    run_identity,
)
from ._manifest import (
    MANIFEST,
    IncompleteOutput,
    _manifest_text,
    manifest_entries,
    read_manifest,
)


class OutputError(OSError):
    """An output folder or file that cannot be used as asked; ``strerror`` says why."""

    def __init__(self, path, message, code=errno.EINVAL):
        super().__init__(code, message, str(path))

    def __str__(self):
        return f"{self.filename}: {self.strerror}"


def umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _fsync_folder(folder: Path) -> None:
    try:
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


class OutputFolder:
    """The output folder of a run.

    ``claim`` makes the folder if it is missing and takes its lock, which the run holds until it
    ends: a second run into the same folder is refused while the first lives. With the lock
    held, every temporary entry of this package's naming in the folder is a dead run's, and is
    removed. Outputs are written into a staging folder inside it (``.staging.RUN.part``: the
    same file system, so that renames are atomic) and ``commit`` replaces the folder's earlier
    outputs in one step: first a manifest that says "incomplete" replaces the old one, then the
    new outputs are renamed into place and the earlier outputs that this run did not make are
    removed, last the complete manifest. A reader that finds the incomplete manifest refuses the
    folder; one that finds the complete manifest finds every file it lists. ``abort`` removes
    what the run wrote and the folders it made that are still empty, nothing else."""

    def __init__(self, path, *, force=False, outputs=(), folder_outputs=(), owns_folder=None, option="--out",
                 keep_others=False):
        self.path = Path(path)
        # replace only what the run writes: the folder's other outputs stay, listed in the new
        # manifest as the old one listed them
        self.keep_others = keep_others
        self.dropped: list[str] = []   # earlier outputs (or files of a folder output) to remove on commit
        self.force = force
        self.outputs = tuple(outputs)
        self.folder_outputs = tuple(folder_outputs)
        # a test that an existing folder output holds only files of this package's naming
        self.owns_folder = owns_folder or (lambda p: False)
        self.option = option
        self.identity = run_identity()
        self.lock = None
        self.staging = None
        self.created: list[Path] = []
        self.scratch: list[Scratch] = []
        self.written: list[str] = []

    # ------------------------------------------------------------- before any work

    def _where(self) -> str:
        return f"{self.option} {self.path}"

    def check(self) -> None:
        """What can be told before the run begins (and is told again once the lock is held):
        the folder is a folder, empty unless ``force``, and each earlier output is what this
        package writes under its name."""
        if not self.path.exists():
            if self.path.is_symlink():
                raise OutputError(self.path, "is a broken link")
            return
        if not self.path.is_dir():
            raise OutputError(self.path, "exists and is not a folder")
        others = [e for e in os.listdir(self.path) if e != LOCK_NAME and not is_temp_name(e)]
        if others and not self.force:
            raise OutputError(self.path, "folder exists and is not empty (use --force to write into it)")
        for name in self.outputs + (MANIFEST,):
            p = self.path / name
            if not p.exists() and not p.is_symlink():
                continue
            if name in self.folder_outputs:
                if not (p.is_dir() and not p.is_symlink() and self.owns_folder(p)):
                    raise OutputError(self.path, f"{name!r} exists and holds files that are not outputs "
                                      f"of an earlier run; move it away first")
            elif not p.is_file():
                raise OutputError(self.path, f"{name!r} exists and is not a file of an earlier run; "
                                  f"move it away first")
        manifest = self.path / MANIFEST
        if manifest.is_file():
            try:
                read_manifest(self.path)
            except IncompleteOutput as exc:
                if "not a" in str(exc):
                    raise OutputError(self.path, f"{MANIFEST!r} exists and is not a tessaline manifest; "
                                      f"move it away first") from None

    def claim(self) -> None:
        """Makes the folder if it is missing, takes its lock, checks again what ``check`` checks,
        removes the leftovers of dead runs, and makes the staging folder."""
        if not self.path.exists():
            missing = []
            p = self.path.absolute()
            while not p.exists() and not p.is_symlink():
                missing.append(p)
                p = p.parent
            for folder in reversed(missing):
                try:
                    folder.mkdir()
                except FileExistsError:   # another run made it meanwhile: it is not ours to remove
                    continue
                except OSError as exc:
                    self._let_go()
                    raise OutputError(self.path, f"cannot create the folder: {exc.strerror or exc}") from None
                self.created.append(folder)
        lock = Lock(self.path, self.identity)
        try:
            lock.acquire()
        except FolderBusy:
            self._let_go()
            raise
        except OSError as exc:
            self._let_go()
            raise OutputError(self.path, f"cannot write into the folder: {exc.strerror or exc}") from None
        self.lock = lock
        try:
            roll_forward(self.path, self.folder_outputs, self.owns_folder)
            self.check()
            # with the lock held, no live run writes here: what carries this package's temporary
            # names is a dead run's (a scratch folder only when its own lock is free: --tmp-dir
            # of a live run may be this folder)
            for name in os.listdir(self.path):
                if is_temp_name(name) and not name.startswith(".rows."):
                    remove_entry(self.path / name)
            remove_dead_scratch(self.path)
            self.staging = self.path / f".staging.{self.identity['run']}{TEMP_SUFFIX}"
            try:
                self.staging.mkdir()
            except OSError as exc:
                raise OutputError(self.path, f"cannot write into the folder: {exc.strerror or exc}") from None
        except BaseException:
            self._let_go()
            raise

    # ------------------------------------------------------------- during the run

    def open(self, name: str, mode: str = "w", errors: str = "strict"):
        """A file in the staging folder, to become ``name`` on commit."""
        self.written.append(name)
        if "b" in mode:
            return open(self.staging / name, mode)
        return open(self.staging / name, mode, encoding="utf-8", errors=errors, newline="\n")

    def folder(self, name: str) -> Path:
        """A folder in the staging folder, to become ``name`` on commit."""
        p = self.staging / name
        p.mkdir()
        self.written.append(name)
        return p

    def drop(self, name: str) -> None:
        """An earlier output (``name``, or ``folder/name`` of a folder output) that ``commit``
        removes once the new outputs are in place, and lists no more."""
        self.dropped.append(name)

    def scratch_folder(self, parent=None) -> Path:
        """A folder for this run's own data, in the output folder or in ``parent`` (where the
        scratch folders of killed runs are removed first); removed when the run ends."""
        where = self.path if parent is None else Path(parent)
        if parent is not None:
            remove_dead_scratch(where)
        s = Scratch(where, self.identity)
        self.scratch.append(s)
        return s.path

    # ------------------------------------------------------------- the end

    def commit(self) -> None:
        self._remove_scratch()
        for name in self.written:
            p = self.staging / name
            if p.is_file():
                with open(p, "rb+") as f:
                    os.fsync(f.fileno())
            os.chmod(p, (0o777 if p.is_dir() else 0o666) & ~umask())
        entries = manifest_entries(self.staging)
        staged_names = {e["name"] for e in entries}
        if self.keep_others:
            entries = self._kept_entries() + entries
            entries.sort(key=lambda e: e["name"])
        # what the renames below do, in the manifest that says "incomplete": a later run that
        # finds it (this one killed in between) finishes them from the staging folder
        journal = {
            "staging": self.staging.name,
            "files": [n for n in self.written if n not in self.folder_outputs],
            "added_to": [n for n in self.written if n in self.folder_outputs and self.keep_others
                         and (self.path / n).is_dir() and not (self.path / n).is_symlink()],
            "replaced": [n for n in self.written if n in self.folder_outputs
                         and not (self.keep_others and (self.path / n).is_dir() and not (self.path / n).is_symlink())],
            "aside": f".old.{self.identity['run']}{TEMP_SUFFIX}",
            "dropped": [n for n in self.dropped if n not in staged_names],
            "removed": [] if self.keep_others else [n for n in self.outputs if n not in self.written],
        }
        incomplete = self.staging / f".{MANIFEST}.{self.identity['run']}{TEMP_SUFFIX}"
        incomplete.write_text(_manifest_text(self.identity, [], False, journal), encoding="utf-8")
        os.chmod(incomplete, 0o666 & ~umask())
        (self.staging / MANIFEST).write_text(_manifest_text(self.identity, entries, True), encoding="utf-8")
        os.chmod(self.staging / MANIFEST, 0o666 & ~umask())
        _fsync_folder(self.staging)
        # from here on the folder says it is incomplete until the last rename
        os.replace(incomplete, self.path / MANIFEST)
        _fsync_folder(self.path)
        _finish(self.path, journal, self.folder_outputs, self.owns_folder)
        self.staging = None
        self.created = []
        self._let_go()

    def _kept_entries(self) -> list:
        """The old manifest's entries of the files this run leaves as they are (none without a
        manifest: a folder of an earlier version lists nothing)."""
        try:
            old = read_manifest(self.path)
        except IncompleteOutput:
            return []
        if old is None or not old["complete"]:
            return []
        # a file of a folder this run adds to stays listed unless the run wrote it anew
        folders = {name for name in self.written if name in self.folder_outputs}
        written = set(self.written) - folders
        new = {e["name"] for e in manifest_entries(self.staging)}
        gone = set(self.dropped)
        return [e for e in old["files"] if e["name"] not in new and e["name"] not in gone
                and e["name"].split("/")[0] not in written]

    def _remove_old_folder(self, folder: Path) -> None:
        if self.owns_folder(folder):
            shutil.rmtree(folder, ignore_errors=True)

    def abort(self) -> None:
        self._remove_scratch()
        if self.staging is not None:
            shutil.rmtree(self.staging, ignore_errors=True)
            self.staging = None
        self._let_go()

    def _remove_scratch(self) -> None:
        for s in self.scratch:
            s.remove()
        self.scratch = []

    def _let_go(self) -> None:
        if self.lock is not None:
            self.lock.release()
            self.lock = None
        # innermost first; a folder that is not empty holds what somebody else put there
        for folder in reversed(self.created):
            try:
                folder.rmdir()
            except OSError:
                break
        self.created = []


def _finish(folder: Path, journal: dict, folder_outputs, owns_folder) -> None:
    """The renames of a commit, from its staging folder into ``folder``, each done only if it is
    still to do: a run killed among them is finished by the next run that finds its journal."""
    staging = folder / journal["staging"]
    for name in journal["files"]:
        if os.path.lexists(staging / name):
            os.replace(staging / name, folder / name)
    for name in journal["added_to"]:
        # files added to a folder of earlier outputs: each put in beside the others (never
        # through a link, which would lead out of the folder)
        if (staging / name).is_dir() and not (folder / name).is_symlink():
            (folder / name).mkdir(exist_ok=True)
            for entry in sorted(os.listdir(staging / name)):
                os.replace(staging / name / entry, folder / name / entry)
            _fsync_folder(folder / name)
            (staging / name).rmdir()
    aside = folder / journal["aside"]
    for name in journal["replaced"]:
        target = folder / name
        if (staging / name).is_dir():
            if target.exists() and not os.path.lexists(aside):
                os.replace(target, aside)
            os.replace(staging / name, target)
        if aside.is_dir() and not aside.is_symlink() and owns_folder(aside):
            shutil.rmtree(aside, ignore_errors=True)
    for name in journal["dropped"]:
        p = folder / name
        if p.is_file() and not p.is_symlink() and (folder / name.split("/")[0]).resolve().parent == folder.resolve():
            p.unlink()
    # an earlier run's output that this run did not make would now describe other shards
    for name in journal["removed"]:
        p = folder / name
        if name in folder_outputs:
            if p.is_dir() and not p.is_symlink() and owns_folder(p):
                shutil.rmtree(p, ignore_errors=True)
        elif p.is_file() or p.is_symlink():
            p.unlink()
    _fsync_folder(folder)
    os.replace(staging / MANIFEST, folder / MANIFEST)
    _fsync_folder(folder)
    shutil.rmtree(staging, ignore_errors=True)


def roll_forward(folder, folder_outputs=(), owns_folder=None) -> bool:
    """Finishes the commit of a run that was killed while it renamed its outputs into
    ``folder`` (its lock must be held, by the caller): the manifest says "incomplete" and names
    the staging folder, which still holds the complete set and its manifest. True if it did."""
    folder = Path(folder)
    try:
        meta = read_manifest(folder)
    except IncompleteOutput:
        return False
    journal = None if meta is None or meta["complete"] else meta.get("journal")
    if not _sound_journal(journal) or not (folder / journal["staging"] / MANIFEST).is_file():
        return False
    _finish(folder, journal, tuple(folder_outputs) or tuple(journal["added_to"] + journal["replaced"]),
            owns_folder or _owns_shard_folder)
    return True


# The names a journal may act on: this package's outputs at the top of a folder, and the files
# of its shard folder. A journal is untrusted (a reader finishes it): nothing else is touched.
_TOP_NAME = re.compile(r"(assignment|moves)(\.\d{4,})?\.tsv|summary\.json|shards\.png|model\.json|model\.npz"
                       r"|vocabulary\.txt|shards")
_SHARD_NAME = re.compile(r"shards/shard-\d{5,}(\.\d{4,})?\.(jsonl|jsonl\.gz|npz)")


def _sound_journal(journal) -> bool:
    """A journal this package wrote: plain names of its own outputs inside the folder, nothing
    that leads out of it or names another file."""
    if not isinstance(journal, dict):
        return False
    for key in ("staging", "aside"):
        name = journal.get(key)
        if not isinstance(name, str) or "/" in name or not is_temp_name(name):
            return False
    for key in ("files", "added_to", "replaced", "dropped", "removed"):
        names = journal.get(key)
        if not isinstance(names, list) or not all(isinstance(n, str) for n in names):
            return False
        for n in names:
            if not (_TOP_NAME.fullmatch(n) or (key == "dropped" and _SHARD_NAME.fullmatch(n))):
                return False
    return True


def _owns_shard_folder(p: Path) -> bool:
    from .sharding.files import ours

    return ours(p)


def recover(folder) -> bool:
    """For a reader: finishes a killed run's commit into ``folder`` when no live run holds it
    (taking its lock for that time). True if it did; False when there was nothing to finish,
    the folder is busy, or it cannot be written."""
    folder = Path(folder)
    try:
        meta = read_manifest(folder)
    except IncompleteOutput:
        return False
    if meta is None or meta["complete"] or not _sound_journal(meta.get("journal")):
        return False
    lock = Lock(folder, run_identity())
    try:
        lock.acquire()
    except OSError:   # busy (FolderBusy), or a folder this user cannot write
        return False
    try:
        return roll_forward(folder)
    finally:
        lock.release()


def write_file(target, write, *, binary=False, replace=False, errors="strict") -> None:
    """Writes one file atomically: ``write(f)`` fills a temporary file beside ``target``, which is
    synced, given the mode the umask gives and renamed to ``target``. Without ``replace`` an
    existing ``target`` is never overwritten, also one that appears meanwhile."""
    target = Path(target)
    folder = target.parent
    tmp = folder / f".{target.name}.{uuid.uuid4().hex}{TEMP_SUFFIX}"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
    try:
        if binary:
            f = os.fdopen(fd, "wb")
        else:
            f = os.fdopen(fd, "w", encoding="utf-8", errors=errors, newline="\n")
        with f:
            write(f)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, 0o666 & ~umask())
        if replace:
            if target.exists() and not (target.is_file() or target.is_symlink()):
                raise OutputError(target, "is a folder, not a file", errno.EISDIR)
            os.replace(tmp, target)
        else:
            try:
                os.link(tmp, target)   # fails if the target exists, where a rename would overwrite it
            except FileExistsError:
                raise OutputError(target, "exists (use --force to replace it)", errno.EEXIST) from None
            except OSError:            # a file system without hard links
                if os.path.lexists(target):
                    raise OutputError(target, "exists (use --force to replace it)", errno.EEXIST) from None
                os.replace(tmp, target)
            else:
                os.unlink(tmp)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    _fsync_folder(folder)


def same_file(a, b) -> bool:
    """Whether two paths name the same file or folder (by identity, after links)."""
    try:
        sa, sb = os.stat(a), os.stat(b)
    except OSError:
        return os.path.realpath(a) == os.path.realpath(b)
    return (sa.st_dev, sa.st_ino) == (sb.st_dev, sb.st_ino)


def regular_or_missing(path) -> bool:
    try:
        return stat.S_ISREG(os.stat(path).st_mode)
    except FileNotFoundError:
        return True
