"""The ``rebalance`` command: a kept sharding's full shards halved and its tiny ones merged, only
their documents moved, the model replaced in its folder."""

from __future__ import annotations

import contextlib
import json
import os
import time
from pathlib import Path

import numpy as np

from .._assignment import _tsv_field
from .common import (
    PROG,
    DataError,
    UsageError,
    _json_default,
    _progress_wanted,
    _say,
    _versions,
)
from .model import (
    _ASSIGN_READ,
    _check_reading,
    _keep_model,
    _load_model,
    _regroup,
    _same_folder,
)
from .output import _OutputDir

REBALANCE_OUTPUTS = ("moves.tsv", "summary.json")


def run_rebalance(args) -> int:
    from ..model.format import MODEL_FILES
    from ..model.history import log_files, members, moves_name
    from ..sharding.rebalance import rebalance, to_change

    t_start = time.perf_counter()
    if _same_folder(args.out, args.model):
        raise UsageError(f"--out {args.out} is the model's folder: write the moves elsewhere")
    if Path(os.path.realpath(args.model)) in Path(os.path.realpath(args.out)).parents:
        raise UsageError(f"--out {args.out} is inside the model's folder {args.model}: write the moves elsewhere")
    if not Path(args.model).is_dir():
        raise UsageError(f"--model {args.model}: no such folder")
    shard_folder = Path(args.model) / "shards"
    kind = _shard_kind(args, shard_folder)
    if kind is None and args.input is None:
        raise UsageError("--input is needed: the model's folder holds no shard files to read the documents from")
    keeper = _OutputDir(args.model, True, outputs=MODEL_FILES, option="--model", keep_others=True)
    keeper.create()
    try:
        model = _load_model(args.model)
        if model.term_counts is None:
            raise DataError(f"--model {args.model}: the model keeps no per-shard term counts, so its shards "
                            f"cannot be split: shard the collection again")
        if not log_files(args.model):
            raise DataError(f"--model {args.model}: no assignment.tsv, so where the documents are is "
                            f"unknown (a model saved from Python): cut it with 'tessaline shard'")
        if args.input is not None:
            _check_reading(args, model)
        split, merge = to_change(model, args.merge_below)
        out = _OutputDir(args.out, args.force, outputs=REBALANCE_OUTPUTS)
        try:
            out.create()
            records = None
            if split.size or merge.size:
                ids, labels = members(args.model, np.concatenate([split, merge]))
                if kind is not None:   # the documents of the shards to change are in their files
                    counts, labels, ids, records = _from_shard_files(model, shard_folder, kind, ids, labels)
                else:
                    counts, labels, ids = _documents_of(args, model, ids, labels, out, _progress_wanted(args))
                done = rebalance(model, counts, labels, merge_below=args.merge_below, random_state=args.seed)
            else:
                done = None
            renamed = None
            if done is not None and done.renumbered:
                # the documents of shards that only changed number move too, in the folder's
                # record of where every document is (read before this rebalance is in it)
                renamed = members(args.model, list(done.renumbered))
            with out.open("moves.tsv", errors="surrogateescape") as f:
                _write_moves(f, ids if done is not None else [], done, renamed)
            summary = _summary(args, model, done, split, merge, t_start)
            out.write_json("summary.json", summary)
            # the model first (its folder keeps the moves too): --out never reports moves that
            # are not in it, and a rebalance run again after a kill finds nothing left to do
            if done is not None:
                if kind is not None:
                    _rewrite_shard_files(keeper, shard_folder, kind, done, records, len(model.updates))
                _keep_model(keeper, model, {moves_name(len(model.updates)): out.staging / "moves.tsv"})
            else:
                keeper.abort()
            out.commit()
        except BaseException:
            out.abort()
            raise
    except BaseException:
        keeper.abort()
        raise
    if not args.quiet:
        if done is None and (split.size or merge.size):
            _say(f"{PROG}: note: {merge.size} shards are below {args.merge_below:g} x the target, but none of "
                 f"them has a shard with room for it to join: nothing moved")
        elif done is None:
            _say(f"{PROG}: note: no shard is above its cap of {model.max_size} or below "
                 f"{args.merge_below:g} x the target: nothing moved")
        else:
            _say(f"{PROG}: note: {len(done.split)} splits, {len(done.merged)} merges, "
                 f"{done.moved.size} documents moved; the model in {args.model} has {model.n_shards} shards")
        _say(f"{PROG}: wrote moves.tsv, summary.json to {out.path} in {time.perf_counter() - t_start:.1f} s")
    return 0


