"""The ``assign`` and ``rank`` commands: a saved sharding applied to new documents, streamed in
blocks, and to queries."""

from __future__ import annotations

import contextlib
import json
import os
import sys
import time
from pathlib import Path

import numpy as np

from .._assignment import _tsv_field, write_assignment
from .._limits import limits
from ..model.drift import below, drift_report
from ..model.history import batch_name
from ..readers import options as reading_options
from .common import (
    PROG,
    DataError,
    UsageError,
    _progress_wanted,
    _say,
    _table,
    _versions,
)
from .output import _OutputDir

ASSIGN_OUTPUTS = ("assignment.tsv", "summary.json")
# The options of assign that concern reading, by the name stream_collection gives them.
_ASSIGN_READ = reading_options.named(when_applied=True, flagged=True)


def _load_model(folder):
    from ..model import ModelError, load

    if not Path(folder).is_dir():
        raise UsageError(f"--model {folder}: no such folder")
    try:
        return load(folder)
    except ModelError as exc:
        raise DataError(str(exc)) from None


def _same_folder(a, b) -> bool:
    return Path(os.path.realpath(a)) == Path(os.path.realpath(b))


def _check_reading(args, model):
    from .._files import is_stream
    from ..readers import FORMAT_OPTIONS, ReadError, check_encoding, detect_format

    stream = is_stream(args.input)
    if not stream and not Path(args.input).exists():
        raise UsageError(f"{args.input}: no such file or folder")
    out = Path(os.path.realpath(args.out))
    given = Path(os.path.realpath(args.input))
    if not stream and (given == out or out in given.parents):
        raise UsageError(f"{args.input} is inside the output folder --out {args.out}: a run never "
                         f"reads its own outputs")
    if args.format is None:
        try:
            args.format = detect_format(args.input)
        except ReadError as exc:
            if stream:
                raise UsageError(f"{args.input}: standard input or a pipe has no name to tell its "
                                 f"format by: give --format") from None
            raise UsageError(str(exc)) from None
    for name, option in _ASSIGN_READ.items():
        if getattr(args, name) is not None and args.format not in FORMAT_OPTIONS[name]:
            raise UsageError(f"{option} applies to {', '.join(FORMAT_OPTIONS[name])} input, not "
                             f"{args.format} ({args.input})")
    if args.encoding is not None:
        try:
            check_encoding(args.encoding)
        except ValueError as exc:
            raise UsageError(f"--encoding: {exc}") from None
    if args.format in ("jsonl", "text-dir") and model.vectorizer is None:
        raise UsageError(f"the model in {args.model} was made from a matrix ({model.reader.get('format')}): "
                         f"it assigns matrices of its {model.n_features} columns, not {args.format} text")


def _check_update(args, model):
    """--update and --min-df: a model that can grow, and text to learn terms from, read twice.
    Returns the input's fingerprint, which the update records (None without --update, or for a
    stream)."""
    if args.min_df is not None:
        from .._files import is_stream

        if not args.update:
            raise UsageError("--min-df learns new terms into the model: it goes with --update")
        if args.format not in ("jsonl", "text-dir"):
            raise UsageError(f"--min-df learns new terms of text, not of {args.format} input")
        if is_stream(args.input):
            raise UsageError(f"{args.input}: --min-df reads the input twice (the new terms, then the "
                             f"counts): save it to a file first")
    if args.write_shards:
        from .._files import is_stream
        from ..sharding.files import check_kind, ours, pieces

        if not args.update:
            raise UsageError("--write-shards adds the documents to the model's shard files: it goes with --update")
        folder = Path(args.model) / "shards"
        if not folder.is_dir() or folder.is_symlink() or not ours(folder):
            raise UsageError(f"--model {args.model}: no shard files ('shards' of 'tessaline shard --write-shards') "
                             f"to add the documents to")
        try:
            kind = pieces(folder)[1]
            if kind is None:
                raise ValueError(f"{folder}: no shard files")
            check_kind(kind, args.format)
        except ValueError as exc:
            raise UsageError(f"--write-shards: {exc}") from None
        if is_stream(args.input):
            raise UsageError(f"{args.input}: --write-shards reads the input twice (the assignment, then the "
                             f"records): save it to a file first")
        args.shard_kind = kind
    if args.update and model.term_counts is None:
        raise DataError(f"--model {args.model}: the model keeps no per-shard term counts (its collection "
                        f"gave none), so it cannot be grown: shard the collection again")
    if args.update:
        out = Path(os.path.realpath(args.out))
        home = Path(os.path.realpath(args.model))
        if home in out.parents:
            raise UsageError(f"--out {args.out} is inside the model's folder {args.model}: write the new "
                             f"assignment elsewhere")
        given = Path(os.path.realpath(args.input))
        if given == home or home in given.parents:
            raise UsageError(f"{args.input} is inside the model's folder {args.model}: its documents are in the "
                             f"model already")
        shards = Path(args.model) / "shards"
        if not args.write_shards and shards.is_dir() and not shards.is_symlink():
            raise UsageError(f"--model {args.model} keeps the shards' documents in 'shards': give --write-shards "
                             f"so that they grow with the model (or move 'shards' away first)")
        seen = _input_fingerprint(args.input)
        for n, entry in enumerate(model.updates, 1):
            if seen is not None and entry.get("input") == seen:
                raise DataError(f"{args.input}: this input was added to the model by update {n} on "
                                f"{entry.get('date')} ({batch_name(n)} in {args.model}): nothing done")
        return seen
    return None


