"""The files of a kept sharding: model.json, model.npz and vocabulary.txt, their format and
version, and every check made when they are read (a model is untrusted input)."""

from __future__ import annotations

import json
import lzma
import math
import os
import zipfile
import zlib
from pathlib import Path

import numpy as np
import scipy.sparse as sp
from numpy.lib import format as npy_format

from .. import __version__, _params
from .._files import open_regular
from .._limits import limits
from .._matrix import checked_csr
from ..engine import kernels
from ..engine.settings import Settings
from ..engine.sums import LENGTH_QUANTILES

FORMAT = "tessaline shard model"
# Raised whenever a reader of the previous version could misread a model of this one.
FORMAT_VERSION = 2
MODEL_FILES = ("model.json", "model.npz", "vocabulary.txt")
# The quantiles of the document lengths kept per shard.
LENGTH_LEVELS = LENGTH_QUANTILES


class ModelError(ValueError):
    """A model folder that cannot be read: missing files or something else in their place,
    another format, a newer version, a field of model.json of the wrong type or out of range,
    or arrays that do not fit together. The message names the file (and the field)."""


def _breaks_line(term):
    return len(term.splitlines()) != 1 or term != term.strip("\r\n")


def _csr_arrays(name, m):
    m = sp.csr_matrix(m)
    return {f"{name}_data": m.data, f"{name}_indices": m.indices.astype(np.int32, copy=False),
            f"{name}_indptr": m.indptr.astype(np.int64, copy=False)}


# Nesting of the free-form fields (reader, params, the vectoriser's recorded settings): a model
# writes two or three levels; deeper, a later json.dumps or repr could run out of recursion.
JSON_DEPTH = 32
INT32_MAX = 2**31 - 1
INT64_MAX = 2**63 - 1
# Bytes of an array member decompressed at a time.
READ_CHUNK = 1 << 24
# The Qkld weight plus b_smoothing above which a similarity may overflow: a term scores at
# most a few thousand times its weight (logarithms of ratios of normal doubles).
WEIGHT_MAX = np.finfo(np.float64).max / 2**16


def _open_model_file(path, what):
    """One of the model's files opened for reading (never blocking on a FIFO); ModelError for
    anything but a readable regular file."""
    try:
        return open_regular(path)
    except FileNotFoundError:
        raise ModelError(f"{path.parent}: no {path.name}{what}") from None
    except OSError as exc:
        raise ModelError(f"{path}: {exc.strerror or exc}") from None


def _check_param(name):
    def check(value, label):
        if value is None:
            raise TypeError(f"{label} must be {_params.CONSTRAINTS[name].rule.describe()}, not null")
        return _params.check(name, value, where=label)
    return check


def _check_int(low, high=INT64_MAX):
    rule = _params.Interval("int", low, high)

    def check(value, label):
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError(f"{label} must be {rule.describe()}, not {_json_kind(value)}")
        if not rule.inside(value):
            raise ValueError(f"{label} must be {rule.describe()}, got {value}")
        return value
    return check


def _check_str(value, label):
    if not isinstance(value, str):
        raise TypeError(f"{label} must be a string, not {_json_kind(value)}")
    return value


def _check_bool(value, label):
    if not isinstance(value, bool):
        raise TypeError(f"{label} must be true or false, not {_json_kind(value)}")
    return value


def _check_free(value, label):
    """An object of free-form values (kept and shown, never computed with), of bounded nesting."""
    if not isinstance(value, dict):
        raise TypeError(f"{label} must be an object, not {_json_kind(value)}")
    level = [value]
    for _ in range(JSON_DEPTH):
        level = [v for c in level for v in (c.values() if isinstance(c, dict) else c)
                 if isinstance(v, (dict, list))]
        if not level:
            return value
    raise ValueError(f"{label} is nested more than {JSON_DEPTH} levels deep")


