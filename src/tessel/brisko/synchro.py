"""The run's multiprocessing manager (``runtime.synchro``): shared objects for forked task children.

``RunManager`` is the standard ``SyncManager`` of the fork context; only its ``Namespace()`` and
``dict()`` are made more cheaply. The standard way opens three authenticated connections to the
manager for each new object (one creates it, one takes the proxy's reference, one lets the
creation's reference go); here the proxy takes over the creation's reference, so making one
costs a single connection. Every task makes a namespace and several task children talk to the
manager at once, so the manager's own work is what limits how many tasks a second a run can
start. Empty namespaces are made ahead, ``NAMESPACES_AHEAD`` in the first request and each
further request twice as many as the one before (up to ``NAMESPACES_AHEAD_MOST``): a run of a few
tasks makes few ahead, a run of many asks the busy manager seldom. They are handed out one at a
time, each once; a forked process makes its own rather than use its parent's spares.
The proxies behave as the standard ones in every other way (a garbage-collected proxy lets its
object go; they pickle and work in forked children). ``read_attribute`` reads one attribute of
many namespaces in one request, where each proxy's own read would cost a round trip apiece, and
``holds_any`` asks many dictionaries for an entry in one request: a task child so asks about all
the plugins' errors of its pre-task stage at once, and with the message that finishes the
connection it opened ahead, so that the question costs it no request of its own. Its entries
are keyed by process id, and ids come round again on a long run: each entry of a ``dict()``
knows when it was last written, and a process that has opened its connection ahead (a task
child, as it starts) is answered only by what was written since, never by an earlier process of
its id. The manager also keeps the time of the latest write to any of its dictionaries in memory
that every process of the run shares (``WriteMark``): where nothing has been written since such a
process began, no entry can answer it, and the question about its stage's errors (nearly every
task's) needs no request, whoever would have written the entry (the task child, a thread of it,
a process it forked, any other process of the run).

The manager is a process of its own and can die (killed, out of memory) while the run goes on.
Every request that finds it gone, from any process, raises ``ManagerLost`` rather than the
connection's error, and so does every later request without trying again: what it held is gone
with it, and the callers answer for that (a task without its result, a plugin whose errors
cannot be read back). The first such failure is one error line in the process that started the
manager, and a debug line in any other (a task child): the job process speaks for the run.

A limit of the machine (on processes, as a container sets, or on open files) can leave the
manager unable to serve a new connection: no thread can be started for it, or no descriptor is
left to accept it with. Its server then closes that connection at once, instead of leaving its
requester waiting for ever, and records why, where every process of the run reads it. From then
on the manager counts as lost for every process, as if it had died: a limit met once would be
met again, and a run that goes on while some of its requests are turned away would lose results
without a word. The error line names the limit.
"""

import ctypes
import functools
import logging
import mmap
import multiprocessing
import multiprocessing.managers as managers
import os
import threading
import time
import weakref
from multiprocessing import connection, util

from tessel.utils.accepting import NO_DESCRIPTOR, SpareDescriptor, limit_met, turned_away

__all__ = ["ManagerLost", "ManagerNotStarted", "RunManager"]

logger = logging.getLogger(__name__)

# What a request meets when the manager's process is gone: its socket refuses the connection or
# is no longer there, or a connection already open breaks or ends.
_LOST_ERRORS = (ConnectionError, EOFError, FileNotFoundError)

# Per process: the managers found gone (by address, with what was met), the process that
# started each manager of this process, and what each manager's server records when it turns a
# connection away (both by address).
_lost = {}
_started_by = {}
_refusals = {}
# When this process began to use its managers (by process id, so a forked child does not take
# its parent's), on the clock that every process of the machine shares.
_began = {}


class WriteMark:
    """The time of the latest write to any dictionary of a manager, on the monotonic clock that
    every process of the machine shares, in a shared anonymous mapping: made before the
    manager's process is forked, so that the manager, which writes it, and every process forked
    from the one that started it, which read it, see the same eight bytes."""

    def __init__(self):
        self._memory = mmap.mmap(-1, mmap.PAGESIZE)
        # One aligned eight-byte load or store: never read half-written.
        self._stamp = ctypes.c_double.from_buffer(self._memory)
        self._lock = threading.Lock()

    @property
    def latest(self):
        """When a dictionary was last written; 0.0 before the first write."""
        return self._stamp.value

    def stamp(self):
        """Marks a write made now, and gives its time. Under a lock, so that the mark never goes
        back: a later write's time is never overwritten by an earlier one's."""
        with self._lock:
            now = time.monotonic()
            self._stamp.value = now
            return now


