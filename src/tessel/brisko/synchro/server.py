"""The server in the run's manager process, and how it serves at a limit of the machine.

Besides the standard requests it makes several objects of one type at once, reads one attribute
of many namespaces at once, answers for several dictionaries at once, and keeps the tasks that
processes other than the job process started (each by its namespace, which it keeps for the
run), with the result each starter read where the report service could not take it. A limit of
the machine (on processes, as a container sets, or on open files) can leave it unable to serve
a new connection: no thread can be started for it, or no descriptor is left to accept it with.
It then closes that connection at once, instead of leaving its requester waiting for ever, and
records why in the ``Refusal`` that every process of the run reads.
"""

import functools
import multiprocessing.managers as managers
import os
import threading

from tessel.utils.accepting import AcceptErrors, SpareDescriptor, limit_met, turned_away

from . import proxies

__all__ = ["RunServer"]

# In the manager's process: the refusal record of the manager being served (made by the process
# that started it, just before the fork).
serving_refusal = None


class RunServer(managers.Server):
    """The manager process's server. A connection that it cannot serve is closed at once, the
    refusal recorded in ``refusal`` (in the manager's process)."""

    public = managers.Server.public + [
        "create_several",
        "read_attribute",
        "accept_connection_holds_any",
        "started_elsewhere",
    ]

    def __init__(self, *args, **kwargs):
        refusal = serving_refusal
        self.refusal = refusal if refusal is not None and refusal.starter != os.getpid() else None
        # Room for the spare and for the listener is made sure of before the listener is made:
        # without it the server gives up before the listener's directory exists, since its
        # process's exit would not find the room to remove it.
        try:
            self._accept_errors = AcceptErrors()
            SpareDescriptor().close()
        except OSError as error:
            if self.refusal is None:
                raise
            # In the manager's process: its starter says why, in one line.
            self.refusal.record(limit_met(error))
            raise SystemExit(1) from None
        super().__init__(*args, **kwargs)
        # The namespaces of the tasks started outside the job process, in the order they were
        # noted, with each one's fields and the end its starter read (None until noted).
        self._started = {}

    def serve_forever(self):
        try:
            super().serve_forever()
        except SystemExit as ending:
            # The standard one ends its process with sys.exit(0) from a `finally`, also where
            # its accepter's thread could not start (a limit on processes): the error it hides
            # is that exit's context. The starter, whose first request then finds no server,
            # says why in one line.
            cause = ending.__context__
            if not isinstance(cause, RuntimeError) or self.refusal is None:
                raise
            self.refusal.record("it could not start its accepter: %s" % limit_met(cause))
            raise SystemExit(1) from None
        finally:
            # The process's exit removes the listener's directory, which takes two descriptors:
            # a server at the limit on open files gives back as many first.
            self._accept_errors.close()
            self.listener.close()

    def accepter(self):
        """Serves each new connection in a thread of its own, as the standard server does; one
        for which no thread can be started, or no descriptor is left, is turned away at once.
        Goes on after either, and after any other error of an accept, which it tries again
        after a pause: the standard one dies of the first, spins on the others, its requesters
        waiting for ever."""
        while True:
            try:
                conn = self.listener.accept()
            except OSError as error:
                if error.errno is None:
                    return  # the listener is closed: the server is ending
                refuse = functools.partial(self._turn_away, error=error)
                self._accept_errors.met(error, self.listener.accept, refuse)
                continue
            self._accept_errors.accepted()
            thread = threading.Thread(target=self.handle_request, args=(conn,), daemon=True)
            try:
                thread.start()
            except RuntimeError as error:
                self._turn_away(conn, error)

    def _turn_away(self, conn, error):
        # Recorded before the close: the requester that meets the closed connection reads it.
        if self.refusal is not None:
            self.refusal.record(turned_away(error))
        conn.close()

    def _holds_any(self, lookups, since=None):
        """Whether any (ident, key) of ``lookups`` finds a true entry: the value under ``key`` of
        the dictionary ``ident`` (set at ``since`` or later, where given), or the dictionary
        itself where ``key`` is None."""
        with self.mutex:
            found = [(self.id_to_obj[ident][0], key) for ident, key in lookups]
        # Every dictionary of this manager is a StampedDict.
        return any(mapping if key is None else mapping.holds(key, since) for mapping, key in found)

    def holds_any(self, c, ident, obj, lookups, since=None):
        return self._holds_any(lookups, since)

    def accept_connection_holds_any(self, c, name, lookups, since=None):
        """``accept_connection``, whose answer is ``_holds_any(lookups, since)``."""
        answer = self._holds_any(lookups, since)
        threading.current_thread().name = name
        c.send(("#RETURN", answer))
        self.serve_client(c)

    def note_started(self, c, ident, obj, fields):
        with self.mutex:
            if ident not in self._started:
                # The run's, whatever becomes of its starter's proxy: a starter that leaves
                # lets its objects go.
                self.id_to_refcount[ident] += 1
            self._started[ident] = [fields, None]

    def note_read_end(self, c, ident, obj, result):
        with self.mutex:
            if ident in self._started:
                self._started[ident][1] = (result,)

    def started_elsewhere(self, c):
        """(fields, read end) of each task noted, in the order noted; the read end a 1-tuple of
        the result its starter read, or None."""
        with self.mutex:
            return [tuple(entry) for entry in self._started.values()]

    fallback_mapping = dict(
        managers.Server.fallback_mapping,
        **{
            proxies.HOLDS_ANY: holds_any,
            proxies.NOTE_STARTED: note_started,
            proxies.NOTE_READ_END: note_read_end,
        },
    )

    def create_several(self, c, typeid, count):
        return [self.create(c, typeid) for _ in range(count)]

    def read_attribute(self, c, idents, name):
        """(True, value) of the attribute ``name`` of each object, (False, None) where it has
        none."""
        with self.mutex:
            objects = [self.id_to_obj[ident][0] for ident in idents]
        missing = object()
        found = []
        for obj in objects:
            value = getattr(obj, name, missing)
            found.append((False, None) if value is missing else (True, value))
        return found
