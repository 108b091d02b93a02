"""Matrices from outside: every entry point checks the structure before SciPy or the kernels see it, converts what
can be converted (formats, dtypes, byte order), refuses what cannot with a ValueError naming the fault, and checks a
matrix once; and the parameter table that the estimator, make_shards and the command line share."""

import os
import subprocess
import sys
import textwrap
import threading
import warnings

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.exceptions import ConvergenceWarning

from tessaline import KLDKMeans, _matrix, _params, make_shards
from tessaline._limits import Limits
from tessaline.engine.collection import prepare
from tessaline.readers import ReadError, read_collection

DENSE = np.array([[1, 2, 0, 0], [0, 1, 3, 0], [2, 0, 1, 1], [0, 0, 4, 1]])


def broken(indices, indptr, shape=(3, 2), data=None):
    """A CSR matrix whose arrays were set after construction, as a caller's own code may leave them."""
    m = sp.csr_matrix(shape, dtype=np.float64)
    m.indices = np.asarray(indices, np.int32)
    m.indptr = np.asarray(indptr, np.int32)
    m.data = np.ones(len(indices)) if data is None else np.asarray(data)
    return m


BROKEN = {
    "indptr-past-the-entries": (([0, 1, 0, 1], [0, 2, 10**6, 4]), "indptr"),
    "column-past-the-last": (([0, 1, 0, 5], [0, 2, 3, 4]), r"column index 5 at stored entry 3 is outside 0 \.\. 1"),
    "decreasing-indptr": (([0, 1, 0, 1], [0, 3, 1, 4]), r"indptr decreases at row 1 \(3 then 1\)"),
    "negative-column": (([0, 1, -1, 1], [0, 2, 3, 4]), "column index -1"),
    "indptr-too-short": (([0, 1, 0, 1], [0, 2, 4]), "indptr has 3 offsets; a matrix of 3 rows needs 4"),
    "indptr-not-from-0": (([0, 1, 0, 1], [1, 2, 3, 4]), "indptr starts at 1"),
}


# The script a subprocess runs: a crash there (the faults above used to end in SIGSEGV inside SciPy) fails the
# test instead of the test run.
CALLS = textwrap.dedent("""
    import sys, warnings
    import numpy as np, scipy.sparse as sp
    from tessaline import KLDKMeans, make_shards
    warnings.simplefilter("ignore")
    m = sp.csr_matrix((3, 2), dtype=np.float64)
    m.indices = np.array(eval(sys.argv[1]), np.int32)
    m.indptr = np.array(eval(sys.argv[2]), np.int32)
    m.data = np.ones(m.indices.size)
    model = KLDKMeans(1, random_state=0).fit(sp.csr_matrix(np.ones((2, 2))))
    for name, call in [("fit", lambda: KLDKMeans(1, random_state=0).fit(m)),
                       ("fit++", lambda: KLDKMeans(1, init="k-means++", random_state=0).fit(m)),
                       ("predict", lambda: model.predict(m)), ("score", lambda: model.score(m)),
                       ("make_shards", lambda: make_shards(m, n_shards=1))]:
        try:
            call()
            print(name, "accepted")
        except ValueError as exc:
            print(name, "ValueError", exc)
""")


@pytest.mark.parametrize("case", list(BROKEN), ids=str)
def test_a_malformed_matrix_is_refused_by_every_entry_point(case):
    (indices, indptr), message = BROKEN[case]
    proc = subprocess.run([sys.executable, "-c", CALLS, repr(indices), repr(indptr)], capture_output=True, text=True,
                          timeout=120, env=dict(os.environ, OMP_NUM_THREADS="2"))
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-2000:])
    lines = proc.stdout.strip().splitlines()
    assert [line.split()[0] for line in lines] == ["fit", "fit++", "predict", "score", "make_shards"]
    for line in lines:
        assert " ValueError " in line, line
        assert "the data passed to" in line
    import re
    assert all(re.search(message, line) for line in lines), lines


def shifted(a):
    """A copy of ``a`` whose items start one byte past a multiple of their size, as arrays
    unpickled from a byte stream (a cluster's messages) may."""
    out = np.frombuffer(bytearray(a.nbytes + 1), a.dtype, count=a.size, offset=1)
    out[:] = a
    return out


