"""The ``shard`` command: the checked job read, sharded and written, stage by stage; how the
reading options map onto the readers, and what the model keeps of how the text was read."""

from __future__ import annotations

import contextlib
import time
import warnings
from pathlib import Path

import numpy as np

from .._assignment import write_assignment
from .._checkpoint import CheckpointDamaged
from .._limits import limits
from .._params import usable_cores
from ..readers import options as reading_options
from ..readers import read_collection
from ..readers.querylog import query_term_weights
from ..readers.remote import is_url
from .common import (
    PROG,
    DataError,
    UsageError,
    _peak_bytes,
    _progress_wanted,
    _say,
    _shard_table,
    _versions,
)
from .output import OUTPUTS, _OutputDir
from .shard_job import (
    _NEEDS_TERM_NAMES,
    _QUERY_OPTIONS,
    _READ_OPTIONS,
    _TEXT_FORMATS,
    DEFAULT_MAX_DF,
    DEFAULT_MIN_DF,
    _check_shard_args,
    checkpoint_fingerprint,
)


def _rows_folder(job, out):
    """Where the counts of a text input go as row blocks on disk, or None to hold them in
    memory: with --tmp-dir, or for text of more than ``Limits.rows_on_disk_bytes`` (not with Dask, whose
    workers are sent row ranges of one matrix)."""
    args = job.args
    if job.format not in _TEXT_FORMATS or args.scheduler is not None or args.workers is not None:
        return None
    if args.tmp_dir is None:
        from ..readers import text_size_bytes

        size = text_size_bytes(args.input, job.format, args.storage_options)
        if size is None or size <= limits().rows_on_disk_bytes:
            return None
    return out.scratch_folder(args.tmp_dir)


def _read_options(job) -> dict:
    """The options read_collection gets: those given, and the command line's own defaults for
    text (min_df 2, max_df 0.5)."""
    args = job.args
    opt = {name: getattr(args, "vocabulary" if name == "vocabulary_file" else name)
           for name in _READ_OPTIONS if name != "tmp_dir"}
    opt["stop_words"] = job.stop_words
    if job.format in _TEXT_FORMATS:
        opt["max_jobs"] = None if args.threads is None else min(args.threads, usable_cores())
        opt["min_df"] = DEFAULT_MIN_DF if args.min_df is None else args.min_df
        opt["max_df"] = DEFAULT_MAX_DF if args.max_df is None else args.max_df
    else:
        for name in _QUERY_OPTIONS:
            opt.pop(name)
    return {name: value for name, value in opt.items() if value is not None or name == "stop_words"}


class _Stages:
    """The seconds and the peak memory of each stage of a run, and the stage running (which an
    out-of-memory error names)."""

    def __init__(self):
        self.seconds, self.peaks, self.current = {}, {}, "reading the input"

    @contextlib.contextmanager
    def __call__(self, key, name):
        self.current = name
        t = time.perf_counter()
        yield
        self.seconds[key] = time.perf_counter() - t
        self.peaks[key] = _peak_bytes()


