"""Debian package descriptions as a benchmark collection: `python bench/debian.py [--refresh] [--cache DIR]`.

The data is fetched at run time and never committed. `apt-get update` runs with a configuration of
its own that points every folder apt writes (lists, state, caches, logs) into a private folder
(default bench/.cache/debian/, which ignores itself in git) and clears the hooks that an update
runs elsewhere on the machine; the sources and the keys are the machine's, read only. The
`*_Packages` lists are parsed (Package, Section, Description: the first line is the synopsis, the
indented lines after it the long description, ` .` a paragraph break), and where a list has only a
`Description-md5`, the long description comes from the `*_Translation-en` lists. One record per
package name (the first one in the lists, read in the order of their file names); packages without
a long description or without a section are dropped. Each record: `id` (the package name),
`synopsis`, `description` (the long description), `section` (without an area prefix such as
`contrib/` or `non-free/`).

The records are cached as gzip'd JSON lines in the private folder and read back from there;
`--refresh` runs apt again and parses its lists anew. When apt cannot be used, the reason is one
line on stderr and the exit status is 2.
"""

from __future__ import annotations

import argparse
import bz2
import gzip
import io
import json
import lzma
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CACHE = os.path.join(HERE, ".cache", "debian")
RECORDS = "packages.jsonl.gz"
# Bumped when the parsing changes, so that a cache made by an older parser is not reused.
CACHE_VERSION = 1


class AptUnavailable(RuntimeError):
    """apt cannot fetch the lists here (no apt-get, no network to the archive, no lists written)."""


def _quote(value: str) -> str:
    if '"' in value or "\n" in value:
        raise ValueError(f"a path of the private apt folder cannot hold a double quote or a line break: {value!r}")
    return f'"{value}"'


def apt_config(folder: str) -> str:
    """The configuration file that keeps `apt-get update` inside `folder`.

    Read with `-c` after the machine's own configuration, so that what the machine needs to reach the
    archive (a proxy, say) still applies, while every folder apt writes is ours and no post-update hook
    of the machine runs (those refresh caches outside this folder)."""
    folder = os.path.abspath(folder)
    lines = [
        "#clear APT::Update::Pre-Invoke;",
        "#clear APT::Update::Post-Invoke;",
        "#clear APT::Update::Post-Invoke-Success;",
        "#clear Acquire::Languages;",
        f"Dir::State {_quote(os.path.join(folder, 'state'))};",
        f"Dir::State::Lists {_quote(os.path.join(folder, 'lists'))};",
        f"Dir::State::extended_states {_quote(os.path.join(folder, 'state', 'extended_states'))};",
        f"Dir::Cache {_quote(os.path.join(folder, 'cache'))};",
        'Dir::Cache::pkgcache "";',
        'Dir::Cache::srcpkgcache "";',
        f"Dir::Log {_quote(os.path.join(folder, 'log'))};",
        'Acquire::Languages { "en"; };',
        # Uncompressed lists: the standard library reads them without apt's helpers.
        'Acquire::GzipIndexes "false";',
        # Only the Packages and Translation lists are needed.
        'Acquire::IndexTargets::deb::Contents-deb::DefaultEnabled "false";',
        'Acquire::IndexTargets::deb::DEP-11::DefaultEnabled "false";',
        'Acquire::IndexTargets::deb::DEP-11-icons::DefaultEnabled "false";',
        'Acquire::IndexTargets::deb::DEP-11-icons-small::DefaultEnabled "false";',
        'Acquire::IndexTargets::deb::DEP-11-icons-hidpi::DefaultEnabled "false";',
        'Acquire::IndexTargets::deb::DEP-11-icons-large::DefaultEnabled "false";',
        'Acquire::IndexTargets::deb::DEP-11-icons-large-hidpi::DefaultEnabled "false";',
        'Acquire::IndexTargets::deb::CNF::DefaultEnabled "false";',
    ]
    return "\n".join(lines) + "\n"


def _prepare(folder: str) -> str:
    os.makedirs(folder, exist_ok=True)
    # bench/.cache/ is not in the repository's ignore list; the folder keeps itself out of git.
    ignore = os.path.join(os.path.dirname(folder), ".gitignore")
    if os.path.basename(os.path.dirname(folder)) == ".cache" and not os.path.exists(ignore):
        with open(ignore, "w") as f:
            f.write("# fetched benchmark data, never committed\n*\n")
    for sub in ("lists", os.path.join("lists", "partial"), "state", "cache", os.path.join("cache", "archives"),
                os.path.join("cache", "archives", "partial"), "log"):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    conf = os.path.join(folder, "apt.conf")
    with open(conf + ".tmp", "w") as f:
        f.write(apt_config(folder))
    os.replace(conf + ".tmp", conf)
    return conf


