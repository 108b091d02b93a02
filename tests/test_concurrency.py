"""Python threads and the kernels: a metric replaced by __init__ or __setstate__ while another thread's assignment
runs cannot be freed under it or mix two parameter sets; several threads calling every kernel at once on shared
inputs and shared metric objects get the sequential results; a kernel that releases the interpreter lock lets
pure-Python work run meanwhile. Each runs in a child interpreter, where a crash is a failed test."""

import pytest

INPUTS = """
import sys, threading
import numpy as np, scipy.sparse as sp
from tessaline import vorbeck as vb

rng = np.random.default_rng(11)
ndocs, nterms, nclusters = 2000, 300, 12
docs = sp.random(ndocs, nterms, density=0.03, format="csr", random_state=3, dtype=np.float64)
docs.data[:] = rng.random(docs.nnz)
docs.indptr = docs.indptr.astype(np.int32); docs.indices = docs.indices.astype(np.int32)
centroids = rng.random((nclusters, nterms)); centroids /= centroids.sum(1, keepdims=True)
background = rng.random(nterms) + 0.01; background /= background.sum()
background[:40] = 0.0  # documents with these terms are scored by the direct loop
# Long weight arrays: each copy is a large allocation of its own, returned to the system when freed.
nweights = 1 << 20
weights = [rng.random(nweights) * 2, rng.random(nweights) * 3]
qkld_params = [(0.1, 0.2, 0.3), (0.5, 0.4, 0.05)]  # b, l, mu as in the pickled state
kld_params = [(0.1, 0.1), (0.6, 0.3)]  # mu, l

def expected(metric):
    a, s = vb.assign_documents_to_clusters(docs, centroids, background, metric)
    return a.tobytes() + s.tobytes()
"""

REPLACE_WHILE_ASSIGNING = INPUTS + """
qkld_results = {expected(vb.Qkld(weights[i], *qkld_params[i][::-1])) for i in range(2)}
kld_results = {expected(vb.Kld(*kld_params[i])) for i in range(2)}
assert len(qkld_results) == 2 and len(kld_results) == 2
q = vb.Qkld(weights[0], *qkld_params[0][::-1])
k = vb.Kld(*kld_params[0])
done = threading.Event()
replacements = [0]

def replace():
    i = 0
    while not done.is_set():
        i ^= 1
        if i:
            q.__setstate__((*qkld_params[i], weights[i].copy()))
        else:
            q.__init__(weights[i].copy(), *qkld_params[i][::-1])
        k.__init__(*kld_params[i])
        replacements[0] += 1

import time
sys.setswitchinterval(1e-5)
replacer = threading.Thread(target=replace)
replacer.start()
# At least ROUNDS rounds, and on until the replacer has run more often than that: how often it
# gets the lock depends on the machine's load (and on a sanitizer build's speed), not on us.
rounds, deadline = 0, time.monotonic() + 120
try:
    while rounds < ROUNDS or (replacements[0] <= ROUNDS and time.monotonic() < deadline):
        assert expected(q) in qkld_results, "a Qkld assignment mixed two parameter sets"
        assert expected(k) in kld_results, "a Kld assignment mixed two parameter sets"
        rounds += 1
finally:
    done.set()
    replacer.join()
assert replacements[0] > ROUNDS, replacements
print("ok", replacements[0])
"""


def test_metric_replaced_during_assignment(run_python):
    # Before, the old weights were freed under the running call (a use after free under the sanitizer,
    # wrong similarities without it), and the direct loop read the new Kld parameters mid-call.
    proc = run_python(REPLACE_WHILE_ASSIGNING.replace("ROUNDS", "60"), timeout=300)
    assert proc.stdout.startswith("ok")


SHARED_CALLS = INPUTS + """
from concurrent.futures import ThreadPoolExecutor
labels = rng.integers(0, nclusters, ndocs).astype(np.int32)
counts = docs.copy(); counts.data = rng.integers(0, 5, docs.nnz).astype(np.int64)
shards = (rng.random(5000) ** 2 * 40).astype(np.int32)
q = vb.Qkld(weights[0], 0.3, 0.2, 0.1)
k = vb.Kld()

def fill_copy():
    a, s = vb.assign_documents_to_clusters(docs, centroids, background, k)
    return vb.fill_empty_clusters(a, s, nclusters + 3)

calls = {
    "qkld": lambda: vb.assign_documents_to_clusters(docs, centroids, background, q),
    "kld": lambda: vb.assign_documents_to_clusters(docs, centroids, background, k),
    "centroids": lambda: vb.recompute_centroids(docs, labels, nclusters),
    "normalize": lambda: vb.normalize_documents(counts).data,
    "sizes": lambda: vb.compute_cluster_sizes(labels, nclusters),
    "fill": fill_copy,
    "merge": lambda: vb.merge_shards(shards, 40, 300.0),
}

def flat(result):
    if isinstance(result, tuple):
        return b"".join(flat(r) for r in result)
    return result.tobytes() if hasattr(result, "tobytes") else repr(result).encode()

sequential = {name: flat(call()) for name, call in calls.items()}
jobs = [name for name in calls for _ in range(6)]
with ThreadPoolExecutor(THREADS) as pool:
    got = list(pool.map(lambda name: (name, flat(calls[name]())), jobs * 3))
bad = [name for name, value in got if value != sequential[name]]
assert not bad, bad
print("ok", len(got))
"""


@pytest.mark.parametrize("threads", [2, 8])
def test_threads_on_shared_inputs_get_sequential_results(run_python, threads):
    proc = run_python(SHARED_CALLS.replace("THREADS", str(threads)), timeout=300)
    assert proc.stdout.startswith("ok")


LOCK_RELEASED = INPUTS + """
import time
big = sp.random(60000, nterms, density=0.05, format="csr", random_state=4, dtype=np.float64)
big.indptr = big.indptr.astype(np.int32); big.indices = big.indices.astype(np.int32)
many = rng.random((64, nterms))
labels = rng.integers(0, 64, big.shape[0]).astype(np.int32)
counts = big.copy(); counts.data = rng.integers(1, 5, big.nnz).astype(np.int64)
shards = rng.integers(0, 30000, 3_000_000).astype(np.int32)
kernels = {
    "assign": lambda: vb.assign_documents_to_clusters(big, many, background, vb.Kld()),
    "centroids": lambda: vb.recompute_centroids(big, labels, 64),
    "normalize": lambda: vb.normalize_documents(counts),
    "merge": lambda: vb.merge_shards(shards, 30000, 150.0),
}
# No forced switches: the counting thread runs only while the kernel's thread has released the
# lock of its own accord, so a kernel that held the lock throughout would see no counting at all.
sys.setswitchinterval(1000.0)
counter = [0]
stop = False

def count():
    while not stop:
        counter[0] += 1
        if counter[0] % 64 == 0:
            time.sleep(0)  # gives the lock back, so that the kernel's thread can start and finish

counting = threading.Thread(target=count)
counting.start()
progress = {}
for name, kernel in kernels.items():
    kernel()  # warm up
    # a short kernel on a busy machine may let go of the lock while the counting thread waits for
    # a core: it is tried again. A kernel that held the lock throughout counts 0 every time.
    for attempt in range(20):
        before = counter[0]
        kernel()
        progress[name] = counter[0] - before
        if progress[name]:
            break
stop = True
counting.join()
assert all(p > 0 for p in progress.values()), progress
print("ok", progress)
"""


def test_kernels_release_the_lock_for_their_loop(run_python):
    proc = run_python(LOCK_RELEASED, timeout=300)
    assert proc.stdout.startswith("ok")
