"""Real runs through `tessel run job` with the report files asked for: the HTML log page with each
step's own slice of its task log, its copy, the JUnit-style XML report and its summary page, in
both option forms, and a machine where the XML writer cannot be imported."""

import html.parser
import json
import xml.etree.ElementTree as ET
import zipfile
from pathlib import Path

import pytest
import yaml

from helpers import run_directory

LOG_URL = "https://selka.example/resultsviewer.faces?run=7"
MARKUP = "<script>alert(1)</script> <b>x</b>"

FAILING = """\
import logging
from tessel import quintest

log = logging.getLogger("user.script")


class Setup(quintest.CommonSetup):
    @quintest.subsection
    def connect(self):
        log.info("connecting")


class Ping(quintest.Testcase):
    uid = "ping & pong"

    @quintest.test
    def ping(self):
        log.info("reply: %s", "MARKUP")
        assert False, "no reply"

    @quintest.test
    def pong(self):
        log.info("two lines\\nof text")
""".replace("MARKUP", MARKUP)

BROKEN_SETUP = """\
import logging
from tessel import quintest


class Setup(quintest.CommonSetup):
    @quintest.subsection
    def connect(self):
        logging.getLogger("user.script").info("the device is away")
        raise ConnectionError("no device")


class Ping(quintest.Testcase):
    @quintest.test
    def ping(self):
        pass
"""

PASSING = """\
from tessel import quintest


class Easy(quintest.Testcase):
    uid = "Prüfung"

    @quintest.test
    def one(self):
        pass
"""

JOB = """\
import os
from tessel.brisko import run

HERE = os.path.dirname(os.path.abspath(__file__))


def main(runtime):
    run(testscript=os.path.join(HERE, "failing.py"), taskid="failing")
    run(testscript=os.path.join(HERE, "broken_setup.py"), taskid="setup")
    run(testscript=os.path.join(HERE, "passing.py"), taskid="checks/basic")
"""

PAGE = "TaskLog.job.html"
REPORTS = ["report.html", "tabulo.xml"]


