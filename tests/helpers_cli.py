"""The small collection of the command-line tests, in every input format, and a runner of the command that
captures its output."""
import json

import numpy as np
import scipy.io
import scipy.sparse as sp
from sklearn.datasets import dump_svmlight_file

from tessaline import cli
from tessaline.readers import read_collection

TOPICS = [
    "stock market shares prices trading investors bank profit",
    "cat dog pet kitten puppy fur paws vet",
    "rain storm wind cloud weather thunder forecast snow",
]
N_DOCS = 60


def make_texts(n=N_DOCS, seed=0):
    rng = np.random.default_rng(seed)
    texts = []
    for d in range(n):
        words = TOPICS[d % 3].split()
        texts.append((f"doc-{d:03d}", " ".join(rng.choice(words, size=12))))
    return texts


def write_corpus(tmp_path_factory):
    """One small collection in every format: {format: path}."""
    root = tmp_path_factory.mktemp("corpus")
    texts = make_texts()
    paths = {}
    paths["jsonl"] = root / "docs.jsonl"
    with open(paths["jsonl"], "w", encoding="utf-8") as f:
        for i, t in texts:
            f.write(json.dumps({"id": i, "contents": t}) + "\n")
    paths["text-dir"] = root / "docs"
    paths["text-dir"].mkdir()
    for i, t in texts:
        (paths["text-dir"] / f"{i}.txt").write_text(t, encoding="utf-8")
    X = read_collection(paths["jsonl"]).X
    paths["npz"] = root / "X.npz"
    sp.save_npz(paths["npz"], X)
    paths["npz-dir"] = root / "blocks"
    paths["npz-dir"].mkdir()
    for b, lo in enumerate(range(0, N_DOCS, 25)):
        sp.save_npz(paths["npz-dir"] / f"block-{b:02d}.npz", X[lo:lo + 25])
    paths["mtx"] = root / "X.mtx"
    scipy.io.mmwrite(str(paths["mtx"]), X)
    paths["svmlight"] = root / "X.svm"
    dump_svmlight_file(X, np.zeros(N_DOCS), str(paths["svmlight"]), zero_based=True)
    return paths


def run(argv, capsys):
    argv = [str(a) for a in argv]
    if argv and argv[0] in ("shard", "demo") and "--threads" not in argv:
        # all cores of a machine that other jobs load make OpenMP teams wait on each other
        argv += ["--threads", "2"]
    status = cli.main(argv)
    out, err = capsys.readouterr()
    return status, out, err


def read_tsv(path):
    lines = path.read_text(encoding="utf-8").splitlines()
    assert lines[0] == "id\tshard"
    return [tuple(line.split("\t")) for line in lines[1:]]
