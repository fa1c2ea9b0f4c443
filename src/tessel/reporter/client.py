"""The report client: what jobs, plugins and test harnesses report through.

Every message is one JSON line ``{"op": NAME, "fields": {...}}`` over the report
server's Unix socket, answered by one JSON line ``{"ok": true, "value": ...}`` or
``{"ok": false, "error": TEXT}``; a refusal raises :class:`ReportError` here and
changes nothing in the server. Fields are keywords only. Result values travel as
their lower-case text and come back as result values; a ``result`` field that
carries a reason is sent with a ``result_reason`` field beside it (its text),
and comes back as that result cloned with the reason; reporting ids
(``TestableId``) travel as their text and paths as ``os.fspath``. Any other value
that JSON cannot carry raises ``TypeError`` before anything is sent.

Posted messages: ``start_task``, ``start_section``, ``stop_section``,
``add_detail`` and ``add_extra`` need no answer, so a client in a forked process
(a task child) sends them (marked ``"post": true``) and goes on without waiting:
the server answers such a message only when it refuses it. (In the process that
connected the client they wait, see time-outs below.) ``stop_task``, a task's
last message, waits for its answer, in a task child only for what that child
sent before it (marked ``"own": true``).
Messages of one client reach the server in the order sent, and a message once
sent is handled even if its sender dies right after. A refusal raises
:class:`ReportError`, naming the refused message, at the client's next call
that reads from the server: every message that waits for its answer, any send
once the refusal has arrived, and ``flush()``, which waits until the server has
handled every message sent before. The server answers a message that waits only
after it has handled every message sent to it before, from any process.

Forked processes: a connection belongs to the process that opened it. After
``enable_forked()``, a client used in another process (a forked task child)
drops its inherited copy of the socket and opens its own connection, so the
server keeps that process's open contexts apart: ``stop_section()`` and
``get_section()`` without an id mean the innermost open section of the sending
process. Without ``enable_forked()`` (or after ``disable_forked()``) such use
raises ``RuntimeError`` instead of mixing two processes' messages on one socket.

Threads: any thread of a process may use the client. Each exchange (a message
and, where it waits, its answer) is made whole under a lock of the process's
own, so the threads of a process (a test step's thread waiting for tasks beside
the harness) take turns, and every answer reaches the thread that asked. An
exchange cut short where it stands (``KeyboardInterrupt`` or ``SystemExit`` out
of a signal handler) leaves the connection in order: what was left of the
message goes out, and the answer it was owed is read and dropped, before the
next exchange. A signal handler that uses the client while its own thread is
in the middle of an exchange gets :class:`ReportClientBusy`: nothing is sent.

Time-outs: connecting and every reply wait at most ``timeout`` seconds
(``REPLY_TIMEOUT`` unless given). A service that does not answer in time, has
closed the connection or is gone raises :class:`ReportServiceError`, never
hangs its caller. In the process that connected the client (the job process)
the run goes on without the service: the client logs one error line, builds the
service again from its journal (see :mod:`tessel.reporter.journal`) and applies
this and every later message there, in-process; ``service_lost`` then says why.
So no result that reached the service is lost, the run's reports are still
written, and the run knows that it failed. A service that could not serve the
connection at all (at a limit of the machine) closes it with a line that says
why, and that is what the failure names.

A socket path longer than the kernel takes (107 bytes, a deep run directory)
is reached through an open descriptor of its directory, as the server binds it
(see :func:`tessel.reporter.server.socket_address`).
"""

import json
import logging
import os
import select
import socket
import threading
import time

from tessel.results import Result
from tessel.results.context import TestableId

from .journal import replay_journal
from .server import MAX_SOCKET_PATH, socket_address
from .tree import result_value

__all__ = [
    "ReportClient",
    "ReportClientBusy",
    "ReportError",
    "ReportServiceError",
    "REPLY_TIMEOUT",
]

logger = logging.getLogger(__name__)

# Seconds to wait for the service to accept a connection or answer a message.
REPLY_TIMEOUT = 60.0


def _connect(sock, address, timeout):
    """Connects, waiting up to ``timeout`` seconds (None: for ever) while the server's queue of
    connections not yet accepted is full: a Unix socket is refused at once then (EAGAIN), where
    many task children connecting at the same moment must only wait their turn."""
    deadline = None if timeout is None else time.monotonic() + timeout
    pause = 0.0005
    while True:
        try:
            sock.connect(address)
            return
        except BlockingIOError:
            if deadline is not None and time.monotonic() >= deadline:
                raise
        time.sleep(pause)
        pause = min(pause * 2, 0.05)


