"""The report service: server and socket, client messages, explorer, report files, git info."""

import contextlib
import datetime
import errno
import hashlib
import json
import os
import resource
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import threading
import time
import types
import xml.etree.ElementTree as ET

import psutil
import pytest

from runtime_fakes import FORK
from helpers import all_asleep, at_open_files_limit, run_children, service_turned_away, settled
from tessel.brisko.reporter import quin
from tessel.reporter import Explorer, ReportClient, ReportError, ReportServer
from tessel.reporter import client as client_module
from tessel.reporter.client import ReportClientBusy
from tessel.reporter import server as server_module
from tessel.reporter import utils as reporter_utils
from tessel.reporter.tree import ResultTree, count_results
from tessel.reporter.utils import get_git_info, source_hash
from tessel.results import Blocked, Errored, Failed, Passed, Passx, Skipped
from tessel.results import context


pytestmark = pytest.mark.usefixtures("no_leftover_processes")


@pytest.fixture
def server(tmp_path):
    server = ReportServer(runtimedir=tmp_path)
    server.start_server()
    yield server
    server.stop_server()


@pytest.fixture
def client(server):
    client = ReportClient(socketpath=server._socketpath)
    client.connect()
    client.enable_forked()
    yield client
    client.close()


@pytest.fixture
def suite(client):
    client.start_testsuite(name="demo", id="job-1")
    return client


# -- server process and socket ----------------------------------------------


def test_socket_is_owner_only_in_the_run_directory(server, tmp_path):
    mode = os.stat(server._socketpath).st_mode
    assert os.path.dirname(server._socketpath) == str(tmp_path)
    assert stat.S_ISSOCK(mode)
    assert stat.S_IMODE(mode) == 0o600


def test_stop_server_ends_the_process_and_removes_the_socket(tmp_path):
    server = ReportServer(runtimedir=tmp_path)
    server.start_server()
    client = ReportClient(socketpath=server._socketpath)
    client.connect()
    server.stop_server()
    assert not os.path.lexists(server._socketpath)
    # The connecting process goes on from the service's journal, and knows it lost the service.
    assert client.get_tree()["tasks"] == []
    assert "report.sock failed" in client.service_lost
    client.close()
    server.stop_server()  # a second stop has nothing left to do


def test_start_refuses_an_existing_socket_path_and_keeps_it(tmp_path):
    server = ReportServer(runtimedir=tmp_path)
    with open(server._socketpath, "w") as stream:
        stream.write("someone else's")
    with pytest.raises(FileExistsError):
        server.start_server()
    with open(server._socketpath) as stream:
        assert stream.read() == "someone else's"


@pytest.mark.parametrize("after", ["its bind", "its start"])
def test_a_server_that_cannot_start_leaves_no_socket_file(tmp_path, monkeypatch, after):
    # At the limit on open files: its bind took the last descriptor but one, or it started but
    # its client could not connect. Either way nothing serves that socket.
    def no_descriptor(*args):
        raise OSError(errno.EMFILE, os.strerror(errno.EMFILE))

    if after == "its bind":
        # Inherited by the server's process, forked from this one.
        monkeypatch.setattr(server_module, "AcceptErrors", no_descriptor)
        with pytest.raises(RuntimeError, match="a limit on open files was met"):
            ReportServer(runtimedir=tmp_path).start_server()
    else:
        runtime = types.SimpleNamespace(directory=str(tmp_path))
        reporter = types.SimpleNamespace(runtime=runtime)
        monkeypatch.setattr(ReportClient, "connect", no_descriptor)
        with pytest.raises(OSError, match="Too many open files"):
            quin.QuinReporter.start(reporter)
        # And no process of it is left running: the exit of this one would wait for it.
        assert reporter.server._process is None
    assert not (tmp_path / "report.sock").exists()


def test_start_refuses_a_missing_run_directory(tmp_path):
    with pytest.raises(FileNotFoundError):
        ReportServer(runtimedir=tmp_path / "missing").start_server()


def _report_a_task(client):
    client.start_task(id="Task-1")
    client.stop_task()


def test_a_run_directory_too_deep_for_a_socket_path_still_serves(tmp_path):
    deep = tmp_path / ("d" * 60) / ("e" * 60)
    deep.mkdir(parents=True)
    server = ReportServer(runtimedir=deep)
    assert len(server._socketpath) > 107
    server.start_server()
    try:
        assert stat.S_IMODE(os.stat(server._socketpath).st_mode) == 0o600
        client = ReportClient(socketpath=server._socketpath)
        client.connect()
        client.enable_forked()
        client.start_testsuite(name="deep")
        assert run_children(_report_a_task, (client,)) == [0]
        assert [task.id for task in Explorer(client).tasks] == ["Task-1"]
        client.close()
    finally:
        server.stop_server()
    assert not os.path.lexists(server._socketpath)


# -- the wire ------------------------------------------------------------------


def test_client_sends_json_lines_with_results_and_ids_as_text(tmp_path, unix_listener):
    path = str(tmp_path / "fake.sock")
    listener = unix_listener(path)
    lines = []

    def fake_server():
        connection, _ = listener.accept()
        with connection, connection.makefile("rwb") as stream:
            for line in stream:
                if not line.strip():
                    continue  # what leads each message
                lines.append(json.loads(line))
                answer = {"n": lines[-1]["n"], "ok": True, "value": None}
                stream.write(json.dumps(answer).encode() + b"\n")
                stream.flush()

    thread = threading.Thread(target=fake_server)
    thread.start()
    client = ReportClient(socketpath=path)
    client.connect()
    try:
        uid = context.TestableId("tc", parent=context.TestableId("Task-1"))
        client.stop_section(id=uid, result=Failed.clone("why"), logfile=tmp_path / "log")
        with pytest.raises(TypeError):
            client.add_extra(blob=object())
        client.add_detail(detail="after a refused field")
    finally:
        client.close()
        thread.join(10)
    # Each message carries a number of its own, which its answer repeats.
    numbers = [line.pop("n") for line in lines]
    assert all(type(number) is int for number in numbers)
    assert numbers == sorted(set(numbers))
    assert lines == [
        {
            "op": "stop_section",
            "fields": {
                "id": "Task-1.tc",
                "result": "failed",
                "logfile": str(tmp_path / "log"),
                "result_reason": "why",
            },
        },
        {"op": "add_detail", "fields": {"detail": "after a refused field"}},
    ]


def test_server_answers_bad_lines_with_errors_and_keeps_serving(server):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as raw:
        raw.connect(server._socketpath)
        stream = raw.makefile("rwb")
        replies = []
        for line in (
            b"not json",
            b"[1, 2]",
            b'{"op": "explode"}',
            b'{"op": "get_tree", "fields": 3}',
            b'{"op": "get_tree"}',
        ):
            stream.write(line + b"\n")
            stream.flush()
            replies.append(json.loads(stream.readline()))
        stream.close()
    assert [reply["ok"] for reply in replies] == [False, False, False, False, True]
    assert "unknown message 'explode'" in replies[2]["error"]
    assert replies[4]["value"]["tasks"] == []


def test_a_message_sent_again_after_a_cut_send_is_handled_once(server):
    # A sender whose send was cut short cannot tell how much went out, and sends the whole
    # message again: after a copy that went out whole, or after a piece of one.
    def message(number, op, **fields):
        return b"\n" + json.dumps({"n": number, "op": op, "fields": fields}).encode() + b"\n"

    suite = message(1, "start_testsuite", name="demo", id="job-1")
    extra = message(2, "add_testsuite_extra", lab="a")
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as raw:
        raw.connect(server._socketpath)
        stream = raw.makefile("rwb")
        stream.write(suite + suite + extra[:20] + extra + message(3, "get_tree"))
        stream.flush()
        replies = [json.loads(stream.readline()) for _ in range(4)]
        stream.close()
    assert [(reply.get("n"), reply["ok"]) for reply in replies] == [
        (1, True),
        (None, False),  # the piece, on a line of its own
        (2, True),
        (3, True),
    ]
    tree = replies[3]["value"]
    assert (tree["name"], tree["extra"]) == ("demo", {"lab": "a"})