def run_shard(args) -> int:
    t_start = time.perf_counter()
    job = _check_shard_args(args)
    out = _OutputDir(args.out, args.force)
    progress = _progress_wanted(args)
    stages = _Stages()
    checkpoint = _checkpoint(job)
    session = None
    if job.dask:
        from ..distributed.session import DaskSession

        session = DaskSession(scheduler=args.scheduler, workers=args.workers, threads=args.threads, progress=progress,
                              debug=bool(getattr(args, "debug", False)))
    try:
        out.create()
        if checkpoint is not None:
            _open_checkpoint(checkpoint)
        resumed_from = None if checkpoint is None else checkpoint.last
        if resumed_from is not None and progress:
            _say(f"resuming after {resumed_from} from the checkpoint in {args.checkpoint}")
        with stages("read", "reading the input"):
            if session is not None:
                session.start()
            collection = _read(job, out, session, progress, checkpoint)
        if progress:
            d = collection.describe()
            _say(f"read {d['n_documents']} documents x {d['n_terms']} terms "
                 f"({d['nnz']} entries, {job.format}) in {stages.seconds['read']:.1f} s")
        weights, query_info = _query_weights(job, collection)
        with stages("shard", "clustering"):
            result, cluster_info, notes = _shard(job, collection, weights, session, progress, checkpoint)
        # on a cluster that read the text, the labels stay on the workers, which write them
        labels = result.partition_labels if result.labels is None else np.asarray(result.labels)
        if labels.size != collection.n_documents:
            raise DataError(f"internal: {labels.size} labels for "
                            f"{collection.n_documents} documents")
        with stages("write", "writing the outputs"):
            _write(job, out, collection, result, labels, progress)
        stages.seconds["total"] = time.perf_counter() - t_start
        lost = [] if session is None else session.lost_workers()
        if lost:
            notes.append(f"{len(lost)} Dask worker{'s' if len(lost) > 1 else ''} left unexpectedly during the run "
                         f"({', '.join(lost)}); their work was redone, and the result is the one without the loss")
        if checkpoint is not None and session is not None and job.partition_paths is not None \
                and not session.read_kept:
            notes.append(f"the workers do not see --checkpoint {args.checkpoint}: the read pass was not kept (a "
                         f"resume reads the text again); give a folder on a file system they share with this machine")
        summary = _summary(job, collection, result, notes, query_info, cluster_info, stages)
        summary["resumed"] = None if checkpoint is None or resumed_from is None else {
            "checkpoint": str(args.checkpoint), "after": resumed_from}
        out.write_json("summary.json", summary)
        out.commit()
        if checkpoint is not None:
            checkpoint.finish()
    except MemoryError as exc:
        out.abort()
        raise _OutOfMemory(stages.current) from exc
    except BaseException as exc:
        out.abort()
        if session is not None and session.lost_scheduler(exc):
            from ..distributed.session import SchedulerLost

            raise SchedulerLost(args.scheduler, stages.current, args.checkpoint,
                                None if checkpoint is None or checkpoint.meta is None else checkpoint.last) from exc
        if isinstance(exc, CheckpointDamaged):
            raise DataError(str(exc)) from None
        raise
    finally:
        if checkpoint is not None:
            checkpoint.close()
        if session is not None:
            session.close()

    print(_shard_table(result, collection.n_documents))
    if not args.quiet:
        for note in notes + ([summary["shortfall"]] if summary["shortfall"] else []):
            _say(f"{PROG}: note: {note}")
        written = ", ".join(n for n in OUTPUTS if (out.path / n).exists())
        _say(f"{PROG}: wrote {written} to {out.path} in {stages.seconds['total']:.1f} s")
    return 0


def _checkpoint(job):
    """The checkpoint of --checkpoint (not yet claimed), or None."""
    if job.args.checkpoint is None:
        return None
    from .._checkpoint import Checkpoint

    return Checkpoint(job.args.checkpoint, fingerprint=checkpoint_fingerprint(job), resume=job.args.resume)


def _open_checkpoint(checkpoint):
    from .._checkpoint import CheckpointRefused

    try:
        checkpoint.open()
    except CheckpointRefused as exc:
        raise UsageError(str(exc)) from None


def _read(job, out, session, progress, checkpoint=None):
    """The collection: read here (in memory, or as row blocks on disk), or by the workers of a
    Dask cluster (the read pass kept in, or taken from, the checkpoint)."""
    args = job.args
    if job.partition_paths is not None:
        collection = session.read_text(job.partition_paths, job.format, _read_options(job),
                                       keep_sources=job.write_shards is not None, checkpoint=checkpoint)
    else:
        collection = read_collection(args.input, format=job.format, progress=progress, avoid=[out.path],
                                     rows_to=_rows_folder(job, out), **_read_options(job))
    skipped = collection.details.get("skipped_files")
    if skipped and not args.quiet:
        _say(f"{PROG}: note: skipped " + ", ".join(
            f"{n} {_SKIPPED[kind]}" for kind, n in skipped.items()) + f" in {args.input}")
    return collection


