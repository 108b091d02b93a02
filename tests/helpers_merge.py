"""Helpers shared by the merge_shards tests (test_merge.py, test_merge_calls.py): int32 arrays and a shuffled
assignment holding a given number of documents for every old shard."""

import numpy as np


def i32(values):
    return np.array(values, dtype=np.int32)


def assignment_for(sizes, seed=0):
    """Documents of every old shard, in a shuffled order."""
    a = np.repeat(np.arange(len(sizes), dtype=np.int32), np.asarray(sizes, dtype=np.int64))
    np.random.default_rng(seed).shuffle(a)
    return a