def _check_metric(value, label):
    if not isinstance(value, dict):
        raise TypeError(f"{label} must be an object, not {_json_kind(value)}")
    out = {}
    for p in ("name", "mu_smoothing", "l_smoothing", "b_smoothing"):
        if p not in value:
            raise ValueError(f"{label}.{p} is missing")
        out[p] = value[p]
    _check_str(out["name"], f"{label}.name")
    # the same checks as the estimator's, with the value shown cut short
    out["name"] = _params.check("metric", out["name"][:80], where=f"{label}.name")
    for p in ("mu_smoothing", "l_smoothing", "b_smoothing"):
        out[p] = _params.check(p, out[p], where=f"{label}.{p}")
    return out


def _check_vectorizer(value, label):
    from ..readers.text import check_token_pattern

    _check_free(value, label)
    for p in ("token_pattern", "stop_words", "lowercase"):
        if p not in value:
            raise ValueError(f"{label}.{p} is missing")
    try:
        check_token_pattern(value["token_pattern"])
    except RecursionError:
        raise ValueError(f"{label}.token_pattern is nested too deeply to compile") from None
    except ValueError as exc:
        raise ValueError(f"{label}.{exc}") from None
    sw = value["stop_words"]
    if sw is not None and not (isinstance(sw, list) and all(isinstance(w, str) for w in sw)):
        raise TypeError(f"{label}.stop_words must be a list of words or null")
    _check_bool(value["lowercase"], f"{label}.lowercase")
    return value


def _check_sizes(value, label):
    count = _check_int(0)
    if not isinstance(value, list):
        raise TypeError(f"{label} must be a list of integers, not {_json_kind(value)}")
    for s, v in enumerate(value):
        count(v, f"{label}[{s}]")
    return value


def _check_levels(value, label):
    if not (isinstance(value, list) and all(isinstance(v, (int, float)) and not isinstance(v, bool)
                                            for v in value)):
        raise TypeError(f"{label} must be a list of numbers")
    return value


def _check_top_terms(value, label):
    if not isinstance(value, list):
        raise TypeError(f"{label} must be a list (one list of [term, score] a shard), not "
                        f"{_json_kind(value)}")
    for s, terms in enumerate(value):
        if not isinstance(terms, list):
            raise TypeError(f"{label}[{s}] must be a list of [term, score], not {_json_kind(terms)}")
        for t, pair in enumerate(terms):
            # a term is its name, or its column without a vocabulary
            if not (isinstance(pair, list) and len(pair) == 2 and isinstance(pair[0], (str, int))
                    and all(not isinstance(v, bool) for v in pair) and isinstance(pair[1], (int, float))):
                raise TypeError(f"{label}[{s}][{t}] must be [term, score] (a term or column, and a "
                                f"number)")
    return [[(t, float(v)) for t, v in terms] for terms in value]


def _optional(check):
    return lambda value, label: None if value is None else check(value, label)


def _check_updates(value, label):
    """The model's history: a list of objects, each with ``date`` (a string),
    ``documents_added`` (an integer), ``per_shard_added`` (integers), ``tessaline_version`` and
    maybe ``kind`` ("update", the default, or "rebalance", whose other fields say what moved)."""
    if not isinstance(value, list):
        raise TypeError(f"{label} must be a list")
    for i, entry in enumerate(value):
        where = f"{label}[{i}]"
        if not isinstance(entry, dict):
            raise TypeError(f"{where} must be an object")
        _check_str(entry.get("date"), f"{where}.date")
        _check_int(0)(entry.get("documents_added"), f"{where}.documents_added")
        added = entry.get("per_shard_added")
        if not isinstance(added, list):
            raise TypeError(f"{where}.per_shard_added must be a list")
        for a in added:
            _check_int(0)(a, f"{where}.per_shard_added")
        _check_str(entry.get("tessaline_version"), f"{where}.tessaline_version")
        if entry.get("kind", "update") not in ("update", "rebalance"):
            raise ValueError(f"{where}.kind must be 'update' or 'rebalance'")
    return value


#: model.json, field by field: whether a model needs it, and its check (returning the value as
#: the model holds it, or raising TypeError/ValueError that names the field). ``format`` and
#: ``format_version`` are checked first, for their own messages; a field not here is ignored
#: (a later writer of the same format may add one).
# The most documents a model's calibration may hold.
MAX_CALIBRATION = 1_000_000

