"""The report server: the process that keeps a run's result tree and answers its reporters.

``ReportServer(runtimedir=path).start_server()`` forks a process that listens on
the Unix socket ``report.sock`` in the run directory (``_socketpath``) and
returns once it does; a missing run directory, or a socket file already there
(possibly another run's live server, never taken over), is refused, and a server
that cannot start raises ``RuntimeError`` with the reason. The socket is created
under the umask 0o177 and then set to 0o600, so at no moment can another user
connect. ``stop_server()`` ends the process and removes the socket. The server
ignores Ctrl+C and SIGTERM, also when they reach the whole process group: the
job process handles them and still reports afterwards, and the server ends with
the job process if that is killed outright. Messages are the JSON lines of
:mod:`tessel.reporter.client`; nothing is ever unpickled.

Inside, one thread per connection reads its lines and hands each to the run's
:class:`~tessel.reporter.tree.ResultTree`, which applies it (writing it to the
journal of :mod:`.journal` first) and gives the answer to send back. The
threads serve the connections of the job process, its plugins and every task
child at once, and ``_Peers`` is what keeps their order: a message marked
``"post": true`` gets an answer only when it is refused (the answer then names
it under ``"posted"``), and an answer repeats the number that its message
carries (``"n"``), by which a client tells its own answers from those owed to
its exchanges cut short; a message that waits for its answer is handled only
once every message that reached the server before it, over any connection, has
been handled, so a job process that has seen a task child end reads everything
that child sent, even when it was killed (``flush`` is such a message that does
nothing else). A message marked ``"own": true`` waits for its answer but only
for what its own connection sent before it: a task child's last message, by
which it learns that the service has what it sent.

A connection that the server cannot serve, at a limit of the machine (no thread can be started
for it, no descriptor is left to accept it with), is closed at once, after one line that says
why (``{"ok": false, "turned_away": TEXT}``), instead of being left to wait for an answer.

The kernel takes a socket path of at most ``MAX_SOCKET_PATH`` bytes; a run
directory deep enough to make the path longer is reached through an open
descriptor of it (``/proc/self/fd/N/report.sock``), for the server's bind as for
a client's connect: :func:`socket_address` makes that address for both.
"""

import contextlib
import functools
import json
import multiprocessing
import os
import select
import socket
import socketserver
import struct
import sys
import threading
import time

from tessel.utils import sig_handlers
from tessel.utils.accepting import AcceptErrors, limit_met, turned_away

from .journal import Journal
from .tree import ResultTree

__all__ = ["ReportServer", "socket_address", "SOCKET_NAME", "MAX_SOCKET_PATH"]

SOCKET_NAME = "report.sock"
MAX_SOCKET_PATH = 107

_START_TIMEOUT = 10
# Seconds a thread of the service runs before another that waits gets its turn.
_SWITCH_INTERVAL = 0.0001


@contextlib.contextmanager
def socket_address(path):
    """An address that reaches the socket file ``path`` for ``bind`` or ``connect``."""
    if len(os.fsencode(path)) <= MAX_SOCKET_PATH:
        yield path
        return
    directory = os.open(os.path.dirname(path) or ".", os.O_RDONLY | os.O_DIRECTORY)
    try:
        yield "/proc/self/fd/%d/%s" % (directory, os.path.basename(path))
    finally:
        os.close(directory)


def _peer_pid(sock):
    try:
        credentials = sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
    except (AttributeError, OSError):
        return None
    return struct.unpack("3i", credentials)[0]


class _Peer:
    """One connection, as the others see it while they wait for it to settle."""

    def __init__(self, sock):
        self.sock = sock
        self.busy = False  # has taken in messages that it has not handled yet
        self.rounds = 0  # batches of messages taken in and handled
        self.settling = False  # is waiting for the others itself


