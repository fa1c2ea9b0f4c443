"""Tasks whose own result says more than their test cases, in real runs through `tessel run job`:
a task blocked by a pre-task plugin carries the reason in every report of the run and stands
where it started among the tasks; a task whose own result differs from the roll-up of its test
cases (its manager lost before its stored result was read, a step that exits) is a JUnit test
case of its own, so that the JUnit counts are the summary's; a task that its time-out stopped says
so, with its max runtime, wherever its reason is shown."""

import datetime
import json
import os
import textwrap
import xml.etree.ElementTree as ET
from unittest.mock import ANY

import pytest
import yaml

from helpers import PASSING, run_directory

PLUGINS = """
from tessel.brisko.plugins.bases import BasePlugin


class DeviceCheck(BasePlugin):
    def pre_task(self, task):
        if "device" in task.kwargs.get("fail", ()):
            raise RuntimeError("the device is away\\nlink down on port 3")


class LinkCheck(BasePlugin):
    def pre_task(self, task):
        if "link" in task.kwargs.get("fail", ()):
            raise ValueError("no link")
"""

SCRIPTS = {
    "passing.py": PASSING,
    "broken.py": """
        import no_such_module_here
        """,
    "exiting.py": """
        import sys
        from tessel import quintest

        class Case(quintest.Testcase):
            @quintest.test
            def leaves(self):
                sys.exit(0)
        """,
    "sleeping.py": """
        import time
        from tessel import quintest

        class Case(quintest.Testcase):
            @quintest.test
            def sleeps(self):
                time.sleep(60)
        """,
    "slow_import.py": """
        import time

        time.sleep(60)
        """,
}


@pytest.fixture
def reasons_run(tmp_path, run_tessel, swept):
    (tmp_path / "reason_plugins.py").write_text(PLUGINS)
    for name, text in SCRIPTS.items():
        (tmp_path / name).write_text(textwrap.dedent(text))
    config = tmp_path / "tessel.yaml"
    config.write_text(
        yaml.safe_dump(
            {
                "plugins": {
                    "DeviceCheck": {"order": 1, "enabled": True, "module": "reason_plugins"},
                    "LinkCheck": {"order": 2, "enabled": True, "module": "reason_plugins"},
                }
            }
        )
    )

    def run(source):
        (tmp_path / "job.py").write_text(textwrap.dedent(source))
        proc = run_tessel(
            ["job.py", "--tabulo"],
            {"TESSEL_CONFIG": str(config)},
            swept,
            pythonpath=[tmp_path],
            status=1,
        )
        return proc, run_directory(proc.stdout)

    return run


def junit_cases(directory):
    """Each task's cases in tabulo.xml, by task name: (case name, first child's tag, message,
    text)."""
    root = ET.parse(directory / "tabulo.xml").getroot()
    return {
        suite.get("name").split("_", 1)[1]: [
            (case.get("name"), *[(e.tag, e.get("message"), e.text) for e in case][0])
            for case in suite
        ]
        for suite in root
    }


def junit_counts(directory):
    """The JUnit file's counts as its readers take them: from its suites' attributes."""
    root = ET.parse(directory / "tabulo.xml").getroot()
    keys = ("tests", "errors", "failures", "skipped")
    return {key: sum(int(suite.get(key)) for suite in root) for key in keys}


def summary_counts(summary):
    """What the JUnit counts must be for the run's summary counts."""
    return {
        "tests": sum(summary.values()),
        "errors": summary["errored"] + summary["aborted"],
        "failures": summary["failed"],
        "skipped": summary["skipped"] + summary["blocked"],
    }


BLOCKED = "Task 'blocked' was blocked: plugin '%s' failed in its pre_task stage: %s"
DEVICE = BLOCKED % ("DeviceCheck", "link down on port 3")
LINK = BLOCKED % ("LinkCheck", "ValueError: no link")
BOTH = DEVICE + "; plugin 'LinkCheck' failed in its pre_task stage: ValueError: no link"


@pytest.mark.parametrize(
    "fail, reason",
    [(("device",), DEVICE), (("link",), LINK), (("device", "link"), BOTH)],
    ids=["first plugin", "second plugin", "both"],
)
def test_a_blocked_task_says_why_and_keeps_its_place(reasons_run, fail, reason):
    proc, directory = reasons_run(
        """
        from tessel.brisko import run

        def main():
            run("passing.py", taskid="before")
            run("passing.py", taskid="blocked", fail=%r)
            run("passing.py", taskid="after")
        """
        % (fail,)
    )
    tree = json.loads((directory / "results.json").read_text())
    assert [task["id"] for task in tree["tasks"]] == ["before", "blocked", "after"]
    before, blocked, after = tree["tasks"]
    assert (blocked["result"], blocked["result_reason"]) == ("blocked", reason)
    assert blocked["details"] == [reason] and blocked["sections"] == []
    # Started by its child, after the task before it ended and before the next one started.
    times = [
        datetime.datetime.fromisoformat(time)
        for time in (before["stoptime"], blocked["starttime"], blocked["stoptime"])
        + (after["starttime"],)
    ]
    assert times == sorted(times)

    suite = ET.parse(directory / "results.xml").getroot()
    assert [task.get("id") for task in suite.iter("task")] == ["before", "blocked", "after"]
    [element] = [task for task in suite.iter("task") if task.get("id") == "blocked"]
    assert [detail.text for detail in element.iter("detail")] == [reason]

    line = "blocked (passing.py): blocked - " + reason
    assert "    " + line in (directory / "mail_report.txt").read_text()
    did_not_pass = proc.stdout.split("Tasks that did not pass, in the order they started:\n")[1]
    assert did_not_pass.splitlines()[0].endswith("INFO tessel.brisko.main:     " + line)

    assert junit_cases(directory)["blocked"] == [
        ("001_blocked", "skipped", "Test blocked", " " + reason)
    ]
    assert junit_counts(directory) == summary_counts(tree["summary"])


