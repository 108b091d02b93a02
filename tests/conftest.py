"""Shared fixtures of the tessaline test suite.

`run_python` runs a snippet in a fresh interpreter, for anything that changes process-wide state; `corpus` is the
command-line tests' small collection in every input format ({format: path}); `limits` sets the package's sizes
for one test.
"""
import contextlib
import os
import subprocess
import sys
import textwrap

import pytest


@pytest.fixture
def limits():
    """Return a function that changes the package's sizes (``tessaline._limits.Limits`` fields) until the test
    ends: ``limits(split_members=300)``; small sizes reach the paths that big collections take."""
    from tessaline import _limits

    with contextlib.ExitStack() as stack:
        yield lambda **sizes: stack.enter_context(_limits.override(**sizes))


@pytest.fixture
def run_python(tmp_path):
    """Return a function that runs `code` with sys.executable in tmp_path and returns the CompletedProcess.

    With check=True (the default) a non-zero exit fails the test and shows the child's output.
    """

    def run(code, *, flags=(), env=None, check=True, timeout=180):
        full_env = dict(os.environ)
        full_env.pop("PYTHONWARNINGS", None)
        if env:
            full_env.update(env)
        proc = subprocess.run(
            [sys.executable, *flags, "-c", textwrap.dedent(code)],
            cwd=tmp_path,
            env=full_env,
            capture_output=True,
            text=True,
            timeout=timeout,
        )
        if check and proc.returncode != 0:
            pytest.fail(
                f"child interpreter exited with {proc.returncode}\n"
                f"--- stdout ---\n{proc.stdout}\n--- stderr ---\n{proc.stderr}",
                pytrace=False,
            )
        return proc

    return run


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    from helpers_cli import write_corpus

    return write_corpus(tmp_path_factory)
