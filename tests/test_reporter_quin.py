"""The run's reporters: the report service's lifetime, the job's test suite, plugin runs, their
sections and section contexts, and the messages each sends."""

import argparse
import getpass
import inspect
import logging
import os
import subprocess
import sys
import types

import pytest

from tessel import configuration as cfg
from tessel.brisko.reporter import quin
from tessel.brisko.reporter.base import Reporter
from tessel.brisko.reporter.context import ContextReporter
from tessel.info import __version__
from tessel.log import TaskLogHandler, managed_handlers
from tessel.reporter import ReportError, Explorer, ReportClient
from tessel.results import Errored, Failed, Passed, Passx, Skipped
from tessel.results.context import TestableId as ReportId

LOGGER = "tessel.brisko.reporter.quin"


pytestmark = pytest.mark.usefixtures("no_leftover_processes")


# ---------------------------------------------------------------------------------------------
# Stand-ins for the runtime, the report client and the objects reported


class RecordingClient:
    """Records every message with its fields in the order they were given."""

    def __init__(self, section=None, fail=None):
        self.calls = []
        self.section = {} if section is None else section
        self.fail = fail or {}

    def _record(self, op, fields):
        self.calls.append((op, list(fields.items())))
        if op in self.fail:
            raise self.fail[op]

    def __getattr__(self, op):
        if op.startswith("_"):
            raise AttributeError(op)
        return lambda **fields: self._record(op, fields)

    def get_section(self):
        self._record("get_section", {})
        return self.section

    def ops(self):
        return [op for op, _ in self.calls]

    def fields(self, op):
        [entry] = [fields for name, fields in self.calls if name == op]
        return entry


def make_args(**values):
    args = dict(
        image=None,
        release=None,
        branch=None,
        component=None,
        label=None,
        meta=None,
        source_id=None,
        no_xml_report=False,
    )
    args.update(values)
    return argparse.Namespace(**args)


def make_runtime(tmp_path=None, **args):
    return types.SimpleNamespace(
        args=make_args(**args),
        directory=str(tmp_path) if tmp_path else "/nonexistent",
        env=types.SimpleNamespace(
            argv=types.SimpleNamespace(all=["tessel", "run", "job", "j.py"]),
            host=types.SimpleNamespace(name="host-1"),
        ),
        logbay=types.SimpleNamespace(archive_file="/runs/j.zip"),
        tasks=types.SimpleNamespace(count=2),
    )


def run_reporter(client=None, **kwargs):
    """A run reporter with a recording client, as after start()."""
    reporter = quin.QuinReporter(make_runtime(**kwargs.pop("args", {})), **kwargs)
    reporter.client = client or RecordingClient()
    return reporter


class Plugin:
    def __init__(
        self, uid="PreJobPlugin-3", name="DemoPlugin", context_type="PreJobPlugin", **extra
    ):
        self.uid, self.name, self.context_type = uid, name, context_type
        vars(self).update(extra)


class Section:
    """A section object as a plugin library has it; only the given attributes exist."""

    def __init__(self, uid="clean", **attrs):
        self.uid = uid
        self.source = types.SimpleNamespace(name="/lib/clean.py", location=42)
        vars(self).update(attrs)


class Broken:
    """Raises the given error on reading any of the given attributes."""

    def __init__(self, base, error, *names):
        self._base, self._error, self._names = base, error, names

    def __getattr__(self, name):
        if name in self._names:
            raise self._error
        return getattr(self._base, name)


# ---------------------------------------------------------------------------------------------
# The module


def test_module_names_constants_and_classes():
    assert (
        quin.XML_CONFIG,
        quin.MAX_WAIT_TIME,
        quin.MAX_WAIT_TIME_DEFAULT_SECS,
        quin.REPORT_GIT_INFO,
    ) == ("report.xml", "interaction.max_wait_time", 3, "report.git_info")
    assert quin.logger is logging.getLogger(LOGGER)
    assert quin.tessel_version == __version__
    assert quin.configuration is cfg and quin.managed_handlers is managed_handlers
    for name in (
        "os",
        "sys",
        "json",
        "base64",
        "getpass",
        "logging",
        "requests",
        "validate_suite_name",
        "report_func",
        "load_dict_from_cli",
    ):
        assert hasattr(quin, name), name

    classes = [
        name
        for name, value in vars(quin).items()
        if isinstance(value, type) and value.__module__ == LOGGER
    ]
    assert classes == [
        "QuinReporter",
        "QuinPluginReporter",
        "QuinPluginSectionReporter",
        "QuinPluginContext",
        "QuinJobReporter",
    ]
    assert quin.QuinReporter.__bases__ == (Reporter,)
    for cls in (quin.QuinPluginReporter, quin.QuinPluginSectionReporter, quin.QuinJobReporter):
        assert cls.__bases__ == (ContextReporter,)
    assert quin.QuinPluginContext.__bases__ == (object,)
    assert "__init__" not in vars(quin.QuinJobReporter)