class LogBlocks(html.parser.HTMLParser):
    """The text of each step's log block on the page, by the step's full id."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.blocks = {}
        self._open = None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "pre" and attrs.get("class") == "log":
            self._open = attrs["data-section"]
            self.blocks[self._open] = ""

    def handle_endtag(self, tag):
        if tag == "pre":
            self._open = None

    def handle_data(self, data):
        if self._open is not None:
            self.blocks[self._open] += data


@pytest.fixture
def report_run(tmp_path, run_tessel, swept):
    for name, text in [
        ("failing.py", FAILING),
        ("broken_setup.py", BROKEN_SETUP),
        ("passing.py", PASSING),
        ("job.py", JOB),
    ]:
        (tmp_path / name).write_text(text, encoding="utf-8")
    (tmp_path / "tessel.yaml").write_text(yaml.safe_dump({"logbay": {"log_url": LOG_URL}}))

    def run(*args, env=None, pythonpath=()):
        settings = {"TESSEL_CONFIG": str(tmp_path / "tessel.yaml")}
        # Its failing test cases fail the run.
        run_tessel(["job.py", *args], settings, swept, env, pythonpath=pythonpath, status=1)
        [directory] = [p for p in (tmp_path / "runs").iterdir() if p.is_dir()]
        return directory

    return run


def walk_steps(results):
    for task in results["tasks"]:
        for case in task["sections"]:
            for step in case["sections"]:
                yield case, step


@pytest.mark.parametrize(
    "args, env",
    [
        (["--html-logs", "out/new/nested", "--tabulo", "tab"], None),
        (["-html_logs", "out/new/nested", "-tabulo", "-tabulo_dir", "tab"], "legacy"),
    ],
)
def test_a_run_leaves_the_page_and_the_reports(report_run, tmp_path, args, env):
    run_dir = report_run(*args, env={"TESSEL_CLI_STYLE": env} if env else None)
    results = json.loads((run_dir / "results.json").read_text())
    page = (run_dir / PAGE).read_text(encoding="utf-8")

    # Each step's block is exactly its slice of the task log: from its start line to its end line.
    blocks = LogBlocks()
    blocks.feed(page)
    steps = list(walk_steps(results))
    assert sorted(blocks.blocks) == sorted(step["fullid"] for _, step in steps)
    assert len(steps) == 5
    for case, step in steps:
        with open(run_dir / step["logs"]["file"], encoding="utf-8") as log:
            log.seek(step["logs"]["begin"])
            expected = log.read(step["logs"]["size"])
        text = blocks.blocks[step["fullid"]]
        assert text == expected
        lines = text.splitlines()
        name = "%s.%s" % (case["id"], step["id"])
        assert lines[0].endswith("tessel.quintest: Starting step %s" % name)
        assert lines[-1].endswith("Step %s: %s" % (name, step["result"])) and text.endswith("\n")
    # The test script's markup is shown as text.
    assert MARKUP in blocks.blocks["failing.ping & pong.ping"]
    assert "<script>" not in page and "&lt;script&gt;alert(1)&lt;/script&gt;" in page
    # The copy is the page, byte for byte, in the directory made for it.
    assert (tmp_path / "out" / "new" / "nested" / PAGE).read_bytes() == (
        run_dir / PAGE
    ).read_bytes()

    root = ET.fromstring((run_dir / "tabulo.xml").read_bytes())
    suites = {
        suite.get("name"): [
            (case.get("name"), [(e.tag, e.get("message"), e.text) for e in case][:1])
            for case in suite
        ]
        for suite in root
    }

    def link(task, case):
        return " Please see the selka link to view the log: " + (
            "https://selka.example/CLLogViewer.jsp?run=7&t=%s&tc=%s&top=tc" % (task, case)
        )

    assert suites == {
        "1_failing": [
            (
                "001_common_setup",
                [("system-out", None, "# FIXME: fill this with the STDOUT of the test run")],
            ),
            ("002_ping & pong", [("failure", "Test failed", link("failing", "ping%20%26%20pong"))]),
        ],
        "2_setup": [
            ("001_common_setup", [("error", "Test errored", link("setup", "common_setup"))]),
            ("002_Ping", [("skipped", "Test blocked", link("setup", "Ping"))]),
        ],
        "3_checks_basic": [
            (
                "001_Prüfung",
                [("system-out", None, "# FIXME: fill this with the STDOUT of the test run")],
            ),
        ],
    }
    summary = (run_dir / "report.html").read_text(encoding="utf-8")
    assert (
        '<a href="https://selka.example/resultsviewer.faces?run=7">job</a> (P: 2, Px: 0,' in summary
    )
    # Passed: two of the five test sections that ran.
    assert "<br /><b>Success Rate</b>: 40.00%" in summary
    for name in REPORTS:
        assert (tmp_path / "tab" / name).read_bytes() == (run_dir / name).read_bytes()


def test_reports_are_utf8_whatever_the_locale(report_run, tmp_path):
    # An ASCII locale: a report written in the locale's encoding could not hold "Prüfung".
    ascii_locale = {"LC_ALL": "C", "LANG": "C", "PYTHONCOERCECLOCALE": "0", "PYTHONUTF8": "0"}
    run_dir = report_run("--tabulo", env=ascii_locale)
    data = (run_dir / "tabulo.xml").read_bytes()
    assert data.startswith(b'<?xml version="1.0" encoding="UTF-8"?>')
    assert ET.fromstring(data)[2][0].get("name") == "001_Prüfung"
    assert "(P: 2, Px: 0," in (run_dir / "report.html").read_bytes().decode("utf-8")


def test_without_the_writer_package_the_run_goes_on(report_run, tmp_path):
    stub = tmp_path / "no_junit_xml"
    stub.mkdir()
    (stub / "junit_xml.py").write_text("raise ImportError('No module named junit_xml')\n")
    run_dir = report_run("--tabulo", "tab", "--html-logs", pythonpath=[stub])
    joblog = (run_dir / "JobLog.job").read_text()
    assert (
        " ERROR tessel.brisko.plugins.tabulo: Cannot enable Tabulo xml generation when junit-xml "
        "package is not installed.\n(hint: pip install junit-xml)\n"
    ) in joblog
    assert "Caught error in plugin" not in joblog
    assert not any((run_dir / name).exists() for name in REPORTS)
    assert not (tmp_path / "tab").exists()
    # The other post-job plugins ran: the page is there.
    assert (run_dir / PAGE).exists()


# Names that XML cannot hold: undecodable bytes (lone surrogates once read as text), control
# characters and U+FFFE; and a step that logs raw bytes that are no text.
ODD_SCRIPT = """\
import logging
from tessel import quintest
from tessel.log import managed_handlers

