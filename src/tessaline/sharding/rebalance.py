"""A kept sharding brought back within its caps without a new cut: every shard above its cap is
halved by topic, as the cut halves a shard; every shard far below the target joins its most
similar shard with room; nothing else moves."""

from __future__ import annotations

import dataclasses
import datetime

import numpy as np
import scipy.sparse as sp
from sklearn.utils import check_random_state

from .. import __version__
from ..engine import backends, collection, kernels
from ..engine.loop import Job
from ..engine.sums import (
    LENGTH_QUANTILES,
    _length_quantiles,
    _top_terms,
    shard_matrices,
)
from ..model.apply import _tf, similarity_table
from ..model.drift import floor_of
from ..model.grow import _means, _merged_quantiles
from .source import SPLIT_INIT

# A shard below this share of the target size joins its most similar shard with room.
MERGE_BELOW = 0.25


@dataclasses.dataclass
class Rebalanced:
    """What a rebalance did: ``moved`` (positions among the documents given), with the shard each
    left (``moved_from``) and the shard it is in now (``moved_to``, by the new numbers); the
    shards ``split`` ([old, new] pairs, by the numbers before renumbering) and ``merged``
    ([shard, into]); ``renumbered`` ({old: new}, shards whose documents did not move but whose
    number changed, so that the numbers stay 0 .. n_shards - 1); ``labels``, every given
    document's shard now, and ``before``, before; ``final``: the new number of every shard
    before the rebalance and of the halves it made (-1 for one that joined another)."""

    moved: np.ndarray
    moved_from: np.ndarray
    moved_to: np.ndarray
    split: list
    merged: list
    renumbered: dict
    labels: np.ndarray
    before: np.ndarray
    final: np.ndarray


def to_change(model, merge_below=MERGE_BELOW):
    """The shards a rebalance splits (above the cap) and merges (below ``merge_below`` x the
    target; none when there is one shard)."""
    sizes = model.sizes
    split = np.flatnonzero(sizes > model.max_size)
    small = sizes < merge_below * model.target_size
    small[split] = False
    merge = np.flatnonzero(small) if model.n_shards > 1 else np.zeros(0, np.int64)
    return split, merge


class _Shards:
    """The model's per-shard statistics as rows that a rebalance changes one by one."""

    def __init__(self, model):
        with_terms = np.asarray(model.with_terms, np.int64)
        tf = sp.csr_matrix(sp.diags(with_terms.astype(np.float64)) @ model.centroids)
        counts = sp.csr_matrix(model.term_counts)
        self.tf = [tf[s] for s in range(model.n_shards)]
        self.counts = [counts[s] for s in range(model.n_shards)]
        self.with_terms = list(with_terms)
        self.sizes = list(np.asarray(model.sizes, np.int64))
        q = model.length_quantiles
        self.quantiles = None if q is None else [q[s].copy() for s in range(model.n_shards)]
        self.alive = [True] * model.n_shards
        f = model.similarity_floor
        self.floor = None if f is None else list(f)
        self.since, self.below = list(model.added_since), list(model.added_below)
        self.model, self.rng = model, np.random.default_rng(0)

    def set(self, s, docs, totals, integer):
        """Shard ``s`` holds exactly the documents ``docs`` (term frequencies, with their
        ``totals``); ``s`` may be a new shard."""
        part = np.zeros(docs.shape[0], np.int64)
        tf, counts = shard_matrices([docs], [0, docs.shape[0]], part, 1, totals, integer)
        with_terms = int(np.count_nonzero(np.diff(docs.indptr)))
        floor = None
        if self.floor is not None:   # a shard made anew is held to its own documents from now on
            floor = floor_of(docs, tf, with_terms, self.model.background, self.model.score(), self.rng)
        row = (tf, counts, with_terms, docs.shape[0],
               None if self.quantiles is None else _length_quantiles(totals, part, 1)[0], floor, 0, 0)
        names = ("tf", "counts", "with_terms", "sizes", "quantiles", "floor", "since", "below")
        if s == len(self.tf):
            for name, value in zip(names, row):
                if getattr(self, name) is not None:
                    getattr(self, name).append(value)
            self.alive.append(True)
            return
        for name, value in zip(names, row):
            if getattr(self, name) is not None:
                getattr(self, name)[s] = value

    def join(self, s, t, lengths):
        """Shard ``s`` (whose documents have ``lengths``) joins shard ``t``."""
        if self.quantiles is not None:
            old = np.array([self.quantiles[t]])
            self.quantiles[t] = _merged_quantiles(old, np.array([self.sizes[t]]), lengths,
                                                  np.zeros(lengths.size, np.int64))[0]
        self.tf[t] = self.tf[t] + self.tf[s]
        self.counts[t] = self.counts[t] + self.counts[s]
        self.with_terms[t] += self.with_terms[s]
        self.sizes[t] += self.sizes[s]
        # the shard keeps its floor; what was added to the small one counts as added to it
        self.since[t] += self.since[s]
        self.below[t] += self.below[s]
        self.alive[s] = False