def formats(m):
    """The same matrix in every form a caller may hand in."""
    return {"csr": m,
            "misaligned": sp.csr_matrix((shifted(m.data), shifted(m.indices), shifted(m.indptr)), shape=m.shape),
            "misaligned-float": sp.csr_matrix((shifted(m.data.astype(float)), shifted(m.indices),
                                               shifted(m.indptr)), shape=m.shape), "csc": m.tocsc(), "coo": m.tocoo(), "bsr": m.tobsr(), "lil": m.tolil(), "dok": m.todok(),
            "dia": m.todia(), "dense": m.toarray(), "list": m.toarray().tolist(), "csr_array": sp.csr_array(m),
            "big-endian": m.toarray().astype(">f8"), "uint8": m.toarray().astype(np.uint8),
            "bool": m.toarray() > 0, "float32": m.toarray().astype(np.float32)}


def test_every_form_gives_the_same_canonical_matrix():
    m = sp.csr_matrix(DENSE)
    for name, X in formats(m).items():
        c = _matrix.checked_csr(X)
        assert c.indices.dtype == np.int32 and c.indptr.dtype == np.int32, name
        assert c.dtype in (np.int32, np.int64, np.float64), name
        assert c.has_canonical_format, name
        expected = (DENSE > 0).astype(int) if name == "bool" else DENSE
        np.testing.assert_array_equal(c.toarray(), expected, err_msg=name)


def test_labels_do_not_depend_on_the_form():
    rng = np.random.default_rng(0)
    X = sp.csr_matrix(rng.integers(0, 3, size=(40, 12)))
    expected = KLDKMeans(3, random_state=0).fit(X).labels_
    for name, Y in formats(X).items():
        if name in ("bool", "uint8"):
            continue
        np.testing.assert_array_equal(KLDKMeans(3, random_state=0).fit(Y).labels_, expected, err_msg=name)


@pytest.mark.parametrize("make, message", [
    (lambda: _with(sp.csc_matrix(DENSE), indices=[0, 2, 0, 9, 1, 2, 3, 2, 3]), "row index 9"),
    (lambda: _with(sp.coo_matrix(DENSE), col=[0, 1, 1, 2, 0, 2, 7, 2, 3]), "column index 7"),
    (lambda: _with(sp.coo_matrix(DENSE), row=[0, 0, 1, 1, 2, 2, -2, 3, 3]), "row index -2"),
    (lambda: _with(sp.bsr_matrix(DENSE, blocksize=(2, 2)), indices=[0, 5, 0, 1]), "block column 5"),
    (lambda: _lil_with_column(9), "column index 9"),
    (lambda: _dok_with((7, 0)), "row index 7"),
    (lambda: _with(sp.csr_matrix(DENSE.astype(float)), data=[1, 2, 1, 3, 2, np.nan, 1, 4, 1]), "entry NaN"),
    (lambda: _with(sp.csr_matrix(DENSE.astype(float)), data=[1, 2, 1, 3, 2, 1, -1, 4, 1]),
     r"Negative values in data \(row 2, column 3"),
    (lambda: DENSE.astype(np.complex128), "Complex data not supported"),
    (lambda: np.array([["a", "b"]]), "not numeric"),
    (lambda: DENSE[0], "Reshape your data"),
    (lambda: sp.csr_matrix((3, 2**31)), "at most 2147483647"),
])
def test_other_formats_and_values_are_checked(make, message):
    with pytest.raises(ValueError, match=message):
        KLDKMeans(1).fit(make())


def _with(m, **arrays):
    for name, values in arrays.items():
        old = getattr(m, name)
        setattr(m, name, np.asarray(values, dtype=old.dtype))
    return m


def _lil_with_column(j):
    m = sp.lil_matrix(DENSE)
    m.rows[0] = list(m.rows[0]) + [j]
    m.data[0] = list(m.data[0]) + [1]
    return m


def _dok_with(key):
    m = sp.dok_matrix(DENSE)
    store = getattr(m, "_dict", m)   # a key that the matrix' own setter would have refused
    dict.__setitem__(store, key, 1.0)
    return m


