"""The JUnit-style XML report and its HTML summary: when they are written, the suites and cases
made of the results, the links to the run's logs, the summary page, and the copies."""

import argparse
import logging
import os
import sys
import types
import xml.etree.ElementTree as ET
from unittest.mock import ANY

import pytest

from runtime_fakes import NoReporter
from helpers import assert_argspecs, assert_signatures, assert_write_failures, make_disk_full
from tessel.brisko.plugins import tabulo
from tessel.brisko.plugins.bases import BasePlugin
from tessel.brisko.plugins.stages import PluginStage
from tessel.reporter.explorer import Summary
from tessel.results import Aborted, Blocked, Errored, Failed, Passed, Passx, Skipped
from tessel.utils import parser as parser_names

# junit-xml warns that the writer the report is made with will go in its next major version.
pytestmark = pytest.mark.filterwarnings(
    "ignore:Testsuite.to_xml_string is deprecated:DeprecationWarning"
)

LOGGER = "tessel.brisko.plugins.tabulo"
FILES = ["report.html", "tabulo.xml"]
OUTPUT = " Please see the selka link to view the log: "


def section(name, result=Passed, runtime=1.5):
    return types.SimpleNamespace(name=name, result=result, runtime=runtime)


ROLLED_UP = object()


def task(ident, *sections, result=ROLLED_UP, runtime=2.5):
    """A task as the results give it; its result is its sections' roll-up unless given."""
    if result is ROLLED_UP:
        result = sum(s.result for s in sections if s.result is not None) or Passed
    return types.SimpleNamespace(
        id=ident, name=ident, sections=list(sections), result=result, runtime=runtime
    )


def results_of(*tasks, name="demo", counts=None):
    summary = Summary()
    summary.update(counts or {})
    return types.SimpleNamespace(name=name, tasks=list(tasks), summary=summary)


def job(results):
    return types.SimpleNamespace(name="demo", details=lambda: results)


@pytest.fixture
def runtime(runtime):
    runtime.logbay.log_url = ""
    runtime.args.tabulo = True
    return runtime


@pytest.fixture
def plugin(runtime):
    plugin = tabulo.TabuloPlugin(runtime)
    runtime.plugins.append(plugin)
    return plugin


def report(runtime, name="tabulo.xml"):
    with open(os.path.join(runtime.logbay.logbay_dir, name), encoding="utf-8") as stream:
        return stream.read()


def cases_of(runtime):
    """(suite name, [(case name, time, [(element, message, text)])]) of each suite."""
    root = ET.fromstring(report(runtime).encode("utf-8"))
    return [
        (
            suite.get("name"),
            [
                (
                    case.get("name"),
                    case.get("time"),
                    [
                        (e.tag, e.get("message"), e.text)
                        for e in case
                        if e.tag not in ("system-out", "system-err")
                    ],
                )
                for case in suite
            ],
        )
        for suite in root
    ]


def test_module_shape():
    assert tabulo.logger.name == LOGGER
    assert tabulo.parser is parser_names and tabulo.parser.SUPPRESS == argparse.SUPPRESS
    assert tabulo.utils.__name__ == "tessel.brisko.utils"
    assert not hasattr(tabulo, "junit_xml")  # imported only when a report is asked for
    assert tabulo.TabuloPlugin.__bases__ == (BasePlugin,) and tabulo.TabuloPlugin.__doc__ is None
    assert_signatures(
        tabulo.TabuloPlugin, {"configure_parser": None, "post_job": None}, defined=True
    )
    assert tabulo.TabuloPlugin.post_job.__doc__ == "Generate Tabulo xml and report."
    assert tabulo.pad_number.__doc__ == (
        "Pads number with N zeroes so that lexicographical sort works properly\n"
        "Accepts numbers, returns a string"
    )


