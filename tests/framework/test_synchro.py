"""The run's manager: namespaces and dictionaries that cost one connection each (namespaces
fewer: several are made ahead at once) and otherwise behave as the standard manager's."""

import gc
import logging
import os
import pickle
import resource
from multiprocessing import connection, util

import pytest

from runtime_fakes import FORK
from helpers import all_asleep, at_open_files_limit, manager_turned_away, run_children, settled
from tessel.brisko import synchro
from tessel.brisko.synchro import RunManager, proxies
from tessel.brisko.synchro.manager import began


@pytest.fixture
def run_manager():
    manager = RunManager()
    manager.start()
    yield manager
    manager.shutdown()


@pytest.fixture
def manager_connections(monkeypatch):
    """The connections made to a manager from this process, from now on, as a growing list."""
    made = []
    answer = connection.answer_challenge

    def counted(conn, authkey):
        made.append(conn)
        return answer(conn, authkey)

    monkeypatch.setattr(connection, "answer_challenge", counted)
    return made


def _store(namespace, shared):
    namespace.result = "passed"
    shared["child"] = True


@pytest.mark.parametrize("make", [lambda m: m.Namespace(), lambda m: m.dict()])
def test_one_connection_per_object(run_manager, manager_connections, make):
    made = manager_connections
    kept = make(run_manager)
    assert len(made) == 1
    del kept
    gc.collect()
    assert len(made) == 2  # letting the object go is one more


@pytest.mark.usefixtures("no_leftover_processes")
def test_objects_are_shared_with_forked_children_and_let_go_when_dropped(run_manager):
    namespace, shared = run_manager.Namespace(), run_manager.dict({"parent": True})
    spares = len(run_manager._spare_namespaces)
    assert run_manager._number_of_objects() == 2 + spares
    assert run_children(_store, (namespace, shared), timeout=30) == [0]
    assert namespace.result == "passed" and dict(shared) == {"parent": True, "child": True}
    assert not hasattr(namespace, "error")  # never set: missing

    copy = pickle.loads(pickle.dumps(shared))
    assert copy["child"] is True
    del namespace, shared, copy
    gc.collect()
    assert run_manager._number_of_objects() == spares


def _namespace_of_child(manager, queue):
    namespace = manager.Namespace()
    namespace.owner = "child"
    queue.put(namespace._token.id)


@pytest.mark.usefixtures("no_leftover_processes")
def test_namespaces_made_ahead_are_each_handed_out_once(run_manager, manager_connections):
    made = manager_connections
    ahead = RunManager.NAMESPACES_AHEAD
    namespaces = [run_manager.Namespace() for _ in range(ahead + 1)]
    assert len(made) == 2  # one request per batch made ahead
    assert len({n._token.id for n in namespaces}) == ahead + 1
    for number, namespace in enumerate(namespaces):
        namespace.number = number
    assert [n.number for n in namespaces] == list(range(ahead + 1))
    # Each request makes twice as many as the one before: 2 * ahead were made by the second.
    before = len(made)
    namespaces += [run_manager.Namespace() for _ in range(2 * ahead)]
    assert len(made) == before + 1
    assert len({n._token.id for n in namespaces}) == 3 * ahead + 1
    assert run_manager.Namespace(kept=True).kept is True

    # A forked child never gets one of its parent's spares.
    queue = FORK.SimpleQueue()
    child = FORK.Process(target=_namespace_of_child, args=(run_manager, queue))
    child.start()
    child_id = queue.get()
    child.join(30)
    assert child.exitcode == 0
    assert child_id not in {n._id for n in run_manager._spare_namespaces}
    assert all(not hasattr(n, "owner") for n in run_manager._spare_namespaces)


def _ahead_then_fork(manager, namespace, shared, handshakes):
    answer = connection.answer_challenge

    def counted(conn, authkey):
        os.write(handshakes, b"%d\n" % os.getpid())
        return answer(conn, authkey)

    connection.answer_challenge = counted
    manager.connect_ahead()
    pid = os.fork()
    if pid == 0:  # forked from the opener: never finishes the opener's connection
        try:
            namespace.grandchild = os.getpid()
        finally:
            os._exit(0)
    os.waitpid(pid, 0)
    namespace.child = os.getpid()
    shared["child"] = True  # the same connection serves every object of the manager


