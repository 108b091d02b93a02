"""A bounded run of the Python layer's fuzz harness (fuzz_layer.py): broken matrices and files through the
estimator, make_shards, the readers and the command end in a result, a ValueError or TypeError, or an exit status
of 0, 1 or 2, never a crash or another exception. TESSALINE_LAYER_FUZZ_CASES sets the number of cases."""

import os

import pytest

import fuzz_layer

CASES = int(os.environ.get("TESSALINE_LAYER_FUZZ_CASES", "3000"))


@pytest.fixture(scope="module")
def bounded_run():
    start = int(os.environ.get("TESSALINE_FUZZ_START", "0"))
    return fuzz_layer.run(start, CASES, workers=4)


def test_no_case_crashes_or_raises_another_exception(bounded_run):
    assert bounded_run["cases"] == CASES
    assert not bounded_run["crashes"], bounded_run["crashes"][:3]
    assert not bounded_run["failures"], bounded_run["failures"][:10]


def test_every_entry_point_and_format_is_reached_with_results_and_refusals(bounded_run):
    stats = bounded_run["stats"]
    for target in ("fit", "predict", "score", "make_shards"):
        assert stats[target].get("result", 0) > 0 and stats[target].get("ValueError", 0) > 0, (target, stats[target])
    for fmt in fuzz_layer.FILE_FORMATS:
        assert stats[f"read-{fmt}"].get("result", 0) > 0 and stats[f"read-{fmt}"].get("ReadError", 0) > 0, fmt
        assert stats[f"cli-{fmt}"].get("exit 0", 0) > 0 and stats[f"cli-{fmt}"].get("exit 1", 0) > 0, fmt
    assert stats.get("unmade", {}).get("skipped", 0) < CASES // 10
