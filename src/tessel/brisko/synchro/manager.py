"""``RunManager``: the run's multiprocessing manager, whose objects cost one connection each.

``RunManager`` is the standard ``SyncManager`` of the fork context; only its ``Namespace()`` and
``dict()`` are made more cheaply (see :mod:`.proxies`). Empty namespaces are made ahead,
``NAMESPACES_AHEAD`` in the first request and each further request twice as many as the one
before (up to ``NAMESPACES_AHEAD_MOST``): a run of a few tasks makes few ahead, a run of many
asks the busy manager seldom. They are handed out one at a time, each once; a forked process
makes its own rather than use its parent's spares.
"""

import multiprocessing
import multiprocessing.managers as managers
import os
import shutil
import threading
import time
from multiprocessing import connection, util

from tessel.utils import refusal
from tessel.utils.accepting import limit_met

from . import lost, server, writemark
from .lost import ManagerNotStarted
from .proxies import DictProxy, NamespaceProxy, drop_newest_after_fork_hook
from .writemark import StampedDict, WriteMark

__all__ = ["RunManager"]

# When this process began to use its managers (by process id, so a forked child does not take
# its parent's), on the clock that every process of the machine shares.
began = {}


class RunManager(managers.SyncManager):
    """``SyncManager`` whose ``Namespace()`` and ``dict()`` cost one connection each, and an
    empty ``Namespace()`` a share of one."""

    _Server = server.RunServer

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
        """Starts the manager's process; ``ManagerNotStarted`` where it cannot serve. Whatever
        cuts the start short, its process does not outlive it: the exit of this process would
        wait for it for ever."""
        try:
            self._start(*args, **kwargs)
        except BaseException:
            process = getattr(self, "_process", None)
            if process is not None and process.is_alive():
                process.kill()
                process.join()
            raise

    def _start(self, *args, **kwargs):
        # Made before the fork, for the manager to mark and every later fork of this process to
        # read; the manager's process finds it as the one it serves. So is the record of what
        # its server turns away.
        self._write_mark = writemark.serving = WriteMark()
        record = server.serving_refusal = refusal.Refusal()
        try:
            super().start(*args, **kwargs)
        except EOFError:
            # Its process ended before it told where it listens.
            self._process.join()
            raise ManagerNotStarted(record.read() or "its process ended as it began") from None
        except OSError as error:
            raise ManagerNotStarted(limit_met(error)) from None
        lost.started_by[self._address] = os.getpid()
        refusal.keep(self._address, record)
        try:
            # It has told where it listens, but it may serve nothing: at a limit on processes
            # its accepter, or the thread for a first connection, cannot start. One request
            # here finds that out before anything relies on the manager.
            self._dispatch("dummy", ())
        except lost.LOST_ERRORS as error:
            why = record.read() or f"{type(error).__name__}: {error}"
            # Known lost, its shutdown asks it nothing (it would not be served) and kills it.
            lost.gone[self._address] = why
            self.shutdown()
            raise ManagerNotStarted(why) from None

    @staticmethod
    def _finalize_manager(process, address, authkey, state, _Client):
        """The manager's shutdown (``shutdown()``, and at the exit of the process that started it),
        which never leaves it running: the standard one asks it to end and then terminates it,
        but the manager ignores SIGTERM (a stop signal to the whole process group must not take
        it while the job still reads from it), and a process left running keeps the exit of the
        one that started it waiting for it for ever. A manager lost to the run is not asked (a
        manager at a limit would turn the request away); one that does not end is killed."""
        if process.is_alive() and lost.unreachable(address):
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
        _remove_temp_dir(address)

    @property
    def pid(self):
        """The manager's process id, once started here."""
        return self._process.pid

    @property
    def lost(self):
        """What a request met when it found the manager gone, in this process, or what its
        server met when it turned a connection away; else None."""
        if self._address not in lost.gone and refusal.refused(self._address) is not None:
            # Found out here: said once, as at a request.
            lost.lose(self._address, refusal.refused(self._address))
        return lost.gone.get(self._address)

    def _create(self, typeid, *args, **kwargs):
        return lost.request(self._address, super()._create, typeid, *args, **kwargs)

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
        made = lost.request(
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
            hooks.append(drop_newest_after_fork_hook(spares[-1]))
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
            read = lost.request(self._address, self._dispatch, "read_attribute", (idents, name))
            for index, pair in zip(mine, read):
                pairs[index] = tuple(pair)
        return pairs

    def dict(self, *args, **kwargs):
        return self._adopted("dict", DictProxy, *args, **kwargs)

    def started_elsewhere(self):
        """(fields, read end) of each task that a process other than the job process started
        and noted on its namespace (``NamespaceProxy._note_started``), in the order noted: its
        fields as noted, and a 1-tuple of the result its starter read where it noted one, else
        None."""
        return lost.request(self._address, self._dispatch, "started_elsewhere", ())

    def holds_any(self, lookups):
        """Whether any (dictionary, key) of ``lookups`` finds a true entry: the dictionary's
        value under ``key`` (a missing one reads as None), or the dictionary itself where
        ``key`` is None. The ``dict()`` proxies of this manager are asked in one request, on
        the thread's connection as their own requests are; any other mapping on its own, first.
        In a process that has opened its connection ahead, an entry of this manager's written
        before that (by an earlier process of the same id) does not count, and where none of
        its dictionaries has been written since, there is nothing to ask them under a key; a
        manager known to be lost raises ``ManagerLost`` all the same, as asking it would.
        """
        started = began.get(os.getpid())
        unwritten = (
            started is not None
            and self._write_mark is not None
            and self._write_mark.latest < started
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
                else:
                    # Not asked: nothing was written since this process began. Asking a manager
                    # known to be lost (here, or by its refusal) would raise, and so does this.
                    lost.check_reachable(self._address)
            elif mapping if key is None else mapping.get(key):
                return True
        # Any of them carries the request: the server reads the others by their ids.
        return bool(mine) and asker._holds_any(mine, started)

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
        if os.getpid() not in began:
            began[os.getpid()] = time.monotonic()
        local = managers.BaseProxy._address_to_local.get(self._address)
        if (
            local is None
            or self._address in lost.gone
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


def _remove_temp_dir(address):
    """Removes the temporary directory that the manager, now ended, listened in, where it was
    the manager's own (made by multiprocessing's ``util.get_temp_dir`` in its process): its exit
    removes it, but a manager that was killed leaves it behind. One that it shared with this
    process (made here before the fork) is this process's to remove at its own exit."""
    if not isinstance(address, str) or connection.address_type(address) != "AF_UNIX":
        return
    directory = os.path.dirname(address)
    ours = multiprocessing.process.current_process()._config.get("tempdir")
    if os.path.basename(directory).startswith("pymp-") and directory != ours:
        shutil.rmtree(directory, ignore_errors=True)


def _forget_inherited_connections():
    """In the child of any fork: the connections to a manager that the parent's threads opened
    are the parent's. multiprocessing forgets them in a process it starts itself, but not in the
    child of a plain ``os.fork`` (a helper that the job file forks), whose first request on one
    would take the answer of a request of its parent, and leave the parent waiting for ever."""
    for tls, _ in list(managers.BaseProxy._address_to_local.values()):
        tls.__dict__.pop("connection", None)


os.register_at_fork(after_in_child=_forget_inherited_connections)

# Its own dictionaries know when each entry was set; ``dict()`` above stays the way to make one.
RunManager.register("dict", StampedDict, managers.DictProxy, create_method=False)
