"""The ``shard`` command: everything checked before reading, then read, shard, write; the
options that concern reading, and how they map onto the readers."""

from __future__ import annotations

import json
import os
import time
import warnings
from pathlib import Path

import numpy as np

from .._assignment import write_assignment
from .._params import usable_cores
from ..readers import FORMAT_OPTIONS, ReadError, check_encoding, detect_format, read_collection
from ..readers import options as reading_options
from ..readers.querylog import query_term_weights
from .common import (
    PROG,
    DataError,
    UsageError,
    _json_default,
    _peak_bytes,
    _progress_wanted,
    _say,
    _shard_table,
    _versions,
)
from .output import OUTPUTS, _OutputDir

DEFAULT_MIN_DF = 2
DEFAULT_MAX_DF = 0.5


def _stop_words(value, only_these):
    """The stop words of --stop-words: "english", None, or the English list with a file's
    words (the file's words alone with --only-these-stop-words)."""
    if value is None or value == "english":
        return "english"
    if value.lower() == "none":
        return None
    path = Path(value)
    if not path.is_file():
        raise UsageError(f"--stop-words: {value!r} is neither 'english', 'none' nor a file")
    try:
        words = [w.strip() for w in path.read_text(encoding="utf-8").splitlines() if w.strip()]
    except (OSError, UnicodeDecodeError) as exc:
        raise UsageError(f"--stop-words {path}: cannot read the stop words: {exc}") from None
    if only_these:
        return words
    from sklearn.feature_extraction.text import ENGLISH_STOP_WORDS

    return sorted(ENGLISH_STOP_WORDS.union(words))


_NEEDS_TERM_NAMES = ("--query-log needs term names: a text input (jsonl, text-dir) or "
                     "--vocabulary FILE for a matrix")
# The command line's reading options, by the name read_collection gives them.
_READ_OPTIONS = {**reading_options.named(flagged=True), "tmp_dir": "--tmp-dir"}
# Options that also shape how --query-log is tokenised, and so apply to a matrix with qkld.
_QUERY_OPTIONS = ("stop_words", "lowercase", "token_pattern")
_TEXT_FORMATS = reading_options.TEXT_FORMATS


def _given(args, name):
    value = getattr(args, "vocabulary" if name == "vocabulary_file" else name)
    return value is not None


