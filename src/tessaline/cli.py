"""The ``tessaline`` command: ``shard`` cuts a collection on disk into topical shards, ``demo``
shards the embedded WordNet corpus and compares it with k-means on tf-idf."""

from __future__ import annotations

import argparse
import json
import os
import sys
import textwrap
import time
from pathlib import Path

import numpy as np

from . import __version__
from ._cli_common import (OUTPUTS, DataError, UsageError, _json_default, _OutputDir,
                          _shard_table, _table, _versions, write_assignment)
from .readers import FORMATS, ReadError, detect_format, read_collection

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


def _float_above(low, *, strict, expected):
    """An argparse type: a finite float above ``low`` (or equal to it unless ``strict``)."""

    def parse(text):
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected {expected}, got {text!r}") from None
        if not np.isfinite(value) or value < low or (strict and value == low):
            raise argparse.ArgumentTypeError(f"expected {expected}, got {text!r}")
        return value

    return parse


_positive_float = _float_above(0.0, strict=True, expected="a positive number")
_nonnegative_float = _float_above(0.0, strict=False, expected="a number >= 0")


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
  document ids are row numbers from 0 (SVMlight: line numbers from 1).
  Text (jsonl, text-dir) is counted with scikit-learn's CountVectorizer in
  two passes: the first fixes the vocabulary, the second counts blocks of
  --block-size documents, so memory holds the matrix and the vocabulary,
  never the whole text. Files may be compressed (.gz, .bz2, .xz) except
  .npz.

output, in --out DIR (written under temporary names, renamed when
complete; a failed run leaves no partial output):
  assignment.tsv  header "id<TAB>shard", then one line per document in
                  input order; shards are numbered from 0 by decreasing size
  summary.json    shard sizes, top terms, parameters, input description,
                  versions, timings
  shards.png      with --plot: shard sizes and the top terms of the
                  largest shards (needs matplotlib: pip install 'tessaline[plot]')

query-biased similarity (--metric qkld --query-log FILE): FILE holds one
query a line, tokenised like the documents; each vocabulary term weighs
its number of occurrences in the log divided by that of the most frequent
one (so weights lie in [0, 1]), plus --b-smoothing. Terms the log never
uses weigh 0 and do not count towards similarity unless --b-smoothing > 0.

