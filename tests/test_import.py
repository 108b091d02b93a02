"""Import behaviour of tessaline.vorbeck, each case in a fresh interpreter: the singleton module, the
published namespace, refusal of a second interpreter or module object, failing imports, the version check."""
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[1]

PUBLISHED = [
    "Metric", "Kld", "Qkld", "np", "csr_matrix", "DTYPE",
    "assign_documents_to_clusters", "fill_empty_clusters", "recompute_centroids",
    "normalize_documents", "compute_cluster_sizes", "merge_shards",
    "__pyx_unpickle_Metric", "__pyx_unpickle_Kld", "__pyx_unpickle_Qkld", "__test__",
]
IMPORT_ATTRIBUTES = {
    "__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__path__",
    "__builtins__", "__cached__",
}

# Checks that a module object went through every import step; `m` is the module.
COMPLETE = f"""
def check_complete(m):
    import numpy, scipy.sparse
    names = [k for k in vars(m) if k not in {sorted(IMPORT_ATTRIBUTES)!r}]
    assert names == {PUBLISHED!r}, names
    assert m.np is numpy and m.csr_matrix is scipy.sparse.csr_matrix and m.DTYPE is numpy.float64
    assert type(m.__test__) is dict and m.__test__ == {{}}
    for cls in (m.Metric, m.Kld, m.Qkld):
        assert cls.__module__ == "tessaline.vorbeck"
    assert m.Kld.__base__ is m.Metric and m.Qkld.__base__ is m.Metric
    a = numpy.array([2, 0, 2, 2], dtype=numpy.int32)
    assert m.compute_cluster_sizes(a, 3).tolist() == [1, 0, 3]
    k = m.Kld()
    assert m.__pyx_unpickle_Kld(*k.__reduce__()[1]).compute(0, 0.2, 0.3, 0.01) == k.compute(0, 0.2, 0.3, 0.01)

def check_init_entry(e):
    import traceback
    names = [f.name for f in traceback.extract_tb(e.__traceback__)]
    assert "init tessaline.vorbeck" in names, traceback.format_exception(type(e), e, e.__traceback__)
"""


def test_namespace_order_and_import_attributes(run_python):
    run_python(
        COMPLETE
        + """
import sys
import tessaline
import tessaline.vorbeck as m
check_complete(m)
assert m.__name__ == "tessaline.vorbeck"
assert m.__doc__ is None
assert m.__package__ == "tessaline"
assert m.__spec__.name == "tessaline.vorbeck"
assert m.__loader__ is m.__spec__.loader
assert m.__file__ == m.__spec__.origin
assert m.__spec__.submodule_search_locations is None and not hasattr(m, "__path__")
assert "__builtins__" in vars(m)
assert sys.modules["tessaline.vorbeck"] is m and tessaline.vorbeck is m
"""
    )


def test_repeated_import_yields_the_same_module_without_running_the_body(run_python):
    run_python(
        """
import importlib, sys
import tessaline.vorbeck as m
marker = object()
classes = (m.Metric, m.Kld, m.Qkld)
functions = m.merge_shards
m.DTYPE = marker
m.__test__["seen"] = True
del sys.modules["tessaline.vorbeck"]
again = importlib.import_module("tessaline.vorbeck")
assert again is m
assert m.DTYPE is marker and m.__test__ == {"seen": True}
assert (m.Metric, m.Kld, m.Qkld) == classes and m.merge_shards is functions
assert sys.modules["tessaline.vorbeck"] is m
# executing the same module object again does nothing
assert importlib.reload(m) is m
assert m.DTYPE is marker and (m.Metric, m.Kld, m.Qkld) == classes
import tessaline.vorbeck
assert tessaline.vorbeck is m
"""
    )


def test_second_module_object_cannot_be_executed(run_python):
    run_python(
        COMPLETE
        + """
import importlib.util, sys
import tessaline
spec1 = importlib.util.find_spec("tessaline.vorbeck")
spec2 = importlib.util.find_spec("tessaline.vorbeck")
m1 = importlib.util.module_from_spec(spec1)
m2 = importlib.util.module_from_spec(spec2)
assert m1 is not m2
spec1.loader.exec_module(m1)
check_complete(m1)
try:
    spec2.loader.exec_module(m2)
except RuntimeError as e:
    assert type(e) is RuntimeError
    assert str(e) == "Module 'vorbeck' has already been imported. Re-initialisation is not supported.", str(e)
else:
    raise AssertionError("the second module object was executed")
assert "Kld" not in vars(m2)
# the executed object stays the module of the process
assert sys.modules["tessaline.vorbeck"] is m1
import tessaline.vorbeck as again
assert again is m1
assert importlib.util.module_from_spec(importlib.util.find_spec("tessaline.vorbeck")) is m1
spec1.loader.exec_module(m1)
check_complete(m1)
"""
    )


