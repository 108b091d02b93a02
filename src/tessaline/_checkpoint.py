"""A run's checkpoint: what ``tessaline shard`` has finished (the read pass, the first clustering,
the split rounds) kept in a folder of its own, claimed by a lock, each file written under a
temporary name and renamed, the manifest (sizes, SHA-256, the job's fingerprint) last; read back
as untrusted input when a later run resumes from it."""

from __future__ import annotations

import hashlib
import io
import json
import os
import re
from pathlib import Path

import numpy as np

from . import __version__
from ._files import read_regular
from ._lock import LOCK_NAME, TEMP_SUFFIX, FolderBusy, Lock, run_identity

MANIFEST = "checkpoint.json"
FORMAT = "tessaline shard checkpoint"
FORMAT_VERSION = 1
# The stages kept, in the order a run finishes them; a resume goes on after the last kept one.
STAGES = ("read", "cluster", "split")
# The names of the files a checkpoint holds (besides its manifest and its lock).
_FILE_NAME = re.compile(r"vocabulary\.npz|(counts|ids)-\d{5,}\.npz|(labels|rng)-(cluster|split)(-\d{5,})?\.npy")
_TEMP_NAME = re.compile(r"\.(checkpoint\.json|" + _FILE_NAME.pattern + r")\.[0-9a-f]{32}" + re.escape(TEMP_SUFFIX))
# The most a checkpoint's manifest may hold.
_MANIFEST_LIMIT = 1 << 28


class CheckpointRefused(ValueError):
    """A checkpoint folder that this run may not use as asked (a usage error)."""


class CheckpointDamaged(ValueError):
    """A checkpoint whose files are not those its manifest lists, or do not fit the run."""


def digest(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def is_own_name(name: str) -> bool:
    """Whether ``name`` is a file name a checkpoint gives (a stage's file, or a temporary one)."""
    return bool(_FILE_NAME.fullmatch(name) or _TEMP_NAME.fullmatch(name))


def write_atomically(folder: Path, name: str, data: bytes, run: str) -> dict:
    """``data`` as ``folder/name``: written under a temporary name, synced and renamed; its entry
    of the manifest (name, size, SHA-256)."""
    tmp = folder / f".{name}.{run}{TEMP_SUFFIX}"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o666)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, folder / name)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    return {"name": name, "size": len(data), "sha256": digest(data)}


def array_bytes(a: np.ndarray) -> bytes:
    buf = io.BytesIO()
    np.save(buf, np.ascontiguousarray(a), allow_pickle=False)
    return buf.getvalue()


def checked_bytes(path: Path, entry: dict, where: str) -> bytes:
    """The bytes of a checkpoint's file, when they are those its manifest lists."""
    try:
        if os.stat(path).st_size != entry["size"]:
            raise CheckpointDamaged(f"{where}: {path.name} is not the file its manifest lists (its size differs): "
                                    "changed since it was written; start again without --resume in a new folder")
        data = read_regular(path, limit=entry["size"] + 1)
    except FileNotFoundError:
        raise CheckpointDamaged(f"{where}: {path.name} is missing, which its manifest lists") from None
    except OSError as exc:
        raise CheckpointDamaged(f"{where}: {path.name}: {exc.strerror or exc}") from None
    if len(data) != entry["size"] or digest(data) != entry["sha256"]:
        raise CheckpointDamaged(f"{where}: {path.name} is not the file its manifest lists (its checksum "
                                "differs): changed since it was written; start again without --resume in a new "
                                "folder")
    return data


def checked_array(data: bytes, name: str, where: str, *, dtype, shape, low=None, high=None) -> np.ndarray:
    """An array of a checkpoint's file: of ``dtype`` and ``shape`` (None for any length along an
    axis), its values within [low, high) when given."""
    try:
        a = np.load(io.BytesIO(data), allow_pickle=False)
    except (ValueError, OSError, EOFError) as exc:
        raise CheckpointDamaged(f"{where}: {name}: not an array ({exc})") from None
    if a.dtype != np.dtype(dtype) or a.ndim != len(shape) or any(
            s is not None and s != n for s, n in zip(shape, a.shape)):
        raise CheckpointDamaged(f"{where}: {name}: a {a.dtype} array of shape {a.shape}, not {np.dtype(dtype)} "
                                f"of shape {tuple('any' if s is None else s for s in shape)}")
    if a.size and ((low is not None and a.min() < low) or (high is not None and a.max() >= high)):
        raise CheckpointDamaged(f"{where}: {name}: values outside {low} .. {high - 1 if high is not None else ''}")
    return a