def test_methods_report_their_parameters(plugin):
    assert_argspecs(plugin, {"post_job": "(self, job)"})
    assert_argspecs(
        tabulo,
        {
            "TabuloPlugin.configure_parser": "(cls, parser, legacy_cli=True)",
            "pad_number": "(number)",
        },
    )


@pytest.mark.parametrize(
    "number, text",
    [(7, "007"), (42, "042"), (999, "999"), (1000, "1000"), (-5, "-05"), ("ab", "0ab")],
)
def test_pad_number(number, text):
    assert tabulo.pad_number(number) == tabulo.pad_number(number=number) == text


def parser_with(legacy_cli):
    parser = argparse.ArgumentParser()
    assert tabulo.TabuloPlugin.configure_parser(parser, legacy_cli) is parser
    return parser


def test_configure_parser_forms():
    legacy, modern = parser_with(True), parser_with(False)
    assert tabulo.TabuloPlugin.configure_parser(argparse.ArgumentParser())._actions[-1].dest == (
        "tabulo_directory"  # the legacy form is the default
    )
    shapes = []
    for parser in (legacy, modern):
        (group,) = [g for g in parser._action_groups if g.title == "Tabulo"]
        shapes.append(
            [
                (a.option_strings, a.dest, a.nargs, a.const, a.default, a.type, a.metavar, a.help)
                for a in group._group_actions
            ]
        )
    assert shapes[0] == [
        (["-tabulo"], "tabulo", 0, True, False, None, None, "Generate tabulo report"),
        (
            ["-tabulo_dir"],
            "tabulo_directory",
            None,
            None,
            argparse.SUPPRESS,
            str,
            "",
            "Specify an alternative location for the tabulo file",
        ),
    ]
    assert shapes[1] == [
        (
            ["--tabulo"],
            "tabulo",
            "?",
            None,
            False,
            None,
            "DIR",
            "Generate tabulo report in the provided location. If used as a flag, generates "
            "tabulo reports runtime directory",
        )
    ]


@pytest.mark.parametrize(
    "legacy_cli, argv, resolved",
    [
        (False, [], False),
        (False, ["--tabulo"], True),
        (False, ["--tabulo", "OUT"], "OUT"),
        (False, ["--tabulo", ""], ""),
        (True, [], False),
        (True, ["-tabulo"], True),
        (True, ["-tabulo", "-tabulo_dir", "OUT"], "OUT"),
        (True, ["-tabulo", "-tabulo_dir", ""], ""),
        (True, ["-tabulo_dir", "OUT"], False),
    ],
)
def test_what_is_asked_for(plugin, runtime, tmp_path, caplog, legacy_cli, argv, resolved):
    runtime.args = parser_with(legacy_cli).parse_args(
        [str(tmp_path / a) if a == "OUT" else a for a in argv]
    )
    if resolved == "OUT":
        resolved = str(tmp_path / "OUT")
    with caplog.at_level(logging.INFO, logger=LOGGER):
        plugin.post_job(job(results_of(task("Task-1", section("tc")))))
    assert plugin.tabulo == resolved and type(plugin.tabulo) is type(resolved)
    written = sorted(os.listdir(runtime.logbay.logbay_dir))
    if resolved:
        assert written == FILES
        assert [r.getMessage() for r in caplog.records] == ["Generating Tabulo report files"]
    else:
        assert written == [] and caplog.records == []
    copied = tmp_path / "OUT"
    if resolved not in (True, False, ""):
        assert sorted(os.listdir(str(copied))) == FILES
    else:
        assert not copied.exists()