def _input_fingerprint(path):
    """What tells a file given to --update again: its real path, size and modification time
    (None for a stream, which has none)."""
    from .._files import is_stream

    if is_stream(path):
        return None
    st = os.stat(path)
    return {"path": os.path.realpath(path), "size": int(st.st_size), "mtime_ns": int(st.st_mtime_ns)}


def run_assign(args) -> int:
    t_start = time.perf_counter()
    if _same_folder(args.out, args.model):
        raise UsageError(f"--out {args.out} is the model's folder: write the new assignment elsewhere")
    keeper = None
    if args.update:
        from ..model.format import MODEL_FILES

        if not Path(args.model).is_dir():
            raise UsageError(f"--model {args.model}: no such folder")
        # the model's folder is held from before the model is read until the grown one is in
        # place: a second update meanwhile is refused, never lost
        keeper = _OutputDir(args.model, True, outputs=MODEL_FILES, option="--model", keep_others=True)
        keeper.create()
    try:
        model = _load_model(args.model)
        _check_reading(args, model)
        fingerprint = _check_update(args, model)
        out = _OutputDir(args.out, args.force, outputs=ASSIGN_OUTPUTS)
        progress = _progress_wanted(args)
        before = model.sizes.copy()
        try:
            out.create()
            growth, tally = _assign_all(args, model, out, progress)
            summary = _assign_summary(args, model, before, tally, t_start)
            entry = None
            if growth is not None:
                model.add_terms(tally["new_terms"])
                entry = growth.apply(model)
                if fingerprint is not None:   # as it was before it was read
                    entry["input"] = fingerprint
            summary["update"] = entry
            if entry is not None:   # since the cut, with this batch
                summary["drift_since_cut"] = drift_report(model.similarity_floor, model.added_since,
                                                          model.added_below)
            out.write_json("summary.json", summary)
            if keeper is not None:
                # the model first: its folder keeps the batch's assignment too, so a run that dies
                # before --out is written has lost nothing, and assigning the same input again is
                # refused (it is in the model); --out never reports an update that is not in it
                if args.write_shards:
                    _write_shard_pieces(args, keeper, model, tally, out, progress)
                _keep_model(keeper, model, {batch_name(len(model.updates)): out.staging / "assignment.tsv"})
            out.commit()
        except BaseException:
            out.abort()
            raise
    except BaseException:
        if keeper is not None:
            keeper.abort()
        raise
    _assign_notes(args, model, before, summary, out, t_start)
    return 0


def _keep_model(keeper, model, logs):
    """The model's files, and the files of its log (name: the file to copy), into the model's
    folder in one step."""
    import shutil

    for name, write in model.files().items():
        with keeper.open(name, "wb") as f:
            write(f)
    for name, source in logs.items():
        with keeper.open(name, "wb") as f, open(source, "rb") as g:
            shutil.copyfileobj(g, f, 1 << 20)
    keeper.commit()


