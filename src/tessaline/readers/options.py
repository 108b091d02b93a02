"""The one table of reading options: which formats each applies to, what the command line calls
it, and whether it says how records are found (``source``), how text is counted
(``vectorizer``) or how a matrix is read (``matrix``). The readers' format rules, the options of
``tessaline shard`` and ``tessaline assign`` and the Dask workers' options are all made from it."""

from __future__ import annotations

from dataclasses import dataclass

TEXT_FORMATS = ("jsonl", "text-dir")
MATRIX_FORMATS = ("npz", "npz-dir", "svmlight", "mtx")


@dataclass(frozen=True)
class ReadingOption:
    formats: tuple
    flag: str | None   # the command line's option; None where the command sets it itself
    group: str         # "source", "vectorizer" or "matrix"
    # whether new documents are read with it too (tessaline assign, a model's reader): how text
    # is counted is the model's, not the new input's
    when_applied: bool = False


READING_OPTIONS = {
    "id_field": ReadingOption(("jsonl",), "--id-field", "source", True),
    "text_field": ReadingOption(("jsonl",), "--text-field", "source", True),
    "encoding": ReadingOption(("text-dir",), "--encoding", "source", True),
    "decode_error": ReadingOption(("text-dir",), "--decode-error", "source", True),
    "include": ReadingOption(("text-dir",), "--include", "source", True),
    "exclude": ReadingOption(("text-dir",), "--exclude", "source", True),
    "skip_binary": ReadingOption(("text-dir",), "--keep-binary", "source", True),
    # how a URL's store is reached (endpoint, credentials): never kept with a model
    "storage_options": ReadingOption(("jsonl",), "--storage-option", "source"),
    "stop_words": ReadingOption(TEXT_FORMATS, "--stop-words", "vectorizer"),
    "min_df": ReadingOption(TEXT_FORMATS, "--min-df", "vectorizer"),
    "max_df": ReadingOption(TEXT_FORMATS, "--max-df", "vectorizer"),
    "max_features": ReadingOption(TEXT_FORMATS, "--max-features", "vectorizer"),
    "lowercase": ReadingOption(TEXT_FORMATS, "--no-lowercase", "vectorizer"),
    "token_pattern": ReadingOption(TEXT_FORMATS, "--token-pattern", "vectorizer"),
    "block_size": ReadingOption(TEXT_FORMATS, "--block-size", "vectorizer", True),
    "n_jobs": ReadingOption(TEXT_FORMATS, None, "vectorizer"),
    "max_jobs": ReadingOption(TEXT_FORMATS, None, "vectorizer"),
    "vocabulary_file": ReadingOption(MATRIX_FORMATS, "--vocabulary", "matrix"),
    "zero_based": ReadingOption(("svmlight",), "--zero-based/--one-based", "matrix", True),
    "n_features": ReadingOption(("svmlight",), "--n-features", "matrix", True),
}

# The formats each option applies to (an option given for another format is refused).
FORMAT_OPTIONS = {name: o.formats for name, o in READING_OPTIONS.items()}


def named(group=None, *, when_applied=None, flagged=False):
    """The options of ``group`` (all groups when None), in the table's order; ``when_applied``:
    only those (not) used when new documents are read; ``flagged``: {name: flag} of those the
    command line takes."""
    chosen = [name for name, o in READING_OPTIONS.items()
              if (group is None or o.group == group) and (when_applied is None or o.when_applied == when_applied)
              and (not flagged or o.flag is not None)]
    if flagged:
        return {name: READING_OPTIONS[name].flag for name in chosen}
    return tuple(chosen)