ODD = b"tc-\\xff".decode("utf-8", "surrogateescape") + "\\x01\\ufffe"
log = logging.getLogger("user.script")


class Odd(quintest.Testcase):
    uid = ODD

    @quintest.test
    def raw(self):
        log.info("name: %s", ODD)
        with open(managed_handlers.tasklog.logfile, "ab") as out:
            out.write(b"raw \\xff\\xfe bytes\\n")
        log.info("after the bytes")
        assert False, "odd %s" % ODD
"""

ODD_JOB = """\
import os
from tessel.brisko import run

HERE = os.path.dirname(os.path.abspath(__file__))


def main(runtime):
    taskid = "task-" + b"\\xfe".decode("utf-8", "surrogateescape") + "\\x02"
    run(testscript=os.path.join(HERE, "odd.py"), taskid=taskid)
"""


def test_odd_names_and_raw_log_bytes_lose_no_report(tmp_path, run_tessel, swept):
    (tmp_path / "odd.py").write_text(ODD_SCRIPT)
    (tmp_path / "job.py").write_text(ODD_JOB)
    proc = run_tessel(["job.py", "--html-logs", "pages", "--tabulo", "tab"], swept, status=1)
    output = proc.stdout + proc.stderr
    assert "--- Logging error ---" not in output and "UnicodeEncodeError" not in output
    assert "Caught error in plugin" not in output
    [run_dir] = [p for p in (tmp_path / "runs").iterdir() if p.is_dir()]

    # Every XML file of the run, in its directories and in its archive, is read by a strict
    # parser, each odd character shown as its escape.
    xml_files = sorted(p for d in (run_dir, tmp_path / "tab") for p in d.glob("*.xml"))
    assert [p.name for p in xml_files] == ["results.xml", "tabulo.xml", "tabulo.xml"]
    documents = [p.read_bytes() for p in xml_files]
    with zipfile.ZipFile(str(run_dir) + ".zip") as archive:
        documents += [archive.read(n) for n in archive.namelist() if n.endswith(".xml")]
    assert len(documents) == 5
    roots = [ET.fromstring(data) for data in documents]
    case_name = "tc-\\udcff\\x01\\ufffe"
    task_id = "task-\\udcfe\\x02"
    results = roots[0]
    assert results.find("task").get("id") == task_id
    assert results.find("task/section").get("id") == case_name
    tabulo_root = roots[1]
    assert tabulo_root.find("testsuite").get("name") == "1_" + task_id
    assert tabulo_root.find("testsuite/testcase").get("name") == "001_" + case_name

    # The page holds the step's log, the raw bytes shown as U+FFFD, the slice ending where
    # the step ends; its copy is the same page.
    page = (run_dir / PAGE).read_text(encoding="utf-8")
    blocks = LogBlocks()
    blocks.feed(page)
    [block] = [text for fullid, text in blocks.blocks.items() if fullid.endswith(".raw")]
    assert "raw \ufffd\ufffd bytes\n" in block
    assert "name: " + case_name in block
    assert block.splitlines()[-1].endswith(": failed")
    assert (tmp_path / "pages" / PAGE).read_bytes() == (run_dir / PAGE).read_bytes()
    # The console's log lines name them with the log files' escapes, control characters as they
    # are; the mail report shows every one as its escape, as the XML files do.
    assert " INFO user.script: name: tc-\\udcff\x01\ufffe\n" in proc.stdout
    assert task_id + " (odd.py): failed" in (run_dir / "mail_report.txt").read_text()


# A task id and a test case's uid that hold a tab and a line break.
BREAKS_SCRIPT = """\
from tessel import quintest


