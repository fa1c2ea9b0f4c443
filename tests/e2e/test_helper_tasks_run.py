"""Tasks that a process other than the job process starts and reads, for real through `tessel run
job`: a helper that the job file forks (through multiprocessing or os.fork, however it leaves),
a helper's own helper, threads, and a task whose test script starts a task. Each task reads as
the process that started it read it; one that no process read reads errored, with the reason.
Every list of the run's tasks has them in the order their children started, whoever started
them."""

import json
import re
import textwrap
import xml.etree.ElementTree as ET

import pytest

from helpers import PASSING, run_directory

SCRIPTS = {
    "passing.py": PASSING,
    "failing.py": """
        from tessel import quintest

        class Case(quintest.Testcase):
            @quintest.test
            def breaks(self):
                assert False, "wrong answer"
        """,
    "lingering.py": """
        import time
        from tessel import quintest

        class Case(quintest.Testcase):
            @quintest.test
            def lingers(self):
                time.sleep(1)
        """,
    # A step that runs a task of its own, waits for it, and then ends its task child at once.
    "nesting.py": """
        import os
        from tessel import quintest
        from tessel.brisko import Task

        class Case(quintest.Testcase):
            @quintest.test
            def nests(self):
                inner = Task("passing.py", taskid="inner")
                inner.start()
                inner.wait(60)
                os._exit(0)
        """,
}

# What the job file's helpers share: each starts tasks and waits for those it names.
COMMON = """
import multiprocessing
import os
import sys
import threading

from tessel.brisko import Task


def started(*ids, script="passing.py"):
    tasks = [Task(script, taskid=taskid) for taskid in ids]
    for task in tasks:
        task.start()
    return tasks


def waited(*ids, script="passing.py"):
    for task in started(*ids, script=script):
        task.wait(60)


def forked(body):
    pid = os.fork()
    if pid == 0:
        body()
        os._exit(0)
    return pid


def reaped(pid):
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
"""

UNREAD = "Task '%s' ended with the run: the process that started it left without reading its result"
PASSED = ("passed", None)
FAILED = ("failed", None)


def unread(taskid):
    return ("errored", UNREAD % taskid)


CASES = {
    "multiprocessing fork helpers, joined": (
        """
        def main(runtime):
            fork = multiprocessing.get_context("fork")
            helpers = [fork.Process(target=waited, args=ids) for ids in (("a1", "a2"), ("b1",))]
            for helper in helpers:
                helper.start()
            for helper in helpers:
                helper.join()
            assert [helper.exitcode for helper in helpers] == [0, 0]
        """,
        {"a1": PASSED, "a2": PASSED, "b1": PASSED},
        0,
    ),
    # The multiprocessing helper's own exit joins the tasks it left: they are read there.
    "multiprocessing fork helper that waits for one of three": (
        """
        def main(runtime):
            def helper():
                started("left1", "left2")
                waited("waited")
            process = multiprocessing.get_context("fork").Process(target=helper)
            process.start()
            process.join()
        """,
        {"left1": PASSED, "left2": PASSED, "waited": PASSED},
        0,
    ),
    "os.fork helper, waits, os._exit": (
        """
        def main(runtime):
            assert reaped(forked(lambda: waited("passes"))) == 0
            assert reaped(forked(lambda: waited("fails", script="failing.py"))) == 0
        """,
        {"passes": PASSED, "fails": FAILED},
        1,
    ),
    "os.fork helper, waits, sys.exit": (
        """
        def main(runtime):
            helper = os.fork()
            if helper == 0:
                waited("passes")
                sys.exit(0)
            assert reaped(helper) == 0
        """,
        {"passes": PASSED},
        0,
    ),
    "os.fork helper, waits, returns": (
        """
        def main(runtime):
            helper = os.fork()
            if helper == 0:
                waited("passes")
                return
            assert reaped(helper) == 0
        """,
        {"passes": PASSED},
        0,
    ),
    "os.fork helper that waits for one of three, os._exit": (
        """
        def main(runtime):
            def helper():
                # Still running when the helper leaves: no poll of it there can read its end.
                started("left1", "left2", script="lingering.py")
                waited("waited")
            assert reaped(forked(helper)) == 0
        """,
        {"left1": unread("left1"), "left2": unread("left2"), "waited": PASSED},
        1,
    ),
    "a helper's own helper, os._exit": (
        """
        def main(runtime):
            def helper():
                assert reaped(forked(lambda: waited("inner"))) == 0
                waited("outer")
            assert reaped(forked(helper)) == 0
        """,
        {"inner": PASSED, "outer": PASSED},
        0,
    ),
    "threads of an os.fork helper, os._exit": (
        """
        def main(runtime):
            def helper():
                threads = [threading.Thread(target=waited, args=(taskid,))
                           for taskid in ("t1", "t2", "t3", "t4")]
                for thread in threads:
                    thread.start()
                for thread in threads:
                    thread.join()
            assert reaped(forked(helper)) == 0
        """,
        {"t1": PASSED, "t2": PASSED, "t3": PASSED, "t4": PASSED},
        0,
    ),
    "a thread of the job process": (
        """
        def main(runtime):
            thread = threading.Thread(target=waited, args=("threaded",))
            thread.start()
            thread.join()
        """,
        {"threaded": PASSED},
        0,
    ),
    # The outer task's child ended without a word; the task its step waited for was read.
    "a task whose step starts a task, then os._exit": (
        """
        def main(runtime):
            waited("outer", script="nesting.py")
        """,
        {
            "outer": (
                "errored",
                "Task 'outer' ended without storing a result: its process exited with status 0",
            ),
            "inner": PASSED,
        },
        1,
    ),
}


