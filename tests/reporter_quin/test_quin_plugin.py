"""The plugin reporter: a plugin run reported in a job or a task stage, its log file, the
section contexts it makes and the report_func decorator."""

import types

import pytest

from tessel import configuration as cfg
from tessel.brisko.reporter import quin
from tessel.results import Errored
from tessel.results.context import TestableId as ReportId

from quin_stand_ins import Broken, Plugin, RecordingClient, plugin_reporter, run_reporter


class Task:
    taskid = "Task-2"

    def __init__(self):
        self.uid = ReportId("Task-2")


@pytest.mark.parametrize(
    "obj, expected",
    [
        (types.SimpleNamespace(uid="J1"), [("job_id", "J1")]),
        (types.SimpleNamespace(uid=""), []),
        (object(), []),
    ],
)
def test_plugin_start_in_a_job_stage(obj, expected):
    client = RecordingClient()
    reporter = plugin_reporter(client, Plugin(uid=ReportId("PreJobPlugin-3")), obj)
    assert reporter.start() is None and reporter.started is True
    assert client.calls == [
        (
            "start_plugin",
            [("id", "PreJobPlugin-3"), ("name", "DemoPlugin"), ("type", "PreJobPlugin")] + expected,
        )
    ]


def test_plugin_start_in_a_task_stage_names_the_task():
    client = RecordingClient()
    task = Task()
    plugin = Plugin(uid=ReportId("PreTaskPlugin-3", parent=task), context_type="PreTaskPlugin")
    plugin_reporter(client, plugin, task).start()
    [(op, fields)] = client.calls
    assert [key for key, _ in fields] == ["id", "name", "type", "task_id", "job_id"]
    assert fields[0] == ("id", "Task-2.PreTaskPlugin-3") and fields[3] == ("task_id", "Task-2")
    assert fields[4][1] is task.uid


@pytest.mark.parametrize(
    "start_logfile, stop_logfile, start_fields, stop_fields",
    [
        ("absent", "absent", [], []),
        ("", None, [], []),
        ("clean.log", "clean.log", [("logfile", "clean.log")], [("logfile", "clean.log")]),
        ("absent", "/runs/TaskLog.Task-1", [], [("logfile", "/runs/TaskLog.Task-1")]),
    ],
)
def test_plugin_logfile_is_read_at_start_and_again_at_stop(
    start_logfile, stop_logfile, start_fields, stop_fields
):
    client = RecordingClient()
    plugin = Plugin() if start_logfile == "absent" else Plugin(logfile=start_logfile)
    reporter = plugin_reporter(client, plugin)
    reporter.start()
    if stop_logfile != "absent":
        plugin.logfile = stop_logfile
    assert reporter.stop() is None and reporter.started is False
    assert client.calls[0][1][4:] == start_fields
    assert client.calls[1] == ("stop_plugin", stop_fields)


def test_plugin_stop_without_start_still_sends_and_start_failure_keeps_started():
    client = RecordingClient()
    reporter = plugin_reporter(client)
    reporter.stop()
    assert client.calls == [("stop_plugin", [])] and reporter.started is False

    client.fail["start_plugin"] = ConnectionError()
    with pytest.raises(ConnectionError):
        reporter.start()
    assert reporter.started is False


@pytest.mark.parametrize(
    "plugin, obj, error",
    [
        (Plugin(), Broken(types.SimpleNamespace(), RuntimeError("boom"), "taskid"), RuntimeError),
        (Plugin(), Broken(types.SimpleNamespace(), RuntimeError("boom"), "uid"), RuntimeError),
        (Broken(Plugin(), RuntimeError("boom"), "logfile"), object(), RuntimeError),
        (Broken(Plugin(), AttributeError("no"), "context_type"), object(), AttributeError),
    ],
)
def test_plugin_attribute_errors_other_than_absence_pass(plugin, obj, error):
    client = RecordingClient()
    with pytest.raises(error):
        plugin_reporter(client, plugin, obj).start()
    assert client.calls == []


@pytest.mark.parametrize(
    "configured, expected", [({}, None), ({"reporter.plugin.passx_on_fail": True}, True)]
)
def test_passx_on_fail_is_read_once_at_construction(configured, expected):
    with cfg.temporary(configured):
        reporter = plugin_reporter()
    with cfg.temporary({"reporter.plugin.passx_on_fail": "later"}):
        assert reporter.passx_on_fail is expected
        assert reporter.report("x").passx_on_fail is expected


def test_plugin_reporter_needs_plugin_and_obj():
    parent = run_reporter()
    for kwargs in ({"plugin": Plugin()}, {"obj": object()}):
        with pytest.raises(TypeError):
            quin.QuinPluginReporter(parent=parent, **kwargs)


def test_report_makes_a_section_context_and_sends_nothing():
    client = RecordingClient()
    reporter = plugin_reporter(client)
    reporter.passx_on_fail = "px"
    context = reporter.report("prepare", 1, 2)
    assert type(context) is quin.QuinPluginContext
    assert (
        context.name,
        context.client,
        context.passx_on_fail,
        context.suppress,
        context.type,
    ) == ("prepare", client, "px", False, "PluginSection")
    context = reporter.report(name="load", suppress=1, type_="CleanSection")
    assert (context.name, context.suppress, context.type) == ("load", 1, "CleanSection")
    assert client.calls == []


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"client": object()}, "got multiple values for keyword argument 'client'"),
        ({"passx_on_fail": True}, "got multiple values for keyword argument 'passx_on_fail'"),
        ({"colour": "red"}, "colour"),
    ],
)
def test_report_keywords_the_context_cannot_take(kwargs, message):
    with pytest.raises(TypeError, match=message):
        plugin_reporter().report("x", **kwargs)


def test_report_func_hands_three_positional_arguments_to_the_package_function(monkeypatch):
    calls = []
    monkeypatch.setattr(quin, "report_func", lambda *args, **kw: calls.append((args, kw)) or "d")
    assert quin.QuinPluginReporter.report_func("setup") == "d"
    assert quin.QuinPluginReporter.report_func("setup", True, type_="T") == "d"
    assert calls == [(("setup", None, None), {}), (("setup", True, "T"), {})]


def test_report_func_decorator_reports_a_section():
    client = RecordingClient()

    @quin.QuinPluginReporter.report_func("helper", suppress=True)
    def helper(reporter):
        raise ValueError("x")

    assert helper(plugin_reporter(client)) is None
    assert client.calls[0][1][0] == ("id", "helper")
    assert client.calls[-1] == ("stop_section", [("result", Errored)])