def _check_shard_args(args) -> None:
    """Everything that can be checked before reading: combinations of options, files named by
    options, the input, the output folder's place. Raises UsageError (exit status 2)."""
    if args.metric == "qkld" and args.query_log is None:
        raise UsageError("--metric qkld needs --query-log FILE")
    if args.query_log is not None and args.metric != "qkld":
        raise UsageError("--query-log is used by --metric qkld only")
    if args.b_smoothing and args.metric != "qkld":
        raise UsageError("--b-smoothing is used by --metric qkld only")
    if args.shards is not None and args.sample_size is not None and args.sample_size < args.shards:
        raise UsageError(f"--sample-size {args.sample_size} is less than --shards {args.shards}: "
                         f"the sample must hold at least one document per shard")
    if args.only_these_stop_words and (args.stop_words is None
                                       or args.stop_words.lower() in ("english", "none")):
        raise UsageError("--only-these-stop-words goes with --stop-words FILE")
    for option in ("query_log", "vocabulary"):
        value = getattr(args, option)
        if value is not None and not Path(value).is_file():
            raise UsageError(f"--{option.replace('_', '-')} {value}: no such file")
    if args.workers is not None and args.workers > usable_cores():
        raise UsageError(f"--workers {args.workers}: more than the {usable_cores()} cores this run may use; "
                         f"each worker of the local cluster is a process of its own (for more workers, "
                         f"start a cluster and give --scheduler)")
    dask = args.scheduler is not None or args.workers is not None
    args.partition_paths = None
    if dask:
        args.partition_paths = _text_partitions(args)
    from .._files import is_stream

    if is_stream(args.input):
        raise UsageError(f"{args.input}: standard input or a pipe; tessaline shard reads its input more than "
                         f"once: save it to a file first")
    if not Path(args.input).exists() and args.partition_paths is None:
        import glob

        hint = " (a pattern of partitions is read with --scheduler or --workers)" \
            if glob.has_magic(str(args.input)) else ""
        raise UsageError(f"{args.input}: no such file or folder{hint}")
    _check_not_inside_output(args)
    if args.format is None:
        try:
            args.format = detect_format(args.input, avoid=[os.path.realpath(args.out)])
        except ReadError as exc:
            raise UsageError(str(exc)) from None
    if args.partition_paths is not None:
        if args.partitions is not None:
            raise UsageError("--partitions cuts one input into row ranges; the files of a pattern or "
                             "a folder of JSON lines are the partitions (one each)")
    for name, option in _READ_OPTIONS.items():
        formats = FORMAT_OPTIONS.get(name, _TEXT_FORMATS)
        if not _given(args, name) or args.format in formats:
            continue
        if name in _QUERY_OPTIONS and args.metric == "qkld":
            continue
        applies = ", ".join(formats)
        raise UsageError(f"{option} applies to {applies} input, not {args.format} "
                         f"({args.input})")
    if args.metric == "qkld" and args.format not in _TEXT_FORMATS and args.vocabulary is None:
        raise UsageError(_NEEDS_TERM_NAMES)
    if args.encoding is not None:
        try:
            check_encoding(args.encoding)
        except ValueError as exc:
            raise UsageError(f"--encoding: {exc}") from None
    if args.token_pattern is not None:
        from ..readers.text import check_token_pattern

        try:
            check_token_pattern(args.token_pattern)
        except ValueError as exc:
            raise UsageError(f"--token-pattern: {exc}") from None
    if args.tmp_dir is not None:
        if args.scheduler is not None or args.workers is not None:
            raise UsageError("--tmp-dir is not used with --scheduler or --workers")
        if not Path(args.tmp_dir).is_dir():
            raise UsageError(f"--tmp-dir {args.tmp_dir}: no such folder")
    if args.partitions is not None and args.scheduler is None and args.workers is None:
        raise UsageError("--partitions is used with --scheduler or --workers only")
    if args.scheduler is not None or args.workers is not None:
        try:
            from .. import distributed  # noqa: F401
        except ImportError:
            raise UsageError("--scheduler and --workers need Dask: pip install 'tessaline[dask]'") from None
    if args.write_shards is not None:
        from ..sharding.files import check_kind, default_kind, ours

        if args.write_shards == "auto":
            args.write_shards = default_kind(args.format)
        try:
            check_kind(args.write_shards, args.format)
        except ValueError as exc:
            raise UsageError(str(exc)) from None
        existing = Path(args.out) / "shards"
        if existing.exists() and not (existing.is_dir() and not existing.is_symlink() and ours(existing)):
            raise UsageError(f"--out {args.out}: 'shards' exists and holds files that are not shard "
                             f"files of an earlier run; move it away first")
    if args.plot:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            raise UsageError("--plot needs matplotlib: pip install 'tessaline[plot]'") from None


def _check_not_inside_output(args) -> None:
    """The output folder is never input: an INPUT in (or equal to) --out is refused; a text
    folder holding --out is read without it."""
    out = Path(os.path.realpath(args.out))
    for path in args.partition_paths or [args.input]:
        given = Path(os.path.realpath(path))
        if given == out or out in given.parents:
            raise UsageError(f"{path} is inside the output folder --out {args.out}: a run "
                             f"never reads its own outputs")


_JSONL_SUFFIXES = (".jsonl", ".ndjson", ".json")


def _jsonl_files_of_folder(args):
    """The files of the input folder in name order when all of them are JSON lines files (by
    their names, maybe compressed); None otherwise. No file is opened."""
    from ..readers.base import _strip_compression, _visible_files

    folder = Path(args.input)
    if not folder.is_dir():
        return None
    files, _ = _visible_files(folder, avoid=[os.path.realpath(args.out)])
    files = [Path(f) for f in files]
    if files and all(_strip_compression(f)[0] in _JSONL_SUFFIXES for f in files):
        return sorted(str(f) for f in files)
    return None


