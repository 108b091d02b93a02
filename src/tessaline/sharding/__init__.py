"""Sharding: a collection cut into topical shards of bounded size (``make_shards``), the plan of
the cut, splitting, merging by topic, the per-shard sums, and the result with its model."""

from .cut import make_shards, shard_collection
from .rebalance import Rebalanced, rebalance
from .result import ShardResult, ShardStatistics

__all__ = ["Rebalanced", "ShardResult", "ShardStatistics", "make_shards", "rebalance", "shard_collection"]
