# Type stubs of the native module tessaline.vorbeck.
from typing import Any, Callable, Protocol, final

import numpy as np
import numpy.typing as npt
from typing_extensions import Buffer, Self, disjoint_base

# What the kernels read of a document matrix (a scipy.sparse CSR matrix, or any object with these
# attributes): canonical CSR rows with int32 index arrays.
class _DocumentMatrix(Protocol):
    @property
    def shape(self) -> tuple[int, int]: ...
    @property
    def dtype(self) -> np.dtype[Any]: ...
    @property
    def indptr(self) -> npt.NDArray[np.int32]: ...
    @property
    def indices(self) -> npt.NDArray[np.int32]: ...
    @property
    def data(self) -> npt.NDArray[np.float64]: ...

# The same with term counts as data, the input of normalize_documents.
class _CountMatrix(Protocol):
    @property
    def shape(self) -> tuple[int, int]: ...
    @property
    def indptr(self) -> npt.NDArray[np.int32]: ...
    @property
    def indices(self) -> npt.NDArray[np.int32]: ...
    @property
    def data(self) -> npt.NDArray[np.int64]: ...

# A pickled metric: its class, the layout tag and the field values in alphabetical order.
_State = tuple[Any, ...]
_Reconstructor = Callable[[type[Any], int, _State | None], Any]

DTYPE: type[np.float64]
__test__: dict[str, Any]

@disjoint_base
class Metric:
    # Any arguments are accepted and ignored, so that Python subclasses may take their own.
    def __new__(cls, *args: Any, **kwargs: Any) -> Self: ...
    def __reduce__(self) -> tuple[_Reconstructor, tuple[type[Self], int, _State]]: ...
    def __setstate__(self, __pyx_state: _State) -> None: ...

@final
class Kld(Metric):
    def __init__(self, mu_smoothing: float = 0.1, l_smoothing: float = 0.1) -> None: ...
    def compute(self, term: int, tf: float, p_c: float, p_b: float) -> float: ...

@final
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

# A scipy.sparse.csr_matrix sharing the input's index arrays (SciPy ships no type information).
def normalize_documents(docs: _CountMatrix) -> Any: ...

# Any writable 1-D C-contiguous buffer of int32 labels.
def compute_cluster_sizes(assignment: npt.NDArray[np.int32] | Buffer, nclusters: int) -> npt.NDArray[np.int32]: ...
def merge_shards(
    assignment: npt.NDArray[np.int32], nshards: int, avg_shard_size: float
) -> tuple[npt.NDArray[np.int32], int]: ...
def __pyx_unpickle_Metric(__pyx_type: type[Metric], __pyx_checksum: int, __pyx_state: _State | None) -> Metric: ...
def __pyx_unpickle_Kld(__pyx_type: type[Kld], __pyx_checksum: int, __pyx_state: _State | None) -> Kld: ...
def __pyx_unpickle_Qkld(__pyx_type: type[Qkld], __pyx_checksum: int, __pyx_state: _State | None) -> Qkld: ...
