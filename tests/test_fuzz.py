"""A bounded run of the fuzz harness (fuzz_vorbeck.py): generated hostile calls of every function, constructor and
method of tessaline.vorbeck end in a result or an ordinary exception, never a crash, and a failed call leaves the
caller's arrays unchanged. TESSALINE_FUZZ_CASES sets the number of cases; the long mode runs by hand."""

import os

import pytest

import fuzz_vorbeck

CASES = int(os.environ.get("TESSALINE_FUZZ_CASES", "20000"))
TARGETS = {"assign", "assign_direct", "fill", "centroids", "normalize", "sizes", "merge", "Metric", "Kld", "Qkld",
           "compute", "reinit", "reduce", "setstate", "unpickle", "copy", "bufferview"}


@pytest.fixture(scope="module")
def bounded_run():
    # Seeds differ from run to run of the suite only when asked to (TESSALINE_FUZZ_START), so a failure repeats.
    start = int(os.environ.get("TESSALINE_FUZZ_START", "0"))
    return fuzz_vorbeck.run(start, CASES, workers=4)


def test_no_case_crashes_or_changes_the_callers_arrays(bounded_run):
    assert bounded_run["cases"] == CASES
    assert not bounded_run["crashes"], bounded_run["crashes"][:3]
    assert not bounded_run["failures"], bounded_run["failures"][:10]


def test_every_callable_is_reached_with_results_and_errors(bounded_run):
    stats = bounded_run["stats"]
    assert TARGETS <= set(stats)
    for target in TARGETS:
        outcomes = stats[target]
        assert outcomes.get("result", 0) > 0, (target, outcomes)
        if target != "Metric":  # which takes any arguments
            assert sum(n for outcome, n in outcomes.items() if outcome != "result") > 0, (target, outcomes)
    assert stats.get("unmade", {}).get("skipped", 0) < CASES // 20


def test_a_crashing_case_is_reported_and_the_run_goes_on():
    env = dict(os.environ, TESSALINE_FUZZ_ABORT_AT="105", OMP_NUM_THREADS="1")
    result = fuzz_vorbeck.run(100, 10, workers=1, env=env)
    assert result["cases"] == 10
    assert [(seed, how) for seed, how, _ in result["crashes"]] == [(105, "exit -6")]