@pytest.mark.usefixtures("no_leftover_processes")
def test_a_connection_opened_ahead_serves_its_opener_only(run_manager):
    namespace, shared = run_manager.Namespace(), run_manager.dict()
    # Kept by this process for the child's whole life, as the runner keeps its objects: the
    # child takes no reference of its own (no connection for that).
    for proxy in (namespace, shared):
        proxies.drop_newest_after_fork_hook(proxy)
    read, write = os.pipe()
    child = FORK.Process(target=_ahead_then_fork, args=(run_manager, namespace, shared, write))
    child.start()
    child.join(30)
    os.close(write)
    with os.fdopen(read) as handshakes:
        made_by = handshakes.read().split()
    assert child.exitcode == 0
    assert namespace.child == child.pid and dict(shared) == {"child": True}
    grandchild = namespace.grandchild
    assert grandchild != child.pid
    # One connection each: the child's the one it opened ahead, the grandchild's its own.
    assert sorted(made_by) == sorted([str(child.pid), str(grandchild)])


def _answers_of_a_child(run_manager, ask):
    """What `ask(manager, errors)` gives in a forked child, for a dictionary of the manager."""
    errors = run_manager.dict()
    out = FORK.SimpleQueue()
    child = FORK.Process(target=lambda: out.put(ask(run_manager, errors)))
    child.start()
    child.join(30)
    assert child.exitcode == 0
    return out.get()


def _reused_id(manager, errors):
    key = "%d-pre_task" % os.getpid()
    # Left by an earlier process that had this id: set before this one began.
    errors[key] = "an earlier task's error"
    began.pop(os.getpid(), None)
    manager.connect_ahead()
    answers = [manager.holds_any([(errors, key)]), manager.holds_any([(errors, None)])]
    errors[key] = "this task's error"
    answers.append(manager.holds_any([(errors, key)]))
    return answers


@pytest.mark.usefixtures("no_leftover_processes")
def test_an_entry_set_before_a_process_began_is_not_its_own(run_manager):
    # Process ids come round again on a long run: a task child whose id an earlier child had
    # must not read that child's pre-task error as its own, which would block it.
    # Not its own, though the plugin's errors are not empty; its own entry counts.
    assert _answers_of_a_child(run_manager, _reused_id) == [False, True, True]


def _counting_questions():
    """Counts the questions that go to the manager (in a child of the test, which leaves it
    through os._exit): gives the list each one's arguments are added to."""
    asked = []
    holds_any = synchro.DictProxy._holds_any

    def counted(proxy, *args):
        asked.append(args)
        return holds_any(proxy, *args)

    synchro.DictProxy._holds_any = counted
    return asked


def _asked_when_written(manager, errors):
    asked = _counting_questions()
    manager.connect_ahead()
    key = "%d-pre_task" % os.getpid()
    answers = [manager.holds_any([(errors, key)]), len(asked)]
    # Another dictionary written: the question goes to the manager, and finds nothing.
    other = manager.dict()
    other["unrelated"] = True
    answers += [manager.holds_any([(errors, key)]), len(asked)]
    # Written by a process that this one forks, which notes nothing of its own here.
    helper = FORK.Process(target=errors.__setitem__, args=(key, "a helper's error"))
    helper.start()
    helper.join(30)
    answers += [manager.holds_any([(errors, key)]), len(asked)]
    return answers


@pytest.mark.usefixtures("no_leftover_processes")
def test_a_task_child_asks_only_once_a_dictionary_has_been_written(run_manager):
    # Nothing written since it began: answered without a request; then asked, whoever wrote.
    assert _answers_of_a_child(run_manager, _asked_when_written) == [False, 0, False, 1, True, 2]


def test_every_write_through_a_proxy_moves_the_write_mark(run_manager):
    mapping = run_manager.dict()
    for name, args in (
        ("__setitem__", ("k", 1)),
        ("update", ({"k": 2},)),
        ("setdefault", ("j", 1)),
        ("pop", ("k",)),
        ("__delitem__", ("j",)),
        ("popitem", ()),
        ("clear", ()),
    ):
        if name == "popitem":
            mapping["k"] = 3
        before = run_manager._write_mark.latest
        getattr(mapping, name)(*args)
        assert run_manager._write_mark.latest > before, name