def test_second_interpreter_is_refused(run_python, tmp_path):
    result = tmp_path / "subinterpreter.txt"
    proc = run_python(
        f"""
import sys
try:
    if sys.version_info >= (3, 13):
        import _interpreters as interpreters
        create = lambda: interpreters.create("legacy")
    else:
        import _xxsubinterpreters as interpreters
        if sys.version_info >= (3, 12):
            create = lambda: interpreters.create(isolated=False)
        else:
            create = interpreters.create
except ImportError:
    print("UNAVAILABLE")
    raise SystemExit(0)

import tessaline.vorbeck as m
origin = m.__spec__.origin
code = '''
import importlib.util, sys
sys.path[:] = %r
spec = importlib.util.spec_from_file_location("tessaline.vorbeck", %r)
try:
    importlib.util.module_from_spec(spec)
except ImportError as e:
    result = "ImportError|" + str(e)
except BaseException as e:
    result = "other|" + type(e).__name__ + "|" + str(e)
else:
    result = "created"
with open(%r, "w") as f:
    f.write(result)
''' % (sys.path, origin, {str(result)!r})
iid = create()
interpreters.run_string(iid, code)
interpreters.destroy(iid)
# the main interpreter keeps its module
assert m.compute_cluster_sizes.__module__ == "tessaline.vorbeck"
print("DONE")
"""
    )
    if "UNAVAILABLE" in proc.stdout:
        pytest.skip("no sub-interpreter support in this interpreter")
    assert "DONE" in proc.stdout, proc.stdout + proc.stderr
    assert result.read_text() == (
        "ImportError|Interpreter change detected - this module can only be loaded into one interpreter per process."
    )


def test_missing_numpy_fails_the_import_and_a_later_import_succeeds(run_python):
    run_python(
        COMPLETE
        + """
import sys
sys.modules["numpy"] = None
try:
    import tessaline.vorbeck
except ImportError as e:
    assert "numpy" in str(e), str(e)
    check_init_entry(e)
else:
    raise AssertionError("imported without numpy")
assert "tessaline.vorbeck" not in sys.modules
del sys.modules["numpy"]
import tessaline.vorbeck as m
check_complete(m)
"""
    )


def fake_scipy(root):
    (root / "scipy" / "sparse").mkdir(parents=True)
    (root / "scipy" / "__init__.py").write_text("")
    (root / "scipy" / "sparse" / "__init__.py").write_text("other_name = 1\n")
    return root


def test_missing_csr_matrix_fails_the_import(run_python, tmp_path):
    root = fake_scipy(tmp_path / "fake")
    run_python(
        COMPLETE
        + f"""
import sys
sys.path.insert(0, {str(root)!r})
import scipy.sparse
assert scipy.sparse.__file__.startswith({str(root)!r})
try:
    import tessaline.vorbeck
except ImportError as e:
    assert type(e) is ImportError
    assert str(e) == "cannot import name csr_matrix", str(e)
    check_init_entry(e)
else:
    raise AssertionError("imported without csr_matrix")
assert "tessaline.vorbeck" not in sys.modules
"""
    )


def test_csr_matrix_may_come_from_a_loaded_submodule(run_python, tmp_path):
    root = fake_scipy(tmp_path / "fake")
    run_python(
        f"""
import sys, types
sys.path.insert(0, {str(root)!r})
import scipy.sparse
sub = types.ModuleType("scipy.sparse.csr_matrix")
sys.modules["scipy.sparse.csr_matrix"] = sub
import tessaline.vorbeck as m
assert m.csr_matrix is sub
"""
    )


# ---------------------------------------------------------------------------------------------
# version check, on a build that pretends to come from another interpreter version

PRETENDED_MINOR = sys.version_info[1] + 1
VERSION_WARNING = (
    f"compile time Python version {sys.version_info[0]}.{PRETENDED_MINOR} of module 'tessaline.vorbeck' "
    f"does not match runtime version {sys.version_info[0]}.{sys.version_info[1]}"
)


