"""Small general helpers."""

import contextlib
import datetime
import os
import tempfile


def get_time():
    """The current local date and time (a ``datetime``, microseconds included).

    Job uids are formatted from it, so every caller sees the same clock.
    """
    return datetime.datetime.now()


def write_file_atomically(path, data, mode=0o644):
    """Writes ``data`` (bytes) to ``path`` so that ``path`` is never seen half written.

    The data goes to a new temporary file beside ``path``, which is flushed to the disk and
    then renamed over ``path``. When anything fails (a full disk, a failed write), the
    temporary file is removed, ``path`` is left as it was and the error passes on.
    """
    directory = os.path.dirname(os.fspath(path)) or "."
    prefix = "." + os.path.basename(os.fspath(path)) + "."
    fd, temporary = tempfile.mkstemp(dir=directory, prefix=prefix, suffix=".tmp")
    try:
        with os.fdopen(fd, "wb") as out:
            os.fchmod(out.fileno(), mode)
            out.write(data)
            out.flush()
            # A delayed allocation can report a full disk only here.
            os.fsync(out.fileno())
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