# In the manager's process: the mark of the manager being served (made by the process that
# started it, just before the fork).
_serving_mark = None


def _stamp_write():
    return _serving_mark.stamp() if _serving_mark is not None else time.monotonic()


class StampedDict(dict):
    """The manager's dictionary: it also knows when each key was last written, on the monotonic
    clock that every process of the machine shares, and marks every write it takes on the
    manager's ``WriteMark``, so that the mark is never older than any entry's time."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.stamps = dict.fromkeys(self, _stamp_write()) if self else {}

    def __setitem__(self, key, value):
        super().__setitem__(key, value)
        self.stamps[key] = _stamp_write()

    def update(self, *args, **kwargs):
        # Taken as dict.update takes it (a mapping, or pairs read once), to know its keys.
        changed = dict(*args, **kwargs)
        super().update(changed)
        self.stamps.update(dict.fromkeys(changed, _stamp_write()))

    def setdefault(self, key, default=None):
        if key not in self:
            self[key] = default
        return self[key]

    def __delitem__(self, key):
        super().__delitem__(key)
        self.stamps.pop(key, None)
        _stamp_write()

    def pop(self, key, *default):
        value = super().pop(key, *default)
        self.stamps.pop(key, None)
        _stamp_write()
        return value

    def popitem(self):
        key, value = super().popitem()
        self.stamps.pop(key, None)
        _stamp_write()
        return key, value

    def clear(self):
        super().clear()
        self.stamps.clear()
        _stamp_write()

    def holds(self, key, since):
        """Whether the entry under ``key`` is true and, where ``since`` is given, was not
        written before it."""
        if not self.get(key):
            return False
        stamp = self.stamps.get(key)
        return since is None or stamp is None or stamp >= since


class ManagerNotStarted(RuntimeError):
    """The run's manager could not be started (a limit of the machine was met); the text says
    why."""

    def __init__(self, why):
        super().__init__("the run's manager could not be started: %s" % why)


class ManagerLost(Exception):
    """The run's manager can no longer be reached: what it held cannot be read or changed."""

    def __init__(self, message="the run's manager was lost"):
        super().__init__(message)


class _Refusal:
    """Why the manager's server turned a connection away, in memory that it shares with the
    process that started it and with every process forked from that one later (a task child):
    a connection turned away is only closed, and here its requester, and every other process,
    reads what the server met. The first refusal is kept."""

    SIZE = 1024

    def __init__(self):
        # Anonymous and shared: no descriptor is held for it, and a fork shares it.
        self._memory = mmap.mmap(-1, self.SIZE)
        self.starter = os.getpid()

    def record(self, text):
        if self._memory[0]:
            return
        data = text.encode("utf-8", "replace")[: self.SIZE - 1]
        self._memory[1 : 1 + len(data)] = data
        # Set last: a reader that sees it reads the whole text.
        self._memory[0] = 1

    def read(self):
        """The refusal's text; None while there has been none."""
        if not self._memory[0]:
            return None
        end = self._memory.find(b"\0", 1)
        return self._memory[1 : end if end > 0 else self.SIZE].decode("utf-8", "replace")


# In the manager's process: the record of the manager being served (made by the process that
# started it, just before the fork).
_serving_refusal = None


def _refused(address):
    """The text of the refusal of the manager's server at ``address``; None where it has turned
    no connection away (or this process cannot tell)."""
    refusal = _refusals.get(address)
    return None if refusal is None else refusal.read()


def _check_reachable(address):
    if address in _lost:
        raise ManagerLost()
    refused = _refused(address)
    if refused is not None:
        raise _lose(address, refused)


def _met(address, error):
    """What a request that found the manager gone met: the server's refusal where it turned a
    connection away (it closes them without a word), else ``error``."""
    return _refused(address) or f"{type(error).__name__}: {error}"


def _lose(address, met):
    """Records the manager at ``address`` as gone, with what was ``met``, says so once, and gives
    the error to raise."""
    if address not in _lost:
        _lost[address] = met
        level = logging.ERROR if _started_by.get(address) == os.getpid() else logging.DEBUG
        logger.log(
            level,
            "The run's manager was lost (%s): the task results and plugin errors kept there "
            "can no longer be read",
            _lost[address],
        )
    return ManagerLost()