@pytest.fixture(scope="session")
def other_version_build(tmp_path_factory):
    """A directory holding a package tessaline whose vorbeck was compiled for the next minor version."""
    if shutil.which("g++") is None:
        pytest.skip("g++ is not available")
    sources = sorted(
        p for sub in ("vorbeck", "metrics", "kernels", "shards") for p in (REPO / "src" / sub).glob("*.cpp")
    )
    if not sources:
        pytest.skip("no C++ sources")
    root = tmp_path_factory.mktemp("other_version")
    objdir = root / "obj"
    objdir.mkdir()
    package = root / "tessaline"
    package.mkdir()
    shutil.copy(REPO / "src" / "tessaline" / "__init__.py", package / "__init__.py")
    flags = [
        "-std=c++17", "-O0", "-fPIC", "-fopenmp", "-ffp-contract=off",
        f"-I{REPO / 'src'}", f"-I{sysconfig.get_paths()['include']}",
        f"-DTESSALINE_COMPILED_MINOR={PRETENDED_MINOR}",
    ]
    jobs = []
    for i, src in enumerate(sources):
        obj = objdir / f"{i}_{src.stem}.o"
        cmd = ["g++", *flags, "-c", str(src), "-o", str(obj)]
        jobs.append((obj, subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)))
    errors = []
    for obj, job in jobs:
        out, _ = job.communicate(timeout=600)
        if job.returncode != 0:
            errors.append(out)
    if errors:
        pytest.fail("compiling the module failed:\n" + "\n".join(errors), pytrace=False)
    target = package / f"vorbeck{sysconfig.get_config_var('EXT_SUFFIX')}"
    link = subprocess.run(
        ["g++", "-shared", "-fopenmp", "-o", str(target), *(str(obj) for obj, _ in jobs)],
        capture_output=True, text=True,
    )
    if link.returncode != 0:
        pytest.fail("linking the module failed:\n" + link.stdout + link.stderr, pytrace=False)
    return root


def run_on_build(build, code, tmp_path):
    """Run code without site processing, the build first on sys.path, then NumPy's and SciPy's location."""
    import numpy
    import scipy

    deps = sorted({str(Path(numpy.__file__).parents[1]), str(Path(scipy.__file__).parents[1])})
    prelude = f"import sys\nsys.path[:0] = [{str(build)!r}]\nsys.path.extend({deps!r})\n"
    env = dict(os.environ)
    env.pop("PYTHONWARNINGS", None)
    env.pop("PYTHONPATH", None)
    proc = subprocess.run(
        [sys.executable, "-S", "-c", prelude + COMPLETE + textwrap.dedent(code)],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=180,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc


def test_version_mismatch_warns(other_version_build, tmp_path):
    run_on_build(
        other_version_build,
        f"""
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import tessaline.vorbeck as m
        assert m.__file__.startswith({str(other_version_build)!r}), m.__file__
        messages = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
        assert messages == [{VERSION_WARNING!r}], messages
        check_complete(m)
        """,
        tmp_path,
    )


def test_version_warning_as_error_fails_the_import_and_a_later_import_succeeds(other_version_build, tmp_path):
    run_on_build(
        other_version_build,
        f"""
        import warnings
        warnings.simplefilter("error", RuntimeWarning)
        try:
            import tessaline.vorbeck
        except RuntimeWarning as e:
            assert str(e) == {VERSION_WARNING!r}, str(e)
            check_init_entry(e)
        else:
            raise AssertionError("the version warning did not fail the import")
        assert "tessaline.vorbeck" not in sys.modules
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import tessaline.vorbeck as m
        assert m.__file__.startswith({str(other_version_build)!r}), m.__file__
        check_complete(m)
        messages = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
        assert messages == [{VERSION_WARNING!r}], messages
        """,
        tmp_path,
    )


# --- tessaline._direct, the reference loop beside the module ------------------------------------------------

@pytest.mark.parametrize("blocked", ["numpy", "tessaline.vorbeck"])
def test_direct_import_retried_after_a_failed_one_works(run_python, blocked):
    # A failed first import must leave nothing behind that a later import trusts.
    run_python(f"""
        import sys
        saved = sys.modules.get({blocked!r})
        sys.modules[{blocked!r}] = None
        try:
            import tessaline._direct
        except ImportError:
            pass
        else:
            raise SystemExit("the import did not fail")
        if saved is None:
            del sys.modules[{blocked!r}]
        else:
            sys.modules[{blocked!r}] = saved
        sys.modules.pop("tessaline._direct", None)

        import numpy as np
        import scipy.sparse as sp
        from tessaline import _direct, vorbeck
        docs = sp.csr_matrix(np.array([[0.5, 0.5, 0.0], [0.0, 0.25, 0.75]]))
        centroids = np.array([[0.2, 0.3, 0.5], [0.6, 0.3, 0.1]])
        background = np.array([0.3, 0.3, 0.4])
        for metric in (vorbeck.Kld(), vorbeck.Qkld(np.ones(3), 0.2, 0.3, 0.1), vorbeck.Metric()):
            expected = vorbeck.assign_documents_to_clusters(docs, centroids, background, metric)
            result = _direct.assign_documents_to_clusters(docs, centroids, background, metric)
            assert [r.tobytes() for r in result] == [e.tobytes() for e in expected], (metric, result, expected)
    """)
