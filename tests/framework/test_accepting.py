"""The accepters of the run's servers (its manager, its report service) at an error of accept
that lasts: they wait between tries, and serve again once it is over."""

import errno
import os
import socket
import threading
import time

import pytest

from helpers import all_asleep
from tessel.brisko.synchro import RunManager
from tessel.reporter import ReportClient, ReportServer

pytestmark = pytest.mark.usefixtures("no_leftover_processes")


# Each server's start: (its process id, a request to it, its stop, and whether its accepter waits
# inside an accept, which began before the error and so takes the first connection after it).


def _manager(tmp_path):
    manager = RunManager()
    manager.start()
    return manager._process.pid, lambda: manager._dispatch("dummy", ()), manager.shutdown, True


def _report_service(tmp_path):
    server = ReportServer(runtimedir=tmp_path)
    server.start_server()

    def request():
        client = ReportClient(socketpath=server._socketpath, timeout=30)
        client.connect()
        try:
            client.flush()
        finally:
            client.close()

    return server._process.pid, request, server.stop_server, False


@pytest.fixture
def accepts_failing(tmp_path, monkeypatch):
    """`start(error)`: every accept of a process forked from this one from then on raises
    OSError `error` while the file `failing` exists, and adds a line to the file `tries`; gives
    (failing, tries)."""
    failing, tries = tmp_path / "failing", tmp_path / "tries"
    accept = socket.socket.accept

    def failing_accept(sock, error):
        if failing.exists():
            with open(tries, "a") as out:
                out.write("tried\n")
            raise OSError(error, os.strerror(error))
        return accept(sock)

    def start(error):
        monkeypatch.setattr(socket.socket, "accept", lambda sock: failing_accept(sock, error))
        return failing, tries

    return start


def _count(tries):
    return len(tries.read_text().splitlines()) if tries.exists() else 0


@pytest.mark.parametrize("error", [errno.ENOBUFS, errno.ENOMEM], ids=["ENOBUFS", "ENOMEM"])
@pytest.mark.parametrize("start", [_manager, _report_service], ids=["manager", "report service"])
def test_an_accept_error_that_lasts_is_waited_out_and_the_connection_then_served(
    tmp_path, accepts_failing, start, error
):
    failing, tries = accepts_failing(error)
    pid, request, stop, waits_in_accept = start(tmp_path)
    try:
        failing.touch()
        if waits_in_accept:
            request()
        done = []
        requester = threading.Thread(target=lambda: done.append(request()), daemon=True)
        requester.start()
        # The connection waits at the listener while every accept fails: the accepter tries
        # again after a pause, longer each time up to a bound (a few tries a second), never in
        # a loop that takes all of a processor (thousands).
        assert all_asleep(pid)
        before = _count(tries)
        time.sleep(1)
        assert 0 < _count(tries) - before < 50
        assert requester.is_alive()
        failing.unlink()
        requester.join(30)
        assert done and not requester.is_alive()
    finally:
        # Its stop is a request too.
        if failing.exists():
            failing.unlink()
        stop()
