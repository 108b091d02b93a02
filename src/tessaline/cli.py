"""The ``tessaline`` command: ``shard`` cuts a collection on disk into topical shards, ``demo``
shards the embedded WordNet corpus and compares it with k-means on tf-idf."""

from __future__ import annotations

import argparse
import json
import os
import sys
import signal
import textwrap
import time
import warnings
from pathlib import Path

import numpy as np

from . import __version__
from ._cli_common import (OUTPUTS, DataError, Terminated, UsageError, _json_default,
                          _OutputDir, _shard_table, _table, _versions, write_assignment)
from ._params import MAX_SIZE_RATIO_MIN, SEED_MAX, cli_type
from .readers import (FORMAT_OPTIONS, FORMATS, ReadError, check_encoding, detect_format,
                      read_collection)

PROG = "tessaline"
DEFAULT_MIN_DF = 2
DEFAULT_MAX_DF = 0.5


# --------------------------------------------------------------------------- argument parsing

class _Parser(argparse.ArgumentParser):
    """argparse with errors on one line (``tessaline: error: ...``) and exit status 2."""

    def error(self, message):
        raise UsageError(f"{message} (see '{self.prog} --help')")


def _positive_int(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}") from None
    if value <= 0:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}")
    return value


def _doc_freq(text):
    """A document-frequency bound: an integer is a number of documents, a number with a decimal
    point or exponent a fraction of them (as in CountVectorizer)."""
    try:
        if any(c in text for c in ".eE"):
            value = float(text)
            if not 0.0 <= value <= 1.0:
                raise ValueError
            return value
        value = int(text)
        if value < 0:
            raise ValueError
        return value
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"expected a number of documents (integer >= 0) or a fraction in [0, 1] written "
            f"with a decimal point, got {text!r}") from None


FORMAT_HELP = "\n".join(f"  {name:9} {what}" for name, what in FORMATS.items())