def test_run_reporter_docstring_reads_line_by_line():
    assert quin.QuinReporter.__doc__.split("\n") == [
        "QuinReporter",
        "",
        "    Brisko default reporter that calls QuinClient to start and stop job/task",
        "    reporting contexts. At the end of jobfile execution, this class also",
        "    generates:",
        "",
        "        - corresponding jobfile results and email report contents.",
        "        - Result yaml file",
        "        - ResultDetails/ResultSummary xml files",
        "    ",
    ]


@pytest.mark.parametrize(
    "member, signature",
    [
        (quin.QuinReporter.configure_parser, "(parser, legacy_cli=True)"),
        (
            quin.QuinReporter.__init__,
            "(self, *args, image=None, release=None, branch=None, component=None, label=None, "
            "meta=None, source_id=None, **kwargs)",
        ),
        (quin.QuinReporter.plugin, "(self, plugin, obj)"),
        (quin.QuinPluginReporter.__init__, "(self, *args, plugin, obj, **kwargs)"),
        (quin.QuinPluginReporter.report_func, "(name, suppress=None, type_=None)"),
        (quin.QuinPluginReporter.report, "(self, name, *args, **kwargs)"),
        (quin.QuinPluginSectionReporter.__init__, "(self, section, *args, **kwargs)"),
        (quin.QuinPluginSectionReporter.stop, "(self, type_=None, val=None, tb=None)"),
        (
            quin.QuinPluginContext.__init__,
            "(self, name, client, suppress=False, passx_on_fail=False, type_='PluginSection')",
        ),
        (quin.QuinPluginContext.__exit__, "(self, exc_type, exc_value, exc_tb)"),
        (quin.QuinPluginContext.errored, "(self, reason=None, data=None)"),
        (quin.QuinJobReporter.start, "(self, job)"),
    ],
)
def test_signatures(member, signature):
    assert str(inspect.signature(member)) == signature


@pytest.mark.parametrize("blocked", ["requests", "tessel.cli.utils", "tessel.reporter.utils"])
def test_module_does_not_load_without_its_imports(blocked):
    # Imported afresh in another interpreter: a loaded extension module cannot be loaded again.
    code = (
        "import sys; sys.modules[%r] = None\n"
        "try:\n    import tessel.brisko.reporter.quin\n"
        "except ImportError:\n    sys.exit(3)\n" % blocked
    )
    done = subprocess.run([sys.executable, "-c", code], timeout=60)
    assert done.returncode == 3


# ---------------------------------------------------------------------------------------------
# QuinReporter: options and construction

OPTIONS = [
    # legacy, double-dash, dest
    ("-image", "--image", "image"),
    ("-release", "--release", "release"),
    ("-branch", "--branch", "branch"),
    ("-component", "--component", "component"),
    ("-label", "--label", "label"),
    ("-meta", "--meta", "meta"),
    ("-source_id", "--source-id", "source_id"),
    ("-no_xml_report", "--no-xml-report", "no_xml_report"),
]


@pytest.mark.parametrize("legacy_cli, form", [(True, 0), (1, 0), (False, 1), ("", 1)])
def test_options_in_one_form_in_the_base_group(legacy_cli, form):
    parser = argparse.ArgumentParser()
    group = quin.QuinReporter.configure_parser(parser, legacy_cli)
    assert group.title == "Reporter" and group in parser._action_groups
    actions = group._group_actions
    assert [(a.option_strings, a.dest) for a in actions] == [
        ([option[form]], option[2]) for option in OPTIONS
    ]

    texts = actions[:5] + [actions[6]]
    assert all(a.type is str and a.metavar == "" and a.default is None for a in texts)
    assert [a.help for a in actions[:5]] == [
        "Specify the image under test",
        "Specify the release being tested",
        "Specify the branch being tested",
        "Specify the component being tested",
        "Specify the label being tested",
    ]
    assert actions[6].help.startswith("PALVO source - eg. ")
    meta = actions[5]
    assert isinstance(meta, argparse._AppendAction)
    assert (meta.type, meta.metavar, meta.default) == (str, "", None)
    assert meta.help.startswith("Specify some meta information as a dict. Supports a JSON string")
    assert "Can be used multiple times in one command. Each value is read as the first" in (
        meta.help
    )
    assert meta.help.endswith("base64 of a JSON object, key=value. Later values win.")
    switch = actions[7]
    assert isinstance(switch, argparse._StoreTrueAction) and switch.default is False
    assert switch.help == "Disable generation of the XML Report"