class _Peers:
    """The open connections; lets a message that waits be handled after all sent before it."""

    # A connection that takes longer than this to handle what it holds is not waited for.
    SETTLE_TIMEOUT = 5.0

    def __init__(self):
        self.changed = threading.Condition()
        self.open = {}  # socket: peer
        # The listening socket, where a connection waits until it is accepted.
        self.listener = None

    def add(self, sock):
        peer = _Peer(sock)
        with self.changed:
            self.open[sock] = peer
            self.changed.notify_all()
        return peer

    def get(self, sock):
        with self.changed:
            return self.open[sock]

    def remove(self, peer):
        with self.changed:
            self.open.pop(peer.sock, None)
            self.changed.notify_all()

    def taking_in(self, peer):
        with self.changed:
            peer.busy = True

    def handled(self, peer):
        with self.changed:
            peer.busy = False
            peer.rounds += 1
            self.changed.notify_all()

    @staticmethod
    def _pending(peer):
        # Sent but not taken in yet: the socket holds data (or the end of a dead sender).
        return peer.busy or _readable(peer.sock, 0)

    def settle(self, me):
        """Returns once every other connection has handled what had reached it by now."""
        deadline = time.monotonic() + self.SETTLE_TIMEOUT
        with self.changed:
            me.settling = True
            try:
                # A task child that connected, sent and ended may not have been accepted yet:
                # its connection still waits at the listener with what it sent.
                while self.listener is not None and _readable(self.listener, 0):
                    remaining = deadline - time.monotonic()
                    if remaining <= 0:
                        return
                    self.changed.wait(min(remaining, 0.01))
                # Two rounds take in whatever a connection held or was handling just now.
                due = {
                    peer: peer.rounds + 2
                    for peer in self.open.values()
                    if peer is not me and not peer.settling and self._pending(peer)
                }
                while True:
                    due = {
                        peer: rounds
                        for peer, rounds in due.items()
                        if self.open.get(peer.sock) is peer
                        and peer.rounds < rounds
                        and self._pending(peer)
                    }
                    remaining = deadline - time.monotonic()
                    if not due or remaining <= 0:
                        return
                    self.changed.wait(min(remaining, 0.05))
            finally:
                me.settling = False


def _readable(sock, timeout):
    """Whether the socket has data or its end to take in, waiting up to ``timeout`` seconds
    (None: until it has)."""
    poller = select.poll()  # unlike select(), any descriptor number
    poller.register(sock, select.POLLIN)
    return bool(poller.poll(None if timeout is None else timeout * 1000))


class _Handler(socketserver.BaseRequestHandler):
    def handle(self):
        service, peers = self.server.service, self.server.peers
        sock = self.request
        stack = service.new_stack(_peer_pid(sock))
        peer = peers.get(sock)
        settle = functools.partial(peers.settle, peer)
        inbox = b""
        try:
            while True:
                _readable(sock, None)
                peers.taking_in(peer)
                chunk = sock.recv(1 << 20)
                if not chunk:
                    break
                *lines, inbox = (inbox + chunk).split(b"\n")
                for line in lines:
                    answer = service.handle_line(stack, line, settle)
                    if answer is not None:
                        sock.sendall(answer)
                        service.prepare_if_due()
                peers.handled(peer)
        except ConnectionError:
            pass  # a task child killed mid-message; its contexts stay open for stop_open_contexts
        finally:
            peers.remove(peer)