SHARD_DESCRIPTION = f"""\
Cut a document collection into topical shards of similar size and write
which document goes to which shard.

The documents are clustered by a smoothed KL-divergence similarity of
their term distributions; shards above a size cap are split and small
ones merged, so that every shard has at most max-size-ratio x the target
size. Give the number of shards (--shards) or the target size in
documents (--target-size).

input formats (detected from INPUT's extension or folder contents;
--format overrides):
{FORMAT_HELP}
  Matrix formats hold one document per row (counts or weights); their
  document ids are row numbers from 0. Every matrix is checked (offsets,
  index ranges, values) before use. Text (jsonl, text-dir) is counted with
  scikit-learn's CountVectorizer in two passes: the first fixes the
  vocabulary, the second counts blocks of --block-size documents, so memory
  holds the matrix and the vocabulary, never the whole text. A text folder
  is read without hidden entries, the output folder, links to missing
  files, non-regular files and files that look binary (a NUL byte in the
  first 8 KiB). Files may be compressed (.gz, .bz2, .xz) except .npz.

output, in --out DIR (written under temporary names, renamed when
complete; a failed, interrupted or terminated run removes only what it
wrote, and a later run removes temporary files of runs that are gone):
  assignment.tsv  header "id<TAB>shard", then one line per document in
                  input order; shards are numbered from 0 by decreasing
                  size; ids with a tab, quote or line break are quoted as
                  the csv module does
  summary.json    shard sizes, top terms, parameters, input description,
                  notes, versions, timings
  shards.png      with --plot: shard sizes and the top terms of the
                  largest shards (needs matplotlib: pip install 'tessaline[plot]')

query-biased similarity (--metric qkld --query-log FILE): FILE holds one
query a line, tokenised like the documents; each vocabulary term weighs
its number of occurrences in the log divided by that of the most frequent
one (so weights lie in [0, 1]), plus --b-smoothing. Terms the log never
uses weigh 0 and do not count towards similarity unless --b-smoothing > 0.

exit status: 0 done; 1 the input or the data cannot be used; 2 the
command line is wrong (bad option, an option that does not apply to the
input's format, missing input, unknown format, DIR not empty without
--force or not writable); 130 interrupted; 143 terminated (SIGTERM).

examples:
  tessaline shard docs.jsonl --shards 64 --out shards/
  tessaline shard corpus/ --target-size 50000 --sample-size 200000 --out run1 --plot
  tessaline shard X.npz --vocabulary terms.txt --shards 16 --metric qkld \\
      --query-log queries.txt --out run2
"""


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROG,
        description="Cluster documents by topic and cut collections into topical shards.",
        epilog="Run 'tessaline COMMAND --help' for the options of a command. "
               "'tessaline demo' needs no data.",
    )
    parser.add_argument("--version", action="version",
                        version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    commands.required = True

    shard = commands.add_parser(
        "shard", help="cut a collection on disk into topical shards",
        description=SHARD_DESCRIPTION, formatter_class=argparse.RawDescriptionHelpFormatter)
    shard.add_argument("input", metavar="INPUT", help="collection file or folder")
    shard.add_argument("--out", "-o", metavar="DIR", required=True,
                       help="output folder (created if missing; must be empty unless --force)")

    size = shard.add_argument_group("shards (give exactly one of --shards, --target-size)")
    how_many = size.add_mutually_exclusive_group(required=True)
    how_many.add_argument("--shards", "-k", type=cli_type("n_shards", "--shards"), metavar="N",
                          help="number of shards to aim for (the target size is then "
                               "documents / N; balancing may end a few off N, and the run "
                               "then says why)")
    how_many.add_argument("--target-size", type=cli_type("target_size", "--target-size"),
                          metavar="S", help="target shard size in documents")
    size.add_argument("--max-size-ratio", type=cli_type("max_size_ratio", "--max-size-ratio"),
                      default=1.5, metavar="R",
                      help="no shard exceeds R x the target size (default: 1.5, at least "
                           f"{MAX_SIZE_RATIO_MIN})")
    size.add_argument("--sample-size", type=cli_type("sample_size", "--sample-size"), metavar="M",
                      help="cluster a random sample of M documents, then assign every document "
                           "to the nearest cluster (for large collections; default: all; at "
                           "least --shards)")
    size.add_argument("--metric", choices=("kld", "qkld"), default="kld",
                      help="kld: KL-divergence similarity (default); qkld: the same with each "
                           "term weighted by its frequency in --query-log")
    size.add_argument("--query-log", metavar="FILE",
                      help="queries, one a line (UTF-8), for --metric qkld")
    size.add_argument("--b-smoothing", type=cli_type("b_smoothing", "--b-smoothing"),
                      default=0.0, metavar="B",
                      help="weight added to every term's query weight with qkld (default: 0)")
    size.add_argument("--seed", type=cli_type("random_state", "--seed"), default=0,
                      help=f"random seed of the clustering, 0 .. {SEED_MAX} (default: 0); the "
                           "same seed gives the same shards for any number of threads")
    size.add_argument("--threads", type=cli_type("n_threads", "--threads"), metavar="T",
                      help="threads of the native kernels (default: all cores, or "
                           "OMP_NUM_THREADS; at most the cores this process may use)")
    size.add_argument("--max-iter", type=cli_type("max_iter", "--max-iter"), default=30,
                      metavar="N", help="clustering iterations at most (default: 30)")
    size.add_argument("--top-terms", type=cli_type("n_top_terms", "--top-terms"), default=10,
                      metavar="N", help="terms listed per shard in summary.json (default: 10)")

    cluster = shard.add_argument_group(
        "Dask cluster (optional, needs tessaline[dask]; the collection is read here and its "
        "partitions sent to the workers)")
    where = cluster.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="run the clustering on an existing Dask cluster, e.g. "
                            "tcp://host:8786 (the workers need tessaline installed)")
    where.add_argument("--workers", type=_positive_int, metavar="N",
                       help="run it on a local cluster of N worker processes, each with "
                            "--threads threads (default: the cores shared out among them)")
    cluster.add_argument("--partitions", type=_positive_int, metavar="P",
                         help="row partitions of the collection (default: one per worker "
                              "process, whose kernels run on all its threads)")

    reading = shard.add_argument_group(
        "input (an option that does not apply to the input's format is an error)")
    reading.add_argument("--format", "-f", choices=tuple(FORMATS),
                         help="input format (default: from INPUT's extension or folder)")
    reading.add_argument("--id-field", metavar="NAME",
                         help="jsonl: field of the document id, a non-empty string or an "
                              "integer (default: id)")
    reading.add_argument("--text-field", metavar="NAME",
                         help="jsonl: field of the document text (default: contents)")
    reading.add_argument("--vocabulary", metavar="FILE",
                         help="matrix formats: the term of each column, one a line; names the "
                              "top terms and lets --query-log be used")
    reading.add_argument("--encoding",
                         help="text-dir: encoding of the files (default: utf-8)")
    reading.add_argument("--decode-error", choices=("strict", "replace", "ignore"),
                         help="text-dir: what an undecodable byte does: stop with an error "
                              "(strict, default), or be replaced or ignored")
    reading.add_argument("--include", action="append", metavar="PATTERN",
                         help="text-dir: read only files whose path below INPUT matches this "
                              "shell pattern (e.g. '*.txt'; * also matches /); repeatable")
    reading.add_argument("--exclude", action="append", metavar="PATTERN",
                         help="text-dir: skip files whose path below INPUT matches this shell "
                              "pattern; repeatable")
    reading.add_argument("--keep-binary", dest="skip_binary", action="store_const", const=False,
                         help="text-dir: also read files that look binary (by default a file "
                              "with a NUL byte in its first 8 KiB is skipped, except for the "
                              "UTF-16/32 encodings)")
    reading.add_argument("--zero-based", dest="zero_based", action="store_const", const=True,
                         help="svmlight: feature indices count from 0 (default: from 1 unless "
                              "the file uses index 0)")
    reading.add_argument("--one-based", dest="zero_based", action="store_const", const=False,
                         help="svmlight: feature indices count from 1")
    reading.add_argument("--n-features", type=cli_type("n_features", "--n-features"),
                         metavar="N", help="svmlight: number of columns (terms), for files "
                                           "that do not use the last ones")

    vect = shard.add_argument_group("vectoriser (jsonl and text-dir; --stop-words, "
                                    "--token-pattern and --no-lowercase also tokenise "
                                    "--query-log)")
    vect.add_argument("--stop-words", metavar="LIST",
                      help="'english' (scikit-learn's list, default), 'none', or a file of "
                           "stop words, one a line, added to the English list (see "
                           "--only-these-stop-words)")
    vect.add_argument("--only-these-stop-words", action="store_true", default=None,
                      help="with --stop-words FILE: the file's words only, without the "
                           "English list")
    vect.add_argument("--token-pattern", metavar="REGEX",
                      help="what a token is, a regular expression with at most one group "
                           r"(default: scikit-learn's '(?u)\b\w\w+\b'; for words of letters "
                           r"only: '(?u)\b[^\W\d_]{2,}\b')")
    vect.add_argument("--min-df", type=_doc_freq, metavar="D",
                      help="drop terms in fewer documents: an integer counts documents, a "
                           f"fraction such as 0.001 is a share of them (default: {DEFAULT_MIN_DF})")
    vect.add_argument("--max-df", type=_doc_freq, metavar="D",
                      help="drop terms in more documents, as for --min-df "
                           f"(default: {DEFAULT_MAX_DF}, half of the documents)")
    vect.add_argument("--max-features", type=_positive_int, metavar="N",
                      help="keep only the N terms most frequent over the collection")
    vect.add_argument("--no-lowercase", dest="lowercase", action="store_const", const=False,
                      help="keep the case of the text (default: lower-case it)")
    vect.add_argument("--block-size", type=_positive_int, metavar="N",
                      help="documents counted at once in the second pass (default: 10000)")

    out = shard.add_argument_group("output and reporting")
    out.add_argument("--plot", action="store_true",
                     help="also write shards.png (needs matplotlib)")
    out.add_argument("--force", action="store_true",
                     help="write into DIR even if it is not empty (replaces earlier outputs)")
    out.add_argument("--quiet", "-q", action="store_true",
                     help="no progress bars (they are shown only when stderr is a terminal) "
                          "and no closing line saying what was written where")
    out.add_argument("--debug", action="store_true",
                     help="on error, show the Python traceback")
    shard.set_defaults(run=run_shard)

    demo = commands.add_parser(
        "demo", help="shard the embedded WordNet corpus and compare with k-means",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description=textwrap.dedent("""\
            Shard the corpus that ships with tessaline, the 82,115 noun synsets
            of WordNet 3.0 (gloss, examples and synonyms as text), with default
            settings: 26 clusters, the number of its lexicographer categories,
            balanced into shards of bounded size (28 with the default seed, as
            clusters above the cap are split). Prints the shards with their
            sizes, most common category and top terms, then the normalised
            mutual information (NMI) of the shards with the categories next to
            that of scikit-learn's KMeans (n_init=1, 26 clusters, same seed) on
            L2-normalised tf-idf of the same counts, with both times and the
            threads used. Needs no data and no network; a few seconds on two
            cores."""))
    demo.add_argument("--seed", type=cli_type("random_state", "--seed"), default=0,
                      help="random seed of both (default: 0)")
    demo.add_argument("--threads", type=cli_type("n_threads", "--threads"), metavar="T",
                      help="threads of both (default: all cores, or OMP_NUM_THREADS)")
    demo.add_argument("--max-documents", type=_positive_int, metavar="N",
                      help="use a random subset of N documents (default: all)")
    demo.add_argument("--top-terms", type=_positive_int, default=6, metavar="N",
                      help="terms shown per shard (default: 6)")
    demo.add_argument("--quiet", "-q", action="store_true", help="no progress bars")
    demo.add_argument("--debug", action="store_true", help="on error, show the traceback")
    demo.set_defaults(run=run_demo)
    return parser