MODEL_FIELDS = {
    "tessaline_version": (False, _check_str),
    "n_shards": (True, _check_int(1, INT32_MAX)),   # labels are int32
    "n_features": (True, _check_param("n_features")),
    "n_documents": (False, _check_int(0)),
    "target_size": (True, _check_param("target_size")),
    "max_size": (True, _check_int(1)),
    "metric": (True, _check_metric),
    "vectorizer": (False, _optional(_check_vectorizer)),
    "reader": (False, _optional(_check_free)),
    "has_vocabulary": (False, _check_bool),
    "length_quantile_levels": (False, _optional(_check_levels)),
    "sizes": (False, _check_sizes),
    "top_terms": (False, _optional(_check_top_terms)),
    "params": (False, _optional(_check_free)),
    "updates": (False, _optional(_check_updates)),
    "n_calibration": (False, _optional(_check_int(0, MAX_CALIBRATION))),
}


def _json_kind(value):
    return {dict: "an object", list: "a list", str: "a string", bool: "true or false",
            int: "an integer", float: "a number", type(None): "null"}.get(type(value), type(value).__name__)


def _read_description(folder):
    """model.json, read within ``Limits.json_bytes`` and checked against MODEL_FIELDS: {field: value}."""
    json_bytes = limits().json_bytes
    meta_path = folder / "model.json"
    with _open_model_file(meta_path, ", so no saved sharding: 'tessaline shard' writes one into "
                                     "its output folder, as ShardResult.save does") as fh:
        size = os.fstat(fh.fileno()).st_size
        if size > json_bytes:
            raise ModelError(f"{meta_path}: is {size} bytes, more than the {json_bytes} a model "
                             f"description takes")
        try:
            meta = json.loads(fh.read(json_bytes + 1).decode("utf-8"))
        except RecursionError:
            raise ModelError(f"{meta_path}: not a model description (nested too deeply)") from None
        except (OSError, UnicodeDecodeError, ValueError) as exc:
            raise ModelError(f"{meta_path}: not a model description ({exc})") from None
    if not isinstance(meta, dict) or meta.get("format") != FORMAT:
        raise ModelError(f"{meta_path}: not a tessaline shard model")
    made_by = meta.get("tessaline_version")
    made_by = made_by if isinstance(made_by, str) else "unknown"
    version = meta.get("format_version")
    if not isinstance(version, int) or isinstance(version, bool):
        raise ModelError(f"{meta_path}: format_version must be an integer")
    if version > FORMAT_VERSION:
        raise ModelError(f"{folder}: the model was written by tessaline {made_by} (model format "
                         f"{version}); this tessaline {__version__} reads model formats up to "
                         f"{FORMAT_VERSION}: upgrade tessaline to read it")
    if version < 1:
        raise ModelError(f"{folder}: model format {version} (tessaline {made_by}) is unknown to "
                         f"tessaline {__version__}")
    out = {}
    for field, (needed, check) in MODEL_FIELDS.items():
        if field not in meta:
            if needed:
                raise ModelError(f"{meta_path}: the field {field} is missing")
            continue
        try:
            out[field] = check(meta[field], field)
        except (TypeError, ValueError) as exc:
            raise ModelError(f"{meta_path}: {exc}") from None
        except OverflowError:
            raise ModelError(f"{meta_path}: {field} holds a number out of range") from None
        except RecursionError:
            raise ModelError(f"{meta_path}: {field} is nested too deeply") from None
    k = out["n_shards"]
    for field in ("sizes", "top_terms"):
        if out.get(field) is not None and len(out[field]) != k:
            raise ModelError(f"{meta_path}: {field} has {len(out[field])} entries for {k} shards")
    out["tessaline_version"] = made_by
    return out


