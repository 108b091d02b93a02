"""The ``shard`` command checked before reading: every check of its options, its input and its
output folder, and the job they resolve to (format, partitions of text, kind of shard files)."""

from __future__ import annotations

import argparse
import dataclasses
import os
from pathlib import Path

from .._params import usable_cores
from ..readers import FORMAT_OPTIONS, ReadError, check_encoding, detect_format
from ..readers import options as reading_options
from ..readers.remote import is_url
from .common import UsageError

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


@dataclasses.dataclass
class ShardJob:
    """A ``shard`` run as checked before reading: the command line's ``args`` (never changed),
    and what was resolved from them: the input's ``format``, the files of text that Dask
    workers read as partitions (``partition_paths``, or None), the kind of shard files to write
    (``write_shards``, or None) and the stop words."""

    args: argparse.Namespace
    format: str
    partition_paths: object = None
    write_shards: object = None
    stop_words: object = "english"

    @property
    def dask(self):
        return self.args.scheduler is not None or self.args.workers is not None


def _check_shard_args(args) -> ShardJob:
    """Everything that can be checked before reading: combinations of options, files named by
    options, the input, the output folder's place. Returns the resolved job; raises UsageError
    (exit status 2)."""
    _check_combinations(args)
    _check_checkpoint(args)
    fmt, paths = _check_input(args)
    _check_reading(args, fmt)
    write_shards = _check_outputs(args, fmt)
    return ShardJob(args, fmt, paths, write_shards, _stop_words(args.stop_words, args.only_these_stop_words))


def _check_combinations(args):
    """Options that need or exclude others, and files named by options."""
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
    if args.storage_options is not None and not is_url(str(args.input)):
        raise UsageError(f"--storage-option is used with a URL INPUT only (s3://..., file://...), not {args.input}")
    if args.partitions is not None and args.scheduler is None and args.workers is None:
        raise UsageError("--partitions is used with --scheduler or --workers only")
    if args.tmp_dir is not None:
        if args.scheduler is not None or args.workers is not None:
            raise UsageError("--tmp-dir is not used with --scheduler or --workers")
        if not Path(args.tmp_dir).is_dir():
            raise UsageError(f"--tmp-dir {args.tmp_dir}: no such folder")
    if args.scheduler is not None or args.workers is not None:
        try:
            from .. import distributed  # noqa: F401
        except ImportError:
            raise UsageError("--scheduler and --workers need Dask: pip install 'tessaline[dask]'") from None
    if args.plot:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            raise UsageError("--plot needs matplotlib: pip install 'tessaline[plot]'") from None


def _check_input(args):
    """The input: not a stream, there, outside the output folder; its format, and the
    partitions of text the Dask workers read (or None)."""
    from .._files import is_stream

    if is_url(str(args.input)):
        return _url_input(args)
    fmt, paths = args.format, None
    if args.scheduler is not None or args.workers is not None:
        fmt, paths = _text_partitions(args)

    if is_stream(args.input):
        raise UsageError(f"{args.input}: standard input or a pipe; tessaline shard reads its input more than "
                         f"once: save it to a file first")
    if not Path(args.input).exists() and paths is None:
        import glob

        hint = " (a pattern of partitions is read with --scheduler or --workers)" \
            if glob.has_magic(str(args.input)) else ""
        raise UsageError(f"{args.input}: no such file or folder{hint}")
    _check_not_inside_output(args, paths)
    if fmt is None:
        try:
            fmt = detect_format(args.input, avoid=[os.path.realpath(args.out)])
        except ReadError as exc:
            raise UsageError(str(exc)) from None
    if paths is not None and args.partitions is not None:
        raise UsageError("--partitions cuts one input into row ranges; the files of a pattern or "
                         "a folder of JSON lines are the partitions (one each)")
    return fmt, paths


def _url_input(args):
    """A URL INPUT: its JSON lines files listed through fsspec (no file is opened here); with
    Dask they are the partitions the workers read (one each), without it this process reads them
    one after another as one collection. A URL that names nothing, a missing extra and an unknown
    protocol are usage errors; a store that refuses the listing (credentials) is a data error."""
    from ..readers import remote

    given = str(args.input)
    if args.format not in (None, "jsonl"):
        raise UsageError(f"{given}: a URL is read as JSON lines files (a file, a folder or a pattern of them), "
                         f"not --format {args.format}")
    if args.partitions is not None:
        raise UsageError("--partitions cuts one input into row ranges; the files of a URL are the partitions "
                         "(one each)")
    try:
        listed = remote.json_lines(given, args.storage_options)
    except (remote.MissingExtra, remote.UnknownProtocol, remote.NotFound, remote.NotJsonLines) as exc:
        raise UsageError(str(exc)) from None
    paths = [url for url, _ in listed]
    _check_not_inside_output(args, [p for p in map(remote.local_path, paths) if p is not None])
    dask = args.scheduler is not None or args.workers is not None
    return "jsonl", paths if dask else None


def _check_reading(args, fmt):
    """The reading options: each for a format it applies to, and their values."""
    for name, option in _READ_OPTIONS.items():
        formats = FORMAT_OPTIONS.get(name, _TEXT_FORMATS)
        if not _given(args, name) or fmt in formats:
            continue
        if name in _QUERY_OPTIONS and args.metric == "qkld":
            continue
        applies = ", ".join(formats)
        raise UsageError(f"{option} applies to {applies} input, not {fmt} "
                         f"({args.input})")
    if args.metric == "qkld" and fmt not in _TEXT_FORMATS and args.vocabulary is None:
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