def test_suites_and_cases(plugin, runtime):
    many = [section("s%d" % n, runtime=n) for n in range(1, 11)]
    results = results_of(
        task("Task-1", *many),
        task(
            "Task-2",
            section("common_setup", Errored),
            section("Ping", Blocked),
            section("Pong", Aborted),
            section("Skip", Skipped),
            section("Px", Passx),
            section("Fail", Failed),
            section("Odd", None),
        ),
        task("Task-3", result=None),
    )
    plugin.post_job(job(results))
    suites = cases_of(runtime)
    assert [name for name, _ in suites] == ["1_Task-1", "2_Task-2", "3_Task-3"]
    first, second, third = (cases for _, cases in suites)
    assert [c[0] for c in first] == ["%03d_s%d" % (n, n) for n in range(1, 11)]
    assert first[9][0] == "010_s10" and first[9][1:] == ("10.000000", [])
    assert third == []  # no result, no case
    assert second == [
        ("001_common_setup", "1.500000", [("error", "Test errored", OUTPUT)]),
        ("002_Ping", "1.500000", [("skipped", "Test blocked", OUTPUT)]),
        ("003_Pong", "1.500000", [("error", "Test aborted", OUTPUT)]),
        ("004_Skip", "1.500000", [("skipped", "Test skipped", OUTPUT)]),
        ("005_Px", "1.500000", []),
        ("006_Fail", "1.500000", [("failure", "Test failed", OUTPUT)]),
        ("007_Odd", "1.500000", []),  # a result outside the table passes
    ]
    root = ET.fromstring(report(runtime).encode("utf-8"))
    case = root[0][0]
    assert case.get("classname") is None
    assert [(e.tag, e.text) for e in case] == [
        ("system-out", "# FIXME: fill this with the STDOUT of the test run"),
        ("system-err", "# FIXME: fill this with the STDERR of the test run"),
    ]


@pytest.mark.parametrize(
    "result, kind",
    [
        (Errored.clone("Caught error during task execution: Task-1: broken.py"), "error"),
        (Aborted.clone("stopped\x07 at once\nsecond line"), "error"),
        (Failed.clone("wrong"), "failure"),
        (Blocked, "skipped"),
        (Skipped, "skipped"),
        (Passed, "passed"),
        (Passx, "passed"),
        (None, None),
    ],
)
def test_a_task_without_sections_is_one_case(plugin, runtime, result, kind):
    runtime.logbay.log_url = "https://selka.example/run"
    plugin.post_job(
        job(results_of(task("Task-1", result=result), task("Task-2", section("tc", Failed))))
    )
    suites = cases_of(runtime)
    # The next task's sections are numbered as ever.
    assert suites[1] == ("2_Task-2", [("001_tc", "1.500000", [("failure", "Test failed", ANY)])])
    if kind is None:
        assert suites[0] == ("1_Task-1", [])
        return
    if kind == "passed":
        # Counted in the summary as passed, and so in the JUnit file.
        assert suites[0] == ("1_Task-1", [("001_Task-1", "2.500000", [])])
        return
    reason = getattr(result, "reason", None)
    # Its reason stands where a section's log link would, as text every parser reads.
    text = None if reason is None else " " + reason.replace("\x07", "\\x07")
    assert suites[0] == (
        "1_Task-1",
        [("001_Task-1", "2.500000", [(kind, "Test %s" % result, text)])],
    )
    suite = ET.fromstring(report(runtime).encode("utf-8"))[0]
    counts = {"failure": "failures", "error": "errors", "skipped": "skipped"}
    assert suite.get("tests") == suite.get(counts[kind]) == "1"


def test_a_task_that_its_sections_account_for_gets_no_case_of_its_own(plugin, runtime):
    # Timed out in its test case: the case already carries the error.
    plugin.post_job(
        job(
            results_of(
                task("Task-1", section("tc", Errored), result=Errored.clone("timed out")),
                task("Task-2", section("a", Passed), section("b", None), section("c", Failed)),
            )
        )
    )
    assert cases_of(runtime) == [
        ("1_Task-1", [("001_tc", "1.500000", [("error", "Test errored", OUTPUT)])]),
        (
            "2_Task-2",
            [
                ("001_a", "1.500000", []),
                ("002_b", "1.500000", []),
                ("003_c", "1.500000", [("failure", "Test failed", OUTPUT)]),
            ],
        ),
    ]


