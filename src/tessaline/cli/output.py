"""The output folder of a command (claimed by a lock, committed in one step with a manifest: see
``tessaline._output``), its faults said as usage errors."""

from __future__ import annotations

import contextlib

from .._lock import FolderBusy
from .._output import OutputError, OutputFolder
from .common import UsageError

OUTPUTS = ("assignment.tsv", "summary.json", "shards.png", "model.json", "model.npz", "vocabulary.txt",
           "shards")
# Outputs that are folders of files of this command's own naming.
FOLDER_OUTPUTS = ("shards",)


class _OutputDir(OutputFolder):
    """The output folder of a command (see ``OutputFolder``), its faults as usage errors: checked
    when made, before any work; claimed, with its lock, by ``create`` before reading."""

    def __init__(self, path: str, force: bool, outputs=OUTPUTS, *, option="--out", keep_others=False):
        from ..sharding.files import ours

        super().__init__(path, force=force, outputs=outputs, folder_outputs=FOLDER_OUTPUTS, owns_folder=ours,
                         option=option, keep_others=keep_others)
        with self._as_usage():
            self.check()

    def write_json(self, name: str, value) -> None:
        """``name`` in the staging folder: ``value`` as indented JSON (NumPy numbers as numbers)."""
        import json

        from .common import _json_default

        with self.open(name) as f:
            json.dump(value, f, indent=2, default=_json_default)
            f.write("\n")

    def create(self) -> None:
        with self._as_usage():
            self.claim()

    @contextlib.contextmanager
    def _as_usage(self):
        try:
            yield
        except FolderBusy as exc:
            raise UsageError(f"{self.option} {self.path}: {exc.strerror}; wait until it has finished, or "
                             f"write elsewhere") from None
        except OutputError as exc:
            raise UsageError(f"{self.option} {self.path}: {exc.strerror}") from None
