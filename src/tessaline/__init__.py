"""tessaline: cluster documents by topic and cut collections into topical shards, with a
KL-divergence similarity computed by native kernels (:mod:`tessaline.vorbeck`).

- :class:`KLDKMeans`: k-means over term distributions, in scikit-learn's conventions.
- :func:`make_shards`: size-balanced topical shards of a collection.
- :func:`load_shards`: a saved sharding (:class:`ShardModel`), to assign new documents, grow
  by them (:meth:`ShardModel.update`) and rank shards for queries.
- :func:`select_n_clusters`: the number of clusters chosen by the held-out log-likelihood.
- :func:`rebalance_shards`: a grown sharding's full shards halved and tiny ones merged, only
  their documents moved.
"""

from importlib.metadata import PackageNotFoundError as _NotFound
from importlib.metadata import version as _version

try:
    __version__ = _version("tessaline")
except _NotFound:  # run from a source tree that was never installed
    __version__ = "0+unknown"

__all__ = ["KLDKMeans", "ShardModel", "ShardResult", "load_shards", "make_shards", "rebalance_shards",
           "select_n_clusters", "__version__"]

# The estimator layer imports scikit-learn; it is loaded on first use, so that importing the
# native module alone (tessaline.vorbeck) needs nothing beyond NumPy and SciPy.
_LAZY = {"KLDKMeans": "cluster", "ShardResult": "sharding", "make_shards": "sharding",
         "ShardModel": "model", "rebalance_shards": ("sharding", "rebalance"),
         "select_n_clusters": "selection"}


def load_shards(path):
    """The sharding saved in the folder ``path`` (by ``tessaline shard`` or
    :meth:`ShardResult.save`), as a :class:`ShardModel`; its arrays are checked, and a model of a
    newer format is refused with a message naming both versions."""
    from .model import load

    return load(path)


def __getattr__(name):
    if name in _LAZY:
        import importlib

        where = _LAZY[name]
        module, attr = where if isinstance(where, tuple) else (where, name)
        value = getattr(importlib.import_module(f".{module}", __name__), attr)
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(__all__))
