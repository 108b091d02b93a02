"""Each document's shard, held as one array or in the partitions of a cluster, and the sizes and
numbers of the shards in use, counted a chunk at a time."""

from __future__ import annotations

import numpy as np

from .._limits import limits
from .plan import empty_plan


def shard_sizes(labels, k):
    """How many documents each of shards 0 .. k - 1 holds (labels of -1 are of no shard), a
    chunk of documents at a time."""
    chunk = limits().label_chunk
    sizes = np.zeros(k, np.int64)
    for a in range(0, labels.size, chunk):
        part = labels[a:a + chunk]
        sizes += np.bincount(part[part >= 0], minlength=k)
    return sizes


def numbers_in_use(labels, present=None):
    """Which shard numbers ``labels`` hold (a mask as long as the largest and one), joined with
    ``present`` (such a mask of other labels), a chunk of documents at a time."""
    chunk = limits().label_chunk
    present = np.zeros(0, bool) if present is None else present
    for a in range(0, labels.size, chunk):
        part = labels[a:a + chunk]
        present = join_in_use(present, np.bincount(part[part >= 0]) > 0)
    return present


def join_in_use(a, b):
    """Two masks of shard numbers in use (of different lengths) joined."""
    if b.size > a.size:
        a, b = b, a
    a = a.copy()
    a[:b.size] |= b
    return a


class Labels:
    """The shard of every document (numbers >= 0; -1 for none yet), held here in one int32
    array that the steps change in place, a chunk of documents at a time where they go over
    all of them. A collection spread over a cluster keeps them in its partitions instead, with
    the same methods (``tessaline.distributed``). ``empty`` are the sorted positions of the
    documents without terms."""

    def __init__(self, array, empty=None):
        self.a = array
        self.empty = np.zeros(0, np.int64) if empty is None else np.asarray(empty, np.int64)

    @property
    def size(self):
        return int(self.a.size)

    def sizes(self, k, with_terms=False):
        """Documents of each of shards 0 .. k - 1 (only those with terms, with ``with_terms``)."""
        sizes = shard_sizes(self.a, k)
        if with_terms and self.empty.size:
            sizes -= shard_sizes(self.a[self.empty], k)
        return sizes

    def renumber(self):
        """Numbers the shards 0 .. count - 1 in the order of their numbers; returns count."""
        present = numbers_in_use(self.a)
        self.relabel(np.cumsum(present) - 1)
        return int(present.sum())

    def relabel(self, joined):
        """Every document of shard s to ``joined[s]`` (those without a shard stay so)."""
        chunk = limits().label_chunk
        joined = np.asarray(joined).astype(self.a.dtype, copy=False)
        for a in range(0, self.a.size, chunk):
            part = self.a[a:a + chunk]
            has = part >= 0
            part[has] = joined[part[has]]

    def members(self, chosen, k):
        """The positions of the documents of the ``chosen`` shards (of 0 .. k - 1), by shard and
        in order within one, and where each shard's run of them starts: shard s holds
        ``order[bounds[s]:bounds[s + 1]]`` (none for the others)."""
        chunk = limits().label_chunk
        is_chosen = np.zeros(k + 1, bool)   # the last one for -1: never chosen
        is_chosen[chosen] = True
        order = np.concatenate([np.zeros(0, np.int64)] + [a + np.flatnonzero(is_chosen[self.a[a:a + chunk]])
                                                           for a in range(0, self.a.size, chunk)])
        del is_chosen
        held = self.a[order]
        return _by_shard(order, held, k)

    def set(self, rows, values):
        """The documents at ``rows`` (positions) go to the shards ``values`` (or one shard)."""
        self.a[rows] = values

    def place_empty(self, count, max_size, target):
        """The documents without terms (those of no shard yet) fill the smallest shards, level
        by level, never above the cap; what does not fit goes into new shards of the target
        size. Returns the new count."""
        plan = empty_plan(self.sizes(count), self.empty.size, count, max_size, target)
        if plan is not None:
            self.a[self.empty] = plan.shards_of(0, self.empty.size)
            count = plan.count
        return count

    def array(self):
        return self.a


def as_labels(labels):
    """Labels as given, or an array wrapped as Labels (changed in place)."""
    return labels if hasattr(labels, "members") else Labels(labels)


def _by_shard(positions, labels, k):
    """``positions`` (increasing) ordered by their ``labels``, stably, and the bounds of each
    shard's run (see Labels.members)."""
    order = positions[np.argsort(labels, kind="stable")]
    bounds = np.zeros(k + 1, np.int64)
    bounds[1:] = np.bincount(labels, minlength=k)[:k]
    np.cumsum(bounds, out=bounds)
    return order, bounds