def _query_weights(job, collection):
    """--metric qkld: the terms' weights from --query-log, and what the summary says of them;
    (None, None) otherwise."""
    args = job.args
    if args.metric != "qkld":
        return None, None
    if collection.vocabulary is None:
        raise UsageError(_NEEDS_TERM_NAMES)
    weights, n_queries, n_used = query_term_weights(
        args.query_log, collection.vocabulary, stop_words=job.stop_words,
        lowercase=args.lowercase is not False, token_pattern=args.token_pattern)
    return weights, {"path": str(args.query_log), "n_queries": n_queries, "n_terms_used": n_used,
                     "scaling": "occurrences in the log / those of the most used term"}


def _shard(job, collection, weights, session, progress, checkpoint=None):
    """The sharding here or on the cluster: (the result, what the summary says of the cluster,
    the notes of clusterings that did not converge)."""
    from sklearn.exceptions import ConvergenceWarning

    from .. import make_shards

    args = job.args
    options = dict(
        n_shards=args.shards, target_size=args.target_size,
        max_size_ratio=args.max_size_ratio, sample_size=args.sample_size,
        metric=args.metric, query_term_weights=weights, b_smoothing=args.b_smoothing,
        init=args.init, max_iter=args.max_iter, random_state=args.seed, n_threads=args.threads,
        feature_names=collection.vocabulary, n_top_terms=args.top_terms, progress=progress,
        checkpoint=checkpoint)
    cluster_info = None
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ConvergenceWarning)
        if session is None:
            result = make_shards(collection.X, **options)
        else:
            options.pop("checkpoint")
            result, cluster_info = session.shard(collection, options, text=job.partition_paths is not None,
                                                 n_partitions=args.partitions, checkpoint=checkpoint)
    notes = [str(w.message) for w in caught if issubclass(w.category, ConvergenceWarning)]
    return result, cluster_info, notes


def _write(job, out, collection, result, labels, progress):
    """The outputs but the summary, into the staging folder: the assignment, the plot, the shard
    files and the model."""
    with out.open("assignment.tsv", errors="surrogateescape") as f:
        if job.partition_paths is not None:
            collection.write_assignment(f, labels)  # the ids are on the workers
        else:
            write_assignment(f, collection.ids, labels)
    if job.args.plot:
        from .._plot import plot_shards

        with out.open("shards.png", "wb") as f:
            plot_shards(result, f, title=f"{Path(job.args.input).name}: {result.n_shards} shards")
    if job.write_shards is not None:
        _write_shards(job, out, collection, labels, int(result.n_shards), progress)
    from ..model import from_result

    # the result's term sums are used for nothing else now: they become the centroids
    model = from_result(result, vocabulary=collection.vocabulary, vectorizer=_model_vectorizer(job),
                        reader=_model_reader(job), consume=True)
    for name, write in model.files().items():
        with out.open(name, "wb") as f:
            write(f)


def _summary(job, collection, result, notes, query_info, cluster_info, stages):
    """summary.json's content."""
    args = job.args
    return {
        "n_shards": int(result.n_shards),
        **result.to_dict(),
        "shortfall": result.shortfall(),
        "notes": notes,
        "input": {**collection.describe(), "vectoriser": _vectoriser_description(job)
                  if job.format in _TEXT_FORMATS else None,
                  "vocabulary_file": args.vocabulary},
        "query_log": query_info,
        "dask": cluster_info,
        "command": ["tessaline", *_without_option_values(args.argv)],
        "versions": _versions(),
        "stage_seconds": stages.seconds,
        # the largest resident memory of this process up to the end of each stage, and of
        # any one of the reading processes
        "stage_peak_bytes": stages.peaks,
        "reading_process_peak_bytes": _peak_bytes(children=True),
    }


def _without_option_values(argv):
    """The command line as the summary keeps it: the values of --storage-option (credentials,
    maybe) left out, their keys kept."""
    kept, hide = [], False
    for a in map(str, argv):
        flag, eq, value = a.partition("=")
        # argparse also takes a prefix of the option's name (--stor is the shortest no other shares)
        ours = a.startswith("--stor") and "--storage-option".startswith(flag)
        if hide:
            kept.append(a.partition("=")[0] + "=...")
            hide = False
        elif ours and not eq:
            kept.append(a)
            hide = True
        elif ours:
            kept.append(f"{flag}={value.partition('=')[0]}=...")
        else:
            kept.append(a)
    return kept


