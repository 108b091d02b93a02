"""The one table of parameter constraints: what values each parameter of the estimator,
make_shards, their Dask versions and the command line accepts, and the checks made from it."""

from __future__ import annotations

import argparse
import numbers
import os
from dataclasses import dataclass

import numpy as np

# Below this, l * p_b underflows for the rare terms of a large collection (p_b ~ 1e-12) and
# similarities stop being finite numbers.
L_SMOOTHING_MIN = 1e-10
# The cap of a shard as a multiple of the target; the merge joins shards up to 1.1 x target.
MAX_SIZE_RATIO_MIN = 1.1
# The seeds NumPy's RandomState takes.
SEED_MAX = 2**32 - 1


@dataclass(frozen=True)
class Interval:
    """A number in [low, high] (``open_low``/``open_high`` exclude the bound); ``kind`` is
    "int" or "real". None as a bound is no bound."""

    kind: str
    low: float | None = None
    high: float | None = None
    open_low: bool = False
    open_high: bool = False

    def describe(self) -> str:
        what = "an integer" if self.kind == "int" else "a number"

        def show(bound):
            return f"{int(bound)}" if self.kind == "int" else f"{bound:g}"

        parts = []
        if self.low is not None:
            parts.append(f"{'>' if self.open_low else '>='} {show(self.low)}")
        if self.high is not None:
            parts.append(f"{'<' if self.open_high else '<='} {show(self.high)}")
        return f"{what} {' and '.join(parts)}".strip()

    def inside(self, value) -> bool:
        if self.low is not None and (value < self.low or (self.open_low and value == self.low)):
            return False
        if self.high is not None and (value > self.high or (self.open_high and value == self.high)):
            return False
        return True


@dataclass(frozen=True)
class Options:
    values: tuple

    def describe(self) -> str:
        return "one of " + ", ".join(repr(v) for v in self.values)


@dataclass(frozen=True)
class Constraint:
    rule: Interval | Options
    none: bool = False      # None is allowed (the default meaning of the parameter)
    doc: str = ""


def _int(low=None, high=None, **kw):
    return Interval("int", low, high, **kw)


def _real(low=None, high=None, **kw):
    return Interval("real", low, high, **kw)


#: Every parameter with a constrained value, by its Python name. The command line's options are
#: the same names with dashes (``--max-size-ratio``), ``--seed`` for ``random_state`` and
#: ``--shards`` for ``n_shards``.
CONSTRAINTS = {
    "n_clusters": Constraint(_int(1)),
    "n_shards": Constraint(_int(1), none=True),
    "target_size": Constraint(_real(0, open_low=True), none=True),
    "max_size_ratio": Constraint(_real(MAX_SIZE_RATIO_MIN)),
    "metric": Constraint(Options(("kld", "qkld"))),
    "mu_smoothing": Constraint(_real(0, 1)),
    "l_smoothing": Constraint(_real(L_SMOOTHING_MIN),
                              doc="smaller values make l * p_b underflow for rare terms"),
    "b_smoothing": Constraint(_real(0)),
    "n_init": Constraint(_int(1)),
    "max_iter": Constraint(_int(1)),
    "tol": Constraint(_real(0, 1)),
    "sample_size": Constraint(_int(1), none=True),
    "random_state": Constraint(_int(0, SEED_MAX), none=True),
    "n_threads": Constraint(_int(1), none=True),
    "n_top_terms": Constraint(_int(0)),
    "verbose": Constraint(_int(None)),
    "seed_sample_size": Constraint(_int(1)),
    "n_features": Constraint(_int(1, 2**31 - 1)),
}


def check(name: str, value, *, where: str | None = None):
    """``value`` checked against the table; returns it as a Python int, float or str.

    Raises TypeError for a value of the wrong type and ValueError for one out of range, naming
    the parameter (as ``where`` when given, e.g. "--max-size-ratio").
    """
    c = CONSTRAINTS[name]
    label = where or name
    if value is None:
        if c.none:
            return None
        raise TypeError(f"{label} must be {c.rule.describe()}, not None")
    rule = c.rule
    if isinstance(rule, Options):
        if not isinstance(value, str) or value not in rule.values:
            raise ValueError(f"{label} must be {rule.describe()}, got {value!r}")
        return value
    if rule.kind == "int":
        if isinstance(value, (bool, np.bool_)) and name != "verbose":
            raise TypeError(f"{label} must be an integer, not bool")
        if not isinstance(value, numbers.Integral):
            raise TypeError(f"{label} must be an integer, not {type(value).__name__}")
        value = int(value)
    else:
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
            raise TypeError(f"{label} must be a number, not {type(value).__name__}")
        value = float(value)
        if not np.isfinite(value):
            raise ValueError(f"{label} must be a finite number, got {value}")
    if not rule.inside(value):
        extra = f" ({c.doc})" if c.doc else ""
        raise ValueError(f"{label} must be {rule.describe()}, got {value!r}{extra}")
    return value


def check_random_state(value, name="random_state"):
    """An int seed is checked against the table; a RandomState or Generator passes as it is."""
    if value is None or isinstance(value, numbers.Integral) or isinstance(value, (bool, np.bool_)):
        return check("random_state", value, where=name)
    if isinstance(value, (np.random.RandomState, np.random.Generator)):
        return value
    raise TypeError(f"{name} must be None, an integer or a numpy.random.RandomState, "
                    f"not {type(value).__name__}")


def usable_cores() -> int:
    """Cores this process may run on (its CPU affinity), at least 1."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def available_memory() -> int | None:
    """Bytes of memory available to a new allocation now: MemAvailable of /proc/meminfo plus free
    swap, or less under this process' address-space limit; None where the system does not say."""
    have = None
    try:
        with open("/proc/meminfo") as f:
            info = {line.split(":")[0]: int(line.split()[1]) * 1024 for line in f if ":" in line}
        have = info["MemAvailable"] + info.get("SwapFree", 0)
    except (OSError, KeyError, ValueError, IndexError):
        try:
            have = os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
        except (AttributeError, OSError, ValueError):
            pass
    try:
        import resource

        limit = resource.getrlimit(resource.RLIMIT_AS)[0]
        if limit != resource.RLIM_INFINITY:
            with open("/proc/self/statm") as f:
                used = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
            room = max(limit - used, 0)
            have = room if have is None else min(have, room)
    except (ImportError, OSError, ValueError, IndexError):
        pass
    return have


def check_room(need: int, what: str, error: type = ValueError) -> None:
    """Refuses up front work whose arrays cannot be held here: raises ``error`` with ``what``
    (which says what needs the memory, and ends in its verb) and the figures."""
    have = available_memory()
    if have is not None and need > have:
        raise error(f"{what} about {need / 2**30:.1f} GiB, more than the {have / 2**30:.1f} GiB "
                    f"available")


def cli_type(name: str, option: str):
    """An argparse type that parses a command-line value and checks it against the table, so
    that the command line accepts a value exactly when the library does."""
    rule = CONSTRAINTS[name].rule

    def parse(text):
        try:
            value = int(text) if rule.kind == "int" else float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected {rule.describe()}, got {text!r}") from None
        try:
            return check(name, value, where=option)
        except (TypeError, ValueError):
            extra = f" ({CONSTRAINTS[name].doc})" if CONSTRAINTS[name].doc else ""
            raise argparse.ArgumentTypeError(f"expected {rule.describe()}, got {text!r}{extra}") \
                from None

    parse.__name__ = option  # argparse names the type in its messages
    return parse
