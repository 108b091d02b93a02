"""The two passes of the text reader over batches of records, in this process or on worker
processes: a batch's ids and term statistics (first pass), a batch's counts with the fixed
vocabulary (second pass). The results do not depend on how the records were batched or on how
many workers ran them; the reader merges them in input order."""

from __future__ import annotations

import collections
import itertools
import pickle
import queue
import struct
import threading
import time
from collections import Counter

import numpy as np
import scipy.sparse as sp

from .._limits import limits
from .._matrix import checked_csr
from .base import ReadError, ReadIds

# Bytes of text from which worker processes pay for their start (about a second each).
PARALLEL_BYTES = 64 << 20
# At most this many reading processes by default.
MAX_JOBS = 16


class ScanPass:
    """The first pass over batches: each batch's ids and places (in order), while the term
    statistics add up here over every batch this scanner saw (sums do not depend on the order,
    so they are merged once at the end, not once a batch). ``make_analyzer()`` gives the
    function that turns a text into its tokens."""

    def __init__(self, make_analyzer):
        self.analyze = make_analyzer()
        self.doc_freq: Counter = Counter()
        self.term_freq: Counter = Counter()

    def parsed(self, source, items):
        """(ids, places, texts, marks, error) of a batch; a record that fails stops the batch,
        and its error comes after the records before it. ``marks`` are what the source tells of
        each record read (a text file's fingerprint), if anything."""
        ids, places, texts, marks = [], [], [], []
        error = None
        for item in source.records(items):
            try:
                parsed = source.parse(item)
            except ReadError as exc:
                error = exc
                break
            if parsed is None:
                continue
            doc_id, text, where, mark = parsed
            ids.append(doc_id)
            places.append(where)
            texts.append(text)
            if mark is not None:
                marks.append(mark)
        bad = unwritable_id(ids)
        if bad is not None:
            name, where = source.locate(places[bad])
            error = ReadError(f"{name}: {where}: the document id {ids[bad]!r} holds the lone "
                              f"surrogate {_lone_surrogate(ids[bad])!r} (half of a pair, with no "
                              "character of its own), which cannot be written out as text")
            del ids[bad:], places[bad:], texts[bad:], marks[bad:]
        return ids, places, texts, marks, error

    def __call__(self, source, items):
        ids, places, texts, marks, error = self.parsed(source, items)
        self.add(texts)
        return ids, places, marks, error

    def add(self, texts):
        doc_freq, term_freq, analyze = self.doc_freq, self.term_freq, self.analyze
        for text in texts:
            tokens = analyze(text)
            doc_freq.update(set(tokens))
            term_freq.update(tokens)

    def totals(self):
        """The term statistics of every batch seen, as the native scanner gives them: the
        terms' UTF-8 one after another in increasing order, where each ends, their document and
        term frequencies."""
        pairs = sorted((t.encode("utf-8", "surrogatepass"), t) for t in self.doc_freq)
        terms = [t for _, t in pairs]
        df = np.fromiter((self.doc_freq[t] for t in terms), np.int64, len(terms))
        tf = np.fromiter((self.term_freq[t] for t in terms), np.int64, len(terms))
        return encode_totals([e for e, _ in pairs], df, tf)


class NativeScanPass(ScanPass):
    """The first pass with the native tokeniser (the default token pattern only)."""

    def __init__(self, stop_words, lowercase):
        from .. import _tokens

        self.scan = _tokens.Scan(list(stop_words))
        self.lowercase = bool(lowercase)

    def add(self, texts):
        self.scan.add(texts, self.lowercase)

    def totals(self):
        return self.scan.totals()


class NativeScanCountPass(NativeScanPass):
    """The first pass that also counts: each batch's result gains its counts on this process's
    term ids (``_tokens.Scan.add_counts``), with the terms it met first in the batch, renumbered
    once the vocabulary is fixed (``held.HeldCounts``), so that the collection is read and
    tokenised once. At most ``most`` texts are counted at once (a batch may be a piece of many
    records): a batch gives a list of such counts. With ``spill_to`` (a folder) the counts are
    written to a file there, and its name given in their place."""

    def __init__(self, stop_words, lowercase, most=None, spill_to=None):
        import os

        super().__init__(stop_words, lowercase)
        self.most = most
        self.spill_to = spill_to
        self.key = os.urandom(8).hex()   # whose term ids a batch's counts are on

    def __call__(self, source, items):
        ids, places, texts, marks, error = self.parsed(source, items)
        most = self.most or len(texts) or 1
        return ids, places, marks, error, [self.count(texts[a:a + most]) for a in range(0, len(texts), most)]

    def count(self, texts):
        """A batch's counts; with ``spill_to`` written to a file there, and its name given."""
        first, terms, ends, *counts = self.scan.add_counts(texts, self.lowercase)
        if self.spill_to is not None:
            from .held import spill

            counts = spill(self.spill_to, counts)
        return self.key, first, terms, ends, counts