class _UnixServer(socketserver.ThreadingUnixStreamServer):
    daemon_threads = True
    # Task children started together connect at the same moment.
    request_queue_size = socket.SOMAXCONN

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        try:
            self.accept_errors = AcceptErrors()
        except OSError:
            self.server_close()
            raise

    def get_request(self):
        try:
            # Accepted and made known under the peers' lock: a message that waits for those
            # sent before it finds each connection either still at the listener or among the
            # peers.
            with self.peers.changed:
                try:
                    request, client_address = super().get_request()
                except OSError as error:
                    # Left at the listener, the connection would be found there again at once,
                    # and again, while its client waits.
                    refuse = functools.partial(self._turn_away, error=error)
                    self.accept_errors.turn_away(error, lambda: self.socket.accept()[0], refuse)
                    raise
                self.peers.add(request)
        except OSError:
            # Where none was turned away, the next try waits a moment: outside the lock, which
            # the connections' threads need meanwhile.
            self.accept_errors.wait()
            raise
        self.accept_errors.accepted()
        return request, client_address

    def process_request(self, request, client_address):
        try:
            super().process_request(request, client_address)
        except RuntimeError as error:
            # No thread for it: nothing would ever read what it sends.
            self.peers.remove(self.peers.get(request))
            self._turn_away(request, error)

    def _turn_away(self, request, error):
        line = json.dumps({"ok": False, "turned_away": turned_away(error)}).encode() + b"\n"
        # Nothing has been read from it: its buffer has room for the line, and a send that
        # would wait is not made.
        with contextlib.suppress(OSError):
            request.send(line, socket.MSG_DONTWAIT)
        request.close()


def _serve(socketpath, runtimedir, ready):
    sig_handlers.shield_from_stop_signals()
    # A thread preparing a report must not keep a connection's thread waiting for its turn
    # (5 ms by default) at every message.
    sys.setswitchinterval(_SWITCH_INTERVAL)
    try:
        old_umask = os.umask(0o177)
        try:
            with socket_address(socketpath) as address:
                server = _UnixServer(address, _Handler)
        finally:
            os.umask(old_umask)
        os.chmod(socketpath, 0o600)
        service = ResultTree(runtimedir, journal=Journal(runtimedir))
    except OSError as exc:
        ready.send("cannot listen on %s: %s" % (socketpath, limit_met(exc)))
        return
    server.service = service
    server.peers = _Peers()
    server.peers.listener = server.socket
    ready.send(None)
    ready.close()
    server.serve_forever()


class ReportServer:
    """The report service of the run in ``runtimedir``, in a process of its own."""

    def __init__(self, runtimedir):
        self.runtimedir = os.fspath(runtimedir)
        self._socketpath = os.path.join(self.runtimedir, SOCKET_NAME)
        self._process = None

    def start_server(self):
        if self._process is not None:
            raise RuntimeError("the report server is already running")
        if not os.path.isdir(self.runtimedir):
            raise FileNotFoundError("run directory does not exist: %s" % self.runtimedir)
        if os.path.lexists(self._socketpath):
            # Possibly another run's live server: refuse rather than take it over.
            raise FileExistsError("report socket already exists: %s" % self._socketpath)
        ctx = multiprocessing.get_context("fork")
        try:
            receiver, sender = ctx.Pipe(duplex=False)
        except OSError as exc:
            raise RuntimeError(limit_met(exc)) from None
        process = ctx.Process(
            target=_serve,
            args=(self._socketpath, self.runtimedir, sender),
            name="tessel-report-server",
            daemon=True,
        )
        try:
            process.start()
        except OSError as exc:
            receiver.close()
            raise RuntimeError(limit_met(exc)) from None
        finally:
            sender.close()
        try:
            if not receiver.poll(_START_TIMEOUT):
                raise RuntimeError(
                    "the report server did not start within %s seconds" % _START_TIMEOUT
                )
            problem = receiver.recv()
        except EOFError:
            problem = "the report server process ended while starting"
        except BaseException:
            self._end_start(process)
            raise
        finally:
            receiver.close()
        if problem is not None:
            self._end_start(process)
            raise RuntimeError(problem)
        self._process = process

    def _end_start(self, process):
        # A server that gave up after its bind (no descriptor left for what it opens next)
        # leaves its socket file: the path was free before the start, so it is its own.
        _end(process)
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self._socketpath)

    def stop_server(self):
        if self._process is None:
            return
        _end(self._process)
        self._process = None
        try:
            os.unlink(self._socketpath)
        except FileNotFoundError:
            pass


def _end(process):
    # The server ignores SIGTERM (see _serve), and has nothing left to do once the reports
    # are written: every message is answered, or journaled, before the next is read.
    process.kill()
    process.join()
    process.close()
