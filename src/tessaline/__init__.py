"""tessaline: cluster documents by topic and cut collections into topical shards, with a
KL-divergence similarity computed by native kernels (:mod:`tessaline.vorbeck`).

- :class:`KLDKMeans`: k-means over term distributions, in scikit-learn's conventions.
- :func:`make_shards`: size-balanced topical shards of a collection.
"""

__version__ = "0.1.0"

from .cluster import KLDKMeans
from .shards import ShardResult, make_shards

__all__ = ["KLDKMeans", "ShardResult", "make_shards", "__version__"]