class _Archive:
    """model.npz, of which only the arrays asked for are read, each once its .npy header (type
    and shape) and its size in the zip directory are found to fit what the model needs, and no
    byte past that. Other members are left unread: a later writer of the same format may add
    arrays, and an unread member costs nothing."""

    def __init__(self, path):
        self.path = path
        self._file = _open_model_file(path, "")
        try:
            self._zip = zipfile.ZipFile(self._file)
            self._members = {info.filename: info for info in self._zip.infolist()}
        except (zipfile.BadZipFile, OSError, ValueError, EOFError, RuntimeError, NotImplementedError):
            self._file.close()
            raise ModelError(f"{path}: not an .npz archive") from None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._zip.close()
        self._file.close()

    def has(self, key):
        return f"{key}.npy" in self._members

    def _fail(self, key, exc):
        return ModelError(f"{self.path}: {key} cannot be read ({exc})")

    def _header(self, key, kinds, shape):
        info = self._members.get(f"{key}.npy")
        if info is None:
            raise ModelError(f"{self.path}: no array {key!r}")
        try:
            with self._zip.open(info) as f:
                version = npy_format.read_magic(f)
                if version == (1, 0):
                    got, fortran, dtype = npy_format.read_array_header_1_0(f)
                elif version == (2, 0):
                    got, fortran, dtype = npy_format.read_array_header_2_0(f)
                else:
                    raise ValueError(f".npy format {version[0]}.{version[1]}, which a model never uses")
                offset = f.tell()
        except _ZIP_ERRORS as exc:
            raise self._fail(key, exc) from None
        if dtype.hasobject:
            raise ModelError(f"{self.path}: {key} holds pickled Python objects, which a model never does")
        if dtype.kind not in kinds or got != shape:
            raise ModelError(f"{self.path}: {key} must be {shape} of kind {kinds}, is {got} {dtype}")
        need = offset + dtype.itemsize * math.prod(shape)
        if info.file_size != need:
            raise ModelError(f"{self.path}: {key} is {info.file_size} bytes in the archive, but its "
                             f"header ({got} {dtype}) makes it {need}")
        return info, dtype, fortran, offset

    def read(self, wanted):
        """{key: array} for ``wanted`` {key: (dtype kinds, shape)}: every header checked, and the
        memory they take together, before any of their data is read."""
        headers = {key: self._header(key, kinds, shape) for key, (kinds, shape) in wanted.items()}
        need = sum(h[0].file_size for h in headers.values())
        _params.check_room(need, f"{self.path}: its arrays {', '.join(wanted)} need", ModelError)
        out = {}
        for key, (info, dtype, fortran, offset) in headers.items():
            shape = wanted[key][1]
            a = np.empty(math.prod(shape), dtype)
            raw = a.view(np.uint8)
            try:
                with self._zip.open(info) as f:
                    f.read(offset)
                    done = 0
                    while done < raw.size:
                        chunk = f.read(min(READ_CHUNK, raw.size - done))
                        if not chunk:
                            raise EOFError(f"ends after {done} of its {raw.size} bytes")
                        raw[done:done + len(chunk)] = np.frombuffer(chunk, np.uint8)
                        done += len(chunk)
            except _ZIP_ERRORS as exc:
                raise self._fail(key, exc) from None
            a = a.reshape(shape[::-1]).T if fortran else a.reshape(shape)
            out[key] = a.astype(a.dtype.newbyteorder("="), copy=False)
        return out

    def mapped(self, key, kinds, shape):
        """The array ``key`` mapped from the file, not read (its pages come in as they are used),
        when the archive stores it uncompressed; else read."""
        info, dtype, fortran, offset = self._header(key, kinds, shape)
        if info.compress_type != zipfile.ZIP_STORED or fortran:
            return self.read({key: (kinds, shape)})[key]
        try:
            self._file.seek(info.header_offset)
            local = self._file.read(30)
            if len(local) != 30 or local[:4] != b"PK\x03\x04":
                raise ValueError("no local header where the directory says")
            start = info.header_offset + 30 + int.from_bytes(local[26:28], "little") \
                + int.from_bytes(local[28:30], "little") + offset
            if start + dtype.itemsize * math.prod(shape) > os.fstat(self._file.fileno()).st_size:
                raise ValueError("runs past the end of the file")
            if math.prod(shape) == 0:
                return np.zeros(shape, dtype.newbyteorder("="))
            return np.memmap(self.path, dtype=dtype, mode="r", offset=start, shape=shape)
        except (OSError, ValueError) as exc:
            raise self._fail(key, exc) from None

    def csr_mapped(self, key, kinds, k, f):
        """The k x f CSR matrix ``key`` with its entries mapped from the file (see ``mapped``),
        its offsets read, and every offset and column checked (a pass over the columns, in
        pieces): nothing that would read outside an array gets through."""
        indptr = self.read({f"{key}_indptr": ("iu", (k + 1,))})[f"{key}_indptr"].astype(np.int64)
        nnz = int(indptr[-1]) if indptr.size else 0
        if indptr[0] != 0 or (np.diff(indptr) < 0).any() or not 0 <= nnz <= k * f:
            raise ModelError(f"{self.path}: {key}_indptr must rise from 0 to at most {k * f}")
        data = self.mapped(f"{key}_data", kinds, (nnz,))
        indices = self.mapped(f"{key}_indices", "iu", (nnz,))
        if indices.dtype.itemsize > 8:
            raise ModelError(f"{self.path}: {key}_indices must be integers of at most 64 bits")
        step = 1 << 24
        for lo in range(0, nnz, step):
            piece = indices[lo:lo + step]
            if piece.size and (int(piece.min()) < 0 or int(piece.max()) >= f):
                raise ModelError(f"{self.path}: {key}_indices must be columns from 0 to {f - 1}")
            values = data[lo:lo + step]
            if values.dtype.kind == "f" and not np.isfinite(values).all():
                raise ModelError(f"{self.path}: {key}_data must be finite")
        m = sp.csr_matrix((k, f), dtype=data.dtype)
        # the checked arrays themselves, not copies: the constructor would check them again
        m.data, m.indices, m.indptr = data, indices, indptr.astype(indices.dtype, copy=False)
        return m

    def csr(self, key, kinds, k, f):
        """The three arrays of the k x f CSR matrix ``key``: the offsets first, which fix the
        length of the other two."""
        arrays = self.read({f"{key}_indptr": ("iu", (k + 1,))})
        nnz = int(arrays[f"{key}_indptr"][-1])
        if not 0 <= nnz <= k * f:
            raise ModelError(f"{self.path}: {key}_indptr ends at {nnz}, but a {k} x {f} matrix "
                             f"holds 0 to {k * f} entries")
        arrays.update(self.read({f"{key}_data": (kinds, (nnz,)), f"{key}_indices": ("iu", (nnz,))}))
        try:
            m = sp.csr_matrix((arrays[f"{key}_data"], arrays[f"{key}_indices"], arrays[f"{key}_indptr"]),
                              shape=(k, f))
            return checked_csr(m, f"{self.path}: {key}", error=ModelError)
        except (ValueError, TypeError) as exc:
            raise ModelError(f"{self.path}: {key}: {exc}") from None


