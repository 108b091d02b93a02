"""Splitting shards above the cap: their members gathered in groups of bounded size, clustered
again, or cut in two halves along their two clusters."""

from __future__ import annotations

import numpy as np
import scipy.sparse as sp

from .._limits import limits
from ..engine import kernels
from .merge import largest
from .sums import count_rows, sums_of


def _member_groups(big, sizes, limit=None):
    """``big`` (shards to split) in consecutive groups of about ``limit`` (default
    ``Limits.split_members``) documents, at least one shard each."""
    limit = limits().split_members if limit is None else limit
    groups, start, total = [], 0, 0
    for i, s in enumerate(big):
        if i > start and total + int(sizes[s]) > limit:
            groups.append(big[start:i])
            start, total = i, 0
        total += int(sizes[s])
    groups.append(big[start:])
    return groups


# Splits fitted over a cluster (too big for one worker) at once, each driven from a thread.
SPLITS_AT_ONCE = 8


def _group_end(big, g, rows_of, lengths, limit=None):
    """The last of the shards ``big[g:]`` whose documents, with those before it, stay within
    ``limit`` (default ``Limits.split_gather_entries``) entries (at least ``big[g]``)."""
    limit = limits().split_gather_entries if limit is None else limit
    total, end = 0, g
    for h in range(g, len(big)):
        total += int(lengths[rows_of(big[h])].sum())
        if h > g and total > limit:
            break
        end = h
    return end


def _split_in_two(shard, stats, sim, need, source, target, progress):
    """Splits up to ``need`` of the largest shards above the target size in two halves each:
    its documents with terms are clustered in two, and all its documents ordered by how much
    more similar they are to the second cluster than to the first; the first half of that
    order stays, the rest is the new shard (a shard that clustering leaves whole is cut in
    document order). Halves of a shard above the target have at least half the target each. The
    documents are read from disk in groups (``source.gather``), as for the split rounds."""
    big = largest(stats, need)
    big = big[stats.sizes[big] > target]
    if big.size == 0:
        big = largest(stats, 1)
        if big.size == 0:
            return
    bar = kernels.progress_bar(progress, int(stats.sizes[big].sum()), f"splitting {big.size} shards in two",
                              "doc")
    for group in _member_groups(big, stats.sizes.copy()):
        _split_group_in_two(shard, stats, sim, group, source, bar)
    if bar is not None:
        bar.close()


def _split_group_in_two(shard, stats, sim, group, source, bar):
    """The halving of ``_split_in_two`` for a group of its shards, whose documents' positions
    are held meanwhile; of a collection on a cluster, their documents stay where they are."""
    order, bounds = shard.members(group, len(stats.tf))
    gather, remote, totals = source.gather, source.remote, source.totals

    def rows_of(s):
        return order[bounds[s]:bounds[s + 1]]

    label = "splitting shard of {} in two: "
    lengths = None if remote is not None else (gather[1] if gather is not None else source.coll.lengths())

    def at_once(shards, within=None):
        """The two clusters of the documents with terms of each of these shards, made at once
        (in the order the loop below would make them), by shard; none on a cluster."""
        if remote is not None or not source.splits_at_once:
            return {}
        jobs, of = [], []
        for t in shards:
            rows = rows_of(t)
            terms = lengths[rows] > 0
            if terms.sum() >= 2:
                jobs.append((rows[terms], 2, label.format(rows.size)))
                of.append(int(t))
        return dict(zip(of, source.cluster_many(jobs, within=within)))

    ready = at_once(group) if gather is None else {}
    within, group_end = None, -1
    for g, s in enumerate(group):
        rows = rows_of(s)
        if gather is not None and g > group_end:
            # the shards' statistics are held by now: half the split rounds' gathering at once
            group_end = _group_end(group, g, rows_of, gather[1], limits().split_gather_entries // 2)
            within = None
            within = gather[0](np.sort(np.concatenate([rows_of(t) for t in group[g:group_end + 1]])))
            ready = at_once(group[g:group_end + 1], within)
        docs = None
        if remote is not None:
            terms = remote.has_terms(rows)
        else:
            docs = source.rows(rows) if within is None else within[0].rows(np.searchsorted(within[1], rows))
            terms = np.diff(docs.indptr) > 0   # the documents with terms

        def halves(part, with_counts=False):
            """(tf rows, count rows, or Nones without ``with_counts`` on a cluster) of the two
            halves."""
            if remote is not None:
                if not with_counts or stats.counts is None:
                    tf = remote.label_sums(rows, part, 2)[0]
                    return [tf[0], tf[1]], [None, None]
                tf, _, counts = remote.label_sums(rows, part, 2, with_counts=True)
                return [tf[0], tf[1]], count_rows(counts, 2, source.integer)
            return sums_of(docs, None if totals is None else totals[rows], part, 2, stats.n_features,
                                    source.integer)

        part = (np.arange(rows.size) * 2) // rows.size
        if terms.sum() >= 2:
            sub = np.zeros(rows.size, np.int64)
            sub[terms] = ready.pop(int(s)) if int(s) in ready else \
                source.cluster(rows[terms], 2, label=label.format(rows.size),
                               **({} if within is None else {"within": within}))
            held = np.bincount(sub[terms], minlength=2)
            if (held > 0).all():
                tf, _ = halves(sub)
                centroids = sp.vstack([tf[p] / float(held[p]) for p in (0, 1)], format="csr")
                score, background = sim.score, sim.background
                if remote is not None:
                    margin = remote.margins(rows, centroids, score, background)
                else:
                    table = score.similarities(score.seeding_terms(docs, background), centroids, background)
                    margin = table[:, 1] - table[:, 0]
                part = np.zeros(rows.size, np.int64)
                part[np.argsort(-margin, kind="stable")[:rows.size // 2]] = 1
        tf, counts = halves(part, with_counts=True)
        with_terms = [int(terms[part == p].sum()) for p in (0, 1)]
        stats.replace(s, tf[0], counts[0], with_terms[0], int((part == 0).sum()))
        new = stats.add_shard(tf[1], counts[1], with_terms[1], int((part == 1).sum()))
        shard.set(rows[part == 1], new)
        sim.changed(int(s))
        if bar is not None:
            bar.update(rows.size)