def test_a_tiny_matrix_that_declares_a_huge_shape_is_refused_before_allocating(monkeypatch):
    monkeypatch.setattr(_params, "available_memory", lambda: 1 << 30)
    m = sp.coo_matrix(([1.0], ([0], [0])), shape=(2 * 10**9, 3))
    with pytest.raises(ValueError, match=r"2000000000 rows .* need about 14\.9 GiB"):
        _matrix.checked_csr(m)


def test_checked_once_and_the_callers_arrays_untouched(monkeypatch):
    canonical = sp.csr_matrix(DENSE)
    c = _matrix.checked_csr(canonical)
    assert np.shares_memory(c.data, canonical.data)       # canonical: no copy
    assert _matrix.checked_csr(c) is c                    # marked: not checked again

    calls = []
    real = _matrix._check_pointers
    monkeypatch.setattr(_matrix, "_check_pointers", lambda *a, **k: calls.append(1) or real(*a, **k))
    prepare(c)
    KLDKMeans(2, random_state=0).fit(c)
    assert calls == []

    messy = sp.csr_matrix((np.array([2.0, 1.0, 0.0, 3.0]), np.array([1, 0, 1, 1]), np.array([0, 2, 4])),
                          shape=(2, 2))
    before = [a.copy() for a in (messy.data, messy.indices, messy.indptr)]
    c = _matrix.checked_csr(messy)
    np.testing.assert_array_equal(c.toarray(), [[1, 2], [0, 3]])
    for a, b in zip((messy.data, messy.indices, messy.indptr), before):
        np.testing.assert_array_equal(a, b)
    # a marked matrix whose arrays are replaced is checked again
    c.indices = np.array([0, 5, 1], np.int32)
    with pytest.raises(ValueError, match="column index 5"):
        _matrix.checked_csr(c)


def test_a_broken_matrix_file_is_a_read_error_naming_the_file(tmp_path):
    path = tmp_path / "broken.npz"
    np.savez(path, data=np.ones(4), indices=np.array([0, 1, 0, 1], np.int32),
             indptr=np.array([0, 2, 10**6, 4], np.int32), shape=np.array([3, 2]), format=np.array("csr"))
    with pytest.raises(ReadError, match=rf"{path}: indptr"):
        read_collection(path)


@pytest.mark.parametrize("header, message", [
    ("%%MatrixMarket matrix coordinate real general\n2000000000 3 1\n1 1 1.0\n", "declares a matrix of 2000000000"),
    ("%%MatrixMarket matrix coordinate real general\n3 2147483648 1\n1 1 1.0\n", "declares 2147483648 columns"),
    ("%%MatrixMarket matrix array integer general\n%\n0 1\n", "empty collection"),
])
def test_matrix_market_headers_are_checked_before_reading(tmp_path, monkeypatch, header, message):
    monkeypatch.setattr(_params, "available_memory", lambda: 1 << 30)
    path = tmp_path / "m.mtx"
    path.write_text(header)
    with pytest.raises(ReadError, match=message):
        read_collection(path)


def test_weights_whose_total_overflows_are_refused():
    with pytest.raises(ValueError, match="sum to more than the largest float"):
        KLDKMeans(2).fit(np.full((100, 3), 1e307))


def test_a_target_size_above_the_collection_gives_one_shard():
    r = make_shards(sp.csr_matrix(DENSE), target_size=1e19)
    assert r.n_shards == 1 and r.max_size == DENSE.shape[0]


# -- the parameter table ------------------------------------------------------------------------------------------

