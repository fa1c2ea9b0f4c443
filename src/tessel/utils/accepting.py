"""Serving connections at a process's limits, for the run's servers (its manager, its report
service).

A server that cannot serve a connection (no thread can be started for it, no descriptor is left
to accept it with) must not leave it waiting at the listening socket: its client would wait for
an answer for ever. At the limit on open files the connection cannot even be accepted to be
closed, so a server keeps a ``SpareDescriptor``: given up for a moment, it lets the connection
at the head of the queue be accepted and turned away, and is taken again.

Any other error of an accept (no buffer space, no memory) leaves the connection waiting at the
listener, and a server that tried again at once would take all of a processor for as long as the
error lasts. ``AcceptErrors`` is what a server's accepter does after each failed accept: it turns
the connection away where it can, and otherwise waits before the next try, a little longer at each
failure in a row, up to a bound.
"""

import errno
import os
import time

__all__ = ["NO_DESCRIPTOR", "AcceptErrors", "SpareDescriptor", "limit_met", "turned_away"]

# The errors that say that no descriptor is left for the process.
NO_DESCRIPTOR = frozenset((errno.EMFILE, errno.ENFILE))

# Seconds an accepter waits before its next try after an accept that took no connection: the
# first, doubled at each such failure in a row, up to the most.
FIRST_PAUSE = 0.005
MOST_PAUSE = 0.5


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
        descriptor again. Gives whether a connection was taken: none is where another thread of
        the process took the free descriptor meanwhile, and so no spare is held, or where none
        was waiting any more."""
        if self._fd is None:
            self._take()
            if self._fd is None:
                return False
        os.close(self._fd)
        self._fd = None
        try:
            conn = accept()
        except OSError:
            return False  # none was waiting any more, or the descriptor went elsewhere
        else:
            refuse(conn)
            return True
        finally:
            self._take()

    def close(self):
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None


class AcceptErrors:
    """What a server's accepter does after an accept that failed, with the server's spare
    descriptor (``spare``; taken when this is made: ``OSError`` at the limit, as for
    ``SpareDescriptor``)."""

    def __init__(self):
        self.spare = SpareDescriptor()
        self._pause = 0.0
        self._took = False

    def met(self, error, accept, refuse):
        """After ``accept()`` raised ``error``: ``turn_away``, then ``wait``."""
        self.turn_away(error, accept, refuse)
        self.wait()

    def turn_away(self, error, accept, refuse):
        """At the limit on open files (``error``), turns the connection at the head of the queue
        away: hands it to ``refuse``."""
        self._took = error.errno in NO_DESCRIPTOR and self.spare.turn_away(accept, refuse)

    def wait(self):
        """Where the failed accept took no connection (``turn_away`` took none), waits before
        the caller's next try: ``FIRST_PAUSE`` after the first such failure, twice as long
        after each further one in a row, at most ``MOST_PAUSE``. A connection taken, by
        ``turn_away`` or by the next accept (``accepted()``), ends the row."""
        if self._took:
            self._pause = 0.0
            return
        self._pause = min(max(2 * self._pause, FIRST_PAUSE), MOST_PAUSE)
        time.sleep(self._pause)

    def accepted(self):
        """An accept took a connection."""
        self._pause = 0.0
        self._took = False

    def close(self):
        self.spare.close()