def test_every_way_of_writing_an_entry_stamps_it():
    mapping = synchro.StampedDict(first=1)
    mapping.update(iter([("second", 2)]), third=3)
    mapping.setdefault("fourth", 4)
    mapping.setdefault("first", 0)
    assert mapping == {"first": 1, "second": 2, "third": 3, "fourth": 4}
    assert sorted(mapping.stamps) == sorted(mapping)
    del mapping["first"]
    mapping.pop("second")
    assert sorted(mapping.stamps) == ["fourth", "third"]


def test_objects_add_nothing_to_the_registry_that_every_forked_child_empties(run_manager):
    # multiprocessing's finalizer registry is emptied by every process it starts, at a cost
    # that grows with its size: a run's namespaces (one per task) must not pile up there.
    gc.collect()
    before = len(util._finalizer_registry)
    kept = [run_manager.Namespace() for _ in range(5)] + [run_manager.dict()]
    assert len(util._finalizer_registry) <= before
    del kept


def test_read_attribute_reads_many_namespaces_in_one_connection(run_manager, manager_connections):
    namespaces = [run_manager.Namespace() for _ in range(3)]
    namespaces[0].result = "passed"
    namespaces[2].result = None  # stored, though false
    with FORK.Manager() as other:
        # Another manager's namespace is read on its own, beside them.
        foreign = other.Namespace(result="foreign")
        assert run_manager.read_attribute([foreign, namespaces[1]], "result") == [
            (True, "foreign"),
            (False, None),
        ]
    before = len(manager_connections)
    assert run_manager.read_attribute(namespaces, "result") == [
        (True, "passed"),
        (False, None),
        (True, None),
    ]
    assert len(manager_connections) == before + 1
    assert run_manager.read_attribute([], "result") == []
    assert len(manager_connections) == before + 1


@pytest.mark.usefixtures("no_leftover_processes")
def test_a_lost_manager_is_told_once_and_every_request_then_raises_manager_lost(caplog):
    manager = RunManager()
    manager.start()
    namespace, shared = manager.Namespace(), manager.dict({"key": 1})
    namespace.result = "stored"
    assert manager.lost is None
    manager._process.kill()
    manager._process.join()
    requests = {
        "namespace read": lambda: namespace.result,
        "namespace write": lambda: setattr(namespace, "result", "other"),
        "dictionary look-up": lambda: shared.get("key"),
        "truth": lambda: bool(shared),
        "new object": manager.dict,
        "batched read": lambda: manager.read_attribute([namespace], "result"),
    }
    with caplog.at_level(logging.DEBUG, logger="tessel.brisko.synchro"):
        for request in requests.values():
            with pytest.raises(synchro.ManagerLost, match="^the run's manager was lost$"):
                request()
    # One line, in the process that started the manager, with what the first request met.
    [record] = caplog.records
    assert record.levelno == logging.ERROR
    assert record.getMessage().startswith("The run's manager was lost (")
    assert manager.lost and manager.lost in record.getMessage()
    # Shutting the manager down meets nothing, and letting its objects go later neither.
    manager.shutdown()


def _at_limit(manager, limit, pids_group):
    """Puts the manager's process at `limit` once its threads are only those of the connections
    that stay open: from then on it can start no thread, or open no descriptor. Returns the
    connections that took up its last descriptors."""
    pid = manager._process.pid
    # The accepter, its main thread and this process's own connection.
    settled(pid, 3)
    if limit == "processes":
        with open(os.path.join(pids_group(0), "cgroup.procs"), "w") as procs:
            procs.write(str(pid))
        return []
    return at_open_files_limit(pid, manager.address, manager_turned_away)[0]


def _ask_lost(namespace, path):
    """A forked process's request: it must meet ManagerLost."""
    try:
        namespace.result = "stored"
    except synchro.ManagerLost as lost:
        with open(path, "w") as out:
            out.write(str(lost))


