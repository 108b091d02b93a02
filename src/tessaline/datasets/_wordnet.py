"""The WordNet 3.0 noun synsets as a labelled document collection, and its loader.

Kept free of package-relative imports: tools/build_wordnet.py loads this file on its own to
write the shipped counts with exactly the loader's vectoriser.
"""

from __future__ import annotations

import gzip
import json
from pathlib import Path

import numpy as np
import scipy.sparse as sp

from .._matrix import checked_csr

DATA_DIR = Path(__file__).resolve().parent / "data"
TEXT_FILE = "wordnet_nouns.tsv.gz"
COUNTS_FILE = "wordnet_nouns_counts.npz"

# The 26 lexicographer categories of nouns, in the order of their lex_filenum (03 .. 28).
CATEGORIES = (
    "noun.Tops", "noun.act", "noun.animal", "noun.artifact", "noun.attribute", "noun.body",
    "noun.cognition", "noun.communication", "noun.event", "noun.feeling", "noun.food",
    "noun.group", "noun.location", "noun.motive", "noun.object", "noun.person",
    "noun.phenomenon", "noun.plant", "noun.possession", "noun.process", "noun.quantity",
    "noun.relation", "noun.shape", "noun.state", "noun.substance", "noun.time",
)

# Terms in a single synset say nothing about which synsets belong together, and terms in half
# of them ("kind", "used" survive the stop list) say nothing either.
DEFAULT_VECTORIZER = {
    "stop_words": "english",
    "min_df": 2,
    "max_df": 0.5,
    "max_features": None,
    "lowercase": True,
}

DESCR = """\
WordNet 3.0 noun synsets
------------------------

One document per noun synset of WordNet 3.0 (82,115 documents), labelled by the synset's
lexicographer category (26 classes: noun.Tops, noun.act, noun.animal, ... noun.time).

A document's text is its synonyms (underscores as spaces), then its gloss with the example
sentences, for example::

    n02084071  noun.animal  dog; domestic dog; Canis familiaris. a member of the genus Canis
                            (probably descended from the common wolf) that has been
                            domesticated by man since prehistoric times; ...; "the dog barked
                            all night"

The counts in ``data`` come from scikit-learn's ``CountVectorizer`` with English stop words,
lower-casing, the default token pattern, ``min_df=2`` (a term must occur in two synsets) and
``max_df=0.5`` (and in at most half of them): about 44,000 terms and 675,000 stored entries.
Other vectoriser options re-count the shipped text when the collection is loaded.

The classes are very unequal: noun.artifact, noun.person and noun.plant hold over a third of
the documents, noun.motive has 42. A category is a kind of thing, not a topic (a horse is in
noun.animal, a saddle in noun.artifact, a jockey in noun.person), so a clustering by topic
agrees with the categories only in part.

Built by tools/build_wordnet.py from Debian's wordnet-base package (its data.noun file).
WordNet 3.0 Copyright 2006 by Princeton University; the licence is in LICENSE-WordNet.txt
beside the data (``tessaline/datasets/data/``).
"""


def read_records(path: Path | None = None) -> tuple[list[str], list[str], list[str]]:
    """(ids, labels, texts) of the shipped TSV, in file order."""
    path = Path(path) if path is not None else DATA_DIR / TEXT_FILE
    with gzip.open(path, "rt", encoding="utf-8", newline="\n") as f:
        content = f.read()
    lines = content.split("\n")
    if lines[0] != "id\tlabel\ttext":
        raise ValueError(f"{path}: unexpected header {lines[0]!r}")
    ids, labels, texts = [], [], []
    for line in lines[1:]:
        if not line:
            continue
        doc_id, label, text = line.split("\t")
        ids.append(doc_id)
        labels.append(label)
        texts.append(text)
    return ids, labels, texts