exit status: 0 done; 1 the input or the data cannot be used; 2 the
command line is wrong (bad option, missing input, unknown format, DIR not
empty without --force); 130 interrupted.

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
    how_many.add_argument("--shards", "-k", type=_positive_int, metavar="N",
                          help="number of shards to aim for (the target size is then "
                               "documents / N; balancing may end a few off N)")
    how_many.add_argument("--target-size", type=_positive_float, metavar="S",
                          help="target shard size in documents")
    size.add_argument("--max-size-ratio", type=float, default=1.5, metavar="R",
                      help="no shard exceeds R x the target size (default: 1.5, at least 1.1)")
    size.add_argument("--sample-size", type=_positive_int, metavar="M",
                      help="cluster a random sample of M documents, then assign every document "
                           "to the nearest cluster (for large collections; default: all)")
    size.add_argument("--metric", choices=("kld", "qkld"), default="kld",
                      help="kld: KL-divergence similarity (default); qkld: the same with each "
                           "term weighted by its frequency in --query-log")
    size.add_argument("--query-log", metavar="FILE",
                      help="queries, one a line (UTF-8), for --metric qkld")
    size.add_argument("--b-smoothing", type=_nonnegative_float, default=0.0, metavar="B",
                      help="weight added to every term's query weight with qkld (default: 0)")
    size.add_argument("--seed", type=int, default=0,
                      help="random seed of the clustering (default: 0); the same seed gives "
                           "the same shards for any number of threads")
    size.add_argument("--threads", type=_positive_int, metavar="T",
                      help="threads of the native kernels (default: all cores, or "
                           "OMP_NUM_THREADS)")
    size.add_argument("--max-iter", type=_positive_int, default=30, metavar="N",
                      help="clustering iterations at most (default: 30)")
    size.add_argument("--top-terms", type=int, default=10, metavar="N",
                      help="terms listed per shard in summary.json (default: 10)")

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

    reading = shard.add_argument_group("input")
    reading.add_argument("--format", "-f", choices=tuple(FORMATS),
                         help="input format (default: from INPUT's extension or folder)")
    reading.add_argument("--id-field", default="id", metavar="NAME",
                         help="jsonl: field of the document id, a string or an integer "
                              "(default: id)")
    reading.add_argument("--text-field", default="contents", metavar="NAME",
                         help="jsonl: field of the document text (default: contents)")
    reading.add_argument("--vocabulary", metavar="FILE",
                         help="matrix formats: the term of each column, one a line; names the "
                              "top terms and lets --query-log be used")
    reading.add_argument("--encoding", default="utf-8",
                         help="text-dir: encoding of the files (default: utf-8)")
    reading.add_argument("--decode-error", choices=("strict", "replace", "ignore"),
                         default="strict",
                         help="text-dir: what an undecodable byte does: stop with an error "
                              "(strict, default), or be replaced or ignored")

    vect = shard.add_argument_group("vectoriser (jsonl and text-dir)")
    vect.add_argument("--stop-words", default="english", metavar="LIST",
                      help="'english' (scikit-learn's list, default), 'none', or a file of "
                           "stop words, one a line")
    vect.add_argument("--min-df", type=_doc_freq, default=DEFAULT_MIN_DF, metavar="D",
                      help="drop terms in fewer documents: an integer counts documents, a "
                           f"fraction such as 0.001 is a share of them (default: {DEFAULT_MIN_DF})")
    vect.add_argument("--max-df", type=_doc_freq, default=DEFAULT_MAX_DF, metavar="D",
                      help="drop terms in more documents, as for --min-df "
                           f"(default: {DEFAULT_MAX_DF}, half of the documents)")
    vect.add_argument("--max-features", type=_positive_int, metavar="N",
                      help="keep only the N terms most frequent over the collection")
    vect.add_argument("--no-lowercase", dest="lowercase", action="store_false",
                      help="keep the case of the text (default: lower-case it)")
    vect.add_argument("--block-size", type=_positive_int, default=10_000, metavar="N",
                      help="documents counted at once in the second pass (default: 10000)")

    out = shard.add_argument_group("output and reporting")
    out.add_argument("--plot", action="store_true",
                     help="also write shards.png (needs matplotlib)")
    out.add_argument("--force", action="store_true",
                     help="write into DIR even if it is not empty (replaces earlier outputs)")
    out.add_argument("--quiet", "-q", action="store_true",
                     help="no progress bars (they are shown only when stderr is a terminal)")
    out.add_argument("--debug", action="store_true",
                     help="on error, show the Python traceback")
    shard.set_defaults(run=run_shard)

    demo = commands.add_parser(
        "demo", help="shard the embedded WordNet corpus and compare with k-means",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description=textwrap.dedent("""\
            Shard the corpus that ships with tessaline, the 82,115 noun synsets
            of WordNet 3.0 (gloss, examples and synonyms as text), into 26
            shards, the number of its lexicographer categories, with default
            settings. Prints the shards with their sizes, most common category
            and top terms, then the normalised mutual information (NMI) of the
            shards with the categories next to that of scikit-learn's KMeans
            (n_init=1, same number of clusters, same seed) on L2-normalised
            tf-idf of the same counts, with both times. Needs no data and no
            network; a few seconds on two cores."""))
    demo.add_argument("--seed", type=int, default=0, help="random seed of both (default: 0)")
    demo.add_argument("--threads", type=_positive_int, metavar="T",
                      help="threads of both (default: all cores)")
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

def _stop_words(value: str):
    if value == "english":
        return "english"
    if value.lower() == "none":
        return None
    path = Path(value)
    if not path.is_file():
        raise UsageError(f"--stop-words: {value!r} is neither 'english', 'none' nor a file")
    try:
        return [w.strip() for w in path.read_text(encoding="utf-8").splitlines() if w.strip()]
    except (OSError, UnicodeDecodeError) as exc:
        raise DataError(f"{path}: cannot read the stop words: {exc}") from None


_NEEDS_TERM_NAMES = ("--query-log needs term names: a text input (jsonl, text-dir) or "
                     "--vocabulary FILE for a matrix")


def _check_shard_args(args) -> None:
    if args.metric == "qkld" and args.query_log is None:
        raise UsageError("--metric qkld needs --query-log FILE")
    if args.query_log is not None and args.metric != "qkld":
        raise UsageError("--query-log is used by --metric qkld only")
    if args.b_smoothing and args.metric != "qkld":
        raise UsageError("--b-smoothing is used by --metric qkld only")
    if args.max_size_ratio < 1.1 or not np.isfinite(args.max_size_ratio):
        raise UsageError(f"--max-size-ratio must be at least 1.1, got {args.max_size_ratio}")
    if args.top_terms < 0:
        raise UsageError(f"--top-terms must be >= 0, got {args.top_terms}")
    for option in ("query_log", "vocabulary"):
        value = getattr(args, option)
        if value is not None and not Path(value).is_file():
            raise UsageError(f"--{option.replace('_', '-')} {value}: no such file")
    if not Path(args.input).exists():
        raise UsageError(f"{args.input}: no such file or folder")
    if args.format is None:
        try:
            args.format = detect_format(args.input)
        except ReadError as exc:
            raise UsageError(str(exc)) from None
    if args.metric == "qkld" and args.format not in ("jsonl", "text-dir") \
            and args.vocabulary is None:
        raise UsageError(_NEEDS_TERM_NAMES)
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


