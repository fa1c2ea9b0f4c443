"""Tasks run for real through `tessel run job`: test scripts under the default harness in forked
children, side by side, with time-outs that stop whole process trees, blocked and skipped tasks,
and what the run leaves behind (results, task logs, mail report)."""

import json
import re
import textwrap
import xml.etree.ElementTree as ET
import zipfile
from pathlib import Path

import pytest
import yaml

from helpers import alive, run_directory

REPO = Path(__file__).resolve().parents[2]

# A plugin for these runs: publishes a rerun selection and narrows a task's sections as the
# rerun plugin would, and fails the pre-task stage of a task that asks for it.
PROBE = """
import json
import os

from tessel.brisko.plugins.bases import BasePlugin


class Matcher:
    def __init__(self, names):
        self.names = set(names)

    def __call__(self, *ids):
        return any(uid in self.names for uid in ids)


class TaskProbe(BasePlugin):
    def pre_job(self, job):
        selection = os.environ.get("PROBE_RERUN")
        if selection:
            job.rerun_dict = json.loads(selection)

    def pre_task(self, task):
        if task.kwargs.get("fail_pre_task"):
            raise RuntimeError("pre-task setup failed")
        entry = (self.runtime.job.rerun_dict or {}).get(task.taskid, {})
        if "sections" in entry:
            task.kwargs["uids"] = Matcher(entry["sections"])
            task.kwargs["groups"] = None
"""

SCRIPTS = {
    # Given a barrier, the step passes it only once the other task of the pair has reached it.
    "barrier.py": """
        import os
        import time

        def meet(barrier, parties=2, timeout=20):
            if barrier is None:
                return
            open(os.path.join(barrier, str(os.getpid())), "w").close()
            deadline = time.monotonic() + timeout
            while len(os.listdir(barrier)) < parties:
                if time.monotonic() > deadline:
                    raise RuntimeError("no other task reached the barrier in %ss" % timeout)
                time.sleep(0.01)
        """,
    "passing.py": """
        from tessel import quintest
        from barrier import meet

        class Case(quintest.Testcase):
            @quintest.test
            def works(self, barrier=None):
                meet(barrier)
        """,
    "failing.py": """
        from tessel import quintest
        from barrier import meet

        class Case(quintest.Testcase):
            @quintest.test
            def breaks(self, barrier=None):
                meet(barrier)
                assert False, "wrong answer"
        """,
    "raising.py": """
        raise RuntimeError("this script cannot be loaded")
        """,
    "hanging.py": """
        import os
        import subprocess
        import sys
        import time
        from tessel import quintest

        class Case(quintest.Testcase):
            @quintest.test
            def hangs(self, pidfile):
                helper = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
                with open(pidfile, "w") as out:
                    out.write("%d %d" % (os.getpid(), helper.pid))
                while True:
                    time.sleep(1)
        """,
    "killed.py": """
        import os
        import signal
        from tessel import quintest

        class Case(quintest.Testcase):
            @quintest.test
            def dies(self):
                os.kill(os.getpid(), signal.SIGKILL)
        """,
    "exits.py": """
        import os
        import sys
        from tessel import quintest

        class Case(quintest.Testcase):
            @quintest.test
            def leaves(self, how):
                if how == "os":
                    os._exit(0)
                sys.exit(0)
        """,
    "deaf.py": """
        import signal
        import time
        from tessel import quintest

        class Case(quintest.Testcase):
            @quintest.test
            def deaf(self, ready):
                signal.signal(signal.SIGTERM, signal.SIG_IGN)
                open(ready, "w").close()
                while True:
                    time.sleep(1)
        """,
    "waits.py": """
        import os
        import time
        from tessel import quintest

        class Case(quintest.Testcase):
            @quintest.test
            def waits(self, go, ready=None):
                if ready is not None:
                    open(ready, "w").close()
                deadline = time.monotonic() + 60
                while not os.path.exists(go):
                    assert time.monotonic() < deadline, "never released"
                    time.sleep(0.01)
        """,
    "quick.py": """
        from tessel import quintest

        class Case(quintest.Testcase):
            @quintest.test
            def works(self):
                pass
        """,
    "sections.py": """
        from tessel import quintest

        class CommonSetup(quintest.CommonSetup):
            @quintest.subsection
            def s(self):
                pass

        class One(quintest.Testcase):
            @quintest.test
            def t(self):
                pass

        class Two(quintest.Testcase):
            @quintest.test
            def t(self):
                pass
        """,
}

# Writes each task's outcome to outcome.json, with whatever the job file adds.
OUTCOME = """
import json

import psutil


def alive(pid):
    try:
        return psutil.Process(pid).status() != psutil.STATUS_ZOMBIE
    except psutil.NoSuchProcess:
        return False

def record(tasks, **extra):
    extra["tasks"] = {
        task.taskid: {"result": str(task.result), "reason": getattr(task.result, "reason", None),
                      "error": task.error}
        for task in tasks}
    with open("outcome.json", "w") as out:
        json.dump(extra, out)
"""