@pytest.mark.parametrize(
    "message, number, posted",
    [
        ({"n": 7, "op": "get_tree"}, 7, None),  # sent as encoded pieces
        ({"n": 8, "op": "read_outcomes"}, 8, None),
        ({"n": 9, "op": "explode"}, 9, None),
        ({"n": 10, "op": "get_tree", "fields": 3}, 10, None),
        (
            {"n": 11, "op": "stop_section", "post": True, "fields": {"id": "nope"}},
            11,
            "stop_section",
        ),
        ({"op": "get_tree"}, None, None),  # a sender that numbers nothing, a journal replayed
        ({"n": "7", "op": "get_tree"}, None, None),
        ({"n": True, "op": "get_tree"}, None, None),
    ],
)
def test_an_answer_leads_with_the_number_of_the_message_it_answers(
    tmp_path, message, number, posted
):
    service = ResultTree(str(tmp_path))
    line = service.handle_line(service.new_stack(1), json.dumps(message).encode())
    answer = json.loads(line)
    if number is None:
        assert "n" not in answer
    else:
        # First, so that what is left of an answer cut short still tells whose it was.
        assert line.startswith(b'{"n": %d, ' % number)
        assert answer["n"] == number
    assert answer.get("posted") == posted


def test_a_reader_takes_its_own_answer_past_others_and_remains_of_others(tmp_path, unix_listener):
    # As a client finds them after exchanges cut short: an answer cut short (its rest lost with
    # a receive cut short), the answer owed to an older message, a line that is no answer.
    path = str(tmp_path / "fake.sock")
    listener = unix_listener(path)

    def fake_server():
        connection, _ = listener.accept()
        # A client that fails closes the connection under the writes.
        with connection, connection.makefile("rwb") as stream, contextlib.suppress(OSError):
            for line in stream:
                if not line.strip():
                    continue
                number = json.loads(line)["n"]
                stream.write(b'{"n": %d, "ok": true, "va\n' % (number - 1))
                stream.write(b'{"n": %d, "ok": true, "value": "old"}\n' % (number - 1))
                stream.write(b"[1, 2]\n")
                stream.write(b'{"n": %d, "ok": true, "value": "mine"}\n' % number)
                stream.flush()

    thread = threading.Thread(target=fake_server)
    thread.start()
    client = ReportClient(socketpath=path, timeout=5)
    client.connect()
    try:
        assert [client.read_outcomes() for _ in range(3)] == ["mine"] * 3
        assert client.service_lost is None
    finally:
        client.close()
        thread.join(10)


# -- forked processes ------------------------------------------------------


def _report_one_task(client, number, barrier):
    task = "Task-%d" % number
    # Task-1 sends its start before Task-2 does; the sections then overlap.
    if number == 2:
        barrier.wait(30)
    client.start_task(id=task, name=task, testscript="/scripts/t%d.py" % number)
    if number == 1:
        barrier.wait(30)
    barrier.wait(30)
    client.start_section(id="common_setup", type="CommonSetup")
    barrier.wait(30)
    client.start_section(
        id="step", type="TestStep", logs={"file": "TaskLog." + task, "begin": 0, "size": number}
    )
    barrier.wait(30)
    client.stop_section(result=Passed if number == 1 else Failed)
    barrier.wait(30)
    section = client.get_section()
    assert (section["id"], section["result"]) == ("common_setup", Passed if number == 1 else Failed)
    client.stop_section()
    client.stop_task(id=task)


def test_forked_children_report_nested_sections_at_once_each_under_its_task(suite):
    suite.start_plugin(id="PreJobPlugin-1", name="watch", type="PreJobPlugin")
    suite.start_section(id="parent_section", type="PluginSection")
    barrier = FORK.Barrier(2)
    assert run_children(_report_one_task, (suite, 1, barrier), (suite, 2, barrier)) == [0, 0]

    assert suite.get_section()["id"] == "parent_section"
    suite.stop_section()
    suite.stop_plugin()
    explorer = Explorer(suite)
    # Each connection has a thread of its own in the server, and a child's start is posted: the
    # tree holds the tasks in the order the server handled their starts, which need not be the
    # order the children sent them in.
    tasks = sorted(explorer.tasks, key=lambda task: task.id)
    assert [(task.id, task.testscript, task.result) for task in tasks] == [
        ("Task-1", "/scripts/t1.py", Passed),
        ("Task-2", "/scripts/t2.py", Failed),
    ]
    for number, task in enumerate(tasks, 1):
        [setup] = task.sections
        [step] = setup.sections
        assert (setup.type, step.type) == ("CommonSetup", "TestStep")
        assert step.fullid == "%s.common_setup.step" % task.id
        assert step.logs["size"] == number
    [plugin] = explorer.plugins
    assert [section.id for section in plugin.sections] == ["parent_section"]
    assert plugin.stoptime is not None


def test_a_client_waits_its_turn_while_the_server_s_queue_is_full(tmp_path, unix_listener):
    path = str(tmp_path / "busy.sock")
    listener = unix_listener(path)
    waiting = []
    try:
        while True:  # fill the queue of connections not yet accepted
            other = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            other.setblocking(False)
            waiting.append(other)
            other.connect(path)
    except BlockingIOError:
        pass
    client = ReportClient(socketpath=path, timeout=30)
    failed = []

    def connect():
        try:
            client.connect()
        except OSError as error:
            failed.append(error)

    connecting = threading.Thread(target=connect)
    connecting.start()
    accepted = []
    while connecting.is_alive():
        if select.select([listener], [], [], 0.01)[0]:
            accepted.append(listener.accept()[0])
        connecting.join(0.01)
    assert not failed and client._sock is not None
    for sock in waiting + accepted:
        sock.close()
    client.close()


def test_a_waiting_message_sees_what_a_connection_not_yet_accepted_sent(server, suite):
    # A task child can connect, post and end before the server has accepted its connection.
    for number in range(300):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as raw:
            raw.connect(server._socketpath)
            fields = {"id": "Task-%d" % number}
            raw.sendall(json.dumps({"op": "start_task", "post": True, "fields": fields}).encode())
            raw.sendall(b"\n")
        assert len(suite.get_tree()["tasks"]) == number + 1


def _use_client(client):
    try:
        client.get_tree()
    except RuntimeError as exc:
        assert "enable_forked" in str(exc)
        os._exit(3)


def test_forked_use_without_enable_forked_is_refused(client):
    client.disable_forked()
    assert run_children(_use_client, (client,)) == [3]
    assert client.get_tree()["tasks"] == []  # the parent's connection is untouched


def _threads_share_the_client(client):
    # Posts, requests and flushes from four threads of one forked process, on its one connection.
    wrong = []

    def use(kind):
        try:
            for number in range(300):
                if kind == "post":
                    client.add_detail(detail="d%d" % number)
                elif kind == "request":
                    if client.unended_tasks() != []:
                        wrong.append("an answer that was not its own")
                else:
                    client.flush()
        except Exception as error:
            wrong.append(repr(error))

    threads = [threading.Thread(target=use, args=(kind,)) for kind in ("post", "request", "flush")]
    threads.append(threading.Thread(target=use, args=("request",)))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    os._exit(1 if wrong else 0)


def test_the_threads_of_a_process_take_turns_on_its_connection(suite):
    assert run_children(_threads_share_the_client, (suite,), timeout=60) == [0]
    assert len(suite.get_tree()["details"]) == 300