@pytest.mark.parametrize("job, expected, status", CASES.values(), ids=CASES.keys())
def test_a_task_reads_as_the_process_that_started_it_read_it(
    tmp_path, run_tessel, swept, job, expected, status
):
    for name, text in SCRIPTS.items():
        (tmp_path / name).write_text(textwrap.dedent(text))
    (tmp_path / "job.py").write_text(COMMON + textwrap.dedent(job))
    proc = run_tessel(["job.py", "--no-archive"], swept, pythonpath=[tmp_path], status=status)
    tree = json.loads((run_directory(proc.stdout) / "results.json").read_text())
    results = {task["id"]: (task["result"], task.get("result_reason")) for task in tree["tasks"]}
    assert results == expected
    # No task was ended twice: one node each.
    assert len(tree["tasks"]) == len(expected)
    assert "could not be reported" not in proc.stdout + proc.stderr


# A harness that reports nothing and never returns: its task is known to the report service only
# if the process that started it tells it. It marks in the working directory that it runs.
SILENT_HARNESS = """
import time


class QuinReporter:
    def __init__(self, **fields):
        pass


class Main:
    def run(self, testable, reporter, uid=None, **arguments):
        open("%s.running" % uid, "w").close()
        time.sleep(600)
"""

SILENT_COMMON = """
import time


def silent(*ids):
    tasks = [Task("passing.py", taskid=taskid, test_harness="silent") for taskid in ids]
    for task in tasks:
        task.start()
    return tasks


def silent_waited(*ids):
    for task in silent(*ids):
        task.wait()


def running(*ids):
    deadline = time.monotonic() + 30
    while not all(os.path.exists(taskid + ".running") for taskid in ids):
        assert time.monotonic() < deadline, "the tasks did not start"
        time.sleep(0.02)
"""

# Tasks that other processes started and nobody reads: the run ends them after the job file.
UNSEEN = {
    "multiprocessing fork helpers, never joined": """
        def main(runtime):
            fork = multiprocessing.get_context("fork")
            for taskid in ("h1", "h2", "h3"):
                fork.Process(target=silent_waited, args=(taskid,)).start()
            running("h1", "h2", "h3")
        """,
    "os.fork helper that leaves its tasks running": """
        def main(runtime):
            assert reaped(forked(lambda: silent("h1", "h2", "h3"))) == 0
            running("h1", "h2", "h3")
        """,
    "a task whose step leaves its tasks running, os._exit": """
        def main(runtime):
            waited("outer", script="leaving.py")
            running("h1", "h2", "h3")
        """,
}

