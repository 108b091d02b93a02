"""tessaline: native inner loops for iterative KL-divergence document clustering.

The numeric kernels live in the extension module :mod:`tessaline.vorbeck`.
"""

__version__ = __import__("importlib.metadata").metadata.version("tessaline")
