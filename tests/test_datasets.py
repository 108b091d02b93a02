"""The embedded WordNet noun corpus: what the loader returns, that the shipped counts are the
loader's own vectoriser applied to the shipped text, and that the build script reads data.noun
lines as documented."""
import importlib.util
from pathlib import Path

import numpy as np
import pytest
import scipy.sparse as sp

from tessaline.datasets import load_wordnet_nouns
from tessaline.datasets import _wordnet

REPO = Path(__file__).resolve().parents[1]


@pytest.fixture(scope="module")
def nouns():
    return load_wordnet_nouns(return_text=True)


def test_bunch(nouns):
    X = nouns.data
    n = 82115
    assert sp.issparse(X) and X.format == "csr" and X.has_canonical_format
    assert X.dtype == np.int64 and X.shape == (n, len(nouns.feature_names))
    assert X.data.min() >= 1
    assert nouns.target.shape == (n,) and nouns.target.dtype == np.int64
    assert len(nouns.target_names) == 26 and nouns.target_names[0] == "noun.Tops"
    assert nouns.target_names[-1] == "noun.time"
    assert set(np.unique(nouns.target)) == set(range(26))
    assert len(nouns.ids) == n and len(set(nouns.ids)) == n
    assert all(len(i) == 9 and i[0] == "n" and i[1:].isdigit() for i in nouns.ids[:1000])
    assert len(nouns.text) == n
    assert list(nouns.feature_names) == sorted(nouns.feature_names)
    assert "WordNet" in nouns.DESCR


def test_known_synset(nouns):
    k = list(nouns.ids).index("n02084071")
    assert nouns.target_names[nouns.target[k]] == "noun.animal"
    assert nouns.text[k].startswith("dog; domestic dog; Canis familiaris. a member of the genus")
    assert '"the dog barked all night"' in nouns.text[k]
    row = nouns.data[k]
    terms = {nouns.feature_names[j]: c for j, c in zip(row.indices, row.data)}
    assert terms["dog"] == 3 and "the" not in terms


def test_text_is_left_out_unless_asked():
    assert "text" not in load_wordnet_nouns()


def test_shipped_counts_equal_the_vectoriser(nouns):
    """The ready-made default counts are what re-counting the shipped text gives."""
    X, names = _wordnet.vectorize(nouns.text)
    assert list(names) == list(nouns.feature_names)
    assert (X != nouns.data).nnz == 0


def test_other_vectoriser_options_recount():
    small = load_wordnet_nouns(max_features=500, min_df=5)
    assert small.data.shape == (82115, 500)
    assert small.data.has_canonical_format and small.data.dtype == np.int64


def test_licence_ships_beside_the_data():
    licence = (_wordnet.DATA_DIR / "LICENSE-WordNet.txt").read_text(encoding="utf-8")
    assert "WordNet 3.0 Copyright 2006 by Princeton University" in licence


def test_build_script_parses_data_noun_lines():
    spec = importlib.util.spec_from_file_location("build_wordnet", REPO / "tools" / "build_wordnet.py")
    build = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(build)
    line = ("00002137 03 n 02 abstraction 0 abstract_entity 0 010 @ 00001740 n 0000 + 00692347 v "
            "0101 | a general concept formed by extracting common features from specific examples  ")
    assert build.parse_synset(line, build.NOUN_CATEGORIES) == (
        "n00002137", "noun.Tops",
        "abstraction; abstract entity. a general concept formed by extracting common features "
        "from specific examples")
    # w_cnt is hexadecimal: 0a = ten synonyms
    words = " ".join(f"w{i} 0" for i in range(10))
    line = f"12345678 05 n 0a {words} 000 | gloss"
    _, label, text = build.parse_synset(line, build.NOUN_CATEGORIES)
    assert label == "noun.animal" and text == "; ".join(f"w{i}" for i in range(10)) + ". gloss"
    with pytest.raises(ValueError):
        build.parse_synset("12345678 05 v 01 run 0 000 | move fast", build.NOUN_CATEGORIES)
    assert list(build.NOUN_CATEGORIES.values()) == list(_wordnet.CATEGORIES)