def vectorize(texts, **options):
    """Counts of ``texts`` with CountVectorizer: (canonical CSR int64 matrix, feature names)."""
    from sklearn.feature_extraction.text import CountVectorizer

    params = dict(DEFAULT_VECTORIZER)
    params.update(options)
    vectorizer = CountVectorizer(dtype=np.int64, **params)
    X = checked_csr(vectorizer.fit_transform(texts), "the WordNet counts")
    return X, vectorizer.get_feature_names_out()


def read_counts(path: Path):
    """(options, X, feature names) of a counts file written by ``tools/build_wordnet.py``."""
    with np.load(path, allow_pickle=False) as z:
        options = json.loads(z["options"].tobytes().decode("utf-8"))
        shape = tuple(int(n) for n in z["shape"])
        indptr = np.zeros(shape[0] + 1, dtype=np.int32)
        np.cumsum(z["row_lengths"], out=indptr[1:])
        X = checked_csr(sp.csr_matrix(
            (z["data"].astype(np.int64), z["indices"].astype(np.int32), indptr), shape=shape),
            str(path))
        names = z["vocabulary"].tobytes().decode("utf-8").split("\n")
    feature_names = np.asarray(names, dtype=object)
    return options, X, feature_names


def load_wordnet_nouns(*, return_text=False, stop_words="english", min_df=2, max_df=0.5,
                       max_features=None, lowercase=True):
    """Load the WordNet 3.0 noun synsets: counts, categories, ids and vocabulary.

    One document per noun synset (82,115), labelled by its lexicographer category (26 classes).
    The data ships inside the package; nothing is downloaded or cached.

    Parameters
    ----------
    return_text : bool, default=False
        Also return the documents' text (a list of str) as ``text``.
    stop_words : {"english"}, list of str or None, default="english"
        Stop words removed before counting, as in :class:`~sklearn.feature_extraction.text.CountVectorizer`.
    min_df : int or float, default=2
        Ignore terms found in fewer documents (int) or in a smaller fraction of them (float).
    max_df : int or float, default=0.5
        Ignore terms found in more documents (int) or in a larger fraction of them (float).
    max_features : int or None, default=None
        Keep only this many terms, the most frequent over the collection.
    lowercase : bool, default=True
        Lower-case the text before tokenising.

    With the default options the counts are read ready-made (well under a second); other
    options count the shipped text again (a few seconds).

    Returns
    -------
    data : sklearn.utils.Bunch
        ``data``: CSR matrix of shape (82115, n_terms), int64 counts, sorted indices, no
        duplicates; ``target``: int64 array, the category of each document (an index into
        ``target_names``); ``target_names``: list of the 26 category names in WordNet's order;
        ``ids``: array of str, the synset offsets as ``n`` + 8 digits; ``feature_names``: array
        of str, the term of each column; ``text``: list of str (only with ``return_text``);
        ``DESCR``: description of the collection.

    Examples
    --------
    >>> from tessaline.datasets import load_wordnet_nouns
    >>> nouns = load_wordnet_nouns()
    >>> nouns.data.shape[0], len(nouns.target_names)
    (82115, 26)
    """
    from sklearn.utils import Bunch

    options = {"stop_words": stop_words, "min_df": min_df, "max_df": max_df,
               "max_features": max_features, "lowercase": lowercase}
    ids, labels, texts = read_records()
    counts_path = DATA_DIR / COUNTS_FILE
    X = None
    if counts_path.exists() and options == DEFAULT_VECTORIZER:
        stored, X, feature_names = read_counts(counts_path)
        if stored != _json_round_trip(options) or X.shape[0] != len(ids):
            X = None
    if X is None:
        X, feature_names = vectorize(texts, **options)

    index = {name: k for k, name in enumerate(CATEGORIES)}
    target = np.fromiter((index[label] for label in labels), dtype=np.int64, count=len(labels))
    bunch = Bunch(
        data=X,
        target=target,
        target_names=list(CATEGORIES),
        ids=np.asarray(ids),
        feature_names=feature_names,
        DESCR=DESCR,
    )
    if return_text:
        bunch.text = texts
    return bunch


def _json_round_trip(options: dict) -> dict:
    return json.loads(json.dumps(options, sort_keys=True))
