"""The proxies of the run's manager: the standard ones, but each made on one connection.

The standard way opens three authenticated connections to the manager for each new object (one
creates it, one takes the proxy's reference, one lets the creation's reference go); these
proxies take over the creation's reference instead, so making one costs a single connection.
They behave as the standard ones in every other way (a garbage-collected proxy lets its object
go; they pickle and work in forked children), finish the connection that
``RunManager.connect_ahead`` opened for their thread, and their requests raise ``ManagerLost``
once the manager is gone.
"""

import multiprocessing
import multiprocessing.managers as managers
import os
import threading
import weakref
from multiprocessing import connection, util

from . import lost

__all__ = ["DictProxy", "NamespaceProxy"]

# The name under which a proxy asks the server, on its own connection, whether any of several
# dictionaries holds a true entry. The server answers a name that its object does not expose
# from its fallback table, with itself at hand: a "#" keeps it apart from every method name.
HOLDS_ANY = "#HOLDS_ANY"
# Likewise: a namespace notes that a task started outside the job process is the one it holds,
# and later the result that the task's starter read for it.
NOTE_STARTED = "#NOTE_STARTED"
NOTE_READ_END = "#NOTE_READ_END"


def _release_reference(maker, token, authkey, state, tls, idset, client):
    """Lets the manager's object go, as BaseProxy._decref does; only in the process that took
    the reference (a forked child's copy of the proxy holds none), and not once the manager is
    gone."""
    if os.getpid() == maker and not lost.unreachable(token.address):
        managers.BaseProxy._decref(token, authkey, state, tls, idset, client)


class _AdoptingProxy:
    """A proxy that can take over the reference that its object's creation holds, that
    finishes the connection that ``RunManager.connect_ahead`` opened for its thread, and whose
    requests raise ``ManagerLost`` once the manager is gone."""

    def _callmethod(self, methodname, args=(), kwds=None):
        return lost.request(self._token.address, super()._callmethod, methodname, args, kwds or {})

    def _connect(self):
        pending = self._take_pending()
        if pending is None:
            return super()._connect()
        self._finish_connection(pending, "accept_connection")

    def _take_pending(self):
        """The connection that ``RunManager.connect_ahead`` opened for this thread, taken off
        the thread's record; None where none was opened, or where this is a copy inherited by
        a process forked from the opener, which the opener alone may finish."""
        opener, pending = self._tls.__dict__.pop("pending", (None, None))
        return pending if opener == os.getpid() else None

    def _finish_connection(self, pending, methodname, *args):
        """What BaseProxy._connect does once Client has connected: the handshake, then the
        manager is told whose connection it is, by ``methodname`` (which the server serves
        the connection from) with ``args``; gives its answer."""
        connection.answer_challenge(pending, self._authkey)
        connection.deliver_challenge(pending, self._authkey)
        name = multiprocessing.current_process().name
        if threading.current_thread().name != "MainThread":
            name += "|" + threading.current_thread().name
        answer = managers.dispatch(pending, None, methodname, (name, *args))
        self._tls.connection = pending
        return answer

    def _adopt_reference(self):
        # What BaseProxy._incref records for a reference it takes, without the connection. The
        # release is a weakref.finalize rather than multiprocessing's Finalize: the registry of
        # the latter, which every forked child empties first thing, would hold an entry for each
        # object of the run (a namespace per task), and each task child would pay for all of them.
        # Like the other, it also runs at the process's exit (a no-op once the manager is down).
        self._idset.add(self._id)
        state = self._manager and self._manager._state
        self._close = weakref.finalize(
            self,
            _release_reference,
            os.getpid(),
            self._token,
            self._authkey,
            state,
            self._tls,
            self._idset,
            self._Client,
        )


def drop_newest_after_fork_hook(proxy):
    """Takes back the after-fork hook that the proxy registered when it was made (the newest
    of the registry's entries for it); returns the entry, a (key, weak reference) pair, to be
    put back as it was, or None."""
    registry = util._afterfork_registry.data
    for key in reversed(registry):
        if key[1] == id(proxy) and key[2] is managers.BaseProxy._after_fork:
            return key, registry.pop(key)
    return None


class NamespaceProxy(_AdoptingProxy, managers.NamespaceProxy):
    def _note_started(self, fields):
        """Tells the manager that this namespace is that of a task started outside the job
        process, with its ``fields`` (id, test script, pid of its child): the run then knows
        the task whoever started it (see ``RunManager.started_elsewhere``)."""
        self._callmethod(NOTE_STARTED, (fields,))

    def _note_read_end(self, result):
        """Tells the manager the result that the task's starter read at its end, where the
        report service could not take it."""
        self._callmethod(NOTE_READ_END, (result,))


class DictProxy(_AdoptingProxy, managers.DictProxy):
    def _holds_any(self, lookups, since=None):
        """The server's ``holds_any`` for (ident, key) ``lookups``, asked on this thread's
        connection. Where that connection has been opened ahead and not yet used, the question
        goes with the message that finishes it: a task child, which asks this before anything
        else, so asks it without a request of its own."""
        if "connection" not in self._tls.__dict__:
            pending = self._take_pending()
            if pending is not None:
                return lost.request(
                    self._token.address,
                    self._finish_connection,
                    pending,
                    "accept_connection_holds_any",
                    lookups,
                    since,
                )
        return self._callmethod(HOLDS_ANY, (lookups, since))
