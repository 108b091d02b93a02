"""The seedings that take more than a draw of documents: greedy k-means++ over the similarity,
and bisection (clusters split in two by the engine's own loop, the most rewarding split first)."""

from __future__ import annotations

import copy
import heapq
import math

import numpy as np

from .. import _bisect
from .._limits import limits
from .kernels import centroids_of, dense_rows, kernel_csr, one_blas_thread, openmp_threads, progress_bar
from .terms import Terms, draw

# Two-cluster runs tried for each split (the one of highest total similarity is kept), and the
# iterations of each: measured in bench/quality.py (docs/python.md, "Seeding").
BISECT_TRIALS = 5
BISECT_ITER = 10
BISECT_TOL = 0.001


def seed_random(docs, k, rng):
    """k distinct documents, chosen uniformly, as the first centroids."""
    return dense_rows(docs, draw(rng, docs.shape[0], k))


def seed(docs, k, background, score, init, rng, progress=False):
    """The first centroids: from the seeding ``init`` ("bisect", "k-means++", "random") or a
    copy of the array given; with ``progress``, a bar of the clusters made so far."""
    if isinstance(init, str) and init != "random":
        bar = progress_bar(progress, k, f"seeding ({init}, {docs.shape[0]} documents)", "cluster")
        try:
            if init == "bisect":
                return seed_bisect(docs, k, background, score, rng, bar=bar)
            return seed_spread(docs, k, background, score, rng, bar=bar)
        finally:
            if bar is not None:
                bar.close()
    if isinstance(init, str):
        return seed_random(docs, k, rng)
    return np.array(init, dtype=np.float64, order="C", copy=True)


def seed_spread(docs, k, background, score, rng, bar=None):
    """k documents chosen one after another, each drawn with a probability proportional to the
    square of its dissimilarity to the centroids chosen so far: how far its best similarity to
    them falls below its similarity to itself. Of a few such draws, the one that most raises the
    total best similarity is kept, as greedy k-means++ does."""
    n = docs.shape[0]
    trials = 2 + int(math.log(k)) if k > 1 else 1
    terms = score.seeding_terms(docs, background)
    own = score.self_similarity(docs, background, terms)
    first = int(rng.randint(n))
    chosen = [first]
    if bar is not None:
        bar.update(1)
    best = score.similarities(terms, docs[[first]], background)[:, 0]
    taken = np.zeros(n, bool)
    taken[first] = True
    for _ in range(1, k):
        gap = np.clip(own - best, 0.0, None)
        weight = gap * gap
        weight[taken] = 0.0
        total = weight.sum()
        if not (np.isfinite(total) and total > 0):
            weight = (~taken).astype(np.float64)
            total = weight.sum()
        free = int(np.count_nonzero(weight))
        candidates = rng.choice(n, size=min(trials, free), replace=False, p=weight / total)
        merged = np.fmax(best[:, None], score.similarities(terms, docs[candidates], background))
        pick = int(np.argmax(merged.sum(axis=0)))  # the first of equal gains
        chosen.append(int(candidates[pick]))
        taken[candidates[pick]] = True
        best = merged[:, pick]
        if bar is not None:
            bar.update(1)
    return dense_rows(docs, chosen)


class _Sample:
    """The bisected documents on the terms they use, with the values that the two product
    matrices of ``Score.seeding_terms`` hold at their entries (``f``, ``p``): the same for a
    document whatever part it is in, so they are made once and every part is gathered from
    them."""

    def __init__(self, docs, background, score):
        used = np.flatnonzero(np.bincount(docs.indices, minlength=docs.shape[1]))
        if used.size < docs.shape[1]:
            docs, background, score = Terms(used).narrow(docs, background, score)
        F, P = score.seeding_terms(docs, background)  # both share the indices of docs
        self.docs, self.background, self.score = docs, background, score
        self.f, self.p = F.data, P.data
        self.log_scale = np.log(score.l_smoothing * background)


class _Part:
    """The documents of one cluster of a bisection, with the best split of them in two: ``gain``
    is how much splitting raises their total similarity (to their own mean before, to the two
    halves' means after), ``halves`` the half (0 or 1) of each."""

    def __init__(self, rows):
        self.rows = rows
        self.gain, self.halves = -math.inf, None


