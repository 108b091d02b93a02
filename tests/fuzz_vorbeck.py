"""Fuzz harness of tessaline.vorbeck: every function, constructor and method called with generated hostile arguments,
each case in a worker process that a supervisor restarts after a crash.

A case is one seed: it builds a small world of arrays and matrices, spoils some of them (wrong dtypes, dimensions,
strides, byte order and writability; matrices with broken offsets and indices, NaN and infinite values, empty and
huge shapes; overlapping and aliased arrays; attributes that raise or change other attributes; rebound module
globals that return wrong shapes, wrong dtypes, views of the inputs, or raise), and makes one call. It passes when
the call returns a result or raises an ordinary Python exception (not SystemError), and a call that raised left
every array the caller made unchanged. A case that ends its process by a signal, or runs too long, is a crash.

    python tests/fuzz_vorbeck.py --cases 1000000 --workers 8 --log fuzz.log   # long mode, by hand
    tools/sanitize.sh run python tests/fuzz_vorbeck.py --cases 1000000 ...  # the same under the sanitizers

The test suite runs a bounded number of cases through run() (tests/test_fuzz.py).
"""

import argparse
import copy
import json
import os
import pickle
import queue
import random
import subprocess
import sys
import threading
import time

WORKER_MEMORY = 3 << 30  # address space of a release worker: a huge result fails with MemoryError

HUGE_INTS = [2**31 - 1, 2**31, -2**31, -2**31 - 1, 2**63 - 1, 2**63, -2**63, 2**64, 2**100, 2**40]
ODD_FLOATS = [float("nan"), float("inf"), float("-inf"), -0.0, 1e308, 5e-324, -1.0]
GLOBALS = ("np", "csr_matrix", "DTYPE", "compute_cluster_sizes")


class Changed(Exception):
    """A failed call changed an array the caller made."""


# ---------------------------------------------------------------------------------------------
# Case generation (in the worker)


