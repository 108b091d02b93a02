"""Opening files that the package reads: a named pipe, a device or a socket where a file is
expected would block a reader for ever or be read once where it must be read twice, so every
input is opened without blocking and checked to be a regular file before a byte is read."""

from __future__ import annotations

import errno
import fcntl
import os
import stat


def _kind(mode: int) -> str:
    if stat.S_ISFIFO(mode):
        return "a named pipe (FIFO) or a pipe"
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "a device"
    if stat.S_ISSOCK(mode):
        return "a socket"
    if stat.S_ISDIR(mode):
        return "a folder"
    return "not a regular file"


class NotRegularFile(OSError):
    """A path that names something other than a regular file where a file is read."""

    def __init__(self, path, mode: int):
        kind = _kind(mode)
        super().__init__(errno.EINVAL, f"is {kind}, not a regular file", str(path))
        self.kind = kind

    def __str__(self):
        return f"{self.filename}: {self.strerror}"


def is_stream(path) -> bool:
    """Whether ``path`` names a pipe, FIFO, socket or device (``-`` counts as standard input),
    without opening it."""
    if str(path) == "-":
        return True
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return False
    return not (stat.S_ISREG(mode) or stat.S_ISDIR(mode))


def open_regular(path):
    """``path`` opened for reading bytes, refused with NotRegularFile unless it is a regular
    file (after following links). The open itself does not block: a FIFO with no writer would
    otherwise hold the caller for ever."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            raise NotRegularFile(path, mode)
        flags = fcntl.fcntl(fd, fcntl.F_GETFL)
        fcntl.fcntl(fd, fcntl.F_SETFL, flags & ~os.O_NONBLOCK)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def read_regular(path, limit: int | None = None) -> bytes:
    """The bytes of the regular file ``path`` (see ``open_regular``); with ``limit``, a file
    larger than ``limit`` bytes is refused before it is read."""
    with open_regular(path) as f:
        if limit is not None:
            size = os.fstat(f.fileno()).st_size
            if size > limit:
                raise OSError(errno.EFBIG, f"is {size} bytes, more than the {limit} expected", str(path))
        return f.read()