class Run:
    def __init__(self, proc, tmp_path):
        self.proc = proc
        self.tmp_path = tmp_path
        found = re.search(r"Run directory: (\S+)", proc.stdout)
        self.directory = Path(found.group(1)) if found else None

    def outcome(self):
        return json.loads((self.tmp_path / "outcome.json").read_text())

    def results(self):
        tree = json.loads((self.directory / "results.json").read_text())
        return {task["id"]: task for task in tree["tasks"]}

    def mail_report(self):
        """The job's entries of the mail report, after the run summary that starts it."""
        summary, _, entries = (self.directory / "mail_report.txt").read_text().partition("\n\n")
        assert summary.startswith("Run summary\nJob: "), summary
        return entries


@pytest.fixture
def tessel_run(tmp_path, run_tessel, swept):
    (tmp_path / "task_probe.py").write_text(PROBE)
    for name, text in SCRIPTS.items():
        (tmp_path / name).write_text(textwrap.dedent(text))
    config = tmp_path / "tessel.yaml"
    config.write_text(
        yaml.safe_dump(
            {"plugins": {"TaskProbe": {"order": 1, "enabled": True, "module": "task_probe"}}}
        )
    )

    def run(source, *args, env=None, status=1):
        (tmp_path / "job.py").write_text(OUTCOME + textwrap.dedent(source))
        proc = run_tessel(
            ["job.py", *args],
            {"TESSEL_CONFIG": str(config)},
            swept,
            env,
            pythonpath=[tmp_path],
            status=status,
        )
        return Run(proc, tmp_path)

    return run


def test_four_tasks_two_at_a_time(tessel_run, tmp_path):
    run = tessel_run("""
        import os
        import time
        from tessel.brisko import Task

        def main():
            os.mkdir("barrier")
            first = [Task(script, barrier=os.path.abspath("barrier"))
                     for script in ("passing.py", "failing.py")]
            second = [Task("raising.py", taskid="raising"),
                      Task("hanging.py", taskid="hanging", pidfile=os.path.abspath("pids"))]
            for task in first:
                task.start()
            for task in first:
                task.wait(60)
            for task in second:
                task.start()
            second[0].wait(60)
            while not os.path.exists("pids"):
                time.sleep(0.05)
            started = time.monotonic()
            try:
                second[1].wait(max_runtime=1)
            except TimeoutError as error:
                timeout = str(error)
            elapsed = time.monotonic() - started
            second[1].join(10)
            with open("pids") as pids:
                tree = [int(pid) for pid in pids.read().split()]
            record(first + second, timeout=timeout, elapsed=elapsed,
                   tree_alive=[pid for pid in tree if alive(pid)])
        """)
    outcome = run.outcome()
    assert outcome["timeout"] == (
        "Task 'hanging' has exceeded its max runtime of '1' seconds. "
        "It has been terminated forcefully."
    )
    assert outcome["elapsed"] < 4
    assert outcome["tree_alive"] == [], "the task's tree outlived its time-out"
    child, helper = map(int, (tmp_path / "pids").read_text().split())
    assert not alive(child) and not alive(helper)

    tasks = outcome["tasks"]
    assert [tasks[key]["result"] for key in ("Task-1", "Task-2", "raising", "hanging")] == [
        "passed",
        "failed",
        "errored",
        "errored",
    ]
    assert tasks["Task-1"]["error"] is None and tasks["Task-2"]["error"] is None
    raising = tasks["raising"]
    assert raising["reason"] == (
        "Caught error during task execution: raising: raising.py: "
        "RuntimeError: this script cannot be loaded"
    )
    assert raising["error"].startswith("Traceback (most recent call last):\n")
    assert raising["error"].endswith("RuntimeError: this script cannot be loaded\n")
    assert "tessel/brisko" not in raising["error"]
    assert "killed by signal SIGTERM" in tasks["hanging"]["reason"]

    results = run.results()
    assert {key: results[key]["result"] for key in results} == {
        "Task-1": "passed",
        "Task-2": "failed",
        "raising": "errored",
        "hanging": "errored",
    }
    # The time-out's reason reaches the results, and its open sections are closed.
    assert results["hanging"]["result_reason"] == tasks["hanging"]["reason"]
    assert [s["result"] for s in results["hanging"]["sections"]] == ["errored"]
    assert results["Task-1"]["testscript"] == str(tmp_path / "passing.py")
    # The first pair ran side by side: each passed the barrier, which the other had reached,
    # and so each started before the other ended.
    assert len(list((tmp_path / "barrier").iterdir())) == 2
    one, two = results["Task-1"], results["Task-2"]
    assert one["starttime"] < two["stoptime"] and two["starttime"] < one["stoptime"]
    step = results["Task-2"]["sections"][0]["sections"][0]
    assert step["logs"]["file"] == "TaskLog.Task-2"
    with open(run.directory / "TaskLog.Task-2", "rb") as log:
        log.seek(step["logs"]["begin"])
        assert b"AssertionError: wrong answer" in log.read(step["logs"]["size"])

    assert run.mail_report() == (
        "!!! Exception in Task - raising !!!\n" + raising["error"] + "\n\n"
    )
    assert raising["reason"] + "\nTraceback" in run.proc.stdout