def update(folder: str = CACHE) -> list[str]:
    """Runs `apt-get update` into `folder`; returns the list files it holds afterwards."""
    apt = shutil.which("apt-get")
    if apt is None:
        raise AptUnavailable("apt-get is not installed on this machine")
    conf = _prepare(folder)
    command = [apt, "-c", conf, "-q", "update"]
    print(f"debian: {' '.join(command)}", file=sys.stderr, flush=True)
    try:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=1800, check=False)
    except subprocess.TimeoutExpired:
        raise AptUnavailable("apt-get update did not finish within 30 minutes") from None
    except OSError as error:
        raise AptUnavailable(f"apt-get could not be run: {error}") from None
    lists = list_files(folder)
    failed = [line.strip() for line in (done.stdout + done.stderr).splitlines() if line.startswith(("E:", "Err:"))]
    if done.returncode != 0 or not any(kind == "Packages" for kind, _ in lists):
        reason = failed[0] if failed else (done.stderr.strip().splitlines() or [f"exit status {done.returncode}"])[-1]
        raise AptUnavailable(f"apt-get update failed (exit status {done.returncode}): {reason}")
    return [path for _, path in lists]


def list_files(folder: str) -> list[tuple[str, str]]:
    """The (kind, path) of the Packages and Translation-en lists in `folder`/lists, by file name."""
    found = []
    lists = os.path.join(folder, "lists")
    try:
        names = sorted(os.listdir(lists))
    except FileNotFoundError:
        return []
    for name in names:
        base = name
        for suffix in (".gz", ".xz", ".bz2", ".lzma", ".lz4", ".zst"):
            base = base.removesuffix(suffix)
        if base.endswith("_Packages"):
            found.append(("Packages", os.path.join(lists, name)))
        elif base.endswith("_Translation-en"):
            found.append(("Translation", os.path.join(lists, name)))
    return found


def _open(path: str):
    if path.endswith(".gz"):
        return gzip.open(path, "rt", encoding="utf-8", errors="replace")
    if path.endswith((".xz", ".lzma")):
        return lzma.open(path, "rt", encoding="utf-8", errors="replace")
    if path.endswith(".bz2"):
        return bz2.open(path, "rt", encoding="utf-8", errors="replace")
    if path.endswith((".lz4", ".zst")):
        # No decoder of these in the standard library: apt's own helper reads every format apt writes.
        helper = "/usr/lib/apt/apt-helper"
        text = subprocess.run([helper, "cat-file", path], stdout=subprocess.PIPE, check=True).stdout
        return io.StringIO(text.decode("utf-8", errors="replace"))
    return open(path, encoding="utf-8", errors="replace")


def paragraphs(path: str):
    """The stanzas of a deb822 file as dicts of field -> (first line, continuation lines)."""
    with _open(path) as f:
        fields: dict = {}
        current = None
        for number, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            if not line.strip():
                if fields:
                    yield fields
                fields, current = {}, None
            elif line[0] in " \t":
                if current is None:
                    raise ValueError(f"{path}: line {number}: a continuation line before any field")
                fields[current][1].append(line)
            else:
                name, sep, value = line.partition(":")
                if not sep:
                    raise ValueError(f"{path}: line {number}: not a field: {line[:60]!r}")
                current = name.strip()
                fields[current] = (value.strip(), [])
        if fields:
            yield fields


def long_description(lines: list[str]) -> str:
    """The long description from its continuation lines: ` .` is a paragraph break, other lines lose
    their first space."""
    out = []
    for line in lines:
        body = line[1:] if line[:1] in " \t" else line
        out.append("" if body.strip() == "." else body.rstrip())
    return "\n".join(out).strip()


def strip_area(section: str) -> str:
    return section.rsplit("/", 1)[-1] if "/" in section else section