class KnownTermsPass:
    """One pass over batches with a vocabulary fixed beforehand (applying a model to new text):
    each batch's ids, places and counts, and the error of a record that fails (after the records
    before it). ``make_counter()`` gives the CountPass that counts."""

    def __init__(self, make_counter):
        self.counter = make_counter()

    def __call__(self, source, items):
        ids, places, texts, _, error = ScanPass.parsed(self, source, items)
        counts = checked_csr(self.counter.count_all(texts), str(source.path), error=ReadError)
        return ids, places, counts, error

    def totals(self):
        return None


class CountPass:
    """The second pass over batches: the counts of a batch's texts (CSR, one row per record)
    with the fixed vocabulary; ``make_vectorizer()`` gives the CountVectorizer that counts."""

    def __init__(self, make_vectorizer, most=None):
        self.vectorizer = make_vectorizer()
        self.most = most

    def __call__(self, source, items):
        texts = [source.parse_text(item) for item in source.records(items)]
        return checked_csr(self.count_all(texts), str(source.path), error=ReadError)

    def count_all(self, texts):
        """The counts of a batch's texts, at most ``most`` of them counted at once (a batch may
        be a piece of many records)."""
        most = self.most or len(texts) or 1
        if len(texts) <= most:
            return self.count(texts)
        return sp.vstack([self.count(texts[a:a + most]) for a in range(0, len(texts), most)], format="csr")

    def count(self, texts):
        return self.vectorizer.transform(texts)

    def totals(self):
        return None


class NativeCountPass(CountPass):
    """The second pass with the native tokeniser (the default token pattern only)."""

    def __init__(self, vocabulary, stop_words, lowercase, most=None):
        from .. import _tokens

        self.most = most
        self.n_terms = len(vocabulary)
        self.counter = _tokens.Count(vocabulary, list(stop_words))
        self.lowercase = bool(lowercase)

    def count(self, texts):
        indptr, indices, data = self.counter.count(texts, self.lowercase)
        return sp.csr_matrix((np.frombuffer(data, np.int64), np.frombuffer(indices, np.int32),
                              np.frombuffer(indptr, np.int64)), shape=(len(texts), self.n_terms))


def unwritable_id(ids) -> int | None:
    """The index of the first id that cannot be written out as text, or None. A file name is
    kept as the system gives it (undecodable bytes as surrogate escapes), and written back as
    the same bytes; any other lone surrogate (a JSON escape such as \\ud800) has no bytes to be
    written as. One encode of the batch's ids joined, and a search only when it fails."""
    try:
        "\0".join(ids).encode("utf-8", "surrogateescape")
        return None
    except UnicodeEncodeError:
        pass
    for i, doc_id in enumerate(ids):
        try:
            doc_id.encode("utf-8", "surrogateescape")
        except UnicodeEncodeError:
            return i
    return None


def _lone_surrogate(text: str) -> str:
    for ch in text:
        try:
            ch.encode("utf-8", "surrogateescape")
        except UnicodeEncodeError:
            return ch
    return ""


def encode_strings(strings):
    """Strings (str, or already encoded) as their UTF-8 one after another, and where each ends;
    ids read (``ReadIds``) are in that form already."""
    if isinstance(strings, ReadIds):
        return strings.encoded()
    encoded = [t if isinstance(t, bytes) else t.encode("utf-8", "surrogatepass") for t in strings]
    return b"".join(encoded), np.cumsum([len(e) for e in encoded], dtype=np.int64)


def encode_totals(terms, df, tf):
    """Term statistics in the form the scanners give them: the terms (in increasing order) as
    ``encode_strings`` gives them, their document and term frequencies."""
    blob, ends = encode_strings(terms)
    return blob, ends.tobytes(), np.asarray(df, np.int64).tobytes(), np.asarray(tf, np.int64).tobytes()


def merge_totals(totals):
    """The term statistics of every process added up: (terms in alphabetical order, document
    frequencies, term frequencies)."""
    from .. import _tokens

    terms, df, tf = _tokens.merge(list(totals))
    return terms, np.frombuffer(df, np.int64), np.frombuffer(tf, np.int64)


def batches(items, size):
    it = iter(items)
    while True:
        batch = list(itertools.islice(it, size))
        if not batch:
            return
        yield batch


def _send(stream, value) -> None:
    data = pickle.dumps(value, protocol=pickle.HIGHEST_PROTOCOL)
    stream.write(struct.pack("<Q", len(data)))
    stream.write(data)
    stream.flush()


def _receive(stream):
    head = stream.read(8)
    if len(head) < 8:
        return _EOF
    (size,) = struct.unpack("<Q", head)
    data = stream.read(size)
    if len(data) < size:
        return _EOF
    return pickle.loads(data)


_EOF = object()


