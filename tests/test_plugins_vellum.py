"""The HTML log page: when it is written, what it is given of the results and the log files, the
page the template makes of it, and the copy into a directory of the user's."""

import argparse
import datetime
import html
import logging
import os
import types

import jinja2
import pytest

from runtime_fakes import NoReporter
from helpers import assert_argspecs, assert_signatures, assert_write_failures, make_disk_full
from tessel.brisko.plugins import vellum
from tessel.brisko.plugins.bases import BasePlugin
from tessel.brisko.plugins.stages import PluginStage
from tessel.reporter.explorer import Summary
from tessel.results import Aborted, Blocked, Errored, Failed, Passed, Passx, Skipped

LOGGER = "tessel.brisko.plugins.vellum"
PAGE = "TaskLog.demo.html"
# Three steps in a task log: a step's text is the slice of the file its `logs` names.
TASK_LOG = "setup line\nstep one\nstep one, more\nstep two <b>x</b>\n"


def step(fullid, begin=None, size=None, file="TaskLog.Task-1", result=Passed):
    node = types.SimpleNamespace(
        name=fullid.rsplit(".", 1)[-1],
        type="TestSection",
        result=result,
        runtime=0.5,
        fullid=fullid,
    )
    if begin is not None:
        node.logs = {"file": file, "begin": begin, "size": size}
    return node


def case(name, steps=(), extra=None, result=Passed):
    return types.SimpleNamespace(
        id=name,
        name=name,
        type="Testcase",
        result=result,
        runtime=3661.75,
        extra=dict(extra or {}),
        sections=list(steps),
    )


def results_of(*cases, counts=None):
    summary = Summary()
    summary.update(counts or {"passed": len(cases)})
    task = types.SimpleNamespace(
        id="Task-1",
        name="Task-1",
        testscript="/scripts/t.py",
        result=Passed,
        runtime=4.0,
        sections=list(cases),
    )
    return types.SimpleNamespace(
        name="demo",
        tasks=[task],
        summary=summary,
        stoptime=datetime.datetime(2026, 12, 14, 21, 5, 0),
    )


def job(suite):
    return types.SimpleNamespace(name="demo", details=lambda: suite)


@pytest.fixture
def runtime(runtime):
    with open(os.path.join(runtime.directory, "TaskLog.Task-1"), "w") as log:
        log.write(TASK_LOG)
    return runtime


@pytest.fixture
def plugin(runtime):
    plugin = vellum.VellumPlugin(runtime)
    runtime.plugins.append(plugin)
    return plugin


class Captured:
    """Stands in for jinja2 in the module: keeps what the page would be rendered from."""

    def __init__(self):
        self.calls = []
        self.context = None

    def PackageLoader(self, package, folder):
        self.calls.append(("loader", package, folder))
        return "loader"

    def Environment(self, **settings):
        self.calls.append(("environment", settings))
        return types.SimpleNamespace(filters={}, get_template=self.get_template)

    def get_template(self, name):
        self.calls.append(("template", name))
        return types.SimpleNamespace(render=self.render)

    def render(self, *args, **kwargs):
        assert kwargs == {} and len(args) == 1
        self.context = args[0]
        return "the page"


@pytest.fixture
def captured(monkeypatch):
    captured = Captured()
    monkeypatch.setattr(vellum, "jinja2", captured)
    return captured


def test_module_shape():
    assert vellum.logger.name == LOGGER
    assert vellum.jinja2 is jinja2 and vellum.utils.__name__ == "tessel.brisko.utils"
    assert (vellum.Passed, vellum.Blocked) == (Passed, Blocked)
    assert vellum.VellumPlugin.__bases__ == (BasePlugin,)
    assert vellum.VellumPlugin.__doc__ is None
    assert_signatures(
        vellum.VellumPlugin, {"configure_parser": None, "post_job": None}, defined=True
    )
    assert vellum.VellumPlugin.post_job.__doc__ == "Generate HTML logs."


def test_stage_method_and_parser_report_their_parameters(plugin):
    assert_argspecs(plugin, {"post_job": "(self, job)"})
    assert_argspecs(vellum.VellumPlugin, {"configure_parser": "(cls, parser, legacy_cli=True)"})