def _text_partitions(args):
    """The partitions of text that the Dask workers read and count themselves: the files of a
    glob pattern (quoted, expanded here into sorted paths), or of a folder whose files are all
    JSON lines (in name order), one partition each. None for one file or a folder of text
    files, which is read here and cut into row ranges (--partitions). Only names are listed
    here: no file is opened."""
    import glob

    given = str(args.input)
    if not Path(given).exists() and glob.has_magic(given):
        paths = sorted(glob.glob(given))
        if not paths:
            raise UsageError(f"{given}: the pattern matches no file")
        formats = set()
        for p in paths:
            try:
                formats.add(args.format or detect_format(p))
            except ReadError as exc:
                raise UsageError(str(exc)) from None
        if len(formats) > 1 or not formats <= set(_TEXT_FORMATS):
            raise UsageError(f"{given}: the files a pattern names are partitions of text, all JSON lines "
                             f"or all folders of text files; these are {', '.join(sorted(formats))}")
        args.format = formats.pop()
        return paths
    folder = Path(given)
    if folder.is_dir() and args.format in (None, "jsonl"):
        files = _jsonl_files_of_folder(args)
        if files:
            args.format = "jsonl"
            return files
        if args.format == "jsonl":
            raise UsageError(f"{given}: --format jsonl with a folder needs a folder of JSON lines files "
                             f"(.jsonl, .ndjson or .json, maybe compressed)")
    return None


# Text of more than this many bytes is counted into row blocks on disk (see --tmp-dir).
ROWS_ON_DISK_BYTES = 1 << 30


def _rows_folder(args, out):
    """Where the counts of a text input go as row blocks on disk, or None to hold them in
    memory: with --tmp-dir, or for text of more than ROWS_ON_DISK_BYTES (not with Dask, whose
    workers are sent row ranges of one matrix)."""
    if args.format not in _TEXT_FORMATS or args.scheduler is not None or args.workers is not None:
        return None
    if args.tmp_dir is None:
        from ..readers import text_size_bytes

        size = text_size_bytes(args.input, args.format)
        if size is None or size <= ROWS_ON_DISK_BYTES:
            return None
    return out.scratch_folder(args.tmp_dir)


def _read_options(args, stop_words) -> dict:
    """The options read_collection gets: those given, and the command line's own defaults for
    text (min_df 2, max_df 0.5)."""
    opt = {name: getattr(args, "vocabulary" if name == "vocabulary_file" else name)
           for name in _READ_OPTIONS if name != "tmp_dir"}
    opt["stop_words"] = stop_words
    if args.format in _TEXT_FORMATS:
        opt["max_jobs"] = None if args.threads is None else min(args.threads, usable_cores())
        opt["min_df"] = DEFAULT_MIN_DF if args.min_df is None else args.min_df
        opt["max_df"] = DEFAULT_MAX_DF if args.max_df is None else args.max_df
    else:
        for name in _QUERY_OPTIONS:
            opt.pop(name)
    return {name: value for name, value in opt.items() if value is not None or name == "stop_words"}