def _shard_kind(args, folder):
    """The kind of the model's shard files (None without them); rebalance rewrites text ones."""
    from ..sharding.files import ours, pieces

    if not folder.exists():
        return None
    if not folder.is_dir() or folder.is_symlink() or not ours(folder):
        raise UsageError(f"--model {args.model}: 'shards' holds files that are not shard files")
    try:
        kind = pieces(folder)[1]
    except ValueError as exc:
        raise UsageError(str(exc)) from None
    if kind == "npz":
        raise UsageError(f"--model {args.model}: rebalance rewrites shard files of text, not npz ones: move "
                         f"'shards' away first (and give --input)")
    return kind


def _from_shard_files(model, folder, kind, ids, labels):
    """The documents ``ids`` read from their shards' files: their counts over the model's terms
    (with its vectoriser), their shards, their ids and their records (the lines as written), in
    the files' order; every one must be found."""
    import scipy.sparse as sp

    from ..readers.sources import JsonLinesSource
    from ..sharding.files import pieces

    shard_of = dict(zip(ids, labels.tolist()))
    by_shard, _ = pieces(folder)
    reader = model.reader or {}
    id_field = reader.get("id_field", "id") if reader.get("format") == "jsonl" else "id"
    text_field = reader.get("text_field", "contents") if reader.get("format") == "jsonl" else "contents"
    found_ids, found_labels, records, texts = [], [], [], []
    for s in sorted(set(labels.tolist())):
        for _, name in by_shard.get(s, []):
            source = JsonLinesSource(folder / name, id_field, text_field)
            for item in source.records(source.items()):
                parsed = source.parse(item)
                if parsed is None:
                    continue
                doc = parsed[0]
                if shard_of.get(doc) != s:
                    continue   # moved on since, or an older copy
                del shard_of[doc]
                found_ids.append(doc)
                found_labels.append(s)
                texts.append(parsed[1])
                records.append(item[1].rstrip(b"\r") + b"\n")
    if shard_of:
        missing = next(iter(shard_of))
        raise DataError(f"{folder}: {len(shard_of)} documents of the shards to change are in no shard file "
                        f"(such as {missing!r}): the files do not hold what the model's log says")
    step = 10_000
    parts = [model.count_texts(texts[lo:lo + step]) for lo in range(0, len(texts), step)]
    counts = sp.vstack(parts, format="csr") if len(parts) != 1 else parts[0]
    return counts, np.asarray(found_labels, np.int64), found_ids, records


def _rewrite_shard_files(keeper, folder, kind, done, records, entry):
    """The shard files after a rebalance, into the model's folder with the model: a shard split
    (either half) gets one new file of all its documents, in place of its files; a shard another
    joined keeps its files and gets a new one of the documents that joined it; a shard whose
    number changed gets its files under the new number; a shard that joined another has none
    left. The new files are named with the rebalance's number in the history."""
    import gzip
    import shutil

    from ..sharding.files import pieces, shard_file

    by_shard, _ = pieces(folder)
    staged = keeper.folder("shards")
    old = done.before
    final = done.final
    whole = {int(final[s]) for pair in done.split for s in pair}
    new_records = {}
    for i, f in enumerate(done.labels.tolist()):
        if f in whole or int(old[i]) != f and final[int(old[i])] != f:
            new_records.setdefault(f, []).append(records[i])
    for s in range(final.size):   # every shard before the rebalance, and the halves
        f = int(final[s])
        if f == s and f not in whole:
            continue   # its files stay as they are (and it may get a new one below)
        gone = f < 0 or f in whole
        for piece, name in by_shard.get(s, []):
            keeper.drop(f"shards/{name}")
            if not gone:
                shutil.copyfile(folder / name, staged / shard_file(f, kind, piece or None))
    for f, lines in new_records.items():
        data = b"".join(lines)
        if kind == "jsonl.gz":
            data = gzip.compress(data, compresslevel=6, mtime=0)
        with open(staged / shard_file(f, kind, entry), "wb") as g:
            g.write(data)


