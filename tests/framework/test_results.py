"""Result values: roll-up, clones, text forms, pickling; the result counter; reporting ids."""

import pickle

import pytest

from runtime_fakes import FORK
from helpers import run_children
from tessel import results
from tessel.results import (
    Aborted,
    Blocked,
    Errored,
    Failed,
    Passed,
    Passx,
    ResultCounter,
    Skipped,
    from_str,
)
from tessel.results import context

ALL = [Passed, Passx, Failed, Errored, Aborted, Blocked, Skipped]
SEVERITY = [Skipped, Passed, Passx, Failed, Blocked, Errored, Aborted]


@pytest.mark.parametrize(
    "left, right, expected",
    [
        (Passed, Passed, Passed),
        (Passed, Skipped, Passed),
        (Skipped, Skipped, Skipped),
        (Passed, Passx, Passx),
        (Passx, Failed, Failed),
        (Failed, Blocked, Blocked),
        (Passed, Blocked, Blocked),
        (Blocked, Errored, Errored),
        (Errored, Aborted, Aborted),
        (Skipped, Failed, Failed),
        (Aborted, Passed, Aborted),
    ],
)
def test_roll_up_table_is_symmetric(left, right, expected):
    assert left + right is expected
    assert right + left is expected


def test_roll_up_follows_the_documented_order():
    for lower, higher in zip(SEVERITY, SEVERITY[1:]):
        assert lower + higher is higher
    assert sum(SEVERITY) is Aborted
    assert sum(reversed(SEVERITY)) is Aborted


def test_zero_is_neutral_so_sum_works():
    for result in ALL:
        assert 0 + result is result
        assert result + 0 is result
    assert sum([Passed, Failed, Passed]) is Failed
    assert sum([]) == 0


@pytest.mark.parametrize("other", [1, 0.0, False, None, "failed"])
def test_adding_anything_else_is_a_type_error(other):
    with pytest.raises(TypeError):
        Passed + other
    with pytest.raises(TypeError):
        other + Passed


def test_in_place_add_rebinds_without_changing_operands():
    total = Passed
    other = Failed.clone("boom")
    total += other
    assert total == Failed and total.reason == "boom"
    assert Passed.name == "passed" and Passed.reason is None
    assert other.reason == "boom"


def test_results_are_immutable():
    with pytest.raises(AttributeError):
        Failed.reason = "x"


def test_tie_keeps_the_left_operand_and_its_reason():
    first, second = Failed.clone("first"), Failed.clone("second")
    assert (first + second).reason == "first"
    assert (Passed + first).reason == "first"


def test_clone_is_equal_to_its_kind_and_carries_reason_and_data():
    clone = Errored.clone(reason="crash", data={"trace": "tb"})
    assert clone == Errored and clone is not Errored
    assert hash(clone) == hash(Errored)
    assert {clone: 1}[Errored] == 1
    assert (clone.reason, clone.data) == ("crash", {"trace": "tb"})
    assert Errored.clone("positional").reason == "positional"
    assert Errored.clone(None).reason is None
    assert clone != Failed and not (clone != Errored)
    assert clone.clone("again") == Errored


@pytest.mark.parametrize("result", ALL)
def test_text_forms(result):
    assert str(result) == result.name == result.name.lower()
    assert result.name.upper() in {
        "PASSED",
        "PASSX",
        "FAILED",
        "ERRORED",
        "ABORTED",
        "BLOCKED",
        "SKIPPED",
    }
    assert repr(result) == result.name.capitalize()
    assert getattr(results, repr(result)) is result


def test_clone_repr():
    assert repr(Failed.clone("x")) == "Failed.clone('x')"
    assert repr(Failed.clone("x", data={"a": 1})) == "Failed.clone('x', data={'a': 1})"


@pytest.mark.parametrize(
    "text, expected", [("failed", Failed), ("PASSX", Passx), ("Skipped", Skipped)]
)
def test_from_str(text, expected):
    assert from_str(text) is expected


@pytest.mark.parametrize(
    "text, error", [("fail", ValueError), ("", ValueError), (None, TypeError), (Failed, TypeError)]
)
def test_from_str_rejects_what_is_no_result_name(text, error):
    with pytest.raises(error):
        from_str(text)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_keeps_singletons_and_clones(protocol):
    for result in ALL:
        assert pickle.loads(pickle.dumps(result, protocol)) is result
    clone = pickle.loads(pickle.dumps(Blocked.clone("why", data={"k": [1]}), protocol))
    assert clone == Blocked and clone is not Blocked
    assert (clone.reason, clone.data) == ("why", {"k": [1]})


def _store_results(namespace):
    namespace.result = Passed + Blocked
    namespace.error = Errored.clone(reason="Caught error", data="traceback")


def test_results_travel_through_a_manager_namespace():
    with FORK.Manager() as manager:
        namespace = manager.Namespace()
        assert run_children(_store_results, (namespace,)) == [0]
        assert namespace.result is Blocked
        error = namespace.error
        assert error == Errored and (error.reason, error.data) == ("Caught error", "traceback")


def test_result_counter_starts_at_zero_for_every_result():
    counter = ResultCounter()
    assert list(counter) == [
        "passed",
        "passx",
        "failed",
        "errored",
        "aborted",
        "blocked",
        "skipped",
    ]
    assert set(counter.values()) == {0}
    with pytest.raises(AttributeError):
        counter.nonsense


def test_result_counter_update_takes_the_given_counts():
    counter = ResultCounter()
    counter.update({"failed": 2, "PASSED": 3})
    counter.update({Failed: 1, "none": 4})
    assert counter.failed == counter["failed"] == 1
    assert counter.passed == 3
    assert counter["none"] == 4
    assert dict(counter)["skipped"] == 0


@pytest.mark.parametrize(
    "bad", [{"passed": 1, "failed": -1}, {"passed": 1, "failed": "2"}, {"passed": 1, 3: 1}]
)
def test_result_counter_rejects_bad_counts_and_keeps_its_own(bad):
    counter = ResultCounter()
    counter.update({"passed": 7})
    with pytest.raises((TypeError, ValueError)):
        counter.update(bad)
    assert counter.passed == 7 and counter.failed == 0


class _Task:
    uid = context.TestableId("Task-2")


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda: context.TestableId("Task-1"), "Task-1"),
        (lambda: context.TestableId("tc", parent=context.TestableId("Task-1")), "Task-1.tc"),
        (lambda: context.TestableId("PreTaskPlugin-3", parent=_Task()), "Task-2.PreTaskPlugin-3"),
    ],
)
def test_testable_id_text_is_the_path_from_its_parents(make, text):
    assert str(make()) == text


@pytest.mark.parametrize(
    "uid, parent, error",
    [("", None, ValueError), (5, None, ValueError), ("x", object(), TypeError)],
)
def test_testable_id_rejects_bad_input(uid, parent, error):
    with pytest.raises(error):
        context.TestableId(uid, parent=parent)
