"""Fuzz harness of the Python layer: structurally broken matrices and files through KLDKMeans (fit, predict,
score), make_shards, every reader and the `tessaline shard` command, each case in a worker process that the
supervisor of fuzz_vorbeck.py restarts after a crash.

A case is one seed: it makes a small valid collection, spoils it (offsets too long, short, decreasing or past the
arrays; indices negative, past the last column, unsorted, duplicated; values NaN, infinite, negative, huge,
complex, as objects or strings; foreign byte order and dtypes; every sparse format; lying shapes), and hands it to
one entry point, as an object or written as a file (npz, npz folder, Matrix Market, SVMlight, JSON lines, a text
folder; truncated, garbled or declaring huge shapes). It passes when the call returns or raises ValueError or
TypeError (ReadError is a ValueError), and the command exits with 0, 1 or 2 without an "unexpected" error. Any other
exception is a failure; a signal or a hang is a crash.

    python tests/fuzz_layer.py --cases 100000 --workers 8 --log fuzz-layer.log        # by hand
    tools/sanitize.sh run python tests/fuzz_layer.py --cases 100000 --workers 8 ...   # under the sanitizers

The test suite runs a bounded number of cases (tests/test_fuzz_layer.py).
"""

import argparse
import io
import json
import os
import random
import sys
import tempfile
import threading
import time
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fuzz_vorbeck  # noqa: E402  (the supervisor)

WORKER_MEMORY = 3 << 30
# Under the sanitizers the allocation cap is the sanitizer's (3 GiB a request), which the up-front memory checks
# (made against the machine) cannot see: a refused allocation is then an ordinary outcome.
ALLOWED = (ValueError, TypeError) + ((MemoryError,) if os.environ.get("TESSALINE_SANITIZED") else ())
TARGETS = ("fit", "predict", "score", "make_shards", "read", "cli")
FILE_FORMATS = ("npz", "npz-dir", "mtx", "svmlight", "jsonl", "text-dir")