def _difference(there, here, path=()):
    """The first place where two fingerprints differ, as (path, value there, value here), or None."""
    if isinstance(there, dict) and isinstance(here, dict):
        for key in list(there) + [k for k in here if k not in there]:
            if key not in here or key not in there:
                return path + (key,), there.get(key), here.get(key)
            found = _difference(there[key], here[key], path + (key,))
            if found:
                return found
        return None
    if isinstance(there, list) and isinstance(here, list) and len(there) == len(here):
        for i, (a, b) in enumerate(zip(there, here)):
            found = _difference(a, b, path + (i,))
            if found:
                return found
        return None
    return None if there == here else (path, there, here)


def _said(fingerprint, found) -> str:
    """What differs between the checkpoint's job and this one, in words."""
    path, there, here = found
    if path and path[0] == "options":
        option = "--" + str(path[1]).replace("_", "-")
        return f"{option} was {json.dumps(there)} there and is {json.dumps(here)} here"
    if path and path[0] == "input":
        files = fingerprint.get("input", {}).get("files", [])
        if len(path) >= 4 and path[1] == "files" and isinstance(path[2], int) and path[2] < len(files) \
                and path[3] in (1, 2):
            name = files[path[2]][0]
            what = {1: "its size", 2: "its time or version"}[path[3]]
            return f"the input differs: {name}: {what} changed since the checkpoint"
        return "the input differs: not the same files (names or number) as when the checkpoint was made"
    return f"{'.'.join(map(str, path)) or 'the job'} was {json.dumps(there)} there and is {json.dumps(here)} here"