@pytest.mark.parametrize(
    "legacy_cli, option", [(True, "-html_logs"), (False, "--html-logs"), (None, "-html_logs")]
)
def test_configure_parser(legacy_cli, option):
    parser = argparse.ArgumentParser()
    if legacy_cli is None:
        assert vellum.VellumPlugin.configure_parser(parser) is parser
    else:
        assert vellum.VellumPlugin.configure_parser(parser, legacy_cli=legacy_cli) is parser
    (group,) = [g for g in parser._action_groups if g.title == "HTML Logging"]
    (action,) = group._group_actions
    assert (action.option_strings, action.dest, action.nargs, action.metavar, action.default) == (
        [option],
        "html_logs",
        "?",
        "DIR",
        False,
    )
    assert (action.const, action.type) == (None, None)
    assert action.help == (
        "Directory to generate HTML logs in addition to any existing log files. \n"
        "Note - will increase archive size due to log duplication."
    )
    assert parser.parse_args([]).html_logs is False
    assert parser.parse_args([option]).html_logs is None
    assert parser.parse_args([option, "out/logs"]).html_logs == "out/logs"


@pytest.mark.parametrize(
    "seconds, text",
    [
        (0, "0:00:00"),
        (59.9, "0:00:59"),
        (59.9999999, "0:01:00"),
        (3661.75, "1:01:01"),
        (90000, "1 day, 1:00:00"),
        (200000, "2 days, 7:33:20"),
        (-1, "-1 day, 23:59:59"),
    ],
)
def test_convert_seconds_to_hhmmss(seconds, text):
    assert vellum.convert_seconds_to_hhmmss(seconds) == text
    assert vellum.convert_seconds_to_hhmmss(seconds=seconds) == text


@pytest.mark.parametrize(
    "counts, result",
    [
        ({}, Passed),
        ({"passx": 3, "passed": 1}, Passed),
        ({"failed": 1, "skipped": 2}, Failed + Skipped),
        ({"skipped": 1}, Passed + Skipped),
        ({"blocked": 1, "failed": 1}, Blocked),
        ({"aborted": 1, "errored": 2}, Aborted),
        ({"errored": 1}, Errored),
    ],
)
def test_get_overall_result(counts, result):
    summary = Summary()
    summary.update(counts)
    assert vellum.get_overall_result(summary) == result
    assert vellum.get_overall_result(summary=summary) == result


@pytest.mark.parametrize("value", [False, ""])
def test_nothing_happens_without_the_option(plugin, runtime, captured, caplog, value):
    runtime.args.html_logs = value
    suite = results_of(case("tc", extra={"swversion": "1"}))
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert plugin.post_job(job(suite)) is None
    assert plugin.html_logs == value
    assert caplog.records == [] and captured.calls == []
    assert not hasattr(suite.tasks[0].sections[0], "metadata")
    assert os.listdir(runtime.directory) == ["TaskLog.Task-1"]


def test_page_context_from_the_results_and_the_logs(plugin, runtime, captured, caplog):
    runtime.args.html_logs = None
    steps = [
        step("Task-1.tc.one", begin=11, size=24),  # two lines
        step("Task-1.tc.two", begin=35, size=18),
        step("Task-1.tc.quiet"),  # no logs: no entry
        step("Task-1.tc.empty", begin=0, size=0),
    ]
    extra = {"hwversion": "hw2", "other": "x", "swversion": "sw1"}
    suite = results_of(
        case("tc", steps, extra),
        case("bare", extra={"other": 1}),
        counts={"passed": 2, "passx": 1, "failed": 1, "errored": 1, "blocked": 1, "skipped": 4},
    )
    with caplog.at_level(logging.INFO, logger=LOGGER):
        plugin.post_job(job(suite))
    assert plugin.html_logs is True
    assert [r.getMessage() for r in caplog.records] == ["Generating HTML report file"]
    assert captured.calls == [
        ("loader", "tessel.brisko", "templates"),
        ("environment", {"loader": "loader"}),
        ("template", "log_view_template.html"),
    ]
    context = captured.context
    assert list(context) == [
        "testsuite",
        "logs",
        "date",
        "overall_result",
        "total_pass",
        "total_fail",
    ]
    assert context["testsuite"] is suite
    assert context["logs"] == {
        "Task-1.tc.one": {"data": "step one\nstep one, more\n", "height": 56},
        "Task-1.tc.two": {"data": "step two <b>x</b>\n", "height": 42},
        "Task-1.tc.empty": {"data": "", "height": 28},
    }
    assert list(context["logs"]) == ["Task-1.tc.one", "Task-1.tc.two", "Task-1.tc.empty"]
    assert (context["date"], context["overall_result"]) == ("2026-12-14", "ERRORED")
    assert (context["total_pass"], context["total_fail"]) == (3, 3)
    # Metadata: the four known keys in their order, and only on a case that has any.
    [tc, bare] = suite.tasks[0].sections
    assert list(tc.metadata.items()) == [("swversion", "sw1"), ("hwversion", "hw2")]
    assert not hasattr(bare, "metadata")
    with open(os.path.join(runtime.directory, PAGE)) as page:
        assert page.read() == "the page"
    assert sorted(os.listdir(runtime.directory)) == ["TaskLog.Task-1", PAGE]


