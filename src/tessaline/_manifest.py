"""The manifest of a set of outputs: every file with its size (and the SHA-256 of those at the
top), written last; and the check that readers make of it before they use the set."""

from __future__ import annotations

import hashlib
import json
import os
import time
from pathlib import Path

from . import __version__
from ._files import open_regular, read_regular
from ._lock import held

MANIFEST = "manifest.json"
MANIFEST_FORMAT = "tessaline output manifest"
MANIFEST_VERSION = 1
# Bytes hashed at a time when a file's checksum is taken.
_HASH_CHUNK = 1 << 22


class IncompleteOutput(ValueError):
    """A folder whose set of outputs is incomplete or mixed: a run writing it was interrupted, or
    its files were changed since."""


def _digest(path: Path) -> str:
    # opened as an input is: a FIFO in place of a listed file must not block the check
    h = hashlib.sha256()
    with open_regular(path) as f:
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


def _manifest_text(identity, entries, complete, journal=None) -> str:
    meta = {"format": MANIFEST_FORMAT, "format_version": MANIFEST_VERSION,
            "tessaline_version": __version__, "run": identity["run"],
            "written": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
            "complete": complete, "files": entries}
    if journal is not None:   # the renames that an incomplete set is in the middle of
        meta["journal"] = journal
    return json.dumps(meta, indent=1) + "\n"


def read_manifest(folder) -> dict | None:
    """The manifest of ``folder``, checked for its form; None when there is none (a folder of
    an earlier version, which wrote none)."""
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
        try:
            changed = size != entry["size"] or ("sha256" in entry and _digest(path) != entry["sha256"])
        except OSError as exc:
            raise IncompleteOutput(f"{folder}: {name}: {exc.strerror or exc}") from None
        if changed:
            raise IncompleteOutput(f"{folder}: {name} is not the file the manifest lists (changed or "
                                   f"replaced since the run wrote it)")
    return meta
