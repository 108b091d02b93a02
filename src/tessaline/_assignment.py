"""The assignment file: ``id<TAB>shard`` lines, with the ids that need it quoted as the ``csv``
module and pandas read them back."""

from __future__ import annotations

import re

# Characters that make an id a quoted field: the separator, the quote, and every character that
# Python's str.splitlines() takes for a line break.
_QUOTED = re.compile("[\t\"\n\r\x0b\x0c\x1c\x1d\x1e\x85\u2028\u2029]")


def _tsv_field(text: str) -> str:
    if _QUOTED.search(text):
        return '"' + text.replace('"', '""') + '"'
    return text


def write_assignment(f, ids, labels, *, header=True, first=0) -> None:
    """``id<TAB>shard`` lines after a header. An id holding a tab, a double quote or a line
    break (any character that ``str.splitlines`` breaks at) is written in double quotes with its
    quotes doubled, as the ``csv`` module and pandas read it back; an empty id is refused.
    Without ``header``, lines that continue a file (``first``: the number of documents before)."""
    if header:
        f.write("id\tshard\n")
    step = 100_000
    for lo in range(0, len(ids), step):
        chunk_ids = ids[lo:lo + step]
        if not all(chunk_ids):
            n = first + lo + next(i for i, x in enumerate(chunk_ids) if not x)
            raise ValueError(f"document {n + 1} has an empty id, which the assignment cannot "
                            f"name")
        chunk = labels[lo:lo + step].tolist()
        text = "".join(f"{_tsv_field(i)}\t{s}\n" for i, s in zip(chunk_ids, chunk))
        try:
            f.write(text)
        except UnicodeEncodeError:
            bad = next(i for i, x in enumerate(chunk_ids) if not _encodable(x))
            raise ValueError(f"document {first + lo + bad + 1} has an id that is not text "
                            f"({chunk_ids[bad]!r}: a lone surrogate), which the assignment cannot "
                            f"hold") from None


def _encodable(text: str) -> bool:
    try:
        text.encode("utf-8", "surrogateescape")
        return True
    except UnicodeEncodeError:
        return False


def read_assignment(path, columns=2):
    """The rows of an assignment file (``id<TAB>shard``; with ``columns=3``, a file of moves,
    ``id<TAB>from<TAB>to``), as (id, shard numbers...) tuples, the ids as written (quoted ones
    unquoted, bytes that are not UTF-8 kept as lone surrogates). Raises ValueError naming the
    file and line of a row that is not one."""
    import csv
    import io

    from ._files import open_regular

    with io.TextIOWrapper(open_regular(path), encoding="utf-8", errors="surrogateescape", newline="") as f:
        rows = csv.reader(f, delimiter="\t", quotechar='"', strict=True)
        try:
            header = next(rows, None)
            if header is None or len(header) != columns or header[0] != "id":
                raise ValueError(f"{path}: not an assignment file (its first line must be the header "
                                 f"{'id<TAB>shard' if columns == 2 else 'id<TAB>from<TAB>to'})")
            for row in rows:
                if len(row) != columns or not row[0]:
                    raise ValueError(f"{path}: line {rows.line_num}: expected {columns} fields, an id first")
                try:
                    numbers = tuple(int(x) for x in row[1:])
                except ValueError:
                    raise ValueError(f"{path}: line {rows.line_num}: a shard number must be an integer") from None
                if any(n < 0 for n in numbers):
                    raise ValueError(f"{path}: line {rows.line_num}: a shard number must not be negative")
                yield (row[0], *numbers)
        except csv.Error as exc:
            raise ValueError(f"{path}: line {rows.line_num}: {exc}") from None