def _check_outputs(args, fmt):
    """The kind of shard files of --write-shards (None without), and an earlier 'shards' folder
    that a run may replace."""
    if args.write_shards is None:
        return None
    from ..sharding.files import check_kind, default_kind, ours

    kind = default_kind(fmt) if args.write_shards == "auto" else args.write_shards
    try:
        check_kind(kind, fmt)
    except ValueError as exc:
        raise UsageError(str(exc)) from None
    existing = Path(args.out) / "shards"
    if existing.exists() and not (existing.is_dir() and not existing.is_symlink() and ours(existing)):
        raise UsageError(f"--out {args.out}: 'shards' exists and holds files that are not shard "
                         f"files of an earlier run; move it away first")
    return kind


def _check_not_inside_output(args, paths) -> None:
    """The output folder is never input: an INPUT (or a partition of ``paths``) in (or equal
    to) --out is refused; a text folder holding --out is read without it."""
    out = Path(os.path.realpath(args.out))
    for path in paths or [args.input]:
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
        return formats.pop(), paths
    folder = Path(given)
    if folder.is_dir() and args.format in (None, "jsonl"):
        files = _jsonl_files_of_folder(args)
        if files:
            return "jsonl", files
        if args.format == "jsonl":
            raise UsageError(f"{given}: --format jsonl with a folder needs a folder of JSON lines files "
                             f"(.jsonl, .ndjson or .json, maybe compressed)")
    return args.format, None


def _inside(a, b) -> bool:
    """Whether path ``a`` is ``b`` or inside it (after links)."""
    a, b = Path(os.path.realpath(a)), Path(os.path.realpath(b))
    return a == b or b in a.parents


def _check_checkpoint(args):
    """--checkpoint and --resume: a local folder apart from the output folder and the input."""
    if args.resume and args.checkpoint is None:
        raise UsageError("--resume goes with --checkpoint DIR (the folder of the run to go on from)")
    if args.checkpoint is None:
        return
    given = str(args.checkpoint)
    if is_url(given):
        raise UsageError(f"--checkpoint {given}: a local folder (a path on a file system the Dask workers share "
                         "with this machine), not a URL")
    if _inside(given, args.out) or _inside(args.out, given):
        raise UsageError(f"--checkpoint {given} and --out {args.out} must be apart (neither inside the other)")
    for name, value in (("INPUT", args.input), ("--vocabulary", args.vocabulary), ("--query-log", args.query_log)):
        if value is None or is_url(str(value)):
            continue
        if _inside(value, given) or _inside(given, value):
            raise UsageError(f"--checkpoint {given} and {name} {value} must be apart: a run never reads its own "
                             "files")


# What a resumed run may change: where it writes and reports, how many threads and workers run
# it (the results are the same for any), and the options of the outputs written at the end.
_NOT_IN_FINGERPRINT = {"out", "force", "quiet", "debug", "checkpoint", "resume", "threads", "scheduler",
                       "workers", "plot", "write_shards", "tmp_dir", "storage_options", "argv", "run", "command"}


def checkpoint_fingerprint(job) -> dict:
    """What the result of a job depends on, as a checkpoint keeps it: the options, the backend,
    and the listing of every file read (name, size, time of change; for a URL its size and
    version: its ETag, generation or time, as the store lists it)."""
    args = job.args
    options = {}
    for name, value in sorted(vars(args).items()):
        if name in _NOT_IN_FINGERPRINT or callable(value):
            continue
        options[name] = value if isinstance(value, (str, int, float, bool, type(None))) else str(value)
    named = [str(args.input)] + [str(v) for v in (args.vocabulary, args.query_log) if v is not None]
    stop = args.stop_words
    if stop is not None and stop.lower() not in ("english", "none"):
        named.append(str(stop))
    avoid = {os.path.realpath(args.out), os.path.realpath(args.checkpoint)}
    files = []
    for given in (job.partition_paths or named[:1]) + named[1:]:
        files.extend(_listed(str(given), avoid, args.storage_options))
    from .. import __version__

    return {"tessaline": __version__, "backend": "dask" if job.dask else "local", "format": job.format,
            "options": options, "input": {"files": files}}


def _listed(given, avoid, storage_options):
    """[name, size, time or version] of each file ``given`` names (a file, the files below a
    folder, a URL's files)."""
    if is_url(given):
        from ..readers import remote

        try:
            return [[url, size, version] for url, size, version in remote.listing(given, storage_options)]
        except remote.ReadError as exc:
            raise UsageError(str(exc)) from None
    path = os.path.abspath(given)
    if not os.path.exists(path):
        import glob

        return [f for p in sorted(glob.glob(path)) for f in _listed(p, avoid, storage_options)]
    if not os.path.isdir(path):
        st = os.stat(path)
        return [[path, st.st_size, st.st_mtime_ns]]
    out = []
    for root, dirs, names in os.walk(path):
        dirs[:] = sorted(d for d in dirs if os.path.realpath(os.path.join(root, d)) not in avoid)
        for n in sorted(names):
            p = os.path.join(root, n)
            try:
                st = os.stat(p)
            except OSError:
                continue
            out.append([p, st.st_size, st.st_mtime_ns])
    return out