def rebalance(model, counts, labels, *, merge_below=MERGE_BELOW, random_state=None):
    """Splits every shard of ``model`` above its cap in two by topic (again, while a half is
    still above it), and lets every shard below ``merge_below`` x the target join its most
    similar shard with room (none with room: it stays); then numbers the shards 0 ..
    n_shards - 1 again, moving the last ones into the numbers left free. In place on the model
    (sizes, centroids, counts, quantiles and top terms; the background does not change: the
    collection is the same), with an entry in its history.

    ``counts`` (CSR over the model's terms) are the documents of at least the shards to change
    (``to_change``), and ``labels`` their shards now; every document of those shards must be
    there. Returns a :class:`Rebalanced`, or None when nothing changed (the model untouched)."""
    split, merge = to_change(model, merge_below)
    labels = np.asarray(labels, np.int64).copy()
    for s in np.concatenate([split, merge]):
        held = int(np.count_nonzero(labels == s))
        if held != model.sizes[s]:
            raise ValueError(f"shard {int(s)} holds {int(model.sizes[s])} documents, but {held} of the "
                             f"documents given are in it: give every document of the shards to change")
    coll = collection.prepare(counts, name="the documents of the shards to change")
    docs, totals = coll.whole(), np.asarray(coll.totals, np.float64)
    before = labels.copy()
    n_before = model.n_shards
    shards = _Shards(model)
    rng = check_random_state(random_state)
    done_split = _split_all(model, shards, docs, totals, coll.integer, labels, split, rng)
    done_merge = _merge_all(model, shards, docs, totals, labels, merge)
    if not done_split and not done_merge:   # nothing could change (no shard with room to join)
        return None
    renumber = _renumbered(shards.alive)
    final = np.array([renumber.get(s, -1) for s in range(len(shards.alive))], np.int64)
    moved = np.flatnonzero(labels != before)
    new_labels = final[labels]
    _apply(model, shards, final)
    _relabel_calibration(model, final, split, merge, before, new_labels)
    # shards of the cut whose number changed while their documents stayed (a split's new half
    # is a shard of its own documents, all moved)
    renamed = {int(old): int(new) for old, new in renumber.items() if old != new and old < n_before}
    model.updates.append({
        "kind": "rebalance", "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "documents_added": 0, "per_shard_added": [0] * model.n_shards, "documents_moved": int(moved.size),
        "split": done_split, "merged": done_merge, "renumbered": {str(k): v for k, v in renamed.items()},
        "tessaline_version": __version__})
    return Rebalanced(moved=moved, moved_from=before[moved], moved_to=new_labels[moved], split=done_split,
                      merged=done_merge, renumbered=renamed, labels=new_labels, before=before, final=final)


def _split_all(model, shards, docs, totals, integer, labels, split, rng):
    done, queue = [], [int(s) for s in split]
    params = model.params
    init = params.get("init", "bisect")
    job = Job(2, model.background, model.score(), SPLIT_INIT if init == "bisect" else init, rng,
              n_init=int(params.get("n_init", 1)), max_iter=int(params.get("max_iter", 30)),
              tol=float(params.get("tol", 0.001)))
    while queue:
        s = queue.pop(0)
        rows = np.flatnonzero(labels == s)
        part = _halves(docs[rows], model, job)
        new = len(shards.tf)
        shards.set(s, docs[rows[part == 0]], totals[rows[part == 0]], integer)
        shards.set(new, docs[rows[part == 1]], totals[rows[part == 1]], integer)
        labels[rows[part == 1]] = new
        done.append([s, new])
        queue.extend(t for t in (s, new) if shards.sizes[t] > model.max_size)
    return done


