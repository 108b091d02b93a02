"""Where the documents of a kept sharding are now, from the files of its folder: the cut's
``assignment.tsv``, each update's batch (``assignment.NNNN.tsv``) and each rebalance's moves
(``moves.NNNN.tsv``), NNNN the number of the entry in the model's history, replayed in order."""

from __future__ import annotations

import re
from pathlib import Path

import numpy as np

from .._assignment import read_assignment

_LOG = re.compile(r"^(assignment|moves)\.(\d{4,})\.tsv$")


def batch_name(entry: int) -> str:
    """The file of the documents an update added (``entry``: its number in the history, from 1)."""
    return f"assignment.{entry:04d}.tsv"


def moves_name(entry: int) -> str:
    """The file of the documents a rebalance moved."""
    return f"moves.{entry:04d}.tsv"


def log_files(folder) -> list:
    """The folder's assignment files in the order they happened: (entry, kind, path), the cut's
    ``assignment.tsv`` first (entry 0). Empty when the folder holds no assignment of the cut (a
    model saved from Python)."""
    folder = Path(folder)
    if not (folder / "assignment.tsv").is_file():
        return []
    out = [(0, "assignment", folder / "assignment.tsv")]
    for p in folder.iterdir():
        m = _LOG.match(p.name)
        if m:
            out.append((int(m.group(2)), m.group(1), p))
    out.sort(key=lambda e: e[0])
    return out


def members(folder, shards) -> tuple[list, np.ndarray]:
    """The ids of the documents now in the given shards, and the shard of each, by the folder's
    assignment files replayed in order (a later line for an id replaces an earlier one). What is
    held is of those shards only."""
    wanted = {int(s) for s in shards}
    where: dict = {}
    for _, kind, path in log_files(folder):
        for row in read_assignment(path, 2 if kind == "assignment" else 3):
            doc, shard = row[0], row[-1]
            if shard in wanted:
                where[doc] = shard
            else:
                where.pop(doc, None)
    ids = list(where)
    return ids, np.fromiter(where.values(), np.int64, len(ids))