LOST = "Task 'Task-1' has no stored result: the run's manager was lost"
EXITED = "Task 'Task-1' ended without storing a result: its process exited with status 0"


@pytest.mark.parametrize(
    "sections, result, kind",
    [
        # Its result never read before the run's manager was lost: worse than its cases.
        ([Passed], Errored.clone(LOST), "error"),
        ([Passed, Skipped], Failed.clone("checked after"), "failure"),
        # A step that exits: its case aborted, the task errored without a result.
        ([Aborted], Errored.clone(EXITED), "error"),
        ([Failed], Blocked.clone("held"), "skipped"),
    ],
)
def test_a_task_its_sections_do_not_account_for_is_one_more_case(
    plugin, runtime, sections, result, kind
):
    made = [section("s%d" % n, found) for n, found in enumerate(sections, 1)]
    plugin.post_job(job(results_of(task("Task-1", *made, result=result))))
    [(_, cases)] = cases_of(runtime)
    assert [name for name, _, _ in cases] == [
        "%03d_s%d" % (n, n) for n in range(1, len(made) + 1)
    ] + ["%03d_Task-1" % (len(made) + 1)]
    assert cases[-1][1:] == ("2.500000", [(kind, "Test %s" % result, " " + result.reason)])
    suite = ET.fromstring(report(runtime).encode("utf-8"))[0]
    assert suite.get("tests") == str(len(made) + 1)


def test_a_thousandth_section(plugin, runtime):
    plugin.post_job(job(results_of(task("Task-1", *[section("s")] * 1000))))
    [(_, cases)] = cases_of(runtime)
    assert [c[0] for c in cases[998:]] == ["999_s", "1000_s"]


@pytest.mark.parametrize(
    "log_url, link",
    [
        ("", ""),
        ("/var/logs/run1", "/var/logs/run1"),
        (
            "https://selka.example/resultsviewer.faces?id=9",
            "https://selka.example/CLLogViewer.jsp?id=9&t=Task%2F1&tc=a%26b%20c%3D%23&top=tc",
        ),
        (
            "http://logs.example/r?id=9",
            "http://logs.example/r?id=9&t=Task%2F1&tc=a%26b%20c%3D%23&top=tc",
        ),
    ],
)
def test_case_links(plugin, runtime, log_url, link):
    runtime.logbay.log_url = log_url
    plugin.post_job(job(results_of(task("Task/1", section("a&b c=#", Failed)))))
    [(_, [(_, _, [(_, _, text)])])] = cases_of(runtime)
    assert text == OUTPUT + link


def test_a_logbay_without_log_url_gives_empty_links(plugin, runtime):
    del runtime.logbay.log_url
    plugin.post_job(job(results_of(task("Task-1", section("tc", Failed)))))
    [(_, [(_, _, [(_, _, text)])])] = cases_of(runtime)
    assert text == OUTPUT
    assert report(runtime, "report.html").count("demo (P: 0") == 1


SUMMARY_LINES = [
    "<style type='text/css'>",
    "    div#main-panel-content>table table{min-width:580px;}",
    "    div#main-panel-content>table table tbody td.tdFirst{width:141px;}",
    "    div#main-panel-content>table.tblReport {margin-top: 1em; margin-left: 1em;}",
    "</style>",
    "<table class='tblReport'>",
    "    <tbody>",
    "        <tr>",
    "            <td class='tdFirst'>",
    '                <img style="width: 48px; height: 48px;',
    '                           "src=',
    None,  # the picture's address
    "                />",
    "            </td>",
    "            <td>",
    "                TITLE (P: 3, Px: 1,",
    "                         F: 2,",
    "                         S: 4, B: 5,",
    "                         E: 6, A: 7)",
    "                <br /><b>Success Rate</b>: 87.50%",
    "            </td>",
    "        </tr>",
    "    </tbody>",
    "</table>",
]


