"""The read pass of text on the workers kept in a checkpoint: the vocabulary (written here), each
partition's counts and ids (written by its worker beside the checkpoint, which must be on a file
system the workers share with this machine), and a collection made again from them by a new set
of workers, each file checked against the manifest before it is used."""

from __future__ import annotations

import io
import os
import uuid
from pathlib import Path

import numpy as np

from .._checkpoint import CheckpointDamaged, checked_bytes, write_atomically
from ._client import _round_robin
from ._text import TextPartitions, _passed, _Strings


def _strings_bytes(strings):
    buf = io.BytesIO()
    np.savez(buf, blob=np.frombuffer(strings.blob, np.uint8), ends=np.asarray(strings.ends, np.int64))
    return buf.getvalue()


def _keep(value, kind, folder, name, run):
    """A partition's counts or ids written by its worker into the checkpoint ``folder``: its
    manifest entry, or None when the worker does not see the folder."""
    folder = Path(folder)
    if not folder.is_dir():
        return None
    if kind == "counts":
        import scipy.sparse as sp

        buf = io.BytesIO()
        sp.save_npz(buf, value, compressed=False)
        data = buf.getvalue()
    else:
        data = _strings_bytes(value)
    return write_atomically(folder, name, data, run)


def _checked_strings(data, name, where, n):
    """A list of strings of a checkpoint's file, in the form ``_Strings`` holds them."""
    try:
        with np.load(io.BytesIO(data), allow_pickle=False) as z:
            blob, ends = z["blob"], z["ends"]
    except (ValueError, OSError, KeyError, EOFError) as exc:
        raise CheckpointDamaged(f"{where}: {name}: not a list of strings ({exc})") from None
    ok = (blob.dtype == np.uint8 and blob.ndim == 1 and ends.dtype == np.int64 and ends.shape == (n,)
          and (n == 0 or (ends[0] >= 0 and ends[-1] == blob.size and (np.diff(ends) >= 0).all())))
    if not ok:
        raise CheckpointDamaged(f"{where}: {name}: not a list of {n} strings")
    strings = _Strings.__new__(_Strings)
    strings.blob, strings.ends = blob.tobytes(), ends
    try:
        strings.list()
    except UnicodeDecodeError:
        raise CheckpointDamaged(f"{where}: {name}: strings that are not UTF-8") from None
    return strings


def _load_counts(path, entry, shape, where):
    """A partition's counts, read back by a worker once its bytes are those the manifest lists."""
    from ..readers import read_npz_matrix
    from ..readers.base import ReadError

    checked_bytes(Path(path), entry, where)
    try:
        X = read_npz_matrix(path)   # checked as every matrix that enters
    except ReadError as exc:
        raise CheckpointDamaged(f"{where}: {exc}") from None
    if X.shape != tuple(shape) or X.dtype.kind not in "iu":
        raise CheckpointDamaged(f"{where}: {Path(path).name}: a {X.dtype} matrix of shape {X.shape}, not counts "
                                f"of shape {tuple(shape)}")
    return X


def _load_ids(path, entry, n, where):
    return _checked_strings(checked_bytes(Path(path), entry, where), Path(path).name, where, n)


def save_read(text, checkpoint, progress=False):
    """The read pass kept: False when the workers do not see the checkpoint folder (a resume then
    reads again)."""
    client, folder, run = text.client, str(checkpoint.path.absolute()), checkpoint.run
    with_docs = [i for i, n in enumerate(text.sizes) if n]
    futures = [client.submit(_keep, c, "counts", folder, f"counts-{i:05d}.npz", run, pure=False)
               for i, c in zip(with_docs, text.counts)]
    futures += [client.submit(_keep, ids, "ids", folder, f"ids-{i:05d}.npz", run, pure=False)
                for i, ids in enumerate(text.ids)]
    _passed(futures, "checkpoint: keeping the counts", progress)
    entries = client.gather(futures)
    del futures
    # each file where this machine finds it, as large as its worker wrote it (a worker of
    # another machine writes into a folder of its own of that name)
    if any(e is None or not _sized(checkpoint.path / e["name"], e["size"]) for e in entries):
        return False
    entries.append(checkpoint.write("vocabulary.npz", _strings_bytes(_Strings(text.vocabulary))))
    checkpoint.save("read", {"paths": [str(p) for p in text.paths], "format": text.format,
                             "sizes": [int(n) for n in text.sizes], "nnz": int(text.nnz),
                             "n_terms": len(text.vocabulary)}, entries)
    return True


def _sized(path, size):
    try:
        return os.stat(path).st_size == size
    except OSError:
        return False


def resume_read(checkpoint, client, paths, fmt, progress=False):
    """The collection of the read pass kept in ``checkpoint``, its counts and ids read back by
    the workers (the partitions spread over them as a read spreads them)."""
    where = checkpoint.where
    data = checkpoint.data("read")
    sizes = data.get("sizes") if isinstance(data, dict) else None
    sound = (isinstance(sizes, list) and all(isinstance(n, int) and not isinstance(n, bool) and n >= 0 for n in sizes)
             and len(sizes) == len(paths) and data.get("paths") == [str(p) for p in paths]
             and data.get("format") == fmt and isinstance(data.get("nnz"), int)
             and isinstance(data.get("n_terms"), int))
    if not sound:
        raise CheckpointDamaged(f"{where}: the read pass in its manifest is malformed or of other partitions")
    vocabulary = _checked_strings(checkpoint.read("vocabulary.npz"), "vocabulary.npz", where,
                                  data["n_terms"]).list()
    if len(set(vocabulary)) != len(vocabulary):
        raise CheckpointDamaged(f"{where}: vocabulary.npz: a term listed twice")
    folder = checkpoint.path.absolute()
    spread, token = _round_robin(client), uuid.uuid4().hex[:12]
    counts = [client.submit(_load_counts, str(folder / f"counts-{i:05d}.npz"),
                            checkpoint.entry(f"counts-{i:05d}.npz"), (n, len(vocabulary)), where,
                            key=f"tessaline-count-{i}-{token}", **spread(i))
              for i, n in enumerate(sizes) if n]
    ids = [client.submit(_load_ids, str(folder / f"ids-{i:05d}.npz"), checkpoint.entry(f"ids-{i:05d}.npz"), n,
                         where, pure=False, **spread(i))
           for i, n in enumerate(sizes)]
    _passed(counts + ids, "checkpoint: loading the counts", progress)
    for f in counts + ids:   # the first fault, with its message, before anything runs on them
        if f.status == "error":
            f.result()
    return TextPartitions(paths=list(paths), format=fmt, vocabulary=vocabulary, sizes=np.array(sizes, np.int64),
                          counts=counts, ids=ids, nnz=int(data["nnz"]), client=client)