@pytest.mark.parametrize("name, value, ok", [
    ("l_smoothing", 1e-320, False), ("l_smoothing", 1e-10, True), ("l_smoothing", 0.0, False),
    ("b_smoothing", -0.5, False), ("b_smoothing", 0.0, True),
    ("random_state", -1, False), ("random_state", 2**32, False), ("random_state", 2**32 - 1, True),
    ("max_size_ratio", 1.05, False), ("max_size_ratio", 1.1, True),
    ("max_iter", 0, False), ("n_threads", 0, False), ("n_top_terms", -1, False), ("n_top_terms", 0, True),
])
def test_a_value_is_valid_in_python_exactly_when_on_the_command_line(name, value, ok, tmp_path):
    from tessaline import cli

    kwargs = {name: value}
    try:
        make_shards(sp.csr_matrix(DENSE), n_shards=2, **kwargs)
        py_ok = True
    except ValueError:
        py_ok = False
    assert py_ok == ok
    option = {"random_state": "--seed", "n_top_terms": "--top-terms", "n_threads": "--threads"}.get(
        name, "--" + name.replace("_", "-"))
    if name == "l_smoothing":
        return   # not an option of the command line
    sp.save_npz(tmp_path / "m.npz", sp.csr_matrix(DENSE))
    argv = ["shard", str(tmp_path / "m.npz"), "--shards", "2", "--out", str(tmp_path / "out"), "--quiet",
            option, repr(value)]
    if name == "b_smoothing":
        (tmp_path / "terms.txt").write_text("alpha\nbeta\ngamma\ndelta\n")
        (tmp_path / "q.txt").write_text("alpha beta\n")
        argv += ["--metric", "qkld", "--query-log", str(tmp_path / "q.txt"), "--vocabulary", str(tmp_path / "terms.txt")]
    status = cli.main(argv)
    assert (status == 0) == ok, (argv, status)


def test_too_many_threads_are_lowered_to_the_usable_cores():
    from threadpoolctl import threadpool_info

    from tessaline.engine import kernels

    with kernels.threads(100_000):
        counts = [i["num_threads"] for i in threadpool_info() if i["user_api"] == "openmp"]
    assert counts and max(counts) <= _params.usable_cores()


def test_a_run_stopped_by_max_iter_warns():
    X = sp.random(300, 50, density=0.2, random_state=0, format="csr")
    with pytest.warns(ConvergenceWarning, match=r"stopped at max_iter=1 with \d+ documents still moving"):
        KLDKMeans(5, max_iter=1, random_state=0).fit(X)
    with pytest.warns(ConvergenceWarning, match="clusterings stopped at max_iter=1|clustering stopped"):
        make_shards(X, n_shards=5, max_iter=1, random_state=0)
    with warnings.catch_warnings():
        warnings.simplefilter("error", ConvergenceWarning)
        KLDKMeans(2, random_state=0).fit(sp.csr_matrix(DENSE))


def test_one_estimator_fitted_from_two_threads_at_once_is_refused():
    X = sp.random(200, 30, density=0.3, random_state=1, format="csr")
    est = KLDKMeans(3, random_state=0, max_iter=3)
    errors = []

    def second_fit():
        try:
            est.fit(X)
        except RuntimeError as exc:
            errors.append(str(exc))

    def callback(record):
        if record["iteration"] == 1:
            t = threading.Thread(target=second_fit)
            t.start()
            t.join()

    est.set_params(callback=callback).fit(X)
    assert errors and "already being fitted in another thread" in errors[0]
    est.set_params(callback=None).fit(X)   # the guard is released after a fit


@pytest.mark.parametrize("chunk", [1, 2, 3, 7, Limits().check_chunk])
def test_the_checks_in_steps_see_every_entry(limits, chunk):
    limits(check_chunk=chunk)
    rng = np.random.default_rng(chunk)
    for trial in range(30):
        dense = rng.integers(0, 3, size=(rng.integers(1, 9), 6)) * (rng.random((1, 6)) < 0.8)
        m = sp.csr_matrix(dense)
        canonical = trial % 3 != 0
        if not canonical:                      # a duplicate, or two entries of a row swapped, or a stored 0
            m = sp.csr_matrix((np.append(m.data, 1), np.append(m.indices, 0),
                               np.append(m.indptr[:-1], m.nnz + 1)), shape=m.shape)
        c = _matrix.checked_csr(m)
        np.testing.assert_array_equal(c.toarray(), m.toarray())
        assert np.shares_memory(c.data, m.data) == canonical
        if m.nnz:
            bad = m.copy()
            k = int(rng.integers(m.nnz))
            bad.indices = bad.indices.copy()
            bad.indices[k] = 6
            with pytest.raises(ValueError, match=f"column index 6 at stored entry {k} "):
                _matrix.checked_csr(bad)
            bad = sp.csr_matrix((m.data.astype(np.float64), m.indices, m.indptr), shape=m.shape)
            bad.data[k] = -1.0
            with pytest.raises(ValueError, match="Negative values"):
                _matrix.checked_csr(bad)