def test_every_task_has_one_result_in_every_report(tessel_run, tmp_path):
    run = tessel_run("""
        import os
        from tessel.brisko import run, Task

        def main(runtime):
            run("killed.py", taskid="killed")
            run("passing.py", taskid="blocked", fail_pre_task=True)
            run("exits.py", taskid="os-exit", how="os")
            run("exits.py", taskid="sys-exit", how="sys")
            run("raising.py", taskid="raising")
            try:
                run("hanging.py", taskid="timed-out", pidfile=os.path.abspath("pids"),
                    max_runtime=1)
            except TimeoutError:
                pass
            run("passing.py", taskid="passing")
            record(runtime.tasks)
            Task("deaf.py", taskid="dangling", ready=os.path.abspath("ready")).start()
        """)
    tasks = run.outcome()["tasks"]
    assert tasks["killed"]["reason"] == (
        "Task 'killed' ended without storing a result: its process was killed by signal SIGKILL"
    )
    for taskid in ("os-exit", "sys-exit"):
        assert tasks[taskid]["reason"] == (
            "Task '%s' ended without storing a result: its process exited with status 0" % taskid
        )
    assert (tasks["blocked"]["result"], tasks["blocked"]["error"]) == ("blocked", None)
    expected = {
        "killed": "errored",
        "blocked": "blocked",
        "os-exit": "errored",
        "sys-exit": "errored",
        "raising": "errored",
        "timed-out": "errored",
        "passing": "passed",
    }
    assert {taskid: task["result"] for taskid, task in tasks.items()} == expected
    # The dangling task was stopped after main returned: errored like the timed-out one.
    expected["dangling"] = "errored"

    # Every task is in the results files with the result the job read for it, and with the
    # reason when the job process decided it.
    results = run.results()
    assert {taskid: task["result"] for taskid, task in results.items()} == expected
    for taskid in ("killed", "os-exit", "sys-exit", "timed-out"):
        assert results[taskid]["result_reason"] == tasks[taskid]["reason"]
    assert results["blocked"]["sections"] == [] and results["passing"]["testscript"] == str(
        tmp_path / "passing.py"
    )
    summary = json.loads((run.directory / "results.json").read_text())["summary"]
    # One section errored for each task stopped or killed in a step, or that never reached
    # its first section; the sys.exit step aborted its test case and its task errored.
    assert {name: count for name, count in summary.items() if count} == {
        "passed": 1,
        "errored": 6,
        "aborted": 1,
        "blocked": 1,
    }
    suite = ET.parse(run.directory / "results.xml").getroot()
    assert {name: int(suite.get(name)) for name in summary} == summary
    assert sorted(task.get("id") for task in suite.iter("task")) == sorted(expected)

    # The mail report starts with the run's summary, the same for every task.
    mail = (run.directory / "mail_report.txt").read_text()
    lines = mail.split("\n\n")[0].splitlines()
    counts = "Test cases: passed 1, passx 0, failed 0, errored 6, aborted 1, blocked 1, skipped 0"
    tally = "Tasks: 8 (passed 1, errored 6, blocked 1)"
    assert lines[:6] == [
        "Run summary",
        "Job: job",
        "Run directory: %s" % run.directory,
        tally,
        counts,
        "Tasks in the order they started:",
    ]
    # In the order the job started them, the one blocked before its script ran included.
    task_lines = {line.split()[0]: line for line in lines[6:]}
    assert list(task_lines) == list(expected)
    assert {taskid: line.split(": ")[1].split()[0] for taskid, line in task_lines.items()} == (
        expected
    )
    assert task_lines["killed"].endswith("): errored - " + tasks["killed"]["reason"])

    # The console ends with the counts, the tasks that did not pass and where the files are.
    records = [line.split(": ", 1)[1] for line in run.proc.stdout.splitlines() if " INFO " in line]
    end = records[-(len(expected) + 4) :]
    assert end[:3] == [tally, counts, "Tasks that did not pass, in the order they started:"]
    assert [line.split()[0] for line in end[3:-2]] == [t for t in expected if t != "passing"]
    assert end[-2:] == [
        "Run directory: %s" % run.directory,
        "Archive: %s.zip" % run.directory,
    ]

    # The stopped task was reaped in time: only the one left running was dangling.
    assert "    - dangling: %s\n\n" % (tmp_path / "deaf.py") in mail
    assert "    - timed-out:" not in mail
    assert "Caught error in plugin 'TaskProbe'" in run.proc.stdout
    # The runner's closing line of a task reaches the job log and the screen.
    job_log = (run.directory / "JobLog.job").read_text()
    for taskid in ("passing", "blocked", "raising"):
        assert "Finished task execution: %s" % taskid in job_log
        assert "Finished task execution: %s" % taskid in run.proc.stdout
    with zipfile.ZipFile(str(run.directory) + ".zip") as archive:
        name = "JobLog.job"
        assert archive.read(name).decode() == job_log, "the archive holds the whole job log"


