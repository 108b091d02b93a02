#!/usr/bin/env python3
"""Builds the embedded corpus of tessaline.datasets: one document per WordNet 3.0 noun synset.

Source: Debian's ``wordnet-base`` package (``apt-get install wordnet-base``), its ``data.noun``.
Each synset becomes one record of a gzip'd, tab-separated file:

    id      ``n`` + the 8-digit synset offset (``n00001740``)
    label   the lexicographer category (``noun.animal``, ...), from the lex_filenum field
    text    the synonyms (underscores as spaces), then the gloss with its example sentences

It also writes the counts of the loader's default vectoriser (wordnet_nouns_counts.npz), made by
the loader's own code, so that loading with the defaults needs no tokenising, and WordNet's
licence beside both. Needs numpy, scipy and scikit-learn. The text file is byte-for-byte
reproducible (fixed gzip header).

    python tools/build_wordnet.py [--wordnet-dir /usr/share/wordnet]
"""

from __future__ import annotations

import argparse
import gzip
import importlib.util
import io
import json
import subprocess
import sys
from pathlib import Path

import numpy as np

# The noun categories as the lexnames(5WN) manual page lists them. Used when the package has no
# lexnames file (Debian's wordnet-base ships only the manual page).
NOUN_CATEGORIES = {
    3: "noun.Tops", 4: "noun.act", 5: "noun.animal", 6: "noun.artifact", 7: "noun.attribute",
    8: "noun.body", 9: "noun.cognition", 10: "noun.communication", 11: "noun.event",
    12: "noun.feeling", 13: "noun.food", 14: "noun.group", 15: "noun.location",
    16: "noun.motive", 17: "noun.object", 18: "noun.person", 19: "noun.phenomenon",
    20: "noun.plant", 21: "noun.possession", 22: "noun.process", 23: "noun.quantity",
    24: "noun.relation", 25: "noun.shape", 26: "noun.state", 27: "noun.substance",
    28: "noun.time",
}

REPO = Path(__file__).resolve().parent.parent
OUT_DIR = REPO / "src" / "tessaline" / "datasets" / "data"
COPYRIGHT = Path("/usr/share/doc/wordnet-base/copyright")


def find_wordnet_dir() -> Path:
    """The folder holding data.noun, asked of dpkg first."""
    try:
        files = subprocess.run(["dpkg", "-L", "wordnet-base"], capture_output=True, text=True,
                               check=True).stdout.split()
        for name in files:
            if name.endswith("/data.noun"):
                return Path(name).parent
    except (OSError, subprocess.CalledProcessError):
        pass
    return Path("/usr/share/wordnet")


def read_categories(wordnet_dir: Path) -> dict[int, str]:
    lexnames = wordnet_dir / "lexnames"
    if not lexnames.exists():
        return dict(NOUN_CATEGORIES)
    categories = {}
    for line in lexnames.read_text(encoding="ascii").splitlines():
        fields = line.split()
        if len(fields) >= 2 and fields[1].startswith("noun."):
            categories[int(fields[0])] = fields[1]
    return categories


def parse_synset(line: str, categories: dict[int, str]) -> tuple[str, str, str]:
    """(id, label, text) of one data.noun line:
    ``offset lex_filenum ss_type w_cnt word lex_id [word lex_id ...] p_cnt [ptr ...] | gloss``."""
    head, sep, gloss = line.partition(" | ")
    if not sep:
        raise ValueError("no gloss separator")
    fields = head.split()
    offset, lex_filenum, ss_type = fields[0], int(fields[1]), fields[2]
    if ss_type != "n" or len(offset) != 8 or not offset.isdigit():
        raise ValueError(f"not a noun synset: {offset} {ss_type}")
    w_cnt = int(fields[3], 16)
    words = [w.replace("_", " ") for w in fields[4:4 + 2 * w_cnt:2]]
    text = "; ".join(words) + ". " + " ".join(gloss.split())
    return "n" + offset, categories[lex_filenum], text


