"""Collections shipped with tessaline, loaded in the manner of scikit-learn's dataset loaders."""

from ._wordnet import load_wordnet_nouns

__all__ = ["load_wordnet_nouns"]