def _documents_of(args, model, ids, labels, out, progress):
    """The counts of the documents ``ids`` (read from --input over the model's terms), their
    shards, and their ids, in input order; every one must be found."""
    import scipy.sparse as sp

    from ..readers import stream_collection

    shard_of = dict(zip(ids, labels.tolist()))
    options = {name: getattr(args, name) for name in _ASSIGN_READ}
    found_ids, found_labels, parts = [], [], []
    blocks = stream_collection(args.input, format=args.format, vocabulary=model.vocabulary,
                               vectorizer=model.vectorizer, progress=progress, avoid=[out.path], **options)
    with contextlib.closing(blocks):
        for batch_ids, counts in _regroup(blocks, 100_000):
            keep = [i for i, doc in enumerate(batch_ids) if doc in shard_of]
            if not keep:
                continue
            parts.append(counts[keep])
            for i in keep:
                doc = batch_ids[i]
                found_ids.append(doc)
                found_labels.append(shard_of.pop(doc))
    if shard_of:
        missing = next(iter(shard_of))
        raise DataError(f"{args.input}: {len(shard_of)} documents of the shards to change are not in it "
                        f"(such as {missing!r}): give the input that holds them all")
    counts = sp.vstack(parts, format="csr") if len(parts) != 1 else parts[0]
    return counts, np.asarray(found_labels, np.int64), found_ids


def _write_moves(f, ids, done, renamed=None):
    """moves.tsv: every document whose shard changes, by topic (split, merged) or by number only
    (``renamed``: (ids, old shards) of the shards renumbered)."""
    f.write("id\tfrom\tto\n")
    if done is None:
        return
    moved = set()
    for i, a, b in zip(done.moved.tolist(), done.moved_from.tolist(), done.moved_to.tolist()):
        f.write(f"{_tsv_field(ids[i])}\t{a}\t{b}\n")
        moved.add(ids[i])
    if renamed is not None:
        for doc, old in zip(renamed[0], renamed[1].tolist()):
            if doc not in moved:
                f.write(f"{_tsv_field(doc)}\t{old}\t{done.renumbered[old]}\n")


def _summary(args, model, done, split, merge, t_start):
    return {
        "model": str(args.model), "cap": model.max_size, "target_size": model.target_size,
        "merge_below": args.merge_below, "over_cap": split.tolist(), "below": merge.tolist(),
        "split": done.split if done else [], "merged": done.merged if done else [],
        "renumbered": {str(k): v for k, v in done.renumbered.items()} if done else {},
        "documents_moved": int(done.moved.size) if done else 0, "n_shards": model.n_shards,
        "sizes": model.sizes.tolist(), "input": None if args.input is None else
        {"path": str(args.input), "format": args.format},
        "command": ["tessaline", *args.argv], "versions": _versions(), "seconds": time.perf_counter() - t_start,
    }



