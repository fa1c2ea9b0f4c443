"""The test harness: sections and steps of a test script, their results, selection, and what
reaches the report service (with each step's place in the task log)."""

import functools
import inspect
import locale
import logging
import textwrap

import pytest

from tessel import quintest
from tessel.log import managed_handlers
from tessel.quintest import reporter as quintest_reporter
from tessel.quintest.main import _keyword_names
from tessel.reporter import Explorer, ReportClient, ReportServer
from tessel.results import Aborted, Blocked, Errored, Failed, Passed, Skipped

from helpers import assert_signatures

HEADER = "import logging\nfrom tessel import quintest\nlog = logging.getLogger('script')\n"


@pytest.fixture
def client(tmp_path):
    server = ReportServer(runtimedir=tmp_path)
    server.start_server()
    try:
        client = ReportClient(socketpath=server._socketpath)
        client.connect()
        try:
            client.start_testsuite(name="suite")
            yield client
        finally:
            client.close()
    finally:
        server.stop_server()


@pytest.fixture
def run(client, tmp_path):
    """Runs a script text under the harness; gives its result and the reported task."""

    def run(body, task_id="Task-1", **arguments):
        script = tmp_path / ("%s.py" % task_id.lower().replace("-", "_"))
        script.write_text(HEADER + textwrap.dedent(body))
        reporter = quintest.QuinReporter(client=client, logbay_dir=tmp_path, task_id=task_id)
        result = quintest.Main().run(testable=str(script), reporter=reporter, **arguments)
        task = [task for task in Explorer(client).tasks if task.id == task_id][0]
        return result, task

    return run


@pytest.fixture
def task_log(tmp_path, caplog):
    """A task log in the run directory, fed by the root logger, as the task-log plugin sets up."""
    caplog.set_level(logging.INFO)
    path = tmp_path / "TaskLog.Task-1"
    managed_handlers.tasklog.changeFile(str(path))
    logging.getLogger().addHandler(managed_handlers.tasklog)
    try:
        yield path
    finally:
        logging.getLogger().removeHandler(managed_handlers.tasklog)
        managed_handlers.tasklog.close()


def outline(task):
    return [
        (s.id, s.type, s.result, [(c.fullid, c.type, c.result) for c in s.sections])
        for s in task.sections
    ]


FULL = """
class Setup(quintest.CommonSetup):
    @quintest.subsection
    def connect(self):
        pass

class First(quintest.Testcase):
    @quintest.cleanup
    def tidy(self):
        pass

    @quintest.test
    def check(self):
        pass

    @quintest.setup
    def prepare(self):
        pass

class Second(quintest.Testcase):
    uid = "second_case"

    @quintest.test
    def fails(self):
        assert False, "no"

class Cleanup(quintest.CommonCleanup):
    @quintest.subsection
    def disconnect(self):
        pass
"""


def test_script_sections_and_steps_are_reported_in_run_order(run, tmp_path):
    result, task = run(FULL)
    assert result == Failed
    assert (task.testscript, task.result) == (str(tmp_path / "task_1.py"), Failed)
    assert outline(task) == [
        (
            "common_setup",
            "CommonSetup",
            Passed,
            [("Task-1.common_setup.connect", "Subsection", Passed)],
        ),
        (
            "First",
            "Testcase",
            Passed,
            [
                ("Task-1.First.prepare", "SetupSection", Passed),
                ("Task-1.First.check", "TestSection", Passed),
                ("Task-1.First.tidy", "CleanupSection", Passed),
            ],
        ),
        ("second_case", "Testcase", Failed, [("Task-1.second_case.fails", "TestSection", Failed)]),
        (
            "common_cleanup",
            "CommonCleanup",
            Passed,
            [("Task-1.common_cleanup.disconnect", "Subsection", Passed)],
        ),
    ]