@pytest.mark.usefixtures("no_leftover_processes")
@pytest.mark.parametrize(
    "limit, met",
    [
        ("processes", "it could not start a thread for a new connection: a limit on processes"),
        ("open files", "it could not accept a new connection: a limit on open files"),
    ],
)
def test_a_connection_the_manager_cannot_serve_is_closed_and_the_manager_is_lost(
    tmp_path, caplog, pids_group, limit, met
):
    manager = RunManager()
    manager.start()
    fillers = []
    try:
        namespace = manager.Namespace()
        namespace.result = "passed"
        fillers = _at_limit(manager, limit, pids_group)
        # A forked process's request fails at once; it never waits.
        lost = tmp_path / "lost"
        assert run_children(_ask_lost, (namespace, str(lost)), timeout=30, must_end=True) == [0]
        assert lost.read_text() == "the run's manager was lost"
        # Every process then counts it as lost, this one too, though its own connection is open:
        # one line says why; no request is made any more.
        with caplog.at_level(logging.DEBUG, logger="tessel.brisko.synchro"):
            for request in (lambda: namespace.result, manager.dict):
                with pytest.raises(synchro.ManagerLost):
                    request()
            assert manager.lost.startswith(met)
        [record] = caplog.records
        assert record.levelno == logging.ERROR
        assert record.getMessage().startswith("The run's manager was lost (%s" % met)
        # Its accepter waits for the next connection; it does not spin.
        assert all_asleep(manager._process.pid)
        manager.shutdown()
        assert not manager._process.is_alive()
    finally:
        for filler in fillers:
            filler.close()
        # What a manager left running would keep waiting for.
        if manager._process.is_alive():
            manager._process.kill()
            manager._process.join()


def _asked_when_lost(manager, errors):
    asked = _counting_questions()
    manager.connect_ahead()
    key = "%d-pre_task" % os.getpid()
    try:
        manager.holds_any([(errors, key)])
    except synchro.ManagerLost:
        return ["lost", len(asked)]
    return ["answered", len(asked)]


@pytest.mark.usefixtures("no_leftover_processes")
def test_a_task_child_that_asks_nothing_of_a_lost_manager_still_finds_it_lost(pids_group):
    # Nothing written since it began, but the manager turned a connection away: asking it would
    # raise ManagerLost, and so does the question it does not ask.
    manager = RunManager()
    manager.start()
    fillers = []
    try:
        errors = manager.dict()
        len(errors)  # this process's own connection, which _at_limit counts on
        fillers = _at_limit(manager, "open files", pids_group)
        out = FORK.SimpleQueue()
        child = FORK.Process(target=lambda: out.put(_asked_when_lost(manager, errors)))
        child.start()
        child.join(30)
        assert child.exitcode == 0 and out.get() == ["lost", 0]
    finally:
        for filler in fillers:
            filler.close()
        manager.shutdown()


def _at_open_files_limit_now():
    held = {int(fd) for fd in os.listdir("/proc/self/fd")}
    lowest_free = next(number for number in range(len(held) + 1) if number not in held)
    resource.setrlimit(
        resource.RLIMIT_NOFILE, (lowest_free, resource.getrlimit(resource.RLIMIT_NOFILE)[1])
    )


def _start_at_the_limit(where, path):
    initializer = None
    if where == "starter":
        _at_open_files_limit_now()
    else:
        initializer = _at_open_files_limit_now
    try:
        RunManager().start(initializer)
    except synchro.ManagerNotStarted as error:
        with open(path, "w") as out:
            out.write(str(error))


@pytest.mark.usefixtures("no_leftover_processes")
@pytest.mark.parametrize("where", ["starter", "manager's process"])
def test_a_manager_that_cannot_start_says_why_in_one_line(tmp_path, capfd, where):
    said = tmp_path / "said"
    assert run_children(_start_at_the_limit, (where, str(said)), timeout=30, must_end=True) == [0]
    assert said.read_text() == (
        "the run's manager could not be started: a limit on open files was met "
        "(Too many open files)"
    )
    # Its process, where it had one, ended quietly: the one line is its starter's.
    assert capfd.readouterr().err == ""


@pytest.mark.timeout(60)
def test_a_plain_fork_s_child_asks_on_a_connection_of_its_own(run_manager):
    # The parent's thread has its connection open when a helper is forked with os.fork, which
    # multiprocessing's own after-fork hooks do not reach; both then ask at once. On one shared
    # connection each would take answers of the other's questions, or wait for ever.
    namespace = run_manager.Namespace()
    namespace.parent = "parent"
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            namespace.child = "child"
            code = 0 if all(namespace.child == "child" for _ in range(300)) else 2
        finally:
            os._exit(code)
    answers = [namespace.parent for _ in range(300)]
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert set(answers) == {"parent"}