def status_of(model) -> dict:
    """What ``tessaline status`` says of a model, as a dict (its --json)."""
    from ..model.drift import drift_report

    sizes, cap, target = model.sizes, model.max_size, model.target_size
    updates = [u for u in model.updates if u.get("kind", "update") == "update"]
    order = np.argsort(-sizes, kind="stable")
    since, under = model.added_since, model.added_below
    # the documents each shard received since the cut, or since the last rebalance renumbered them
    added = np.zeros(model.n_shards, np.int64)
    for u in model.updates:
        if u.get("kind", "update") == "rebalance":
            added[:] = 0
        elif len(u.get("per_shard_added", ())) == model.n_shards:
            added += np.asarray(u["per_shard_added"], np.int64)
    return {
        "n_shards": model.n_shards, "n_documents": model.n_documents, "target_size": target, "cap": cap,
        "documents_at_cut": model.n_documents - sum(u["documents_added"] for u in updates),
        "documents_added": sum(u["documents_added"] for u in updates), "updates": len(updates),
        "placed_for_room": sum(u.get("placed_for_room", 0) for u in updates),
        "rebalances": len(model.updates) - len(updates),
        "last_change": model.updates[-1]["date"] if model.updates else None,
        "over_cap": int((sizes > cap).sum()), "at_cap": int((sizes == cap).sum()),
        "room": int(np.maximum(cap - sizes, 0).sum()),
        "shards": [{"shard": int(s), "size": int(sizes[s]), "fill": float(sizes[s] / cap),
                    "added": int(added[s]), "drift_counted": int(since[s]), "below_floor": int(under[s]),
                    "drift": float(under[s] / since[s]) if since[s] else None,
                    "top_terms": [t for t, _ in model.top_terms[s][:5]]} for s in order],
        "drift": drift_report(model.similarity_floor, since, under, rows=0),
    }


def run_status(args) -> int:
    model = _load_model(args.model)
    status = status_of(model)
    if args.json:
        print(json.dumps(status, indent=2, default=_json_default))
        return 0
    from .common import _table

    s = status
    print(f"{args.model}: {s['n_shards']} shards, {s['n_documents']} documents ({s['documents_at_cut']} at the "
          f"cut, {s['documents_added']} added in {s['updates']} updates; {s['rebalances']} rebalances)")
    print(f"target {s['target_size']:g}, cap {s['cap']}: {s['over_cap']} shards over the cap, {s['at_cap']} at "
          f"it; room for {s['room']} more documents within the caps")
    rows = [[r["shard"], r["size"], f"{r['fill']:.0%}", r["added"],
             "" if r["drift"] is None else f"{r['drift']:.0%}", ", ".join(map(str, r["top_terms"]))]
            for r in s["shards"][:args.rows]]
    print(_table(rows, ["shard", "size", "of cap", "added", "drift", "top terms"], [">", ">", ">", ">", ">", "<"]))
    if len(s["shards"]) > args.rows:
        print(f"... {len(s['shards']) - args.rows} more shards (all with --json)")
    d = s["drift"]
    if d is None:
        print("drift: unknown (the model keeps no floors: it was cut by an earlier version)")
    elif d["documents"]:
        print(f"drift: {d['below_floor']} of the {d['documents']} documents with terms added since the cut to "
              f"their most similar shard ({d['share']:.1%}) are less similar to it than {d['floor_level']:.0%} "
              f"of its own documents were at the cut")
    if s["placed_for_room"]:
        print(f"{s['placed_for_room']} documents added went to a shard other than their most similar one, which "
              f"was full (not counted in the drift)")
    if s["over_cap"]:
        print(f"advice: {s['over_cap']} shards are over their cap: 'tessaline rebalance' splits them, moving only "
              f"their documents")
    elif s["at_cap"] or s["placed_for_room"]:
        print(f"note: {s['at_cap']} shards are at their cap: with --respect-cap their new documents go to the most "
              f"similar shard with room; 'tessaline rebalance' splits a shard once it is over the cap")
    if d is not None and d["recut_advised"]:
        print(f"advice: drift is above {d['recut_above']:.0%}: the new documents no longer fit the shards "
              f"they went to; cut the collection again ('tessaline shard')")
    return 0
