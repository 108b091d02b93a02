"""Who holds a folder: an exclusive lock taken for a run's life, naming its holder, and what
carries this package's temporary names, told a dead run's by the lock and never by a PID."""

from __future__ import annotations

import errno
import fcntl
import json
import os
import shutil
import socket
import time
import uuid
from pathlib import Path

from . import __version__

LOCK_NAME = ".tessaline.lock"
TEMP_SUFFIX = ".part"
# The stems of temporary names this package gives (``.STEM.RUN.part``, and ``.STEM.PID.RANDOM.part``
# of earlier versions): only such entries are ever taken for a dead run's leftovers.
_TEMP_STEMS = ("staging", "rows", "probe", "old", "assignment.tsv", "summary.json", "shards.png", "model.json",
               "model.npz", "vocabulary.txt", "shards", "manifest.json")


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


def run_identity() -> dict:
    """Who a run is, as written into its lock: a PID alone does not tell a run (another PID
    namespace, a container sharing the folder, a PID used again after a reboot)."""
    try:
        boot = Path("/proc/sys/kernel/random/boot_id").read_text().strip()
    except OSError:
        boot = None
    return {"run": uuid.uuid4().hex, "host": socket.gethostname(), "boot_id": boot, "pid": os.getpid(),
            "since": time.time(), "tessaline": __version__}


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
