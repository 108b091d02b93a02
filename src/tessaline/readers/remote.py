"""Inputs named by URLs (``s3://``, ``gs://``, ``file://``, chains such as ``simplecache::s3://``):
listed and opened through fsspec, an optional extra imported here only, when a URL is used."""

from __future__ import annotations

import re
import zlib

from .base import ReadError

EXTRA = "pip install 'tessaline[remote]' (for s3:// also s3fs: 'tessaline[s3]')"

# a protocol, then :// or the :: of a chain (fsspec's own names: letters, digits, + - .)
_URL = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*(://|::)")
_MAGIC = re.compile(r"[*?[]")


class MissingExtra(ImportError):
    """A URL was given and fsspec (or the file system for its protocol) is not installed."""


class UnknownProtocol(ReadError):
    """A URL whose protocol fsspec does not know."""


class NotFound(ReadError):
    """A URL that names no file: missing, an empty folder, a pattern that matches nothing."""


class NotJsonLines(ReadError):
    """A URL that names a file not named as JSON lines."""


def is_url(path) -> bool:
    """Whether ``path`` is a URL that fsspec reads (a string; a path-like object never is)."""
    return isinstance(path, str) and _URL.match(path) is not None


def _fsspec():
    try:
        import fsspec
    except ImportError:
        raise MissingExtra(f"remote input (a URL) needs fsspec: {EXTRA}") from None
    return fsspec


def _protocols(url: str) -> list:
    """The protocol of each layer of a chain, outermost first (``simplecache::s3://b/k`` gives
    ``["simplecache", "s3"]``; a plain path at the end of a chain is a local file)."""
    found = []
    for bit in url.split("::"):
        found.append(bit.split("://", 1)[0] if "://" in bit else (bit if bit.isidentifier() else "file"))
    return found


def fsspec_options(url: str, storage_options) -> dict:
    """The keyword arguments fsspec takes for ``url``: the options are those of the store (the
    last layer of a chain), except a key naming a layer's protocol, whose dict of options is that
    layer's (fsspec's own convention), and a key ``PROTOCOL.KEY`` (the command line's form)."""
    options = dict(storage_options or {})
    layers = _protocols(url)
    nested: dict = {}
    plain = {}
    for key, value in options.items():
        if not isinstance(key, str):
            raise TypeError(f"storage_options: keys must be strings, got {key!r}")
        head, dot, rest = key.partition(".")
        if key in layers and isinstance(value, dict):
            nested.setdefault(key, {}).update(value)
        elif dot and head in layers and rest:
            nested.setdefault(head, {})[rest] = value
        else:
            plain[key] = value
    if len(layers) == 1:
        return {**plain, **nested.get(layers[0], {})}
    # fsspec gives options without a protocol to the outermost layer: here they are the store's
    store = layers[-1]
    nested[store] = {**plain, **nested.get(store, {})}
    return nested


def _filesystem(url: str, storage_options):
    _fsspec()
    from fsspec.core import url_to_fs

    try:
        return url_to_fs(url, **fsspec_options(url, storage_options))
    except ImportError as exc:   # the protocol's own package (s3fs, gcsfs, adlfs, ...) is missing
        raise MissingExtra(f"{url}: {_one_line(exc)}; {EXTRA}") from None
    except ValueError as exc:
        if "protocol" in str(exc).lower():
            raise UnknownProtocol(f"{url}: {_one_line(exc)} (fsspec's protocols: s3, gs, abfs, hdfs, file, "
                                  f"simplecache::..., each with its own package)") from None
        raise _failed(url, "cannot list", exc) from None
    except Exception as exc:   # noqa: BLE001 - a store's own errors (credentials, network) as one line
        raise _failed(url, "cannot list", exc) from None


def _one_line(exc: BaseException) -> str:
    return " ".join(str(exc).split()) or type(exc).__name__


def _failed(url: str, doing: str, exc: BaseException) -> ReadError:
    """A store's error as one line naming the URL: missing, refused (credentials) or other."""
    if isinstance(exc, ReadError):
        return exc
    if isinstance(exc, FileNotFoundError):
        return NotFound(f"{url}: no such file or folder")
    if isinstance(exc, PermissionError) or "credential" in type(exc).__name__.lower() \
            or "AccessDenied" in str(exc) or "InvalidAccessKeyId" in str(exc) or "SignatureDoesNotMatch" in str(exc):
        return ReadError(f"{url}: {doing}: access refused ({_one_line(exc)}); check the credentials "
                         f"(the store's environment variables, or --storage-option)")
    return ReadError(f"{url}: {doing}: {type(exc).__name__}: {_one_line(exc)}")


def _chain_head(url: str) -> str:
    head, sep, _ = url.rpartition("::")
    return head + sep


def expand(url: str, storage_options=None) -> list:
    """The files a URL names, sorted, as (url, size): those a glob pattern matches, the files
    below a folder (hidden ones left out), or the file itself. Only lists: no file is opened.
    A URL that names nothing is a ReadError naming it."""
    return [(name, size) for name, size, _ in listing(url, storage_options)]


def _version(info) -> str:
    """What tells one version of a stored file from another (its ETag, generation or time), as
    the store's listing gives it; "" when it gives none."""
    return str(next((info[k] for k in ("ETag", "etag", "VersionId", "generation", "md5Hash", "mtime",
                                       "LastModified", "last_modified", "created") if info.get(k) is not None), ""))


def listing(url: str, storage_options=None) -> list:
    """``expand`` with each file's version: (url, size, version)."""
    fs, path = _filesystem(url, storage_options)
    head = _chain_head(url)
    try:
        if _MAGIC.search(path):
            found = fs.glob(path, detail=True)
            what = "the pattern matches no file"
        else:
            try:
                info = fs.info(path)
            except FileNotFoundError:
                raise NotFound(f"{url}: no such file or folder") from None
            if info.get("type") == "directory":
                below = path.rstrip("/") + "/"
                # hidden files and folders left out, as for a local folder
                found = {name: i for name, i in fs.find(path, detail=True).items()
                         if not any(part.startswith(".") for part in name[len(below):].split("/"))}
                what = "the folder holds no file"
            else:
                found = {path: info}
                what = "no such file"
    except ReadError:
        raise
    except Exception as exc:   # noqa: BLE001 - as above
        raise _failed(url, "cannot list", exc) from None
    files = sorted((name, info) for name, info in found.items() if info.get("type", "file") != "directory")
    if not files:
        raise NotFound(f"{url}: {what}")
    return [(head + fs.unstrip_protocol(name), int(info.get("size") or 0), _version(info)) for name, info in files]


def open_url(url: str, storage_options=None):
    """``url`` opened for reading bytes (as stored: decompression is the reader's) and its stamp
    (size, a number from its version or time, 0, 0), which a later pass compares."""
    fsspec = _fsspec()
    try:
        opened = fsspec.open(url, mode="rb", **fsspec_options(url, storage_options))
        info = opened.fs.info(opened.path)
        if info.get("type") == "directory":
            raise ReadError(f"{url}: is a folder, not a file")
        version = _version(info)
        raw = opened.open()
    except ImportError as exc:
        raise MissingExtra(f"{url}: {_one_line(exc)}; {EXTRA}") from None
    except Exception as exc:   # noqa: BLE001 - as above
        raise _failed(url, "cannot read", exc) from None
    stamp = (int(info.get("size") or 0), zlib.crc32(str(version).encode("utf-8", "surrogatepass")), 0, 0)
    return raw, stamp


def json_lines(url: str, storage_options=None) -> list:
    """``expand``, where every file must be JSON lines by its name (maybe compressed): what a URL
    is read as."""
    from pathlib import Path

    from .base import JSON_LINES_SUFFIXES, _strip_compression

    listed = expand(url, storage_options)
    for name, _ in listed:
        if _strip_compression(Path(name))[0] not in JSON_LINES_SUFFIXES:
            raise NotJsonLines(f"{name}: not a JSON lines file by its name; a URL is read as JSON lines files "
                            f"({', '.join(JSON_LINES_SUFFIXES)}, maybe compressed)")
    return listed


def local_path(url: str):
    """The local path a ``file://`` URL (or a chain ending in one, or in a plain path) names;
    None for any other store."""
    tail = url.rpartition("::")[2]
    if tail.startswith("file://"):
        return tail[len("file://"):]
    return None if "://" in tail else tail
