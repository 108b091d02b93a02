"""The stages of a cut kept in a checkpoint (``tessaline._checkpoint``): after the first clustering
and after the split rounds, every document's shard (a file per piece: per partition on a cluster),
the random state the later clusterings draw from and what the convergence warning needs; and a cut
resumed from the last of them, bit for bit the cut that ran on."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from .._checkpoint import CheckpointDamaged, array_bytes

# The stages of a cut a checkpoint keeps, in order.
CUT_STAGES = ("cluster", "split")


@dataclass
class Resumed:
    """A cut's state after ``stage``: the labels, the shard count (None after the first
    clustering, whose labels are renumbered next) and the counts of the summary so far."""

    stage: str
    labels: object
    count: object
    counts: dict


class CutCheckpoint:
    """What a cut keeps in, and takes back from, a checkpoint (``tessaline._checkpoint.Checkpoint``)."""

    def __init__(self, checkpoint):
        self.checkpoint = checkpoint

    def resumed(self, source):
        """The state of the last stage kept, restored into ``source`` (its random state, runs and
        sample), or None when no stage of the cut was kept."""
        ck = self.checkpoint
        stage = next((s for s in reversed(CUT_STAGES) if ck.has(s)), None)
        if stage is None:
            return None
        data = ck.data(stage)
        sizes = source.piece_sizes()
        where = ck.where
        if not _sound(data, len(sizes)):
            raise CheckpointDamaged(f"{where}: the state of stage {stage!r} in its manifest is malformed")
        if data["pieces"] != sizes or data["n_docs"] != int(source.n_docs):
            raise CheckpointDamaged(f"{where}: its labels are of {data['n_docs']} documents in pieces of "
                                    f"{data['pieces']}, this collection has {int(source.n_docs)} in {sizes}")
        keys = ck.array(f"rng-{stage}.npy", dtype=np.uint32, shape=(624,))
        high = int(data["bound"])

        def pieces():
            for i, n in enumerate(sizes):
                yield ck.array(f"labels-{stage}-{i:05d}.npy", dtype=np.int32, shape=(n,), low=-1, high=high)

        labels = source.labels_from(pieces())
        try:
            source.restore(data["source"], keys)
        except (TypeError, ValueError, KeyError) as exc:
            raise CheckpointDamaged(f"{where}: the random state of stage {stage!r} is malformed ({exc})") from None
        return Resumed(stage, labels, data["count"], dict(data["counts"]))

    def done(self, stage, source, labels, *, bound, counts, count=None):
        """Stage ``stage`` finished with ``labels`` (values below ``bound``): kept."""
        ck = self.checkpoint
        entries = [ck.write(f"labels-{stage}-{i:05d}.npy", array_bytes(np.asarray(piece, np.int32)))
                   for i, piece in enumerate(source.label_pieces(labels))]
        state, keys = source.state()
        entries.append(ck.write(f"rng-{stage}.npy", array_bytes(keys)))
        ck.save(stage, {"pieces": source.piece_sizes(), "n_docs": int(source.n_docs), "bound": int(bound),
                        "count": None if count is None else int(count), "counts": counts, "source": state},
                entries)


def _sound(data, n_pieces) -> bool:
    """The form of a stage's state as its manifest holds it (the values are checked where used)."""
    def integer(v):
        return isinstance(v, int) and not isinstance(v, bool)

    if not isinstance(data, dict):
        return False
    src = data.get("source")
    ok = (isinstance(data.get("pieces"), list) and len(data["pieces"]) == n_pieces
          and all(integer(n) for n in data["pieces"]) and integer(data.get("n_docs")) and integer(data.get("bound"))
          and data["bound"] >= 1 and (data.get("count") is None or integer(data["count"]))
          and isinstance(data.get("counts"), dict) and isinstance(src, dict) and isinstance(src.get("rng"), dict)
          and isinstance(src.get("runs"), list))
    if not ok:
        return False
    rng = src["rng"]
    return (rng.get("kind") == "MT19937" and integer(rng.get("pos")) and 0 <= rng["pos"] <= 624
            and rng.get("has_gauss") in (0, 1) and isinstance(rng.get("gauss"), float)
            and (src.get("sample_size") is None or integer(src["sample_size"]))
            and all(isinstance(r, dict) and isinstance(r.get("converged"), bool) and integer(r.get("n_iter"))
                    and isinstance(r.get("history"), list)
                    and all(isinstance(h, dict) and integer(h.get("moved")) for h in r["history"])
                    for r in src["runs"])
            and (data["count"] is None or 1 <= data["count"] <= data["bound"]))