def test_options_parse_and_help_shows_no_value_names():
    parser = argparse.ArgumentParser()
    quin.QuinReporter.configure_parser(parser, legacy_cli=False)
    args = parser.parse_args(
        [
            "--image",
            "img",
            "--meta",
            "a=1",
            "--meta",
            "b=2",
            "--source-id",
            "src",
            "--no-xml-report",
        ]
    )
    assert (args.image, args.meta, args.source_id, args.no_xml_report) == (
        "img",
        ["a=1", "b=2"],
        "src",
        True,
    )
    assert parser.parse_args([]).meta is None
    help_text = parser.format_help()
    assert "--image  " in help_text and "IMAGE" not in help_text


def test_options_clash_passes_to_the_caller():
    parser = argparse.ArgumentParser()
    parser.add_argument("--image")
    with pytest.raises(argparse.ArgumentError):
        quin.QuinReporter.configure_parser(parser, False)


@pytest.mark.parametrize(
    "keywords, args, expected",
    [
        # command line only
        (
            {},
            dict(image="img", release="r1", branch="b", component="c", label="l", source_id="s"),
            dict(image="img", release="r1", branch="b", component="c", label="l", source_id="s"),
        ),
        # a true keyword wins, a false one falls back
        (
            dict(image="kw-img", release="", label=None),
            dict(image="img", release="r1", label="l"),
            dict(image="kw-img", release="r1", label="l"),
        ),
        # meta strings become one mapping
        ({}, dict(meta=["a=1", '{"b": [1, 2]}']), dict(meta={"a": 1, "b": [1, 2]})),
        # a true meta keyword is kept unparsed and wins
        (dict(meta="x=1"), dict(meta=["a=1"]), dict(meta="x=1")),
        # a false meta keyword falls back to the command line
        (dict(meta={}), dict(meta=["a=1"]), dict(meta={"a": 1})),
        # neither: None
        (dict(meta={}), {}, dict(meta=None)),
    ],
)
def test_build_information_from_keywords_or_command_line(keywords, args, expected):
    reporter = quin.QuinReporter(make_runtime(**args), **keywords)
    for name, value in expected.items():
        assert getattr(reporter, name) == value, name
    assert (reporter.server, reporter.client) == (None, None)
    assert not hasattr(reporter, "socketpath")


def test_run_arguments_are_read_only_for_false_keywords():
    # All seven values given: the command line is asked only for the XML switch.
    runtime = make_runtime()
    runtime.args = argparse.Namespace(no_xml_report=False)
    given = dict(
        image="i", release="r", branch="b", component="c", label="l", meta="m=1", source_id="s"
    )
    reporter = quin.QuinReporter(runtime, **given)
    assert {name: getattr(reporter, name) for name in given} == given


def test_constructor_passes_other_arguments_to_the_base():
    runtime = make_runtime()
    assert quin.QuinReporter(runtime=runtime).runtime is runtime
    with pytest.raises(TypeError):
        quin.QuinReporter(runtime, "extra")


@pytest.mark.parametrize(
    "configured, no_xml_report, expected",
    [
        ({}, False, True),
        ({"report.xml": False}, False, False),
        ({"report.xml": "yes"}, False, "yes"),
        ({"report.xml": True}, True, False),
    ],
)
def test_generate_xml_from_configuration_and_option(configured, no_xml_report, expected):
    with cfg.temporary(configured):
        reporter = quin.QuinReporter(make_runtime(no_xml_report=no_xml_report))
    assert reporter.generate_xml == expected and type(reporter.generate_xml) is type(expected)


def test_generate_xml_defaults_to_true_when_the_key_is_absent(monkeypatch):
    calls = []
    monkeypatch.setattr(
        quin, "configuration", types.SimpleNamespace(get=lambda *a: calls.append(a) or a[-1])
    )
    assert quin.QuinReporter(make_runtime()).generate_xml is True
    assert calls == [("report.xml", True)]


