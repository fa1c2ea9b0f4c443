"""Serving connections at a process's limits, for the run's servers (its manager, its report
service).

A server that cannot serve a connection (no thread can be started for it, no descriptor is left
to accept it with) must not leave it waiting at the listening socket: its client would wait for
an answer for ever. At the limit on open files the connection cannot even be accepted to be
closed, so a server keeps a ``SpareDescriptor``: given up for a moment, it lets the connection
at the head of the queue be accepted and turned away, and is taken again.
"""

import errno
import os
import time

__all__ = ["NO_DESCRIPTOR", "SpareDescriptor", "limit_met", "turned_away"]

# The errors that say that no descriptor is left for the process.
NO_DESCRIPTOR = frozenset((errno.EMFILE, errno.ENFILE))

# Seconds an accepter waits before it tries again where it could not turn a connection away.
_PAUSE = 0.1


def limit_met(error):
    """``error``, met in starting a thread (``RuntimeError``) or a process, or in opening a
    descriptor, as text that names the limit behind it."""
    if isinstance(error, RuntimeError):
        # What Python says when the system refuses a thread: the limit on the processes (and
        # threads) of the user or of the container was met, or, more rarely, memory ran out.
        return "a limit on processes was met (%s)" % error
    if error.errno == errno.EAGAIN:
        return "a limit on processes was met (%s)" % os.strerror(error.errno)
    if error.errno in NO_DESCRIPTOR:
        return "a limit on open files was met (%s)" % os.strerror(error.errno)
    return str(error)


def turned_away(error):
    """Why a server turned a connection away: ``error`` is what starting its thread
    (``RuntimeError``) or accepting it (``OSError``) raised."""
    doing = "start a thread for" if isinstance(error, RuntimeError) else "accept"
    return "it could not %s a new connection: %s" % (doing, limit_met(error))


def _open_spare():
    return os.open(os.devnull, os.O_RDONLY | os.O_CLOEXEC)


class SpareDescriptor:
    """One descriptor held in reserve by a server.

    Taken when the server is made: a server that cannot hold it raises ``OSError`` there, since
    at the limit it could not keep a waiting connection from waiting for ever.
    """

    def __init__(self):
        self._fd = _open_spare()

    def _take(self):
        try:
            self._fd = _open_spare()
        except OSError:
            self._fd = None

    def turn_away(self, accept, refuse):
        """At the limit on open files: accepts the connection at the head of the queue with the
        spare descriptor (``accept()``) and hands it to ``refuse``, which closes it; then takes the
        descriptor again. Where another thread of the process took the free descriptor
        meanwhile, and so no spare is held, waits a moment instead: the caller tries again, but
        never in a loop that takes all of a processor."""
        if self._fd is None:
            self._take()
            if self._fd is None:
                time.sleep(_PAUSE)
                return
        os.close(self._fd)
        self._fd = None
        try:
            conn = accept()
        except OSError:
            pass  # none was waiting any more, or the descriptor went elsewhere
        else:
            refuse(conn)
        finally:
            self._take()

    def close(self):
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None