def _write_shard_pieces(args, keeper, model, tally, out, progress):
    """--write-shards: each new document into a new piece of its shard's files (``shard_file``
    with the update's number), in the model's folder: the records of text read again from the
    input, the rows of a matrix as they were read."""
    import scipy.sparse as sp

    from ..readers import _text_source
    from ..sharding import files as shard_files

    folder = keeper.folder("shards")
    piece = len(model.updates)
    if args.shard_kind == "npz":
        rows = sp.vstack(tally["rows"], format="csr") if len(tally["rows"]) > 1 else tally["rows"][0]
        # numbered on from the collection's rows, as the batch's assignment is
        shard_files.write_matrix_shards(folder, rows, tally["labels"], model.n_shards, progress, piece=piece,
                                        first_row=model.n_documents - tally["n_documents"])
        return
    options = {name: getattr(args, name, None) for name in reading_options.named("source")}
    source = _text_source(Path(args.input), args.format, {k: v for k, v in options.items() if v is not None},
                          [out.path])
    shard_files.write_text_shards(folder, args.shard_kind, source, tally["ids"], tally["labels"], model.n_shards,
                                  progress, every=False, piece=piece)


def _assign_all(args, model, out, progress):
    """Every document of the input assigned, a block at a time, into assignment.tsv; with
    --update, what they add to the model gathered. Returns (the Growth or None, the tally:
    documents, moved for room, without the model's terms, the sizes now)."""
    from ..engine.kernels import threads as thread_limit
    from ..model.grow import Growth
    from ..readers import stream_collection

    options = {name: getattr(args, name) for name in _ASSIGN_READ}
    if args.format in ("jsonl", "text-dir"):
        from .._params import usable_cores

        options["max_jobs"] = None if args.threads is None else min(args.threads, usable_cores())
    learnt = []
    if args.min_df is not None:
        from ..readers import new_terms

        learnt = new_terms(args.input, format=args.format, vocabulary=model.vocabulary,
                           vectorizer=model.vectorizer, min_df=args.min_df, progress=progress,
                           avoid=[out.path], **options)
    growth = Growth(model, extra_terms=len(learnt)) if args.update else None
    sizes = model.sizes.copy()
    since, under = np.zeros(model.n_shards, np.int64), np.zeros(model.n_shards, np.int64)
    width = model.n_features
    n_docs = moved = without_terms = 0
    # for the shard files: the batch's ids and shards (and rows, for a matrix), in input order
    kept_ids, kept_labels, kept_rows = [], [], []
    # with --update a matrix's rows are numbered on from the model's documents (the batches stacked
    # under the collection), and an id may not come twice: the model's folder must know each document
    matrix = args.format not in ("jsonl", "text-dir")
    offset = model.n_documents if args.update and matrix else 0
    first_at = {} if args.update else None
    with out.open("assignment.tsv", errors="surrogateescape") as f, thread_limit(args.threads):
        f.write("id\tshard\n")
        blocks = stream_collection(args.input, format=args.format,
                                   vocabulary=None if model.vocabulary is None else model.vocabulary + learnt,
                                   vectorizer=model.vectorizer, progress=progress,
                                   avoid=[out.path], **options)
        # closed before an error of ours leaves it: the reader's threads and processes end with it
        with contextlib.closing(blocks):
            for ids, counts in _regroup(blocks, limits().assign_docs):
                if counts.shape[1] != width + len(learnt):
                    raise DataError(f"{args.input}: {counts.shape[1]} columns, but the model has "
                                    f"{model.n_features} terms")
                # assigned on the model's terms; the terms it learns count in the sums
                known = counts[:, :width] if learnt else counts
                labels, sims, best = model.assign(known, respect_cap=args.respect_cap, sizes=sizes,
                                                  return_best=True)
                has_terms = known.getnnz(axis=1) > 0
                without_terms += int(np.count_nonzero(~has_terms))
                if model.similarity_floor is not None:   # those the cap sent elsewhere aside
                    got = below(sims, labels, has_terms & (best == labels), model.similarity_floor)
                    since += got[0]
                    under += got[1]
                moved += int((best != labels).sum())
                if offset:
                    ids = [str(offset + int(i)) for i in ids]
                if first_at is not None:
                    for j, doc_id in enumerate(ids, n_docs + 1):
                        if first_at.setdefault(doc_id, j) != j:
                            raise DataError(f"{args.input}: document {j}: id {doc_id!r} again (first at document "
                                            f"{first_at[doc_id]}): with --update every document needs an id of "
                                            f"its own")
                write_assignment(f, ids, labels, header=False, first=n_docs)
                if growth is not None:
                    growth.add(counts, labels, sims, best)
                if args.write_shards:
                    kept_ids.extend(ids)
                    kept_labels.append(labels)
                    if args.shard_kind == "npz":
                        kept_rows.append(counts)
                n_docs += len(ids)
    if n_docs == 0:
        raise DataError(f"{args.input}: no documents")
    return growth, {"n_documents": n_docs, "moved": moved, "without_terms": without_terms, "sizes": sizes,
                    "new_terms": learnt, "drift": drift_report(model.similarity_floor, since, under),
                    "ids": kept_ids, "labels": np.concatenate(kept_labels) if kept_labels else None,
                    "rows": kept_rows}