@pytest.mark.parametrize(
    "step, expected",
    [
        ("pass", Passed),
        ("assert 1 == 2", Failed),
        ("raise KeyError('x')", Errored),
        ("quintest.skip('later')", Skipped),
    ],
)
def test_step_outcomes(run, step, expected):
    result, task = run(
        """
        class Case(quintest.Testcase):
            @quintest.test
            def step(self):
                %s
        """
        % step
    )
    assert result == expected and outline(task)[0][3][0][2] == expected


def test_failed_common_setup_blocks_the_test_cases_but_not_the_cleanup(run):
    result, task = run("""
        class Setup(quintest.CommonSetup):
            @quintest.subsection
            def breaks(self):
                raise RuntimeError("no device")

            @quintest.subsection
            def after(self):
                pass

        class Case(quintest.Testcase):
            @quintest.test
            def never(self):
                raise AssertionError("must not run")

        class Cleanup(quintest.CommonCleanup):
            @quintest.subsection
            def fails(self):
                assert False

            @quintest.subsection
            def still_runs(self):
                pass
        """)
    assert result == Errored
    assert outline(task) == [
        (
            "common_setup",
            "CommonSetup",
            Errored,
            [
                ("Task-1.common_setup.breaks", "Subsection", Errored),
                ("Task-1.common_setup.after", "Subsection", Blocked),
            ],
        ),
        ("Case", "Testcase", Blocked, []),
        (
            "common_cleanup",
            "CommonCleanup",
            Failed,
            [
                ("Task-1.common_cleanup.fails", "Subsection", Failed),
                ("Task-1.common_cleanup.still_runs", "Subsection", Passed),
            ],
        ),
    ]


def test_failed_setup_step_blocks_the_tests_but_not_the_cleanup(run):
    result, task = run("""
        class Case(quintest.Testcase):
            @quintest.setup
            def prepare(self):
                assert False

            @quintest.test
            def check(self):
                pass

            @quintest.cleanup
            def tidy(self):
                pass
        """)
    assert result == Blocked
    assert [step[2] for step in outline(task)[0][3]] == [Failed, Blocked, Passed]


SELECTABLE = """
class Setup(quintest.CommonSetup):
    @quintest.subsection
    def s(self):
        pass

class One(quintest.Testcase):
    groups = ("sanity",)

    @quintest.test
    def t(self):
        pass

class Two(quintest.Testcase):
    @quintest.test
    def t(self):
        pass

class Cleanup(quintest.CommonCleanup):
    @quintest.subsection
    def c(self):
        pass
"""


class Matcher:
    """Like the rerun plugin's: true when any of the given ids is one of its names."""

    def __init__(self, *names):
        self.names = set(names)

    def __call__(self, *ids):
        return any(uid in self.names for uid in ids)


@pytest.mark.parametrize(
    "selection, ran",
    [
        ({}, ["common_setup", "One", "Two", "common_cleanup"]),
        (
            {"uids": Matcher("Two", "common_setup", "common_cleanup"), "groups": None},
            ["common_setup", "Two", "common_cleanup"],
        ),
        ({"uids": Matcher("One")}, ["One"]),
        ({"groups": Matcher("sanity")}, ["common_setup", "One", "common_cleanup"]),
        ({"uids": Matcher()}, []),
    ],
)
def test_uids_and_groups_select_sections(run, selection, ran):
    result, task = run(SELECTABLE, **selection)
    assert [section.id for section in task.sections] == ran
    assert result == (Passed if ran else Skipped)


@pytest.mark.parametrize("name", ["uids", "groups"])
def test_a_selection_that_cannot_be_called_is_refused(run, name):
    with pytest.raises(TypeError, match="^%s must be a callable" % name):
        run(SELECTABLE, **{name: ["One"]})


def test_steps_of_a_mixin_count_unless_a_harness_attribute_overrides_them(run):
    body = """
class Checks:
    @quintest.test
    def ping(self):
        pass

    @quintest.test
    def uid(self):  # the harness's own attribute of that name comes first in the order
        pass

class Case(quintest.Testcase, Checks):
    @quintest.test
    def own(self):
        pass
"""
    result, task = run(body)
    assert result == Passed
    assert [step.id for step in task.sections[0].sections] == ["ping", "own"]