def run_shard(args) -> int:
    t_start = time.perf_counter()
    _check_shard_args(args)
    out = _OutputDir(args.out, args.force)
    progress = _progress_wanted(args)
    stop_words = _stop_words(args.stop_words, args.only_these_stop_words)
    lowercase = args.lowercase is not False

    from sklearn.exceptions import ConvergenceWarning

    from .. import make_shards

    stage = "reading the input"
    session = None
    if args.scheduler is not None or args.workers is not None:
        from ..distributed.session import DaskSession

        session = DaskSession(scheduler=args.scheduler, workers=args.workers, threads=args.threads, progress=progress)
    try:
        out.create()
        timings, peaks = {}, {}
        t = time.perf_counter()
        if session is not None:
            session.start()
        if args.partition_paths is not None:
            collection = session.read_text(args.partition_paths, args.format, _read_options(args, stop_words),
                                           keep_sources=args.write_shards is not None)
        else:
            collection = read_collection(args.input, format=args.format, progress=progress,
                                         avoid=[out.path], rows_to=_rows_folder(args, out),
                                         **_read_options(args, stop_words))
        timings["read"] = time.perf_counter() - t
        peaks["read"] = _peak_bytes()
        skipped = collection.details.get("skipped_files")
        if skipped and not args.quiet:
            _say(f"{PROG}: note: skipped " + ", ".join(
                f"{n} {_SKIPPED[kind]}" for kind, n in skipped.items()) + f" in {args.input}")
        if progress:
            d = collection.describe()
            _say(f"read {d['n_documents']} documents x {d['n_terms']} terms "
                 f"({d['nnz']} entries, {args.format}) in {timings['read']:.1f} s")

        weights, query_info = None, None
        if args.metric == "qkld":
            if collection.vocabulary is None:
                raise UsageError(_NEEDS_TERM_NAMES)
            weights, n_queries, n_used = query_term_weights(
                args.query_log, collection.vocabulary, stop_words=stop_words,
                lowercase=lowercase, token_pattern=args.token_pattern)
            query_info = {"path": str(args.query_log), "n_queries": n_queries,
                          "n_terms_used": n_used,
                          "scaling": "occurrences in the log / those of the most used term"}

        stage = "clustering"
        t = time.perf_counter()
        options = dict(
            n_shards=args.shards, target_size=args.target_size,
            max_size_ratio=args.max_size_ratio, sample_size=args.sample_size,
            metric=args.metric, query_term_weights=weights, b_smoothing=args.b_smoothing,
            init=args.init, max_iter=args.max_iter, random_state=args.seed, n_threads=args.threads,
            feature_names=collection.vocabulary, n_top_terms=args.top_terms, progress=progress)
        cluster_info = None
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", ConvergenceWarning)
            if session is None:
                result = make_shards(collection.X, **options)
            else:
                result, cluster_info = session.shard(collection, options, text=args.partition_paths is not None,
                                                     n_partitions=args.partitions)
        notes = [str(w.message) for w in caught if issubclass(w.category, ConvergenceWarning)]
        timings["shard"] = time.perf_counter() - t
        peaks["shard"] = _peak_bytes()
        # on a cluster that read the text, the labels stay on the workers, which write them
        labels = result.partition_labels if result.labels is None else np.asarray(result.labels)
        if labels.size != collection.n_documents:
            raise DataError(f"internal: {labels.size} labels for "
                            f"{collection.n_documents} documents")

        stage = "writing the outputs"
        t = time.perf_counter()
        with out.open("assignment.tsv", errors="surrogateescape") as f:
            if args.partition_paths is not None:
                collection.write_assignment(f, labels)  # the ids are on the workers
            else:
                write_assignment(f, collection.ids, labels)
        if args.plot:
            from .._plot import plot_shards

            with out.open("shards.png", "wb") as f:
                plot_shards(result, f, title=f"{Path(args.input).name}: "
                                             f"{result.n_shards} shards")
        if args.write_shards is not None:
            _write_shards(args, out, collection, labels, int(result.n_shards), stop_words, progress)
        from ..model import from_result

        # the result's term sums are used for nothing else now: they become the centroids
        model = from_result(result, vocabulary=collection.vocabulary,
                            vectorizer=_model_vectorizer(args, stop_words, lowercase),
                            reader=_model_reader(args), consume=True)
        for name, write in model.files().items():
            with out.open(name, "wb") as f:
                write(f)
        timings["write"] = time.perf_counter() - t
        timings["total"] = time.perf_counter() - t_start
        peaks["write"] = _peak_bytes()
        shortfall = result.shortfall()
        lost = [] if session is None else session.lost_workers()
        if lost:
            notes.append(f"{len(lost)} Dask worker{'s' if len(lost) > 1 else ''} left unexpectedly during the run "
                         f"({', '.join(lost)}); their work was redone, and the result is the one without the loss")

        summary = {
            "n_shards": int(result.n_shards),
            **result.to_dict(),
            "shortfall": shortfall,
            "notes": notes,
            "input": {**collection.describe(), "vectoriser": _vectoriser_description(args)
                      if args.format in _TEXT_FORMATS else None,
                      "vocabulary_file": args.vocabulary},
            "query_log": query_info,
            "dask": cluster_info,
            "command": ["tessaline", *args.argv],
            "versions": _versions(),
            "stage_seconds": timings,
            # the largest resident memory of this process up to the end of each stage, and of
            # any one of the reading processes
            "stage_peak_bytes": peaks,
            "reading_process_peak_bytes": _peak_bytes(children=True),
        }
        with out.open("summary.json") as f:
            json.dump(summary, f, indent=2, default=_json_default)
            f.write("\n")
        out.commit()
    except MemoryError as exc:
        out.abort()
        raise _OutOfMemory(stage) from exc
    except BaseException:
        out.abort()
        raise
    finally:
        if session is not None:
            session.close()

    print(_shard_table(result, collection.n_documents))
    if not args.quiet:
        for note in notes:
            _say(f"{PROG}: note: {note}")
        if shortfall:
            _say(f"{PROG}: note: {shortfall}")
        written = ", ".join(n for n in OUTPUTS if (out.path / n).exists())
        _say(f"{PROG}: wrote {written} to {out.path} in {timings['total']:.1f} s")
    return 0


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


