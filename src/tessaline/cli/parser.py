"""The command line: every command, option and help text, checked by the one table of
parameters where it can be."""

from __future__ import annotations

import argparse
import textwrap

from .. import __version__
from .._params import MAX_SIZE_RATIO_MIN, SEED_MAX, cli_type
from ..model.route import DEFAULT_METHOD, RANK_METHODS
from ..readers import FORMATS
from .common import PROG, UsageError
from .demo import run_demo
from .grow import run_rebalance, run_status
from .model import run_assign, run_rank
from .shard import run_shard
from .shard_job import DEFAULT_MAX_DF, DEFAULT_MIN_DF


class _Parser(argparse.ArgumentParser):
    """argparse with errors on one line (``tessaline: error: ...``) and exit status 2."""

    def error(self, message):
        raise UsageError(f"{message} (see '{self.prog} --help')")


def _ratio(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid number: {text!r}") from None
    if not 0.0 <= value < 1.0:
        raise argparse.ArgumentTypeError(f"must be at least 0 and below 1, got {text}")
    return value


class _StorageOption(argparse.Action):
    """--storage-option KEY=VALUE, repeatable, into one dict; VALUE is read as JSON when it is
    JSON (true, 3, {"region_name": "eu-west-1"}), else kept as a string."""

    def __call__(self, parser, namespace, values, option_string=None):
        import json

        key, sep, value = values.partition("=")
        if not sep or not key.strip():
            raise argparse.ArgumentError(self, f"expected KEY=VALUE, got {values!r}")
        try:
            value = json.loads(value)
        except ValueError:
            pass
        options = dict(getattr(namespace, self.dest, None) or {})
        options[key.strip()] = value
        setattr(namespace, self.dest, options)


def _positive_int(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}") from None
    if value <= 0:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}")
    return value