@pytest.mark.parametrize(
    "runtime_args, error",
    [
        (argparse.Namespace(image=None), AttributeError),
        (make_args(meta=["no separator"]), ValueError),
    ],
)
def test_constructor_errors_pass_to_the_caller(runtime_args, error):
    runtime = make_runtime()
    runtime.args = runtime_args
    with pytest.raises(error):
        quin.QuinReporter(runtime)


# ---------------------------------------------------------------------------------------------
# QuinReporter: the report service's lifetime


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
        ("connect", ConnectionRefusedError(), ["start"], [("connect",)]),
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


# ---------------------------------------------------------------------------------------------
# QuinJobReporter: the job's test suite


def make_job(tmp_path, **attrs):
    path = tmp_path / "demo_job.py"
    path.write_text("def main():\n    pass\n")
    job = types.SimpleNamespace(
        job_type="brisko",
        name="demo_job",
        uid="demo_job.uid",
        suite_name="demo suite",
        file=str(path),
        testbed_file=None,
        testbed=None,
        image=None,
        release=None,
        branch=None,
        meta=None,
    )
    vars(job).update(attrs)
    return job


@pytest.fixture
def git_info(monkeypatch):
    """Records get_git_info calls; answers with the test's value (None by default)."""
    info = types.SimpleNamespace(calls=[], value=None)

    def get_git_info(*args, **kwargs):
        info.calls.append((args, kwargs))
        return info.value

    monkeypatch.setattr(quin, "get_git_info", get_git_info)
    return info


@pytest.fixture
def no_ids(monkeypatch):
    for name in ("TESSEL_REQUEST_ID", "TESSEL_BACKEND", "TESSEL_SUITE_ID"):
        monkeypatch.delenv(name, raising=False)


def test_start_copies_build_information_and_opens_the_suite(tmp_path, git_info):
    git_info.value = {"file": "demo_job.py", "commit": "abc"}
    client = RecordingClient()
    reporter = run_reporter(
        client,
        image="img",
        release="r1",
        branch="br",
        component="comp",
        label="lab",
        meta={"k": "v"},
        source_id="src",
    ).child()
    job = make_job(tmp_path, testbed_file="/tb.yaml", suite_name="")
    assert reporter.start(job) is None

    assert reporter.job is job
    assert (job.image, job.release, job.branch, job.component, job.label, job.meta) == (
        "img",
        "r1",
        "br",
        "comp",
        "lab",
        {"k": "v"},
    )
    assert job.file_hash == quin.source_hash(job.file)
    assert git_info.calls == [((job.file, job.file_hash), {})]
    assert client.calls == [
        (
            "start_testsuite",
            [
                ("job_type", "brisko"),
                ("name", "demo_job"),
                ("id", "demo_job.uid"),
                ("suite_name", "demo_job"),
                ("cli", ["tessel", "run", "job", "j.py"]),
                ("jobfile", job.file),
                ("jobfile_hash", job.file_hash),
                ("tesselpath", sys.prefix),
                ("tesselversion", __version__),
                ("host", "host-1"),
                ("submitter", getpass.getuser()),
                ("user", getpass.getuser()),
                ("archivefile", "/runs/j.zip"),
                ("testbed", "/tb.yaml"),
                ("image", "img"),
                ("release", "r1"),
                ("branch", "br"),
                ("component", "comp"),
                ("label", "lab"),
                ("meta", {"k": "v"}),
                ("source_id", "src"),
                ("xref", {"file": "demo_job.py", "commit": "abc"}),
            ],
        )
    ]


def test_start_without_build_information_sends_only_the_always_sent_fields(
    tmp_path, git_info, always_sent_fields
):
    client = RecordingClient()
    reporter = run_reporter(client).child()
    reporter.parent.meta = {}
    job = make_job(tmp_path)
    reporter.start(job)
    # Only the thirteen always-sent fields; the empty meta mapping is copied, not sent.
    assert [key for key, _ in client.fields("start_testsuite")] == always_sent_fields
    assert dict(client.fields("start_testsuite"))["suite_name"] == "demo suite"
    assert job.meta == {} and (job.component, job.label) == (None, None)


@pytest.mark.parametrize(
    "git_config, info, called, sent",
    [
        (False, {"commit": "abc"}, False, False),
        (True, None, True, False),
        (True, {}, True, False),
        (True, {"commit": "abc"}, True, True),
    ],
)
def test_git_information_of_the_job_file(tmp_path, git_info, git_config, info, called, sent):
    git_info.value = info
    client = RecordingClient()
    with cfg.temporary({"report.git_info": git_config}):
        run_reporter(client).child().start(make_job(tmp_path))
    assert bool(git_info.calls) is called
    assert ("xref" in dict(client.fields("start_testsuite"))) is sent


