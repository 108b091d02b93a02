"""A sharding that grows, against cutting again, on Debian package descriptions:
`python bench/grow.py [--shards 50] [--batches 5] [--seed 0] [--threads N] [--no-save]`.

The packages of bench/debian.py are shuffled with the seed; half of them are cut with `tessaline
shard --shards K` (the long descriptions as `contents`), the rest arrive in `--batches` equal daily
batches. After each batch, side by side, two arms (each a function, ARMS below):

- grown: the batch goes into the kept model with `tessaline assign --update --respect-cap`;
- re-cut: `tessaline shard` cuts everything seen so far again (same K, seed and threads).

Every step runs the real command, end to end, in a subprocess of this interpreter. For each arm:
the NMI of the shard of every document seen so far against the Debian sections; how often `tessaline
rank` puts the right shard (the one holding the package's document) first, in the top 3 and top 5
for the package's one-line synopsis as the query, on one sample of at most --queries packages seen
so far, the same for both arms (the first of one fixed random order of all packages that have been
seen); the largest shard against the cap and the shards at the cap; the documents `--respect-cap`
kept out of their most similar shard (the batch's summary.json); and the wall seconds of the step.
For the grown and rebalanced arms, also what `tessaline status --model DIR --json` says of the arm's
model after the step: the drift since the cut (`drift.share`, with the documents it counts) and the
documents placed for room so far (`placed_for_room`); a re-cut starts afresh, so it has neither.
For the re-cut, also the share of documents it would move in a live system: those whose shard
changes once the re-cut's shards are matched one to one to the grown ones by most overlap (the
Hungarian matching of their contingency table). The commands' outputs are checked against the
library on the same models (ShardModel.assign and .rank) and against each other (sizes, moves; the
status against the model's own counts and the batches' summaries); a disagreement is listed in the
report.

`--rebalance` adds a third arm, rebalanced: the grown arm's step on a model of its own, then
`tessaline rebalance` on it (every document seen so far as its input), timed together; the run stops
with exit status 2 when this tessaline has no such command. Progress goes to stderr, one line a step;
the Markdown report is printed and written to bench/results/<date>-<cores>cores-grow.md (K and
batches in the name when they are not the defaults; an existing report is never replaced: the new
one gets -run2, -run3, ...). Benchmarks quote what was measured side by side in one run; nothing
here passes or fails.
"""

from __future__ import annotations

import argparse
import csv
import datetime
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import debian
import numpy as np
from report import table
from run import cpu_model, git_revision

TESSALINE = [sys.executable, "-m", "tessaline"]
TOPS = (1, 3, 5)
DEFAULT_SHARDS, DEFAULT_BATCHES = 50, 5


class BenchError(RuntimeError):
    """A step of the benchmark could not be run or gave output it cannot use."""


def positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}")
    return value


def seed_value(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected an integer >= 0, got {text!r}") from None
    if not 0 <= value <= 2**32 - 1:
        raise argparse.ArgumentTypeError(f"expected an integer 0 .. 4294967295, got {text!r}")
    return value


def progress(message: str) -> None:
    print(f"grow: {message}", file=sys.stderr, flush=True)


def tessaline(args: list[str], what: str) -> tuple[float, list[str]]:
    """Runs a tessaline command; returns its wall seconds and the notes it wrote on stderr."""
    command = [*TESSALINE, *args]
    start = time.perf_counter()
    done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True, check=False)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        tail = (done.stderr.strip() or done.stdout.strip() or "(no output)").splitlines()[-5:]
        raise BenchError(f"{what}: `tessaline {' '.join(args)}` exited with status {done.returncode}: "
                         + " | ".join(tail))
    notes = [line.split("note:", 1)[1].strip() for line in done.stderr.splitlines() if "note:" in line]
    return seconds, notes