def _request(address, call, *args, **kwargs):
    """``call(...)``, a request to the manager at ``address``: ``ManagerLost`` where it is
    gone."""
    _check_reachable(address)
    try:
        return call(*args, **kwargs)
    except _LOST_ERRORS as error:
        raise _lose(address, _met(address, error)) from None


def _release_reference(maker, token, authkey, state, tls, idset, client):
    """Lets the manager's object go, as BaseProxy._decref does; only in the process that took
    the reference (a forked child's copy of the proxy holds none), and not once the manager is
    gone."""
    if os.getpid() == maker and token.address not in _lost and _refused(token.address) is None:
        managers.BaseProxy._decref(token, authkey, state, tls, idset, client)


class _AdoptingProxy:
    """A proxy that can take over the reference that its object's creation holds, that
    finishes the connection that ``RunManager.connect_ahead`` opened for its thread, and whose
    requests raise ``ManagerLost`` once the manager is gone."""

    def _callmethod(self, methodname, args=(), kwds=None):
        return _request(self._token.address, super()._callmethod, methodname, args, kwds or {})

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


def _drop_newest_after_fork_hook(proxy):
    """Takes back the after-fork hook that the proxy registered when it was made (the newest
    of the registry's entries for it); returns the entry, a (key, weak reference) pair, to be
    put back as it was, or None."""
    registry = util._afterfork_registry.data
    for key in reversed(registry):
        if key[1] == id(proxy) and key[2] is managers.BaseProxy._after_fork:
            return key, registry.pop(key)
    return None


# The name under which a proxy asks the server, on its own connection, whether any of several
# dictionaries holds a true entry. The server answers a name that its object does not expose
# from its fallback table, with itself at hand: a "#" keeps it apart from every method name.
_HOLDS_ANY = "#HOLDS_ANY"


class NamespaceProxy(_AdoptingProxy, managers.NamespaceProxy):
    pass


class DictProxy(_AdoptingProxy, managers.DictProxy):
    def _holds_any(self, lookups, since=None):
        """The server's ``holds_any`` for (ident, key) ``lookups``, asked on this thread's
        connection. Where that connection has been opened ahead and not yet used, the question
        goes with the message that finishes it: a task child, which asks this before anything
        else, so asks it without a request of its own."""
        if "connection" not in self._tls.__dict__:
            pending = self._take_pending()
            if pending is not None:
                return _request(
                    self._token.address,
                    self._finish_connection,
                    pending,
                    "accept_connection_holds_any",
                    lookups,
                    since,
                )
        return self._callmethod(_HOLDS_ANY, (lookups, since))


class RunServer(managers.Server):
    """The manager process's server; it can also make several objects of one type at once, and
    answer for several dictionaries at once. A connection that it cannot serve is closed at
    once, the refusal recorded in ``refusal`` (in the manager's process)."""

    public = managers.Server.public + [
        "create_several",
        "read_attribute",
        "accept_connection_holds_any",
    ]

    def __init__(self, *args, **kwargs):
        refusal = _serving_refusal
        self.refusal = refusal if refusal is not None and refusal.starter != os.getpid() else None
        # Room for the spare and for the listener is made sure of before the listener is made:
        # without it the server gives up before the listener's directory exists, since its
        # process's exit would not find the room to remove it.
        try:
            self._spare = SpareDescriptor()
            SpareDescriptor().close()
        except OSError as error:
            if self.refusal is None:
                raise
            # In the manager's process: its starter says why, in one line.
            self.refusal.record(limit_met(error))
            raise SystemExit(1) from None
        super().__init__(*args, **kwargs)

    def serve_forever(self):
        try:
            super().serve_forever()
        finally:
            # The process's exit removes the listener's directory, which takes two descriptors:
            # a server at the limit on open files gives back as many first.
            self._spare.close()
            self.listener.close()

    def accepter(self):
        """Serves each new connection in a thread of its own, as the standard server does; one
        for which no thread can be started, or no descriptor is left, is turned away at once.
        Goes on after either: the standard one dies of the first and spins on the second, its
        requesters waiting for ever."""
        while True:
            try:
                conn = self.listener.accept()
            except OSError as error:
                if error.errno is None:
                    return  # the listener is closed: the server is ending
                if error.errno in NO_DESCRIPTOR:
                    refuse = functools.partial(self._turn_away, error=error)
                    self._spare.turn_away(self.listener.accept, refuse)
                continue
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

    fallback_mapping = dict(managers.Server.fallback_mapping, **{_HOLDS_ANY: holds_any})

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