@pytest.mark.parametrize(
    "name, log_url, title",
    [
        ("demo", "", "demo"),
        (
            "demo",
            "https://logs.example/r?a=1&b=2",
            '<a href="https://logs.example/r?a=1&amp;b=2">demo</a>',
        ),
        ("demo", "HTTP://logs.example/r", '<a href="HTTP://logs.example/r">demo</a>'),
        (
            "<b>suite</b> & co",
            'http://x.example/"><script>1</script>',
            '<a href="http://x.example/&quot;&gt;&lt;script&gt;1&lt;/script&gt;">'
            "&lt;b&gt;suite&lt;/b&gt; &amp; co</a>",
        ),
        ("demo", "javascript:alert(1)", "demo (javascript:alert(1))"),
        ("demo", "/var/logs/<run>", "demo (/var/logs/&lt;run&gt;)"),
    ],
)
def test_summary_page(plugin, runtime, name, log_url, title):
    runtime.logbay.log_url = log_url
    counts = {"passed": 3, "passx": 1, "failed": 2, "skipped": 4, "blocked": 5, "errored": 6}
    counts["aborted"] = 7
    results = results_of(name=name)
    results.summary = {**counts, "success_rate": 87.5}
    plugin.post_job(job(results))
    lines = report(runtime, "report.html").split("\n")
    assert len(lines) == 24
    icon = lines.pop(11)
    assert icon.startswith('                           "http') and icon.endswith(
        '/jenkins/reports.png"'
    )
    expected = [line.replace("TITLE", title) for line in SUMMARY_LINES if line is not None]
    assert lines == expected
    # With no suites the XML still parses.
    assert ET.fromstring(report(runtime).encode("utf-8")).tag == "testsuites"


@pytest.mark.parametrize("rate, shown", [(0.0, "0.00"), (100, "100.00"), (200 / 3, "66.67")])
def test_success_rate_has_two_decimals(plugin, runtime, rate, shown):
    results = results_of()
    results.summary = dict.fromkeys(["passed", "passx", "failed", "skipped", "blocked"], 0)
    results.summary.update(errored=0, aborted=0, success_rate=rate)
    plugin.post_job(job(results))
    assert "<b>Success Rate</b>: %s%%" % shown in report(runtime, "report.html")


def test_both_files_are_utf8(plugin, runtime):
    plugin.post_job(job(results_of(task("Tâche-1", section("Prüfung", Failed)), name="Süite")))
    with open(os.path.join(runtime.logbay.logbay_dir, "tabulo.xml"), "rb") as stream:
        data = stream.read()
    assert data.startswith(b'<?xml version="1.0" encoding="UTF-8"?>')
    assert ET.fromstring(data)[0][0].get("name") == "001_Prüfung"
    with open(os.path.join(runtime.logbay.logbay_dir, "report.html"), "rb") as stream:
        assert "Süite (P:" in stream.read().decode("utf-8")


def test_copies_replace_earlier_ones_and_leave_the_rest(plugin, runtime, tmp_path):
    target = tmp_path / "out"
    target.mkdir()
    (target / "tabulo.xml").write_text("old")
    (target / "keep").write_text("mine")
    runtime.args.tabulo = str(target)
    plugin.post_job(job(results_of(task("Task-1", section("tc")))))
    for name in FILES:
        assert (target / name).read_text() == report(runtime, name)
    assert (target / "keep").read_text() == "mine"


