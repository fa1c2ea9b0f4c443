"""The run reporter and the report service's lifetime: started in the run directory, the
reports written at stop, and the steps of start and stop with their failures."""

import logging
import os
import types

import pytest

from tessel import configuration as cfg
from tessel.brisko.reporter import quin
from tessel.reporter import ReportError, Explorer, ReportClient
from tessel.results import Passed

from quin_stand_ins import LOGGER, Plugin, make_runtime, run_reporter


def test_start_serves_in_the_run_directory_and_stop_writes_the_reports(tmp_path, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    reporter = quin.QuinReporter(make_runtime(tmp_path))
    assert reporter.details() is None
    reporter.start()
    try:
        assert caplog.messages == ["Creating instance to Reporter Server"]
        assert reporter.server.runtimedir == str(tmp_path)
        assert reporter.socketpath == reporter.server._socketpath == str(tmp_path / "report.sock")
        assert isinstance(reporter.client, ReportClient)
        assert reporter.client.socketpath == reporter.socketpath and reporter.client._forked
        first, second = reporter.details(), reporter.details()
        assert isinstance(first, Explorer) and first is not second
        assert first._client is second._client is reporter.client
        reporter.client.start_testsuite(name="demo")
        assert first.name == "demo"
    finally:
        reporter.stop()
    assert sorted(os.listdir(tmp_path)) == ["report.journal", "results.json", "results.xml"]
    assert reporter.client._sock is None and not reporter.client._forked
    assert reporter.server._process is None and isinstance(reporter.details(), Explorer)


class FakeServer:
    def __init__(self, log, runtimedir):
        self.log, self._socketpath = log, runtimedir + "/sock"
        log.append(("ReportServer", runtimedir))

    def __getattr__(self, name):
        return lambda: self.log.append((name,))


class FakeClient(FakeServer):
    def __init__(self, log, socketpath, fail=None):
        self.log, self.fail = log, fail
        log.append(("ReportClient", socketpath))

    def __getattr__(self, name):
        def call():
            self.log.append((name,))
            if self.fail and name == self.fail[0]:
                raise self.fail[1]

        return call


def fake_service(monkeypatch, fail=None):
    log = []
    monkeypatch.setattr(quin, "ReportServer", lambda runtimedir: FakeServer(log, runtimedir))
    monkeypatch.setattr(quin, "ReportClient", lambda socketpath: FakeClient(log, socketpath, fail))
    return log


def test_start_and_stop_steps_in_order(monkeypatch):
    log = fake_service(monkeypatch)
    reporter = quin.QuinReporter(make_runtime())
    reporter.start()
    assert reporter.socketpath == "/nonexistent/sock"
    reporter.stop()
    assert log == [
        ("ReportServer", "/nonexistent"),
        ("start_server",),
        ("ReportClient", "/nonexistent/sock"),
        ("connect",),
        ("enable_forked",),
        ("generate_report",),
        ("generate_xml",),
        ("disable_forked",),
        ("close",),
        ("stop_server",),
    ]


@pytest.mark.parametrize(
    "configured, option", [({"report.xml": False}, False), ({"report.xml": True}, True)]
)
def test_stop_without_xml_report(monkeypatch, configured, option):
    log = fake_service(monkeypatch)
    with cfg.temporary(configured):
        reporter = quin.QuinReporter(make_runtime(no_xml_report=option))
    reporter.start()
    reporter.stop()
    assert ("generate_xml",) not in log and log[-1] == ("stop_server",)


def test_xml_report_error_is_logged_and_stop_carries_on(monkeypatch, caplog):
    log = fake_service(monkeypatch, fail=("generate_xml", OSError("disk full")))
    reporter = quin.QuinReporter(make_runtime())
    reporter.start()
    reporter.stop()
    assert log[-3:] == [("disable_forked",), ("close",), ("stop_server",)]
    [record] = [r for r in caplog.records if r.name == LOGGER and r.levelno == logging.ERROR]
    assert record.getMessage() == "Error when generating XML:"
    assert record.exc_info[1].args == ("disk full",)
    assert reporter.xml_error == "disk full"


def test_xml_report_the_service_could_not_write_is_one_error_line(monkeypatch, caplog):
    refusal = ReportError("cannot write /runs/r/results.xml: No space left on device")
    log = fake_service(monkeypatch, fail=("generate_xml", refusal))
    reporter = quin.QuinReporter(make_runtime())
    reporter.start()
    assert reporter.xml_error is None
    reporter.stop()
    assert log[-3:] == [("disable_forked",), ("close",), ("stop_server",)]
    [record] = [r for r in caplog.records if r.name == LOGGER and r.levelno == logging.ERROR]
    assert record.getMessage() == "Error when generating XML: " + str(refusal)
    assert record.exc_info is None
    assert reporter.xml_error == str(refusal)


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(2)])
def test_interrupt_while_writing_xml_passes(monkeypatch, error):
    log = fake_service(monkeypatch, fail=("generate_xml", error))
    reporter = quin.QuinReporter(make_runtime())
    reporter.start()
    with pytest.raises(type(error)):
        reporter.stop()
    # The service is stopped all the same.
    assert log[-4:] == [("generate_xml",), ("disable_forked",), ("close",), ("stop_server",)]


@pytest.mark.parametrize(
    "step, error, calls, last_steps",
    [
        # A service its client cannot reach is stopped: it would outlive the run.
        ("connect", ConnectionRefusedError(), ["start"], [("connect",), ("stop_server",)]),
        # The service is stopped all the same.
        (
            "generate_report",
            RuntimeError("no"),
            ["start", "stop"],
            [("generate_report",), ("disable_forked",), ("close",), ("stop_server",)],
        ),
    ],
)
def test_failures_of_start_and_stop_pass_and_stop_the_steps(
    monkeypatch, step, error, calls, last_steps
):
    log = fake_service(monkeypatch, fail=(step, error))
    reporter = quin.QuinReporter(make_runtime())
    for call in calls[:-1]:
        getattr(reporter, call)()
    with pytest.raises(type(error)):
        getattr(reporter, calls[-1])()
    assert reporter.server is not None and reporter.client is not None
    assert log[-len(last_steps) :] == last_steps


def test_stop_before_start_fails():
    with pytest.raises(AttributeError):
        quin.QuinReporter(make_runtime()).stop()


def test_plugin_and_child_make_reporters_with_the_run_reporter_as_parent():
    reporter = run_reporter()
    plugin, job = Plugin(), object()
    plugin_reporter = reporter.plugin(plugin, job)
    assert type(plugin_reporter) is quin.QuinPluginReporter
    assert (plugin_reporter.parent, plugin_reporter.plugin, plugin_reporter.obj) == (
        reporter,
        plugin,
        job,
    )
    assert plugin_reporter.started is False
    job_reporter = reporter.child()
    assert type(job_reporter) is quin.QuinJobReporter and job_reporter.parent is reporter
    assert job_reporter.client is reporter.client


def test_reporters_made_before_start_use_the_client_once_there_is_one(tmp_path):
    reporter = quin.QuinReporter(make_runtime(tmp_path))
    plugin_reporter = reporter.plugin(Plugin(), types.SimpleNamespace(uid="job-1"))
    reporter.start()
    try:
        plugin_reporter.start()
        with plugin_reporter.report("step"):
            pass
        plugin_reporter.stop()
        [plugin] = reporter.details().plugins
        assert (plugin.id, plugin.job_id, plugin.sections[0].result) == (
            "PreJobPlugin-3",
            "job-1",
            Passed,
        )
    finally:
        reporter.stop()