def test_steps_get_the_parameters_they_name(run, task_log):
    result, task = run(
        """
        class Case(quintest.Testcase):
            @quintest.test
            def named(self, testbed, answer, absent="default"):
                log.info("named: %s %s %s", testbed, answer, absent)

            @quintest.test
            def everything(self, **parameters):
                log.info("everything: %s", sorted(parameters))

            @quintest.test
            def own(self):
                log.info("own: %s %s", self.uid, sorted(self.parameters))

            @quintest.test
            def missing(self, nowhere):
                pass
        """,
        testbed="tb",
        logbay_dir="logs",
        answer=42,
    )
    text = task_log.read_text()
    assert "named: tb 42 default" in text
    assert "everything: ['answer', 'logbay_dir', 'testbed']" in text
    assert "own: Case ['answer', 'logbay_dir', 'testbed']" in text
    assert [step[2] for step in outline(task)[0][3]] == [Passed, Passed, Passed, Errored]


def test_each_step_records_its_text_in_the_task_log(run, task_log):
    task_log.write_text("earlier text\n")
    result, task = run("""
        class Case(quintest.Testcase):
            @quintest.test
            def first(self):
                log.info("inside first: \u00e9t\u00e9")

            @quintest.test
            def second(self):
                assert False, "second broke"
        """)
    case = task.sections[0]
    assert not hasattr(case, "logs"), "only steps carry logs"
    texts = []
    for step in case.sections:
        assert step.logs["file"] == "TaskLog.Task-1"
        with open(task_log, encoding="utf-8") as log:
            log.buffer.seek(step.logs["begin"])
            texts.append(log.read(step.logs["size"]))
    assert texts[0].startswith("20") and "Starting step Case.first" in texts[0]
    assert "inside first: \u00e9t\u00e9" in texts[0] and texts[0].endswith("Case.first: passed\n")
    assert "second broke" not in texts[0]
    assert "AssertionError: second broke" in texts[1]
    assert texts[1].endswith("Case.second: failed\n")
    assert case.sections[1].logs["begin"] == case.sections[0].logs["begin"] + len(
        texts[0].encode("utf-8")
    )


# Step logs with every way a text can read back differently from its bytes; the last one ends in
# a lone carriage return, which only the end of the file settles.
TRICKY_LOGS = [
    b"plain line\n",
    b"windows\r\nline endings\r\n",
    b"a lone\rcarriage return\n",
    b"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\n",
    b"undecodable \xff\xfe and cut short \xe2\x82 here\n",
    b"\r\r\n\r\n\n\r\n",
    b"the end\r",
]


class _SectionRecorder:
    """A report client that keeps the fields of each section stopped."""

    def __init__(self):
        self.stopped = []

    def start_section(self, **fields):
        pass

    def stop_section(self, **fields):
        self.stopped.append(fields)


# Chunks split every line ending and character somewhere, one holds a whole step's log.
@pytest.mark.parametrize("chunk_size", [1, 2, 3, 5, 1 << 20])
def test_each_steps_size_reads_back_its_own_text_as_the_log_page_reads(
    tmp_path, monkeypatch, chunk_size
):
    monkeypatch.setattr(quintest_reporter, "CHUNK_SIZE", chunk_size)
    path = tmp_path / "TaskLog.T"
    path.write_bytes(b"earlier\r\n")
    monkeypatch.setattr(
        quintest_reporter, "_log_position", lambda: (str(path), path.stat().st_size)
    )
    client = _SectionRecorder()
    reporter = quintest.QuinReporter(client=client, logbay_dir=tmp_path, task_id="T")
    reporter.start_section("Case", type="Testcase")
    for index, data in enumerate(TRICKY_LOGS):
        reporter.start_section("step%d" % index, type="TestSection")
        with open(path, "ab") as log:
            log.write(data)
        reporter.stop_section(result=Passed)
    reporter.stop_section(result=Passed)

    encoding = locale.getpreferredencoding(False)
    for data, fields in zip(TRICKY_LOGS, client.stopped):
        assert fields["logs"]["file"] == "TaskLog.T"
        # As the HTML log page reads a step's text.
        with open(path, errors="replace") as log:
            log.seek(fields["logs"]["begin"])
            text = log.read(fields["logs"]["size"])
        expected = data.decode(encoding, "replace").replace("\r\n", "\n").replace("\r", "\n")
        assert text == expected
    assert "logs" not in client.stopped[-1]