class ReportError(RuntimeError):
    """The report service refused a message; its text says why."""


class ReportServiceError(ConnectionError):
    """The report service is gone, or did not answer in time."""


class ReportClientBusy(RuntimeError):
    """The calling thread is in the middle of an exchange with the service already (a signal
    handler ran inside it): nothing was sent."""


class _TurnedAway(ConnectionError):
    """The service closed the connection unserved; its text says why."""


def _encode(value):
    if isinstance(value, (Result, TestableId)):
        return str(value)
    if isinstance(value, os.PathLike):
        return os.fspath(value)
    raise TypeError("cannot send a %s to the report service: %r" % (type(value).__name__, value))


# What json.dumps(..., default=_encode) would make for each message, made once.
_ENCODER = json.JSONEncoder(default=_encode)


def with_reason(fields):
    """``fields`` with the reason of its ``result``, if any, beside it as text."""
    result = fields.get("result") if isinstance(fields, dict) else None
    if isinstance(result, Result) and result.reason is not None:
        return dict(fields, result_reason=str(result.reason))
    return fields


def with_results(value):
    """``value`` with every ``result`` text of a reported tree turned into a result value."""
    if isinstance(value, list):
        return [with_results(item) for item in value]
    if isinstance(value, dict):
        converted = {key: with_results(item) for key, item in value.items()}
        if isinstance(converted.get("result"), str):
            converted["result"] = result_value(converted)
        return converted
    return value


def _refusal(answer):
    return ReportError("%s refused: %s" % (answer.get("posted"), answer.get("error")))


# What _send gives back when the message went to the service, which answers over the socket.
_SENT = object()