def query_term_weights(path, vocabulary, *, stop_words="english", lowercase=True):
    """Weights of the vocabulary's terms from a query log (one query a line).

    Each query is tokenised like the documents (CountVectorizer's analyser with the same stop
    words and case folding); a term's weight is its number of occurrences in the log divided by
    that of the most used term, so the weights lie in [0, 1]. Returns (weights, number of
    queries, number of vocabulary terms used).
    """
    from sklearn.feature_extraction.text import CountVectorizer

    vectorizer = CountVectorizer(vocabulary={t: i for i, t in enumerate(vocabulary)},
                                 stop_words=stop_words, lowercase=lowercase, dtype=np.int64)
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


def _check_ids(ids, source) -> None:
    for n, doc_id in enumerate(ids):
        if "\t" in doc_id or "\n" in doc_id or "\r" in doc_id:
            raise DataError(f"{source}: document {n + 1} has the id {doc_id!r}, with a tab or "
                            f"line break that the assignment TSV cannot hold")


def run_shard(args) -> int:
    t_start = time.perf_counter()
    _check_shard_args(args)
    out = _OutputDir(args.out, args.force)
    progress = _progress_wanted(args)
    stop_words = _stop_words(args.stop_words)

    from . import make_shards

    try:
        out.create()
        timings = {}
        t = time.perf_counter()
        collection = read_collection(
            args.input, format=args.format, id_field=args.id_field, text_field=args.text_field,
            stop_words=stop_words, min_df=args.min_df, max_df=args.max_df,
            max_features=args.max_features, lowercase=args.lowercase, encoding=args.encoding,
            decode_error=args.decode_error, vocabulary_file=args.vocabulary,
            block_size=args.block_size, progress=progress)
        timings["read"] = time.perf_counter() - t
        _check_ids(collection.ids, collection.source)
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
                lowercase=args.lowercase)
            query_info = {"path": str(args.query_log), "n_queries": n_queries,
                          "n_terms_used": n_used,
                          "scaling": "occurrences in the log / those of the most used term"}

        t = time.perf_counter()
        options = dict(
            n_shards=args.shards, target_size=args.target_size,
            max_size_ratio=args.max_size_ratio, sample_size=args.sample_size,
            metric=args.metric, query_term_weights=weights, b_smoothing=args.b_smoothing,
            max_iter=args.max_iter, random_state=args.seed, n_threads=args.threads,
            feature_names=collection.vocabulary, n_top_terms=args.top_terms, progress=progress)
        cluster_info = None
        if args.scheduler is None and args.workers is None:
            result = make_shards(collection.X, **options)
        else:
            result, cluster_info = _shard_on_dask(args, collection.X, options, progress)
        timings["shard"] = time.perf_counter() - t
        labels = np.asarray(result.labels)
        if labels.shape != (collection.n_documents,):
            raise DataError(f"internal: {labels.shape[0]} labels for "
                            f"{collection.n_documents} documents")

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

        summary = {
            "n_shards": int(result.n_shards),
            **result.to_dict(),
            "input": {**collection.describe(), "vectoriser": _vectoriser_description(args)
                      if args.format in ("jsonl", "text-dir") else None,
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
    except BaseException:
        out.abort()
        raise

    print(_shard_table(result, collection.n_documents))
    if progress:
        written = ", ".join(n for n in OUTPUTS if (out.path / n).exists())
        _say(f"wrote {written} to {out.path} in {timings['total']:.1f} s")
    return 0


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
    return {"stop_words": args.stop_words, "min_df": args.min_df, "max_df": args.max_df,
            "max_features": args.max_features, "lowercase": args.lowercase,
            "block_size": args.block_size, "id_field": args.id_field,
            "text_field": args.text_field}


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
          f"threads: {args.threads or 'default'})")
    return 0


# --------------------------------------------------------------------------- entry point

def main(argv=None) -> int:
    """Run the command line; returns the exit status."""
    argv = sys.argv[1:] if argv is None else list(argv)
    debug = "--debug" in argv
    try:
        args = build_parser().parse_args(argv)
        debug = getattr(args, "debug", False)
        args.argv = argv
        return args.run(args)
    except UsageError as exc:
        return _fail(exc, 2, debug)
    except (DataError, ReadError) as exc:
        return _fail(exc, 1, debug)
    except (ValueError, TypeError) as exc:
        # what the estimator layer refuses in the data or the options given to it
        return _fail(exc, 1, debug)
    except MemoryError as exc:
        return _fail(MemoryError("out of memory; try --sample-size, or fewer terms with "
                                 "--min-df/--max-features"), 1, debug, cause=exc)
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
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
        return _fail(RuntimeError(f"unexpected {type(exc).__name__}: {exc} (run with --debug "
                                  f"for the traceback)"), 1, debug, cause=exc)


def _fail(exc, status, debug, cause=None) -> int:
    if debug:
        import traceback

        traceback.print_exception(cause or exc)
    message = " ".join(str(exc).split()) or type(exc).__name__
    print(f"{PROG}: error: {message}", file=sys.stderr)
    return status