class Case(quintest.Testcase):
    uid = "case\\tone\\rtwo"

    @quintest.test
    def step(self):
        pass
"""

BREAKS_JOB = """\
import os
from tessel.brisko import run

HERE = os.path.dirname(os.path.abspath(__file__))


def main(runtime):
    run(testscript=os.path.join(HERE, "breaks.py"), taskid="tab\\tnl\\nid")
"""


def test_a_junit_reader_reads_tabs_and_line_breaks_as_results_xml_has_them(
    tmp_path, run_tessel, swept
):
    (tmp_path / "breaks.py").write_text(BREAKS_SCRIPT)
    (tmp_path / "job.py").write_text(BREAKS_JOB)
    proc = run_tessel(["job.py", "--tabulo"], swept, status=0)
    run_dir = run_directory(proc.stdout)
    results = ET.parse(run_dir / "results.xml").getroot()
    tabulo = ET.parse(run_dir / "tabulo.xml").getroot()
    assert results.find("task").get("id") == "tab\tnl\nid"
    assert results.find("task/section").get("id") == "case\tone\rtwo"
    assert tabulo.find("testsuite").get("name") == "1_tab\tnl\nid"
    assert tabulo.find("testsuite/testcase").get("name") == "001_case\tone\rtwo"


# Leaves earlier copies of the reports in the directories named for them, then fills what is left
# of the file system of the run once the task has run: every report of the post-job stage meets
# a full disk.
FULL_DISK_JOB = """\
import os
from tessel.brisko import run

HERE = os.path.dirname(os.path.abspath(__file__))


def main(runtime):
    run(testscript=os.path.join(HERE, "passing.py"), taskid="Task-1")
    for folder, name in EARLIER:
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name), "w") as out:
            out.write("an earlier " + name)
    with open(os.path.join(runtime.directory, "filler"), "wb", buffering=0) as out:
        for size in (65536, 1):
            try:
                while True:
                    out.write(b"x" * size)
            except OSError:
                pass
"""


def test_a_full_disk_leaves_no_partial_report_and_fails_the_run(
    tmp_path, run_tessel, tmpfs_runner, swept
):
    program = tmpfs_runner()
    runs, after = tmp_path / "runs", tmp_path / "after"
    pages, tab = runs / "pages", runs / "tab"
    earlier = [(str(pages), PAGE), (str(tab), "tabulo.xml"), (str(tab), "report.html")]
    (tmp_path / "passing.py").write_text(PASSING, encoding="utf-8")
    (tmp_path / "job.py").write_text("EARLIER = %r\n%s" % (earlier, FULL_DISK_JOB))
    places = {"RUNS": str(runs), "AFTER": str(after)}
    args = ["job.py", "--html-logs", str(pages), "--tabulo", str(tab)]
    proc = run_tessel(args, swept, places, program=program, status=1)
    output = proc.stdout + proc.stderr
    run_dir = run_directory(proc.stdout)

    # One line for each file that could not be written, and no traceback.
    assert "Traceback" not in output and "Caught error in plugin" not in output
    failed = [
        ("rerun file", run_dir / "rerun.results"),
        ("HTML log page", run_dir / PAGE),
        ("copy of the HTML log page", pages / PAGE),
        ("Tabulo report", run_dir / "tabulo.xml"),
        ("Tabulo report", run_dir / "report.html"),
        ("copy of the Tabulo report", tab / "tabulo.xml"),
        ("copy of the Tabulo report", tab / "report.html"),
    ]
    errors = [line for line in proc.stdout.splitlines() if " ERROR " in line]
    for what, path in failed:
        line = "The %s %s could not be written: No space left on device" % (what, path)
        assert sum(e.endswith(line) for e in errors) == 1, line

    # Nothing partial or empty is left; the earlier copies are as they were.
    left = after / run_dir.name
    assert not any((left / path.name).exists() for _, path in failed[:5])
    assert [p for p in after.rglob("*") if p.name.endswith(".tmp")] == []
    for folder, name in earlier:
        kept = after / Path(folder).relative_to(runs) / name
        assert kept.read_text() == "an earlier " + name
