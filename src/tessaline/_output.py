"""Where runs write: an output folder claimed by a lock for the run's life, filled through a
staging folder and committed in one step with a manifest written last; the check that readers
of a model make of that manifest; and one file written atomically with the umask's mode."""

from __future__ import annotations

import errno
import fcntl
import hashlib
import json
import os
import shutil
import socket
import stat
import time
import uuid
from pathlib import Path

from . import __version__

LOCK_NAME = ".tessaline.lock"
MANIFEST = "manifest.json"
MANIFEST_FORMAT = "tessaline output manifest"
MANIFEST_VERSION = 1
TEMP_SUFFIX = ".part"
# The stems of temporary names this package gives (``.STEM.RUN.part``, and ``.STEM.PID.RANDOM.part``
# of earlier versions): only such entries are ever taken for a dead run's leftovers.
_TEMP_STEMS = ("staging", "rows", "probe", "old", "assignment.tsv", "summary.json", "shards.png", "model.json",
               "model.npz", "vocabulary.txt", "shards", MANIFEST)
# Bytes hashed at a time when a file's checksum is taken.
_HASH_CHUNK = 1 << 22


class FolderBusy(OSError):
    """Another run holds the folder's lock."""

    def __init__(self, folder, holder: dict):
        who = []
        if holder.get("pid"):
            who.append(f"pid {holder['pid']}")
        if holder.get("host"):
            who.append(f"on {holder['host']}")
        if holder.get("since"):
            who.append("since " + time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(holder["since"])))
        detail = f" ({' '.join(who)})" if who else ""
        super().__init__(errno.EBUSY, f"another tessaline run is writing into it{detail}", str(folder))
        self.holder = holder

    def __str__(self):
        return f"{self.filename}: {self.strerror}"


class OutputError(OSError):
    """An output folder or file that cannot be used as asked; ``strerror`` says why."""

    def __init__(self, path, message, code=errno.EINVAL):
        super().__init__(code, message, str(path))

    def __str__(self):
        return f"{self.filename}: {self.strerror}"


class IncompleteOutput(ValueError):
    """A folder whose set of outputs is incomplete or mixed: a run writing it was interrupted, or
    its files were changed since."""


def run_identity() -> dict:
    """Who a run is, as written into its lock: a PID alone does not tell a run (another PID
    namespace, a container sharing the folder, a PID used again after a reboot)."""
    try:
        boot = Path("/proc/sys/kernel/random/boot_id").read_text().strip()
    except OSError:
        boot = None
    return {"run": uuid.uuid4().hex, "host": socket.gethostname(), "boot_id": boot, "pid": os.getpid(),
            "since": time.time(), "tessaline": __version__}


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


class Lock:
    """An exclusive ``flock`` on ``folder/.tessaline.lock``, held until ``release``. It holds
    across processes and PID namespaces sharing a file system (and over NFS, where the kernel
    maps it to a byte-range lock). The lock file names its holder, for the message of a run
    that is refused; it is removed by its holder when released."""

    def __init__(self, folder, identity: dict):
        self.path = Path(folder) / LOCK_NAME
        self.identity = identity
        self.fd = None

    def acquire(self) -> None:
        while True:
            fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                holder = _read_holder(fd)
                os.close(fd)
                raise FolderBusy(self.path.parent, holder) from None
            except BaseException:
                os.close(fd)
                raise
            # the last holder removes the file when it lets go: a lock taken on a file that is
            # no longer the one at the path would be no lock, so take it again on the new one
            try:
                same = os.stat(self.path).st_ino == os.fstat(fd).st_ino
            except FileNotFoundError:
                same = False
            if same:
                break
            os.close(fd)
        os.ftruncate(fd, 0)
        os.write(fd, (json.dumps(self.identity) + "\n").encode())
        self.fd = fd

    def release(self) -> None:
        if self.fd is None:
            return
        try:
            os.unlink(self.path)
        except OSError:
            pass
        os.close(self.fd)
        self.fd = None


def _read_holder(fd) -> dict:
    try:
        os.lseek(fd, 0, os.SEEK_SET)
        holder = json.loads(os.read(fd, 4096).decode())
        return holder if isinstance(holder, dict) else {}
    except (OSError, ValueError):
        return {}


