"""The parts of bench/debian.py and bench/grow.py whose mistakes would skew the benchmark silently:
the reading of apt's lists and the count of documents a re-cut moves."""

import shutil
import subprocess

import numpy as np
import pytest
from helpers_bench import load_bench


def _module(name):
    return load_bench(name)


debian = _module("debian")

PACKAGES = """\
Package: alpha
Version: 1
Section: contrib/utils
Description: first synopsis
Description-md5: aaaa

Package: alpha
Section: net
Description: a later alpha, not kept
 with a long text of its own

Package: beta
Section: web
Description: beta inline
 Line one of beta.
 .
 Line two of beta.

Package: gamma
Section: libs
Description: gamma without a long description anywhere
Description-md5: cccc

Package: delta
Section: non-free/games
Description: delta by name
"""

TRANSLATIONS = """\
Package: alpha
Description-md5: 0ld0
Description-en: an older alpha's synopsis
 An older alpha's text, of another version.

Package: alpha
Description-md5: aaaa
Description-en: first synopsis
 Alpha's long text,
 continued.

Package: gamma
Description-md5: cccc
Description-en: gamma without a long description anywhere

Package: delta
Description-md5: dddd
Description-en: delta by name
 Delta's text.
"""


def test_lists_give_first_record_long_descriptions_and_bare_sections(tmp_path):
    lists = tmp_path / "lists"
    lists.mkdir()
    (lists / "host_dists_x_main_binary-amd64_Packages").write_text(PACKAGES)
    (lists / "host_dists_x_main_i18n_Translation-en").write_text(TRANSLATIONS)
    (lists / "host_dists_x_InRelease").write_text("not a list of packages\n")
    records, counts = debian.parse(str(tmp_path))
    assert records == [
        {"id": "alpha", "synopsis": "first synopsis", "description": "Alpha's long text,\ncontinued.",
         "section": "utils"},
        {"id": "beta", "synopsis": "beta inline", "description": "Line one of beta.\n\nLine two of beta.",
         "section": "web"},
        {"id": "delta", "synopsis": "delta by name", "description": "Delta's text.", "section": "games"},
    ]
    assert counts["no long description"] == 1 and counts["names"] == 4


def test_cached_records_are_read_back_without_apt(tmp_path):
    lists = tmp_path / "lists"
    lists.mkdir()
    (lists / "h_Packages").write_text(PACKAGES)
    (lists / "h_Translation-en").write_text(TRANSLATIONS)
    first = debian.load(str(tmp_path))
    shutil.rmtree(lists)
    assert debian.load(str(tmp_path)) == first


def test_a_stanza_that_is_no_field_names_the_file_and_line(tmp_path):
    lists = tmp_path / "lists"
    lists.mkdir()
    (lists / "h_Packages").write_text("Package: a\nno colon here\n")
    with pytest.raises(ValueError, match=r"h_Packages: line 2: not a field"):
        debian.parse(str(tmp_path))


@pytest.mark.skipif(shutil.which("apt-config") is None, reason="needs apt-config")
def test_apt_writes_only_into_the_private_folder(tmp_path):
    conf = tmp_path / "apt.conf"
    conf.write_text(debian.apt_config(str(tmp_path / "private")))
    dump = subprocess.run(["apt-config", "-c", str(conf), "dump"], capture_output=True, text=True,
                          check=True).stdout
    values = {}
    for line in dump.splitlines():
        key, _, value = line.partition(" ")
        values.setdefault(key, []).append(value.strip('";'))
    private = str(tmp_path / "private")
    for key in ("Dir::State", "Dir::State::lists", "Dir::Cache", "Dir::Log"):
        assert values[key][0].startswith(private), key
    assert values.get("APT::Update::Post-Invoke-Success::", []) == []


def test_a_recut_that_only_renames_shards_moves_nothing():
    grow = _module("grow")
    grown = np.array([0, 0, 1, 1, 2, 2, 2, -1])
    seen = grown >= 0
    renamed = np.where(seen, (grown + 1) % 3, -1)
    assert grow.moved_by_recut(renamed, grown, seen) == 0.0
    one_moved = renamed.copy()
    one_moved[0] = renamed[2]
    assert grow.moved_by_recut(one_moved, grown, seen) == pytest.approx(1 / 7)