def _assign_summary(args, model, before, tally, t_start):
    sizes, cap = tally["sizes"], model.max_size
    over = np.flatnonzero(sizes > cap)
    return {
        "n_documents": tally["n_documents"], "model": str(args.model), "respect_cap": bool(args.respect_cap),
        "moved_for_room": tally["moved"] if args.respect_cap else None,
        # they are like no shard: each went to the smallest shard (with room) at its turn
        "without_model_terms": tally["without_terms"],
        "cap": cap, "sizes_before": before.tolist(), "added": (sizes - before).tolist(), "sizes": sizes.tolist(),
        "over_cap": [{"shard": int(s), "size": int(sizes[s]), "over_by": int(sizes[s] - cap)} for s in over],
        "input": {"path": str(args.input), "format": args.format},
        "command": ["tessaline", *args.argv], "versions": _versions(),
        "model_version": model.version, "seconds": time.perf_counter() - t_start,
        # terms outside the vocabulary held by at least --min-df of the documents: learnt with --update
        "new_terms": {"n": len(tally["new_terms"]), "first": tally["new_terms"][:50]}
        if args.min_df is not None else None,
        # this batch's documents below their shard's floor (see tessaline status)
        "drift": tally["drift"],
    }


def _assign_notes(args, model, before, summary, out, t_start):
    sizes, cap = np.asarray(summary["sizes"], np.int64), summary["cap"]
    added = sizes - before
    over = np.flatnonzero(sizes > cap)
    n_docs = summary["n_documents"]
    print(_assign_table(model, before, added, sizes, cap))
    if args.quiet:
        return
    if args.respect_cap:
        _say(f"{PROG}: note: {summary['moved_for_room']} of {n_docs} documents went to a shard other than "
             f"their most similar one, which was full")
    if summary["without_model_terms"]:
        _say(f"{PROG}: note: {summary['without_model_terms']} of {n_docs} documents hold none of the model's "
             f"terms; they went to the smallest shards (see without_model_terms in summary.json)")
    if over.size:
        _say(f"{PROG}: note: {over.size} shards are now over their cap of {cap} documents "
             f"(the largest by {int((sizes[over] - cap).max())})"
             + ("" if args.respect_cap else "; --respect-cap keeps documents out of full shards"))
        # with --respect-cap a shard only goes over its cap once every shard is full
        overfilled = int(np.maximum(sizes - np.maximum(before, cap), 0).sum())
        if args.respect_cap and overfilled:
            _say(f"{PROG}: note: every shard was full for {overfilled} of {n_docs} documents: they went to "
                 f"their most similar shard over its cap; `tessaline rebalance` halves the shards over it")
    if summary["update"] is not None:
        learnt = summary["new_terms"]["n"] if summary["new_terms"] else 0
        _say(f"{PROG}: note: the model in {args.model} now holds {model.n_documents} documents "
             f"({len(model.updates)} update{'s' if len(model.updates) != 1 else ''} since the cut)"
             + (f" and {learnt} new term{'s' if learnt != 1 else ''}" if learnt else ""))
    _say(f"{PROG}: wrote assignment.tsv, summary.json to {out.path} in "
         f"{time.perf_counter() - t_start:.1f} s")