def junit_counts(root):
    """What a JUnit reader counts in a report: its test cases, and those of them with an error, a
    failure or a skip."""
    counts = dict.fromkeys(["tests", "errors", "failures", "skipped"], 0)
    kinds = {"error": "errors", "failure": "failures", "skipped": "skipped"}
    for case in root.iter("testcase"):
        counts["tests"] += 1
        for child in case:
            if child.tag in kinds:
                counts[kinds[child.tag]] += 1
    return counts


def test_the_junit_report_counts_every_task_as_the_results_do(tessel_run, tmp_path):
    run = tessel_run(
        """
        import os
        from tessel.brisko import run

        def main(runtime):
            run("raising.py", taskid="raising")
            run("passing.py", taskid="blocked", fail_pre_task=True)
            try:
                run("hanging.py", taskid="timed-out", pidfile=os.path.abspath("pids"),
                    max_runtime=1)
            except TimeoutError:
                pass
            run("failing.py", taskid="failing")
            run("passing.py", taskid="passing")
        """,
        "--tabulo",
    )
    summary = json.loads((run.directory / "results.json").read_text())["summary"]
    assert {name: count for name, count in summary.items() if count} == {
        "passed": 1,
        "failed": 1,
        "errored": 2,
        "blocked": 1,
    }
    root = ET.parse(run.directory / "tabulo.xml").getroot()
    expected = {
        "tests": sum(summary.values()),
        "errors": summary["errored"] + summary["aborted"],
        "failures": summary["failed"],
        "skipped": summary["skipped"] + summary["blocked"],
    }
    assert junit_counts(root) == expected
    # Readers that take the counts from the attributes find the same.
    suites = root.findall("testsuite")
    for key in ("tests", "errors", "failures", "skipped"):
        assert sum(int(suite.get(key)) for suite in suites) == expected[key]
    assert {key: int(root.get(key)) for key in ("tests", "errors", "failures")} == {
        key: expected[key] for key in ("tests", "errors", "failures")
    }

    # By task name.
    cases = {
        suite.get("name").split("_", 1)[1]: [
            (case.get("name"), [(e.tag, e.get("message"), e.text) for e in case][:1])
            for case in suite
        ]
        for suite in suites
    }
    reason = run.results()["raising"]["result_reason"]
    assert reason == (
        "Caught error during task execution: raising: raising.py: "
        "RuntimeError: this script cannot be loaded"
    )
    assert cases["raising"] == [("001_raising", [("error", "Test errored", " " + reason)])]
    blocked = "Task 'blocked' was blocked: plugin 'TaskProbe' failed in its pre_task stage: "
    blocked += "RuntimeError: pre-task setup failed"
    assert cases["blocked"] == [("001_blocked", [("skipped", "Test blocked", " " + blocked)])]
    # Stopped in its test case: that case carries the error, and the task no case of its own.
    assert [(name, kinds[0][:2]) for name, kinds in cases["timed-out"]] == [
        ("001_Case", ("error", "Test errored"))
    ]
    # The report service's XML report has every task with its result, and the same counts.
    tasks = ET.parse(run.directory / "results.xml").getroot()
    assert {task.get("id"): task.get("result") for task in tasks.iter("task")} == {
        "raising": "errored",
        "blocked": "blocked",
        "timed-out": "errored",
        "failing": "failed",
        "passing": "passed",
    }
    assert {name: int(tasks.get(name)) for name in summary} == summary


def test_dangling_tasks_are_stopped_even_when_deaf_to_sigterm(tessel_run, tmp_path):
    run = tessel_run("""
        import os
        import time
        from tessel.brisko import Task

        def main(runtime):
            Task("passing.py", taskid="never")
            deaf = Task("deaf.py", taskid="deaf", ready=os.path.abspath("ready"))
            deaf.start()
            while not os.path.exists("ready"):
                time.sleep(0.05)
            record([], pid=deaf.pid)
        """)
    # The task never started is not joined, and the deaf one is killed after a bounded wait.
    assert "AssertionError" not in run.proc.stdout + run.proc.stderr
    assert "Task 'deaf' did not end within 3.0 seconds of SIGTERM; killing it" in run.proc.stdout
    assert not alive(run.outcome()["pid"])
    assert run.mail_report() == (
        "!!! Dangling Tasks Detected !!!\n"
        "The following dangling tasks have been found:\n"
        "    - deaf: %s\n\n"
        "These tasks have been forcifully terminated. Did you forget to call task.wait()?\n\n"
        % (tmp_path / "deaf.py")
    )
    assert "Job finished. Wrapping up..." in run.proc.stdout


