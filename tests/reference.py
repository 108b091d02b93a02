"""Plain-Python reference of the term score and the document-matrix kernels, plus the input builders
and comparison helpers that the kernel tests share. Every sum runs in the kernels' order, so results match bit for bit."""

import math

import numpy as np


# --- IEEE arithmetic that Python's float operators and math.log refuse -------------------------------------------

def ieee_div(a, b):
    """a / b with IEEE semantics: a zero divisor gives an infinity or NaN instead of ZeroDivisionError."""
    if b != 0.0 or math.isnan(b):
        return a / b
    if math.isnan(a) or a == 0.0:
        return math.nan
    return math.copysign(math.inf, a) * math.copysign(1.0, b)


def ieee_log(x):
    """Natural logarithm as the C library computes it: log(0) is -inf, log of a negative number is NaN."""
    if math.isnan(x) or x < 0.0:
        return math.nan
    if x == 0.0:
        return -math.inf
    return math.log(x)


# --- term scores ---------------------------------------------------------------------------------------------------

def skld(tf, p_c, p_b, l_smoothing, mu_smoothing):
    if p_c == 0.0:
        return 0.0
    p_d = (1.0 - mu_smoothing) * tf + mu_smoothing * p_b
    l_p_b = l_smoothing * p_b
    return p_c * ieee_log(ieee_div(p_d, l_p_b)) + p_d * ieee_log(ieee_div(p_c, l_p_b))


def metric_score():
    """Score of the base metric (and of every Python subclass of it, in the kernels)."""
    return lambda term, tf, p_c, p_b: 0.0


def kld_score(mu_smoothing=0.1, l_smoothing=0.1):
    return lambda term, tf, p_c, p_b: skld(tf, p_c, p_b, l_smoothing, mu_smoothing)


def qkld_score(weights, mu_smoothing=0.1, l_smoothing=0.1, b_smoothing=0.0):
    weights = [float(w) for w in weights]
    return lambda term, tf, p_c, p_b: (weights[term] + b_smoothing) * skld(tf, p_c, p_b, l_smoothing, mu_smoothing)


# --- kernels -------------------------------------------------------------------------------------------------------

def _rows(docs):
    ndocs = int(docs.shape[0])
    return ndocs, [int(v) for v in docs.indptr.tolist()], [int(v) for v in docs.indices.tolist()], docs.data.tolist()


def assign(docs, centroids, background_model, score):
    """Best cluster and similarity of every document; an unclaimed document gets -1 and -inf."""
    ndocs, indptr, indices, data = _rows(docs)
    centroids = np.asarray(centroids).tolist()
    background = np.asarray(background_model).tolist()
    assignments = [-1] * ndocs
    similarities = [-math.inf] * ndocs
    for doc in range(ndocs):
        for cluster in range(len(centroids)):
            sim = 0.0
            for k in range(indptr[doc], indptr[doc + 1]):
                term = indices[k]
                sim = sim + score(term, data[k], centroids[cluster][term], background[term])
            if sim > similarities[doc]:
                assignments[doc] = cluster
                similarities[doc] = sim
    return np.array(assignments, dtype=np.int32), np.array(similarities, dtype=np.float64)


def recompute_centroids(docs, assignments, nclusters):
    """Mean of the rows of each cluster, accumulated document by document in storage order."""
    ndocs, indptr, indices, data = _rows(docs)
    nterms = int(docs.shape[1])
    assignments = [int(a) for a in np.asarray(assignments).tolist()]
    sums = [[0.0] * nterms for _ in range(nclusters)]
    sizes = [0] * nclusters
    for doc in range(ndocs):
        cluster = assignments[doc]
        sizes[cluster] += 1
        for k in range(indptr[doc], indptr[doc + 1]):
            sums[cluster][indices[k]] = sums[cluster][indices[k]] + data[k]
    rows = [[ieee_div(value, float(sizes[c])) for value in sums[c]] for c in range(nclusters)]
    return np.array(rows, dtype=np.float64).reshape(nclusters, nterms)


def normalize_data(docs):
    """The new data array: every count divided by its row's sum; positions outside every row hold 0.0."""
    ndocs, indptr, _, counts = _rows(docs)
    new_data = [0.0] * len(counts)
    for doc in range(ndocs):
        size = 0.0
        for k in range(indptr[doc], indptr[doc + 1]):
            size = size + float(counts[k])
        for k in range(indptr[doc], indptr[doc + 1]):
            new_data[k] = ieee_div(float(counts[k]), size)
    return np.array(new_data, dtype=np.float64)


# --- inputs --------------------------------------------------------------------------------------------------------

class Docs:
    """A bare document matrix: just the attributes the kernels read, with any arrays the test wants."""

    def __init__(self, shape, indptr, indices, data, dtype=None):
        self.shape = shape
        self.indptr = indptr
        self.indices = indices
        self.data = data
        self.dtype = data.dtype if dtype is None else dtype