def test_without_a_task_log_steps_have_no_logs(run):
    _, task = run(SELECTABLE)
    assert not any(hasattr(step, "logs") for section in task.sections for step in section.sections)


@pytest.mark.parametrize(
    "body, error",
    [
        ("raise RuntimeError('script broke\\n  on import')", RuntimeError),
        ("import no_such_module_here", ModuleNotFoundError),
        ("class A(quintest.CommonSetup): pass\nclass B(quintest.CommonSetup): pass", ValueError),
        ("class A(quintest.Testcase):\n    @quintest.subsection\n    def s(self): pass", TypeError),
    ],
    ids=["import-error", "missing-module", "two-common-setups", "misplaced-step"],
)
def test_a_broken_script_raises_and_the_task_reads_errored(run, client, body, error):
    with pytest.raises(error) as raised:
        run(body)
    task = Explorer(client).tasks[0]
    assert (task.result, task.sections) == (Errored, [])
    # Why, in one line: the error's type and its text.
    text = " ".join(str(raised.value).split())
    assert task.details == ["%s: %s" % (error.__name__, text)]


def test_an_interrupt_aborts_and_passes(run, client):
    with pytest.raises(KeyboardInterrupt):
        run("""
            class Case(quintest.Testcase):
                @quintest.test
                def interrupted(self):
                    raise KeyboardInterrupt
            """)
    task = Explorer(client).tasks[0]
    assert task.result == Aborted and outline(task)[0][2:] == (
        Aborted,
        [("Task-1.Case.interrupted", "TestSection", Aborted)],
    )


def test_missing_script_raises(run, client, tmp_path):
    reporter = quintest.QuinReporter(client=client, logbay_dir=tmp_path, task_id="T")
    with pytest.raises(FileNotFoundError):
        quintest.Main().run(testable=str(tmp_path / "absent.py"), reporter=reporter)


def test_harness_contract():
    spec = inspect.getfullargspec(quintest.Main().run)
    names = spec.args + spec.kwonlyargs
    assert {"testable", "reporter", "testbed", "logbay_dir", "uids", "groups"} <= set(names)
    assert "runtime" not in names and "uid" not in names and spec.varkw
    assert_signatures(quintest, {"QuinReporter": "(client, logbay_dir, task_id)"})


class _Steps:
    def plain(self, testbed, answer="x"):
        pass

    def keyword_only(self, testbed, *, answer, absent=None):
        pass

    def positional_only(self, testbed, /, answer):
        pass

    def catch_all(self, testbed, **rest):
        pass

    def star_args(*args):
        pass

    def nothing(self):
        pass

    @staticmethod
    def static(testbed):
        pass

    def wrapped(self, answer):
        pass

    wrapped = functools.wraps(plain)(wrapped)


@pytest.mark.parametrize(
    "name",
    [
        "plain",
        "keyword_only",
        "positional_only",
        "catch_all",
        "star_args",
        "nothing",
        "static",
        "wrapped",
    ],
)
def test_a_step_takes_by_keyword_what_its_signature_names(name):
    method = getattr(_Steps(), name)
    parameters = inspect.signature(method).parameters.values()
    expected = (
        tuple(p.name for p in parameters if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)),
        any(p.kind is p.VAR_KEYWORD for p in parameters),
    )
    assert _keyword_names(method) == expected