def held(folder) -> bool:
    """Whether a run holds the lock of ``folder`` now (without taking it for long)."""
    path = Path(folder) / LOCK_NAME
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def is_temp_name(name: str) -> bool:
    """Whether ``name`` is a temporary name of this package (``.STEM.RUN.part``, or an earlier
    version's ``.STEM.PID.RANDOM.part``)."""
    if not (name.startswith(".") and name.endswith(TEMP_SUFFIX)):
        return False
    parts = name[1:-len(TEMP_SUFFIX)].split(".")
    for cut in (len(parts) - 1, len(parts) - 2):
        if cut >= 1 and ".".join(parts[:cut]) in _TEMP_STEMS:
            return True
    return False


def remove_entry(path: Path) -> None:
    try:
        if path.is_dir() and not path.is_symlink():
            shutil.rmtree(path)
        else:
            path.unlink()
    except OSError:
        pass


# --------------------------------------------------------------------------- scratch folders

class Scratch:
    """A folder for a run's own data (``.rows.RUN.part``), removed with all it holds when the
    run ends either way. Its lock file is held for the run's life, so that a later run can tell
    the folder of a killed run (lock free) from a live one's, wherever it is (``--tmp-dir`` is
    shared with others), and remove it."""

    def __init__(self, parent, identity):
        # made and locked under a name that no other run takes for a scratch folder, then
        # renamed: a folder of the scratch naming always has its lock held or its run gone
        making = Path(parent) / f".making.{identity['run']}"
        self.path = Path(parent) / f".rows.{identity['run']}{TEMP_SUFFIX}"
        making.mkdir()
        self.lock = Lock(making, identity)
        try:
            self.lock.acquire()
            os.rename(making, self.path)
        except BaseException:
            self.lock.release()
            shutil.rmtree(making, ignore_errors=True)
            raise

    def remove(self) -> None:
        if self.lock.fd is not None:
            os.close(self.lock.fd)
            self.lock.fd = None
        shutil.rmtree(self.path, ignore_errors=True)


def remove_dead_scratch(parent) -> None:
    """The scratch folders that killed runs left in ``parent``: those whose lock no run holds.
    A folder without a lock file (an earlier version's, or one being made this instant) is
    left alone."""
    try:
        entries = list(os.scandir(parent))
    except OSError:
        return
    for e in entries:
        if not (e.name.startswith(".rows.") and e.name.endswith(TEMP_SUFFIX)) or not e.is_dir(follow_symlinks=False):
            continue
        lock = Path(e.path) / LOCK_NAME
        if not lock.is_file() or held(e.path):
            continue
        shutil.rmtree(e.path, ignore_errors=True)


# --------------------------------------------------------------------------- manifests

def _digest(path: Path) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            piece = f.read(_HASH_CHUNK)
            if not piece:
                return h.hexdigest()
            h.update(piece)


def manifest_entries(staging: Path) -> list:
    """The entries of a manifest for what ``staging`` holds: each file with its size and, for a
    file at the top (the model, the assignment, the summary), its SHA-256; the files of a
    folder output (the shard files, which may be many and large) with their size."""
    entries = []
    for entry in sorted(os.scandir(staging), key=lambda e: e.name):
        if entry.name == MANIFEST:
            continue
        if entry.is_dir(follow_symlinks=False):
            for sub in sorted(os.scandir(entry.path), key=lambda e: e.name):
                entries.append({"name": f"{entry.name}/{sub.name}", "size": sub.stat().st_size})
        else:
            entries.append({"name": entry.name, "size": entry.stat().st_size,
                            "sha256": _digest(Path(entry.path))})
    return entries


def _manifest_text(identity, entries, complete) -> str:
    return json.dumps({"format": MANIFEST_FORMAT, "format_version": MANIFEST_VERSION,
                       "tessaline_version": __version__, "run": identity["run"],
                       "written": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                       "complete": complete, "files": entries}, indent=1) + "\n"