class Gen:
    def __init__(self, seed, np, sp, vb):
        self.r = random.Random(seed)
        self.np = np.random.default_rng(seed)
        self.numpy, self.sp, self.vb = np, sp, vb
        self.made = []  # every array the caller owns, compared after a failed call
        self.mutating = False  # a rebound global writes into the inputs: no comparison
        self.handed = []  # caller's memory a rebound np function handed out as a new array
        self.ndocs = self.r.choice([0, 1, 2, 3, 5, 8, 13])
        self.nterms = self.r.choice([0, 1, 2, 4, 7])
        self.nclusters = self.r.choice([0, 1, 2, 3, 5])

    def chance(self, p):
        return self.r.random() < p

    def keep(self, a):
        if isinstance(a, self.numpy.ndarray):
            self.made.append(a)
        return a

    # Scalars and arbitrary objects.
    def integer(self, typical):
        roll = self.r.random()
        if roll < 0.7:
            return typical
        if roll < 0.8:
            return self.r.randint(-3, 8)
        if roll < 0.9:
            return self.r.choice(HUGE_INTS)
        return self.obj()

    def real(self, typical):
        roll = self.r.random()
        if roll < 0.7:
            return typical
        if roll < 0.85:
            return self.r.choice(ODD_FLOATS)
        return self.obj()

    def obj(self):
        np, r = self.numpy, self.r

        class IndexRaises:
            def __index__(self):
                raise RuntimeError("index")

            def __float__(self):
                raise RuntimeError("float")

        class IntReturnsFloat:
            def __int__(self):
                return 1.5

            def __index__(self):
                return 2

        class IntSubclass(int):
            pass

        class BoolRaises:
            def __bool__(self):
                raise RuntimeError("bool")

            def __eq__(self, other):
                return self

            __hash__ = object.__hash__

        choices = [
            lambda: None, lambda: r.choice(HUGE_INTS), lambda: r.choice(ODD_FLOATS), lambda: "text", lambda: b"\0" * 8,
            lambda: bytearray(16), lambda: [1, 2], lambda: (), lambda: {"a": 1}, lambda: object(), IndexRaises,
            IntReturnsFloat, lambda: IntSubclass(3), BoolRaises, lambda: np.int64(r.choice(HUGE_INTS[:3])),
            lambda: np.float32(1.5), lambda: True, lambda: 1 + 2j, lambda: memoryview(bytearray(8)),
            lambda: self.keep(np.zeros(r.randint(0, 3))), lambda: self.vb.Kld(), lambda: type,
        ]
        return r.choice(choices)()

    # Arrays of a wanted kind, and their spoilt variants.
    def base(self, dtype, n):
        np = self.numpy
        if dtype == "i32":
            return np.asarray(self.np.integers(0, max(self.nclusters, 1), n), np.int32)
        if dtype == "i64":
            return np.asarray(self.np.integers(-1, 5, n), np.int64)
        a = self.np.random(n)
        if self.chance(0.1) and n:
            a[self.np.integers(0, n)] = self.r.choice(ODD_FLOATS)
        return a

    def array(self, dtype, shape):
        """An array for a parameter of `dtype` ("i32", "i64", "f64") and `shape`, often spoilt."""
        n = 1
        for d in shape:
            n *= d
        a = self.base(dtype, n).reshape(shape)
        if self.chance(0.35):
            a = self.spoil(a)
        return self.keep(a)

    def spoil(self, a):
        np, r = self.numpy, self.r
        kind = r.randrange(12)
        if kind == 0:  # another element type
            dt = r.choice([np.int8, np.uint8, np.int16, np.uint32, np.int64, np.uint64, np.float16, np.float32,
                           np.complex128, np.bool_, np.longdouble, np.int32, np.float64, object, "S4", "U2",
                           [("a", np.int32)], "datetime64[s]"])
            try:
                return a.astype(dt)
            except (TypeError, ValueError):
                return a
        if kind == 1:  # the other byte order
            return a.astype(a.dtype.newbyteorder())
        if kind == 2:  # another number of dimensions
            return r.choice([lambda: a.reshape(-1)[:1].reshape(()) if a.size else a.reshape(1, *a.shape),
                             lambda: a.reshape(1, *a.shape), lambda: a.reshape(-1),
                             lambda: np.stack([a, a]) if a.ndim < 3 else a])()
        if kind == 3:  # strided
            big = np.repeat(a.reshape(-1), 2)
            return big[::2].reshape(a.shape)
        if kind == 4 and a.ndim == 1:  # reversed
            return a[::-1]
        if kind == 5:  # read-only
            a = a.copy()
            a.flags.writeable = False
            return a
        if kind == 6 and a.ndim == 2:  # Fortran order
            return np.asfortranarray(a) if a.shape[0] > 1 and a.shape[1] > 1 else a.T
        if kind == 7:  # shorter or longer
            flat = a.reshape(-1)
            return flat[: max(0, flat.size - r.randint(1, 3))] if r.random() < 0.5 else np.concatenate([flat, flat])
        if kind == 8:  # not an array
            return r.choice([lambda: a.tolist(), lambda: bytearray(a.tobytes()), lambda: memoryview(a),
                             lambda: None, self.obj])()
        if kind == 9 and a.dtype.kind in "iu" and a.size:  # values out of range
            a = a.copy()
            a.reshape(-1)[self.np.integers(0, a.size)] = r.choice([-1, 2**31 - 1, -2**31, self.nclusters, 7])
            return a
        if kind == 10 and a.size:  # a zero-length view
            return a.reshape(-1)[:0]
        if kind == 11:  # the memory of another array the caller holds
            return self.alias(a.dtype if a.dtype.kind in "fi" else np.float64, a.size)
        return a

    def alias(self, dtype, n):
        """A writable view, of dtype and at most n elements, into the memory of an array made earlier."""
        np = self.numpy
        dtype = np.dtype(dtype)
        hosts = [h for h in self.made if h.flags.c_contiguous and h.flags.writeable and h.dtype != object
                 and h.nbytes >= dtype.itemsize]
        if not hosts:
            return self.keep(np.zeros(n, dtype))
        host = self.r.choice(hosts)
        raw = host.reshape(-1).view(np.uint8)
        count = min(n, raw.size // dtype.itemsize)
        start = self.r.randrange(0, raw.size - count * dtype.itemsize + 1)
        start -= start % dtype.itemsize
        return raw[start:start + count * dtype.itemsize].view(dtype)

    # Document matrices.
    def matrix(self, counts=False):
        np, sp = self.numpy, self.sp
        ndocs, nterms = self.ndocs, self.nterms
        dense = self.np.random((ndocs, nterms)) * (self.np.random((ndocs, nterms)) < 0.5)
        if counts:
            dense = np.ceil(dense * 4).astype(np.int64)
        m = sp.csr_matrix(dense)
        m.indptr = m.indptr.astype(np.int32)
        m.indices = m.indices.astype(np.int32)
        for name in ("indptr", "indices", "data"):
            self.keep(getattr(m, name))
        if self.chance(0.3):
            return m
        fields = {"shape": m.shape, "indptr": m.indptr, "indices": m.indices, "data": m.data, "dtype": m.dtype}
        for _ in range(self.r.randint(0, 3)):
            name = self.r.choice(list(fields))
            fields[name] = self.spoil_field(name, fields[name], m.shape, counts)
        return self.docs_object(fields, m.shape, counts)

    def spoil_field(self, name, value, shape, counts):
        np, r = self.numpy, self.r
        if name == "shape":
            return r.choice([lambda: (r.choice(HUGE_INTS), shape[1]), lambda: (shape[0], r.choice(HUGE_INTS)),
                             lambda: (-1, shape[1]), lambda: (shape[0] + r.randint(1, 3), shape[1]),
                             lambda: (shape[0], shape[1] + 1), lambda: shape[:1], lambda: (0, 0),
                             lambda: (1.5, 2), lambda: None, lambda: (shape[0], shape[1], 1), self.obj])()
        if name == "dtype":
            return r.choice([np.float32, np.int64, np.float64, None, "float64", self.obj()])
        if not isinstance(value, np.ndarray):
            return value
        a = value.copy()
        if a.ndim != 1:
            return self.keep(a)
        if name == "indptr":
            if a.size:
                change = r.randrange(5)
                if change == 0:
                    a[r.randrange(a.size)] = r.choice([-1, -2**31, 2**31 - 1, int(a[-1]) + 1])
                elif change == 1:
                    a = a[::-1].copy()  # decreasing
                elif change == 2:
                    a = a[: r.randrange(a.size)]  # too short
                elif change == 3:
                    a = a + np.int32(r.randint(1, 3))
                else:
                    a = self.np.integers(-2, 10, a.size).astype(np.int32)
        elif name == "indices":
            if a.size:
                a[r.randrange(a.size)] = r.choice([-1, -2**31, 2**31 - 1, shape[1], shape[1] + 5])
        elif a.size and a.dtype.kind == "f":
            a[r.randrange(a.size)] = r.choice(ODD_FLOATS)
        elif a.size:
            a[r.randrange(a.size)] = r.choice([0, -5, 2**62, -2**63])
        return self.keep(self.spoil(a) if self.chance(0.3) else a)

    def docs_object(self, fields, shape, counts):
        """An object with the matrix attributes; some raise when read, some change others when read."""
        r = self.r
        hostile = {}
        for name in list(fields):
            roll = r.random()
            if roll < 0.06:
                def raising(self, _name=name):
                    raise RuntimeError(f"{_name} cannot be read")
                hostile[name] = property(raising)
            elif roll < 0.14:
                other = r.choice([n for n in fields if n != name])
                new = self.spoil_field(other, fields[other], shape, counts)

                def changing(self, _name=name, _other=other, _new=new):
                    value = self.__dict__[_name]
                    self.__dict__[_other] = _new
                    return value
                hostile[name] = property(changing)
        obj = type("Docs", (), hostile)()
        obj.__dict__.update(fields)
        if self.chance(0.03):
            del obj.__dict__[r.choice(list(fields))]  # a missing attribute
        return obj

    # Metrics and states.
    def metric(self):
        vb, r = self.vb, self.r
        nterms = max(self.nterms, 1)
        roll = r.random()
        if roll < 0.35:
            try:
                return vb.Kld(self.real(0.1), self.real(0.2))
            except Exception:  # noqa: BLE001
                return vb.Kld()
        if roll < 0.75:
            w = self.array("f64", (r.choice([nterms, nterms, 0, 1, nterms + 3]),))
            try:
                return vb.Qkld(w, self.real(0.1), self.real(0.2), self.real(0.0))
            except Exception:  # noqa: BLE001
                return vb.Qkld(self.keep(self.numpy.ones(nterms)))
        if roll < 0.82:
            return vb.Qkld.__new__(vb.Qkld)  # never given weights
        if roll < 0.88:
            return vb.Metric()

        class Sub(vb.Metric):
            def compute(self, *args):
                raise RuntimeError("never called")
        if roll < 0.95:
            return Sub(1, 2, x=3)
        return self.obj()

    def state(self, kind):
        r = self.r
        good = {"Metric": (), "Kld": (self.real(0.1), self.real(0.2)),
                "Qkld": (self.real(0.0), self.real(0.1), self.real(0.2), self.array("f64", (max(self.nterms, 1),)))}
        s = list(good[kind])
        roll = r.random()
        if roll < 0.2 and s:
            s[r.randrange(len(s))] = self.obj()
        elif roll < 0.3:
            s.append(r.choice([{"extra": 1}, None, {}, self.obj()]))
        elif roll < 0.4 and s:
            s.pop()
        elif roll < 0.45:
            return self.obj()
        return tuple(s)

    # Rebound module globals: they live only for the case (run_case restores them).
    def rebind(self):
        np, vb, r = self.numpy, self.vb, self.r
        name = r.choice(["np", "np", "np", "compute_cluster_sizes", "compute_cluster_sizes", "csr_matrix", "DTYPE"])
        real_sizes = vb.compute_cluster_sizes
        gen = self

        def wrong(result_dtype):
            roll = r.random()
            if roll < 0.2:
                raise RuntimeError("rebound function fails")
            if roll < 0.4:
                view = gen.alias(result_dtype, r.randint(0, 16))
                gen.handed.append(view)
                return view
            if roll < 0.55:
                return np.zeros(r.randint(0, 4), r.choice([np.int32, np.float64, np.int64, np.uint8]))
            if roll < 0.65:
                return r.choice([None, [0, 1], 3, "x"])
            if roll < 0.75 and gen.made:
                gen.mutating = True  # the caller's own code writes into its arrays
                victim = r.choice(gen.made)
                if victim.size and victim.flags.writeable:
                    try:
                        victim.reshape(-1)[r.randrange(victim.size)] = r.choice([2**30, -1, 7])
                    except (TypeError, ValueError, OverflowError):
                        pass
            return None

        if name == "compute_cluster_sizes":
            def sizes(view, n):
                if r.random() < 0.3:
                    return real_sizes(view, n)
                got = wrong(np.int32)
                if got is not None:
                    return got
                return np.full(max(int(n), 0) % 64 + r.randint(0, 2), r.choice([0, 1, 2**31 - 1, -2**31]), np.int32)
            return name, sizes
        if name == "csr_matrix":
            return name, r.choice([lambda *a, **k: wrong(np.float64), lambda *a, **k: 5, self.sp.csr_matrix])
        if name == "DTYPE":
            return name, r.choice([np.float32, np.int32, None, "float64", self.obj()])
        overridden = {}
        for fn in r.sample(["empty", "full", "zeros", "empty_like", "full_like", "argsort", "int32", "inf"],
                           r.randint(1, 3)):
            if fn == "int32":
                overridden[fn] = r.choice([np.int64, np.float64, None])
            elif fn == "inf":
                overridden[fn] = r.choice([float("nan"), 0.0, "inf", None])
            else:
                def fake(*args, _fn=fn, **kwargs):
                    if r.random() < 0.3:
                        return getattr(np, _fn)(*args, **kwargs)
                    got = wrong(np.int64 if _fn == "argsort" else r.choice([np.int32, np.float64]))
                    return got if got is not None else getattr(np, _fn)(*args, **kwargs)
                overridden[fn] = fake

        class FakeNp:
            def __getattr__(self, attr):
                if attr in overridden:
                    return overridden[attr]
                return getattr(np, attr)
        return name, FakeNp()


def bufferview_call(g):
    """A call on the module's buffer view object, as a Qkld's pickled state hands it out."""
    np, r = g.numpy, g.r
    w = g.keep(np.random.default_rng(1).random(max(g.nterms, 1)))
    view = g.vb.Qkld(w).__reduce__()[1][2][3]
    ops = [
        (len, [view]), (lambda v, i: v[i], [view, g.integer(r.randint(-2, w.size + 1))]),
        (lambda v: v.__reduce__(), [view]), (lambda v, s: v.__setstate__(s), [view, g.obj()]),
        (lambda v: np.frombuffer(v, np.float64).sum(), [view]), (lambda v: memoryview(v).tolist(), [view]),
        (g.vb.compute_cluster_sizes, [view, g.integer(2)]), (g.vb.Qkld, [view]),
    ]
    fn, args = r.choice(ops)
    return fn, args, []


def choose_call(g):
    """The callable of one case, its positional arguments and its parameter names."""
    from tessaline import _direct

    vb, r = g.vb, g.r
    nd, nt, nc = g.ndocs, g.nterms, g.nclusters

    def i32(n):
        return g.array("i32", (n,))

    def f64(*shape):
        return g.array("f64", shape)

    def method(name):
        m = g.metric()
        return lambda *a, **k: getattr(m, name)(*a, **k)

    def state():
        return g.state(r.choice(["Metric", "Kld", "Qkld"]))

    targets = {
        "assign": lambda: (vb.assign_documents_to_clusters, [g.matrix(), f64(nc, nt), f64(nt), g.metric()],
                           ["docs", "centroids", "background_model", "metric"]),
        "assign_direct": lambda: (_direct.assign_documents_to_clusters,
                                  [g.matrix(), f64(nc, nt), f64(nt), g.metric()],
                                  ["docs", "centroids", "background_model", "metric"]),
        "fill": lambda: (vb.fill_empty_clusters, [i32(nd), f64(nd), g.integer(nc + r.randint(0, 2))],
                         ["assignments_np", "similarities_np", "nclusters"]),
        "centroids": lambda: (vb.recompute_centroids, [g.matrix(), i32(nd), g.integer(nc)],
                              ["docs", "assignments", "nclusters"]),
        "normalize": lambda: (vb.normalize_documents, [g.matrix(counts=True)], ["docs"]),
        "sizes": lambda: (vb.compute_cluster_sizes, [i32(nd), g.integer(nc)], ["assignment", "nclusters"]),
        "merge": lambda: (vb.merge_shards, [i32(nd), g.integer(nc), g.real(r.choice([1.0, 2.5, 4.0]))],
                          ["assignment", "nshards", "avg_shard_size"]),
        "Metric": lambda: (vb.Metric, [g.obj() for _ in range(r.randint(0, 3))], []),
        "Kld": lambda: (vb.Kld, [g.real(0.1), g.real(0.2)][: r.randint(0, 3)], ["mu_smoothing", "l_smoothing"]),
        "Qkld": lambda: (vb.Qkld, [f64(max(nt, 1)), g.real(0.1), g.real(0.2), g.real(0.0)][: r.randint(0, 5)],
                         ["query_biased_term_weights", "mu_smoothing", "l_smoothing", "b_smoothing"]),
        "compute": lambda: (method("compute"), [g.integer(r.randint(-1, nt + 1)), g.real(0.3), g.real(0.2),
                                                g.real(0.1)], ["term", "tf", "p_c", "p_b"]),
        "reinit": lambda: (method("__init__"),
                           [f64(max(nt, 1)) if r.random() < 0.5 else g.real(0.3), g.real(0.2), g.real(0.1)]
                           [: r.randint(0, 4)], ["mu_smoothing", "l_smoothing"]),
        "reduce": lambda: (method("__reduce__"), [], []),
        "setstate": lambda: (method("__setstate__"), [state()], ["__pyx_state"]),
        "unpickle": lambda: (getattr(vb, "__pyx_unpickle_" + r.choice(["Metric", "Kld", "Qkld"])),
                             [r.choice([vb.Metric, vb.Kld, vb.Qkld, int, type("M", (vb.Metric,), {})]),
                              r.choice([0xE3B0C44, 0xD46FBBC, 0x3D9EEFC, 0xDA39A3E, 0xE633E72, 0xEF13488, 0,
                                        g.obj()]),
                              r.choice([None, state()])],
                             ["__pyx_type", "__pyx_checksum", "__pyx_state"]),
        "copy": lambda: (r.choice([copy.copy, copy.deepcopy, lambda m: pickle.loads(pickle.dumps(m))]),
                         [g.metric()], []),
        "bufferview": lambda: bufferview_call(g),
    }
    name = r.choice(sorted(targets))
    fn, args, names = targets[name]()
    return name, fn, args, names


def direct_inputs(args, kwargs, np):
    """The arrays a call was given: its array arguments and the array attributes of its matrix arguments."""
    found = []
    for value in list(args) + list(kwargs.values()):
        if isinstance(value, np.ndarray):
            found.append(value)
        attrs = getattr(value, "__dict__", None)  # a SciPy matrix keeps its arrays there too
        if isinstance(attrs, dict):
            found += [v for v in attrs.values() if isinstance(v, np.ndarray)]
    return found


def run_case(seed, np, sp, vb):
    """One case: (target name, "result" or the raised exception's type name). Raises on a failure."""
    g = Gen(seed, np, sp, vb)
    saved = {n: vb.__dict__[n] for n in GLOBALS}
    try:
        try:
            name, fn, args, names = choose_call(g)
            if g.chance(0.2):
                bound, value = g.rebind()
                setattr(vb, bound, value)
        except Exception:  # noqa: BLE001 - a spoilt value the generator itself could not make
            return "unmade", "skipped"
        # The calling convention: some arguments by keyword, one too many or too few, a wrong keyword.
        kwargs = {}
        roll = g.r.random()
        if roll < 0.25 and args and len(args) <= len(names):
            k = g.r.randint(1, min(len(args), len(names)))
            moved = list(range(len(args) - k, len(args)))
            g.r.shuffle(moved)
            for i in moved:
                kwargs[names[i]] = args[i]
            del args[len(args) - k:]
        elif roll < 0.3:
            args.append(g.obj())
        elif roll < 0.35 and args:
            args.pop()
        elif roll < 0.37:
            kwargs[g.r.choice(["bogus", names[0] if names else "x"])] = g.obj()
        before = [(a, a.tobytes()) for a in g.made if a.dtype != object]
        try:
            fn(*args, **kwargs)
        except SystemError:
            raise
        except Exception as e:  # noqa: BLE001 - any ordinary exception is a valid outcome
            if not g.mutating:
                inputs = direct_inputs(args, kwargs, np)
                for a, b in before:
                    # Memory that a rebound np function handed out as a new array is the result, which a
                    # kernel may fill before a later step fails (normalize_documents' csr_matrix); an input
                    # of the call never is, except that fill_empty_clusters and merge_shards call
                    # compute_cluster_sizes, which cannot know their other inputs.
                    if any(np.shares_memory(a, h) for h in g.handed) and (
                            name in ("fill", "merge") or not any(a is i for i in inputs)):
                        continue
                    if a.tobytes() != b:
                        raise Changed(f"{name}: a call that raised {type(e).__name__} ({e}) changed an input")
            return name, type(e).__name__
        return name, "result"
    finally:
        for n, v in saved.items():
            vb.__dict__[n] = v


def worker(start, count):
    """Runs seeds start .. start+count-1, announcing each before it runs ("S seed") and each failure ("F ...")."""
    if not os.environ.get("TESSALINE_SANITIZED"):
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (WORKER_MEMORY, WORKER_MEMORY))
    import warnings

    import numpy as np
    import scipy.sparse as sp

    from tessaline import vorbeck as vb
    warnings.simplefilter("ignore")
    out = sys.stdout
    stats = {}
    # The supervisor's own test: a case that ends the process as a crash would.
    crash_at = int(os.environ.get("TESSALINE_FUZZ_ABORT_AT", "-1"))
    for seed in range(start, start + count):
        out.write(f"S {seed}\n")
        out.flush()
        if seed == crash_at:
            os.abort()
        try:
            name, outcome = run_case(seed, np, sp, vb)
        except Exception as e:  # noqa: BLE001
            out.write(f"F {seed} {type(e).__name__}: {str(e)[:300]!r}\n")
            name, outcome = "failed", type(e).__name__
        per = stats.setdefault(name, {})
        per[outcome] = per.get(outcome, 0) + 1
    out.write("D " + json.dumps(stats) + "\n")
    out.flush()