class Gen:
    def __init__(self, seed, np, sp):
        self.r = random.Random(seed)
        self.np, self.sp = np, sp
        self.rows = self.r.choice([0, 1, 2, 3, 5, 8])
        self.cols = self.r.choice([0, 1, 2, 3, 6])

    def chance(self, p):
        return self.r.random() < p

    def valid(self):
        """A valid CSR matrix of counts or weights (the starting point)."""
        np, sp = self.np, self.sp
        rng = np.random.default_rng(self.r.randrange(2**32))
        dense = rng.integers(0, 3, size=(self.rows, self.cols))
        if self.chance(0.3):
            dense = dense * rng.random((self.rows, self.cols))
        return sp.csr_matrix(dense)

    def spoil_arrays(self, m):
        """(data, indices, indptr, shape) of m with some spoilt."""
        np = self.np
        data, indices, indptr = m.data.copy(), m.indices.copy(), m.indptr.copy()
        shape = m.shape
        for _ in range(self.r.randint(1, 3)):
            what = self.r.randrange(14)
            if what == 0 and indptr.size > 1:
                indptr[self.r.randrange(1, indptr.size)] = self.r.choice([10**6, -1, 2**31 - 1, 0, indices.size + 1])
            elif what == 1 and indptr.size > 2:
                indptr = indptr[::-1].copy()
            elif what == 2:
                indptr = np.append(indptr, indptr[-1:])
            elif what == 3 and indptr.size:
                indptr = indptr[:-1]
            elif what == 4 and indices.size:
                indices[self.r.randrange(indices.size)] = self.r.choice([-1, self.cols, self.cols + 5, 2**31 - 1, -2**31])
            elif what == 5 and indices.size > 1:
                indices = indices[::-1].copy()
            elif what == 6 and data.size:
                data = data.astype(np.float64)
                data[self.r.randrange(data.size)] = self.r.choice([np.nan, np.inf, -np.inf, -1.0, 1e307, 5e-324])
            elif what == 7:
                data = data.astype(self.r.choice([np.complex128, object, np.bool_, np.uint64, np.int8, np.float32,
                                                  np.float16, ">f8", ">i4", "<U3", np.longdouble]))
            elif what == 8:
                indices = indices.astype(self.r.choice([np.int64, np.int16, np.uint32, ">i4", np.float64]))
            elif what == 9:
                indptr = indptr.astype(self.r.choice([np.int64, np.uint8, ">i8", np.float64]))
            elif what == 10:
                shape = self.r.choice([(shape[0] + 1, shape[1]), (shape[0], max(shape[1] - 1, 0)), (0, 0),
                                       (shape[0], 2**31), (2 * 10**9, shape[1]), (shape[0], shape[1] + 3)])
            elif what == 11 and data.size:
                data = data[:-1]
            elif what == 12 and indices.size:
                indices = indices[:-1]
            elif what == 13 and data.size:
                data = data * 1e307
        return data, indices, indptr, shape

    def broken_csr(self, m):
        """A CSR matrix object whose arrays were set behind SciPy's back."""
        sp = self.sp
        data, indices, indptr, shape = self.spoil_arrays(m)
        out = sp.csr_matrix(m.shape, dtype=m.dtype)
        out.data, out.indices, out.indptr = data, indices, indptr
        if shape != m.shape:
            out._shape = shape
        return out

    def matrix(self):
        np, sp = self.np, self.sp
        m = self.valid()
        kind = self.r.randrange(12)
        if kind == 0:
            return m
        if kind <= 4:
            return self.broken_csr(m)
        if kind == 5:
            c = self.broken_csr(m.T.tocsr())
            out = sp.csc_matrix(m.shape, dtype=c.dtype)
            out.data, out.indices, out.indptr = c.data, c.indices, c.indptr
            return out
        if kind == 6:
            coo = m.tocoo()
            if coo.nnz and self.chance(0.7):
                row, col = coo.row.copy(), coo.col.copy()
                k = self.r.randrange(coo.nnz)
                row[k] = self.r.choice([-1, self.rows, 2**31 - 1]) if self.chance(0.5) else row[k]
                col[k] = self.r.choice([-1, self.cols, 2**31 - 1]) if self.chance(0.5) else col[k]
                coo.row, coo.col = row, col
                if self.chance(0.3):
                    coo.data = coo.data[:-1]
            return coo
        if kind == 7:
            b = m.tobsr() if m.shape[0] and m.shape[1] else sp.bsr_matrix(m.shape)
            if b.indices.size and self.chance(0.7):
                b.indices = b.indices.copy()
                b.indices[0] = self.r.choice([-1, 99, 2**31 - 1])
            return b
        if kind == 8:
            lil = m.tolil()
            if lil.shape[0] and self.chance(0.7):
                lil.rows[0] = list(lil.rows[0]) + [self.r.choice([-1, self.cols, 10**9, "x", 1.5])]
                if self.chance(0.5):
                    lil.data[0] = list(lil.data[0]) + [self.r.choice([1.0, -1.0, "x", None])]
            return lil
        if kind == 9:
            d = m.todok()
            if self.chance(0.6):
                dict.__setitem__(d, (self.r.choice([0, -1, self.rows]), self.r.choice([0, -1, self.cols + 1])),
                                 self.r.choice([1.0, -2.0, np.nan]))
            return d
        if kind == 10:
            dia = m.todia() if m.shape[0] and m.shape[1] else sp.dia_matrix(m.shape)
            if self.chance(0.6):
                dia.offsets = np.append(dia.offsets, self.r.choice([0, 10**6, -10**6]))
            return dia
        dense = m.toarray().astype(self.r.choice([np.float64, np.int32, object, ">f8", np.complex64, "<U4"]))
        if dense.size and self.chance(0.5):
            dense.flat[self.r.randrange(dense.size)] = self.r.choice([np.nan, -1, 1e308, 0])
        return self.r.choice([dense, dense.tolist(), dense.ravel(), dense[None]])

    # -- files ---------------------------------------------------------------------------------

    def garble(self, raw: bytes) -> bytes:
        if not raw or not self.chance(0.6):
            return raw
        b = bytearray(raw)
        for _ in range(self.r.randint(1, 4)):
            what = self.r.randrange(4)
            if what == 0:
                b = b[:self.r.randrange(len(b) + 1)]
            elif what == 1 and b:
                b[self.r.randrange(len(b))] = self.r.randrange(256)
            elif what == 2:
                b[self.r.randrange(len(b) + 1):0] = self.r.choice([b"\x00", b"\xff\xfe", b"\n", b"-1", b"nan",
                                                                  b"99999999999", b":", b"\t", b'"', b"{"])
            elif what == 3 and b:
                del b[self.r.randrange(len(b))]
        return bytes(b)

    def write_file(self, folder, fmt):
        """A file (or folder) of the given format, valid or spoilt; returns its path."""
        np = self.np
        from sklearn.datasets import dump_svmlight_file

        m = self.valid()
        path = os.path.join(folder, {"npz-dir": "blocks", "text-dir": "texts"}.get(fmt, f"c.{fmt}"))
        if fmt in ("npz", "npz-dir"):
            if fmt == "npz-dir":
                os.mkdir(path)
                target = os.path.join(path, "a.npz")
            else:
                target = path
            data, indices, indptr, shape = self.spoil_arrays(m) if self.chance(0.8) else (
                m.data, m.indices, m.indptr, m.shape)
            arrays = dict(data=data, indices=indices, indptr=indptr, shape=np.array(shape, dtype=np.int64),
                          format=np.array(self.r.choice(["csr", "csr", "csc", "coo", "xyz"])))
            if self.chance(0.1):
                del arrays[self.r.choice(list(arrays))]
            with open(target, "wb") as f:
                np.savez(f, **{k: v for k, v in arrays.items()} if not isinstance(data, np.ndarray) or
                         data.dtype != object else {k: v for k, v in arrays.items() if k != "data"})
            if self.chance(0.2):
                with open(target, "rb") as f:
                    raw = f.read()
                with open(target, "wb") as f:
                    f.write(self.garble(raw))
            return path
        if fmt == "mtx":
            raw = _matrix_market(m, dense=self.chance(0.3))
            if self.chance(0.3):
                lines = raw.split(b"\n")
                for i, line in enumerate(lines):
                    if line and not line.startswith(b"%"):
                        # declared shapes stay out of reach when garbling drops a digit: a file that declares
                        # 2e8 rows that fit in memory is a real (and slow) collection, not a fault
                        lines[i] = self.r.choice([b"90000000000 5 1", b"3 21474836480 1", b"3 3 -1", b"1 1",
                                                  b"100000 100000 1"])
                        break
                raw = b"\n".join(lines)
            with open(path, "wb") as f:
                f.write(self.garble(raw))
            return path
        if fmt == "svmlight":
            buf = io.BytesIO()
            dump_svmlight_file(m, np.zeros(m.shape[0]), buf, zero_based=self.chance(0.5))
            raw = buf.getvalue()
            if self.chance(0.3):
                raw += self.r.choice([b"1 2147483648:1\n", b"1 -3:1\n", b"1 4:nan\n", b"1 3:-2\n", b"x 1:1\n",
                                      b"1 999999999:1\n"])
            with open(path, "wb") as f:
                f.write(self.garble(raw))
            return path
        words = ["alpha", "beta", "gamma", "delta", "the", "of", "x1", "\u2028", "caf\u00e9", "\x00"]
        texts = [" ".join(self.r.choice(words) for _ in range(self.r.randint(0, 6))) for _ in range(max(self.rows, 1))]
        if fmt == "jsonl":
            lines = []
            for i, t in enumerate(texts):
                rec = {"id": self.r.choice([str(i), i, "", None, f'"{i}', f"{i}\t", [i]]) if self.chance(0.2)
                       else str(i), "contents": t if self.chance(0.9) else self.r.choice([None, 5, ["a"]])}
                lines.append(json.dumps(rec).encode())
            raw = b"\n".join(lines) + b"\n"
            with open(path, "wb") as f:
                f.write(self.garble(raw))
            return path
        os.mkdir(path)
        for i, t in enumerate(texts):
            with open(os.path.join(path, f"{i}.txt"), "wb") as f:
                f.write(self.garble(t.encode(self.r.choice(["utf-8", "latin-1", "utf-16"]), errors="replace")))
        if self.chance(0.2):
            os.symlink(os.path.join(path, "missing"), os.path.join(path, "dangling.txt"))
        return path


