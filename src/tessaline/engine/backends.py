"""The backends of the loop for a collection here: rows in memory or row blocks on disk (``Matrix``
for the fitted documents in one piece), and the fit of a collection's rows: sample, fit, label."""

from __future__ import annotations

import numpy as np

from .._limits import limits
from . import seeding, terms
from .assign import assign_by_cluster_blocks
from .loop import Job, Rows, best_of, drive  # noqa: F401
from .settings import check_centroid_room


class Matrix(Rows):
    """The documents of a run held here as one CSR matrix of term frequencies: the in-memory
    backend of ``drive``, with its seeding."""

    def seed(self, k, init, rng):
        return seeding.seed(self.docs, k, self.background, self.score_, init, rng)


def run(docs, k, background, score, init, *, max_iter, tol, rng, verbose=0, progress=False,
        callback=None, label="", fill=True):
    """One Lloyd run over a matrix of term frequencies from the seeding ``init``
    ("bisect", "k-means++", "random" or an array)."""
    result = drive(Matrix(docs, background, score, fill), k, init, max_iter=max_iter, tol=tol,
                   rng=rng, verbose=verbose, progress=progress, callback=callback, label=label)
    result.labels, result.similarities = result.state
    return result


def fit_rows(coll, rows, job, *, select_terms=False, small=False, similarities=True):
    """Cluster the given documents of a collection (sorted row positions, documents with terms)
    as ``job`` (a ``loop.Job``) says: fit on them, or on a random sample of ``job.sample_size``
    of them, then label every one.

    The collection is rows in memory or on disk (``collection.Collection``), or partitions
    spread over a cluster (with ``spread(rows, background, score)``, a backend of ``drive``
    that runs every iteration where the documents are). A fit on a collection that cannot
    spread runs here on the fitted documents in one piece, on the terms they use (the same
    result as on all terms). With ``select_terms``, when k clusters over them would take more
    than FIT_CENTROID_BYTES a copy of the centroids, it runs on the most widely held of them,
    and then every document is labelled against centroids over all terms (a block of clusters
    at a time); the run's centroids are then None.

    On a cluster, the fit runs over the fitted documents where they are; with ``small`` (a
    clustering of a few documents, such as a split of one shard), a fit of at most
    ``Limits.one_worker_docs`` documents without a callback runs in one piece on one worker
    instead, which spares it a round trip per iteration: the same result; so does a bigger one
    whose documents take at most half a worker's memory (``coll.fits_on_a_worker_alone``).

    Returns the best of ``n_init`` runs (its centroids over all terms) and the labels and
    similarities of ``rows``; without ``similarities``, the similarities may be None (none are
    held for documents labelled after the fit).

    ``rows`` None, on a cluster: every document with terms, whose positions the driver never
    holds unless all are fitted; their labels come as the collection's Labels (kept in its
    partitions, -1 for the documents without terms), without similarities.
    """
    spread = getattr(coll, "spread", None)
    if rows is None:
        if spread is None:
            raise ValueError("internal: every document is clustered so on a cluster only")
        n_rows = coll.n_docs - coll.n_empty
    else:
        rows = np.asarray(rows, dtype=np.int64)
        n_rows = rows.size
    if job.k > n_rows:
        raise ValueError(f"n_clusters={job.k} is more than the {n_rows} documents with terms")
    fit = _fitted(coll, rows, n_rows, job, spread is None)
    if spread is not None:
        return _fit_spread(coll, rows, fit, n_rows, job, select_terms, small, similarities)
    return _fit_here(coll, rows, fit, job, select_terms, similarities)


def _fitted(coll, rows, n_rows, job, here):
    """The positions of the documents the fit runs on: ``rows``, or a random sample of them
    (``job.sample_size``; here, about the most that fit in one piece when they would not);
    None for every document with terms of a collection on a cluster."""
    fit_entries = limits().fit_entries
    sample = job.sample_size
    if sample is None and here:
        entries = int(coll.lengths()[rows].sum())
        if entries > fit_entries:
            # the kernels take the fitted documents in one piece: sample about the most that fits
            sample = max(job.k, int(rows.size * (fit_entries * 0.95 / entries)))
    if sample is not None and sample < n_rows:
        if sample < job.k:
            raise ValueError(f"sample_size={sample} is less than n_clusters={job.k}")
        ordinals = terms.draw(job.rng, n_rows, sample)
        return coll.positions_with_terms(ordinals) if rows is None else rows[ordinals]
    return rows   # None, of a collection on a cluster: the positions stay with the partitions