def test_a_repeated_section_id_keeps_the_later_text(plugin, runtime, captured):
    runtime.args.html_logs = None
    with open(os.path.join(runtime.directory, "TaskLog.Task-1"), "a") as log:
        log.write("a\nb\nc\n")
    steps = [step("Task-1.tc.s", begin=0, size=11), step("Task-1.tc.s", begin=53, size=6)]
    plugin.post_job(job(results_of(case("tc", steps))))
    assert captured.context["logs"] == {"Task-1.tc.s": {"data": "a\nb\nc\n", "height": 70}}


@pytest.fixture
def outside(tmp_path, runtime):
    """A file outside the run directory and a link to it from inside."""
    secret = tmp_path / "secret.txt"
    secret.write_text("not for the page\n")
    os.symlink(str(secret), os.path.join(runtime.directory, "link"))
    return str(secret)


@pytest.mark.parametrize(
    "file", ["absolute", "../secret.txt", "sub/../../secret.txt", "link", "TaskLog.Task-1"]
)
def test_only_log_files_inside_the_run_directory_are_read(
    plugin, runtime, captured, caplog, outside, file
):
    runtime.args.html_logs = None
    if file == "absolute":
        file = outside
    plugin.post_job(job(results_of(case("tc", [step("Task-1.tc.s", 0, 11, file=file)]))))
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    if file == "TaskLog.Task-1":
        assert captured.context["logs"] == {"Task-1.tc.s": {"data": "setup line\n", "height": 42}}
        assert warnings == []
    else:
        # Shown without a log; the rest of the page is made as usual.
        assert captured.context["logs"] == {}
        assert warnings == [
            "Not showing the log of section Task-1.tc.s: its log file %s lies outside the run "
            "directory" % file
        ]
        assert os.path.exists(os.path.join(runtime.directory, PAGE))


def test_copy_into_a_new_nested_directory_and_over_an_earlier_page(plugin, runtime, tmp_path):
    target = tmp_path / "out" / "html" / "logs"
    runtime.args.html_logs = str(target)
    plugin.post_job(job(results_of(case("tc", [step("Task-1.tc.one", 11, 24)]))))
    written = os.path.join(runtime.directory, PAGE)
    with open(written, "rb") as page:
        content = page.read()
    assert (target / PAGE).read_bytes() == content and b"step one, more" in content
    assert sorted(os.listdir(str(target))) == [PAGE]
    # A second run's page replaces the first one's; the directory is used as it is.
    (target / "keep").write_text("mine")
    plugin.post_job(job(results_of(case("tc"))))
    with open(written, "rb") as page:
        assert (target / PAGE).read_bytes() == page.read() != content
    assert (target / "keep").read_text() == "mine"


@pytest.mark.parametrize("how", ["file in place of the directory", "full disk"])
def test_a_file_that_cannot_be_written_is_one_error_line(
    plugin, runtime, tmp_path, caplog, monkeypatch, how
):
    caplog.set_level(logging.DEBUG)
    written = os.path.join(runtime.directory, PAGE)
    if how == "full disk":
        target = tmp_path / "pages"
        target.mkdir()
        (target / PAGE).write_text("an earlier page")
        make_disk_full(monkeypatch)
        reason = "No space left on device"
        lines = [("HTML log page", written), ("copy of the HTML log page", str(target / PAGE))]
    else:
        target = tmp_path / "notes.txt"
        target.write_text("user's notes")
        reason = "%r is a file, not a directory" % str(target)
        lines = [("copy of the HTML log page", str(target / PAGE))]
    runtime.args.html_logs = str(target)
    plugin.run(job(results_of(case("tc"))), PluginStage.post_job, NoReporter())
    assert_write_failures(caplog, plugin, LOGGER, lines, reason)
    if how == "full disk":
        assert (target / PAGE).read_text() == "an earlier page"
        assert not os.path.exists(written)
    else:
        assert target.read_text() == "user's notes"
        # The page in the run directory is there all the same.
        assert os.path.exists(written)


