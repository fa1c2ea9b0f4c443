"""The plugin context: its attributes, the results it records and what its exit reports for
the block's outcome."""

import pytest

from tessel.brisko.reporter import quin
from tessel.log import TaskLogHandler, managed_handlers
from tessel.results import Errored, Failed, Passed, Passx, Skipped
from tessel.results.context import TestableId as ReportId

from quin_stand_ins import RecordingClient, make_runtime


def test_context_attributes_and_entry(tmp_path, monkeypatch):
    client = RecordingClient()
    context = quin.QuinPluginContext("prep", client, 0, "px", "Clean")
    assert list(vars(context).items()) == [
        ("name", "prep"),
        ("client", client),
        ("suppress", 0),
        ("type", "Clean"),
        ("result", None),
        ("passx_on_fail", "px"),
    ]
    assert client.calls == []

    monkeypatch.setattr(managed_handlers, "tasklog", TaskLogHandler())
    assert context.__enter__() is context
    monkeypatch.setattr(managed_handlers, "tasklog", TaskLogHandler(tmp_path / "TaskLog.Task-1"))
    uid = ReportId("x")
    with quin.QuinPluginContext(name=uid, client=client):
        pass
    assert client.calls[0] == (
        "start_section",
        [("id", "prep"), ("type", "Clean"), ("logfile", None)],
    )
    # The name goes out as it is, not as its text.
    assert client.calls[1] == (
        "start_section",
        [("id", uid), ("type", "PluginSection"), ("logfile", tmp_path / "TaskLog.Task-1")],
    )
    managed_handlers.tasklog.close()


@pytest.mark.parametrize(
    "data, sent", [(None, None), (5, {"value": 5}), ([1], {"value": [1]}), ({"a": 1}, "same")]
)
@pytest.mark.parametrize(
    "method, kind", [("errored", Errored), ("failed", Failed), ("skipped", Skipped)]
)
def test_recorded_results(method, kind, data, sent):
    context = quin.QuinPluginContext("s", RecordingClient())
    assert getattr(context, method)("why", data=data) is None
    assert context.result == kind and context.result.reason == "why"
    if sent == "same":
        assert context.result.data is data
    else:
        assert context.result.data == sent
    getattr(context, method)()
    assert (context.result.reason, context.result.data) == (None, None)


class DictSub(dict):
    pass


def test_recorded_result_keeps_a_dict_subclass():
    context = quin.QuinPluginContext("s", RecordingClient())
    data = DictSub(a=1)
    context.failed("x", data)
    assert context.result.data is data


def run_block(context, record=None, raise_=None):
    with context:
        if record:
            getattr(context, record[0])(*record[1:])
        if raise_ is not None:
            raise raise_


@pytest.mark.parametrize(
    "passx, record, raise_, service, sent",
    [
        # a normal end with nothing recorded and nothing in the service: passed
        (False, None, None, {}, Passed),
        (True, None, None, {"result": None}, Passed),
        # the service already holds a result: left standing
        (False, None, None, {"result": Failed}, None),
        (True, None, None, {"result": Failed}, None),
        # a recorded result
        (False, ("failed", "why"), None, {}, Failed.clone("why")),
        (True, ("failed", "why"), None, {}, Passx),
        (True, ("errored", "e"), None, {}, Passx),
        (True, ("skipped", "s"), None, {}, Skipped.clone("s")),
        # an exception replaces whatever was recorded
        (
            False,
            ("skipped", "s"),
            ValueError("bad value"),
            {},
            Errored.clone("ValueError: bad value"),
        ),
        (True, ("skipped", "s"), ValueError("bad value"), {}, Passx),
        (False, None, RuntimeError(), {}, Errored.clone("RuntimeError: ")),
    ],
)
def test_exit_result(passx, record, raise_, service, sent):
    client = RecordingClient(section=service)
    context = quin.QuinPluginContext("s", client, suppress=True, passx_on_fail=passx)
    run_block(context, record, raise_)
    last = client.calls[-1]
    if sent is None:
        assert last == ("stop_section", []) and context.result is None
        return
    [(key, value)] = last[1]
    assert last[0] == "stop_section" and key == "result"
    assert value == sent and value.reason == sent.reason and context.result is value
    if sent in (Passed, Passx):
        assert value is sent  # the plain value, without a reason
    asked = "get_section" in client.ops()
    assert asked is (record is None and raise_ is None)


@pytest.mark.parametrize(
    "exc_type, exc_value, reason",
    [
        (KeyError, None, "KeyError"),
        (ValueError, ValueError(""), "ValueError: "),
        (KeyError, KeyError("k"), "KeyError: 'k'"),
    ],
)
def test_exit_reason_from_type_and_value(exc_type, exc_value, reason):
    client = RecordingClient()
    context = quin.QuinPluginContext("s", client)
    assert context.__exit__(exc_type, exc_value, None) is False
    assert context.result == Errored and context.result.reason == reason


@pytest.mark.parametrize(
    "suppress, swallowed", [(False, False), (None, False), ("yes", True), (1, True)]
)
def test_exit_returns_suppress_unchanged(suppress, swallowed):
    context = quin.QuinPluginContext("s", RecordingClient(), suppress=suppress)
    assert context.__exit__(ValueError, ValueError("x"), None) is suppress
    if swallowed:
        run_block(context, raise_=ValueError("x"))
    else:
        with pytest.raises(ValueError):
            run_block(context, raise_=ValueError("x"))


def test_interrupt_in_the_block_is_reported_and_passes():
    client = RecordingClient()
    with pytest.raises(KeyboardInterrupt):
        run_block(quin.QuinPluginContext("s", client), raise_=KeyboardInterrupt())
    assert client.calls[-1] == ("stop_section", [("result", Errored)])


@pytest.mark.parametrize(
    "fail, suppress, raise_",
    [
        ({"stop_section": ConnectionError("gone")}, True, ValueError("x")),
        ({"get_section": LookupError("no open section")}, False, None),
    ],
)
def test_client_error_on_exit_replaces_the_block_exception(fail, suppress, raise_):
    [error] = fail.values()
    context = quin.QuinPluginContext("s", RecordingClient(fail=fail), suppress=suppress)
    with pytest.raises(type(error)):
        run_block(context, raise_=raise_)


def test_contexts_against_the_report_service(tmp_path):
    reporter = quin.QuinReporter(make_runtime(tmp_path))
    reporter.start()
    try:
        client = reporter.client
        client.start_plugin(id="PrePlugin-1")
        # The inner section's result rolls up into the outer one, which then keeps it.
        with quin.QuinPluginContext("outer", client) as outer:
            with quin.QuinPluginContext("inner", client) as inner:
                inner.failed("bad")
        with quin.QuinPluginContext("raises", client, suppress=True, passx_on_fail=True):
            raise ValueError("x")
        with quin.QuinPluginContext("skips", client, passx_on_fail=True) as skips:
            skips.skipped()
        client.stop_plugin()
        [plugin] = reporter.details().plugins
    finally:
        reporter.stop()
    assert outer.result is None and inner.result == Failed
    assert [(s.id, s.result) for s in plugin.sections] == [
        ("outer", Failed),
        ("raises", Passx),
        ("skips", Skipped),
    ]
    assert plugin.sections[0].sections[0].fullid == "PrePlugin-1.outer.inner"
