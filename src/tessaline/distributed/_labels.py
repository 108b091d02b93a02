"""The shards of the documents of a collection on a cluster, kept in its partitions: each step
over all documents is a task per partition."""

from __future__ import annotations

import operator

import numpy as np

from ..sharding.labels import join_in_use
from ..sharding.plan import empty_plan
from ._client import _on
from ._tasks import (
    _chosen,
    _hold,
    _label_sizes,
    _place_empty,
    _present,
    _relabelled,
    _set_labels,
)


class PartitionLabels:
    """The shard of every document of a collection on a cluster (-1 for none yet), kept in its
    partitions: ``parts`` holds, per partition in order, a future of an int32 array beside it
    on its worker, and ``array()`` fetches them into one array here. While shards are made, the
    steps over all documents run as a task per partition (those of ``sharding.labels.Labels``); the
    driver gets back only what is per shard, or the positions of the documents of the shards it
    asks for."""

    def __init__(self, coll, parts):
        self.coll, self.client, self.parts = coll, coll.client, list(parts)

    @property
    def size(self):
        return self.coll.n_docs

    def _each(self, task, *args):
        holders = self.coll.holders()
        return [self.client.submit(task, lab, *args, pure=False, **_on(holders[i])) for i, lab in enumerate(self.parts)]

    def sizes(self, k, with_terms=False):
        holders = self.coll.holders()
        got = self.client.gather([self.client.submit(_label_sizes, p, lab, int(k), bool(with_terms), pure=False,
                                                     **_on(holders[i]))
                                  for i, (p, lab) in enumerate(zip(self.coll.parts, self.parts))])
        return np.sum([np.zeros(int(k), np.int64)] + got, axis=0).astype(np.int64)

    def renumber(self):
        present = np.zeros(0, bool)
        for seen in self.client.gather(self._each(_present)):
            present = join_in_use(present, seen)
        self.relabel(np.cumsum(present) - 1)
        return int(present.sum())

    def relabel(self, joined):
        joined = np.ascontiguousarray(joined, np.int32)
        self.parts = self._each(_relabelled, self.client.submit(_hold, joined, pure=False))

    def members(self, chosen, k):
        is_chosen = np.zeros(int(k) + 1, bool)
        is_chosen[chosen] = True
        chosen = np.unique(np.asarray(chosen, np.int64))
        futures = self._each(_chosen, is_chosen)
        holders = self.coll.holders()
        bounds = np.zeros(int(k) + 1, np.int64)
        bounds[1:] = np.cumsum(np.sum(self.client.gather([
            self.client.submit(operator.itemgetter(1), f, pure=False, **_on(h)) for f, h in zip(futures, holders)]),
            axis=0))
        order = np.empty(int(bounds[-1]), np.int64)
        fill = bounds[:-1].copy()
        # each partition's runs copied into place as they come: its positions by shard, the
        # partitions in order, so that each shard's run is in order too
        for i, future in enumerate(futures):
            positions, held = future.result()
            futures[i] = None
            ends = np.cumsum(held)
            for s in chosen:
                c = int(held[s])
                if c:
                    order[fill[s]:fill[s] + c] = positions[ends[s] - c:ends[s]] + self.coll.starts[i]
                    fill[s] += c
            del positions, held
        return order, bounds

    def set(self, rows, values):
        rows = np.asarray(rows, np.int64)
        values = np.broadcast_to(np.asarray(values, np.int32), rows.shape)
        order = np.argsort(rows, kind="stable")
        rows, values = rows[order], values[order]
        del order
        holders, starts = self.coll.holders(), self.coll.starts
        for i in range(len(self.parts)):
            a, z = np.searchsorted(rows, starts[i:i + 2])
            if z > a:
                local = (rows[a:z] - starts[i]).astype(np.int32 if self.coll.sizes[i] <= np.iinfo(np.int32).max
                                                       else np.int64)
                self.parts[i] = self.client.submit(_set_labels, self.parts[i], local,
                                                   np.ascontiguousarray(values[a:z]), pure=False, **_on(holders[i]))

    def place_empty(self, count, max_size, target):
        plan = empty_plan(self.sizes(count), self.coll.n_empty, count, max_size, target)
        if plan is None:
            return count
        firsts = np.concatenate([[0], np.cumsum(self.coll.n_empties)])
        holders, held = self.coll.holders(), self.client.submit(_hold, plan, pure=False)
        self.parts = [lab if self.coll.n_empties[i] == 0 else
                      self.client.submit(_place_empty, p, lab, held, int(firsts[i]), pure=False, **_on(holders[i]))
                      for i, (p, lab) in enumerate(zip(self.coll.parts, self.parts))]
        return plan.count

    def array(self):
        """Every document's shard, in one array here (a partition's labels fetched at a time)."""
        out = np.empty(self.coll.n_docs, np.int32)
        for i, lab in enumerate(self.parts):
            out[self.coll.starts[i]:self.coll.starts[i + 1]] = lab.result()
        return out