def _share(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number in (0, 1], got {text!r}") from None
    if not 0.0 < value <= 1.0:
        raise argparse.ArgumentTypeError(f"expected a number in (0, 1], got {text!r}")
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
  model.json, model.npz, vocabulary.txt
                  the model of the shards, which 'tessaline assign' and
                  'tessaline rank' apply (see docs/cli.md for every field)
  shards/         with --write-shards: shard-00000.jsonl ... (or .jsonl.gz,
                  .npz), one file per shard numbered as in assignment.tsv,
                  its documents in input order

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


def _add_reading_options(reading, *, vocabulary):
    """The options that say how INPUT is read, shared by shard and assign."""
    reading.add_argument("--format", "-f", choices=tuple(FORMATS),
                         help="input format (default: from INPUT's extension or folder)")
    reading.add_argument("--id-field", metavar="NAME",
                         help="jsonl: field of the document id, a non-empty string or an "
                              "integer (default: id)")
    reading.add_argument("--text-field", metavar="NAME",
                         help="jsonl: field of the document text (default: contents)")
    if vocabulary:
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


STATUS_DESCRIPTION = """\
How a saved sharding has lived since its cut: the shards' sizes against
the target and the cap, fullest first; the documents added by each
'tessaline assign --update' and the rebalances; and drift: the share of
the documents added since the cut (with terms) that are less similar to
their shard than 5 % of the shard's own documents were at the cut. New
documents like the old ones give about 5 %; much more says they no longer
fit the shards they went to. Reads the model only.

advice: shards over their cap -> 'tessaline rebalance'; drift above 15 %
-> cut again.

exit status: 0 done; 1 the model cannot be read; 2 the command line is
wrong.
"""

REBALANCE_DESCRIPTION = """\
Bring a grown sharding back within its caps without a new cut: every
shard above its cap (the model's max size) is halved by topic, as the cut
halves a shard (its documents clustered in two, then ordered by how much
more similar they are to the second cluster, and cut in the middle), again
while a half is still above the cap; every shard below --merge-below x the
target size joins its most similar shard with room. Nothing else moves.
The shards are then numbered 0 .. n-1 again: the last shards take the
numbers left free (their documents stay; summary.json's "renumbered").

Where the documents are comes from the model's folder: the cut's
assignment.tsv and each update's assignment.NNNN.tsv and rebalance's
moves.NNNN.tsv, in order. Their documents are read from --input, counted
with the model's vocabulary; every document of the shards to change must
be in it.

output, in --out DIR:
  moves.tsv     header "id<TAB>from<TAB>to", one line per document moved
  summary.json  the shards split, merged and renumbered, the sizes now
and, in --model DIR (replaced in one step, with its manifest): the model,
and moves.NNNN.tsv (NNNN: the rebalance's number in the model's history).

exit status: 0 done (also when nothing needed to move); 1 the input, the
data or the model cannot be used; 2 the command line is wrong.
"""

ASSIGN_DESCRIPTION = """\
Put new documents into the shards of a saved sharding, without the
collection: each document goes to the shard whose centroid (the mean term
distribution of its documents) is most similar to it, by the similarity
the sharding used. Text is counted with the model's vocabulary and
vectoriser settings (terms outside the vocabulary are not counted); a
matrix must have the model's columns. The input is read, counted and
assigned in blocks: memory does not grow with the number of documents.

Documents are taken in input order. With --respect-cap a document whose
most similar shard has reached the cap (the model's max size, counting
the model's documents and the new ones before it) goes to the most
similar shard below its cap; when every shard is full, to the most
similar. A document with none of the model's terms goes to the smallest
shard (below its cap with --respect-cap); among equal similarities or
sizes, the lower shard number.

With --update, the model in --model DIR is then replaced, in one step and
with its manifest, by the model of the grown collection: the new
documents' sizes, term counts and term frequencies are added to the
shards', the centroids and the background are made again from the sums,
and model.json's "updates" records the date, the documents added and
those added to each shard. The next --respect-cap batch counts them. The
folder is locked from before the model is read until the new one is in
place: a second update meanwhile is refused. Without --update, the model
is only read.

output, in --out DIR (written under temporary names, renamed when
complete):
  assignment.tsv  header "id<TAB>shard", one line per new document in
                  input order (ids of a matrix: row numbers from 0)
  summary.json    the shards' sizes before, added and now, the shards over
                  their cap, the documents moved for room

exit status: 0 done; 1 the input, the data or the model cannot be used;
2 the command line is wrong; 130 interrupted; 143 terminated.

example:
  tessaline assign today.jsonl --model shards/ --out today/ --respect-cap
"""
RANK_DESCRIPTION = """\
Rank the shards of a saved sharding for each query: the query is counted
with the model's vocabulary and vectoriser settings and every shard is
scored by --method: "likelihood" (the default), the probability that the
shard's documents, taken as one text smoothed towards the collection's,
produce the query; "similarity", the sharding's own similarity of the
query, taken as a short document, to the shard's centroid. The N best
shards are listed, best first (among equal scores the lower shard number;
a query with none of the model's terms scores alike everywhere). With
--recall R, each query gets the shortest prefix of its ranking expected to
hold a share R of what it asks for (by the scores made probabilities,
calibrated on pseudo-queries drawn from the collection at the cut), at
most N shards when --top is given.

QUERIES holds one query a line (ids: line numbers from 1), or JSON lines
with --id-field and --query-field (default "id" and "query") when its
first line is a JSON object; "-" reads standard input, and then each
query's lines are written as soon as it is ranked. The output is
tab-separated: a header "query<TAB>rank<TAB>shard<TAB>score", then the
lines of each query in the order of QUERIES.

examples:
  tessaline rank queries.txt --model shards/ --top 3
  tessaline rank queries.txt --model shards/ --recall 0.9
  some-program | tessaline rank - --model shards/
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

    _add_shard(commands)
    _add_assign(commands)
    _add_rank(commands)
    _add_rebalance(commands)
    _add_status(commands)
    _add_serve(commands)
    _add_demo(commands)
    return parser


def _add_shard(commands):
    """The shard command and its options."""
    shard = commands.add_parser(
        "shard", help="cut a collection on disk into topical shards",
        description=SHARD_DESCRIPTION, formatter_class=argparse.RawDescriptionHelpFormatter)
    shard.add_argument("input", metavar="INPUT",
                       help="collection file or folder; with --scheduler/--workers also a quoted "
                            "pattern of text files ('corpus/part-*.jsonl.gz') or a folder of JSON "
                            "lines files, which the workers read and count, one partition each; "
                            "also a URL of JSON lines files (s3://bucket/part-*.jsonl.gz, "
                            "file:///data/corpus/, simplecache::s3://...), read through fsspec")
    shard.add_argument("--out", "-o", metavar="DIR", required=True,
                       help="output folder (created if missing; must be empty unless --force)")
    _add_shard_size(shard)
    _add_shard_clustering(shard)
    reading = shard.add_argument_group(
        "input (an option that does not apply to the input's format is an error)")
    _add_reading_options(reading, vocabulary=True)
    reading.add_argument("--storage-option", dest="storage_options", action=_StorageOption, metavar="KEY=VALUE",
                         help="a URL INPUT (s3://, gs://, file://, simplecache::s3://...; needs "
                              "tessaline[remote]): an option of its file system, e.g. "
                              "endpoint_url=http://127.0.0.1:9000 or anon=true (VALUE read as JSON when it "
                              "is JSON); PROTOCOL.KEY=VALUE for one layer of a chain; repeatable")

    _add_vectoriser(shard)
    _add_shard_output(shard)
    shard.set_defaults(run=run_shard)


def _add_shard_size(shard):
    """shard: how many shards, how big."""
    size = shard.add_argument_group("shards (give exactly one of --shards, --target-size)")
    how_many = size.add_mutually_exclusive_group(required=True)
    how_many.add_argument("--shards", "-k", type=cli_type("n_shards", "--shards"), metavar="N",
                          help="number of shards: exactly N (at most one per document); the "
                               "target size is then documents / N")
    how_many.add_argument("--target-size", type=cli_type("target_size", "--target-size"),
                          metavar="S", help="target shard size in documents (the count then "
                                            "lies between documents / cap and documents / "
                                            "(0.55 S) + 1)")
    size.add_argument("--max-size-ratio", type=cli_type("max_size_ratio", "--max-size-ratio"),
                      default=1.5, metavar="R",
                      help="no shard exceeds R x the target size (default: 1.5, at least "
                           f"{MAX_SIZE_RATIO_MIN})")
    size.add_argument("--sample-size", type=cli_type("sample_size", "--sample-size"), metavar="M",
                      help="cluster a random sample of M documents, then assign every document "
                           "to the nearest cluster (at least --shards; default: all documents "
                           "up to 400,000 with terms, above that max(200,000, 100 x shards))")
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
                      help="threads of the native kernels, and processes that read and count "
                           "text (default: all cores, or OMP_NUM_THREADS; text is read by one "
                           "process below 64 MiB; at most the cores this process may use)")
    size.add_argument("--init", choices=("bisect", "random", "k-means++"), default="bisect",
                      help="seeding of the first clustering: bisect (default; better shards, "
                           "several times the clustering's time), random (documents drawn "
                           "uniformly: the fastest), k-means++")
    size.add_argument("--max-iter", type=cli_type("max_iter", "--max-iter"), default=30,
                      metavar="N", help="clustering iterations at most (default: 30)")
    size.add_argument("--top-terms", type=cli_type("n_top_terms", "--top-terms"), default=10,
                      metavar="N", help="terms listed per shard in summary.json (default: 10)")


def _add_shard_clustering(shard):
    """shard: the clustering, and where it runs."""
    cluster = shard.add_argument_group(
        "Dask cluster (optional, needs tessaline[dask]; the partitions of a pattern or a folder "
        "of JSON lines files are read by the workers, any other input is read here and its "
        "row ranges sent to the workers)")
    where = cluster.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="run the clustering on an existing Dask cluster, e.g. "
                            "tcp://host:8786 (the workers need tessaline installed)")
    where.add_argument("--workers", type=_positive_int, metavar="N",
                       help="run it on a local cluster of N worker processes, each with "
                            "--threads threads (default: the cores shared out among them)")
    cluster.add_argument("--partitions", type=_positive_int, metavar="P",
                         help="row partitions of an input read here (default: one per worker "
                              "process, whose kernels run on all its threads)")
    kept = shard.add_argument_group(
        "checkpoint (a run stopped by a lost scheduler, driver or machine goes on where it was)")
    kept.add_argument("--checkpoint", metavar="DIR",
                      help="keep each finished stage (the read pass on the workers, the first "
                           "clustering, the split rounds) in the folder DIR (created if missing; "
                           "new, empty or this job's checkpoint); removed once the outputs are written")
    kept.add_argument("--resume", action="store_true",
                      help="with --checkpoint: go on after the last stage kept there, with the "
                           "result the run would have had (the same input and options)")


def _add_vectoriser(shard):
    """shard: how text is counted."""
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
    vect.add_argument("--tmp-dir", metavar="DIR",
                      help="keep the counts in row blocks on disk in a temporary folder made in "
                           "DIR (removed at the end), not in memory; done in the output folder "
                           "anyway for text of more than 1 GiB (a compressed file counts 4x "
                           "its size)")


def _add_shard_output(shard):
    """shard: what is written, and what is said."""
    out = shard.add_argument_group("output and reporting")
    out.add_argument("--plot", action="store_true",
                     help="also write shards.png (needs matplotlib)")
    out.add_argument("--write-shards", nargs="?", const="auto", choices=("auto", "jsonl", "jsonl.gz", "npz"),
                     metavar="FORMAT",
                     help="also write each shard's documents into DIR/shards/, in a second pass "
                          "over the input: text as JSON lines (jsonl, or jsonl.gz), the original "
                          "records; a matrix's rows as .npz files (npz); default: jsonl for text, "
                          "npz for matrices")
    out.add_argument("--force", action="store_true",
                     help="write into DIR even if it is not empty (replaces earlier outputs)")
    out.add_argument("--quiet", "-q", action="store_true",
                     help="no progress bars (they are shown only when stderr is a terminal) "
                          "and no closing line saying what was written where")
    out.add_argument("--debug", action="store_true",
                     help="on error, show the Python traceback")


def _add_assign(commands):
    """The assign command and its options."""
    assign = commands.add_parser(
        "assign", help="put new documents into the shards of a saved sharding",
        description=ASSIGN_DESCRIPTION, formatter_class=argparse.RawDescriptionHelpFormatter)
    assign.add_argument("input", metavar="INPUT", help="the new documents: a file or folder in any "
                                                       "format that shard reads")
    assign.add_argument("--model", "-m", metavar="DIR", required=True,
                        help="the output folder of 'tessaline shard' (its model.json, model.npz, "
                             "vocabulary.txt)")
    assign.add_argument("--out", "-o", metavar="DIR", required=True,
                        help="output folder (created if missing; must be empty unless --force; "
                             "not the model's folder)")
    assign.add_argument("--respect-cap", action="store_true",
                        help="put a document into the most similar shard still below its cap "
                             "(the model's max size), counting the documents before it; when "
                             "every shard is full, into the most similar one")
    assign.add_argument("--update", action="store_true",
                        help="then grow the model in --model DIR by the new documents: their sizes, "
                             "term counts, centroids and background join the model's, and the "
                             "update is kept in its history (without it, the model is only read)")
    assign.add_argument("--write-shards", action="store_true",
                        help="with --update: also add each new document to its shard's files in the "
                             "model's shards/ folder, as a new file per update "
                             "(shard-00042.0001.jsonl beside shard-00042.jsonl)")
    assign.add_argument("--min-df", type=_positive_int, metavar="N",
                        help="with --update, text: terms outside the vocabulary that at least N of "
                             "the new documents hold join it (after its terms, so that old columns "
                             "keep their numbers); the input is then read twice")
    assign.add_argument("--threads", type=cli_type("n_threads", "--threads"), metavar="T",
                        help="threads of the native kernels and processes that count text "
                             "(default: all cores)")
    reading = assign.add_argument_group(
        "input (an option that does not apply to the input's format is an error; text is counted "
        "with the model's vocabulary and vectoriser settings)")
    _add_reading_options(reading, vocabulary=False)
    reading.add_argument("--block-size", type=_positive_int, metavar="N",
                         help="text: documents counted and assigned at once (default: 10000)")
    for name, what in (("--force", "write into DIR even if it is not empty (replaces earlier outputs)"),
                       ("--quiet", "no progress bars and no closing notes"),
                       ("--debug", "on error, show the Python traceback")):
        assign.add_argument(name, *(["-q"] if name == "--quiet" else []), action="store_true", help=what)
    assign.set_defaults(run=run_assign)


def _add_rank(commands):
    """The rank command and its options."""
    rank = commands.add_parser(
        "rank", help="rank the shards of a saved sharding for queries",
        description=RANK_DESCRIPTION, formatter_class=argparse.RawDescriptionHelpFormatter)
    rank.add_argument("queries", metavar="QUERIES",
                      help="queries: one a line (UTF-8), or JSON lines with an id and a query")
    rank.add_argument("--model", "-m", metavar="DIR", required=True,
                      help="the output folder of 'tessaline shard'")
    rank.add_argument("--top", "-n", type=_positive_int, default=None, metavar="N",
                      help="shards listed per query (default: 10, at most the shards; with --recall: "
                           "all the prefix needs)")
    rank.add_argument("--method", choices=RANK_METHODS, default=DEFAULT_METHOD,
                      help=f"how shards are scored (default: {DEFAULT_METHOD})")
    rank.add_argument("--recall", type=_share, default=None, metavar="R",
                      help="list for each query the fewest shards expected to hold a share R of "
                           "what it asks for (0 < R <= 1; method likelihood)")
    rank.add_argument("--out", "-o", metavar="FILE",
                      help="write the ranking into FILE (default: standard output)")
    rank.add_argument("--id-field", default="id", metavar="NAME",
                      help="JSON lines: field of the query id (default: id)")
    rank.add_argument("--query-field", default="query", metavar="NAME",
                      help="JSON lines: field of the query text (default: query)")
    rank.add_argument("--threads", type=cli_type("n_threads", "--threads"), metavar="T",
                      help="threads of the native kernels (default: all cores)")
    rank.add_argument("--force", action="store_true", help="replace FILE if it exists")
    rank.add_argument("--quiet", "-q", action="store_true", help="no closing line")
    rank.add_argument("--debug", action="store_true", help="on error, show the Python traceback")
    rank.set_defaults(run=run_rank)


def _add_rebalance(commands):
    """The rebalance command and its options."""
    rebalance = commands.add_parser(
        "rebalance", help="split the full shards of a saved sharding and merge its tiny ones",
        description=REBALANCE_DESCRIPTION, formatter_class=argparse.RawDescriptionHelpFormatter)
    rebalance.add_argument("--model", "-m", metavar="DIR", required=True,
                           help="the output folder of 'tessaline shard', grown by 'tessaline assign --update'")
    rebalance.add_argument("--input", "-i", metavar="INPUT",
                           help="documents that include every document of the shards to change (for "
                                "example the whole collection), in any format that shard reads; not "
                                "needed when the model's folder holds shard files of text, which are "
                                "read instead (and rewritten for the shards that change)")
    rebalance.add_argument("--out", "-o", metavar="DIR", required=True,
                           help="output folder of moves.tsv and summary.json (not the model's folder)")
    rebalance.add_argument("--merge-below", type=_ratio, default=0.25, metavar="R",
                           help="a shard below R x the target size joins its most similar shard with "
                                "room (default: 0.25)")
    rebalance.add_argument("--seed", type=cli_type("random_state", "--seed"), default=0, metavar="SEED",
                           help="seed of the clusterings that halve the full shards (default: 0)")
    rebalance.add_argument("--threads", type=cli_type("n_threads", "--threads"), metavar="T",
                           help="threads of the native kernels and processes that count text")
    reading = rebalance.add_argument_group("input (text is counted with the model's vocabulary)")
    _add_reading_options(reading, vocabulary=False)
    reading.add_argument("--block-size", type=_positive_int, metavar="N",
                         help="text: documents counted at once (default: 10000)")
    for name, what in (("--force", "write into DIR even if it is not empty (replaces earlier outputs)"),
                       ("--quiet", "no progress bars and no closing notes"),
                       ("--debug", "on error, show the Python traceback")):
        rebalance.add_argument(name, *(["-q"] if name == "--quiet" else []), action="store_true", help=what)
    rebalance.set_defaults(run=run_rebalance)


def _add_status(commands):
    """The status command and its options."""
    status = commands.add_parser(
        "status", help="how full the shards of a saved sharding are, and how well new documents fit",
        description=STATUS_DESCRIPTION, formatter_class=argparse.RawDescriptionHelpFormatter)
    status.add_argument("--model", "-m", metavar="DIR", required=True, help="the output folder of 'tessaline shard'")
    status.add_argument("--rows", type=_positive_int, default=30, metavar="N",
                        help="shards listed, fullest first (default: 30)")
    status.add_argument("--json", action="store_true", help="print every figure as JSON instead")
    status.add_argument("--debug", action="store_true", help="on error, show the Python traceback")
    status.set_defaults(run=run_status, quiet=True)


def _add_serve(commands):
    """The serve command and its options."""
    from ..serve import DEFAULT_MAX_BODY, DEFAULT_MAX_QUERIES
    from .serve import run_serve

    serve = commands.add_parser(
        "serve", help="answer rank and assign requests for a saved sharding over HTTP (JSON)",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description=textwrap.dedent("""\
            Serve a saved sharding over HTTP: the model is read once per worker
            process and only read afterwards (requests never change it).

            endpoints (JSON in and out):
              GET  /health  {"status": "ok", "n_shards", "n_documents", "n_features",
                            "model_version"}
              POST /rank    {"queries": ["text", ...], "top": 10} ("top" optional)
                            -> {"results": [{"shards": [...], "scores": [...]}, ...]}
              POST /assign  {"documents": ["text", ...]}
                            -> {"shards": [...], "similarities": [...]}, each document
                            to its most similar shard (no cap, nothing kept)

            refusals carry {"error": message}: 400 malformed JSON, not an object,
            unknown fields, wrong types; 413 a body over --max-body or more
            than --max-queries texts; 404 unknown path; 405 wrong method.
            Needs the serve extra: pip install 'tessaline[serve]'.

            exit status: 0 stopped (Ctrl-C, SIGTERM); 1 the model cannot be
            read or the server did not start; 2 the command line is wrong, the
            address is taken or the serve extra is missing.

            example:
              tessaline serve --model shards/ --port 8080 --workers 2
              curl -s localhost:8080/rank -d '{"queries": ["sailing boat"], "top": 3}'"""))
    serve.add_argument("--model", "-m", metavar="DIR", required=True, help="the output folder of 'tessaline shard'")
    serve.add_argument("--host", default="127.0.0.1", help="address to listen on (default: 127.0.0.1; "
                                                           "0.0.0.0 for every interface)")
    serve.add_argument("--port", "-p", type=_positive_int, default=8080, metavar="PORT",
                       help="TCP port (default: 8080)")
    serve.add_argument("--workers", type=_positive_int, default=1, metavar="N",
                       help="server processes, each with its own copy of the model (default: 1)")
    serve.add_argument("--threads", type=cli_type("n_threads", "--threads"), metavar="T",
                       help="requests computed at once in each worker, each on one core (default: the "
                            "usable cores divided among the workers)")
    serve.add_argument("--max-body", type=_positive_int, default=DEFAULT_MAX_BODY, metavar="BYTES",
                       help=f"largest request body, in bytes (default: {DEFAULT_MAX_BODY}, 1 MiB)")
    serve.add_argument("--max-queries", type=_positive_int, default=DEFAULT_MAX_QUERIES, metavar="N",
                       help=f"most queries or documents in one request (default: {DEFAULT_MAX_QUERIES})")
    serve.add_argument("--quiet", "-q", action="store_true", help="no closing line")
    serve.add_argument("--debug", action="store_true", help="on error, show the Python traceback")
    serve.set_defaults(run=run_serve)


def _add_demo(commands):
    """The demo command and its options."""
    demo = commands.add_parser(
        "demo", help="shard the embedded WordNet corpus and compare with k-means",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description=textwrap.dedent("""\
            Shard the corpus that ships with tessaline, the 82,115 noun synsets
            of WordNet 3.0 (gloss, examples and synonyms as text), with default
            settings: 26 shards, the number of its lexicographer categories,
            clustered and balanced into shards of bounded size. Prints the
            shards with their sizes, most common category and top terms, then the normalised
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
    demo.add_argument("--write-corpus", metavar="FILE",
                      help="instead, write the embedded corpus as JSON lines (fields id, "
                           "contents, category; gzip'd if FILE ends in .gz) for the other "
                           "commands to read, and stop")
    demo.add_argument("--force", action="store_true", help="with --write-corpus: replace FILE")
    demo.add_argument("--quiet", "-q", action="store_true", help="no progress bars")
    demo.add_argument("--debug", action="store_true", help="on error, show the traceback")
    demo.set_defaults(run=run_demo)