# --------------------------------------------------------------------------- shared helpers

def _progress_wanted(args) -> bool:
    """Progress bars and status lines: on a terminal, unless --quiet. Piped or logged stderr
    then holds nothing but an error line."""
    return not args.quiet and sys.stderr.isatty()


def _say(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


# --------------------------------------------------------------------------- shard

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
_READ_OPTIONS = {
    "id_field": "--id-field", "text_field": "--text-field", "encoding": "--encoding",
    "decode_error": "--decode-error", "include": "--include", "exclude": "--exclude",
    "skip_binary": "--keep-binary", "stop_words": "--stop-words", "min_df": "--min-df",
    "max_df": "--max-df", "max_features": "--max-features", "lowercase": "--no-lowercase",
    "token_pattern": "--token-pattern", "block_size": "--block-size",
    "vocabulary_file": "--vocabulary", "zero_based": "--zero-based/--one-based",
    "n_features": "--n-features",
}
# Options that also shape how --query-log is tokenised, and so apply to a matrix with qkld.
_QUERY_OPTIONS = ("stop_words", "lowercase", "token_pattern")
_TEXT_FORMATS = ("jsonl", "text-dir")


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
    if not Path(args.input).exists():
        raise UsageError(f"{args.input}: no such file or folder")
    _check_not_inside_output(args)
    if args.format is None:
        try:
            args.format = detect_format(args.input)
        except ReadError as exc:
            raise UsageError(str(exc)) from None
    for name, option in _READ_OPTIONS.items():
        if not _given(args, name) or args.format in FORMAT_OPTIONS[name]:
            continue
        if name in _QUERY_OPTIONS and args.metric == "qkld":
            continue
        applies = ", ".join(FORMAT_OPTIONS[name])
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
        from ._textread import check_token_pattern

        try:
            check_token_pattern(args.token_pattern)
        except ValueError as exc:
            raise UsageError(f"--token-pattern: {exc}") from None
    if args.partitions is not None and args.scheduler is None and args.workers is None:
        raise UsageError("--partitions is used with --scheduler or --workers only")
    if args.scheduler is not None or args.workers is not None:
        try:
            from . import distributed  # noqa: F401
        except ImportError:
            raise UsageError("--scheduler and --workers need Dask: pip install 'tessaline[dask]'") from None
    if args.plot:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            raise UsageError("--plot needs matplotlib: pip install 'tessaline[plot]'") from None


def _check_not_inside_output(args) -> None:
    """The output folder is never input: an INPUT in (or equal to) --out is refused; a text
    folder holding --out is read without it."""
    out = Path(os.path.realpath(args.out))
    given = Path(os.path.realpath(args.input))
    if given == out or out in given.parents:
        raise UsageError(f"{args.input} is inside the output folder --out {args.out}: a run "
                         f"never reads its own outputs")


def _read_options(args, stop_words) -> dict:
    """The options read_collection gets: those given, and the command line's own defaults for
    text (min_df 2, max_df 0.5)."""
    opt = {name: getattr(args, "vocabulary" if name == "vocabulary_file" else name)
           for name in _READ_OPTIONS}
    opt["stop_words"] = stop_words
    if args.format in _TEXT_FORMATS:
        opt["min_df"] = DEFAULT_MIN_DF if args.min_df is None else args.min_df
        opt["max_df"] = DEFAULT_MAX_DF if args.max_df is None else args.max_df
    else:
        for name in _QUERY_OPTIONS:
            opt.pop(name)
    return {name: value for name, value in opt.items() if value is not None or name == "stop_words"}


def query_term_weights(path, vocabulary, *, stop_words="english", lowercase=True,
                       token_pattern=None):
    """Weights of the vocabulary's terms from a query log (one query a line).

    Each query is tokenised like the documents (CountVectorizer's analyser with the same stop
    words and case folding); a term's weight is its number of occurrences in the log divided by
    that of the most used term, so the weights lie in [0, 1]. Returns (weights, number of
    queries, number of vocabulary terms used).
    """
    from sklearn.feature_extraction.text import CountVectorizer

    from ._textread import TOKEN_PATTERN

    vectorizer = CountVectorizer(vocabulary={t: i for i, t in enumerate(vocabulary)},
                                 stop_words=stop_words, lowercase=lowercase,
                                 token_pattern=token_pattern or TOKEN_PATTERN, dtype=np.int64)
    counts = np.zeros(len(vocabulary), dtype=np.int64)
    n_queries = 0
    block = []
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                if line.strip():
                    block.append(line)
                    n_queries += 1
                if len(block) == 10_000:
                    counts += np.asarray(vectorizer.transform(block).sum(axis=0)).ravel()
                    block = []
    except UnicodeDecodeError as exc:
        raise DataError(f"{path}: query log is not UTF-8 text (byte {exc.start} of a line)") \
            from None
    except OSError as exc:
        raise DataError(f"{path}: cannot read: {exc.strerror or exc}") from None
    if block:
        counts += np.asarray(vectorizer.transform(block).sum(axis=0)).ravel()
    if n_queries == 0:
        raise DataError(f"{path}: the query log holds no queries")
    top = counts.max() if counts.size else 0
    if top == 0:
        raise DataError(f"{path}: none of the {n_queries} queries uses a term of the "
                        f"collection's vocabulary")
    return counts / top, n_queries, int(np.count_nonzero(counts))


def run_shard(args) -> int:
    t_start = time.perf_counter()
    _check_shard_args(args)
    out = _OutputDir(args.out, args.force)
    progress = _progress_wanted(args)
    stop_words = _stop_words(args.stop_words, args.only_these_stop_words)
    lowercase = args.lowercase is not False

    from sklearn.exceptions import ConvergenceWarning

    from . import make_shards

    stage = "reading the input"
    try:
        out.create()
        timings = {}
        t = time.perf_counter()
        collection = read_collection(args.input, format=args.format, progress=progress,
                                     avoid=[out.path], **_read_options(args, stop_words))
        timings["read"] = time.perf_counter() - t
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
            max_iter=args.max_iter, random_state=args.seed, n_threads=args.threads,
            feature_names=collection.vocabulary, n_top_terms=args.top_terms, progress=progress)
        cluster_info = None
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", ConvergenceWarning)
            if args.scheduler is None and args.workers is None:
                result = make_shards(collection.X, **options)
            else:
                result, cluster_info = _shard_on_dask(args, collection.X, options, progress)
        notes = [str(w.message) for w in caught if issubclass(w.category, ConvergenceWarning)]
        timings["shard"] = time.perf_counter() - t
        labels = np.asarray(result.labels)
        if labels.shape != (collection.n_documents,):
            raise DataError(f"internal: {labels.shape[0]} labels for "
                            f"{collection.n_documents} documents")

        stage = "writing the outputs"
        t = time.perf_counter()
        with out.open("assignment.tsv") as f:
            write_assignment(f, collection.ids, labels)
        if args.plot:
            from ._plot import plot_shards

            with out.open("shards.png", "wb") as f:
                plot_shards(result, f, title=f"{Path(args.input).name}: "
                                             f"{result.n_shards} shards")
        timings["write"] = time.perf_counter() - t
        timings["total"] = time.perf_counter() - t_start
        shortfall = result.shortfall()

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