# ---------------------------------------------------------------------------------------------
# The supervisor


def _merge(total, part):
    for name, outcomes in part.items():
        into = total.setdefault(name, {})
        for outcome, n in outcomes.items():
            into[outcome] = into.get(outcome, 0) + n


def supervise(start, count, timeout=60.0, env=None, log=None, script=None):
    """Runs seeds start .. start+count-1 in a worker process, restarting it after each crash or hang. `script` is
    the harness whose `--worker` mode runs the cases (this file by default; the Python layer's has its own).

    Returns {"cases", "crashes": [(seed, how, output tail)], "failures": [...], "stats"}.
    """
    crashes, failures, stats = [], [], {}
    done = 0
    next_seed = start
    end = start + count
    while next_seed < end:
        proc = subprocess.Popen([sys.executable, os.path.abspath(script or __file__), "--worker", str(next_seed),
                                 str(end - next_seed)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=env)
        lines = queue.Queue()
        err = []

        def pump(stream=proc.stdout):
            for line in stream:
                lines.put(line)
            lines.put(None)
        threading.Thread(target=pump, daemon=True).start()
        threading.Thread(target=lambda stream=proc.stderr: err.extend(stream), daemon=True).start()
        current = None
        finished = False
        hung = False
        while True:
            try:
                line = lines.get(timeout=timeout)
            except queue.Empty:
                proc.kill()
                hung = True
                break
            if line is None:
                break
            tag, _, rest = line.rstrip("\n").partition(" ")
            if tag == "S":
                if current is not None:
                    done += 1
                    if log is not None and done % 20000 == 0:
                        log(f"worker at seed {current}: {done} cases of {count}, {len(crashes)} crashes, "
                            f"{len(failures)} failures")
                current = int(rest)
            elif tag == "F":
                failures.append(rest)
                if log is not None:
                    log(f"failure: {rest}")
            elif tag == "D":
                _merge(stats, json.loads(rest))
                finished = True
        code = proc.wait()
        if finished:
            done += 1
            break
        if current is None:
            raise RuntimeError(f"fuzz worker did not start (exit {code}): {''.join(err)[-2000:]}")
        time.sleep(0.2)  # lets the stderr reader finish
        crashes.append((current, "hang" if hung else f"exit {code}", "".join(err)[-3000:]))
        if log is not None:
            log(f"crash at seed {current}: {crashes[-1][1]}\n{crashes[-1][2]}")
        done += 1
        next_seed = current + 1
    return {"cases": done, "crashes": crashes, "failures": failures, "stats": stats}


def run(start, count, workers=1, timeout=60.0, env=None, log=None, script=None):
    """supervise() over `workers` processes at once, each with its own range of seeds."""
    if env is None:
        env = dict(os.environ)
        env.setdefault("OMP_NUM_THREADS", "2")
    if env.get("TESSALINE_SANITIZED"):
        # Huge requests fail as ordinary allocation failures (MemoryError) instead of taking the machine.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":max_allocation_size_mb=3072:allocator_may_return_null=1"
    share = -(-count // workers)
    results = [None] * workers
    threads = []
    for w in range(workers):
        lo = start + w * share
        n = max(0, min(share, start + count - lo))

        def one(w=w, lo=lo, n=n):
            results[w] = supervise(lo, n, timeout, env, log, script)
        t = threading.Thread(target=one)
        t.start()
        threads.append(t)
    for t in threads:
        t.join()
    total = {"cases": 0, "crashes": [], "failures": [], "stats": {}}
    for res in results:
        total["cases"] += res["cases"]
        total["crashes"] += res["crashes"]
        total["failures"] += res["failures"]
        _merge(total["stats"], res["stats"])
    return total


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--worker", nargs=2, type=int, help=argparse.SUPPRESS)
    parser.add_argument("--cases", type=int, default=100000)
    parser.add_argument("--start", type=int, default=0, help="first seed")
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--timeout", type=float, default=120.0, help="seconds a case may take")
    parser.add_argument("--log", help="progress and crashes go here (default: stderr)")
    args = parser.parse_args()
    if args.worker:
        worker(*args.worker)
        return 0
    sink = open(args.log, "a") if args.log else sys.stderr
    lock = threading.Lock()

    def log(message):
        with lock:
            sink.write(f"{time.strftime('%H:%M:%S')} {message}\n")
            sink.flush()

    began = time.time()
    log(f"fuzz: seeds {args.start} .. {args.start + args.cases - 1} on {args.workers} workers")
    total = run(args.start, args.cases, args.workers, args.timeout, log=log)
    log(f"done: {total['cases']} cases in {time.time() - began:.0f} s, {len(total['crashes'])} crashes, "
        f"{len(total['failures'])} failures")
    for seed, how, tail in total["crashes"]:
        log(f"crash: seed {seed} ({how})\n{tail}")
    log("outcomes: " + json.dumps(total["stats"], sort_keys=True))
    return 1 if total["crashes"] or total["failures"] else 0


if __name__ == "__main__":
    sys.exit(main())