def _matrix_market(m, dense):
    """Matrix Market text of m, written here: SciPy's writer hangs on an empty matrix in some versions."""
    field = "integer" if m.dtype.kind in "iu" else "real"
    rows, cols = m.shape
    if dense:
        body = "".join(f"{v}\n" for v in m.toarray().T.ravel())
        return f"%%MatrixMarket matrix array {field} general\n%\n{rows} {cols}\n{body}".encode()
    coo = m.tocoo()
    body = "".join(f"{r + 1} {c + 1} {v}\n" for r, c, v in zip(coo.row, coo.col, coo.data))
    return f"%%MatrixMarket matrix coordinate {field} general\n%\n{rows} {cols} {coo.nnz}\n{body}".encode()


def run_case(seed, np, sp, tmp):
    """One case: (target, outcome). Raises on a failure."""
    import tessaline
    from tessaline import cli, readers

    g = Gen(seed, np, sp)
    target = g.r.choice(TARGETS)
    k = g.r.choice([1, 2, 3])
    folder = tempfile.mkdtemp(dir=tmp)
    try:
        try:
            if target in ("fit", "predict", "score", "make_shards"):
                X = g.matrix()
            else:
                fmt = g.r.choice(FILE_FORMATS)
                path = g.write_file(folder, fmt)
        except Exception:  # noqa: BLE001 - a spoilt value the generator itself could not make
            return "unmade", "skipped"
        if target in ("fit", "predict", "score", "make_shards"):
            if target == "fit":
                call = lambda: tessaline.KLDKMeans(k, random_state=0, max_iter=3).fit(X)  # noqa: E731
            elif target == "make_shards":
                call = lambda: tessaline.make_shards(X, n_shards=k, random_state=0, max_iter=3)  # noqa: E731
            else:
                model = tessaline.KLDKMeans(1, random_state=0, max_iter=2).fit(sp.csr_matrix(np.ones((3, g.cols or 1))))
                call = (lambda: model.predict(X)) if target == "predict" else (lambda: model.score(X))
            try:
                call()
            except ALLOWED as e:
                return target, type(e).__name__
            return target, "result"
        if target == "read":
            try:
                readers.read_collection(path, format=fmt if g.chance(0.8) else None)
            except ALLOWED as e:
                return f"read-{fmt}", type(e).__name__
            return f"read-{fmt}", "result"
        argv = ["shard", path, "--shards", str(k), "--out", os.path.join(folder, "out"), "--quiet",
                "--threads", "1", "--max-iter", "3"]
        if fmt in ("jsonl", "text-dir"):
            argv += ["--min-df", "1", "--max-df", "1.0"]
        err = io.StringIO()
        real = sys.stderr
        sys.stderr = err
        try:
            status = cli.main(argv)
        finally:
            sys.stderr = real
        text = err.getvalue()
        if status not in (0, 1, 2) or "error: unexpected" in text:
            raise AssertionError(f"tessaline {' '.join(argv[:2])} ({fmt}) exited {status}: {text.strip()[:300]}")
        return f"cli-{fmt}", f"exit {status}"
    finally:
        import shutil

        shutil.rmtree(folder, ignore_errors=True)