def serve() -> None:
    """A worker process: one (source, factory) frame, then batches, each answered with
    ("ok", result) or ("error", exception) in the order received."""
    import sys
    import warnings

    warnings.simplefilter("ignore")
    inp, out = sys.stdin.buffer, sys.stdout.buffer
    sys.stdout = sys.stderr   # nothing but frames on the result pipe
    setup = _receive(inp)
    if setup is _EOF:
        return
    source, factory = setup
    run = factory()
    while True:
        batch = _receive(inp)
        if batch is _EOF:
            return
        try:
            answer = ("ok", run.totals() if batch is None else run(source, batch))
        except Exception as exc:  # noqa: BLE001 - handed to the reader, which raises it
            answer = ("error", exc)
        try:
            _send(out, answer)
        except BrokenPipeError:   # the reader is gone (killed): nothing to answer
            return


class _Worker:
    """One worker process and the thread that feeds it (so that a full pipe of batches never
    waits on a full pipe of results)."""

    def __init__(self, setup):
        import subprocess
        import sys

        # a session of its own: Ctrl-C and signals to the reader's process group reach the reader
        # only, which ends its workers itself (instead of each printing a traceback, some while
        # still starting)
        self.proc = subprocess.Popen([sys.executable, "-m", "tessaline.readers.worker"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     start_new_session=True)
        self.queue: queue.Queue = queue.Queue()
        self.thread = threading.Thread(target=self._feed, args=(setup,), name="tessaline-feed",
                                       daemon=True)
        self.thread.start()

    def _feed(self, setup):
        try:
            _send(self.proc.stdin, setup)
            while True:
                message = self.queue.get()
                if message is None:
                    break
                _send(self.proc.stdin, message[1])   # a batch, or None: "your totals"
        except (BrokenPipeError, OSError):
            pass
        finally:
            try:
                self.proc.stdin.close()
            except OSError:
                pass

    def submit(self, batch):
        self.queue.put(("batch", batch))

    def result(self, path):
        answer = _receive(self.proc.stdout)
        if answer is _EOF:
            code = self.proc.wait()
            if code < 0:
                raise RuntimeError(f"a process reading {path} was killed by signal {-code} (out "
                                   f"of memory?)")
            raise RuntimeError(f"a process reading {path} failed (exit status {code}; its error "
                               f"is above)")
        status, value = answer
        if status == "error":
            raise value
        return value

    def ask_totals(self):
        self.queue.put(("totals", None))

    def close(self, wait=5.0):
        """Ends the process and the thread that feeds it, whatever they were doing: batches not
        sent yet are dropped (after an error nobody wants their results)."""
        self.stop()
        self.finish(wait)

    def stop(self):
        """Drops the batches not sent yet and tells the feeding thread to end."""
        while True:
            try:
                self.queue.get_nowait()
            except queue.Empty:
                break
        self.queue.put(None)

    def finish(self, wait):
        """Waits up to ``wait`` seconds for the feeding thread (a process busy with a batch keeps
        it writing), then ends the process."""
        self.thread.join(timeout=wait)
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        # a feeder that was writing to the process has its pipe broken now, and ends
        self.thread.join()
        self.proc.stdout.close()


class Runner:
    """Maps a pass over batches in input order, on ``jobs`` worker processes (each a fresh
    ``python -m tessaline.readers.worker``, so the caller's own script is never run again) or, for
    one job, here."""

    def __init__(self, jobs: int):
        self.jobs = jobs

    def map(self, source, factory, items, size, totals=None):
        """The results of the batches in order, each from a pass that ``factory()`` makes (one
        per process); then, for the first pass, ``totals`` (a list) receives each process's
        term statistics."""
        if self.jobs <= 1:
            if getattr(source, "chunked", False):
                size = 1
            run = factory()
            for batch in batches(items, size):
                yield run(source, batch)
            if totals is not None:
                totals.append(run.totals())
            return
        # small batches keep every worker busy to the end; the result does not depend on them
        size = min(size, limits().parallel_batch)
        if getattr(source, "chunked", False):
            size = 1   # a piece of many records is a batch
        workers = []
        try:
            for _ in range(self.jobs):   # one by one: those started are ended if one fails
                workers.append(_Worker((source, factory)))
            # batch i goes to worker i % jobs, at most two ahead per worker, results in order
            ahead = 2 * self.jobs
            pending = collections.deque()
            for i, batch in enumerate(batches(items, size)):
                workers[i % self.jobs].submit(batch)
                pending.append(i % self.jobs)
                if len(pending) >= ahead:
                    yield workers[pending.popleft()].result(source.path)
            while pending:
                yield workers[pending.popleft()].result(source.path)
            if totals is not None:
                for w in workers:
                    w.ask_totals()
                for w in workers:
                    totals.append(w.result(source.path))
        finally:
            # every worker told at once, then one wait for all: workers still busy with a batch
            # (after an error, Ctrl-C or SIGTERM) are ended within seconds, not seconds each
            for w in workers:
                w.stop()
            deadline = time.monotonic() + 5
            for w in workers:
                w.finish(max(0.0, deadline - time.monotonic()))