LEAVING = """
    import os
    from tessel import quintest
    from tessel.brisko import Task

    class Case(quintest.Testcase):
        @quintest.test
        def leaves(self):
            for taskid in ("h1", "h2", "h3"):
                Task("passing.py", taskid=taskid, test_harness="silent").start()
            os._exit(0)
    """


@pytest.mark.parametrize("job", UNSEEN.values(), ids=UNSEEN.keys())
def test_a_task_that_no_process_read_or_reported_is_in_the_results(
    tmp_path, run_tessel, swept, job
):
    for name, text in dict(SCRIPTS, **{"leaving.py": LEAVING}).items():
        (tmp_path / name).write_text(textwrap.dedent(text))
    (tmp_path / "silent.py").write_text(SILENT_HARNESS)
    (tmp_path / "job.py").write_text(COMMON + SILENT_COMMON + textwrap.dedent(job))
    proc = run_tessel(["job.py", "--no-archive"], swept, pythonpath=[tmp_path], status=1)
    tree = json.loads((run_directory(proc.stdout) / "results.json").read_text())
    results = {task["id"]: (task["result"], task.get("result_reason")) for task in tree["tasks"]}
    left = {taskid: unread(taskid) for taskid in ("h1", "h2", "h3")}
    assert {key: value for key, value in results.items() if key != "outer"} == left
    assert len(tree["tasks"]) == len(results)
    assert "errored %d" % len(results) in proc.stdout


# A step that starts tasks and leaves threads waiting for them while the later steps of its script
# run, each reporting itself over the one connection of the task's child; the last step joins.
THREADED_STEPS = """
    import threading
    from tessel import quintest
    from tessel.brisko import Task

    THREADS = []


    def waited(taskid):
        task = Task("passing.py", taskid=taskid)
        task.start()
        task.wait(60)


    class Setup(quintest.CommonSetup):
        @quintest.subsection
        def start(self):
            for number in range(8):
                thread = threading.Thread(target=waited, args=("inner%d" % number,))
                thread.start()
                THREADS.append(thread)


    def case(number):
        class Case(quintest.Testcase):
            @quintest.test
            def first(self):
                pass

            @quintest.test
            def second(self):
                pass

        Case.__name__ = Case.__qualname__ = "Case%d" % number
        return Case


    for number in range(150):
        globals()["Case%d" % number] = case(number)


    class Cleanup(quintest.CommonCleanup):
        @quintest.subsection
        def join(self):
            for thread in THREADS:
                thread.join()
    """


@pytest.mark.parametrize("attempt", range(3))
def test_a_step_s_threads_and_the_harness_share_the_task_s_report_connection(
    tmp_path, run_tessel, swept, attempt
):
    (tmp_path / "passing.py").write_text(textwrap.dedent(PASSING))
    (tmp_path / "threaded.py").write_text(textwrap.dedent(THREADED_STEPS))
    (tmp_path / "job.py").write_text(
        COMMON + 'def main(runtime):\n    waited("outer", script="threaded.py")\n'
    )
    proc = run_tessel(["job.py", "--no-archive"], swept, pythonpath=[tmp_path], status=0)
    tree = json.loads((run_directory(proc.stdout) / "results.json").read_text())
    tasks = {task["id"]: task for task in tree["tasks"]}
    assert sorted(tasks) == ["inner%d" % number for number in range(8)] + ["outer"]
    assert {task["result"] for task in tasks.values()} == {"passed"}
    outer = tasks["outer"]["sections"]
    assert len(outer) == 152 and {section["result"] for section in outer} == {"passed"}
    assert "could not be reported" not in proc.stdout + proc.stderr


# A harness whose child reports itself only after `delay` seconds: its start reaches the report
# service after those of tasks started later, or never, when the task is stopped first.
LATE_HARNESS = """
import time

from tessel import quintest

QuinReporter = quintest.QuinReporter


class Main:
    def run(self, testable, reporter, delay=0, **arguments):
        time.sleep(delay)
        return quintest.Main().run(testable, reporter, **arguments)
"""