def _vectoriser_description(args) -> dict:
    from ..readers.text import DEFAULT_BLOCK_SIZE, TOKEN_PATTERN

    return {"stop_words": args.stop_words or "english",
            "only_these_stop_words": bool(args.only_these_stop_words),
            "min_df": DEFAULT_MIN_DF if args.min_df is None else args.min_df,
            "max_df": DEFAULT_MAX_DF if args.max_df is None else args.max_df,
            "max_features": args.max_features, "lowercase": args.lowercase is not False,
            "token_pattern": args.token_pattern or TOKEN_PATTERN,
            "block_size": args.block_size or DEFAULT_BLOCK_SIZE,
            "id_field": args.id_field or "id" if args.format == "jsonl" else None,
            "text_field": args.text_field or "contents" if args.format == "jsonl" else None}


def _model_vectorizer(args, stop_words, lowercase):
    """How the model counts new text: the settings of this run, with the stop words as the
    list used (so that a later scikit-learn with another English list counts alike)."""
    if args.format not in _TEXT_FORMATS:
        return None
    from ..readers.text import TOKEN_PATTERN

    if stop_words == "english":
        from sklearn.feature_extraction.text import ENGLISH_STOP_WORDS

        stop_words = sorted(ENGLISH_STOP_WORDS)
    described = _vectoriser_description(args)
    return {"stop_words": None if stop_words is None else list(stop_words), "lowercase": lowercase,
            "token_pattern": args.token_pattern or TOKEN_PATTERN,
            "min_df": described["min_df"], "max_df": described["max_df"],
            "max_features": described["max_features"]}


def _model_reader(args):
    """The input's format and the reading options given (assign reads new input alike)."""
    reader = {"format": args.format}
    for name in reading_options.named(when_applied=True):
        if name == "block_size":   # how many documents a block holds, not how they are read
            continue
        value = getattr(args, name, None)
        if value is not None:
            reader[name] = value
    return reader


def _write_shards(args, out, collection, labels, n_shards, stop_words, progress):
    """--write-shards: the second pass over the input into DIR/shards/."""
    from ..sharding import files as shard_files

    folder = out.folder("shards")
    if args.partition_paths is not None:   # the workers read their partitions again and write
        collection.write_shards(folder, out.scratch_folder(), args.write_shards, labels, n_shards, progress)
        return
    if args.write_shards == "npz":
        shard_files.write_matrix_shards(folder, collection.X, labels, n_shards, progress)
        return
    from ..readers import _text_source

    options = {name: getattr(args, name) for name in reading_options.named("source")}
    source = _text_source(Path(args.input), args.format, {k: v for k, v in options.items() if v is not None},
                          [out.path])
    shard_files.write_text_shards(folder, args.write_shards, source, collection.ids, labels, n_shards,
                                  progress)