def _split(sample, parts, seeds):
    """Every part of ``parts`` (two or more documents each) split by the best of BISECT_TRIALS
    two-cluster runs of the engine's loop (BISECT_ITER iterations) on its documents, on the terms
    they use, from two random documents each (those of ``draw`` by np.random.RandomState of its
    seed): one native call for all (``_bisect.split_parts``), each part's result that of
    splitting it alone. The trial of highest total similarity is kept, the first among equals;
    the totals are the products of the trials' (centroid, log ratios) rows by the column sums of
    the two product matrices (on one BLAS thread: the same sums for any thread count), plus each
    document's similarity above the second centroid's. Returns (gain, halves) per part."""
    trials = BISECT_TRIALS
    sizes = np.array([part.rows.size for part in parts], np.int64)
    offsets = np.zeros(len(parts) + 1, np.int64)
    np.cumsum(sizes, out=offsets[1:])
    rows = np.concatenate([part.rows for part in parts]).astype(np.int64, copy=False)
    firsts = np.full((len(parts), 2 * trials), -1, np.int64)
    for i in np.flatnonzero(sizes > limits().permute_up_to):  # the draws of a big part, made here
        rng = np.random.RandomState(seeds[i])
        firsts[i] = np.concatenate([draw(rng, sizes[i], 2) for _ in range(trials)])
    labels = np.empty(trials * rows.size, np.int32)
    above = np.empty(trials * rows.size)
    widths = np.empty(len(parts), np.int64)
    right, sums = _bisect.split_parts(sample.docs, sample.f, sample.p, sample.log_scale, rows, offsets,
                                      np.asarray(seeds, np.int64), firsts.ravel(), trials, BISECT_ITER, BISECT_TOL,
                                      labels, above, widths)
    out = []
    r = c = 0
    with one_blas_thread():
        for i, n in enumerate(sizes.tolist()):
            w = 2 * int(widths[i])
            rights = right[r:r + (trials + 1) * w].reshape(trials + 1, w)
            column_sums = sums[c:c + w]
            r, c = r + (trials + 1) * w, c + w
            lo = trials * int(offsets[i])
            gaps = above[lo:lo + trials * n].reshape(trials, n)
            before = float((rights[:1] @ column_sums)[0])
            totals = rights[1:] @ column_sums + np.where(np.isfinite(gaps), gaps, 0.0).sum(axis=1)
            best = int(np.argmax(totals))  # the first among equals
            out.append((float(totals[best]) - before, labels[lo + best * n:lo + (best + 1) * n].copy()))
    return out


def seed_bisect(docs, k, background, score, rng, bar=None):
    """k clusters made by splitting one cluster in two at a time, from all documents in one:
    every cluster is split by the best of BISECT_TRIALS two-cluster runs of the engine's loop
    (random seeds, BISECT_ITER iterations), and the split that raises the total similarity
    most is made first (the lower cluster among equals). The trials run in native code on the
    kernels' threads: the same result for any number. Returns the clusters' means. ``bar`` (a
    progress bar, or None) counts the clusters made, one update a split from the loop here.

    Of more than ``Limits.bisect_docs`` documents (and k), a uniform sample of that many is bisected.

    The engine's loop then starts from them: on text, its optimum from these seeds scores higher
    and agrees better with topics than from k random documents (bench/quality.py)."""
    most = max(limits().bisect_docs, k)
    if docs.shape[0] > most:
        docs = docs[draw(rng, docs.shape[0], most)]
    docs = kernel_csr(docs)
    n = docs.shape[0]
    labels = np.zeros(n, np.int32)
    parts = [_Part(np.arange(n))]
    _grow(parts, labels, k, _Sample(docs, background, score), rng, bar)
    return centroids_of(docs, labels, k)