class RunManager(managers.SyncManager):
    """``SyncManager`` whose ``Namespace()`` and ``dict()`` cost one connection each, and an
    empty ``Namespace()`` a share of one."""

    _Server = RunServer

    # How many empty namespaces the first request makes ahead, and the most one request makes.
    NAMESPACES_AHEAD = 32
    NAMESPACES_AHEAD_MOST = 128

    def __init__(self, *args, **kwargs):
        kwargs.setdefault("ctx", multiprocessing.get_context("fork"))
        super().__init__(*args, **kwargs)
        self._spare_lock = threading.Lock()
        self._spare_pid = os.getpid()
        self._spare_namespaces = []
        self._spare_hooks = []
        self._spares_ahead = self.NAMESPACES_AHEAD
        # The latest write to this manager's dictionaries, where this process started it.
        self._write_mark = None

    def start(self, *args, **kwargs):
        global _serving_mark, _serving_refusal
        # Made before the fork, for the manager to mark and every later fork of this process to
        # read; the manager's process finds it as the one it serves. So is the record of what
        # its server turns away.
        self._write_mark = _serving_mark = WriteMark()
        refusal = _serving_refusal = _Refusal()
        try:
            super().start(*args, **kwargs)
        except EOFError:
            # Its process ended before it told where it listens.
            self._process.join()
            raise ManagerNotStarted(refusal.read() or "its process ended as it began") from None
        except OSError as error:
            raise ManagerNotStarted(limit_met(error)) from None
        _started_by[self._address] = os.getpid()
        _refusals[self._address] = refusal

    @staticmethod
    def _finalize_manager(process, address, authkey, state, _Client):
        """The manager's shutdown (``shutdown()``, and at the exit of the process that started it),
        which never leaves it running: the standard one asks it to end and then terminates it,
        but the manager ignores SIGTERM (a stop signal to the whole process group must not take
        it while the job still reads from it), and a process left running keeps the exit of the
        one that started it waiting for it for ever. A manager lost to the run is not asked (a
        manager at a limit would turn the request away); one that does not end is killed."""
        if process.is_alive() and (address in _lost or _refused(address) is not None):
            process.kill()
            process.join()
        # This thread's own connection goes first: its end in the manager is one descriptor
        # fewer for the manager's exit to find room beside.
        local = managers.BaseProxy._address_to_local.get(address)
        own = local[0].__dict__.pop("connection", None) if local is not None else None
        if own is not None:
            own.close()
        managers.BaseManager._finalize_manager(process, address, authkey, state, _Client)
        if process.is_alive():
            process.kill()
            process.join()

    @property
    def pid(self):
        """The manager's process id, once started here."""
        return self._process.pid

    @property
    def lost(self):
        """What a request met when it found the manager gone, in this process, or what its
        server met when it turned a connection away; else None."""
        if self._address not in _lost and _refused(self._address) is not None:
            # Found out here: said once, as at a request.
            _lose(self._address, _refused(self._address))
        return _lost.get(self._address)

    def _create(self, typeid, *args, **kwargs):
        return _request(self._address, super()._create, typeid, *args, **kwargs)

    def _adopted(self, typeid, proxytype, *args, **kwargs):
        token, exposed = self._create(typeid, *args, **kwargs)
        return self._proxy(proxytype, token, exposed)

    def _proxy(self, proxytype, token, exposed):
        """A proxy that takes over the reference its object's creation holds."""
        proxy = proxytype(
            token,
            self._serializer,
            manager=self,
            authkey=self._authkey,
            exposed=exposed,
            incref=False,
        )
        proxy._adopt_reference()
        return proxy

    def _make_spare_namespaces(self):
        assert self._state.value == managers.State.STARTED, "server not yet started"
        made = _request(
            self._address, self._dispatch, "create_several", ("Namespace", self._spares_ahead)
        )
        self._spares_ahead = min(2 * self._spares_ahead, self.NAMESPACES_AHEAD_MOST)
        spares = []
        hooks = []
        for ident, exposed in made:
            token = managers.Token("Namespace", self._address, ident)
            spares.append(self._proxy(NamespaceProxy, token, exposed))
            # Until it is handed out, a forked child leaves a spare alone: its after-fork hook is
            # kept aside, to be put back at the hand-out.
            hooks.append(_drop_newest_after_fork_hook(spares[-1]))
        return spares, hooks

    def Namespace(self, **kwargs):
        if kwargs:
            return self._adopted("Namespace", NamespaceProxy, **kwargs)
        if self._spare_pid != os.getpid():
            # A forked process's spares are its parent's: never handed out twice. Its lock may
            # have been held by another thread of the parent at the fork.
            self._spare_lock = threading.Lock()
            self._spare_namespaces = []
            self._spare_hooks = []
            self._spare_pid = os.getpid()
            self._spares_ahead = self.NAMESPACES_AHEAD
        with self._spare_lock:
            if not self._spare_namespaces:
                self._spare_namespaces, self._spare_hooks = self._make_spare_namespaces()
            namespace = self._spare_namespaces.pop()
            hook = self._spare_hooks.pop()
        if hook is None:
            util.register_after_fork(namespace, managers.BaseProxy._after_fork)
        else:
            # The hook it registered when it was made goes back into the registry: a plain
            # dictionary entry, where a new registration runs several Python calls. Its place in
            # the order in which hooks run is the one it was made at, after every object that
            # proxies rely on in a child (those are made before the first proxy).
            util._afterfork_registry.data[hook[0]] = hook[1]
        return namespace

    def read_attribute(self, namespaces, name):
        """A (found, value) pair for the attribute ``name`` of each of ``namespaces``:
        ``(False, None)`` where a namespace has no such attribute. Those of this manager are
        read in one request; any other (another manager's, a plain object) on its own."""
        pairs = [None] * len(namespaces)
        mine = []
        missing = object()
        for index, namespace in enumerate(namespaces):
            token = getattr(namespace, "_token", None)
            if isinstance(namespace, managers.BaseProxy) and token.address == self._address:
                mine.append(index)
                continue
            value = getattr(namespace, name, missing)
            pairs[index] = (False, None) if value is missing else (True, value)
        if mine:
            idents = [namespaces[index]._token.id for index in mine]
            read = _request(self._address, self._dispatch, "read_attribute", (idents, name))
            for index, pair in zip(mine, read):
                pairs[index] = tuple(pair)
        return pairs

    def dict(self, *args, **kwargs):
        return self._adopted("dict", DictProxy, *args, **kwargs)

    def holds_any(self, lookups):
        """Whether any (dictionary, key) of ``lookups`` finds a true entry: the dictionary's
        value under ``key`` (a missing one reads as None), or the dictionary itself where
        ``key`` is None. The ``dict()`` proxies of this manager are asked in one request, on
        the thread's connection as their own requests are; any other mapping on its own, first.
        In a process that has opened its connection ahead, an entry of this manager's written
        before that (by an earlier process of the same id) does not count, and where none of
        its dictionaries has been written since, there is nothing to ask them under a key.
        """
        began = _began.get(os.getpid())
        unwritten = (
            began is not None and self._write_mark is not None and self._write_mark.latest < began
        )
        asker = None
        mine = []
        for mapping, key in lookups:
            token = getattr(mapping, "_token", None)
            if isinstance(mapping, DictProxy) and token.address == self._address:
                if key is None or not unwritten:
                    # Not `asker or mapping`: a proxy's truth is a request of its own.
                    if asker is None:
                        asker = mapping
                    mine.append((token.id, key))
            elif mapping if key is None else mapping.get(key):
                return True
        # Any of them carries the request: the server reads the others by their ids.
        return bool(mine) and asker._holds_any(mine, began)

    def _dispatch(self, methodname, args):
        """One request of the server's own on a connection of its own."""
        conn = self._Client(self._address, authkey=self._authkey)
        try:
            return managers.dispatch(conn, None, methodname, args)
        finally:
            conn.close()

    def connect_ahead(self):
        """Opens this thread's connection to the manager now, to be finished at its first use.

        For a process that will use its inherited objects later (a task child stores its result
        at its end): the manager accepts the connection and starts serving it while the process
        does other work. Does nothing where the thread has a connection already, where no object
        of this manager exists in the process, or where the manager cannot be reached now (the
        first use then meets that as usual).
        """
        if os.getpid() not in _began:
            _began[os.getpid()] = time.monotonic()
        local = managers.BaseProxy._address_to_local.get(self._address)
        if (
            local is None
            or self._address in _lost
            or connection.address_type(self._address) == "AF_PIPE"
        ):
            return
        tls = local[0]
        if "connection" in tls.__dict__ or "pending" in tls.__dict__:
            return
        try:
            tls.pending = (os.getpid(), connection.SocketClient(self._address))
        except OSError:
            pass


# Its own dictionaries know when each entry was set; ``dict()`` above stays the way to make one.
RunManager.register("dict", StampedDict, managers.DictProxy, create_method=False)