# Kills the run's manager once the task has ended, before the job has read its result.
MANAGER_LOST = """
    import os
    import signal
    import time

    import psutil
    from tessel.brisko import Task

    def main(runtime):
        task = Task("passing.py", taskid="stored")
        task.start()
        task.join()
        manager = psutil.Process(runtime.synchro._process.pid)
        os.kill(manager.pid, signal.SIGKILL)
        try:
            while manager.status() != psutil.STATUS_ZOMBIE:
                time.sleep(0.01)
        except psutil.NoSuchProcess:
            pass
    """

EXITING = """
    from tessel.brisko import run

    def main():
        run("exiting.py", taskid="exiting")
    """


@pytest.mark.parametrize(
    "source, taskid, case, reason",
    [
        (
            MANAGER_LOST,
            "stored",
            ("001_Case", "system-out", None, "# FIXME: fill this with the STDOUT of the test run"),
            "Task 'stored' has no stored result: the run's manager was lost",
        ),
        (
            EXITING,
            "exiting",
            ("001_Case", "error", "Test aborted", None),
            "Task 'exiting' ended without storing a result: its process exited with status 0",
        ),
    ],
    ids=["manager lost", "step exits"],
)
def test_a_task_worse_than_its_cases_is_a_junit_case_of_its_own(
    reasons_run, source, taskid, case, reason
):
    proc, directory = reasons_run(source)
    tree = json.loads((directory / "results.json").read_text())
    [task] = tree["tasks"]
    assert (task["result"], task["result_reason"]) == ("errored", reason)
    [section] = junit_cases(directory)[taskid][:1]
    assert section[:3] == case[:3]
    assert junit_cases(directory)[taskid] == [
        section,
        ("002_" + taskid, "error", "Test errored", " " + reason),
    ]
    assert junit_counts(directory) == summary_counts(tree["summary"])
    assert "    %s (%s): errored - %s" % (taskid, os.path.basename(task["testscript"]), reason) in (
        proc.stdout
    )


def test_a_script_that_fails_on_import_says_why_in_every_report(reasons_run):
    proc, directory = reasons_run(
        """
        from tessel.brisko import run

        def main():
            run("broken.py", taskid="broken")
        """
    )
    error = "ModuleNotFoundError: No module named 'no_such_module_here'"
    reason = "Caught error during task execution: broken: broken.py: " + error
    tree = json.loads((directory / "results.json").read_text())
    [task] = tree["tasks"]
    assert (task["result"], task["result_reason"]) == ("errored", reason)
    assert task["details"] == [error]

    suite = ET.parse(directory / "results.xml").getroot()
    [element] = suite.iter("task")
    assert [detail.text for detail in element.iter("detail")] == [error]

    line = "broken (broken.py): errored - " + reason
    assert "    " + line in (directory / "mail_report.txt").read_text()
    did_not_pass = proc.stdout.split("Tasks that did not pass, in the order they started:\n")[1]
    assert did_not_pass.splitlines()[0].endswith("INFO tessel.brisko.main:     " + line)
    # The error as the job log has it: the reason, then the traceback that ends in the error.
    assert reason + "\nTraceback (most recent call last):\n" in proc.stdout
    assert junit_cases(directory)["broken"] == [
        ("001_broken", "error", "Test errored", " " + reason)
    ]
    assert junit_counts(directory) == summary_counts(tree["summary"])


STOPPED = (
    "Task 'slow' was stopped at its max runtime of 1 second: its process was killed by signal "
    "SIGTERM"
)


@pytest.mark.parametrize(
    "script, cases",
    [
        # Its test case errored with it, and stands for it in the JUnit file.
        ("sleeping.py", [("001_Case", "error", "Test errored", ANY)]),
        # Before its first test case: a JUnit case of its own carries the reason.
        ("slow_import.py", [("001_slow", "error", "Test errored", " " + STOPPED)]),
    ],
    ids=["in a test case", "before its first test case"],
)
def test_a_timed_out_task_says_it_was_stopped_at_its_max_runtime(reasons_run, script, cases):
    proc, directory = reasons_run(
        """
        from tessel.brisko import run

        def main():
            run("passing.py", taskid="before")
            run(%r, taskid="slow", max_runtime=1)
        """
        % script
    )
    assert "TimeoutError: Task 'slow' has exceeded its max runtime of '1' seconds." in proc.stdout
    tree = json.loads((directory / "results.json").read_text())
    before, slow = tree["tasks"]
    assert before["result"] == "passed"
    assert (slow["result"], slow["result_reason"]) == ("errored", STOPPED)
    assert slow["details"] == [STOPPED]

    suite = ET.parse(directory / "results.xml").getroot()
    [element] = [task for task in suite.iter("task") if task.get("id") == "slow"]
    assert [detail.text for detail in element.iter("detail")] == [STOPPED]

    line = "slow (%s): errored - %s" % (script, STOPPED)
    assert "    " + line in (directory / "mail_report.txt").read_text()
    did_not_pass = proc.stdout.split("Tasks that did not pass, in the order they started:\n")[1]
    assert did_not_pass.splitlines()[0].endswith("INFO tessel.brisko.main:     " + line)

    assert junit_cases(directory)["slow"] == cases
    assert junit_counts(directory) == summary_counts(tree["summary"])