def test_failures_reach_the_plugin_base(plugin, runtime):
    runtime.args.html_logs = None
    plugin.run(job(None), PluginStage.post_job, NoReporter())
    assert "AttributeError" in plugin.errors["post_job"]
    # A missing log file: no page, and the metadata set so far stays.
    suite = results_of(
        case("first", extra={"fwversion": "3"}),
        case("second", [step("Task-1.second.s", 0, 5, file="TaskLog.gone")]),
    )
    plugin.run(job(suite), PluginStage.post_job, NoReporter())
    assert "FileNotFoundError" in plugin.errors["post_job"]
    assert suite.tasks[0].sections[0].metadata == {"fwversion": "3"}
    assert not os.path.exists(os.path.join(runtime.directory, PAGE))


# ---------------------------------------------------------------------------------------------
# The page itself, from the package's template


def rendered(plugin, runtime, suite):
    runtime.args.html_logs = None
    plugin.post_job(job(suite))
    with open(os.path.join(runtime.directory, PAGE)) as page:
        return page.read()


def test_the_page_shows_results_times_metadata_and_logs(plugin, runtime):
    steps = [step("Task-1.tc.one", 11, 24), step("Task-1.tc.quiet", result=Skipped)]
    suite = results_of(
        case("tc", steps, {"swversion": "sw1"}, result=Failed),
        case("later", result=Passx),
        counts={"passed": 1, "failed": 1},
    )
    page = rendered(plugin, runtime, suite)
    assert page.startswith("<!DOCTYPE html>")
    for shown in (
        "FAILED",
        "Date:</b> 2026-12-14",
        "Passed:</b> 1",
        "Failed:</b> 1",
        "PASSX",
        "SKIPPED",
        "1:01:01",
        "0:00:04",
        "/scripts/t.py",
        "<th>swversion</th><td>sw1</td>",
        'data-section="Task-1.tc.one" style="height: 56px">step one\nstep one, more\n</pre>',
        "No log recorded for this step.",
    ):
        assert shown in page, shown


def test_the_page_shows_every_value_as_text(plugin, runtime):
    markup = "<script>alert(1)</script>"
    with open(os.path.join(runtime.directory, "TaskLog.Task-1"), "a") as log:
        log.write("%s <b>x</b>\n" % markup)
    s = step("Task-1.<i>tc</i>.one", 53, 35)
    s.name = "<i>one</i>"
    c = case("<u>tc</u>", [s], {"tstversion": "<q>7</q>"})
    suite = results_of(c)
    suite.name = suite.tasks[0].name = "<em>job</em>"
    page = rendered(plugin, runtime, suite)
    for raw in (markup, "<b>x", "<i>", "<u>", "<q>", "<em>"):
        assert raw not in page, raw
    for text in (markup + " <b>x</b>\n", "<u>tc</u>", "<i>one</i>", "<q>7</q>", "<em>job</em>"):
        assert html.escape(text) in page, text


def test_odd_text_never_loses_the_page(plugin, runtime):
    # Raw bytes that are no UTF-8 in a step's log, and names made of undecodable bytes (lone
    # surrogates) and control characters.
    with open(os.path.join(runtime.directory, "TaskLog.Task-1"), "ab") as log:
        log.write(b"raw \xff\xfe bytes\x01\n")
    odd = b"tc-\xff".decode("utf-8", "surrogateescape") + "\x07"
    s = step("Task-1.%s.one" % odd, 53, 18)
    c = case(odd, [s])
    page = rendered(plugin, runtime, results_of(c))
    assert "raw \ufffd\ufffd bytes\\x01\n</pre>" in page
    assert "tc-\\udcff\\x07" in page
    with open(os.path.join(runtime.directory, PAGE), "rb") as written:
        written.read().decode("utf-8")
