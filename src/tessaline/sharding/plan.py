"""How a collection is cut: the shard count or target size, the cap, the sample the first
clustering fits on, and the checks of make_shards' arguments."""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

from .. import _params
from .._limits import limits
from ..engine.settings import Settings


def default_sample(sample_size, n_with_terms, k):
    """The sample the first clustering fits on: ``sample_size`` when given, else None (all
    documents) up to ``Limits.sample_above`` documents with terms, else a random sample of
    max(``Limits.sample_documents``, ``Limits.sample_per_shard`` x shards) of them."""
    rule = limits()
    if sample_size is not None or n_with_terms <= rule.sample_above:
        return sample_size
    return min(n_with_terms, max(rule.sample_documents, rule.sample_per_shard * k))


@dataclass(frozen=True)
class Plan:
    """How a collection is cut: into ``n_shards`` or shards of ``target_size``, capped at ``ratio``
    times the target, with ``n_top_terms`` top terms named by ``feature_names``, by clusterings
    of these ``settings``; ``progress`` shows bars; without ``gather_labels``, the labels of a
    collection on a cluster stay in its partitions."""

    settings: Settings
    n_shards: object
    target_size: object
    ratio: float
    n_top_terms: int = 10
    feature_names: object = None
    progress: bool = False
    gather_labels: bool = True

    def params(self):
        """The result's record of the arguments (a random state other than a seed by its repr)."""
        p = self.settings
        random_state = p.random_state
        if not isinstance(random_state, (int, np.integer, type(None))):
            random_state = repr(random_state)
        return dict(n_shards=self.n_shards, target_size=self.target_size, max_size_ratio=self.ratio,
                    sample_size=p.sample_size, metric=p.metric, mu_smoothing=p.mu_smoothing,
                    l_smoothing=p.l_smoothing, b_smoothing=p.b_smoothing, init=p.init, n_init=p.n_init,
                    max_iter=p.max_iter, tol=p.tol, random_state=random_state, n_threads=p.n_threads)


def check_plan(*, n_shards, target_size, max_size_ratio, n_top_terms, feature_names=None, progress=False,
               gather_labels=True, **clustering):
    """The checks of make_shards' arguments (``clustering``: those of ``Settings``); returns the
    Plan."""
    check = _params.check
    if (n_shards is None) == (target_size is None):
        raise ValueError("give exactly one of n_shards and target_size")
    check("n_shards", n_shards)
    check("target_size", target_size)
    ratio = check("max_size_ratio", max_size_ratio)
    check("n_top_terms", n_top_terms)
    if not isinstance(clustering.get("init", "bisect"), str):
        raise ValueError("make_shards takes init='bisect', 'k-means++' or 'random'; an array of centroids "
                         "belongs to KLDKMeans")
    settings = Settings(**clustering).check()
    return Plan(settings, n_shards, target_size, ratio, n_top_terms, feature_names, progress, gather_labels)


class EmptyPlan:
    """Where the documents without terms go, by their ordinal among them (in document order):
    the first ``gets[0]`` to shard ``into[0]``, the next ``gets[1]`` to ``into[1]``, and so on;
    those after the ``take`` that fit go into new shards of ``per`` documents from
    ``first_new``. ``count`` is the number of shards after."""

    def __init__(self, into, gets, first_new, per, count):
        self.into, self.ends = np.asarray(into, np.int64), np.cumsum(gets).astype(np.int64)
        self.take = int(self.ends[-1]) if self.ends.size else 0
        self.first_new, self.per, self.count = int(first_new), int(per), int(count)

    def shards_of(self, lo, hi):
        """The shards of the documents without terms of ordinals lo .. hi - 1."""
        ordinals = np.arange(lo, hi, dtype=np.int64)
        out = np.empty(ordinals.size, np.int32)
        placed = ordinals < self.take
        out[placed] = self.into[np.searchsorted(self.ends, ordinals[placed], side="right")]
        out[~placed] = self.first_new + (ordinals[~placed] - self.take) // self.per
        return out


def empty_plan(sizes, n_empty, count, max_size, target):
    """The EmptyPlan of ``n_empty`` documents without terms given the shards' ``sizes``: the
    smallest shards filled level by level, never above the cap; what does not fit goes into new
    shards of the target size. None when there are none."""
    if n_empty == 0:
        return None
    room = int(np.maximum(max_size - sizes, 0).sum())
    take = min(room, n_empty)
    # the fill level: the smallest L with sum(clip(L - size, 0, max_size - size)) >= take
    lo, hi = int(sizes.min()) if sizes.size else 0, max_size
    while lo < hi:
        mid = (lo + hi) // 2
        if int(np.clip(mid - sizes, 0, None).sum()) >= take:
            hi = mid
        else:
            lo = mid + 1
    gets = np.clip(lo - sizes, 0, None)
    extra = int(gets.sum()) - take  # the last level is only partly filled
    if extra > 0:
        at_level = np.flatnonzero(gets > 0)[::-1][:extra]
        gets[at_level] -= 1
    into = np.flatnonzero(gets)
    rest = n_empty - take
    per = max(1, math.floor(target))
    return EmptyPlan(into, gets[into], count, per, count + (math.ceil(rest / per) if rest else 0))