def rebalance_available() -> bool:
    done = subprocess.run([*TESSALINE, "rebalance", "--help"], stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return done.returncode == 0


def write_jsonl(path: str, rows) -> None:
    with open(path, "w", encoding="utf-8") as f:
        f.writelines(json.dumps(row, ensure_ascii=False) + "\n" for row in rows)


def read_assignment(path: str, index: dict, labels: np.ndarray) -> int:
    """Sets labels[index[id]] from an assignment.tsv; returns the number of lines read."""
    lines = 0
    with open(path, newline="", encoding="utf-8") as f:
        reader = csv.reader(f, delimiter="\t")
        header = next(reader, None)
        if header != ["id", "shard"]:
            raise BenchError(f"{path}: header {header!r}, expected ['id', 'shard']")
        for number, row in enumerate(reader, 2):
            if len(row) != 2 or row[0] not in index:
                raise BenchError(f"{path}: line {number}: {row!r} is not a known id and a shard")
            labels[index[row[0]]] = int(row[1])
            lines += 1
    return lines


def read_json(path: str) -> dict:
    with open(path, encoding="utf-8") as f:
        return json.load(f)


class Run:
    """What every arm shares: the packages, their order of arrival, the working folder, the options."""

    def __init__(self, records, args, work):
        self.records = records
        self.args = args
        self.work = work
        self.n = len(records)
        self.index = {r["id"]: i for i, r in enumerate(records)}
        rng = np.random.default_rng(args.seed)
        order = rng.permutation(self.n)
        half = self.n // 2
        self.base = order[:half]
        self.batches = np.array_split(order[half:], args.batches)
        # One fixed order in which packages are picked as queries, drawn once: each step takes the first
        # packages of it that have been seen, so both arms are asked the same queries.
        self.query_order = rng.permutation(self.n)
        _, self.sections = np.unique([r["section"] for r in records], return_inverse=True)
        self.seen = np.zeros(self.n, bool)
        self.arrived: list[np.ndarray] = []
        self.threads = ["--threads", str(args.threads)] if args.threads else []
        self.faults: list[str] = []

    def documents(self, rows):
        return ({"id": self.records[i]["id"], "contents": self.records[i]["description"]} for i in rows)

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def cut(self, rows: np.ndarray, out: str) -> tuple[float, list[str]]:
        source = out + ".jsonl"
        write_jsonl(source, self.documents(rows))
        return tessaline(["shard", source, "--shards", str(self.args.shards), "--seed", str(self.args.seed),
                          "--out", out, *self.threads], f"cut of {len(rows):,} documents")

    def arrive(self, rows: np.ndarray) -> None:
        self.seen[rows] = True
        self.arrived.append(rows)

    def seen_rows(self) -> np.ndarray:
        return np.concatenate(self.arrived)


# Each arm keeps its own state in a dict; start() makes it from the first cut, step() takes one batch.
# A step returns the labels of every document (-1 where not seen), the model folder to measure, its
# wall seconds, the documents moved for room (None where that does not apply) and the command's notes.


def copied_start(name: str):
    """The start of an arm that grows a model of its own: a copy of the cut's folder."""
    def start(run: Run, first: str) -> dict:
        labels = np.full(run.n, -1, np.int64)
        read_assignment(os.path.join(first, "assignment.tsv"), run.index, labels)
        model = run.path(name)
        shutil.copytree(first, model)
        return {"labels": labels, "model": model}
    return start


grown_start = copied_start("grown")


def assign_batch(run: Run, state: dict, batch: int, rows: np.ndarray, name: str):
    source = run.path(f"{name}-batch-{batch}.jsonl")
    out = run.path(f"{name}-assign-{batch}")
    write_jsonl(source, run.documents(rows))
    # The library's answer on the model as it is before the batch: the command must give the same.
    from tessaline import load_shards

    expected, _, best = load_shards(state["model"]).assign([run.records[i]["description"] for i in rows],
                                                           respect_cap=True, return_best=True)
    args = ["assign", source, "--model", state["model"], "--out", out, "--update", "--respect-cap", *run.threads]
    if run.args.min_df:
        args += ["--min-df", str(run.args.min_df)]
    seconds, notes = tessaline(args, f"batch {batch} into the {name} model")
    got = read_assignment(os.path.join(out, "assignment.tsv"), run.index, state["labels"])
    if got != len(rows):
        raise BenchError(f"{out}/assignment.tsv: {got:,} lines for a batch of {len(rows):,} documents")
    summary = read_json(os.path.join(out, "summary.json"))
    step = f"{name}, batch {batch}"
    got_labels = state["labels"][rows]
    if not np.array_equal(got_labels, expected):
        run.faults.append(f"{step}: `tessaline assign --respect-cap` put {int(np.sum(got_labels != expected)):,} "
                          "documents into another shard than ShardModel.assign(respect_cap=True) on the same model")
    if summary.get("moved_for_room") != int(np.sum(expected != best)):
        run.faults.append(f"{step}: summary.json moved_for_room {summary.get('moved_for_room')!r}, but "
                          f"{int(np.sum(expected != best)):,} documents are not in their most similar shard")
    meta = read_json(os.path.join(state["model"], "model.json"))
    before, added, after = (np.asarray(summary.get(key, []), np.int64) for key in ("sizes_before", "added", "sizes"))
    if len(before) != len(after) or len(added) != len(after) or not np.array_equal(before + added, after):
        run.faults.append(f"{step}: summary.json sizes_before + added differ from sizes")
    if not np.array_equal(after, np.asarray(meta["sizes"], np.int64)):
        run.faults.append(f"{step}: summary.json sizes differ from the updated model.json sizes")
    if summary.get("cap") != meta.get("max_size"):
        run.faults.append(f"{step}: summary.json cap {summary.get('cap')!r}, model.json max_size "
                          f"{meta.get('max_size')!r}")
    state["placed_for_room"] = state.get("placed_for_room", 0) + int(summary.get("moved_for_room") or 0)
    state["summary"] = summary
    return seconds, notes, summary


def grown_step(run: Run, state: dict, batch: int, rows: np.ndarray):
    seconds, notes, summary = assign_batch(run, state, batch, rows, "grown")
    return state["labels"].copy(), state["model"], seconds, summary.get("moved_for_room"), notes


def recut_start(run: Run, first: str) -> dict:
    return {}


def recut_step(run: Run, state: dict, batch: int, rows: np.ndarray):
    out = run.path(f"recut-{batch}")
    seen = run.seen_rows()
    seconds, notes = run.cut(seen, out)
    labels = np.full(run.n, -1, np.int64)
    got = read_assignment(os.path.join(out, "assignment.tsv"), run.index, labels)
    if got != len(seen):
        raise BenchError(f"{out}/assignment.tsv: {got:,} lines for {len(seen):,} documents")
    if previous := state.get("previous"):
        shutil.rmtree(previous)  # only the last re-cut is measured; the folders add up otherwise
        os.unlink(previous + ".jsonl")
    state["previous"] = out
    return labels, out, seconds, None, notes


rebalanced_start = copied_start("rebalanced")


def rebalanced_step(run: Run, state: dict, batch: int, rows: np.ndarray):
    """The grown arm's step, then `tessaline rebalance` on this arm's own model, with every document
    seen so far as its input. Its moves.tsv (id, from, to) and the shards summary.json says were
    renumbered (their documents unmoved) give the labels now."""
    assign_seconds, notes, summary = assign_batch(run, state, batch, rows, "rebalanced")
    source = run.path(f"rebalanced-seen-{batch}.jsonl")
    write_jsonl(source, run.documents(run.seen_rows()))
    out = run.path(f"rebalance-{batch}")
    seconds, more = tessaline(["rebalance", "--model", state["model"], "--input", source, "--out", out,
                               "--seed", str(run.args.seed), *run.threads], f"rebalance after batch {batch}")
    os.unlink(source)
    done = read_json(os.path.join(out, "summary.json"))
    labels = state["labels"]
    before = labels.copy()
    for old, new in done.get("renumbered", {}).items():
        labels[before == int(old)] = int(new)
    with open(os.path.join(out, "moves.tsv"), newline="", encoding="utf-8") as f:
        reader = csv.reader(f, delimiter="\t")
        header = next(reader, None)
        if header != ["id", "from", "to"]:
            raise BenchError(f"{out}/moves.tsv: header {header!r}, expected ['id', 'from', 'to']")
        for number, row in enumerate(reader, 2):
            if len(row) != 3 or row[0] not in run.index:
                raise BenchError(f"{out}/moves.tsv: line {number}: {row!r} is not a known id, from and to")
            i = run.index[row[0]]
            if before[i] != int(row[1]):
                run.faults.append(f"rebalanced, batch {batch}: moves.tsv line {number}: {row[0]!r} moves from "
                                  f"shard {row[1]}, but it was in shard {before[i]}")
            labels[i] = int(row[2])
    return labels.copy(), state["model"], assign_seconds + seconds, summary.get("moved_for_room"), notes + more


def arm_status(run: Run, name: str, state: dict, model: str, m: dict, step: str) -> dict:
    """What `tessaline status --model DIR --json` says of an arm's model, checked against the model
    itself, the arm's measures and the batches' summaries."""
    command = [*TESSALINE, "status", "--model", model, "--json"]
    done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        tail = (done.stderr.strip() or "(no output)").splitlines()[-3:]
        raise BenchError(f"{name}, {step}: `tessaline status --model {model} --json` exited with status "
                         f"{done.returncode}: " + " | ".join(tail))
    try:
        status = json.loads(done.stdout)
        drift = status["drift"]
        placed = int(status["placed_for_room"])
        over, at = int(status["over_cap"]), int(status["at_cap"])
        if drift is not None:
            share, counted = float(drift["share"]), int(drift["documents"])
    except (ValueError, KeyError, TypeError) as error:
        raise BenchError(f"{name}, {step}: `tessaline status --json` gave output this cannot read "
                         f"({type(error).__name__}: {error})") from None
    where = f"{name}, {step}: `tessaline status`"
    if drift is None:
        run.faults.append(f"{where} knows no drift (no floors in a model this tessaline cut)")
        share = counted = None
    else:
        from tessaline import load_shards

        library = load_shards(model)
        since, below = int(np.sum(library.added_since)), int(np.sum(library.added_below))
        if counted != since or abs(share - (below / since if since else 0.0)) > 1e-12:
            run.faults.append(f"{where}: drift {share!r} of {counted:,} documents, but the model counts "
                              f"{below:,} below their floor of {since:,}")
        summary = state.get("summary", {}).get("drift_since_cut")
        if name == "grown" and summary is not None and abs(summary.get("share", -1.0) - share) > 1e-12:
            run.faults.append(f"{where}: drift {share!r}, but the batch's summary.json drift_since_cut "
                              f"{summary.get('share')!r}")
        added = m["documents"] - len(run.base)
        if counted + placed > added:
            run.faults.append(f"{where}: drift counts {counted:,} documents and {placed:,} were placed for room, "
                              f"more than the {added:,} added since the cut")
    if placed != state.get("placed_for_room", 0):
        run.faults.append(f"{where}: placed_for_room {placed:,}, but the batches' summary.json moved_for_room "
                          f"add up to {state.get('placed_for_room', 0):,}")
    # status counts a shard at its cap when its size equals it; the table's "at cap" counts those over it too
    if over != m["over_cap"] or at != m["at_cap"] - m["over_cap"]:
        run.faults.append(f"{where}: {at} shards at the cap and {over} over it, but model.json sizes give "
                          f"{m['at_cap'] - m['over_cap']} and {m['over_cap']}")
    return {"drift": share, "drift_documents": counted, "placed_for_room": placed}


ARMS = {"grown": (grown_start, grown_step), "re-cut": (recut_start, recut_step)}
REBALANCE_ARM = {"rebalanced": (rebalanced_start, rebalanced_step)}


def hit_rates(run: Run, labels: np.ndarray, model: str, queries: str, sample: np.ndarray) -> list[float]:
    ranking = run.path("ranking.tsv")
    if os.path.exists(ranking):
        os.unlink(ranking)
    tessaline(["rank", queries, "--model", model, "--top", str(max(TOPS)), "--out", ranking, "--quiet",
               *run.threads], f"ranking of {model}")
    best = np.full((len(sample), max(TOPS)), -1, np.int64)
    where = {run.records[i]["id"]: j for j, i in enumerate(sample)}
    with open(ranking, newline="", encoding="utf-8") as f:
        reader = csv.reader(f, delimiter="\t")
        header = next(reader, None)
        if header != ["query", "rank", "shard", "score"]:
            raise BenchError(f"{ranking}: header {header!r}, expected query, rank, shard, score")
        for number, row in enumerate(reader, 2):
            try:
                j, rank, shard = where[row[0]], int(row[1]), int(row[2])
            except (KeyError, IndexError, ValueError):
                raise BenchError(f"{ranking}: line {number}: {row!r} is not a query, a rank and a shard") from None
            if not 1 <= rank <= max(TOPS):
                raise BenchError(f"{ranking}: line {number}: rank {rank} outside 1 .. {max(TOPS)}")
            best[j, rank - 1] = shard
    if (best < 0).any():
        raise BenchError(f"{ranking}: {int((best < 0).any(axis=1).sum()):,} queries lack a rank")
    from tessaline import load_shards

    library, _ = load_shards(model).rank([run.records[i]["synopsis"] for i in sample], top=max(TOPS))
    if not np.array_equal(np.asarray(library), best):
        differ = int(np.sum((np.asarray(library) != best).any(axis=1)))
        run.faults.append(f"{os.path.basename(model)}: `tessaline rank` ranked {differ:,} of {len(sample):,} queries "
                          "otherwise than ShardModel.rank on the same model")
    right = labels[sample]
    return [float(np.mean((best[:, :t] == right[:, None]).any(axis=1))) for t in TOPS]


def measure(run: Run, name: str, labels: np.ndarray, model: str, queries: str, sample: np.ndarray,
            step: str) -> dict:
    from sklearn.metrics import normalized_mutual_info_score

    seen = run.seen
    if (labels[seen] < 0).any() or (labels[~seen] >= 0).any():
        raise BenchError(f"{name}, {step}: the labels do not cover exactly the documents seen")
    meta = read_json(os.path.join(model, "model.json"))
    sizes, cap = np.asarray(meta["sizes"], np.int64), int(meta["max_size"])
    counted = np.bincount(labels[seen], minlength=len(sizes))
    if len(counted) != len(sizes) or not np.array_equal(counted, sizes):
        run.faults.append(f"{name}, {step}: model.json sizes (sum {int(sizes.sum()):,}) differ from the documents "
                      f"assigned to each shard (sum {int(counted.sum()):,}) on "
                      f"{int(np.sum(counted[:len(sizes)] != sizes[:len(counted)]))} shards")
    return {"documents": int(seen.sum()),
            "nmi": float(normalized_mutual_info_score(run.sections[seen], labels[seen])),
            "hits": hit_rates(run, labels, model, queries, sample),
            "largest": int(sizes.max()), "cap": cap, "at_cap": int(np.sum(sizes >= cap)),
            "over_cap": int(np.sum(sizes > cap)), "shards": len(sizes)}


def moved_by_recut(recut: np.ndarray, grown: np.ndarray, seen: np.ndarray) -> float:
    """The share of documents whose shard a re-cut changes, its shards matched one to one to the grown
    ones so that as many documents as possible stay."""
    from scipy.optimize import linear_sum_assignment

    r, g = recut[seen], grown[seen]
    table_ = np.zeros((r.max() + 1, g.max() + 1), np.int64)
    np.add.at(table_, (r, g), 1)
    rows, cols = linear_sum_assignment(table_, maximize=True)
    return 1.0 - table_[rows, cols].sum() / len(r)


def results_path(folder: str, cores: int, args) -> str:
    tag = f"{datetime.date.today()}-{cores}cores"
    if (args.shards, args.batches) != (DEFAULT_SHARDS, DEFAULT_BATCHES):
        tag += f"-{args.shards}shards-{args.batches}batches"
    if args.rebalance:
        tag += "-rebalance"
    return os.path.join(folder, f"{tag}-grow.md")


def save(folder: str, path: str, text: str) -> str:
    """Writes the report whole under a name no other file has (never replacing one)."""
    os.makedirs(folder, exist_ok=True)
    tmp = os.path.join(folder, f".grow.{os.getpid()}.tmp")
    with open(tmp, "x", encoding="utf-8") as f:
        f.write(text)
    try:
        stem, n = path[: -len("-grow.md")], 1
        while True:
            try:
                os.link(tmp, path)
                return path
            except FileExistsError:
                n += 1
                path = f"{stem}-run{n}-grow.md"
    finally:
        os.unlink(tmp)


def percent(x: float) -> str:
    return f"{100 * x:.1f}%"


def versions() -> str:
    import scipy
    import sklearn

    try:
        from importlib.metadata import version

        tess = version("tessaline")
    except Exception:  # noqa: BLE001 (a checkout that is not installed)
        tess = "unknown"
    return (f"tessaline {tess}, Python {platform.python_version()}, NumPy {np.__version__}, "
            f"SciPy {scipy.__version__}, scikit-learn {sklearn.__version__}")


def report(run: Run, args, rows: list[dict], meta: dict) -> str:
    out = ["# A sharding that grows against cutting again: Debian package descriptions", ""]
    out += [f"- date: {meta['date']}; revision {meta['revision']}; {meta['versions']}",
            (f"- machine: {meta['cpu']}, {meta['cores']} cores (os.cpu_count()); load average (1, 5, 15 min) "
            f"{meta['load_start']} at the start, {meta['load_end']} at the end; threads: "
            f"{args.threads or 'all cores (the default)'}"),
            f"- data: {meta['packages']}",
            (f"- run: seed {args.seed}; {len(run.base):,} packages cut into {args.shards} shards (`tessaline shard "
            f"--shards {args.shards} --seed {args.seed}`, the long descriptions as contents), then "
            f"{args.batches} batches of {', '.join(f'{len(b):,}' for b in run.batches)} packages; grown: `tessaline "
            f"assign BATCH --model DIR --update --respect-cap{f' --min-df {args.min_df}' if args.min_df else ''}`; "
            f"re-cut: `tessaline shard` on every package seen so far, same K, seed and threads"),
            (f"- queries: the synopsis of each of at most {args.queries:,} packages seen so far (the first seen of "
            f"one fixed random order of all packages; the same for every arm of a step), ranked with `tessaline "
            f"rank --top {max(TOPS)}`; right: the shard holding that package's document in the arm measured"),
            ("- NMI: of the shard of every package seen so far against its Debian section; largest / cap: the "
            "largest shard's size and the model's cap (its max_size); at cap: the shards whose size is at least "
            "the cap (over: above it); moved for room: the batch's documents that --respect-cap kept out of their "
            "most similar shard; moved vs grown: the share of documents seen so far whose shard the re-cut changes, "
            "its shards matched one to one to the grown arm's by most overlap (Hungarian matching); seconds: the "
            "wall time of the step's command, end to end"),
            ("- drift since cut: the share of the documents added since the cut that went to their most similar "
             "shard and are less similar to it than 5 % of that shard's own documents were at the cut (about 5 % "
             "for documents like the collection's); from `tessaline status --model DIR --json` (`drift.share`, in "
             "brackets the documents it counts, `drift.documents`) after the step, as are the documents placed for "
             "room so far (`placed_for_room`: those of every batch since the cut that --respect-cap kept out of "
             "their most similar shard); a re-cut starts afresh, so it has neither")]
    if "rebalanced" in {r["arm"] for r in rows}:
        out.append("- rebalanced: the grown arm's `tessaline assign` on a model of its own, then `tessaline rebalance "
                   f"--model DIR --input SEEN --seed {args.seed}` (SEEN: every package seen so far); its seconds are "
                   "both commands'; its moved vs grown is against the grown arm, matched as for the re-cut; its drift "
                   "is status's: a shard that a rebalance made anew (a half of a split) is held to a floor of its own "
                   "documents from then on, and the documents added to it before no longer count")
    out.append("")
    headers = ["batch", "arm", "documents", "shards", "NMI", "hit@1", "hit@3", "hit@5", "largest / cap", "at cap (over)",
               "moved for room", "drift since cut", "placed for room so far", "moved vs grown", "seconds"]
    lines = []
    for r in rows:
        m = r["measure"]
        lines.append([r["batch"], r["arm"], f"{m['documents']:,}", m["shards"], f"{m['nmi']:.3f}",
                      *[f"{h:.3f}" for h in m["hits"]], f"{m['largest']:,} / {m['cap']:,}",
                      f"{m['at_cap']} ({m['over_cap']})",
                      "-" if r["moved_for_room"] is None else f"{r['moved_for_room']:,}",
                      drift_text(r.get("status")),
                      "-" if r.get("status") is None else f"{r['status']['placed_for_room']:,}",
                      "-" if r.get("moved") is None else percent(r["moved"]), f"{r['seconds']:.1f}"])
    out += table(headers, lines)
    ratios = []
    by_batch: dict = {}
    for r in rows:
        by_batch.setdefault(r["batch"], {})[r["arm"]] = r
    for batch, arms in by_batch.items():
        if "grown" in arms and "re-cut" in arms:
            g, c = arms["grown"], arms["re-cut"]
            ratios.append([batch, drift_text(g.get("status")), f"{g['measure']['nmi'] / c['measure']['nmi']:.3f}",
                           f"{g['measure']['hits'][0] - c['measure']['hits'][0]:+.3f}",
                           f"{g['measure']['hits'][2] - c['measure']['hits'][2]:+.3f}",
                           f"{c['seconds'] / g['seconds']:.2f}x", percent(c["moved"])])
    if ratios:
        out += ["", "Side by side, per batch:", ""]
        out += table(["batch", "grown drift since cut", "NMI grown / re-cut", "hit@1 grown - re-cut", "hit@5 grown - re-cut",
                      "seconds re-cut / grown", "a re-cut moves"], ratios)
    if meta["notes"]:
        out += ["", "Notes of the commands (stderr):", ""] + [f"- {n}" for n in meta["notes"]]
    out += ["", ("Checks of the commands' outputs (the grown arm's assignment against ShardModel.assign on the same "
            "model, the ranking against ShardModel.rank, moved_for_room against the documents outside their most similar shard, summary.json sizes "
            "against model.json, model.json sizes against the assignment of every arm, `tessaline status`'s drift against the "
            "model's counts and the grown arm's summary.json drift_since_cut, its placed_for_room against the batches' "
            "moved_for_room and its shards at and over the cap against model.json):"), ""]
    out += [f"- **{f}**" for f in run.faults] or ["- all agree"]
    return "\n".join(out) + "\n"


def drift_text(status) -> str:
    if status is None or status["drift"] is None:
        return "-"
    return f"{percent(status['drift'])} ({status['drift_documents']:,})"


def load_text() -> str:
    return ", ".join(f"{x:.2f}" for x in os.getloadavg())


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shards", type=positive, default=DEFAULT_SHARDS, help="K, the shards of every cut")
    parser.add_argument("--batches", type=positive, default=DEFAULT_BATCHES,
                        help="batches the second half of the packages arrives in")
    parser.add_argument("--seed", type=seed_value, default=0, help="the shuffle's and the cuts' seed")
    parser.add_argument("--threads", type=positive, default=None, help="--threads of every tessaline command")
    parser.add_argument("--queries", type=positive, default=5000, help="queries asked at each step, at most")
    parser.add_argument("--min-df", type=positive, default=None,
                        help="pass --min-df N to assign --update: new words that N documents of a batch hold")
    parser.add_argument("--max-packages", type=positive, default=None,
                        help="a random subset of the packages (for a quick run)")
    parser.add_argument("--rebalance", action="store_true",
                        help="also an arm that runs tessaline rebalance after each batch")
    parser.add_argument("--cache", default=debian.CACHE, help="bench/debian.py's private folder")
    parser.add_argument("--results", default=os.path.join(HERE, "results"))
    parser.add_argument("--no-save", action="store_true", help="print the report only")
    args = parser.parse_args(argv)

    arms = dict(ARMS)
    if args.rebalance:
        if not rebalance_available():
            print("grow: error: tessaline rebalance is not available in this version", file=sys.stderr)
            return 2
        arms.update(REBALANCE_ARM)
    try:
        records, counts = debian.load(args.cache)
    except debian.AptUnavailable as error:
        print(f"grow: error: the Debian packages cannot be had: apt is not usable here: {error}", file=sys.stderr)
        return 2
    described = debian.describe(records, counts)
    if args.max_packages and args.max_packages < len(records):
        pick = np.sort(np.random.default_rng(args.seed).choice(len(records), args.max_packages, replace=False))
        records = [records[i] for i in pick]
        described += f"; a random subset of {len(records):,} of them ({len({r['section'] for r in records})} sections)"
    if len(records) < 2 * args.shards or len(records) - len(records) // 2 < args.batches:
        print(f"grow: error: {len(records):,} packages are too few for {args.shards} shards and {args.batches} "
              "batches", file=sys.stderr)
        return 2
    progress(described)

    meta = {"date": datetime.date.today().isoformat(), "cpu": cpu_model(), "cores": os.cpu_count(),
            "revision": git_revision(), "versions": versions(), "load_start": load_text(), "packages": described,
            "notes": []}
    work = tempfile.mkdtemp(prefix="tessaline-grow-")
    try:
        run = Run(records, args, work)
        rows = run_arms(run, arms, meta)
    except BenchError as error:
        print(f"grow: error: {error}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    meta["load_end"] = load_text()
    text = report(run, args, rows, meta)
    print(text, end="")
    if not args.no_save:
        path = save(args.results, results_path(args.results, meta["cores"], args), text)
        progress(f"wrote {path}")
    return 0


def run_arms(run: Run, arms: dict, meta: dict) -> list[dict]:
    args = run.args
    queries = run.path("queries.jsonl")

    def ask():
        sample = run.query_order[run.seen[run.query_order]][: args.queries]
        write_jsonl(queries, ({"id": run.records[i]["id"], "query": run.records[i]["synopsis"]} for i in sample))
        return sample

    def note(arm, batch, notes):
        meta["notes"].extend(f"{arm}, batch {batch}: {n.replace(run.work, 'WORK')}" for n in notes)

    first = run.path("cut")
    run.arrive(run.base)
    progress(f"cut: {len(run.base):,} packages into {args.shards} shards ...")
    seconds, notes = run.cut(run.base, first)
    note("cut", 0, notes)
    labels = np.full(run.n, -1, np.int64)
    read_assignment(os.path.join(first, "assignment.tsv"), run.index, labels)
    sample = ask()
    m = measure(run, "cut", labels, first, queries, sample, "the cut")
    rows = [{"batch": 0, "arm": "cut", "measure": m, "seconds": seconds, "moved_for_room": None}]
    progress(f"cut: {seconds:.1f} s, NMI {m['nmi']:.3f}, hit@1 {m['hits'][0]:.3f}")
    states = {name: start(run, first) for name, (start, _) in arms.items()}
    for batch, rows_in in enumerate(run.batches, 1):
        run.arrive(rows_in)
        sample = ask()
        got = {}
        for name, (_, step) in arms.items():
            progress(f"batch {batch}/{args.batches}: {name}: {len(rows_in):,} new, {int(run.seen.sum()):,} seen ...")
            labels, model, seconds, moved_for_room, notes = step(run, states[name], batch, rows_in)
            note(name, batch, notes)
            m = measure(run, name, labels, model, queries, sample, f"batch {batch}")
            got[name] = labels
            row = {"batch": batch, "arm": name, "measure": m, "seconds": seconds, "moved_for_room": moved_for_room}
            if name != "grown" and "grown" in got:
                row["moved"] = moved_by_recut(labels, got["grown"], run.seen)
            said = ""
            if "placed_for_room" in states[name]:   # the arms that keep a model and grow it
                row["status"] = arm_status(run, name, states[name], model, m, f"batch {batch}")
                said = f", drift {drift_text(row['status'])}, placed for room {row['status']['placed_for_room']:,}"
            rows.append(row)
            progress(f"batch {batch}/{args.batches}: {name}: {seconds:.1f} s, NMI {m['nmi']:.3f}, hit@1 "
                     f"{m['hits'][0]:.3f}, largest {m['largest']:,} / cap {m['cap']:,}, {m['at_cap']} at cap{said}")
    return rows


if __name__ == "__main__":
    sys.exit(main())
