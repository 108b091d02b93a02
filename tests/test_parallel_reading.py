"""Text read by worker processes: the same ids, vocabulary and counts as one process, whatever the number of workers
and the batches, the same first error of a malformed collection, and the text folder's skipped files."""

import json

import numpy as np
import pytest

from tessaline.readers import ReadError, read_collection

WORDS = "stock market bank profit cat dog pet kitten rain storm wind cloud the of 2022 x9".split()


def texts(n, seed=0):
    rng = np.random.default_rng(seed)
    return [" ".join(rng.choice(WORDS, size=rng.integers(0, 14))) for _ in range(n)]


@pytest.fixture(autouse=True)
def small_batches(limits):
    limits(parallel_batch=7)   # many batches from a small collection


def write_jsonl(path, docs, ids=None):
    ids = ids or [f"d{i}" for i in range(len(docs))]
    path.write_text("".join(json.dumps({"id": i, "contents": t}) + "\n" for i, t in zip(ids, docs)))
    return path


@pytest.mark.parametrize("options", [dict(min_df=2, max_df=0.9), dict(max_features=5, stop_words=None),
                                     dict(lowercase=False, token_pattern=r"(?u)\b[^\W\d_]{2,}\b")])
@pytest.mark.parametrize("jobs", [2, 3])
def test_workers_give_what_one_process_gives(tmp_path, options, jobs):
    path = write_jsonl(tmp_path / "c.jsonl", texts(101))
    one = read_collection(path, n_jobs=1, block_size=10, **options)
    many = read_collection(path, n_jobs=jobs, block_size=10, **options)
    assert many.ids == one.ids and many.vocabulary == one.vocabulary
    assert many.X.dtype == one.X.dtype and (many.X != one.X).nnz == 0
    np.testing.assert_array_equal(many.X.indptr, one.X.indptr)


def test_a_text_folder_on_workers(tmp_path):
    folder = tmp_path / "f"
    folder.mkdir()
    for i, t in enumerate(texts(40)):
        (folder / f"{i:02d}.txt").write_text(t)
    (folder / "blob.bin").write_bytes(b"\x00\x01\x02")
    one = read_collection(folder, n_jobs=1)
    many = read_collection(folder, n_jobs=3)
    assert many.ids == one.ids and len(many.ids) == 40 and many.vocabulary == one.vocabulary
    assert (many.X != one.X).nnz == 0
    assert many.details == one.details and many.details["skipped_files"] == {"binary": 1}


@pytest.mark.parametrize("fault, message", [
    ("bad-json", r"line 30: not JSON"),
    ("duplicate", r"line 31: document id 'd3' again \(first at line 4\)"),
    ("no-text", r"line 30: no field 'contents'"),
])
def test_the_first_error_is_the_one_a_single_process_reports(tmp_path, fault, message):
    docs = texts(60)
    ids = [f"d{i}" for i in range(60)]
    path = write_jsonl(tmp_path / "c.jsonl", docs, ids)
    lines = path.read_text().splitlines()
    if fault == "bad-json":
        lines[29] = "{not json"
    elif fault == "duplicate":
        lines[30] = json.dumps({"id": "d3", "contents": "cat"})
    else:
        lines[29] = json.dumps({"id": "z"})
    lines[45] = "{also broken"   # a later fault must not be the one reported
    path.write_text("\n".join(lines) + "\n")
    for jobs in (1, 3):
        with pytest.raises(ReadError, match=message):
            read_collection(path, n_jobs=jobs)


def test_workers_are_fresh_interpreters_that_never_run_the_callers_script(tmp_path, run_python):
    # a script without a __main__ guard: worker processes started by re-running it would read again, and again
    path = write_jsonl(tmp_path / "c.jsonl", texts(50))
    script = tmp_path / "script.py"
    script.write_text(f"from tessaline.readers import read_collection\n"
                      f"c = read_collection({str(path)!r}, n_jobs=2)\n"
                      f"print('read', len(c.ids))\n")
    proc = run_python(f"import runpy; runpy.run_path({str(script)!r}, run_name='__main__')")
    assert proc.stdout.split() == ["read", "50"]


def test_n_jobs_is_checked():
    from tessaline.readers.text import StreamingVectorizer

    with pytest.raises(ValueError, match="n_jobs must be a positive int"):
        StreamingVectorizer(n_jobs=0)._validate()


INTERRUPTED = """
import sys
from tessaline import cli
from tessaline.readers import text as _textread
_textread.PARALLEL_BYTES = 4          # workers for any size
sys.exit(cli.main(["shard", sys.argv[1], "--shards", "2", "--out", sys.argv[2], "--threads", "2", "--min-df", "1"]))
"""


def _children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def test_ctrl_c_reaches_the_workers_too_and_only_the_command_speaks(tmp_path):
    import os
    import signal
    import subprocess
    import sys
    import time

    path = write_jsonl(tmp_path / "c.jsonl", [" ".join(WORDS * 8)] * 60_000)
    proc = subprocess.Popen([sys.executable, "-c", INTERRUPTED, str(path), str(tmp_path / "new" / "out")],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    deadline = time.monotonic() + 120
    while len(_children(proc.pid)) < 2 and time.monotonic() < deadline and proc.poll() is None:
        time.sleep(0.05)
    workers = _children(proc.pid)
    os.killpg(proc.pid, signal.SIGINT)   # what Ctrl-C at a terminal sends: the whole process group
    _, err = proc.communicate(timeout=60)
    assert len(workers) == 2
    assert proc.returncode == 130 and err == "tessaline: interrupted\n", err[-2000:]
    assert not any(os.path.exists(f"/proc/{w}") and open(f"/proc/{w}/stat").read().split()[2] != "Z"
                   for w in workers)
    assert not (tmp_path / "new").exists()