def test_start_failure_passes_and_leaves_what_was_copied(tmp_path, git_info):
    client = RecordingClient()
    reporter = run_reporter(client, image="img").child()
    job = make_job(tmp_path, file=str(tmp_path / "gone.py"))
    with pytest.raises(FileNotFoundError):
        reporter.start(job)
    assert job.image == "img" and client.calls == []


def test_stop_closes_the_suite_with_the_job_values(tmp_path, git_info, monkeypatch):
    monkeypatch.setenv("TESSEL_REQUEST_ID", "req-7")
    monkeypatch.setenv("TESSEL_BACKEND", "ci")
    monkeypatch.setenv("TESSEL_SUITE_ID", "suite-9")
    suite_ids = []
    get_suite_id = quin.get_suite_id
    monkeypatch.setattr(
        quin, "get_suite_id", lambda **kw: suite_ids.append(kw) or get_suite_id(**kw)
    )
    client = RecordingClient()
    reporter = run_reporter(
        client, image="img", release="r1", branch="br", component="c", label="l", meta={"a": 1}
    ).child()
    job = make_job(tmp_path)
    reporter.start(job)
    job.testbed = types.SimpleNamespace(name="tb-1")
    job.label = "changed"
    assert reporter.stop() is None

    assert client.calls[1:] == [
        ("add_testsuite_extra", [("request_id", "req-7"), ("backend", "ci")]),
        ("add_testsuite_extra", [("suite_id", "suite-9")]),
        (
            "stop_testsuite",
            [
                ("name", "demo_job"),
                ("num_tasks", 2),
                ("image", "img"),
                ("release", "r1"),
                ("branch", "br"),
                ("component", "c"),
                ("label", "changed"),
                ("meta", {"a": 1}),
                ("testbed", "tb-1"),
            ],
        ),
    ]
    assert suite_ids == [{"jobfile": job.file, "runtime": reporter.runtime}]
    assert reporter.job is None


@pytest.mark.parametrize("testbed", [None, types.SimpleNamespace(name="")])
def test_stop_sends_only_name_and_task_count_without_build_information(
    tmp_path, git_info, no_ids, testbed
):
    client = RecordingClient()
    reporter = run_reporter(client).child()
    reporter.start(make_job(tmp_path, testbed=testbed))
    reporter.stop()
    assert client.calls[1:] == [
        ("add_testsuite_extra", [("request_id", None), ("backend", None)]),
        ("add_testsuite_extra", [("suite_id", None)]),
        ("stop_testsuite", [("name", "demo_job"), ("num_tasks", 2)]),
    ]


@pytest.mark.parametrize("error", [ConnectionError("gone"), KeyboardInterrupt(), SystemExit(1)])
def test_stop_failure_is_logged_and_all_contexts_are_stopped(
    tmp_path, git_info, no_ids, caplog, error
):
    client = RecordingClient(fail={"stop_testsuite": error})
    reporter = run_reporter(client).child()
    reporter.start(make_job(tmp_path))
    assert reporter.stop() is None
    assert client.ops()[-2:] == ["stop_testsuite", "stop_open_contexts"]
    assert reporter.job is None
    [record] = [r for r in caplog.records if r.name == LOGGER]
    assert (record.levelno, record.getMessage()) == (
        logging.ERROR,
        "Problem stopping testsuite... Stopping all contexts.",
    )
    assert record.exc_info[1] is error


def test_stop_failures_that_pass_leave_the_job_set(tmp_path, git_info, no_ids):
    client = RecordingClient(
        fail={"stop_testsuite": RuntimeError("a"), "stop_open_contexts": RuntimeError("b")}
    )
    reporter = run_reporter(client).child()
    job = make_job(tmp_path)
    reporter.start(job)
    with pytest.raises(RuntimeError, match="b") as caught:
        reporter.stop()
    assert str(caught.value.__context__) == "a"
    assert reporter.job is job


@pytest.mark.parametrize(
    "value, error", [(None, TypeError), (("one",), ValueError), (("a", "b", "c"), ValueError)]
)
def test_request_ids_that_do_not_unpack_pass_and_leave_the_job_set(
    tmp_path, git_info, monkeypatch, value, error
):
    monkeypatch.setattr(quin, "get_request_id", lambda: value)
    client = RecordingClient()
    reporter = run_reporter(client).child()
    job = make_job(tmp_path)
    reporter.start(job)
    with pytest.raises(error, match="unpack"):
        reporter.stop()
    assert client.ops() == ["start_testsuite"] and reporter.job is job