# Tasks started one after another from threads, a multiprocessing helper that reads its task and
# one that leaves without reading it, all running side by side; each starts once the one before
# has forked its child.
SIDE_BY_SIDE_JOB = """
import multiprocessing
import os
import threading

from tessel.brisko import Task

FORK = multiprocessing.get_context("fork")


def start(taskid, script="failing.py", delay=0):
    task = Task(script, taskid=taskid, test_harness="late", delay=delay)
    task.start()
    return task


def in_thread(taskid, limit=60, **how):
    started = threading.Event()

    def body():
        task = start(taskid, **how)
        started.set()
        try:
            task.wait(limit)
        except TimeoutError:
            pass

    thread = threading.Thread(target=body)
    thread.start()
    assert started.wait(30)
    return thread


def helper(taskid, forked, leave, **how):
    task = start(taskid, **how)
    forked.set()
    if leave:
        os._exit(0)
    task.wait(60)


def in_helper(taskid, leave=False, **how):
    forked = FORK.Event()
    process = FORK.Process(target=helper, args=(taskid, forked, leave), kwargs=how)
    process.start()
    assert forked.wait(30)
    return process


def main(runtime):
    start("first").wait(60)
    threads = [
        in_thread("thread1", delay=3),
        in_thread("thread2"),
        in_thread("thread3", script="passing.py", delay=60, limit=2),
    ]
    helpers = [in_helper("helper")]
    threads.append(in_thread("thread4", script="passing.py"))
    helpers.append(in_helper("unread", script="passing.py", delay=600, leave=True))
    start("last").wait(60)
    for each in threads + helpers:
        each.join()
"""

STARTED = ["first", "thread1", "thread2", "thread3", "helper", "thread4", "unread", "last"]


def console_lines(output, header):
    """The lines that the runner's console shows after `header`, up to the run directory."""
    messages = [
        line.split(" tessel.brisko.main: ", 1)[1]
        for line in output.splitlines()
        if " tessel.brisko.main: " in line
    ]
    lines = messages[messages.index(header) + 1 :]
    return lines[: next(i for i, line in enumerate(lines) if line.startswith("Run directory: "))]


def test_every_list_of_tasks_is_in_the_order_their_children_started(tmp_path, run_tessel, swept):
    for name, text in SCRIPTS.items():
        (tmp_path / name).write_text(textwrap.dedent(text))
    (tmp_path / "late.py").write_text(LATE_HARNESS)
    (tmp_path / "job.py").write_text(SIDE_BY_SIDE_JOB)
    proc = run_tessel(
        ["job.py", "--no-archive", "--tabulo", "--html-logs"],
        swept,
        pythonpath=[tmp_path],
        status=1,
    )
    directory = run_directory(proc.stdout)

    tree = json.loads((directory / "results.json").read_text())
    assert [task["id"] for task in tree["tasks"]] == STARTED
    results = ET.parse(directory / "results.xml").getroot()
    assert [task.get("id") for task in results.findall("task")] == STARTED
    tabulo = ET.parse(directory / "tabulo.xml").getroot()
    suites = [suite.get("name") for suite in tabulo.iter("testsuite")]
    assert suites == ["%d_%s" % (number, taskid) for number, taskid in enumerate(STARTED, 1)]
    page = (directory / "TaskLog.job.html").read_text()
    names = re.findall(r'<section class="task">\s*<h2><span[^>]*>[^<]*</span>\s*(\S+)', page)
    assert names == STARTED

    mail = (directory / "mail_report.txt").read_text().split("\n\n")[0].splitlines()
    listed = mail[mail.index("Tasks in the order they started:") + 1 :]
    assert [line.split()[0] for line in listed] == STARTED
    failing = console_lines(proc.stdout, "Tasks that did not pass, in the order they started:")
    assert [line.split()[0] for line in failing] == [t for t in STARTED if t != "thread4"]
    # The task stopped before it reported itself and the one no process read keep their reasons.
    assert "thread3 (passing.py): errored" in failing[3]
    assert failing[5] == "    unread (passing.py): errored - " + UNREAD % "unread"