class ReportClient:
    def __init__(self, socketpath, timeout=REPLY_TIMEOUT):
        self.socketpath = os.fspath(socketpath)
        self.timeout = timeout
        self.service_lost = None
        self._sock = None
        self._pid = None
        self._owner = None
        self._local = None
        self._forked = False
        # What read_tree last built, with the version of the service's tree it was built from.
        self._tree_snapshot = (None, None)
        # Each process's own lock: a forked child's copy of its parent's may be held for ever
        # by a thread that the child does not have.
        self._locks = {}
        # The thread whose exchange holds this process's lock, if any.
        self._exchanging = None
        self._reset_stream()

    def _reset_stream(self):
        # What was received and not yet taken: whole lines first (_inbox), then chunks without
        # a line end, joined only once a line is complete.
        self._inbox = b""
        self._pieces = []
        # Of an exchange cut short: the part of its message not yet sent, and how many answers
        # the service still owes for messages that waited.
        self._unsent = b""
        self._owed = 0

    # -- connection ---------------------------------------------------------

    def connect(self):
        if self._sock is not None and self._pid == os.getpid():
            raise RuntimeError("report client is already connected")
        self._open()
        self._owner = os.getpid()

    def close(self):
        # In a forked child this closes only the child's own descriptors; the
        # parent's connection lives on.
        if self._sock is not None:
            self._sock.close()
        self._sock = self._pid = None
        self._reset_stream()
        if self._owner == os.getpid():
            self._local = None
        # Nothing can be read through a closed client: the tree that its readers shared goes
        # now, not in the collections of the interpreter's exit (a large run's heap).
        self._tree_snapshot = (None, None)

    def enable_forked(self):
        self._forked = True

    def disable_forked(self):
        self._forked = False

    def _open(self):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(self.timeout)
        try:
            if len(os.fsencode(self.socketpath)) <= MAX_SOCKET_PATH:
                _connect(sock, self.socketpath, self.timeout)  # the usual case, without a detour
            else:
                with socket_address(self.socketpath) as address:
                    _connect(sock, address, self.timeout)
        except OSError:
            sock.close()
            raise
        self._sock = sock
        self._reset_stream()
        self._pid = os.getpid()

    def _enter(self):
        """Takes this process's exchange lock for one exchange, and gives it, for _leave()."""
        me = (os.getpid(), threading.get_ident())
        if self._exchanging == me:
            # A signal handler that runs inside this thread's exchange: what it sent would come
            # between a message and its answer.
            raise ReportClientBusy(
                "the report client is in the middle of an exchange in this thread already"
            )
        lock = self._locks.get(me[0])
        if lock is None:
            # setdefault: two threads of a new process that both got here use one lock.
            lock = self._locks.setdefault(me[0], threading.Lock())
        lock.acquire()
        self._exchanging = me
        return lock

    def _leave(self, lock):
        self._exchanging = None
        lock.release()

    def _send(self, op, fields, post=False, own=False):
        """Sends one message; _SENT, or the answer when the service is in-process."""
        message = {"op": op, "fields": with_reason(fields)}
        if post:
            message["post"] = True
        elif own:
            message["own"] = True
        line = _ENCODER.encode(message).encode() + b"\n"
        if self.service_lost is not None:
            if self._local is None or self._owner != os.getpid():
                raise ReportServiceError(self.service_lost)
            return self._local_request(line)
        if self._sock is None:
            raise RuntimeError("report client is not connected")
        try:
            if self._pid != os.getpid():
                if not self._forked:
                    raise RuntimeError(
                        "report client used in a forked process; "
                        "enable_forked() must be called before forking"
                    )
                self.close()
                self._open()
            self._catch_up()
            # Only refusals can be waiting here: every other answer is read when it is due.
            refused = self._read_answer(block=False)
            if refused is not None:
                raise _refusal(refused)
            self._unsent = line
            if not post:
                # Owed from now on: should the rest of this exchange be cut short, the next one
                # reads the answer and drops it.
                self._owed += 1
            self._send_unsent()
        except OSError as exc:
            return self._service_failed(exc, line)
        return _SENT

    def _send_unsent(self):
        """Sends what is left of the message under way; a send cut short keeps the rest for
        the next exchange to send first."""
        while self._unsent:
            sent = self._sock.send(self._unsent)
            self._unsent = self._unsent[sent:]

    def _catch_up(self):
        """Puts the connection back in order after an exchange that was cut short: the rest of
        its message is sent, and the answers still owed are read and dropped (a refusal among
        them raises, as at any read)."""
        self._send_unsent()
        while self._owed:
            answer = self._read_answer()
            if answer.get("posted"):
                raise _refusal(answer)
            self._owed -= 1

    def _read_answer(self, block=True):
        """The next answer of the server; None when none has arrived and ``block`` is false."""
        if b"\n" not in self._inbox:
            if not block and not _readable(self._sock):
                return None
            # A whole tree can be megabytes: gather the pieces, join them once. They are kept on
            # the client as they come, so that a read cut short loses none of them.
            while True:
                chunk = self._sock.recv(1 << 20)
                if not chunk:
                    raise ConnectionError("the report server closed the connection")
                self._pieces.append(chunk)
                if b"\n" in chunk:
                    break
            self._inbox = b"".join([self._inbox, *self._pieces])
            self._pieces = []
        line, _, self._inbox = self._inbox.partition(b"\n")
        answer = json.loads(line)
        if "turned_away" in answer:
            raise _TurnedAway(answer["turned_away"])
        return answer

    def _request(self, op, fields, own=False):
        lock = self._enter()
        try:
            sent = self._send(op, fields, own=own)
            if sent is not _SENT:
                return self._answer(sent)
            refused = None
            try:
                answer = self._read_answer()
                while answer.get("posted"):
                    refused = refused or answer
                    answer = self._read_answer()
            except OSError as exc:
                return self._answer(self._service_failed(exc, None, op, fields))
            self._owed -= 1
        finally:
            self._leave(lock)
        if refused is not None:
            raise _refusal(refused)
        if not answer["ok"]:
            raise ReportError(answer["error"])
        return answer["value"]

    def _post(self, op, fields):
        if self._owner == os.getpid():
            # The job process waits for every answer: should the service fail, it goes on
            # from the service's journal, which holds exactly the messages that were answered.
            self._request(op, fields)
            return
        lock = self._enter()
        try:
            sent = self._send(op, fields, post=True)
        finally:
            self._leave(lock)
        if sent is not _SENT and sent is not None:
            self._answer(sent)  # refused in-process

    def flush(self):
        """Waits until the server has handled every message this client sent."""
        self._request("flush", {})

    def _turned_away(self):
        """Why the service closed this connection unserved, where it sent that before it closed
        it; else None."""
        try:
            while self._sock is not None and self._read_answer(block=False) is not None:
                pass
        except _TurnedAway as reason:
            return reason
        except (OSError, ValueError):
            pass
        return None

    def _service_failed(self, exc, line, op=None, fields=None):
        """The answer of the in-process service, once the service failed (job process only)."""
        if isinstance(exc, socket.timeout):
            exc = "no answer within %s seconds" % self.timeout
        elif not isinstance(exc, _TurnedAway):
            # A send that met the closed connection before its answer was read.
            exc = self._turned_away() or exc
        problem = "the report service at %s failed: %s" % (self.socketpath, exc)
        if self._owner != os.getpid():
            # A task child's later messages (its error report among them) meet the same
            # failure, not a client that seems never to have been connected.
            self.service_lost = problem
            raise ReportServiceError(problem) from None
        self._lose_service(problem)
        if line is None:
            line = _ENCODER.encode({"op": op, "fields": with_reason(fields)}).encode()
        return self._local_request(line)

    def _lose_service(self, problem):
        self.service_lost = problem
        self.close()
        try:
            service = replay_journal(os.path.dirname(self.socketpath))
        except OSError as exc:
            self.service_lost = "%s; its journal cannot be read: %s" % (problem, exc)
            logger.error("%s", self.service_lost)
            raise ReportServiceError(self.service_lost) from None
        logger.error("%s; the run's results are taken from its journal", problem)
        mine = [stack for stack in service.stacks if stack.pid == os.getpid()]
        self._local = (service, mine[-1] if mine else service.new_stack(os.getpid()))

    def _local_request(self, line):
        service, stack = self._local
        return service.handle_line(stack, line)

    def _answer(self, reply):
        reply = json.loads(reply)
        if reply.get("posted"):
            raise _refusal(reply)
        if not reply["ok"]:
            raise ReportError(reply["error"])
        return reply["value"]

    # -- test suite ---------------------------------------------------------

    def start_testsuite(self, **fields):
        self._request("start_testsuite", fields)

    def stop_testsuite(self, **fields):
        self._request("stop_testsuite", fields)

    def add_testsuite_extra(self, **fields):
        self._request("add_testsuite_extra", fields)

    def stop_open_contexts(self):
        self._request("stop_open_contexts", {})

    # -- tasks, plugins and sections ----------------------------------------

    def start_task(self, **fields):
        self._post("start_task", fields)

    def stop_task(self, **fields):
        # A task's last message waits for its answer, in a task child too: once it has come, the
        # service has handled (and journaled) all that the task sent before it. A service that
        # died meanwhile, its dying process still holding the socket that took the task's
        # messages, is found out here instead of losing the task's reports without a word. A
        # child's own messages are all it waits for: tasks running side by side never wait for
        # one another here.
        self._request("stop_task", fields, own=self._owner != os.getpid())

    def end_task(self, **fields):
        self._request("end_task", fields)

    def end_tasks(self, tasks):
        """``end_task`` for each of ``tasks`` (mappings of its fields), in order, in one
        message."""
        self._request("end_tasks", {"tasks": [with_reason(fields) for fields in tasks]})

    def start_plugin(self, **fields):
        self._request("start_plugin", fields)

    def stop_plugin(self, **fields):
        self._request("stop_plugin", fields)

    def start_section(self, **fields):
        self._post("start_section", fields)

    def stop_section(self, **fields):
        self._post("stop_section", fields)

    def get_section(self, id=None):
        fields = {} if id is None else {"id": id}
        return with_results(self._request("get_section", fields))

    def add_detail(self, detail):
        self._post("add_detail", {"detail": detail})

    def add_extra(self, **fields):
        self._post("add_extra", fields)

    # -- reading and reports ------------------------------------------------

    def read_outcomes(self):
        """The summary counts and each task's (id, test script, result, reason), as texts."""
        return self._request("read_outcomes", {})

    def unended_tasks(self):
        """[id, test script, its child's pid] of each task that no ``end_task`` has reached, in
        start order."""
        return self._request("unended_tasks", {})

    def get_tree(self):
        return with_results(self._request("get_tree", {}))

    def read_tree(self, build):
        """What ``build`` makes of the run's result tree, a mapping as the service sends it
        (``build`` may take it over). While the service's tree is unchanged, the tree is not
        sent again and every caller gets what was built the first time, ``build`` not called;
        closing the client lets it go."""
        version, built = self._tree_snapshot
        answer = self._request("read_tree", {"known": version})
        if "tree" in answer:
            built = build(answer["tree"])
            self._tree_snapshot = (answer["version"], built)
        return built

    def generate_report(self):
        return self._request("generate_report", {})

    def generate_xml(self):
        return self._request("generate_xml", {})


def _readable(sock):
    """Whether the socket has an answer (or its end) to take in now."""
    poller = select.poll()
    poller.register(sock, select.POLLIN)
    return bool(poller.poll(0))
