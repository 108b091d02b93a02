"""The Dask cluster of a run of the command: an existing one (whose scheduler's settings are
checked, with a note when they differ), or a local cluster made for the run with the settings it
depends on (no work stealing, a long wait for a killed worker)."""

from __future__ import annotations

import logging
import os
import sys

import numpy as np


def _say(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


# A local cluster's worker that dies is started again by its nanny, and the cluster gives up on
# it (closes its nanny for good) when it has not come back within this time. Dask's own 15 s is
# less than a new worker takes to start on a loaded machine: the run then went on with one worker
# fewer, and a cluster of one waited for ever.
LOST_WORKER_WAIT = "10 minutes"

# The loggers of the Dask client that an existing cluster's run keeps quiet (without --debug).
QUIET_LOGGERS = ("distributed.client", "distributed.core", "distributed.comm", "distributed.utils",
                 "distributed.batched")


# What the client of a tls:// scheduler reads from Dask's configuration (a config file, or these
# variables): the certificate authority and its own certificate and key.
TLS_NEEDS = ("a tls:// scheduler needs the client's certificates in Dask's configuration: "
             "DASK_DISTRIBUTED__COMM__TLS__CA_FILE, DASK_DISTRIBUTED__COMM__TLS__CLIENT__CERT and "
             "DASK_DISTRIBUTED__COMM__TLS__CLIENT__KEY (distributed.comm.tls.ca-file, .client.cert, .client.key)")


def _settings_probe():
    """A function that tells, on the scheduler (``run_on_scheduler``), the settings a run depends on:
    whether work stealing is on, the wait before tasks without workers fail (None: for ever), and,
    when the scheduler's process also runs the cluster that starts its workers, the wait before that
    cluster gives up on a lost worker, in seconds. It is made here so that it travels by value: the
    scheduler need not have tessaline."""

    def settings(dask_scheduler=None):
        import sys

        import dask
        from dask.utils import parse_timedelta

        def seconds(key):
            value = dask.config.get(key, None)
            return None if value is None else parse_timedelta(value)

        spec = sys.modules.get("distributed.deploy.spec")
        managed = spec is not None and any(getattr(c, "scheduler", None) is dask_scheduler
                                           for c in list(spec.SpecCluster._instances))
        return {"stealing": "stealing" in dask_scheduler.extensions,
                "no_workers_timeout": seconds("distributed.scheduler.no-workers-timeout"),
                "lost_worker_timeout": seconds("distributed.deploy.lost-worker-timeout") if managed else None}

    return settings


def settings_advice(client):
    """One line saying which settings of an existing cluster's scheduler differ from what a run
    needs, and how to apply them; None when they are right, or cannot be read. A run needs no work
    stealing (a task moved away from its partition moves the partition with it: a partition's rows
    cross the network every iteration) and a wait for lost workers of at least LOST_WORKER_WAIT (a
    worker restarted later than that finds the run failed, or the cluster given up on it)."""
    from dask.utils import parse_timedelta

    try:
        found = client.run_on_scheduler(_settings_probe())
    except Exception:   # noqa: BLE001 - a note depends on it, not the run
        return None
    need = parse_timedelta(LOST_WORKER_WAIT)
    wrong, fixes = [], []
    if found.get("stealing"):
        wrong.append("work stealing is on (a task stolen from its partition's worker moves the partition's rows)")
        fixes.append("DASK_DISTRIBUTED__SCHEDULER__WORK_STEALING=False")
    waits = {"no_workers_timeout": ("tasks without workers fail after", "SCHEDULER__NO_WORKERS_TIMEOUT"),
             "lost_worker_timeout": ("the cluster gives up on a lost worker after", "DEPLOY__LOST_WORKER_TIMEOUT")}
    for key, (what, name) in waits.items():
        value = found.get(key)
        if value is not None and value < need:
            wrong.append(f"{what} {value:g} s")
            fixes.append(f"DASK_DISTRIBUTED__{name}='{LOST_WORKER_WAIT}'")
    if not wrong:
        return None
    return (f"the Dask scheduler at {client.scheduler.address} does not have the settings this command gives its "
            f"own cluster: {'; '.join(wrong)}. The run goes on; for the next, start the scheduler with "
            f"{' '.join(fixes)} (or the same in a Dask config file; see docs/distributed.md, "
            "\"On an existing cluster\")")


class ClusterUnavailable(ValueError):
    """The cluster of a run cannot be reached or started, or has no workers."""


class SchedulerLost(ValueError):
    """The scheduler of an existing cluster went away during a run."""

    def __init__(self, address, stage, checkpoint=None, last=None):
        if checkpoint is None:
            again = ("rerun the command; with --checkpoint DIR a re-run resumes from the last finished stage "
                     "(--resume)")
        elif last is None:
            again = f"rerun the command with --resume (the checkpoint in {checkpoint} holds no finished stage yet)"
        else:
            again = f"rerun the command with --resume to go on from the checkpoint in {checkpoint} (after {last})"
        super().__init__(f"lost the Dask scheduler at {address} during {stage}: it stopped, or its machine or the "
                         f"network failed; the output was not written. Start the scheduler and its workers again and "
                         f"{again}")


class DaskSession:
    """The Dask cluster of a run: the existing one at ``scheduler``, or a local cluster of
    ``workers`` processes made for this run (and closed after it), with ``threads`` each (by
    default the cores shared among them)."""

    def __init__(self, *, scheduler=None, workers=None, threads=None, progress=False, debug=False):
        self.scheduler, self.workers, self.threads = scheduler, workers, threads
        self.progress, self.debug = progress, debug
        self.client = self.owned = None
        self.since = None
        self.settings = None
        self.log_levels = None

    def start(self):
        import distributed

        from ._client import new_client

        if self.scheduler is not None:
            if not self.debug:
                # the client's own log lines (a lost connection, its attempts to reconnect) are
                # told as one error line by the command; --debug shows them
                self.log_levels = [(name, logging.getLogger(name).level) for name in QUIET_LOGGERS]
                for name in QUIET_LOGGERS:
                    logging.getLogger(name).setLevel(logging.CRITICAL)
            try:
                self.client = new_client(self.scheduler, timeout="20s")
            except (OSError, TimeoutError) as exc:
                raise ClusterUnavailable(f"cannot reach the Dask scheduler at {self.scheduler}: {exc}") from None
            except TypeError:
                # a tls:// address without the client's certificates in Dask's configuration
                if not str(self.scheduler).startswith("tls://"):
                    raise
                raise ClusterUnavailable(f"cannot reach the Dask scheduler at {self.scheduler}: {TLS_NEEDS}") from None
        else:
            import dask

            threads = self.threads or max(1, (os.cpu_count() or 1) // self.workers)
            # the cluster reads this setting whenever a worker leaves: it holds while the run does
            self.settings = dask.config.set({"distributed.deploy.lost-worker-timeout": LOST_WORKER_WAIT})
            # the scheduler's HTTP endpoints on any free port: the usual 8787 may be taken; no
            # work stealing: a task moved away from its partition moves the partition with it
            try:
                with dask.config.set({"distributed.scheduler.work-stealing": False}):
                    self.owned = distributed.LocalCluster(n_workers=self.workers, threads_per_worker=threads,
                                                          processes=True, dashboard_address=":0",
                                                          silence_logs=logging.CRITICAL)
            except (RuntimeError, OSError, TimeoutError) as exc:
                # a worker process that dies while it starts (killed, out of memory) fails the
                # whole cluster's start
                first = str(exc).strip().splitlines()[0] if str(exc).strip() else type(exc).__name__
                raise ClusterUnavailable(f"the local Dask cluster of {self.workers} workers could not start: a "
                                f"worker process failed to start ({first})") from None
            self.client = new_client(self.owned)
        self.nthreads = self.client.nthreads()
        if not self.nthreads:
            raise ClusterUnavailable(f"the Dask cluster at {self.client.scheduler.address} has no workers")
        from ._client import _check_workers

        _check_workers(self.client)   # the workers' tessaline is this one, or nothing is read
        if self.scheduler is not None:
            advice = settings_advice(self.client)
            if advice:
                _say(f"tessaline: note: {advice}")
        if self.progress:
            _say(f"Dask: {len(self.nthreads)} workers, {sum(self.nthreads.values())} threads")
        self.since = self._scheduler_time()

    def _scheduler_time(self):
        # the scheduler's clock, which stamps its events (a remote one's may differ from ours)
        try:
            return float(self.client.run_on_scheduler(lambda: __import__("time").time()))
        except Exception:   # noqa: BLE001 - a note depends on it, not the run
            return None

    def lost_scheduler(self, exc):
        """Whether ``exc``, raised during a run on an existing cluster, comes of the loss of its
        scheduler: the client has closed or is trying to reconnect (it gives up after its
        timeout, and cancels what it waited for)."""
        if self.scheduler is None or self.client is None or not isinstance(exc, Exception):
            return False
        import asyncio
        import concurrent.futures

        from distributed.comm.core import CommClosedError

        cancelled = "scheduler-connection-lost" in str(exc)
        # a result waited for when the client gave up reconnecting is a future cancelled as it
        # closed (a concurrent.futures.CancelledError, of no reason given)
        lost_kind = isinstance(exc, (asyncio.CancelledError, concurrent.futures.CancelledError, CommClosedError,
                                     OSError, TimeoutError)) or cancelled
        return lost_kind and (cancelled or self.client.status != "running")

    def lost_workers(self):
        """The workers that left the cluster unexpectedly (killed, crashed, out of memory)
        since the run began, by address: Dask redid their work, and a note says so."""
        if self.since is None:
            return []
        try:
            events = self.client.get_events("all")
        except Exception:   # noqa: BLE001 - as above
            return []
        return sorted({str(msg.get("worker")) for stamp, msg in events
                       if isinstance(msg, dict) and msg.get("action") == "remove-worker"
                       and not msg.get("expected") and stamp >= self.since})

    def read_text(self, paths, format, options, *, keep_sources=False, checkpoint=None):
        """Text read and counted by the workers, a partition per file: the driver lists the
        files and holds the vocabulary, never a document. With ``checkpoint``, the read pass is
        kept in it (``self.read_kept``), or taken from it when it holds one (and the shard files,
        which read the text again, are not to be written)."""
        from .. import distributed as tdist
        from . import _checkpoint

        self.read_kept = self.read_resumed = False
        if checkpoint is not None and checkpoint.has("read") and not keep_sources:
            if self.progress:
                _say(f"Dask: the workers read the counts of {len(paths)} partitions from the checkpoint")
            listed = tdist._text._partition_paths(paths, options.get("storage_options"))
            self.read_resumed = self.read_kept = True
            return _checkpoint.resume_read(checkpoint, self.client, listed, format, self.progress)
        # each worker reads with as many processes as it has threads
        options = {**options, "max_jobs": max(1, min(self.nthreads.values()))}
        if self.progress:
            _say(f"Dask: the workers read {len(paths)} partitions of {format}")
        text = tdist.read_text(paths, format=format, client=self.client, progress=self.progress,
                               keep_sources=keep_sources, **options)
        if checkpoint is not None:
            self.read_kept = checkpoint.has("read") or _checkpoint.save_read(text, checkpoint, self.progress)
        return text

    def shard(self, collection, options, *, text=False, n_partitions=None, checkpoint=None):
        """make_shards over the cluster: the text partitions the workers counted, or the rows of
        a matrix read here, cut into row partitions sent to the workers once."""
        from .. import distributed as tdist

        client = self.client
        if text:
            parts = collection.counts
        else:
            X = collection.X
            # a worker runs as many tasks at once as it has threads, and each task's kernels on
            # all of them: one partition per worker keeps the cores from being oversubscribed
            n_parts = min(n_partitions or len(self.nthreads), X.shape[0])
            if checkpoint is not None:
                # a resume cuts the rows as the run it goes on from did, whatever its workers
                n_parts = max(1, min(checkpoint.remembered("partitions", n_parts), X.shape[0]))
            bounds = np.linspace(0, X.shape[0], n_parts + 1).astype(np.int64)
            parts = [client.scatter(X[bounds[i]:bounds[i + 1]], hash=False) for i in range(n_parts)]
        if self.progress:
            _say(f"Dask: {len(parts)} partitions")
        # a local cluster's cores are those of the run: the driver's own work (seeding,
        # balancing) gets as many as the workers have, not the whole machine
        local = None if self.owned is None else int(sum(self.nthreads.values()))
        # the workers that counted the text write its lines: its labels stay with them
        result = tdist.make_shards(parts, client=client, driver_threads=local,
                                   gather_labels=not text, checkpoint=checkpoint, **options)
        info = {"scheduler": self.scheduler or "local", "workers": len(self.nthreads),
                "threads": int(sum(self.nthreads.values())), "partitions": len(parts),
                "read_on": "workers" if text else "driver"}
        return result, info

    def close(self):
        if self.client is not None:
            # a run interrupted while it waited for results leaves the client's waits to fail
            # as it closes, which asyncio would report one traceback each on stderr
            logging.getLogger("asyncio").setLevel(logging.CRITICAL)
            self.client.close()
        if self.owned is not None:
            self.owned.close()
        if self.settings is not None:
            self.settings.__exit__(None, None, None)
        if self.log_levels is not None:
            for name, level in self.log_levels:
                logging.getLogger(name).setLevel(level)
        self.client = self.owned = self.settings = self.log_levels = None

