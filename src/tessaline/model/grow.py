"""A kept sharding grown by new documents: the per-shard sums, counts, sizes and length quantiles
of the documents assigned since, added to the model's; centroids and background made again from
the sums, and the growth recorded in the model's history."""

from __future__ import annotations

import datetime

import numpy as np
import scipy.sparse as sp

from .. import __version__
from ..engine import collection, kernels
from ..engine.sums import LENGTH_QUANTILES, _top_terms, shard_matrices
from .drift import below


class Growth:
    """What documents assigned to a model's shards add to it, gathered a block at a time
    (``add``) and then added to the model in place (``apply``). The blocks are assigned against
    the model as it was, so that the labels do not depend on how the documents are cut into
    blocks; what is held meanwhile is per shard, and one length and one label per document (for
    the length quantiles). With ``extra_terms``, the documents' counts have that many columns
    after the model's terms, which ``model.add_terms`` adds before ``apply``."""

    def __init__(self, model, extra_terms=0):
        if model.term_counts is None:
            raise ValueError("this model keeps no per-shard term counts (its collection gave none), so it "
                             "cannot be grown: shard the collection again")
        # the documents' counts may hold terms the model learns from them, after its own
        k, n_features = model.n_shards, model.n_features + int(extra_terms)
        self.k = k
        self.known = model.n_features   # the columns documents were assigned on
        self.tf = sp.csr_matrix((k, n_features))
        self.counts = sp.csr_matrix((k, n_features))
        self.with_terms = np.zeros(k, np.int64)
        self.added = np.zeros(k, np.int64)
        self.lengths, self.labels = [], []
        self.floor = model.similarity_floor
        self.since = np.zeros(k, np.int64)
        self.below = np.zeros(k, np.int64)
        self.for_room = 0

    @property
    def n_documents(self):
        return int(self.added.sum())

    def add(self, counts, labels, sims=None, best=None):
        """The documents ``counts`` (CSR counts over the model's terms, checked) went to the
        shards ``labels``, with the similarities ``sims`` to them (for the drift; None counts
        none). ``best``: each one's most similar shard, when the cap sent some elsewhere: those
        count as placed for room, not in the drift (they fit a full shard)."""
        labels = np.asarray(labels, np.int64)
        if counts.shape[0] == 0:
            return
        # a batch of documents none of which holds a term still adds them (to the smallest shards)
        coll = collection.prepare(counts, name="the new documents", require_terms=False)
        docs = coll.whole()
        tf, cnt = shard_matrices([docs], [0, counts.shape[0]], labels, self.k, coll.totals, coll.integer)
        self.tf = self.tf + tf
        self.counts = self.counts + cnt
        has_terms = np.diff(docs.indptr) > 0
        self.with_terms += np.bincount(labels[has_terms], minlength=self.k).astype(np.int64)
        # a document without any of the terms it was assigned on went to the smallest shard, not
        # to its most similar one: the drift does not count it (its new terms notwithstanding)
        assigned_on = counts[:, :self.known] if counts.shape[1] > self.known else counts
        drifting = has_terms & (np.diff(sp.csr_matrix(assigned_on).indptr) > 0)
        if best is not None:
            placed = np.asarray(best) == labels
            self.for_room += int(np.count_nonzero(~placed))
            drifting = drifting & placed
        if self.floor is not None and sims is not None:
            since, under = below(sims, labels, drifting, self.floor)
            self.since += since
            self.below += under
        self.added += np.bincount(labels, minlength=self.k).astype(np.int64)
        self.lengths.append(np.asarray(coll.totals, np.float64))
        self.labels.append(labels)

    def apply(self, model):
        """Adds what was gathered to ``model`` in place. What it then holds is what a model made
        from scratch from the whole assignment holds, up to rounding: the sizes, documents with
        terms, term counts and ``n_documents`` exactly (for integer counts), the centroids and
        background within rounding. The length quantiles are estimated (``_merged_quantiles``).
        Returns the entry added to ``model.updates``."""
        with_terms = np.asarray(model.with_terms, np.int64)
        # the sums of term frequencies the centroids were made from, and the new documents'
        tf_sums = sp.csr_matrix(sp.diags(with_terms.astype(np.float64)) @ model.centroids) + self.tf
        tf_sums.sort_indices()
        term_counts = sp.csr_matrix(model.term_counts + self.counts)
        term_counts.sort_indices()
        if model.length_quantiles is not None and self.lengths:
            model.length_quantiles = _merged_quantiles(model.length_quantiles, model.sizes,
                                                       np.concatenate(self.lengths), np.concatenate(self.labels))
        model.with_terms = with_terms + self.with_terms
        model.sizes = model.sizes + self.added
        model.added_since = model.added_since + self.since
        model.added_below = model.added_below + self.below
        model.n_documents += self.n_documents
        model._term_counts = term_counts
        model.background = collection.background_model(np.asarray(term_counts.sum(axis=0)).ravel())
        model.centroids = kernels.kernel_csr(_means(tf_sums, model.with_terms))
        n_top = max((len(t) for t in model.top_terms), default=0)
        model.top_terms = _top_terms(model.centroids, model.background, n_top, model.vocabulary)
        model._changed()
        entry = {"kind": "update", "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
                 "documents_added": self.n_documents, "per_shard_added": [int(a) for a in self.added],
                 "below_floor": int(self.below.sum()), "placed_for_room": self.for_room,
                 "tessaline_version": __version__}
        model.updates.append(entry)
        return entry


def _means(tf_sums, with_terms):
    """Each row of the sums divided by its documents with terms (a zero row stays zero)."""
    out = sp.csr_matrix(tf_sums, copy=True)
    out.data /= np.repeat(np.maximum(with_terms, 1).astype(np.float64), np.diff(out.indptr))
    return out


def _merged_quantiles(old, sizes, lengths, labels):
    """The length quantiles of each shard after documents of ``lengths`` joined it: the quantiles
    of a mixture of the shard's old lengths (as the distribution whose quantile function is the
    straight lines between its kept quantiles, weighted by its size) and the new lengths (each
    weighing one). Exact for a shard that gets none or had none; an estimate otherwise."""
    out = np.array(old, np.float64, copy=True)
    levels = np.asarray(LENGTH_QUANTILES)
    for s in np.unique(labels):
        new = np.sort(lengths[labels == s])
        n_old = int(sizes[s])
        if n_old == 0:
            out[s] = np.quantile(new, levels)
            continue
        # the mixture's distribution function at every point where either part has a knot
        xs = np.unique(np.concatenate([old[s], new]))
        f_old = np.interp(xs, old[s], levels)
        f_new = np.searchsorted(new, xs, side="right") / new.size
        f = (n_old * f_old + new.size * f_new) / (n_old + new.size)
        out[s] = np.interp(levels, f, xs)
        out[s, 0], out[s, -1] = min(old[s, 0], new[0]), max(old[s, -1], new[-1])
    return out
