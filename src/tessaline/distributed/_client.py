"""The driver's dealings with the Dask client: the current client, broadcasts, tasks pinned to a
worker or spread round the workers, stranded tasks freed, and sums added in a fixed tree."""

from __future__ import annotations

import warnings

import distributed
import numpy as np
import scipy.sparse as sp

from ..engine import kernels
from ._tasks import _add, _hold


def _client(client):
    if client is not None:
        if not isinstance(client, distributed.Client):
            raise TypeError(f"client must be a dask.distributed.Client, not {type(client).__name__}")
        return client
    try:
        return distributed.get_client()
    except ValueError:
        raise ValueError("no Dask client: pass client=distributed.Client(<scheduler address>) "
                         "or create a Client first") from None


# Dask keeps the last messages of each of its batched streams for its developers (1,000 by
# default, each up to 1 MB): on a client's stream to the scheduler those are the tasks it
# submitted, arguments and all, so a client kept the positions and shards of documents that the
# steps over them had sent out long after the tasks were gone (at 80,000 documents split, some
# MB, more or less as the messages happened to be batched). The clients made here keep none: the
# setting is read once, as the client connects (the scheduler's own logs, its events among
# them, are not touched).
CLIENT_SETTINGS = {"distributed.admin.low-level-log-length": 0}


def new_client(*args, **kwargs):
    """A ``distributed.Client(*args, **kwargs)`` whose stream to the scheduler keeps no log of
    the messages sent (``CLIENT_SETTINGS``)."""
    import dask

    with dask.config.set(CLIENT_SETTINGS):
        return distributed.Client(*args, **kwargs)


# The native modules of the package, whose built files make a worker's native build.
NATIVE_MODULES = ("vorbeck", "_blocks", "_direct", "_tokens", "_bisect", "_assign")


def _identity_probe():
    """A function that tells, where it runs, the tessaline version and the native build (a hash
    of the built extension files) as a dict. It is made here so that it travels to the workers
    by value: it runs on a worker whatever tessaline it has, or none."""

    def identity(modules):
        import hashlib
        import importlib

        try:
            import tessaline
        except Exception as exc:   # noqa: BLE001 - told, not raised, on a worker
            return {"version": None, "native": None, "error": f"cannot import tessaline ({type(exc).__name__})"}
        digest = hashlib.sha256()
        for name in modules:
            try:
                path = importlib.import_module(f"tessaline.{name}").__file__
                with open(path, "rb") as f:
                    digest.update(name.encode() + b"\0" + hashlib.sha256(f.read()).digest())
            except Exception as exc:   # noqa: BLE001 - as above
                return {"version": getattr(tessaline, "__version__", None), "native": None,
                        "error": f"cannot load tessaline.{name} ({type(exc).__name__})"}
        return {"version": getattr(tessaline, "__version__", None), "native": digest.hexdigest()[:16], "error": None}

    return identity


def _described(identity):
    if identity.get("error"):
        return identity["error"]
    return f"tessaline {identity['version']}, native build {identity['native']}"


class WorkersDiffer(ValueError):
    """Workers of the cluster run another tessaline than the driver (its version or its native
    build)."""


def _check_workers(client):
    """Every worker's tessaline version and native build equal to the driver's, else
    WorkersDiffer naming the workers that differ and what they have. Once per client."""
    if getattr(client, "_tessaline_checked", False):
        return
    probe = _identity_probe()
    here = probe(NATIVE_MODULES)
    there = client.run(probe, NATIVE_MODULES)
    differ = {addr: got for addr, got in sorted(there.items())
              if (got.get("version"), got.get("native"), got.get("error")) != (here["version"], here["native"], None)}
    if differ:
        listed = "; ".join(f"{addr} has {_described(got)}" for addr, got in differ.items())
        raise WorkersDiffer(f"{len(differ)} of {len(there)} Dask workers run another tessaline than this one "
                            f"({_described(here)}): {listed}; install the same tessaline, built alike, on every "
                            "worker")
    client._tessaline_checked = True


def _broadcast(client, value):
    """A future of ``value`` for every partition's task: a task that carries the value itself, so
    that the scheduler can run it again when every worker holding it is lost. (A scattered value
    cannot be recomputed, and replicating one to every worker stalls when a worker dies meanwhile.)
    Each worker fetches it once, for all the partitions it holds."""
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message=".*[Ll]arge object.*")
        return client.submit(_hold, value, pure=False)