_ZIP_ERRORS = (zipfile.BadZipFile, zlib.error, lzma.LZMAError, OSError, ValueError, EOFError,
               RuntimeError, NotImplementedError)


def _read_vocabulary(folder, n_features):
    from ..readers import read_vocabulary

    vpath = folder / "vocabulary.txt"
    with _open_model_file(vpath, ", which model.json says it has") as fh:
        size = os.fstat(fh.fileno()).st_size
        limit = limits().vocabulary_bytes_per_term * n_features + limits().vocabulary_slack
        if size > limit:
            raise ModelError(f"{vpath}: is {size} bytes, more than {limit} for {n_features} terms")
        try:
            return read_vocabulary(vpath, n_features)
        except ValueError as exc:
            text = str(exc)
            raise ModelError(text if text.startswith(str(vpath)) else f"{vpath}: {text}") from None


def read_fields(path) -> dict:
    """The fields of the model in folder ``path`` (a ``tessaline shard`` output folder or a
    folder written by ``ShardResult.save``), every field and array checked: a model is untrusted
    input. ``ShardModel(**fields)`` is the model."""
    folder = Path(path)
    if not folder.is_dir():
        raise ModelError(f"{folder}: no such folder (a model is the folder that 'tessaline shard' "
                         "or ShardResult.save wrote)")
    from .._manifest import IncompleteOutput, check_complete
    from .._output import recover

    # a run killed while it replaced the model left its journal: its commit is finished first
    recover(folder)
    try:
        check_complete(folder, MODEL_FILES, required=("model.json", "model.npz"))
    except IncompleteOutput as exc:
        raise ModelError(str(exc)) from None
    meta = _read_description(folder)
    k, f, metric = meta["n_shards"], meta["n_features"], meta["metric"]
    name = metric["name"]
    npz_path = folder / "model.npz"
    with _Archive(npz_path) as npz:
        wanted = {"background": ("f", (f,)), "sizes": ("iu", (k,)), "with_terms": ("iu", (k,))}
        if name == "qkld":
            wanted["query_term_weights"] = ("f", (f,))
        if npz.has("length_quantiles"):
            wanted["length_quantiles"] = ("f", (k, len(LENGTH_LEVELS)))
        for key, kind in (("similarity_floor", "f"), ("added_since", "iu"), ("added_below", "iu")):
            if npz.has(key):
                wanted[key] = (kind, (k,))
        arrays = npz.read(wanted)
        if not npz.has("centroids_indptr"):
            raise ModelError(f"{npz_path}: no array 'centroids_indptr'")
        # the term counts are read when asked for (they are the largest, and assigning does not
        # use them)
        has_counts = npz.has("term_counts_data")
        has_route = all(npz.has(f"route_{n}") for n in ("indptr", "indices", "data", "base", "norm", "mu"))
        calibration = _read_calibration(npz, meta.get("n_calibration"), k, f)

    background, sizes, with_terms, weights, floor, since, under = _checked_arrays(npz_path, arrays, metric, f)

    # the centroids are read when first used (ranking by likelihood does not need them), and
    # checked then, before anything trusts them
    def centroids():
        with _Archive(npz_path) as again:
            return _checked_centroids(npz_path, again.csr("centroids", "f", k, f))
    # the two files describe one sharding: their sizes agree, and add up to its documents
    if meta.get("sizes") is not None and list(meta["sizes"]) != sizes.tolist():
        raise ModelError(f"{folder}: model.json's sizes are not model.npz's: not the files of one model")
    if meta.get("n_documents") is not None and meta["n_documents"] != int(sizes.sum()):
        raise ModelError(f"{folder}: model.json's n_documents is {meta['n_documents']}, but the shards' sizes "
                         f"add up to {int(sizes.sum())}")
    term_counts = None
    if has_counts:
        def term_counts():
            with _Archive(npz_path) as again:
                return again.csr("term_counts", "iuf", k, f)
    route = None
    if has_route:
        def route():
            with _Archive(npz_path) as again:
                return _read_route(again, k, f)
    vocabulary = None
    if meta.get("has_vocabulary"):
        vocabulary = _read_vocabulary(folder, f)
    return dict(centroids=centroids, n_features=f, background=np.ascontiguousarray(background), metric=metric,
                query_term_weights=weights, sizes=sizes, max_size=meta["max_size"],
                target_size=meta["target_size"], vocabulary=vocabulary,
                vectorizer=meta.get("vectorizer"), reader=meta.get("reader"),
                term_counts=term_counts, with_terms=with_terms,
                length_quantiles=arrays.get("length_quantiles"), top_terms=meta.get("top_terms"),
                n_documents=meta.get("n_documents"), version=meta["tessaline_version"],
                params=meta.get("params"), updates=meta.get("updates"),
                similarity_floor=None if floor is None else floor.astype(np.float64),
                added_since=None if since is None else since.astype(np.int64),
                added_below=None if under is None else under.astype(np.int64),
                calibration=calibration, route=route)