# A test step that leaves processes behind: a daemon (double fork, new session), one more that
# is deaf to SIGTERM, and a plain child that is never waited for. Their pids go to the file
# that the task is given.
LEAVING = """
    import os
    import signal
    import subprocess
    import time
    from tessel import quintest

    def daemon(write, deaf):
        if os.fork() == 0:
            os.setsid()
            if os.fork() == 0:
                if deaf:
                    signal.signal(signal.SIGTERM, signal.SIG_IGN)
                os.write(write, b"%d " % os.getpid())
                time.sleep(600)
                os._exit(0)
            os._exit(0)

    class Case(quintest.Testcase):
        @quintest.test
        def leaves(self, pidfile):
            read, write = os.pipe()
            daemon(write, deaf=False)
            daemon(write, deaf=True)
            os.close(write)
            pids = b""
            while pids.count(b" ") < 2:
                pids += os.read(read, 64)
            child = subprocess.Popen(["sleep", "600"])
            with open(pidfile, "w") as out:
                out.write(pids.decode() + str(child.pid))
    """


def test_processes_a_task_leaves_behind_are_ended_after_the_job_file(tessel_run, tmp_path):
    (tmp_path / "leaving.py").write_text(textwrap.dedent(LEAVING))
    run = tessel_run(
        """
        import os
        from tessel.brisko import run

        def main(runtime):
            run("leaving.py", taskid="leaving", pidfile=os.path.abspath("pids"))
            pids = [int(pid) for pid in open("pids").read().split()]
            # The task has ended; what it left still runs until the job file returns.
            run("passing.py", taskid="after")
            record([], pids=pids, alive=[alive(pid) for pid in pids])
        """,
        status=0,
    )
    outcome = run.outcome()
    assert outcome["alive"] == [True, True, True]
    for pid in outcome["pids"]:
        assert not alive(pid)
    job_log = (run.directory / "JobLog.job").read_text()
    [warning] = [line for line in job_log.splitlines() if " WARNING " in line]
    assert (
        " WARNING tessel.brisko.tasks: Ending the processes that the tasks or the job file left "
        "behind: " in warning
    )
    named = re.findall(r"(\d+) \S+", warning.split("left behind: ")[1])
    assert sorted(map(int, named)) == sorted(outcome["pids"])
    # The run's own helpers were left alone: it ends as usual.
    assert {task: result["result"] for task, result in run.results().items()} == {
        "leaving": "passed",
        "after": "passed",
    }
    # `swept` finds any process of the run left behind.


# A step that leaves `count` children of its own and then ends its task child at once, without
# a word: with os._exit, or killed outright (SIGKILL, as the out-of-memory killer does).
DYING = """
    import os
    import signal
    import time
    from tessel import quintest

    class Case(quintest.Testcase):
        @quintest.test
        def leaves(self, pidfile, count, ending):
            pids = []
            for _ in range(count):
                pid = os.fork()
                if pid == 0:
                    time.sleep(600)
                    os._exit(0)
                pids.append(pid)
            with open(pidfile, "w") as out:
                out.write(" ".join(map(str, pids)))
            if ending == "os._exit":
                os._exit(0)
            os.kill(os.getpid(), signal.SIGKILL)
    """


def test_nothing_outlives_the_run_however_its_task_children_end(tessel_run, tmp_path):
    (tmp_path / "dying.py").write_text(textwrap.dedent(DYING))
    run = tessel_run(
        """
        import os
        import subprocess
        import time
        from tessel.brisko import run

        def main(runtime):
            pids = []
            # More than one pipe buffer's worth of process ids.
            for ending, count in (("os._exit", 600), ("SIGKILL", 3)):
                run("dying.py", taskid=ending, pidfile=os.path.abspath(ending), count=count,
                    ending=ending)
                pids += [int(pid) for pid in open(ending).read().split()]
            # And what the job file itself starts and leaves: a program and a forked helper.
            pids.append(subprocess.Popen(["sleep", "600"]).pid)
            helper = os.fork()
            if helper == 0:
                time.sleep(600)
                os._exit(0)
            pids.append(helper)
            record(runtime.tasks, pids=pids, alive=all(alive(pid) for pid in pids))
        """,
    )
    outcome = run.outcome()
    assert outcome["alive"] is True and len(outcome["pids"]) == 605
    assert [pid for pid in outcome["pids"] if alive(pid)] == []
    job_log = (run.directory / "JobLog.job").read_text()
    [warning] = [line for line in job_log.splitlines() if " WARNING " in line]
    named = re.findall(r"(\d+) \S+", warning.split("left behind: ")[1])
    assert sorted(map(int, named)) == sorted(outcome["pids"])
    # The run's own processes were left alone: both ends were read and reported.
    assert {task: result["result"] for task, result in run.results().items()} == {
        "os._exit": "errored",
        "SIGKILL": "errored",
    }
    # `swept` finds any process of the run left behind.