def worker(start, count):
    if not os.environ.get("TESSALINE_SANITIZED"):
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (WORKER_MEMORY, WORKER_MEMORY))
    warnings.simplefilter("ignore")
    import numpy as np
    import scipy.sparse as sp

    out = sys.stdout
    stats = {}
    with tempfile.TemporaryDirectory() as tmp:
        for seed in range(start, start + count):
            out.write(f"S {seed}\n")
            out.flush()
            try:
                name, outcome = run_case(seed, np, sp, tmp)
            except Exception as e:  # noqa: BLE001 - every other exception is a failure to report
                out.write(f"F {seed} {type(e).__name__}: {str(e)[:300]!r}\n")
                name, outcome = "failed", type(e).__name__
            per = stats.setdefault(name, {})
            per[outcome] = per.get(outcome, 0) + 1
    out.write("D " + json.dumps(stats) + "\n")
    out.flush()


def run(start, count, workers=1, timeout=120.0, env=None, log=None):
    return fuzz_vorbeck.run(start, count, workers, timeout, env, log, script=os.path.abspath(__file__))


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
    log(f"fuzz (Python layer): seeds {args.start} .. {args.start + args.cases - 1} on {args.workers} workers")
    total = run(args.start, args.cases, args.workers, args.timeout, log=log)
    log(f"done: {total['cases']} cases in {time.time() - began:.0f} s, {len(total['crashes'])} crashes, "
        f"{len(total['failures'])} failures")
    for seed, how, tail in total["crashes"]:
        log(f"crash: seed {seed} ({how})\n{tail}")
    for failure in total["failures"][:50]:
        log(f"failure: {failure}")
    log("outcomes: " + json.dumps(total["stats"], sort_keys=True))
    return 1 if total["crashes"] or total["failures"] else 0


if __name__ == "__main__":
    sys.exit(main())