def random_docs(rng, ndocs, nterms, counts=False, max_len=6):
    """Rows of 0..max_len entries (some forced empty) with repeated terms and explicit zeros."""
    lengths = rng.integers(0, max_len + 1, ndocs) if nterms else np.zeros(ndocs, dtype=np.int64)
    lengths[rng.random(ndocs) < 0.2] = 0
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int32)
    nnz = int(indptr[-1])
    indices = rng.integers(0, max(nterms, 1), nnz).astype(np.int32)
    if counts:
        data = rng.integers(0, 6, nnz).astype(np.int64)
    else:
        data = rng.random(nnz)
        data[rng.random(nnz) < 0.2] = 0.0
    return Docs((ndocs, nterms), indptr, indices, data)


def sorted_rows(docs):
    """The same rows with each row's entries in increasing term order (stable: repeated terms keep their order)."""
    indices, data = docs.indices.copy(), docs.data.copy()
    for doc in range(docs.shape[0]):
        a, b = docs.indptr[doc], docs.indptr[doc + 1]
        order = np.argsort(docs.indices[a:b], kind="stable")
        indices[a:b], data[a:b] = docs.indices[a:b][order], docs.data[a:b][order]
    return Docs(docs.shape, docs.indptr.copy(), indices, data)


def order_sensitive_docs(rng, ndocs, nterms):
    """Long rows with repeated terms whose sums depend on the order of the additions."""
    docs = random_docs(rng, ndocs, nterms, max_len=60)
    docs.data = docs.data * rng.choice([1e16, 1.0, -1e16, 1e-8, 3.0], docs.data.size)
    return docs


def random_centroids(rng, nclusters, nterms):
    """Probability rows with many exact zeros, so the zero-probability exit of the score is taken often."""
    centroids = rng.random((nclusters, nterms))
    centroids[rng.random((nclusters, nterms)) < 0.4] = 0.0
    return centroids


def strided(array, step):
    """A copy of `array` laid out every `step`-th element of a larger array whose other elements are junk."""
    junk = np.nan if array.dtype.kind == "f" else -123456
    big = np.full(max(len(array), 1) * abs(step), junk, dtype=array.dtype)
    view = big[::step][:len(array)]
    view[...] = array
    return view


def strided_docs(docs, step):
    return Docs(docs.shape, strided(docs.indptr, step), strided(docs.indices, step), strided(docs.data, step))


# --- comparison ----------------------------------------------------------------------------------------------------

def assert_same(result, expected):
    """Same dtype and shape, NaN at the same positions and identical bits everywhere else."""
    result = np.asarray(result)
    expected = np.asarray(expected)
    assert result.dtype == expected.dtype and result.shape == expected.shape
    if result.dtype.kind == "f":
        np.testing.assert_array_equal(np.isnan(result), np.isnan(expected))
        keep = ~np.isnan(expected)
        assert result[keep].tobytes() == expected[keep].tobytes(), (result, expected)
    else:
        assert result.tobytes() == expected.tobytes(), (result, expected)


def snapshot(*arrays):
    return [None if a is None else (a.dtype, a.shape, np.array(a, copy=True).tobytes()) for a in arrays]


# --- subprocesses ---------------------------------------------------------------------------------------------------

class RecordingNumpy:
    """Stands in for a module's `np`: passes everything to NumPy and records the array constructors called, as
    (name, args, kwargs, result). With `fill`, the arrays the constructors named in `fill_names` return are
    overwritten with it, so that a kernel that leaves an element unwritten shows it."""

    RECORDED = ("empty", "full", "zeros", "ones", "empty_like", "full_like", "zeros_like", "array", "asarray")

    def __init__(self, fill=None, fill_names=RECORDED):
        self.calls = []
        self.fill = fill
        self.fill_names = fill_names

    def __getattr__(self, name):
        real = getattr(np, name)
        if name not in self.RECORDED:
            return real

        def record(*args, **kwargs):
            result = real(*args, **kwargs)
            if self.fill is not None and name in self.fill_names:
                result[...] = self.fill
            self.calls.append((name, args, kwargs, result))
            return result

        return record


def report_cases(cases, shown=lambda result: ""):
    """For the scripts of run_optimised: calls each case and prints, as the last line, one JSON object mapping
    each case's name to ["ok", shown(result)] or to [exception type name, message]."""
    import json

    out = {}
    for name, call in cases.items():
        try:
            out[name] = ["ok", shown(call())]
        except BaseException as error:
            out[name] = [type(error).__name__, str(error)]
    print(json.dumps(out))


def run_optimised(script):
    """Runs `script` under `python -O` with this directory as its argument and returns the JSON it
    prints on its last line."""
    import json
    import subprocess
    import sys
    from pathlib import Path

    run = subprocess.run([sys.executable, "-O", "-c", script, str(Path(__file__).resolve().parent)],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout.strip().splitlines()[-1])
