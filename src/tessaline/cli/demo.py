"""``tessaline demo``: the embedded corpus sharded and compared with k-means, or written out as
JSON lines."""

from __future__ import annotations

import time

import numpy as np

from .common import PROG, UsageError, _progress_wanted, _say, _shard_table, _table


def run_demo(args) -> int:
    from sklearn.cluster import KMeans
    from sklearn.feature_extraction.text import TfidfTransformer
    from sklearn.metrics import normalized_mutual_info_score
    from threadpoolctl import threadpool_limits

    from .. import make_shards
    from ..datasets import load_wordnet_nouns

    progress = _progress_wanted(args)
    if args.write_corpus is not None:
        return _write_corpus(args)
    t = time.perf_counter()
    nouns = load_wordnet_nouns()
    X, target = nouns.data, nouns.target
    if args.max_documents is not None and args.max_documents < X.shape[0]:
        rows = np.sort(np.random.default_rng(args.seed).choice(
            X.shape[0], args.max_documents, replace=False))
        X, target = X[rows], target[rows]
    t_load = time.perf_counter() - t
    k = len(nouns.target_names)
    if progress:
        _say(f"WordNet 3.0 nouns: {X.shape[0]} documents x {X.shape[1]} terms, {k} categories "
             f"(loaded in {t_load:.1f} s)")

    import warnings

    from sklearn.exceptions import ConvergenceWarning

    t = time.perf_counter()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ConvergenceWarning)
        result = make_shards(X, n_shards=k, random_state=args.seed, n_threads=args.threads,
                             feature_names=nouns.feature_names, n_top_terms=args.top_terms,
                             progress=progress)
    t_ours = time.perf_counter() - t
    for w in caught:
        if issubclass(w.category, ConvergenceWarning) and not args.quiet:
            _say(f"{PROG}: note: {w.message}")
    nmi_ours = normalized_mutual_info_score(target, result.labels)

    if progress:
        _say(f"k-means on tf-idf, {k} clusters ...")
    t = time.perf_counter()
    with threadpool_limits(limits=args.threads):
        tfidf = TfidfTransformer().fit_transform(X)   # L2-normalised rows by default
        kmeans = KMeans(n_clusters=k, n_init=1, random_state=args.seed).fit(tfidf)
    t_kmeans = time.perf_counter() - t
    nmi_kmeans = normalized_mutual_info_score(target, kmeans.labels_)

    labels = np.asarray(result.labels)
    majority = []
    for s in range(int(result.n_shards)):
        cats = np.bincount(target[labels == s], minlength=k)
        best = int(cats.argmax())
        share = cats[best] / max(1, cats.sum())
        majority.append(f"{nouns.target_names[best]} {100 * share:.0f}%")
    print(_shard_table(result, X.shape[0], n_terms=args.top_terms, extra=majority))
    print()
    print(_table(
        [["tessaline make_shards (KLD)", f"{nmi_ours:.3f}", f"{t_ours:.1f}"],
         ["scikit-learn KMeans (tf-idf, n_init=1)", f"{nmi_kmeans:.3f}", f"{t_kmeans:.1f}"]],
        ["method", "NMI", "seconds"], ["<", ">", ">"]))
    print(f"(NMI against the {k} WordNet categories of the {result.n_shards} shards and of the {k} "
          f"k-means clusters; same counts, seed {args.seed}, "
          f"threads: {_effective_threads(args.threads)})")
    return 0


def _write_corpus(args) -> int:
    """The embedded corpus as JSON lines, written under a temporary name and renamed."""
    import gzip
    import json
    from pathlib import Path

    from .._output import OutputError, write_file
    from ..datasets import load_wordnet_nouns

    target = Path(args.write_corpus)
    if target.exists() and not args.force:
        raise UsageError(f"--write-corpus {target}: exists (use --force to replace it)")
    if not target.parent.is_dir():
        raise UsageError(f"--write-corpus {target}: no folder {target.parent}")
    nouns = load_wordnet_nouns(return_text=True)
    if args.max_documents is not None and args.max_documents < len(nouns.text):
        rows = np.sort(np.random.default_rng(args.seed).choice(len(nouns.text), args.max_documents,
                                                               replace=False))
    else:
        rows = np.arange(len(nouns.text))
    def write(raw):
        f = gzip.GzipFile(fileobj=raw, mode="wb", mtime=0) if target.suffix == ".gz" else raw
        for i in rows:
            f.write((json.dumps({"id": str(nouns.ids[i]), "contents": nouns.text[i],
                                 "category": nouns.target_names[nouns.target[i]]}) + "\n").encode())
        if f is not raw:
            f.close()

    try:
        write_file(target, write, binary=True, replace=args.force)
    except OutputError as exc:
        raise UsageError(f"--write-corpus {exc}") from None
    if not args.quiet:
        _say(f"{PROG}: wrote {rows.size} documents of the WordNet 3.0 nouns to {target}")
    return 0


def _effective_threads(requested) -> int:
    """The kernels' thread count of a run: --threads (at most the usable cores), else the OpenMP
    runtime's own (OMP_NUM_THREADS or the cores)."""
    from .._params import usable_cores

    if requested is not None:
        return min(int(requested), usable_cores())
    from threadpoolctl import threadpool_info

    counts = [i["num_threads"] for i in threadpool_info() if i.get("user_api") == "openmp"]
    return int(max(counts)) if counts else usable_cores()