@pytest.mark.parametrize("how", ["file in place of the directory", "full disk"])
def test_a_file_that_cannot_be_written_is_one_error_line(
    plugin, runtime, tmp_path, caplog, monkeypatch, how
):
    caplog.set_level(logging.DEBUG)
    logbay = runtime.logbay.logbay_dir
    if how == "full disk":
        target = tmp_path / "tab"
        target.mkdir()
        for name in FILES:
            (target / name).write_text("an earlier " + name)
        make_disk_full(monkeypatch)
        reason = "No space left on device"
        lines = [
            ("Tabulo report", os.path.join(logbay, name)) for name in ("tabulo.xml", "report.html")
        ]
    else:
        target = tmp_path / "notes.txt"
        target.write_text("user's notes")
        reason = "%r is a file, not a directory" % str(target)
        lines = []
    lines += [
        ("copy of the Tabulo report", str(target / name)) for name in ("tabulo.xml", "report.html")
    ]
    runtime.args.tabulo = str(target)
    plugin.run(job(results_of(task("Task-1", section("tc")))), PluginStage.post_job, NoReporter())
    assert_write_failures(caplog, plugin, LOGGER, lines, reason)
    if how == "full disk":
        assert os.listdir(logbay) == []
        for name in FILES:
            assert (target / name).read_text() == "an earlier " + name
    else:
        assert target.read_text() == "user's notes"
        assert sorted(os.listdir(logbay)) == FILES


def test_no_results_explorer(plugin, runtime, caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        plugin.run(job(None), PluginStage.post_job, NoReporter())
    assert "AttributeError" in plugin.errors["post_job"]
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        "Generating Tabulo report files"
    ]
    assert os.listdir(runtime.logbay.logbay_dir) == []


def test_without_the_writer_package(plugin, runtime, tmp_path, monkeypatch, caplog):
    # A search path on which junit_xml cannot be imported, as on a machine without it.
    stub = tmp_path / "stub"
    stub.mkdir()
    (stub / "junit_xml.py").write_text("raise ImportError('No module named junit_xml')\n")
    monkeypatch.syspath_prepend(str(stub))
    monkeypatch.delitem(sys.modules, "junit_xml", raising=False)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        plugin.run(
            job(results_of(task("Task-1", section("tc")))), PluginStage.post_job, NoReporter()
        )
    assert [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER] == [
        (
            logging.ERROR,
            "Cannot enable Tabulo xml generation when junit-xml package is not installed.\n"
            "(hint: pip install junit-xml)",
        )
    ]
    assert not plugin.has_errors() and os.listdir(runtime.logbay.logbay_dir) == []


def test_odd_names_never_lose_the_reports(plugin, runtime):
    # Undecodable bytes become lone surrogates; control characters and U+FFFE no XML can hold.
    odd = b"tc-\xff".decode("utf-8", "surrogateescape") + "\x07\ufffe\ud800"
    runtime.logbay.log_url = "https://selka.example/run"
    shown = "tc-\\udcff\\x07\\ufffe\\ud800"
    plugin.post_job(job(results_of(task(odd, section(odd, result=Failed)), name=odd)))
    assert cases_of(runtime) == [
        (
            "1_" + shown,
            [
                (
                    "001_" + shown,
                    "1.500000",
                    [
                        (
                            "failure",
                            "Test failed",
                            OUTPUT
                            + (
                                "https://selka.example/run&t=%s&tc=%s&top=tc"
                                % (("tc-%5Cudcff%07%EF%BF%BE%5Cud800",) * 2)
                            ),
                        )
                    ],
                )
            ],
        )
    ]
    assert ">%s</a> (P: 0," % shown in report(runtime, "report.html")


def test_tabs_and_line_breaks_in_names_reach_a_reader(plugin, runtime):
    # A raw tab or line break in an attribute value reads as a blank; as a character reference it
    # reads as itself. Quotes and markup around them stay as they were, and so does the text.
    odd = 'tab\tnl\n"q"=<a>\rid'
    reason = 'stopped\there\nby <the> "user"'
    plugin.post_job(
        job(
            results_of(
                task(odd, section(odd, Failed), result=Errored.clone(reason)),
                name=odd,
            )
        )
    )
    assert cases_of(runtime) == [
        (
            "1_" + odd,
            [
                ("001_" + odd, "1.500000", [("failure", "Test failed", OUTPUT)]),
                ("002_" + odd, "2.500000", [("error", "Test errored", " " + reason)]),
            ],
        )
    ]
    # Still laid out a case to a line.
    assert "\n\t\t<testcase" in report(runtime)