def _on(worker):
    """A task asked to run on ``worker`` (an address, or None for anywhere), or elsewhere when it
    is gone. The scheduler would otherwise start a task of a partition on an idle worker that
    must fetch the partition first: a partition's rows crossed a socket in most iterations."""
    return {} if worker is None else {"workers": [worker], "allow_other_workers": True}


def _workers(client):
    """The addresses of the cluster's workers, sorted."""
    return sorted(client.scheduler_info().get("workers", {}))


STRANDED_PLUGIN = "tessaline-free-stranded"


def _stranded_plugin():
    """A scheduler plugin: when a worker joins, a task asked to run on workers that are all gone
    but allowed elsewhere (as ``_on`` asks) may run anywhere. The scheduler runs such a task
    elsewhere when it places it, but one that became ready while no worker was running (every
    worker lost at once, as when the only one is restarted) went on waiting for the gone ones
    when new workers joined, and the run waited forever. The class is made here, so that it
    travels to the scheduler by value: the scheduler need not have tessaline."""
    from distributed.diagnostics.plugin import SchedulerPlugin

    class FreeStranded(SchedulerPlugin):
        name = STRANDED_PLUGIN
        idempotent = True

        def add_worker(self, scheduler=None, worker=None):
            try:
                for ts in list(scheduler.unrunnable):
                    wanted = ts.worker_restrictions
                    if ts.loose_restrictions and wanted and not any(a in scheduler.workers for a in wanted):
                        ts.worker_restrictions = None   # before the scheduler looks for what the worker can run
            except Exception:   # noqa: BLE001 - internals of another version of the scheduler
                pass

    return FreeStranded()


def _free_stranded_tasks(client):
    """Installs the plugin of ``_stranded_plugin`` on the client's scheduler (once: it is
    idempotent there)."""
    if getattr(client, "_tessaline_stranded", False):
        return
    plugin = _stranded_plugin()
    if hasattr(client, "register_plugin"):
        client.register_plugin(plugin, name=STRANDED_PLUGIN)
    else:   # before distributed 2023.9
        client.register_scheduler_plugin(plugin, name=STRANDED_PLUGIN, idempotent=True)
    client._tessaline_stranded = True


def _round_robin(client):
    """``spread(i)``: the placement of the i-th of some tasks without inputs (reading a partition's
    file), on the workers in turn. Left to itself, the scheduler gives such tasks to whichever
    worker is free first, and since a partition's later tasks run where it is, a worker that read
    quickly could hold twice the partitions of another for the whole run."""
    _free_stranded_tasks(client)
    _check_workers(client)   # before the first task a worker runs
    workers = _workers(client)

    def spread(i):
        return _on(workers[i % len(workers)]) if workers else {}

    return spread


def _tree(client, items, add=_add, where=None):
    """The sum of (sums, counts) pairs (or what ``add`` adds), added pairwise in a fixed order:
    (0+1), (2+3), ... and so on up the tree, so that the same partitions always give the same
    bits. With ``where`` (the worker of each item, or None), an addition runs where its left
    input is, so only the right one crosses a socket."""
    level = list(items)
    where = [None] * len(level) if where is None else list(where)
    while len(level) > 1:
        nxt = [client.submit(add, level[i], level[i + 1], pure=False, **_on(where[i]))
               for i in range(0, len(level) - 1, 2)]
        nxt_where = where[0:len(level) - 1:2]
        if len(level) % 2:
            nxt.append(level[-1])
            nxt_where.append(where[-1])
        level, where = nxt, nxt_where
    return level[0]


def _means(sums, counts):
    """The clusters' means, sums over counts term by term: CSR when the sums came sparse (a
    cluster without documents has an empty row), dense (a zero row) otherwise."""
    if not sp.issparse(sums):
        with np.errstate(invalid="ignore", divide="ignore"):
            return kernels.zero_empty(sums / counts[:, None].astype(np.float64))
    rows = np.repeat(np.arange(sums.shape[0]), np.diff(sums.indptr))
    means = sp.csr_matrix((sums.data / counts[rows].astype(np.float64), sums.indices, sums.indptr),
                          shape=sums.shape)
    means.sort_indices()
    return means
