"""Loading a benchmark script of bench/ as a module, for the tests of its parts."""

import importlib.util
import os
import sys

BENCH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench")


def load_bench(name):
    """bench/NAME.py as the module ``_bench_NAME``. The benchmarks put their folder first on
    sys.path, where bench/distributed.py would hide the package of that name from every later
    import (and from the workers a test starts): sys.path is left as it was, and the other
    bench modules the script imported are forgotten again (the script keeps its own references)."""
    path, before = list(sys.path), set(sys.modules)
    sys.path.insert(0, BENCH)
    try:
        spec = importlib.util.spec_from_file_location(f"_bench_{name}", os.path.join(BENCH, f"{name}.py"))
        module = importlib.util.module_from_spec(spec)
        sys.modules[spec.name] = module   # a dataclass of the script looks its module up there
        spec.loader.exec_module(module)
        return module
    finally:
        sys.path[:] = path
        for other in set(sys.modules) - before:
            where = getattr(sys.modules[other], "__file__", None) or ""
            if not other.startswith("_bench_") and os.path.dirname(os.path.abspath(where)) == BENCH:
                del sys.modules[other]
