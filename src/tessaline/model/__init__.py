"""The kept sharding: its files and the checks made when they are read (``format``), and the
model applied to new documents and queries (``apply``)."""

from .apply import ShardModel, from_result, load
from .format import ModelError

__all__ = ["ModelError", "ShardModel", "from_result", "load"]