def _grow(parts, labels, k, sample, rng, bar=None):
    """The bisection's loop: ``parts`` split until there are k, the split of highest gain first
    (the lower part among equals), ``labels`` kept up to date. Each new part is split with the
    next draw of ``rng`` (two per split made, in the order made).

    A part's split depends only on its documents and its seed, and the seeds are the draws in
    turn: so when a split's two halves need splitting, the splits that will most likely come
    next (the parts of highest gain now, their halves given the draws that would follow) are
    split in the same native call, and used when the greedy choice reaches them in that order.
    A part chosen out of that order starts a new batch: the result is that of splitting one
    part at a time. How many are guessed follows how many guesses held so far (``_depth``).
    A split is made only for a gain that may be used: not for the halves of the last split,
    nor for all documents when k is 1 (their draws are made all the same). ``bar`` (or None)
    counts the clusters made (the first, all documents, once it is tried)."""
    ahead = copy.deepcopy(rng)  # the draws to come, without moving rng before their time
    coming = []

    def seed_at(i):
        while len(coming) <= i:
            coming.append(int(ahead.randint(2**31 - 1)))
        return coming[i]

    def run(jobs):
        """Splits the (part, seed) pairs of two or more documents."""
        big = [(p, s) for p, s in jobs if p.rows.size >= 2]
        if big:
            for (p, _), (gain, halves) in zip(big, _split(sample, [p for p, _ in big], [s for _, s in big])):
                p.gain, p.halves = gain, halves

    root = parts[0]
    first_seed = int(rng.randint(2**31 - 1))
    if k > 1:
        run([(root, first_seed)])
    if bar is not None:
        bar.update(1)
    guessed = {}  # split number -> (the part guessed to be split then, its two halves split)
    most = _lookahead()
    held = tried = 0  # the guesses whose turn came, and those of them that held
    made = 0
    while len(parts) < k:
        c = max(range(len(parts)), key=lambda i: (parts[i].gain, -i))
        split = parts[c]
        if split.halves is None:
            break  # only single documents are left (k > n is refused before)
        moved = split.rows[split.halves == 1]
        labels[moved] = len(parts)
        seeds = (int(rng.randint(2**31 - 1)), int(rng.randint(2**31 - 1)))
        guess = guessed.pop(made, None)
        tried += guess is not None
        if guess is not None and guess[0] is split:
            halves = guess[1]
            held += 1
        else:
            guessed.clear()
            halves = (_Part(split.rows[split.halves == 0]), _Part(moved))
            # the halves of the last split are never chosen: their splits are not needed
            jobs = list(zip(halves, seeds)) if made < k - 2 else []
            # the parts that come next in the greedy order unless a half made from now on
            # outranks them (a half's gain is often near its part's: few guesses pay)
            ahead_parts = heapq.nsmallest(min(_depth(held, tried, most), k - len(parts) - 1),
                                          (i for i in range(len(parts)) if i != c and parts[i].halves is not None),
                                          key=lambda i: (-parts[i].gain, i))
            for step, i in enumerate(ahead_parts, start=made + 1):
                p = parts[i]
                pair = (_Part(p.rows[p.halves == 0]), _Part(p.rows[p.halves == 1]))
                guessed[step] = (p, pair)
                if step < k - 2:
                    jobs += zip(pair, (seed_at(2 * step + 1), seed_at(2 * step + 2)))
            run(jobs)
        parts[c] = halves[0]
        parts.append(halves[1])
        made += 1
        if bar is not None:
            bar.update(1)


def _lookahead():
    """The most splits after the next that are guessed and split with it: enough parts for
    every thread."""
    return max(1, (openmp_threads() + 1) // 2 + 1)


# The least chance that a guess is used for which it is split: a guess is used only when every
# guess before it in its batch held.
GUESS_WORTH = 0.3


def _depth(held, tried, most):
    """How many splits after the next to guess (1 .. ``most``): as many as have each at least
    GUESS_WORTH chance of being used, from the share of the guesses so far that held (``held``
    of ``tried``, counted as one more of each held and not), guesses being taken to hold one
    after another independently. Fewer guesses are made as more are wasted; the result does
    not depend on them."""
    q = (held + 1) / (tried + 2)
    depth = 1
    while depth < most and q ** (depth + 1) >= GUESS_WORTH:
        depth += 1
    return depth