def _read_route(npz, k, f):
    """The likelihood's table for queries, laid out by term and mapped from the file: (mu, base,
    norm, by_term), checked."""
    small = npz.read({"route_mu": ("f", (1,)), "route_base": ("f", (f,)), "route_norm": ("f", (k,))})
    mu = float(small["route_mu"][0])
    if not (np.isfinite(mu) and mu > 0) or not np.isfinite(small["route_base"]).all() \
            or not np.isfinite(small["route_norm"]).all():
        raise ModelError(f"{npz.path}: route_mu must be positive, route_base and route_norm finite")
    return mu, small["route_base"].astype(np.float64), small["route_norm"].astype(np.float64), \
        npz.csr_mapped("route", "f", f, k)


def _read_calibration(npz, n, k, f):
    """The documents and pseudo-queries the routing is calibrated on, or None: model.json's
    ``n_calibration`` rows of each, and their shards, all checked."""
    if n is None:
        return None
    shards = npz.read({"calibration_shards": ("iu", (n,))})["calibration_shards"].astype(np.int64)
    if n and not (0 <= shards.min() and shards.max() < k):
        raise ModelError(f"{npz.path}: calibration_shards must be shard numbers from 0 to {k - 1}")
    documents = npz.csr("calibration_documents", "iuf", n, f)
    queries = npz.csr("calibration_queries", "iuf", n, f)
    for name, m in (("documents", documents), ("queries", queries)):
        if m.nnz and not (np.isfinite(m.data).all() and (m.data >= 0).all()):
            raise ModelError(f"{npz.path}: calibration_{name} must hold counts >= 0")
    return {"documents": documents, "queries": queries, "shards": shards}