def test_job_reporter_has_no_child():
    assert run_reporter().child().child() is None


# ---------------------------------------------------------------------------------------------
# QuinPluginReporter


def plugin_reporter(client=None, plugin=None, obj=None):
    return run_reporter(client).plugin(plugin or Plugin(), obj or types.SimpleNamespace(uid="J1"))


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


# ---------------------------------------------------------------------------------------------
# QuinPluginSectionReporter


def test_child_makes_section_reporters_that_nest():
    parent = plugin_reporter()
    section = Section()
    child = parent.child(section)
    assert type(child) is quin.QuinPluginSectionReporter
    assert (child.section, child.parent) == (section, parent)
    grandchild = child.child(Section("inner"))
    assert grandchild.parent is child and grandchild.client is parent.client


@pytest.mark.parametrize(
    "attrs, expected",
    [
        ({}, []),
        ({"name": "", "description": None}, []),
        ({"name": 7, "description": "wipe flash"}, [("name", "7"), ("description", "wipe flash")]),
    ],
)
def test_section_start_and_stop_fields(attrs, expected):
    client = RecordingClient()
    section = Section(ReportId("clean", parent=ReportId("dev1")), **attrs)
    reporter = plugin_reporter(client).child(section)
    assert reporter.start() is None and reporter.stop() is None
    assert client.calls == [
        (
            "start_section",
            [
                ("id", "dev1.clean"),
                ("xref", {"file": "/lib/clean.py", "line": 42}),
                ("type", "Section"),
            ]
            + expected,
        ),
        ("stop_section", [("id", "dev1.clean")] + expected),
    ]
    assert list(client.calls[0][1][1][1]) == ["file", "line"]


@pytest.mark.parametrize("result", [None, Failed.clone("why"), "whatever"])
def test_section_stop_sends_result_whenever_the_attribute_exists(result):
    client = RecordingClient()
    reporter = plugin_reporter(client).child(Section(result=result, name="n"))
    reporter.stop(ValueError, ValueError("x"), None)
    assert client.calls == [("stop_section", [("id", "clean"), ("result", result), ("name", "n")])]
    assert client.calls[0][1][1][1] is result


@pytest.mark.parametrize("error", [RuntimeError("lazy"), ValueError("lazy"), AttributeError()])
def test_optional_section_attributes_that_fail_are_left_out(error):
    client = RecordingClient()
    section = Broken(
        Section(name="n", description="d", result=Passed), error, "name", "description", "result"
    )
    reporter = plugin_reporter(client).child(section)
    reporter.start()
    reporter.stop()
    assert [key for key, _ in client.calls[0][1]] == ["id", "xref", "type"]
    assert client.calls[1] == ("stop_section", [("id", "clean")])


def test_section_name_whose_truth_test_fails_is_left_out():
    class Odd:
        def __bool__(self):
            raise RuntimeError("no truth")

    client = RecordingClient()
    plugin_reporter(client).child(Section(name=Odd())).start()
    assert [key for key, _ in client.calls[0][1]] == ["id", "xref", "type"]


@pytest.mark.parametrize("missing", ["uid", "source"])
def test_section_without_uid_or_source_raises(missing):
    section = Section()
    delattr(section, missing)
    with pytest.raises(AttributeError):
        plugin_reporter().child(section).start()


def test_section_logfile_is_kept_by_the_reporter():
    client = RecordingClient()
    reporter = plugin_reporter(client).child(Section(logfile=""))
    reporter.start()
    assert "logfile" not in dict(client.calls[-1][1]) and not hasattr(reporter, "logfile")

    reporter.section = Section(logfile="/runs/clean.log")
    reporter.start()
    assert dict(client.calls[-1][1])["logfile"] == "/runs/clean.log"
    # A later section without a log file of its own goes with the reporter's.
    reporter.section = Section()
    reporter.start()
    assert dict(client.calls[-1][1])["logfile"] == "/runs/clean.log"


def test_section_logfile_read_error_other_than_absence_passes():
    section = Broken(Section(), OSError("lazy"), "logfile")
    with pytest.raises(OSError):
        plugin_reporter().child(section).start()


# ---------------------------------------------------------------------------------------------
# QuinPluginContext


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