@pytest.mark.parametrize(
    "ending, status, stderr",
    [
        ("return", 0, None),
        ("raise RuntimeError('helper broke')", 1, "RuntimeError: helper broke"),
        ("sys.exit(3)", 3, None),
        ("sys.exit('helper gave up')", 1, "helper gave up"),
    ],
    ids=["returns", "raises", "exits", "exits with a message"],
)
def test_a_process_forked_by_the_job_file_never_ends_the_run(
    tessel_run, tmp_path, ending, status, stderr
):
    run = tessel_run(
        """
        import os
        import sys
        from tessel.brisko import run

        def main(runtime):
            helper = os.fork()
            if helper == 0:
                %s
            _, code = os.waitpid(helper, 0)
            # The run goes on as if the helper had never been: its report service still answers.
            run("passing.py", taskid="after")
            record(runtime.tasks, status=os.waitstatus_to_exitcode(code))
        """
        % ending,
        "--no-archive",
        status=0,
    )
    outcome = run.outcome()
    assert outcome["status"] == status
    assert outcome["tasks"]["after"]["result"] == "passed"
    assert run.results()["after"]["result"] == "passed"
    if stderr is not None:
        assert stderr in run.proc.stderr
    # The helper wrapped nothing up: one end of the job, one summary.
    assert run.proc.stdout.count("Job finished. Wrapping up...") == 1
    assert run.proc.stdout.count("Run directory: ") == 1
    assert "ERROR" not in run.proc.stdout


def test_a_task_a_forked_helper_leaves_running_reads_errored_and_fails_the_run(tessel_run):
    run = tessel_run(
        """
        import os
        import time
        from tessel.brisko import Task

        def main(runtime):
            ready = os.path.abspath("ready")
            helper = os.fork()
            if helper == 0:
                # Never released: it runs until the run ends it.
                Task("waits.py", taskid="left", go=os.path.abspath("go"), ready=ready).start()
                waited = Task("quick.py", taskid="waited")
                waited.start()
                waited.wait(60)
                deadline = time.monotonic() + 30
                while not os.path.exists(ready) and time.monotonic() < deadline:
                    time.sleep(0.01)
                return
            _, code = os.waitpid(helper, 0)
            record(runtime.tasks, helper=os.waitstatus_to_exitcode(code))
        """,
        "--no-archive",
        status=1,
    )
    assert run.outcome() == {"helper": 0, "tasks": {}}
    reason = (
        "Task 'left' ended with the run: the process that started it left without reading its "
        "result"
    )
    results = run.results()
    # The task the helper waited for is as its harness and the helper read it.
    assert (results["waited"]["result"], results["waited"].get("result_reason")) == (
        "passed",
        None,
    )
    assert (results["left"]["result"], results["left"]["result_reason"]) == ("errored", reason)
    assert [section["result"] for section in results["left"]["sections"]] == ["errored"]
    tasks = {task.get("id"): task for task in ET.parse(run.directory / "results.xml").iter("task")}
    assert (tasks["left"].get("result"), tasks["left"].find("detail").text) == ("errored", reason)
    assert tasks["waited"].get("result") == "passed"
    summary = (run.directory / "mail_report.txt").read_text().split("\n\n")[0].splitlines()
    assert "Tasks: 2 (passed 1, errored 1)" in summary
    assert "    left (waits.py): errored - " + reason in summary
    assert "    waited (quick.py): passed" in summary
    assert "    left (waits.py): errored - " + reason in run.proc.stdout


def test_a_sentinel_the_job_holds_stands_for_its_task_after_the_task_ended(tessel_run):
    run = tessel_run(
        """
        import os
        import time
        from multiprocessing import connection
        from tessel.brisko import Task

        def main(runtime):
            go = os.path.abspath("go")
            quick = Task("quick.py", taskid="quick")
            slow = Task("waits.py", taskid="slow", go=go)
            quick.start()
            slow.start()
            held = [quick.sentinel, slow.sentinel]
            while quick.is_alive():
                time.sleep(0.005)
            # Started once the first has ended: its pipes must not take the numbers held.
            later = Task("waits.py", taskid="later", go=go)
            later.start()
            try:
                ready = connection.wait(held, 10)
            finally:
                open(go, "w").close()
            for task in (quick, slow, later):
                task.wait(60)
            record(runtime.tasks, ready=[held.index(fd) for fd in ready],
                   sentinels=[task.sentinel for task in (quick, slow, later)])
        """,
        "--no-archive",
        status=0,
    )
    outcome = run.outcome()
    # The task that had ended, at once; waited for, each task lets its descriptor go.
    assert (outcome["ready"], outcome["sentinels"]) == ([0], [None, None, None])