def _regroup(blocks, n):
    """(ids, counts) batches joined into blocks of at least ``n`` documents (the last may be
    smaller), in order."""
    import scipy.sparse as sp

    ids, parts, held = [], [], 0
    for batch_ids, counts in blocks:
        ids.extend(batch_ids)
        parts.append(counts)
        held += len(batch_ids)
        if held >= n:
            yield ids, sp.vstack(parts, format="csr") if len(parts) > 1 else parts[0]
            ids, parts, held = [], [], 0
    if held:
        yield ids, sp.vstack(parts, format="csr") if len(parts) > 1 else parts[0]


def _assign_table(model, before, added, sizes, cap, rows=15):
    order = np.argsort(-added, kind="stable")[:rows]
    order = order[added[order] > 0]
    body = [[int(s), int(added[s]), int(before[s]), int(sizes[s]),
             "over" if sizes[s] > cap else "", ", ".join(str(t) for t, _ in model.top_terms[s][:5])]
            for s in order]
    text = _table(body, ["shard", "added", "before", "now", "cap", "top terms"], [">", ">", ">", ">", "<", "<"])
    busy = int((added > 0).sum())
    if busy > len(order):
        text += f"\n... {busy - len(order)} more shards received documents (all in summary.json)"
    text += (f"\n{int(added.sum())} documents into {busy} of {model.n_shards} shards; cap {cap}, "
             f"{int((sizes > cap).sum())} shards over it")
    return text


def _query_lines(path):
    """The lines of the query file: ``-`` is standard input, and a pipe or FIFO is read as the
    stream it is (rank reads its queries once); any other path must be a regular file."""
    from .._files import NotRegularFile, is_stream, open_regular

    try:
        if str(path) == "-":
            raw = sys.stdin.buffer.read()
        elif is_stream(path):
            with open(path, "rb") as f:
                raw = f.read()
        else:
            with open_regular(path) as f:
                raw = f.read()
        return raw.decode("utf-8").splitlines()
    except UnicodeDecodeError as exc:
        raise DataError(f"{path}: not UTF-8 text (byte {exc.start})") from None
    except NotRegularFile as exc:
        raise UsageError(str(exc)) from None
    except FileNotFoundError:
        raise UsageError(f"{path}: no such file") from None
    except OSError as exc:
        raise DataError(f"{path}: cannot read: {exc.strerror or exc}") from None


def _queries(path, id_field, query_field):
    """(ids, texts) of a query file: JSON lines with an id and a query field when its first
    non-blank line is a JSON object, else one query a line (ids: line numbers from 1)."""
    ids, texts = [], []
    for qid, text in _parsed_queries(_query_lines(path), path, id_field, query_field):
        ids.append(qid)
        texts.append(text)
    if not texts:
        raise DataError(f"{path}: no queries")
    return ids, texts


def _stdin_lines():
    """The lines of standard input as they come, decoded one by one."""
    for n, raw in enumerate(sys.stdin.buffer, 1):
        try:
            yield raw.decode("utf-8").rstrip("\r\n")
        except UnicodeDecodeError as exc:
            raise DataError(f"-: line {n}: not UTF-8 text (byte {exc.start})") from None


def _parsed_queries(lines, path, id_field, query_field):
    """(id, text) of each query of ``lines``, as ``_queries`` reads them, one at a time."""
    as_json = None
    for n, line in enumerate(lines, 1):
        if not line.strip():
            continue
        if as_json is None:
            as_json = line.lstrip().startswith("{")
        if not as_json:
            yield str(n), line
            continue
        try:
            record = json.loads(line)
        except ValueError as exc:
            raise DataError(f"{path}: line {n}: not JSON ({exc})") from None
        if not isinstance(record, dict) or query_field not in record or id_field not in record:
            raise DataError(f"{path}: line {n}: a JSON object with fields {id_field!r} and "
                            f"{query_field!r} is expected")
        qid, text = record[id_field], record[query_field]
        if isinstance(qid, bool) or not isinstance(qid, (str, int)) or not isinstance(text, str):
            raise DataError(f"{path}: line {n}: {id_field!r} must be a string or an integer and "
                            f"{query_field!r} a string")
        yield str(qid), text