_SKIPPED = {"excluded": "files by --include/--exclude or inside --out",
            "broken_links": "links to missing files", "not_regular": "entries that are not "
            "regular files", "binary": "files that look binary (see --keep-binary)"}


class _OutOfMemory(Exception):
    """Memory ran out in a stage of the run; the message says which and what to change."""

    HINTS = {
        "reading the input": "the collection's matrix does not fit: fewer terms with "
                             "--min-df/--max-df/--max-features, or a smaller input",
        "clustering": "the dense centroids are shards x terms doubles: fewer terms "
                      "(--min-df, --max-features), fewer shards, or --sample-size",
        "writing the outputs": "",
    }

    def __init__(self, stage):
        hint = self.HINTS.get(stage, "")
        super().__init__(f"out of memory while {stage}" + (f"; {hint}" if hint else ""))


def _vectoriser_description(job) -> dict:
    args = job.args
    from ..readers.text import DEFAULT_BLOCK_SIZE, TOKEN_PATTERN

    return {"stop_words": args.stop_words or "english",
            "only_these_stop_words": bool(args.only_these_stop_words),
            "min_df": DEFAULT_MIN_DF if args.min_df is None else args.min_df,
            "max_df": DEFAULT_MAX_DF if args.max_df is None else args.max_df,
            "max_features": args.max_features, "lowercase": args.lowercase is not False,
            "token_pattern": args.token_pattern or TOKEN_PATTERN,
            "block_size": args.block_size or DEFAULT_BLOCK_SIZE,
            "id_field": args.id_field or "id" if job.format == "jsonl" else None,
            "text_field": args.text_field or "contents" if job.format == "jsonl" else None}


def _model_vectorizer(job):
    """How the model counts new text: the settings of this run, with the stop words as the
    list used (so that a later scikit-learn with another English list counts alike)."""
    args = job.args
    if job.format not in _TEXT_FORMATS:
        return None
    from ..readers.text import TOKEN_PATTERN

    stop_words = job.stop_words
    if stop_words == "english":
        from sklearn.feature_extraction.text import ENGLISH_STOP_WORDS

        stop_words = sorted(ENGLISH_STOP_WORDS)
    described = _vectoriser_description(job)
    return {"stop_words": None if stop_words is None else list(stop_words), "lowercase": args.lowercase is not False,
            "token_pattern": args.token_pattern or TOKEN_PATTERN,
            "min_df": described["min_df"], "max_df": described["max_df"],
            "max_features": described["max_features"]}


def _model_reader(job):
    """The input's format and the reading options given (assign reads new input alike)."""
    args = job.args
    reader = {"format": job.format}
    for name in reading_options.named(when_applied=True):
        if name == "block_size":   # how many documents a block holds, not how they are read
            continue
        value = getattr(args, name, None)
        if value is not None:
            reader[name] = value
    return reader


def _write_shards(job, out, collection, labels, n_shards, progress):
    """--write-shards: the second pass over the input into DIR/shards/."""
    from ..sharding import files as shard_files

    folder = out.folder("shards")
    if job.partition_paths is not None:   # the workers read their partitions again and write
        collection.write_shards(folder, out.scratch_folder(), job.write_shards, labels, n_shards, progress)
        return
    if job.write_shards == "npz":
        shard_files.write_matrix_shards(folder, collection.X, labels, n_shards, progress)
        return
    from ..readers import _text_source

    options = {name: getattr(job.args, name) for name in reading_options.named("source")}
    given = str(job.args.input)
    source = _text_source(given if is_url(given) else Path(given), job.format,
                          {k: v for k, v in options.items() if v is not None}, [out.path])
    shard_files.write_text_shards(folder, job.write_shards, source, collection.ids, labels, n_shards,
                                  progress)