class Checkpoint:
    """The checkpoint folder of a run at ``path``: created by the run (or found empty, or holding a
    checkpoint that ``resume`` continues), locked for the run's life. ``fingerprint`` is what the
    result depends on (the input's listing and the options), which a resume must match. Stages are
    kept with ``save``; ``finish`` removes the checkpoint once the outputs are written, ``close``
    keeps it for a resume."""

    def __init__(self, path, *, fingerprint: dict, resume: bool, option="--checkpoint"):
        self.path = Path(path)
        self.fingerprint = json.loads(json.dumps(fingerprint))
        self.resume = resume
        self.where = f"{option} {self.path}"
        self.identity = run_identity()
        self.run = self.identity["run"]
        self.lock = None
        self.created = []
        self.meta = None

    # ------------------------------------------------------------- claiming

    def open(self) -> None:
        """Makes the folder (if missing) and takes its lock; reads and checks its manifest (with
        --resume), or starts an empty checkpoint. Raises CheckpointRefused."""
        if self.path.is_symlink() and not self.path.exists():
            raise CheckpointRefused(f"{self.where}: is a broken link")
        if self.path.exists() and not self.path.is_dir():
            raise CheckpointRefused(f"{self.where}: exists and is not a folder")
        if not self.path.exists():
            if self.resume:
                raise CheckpointRefused(f"--resume: {self.path} holds no checkpoint (no such folder)")
            missing, p = [], self.path.absolute()
            while not p.exists() and not p.is_symlink():
                missing.append(p)
                p = p.parent
            for folder in reversed(missing):
                try:
                    folder.mkdir()
                except FileExistsError:
                    continue
                except OSError as exc:
                    self._let_go()
                    raise CheckpointRefused(f"{self.where}: cannot create the folder: {exc.strerror or exc}") from None
                self.created.append(folder)
        lock = Lock(self.path, self.identity)
        try:
            lock.acquire()
        except FolderBusy as exc:
            self._let_go()
            raise CheckpointRefused(f"{self.where}: {exc.strerror}; wait until it has finished, or give "
                                    "another folder") from None
        except OSError as exc:
            self._let_go()
            raise CheckpointRefused(f"{self.where}: cannot write into the folder: {exc.strerror or exc}") from None
        self.lock = lock
        try:
            self._claim()
        except BaseException:
            self._let_go()
            raise

    def _claim(self) -> None:
        meta = self._read_manifest()
        # with the lock held, a temporary file of a checkpoint's naming is a dead run's
        for e in os.listdir(self.path):
            if _TEMP_NAME.fullmatch(e):
                try:
                    os.unlink(self.path / e)
                except OSError:
                    pass
        entries = [e for e in os.listdir(self.path) if e != LOCK_NAME]
        listed = set() if meta is None else {f["name"] for f in meta["files"]}
        foreign = sorted(e for e in entries if e != MANIFEST and e not in listed and not is_own_name(e))
        if foreign or (meta is None and entries):
            what = foreign[0] if foreign else entries[0]
            raise CheckpointRefused(f"{self.where}: the folder holds files that are not a checkpoint of tessaline "
                                    f"shard ({what}); give a new or empty folder")
        if meta is None:
            if self.resume:
                raise CheckpointRefused(f"--resume: {self.path} holds no checkpoint")
            self.meta = {"format": FORMAT, "format_version": FORMAT_VERSION, "tessaline_version": __version__,
                         "run": self.run, "created_folder": bool(self.created), "fingerprint": self.fingerprint,
                         "stages": {}, "files": []}
            self._write_manifest()
            return
        if not self.resume:
            last = meta["last"] or "nothing yet"
            raise CheckpointRefused(f"{self.where}: the folder holds the checkpoint of an earlier run (finished: "
                                    f"{last}); give --resume to go on from it, or another folder")
        found = _difference(meta["fingerprint"], self.fingerprint)
        if found is not None:
            raise CheckpointRefused(f"--resume: the checkpoint in {self.path} is of another job: "
                                    f"{_said(meta['fingerprint'], found)}")
        # with the lock held, a file of a checkpoint's naming that its manifest does not list is
        # what a run of this checkpoint, killed between its renames and its manifest, left
        for e in entries:
            if e != MANIFEST and e not in listed:
                try:
                    os.unlink(self.path / e)
                except OSError:
                    pass
        self.meta = meta

    def _read_manifest(self):
        path = self.path / MANIFEST
        try:
            raw = read_regular(path, limit=_MANIFEST_LIMIT)
        except FileNotFoundError:
            return None
        except OSError as exc:
            raise CheckpointRefused(f"{self.where}: cannot read {MANIFEST}: {exc.strerror or exc}") from None
        try:
            meta = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError, RecursionError):
            meta = None
        names_ok = isinstance(meta, dict) and isinstance(meta.get("files"), list) and all(
            isinstance(f, dict) and isinstance(f.get("name"), str) and _FILE_NAME.fullmatch(f["name"])
            and isinstance(f.get("size"), int) and not isinstance(f.get("size"), bool) and f["size"] >= 0
            and isinstance(f.get("sha256"), str) for f in meta["files"])
        if not (names_ok and meta.get("format") == FORMAT and isinstance(meta.get("format_version"), int)
                and isinstance(meta.get("stages"), dict) and isinstance(meta.get("fingerprint"), dict)
                and all(s in STAGES and isinstance(v, dict) for s, v in meta["stages"].items())):
            raise CheckpointRefused(f"{self.where}: {MANIFEST} is not the manifest of a checkpoint of tessaline "
                                    "shard; give a new or empty folder")
        if meta["format_version"] > FORMAT_VERSION:
            raise CheckpointRefused(f"{self.where}: checkpoint format {meta['format_version']} is newer than "
                                    f"this tessaline {__version__} reads")
        done = [s for s in STAGES if s in meta["stages"]]
        meta["last"] = done[-1] if done else None
        return meta

    def _write_manifest(self) -> None:
        meta = {k: v for k, v in self.meta.items() if k != "last"}
        write_atomically(self.path, MANIFEST, (json.dumps(meta, indent=1) + "\n").encode(), self.run)
        done = [s for s in STAGES if s in self.meta["stages"]]
        self.meta["last"] = done[-1] if done else None

    # ------------------------------------------------------------- the stages

    @property
    def last(self):
        """The last stage kept (None: none yet)."""
        return self.meta["last"]

    def has(self, stage) -> bool:
        return stage in self.meta["stages"]

    def data(self, stage) -> dict:
        return self.meta["stages"][stage]

    def remembered(self, key, value):
        """The value of ``key`` of the job that the checkpoint keeps (its first run's), or ``value``,
        then kept."""
        job = self.meta.setdefault("job", {})
        if not isinstance(job, dict):
            raise CheckpointDamaged(f"{self.where}: {MANIFEST} is malformed")
        if key in job:
            kept = job[key]
            if type(kept) is not type(value):
                raise CheckpointDamaged(f"{self.where}: {MANIFEST} is malformed ({key})")
            return kept
        job[key] = value
        self._write_manifest()
        return value

    def entry(self, name) -> dict:
        for f in self.meta["files"]:
            if f["name"] == name:
                return f
        raise CheckpointDamaged(f"{self.where}: its manifest lists no {name}")

    def read(self, name) -> bytes:
        """The checked bytes of one of the checkpoint's files."""
        return checked_bytes(self.path / name, self.entry(name), self.where)

    def array(self, name, **check) -> np.ndarray:
        return checked_array(self.read(name), name, self.where, **check)

    def write(self, name, data: bytes) -> dict:
        if not _FILE_NAME.fullmatch(name):
            raise ValueError(f"internal: {name!r} is no checkpoint file name")
        return write_atomically(self.path, name, data, self.run)

    def save(self, stage, data: dict, entries: list) -> None:
        """Stage ``stage`` finished: its ``data`` (JSON) and the ``entries`` of the files written
        for it, in the manifest, which replaces the one before; the files of the stages it makes
        obsolete (those with labels, which the new labels replace) are removed after."""
        data = json.loads(json.dumps(data))
        names = {e["name"] for e in entries}
        obsolete = [] if stage == "read" else [
            f["name"] for f in self.meta["files"]
            if f["name"] not in names and f["name"].split("-")[0] in ("labels", "rng")]
        self.meta["files"] = [f for f in self.meta["files"] if f["name"] not in names and
                              f["name"] not in obsolete] + list(entries)
        self.meta["stages"][stage] = data
        self._write_manifest()
        for name in obsolete:
            try:
                os.unlink(self.path / name)
            except OSError:
                pass

    # ------------------------------------------------------------- the end

    def finish(self) -> None:
        """The outputs are written: the checkpoint's files go, and its folder when a run of the
        checkpoint made it (and nothing else is in it)."""
        for f in self.meta["files"]:
            try:
                os.unlink(self.path / f["name"])
            except OSError:
                pass
        try:
            os.unlink(self.path / MANIFEST)
        except OSError:
            pass
        made = bool(self.meta.get("created_folder"))
        self._release()
        if made:
            try:
                self.path.rmdir()
            except OSError:
                pass
        self._let_go()

    def close(self) -> None:
        """The run stops short: what was kept stays for a resume (a checkpoint without any stage
        goes, with the folders this run made)."""
        if self.lock is None:
            return
        if self.meta is not None and not self.meta["stages"]:
            try:
                os.unlink(self.path / MANIFEST)
            except OSError:
                pass
        else:
            self.created = []
        self._release()
        self._let_go()

    def _release(self):
        for e in os.listdir(self.path):
            if _TEMP_NAME.fullmatch(e) and f".{self.run}{TEMP_SUFFIX}" in e:
                try:
                    os.unlink(self.path / e)
                except OSError:
                    pass
        if self.lock is not None:
            self.lock.release()
            self.lock = None

    def _let_go(self) -> None:
        if self.lock is not None:
            self.lock.release()
            self.lock = None
        for folder in reversed(self.created):
            try:
                folder.rmdir()
            except OSError:
                break
        self.created = []