def _check_rank_out(args) -> None:
    """--out is a file that is neither an input (the queries, a file of the model) nor inside
    the model's folder, and is replaced only with --force."""
    from .._output import same_file

    target = Path(args.out)
    if os.path.lexists(target):
        if not args.force:
            raise UsageError(f"--out {args.out}: exists (use --force to replace it)")
        if target.is_dir():
            raise UsageError(f"--out {args.out}: is a folder; --out names the file to write")
    if str(args.queries) != "-" and same_file(args.out, args.queries):
        raise UsageError("--out is the query file")
    model = Path(os.path.realpath(args.model))
    where = Path(os.path.realpath(target.parent if str(target.parent) else "."))
    if where == model or model in where.parents:
        raise UsageError(f"--out {args.out} is inside the model's folder {args.model}: a run never "
                         f"writes over what it reads")
    if os.path.exists(target) and any(same_file(target, p) for p in model.iterdir()):
        raise UsageError(f"--out {args.out} is a file of the model in {args.model}")


def run_rank(args) -> int:
    model = _load_model(args.model)
    if str(args.queries) != "-" and not os.path.exists(args.queries):
        raise UsageError(f"{args.queries}: no such file")
    if model.vocabulary is None:
        raise UsageError(f"the model in {args.model} has no vocabulary (made from a matrix without "
                         f"--vocabulary): queries cannot be counted")
    if args.recall is not None:
        if args.method != "likelihood":
            raise UsageError("--recall is calibrated for --method likelihood only")
        if model.calibration is None:
            raise UsageError(f"the model in {args.model} has no calibration (cut on a cluster, from weights, "
                             f"or by an earlier tessaline): --recall cannot be used; use --top")
    if args.method == "likelihood" and model.term_counts is None:
        raise UsageError(f"the model in {args.model} keeps no per-shard term counts (cut on a cluster or "
                         f"from weights): use --method similarity")
    if args.out is not None:
        _check_rank_out(args)
    top = args.top if args.top is not None else (model.n_shards if args.recall is not None else 10)
    from ..engine.kernels import threads as thread_limit

    def ranked(texts):
        return model.rank(texts, top=top, method=args.method, recall=args.recall)

    header = "query\trank\tshard\tscore\n"
    with thread_limit(args.threads):
        if str(args.queries) == "-" and args.out is None:
            # a query at a time, each answered before the next is read
            sys.stdout.write(header)
            sys.stdout.flush()
            n = 0
            for qid, text in _parsed_queries(_stdin_lines(), "-", args.id_field, args.query_field):
                shards, scores = ranked([text])
                sys.stdout.write("".join(_rank_lines(qid, shards[0], scores[0])))
                sys.stdout.flush()
                n += 1
            if n == 0:
                raise DataError("-: no queries")
            return 0
        ids, texts = _queries(args.queries, args.id_field, args.query_field)
        shards, scores = ranked(texts)
    lines = [header]
    for q, qid in enumerate(ids):
        lines.extend(_rank_lines(qid, shards[q], scores[q]))
    text = "".join(lines)
    if args.out is None:
        sys.stdout.write(text)
        return 0
    from .._output import OutputError, write_file

    try:
        write_file(args.out, lambda f: f.write(text), replace=args.force)
    except OutputError as exc:
        raise UsageError(f"--out {exc}") from None
    if not args.quiet:
        listed = int(np.sum(shards >= 0))
        _say(f"{PROG}: ranked {len(ids)} queries ({listed / max(len(ids), 1):.3g} shards each on average) "
             f"into {args.out}")
    return 0


def _rank_lines(qid, shards, scores):
    """The output lines of one query: its shards in order, those past a --recall prefix left out."""
    field = _tsv_field(qid)
    return [f"{field}\t{r + 1}\t{int(s)}\t{scores[r]:.6g}\n" for r, s in enumerate(shards) if s >= 0]
