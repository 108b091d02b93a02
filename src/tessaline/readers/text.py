"""The streaming vectoriser: text counted exactly as scikit-learn's CountVectorizer counts it,
never holding the whole text: in one pass over a source with the native tokeniser (each batch
counted on its reading process's term ids, renumbered once the vocabulary is fixed), else in two
(the vocabulary, then the counts)."""

from __future__ import annotations

import contextlib
import functools
from array import array

import numpy as np

from .._params import usable_cores
from .base import ReadError, ReadIds, _progress, _stack_blocks
from .held import HeldCounts
from .pool import (
    MAX_JOBS,
    PARALLEL_BYTES,
    CountPass,
    KnownTermsPass,
    NativeCountPass,
    NativeScanCountPass,
    NativeScanPass,
    Runner,
    ScanPass,
    merge_totals,
)
from .rowblocks import RowBlockWriter
from .sources import _again, _TextSource

TOKEN_PATTERN = r"(?u)\b\w\w+\b"   # scikit-learn's default: words of two or more characters
DEFAULT_BLOCK_SIZE = 10_000


class StreamingVectorizer:
    """Counts of raw text in two passes, with memory bounded by the matrix and the vocabulary.

    The first pass runs CountVectorizer's analyser (tokenising, lower-casing, stop words) over
    each document once and keeps, per term, the number of documents and the total count. The
    vocabulary is then fixed exactly as ``CountVectorizer.fit`` fixes it (``min_df``,
    ``max_df``, ``max_features``; terms in alphabetical order), and the second pass counts the
    documents in blocks of ``block_size`` with that vocabulary. The result equals
    ``CountVectorizer(...).fit_transform(all_texts)``, whatever the block size; no more than one
    block of texts is held at a time.

    Parameters
    ----------
    stop_words : {"english"}, list of str or None, default="english"
    min_df, max_df : int or float, defaults 1 and 1.0
        Document-frequency bounds: an int is a number of documents, a float a fraction of them.
    max_features : int or None, default=None
        Keep the terms most frequent over the collection.
    lowercase : bool, default=True
    token_pattern : str, default=r"(?u)\\b\\w\\w+\\b"
        What a token is, as for CountVectorizer (a regular expression with at most one group).
    block_size : int, default=10000
        Documents parsed and counted at once (a batch of either pass).
    n_jobs : int or None, default=None
        Worker processes that parse and count the batches; the result does not depend on it.
        None: one process for inputs under 64 MiB of text, else one per 16 MiB up to
        ``max_jobs`` (default: the cores this process may use), at most 16.
    max_jobs : int or None, default=None
        The most worker processes that ``n_jobs=None`` starts.
    progress : bool, default=False
        tqdm bars on stderr for both passes.
    """

    def __init__(self, *, stop_words="english", min_df=1, max_df=1.0, max_features=None,
                 lowercase=True, token_pattern=TOKEN_PATTERN, block_size=DEFAULT_BLOCK_SIZE,
                 n_jobs=None, max_jobs=None, progress=False):
        self.n_jobs = n_jobs
        self.max_jobs = max_jobs
        self.token_pattern = token_pattern
        self.stop_words = stop_words
        self.min_df = min_df
        self.max_df = max_df
        self.max_features = max_features
        self.lowercase = lowercase
        self.block_size = block_size
        self.progress = progress

    def _validate(self):
        for name in ("min_df", "max_df"):
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, (int, float, np.integer,
                                                                 np.floating)):
                raise ValueError(f"{name} must be an int (documents) or a float (fraction), "
                                 f"got {value!r}")
            if isinstance(value, (float, np.floating)) and not 0.0 <= value <= 1.0:
                raise ValueError(f"{name} as a fraction must be in [0, 1], got {value!r}")
            if value < 0:
                raise ValueError(f"{name} must be >= 0, got {value!r}")
        if self.max_features is not None and (isinstance(self.max_features, bool) or not
                                              isinstance(self.max_features, (int, np.integer))
                                              or self.max_features <= 0):
            raise ValueError(f"max_features must be a positive int or None, "
                             f"got {self.max_features!r}")
        if isinstance(self.block_size, bool) or not isinstance(self.block_size, (int, np.integer)) \
                or self.block_size <= 0:
            raise ValueError(f"block_size must be a positive int, got {self.block_size!r}")
        check_token_pattern(self.token_pattern)
        for name in ("n_jobs", "max_jobs"):
            value = getattr(self, name)
            if value is not None and (isinstance(value, bool) or not isinstance(
                    value, (int, np.integer)) or value <= 0):
                raise ValueError(f"{name} must be a positive int or None, got {value!r}")

    def _count_vectorizer(self, vocabulary=None):
        from sklearn.feature_extraction.text import CountVectorizer

        return CountVectorizer(stop_words=self.stop_words, lowercase=self.lowercase,
                               token_pattern=self.token_pattern, vocabulary=vocabulary,
                               dtype=np.int64)

    def _jobs(self, source) -> int:
        """Reading processes: ``n_jobs``, or by default as many as pay for the input's size."""
        if self.n_jobs is not None:
            return int(self.n_jobs)
        size = source.size_bytes()
        if size is None or size < PARALLEL_BYTES:
            return 1
        limit = usable_cores() if self.max_jobs is None else int(self.max_jobs)
        return max(1, min(limit, MAX_JOBS, size // (PARALLEL_BYTES // 4)))

    def _analyzer(self):
        return self._count_vectorizer().build_analyzer()

    def _counter(self):
        return self._count_vectorizer({t: i for i, t in enumerate(self.vocabulary_)})

    def _native(self) -> bool:
        """Whether the native tokeniser counts: it knows the default token pattern only."""
        return self.token_pattern == TOKEN_PATTERN

    def _stop_list(self) -> list:
        return sorted(self._count_vectorizer().get_stop_words() or ())

    def _scan_factory(self):
        """What makes the first pass in each reading process (picklable)."""
        if self._native():
            return functools.partial(NativeScanPass, self._stop_list(), self.lowercase)
        return functools.partial(ScanPass, self._analyzer)

    def _count_factory(self):
        if self._native():
            return functools.partial(NativeCountPass, self.vocabulary_, self._stop_list(),
                                     self.lowercase, most=self.block_size)
        return functools.partial(CountPass, self._counter, most=self.block_size)

    def fit_source(self, source: _TextSource):
        """First pass: validates the source, returns the ids; fixes ``vocabulary_``."""
        ids, totals = self.scan_source(source)
        # sums: the order of the processes does not matter
        terms, doc_freq, term_freq = merge_totals(totals)
        del totals
        self.fix_vocabulary(terms, doc_freq, term_freq, len(ids), source.path)
        return ids

    def fix_vocabulary(self, terms, doc_freq, term_freq, n_docs, path):
        """Sets ``vocabulary_`` (and ``n_documents_``) from the term statistics of ``n_docs``
        documents (merged from every reading process, or every partition of a cluster)."""
        self.vocabulary_ = self._fix_vocabulary(terms, doc_freq, term_freq, n_docs, path)
        self.n_documents_ = n_docs

    def scan_source(self, source: _TextSource, allow_empty=False, held=None):
        """The first pass without fixing the vocabulary: validates the source, returns its ids
        (checked for repeats) and the term statistics of each reading process, to be merged.
        A source without documents is an error unless ``allow_empty`` (one partition of many).
        With ``held`` (a HeldCounts; native tokeniser only) each batch's counts on its own terms
        go there too."""
        self._validate()
        self.jobs_ = self._jobs(source)
        ids = ReadIds()
        # each id's hash, 8 bytes a document where a dict of every id took some hundred: repeats
        # are found once the pass is over, by sorting them
        hashes = array("q")
        kept = array("q")
        unit = source.unit
        marks: list = []
        with _progress(self.progress, total=source.total, desc="reading", unit=unit,
                       unit_scale=unit == "B") as bar:
            items = source.items(bar if unit == "B" else None)
            totals: list = []
            factory = self._scan_factory() if held is None else \
                functools.partial(NativeScanCountPass, self._stop_list(), self.lowercase, most=self.block_size,
                                  spill_to=None if held.folder is None else str(held.folder))
            results = Runner(self.jobs_).map(source, factory, items, self.block_size, totals)
            try:
                with _closing(results, items):
                    for batch_ids, places, batch_marks, error, *counts in results:
                        if held is not None and error is None:
                            for part in counts[0]:
                                held.add(part)
                        hashes.extend(map(hash, batch_ids))
                        ids.extend(batch_ids)
                        kept.extend(places)
                        marks.extend(batch_marks)
                        if error is not None:
                            raise error
                        if unit != "B":
                            bar.update(len(batch_ids))
            except ReadError:
                # the first fault in input order is the one said: a repeat before this one
                _refuse_repeats(source, ids, hashes, kept)
                raise
        _refuse_repeats(source, ids, hashes, kept)
        del hashes
        if not ids and not allow_empty:
            raise ReadError(f"{source.path}: empty collection (no documents)")
        source.keep(kept, marks)
        return ids, totals

    def _fix_vocabulary(self, terms, df, tf, n_docs, path) -> list[str]:
        # The same rule, in the same order, as CountVectorizer.fit: df bounds, then the most
        # frequent terms by total count among those left, then alphabetical order (``terms``
        # come sorted, with their document and term frequencies).
        max_doc = self.max_df if isinstance(self.max_df, (int, np.integer)) \
            else self.max_df * n_docs
        min_doc = self.min_df if isinstance(self.min_df, (int, np.integer)) \
            else self.min_df * n_docs
        if max_doc < min_doc:
            raise ValueError(f"max_df={self.max_df} ({max_doc:g} of {n_docs} documents) is below "
                             f"min_df={self.min_df} ({min_doc:g} documents): no term can pass")
        mask = (df <= max_doc) & (df >= min_doc)
        if self.max_features is not None and mask.sum() > self.max_features:
            tfs = tf[mask]
            mask_inds = (-tfs).argsort()[: self.max_features]
            new_mask = np.zeros(len(df), dtype=bool)
            new_mask[np.where(mask)[0][mask_inds]] = True
            mask = new_mask
        vocabulary = [t for t, keep in zip(terms, mask) if keep]
        self._vocabulary_mass = np.asarray(tf, np.int64)[mask]
        if not vocabulary:
            if not terms:
                raise ReadError(f"{path}: the documents hold no terms (only stop words, or "
                                f"no text at all)")
            raise ReadError(f"{path}: no terms left after the document-frequency bounds "
                            f"(min_df={self.min_df}, max_df={self.max_df}); loosen them")
        return vocabulary

    def transform_source(self, source: _TextSource, rows_to=None):
        """Second pass: counts the documents in blocks with the fixed vocabulary; one CSR
        matrix, or, with ``rows_to`` (a folder), row blocks written there (``RowBlocks``)."""
        blocks = []
        writer = None if rows_to is None else RowBlockWriter(rows_to, len(self.vocabulary_))
        jobs = getattr(self, "jobs_", None) or self._jobs(source)
        with _progress(self.progress, total=self.n_documents_, desc="vectorising",
                       unit="doc") as bar:
            items = source.items(second=True)
            results = Runner(jobs).map(source, self._count_factory(), items, self.block_size)
            with _closing(results, items):
                for block in results:
                    if writer is None:
                        blocks.append(block)
                    else:
                        writer.add(block)
                    bar.update(block.shape[0])
        X = _stack_blocks(blocks, len(self.vocabulary_)) if writer is None else writer.close()
        if X.shape[0] != self.n_documents_:
            raise ReadError(f"{source.path}: changed while being read ({self.n_documents_} "
                            f"documents, then {X.shape[0]})")
        return X

    def stream_source(self, source: _TextSource):
        """One pass with ``vocabulary_`` fixed beforehand: (ids, counts) of each batch of
        ``block_size`` documents in input order; memory holds one batch per reading process.
        Ids are not checked for repeats (that would hold every id)."""
        self._validate()
        jobs = self._jobs(source)
        counter = self._count_factory()
        unit = source.unit
        with _progress(self.progress, total=source.total, desc="assigning", unit=unit,
                       unit_scale=unit == "B") as bar:
            items = source.items(bar if unit == "B" else None)
            results = Runner(jobs).map(source, functools.partial(KnownTermsPass, counter), items,
                                       self.block_size)
            with _closing(results, items):
                for ids, _places, counts, error in results:
                    if ids:
                        yield ids, counts
                    if error is not None:
                        raise error
                    if unit != "B":
                        bar.update(len(ids))

    def fit_transform_source(self, source: _TextSource, rows_to=None):
        """(ids, counts) of a source: one pass with the native tokeniser, else both."""
        if not self._native():
            ids = self.fit_source(source)
            return ids, self.transform_source(source, rows_to)
        held = HeldCounts(rows_to)
        try:
            ids, totals = self.scan_source(source, held=held)
            terms, doc_freq, term_freq = merge_totals(totals)
            del totals
            self.fix_vocabulary(terms, doc_freq, term_freq, len(ids), source.path)
            del terms, doc_freq, term_freq
            return ids, self._renumber(source, held, rows_to)
        finally:
            held.close()

    def _renumber(self, source, held, rows_to):
        """The held batches' counts on the fixed vocabulary: one CSR matrix, or row blocks in
        ``rows_to``, as ``transform_source`` gives them."""
        from .. import _tokens

        counter = _tokens.Count(self.vocabulary_, [])
        n_terms = len(self.vocabulary_)
        blocks = []
        # the terms' totals are the first pass's term frequencies of the terms kept
        writer = None if rows_to is None else RowBlockWriter(rows_to, n_terms, mass=self._vocabulary_mass)
        threads = max(1, getattr(self, "jobs_", 1))   # as many as read
        with _progress(self.progress, total=self.n_documents_, desc="vectorising",
                       unit="doc") as bar:
            for block in held.renumbered(counter, n_terms, threads, wide=writer is None):
                if writer is None:
                    blocks.append(block)
                    bar.update(block.shape[0])
                else:
                    writer.add_parts(*block)
                    bar.update(len(block[0]) - 1)
        X = _stack_blocks(blocks, n_terms) if writer is None else writer.close()
        if X.shape[0] != self.n_documents_:   # a fault of the reader, not of the input
            raise RuntimeError(f"{source.path}: {self.n_documents_} documents read, but "
                               f"{X.shape[0]} counted")
        return X


def _refuse_repeats(source, ids, hashes, places):
    """The first id met again, in input order, as the ReadError that says where it is and where
    it was first; nothing when every id is new. Ids of equal hashes are compared."""
    h = np.frombuffer(hashes, np.int64) if len(hashes) else np.zeros(0, np.int64)
    order = np.argsort(h, kind="stable")   # equal hashes in input order
    same = np.flatnonzero(h[order][1:] == h[order][:-1])
    if same.size == 0:
        return
    found = None   # (position of the repeat, position of its first)
    runs = np.split(same, np.flatnonzero(np.diff(same) > 1) + 1)
    for run in runs:
        members = order[run[0]:run[-1] + 2]   # a run of equal hashes, in input order
        first_of = {}
        for i in members.tolist():
            j = first_of.setdefault(ids[i], i)
            if j != i:
                if found is None or i < found[0]:
                    found = (i, j)
                break
    if found is not None:
        i, j = found
        raise ReadError(_again(source, ids[i], int(places[i]), int(places[j])))


def check_token_pattern(pattern) -> None:
    """A token pattern as CountVectorizer takes it: a regular expression with at most one
    group (the group is then the token)."""
    import re

    if not isinstance(pattern, str):
        raise ValueError(f"token_pattern must be a regular expression (str), got {pattern!r}")
    try:
        compiled = re.compile(pattern)
    except re.error as exc:
        raise ValueError(f"token_pattern {pattern!r} is not a regular expression: {exc}") from None
    if compiled.groups > 1:
        raise ValueError(f"token_pattern {pattern!r} has {compiled.groups} groups; at most one "
                         f"(the token) is allowed")


@contextlib.contextmanager
def _closing(results, items):
    """Closes a pass's results and its records however the pass ends: the worker processes, the
    threads that feed them and the thread that reads ahead end before an error goes on (a thread
    left reading would outlive the call, and could abort the interpreter at its exit)."""
    try:
        yield
    finally:
        try:
            results.close()
        finally:
            close = getattr(items, "close", None)
            if close is not None:
                close()