def _fit_spread(coll, rows, fit, n_rows, job, select_terms, small, similarities):
    """``fit_rows`` over the partitions of a cluster."""
    k, background, score = job.k, job.background, job.score
    check_centroid_room(k, coll.n_features)
    roomy = 8 * k * coll.n_features <= limits().fit_centroid_bytes   # no selection of terms can be needed
    if fit is None and select_terms and not roomy:
        fit = coll.nonempty()   # the selection of terms counts them
    kw = job.loop()
    if small and job.callback is None and fit is not None and (coll.fits_on_one_worker(fit.size, k)
                                                               or coll.fits_on_a_worker_alone(fit.size, k)):
        # the labels of every fitted document come back; the centroids only when other
        # documents are to be labelled with them
        best = coll.fit_on_one_worker(fit, job, centroids=rows is None or fit.size != rows.size)
    else:
        chosen = terms.terms_of(coll.doc_freq(fit), k, coll.n_features, True) if select_terms and not roomy \
            else terms.Terms()
        if chosen.selected:
            # as below: fit on the most widely held terms, then label every document against
            # the means over all terms of the fitted documents' clusters
            best = best_of(coll.spread(fit, background, score, columns=chosen.columns, progress=job.progress), k,
                           job.init, job.n_init,
                           **kw)
            means = coll.means_of(fit, best.labels, k)
            best.centroids = None
            labels, sims = coll.assign_rows(rows, means, background, score, progress=job.progress,
                                            similarities=similarities)
            return best, labels, sims
        best = best_of(coll.spread(fit, background, score, progress=job.progress), k, job.init, job.n_init,
                       gather=fit is not None, **kw)
    if fit is None:   # the fit's own labels, kept in the partitions
        return best, coll.state_labels(best.state), None
    if fit.size == n_rows:
        if rows is None:
            return best, coll.labels_of_all(best.labels), None
        return best, best.labels, best.similarities
    labels, sims = coll.assign_rows(rows, best.centroids, background, score, progress=job.progress,
                                    similarities=similarities)
    return best, labels, sims


def _fit_here(coll, rows, fit, job, select_terms, similarities):
    """``fit_rows`` over rows in memory or on disk: the fitted documents in one piece."""
    fit_entries = limits().fit_entries
    too_many = (f"the fitted documents have more than {fit_entries} stored entries, "
                "the most that fit in one piece: choose a smaller sample_size")
    if int(coll.lengths()[fit].sum()) > fit_entries:
        raise ValueError(too_many)
    whole = coll.rows(fit)
    if whole.nnz > fit_entries:
        raise ValueError(too_many)
    best, chosen = fit_whole(whole, coll.n_features, job, select_terms)
    if chosen.selected:
        labels, sims = assign_by_cluster_blocks(coll, rows, whole, best.labels, job.k, job.background,
                                                job.score.metric(), progress=job.progress, score=job.score)
        return best, labels, sims
    if fit.size == rows.size:
        return best, best.labels, best.similarities
    labels, sims = coll.assign_rows(rows, best.centroids, job.background, job.score, progress=job.progress,
                                    similarities=similarities)
    return best, labels, sims


def fit_whole(whole, n_features, job, select_terms=False):
    """The best of ``job.n_init`` runs on documents in one piece (CSR over all ``n_features``
    terms), on the terms they use (or, with ``select_terms``, the most widely held of them when
    the centroids would not fit: the run's centroids are then None). Returns the run, its
    centroids over all terms, and the Terms it ran on."""
    k, init = job.k, job.init
    chosen = terms.fit_terms(whole, k, n_features, select_terms)
    width = n_features if chosen.columns is None else chosen.columns.size
    check_centroid_room(k, width)
    docs, fit_background, fit_score = chosen.narrow(whole, job.background, job.score)
    if not isinstance(init, str) and chosen.columns is not None:
        init = np.asarray(init)[:, chosen.columns]
    best = best_of(Matrix(docs, fit_background, fit_score), k, init, job.n_init, **job.loop())
    del docs
    best.centroids = None if chosen.selected else chosen.widen(best.centroids, n_features)
    return best, chosen