def _shard_on_dask(args, X, options, progress):
    """make_shards over a Dask cluster: the existing one at --scheduler, or a local cluster of
    --workers processes for this run. The matrix is cut into row partitions, which are sent to
    the workers once; every iteration then runs there."""
    import logging

    import distributed

    from . import distributed as tdist

    owned = None
    if args.scheduler is not None:
        try:
            client = distributed.Client(args.scheduler, timeout="20s")
        except (OSError, TimeoutError) as exc:
            raise DataError(f"cannot reach the Dask scheduler at {args.scheduler}: {exc}") from None
    else:
        threads = args.threads or max(1, (os.cpu_count() or 1) // args.workers)
        # the scheduler's HTTP endpoints on any free port: the usual 8787 may be taken
        owned = distributed.LocalCluster(n_workers=args.workers, threads_per_worker=threads,
                                         processes=True, dashboard_address=":0",
                                         silence_logs=logging.ERROR)
        client = distributed.Client(owned)
    try:
        nthreads = client.nthreads()
        if not nthreads:
            raise DataError(f"the Dask cluster at {client.scheduler.address} has no workers")
        # a worker runs as many tasks at once as it has threads, and each task's kernels on all
        # of them: one partition per worker keeps the cores from being oversubscribed
        n_parts = min(args.partitions or len(nthreads), X.shape[0])
        bounds = np.linspace(0, X.shape[0], n_parts + 1).astype(np.int64)
        parts = [client.scatter(X[bounds[i]:bounds[i + 1]], hash=False) for i in range(n_parts)]
        if progress:
            _say(f"Dask: {len(nthreads)} workers, {sum(nthreads.values())} threads, "
                 f"{n_parts} partitions")
        result = tdist.make_shards(parts, client=client, **options)
        info = {"scheduler": args.scheduler or "local", "workers": len(nthreads),
                "threads": int(sum(nthreads.values())), "partitions": n_parts}
        return result, info
    finally:
        client.close()
        if owned is not None:
            owned.close()


def _vectoriser_description(args) -> dict:
    from ._textread import DEFAULT_BLOCK_SIZE, TOKEN_PATTERN

    return {"stop_words": args.stop_words or "english",
            "only_these_stop_words": bool(args.only_these_stop_words),
            "min_df": DEFAULT_MIN_DF if args.min_df is None else args.min_df,
            "max_df": DEFAULT_MAX_DF if args.max_df is None else args.max_df,
            "max_features": args.max_features, "lowercase": args.lowercase is not False,
            "token_pattern": args.token_pattern or TOKEN_PATTERN,
            "block_size": args.block_size or DEFAULT_BLOCK_SIZE,
            "id_field": args.id_field or "id" if args.format == "jsonl" else None,
            "text_field": args.text_field or "contents" if args.format == "jsonl" else None}


# --------------------------------------------------------------------------- demo

def run_demo(args) -> int:
    from sklearn.cluster import KMeans
    from sklearn.feature_extraction.text import TfidfTransformer
    from sklearn.metrics import normalized_mutual_info_score
    from threadpoolctl import threadpool_limits

    from . import make_shards
    from .datasets import load_wordnet_nouns

    progress = _progress_wanted(args)
    t = time.perf_counter()
    nouns = load_wordnet_nouns()
    X, target = nouns.data, nouns.target
    if args.max_documents is not None and args.max_documents < X.shape[0]:
        rows = np.sort(np.random.default_rng(args.seed).choice(
            X.shape[0], args.max_documents, replace=False))
        X, target = X[rows], target[rows]
    t_load = time.perf_counter() - t
    k = len(nouns.target_names)
    if progress:
        _say(f"WordNet 3.0 nouns: {X.shape[0]} documents x {X.shape[1]} terms, {k} categories "
             f"(loaded in {t_load:.1f} s)")

    t = time.perf_counter()
    result = make_shards(X, n_shards=k, random_state=args.seed, n_threads=args.threads,
                         feature_names=nouns.feature_names, n_top_terms=args.top_terms,
                         progress=progress)
    t_ours = time.perf_counter() - t
    nmi_ours = normalized_mutual_info_score(target, result.labels)

    if progress:
        _say(f"k-means on tf-idf, {k} clusters ...")
    t = time.perf_counter()
    with threadpool_limits(limits=args.threads):
        tfidf = TfidfTransformer().fit_transform(X)   # L2-normalised rows by default
        kmeans = KMeans(n_clusters=k, n_init=1, random_state=args.seed).fit(tfidf)
    t_kmeans = time.perf_counter() - t
    nmi_kmeans = normalized_mutual_info_score(target, kmeans.labels_)

    labels = np.asarray(result.labels)
    majority = []
    for s in range(int(result.n_shards)):
        cats = np.bincount(target[labels == s], minlength=k)
        best = int(cats.argmax())
        share = cats[best] / max(1, cats.sum())
        majority.append(f"{nouns.target_names[best]} {100 * share:.0f}%")
    print(_shard_table(result, X.shape[0], n_terms=args.top_terms, extra=majority))
    print()
    print(_table(
        [["tessaline make_shards (KLD)", f"{nmi_ours:.3f}", f"{t_ours:.1f}"],
         ["scikit-learn KMeans (tf-idf, n_init=1)", f"{nmi_kmeans:.3f}", f"{t_kmeans:.1f}"]],
        ["method", "NMI", "seconds"], ["<", ">", ">"]))
    print(f"(NMI against the {k} WordNet categories of the {result.n_shards} shards, balanced from {k} "
          f"clusters, and of the {k} k-means clusters; same counts, seed {args.seed}, "
          f"threads: {_effective_threads(args.threads)})")
    return 0


def _effective_threads(requested) -> int:
    """The kernels' thread count of a run: --threads (at most the usable cores), else the OpenMP
    runtime's own (OMP_NUM_THREADS or the cores)."""
    from ._params import usable_cores

    if requested is not None:
        return min(int(requested), usable_cores())
    from threadpoolctl import threadpool_info

    counts = [i["num_threads"] for i in threadpool_info() if i.get("user_api") == "openmp"]
    return int(max(counts)) if counts else usable_cores()


# --------------------------------------------------------------------------- entry point

def _on_sigterm(signum, frame):
    raise Terminated()


def main(argv=None) -> int:
    """Run the command line; returns the exit status."""
    argv = sys.argv[1:] if argv is None else list(argv)
    debug = "--debug" in argv
    # SIGTERM (timeout, job schedulers) ends a run as Ctrl-C does: its temporary files removed
    previous = None
    try:
        previous = signal.signal(signal.SIGTERM, _on_sigterm)
    except ValueError:   # not the main thread: leave signals alone
        pass
    try:
        args = build_parser().parse_args(argv)
        debug = getattr(args, "debug", False)
        args.argv = argv
        return args.run(args)
    except UsageError as exc:
        return _fail(exc, 2, debug)
    except (DataError, ReadError) as exc:
        return _fail(exc, 1, debug)
    except ValueError as exc:
        # what the estimator layer refuses in the data given to it
        return _fail(exc, 1, debug)
    except _OutOfMemory as exc:
        return _fail(exc, 1, debug, cause=exc.__cause__)
    except MemoryError as exc:
        return _fail(MemoryError("out of memory"), 1, debug, cause=exc)
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except Terminated:
        print(f"{PROG}: terminated", file=sys.stderr)
        return 143
    except BrokenPipeError:
        # stdout closed early (a pager or head): nothing left to say
        try:
            sys.stdout = open(os.devnull, "w")
        except OSError:
            pass
        return 1
    except OSError as exc:
        where = f"{exc.filename}: " if getattr(exc, "filename", None) else ""
        return _fail(OSError(f"{where}{exc.strerror or exc}"), 1, debug, cause=exc)
    except Exception as exc:
        return _fail(RuntimeError(f"unexpected {type(exc).__name__}: {exc} (a fault of tessaline; "
                                  f"run with --debug for the traceback)"), 1, debug, cause=exc)
    finally:
        if previous is not None:
            signal.signal(signal.SIGTERM, previous)


def _fail(exc, status, debug, cause=None) -> int:
    if debug:
        import traceback

        traceback.print_exception(cause or exc)
    message = " ".join(str(exc).split()) or type(exc).__name__
    print(f"{PROG}: error: {message}", file=sys.stderr)
    return status