def _halves(docs, model, job):
    """The halving of a shard as the cut halves one: its documents with terms clustered in two,
    all its documents ordered by how much more similar they are to the second cluster than to
    the first, and cut in the middle (in document order when clustering leaves it whole)."""
    n = docs.shape[0]
    part = (np.arange(n) * 2) // n
    terms = np.diff(docs.indptr) > 0
    if terms.sum() < 2:
        return part
    whole = collection.Collection(blocks=[kernels.kernel_csr(docs)], starts=np.array([0, n], np.int64), n_docs=n,
                                  n_features=docs.shape[1], mass=np.ones(docs.shape[1]),
                                  empty=np.flatnonzero(~terms), integer=True)
    _, sub, _ = backends.fit_rows(whole, np.flatnonzero(terms), job, select_terms=True, small=True,
                                  similarities=False)
    halves = np.zeros(n, np.int64)
    halves[terms] = sub
    held = np.bincount(halves[terms], minlength=2)
    if not (held > 0).all():
        return part
    tf, _ = shard_matrices([docs], [0, n], halves, 2)
    centroids = sp.csr_matrix(sp.diags(1.0 / held.astype(np.float64)) @ tf)
    score, background = model.score(), model.background
    table = score.similarities(score.seeding_terms(docs, background), centroids, background)
    margin = table[:, 1] - table[:, 0]
    part = np.zeros(n, np.int64)
    part[np.argsort(-margin, kind="stable")[:n // 2]] = 1
    return part


def _merge_all(model, shards, docs, totals, labels, merge):
    """Each small shard, smallest first, into its most similar shard with room."""
    done = []
    cap = model.max_size
    for s in sorted((int(s) for s in merge), key=lambda s: (shards.sizes[s], s)):
        alive = [t for t in range(len(shards.tf)) if shards.alive[t] and t != s
                 and shards.sizes[t] + shards.sizes[s] <= cap]
        if not shards.alive[s] or not alive:
            continue
        t = _most_similar(model, shards, s, np.array(alive))
        rows = np.flatnonzero(labels == s)
        shards.join(s, t, totals[rows])
        labels[rows] = t
        done.append([s, t])
    return done


def _most_similar(model, shards, s, candidates):
    """The candidate shard whose centroid is most similar to shard ``s``'s mean (the smallest,
    when ``s`` has no terms); the lower number among equals."""
    if shards.with_terms[s] == 0:
        sizes = np.array([shards.sizes[t] for t in candidates])
        return int(candidates[np.argmin(sizes)])
    mean = kernels.kernel_csr(shards.tf[s] / float(shards.with_terms[s]))
    rows = [shards.tf[t] / float(max(shards.with_terms[t], 1)) for t in candidates]
    centroids = kernels.kernel_csr(sp.vstack(rows, format="csr"))
    table = similarity_table(mean, centroids, model.background, model.score())
    return int(candidates[int(np.argmax(table[0]))])


def _renumbered(alive):
    """{old: new} for the shards alive: the numbers left free below the new count taken by the
    shards numbered above it."""
    n_alive = sum(alive)
    holes = [s for s in range(n_alive) if not alive[s]]
    movers = [s for s in range(n_alive, len(alive)) if alive[s]]
    out = {s: s for s in range(n_alive) if alive[s]}
    out.update(zip(movers, holes))
    return out


def _relabel_calibration(model, final, split, merge, before, after):
    """The shards of the model's calibration documents after a rebalance: a shard kept or merged
    whole goes where its documents went; the documents of a split shard, which are not known by
    their place, go to the most similar of the shards it was split into."""
    cal = model.calibration
    if cal is None:
        return
    where = np.array(final, np.int64)
    for s in merge:
        went = np.unique(after[before == s])
        if went.size == 1:
            where[s] = went[0]
    old = np.asarray(cal["shards"], np.int64)
    new = where[old]
    for s in split:
        mine = np.flatnonzero(old == s)
        halves = np.unique(after[before == s])
        if mine.size and halves.size:
            docs = cal["documents"][mine]
            table = similarity_table(_tf(docs), kernels.kernel_csr(model.centroids[halves]), model.background,
                                     model.score())
            new[mine] = halves[np.argmax(table, axis=1)]
    if (new < 0).any():   # a shard that vanished without a trace: by similarity among all
        lost = np.flatnonzero(new < 0)
        new[lost] = model.assign(cal["documents"][lost])[0]
    cal["shards"] = new


def _apply(model, shards, final):
    """The model's statistics from ``shards``, shard ``old`` becoming ``final[old]``."""
    order = [old for old in np.argsort(final, kind="stable") if final[old] >= 0]
    tf = sp.vstack([shards.tf[s] for s in order], format="csr")
    tf.sort_indices()
    with_terms = np.array([shards.with_terms[s] for s in order], np.int64)
    counts = sp.vstack([shards.counts[s] for s in order], format="csr")
    counts.sort_indices()
    model.centroids = kernels.kernel_csr(_means(tf, with_terms))
    model._term_counts = counts
    model.with_terms = with_terms
    model.sizes = np.array([shards.sizes[s] for s in order], np.int64)
    if shards.quantiles is not None:
        model.length_quantiles = np.vstack([shards.quantiles[s] for s in order]).reshape(-1, len(LENGTH_QUANTILES))
    if shards.floor is not None:
        model.similarity_floor = np.array([shards.floor[s] for s in order], np.float64)
    model.added_since = np.array([shards.since[s] for s in order], np.int64)
    model.added_below = np.array([shards.below[s] for s in order], np.int64)
    n_top = max((len(t) for t in model.top_terms), default=0)
    model.top_terms = _top_terms(model.centroids, model.background, n_top, model.vocabulary)
    model._changed()