def licence_text(data_noun: Path) -> str:
    """WordNet's licence: the License paragraph of the Debian copyright file, else the header of
    data.noun (its lines carry a line number and two spaces of indentation)."""
    if COPYRIGHT.exists():
        lines, inside = [], False
        for line in COPYRIGHT.read_text(encoding="utf-8").splitlines():
            if line.startswith("License: WordNet"):
                inside = True
                continue
            if inside:
                if not line.startswith(" "):
                    break
                body = line[1:]
                lines.append("" if body == "." else body)
        if lines:
            return "\n".join(lines).rstrip() + "\n"
    lines = []
    with open(data_noun, encoding="latin-1") as f:
        for line in f:
            if not line.startswith("  "):
                break
            lines.append(line.strip().split(" ", 1)[1].rstrip() if " " in line.strip() else "")
    return "\n".join(lines).rstrip() + "\n"


def _smallest_uint(values: np.ndarray):
    top = int(values.max()) if values.size else 0
    for dtype in (np.uint8, np.uint16, np.uint32):
        if top <= np.iinfo(dtype).max:
            return values.astype(dtype)
    return values.astype(np.int64)


def write_counts(path: Path, X, feature_names, options: dict) -> None:
    """Stores the default counts compactly (narrow integer types; vocabulary as one text blob)."""
    vocabulary = "\n".join(feature_names).encode("utf-8")
    np.savez_compressed(
        path,
        shape=np.asarray(X.shape, dtype=np.int64),
        row_lengths=_smallest_uint(np.diff(X.indptr)),
        indices=_smallest_uint(X.indices),
        data=_smallest_uint(X.data),
        vocabulary=np.frombuffer(vocabulary, dtype=np.uint8),
        options=np.frombuffer(json.dumps(options, sort_keys=True).encode("utf-8"), dtype=np.uint8),
    )


def load_loader():
    """The dataset module of the source tree, loaded as a file (no build of the package needed)."""
    path = REPO / "src" / "tessaline" / "datasets" / "_wordnet.py"
    spec = importlib.util.spec_from_file_location("_wordnet_loader", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--wordnet-dir", type=Path, default=None,
                        help="folder with data.noun (default: from dpkg -L wordnet-base)")
    parser.add_argument("--out-dir", type=Path, default=OUT_DIR)
    args = parser.parse_args(argv)

    wordnet_dir = args.wordnet_dir or find_wordnet_dir()
    data_noun = wordnet_dir / "data.noun"
    if not data_noun.exists():
        print(f"build_wordnet: {data_noun} not found; apt-get install wordnet-base", file=sys.stderr)
        return 1
    categories = read_categories(wordnet_dir)

    records = []
    with open(data_noun, encoding="latin-1") as f:
        for lineno, line in enumerate(f, 1):
            if line.startswith(" "):      # the licence header
                continue
            try:
                records.append(parse_synset(line.rstrip("\n"), categories))
            except (ValueError, KeyError, IndexError) as exc:
                print(f"build_wordnet: {data_noun}:{lineno}: {exc}", file=sys.stderr)
                return 1

    buf = io.StringIO()
    buf.write("id\tlabel\ttext\n")
    for rec in records:
        assert all("\t" not in field and "\n" not in field for field in rec)
        buf.write("\t".join(rec) + "\n")
    args.out_dir.mkdir(parents=True, exist_ok=True)
    out = args.out_dir / "wordnet_nouns.tsv.gz"
    with open(out, "wb") as raw, gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0,
                                               compresslevel=9) as gz:
        gz.write(buf.getvalue().encode("utf-8"))
    (args.out_dir / "LICENSE-WordNet.txt").write_text(
        "The file wordnet_nouns.tsv.gz is derived from WordNet 3.0 (data.noun), distributed\n"
        "under the following licence.\n\n" + licence_text(data_noun), encoding="utf-8")
    print(f"{len(records)} synsets in {len({label for _, label, _ in records})} categories "
          f"-> {out} ({out.stat().st_size / 1e6:.2f} MB)")
    loader = load_loader()
    ids, _, texts = loader.read_records(out)
    X, feature_names = loader.vectorize(texts)
    counts = args.out_dir / loader.COUNTS_FILE
    write_counts(counts, X, feature_names, loader.DEFAULT_VECTORIZER)
    print(f"counts {X.shape[0]} x {X.shape[1]}, {X.nnz} entries -> {counts} "
          f"({counts.stat().st_size / 1e6:.2f} MB)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