def parse(folder: str) -> tuple[list[dict], dict]:
    """The records of the lists in `folder`, and counts of what was read and dropped."""
    lists = list_files(folder)
    by_md5: dict = {}
    by_name: dict = {}
    for kind, path in lists:
        if kind != "Translation":
            continue
        for p in paragraphs(path):
            if "Package" not in p or "Description-en" not in p:
                continue
            synopsis, rest = p["Description-en"]
            entry = (synopsis, long_description(rest))
            md5 = p.get("Description-md5", ("", []))[0]
            if md5:
                by_md5.setdefault(md5, entry)
            by_name.setdefault(p["Package"][0], entry)
    records, seen = [], set()
    counts = {"lists": sum(kind == "Packages" for kind, _ in lists),
              "translation lists": sum(kind == "Translation" for kind, _ in lists),
              "stanzas": 0, "names": 0, "no long description": 0, "no section": 0, "from translations": 0}
    for kind, path in lists:
        if kind != "Packages":
            continue
        for p in paragraphs(path):
            counts["stanzas"] += 1
            name = p.get("Package", ("", []))[0]
            if not name or name in seen:
                continue
            seen.add(name)
            synopsis, rest = p.get("Description", ("", []))
            text = long_description(rest)
            if not text:
                md5 = p.get("Description-md5", ("", []))[0]
                entry = by_md5.get(md5) if md5 else None
                if entry is None:
                    entry = by_name.get(name)
                if entry is not None:
                    synopsis = synopsis or entry[0]
                    text = entry[1]
                    counts["from translations"] += bool(text)
            if not text:
                counts["no long description"] += 1
                continue
            section = strip_area(p.get("Section", ("", []))[0])
            if not section:
                counts["no section"] += 1
                continue
            records.append({"id": name, "synopsis": synopsis, "description": text, "section": section})
    counts["names"] = len(seen)
    return records, counts


def _write_cache(path: str, records: list[dict], counts: dict) -> None:
    tmp = os.path.join(os.path.dirname(path), f".{os.path.basename(path)}.{os.getpid()}.part")
    try:
        with open(tmp, "xb") as raw, gzip.GzipFile(fileobj=raw, mode="wb", mtime=0) as f:
            f.write((json.dumps({"cache_version": CACHE_VERSION, "counts": counts}) + "\n").encode())
            for r in records:
                f.write((json.dumps(r, ensure_ascii=False) + "\n").encode("utf-8"))
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


def _read_cache(path: str):
    try:
        with gzip.open(path, "rt", encoding="utf-8") as f:
            head = json.loads(f.readline())
            if head.get("cache_version") != CACHE_VERSION:
                return None
            return [json.loads(line) for line in f], head["counts"]
    except (OSError, ValueError, KeyError, EOFError):
        return None


def load(folder: str = CACHE, refresh: bool = False) -> tuple[list[dict], dict]:
    """The package records (fetched and parsed on first use, then read from the cache) and the counts
    of their parsing. Raises AptUnavailable when the lists cannot be fetched."""
    cache = os.path.join(folder, RECORDS)
    if not refresh:
        cached = _read_cache(cache)
        if cached is not None:
            return cached
    if refresh or not any(kind == "Packages" for kind, _ in list_files(folder)):
        update(folder)
    records, counts = parse(folder)
    if not records:
        raise AptUnavailable(f"the lists apt wrote into {folder} hold no package with a long description")
    _write_cache(cache, records, counts)
    return records, counts


def describe(records: list[dict], counts: dict) -> str:
    sections = {r["section"] for r in records}
    return (f"{len(records):,} packages with a long description in {len(sections)} sections "
            f"(of {counts['names']:,} package names in {counts['lists']} Packages lists; "
            f"{counts['from translations']:,} long descriptions from {counts['translation lists']} Translation-en "
            f"lists; dropped: {counts['no long description']:,} without a long description, "
            f"{counts['no section']:,} without a section)")


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cache", default=CACHE, help="the private folder of apt and the records (default: %(default)s)")
    parser.add_argument("--refresh", action="store_true", help="run apt-get update and parse the lists again")
    args = parser.parse_args(argv)
    try:
        records, counts = load(args.cache, refresh=args.refresh)
    except AptUnavailable as error:
        print(f"debian: apt is not usable here: {error}", file=sys.stderr)
        return 2
    print(describe(records, counts))
    by_section: dict = {}
    for r in records:
        by_section[r["section"]] = by_section.get(r["section"], 0) + 1
    top = sorted(by_section.items(), key=lambda kv: (-kv[1], kv[0]))
    print("largest sections: " + ", ".join(f"{name} {n:,}" for name, n in top[:12]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
