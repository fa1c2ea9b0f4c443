"""Making the files and directories of a run safely.

Every file a run writes is created through here: never through a symbolic
link at its own name (``O_NOFOLLOW``), and with a mode that leaves it
writable by its owner only (``FILE_MODE``, ``DIR_MODE``), whatever the umask.
A stricter umask still takes away more.

``check_private_parent`` refuses a directory that other users can write to
without the sticky bit: they could rename the run's directory away and put a
link in its place, and no flag of a later ``open`` inside it would notice.
"""

import contextlib
import os
import shutil
import secrets
import stat

__all__ = [
    "DIR_MODE",
    "FILE_MODE",
    "check_private_parent",
    "copy_file",
    "copy_into",
    "make_dirs",
    "open_file",
    "open_new",
    "write_atomically",
]

FILE_MODE = 0o644
DIR_MODE = 0o755

_NOFOLLOW = os.O_NOFOLLOW | os.O_CLOEXEC


def open_file(path, flags, mode=FILE_MODE):
    """``os.open`` of ``path`` with ``flags``, never through a link, new files ``mode``."""
    return os.open(path, flags | _NOFOLLOW, mode)


def open_new(path, mode="w", encoding="utf-8", exclusive=False):
    """A file object writing ``path`` from its start: created when missing, else truncated.

    ``exclusive`` makes an existing ``path`` (a link included) an error
    (``FileExistsError``) instead. ``mode`` is "w" (text in ``encoding``) or "wb".
    """
    flags = os.O_WRONLY | os.O_CREAT | (os.O_EXCL if exclusive else os.O_TRUNC)
    fd = open_file(path, flags)
    try:
        if "b" in mode:
            return os.fdopen(fd, mode)
        return os.fdopen(fd, mode, encoding=encoding)
    except BaseException:
        os.close(fd)
        raise


def _create_temporary(directory, prefix, mode):
    """A new file in ``directory`` with a random name, created exclusively with ``mode``.

    The umask applies, as to every other file of the run: a stricter one takes away more.
    """
    while True:
        temporary = os.path.join(directory, prefix + secrets.token_hex(6) + ".tmp")
        try:
            return open_file(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode), temporary
        except FileExistsError:
            continue


def write_atomically(path, data, mode=None):
    """Writes ``data`` (bytes) to ``path`` so that ``path`` is never seen half written.

    The data goes to a new temporary file beside ``path`` (a random name, created
    exclusively), which is flushed to the disk, given ``FILE_MODE`` (at most ``mode``, when
    given: a file made from a private file stays private) and then renamed over
    ``path``; a link at ``path`` is replaced, never written through. When anything fails (a
    full disk, a failed write), the temporary file is removed, ``path`` is left as it was and
    the error passes on.
    """
    directory = os.path.dirname(os.fspath(path)) or "."
    prefix = "." + os.path.basename(os.fspath(path)) + "."
    fd, temporary = _create_temporary(
        directory, prefix, FILE_MODE if mode is None else FILE_MODE & mode
    )
    try:
        with os.fdopen(fd, "wb") as out:
            out.write(data)
            out.flush()
            # A delayed allocation can report a full disk only here.
            os.fsync(out.fileno())
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


def copy_file(source, target, mode=None):
    """Copies the contents of the file ``source`` to ``target`` (created or emptied); returns
    ``target``.

    The copy is ``FILE_MODE`` at most, and never has a permission bit that the source (what
    a link at ``source`` leads to) lacks, nor one that ``mode`` lacks when given: a copy of a
    private file stays private. The bits are set before any content is written.
    """
    with open(source, "rb") as reader, open_new(target, "wb") as writer:
        allowed = FILE_MODE & stat.S_IMODE(os.fstat(reader.fileno()).st_mode)
        if mode is not None:
            allowed &= mode
        # An emptied file keeps its earlier bits; a new one has those the umask left.
        current = stat.S_IMODE(os.fstat(writer.fileno()).st_mode)
        os.fchmod(writer.fileno(), current & allowed)
        shutil.copyfileobj(reader, writer)
    return target


def copy_into(source, directory):
    """Copies the file ``source`` into ``directory`` under its own name, as ``copy_file`` does;
    returns the copy's path."""
    return copy_file(source, os.path.join(directory, os.path.basename(source)))


def make_dirs(path):
    """Makes the directory ``path`` and the missing ones above it, each ``DIR_MODE``; returns it.

    A directory that already exists is fine and left as it is.
    """
    path = os.fspath(path)
    if os.path.isdir(path):
        return path
    parent = os.path.dirname(os.path.normpath(path))
    if parent and parent != path:
        make_dirs(parent)
    try:
        os.mkdir(path, DIR_MODE)
    except FileExistsError:
        if not os.path.isdir(path):
            raise
    return path


def check_private_parent(path):
    """Raises ``PermissionError`` when users other than the owner may write to the directory
    ``path`` and its sticky bit is not set."""
    mode = os.stat(path).st_mode
    if mode & (stat.S_IWGRP | stat.S_IWOTH) and not mode & stat.S_ISVTX:
        raise PermissionError(
            "%s is writable by other users and has no sticky bit: they could replace "
            "a run's files; make it writable by its owner only (chmod go-w) or set the "
            "sticky bit (chmod +t)" % path
        )
