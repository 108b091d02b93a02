"""What cutting asks of the collection it cuts: its clusterings, its documents and its per-shard
sums. ``Source`` is rows in memory or on disk; the partitions of a Dask cluster have theirs in
``tessaline.distributed``."""

from __future__ import annotations

import time

import numpy as np
from sklearn.utils import check_random_state

from .. import _params
from .._limits import limits
from ..engine import backends, collection, kernels
from ..engine.loop import Job
from ..engine.terms import draw
from .labels import Labels
from .plan import default_sample
from .sums import _length_quantiles, _shard_matrices_streamed, shard_matrices

# The seeding of the clusterings that split big shards (the split rounds and halves) when the
# first clustering bisects: the splits of big shards into a few parts seed from documents, since
# bisecting each of hundreds of them costs more than it gives (bench/quality.py; docs/python.md,
# "Seeding").
SPLIT_INIT = "random"


class Source:
    """A prepared collection (``collection.Collection``) as the cut sees it, with the clustering
    ``settings``, the background model and score made from them, and the random state that
    every clustering of the cut draws from in turn.

    ``first(k)`` clusters every document with terms and gives the shard of every document as
    ``Labels`` (-1 for those without terms); ``cluster(rows, k, label)`` labels the given
    documents (sorted positions); ``cluster_many(jobs)`` the labels of several (rows, k, label)
    clusterings, as ``cluster`` gives them one after another; ``shard_sums(labels, k)`` the
    per-shard sums of term frequencies and of counts; ``length_quantiles(labels, k)`` those of
    the shards' document lengths; ``rows(positions)`` the documents as one CSR matrix.

    ``gather`` (collections read from disk): a function that reads the given documents in one
    pass into a collection of one block, and the documents' stored entries, so that the shards
    to split are read in groups; ``remote`` (partitions on a cluster): what finds, where the
    documents are, which have terms, the halves' sums and the margins between them.
    ``splits_at_once``: a split round asks for its clusterings at once (``cluster_many``)."""

    splits_at_once = True
    remote = None

    def __init__(self, coll, settings, *, progress=False):
        t = time.perf_counter()
        self.coll, self.settings, self.progress = coll, settings, progress
        self.background = collection.background_model(coll.mass)
        self.score = settings.score(settings.weights(coll.n_features))
        self.rng = check_random_state(settings.random_state)
        self.prepare_seconds = time.perf_counter() - t
        self.n_docs, self.n_features = coll.n_docs, coll.n_features
        self.n_with_terms = coll.n_docs - coll.n_empty
        self.totals = getattr(coll, "totals", None)
        self.has_counts = self.totals is not None   # each document's length is known
        self.integer = bool(getattr(coll, "integer", True))
        self.workers = min(_params.usable_cores(), settings.n_threads or _params.usable_cores())
        self.runs = []   # the clusterings made, kept for the convergence warning
        self.sample_size = None   # the sample of the first clustering
        on_disk = getattr(coll, "on_disk", False)
        self.gather = (self._gather, coll.lengths()) if on_disk else None

    def block_reads(self):
        """Row blocks read from disk so far (None for rows in memory)."""
        coll = getattr(self, "coll", None)
        return coll.blocks.reads if getattr(coll, "on_disk", False) else None

    def threads(self):
        """The thread limit of the whole cut (a context)."""
        return kernels.threads(self.settings.n_threads)

    def job(self, k, label="", *, init, rng=None, sample_size=None, progress=False):
        """The settings' clustering into ``k`` from the seeding ``init``, drawing from ``rng``
        (default: the cut's random state)."""
        s = self.settings
        return Job(k, self.background, self.score, init, self.rng if rng is None else rng, n_init=int(s.n_init),
                   sample_size=sample_size, max_iter=int(s.max_iter), tol=float(s.tol), verbose=s.verbose,
                   progress=progress, label=label)

    def split_init(self):
        """The seeding of the clusterings after the first."""
        return self.settings.init if self.settings.init != "bisect" else SPLIT_INIT

    def cluster(self, rows, k, label="", within=None):
        """The labels of the documents at ``rows`` (None: every document with terms, of a
        collection on a cluster, whose labels then stay in its partitions as Labels); with
        ``within`` (a collection of the rows gathered beforehand, and their positions), from
        those."""
        first = not self.runs
        sample = self.settings.sample_size
        if first:   # the first clustering, of every document with terms
            sample = self.sample_size = default_sample(sample, self.n_with_terms if rows is None else rows.size, k)
        of = self.coll
        if within is not None:
            of, gathered = within
            rows = np.searchsorted(gathered, rows)
        # a split's clusterings show no bars of their own: the split's bar counts their documents
        job = self.job(k, label, init=self.settings.init if first else self.split_init(), sample_size=sample,
                       progress=self.progress and first)
        best, lab, _ = backends.fit_rows(of, rows, job, select_terms=True, small=not first, similarities=False)
        self._keep(best)
        return lab

    def _keep(self, best):
        # kept for the convergence warning only: without the centroids (a dense row of every
        # term per part, which hundreds of splits would add up to gigabytes) and the labels
        best.centroids = best.state = best.labels = best.similarities = None
        self.runs.append(best)

    def cluster_many(self, jobs, within=None):
        """The labels of several clusterings, (rows, k, label) each, as ``cluster`` gives them
        one after another (``within``: as for ``cluster``). Those that seed from random
        documents run at once on the cut's threads, one kernel thread each: such a fit draws
        only its seeds (n_init draws of k of its documents), so the random state each starts
        from is known beforehand; the draws are made here alike, in turn, to move the state on,
        and checked against the fit's."""
        if len(jobs) < 2 or self.workers < 2 or not self.runs or self.split_init() != "random" \
                or self.settings.verbose or (within is None and getattr(self.coll, "on_disk", False)):
            # (documents on disk are read by one thread: a split round gathers them first)
            return [self.cluster(rows, k, label, within=within) for rows, k, label in jobs]
        from concurrent.futures import ThreadPoolExecutor

        of, gathered = (self.coll, None) if within is None else within
        fit_entries = limits().fit_entries
        with ThreadPoolExecutor(max_workers=min(self.workers, len(jobs))) as pool:
            pending = []
            for rows, k, label in jobs:
                at = rows if gathered is None else np.searchsorted(gathered, rows)
                sample = self.settings.sample_size
                if (sample is not None and sample < rows.size) or k > rows.size \
                        or int(of.lengths()[at].sum()) > fit_entries:
                    # a fit that samples (or is refused) draws more than its seeds: in its turn
                    pending.append((None, self.cluster(rows, k, label, within=within)))
                    continue
                start = np.random.RandomState()
                start.set_state(self.rng.get_state())
                job = self.job(k, label, init=self.split_init(), rng=start)
                for _ in range(job.n_init):
                    draw(self.rng, rows.size, k)   # the fit's seeding draws
                pending.append((self.rng.get_state(), pool.submit(_fit_alone, of, at, job)))
            out = []
            for expected, item in pending:
                if expected is None:
                    out.append(item)
                    continue
                best, labels, state = item.result()
                if not all(np.array_equal(a, b) for a, b in zip(state, expected)):
                    raise RuntimeError("internal: a split drew other random numbers than its seeding")
                self._keep(best)
                out.append(labels)
            return out

    def first(self, k):
        rows = self.coll.nonempty()
        labels = np.full(self.n_docs, -1, np.int32)
        labels[rows] = self.cluster(rows, k)
        return Labels(labels, self.coll.empty)

    def shard_sums(self, labels, k):
        c = self.coll
        if c.on_disk:
            return _shard_matrices_streamed(c.blocks, c.starts, labels.array(), k, self.totals, c.integer)
        return shard_matrices(c.blocks, c.starts, labels.array(), k, self.totals, c.integer, self.workers)

    def length_quantiles(self, labels, k):
        """Per shard of ``labels`` (every document in a shard), the quantiles of its documents'
        lengths; None when the collection does not tell them."""
        if self.totals is None:
            return None
        return _length_quantiles(self.totals, labels.array(), k)

    def calibration_pick(self, rng, most):
        """A uniform sample of up to ``most`` documents with terms drawn from ``rng``: their
        sorted positions and their totals; None when there are none."""
        with_terms = np.flatnonzero(self.totals > 0) if self.totals is not None else np.zeros(0, np.int64)
        if with_terms.size == 0:
            return None
        picked = np.sort(rng.choice(with_terms, min(most, with_terms.size), replace=False))
        return picked, np.asarray(self.totals, np.float64)[picked]

    def rows(self, rows):
        return self.coll.rows(rows)

    # what a checkpoint keeps of a cut between its stages (``sharding.stages``)

    def piece_sizes(self):
        """The documents of each piece the labels are kept in: one piece here."""
        return [int(self.n_docs)]

    def label_pieces(self, labels):
        """Every document's shard, a piece at a time (of ``piece_sizes``)."""
        yield labels.array()

    def labels_from(self, pieces):
        """Labels made anew from their pieces (as ``label_pieces`` gives them)."""
        (a,) = pieces
        return Labels(np.ascontiguousarray(a, np.int32), self.coll.empty)

    def state(self):
        """What the stages after this one draw on: the random state the clusterings draw from,
        the sample of the first clustering and what the convergence warning needs of the runs."""
        kind, keys, pos, has_gauss, gauss = self.rng.get_state()
        runs = [{"converged": bool(r.converged), "n_iter": int(r.n_iter), "history": r.history} for r in self.runs]
        return {"rng": {"kind": kind, "pos": int(pos), "has_gauss": int(has_gauss), "gauss": float(gauss)},
                "sample_size": self.sample_size, "runs": runs}, np.asarray(keys, np.uint32)

    def restore(self, state, keys):
        """The state ``state`` gave, back (checked before by the caller)."""
        from ..engine.settings import Run

        rng = state["rng"]
        self.rng.set_state((rng["kind"], keys, rng["pos"], rng["has_gauss"], rng["gauss"]))
        self.sample_size = state["sample_size"]
        self.runs = [Run(labels=None, similarities=None, centroids=None, n_iter=r["n_iter"], score=float("nan"),
                         history=r["history"], converged=r["converged"]) for r in state["runs"]]

    def _gather(self, rows):
        """The rows as a collection of one block in memory, read from disk in one pass."""
        c = self.coll
        docs = c.rows(rows)
        return (collection.Collection(blocks=[docs], starts=np.array([0, rows.size], np.int64),
                                      n_docs=int(rows.size), n_features=c.n_features, mass=c.mass,
                                      empty=np.zeros(0, np.int64), integer=c.integer,
                                      stored_lengths=c.lengths()[rows]), rows)


def _fit_alone(coll, rows, job):
    """A split's fit (``cluster_many``) on one kernel thread, beside the others: (the run, the
    labels of ``rows``, the random state it leaves)."""
    with kernels.threads(1):
        best, labels, _ = backends.fit_rows(coll, rows, job, select_terms=True, small=True, similarities=False)
    return best, labels, job.rng.get_state()
