"""A Dask cluster of separate processes (`dask scheduler`, `dask worker`), as an operator starts one, and
`tessaline shard` run as a process of its own with its stderr on a terminal (so that it shows its progress lines
and a test can act on one of them)."""

import contextlib
import json
import os
import pty
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path


def clean_env(extra=None):
    """This environment without the test runner's warnings filter, with ``extra`` on top (a value of None
    removes the variable)."""
    env = dict(os.environ)
    env.pop("PYTHONWARNINGS", None)
    env["OMP_NUM_THREADS"] = "1"
    for key, value in (extra or {}).items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = str(value)
    return env


class ProcessCluster:
    """A scheduler and workers, each a process group of its own (a worker is its nanny and the worker process
    the nanny starts), logging to files in ``folder``. ``env`` applies to every process, ``scheduler_env`` to
    the scheduler alone (its settings: DASK_DISTRIBUTED__SCHEDULER__...). Used as a context manager, every
    process still running is killed at the end, also when the test failed."""

    def __init__(self, folder, *, env=None, scheduler_env=None, scheduler_args=(), worker_args=()):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.env = dict(env or {})
        self.scheduler_env = dict(scheduler_env or {})
        self.scheduler_args, self.worker_args = list(scheduler_args), list(worker_args)
        self.scheduler = None
        self.address = None
        self.workers = []
        self._logs = []

    def __enter__(self):
        try:
            self.start_scheduler()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _start(self, argv, name, env):
        log = open(self.folder / f"{name}.log", "w")
        self._logs.append(log)
        proc = subprocess.Popen([sys.executable, "-m", "dask", *argv], stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT, env=clean_env({**self.env, **env}),
                                start_new_session=True)
        proc.log_path = self.folder / f"{name}.log"
        return proc

    def start_scheduler(self, timeout=60):
        """Starts the scheduler on a free port of 127.0.0.1 and returns its address."""
        file = self.folder / "scheduler.json"
        with contextlib.suppress(FileNotFoundError):
            file.unlink()
        self.scheduler = self._start(["scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                                      "--scheduler-file", str(file), *map(str, self.scheduler_args)], "scheduler",
                                     self.scheduler_env)
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.address = json.loads(file.read_text())["address"]
                return self.address
            except (FileNotFoundError, ValueError, KeyError):
                pass
            if self.scheduler.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"the scheduler did not start:\n{self.scheduler.log_path.read_text()}")
            time.sleep(0.1)

    def add_worker(self, *, nthreads=1, memory_limit="1GiB", env=None, args=(), wait=True, timeout=120):
        """Starts a worker of ``nthreads`` threads; with ``wait``, returns once it has registered with the
        scheduler."""
        name = f"worker-{len(self.workers)}"
        proc = self._start(["worker", self.address, "--nthreads", str(nthreads), "--memory-limit", memory_limit,
                            "--no-dashboard", "--name", name, "--local-directory", str(self.folder / name),
                            *map(str, [*self.worker_args, *args])], name, env or {})
        self.workers.append(proc)
        if wait:
            self.wait_registered(proc, timeout)
        return proc

    def wait_registered(self, proc, timeout=120):
        deadline = time.monotonic() + timeout
        while "Registered to:" not in proc.log_path.read_text(errors="replace"):
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"a worker did not register:\n{proc.log_path.read_text(errors='replace')}")
            time.sleep(0.1)

    @staticmethod
    def kill(proc):
        """SIGKILL to the whole process group (a worker's nanny and its worker process), then reaped."""
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait(timeout=30)

    def close(self):
        for proc in [*self.workers, *([self.scheduler] if self.scheduler is not None else [])]:
            if proc.poll() is None:
                self.kill(proc)
            else:
                # a nanny's worker may outlive a nanny that died
                with contextlib.suppress(ProcessLookupError, PermissionError):
                    os.killpg(proc.pid, signal.SIGKILL)
        for log in self._logs:
            log.close()
        self._logs.clear()

    def logs(self):
        return "\n".join(f"--- {p.name} ---\n{p.read_text(errors='replace')}" for p in sorted(self.folder.glob("*.log")))


class Command:
    """``python -m tessaline ARGV`` with stdout to a file and stderr on a pseudo-terminal, read as it comes.
    ``when(text, action)`` runs ``action()`` (in the reading thread) the first time ``text`` appears on
    stderr."""

    def __init__(self, argv, *, cwd, env=None):
        self._triggers = []
        self._stderr = bytearray()
        self._lock = threading.Lock()
        master, slave = pty.openpty()
        self._stdout = open(Path(cwd) / "command.stdout", "w+")
        self.proc = subprocess.Popen([sys.executable, "-m", "tessaline", *map(str, argv)], cwd=cwd,
                                     stdin=subprocess.DEVNULL, stdout=self._stdout, stderr=slave,
                                     env=clean_env(env), start_new_session=True)
        os.close(slave)
        self._master = master
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def when(self, text, action):
        with self._lock:
            self._triggers.append([text, action, False])
        self._fire()

    def _fire(self):
        with self._lock:
            seen = self._stderr.decode(errors="replace")
            due = [t for t in self._triggers if not t[2] and t[0] in seen]
            for t in due:
                t[2] = True
        for _, action, _ in due:
            action()

    def _read(self):
        while True:
            try:
                chunk = os.read(self._master, 65536)
            except OSError:   # the child closed the terminal
                break
            if not chunk:
                break
            with self._lock:
                self._stderr.extend(chunk)
            self._fire()

    def wait(self, timeout=300):
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
            raise
        finally:
            self._reader.join(timeout=10)
            os.close(self._master)
        self._stdout.seek(0)
        self.stdout = self._stdout.read()
        self._stdout.close()
        self.stderr = self._stderr.decode(errors="replace").replace("\r\n", "\n")
        return self.proc.returncode

    def fired(self, text):
        return any(t[2] for t in self._triggers if t[0] == text)

    def lines(self):
        """stderr's lines as a terminal shows them at the end (a progress bar's last state)."""
        return [part.rsplit("\r", 1)[-1] for part in self.stderr.split("\n") if part.rsplit("\r", 1)[-1].strip()]
