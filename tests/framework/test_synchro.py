"""The run's manager: namespaces and dictionaries that cost one connection each and otherwise
behave as the standard manager's."""

import gc
import multiprocessing
import pickle
from multiprocessing import connection

import pytest

from tessel.brisko.synchro import RunManager

FORK = multiprocessing.get_context("fork")


@pytest.fixture
def run_manager():
    manager = RunManager()
    manager.start()
    yield manager
    manager.shutdown()


def _store(namespace, shared):
    namespace.result = "passed"
    shared["child"] = True


@pytest.mark.parametrize("make", [lambda m: m.Namespace(), lambda m: m.dict()])
def test_one_connection_per_object(run_manager, monkeypatch, make):
    made = []
    answer = connection.answer_challenge

    def counted(conn, authkey):
        made.append(conn)
        return answer(conn, authkey)

    monkeypatch.setattr(connection, "answer_challenge", counted)
    kept = make(run_manager)
    assert len(made) == 1
    del kept
    gc.collect()
    assert len(made) == 2  # letting the object go is one more


@pytest.mark.usefixtures("no_leftover_processes")
def test_objects_are_shared_with_forked_children_and_let_go_when_dropped(run_manager):
    namespace, shared = run_manager.Namespace(), run_manager.dict({"parent": True})
    assert run_manager._number_of_objects() == 2
    child = FORK.Process(target=_store, args=(namespace, shared))
    child.start()
    child.join(30)
    assert child.exitcode == 0
    assert namespace.result == "passed" and dict(shared) == {"parent": True, "child": True}
    assert not hasattr(namespace, "error")  # never set: missing

    copy = pickle.loads(pickle.dumps(shared))
    assert copy["child"] is True
    del namespace, shared, copy
    gc.collect()
    assert run_manager._number_of_objects() == 0
