# Type stubs of the native module tessaline.vorbeck.
from typing import Any, Protocol

import numpy as np
import numpy.typing as npt

class _DocumentMatrix(Protocol):
    shape: Any
    dtype: Any
    indptr: Any
    indices: Any
    data: Any

DTYPE: type[np.float64]

class Metric:
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, __pyx_state: tuple[Any, ...]) -> None: ...

class Kld(Metric):
    def __init__(self, mu_smoothing: float = 0.1, l_smoothing: float = 0.1) -> None: ...
    def compute(self, term: int, tf: float, p_c: float, p_b: float) -> float: ...

class Qkld(Metric):
    def __init__(
        self,
        query_biased_term_weights: npt.NDArray[np.float64],
        mu_smoothing: float = 0.1,
        l_smoothing: float = 0.1,
        b_smoothing: float = 0.0,
    ) -> None: ...
    def compute(self, term: int, tf: float, p_c: float, p_b: float) -> float: ...

def assign_documents_to_clusters(
    docs: _DocumentMatrix,
    centroids: npt.NDArray[np.float64],
    background_model: npt.NDArray[np.float64],
    metric: Metric,
) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.float64]]: ...
def fill_empty_clusters(
    assignments_np: npt.NDArray[np.int32], similarities_np: npt.NDArray[np.float64], nclusters: int
) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.float64]]: ...
def recompute_centroids(
    docs: _DocumentMatrix, assignments: npt.NDArray[np.int32], nclusters: int
) -> npt.NDArray[np.float64]: ...
def normalize_documents(docs: _DocumentMatrix) -> Any: ...
def compute_cluster_sizes(assignment: Any, nclusters: int) -> npt.NDArray[np.int32]: ...
def merge_shards(
    assignment: npt.NDArray[np.int32], nshards: int, avg_shard_size: float
) -> tuple[npt.NDArray[np.int32], int]: ...
def __pyx_unpickle_Metric(__pyx_type: type, __pyx_checksum: int, __pyx_state: tuple[Any, ...] | None) -> Metric: ...
def __pyx_unpickle_Kld(__pyx_type: type, __pyx_checksum: int, __pyx_state: tuple[Any, ...] | None) -> Kld: ...
def __pyx_unpickle_Qkld(__pyx_type: type, __pyx_checksum: int, __pyx_state: tuple[Any, ...] | None) -> Qkld: ...