def test_a_task_seen_to_end_only_through_is_alive_holds_no_descriptor(tessel_run):
    # Under a descriptor limit that 150 tasks' pipes would pass if each kept its two ends.
    run = tessel_run(
        """
        import os
        import resource
        import time
        from tessel.brisko import Task

        def main(runtime):
            resource.setrlimit(resource.RLIMIT_NOFILE, (96, 96))
            counts = []
            for number in range(150):
                task = Task("quick.py", taskid="t%d" % number)
                task.start()
                while task.is_alive():
                    time.sleep(0.005)
                counts.append(len(os.listdir("/proc/self/fd")))
                assert task.sentinel is None
                started = time.monotonic()
                # Its end is known: a wait returns at once, with no descriptor opened on the pid.
                task.join(30)
                task.wait(30)
                assert time.monotonic() - started < 1
            record(runtime.tasks, counts=counts)
        """,
        "--no-archive",
        status=0,
    )
    counts = run.outcome()["counts"]
    assert max(counts) == counts[0], counts
    assert set(task["result"] for task in run.outcome()["tasks"].values()) == {"passed"}


def test_tasks_waited_for_by_threads_while_the_job_starts_more_end_as_they_ended(tessel_run):
    # Each start polls every child of the process, and the clean-up of each wait reaps: a thread
    # must never take a child that another reaped a moment ago for one still running, and time
    # it out (signalling a pid that may be anyone's by then).
    run = tessel_run(
        """
        import threading
        from tessel.brisko import Task

        def main(runtime):
            errors = []

            def waited(taskid):
                task = Task("quick.py", taskid=taskid)
                task.start()
                try:
                    task.wait(60)
                except Exception as error:
                    errors.append(repr(error))

            for round in range(20):
                threads = [threading.Thread(target=waited, args=("t%d_%d" % (round, number),))
                           for number in range(4)]
                for thread in threads:
                    thread.start()
                tasks = [Task("quick.py", taskid="m%d_%d" % (round, number))
                         for number in range(8)]
                for task in tasks:
                    task.start()
                for task in tasks:
                    task.wait(60)
                for thread in threads:
                    thread.join()
            record(runtime.tasks, errors=errors)
        """,
        "--no-archive",
        status=0,
    )
    outcome = run.outcome()
    assert outcome["errors"] == []
    results = [task["result"] for task in outcome["tasks"].values()]
    assert results == ["passed"] * 240


def test_only_the_task_child_freezes_what_it_inherits_for_its_collector(tessel_run, tmp_path):
    (tmp_path / "frozen.py").write_text(
        textwrap.dedent("""
            import gc
            from tessel import quintest

            class Case(quintest.Testcase):
                @quintest.test
                def counts(self, path):
                    with open(path, "w") as out:
                        out.write(str(gc.get_freeze_count()))
            """)
    )
    run = tessel_run(
        """
        import gc
        import os
        from tessel.brisko import run

        def main(runtime):
            gc.disable()
            young = []
            before = any(thing is young for thing in gc.get_objects(generation=0))
            run("frozen.py", taskid="frozen", path=os.path.abspath("frozen"))
            # The job process's young objects stay young: no task start promotes them.
            after = any(thing is young for thing in gc.get_objects(generation=0))
            gc.enable()
            record(runtime.tasks, young=[before, after], frozen=gc.get_freeze_count())
        """,
        "--no-archive",
        status=0,
    )
    outcome = run.outcome()
    assert outcome["young"] == [True, True] and outcome["frozen"] == 0
    assert int((tmp_path / "frozen").read_text()) > 0


def test_the_summary_lists_the_tasks_in_the_order_they_started(tessel_run):
    run = tessel_run(
        """
        from tessel.brisko import Task

        def main(runtime):
            made = [Task("killed.py", taskid="made-%d" % number) for number in (1, 2, 3)]
            for task in (made[2], made[0], made[1]):
                task.start()
                task.wait(60)
        """,
    )
    started = ["made-3", "made-1", "made-2"]
    mail = (run.directory / "mail_report.txt").read_text().split("\n\n")[0].splitlines()
    listed = mail[mail.index("Tasks in the order they started:") + 1 :]
    assert [line.split()[0] for line in listed] == started
    records = [line.split(": ", 1)[1] for line in run.proc.stdout.splitlines() if " INFO " in line]
    heading = records.index("Tasks that did not pass, in the order they started:")
    assert [line.split()[0] for line in records[heading + 1 : heading + 4]] == started