class _CutSocket:
    """A client's socket whose next message goes out half, the rest cut short by Ctrl+C (as a
    signal handler raises in a send that waits for room)."""

    def __init__(self, sock):
        self.sock = sock
        self.sends = 0

    def send(self, data):
        self.sends += 1
        if self.sends == 1:
            return self.sock.send(data[: len(data) // 2])
        if self.sends == 2:
            raise KeyboardInterrupt
        return self.sock.send(data)

    def __getattr__(self, name):
        return getattr(self.sock, name)


@pytest.mark.parametrize("where", ["in its send", "before its answer"])
def test_an_exchange_cut_short_leaves_the_connection_in_order(suite, monkeypatch, where):
    suite.start_task(id="t", testscript="/s/t.py")
    if where == "in its send":
        monkeypatch.setattr(suite, "_sock", _CutSocket(suite._sock))
    else:
        read = suite._read

        def cut_once(number):
            if number is None:
                return read(number)
            monkeypatch.setattr(suite, "_read", read)
            raise KeyboardInterrupt

        monkeypatch.setattr(suite, "_read", cut_once)
    with pytest.raises(KeyboardInterrupt):
        suite.add_detail(detail="cut short")
    # The next exchanges get their own answers: the cut one went out whole and its answer was
    # dropped.
    assert suite.unended_tasks() == [["t", "/s/t.py", os.getpid()]]
    assert suite.get_tree()["tasks"][0]["details"] == ["cut short"]


class _NarrowSocket:
    """A client's socket that takes a few bytes per send (a full buffer), whose `cut`-th send is
    followed by Ctrl+C: its bytes went out, what it gave back was lost."""

    def __init__(self, sock, cut):
        self.sock = sock
        self.cut = cut
        self.sends = 0

    def send(self, data):
        self.sends += 1
        sent = self.sock.send(data[:100])
        if self.sends == self.cut:
            raise KeyboardInterrupt
        return sent

    def __getattr__(self, name):
        return getattr(self.sock, name)


@pytest.mark.parametrize("cut", [1, 2, 3])
def test_a_message_cut_after_any_of_its_sends_is_stored_as_sent(suite, monkeypatch, cut):
    # Every piece tells where it stands: a piece sent twice or lost changes the text.
    detail = "".join("%04d," % number for number in range(240))
    monkeypatch.setattr(suite, "_sock", _NarrowSocket(suite._sock, cut))
    with pytest.raises(KeyboardInterrupt):
        suite.add_detail(detail=detail)
    assert suite._sock.sends == cut
    assert suite.get_tree()["details"] == [detail]
    suite.add_detail(detail="next")
    assert suite.get_tree()["details"] == [detail, "next"]


def test_a_signal_handler_inside_an_exchange_is_refused_and_the_exchange_completes(
    suite, monkeypatch
):
    read = suite._read
    refused = []

    def handler_inside(number):
        try:
            suite.flush()
        except ReportClientBusy as error:
            refused.append(str(error))
        return read(number)

    monkeypatch.setattr(suite, "_read", handler_inside)
    assert suite.unended_tasks() == []
    monkeypatch.setattr(suite, "_read", read)
    assert refused and "in the middle of an exchange" in refused[0]
    suite.flush()


class _Cut:
    """A trace function (sys.settrace) that counts the events of one kind, 'line' or 'opcode', of
    the report client's own frames, in the thread that sets it; with `at`, raises
    KeyboardInterrupt at the `at`-th of them, as a signal handler would there (tracing then
    ends). The eval loop runs signal handlers between bytecodes: 'opcode' is every place a stop
    can land, the returns of `with` blocks and the calls that give a lock back among them."""

    def __init__(self, event, at=None):
        self.event = event
        self.at = at
        self.count = 0

    def __call__(self, frame, event, arg):
        if frame.f_code.co_filename != client_module.__file__:
            return None
        frame.f_trace_opcodes = self.event == "opcode"
        return self._in_client

    def _in_client(self, frame, event, arg):
        if event == self.event:
            self.count += 1
            if self.count == self.at:
                raise KeyboardInterrupt
        return self._in_client

    def run(self, exchange):
        """Makes the exchange under this trace; whether it was cut short."""
        sys.settrace(self)
        try:
            exchange()
        except KeyboardInterrupt:
            return True
        finally:
            sys.settrace(None)
        return False


def _read_after_a_cut(client, cut, expected, problems):
    """Cuts a read_outcomes() of the job process short with `cut`, then uses the client on;
    notes in `problems` what went wrong."""
    cut.run(client.read_outcomes)
    where = "cut at %s %d" % (cut.event, cut.at)
    try:
        # Each gets its own answer, not the one owed to the exchange cut short; none finds the
        # client in the middle of an exchange (ReportClientBusy).
        assert client.unended_tasks() == expected["unended"]
        assert client.read_outcomes() == expected["outcomes"]
        client.add_detail(detail=where)
        assert client.get_tree()["details"].count(where) == 1
        assert client.service_lost is None
    except BaseException as problem:  # the KeyboardInterrupt of a trace left on, too
        problems.append("%s: %r" % (where, problem))


@pytest.mark.parametrize("event", ["line", "opcode"])
def test_a_read_cut_short_anywhere_leaves_the_client_in_order(server, suite, event):
    suite.start_task(id="t", testscript="/s/t.py")
    expected = {"unended": suite.unended_tasks(), "outcomes": suite.read_outcomes()}
    counted = _Cut(event)
    counted.run(suite.read_outcomes)
    assert counted.count > 20
    problems = []
    for at in range(1, counted.count + 1):
        # A client of its own for each place, so that one left blocked does not hide the
        # others; a short reply time, so that one left waiting for an answer shows at once.
        client = ReportClient(socketpath=server._socketpath, timeout=2)
        client.connect()
        cut = threading.Thread(
            target=_read_after_a_cut,
            args=(client, _Cut(event, at), expected, problems),
            daemon=True,
        )
        cut.start()
        cut.join(10)
        if cut.is_alive():
            problems.append("cut at %s %d: the exchanges after it block" % (event, at))
        else:
            client.close()
    assert problems == []


def _post_after_a_cut(client, cut, record):
    """In a task child: cuts a posted add_detail short with `cut` (only counts its events where
    its `at` is None), then reports on; writes what went wrong to `record`."""
    client.start_task(id="Task-%s" % cut.at)  # the child's own connection, and its task
    client.add_detail(detail="before")
    cut.run(lambda: client.add_detail(detail="cut"))
    try:
        client.add_detail(detail="after")
        assert ["Task-%s" % cut.at, None, os.getpid()] in client.unended_tasks()
        client.stop_task(id="Task-%s" % cut.at)
        record.write_text(str(cut.count) if cut.at is None else "")
    except BaseException as problem:
        record.write_text(repr(problem))
    os._exit(0)


@pytest.mark.parametrize("event", ["line", "opcode"])
def test_a_post_cut_short_anywhere_leaves_a_task_child_s_client_in_order(
    server, suite, tmp_path, event
):
    record = tmp_path / "record"

    def in_a_child(at):
        # Connected here, used in the child: a task child's client, whose posts do not wait.
        client = ReportClient(socketpath=server._socketpath, timeout=2)
        client.connect()
        client.enable_forked()
        try:
            status = run_children(_post_after_a_cut, (client, _Cut(event, at), record), timeout=10)
        finally:
            client.close()
        return status, record.read_text() if record.exists() else "no record"

    assert in_a_child(None)[0] == [0]
    count = int(record.read_text())
    assert count > 10
    problems = []
    for at in range(1, count + 1):
        record.unlink(missing_ok=True)
        status, problem = in_a_child(at)
        if status != [0] or problem:
            problems.append("cut at %s %d: exit %s %s" % (event, at, status, problem))
            continue
        [task] = [task for task in suite.get_tree()["tasks"] if task["id"] == "Task-%d" % at]
        # The cut message went out whole or not at all, and once.
        if task["details"] not in (["before", "after"], ["before", "cut", "after"]):
            problems.append("cut at %s %d: details %s" % (event, at, task["details"]))
        assert task["stoptime"] is not None
    assert problems == []


def _post_then_die(client, count, how):
    client.start_task(id="Task-1")
    for number in range(count):
        client.start_section(id="tc%d" % number, type="Testcase")
        client.stop_section(result=Passed)
    if how == "kill":
        os.kill(os.getpid(), signal.SIGKILL)
    os._exit(0)  # no clean-up that could wait for the server


@pytest.mark.parametrize("how", ["kill", "exit"])
def test_posted_messages_of_a_child_that_dies_are_all_handled_in_order(suite, how):
    count = 3000
    assert run_children(_post_then_die, (suite, count, how)) == [
        -signal.SIGKILL if how == "kill" else 0
    ]
    # Asked right after the child's end, the server has handled everything it sent.
    [task] = suite.get_tree()["tasks"]
    assert [section["id"] for section in task["sections"]] == ["tc%d" % n for n in range(count)]
    assert all(section["result"] == Passed for section in task["sections"])


def _refused_later(client, how):
    try:
        if how == "next answer":
            client.start_task(id="Task-1")
            client.stop_section(id="nope")  # posted: nothing to wait for
            client.add_detail(detail="still handled after the refusal")
            try:
                client.get_tree()
            except ReportError as error:
                assert "stop_section refused: no open section with id 'nope'" in str(error)
            else:
                os._exit(2)
            # The stream stays in step: the next calls get their own answers.
            [task] = [t for t in client.get_tree()["tasks"] if t["id"] == "Task-1"]
            assert task["details"] == ["still handled after the refusal"]
            client.flush()
        else:
            # A task's last message is the one a child waits for: its refusal comes at once.
            try:
                client.stop_task(id="nope")
            except ReportError as error:
                assert "no open task with id 'nope'" in str(error)
            else:
                os._exit(5)
            client.stop_section(id="nope")
            deadline = time.monotonic() + 10
            try:
                while time.monotonic() < deadline:
                    client.add_extra(tries=1)
                    time.sleep(0.01)
            except ReportError as error:
                assert "stop_section refused" in str(error)
            else:
                os._exit(3)
    except AssertionError:
        os._exit(4)
    os._exit(0)


@pytest.mark.parametrize("how", ["next answer", "next send"])
def test_refusal_of_a_posted_message_comes_with_a_later_call(suite, how):
    assert run_children(_refused_later, (suite, how)) == [0]


def test_the_job_process_waits_for_every_answer(suite):
    with pytest.raises(ReportError, match="no open section with id 'nope'"):
        suite.stop_section(id="nope")


# -- messages --------------------------------------------------------------


def test_a_results_reason_reaches_the_service(suite):
    suite.start_plugin(id="PreJobPlugin-1", name="Probe")
    suite.start_section(id="first", type="PluginSection")
    suite.stop_section(result=Errored.clone("ValueError: the device went away"))
    suite.start_section(id="second", type="PluginSection")
    suite.stop_section(result=Failed)
    suite.stop_plugin(id="PreJobPlugin-1")
    [plugin] = Explorer(suite).plugins
    first, second = plugin.sections
    assert first.result == Errored and first.result.reason == "ValueError: the device went away"
    assert second.result == Failed and second.result.reason is None


def test_stop_section_without_id_closes_the_innermost_and_rolls_its_result_up(suite):
    suite.start_task(id="Task-1", name="Task-1")
    suite.start_section(id="tc", type="Testcase", name="first case", description="checks")
    assert suite.get_section()["result"] is None
    suite.start_section(id="step1", type="TestStep")
    suite.stop_section(result=Passx)
    suite.start_section(id="step2", type="TestStep")
    suite.stop_section(result=Skipped)
    assert suite.get_section()["result"] == Passx
    assert suite.get_section(id="tc")["name"] == "first case"
    suite.stop_section(result=None)  # a null result leaves the rolled-up one
    suite.stop_task(result=Errored)  # a sent result replaces it
    [task] = Explorer(suite).tasks
    [case] = task.sections
    assert (task.result, case.result, case.description) == (Errored, Passx, "checks")
    assert [step.result for step in case.sections] == [Passx, Skipped]


def test_stop_by_id_closes_what_was_opened_inside(suite):
    suite.start_task(id="Task-1")
    suite.start_section(id="tc", type="Testcase")
    suite.start_section(id="step", type="TestStep")
    suite.stop_section(id="tc", result=Failed)
    with pytest.raises(ReportError, match="no open section"):
        suite.stop_section()
        suite.flush()  # a posted message's refusal comes with the next answer
    [case] = Explorer(suite).tasks[0].sections
    assert case.result == Failed and case.stoptime is not None
    assert case.sections[0].stoptime is not None and case.sections[0].result is None


def test_details_and_extras_go_to_the_innermost_context_or_the_suite(suite):
    suite.add_detail(detail="about the run")
    suite.add_testsuite_extra(request_id=None, backend=None)
    suite.add_testsuite_extra(suite_id="s-1")
    suite.start_task(id="Task-1")
    suite.start_section(id="tc", type="Testcase")
    suite.add_detail(detail="Caught error during task execution")
    suite.add_extra(swversion="1.2")
    suite.stop_section()
    suite.add_extra(clean_files=["a.yaml"])
    suite.stop_task()
    explorer = Explorer(suite)
    assert explorer.details == ["about the run"]
    assert explorer.extra == {"request_id": None, "backend": None, "suite_id": "s-1"}
    [case] = explorer.tasks[0].sections
    assert (case.details, case.extra) == (
        ["Caught error during task execution"],
        {"swversion": "1.2"},
    )
    assert explorer.tasks[0].extra == {"clean_files": ["a.yaml"]}


def test_plugins_come_before_and_after_the_suite_and_keep_their_fields(client):
    task = type("Task", (), {"uid": context.TestableId("Task-1")})()
    client.start_plugin(
        id="PreJobPlugin-1", name="early", type="PreJobPlugin", job_id="job-1", logfile="clean.log"
    )
    client.stop_plugin()
    client.start_testsuite(
        name="demo", cli=["tessel", "run", "job"], xref={"file": "job.py", "line": 3}
    )
    client.stop_testsuite(name="demo", num_tasks=0)
    client.start_plugin(
        id=context.TestableId("PostTaskPlugin-2", parent=task),
        name="late",
        type="PostTaskPlugin",
        task_id="Task-1",
        job_id=task.uid,
    )
    client.stop_plugin(logfile="late.log")
    explorer = Explorer(client)
    early, late = explorer.plugins
    assert (early.name, early.logfile, early.job_id) == ("early", "clean.log", "job-1")
    assert (late.id, late.job_id, late.logfile) == ("Task-1.PostTaskPlugin-2", "Task-1", "late.log")
    assert (explorer.cli, explorer.xref, explorer.num_tasks) == (
        ["tessel", "run", "job"],
        {"file": "job.py", "line": 3},
        0,
    )


def test_stop_open_contexts_closes_every_process_and_the_suite(suite):
    suite.start_task(id="Task-1")
    suite.start_section(id="tc", type="Testcase")
    other = ReportClient(socketpath=suite.socketpath)
    other.connect()
    other.start_plugin(id="PreJobPlugin-1", name="p", type="PreJobPlugin")
    other.close()
    suite.stop_open_contexts()
    explorer = Explorer(suite)
    assert explorer.stoptime is not None
    assert (
        explorer.tasks[0].stoptime is not None
        and explorer.tasks[0].sections[0].stoptime is not None
    )
    assert explorer.plugins[0].stoptime is not None
    with pytest.raises(ReportError):
        suite.stop_section()
        suite.flush()


def _start_suite(client):
    client.start_testsuite(name="demo")


def _open_section(client):
    _start_suite(client)
    client.start_task(id="Task-1")
    client.start_section(id="tc", type="Testcase")


@pytest.mark.parametrize(
    "prepare, bad, match",
    [
        (None, lambda c: c.start_task(id="Task-1"), "no test suite is open"),
        (None, lambda c: c.stop_testsuite(name="demo"), "no test suite is open"),
        (None, lambda c: c.start_section(id="tc"), "no context is open"),
        (None, lambda c: c.start_plugin(name="p"), "'id' must be non-empty text"),
        (None, lambda c: c.stop_plugin(), "no open plugin"),
        (None, lambda c: c.get_section(), "no open section"),
        (_start_suite, lambda c: c.start_testsuite(name="again"), "already been started"),
        (_open_section, lambda c: c.stop_section(id="nope"), "no open section with id 'nope'"),
        (_open_section, lambda c: c.stop_section(result="fial"), "unknown result name 'fial'"),
        (_open_section, lambda c: c.stop_section(result=5), "must be text"),
        (
            _open_section,
            lambda c: c.start_section(id="x", sections=[]),
            "kept by the report service",
        ),
        (_open_section, lambda c: c.stop_task(id="Task-9"), "no open task with id 'Task-9'"),
        (_open_section, lambda c: c.add_detail(detail=["not text"]), "one text field"),
        # One bad entry refuses the whole message: the good one before it is not applied.
        (
            _open_section,
            lambda c: c.end_tasks([{"id": "Task-1", "result": Failed}, {"id": ""}]),
            "'id' must be non-empty text",
        ),
        (_open_section, lambda c: c.end_tasks([["Task-1"]]), "must be a JSON object"),
    ],
)
def test_refused_messages_raise_and_change_nothing(client, prepare, bad, match):
    if prepare:
        prepare(client)
    before = client.get_tree()
    with pytest.raises(ReportError, match=match):
        bad(client)
        client.flush()  # a posted message's refusal comes with the next answer
    assert client.get_tree() == before


# -- explorer and report files ----------------------------------------------


def _run_two_tasks(client):
    client.start_testsuite(name="demo", id="job-1")
    for task_id, results in (("Task-1", [Passed, Failed, Skipped]), ("Task-2", [Passx, Blocked])):
        client.start_task(id=task_id, name=task_id)
        for number, result in enumerate(results):
            client.start_section(id="tc%d" % number, type="Testcase")
            client.start_section(id="step", type="TestStep")
            client.stop_section(result=result)
            client.stop_section()
        client.start_section(id="never_finished", type="Testcase")
        client.stop_section()
        client.stop_task()
    client.stop_testsuite(name="demo", num_tasks=2)


def test_explorer_summary_counts_level_one_sections(client):
    _run_two_tasks(client)
    explorer = Explorer(client)
    summary = explorer.summary
    assert dict(summary) == {
        "passed": 1,
        "passx": 1,
        "failed": 1,
        "errored": 0,
        "aborted": 0,
        "blocked": 1,
        "skipped": 1,
    }
    assert summary.failed == summary["failed"] == 1
    assert "success_rate" not in summary.keys() and "success_rate" not in summary
    assert summary["success_rate"] == summary.success_rate == 50.0
    assert explorer.name == "demo"
    assert explorer.stoptime >= explorer.starttime
    assert explorer.runtime == (explorer.stoptime - explorer.starttime).total_seconds()
    assert not hasattr(explorer.tasks[0], "testscript")


def test_explorer_gives_the_fields_the_report_files_read(suite):
    suite.start_task(id="Task-1", testscript="/scripts/t1.py")
    suite.start_section(id="tc", type="Testcase")
    suite.add_extra(swversion="1.2")
    suite.start_section(id="step", type="TestSection", logs={"file": "TaskLog.Task-1"})
    suite.stop_section(result=Failed)
    suite.stop_section()
    suite.stop_task()
    suite.start_task(id="Task-2")
    suite.stop_testsuite(name="demo")
    explorer = Explorer(suite)
    task, still_open = explorer.tasks
    # Times are datetime values, None while unset.
    assert (type(still_open.starttime), still_open.stoptime) == (datetime.datetime, None)
    assert (task.id, task.name, task.testscript) == ("Task-1", "Task-1", "/scripts/t1.py")
    [case] = task.sections
    assert (case.id, case.name, case.type, case.result) == ("tc", "tc", "Testcase", Failed)
    assert case.runtime >= 0 and case.extra == {"swversion": "1.2"}
    [step] = case.sections
    assert (step.fullid, step.logs) == ("Task-1.tc.step", {"file": "TaskLog.Task-1"})
    assert case.starttime <= step.starttime <= step.stoptime <= case.stoptime
    assert explorer.summary.failed == explorer.summary["failed"] == 1
    # A reader's own attribute stays on the snapshot.
    case.metadata = {"swversion": "1.2"}
    assert explorer.tasks[0].sections[0].metadata == {"swversion": "1.2"}


def test_success_rate_is_zero_when_nothing_ran(suite):
    suite.start_task(id="Task-1")
    suite.start_section(id="tc", type="Testcase")
    suite.stop_section(result=Skipped)
    assert Explorer(suite).summary["success_rate"] == 0.0


def test_explorer_reads_once_and_only_when_first_read(server, tmp_path):
    client = ReportClient(socketpath=server._socketpath)
    client.connect()
    client.start_testsuite(name="demo")
    explorer = Explorer(client)
    client.start_task(id="Task-1")
    assert [task.id for task in explorer.tasks] == ["Task-1"]
    client.start_task(id="Task-2")
    assert len(explorer.tasks) == 1  # a snapshot
    client.close()
    late = Explorer(client)
    with pytest.raises(RuntimeError, match="not connected"):
        late.tasks


def test_explorers_share_the_snapshot_of_an_unchanged_tree(suite):

    suite.start_task(id="Task-1")
    first = Explorer(suite)
    assert [task.id for task in first.tasks] == ["Task-1"]
    again = Explorer(suite)
    assert again.tasks is first.tasks  # nothing changed: not sent again
    suite.stop_task(result=Failed)
    later = Explorer(suite)
    assert later.tasks[0].result == Failed and first.tasks[0].result is None
    assert Explorer(suite).summary is later.summary


def test_the_client_builds_the_tree_once_while_it_is_unchanged(suite):
    built = []

    def build(tree):
        built.append([task["id"] for task in tree["tasks"]])
        return object()

    suite.start_task(id="Task-1")
    first = suite.read_tree(build)
    assert suite.read_tree(build) is first and built == [["Task-1"]]
    suite.start_task(id="Task-2")
    changed = suite.read_tree(build)
    assert changed is not first and built == [["Task-1"], ["Task-1", "Task-2"]]
    # Closing lets the built tree go: a new connection gets the tree sent and built again.
    suite.close()
    suite.connect()
    assert suite.read_tree(build) is not changed and len(built) == 3


def test_report_files(client, tmp_path):
    _run_two_tasks(client)
    assert client.generate_report() == str(tmp_path / "results.json")
    assert client.generate_xml() == str(tmp_path / "results.xml")
    with open(tmp_path / "results.json") as stream:
        tree = json.load(stream)
    assert [task["id"] for task in tree["tasks"]] == ["Task-1", "Task-2"]
    assert tree["tasks"][0]["sections"][1]["result"] == "failed"
    root = ET.parse(tmp_path / "results.xml").getroot()
    assert (root.tag, root.get("name"), root.get("failed"), root.get("passed")) == (
        "testsuite",
        "demo",
        "1",
        "1",
    )
    assert [case.get("result") for case in root.find("task").findall("section")] == [
        "passed",
        "failed",
        "skipped",
        None,
    ]
    assert not [name for name in os.listdir(tmp_path) if name.endswith(".tmp")]


def _element_tree_report(root):
    """The XML report built with ElementTree, of texts that XML can hold: what the service's own
    writer must match."""
    from tessel.reporter.tree import count_results
    from tessel.reporter.xmlreport import _attributes
    from tessel.utils.xmltext import xml_safe

    def attributes(node):
        return {key: xml_safe(value) for key, value in _attributes(node).items()}

    def add(parent, node):
        element = ET.SubElement(parent, node["kind"], attributes(node))
        for detail in node["details"]:
            ET.SubElement(element, "detail").text = xml_safe(detail)
        for child in node["sections"]:
            add(element, child)

    counts = {key: str(value) for key, value in count_results(root).items()}
    suite = ET.Element("testsuite", attributes(root), **counts)
    for node in root["tasks"] + root["plugins"]:
        add(suite, node)
    return ET.tostring(suite, encoding="utf-8", xml_declaration=True)


def test_xml_report_is_the_text_element_tree_makes(suite, tmp_path):
    # With what no XML file can hold: a lone surrogate (an undecodable byte), controls, U+FFFE.
    awkward = 'a & b < c > d "quoted"\r\n\ttab caf\u00e9 \u2603 \ud800 \udcff\x00\x1b\ufffe\x7f'
    suite.add_detail(detail="of the suite, not in the report")
    suite.start_plugin(id="PreJobPlugin-1", name=awkward, type="PreJobPlugin")
    suite.add_detail(detail=awkward)
    suite.add_detail(detail="")
    suite.stop_plugin(result=Passed)
    suite.start_task(id="Task-1", testscript="/s.py")
    suite.start_section(id="tc", type="Testcase")
    suite.start_section(id="empty", type="TestStep")
    suite.stop_section(result=Failed.clone(awkward))
    suite.stop_section()
    suite.stop_task()
    suite.stop_testsuite(name=awkward)
    suite.generate_xml()
    assert (tmp_path / "results.xml").read_bytes() == _element_tree_report(
        suite._request("get_tree", {})
    )
    # A strict parser reads it, each such character shown as its escape.
    root = ET.parse(tmp_path / "results.xml").getroot()
    shown = 'a & b < c > d "quoted"\n\ttab caf\u00e9 \u2603 \\ud800 \\udcff\\x00\\x1b\\ufffe\x7f'
    assert root.get("name") == shown.replace("\n", "\r\n")
    assert root.find("plugin").get("name") == shown.replace("\n", "\r\n")
    assert root.find("plugin/detail").text == shown


def _many_cases_then_die(client, count):
    client.start_task(id="big", testscript="/s/big.py")
    for number in range(count):
        client.start_section(id="tc%d" % number, type="Testcase")
        client.start_section(id="step", type="TestStep")
        # Keys and texts that look like the tree's own structure.
        client.add_extra(sections=[], tasks="[]")
        client.add_detail(detail='"sections": [] </section>')
        client.stop_section(result=Failed if number % 3 else Passed)
        client.stop_section()
    client.start_section(id="open", type="Testcase")
    os.kill(os.getpid(), 9)


def test_reports_are_those_of_the_tree_as_it_stands_when_asked(suite, tmp_path):
    from tessel.reporter import replay_journal
    from tessel.reporter.tree import count_results

    def expected():
        root = replay_journal(str(tmp_path)).root
        report = json.dumps(dict(root, summary=count_results(root))).encode()
        return report, _element_tree_report(root)

    def written():
        suite.generate_report()
        suite.generate_xml()
        return (tmp_path / "results.json").read_bytes(), (tmp_path / "results.xml").read_bytes()

    # A task of many cases, killed in one; a task of few; both ended by the job.
    assert run_children(_many_cases_then_die, (suite, 40)) == [-9]
    suite.start_task(id="small", testscript="/s/small.py")
    suite.start_section(id="tc", type="Testcase")
    suite.stop_section(result=Passed)
    suite.stop_task()
    assert written() == expected()
    suite.end_tasks(
        [{"id": "big", "result": Errored.clone("killed")}, {"id": "small", "result": Failed}]
    )
    assert written() == expected()
    tree = suite.get_tree()
    assert [len(task["sections"]) for task in tree["tasks"]] == [41, 1]
    assert tree["tasks"][0]["sections"][-1]["result"] == Errored
    # Whatever changes afterwards is in the next reports.
    suite.add_testsuite_extra(note="later")
    suite.start_plugin(id="post-1")
    suite.start_section(id="work", type="Section")
    suite.stop_section(result=Passed)
    suite.stop_plugin()
    suite.start_task(id="late")
    suite.stop_testsuite(name="demo")
    assert written() == expected()


def test_a_failed_write_leaves_no_partial_report_and_is_refused(client, tmp_path, monkeypatch):
    _run_two_tasks(client)
    os.mkdir(tmp_path / "results.xml")  # renaming over a directory fails
    with pytest.raises(ReportError, match=r"cannot write .*results\.xml: Is a directory"):
        client.generate_xml()
    client.generate_report()
    with pytest.raises(ReportError):
        client.generate_xml()
    assert sorted(os.listdir(tmp_path)) == [
        "report.journal",
        "report.sock",
        "results.json",
        "results.xml",
    ], "no temporary file is left behind"


# -- the job's last word on each task -------------------------------------------


@pytest.mark.parametrize("together", [False, True], ids=["end_task", "end_tasks"])
def test_end_task_gives_each_task_the_job_s_result(suite, tmp_path, together):
    # Closed by its harness: the job's same result adds only the reason.
    suite.start_task(id="done", testscript="/s/done.py")
    suite.start_section(id="tc", type="Testcase")
    suite.stop_section(result=Failed)
    suite.stop_task(result=Failed)
    # Killed in a step: what it left open is closed as errored.
    run_children(_open_and_die, (suite,), timeout=30)
    reason = "Task 'killed' ended without storing a result: its process was killed"
    ends = [
        dict(id="done", testscript="/s/done.py", result=Failed),
        dict(id="killed", testscript="/s/killed.py", result=Errored.clone(reason)),
        # Blocked before its harness ran: added.
        dict(id="blocked", testscript="/s/blocked.py", result=Blocked),
        # A result that is no result value is left to the harness.
        dict(id="blocked", testscript="/s/blocked.py"),
    ]
    # The tasks that reported themselves and await their end, in the order they started.
    unended = suite.unended_tasks()
    assert [task[:2] for task in unended] == [["done", "/s/done.py"], ["killed", "/s/killed.py"]]
    # With the pid of the process that reported each: this one, and the child that was killed.
    assert unended[0][2] == os.getpid() and unended[1][2] not in (None, os.getpid())
    if together:
        suite.end_tasks(ends)
    else:
        for fields in ends:
            suite.end_task(**fields)
    tree = suite.get_tree()
    tasks = {task["id"]: task for task in tree["tasks"]}
    assert [task["id"] for task in tree["tasks"]] == ["done", "killed", "blocked", "blocked"]
    assert (tasks["done"]["result"], tasks["done"]["details"]) == (Failed, [])
    killed = tasks["killed"]
    assert killed["result"] == Errored and killed["result"].reason == reason
    assert killed["details"] == [reason] and killed["stoptime"] is not None
    [case] = killed["sections"]
    assert (case["result"], case["sections"][0]["result"]) == (Errored, Errored)
    assert case["stoptime"] is not None
    blocked = tree["tasks"][2]
    assert (blocked["result"], blocked["testscript"], blocked["sections"]) == (
        Blocked,
        "/s/blocked.py",
        [],
    )
    assert tree["tasks"][3]["result"] is None
    assert suite.unended_tasks() == []
    # Every task is in the summary, and the XML counts are those of the JSON report.
    summary = dict(Explorer(suite).summary)
    assert {name: count for name, count in summary.items() if count} == {
        "failed": 1,
        "errored": 1,
        "blocked": 1,
    }
    # What the run's summary shows of it.
    assert suite.read_outcomes() == {
        "summary": summary,
        "tasks": [
            ["done", "/s/done.py", "failed", None],
            ["killed", "/s/killed.py", "errored", reason],
            ["blocked", "/s/blocked.py", "blocked", None],
            ["blocked", "/s/blocked.py", None, None],
        ],
    }
    suite.generate_report()
    suite.generate_xml()
    with open(tmp_path / "results.json") as stream:
        assert json.load(stream)["summary"] == summary
    root = ET.parse(tmp_path / "results.xml").getroot()
    assert {name: int(root.get(name)) for name in summary} == summary


def _tree_service(tmp_path):
    """A result tree with its suite open, and a message sender for a process of a given pid."""
    service = ResultTree(str(tmp_path))
    job = service.new_stack(1)
    stacks = {}

    def send(sender, op, **fields):
        stack = stacks.get(sender) or stacks.setdefault(sender, service.new_stack(sender))
        answer = json.loads(service.handle_line(stack, json.dumps({"op": op, "fields": fields})))
        assert answer["ok"], answer
        return answer["value"]

    assert json.loads(service.handle_line(job, b'{"op": "start_testsuite", "fields": {}}'))["ok"]
    return service, send


UNREAD_REASON = "left without reading its result"


def _read_end(taskid, pid, result="passed"):
    return dict(id=taskid, testscript="/s/t.py", pid=pid, result=result)


def _unread_end(taskid, pid):
    return dict(_read_end(taskid, pid, "errored"), result_reason=UNREAD_REASON, unread=True)


# Each: whether the child reported itself, then the ends as they reach the service (each a list
# of the ends of one message), then each entry's (id, result, details).
ORDERS = {
    "starter's end, then the job's unread end": (
        True,
        [[_read_end("t", 11)], [_unread_end("t", 11)]],
        [("t", "passed", [])],
    ),
    "the job's unread end, then the starter's": (
        True,
        [[_unread_end("t", 11)], [_read_end("t", 11)]],
        [("t", "passed", [])],
    ),
    "never reported itself: unread end, then the starter's": (
        False,
        [[_unread_end("t", 11)], [_read_end("t", 11, "failed")]],
        [("t", "failed", [])],
    ),
    "never reported itself, and no process read it": (
        False,
        [[_unread_end("t", 11)], [_unread_end("t", 11)]],
        [("t", "errored", [UNREAD_REASON])],
    ),
    "the starter's end twice": (
        True,
        [[_read_end("t", 11)], [_read_end("t", 11, "failed")]],
        [("t", "passed", [])],
    ),
    "two tasks of one id, ended the other way round": (
        True,
        [[_read_end("t", 12, "failed"), _read_end("t", 11)]],
        [("t", "passed", []), ("t", "failed", [])],
    ),
}


@pytest.mark.parametrize("reported, messages, expected", list(ORDERS.values()), ids=list(ORDERS))
def test_a_task_is_one_entry_whatever_order_its_ends_come_in(
    tmp_path, reported, messages, expected
):
    service, send = _tree_service(tmp_path)
    children = sorted({end["pid"] for message in messages for end in message})
    if reported:
        for pid in children:
            send(pid, "start_task", id="t", testscript="/s/t.py")
            send(pid, "stop_task", result="passed")
    for message in messages:
        send(1, "end_tasks", tasks=message)
    tree = send(1, "get_tree")
    assert [(task["id"], task["result"], task["details"]) for task in tree["tasks"]] == expected
    assert send(1, "unended_tasks") == []
    assert sum(count_results(tree).values()) == len(expected)


def test_an_end_with_a_pid_leaves_another_child_s_task_of_that_id_alone(tmp_path):
    service, send = _tree_service(tmp_path)
    send(21, "start_task", id="t", testscript="/s/t.py")
    send(1, "end_task", **_read_end("t", 22, "failed"))
    tree = send(1, "get_tree")
    assert [(task["id"], task["result"]) for task in tree["tasks"]] == [
        ("t", None),
        ("t", "failed"),
    ]
    assert send(1, "unended_tasks") == [["t", "/s/t.py", 21]]


@pytest.mark.parametrize(
    "bad, match",
    [
        (dict(id="t", pid="11"), "'pid' must be a process id"),
        (dict(id="t", pid=True), "'pid' must be a process id"),
        (dict(id="t", pid=0), "'pid' must be a process id"),
        (dict(id="t", unread="yes"), "'unread' must be true or false"),
        (dict(id="t", forked="12:00"), "'forked' must be a time in seconds"),
        (dict(id="t", forked=True), "'forked' must be a time in seconds"),
        (dict(id="t", forked=float("nan")), "'forked' must be a time in seconds"),
    ],
)
def test_end_fields_of_the_wrong_kind_are_refused(tmp_path, bad, match):
    service, send = _tree_service(tmp_path)
    stack = service.new_stack(1)
    answer = json.loads(service.handle_line(stack, json.dumps({"op": "end_task", "fields": bad})))
    assert not answer["ok"] and match in answer["error"]
    assert send(1, "get_tree")["tasks"] == []


# Each: the tasks whose children report themselves, in the order their starts come, then the ends
# (each a list of the ends of one message), each end's fork time counted in seconds before the
# test; then the tasks' ids as every report lists them.
FORK_ORDERS = {
    "a start that came late": (
        ["b", "a"],
        [[dict(_read_end("a", 11), forked=20), dict(_read_end("b", 12), forked=10)]],
        ["a", "b"],
    ),
    "a task stopped before it reported itself, among others": (
        ["a", "c"],
        [
            [
                dict(_read_end("a", 11), forked=30),
                dict(_read_end("c", 13), forked=10),
                dict(_read_end("b", 12, "errored"), forked=20),
            ]
        ],
        ["a", "b", "c"],
    ),
    "a task that no process read, told by the job process": (
        ["a", "c"],
        [
            [dict(_read_end("a", 11), forked=30), dict(_read_end("c", 13), forked=10)],
            [dict(_unread_end("b", 12), forked=20)],
        ],
        ["a", "b", "c"],
    ),
    "its starter's end after the job process's word": (
        ["b"],
        [
            [dict(_unread_end("a", 11), forked=20)],
            [dict(_read_end("b", 12), forked=10)],
            [dict(_read_end("a", 11, "failed"), forked=20)],
        ],
        ["a", "b"],
    ),
    "ends that do not tell the time": (
        ["b", "a"],
        [[_read_end("a", 11), _read_end("x", 13)], [dict(_read_end("b", 12), forked=10)]],
        ["b", "a", "x"],
    ),
}


@pytest.mark.parametrize(
    "reported, messages, expected", list(FORK_ORDERS.values()), ids=list(FORK_ORDERS)
)
def test_the_tasks_stand_in_the_order_their_children_started(
    tmp_path, reported, messages, expected
):
    service, send = _tree_service(tmp_path)
    now = time.time()
    pids = {"a": 11, "b": 12, "c": 13}
    for taskid in reported:
        send(pids[taskid], "start_task", id=taskid, testscript="/s/t.py")
    for message in messages:
        ends = [
            dict(end, forked=now - end["forked"]) if "forked" in end else end for end in message
        ]
        send(1, "end_tasks", tasks=ends)
    assert [task["id"] for task in send(1, "get_tree")["tasks"]] == expected
    assert [task[0] for task in send(1, "read_outcomes")["tasks"]] == expected
    send(1, "generate_report")
    send(1, "generate_xml")
    with open(tmp_path / "results.json") as results:
        tree = json.load(results)
    assert [task["id"] for task in tree["tasks"]] == expected
    # The time is the order's alone: the results keep what they held.
    assert all("forked" not in task for task in tree["tasks"])
    xml = ET.parse(tmp_path / "results.xml").getroot()
    assert [task.get("id") for task in xml.findall("task")] == expected


def test_tasks_that_have_not_ended_stand_where_their_starts_came(tmp_path):
    service, send = _tree_service(tmp_path)
    for pid, taskid in ((11, "b"), (12, "a"), (13, "c")):
        send(pid, "start_task", id=taskid, testscript="/s/t.py")
    send(1, "end_task", **dict(_read_end("c", 13), forked=time.time() - 60))
    assert [task[0] for task in send(1, "unended_tasks")] == ["b", "a"]
    assert [task["id"] for task in send(1, "get_tree")["tasks"]] == ["c", "b", "a"]


def _open_and_die(client):
    client.start_task(id="killed", testscript="/s/killed.py")
    client.start_section(id="tc", type="Testcase")
    client.start_section(id="step", type="TestSection")
    os.kill(os.getpid(), 9)


@pytest.mark.parametrize(
    "sections, own, counted",
    [
        ([], "errored", {"errored": 1}),  # failed before its first section
        (["passed", "failed"], "failed", {"passed": 1, "failed": 1}),
        (["passed"], "errored", {"passed": 1, "errored": 1}),  # stopped between sections
        (["passed", None], "errored", {"passed": 1, "errored": 1}),
        ([], None, {}),
    ],
)
def test_summary_counts_a_task_its_sections_do_not_account_for(sections, own, counted):
    from tessel.reporter.tree import count_results

    task = {"result": own, "sections": [{"result": result} for result in sections]}
    counts = count_results({"tasks": [task]})
    assert {name: count for name, count in counts.items() if count} == counted


# -- journal, time-outs and a service that is gone ---------------------------------


def test_the_journal_rebuilds_the_tree_the_service_had(client, server, tmp_path):
    from tessel.reporter import replay_journal

    _run_two_tasks(client)
    client.add_extra(note="kept")
    client.end_tasks([{"id": "Task-2", "result": Errored.clone("gone")}, {"id": "Task-3"}])
    before = client.get_tree()
    with open(tmp_path / "report.journal", "ab") as journal:
        journal.write(b'{"conn": 0, "op": "start_')  # cut short when the service died
    after = replay_journal(str(tmp_path)).root
    assert json.loads(json.dumps(after)) == json.loads(json.dumps(before, default=str))


def test_the_journal_rebuilds_the_order_of_the_tasks(client, server, tmp_path):
    from tessel.reporter import replay_journal

    _run_two_tasks(client)
    # The first task's child was forked after the second's, whose start came late.
    ends = [{"id": task["id"]} for task in client.get_tree()["tasks"]]
    ends[0]["forked"], ends[1]["forked"] = time.time() - 1, time.time() - 2
    client.end_tasks(ends)
    before = [task["id"] for task in client.get_tree()["tasks"]]
    assert before == [ends[1]["id"], ends[0]["id"]]
    assert [task["id"] for task in replay_journal(str(tmp_path)).root["tasks"]] == before


def test_a_dead_service_loses_no_result_and_the_run_goes_on_from_its_journal(
    server, tmp_path, caplog
):
    client = ReportClient(socketpath=server._socketpath)
    client.connect()
    client.enable_forked()
    client.start_testsuite(name="demo")
    assert run_children(_report_a_whole_task, (client, "Task-1")) == [0]
    client.start_plugin(id="plugin-1")
    os.kill(server._process.pid, 9)
    server._process.join(10)
    # The job's open plugin context is still its own, and reports go on.
    client.stop_plugin(result=Passed)
    assert "report.sock failed" in client.service_lost
    [message] = [r.getMessage() for r in caplog.records if r.name == "tessel.reporter.client"]
    assert message.endswith("; the run's results are taken from its journal")
    # A task child can no longer report: it fails clearly.
    assert run_children(_report_a_whole_task, (client, "Task-2")) == [7]
    client.end_task(id="Task-2", result=Errored)
    client.stop_testsuite()
    client.generate_report()
    client.close()
    with open(tmp_path / "results.json") as stream:
        tree = json.load(stream)
    assert [(t["id"], t["result"]) for t in tree["tasks"]] == [
        ("Task-1", "passed"),
        ("Task-2", "errored"),
    ]
    assert tree["tasks"][0]["sections"][0]["result"] == "passed"
    assert tree["plugins"][0]["result"] == "passed" and tree["stoptime"] is not None


def _report_a_whole_task(client, taskid):
    from tessel.reporter import ReportServiceError

    try:
        client.start_task(id=taskid)
    except ReportServiceError:
        os._exit(7)
    client.start_section(id="tc", type="Testcase")
    client.stop_section(result=Passed)
    client.stop_task(result=Passed)


def test_a_stopped_service_times_out_instead_of_hanging(server, tmp_path):
    client = ReportClient(socketpath=server._socketpath, timeout=0.5)
    client.connect()
    client.start_testsuite(name="demo")
    os.kill(server._process.pid, signal.SIGSTOP)
    stopped = psutil.Process(server._process.pid)
    while stopped.status() != psutil.STATUS_STOPPED:
        time.sleep(0.01)
    try:
        client.start_task(id="Task-1")  # answered from the journal instead
        assert "no answer within 0.5 seconds" in client.service_lost
        assert [task["id"] for task in client.get_tree()["tasks"]] == ["Task-1"]
    finally:
        os.kill(server._process.pid, signal.SIGCONT)
        client.close()


# -- job file hash and git information ----------------------------------------


def test_source_hash_is_the_sha256_of_the_file(tmp_path):
    path = tmp_path / "job.py"
    path.write_bytes(b"def main():\n    pass\n")
    assert source_hash(path) == hashlib.sha256(path.read_bytes()).hexdigest()
    with pytest.raises(FileNotFoundError):
        source_hash(tmp_path / "missing.py")


@pytest.mark.parametrize(
    "url, shown",
    [
        ("https://git.example.com/jobs.git", "https://git.example.com/jobs.git"),
        ("https://TOKEN@git.example.com/jobs.git", "https://******@git.example.com/jobs.git"),
        ("https://u:p@ss@git.example.com:8443/j.git", "https://******@git.example.com:8443/j.git"),
        ("ssh://git@git.example.com/jobs.git", "ssh://******@git.example.com/jobs.git"),
        ("git@git.example.com:jobs.git", "git@git.example.com:jobs.git"),
        ("/srv/git/jobs.git", "/srv/git/jobs.git"),
        ("https://[::1/jobs.git", "https://[::1/jobs.git"),
        ("", None),
        (None, None),
    ],
)
def test_git_url_is_shown_with_its_credentials_masked(url, shown):
    assert reporter_utils._masked_url(url) == shown


def _git(repo, *args):
    subprocess.run(
        ["git", "-c", "user.name=t", "-c", "user.email=t@example.com", *args],
        cwd=repo,
        check=True,
        capture_output=True,
    )


@pytest.mark.skipif(shutil.which("git") is None, reason="git is not installed")
def test_git_info_inside_and_outside_a_repository(tmp_path, monkeypatch):
    repo = tmp_path / "repo"
    repo.mkdir()
    job = repo / "job.py"
    job.write_text("x = 1\n")
    _git(repo, "init", "-q", "-b", "work")
    assert get_git_info(str(job), "h0") == {
        "file": str(job),
        "hash": "h0",
        "url": None,
        "branch": "work",
        "commit": None,
        "modified": True,
    }
    _git(repo, "add", "job.py")
    _git(repo, "commit", "-q", "-m", "job")
    # Credentials in the remote's url stay out of the report.
    _git(repo, "remote", "add", "origin", "https://ci:s3cret@git.example.com/jobs.git")
    commit = subprocess.run(
        ["git", "rev-parse", "HEAD"], cwd=repo, capture_output=True, text=True
    ).stdout.strip()
    info = get_git_info(str(job), "h1")
    assert (info["url"], info["commit"], info["modified"]) == (
        "https://******@git.example.com/jobs.git",
        commit,
        False,
    )
    job.write_text("x = 2\n")
    assert get_git_info(str(job), "h2")["modified"] is True

    outside = tmp_path / "plain" / "job.py"
    outside.parent.mkdir()
    outside.write_text("x = 1\n")
    monkeypatch.setenv("GIT_CEILING_DIRECTORIES", str(tmp_path))
    assert get_git_info(str(outside), "h") is None
    monkeypatch.setenv("PATH", str(tmp_path / "no-bin"))
    assert get_git_info(str(job), "h") is None


@pytest.mark.parametrize(
    "message, waits_for_others",
    [
        ({"op": "flush", "fields": {}}, True),
        ({"op": "flush", "fields": {}, "own": True}, False),
        ({"op": "add_extra", "fields": {"a": 1}, "post": True}, False),
    ],
)
def test_only_a_plain_waiting_message_waits_for_the_other_connections(
    tmp_path, message, waits_for_others
):
    from tessel.reporter.tree import ResultTree

    service = ResultTree(str(tmp_path))
    settled = []
    stack = service.new_stack(os.getpid())
    opening = {"op": "start_testsuite", "fields": {"name": "suite"}}
    service.handle_line(stack, json.dumps(opening).encode())  # no connection: nothing to wait for
    answer = service.handle_line(
        stack, json.dumps(message).encode(), settle=lambda: settled.append("me")
    )
    assert settled == (["me"] if waits_for_others else [])
    assert answer is None if message.get("post") else json.loads(answer)["ok"]


# -- limits ----------------------------------------------------------------------


def _report_or_say_why(client, path):
    from tessel.reporter import ReportServiceError

    try:
        _report_a_task(client)
    except ReportServiceError as error:
        with open(path, "w") as out:
            out.write(str(error))


@pytest.mark.parametrize(
    "limit, met",
    [
        ("processes", "it could not start a thread for a new connection: a limit on processes"),
        ("open files", "it could not accept a new connection: a limit on open files"),
    ],
)
def test_a_connection_the_service_cannot_serve_is_closed_with_the_reason(
    pids_group, tmp_path, limit, met
):
    server = ReportServer(runtimedir=tmp_path)
    server.start_server()
    pid = server._process.pid
    fillers = []
    try:
        # Waited for no longer than the service could take to answer.
        suite = ReportClient(socketpath=server._socketpath, timeout=10)
        suite.connect()
        suite.enable_forked()
        suite.start_testsuite(name="demo")
        # Its main thread and that of the suite's connection.
        settled(pid, 2)
        before = None
        if limit == "processes":
            with open(os.path.join(pids_group(0), "cgroup.procs"), "w") as procs:
                procs.write(str(pid))
        else:
            fillers, before = at_open_files_limit(pid, server._socketpath, service_turned_away)
        said = tmp_path / "said"
        assert run_children(_report_or_say_why, (suite, str(said)), timeout=30, must_end=True) == [
            0
        ]
        assert said.read_text() == "the report service at %s failed: %s was met (%s)" % (
            server._socketpath,
            met,
            "can't start new thread" if limit == "processes" else "Too many open files",
        )
        # It waits for the next connection without spinning, and serves those it has as before.
        assert all_asleep(pid)
        if before is not None:
            resource.prlimit(pid, resource.RLIMIT_NOFILE, before)
        suite.flush()
        suite.stop_testsuite()
        suite.generate_report()
        assert suite.service_lost is None
        assert json.loads((tmp_path / "results.json").read_text())["tasks"] == []
        suite.close()
    finally:
        for filler in fillers:
            filler.close()
        server.stop_server()
