"""The report client: what jobs, plugins and test harnesses report through.

Every message is one JSON line ``{"n": NUMBER, "op": NAME, "fields": {...}}`` over
the report server's Unix socket, answered by one JSON line ``{"n": NUMBER, "ok":
true, "value": ...}`` or ``{"n": NUMBER, "ok": false, "error": TEXT}`` that
carries the number of the message it answers (each message of a client has a
number of its own); a refusal raises :class:`ReportError` here and changes
nothing in the server. Fields are keywords only. Result values travel as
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
exchange cut short wherever it stands (``KeyboardInterrupt`` or ``SystemExit``
out of a signal handler, in the job process, a task child or any other process)
leaves the client in order: the lock is given back (a stop that lands as the
``with`` statement leaves, before it has given it back, leaves it to the
thread's next exchange to give back), a message cut short in its sending goes
out whole again at the next exchange, and every exchange reads up to the answer
that carries its own message's number, dropping on the way the answers owed to
exchanges cut short and what is left of those whose reading was cut short. A
receive and the record of what it took are one statement. A signal handler that
uses the client while its own thread is in the middle of an exchange (the
thread holds the exchange lock and an exchange of the client is on its stack)
gets :class:`ReportClientBusy`: nothing is sent.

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

import itertools
import json
import logging
import os
import select
import socket
import sys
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


def _parsed(line):
    """The answer a line of the server holds; an empty one for a line that does not parse
    (what is left of an answer whose reading was cut short)."""
    try:
        answer = json.loads(line)
    except ValueError:
        return {}
    if not isinstance(answer, dict):
        return {}
    if "turned_away" in answer:
        raise _TurnedAway(answer["turned_away"])
    return answer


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
        # The numbers of the messages: next() is one step, which an interruption cannot split.
        self._numbers = itertools.count(1)
        self._reset_stream()

    def _reset_stream(self):
        # What was received and not yet taken: lines (the last one possibly not whole yet) in
        # _inbox, then the chunks received since, none with a line end but the last, joined
        # once one has.
        self._inbox = b""
        self._pieces = []
        # The message under way until it has gone out whole: an exchange cut short in its
        # sending leaves it to the next one.
        self._unsent = b""
        # Refusals of posted messages taken in and not raised yet, by the message's number.
        self._refusals = {}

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

    def _lock(self):
        """This process's exchange lock."""
        pid = os.getpid()
        lock = self._locks.get(pid)
        if lock is None:
            # setdefault: two threads of a new process that both got here use one lock.
            lock = self._locks.setdefault(pid, threading.RLock())
        return lock

    def _in_exchange(self, frame):
        """Whether ``frame`` or one that called it is an exchange of this client."""
        while frame is not None:
            if frame.f_code is _EXCHANGE_CODE and frame.f_locals.get("self") is self:
                return True
            frame = frame.f_back
        return False

    @staticmethod
    def _give_back(lock):
        """Gives back, every level, a lock that this thread holds with no exchange of its own
        under way: a stop landed as an exchange left its `with` statement, between the end of
        its block and the call that gives the lock back."""
        while lock._is_owned():
            lock.release()

    def _send(self, op, fields, number, post=False, own=False):
        """Sends message ``number``; _SENT, or the answer when the service is in-process."""
        message = {"n": number, "op": op, "fields": with_reason(fields)}
        if post:
            message["post"] = True
        elif own:
            message["own"] = True
        # Led by a line break of its own: should a send be cut short where this process cannot
        # tell how much of it went out, the whole message goes again, and what went before stands
        # on a line of its own, which the service drops (a copy that went out whole, by its
        # number).
        line = b"\n" + _ENCODER.encode(message).encode() + b"\n"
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
            # What an exchange cut short left behind: its message goes out whole again first,
            # the answers that have come for it are dropped, and a refusal that has come
            # raises before anything more is sent.
            self._send_unsent()
            self._read(None)
            self._raise_refused()
            self._unsent = line
            self._send_unsent()
        except OSError as exc:
            return self._service_failed(exc, line)
        return _SENT

    def _send_unsent(self):
        """Sends the message under way whole, and only then lets it go: a send cut short (after
        any of the calls it takes, where what a call sent may not have been recorded) leaves it
        to the next exchange to send whole again. What went out before stands on a line of its
        own, which the service drops, and a copy that went out whole is dropped by its
        number."""
        message = memoryview(self._unsent)
        sent = 0
        while sent < len(message):
            sent += self._sock.send(message[sent:])
        self._unsent = b""

    def _read(self, number):
        """Takes in the server's answers up to the one to message ``number``, and gives that
        one; with ``number`` None, takes in those that have come, without waiting, and gives
        None. Answers to other messages (owed to exchanges cut short) and lines that do not
        parse (the remains of answers whose reading was cut short) are dropped; refusals of
        posted messages are kept for _raise_refused."""
        while True:
            end = self._inbox.find(b"\n")
            if end < 0:
                if self._take_in(block=number is not None):
                    continue
                return None
            # Noted before it is taken off: read again after an interruption, it is noted once.
            answer = _parsed(self._inbox[:end])
            if answer.get("posted"):
                self._refusals[answer.get("n")] = answer
            self._inbox = self._inbox[end + 1 :]
            if number is not None and answer.get("n") == number:
                return answer

    def _take_in(self, block):
        """Receives from the server until a line is whole in the inbox; False when nothing
        more has come and ``block`` is false."""
        while True:
            if self._pieces:
                last = self._pieces[-1]
                if not last:
                    raise ConnectionError("the report server closed the connection")
                if b"\n" in last:
                    # A whole tree can be megabytes: its pieces are joined once.
                    self._inbox, self._pieces = b"".join([self._inbox, *self._pieces]), []
                    return True
            if not block and not _readable(self._sock):
                return False
            # Kept on the client in the statement that receives it: a read cut short loses
            # nothing that has come.
            self._pieces.append(self._sock.recv(1 << 20))

    def _raise_refused(self):
        """Raises the first refusal of a posted message that has come and is not raised yet."""
        if self._refusals:
            number = next(iter(self._refusals))
            try:
                raise _refusal(self._refusals[number])
            finally:
                # Let go of only as it is raised: an interruption before keeps it for the next
                # call.
                self._refusals.pop(number, None)

    def _exchange(self, op, fields, post=False, own=False):
        """Sends a message and, unless it is posted, takes its answer, whole under this
        process's lock; the answer (a mapping, or the in-process service's line), or None for a
        posted message. The one method that takes the lock: a frame of it on a thread's stack
        is that thread inside an exchange."""
        lock = self._lock()
        caller = sys._getframe(1)
        # Asked of the lock itself, which no interruption can leave wrong.
        if lock._is_owned():
            if self._in_exchange(caller):
                # A signal handler that runs inside this thread's exchange: what it sent would
                # come between a message and its answer.
                raise ReportClientBusy(
                    "the report client is in the middle of an exchange in this thread already"
                )
            # Left by a stop that cut an earlier exchange of this thread short twice over.
            self._give_back(lock)
        try:
            with lock:
                number = next(self._numbers)
                sent = self._send(op, fields, number, post=post, own=own)
                if sent is not _SENT:
                    return sent  # the in-process service's answer
                if post:
                    return None
                try:
                    answer = self._read(number)
                except OSError as exc:
                    return self._service_failed(exc, None, op, fields)
                # Refused messages sent before this one come first, as they would have had
                # they been waited for.
                self._raise_refused()
                return answer
        except BaseException:
            # A stop that landed as the `with` statement left is on its way out here: the lock
            # goes back now, for the other threads.
            if lock._is_owned() and not self._in_exchange(caller):
                self._give_back(lock)
            raise

    def _request(self, op, fields, own=False):
        answer = self._exchange(op, fields, own=own)
        if not isinstance(answer, dict):
            return self._answer(answer)
        if not answer["ok"]:
            raise ReportError(answer["error"])
        return answer["value"]

    def _post(self, op, fields):
        if self._owner == os.getpid():
            # The job process waits for every answer: should the service fail, it goes on
            # from the service's journal, which holds exactly the messages that were answered.
            self._request(op, fields)
            return
        answer = self._exchange(op, fields, post=True)
        if answer is not None:
            self._answer(answer)  # refused in-process

    def flush(self):
        """Waits until the server has handled every message this client sent."""
        self._request("flush", {})

    def _turned_away(self):
        """Why the service closed this connection unserved, where it sent that before it closed
        it; else None."""
        try:
            if self._sock is not None:
                self._read(None)
        except _TurnedAway as reason:
            return reason
        except OSError:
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


_EXCHANGE_CODE = ReportClient._exchange.__code__


def _readable(sock):
    """Whether the socket has an answer (or its end) to take in now."""
    poller = select.poll()
    poller.register(sock, select.POLLIN)
    return bool(poller.poll(0))