SELECTION_JOB = """
    import os
    from tessel.brisko import Task

    def main(runtime):
        script = os.path.abspath("sections.py")
        made = [Task(script, taskid=taskid) for taskid in ("keep-1", "keep-2", "drop-1")]
        for task in made:
            task.start()
        for task in made:
            task.wait(60)
            task.join()
        record(runtime.tasks, skipped=runtime.tasks.skipped_task_count,
               skipped_results=[str(task.result) for task in made if task not in runtime.tasks])
    """


def test_task_uid_filter_skips_tasks(tessel_run):
    run = tessel_run(SELECTION_JOB, "--task-uids", "Or('^keep')", status=0)
    outcome = run.outcome()
    assert sorted(outcome["tasks"]) == ["keep-1", "keep-2"]
    assert (outcome["skipped"], outcome["skipped_results"]) == (1, ["passed"])
    assert sorted(run.results()) == ["keep-1", "keep-2"]


def test_rerun_selection_skips_and_narrows_tasks(tessel_run, tmp_path):
    selection = {
        "keep-1": {
            "testscript": str(tmp_path / "sections.py"),
            "sections": ["Two", "common_setup", "common_cleanup"],
        },
        "drop-1": {"testscript": "sections.py"},
    }
    run = tessel_run(SELECTION_JOB, env={"PROBE_RERUN": json.dumps(selection)}, status=0)
    outcome = run.outcome()
    assert sorted(outcome["tasks"]) == ["keep-1"]
    assert (outcome["skipped"], outcome["skipped_results"]) == (2, ["passed", "passed"])
    for taskid in ("keep-2", "drop-1"):
        assert (
            "%s does not meet rerun conditions. Therefore, it will be skipped." % taskid
            in run.proc.stdout
        )
    sections = [section["id"] for section in run.results()["keep-1"]["sections"]]
    assert sections == ["common_setup", "Two"]


def test_readme_command_runs_the_demo_job(tmp_path, run_tessel, swept):
    proc = run_tessel(["examples/demo_job.py"], swept, cwd=REPO)
    # Its failing, raising and hanging scripts fail the run.
    assert proc.returncode == 1, proc.stdout + proc.stderr
    directory = run_directory(proc.stdout)
    assert directory.parent == tmp_path / "runs"
    for line in (
        "Task-1 (passing.py): passed",
        "Task-2 (failing.py): failed",
        "Task-3 (raising.py): errored",
        "has exceeded its max runtime of '2' seconds",
        "hanging (hanging.py): errored",
    ):
        assert line in proc.stdout
    # The console says, in a line of its own, that these failures are the demo's own.
    planned = (
        " INFO tessel.brisko.jobs.demo_job: Planned: failing.py fails, raising.py raises and "
        "hanging.py is stopped at its time limit, to show how a run reports them; the run exits "
        "with status 1.\n"
    )
    assert planned in proc.stdout
    assert "dangling" not in proc.stdout
    tree = json.loads((directory / "results.json").read_text())
    assert [task["id"] for task in tree["tasks"]][-1] == "hanging"
    assert all(
        (directory / ("TaskLog." + name)).is_file()
        for name in ("Task-1", "Task-2", "Task-3", "hanging")
    )


LATE_STARTS_JOB = """
    import threading
    import time

    from tessel.brisko import Task


    def main(runtime):
        def starter():
            number = 0
            while True:
                task = Task("marked.py", taskid="late%d" % number, runtime=runtime)
                try:
                    task.start()
                except RuntimeError as refusal:
                    with open("refused", "w") as note:
                        note.write(str(refusal))
                    return
                with open("started", "a") as note:
                    note.write(task.taskid + "\\n")
                number += 1
                time.sleep(0.01)

        # Still starting tasks when the job file returns, and after.
        threading.Thread(target=starter, daemon=True).start()
        time.sleep(0.5)
    """


def test_a_task_started_once_the_clean_up_began_is_refused_and_none_begins_unrecorded(
    run_tessel, tmp_path, swept
):
    (tmp_path / "marked.py").write_text(
        textwrap.dedent(
            """
            import time
            from tessel import quintest

            class Case(quintest.Testcase):
                @quintest.test
                def lasts(self):
                    time.sleep(0.2)
            """
        )
    )
    (tmp_path / "job.py").write_text(textwrap.dedent(LATE_STARTS_JOB))
    proc = run_tessel(["job.py"], swept, status=1)
    # Refused in the thread that asked, before any child was forked.
    refusal = (tmp_path / "refused").read_text()
    assert re.fullmatch(
        r"cannot start task 'late\d+': the job file has ended and the run is stopping its tasks",
        refusal,
    )
    started = (tmp_path / "started").read_text().split()
    results = json.loads((run_directory(proc.stdout + proc.stderr) / "results.json").read_text())
    reported = set(re.findall(r'"(late\d+)"', json.dumps(results)))
    assert started and reported == set(started)
    assert "start_task refused" not in proc.stdout + proc.stderr