def _checked_centroids(npz_path, centroids):
    row_sums = np.asarray(centroids.sum(axis=1)).ravel()
    if not np.all((np.abs(row_sums - 1.0) < 1e-6) | (row_sums == 0)):
        raise ModelError(f"{npz_path}: every centroid must be a distribution (its row summing to 1)")
    return kernels.kernel_csr(centroids)


def _checked_arrays(npz_path, arrays, metric, f):
    """The model's arrays checked against what assigning and ranking rely on: (background,
    sizes, with_terms, query weights or None, floors or None, added_since, added_below)."""
    name = metric["name"]
    background = arrays["background"].astype(np.float64)
    if not (np.isfinite(background).all() and (background > 0).all()):
        raise ModelError(f"{npz_path}: background must be positive and finite")
    if abs(background.sum() - 1.0) > 1e-6:
        raise ModelError(f"{npz_path}: background must be a distribution (summing to 1), sums to "
                         f"{background.sum():g}")
    # the score divides by l * p_b: below the smallest normal double its logarithm is no longer
    # finite (and subnormal values lose their precision)
    tiny = np.finfo(np.float64).tiny
    low = float(background.min())
    if metric["l_smoothing"] * low < tiny:
        raise ModelError(f"{npz_path}: background: its smallest probability {low:g} times "
                         f"metric.l_smoothing {metric['l_smoothing']:g} is below {tiny:g}, the "
                         f"smallest normal double: the similarities would not be finite")
    sizes = arrays["sizes"].astype(np.int64)
    with_terms = arrays["with_terms"].astype(np.int64)
    if (sizes < 0).any() or (with_terms < 0).any() or (with_terms > sizes).any():
        raise ModelError(f"{npz_path}: sizes and with_terms must be >= 0, with_terms at most sizes")
    floor = arrays.get("similarity_floor")
    if floor is not None and (np.isnan(floor).any() or (floor == np.inf).any()):
        raise ModelError(f"{npz_path}: similarity_floor must be numbers below infinity")
    since, under = arrays.get("added_since"), arrays.get("added_below")
    if (since is None) != (under is None) or (since is not None and (
            (since < 0).any() or (under < 0).any() or (under > since).any())):
        raise ModelError(f"{npz_path}: added_since and added_below must come together, >= 0, added_below at "
                         f"most added_since")
    weights = None
    if name == "qkld":
        try:
            weights = Settings(metric="qkld", query_term_weights=arrays["query_term_weights"]).weights(f)
        except ValueError as exc:
            raise ModelError(f"{npz_path}: {exc}") from None
        if weights.max(initial=0.0) + metric["b_smoothing"] > WEIGHT_MAX:
            raise ModelError(f"{npz_path}: query_term_weights plus metric.b_smoothing must be at most "
                             f"{WEIGHT_MAX:g} (a similarity would overflow)")
    return background, sizes, with_terms, weights, floor, since, under