def read_manifest(folder) -> dict | None:
    """The manifest of ``folder``, checked for its form; None when there is none (a folder of
    an earlier version, which wrote none)."""
    from ._files import read_regular

    path = Path(folder) / MANIFEST
    try:
        raw = read_regular(path, limit=1 << 30)
    except FileNotFoundError:
        return None
    except OSError as exc:
        raise IncompleteOutput(f"{path}: cannot read the manifest: {exc.strerror or exc}") from None
    try:
        meta = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError):
        raise IncompleteOutput(f"{path}: not a manifest (not JSON)") from None
    ok = (isinstance(meta, dict) and meta.get("format") == MANIFEST_FORMAT
          and isinstance(meta.get("format_version"), int) and isinstance(meta.get("files"), list)
          and isinstance(meta.get("complete"), bool)
          and all(isinstance(e, dict) and isinstance(e.get("name"), str)
                  and isinstance(e.get("size"), int) and not isinstance(e.get("size"), bool)
                  and isinstance(e.get("sha256", ""), str) for e in meta["files"]))
    if not ok:
        raise IncompleteOutput(f"{path}: not a tessaline manifest")
    if meta["format_version"] > MANIFEST_VERSION:
        raise IncompleteOutput(f"{path}: manifest format {meta['format_version']} is newer than this "
                               f"tessaline {__version__} reads: upgrade tessaline to read the folder")
    return meta


def check_complete(folder, names, *, required=()) -> dict | None:
    """Checks that the files ``names`` of ``folder`` are those its manifest lists, complete and
    unchanged (size, and SHA-256 where it is listed), and that the ``required`` ones are there.
    Returns the manifest, or None for a folder without one (written before manifests were).
    Raises IncompleteOutput naming what is wrong."""
    folder = Path(folder)
    meta = read_manifest(folder)
    if meta is None:
        return None
    if not meta["complete"]:
        if held(folder):
            raise IncompleteOutput(f"{folder}: a tessaline run is writing into the folder now; wait until "
                                   f"it has finished")
        raise IncompleteOutput(f"{folder}: incomplete: the run that wrote it was interrupted while it "
                               f"replaced the outputs; run it again")
    listed = {e["name"]: e for e in meta["files"]}
    for name in required:
        if name not in listed:
            raise IncompleteOutput(f"{folder}: its manifest lists no {name}: not the outputs of one run")
    for name in names:
        entry = listed.get(name)
        path = folder / name
        if entry is None:
            if path.exists():
                raise IncompleteOutput(f"{folder}: {name} is not in the folder's manifest: it comes from "
                                       f"another run")
            continue
        try:
            size = os.stat(path).st_size
        except FileNotFoundError:
            raise IncompleteOutput(f"{folder}: {name} is missing, which the manifest lists") from None
        if size != entry["size"] or ("sha256" in entry and _digest(path) != entry["sha256"]):
            raise IncompleteOutput(f"{folder}: {name} is not the file the manifest lists (changed or "
                                   f"replaced since the run wrote it)")
    return meta


# --------------------------------------------------------------------------- the output folder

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

    def __init__(self, path, *, force=False, outputs=(), folder_outputs=(), owns_folder=None, option="--out"):
        self.path = Path(path)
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
        incomplete = self.staging / f".{MANIFEST}.{self.identity['run']}{TEMP_SUFFIX}"
        incomplete.write_text(_manifest_text(self.identity, [], False), encoding="utf-8")
        os.chmod(incomplete, 0o666 & ~umask())
        (self.staging / MANIFEST).write_text(_manifest_text(self.identity, entries, True), encoding="utf-8")
        os.chmod(self.staging / MANIFEST, 0o666 & ~umask())
        _fsync_folder(self.staging)
        # from here on the folder says it is incomplete until the last rename
        os.replace(incomplete, self.path / MANIFEST)
        _fsync_folder(self.path)
        for name in self.written:
            target = self.path / name
            if name in self.folder_outputs and target.exists():
                aside = self.path / f".old.{self.identity['run']}{TEMP_SUFFIX}"
                os.replace(target, aside)
                os.replace(self.staging / name, target)
                self._remove_old_folder(aside)
            else:
                os.replace(self.staging / name, target)
        # an earlier run's output that this run did not make would now describe other shards
        for name in self.outputs:
            if name in self.written:
                continue
            p = self.path / name
            if name in self.folder_outputs:
                if p.is_dir() and not p.is_symlink() and self.owns_folder(p):
                    self._remove_old_folder(p)
            elif p.is_file() or p.is_symlink():
                p.unlink()
        _fsync_folder(self.path)
        os.replace(self.staging / MANIFEST, self.path / MANIFEST)
        _fsync_folder(self.path)
        self.staging.rmdir()
        self.staging = None
        self.created = []
        self._let_go()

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


# --------------------------------------------------------------------------- one file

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
