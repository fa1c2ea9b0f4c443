"""Tasks: construction and selection, the forked child's run, waiting and process-tree
termination, the task manager and the run shortcuts.

The tests run real forked task children. This module is itself the test harness the tasks
run (``test_harness=__name__``): its ``QuinReporter`` and ``Main`` below, which a test may
replace with a variant before the fork.
"""

import _signal
import contextlib
import ctypes
import importlib
import json
import logging
import multiprocessing
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time
import types
from multiprocessing import connection
from pathlib import Path

import psutil
import pytest

import tessel.brisko
from tessel.brisko import tasks
from tessel.brisko.main import BriskoRuntime
from tessel.brisko.plugins.stages import PluginStage
from tessel.brisko.stopping import StopSignals
from tessel.brisko.synchro import RunManager
from tessel.results import Blocked, Errored, Failed, Passed
from tessel.results import context as results_context

from helpers import alive, assert_signatures, in_cgroup, join_children

HARNESS = __name__


# ---------------------------------------------------------------------------------------------
# The harness the tasks run


class QuinReporter:
    def __init__(self, client, logbay_dir, task_id):
        self.fields = (type(client).__name__, logbay_dir, task_id)


def describe(value):
    if value is None or isinstance(value, (str, int, float, bool)):
        return value
    if isinstance(value, results_context.TestableId):
        return "TestableId(%s)" % value
    return type(value).__name__


# The SIGINT handlers set, with the process that set each, where a test records them.
sigint_handlers_set = []


def act(testable, reporter, kwargs):
    action = kwargs.get("action")
    if action == "sigint_handlers_set":
        mine = [handler for pid, handler in sigint_handlers_set if pid == os.getpid()]
        return [handler is signal.default_int_handler for handler in mine]
    if action == "raise":
        raise ValueError("the harness broke")
    if action == "none":
        return None
    if action == "stdin":
        return sys.stdin.fileno()
    if action == "stdin_kind":
        return type(sys.stdin).__name__
    if action == "sleep":
        time.sleep(60)
    if action == "kill":
        os.kill(os.getpid(), signal.SIGKILL)
    if action == "exit":
        os._exit(kwargs.get("status", 3))
    if action == "sys_exit":
        sys.exit(0)
    if action in ("exit_on", "return_on"):
        while not os.path.exists(kwargs["go"]):
            time.sleep(0.01)
        if action == "exit_on":
            os._exit(3)
    if action == "parent_alive":
        return multiprocessing.parent_process().is_alive()
    if action == "nested":
        # A task of the test script's own, run to its end inside this task's child.
        inner = make(multiprocessing.current_process().runtime, taskid="inner", action="none")
        return finish(inner).exitcode
    if action == "leave_holder":
        # A process that keeps every descriptor the child inherited, and outlives it.
        holder = os.fork()
        if holder == 0:
            time.sleep(600)
            os._exit(0)
        with open(kwargs["pidfile"], "w") as out:
            out.write(str(holder))
    if action == "ignore_sigterm":
        # Deaf to SIGTERM, but leaving a mark when one arrives, so that a test can tell it came.
        heard = kwargs["ready"] + ".sigterm"
        signal.signal(signal.SIGTERM, lambda signum, frame: open(heard, "w").close())
        open(kwargs["ready"], "w").close()
        time.sleep(60)
    if action == "grandchild":
        # A helper process, optionally deaf to SIGTERM, then a hang.
        code = "import signal, time\n"
        if kwargs.get("stubborn"):
            code += "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
        code += "open(%r, 'w').close()\ntime.sleep(600)\n" % (kwargs["pidfile"] + ".ready")
        helper = subprocess.Popen([sys.executable, "-c", code])
        with open(kwargs["pidfile"], "w") as out:
            out.write("%d %d" % (os.getpid(), helper.pid))
        if kwargs.get("stubborn"):
            time.sleep(60)
        helper.wait()  # reaps the helper as soon as it ends
        time.sleep(60)
    return {
        "testable": testable,
        "reporter": reporter.fields,
        "kwargs": {key: describe(value) for key, value in kwargs.items()},
    }


class Main:
    def run(self, testable, reporter, **kwargs):
        return act(testable, reporter, kwargs)


class DeclaringMain:
    def run(self, testable, reporter, uid=None, *, runtime=None, **kwargs):
        kwargs.update(uid=uid, runtime=runtime)
        return act(testable, reporter, kwargs)


# ---------------------------------------------------------------------------------------------
# The run around the tasks


class Plugins:
    """Records each stage call in the process it runs in; can fail the pre-task stage."""

    def __init__(self, synchro):
        self.calls = synchro.list()
        self.fail_pre_task = False
        self.kill_after_post_task = False
        # A result that the pre-task stage stores on the task itself, if any.
        self.pre_task_result = None

    def run(self, obj, stage):
        self.calls.append((os.getpid(), obj.taskid, stage.value))
        if stage is PluginStage.pre_task and self.pre_task_result is not None:
            obj.result = self.pre_task_result
        if stage is PluginStage.post_task and self.kill_after_post_task:
            os.kill(os.getpid(), signal.SIGKILL)

    def has_errors(self, stage=None):
        return self.fail_pre_task and stage is PluginStage.pre_task

    def __iter__(self):
        # No plugin of its own owns to the errors it tells of.
        return iter(())


class Client:
    def __init__(self, synchro):
        self.details = synchro.list()
        self.ended = synchro.list()
        # What the service answers for the tasks it holds unended; who asked, having ended how
        # many tasks before.
        self.unended = []
        self.asked = synchro.list()

    def add_detail(self, detail):
        self.details.append(detail)

    def start_task(self, **fields):
        self.details.append(("start_task", fields))

    def stop_task(self, **fields):
        self.details.append(("stop_task", fields))

    def end_tasks(self, tasks):
        self.ended.extend(tasks)

    def unended_tasks(self):
        self.asked.append((os.getpid(), len(self.ended)))
        return self.unended


@pytest.fixture
def runtime(runtime, manager, tmp_path):
    # The test's own directory is the run directory: test scripts and their records go there.
    runtime.directory = str(tmp_path)
    runtime.plugins = Plugins(manager)
    runtime.reporter = types.SimpleNamespace(client=Client(manager))
    runtime.job = types.SimpleNamespace(rerun_dict=None, testbed="job-testbed")
    runtime.tasks = tasks.TaskManager(runtime)
    yield runtime
    # No task may outlive its test; reap and, failing that, kill what is left.
    started = [task for task in runtime.tasks if task.pid is not None]
    leftovers = [task.name for task in join_children(started, timeout=10)]
    # Helpers that test scripts start name the test's directory on their command line.
    for process in psutil.process_iter(["cmdline", "status"]):
        if process.info["status"] == psutil.STATUS_ZOMBIE:
            continue
        if any(str(tmp_path) in word for word in process.info["cmdline"] or ()):
            leftovers.append(process.info["cmdline"])
            with contextlib.suppress(psutil.Error):
                process.kill()
    assert not leftovers


@pytest.fixture
def task_log(tmp_path):
    """The debug records of the task module, from the job process and the task children."""
    path = tmp_path / "tasks.log"
    handler = logging.FileHandler(path)
    handler.setFormatter(logging.Formatter("%(levelname)s %(message)s"))
    logger = logging.getLogger("tessel.brisko.tasks")
    old_level = logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    try:
        yield lambda: path.read_text().splitlines()
    finally:
        logger.removeHandler(handler)
        logger.setLevel(old_level)
        handler.close()


def make(runtime, script="demo.py", **kwargs):
    return tasks.Task(script, test_harness=HARNESS, runtime=runtime, **kwargs)


def finish(task, timeout=30):
    task.start()
    task.wait(timeout)
    return task


def ends_soon(pid, timeout=10):
    """Whether the process ends within ``timeout`` seconds: a SIGKILL takes effect when the
    kernel next schedules its target, not when kill() returns."""
    deadline = time.monotonic() + timeout
    while alive(pid):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def wait_for(path, timeout=10):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        assert time.monotonic() < deadline, "%s never appeared" % path
        time.sleep(0.02)


def in_waitpid(thread_id):
    with open("/proc/self/task/%d/wchan" % thread_id) as wchan:
        return wchan.read() == "do_wait"


def when_waiting(then, timeout=30):
    """Runs `then()` in a thread of its own once this (the calling) thread blocks waiting for a
    child process, or after `timeout` seconds all the same, so that a test fails rather than
    hangs. Returns the thread, started; its `waited` is whether the wait was seen."""
    waiter = threading.get_native_id()

    def watch():
        deadline = time.monotonic() + timeout
        while not in_waitpid(waiter):
            if time.monotonic() > deadline:
                break
            time.sleep(0.01)
        else:
            thread.waited = True
        then()

    thread = threading.Thread(target=watch)
    thread.waited = False
    thread.start()
    return thread


# ---------------------------------------------------------------------------------------------
# Construction and selection


def test_no_job_refuses_and_counts_nothing(runtime):
    runtime.job = None
    with pytest.raises(RuntimeError, match=r"^Cannot start a task when no job is running\.$"):
        make(runtime)
    assert (runtime.tasks.count, runtime.tasks.skipped_task_count) == (0, 0)
    # The framework's runtime before its job exists.
    with pytest.raises(RuntimeError, match=r"^Cannot start a task when no job is running\.$"):
        make(BriskoRuntime([]))


def test_constructor_state(runtime, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    task = make(runtime, "scripts/demo.py", taskid="T", answer=42)
    assert task.testscript == str(tmp_path / "scripts" / "demo.py")
    assert task.harness is sys.modules[HARNESS]
    assert (task.runtime, task.manager) == (runtime, runtime.tasks)
    assert (task.taskid, task.name, task.rerun_skip) == ("T", "T", False)
    assert list(runtime.tasks) == [task] and task.pid is None
    assert isinstance(task.uid, results_context.TestableId) and str(task.uid) == "T"
    assert task.uid is not task.uid
    assert (task.result, task.error) == (Passed, None)
    task.result, task.error = Failed, "boom"
    assert (task.result, task.error) == (Failed, "boom")


def test_default_ids_count_registered_and_skipped_tasks(runtime):
    runtime.args.task_uids = lambda taskid: taskid != "Task-1"
    first = make(runtime)
    second = make(runtime)
    named = make(runtime, taskid="group/one")
    empty = make(runtime, taskid="")
    assert runtime.tasks.skipped_task_count == 1 and not hasattr(first, "rerun_skip")
    assert [second.taskid, named.taskid, empty.taskid] == ["Task-2", "group_one", "Task-4"]


def test_given_id_then_default_id(runtime):
    make(runtime, taskid="mine")
    assert make(runtime).taskid == "Task-2"


def test_task_uid_filter_skips_before_the_process_exists(runtime, task_log):
    seen = []
    filter_ = type(
        "Filter",
        (),
        {"__call__": lambda self, taskid: seen.append(taskid), "__str__": lambda self: "Or('x')"},
    )()
    runtime.args.task_uids = filter_
    task = make(runtime, taskid="a/b")
    assert seen == ["a_b"]
    assert task.start() is None and task.wait(5) is None and task.join() is None
    assert (task.result, task.error) == (Passed, None)
    assert (runtime.tasks.count, runtime.tasks.skipped_task_count) == (0, 1)
    for name in ("taskid", "uid", "kwargs", "name", "rerun_skip"):
        with pytest.raises(AttributeError):
            getattr(task, name)
    assert task_log() == ["DEBUG Task ID a_b not matching Or('x'), not executing task a_b"]


@pytest.mark.parametrize("task_uids", ["absent", None, ""])
def test_no_task_uid_filter_selects_every_task(runtime, task_uids):
    if task_uids != "absent":
        runtime.args.task_uids = task_uids
    assert make(runtime).rerun_skip is False and runtime.tasks.count == 1


@pytest.mark.parametrize(
    "rerun_dict, selected",
    [
        (None, True),
        ({}, False),
        ({"Task-1": {"testscript": "{script}"}}, True),
        (
            {
                "Other": {"testscript": "{script}"},
                "Task-1": {"testscript": "{script}", "sections": []},
            },
            True,
        ),
        ({"Task-1": {"testscript": "/elsewhere/demo.py"}}, False),
        ({"Task-1": {"testscript": "demo.py"}}, False),
        ({"Task-2": {"testscript": "{script}"}}, False),
    ],
    ids=["none", "empty", "match", "second-key", "other-path", "relative-path", "other-id"],
)
def test_rerun_selection(runtime, tmp_path, monkeypatch, task_log, rerun_dict, selected):
    monkeypatch.chdir(tmp_path)
    script = str(tmp_path / "demo.py")
    if rerun_dict is not None:
        rerun_dict = {
            key: {
                k: v.replace("{script}", script) if isinstance(v, str) else v
                for k, v in entry.items()
            }
            for key, entry in rerun_dict.items()
        }
    runtime.job.rerun_dict = rerun_dict
    task = make(runtime)
    assert task.rerun_skip is (not selected)
    assert task.taskid == "Task-1"
    assert runtime.tasks.count == int(selected)
    assert runtime.tasks.skipped_task_count == int(not selected)
    if not selected:
        assert task.start() is None and task.wait() is None and task.join() is None
        assert task.pid is None and task.result == Passed
        assert task_log() == [
            "INFO Task-1 does not meet rerun conditions. Therefore, it will be skipped."
        ]


def test_two_tasks_may_match_one_rerun_entry(runtime, tmp_path):
    runtime.job.rerun_dict = {"group_one": {"testscript": str(tmp_path / "demo.py")}}
    first = make(runtime, str(tmp_path / "demo.py"), taskid="group/one")
    second = make(runtime, str(tmp_path / "demo.py"), taskid="group_one")
    assert list(runtime.tasks) == [first, second]


@pytest.mark.parametrize(
    "setup, kwargs, error",
    [
        (lambda rt: setattr(rt.job, "rerun_dict", {"Task-1": {}}), {}, KeyError),
        (lambda rt: setattr(rt.args, "task_uids", lambda taskid: 1 / 0), {}, ZeroDivisionError),
        (
            lambda rt: setattr(rt.args, "task_uids", lambda taskid: False),
            {"test_harness": "no_such_harness_module"},
            ModuleNotFoundError,
        ),
    ],
    ids=["rerun-entry-without-testscript", "failing-filter", "harness-not-importable"],
)
def test_construction_errors_leave_the_manager_alone(runtime, setup, kwargs, error):
    setup(runtime)
    with pytest.raises(error):
        tasks.Task("demo.py", runtime=runtime, **{"test_harness": HARNESS, **kwargs})
    assert (runtime.tasks.count, runtime.tasks.skipped_task_count) == (0, 0)


def test_kwargs_are_a_copy_shared_by_every_read(runtime):
    given = {"answer": 42}
    task = make(runtime, **given)
    given["answer"] = 0
    task.kwargs["extra"] = 1
    assert task.kwargs == {"answer": 42, "extra": 1} and task.kwargs is task.kwargs


def test_package_runtime_is_read_at_each_construction(runtime, monkeypatch):
    monkeypatch.setattr(tessel.brisko, "runtime", runtime)
    assert tasks.Task("demo.py", test_harness=HARNESS).runtime is runtime


def test_signatures():
    assert_signatures(
        tasks,
        {
            "Task": "(testscript, taskid=None, test_harness='tessel.quintest', runtime=None, "
            "**kwargs)",
            "run": "(*args, max_runtime=None, **kwargs)",
            "TaskManager.run": "(self, *args, max_runtime=None, **kwargs)",
            "Task.wait": "(self, max_runtime=None)",
            "TaskManager.keep_running": "(self, pid)",
        },
    )
    assert tasks.multiprocessing.get_start_method() == "fork"
    assert issubclass(tasks.Task, tasks.multiprocessing.Process)


# ---------------------------------------------------------------------------------------------
# The child


def test_child_runs_the_stages_around_the_harness(runtime, task_log, tmp_path):
    task = finish(make(runtime, taskid="T", answer=42))
    assert task.result == {
        "testable": os.path.abspath("demo.py"),
        "reporter": ("Client", str(tmp_path), "T"),
        "kwargs": {"answer": 42, "testbed": "job-testbed", "logbay_dir": str(tmp_path)},
    }
    assert task.error is None and task.exitcode == 0
    assert list(runtime.plugins.calls) == [
        (task.pid, "T", "pre_task"),
        (task.pid, "T", "post_task"),
    ]
    assert task_log() == [
        "INFO Starting task execution: T",
        "INFO     test harness = %s" % HARNESS,
        "INFO     testscript   = %s" % task.testscript,
        "INFO Finished task execution: T",
    ]


def test_harness_that_declares_runtime_and_uid(runtime, monkeypatch):
    monkeypatch.setattr(sys.modules[HARNESS], "Main", DeclaringMain)
    received = finish(make(runtime, taskid="T")).result["kwargs"]
    assert (received["runtime"], received["uid"]) == ("SimpleNamespace", "TestableId(T)")
    received = finish(make(runtime, uid="mine", testbed="own", logbay_dir="logs")).result["kwargs"]
    assert (received["uid"], received["testbed"], received["logbay_dir"]) == ("mine", "own", "logs")


def test_harness_returning_none_leaves_none(runtime):
    assert finish(make(runtime, action="none")).result is None


def test_harness_error_becomes_errored_result_and_detail(runtime, task_log):
    task = finish(make(runtime, "/scripts/broken.py", taskid="T", action="raise"))
    reason = "Caught error during task execution: T: broken.py: ValueError: the harness broke"
    assert task.error.startswith("Traceback (most recent call last):\n")
    assert task.error.endswith("ValueError: the harness broke\n")
    assert "tessel/brisko" not in task.error and "in act" in task.error, "runner frames filtered"
    assert task.result == Errored
    assert (task.result.reason, task.result.data) == (reason, task.error)
    assert list(runtime.reporter.client.details) == [reason + "\n" + task.error]
    assert [call[2] for call in runtime.plugins.calls] == ["pre_task", "post_task"]
    log = task_log()
    assert "ERROR " + reason in log and log[-1] == "INFO Finished task execution: T"


class CallableRun:
    """A harness ``run`` that is a callable object, named by its text form in call errors."""

    def __call__(self, testable, reporter, **kwargs):
        return act(testable, reporter, kwargs)

    def __str__(self):
        return "<harness run>"


class CallableMain:
    run = CallableRun()


@pytest.mark.parametrize(
    "main, named", [(Main, "%s.Main.run()" % HARNESS), (CallableMain, "<harness run>")]
)
def test_task_keyword_named_like_a_harness_argument_is_a_harness_error(
    runtime, monkeypatch, main, named
):
    monkeypatch.setattr(sys.modules[HARNESS], "Main", main)
    task = finish(make(runtime, testable="x"))
    assert task.result == Errored
    assert task.error.endswith(
        "TypeError: %s got multiple values for keyword argument 'testable'\n" % named
    )


def test_pre_task_failure_blocks_the_harness(runtime, task_log):
    runtime.plugins.fail_pre_task = True
    task = finish(make(runtime, "/scripts/blocked.py", taskid="T", action="raise"))
    reason = "Task 'T' was blocked: its pre_task plugin stage failed"
    assert (task.result, task.result.reason, task.error) == (Blocked, reason, None)
    assert [call[2] for call in runtime.plugins.calls] == ["pre_task"]
    # Reported as its harness would have: started, its reason as its detail, stopped blocked.
    assert list(runtime.reporter.client.details) == [
        ("start_task", {"id": "T", "testscript": "/scripts/blocked.py"}),
        reason,
        ("stop_task", {"id": "T", "result": Blocked}),
    ]
    assert runtime.reporter.client.details[2][1]["result"].reason == reason
    assert task_log()[-1] == "INFO Finished task execution: T"


@pytest.mark.parametrize(
    "stored, result, reason",
    [
        # Worse than blocked: it keeps its own reason, or its lack of one.
        (Errored, Errored, None),
        (Errored.clone("the plugin's own"), Errored, "the plugin's own"),
        (Blocked.clone("the plugin's own"), Blocked, "the plugin's own"),
    ],
)
def test_a_result_a_plugin_stored_stands_when_the_task_is_blocked(runtime, stored, result, reason):
    runtime.plugins.fail_pre_task = True
    runtime.plugins.pre_task_result = stored
    task = finish(make(runtime, "/scripts/blocked.py", taskid="T", action="raise"))
    assert (task.result, task.result.reason) == (result, reason)


@pytest.mark.parametrize(
    "kwargs, argv, reopened",
    [
        ({"pdb": True}, [], True),
        ({}, ["--pdb"], True),
        ({}, ["-pdb"], True),
        ({}, ["--pdbx"], False),
        ({"pdb": False}, [], False),
    ],
)
def test_debugger_input(runtime, monkeypatch, kwargs, argv, reopened):
    monkeypatch.setattr(sys, "argv", ["tessel"] + argv)
    fileno = finish(make(runtime, action="stdin", **kwargs)).result
    assert (fileno == 0) is reopened


class StdinShaper:
    """Replaces the child's first step, the interrupt-handler restore, to shape its stdin."""

    def __init__(self, how):
        self.how = how

    def restore_sigint_handler(self):
        if self.how == "on-descriptor-0":
            sys.stdin = types.SimpleNamespace(fileno=lambda: 0)
        else:
            os.close(0)  # nothing left to reopen


@pytest.mark.parametrize(
    "how, kind, warned",
    [("on-descriptor-0", "SimpleNamespace", False), ("descriptor-0-closed", "TextIOWrapper", True)],
)
def test_debugger_input_left_as_it_is(runtime, monkeypatch, task_log, how, kind, warned):
    monkeypatch.setattr(tasks, "sig_handlers", StdinShaper(how))
    task = finish(make(runtime, taskid="T", action="stdin_kind", pdb=True))
    assert (task.result, task.exitcode) == (kind, 0)
    assert ("WARNING stdin could not be opened for pdb" in task_log()) is warned
    assert task_log()[-1] == "INFO Finished task execution: T"


def test_a_child_forked_while_the_run_holds_the_stop_signals_gets_only_python_s_ctrl_c_handler(
    runtime, monkeypatch
):
    set_handler = _signal.signal

    def recording(signum, handler):
        if signum == signal.SIGINT:
            sigint_handlers_set.append((os.getpid(), handler))
        return set_handler(signum, handler)

    monkeypatch.setattr(_signal, "signal", recording)
    with StopSignals():
        task = finish(make(runtime, action="sigint_handlers_set"))
    # Python's own handler, set by the fork before a stop can reach the child and again by the
    # start of its run; the stop signals' at-fork hook leaves it to them.
    assert task.result == [True, True]
    assert not StopSignals.task_fork.on


@pytest.mark.parametrize("forker", ["marking", "other"])
def test_only_the_thread_that_marks_a_task_fork_leaves_ctrl_c_to_the_child(forker):
    def fork_and_tell():
        pid = os.fork()
        if pid == 0:
            os._exit(0 if signal.getsignal(signal.SIGINT) is signal.default_int_handler else 1)
        return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])

    marked, done = threading.Event(), threading.Event()
    forked = []

    def marking():
        with StopSignals.task_fork:
            marked.set()
            if forker == "marking":
                forked.append(fork_and_tell())
            else:
                done.wait(30)

    with StopSignals():
        thread = threading.Thread(target=marking)
        thread.start()
        try:
            assert marked.wait(30)
            if forker == "other":
                # This thread's fork, made while the other thread holds its mark.
                forked.append(fork_and_tell())
        finally:
            done.set()
            thread.join(30)
    # A task's child keeps the run's handler for its run to replace; any other gets Python's.
    assert forked == [1 if forker == "marking" else 0]
    assert not StopSignals.task_fork.on


class StopsNoted(StopSignals):
    """The run's stop signals, noting in a file each process whose stop handler runs."""

    def __init__(self, notes):
        super().__init__()
        self.notes = notes

    def _handle(self, signum, frame):
        with open(self.notes, "a") as notes:
            notes.write("%d %s\n" % (os.getpid(), signal.Signals(signum).name))
        return super()._handle(signum, frame)


@pytest.mark.timeout(60)
@pytest.mark.parametrize(
    "signum, exitcode",
    [
        # Python's own Ctrl+C handler raises KeyboardInterrupt in the child's own code.
        (signal.SIGINT, 1),
        (signal.SIGTERM, -signal.SIGTERM),
        (signal.SIGHUP, -signal.SIGHUP),
    ],
    ids=["SIGINT", "SIGTERM", "SIGHUP"],
)
def test_a_stop_that_reaches_a_task_child_as_it_forks_finds_its_own_handling(
    runtime, monkeypatch, tmp_path, signum, exitcode
):
    # A stop to the whole process group comes while the child's at-fork hooks run: just as the
    # stop signals' hook gives SIGTERM its own effect back.
    parent = os.getpid()
    set_handler = _signal.signal
    notes, reset = tmp_path / "handled", tmp_path / "reset"

    def stopped_meanwhile(number, handler):
        if os.getpid() != parent and number == signal.SIGTERM:
            os.kill(os.getpid(), signum)
            set_handler(number, handler)
            reset.touch()
            return None
        return set_handler(number, handler)

    monkeypatch.setattr(_signal, "signal", stopped_meanwhile)
    with StopsNoted(notes):
        task = finish(make(runtime, taskid="T", action="none"))
    # The hook ran whole, and the stop reached the child as it would any other process: the job
    # process's stop handler ran nowhere.
    assert reset.exists()
    assert not notes.exists(), notes.read_text()
    assert task.exitcode == exitcode


# The mend: a child that died without storing a result must not read as passed.
@pytest.mark.parametrize(
    "action, reason",
    [
        ("kill", "its process was killed by signal SIGKILL"),
        ("exit", "its process exited with status 3"),
        # Leaving a step with exit status 0 is no pass either.
        ("exit0", "its process exited with status 0"),
        ("sys_exit", "its process exited with status 0"),
    ],
)
def test_abnormal_end_without_result_reads_errored(runtime, action, reason):
    status = {"exit0": {"action": "exit", "status": 0}}.get(action, {"action": action})
    task = finish(make(runtime, taskid="T", **status))
    assert task.result == Errored
    assert task.result.reason == "Task 'T' ended without storing a result: " + reason
    assert task.error is None
    assert runtime.tasks.result == Errored


def test_abnormal_end_after_storing_keeps_the_stored_result(runtime):
    runtime.plugins.kill_after_post_task = True
    task = finish(make(runtime, action="none"))
    assert task.exitcode == -signal.SIGKILL and task.result is None


def test_report_results_gives_the_service_each_ended_task_as_the_job_reads_it(runtime):
    never = make(runtime, taskid="never")
    before = time.time()
    passed = finish(make(runtime, taskid="passed", action="none"))
    killed = finish(make(runtime, "/s/killed.py", taskid="killed", action="kill"))
    # When each child was forked, as its start returned: the service places each task by it.
    assert before <= passed._forked_at <= killed._forked_at <= time.time()
    assert not hasattr(never, "_forked_at")
    client = runtime.reporter.client
    # What the service still holds unended once the job's own tasks have ended: tasks that no
    # process read, one of which never told its test script.
    client.unended = [["left", "/s/left.py", 101], ["passed", None, 102]]
    runtime.tasks.report_results()
    assert never.pid is None and passed.result is None
    # Asked once the job's own tasks have ended.
    assert list(client.asked) == [(os.getpid(), 2)]
    unread = (
        "Task '%s' ended with the run: the process that started it left without reading its result"
    )
    # A result that is no result value (this harness returns None) is left to the harness.
    # Those that no process read are marked so: an end its starter read may still come.
    assert list(client.ended) == [
        {
            "id": "passed",
            "testscript": passed.testscript,
            "pid": passed.pid,
            "forked": passed._forked_at,
        },
        {
            "id": "killed",
            "testscript": "/s/killed.py",
            "pid": killed.pid,
            "forked": killed._forked_at,
            "result": killed.result,
        },
        {"id": "left", "testscript": "/s/left.py", "pid": 101, "result": Errored, "unread": True},
        {"id": "passed", "pid": 102, "result": Errored, "unread": True},
    ]
    assert [getattr(end.get("result"), "reason", None) for end in client.ended] == [
        None,
        killed.result.reason,
        unread % "left",
        unread % "passed",
    ]


@pytest.mark.timeout(60)
def test_a_process_forked_in_the_run_reports_only_the_tasks_it_started_and_saw_end(
    runtime, tmp_path
):
    client = runtime.reporter.client
    # The job's, ended before the fork: the helper's copy is not the helper's to report.
    finish(make(runtime, taskid="before", action="none"))
    go = tmp_path / "go"
    # A helper as the job file forks one: it leaves without waiting for all its tasks.
    helper = os.fork()
    if helper == 0:
        status = 1
        try:
            finish(make(runtime, taskid="waited", action="none"))
            make(runtime, taskid="left", action="return_on", go=str(go)).start()
            runtime.tasks.report_results()
            status = 0
        finally:
            os._exit(status)
    try:
        assert os.waitstatus_to_exitcode(os.waitpid(helper, 0)[1]) == 0
    finally:
        go.touch()
    # Only the job process asks after the tasks that no process ended.
    assert ([end["id"] for end in client.ended], list(client.asked)) == (["waited"], [])
    # A task that a task's test script ran is reported from that task's child.
    assert finish(make(runtime, taskid="outer", action="nested")).result == 0
    assert [end["id"] for end in client.ended] == ["waited", "inner"]
    runtime.tasks.report_results()
    assert [end["id"] for end in client.ended][2:4] == ["before", "outer"]
    assert list(client.asked) == [(os.getpid(), 4)]
    # Then every task that another process started, as the run's manager noted it: unread, for
    # the service to keep where its starter's end reached it.
    others = list(client.ended)[4:]
    assert [(end["id"], end.get("unread")) for end in others] == [
        ("waited", True),
        ("left", True),
        ("inner", True),
    ]


def in_helper(body, outcome):
    """Runs `body()` in a process forked as a job file forks a helper, which leaves with
    os._exit; returns what it wrote to the file `outcome` (JSON)."""
    helper = os.fork()
    if helper == 0:
        status = 1
        try:
            with open(outcome, "w") as out:
                json.dump(body(), out)
            status = 0
        finally:
            os._exit(status)
    assert os.waitstatus_to_exitcode(os.waitpid(helper, 0)[1]) == 0
    with open(outcome) as out:
        return json.load(out)


@pytest.mark.timeout(60)
def test_a_helper_reports_each_end_as_it_reads_it_one_report_at_a_time(runtime, tmp_path, task_log):
    go = str(tmp_path / "go")
    body_ids = {"first", "second"}

    def body():
        events = []
        first = make(runtime, taskid="first", action="none")
        second = make(runtime, taskid="second", action="return_on", go=go)

        class Client:
            def end_tasks(self, ends):
                [taskid] = [end["id"] for end in ends]
                events.append(("report", taskid))
                if taskid == "first":
                    # A signal handler that reads another task's end during this report.
                    open(go, "w").close()
                    second.join()
                    events.append(("read during the report", taskid))
                else:
                    raise ConnectionError("the service is gone")
                events.append(("reported", taskid))

        runtime.reporter.client = Client()
        first.start()
        second.start()
        first.wait(30)  # its report's failure does not reach the reader
        events.append(("waited", None))
        runtime.tasks.report_results()  # nothing is reported twice
        return events

    events = [tuple(event) for event in in_helper(body, tmp_path / "outcome.json")]
    # The second end is sent after the first report, never inside it.
    assert events == [
        ("report", "first"),
        ("read during the report", "first"),
        ("reported", "first"),
        ("report", "second"),
        ("waited", None),
    ]
    # The run's manager knows both tasks, and the end that the service did not take: the job
    # process tells the service at its end. Nothing was lost, so no error is logged.
    noted = [entry for entry in runtime.synchro.started_elsewhere() if entry[0]["id"] in body_ids]
    assert [(fields["id"], end) for fields, end in noted] == [("first", None), ("second", (None,))]
    assert all(isinstance(fields["pid"], int) for fields, _ in noted)
    # With when each child was forked, for the job process to place a task that no end reached.
    assert noted[0][0]["forked"] <= noted[1][0]["forked"]
    assert "could not be reported" not in task_log()


class UnreadableResult(tasks.Task):
    """A task whose result the job file's own class cannot read back."""

    @property
    def result(self):
        raise ValueError("no result here")

    @result.setter
    def result(self, value):
        tasks.Task.result.fset(self, value)


@pytest.mark.parametrize("read", ["join", "is_alive"])
@pytest.mark.timeout(60)
def test_an_end_that_cannot_be_told_is_logged_where_it_is_read(runtime, tmp_path, task_log, read):
    taskid = "unreadable-" + read

    def body():
        task = UnreadableResult(
            "demo.py", test_harness=HARNESS, runtime=runtime, taskid=taskid, action="none"
        )
        task.start()
        if read == "join":
            task.join()
        else:
            while task.is_alive():
                time.sleep(0.01)
        return task.exitcode

    assert in_helper(body, tmp_path / "outcome.json") == 0
    assert "ERROR The end of task '%s' could not be reported: no result here" % taskid in task_log()


@pytest.mark.parametrize("cut", [KeyboardInterrupt, SystemExit])
@pytest.mark.timeout(60)
def test_an_end_whose_report_is_cut_short_is_reported_later(runtime, tmp_path, cut):
    go = str(tmp_path / "go")
    # The manager serves the whole module: ids of this case's own.
    cut_id, queued_id = "cut-" + cut.__name__, "queued-" + cut.__name__

    def body():
        events = []
        first = make(runtime, taskid=cut_id, action="none")
        second = make(runtime, taskid=queued_id, action="return_on", go=go)

        class Client:
            calls = 0

            def end_tasks(self, ends):
                Client.calls += 1
                events.append([end["id"] for end in ends])
                if Client.calls == 1:
                    # Another end is read meanwhile, queued behind this one; then Ctrl+C (or an
                    # exit request) passes through the report.
                    open(go, "w").close()
                    second.join()
                    raise cut()

        runtime.reporter.client = Client()
        first.start()
        second.start()
        try:
            first.wait(30)
        except cut:
            events.append("cut")
        # The process's own report at its end sends both.
        runtime.tasks.report_results()
        return events

    events = in_helper(body, tmp_path / "outcome.json")
    assert events == [[cut_id], "cut", [cut_id, queued_id]]
    # Both read ends went to the run's manager as well, should the process end first.
    noted = [
        (fields["id"], end is not None)
        for fields, end in runtime.synchro.started_elsewhere()
        if fields["id"] in (cut_id, queued_id)
    ]
    assert noted == [(cut_id, True), (queued_id, True)]


@pytest.mark.timeout(60)
def test_the_threads_of_a_helper_report_the_ends_they_read_one_after_another(runtime, tmp_path):
    def body():
        reported = []
        # Reports under way, and the most seen at once.
        busy = [0, 0]

        class Client:
            def end_tasks(self, ends):
                busy[0] += 1
                busy[1] = max(busy)
                time.sleep(0.05)  # long enough for another thread to come in
                reported.extend(end["id"] for end in ends)
                busy[0] -= 1

        runtime.reporter.client = Client()
        threads = [
            threading.Thread(target=finish, args=(make(runtime, taskid="t%d" % n, action="none"),))
            for n in range(4)
        ]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        runtime.tasks.report_results()
        return {"reported": sorted(reported), "most_at_once": busy[1]}

    outcome = in_helper(body, tmp_path / "outcome.json")
    assert outcome == {"reported": ["t0", "t1", "t2", "t3"], "most_at_once": 1}


def test_a_lost_manager_errs_the_tasks_whose_result_the_job_had_not_read(runtime, tmp_path, capfd):
    # A manager of the test's own, to be killed; the fakes around the tasks keep theirs.
    synchro = runtime.synchro = RunManager()
    synchro.start()
    try:
        done = finish(make(runtime, taskid="done", action="none"))
        assert done.result is None  # read before the loss: the job keeps it
        go = str(tmp_path / "go")
        blocked_at_end = make(runtime, taskid="late", action="return_on", go=go)
        blocked_at_end.start()
        synchro._process.kill()
        synchro._process.join()
        open(go, "w").close()
        blocked_at_end.wait(30)
        lost = "Task 'late' has no stored result: the run's manager was lost"
        # The child could not hand its result back: it ends quietly with status 1.
        assert blocked_at_end.exitcode == 1
        assert "Traceback" not in capfd.readouterr().err
        assert blocked_at_end.result == Errored and blocked_at_end.result.reason == lost
        assert done.result is None and (done.error, blocked_at_end.error) == (None, None)
        assert runtime.tasks.errors == ()
        runtime.tasks.report_results()
        ended = list(runtime.reporter.client.ended)
        assert [entry["id"] for entry in ended] == ["done", "late"]
        assert ended[1]["result"].reason == lost
    finally:
        synchro.shutdown()


# ---------------------------------------------------------------------------------------------
# Waiting and termination


def test_wait_without_limit_returns_after_the_end(runtime, tmp_path):
    go = tmp_path / "go"
    task = make(runtime, action="return_on", go=str(go))
    task.start()
    # The child ends only once the job is seen waiting for it.
    releaser = when_waiting(go.touch)
    try:
        assert task.wait() is None and task.exitcode == 0
    finally:
        releaser.join(30)
    assert releaser.waited, "the job never waited for the child"
    # The ended task's pipe ends are closed; it can still be waited for.
    assert task.sentinel is None
    task.join()
    assert not task.is_alive() and task.exitcode == 0


def test_the_pipes_watch_each_side_until_the_child_ends(runtime, tmp_path):
    # The child sees its parent alive; the job sees the child running until it ends.
    assert finish(make(runtime, action="parent_alive")).result is True
    go = tmp_path / "go"
    task = make(runtime, action="exit_on", go=str(go))
    task.start()
    try:
        assert connection.wait([task.sentinel], 0.3) == []
    finally:
        go.touch()
    assert connection.wait([task.sentinel], 30) == [task.sentinel]
    assert task.wait() is None and task.exitcode == 3


def pipe_of(fd):
    """What descriptor `fd` of this process is open on ("pipe:[inode]"), or None if closed."""
    try:
        return os.readlink("/proc/self/fd/%d" % fd)
    except FileNotFoundError:
        return None


@pytest.mark.parametrize("let_go", ["join", "join(30)", "wait", "close"])
def test_a_sentinel_the_job_read_stays_the_tasks_until_it_lets_go(runtime, let_go):
    task = make(runtime, action="none")
    task.start()
    held = task.sentinel
    pipe = pipe_of(held)
    while task.is_alive():
        time.sleep(0.005)
    # The end is known, and the number still stands for this task's pipe, readable at once.
    assert task.sentinel == held and pipe_of(held) == pipe
    assert connection.wait([held], 0) == [held]
    if let_go == "join":
        task.join()
    elif let_go == "join(30)":
        task.join(30)
    elif let_go == "wait":
        task.wait()
    else:
        task.close()
        # A closed task has no pid left for the fixture's clean-up to ask after.
        runtime.tasks._tasks.remove(task)
    assert pipe_of(held) != pipe
    if let_go != "close":
        assert task.sentinel is None


class Stop(Exception):
    pass


@pytest.mark.timeout(60)
def test_a_signal_handler_raising_as_the_child_is_reaped_loses_no_exit_status(runtime, tmp_path):
    # A stop signal to the whole process group ends the child and reaches the job process
    # while it waits for that child: the job's handler then raises just as the child is reaped.
    go = tmp_path / "go"
    task = make(runtime, action="exit_on", go=str(go))

    def signal_then_release_the_child():
        # The releasing thread takes the signal in; the main thread's handler runs at its first
        # chance.
        signal.pthread_kill(threading.get_ident(), signal.SIGUSR1)
        go.touch()

    def stop(signum, frame):
        raise Stop()

    previous = signal.signal(signal.SIGUSR1, stop)
    # Started before the main thread shuts the signal out, so that it can take it in.
    releaser = when_waiting(signal_then_release_the_child)
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
    try:
        task.start()
        with pytest.raises(Stop):
            task.join()
    finally:
        releaser.join(30)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGUSR1})
        signal.signal(signal.SIGUSR1, previous)
    assert not releaser.is_alive() and releaser.waited, "the job never waited for the child"
    assert not task.is_alive() and task.exitcode == 3
    assert task.result.reason.endswith(
        "ended without storing a result: its process exited with status 3"
    )


@pytest.mark.timeout(60)
@pytest.mark.parametrize("how", ["wait", "join"])
def test_the_child_s_end_counts_even_when_a_process_it_left_holds_its_descriptors(
    runtime, tmp_path, how
):
    pidfile = tmp_path / "holder"
    task = make(runtime, action="leave_holder", pidfile=str(pidfile))
    task.start()
    try:
        # Were the process class's pipe the sign of the end, these would take an hour.
        getattr(task, how)(3600)
        assert not task.is_alive() and task.exitcode == 0
        assert alive(int(pidfile.read_text()))
    finally:
        with contextlib.suppress(OSError, ValueError):
            os.kill(int(pidfile.read_text()), signal.SIGKILL)


class SigInfo(ctypes.Structure):
    # Linux's siginfo_t as waitid() fills it for a child: its pid follows three ints and padding.
    _fields_ = [("head", ctypes.c_int * 4), ("pid", ctypes.c_int), ("rest", ctypes.c_byte * 108)]


def until_ended_holding_the_gil(pid, timeout=10):
    """Waits until the child `pid` has ended, and a moment more, without letting go of the GIL:
    no other thread of this process runs Python code or records anything meanwhile, while one
    that waits for the child with the GIL released has all the time it needs to reap it."""
    libc = ctypes.PyDLL(None)  # its functions are called with the GIL held
    flags = os.WEXITED | os.WNOHANG | os.WNOWAIT
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        info = SigInfo()
        if libc.waitid(os.P_PID, pid, ctypes.byref(info), flags) != 0:
            return  # reaped already
        if info.pid == pid:
            libc.usleep(200000)
            return
    pytest.fail("the child never ended")


@pytest.mark.timeout(60)
@pytest.mark.parametrize("look", ["is_alive", "wait", "terminate", "kill"])
def test_a_child_that_another_thread_waits_for_reads_as_ended_and_gets_no_signal(
    runtime, tmp_path, monkeypatch, look
):
    go = tmp_path / "go"
    task = make(runtime, action="exit_on", go=str(go))
    task.start()
    joiner = threading.Thread(target=task.join)
    joiner.start()
    deadline = time.monotonic() + 30
    while not in_waitpid(joiner.native_id):
        assert time.monotonic() < deadline, "join() never waited for the child"
        time.sleep(0.01)

    signals = []
    kill = os.kill
    monkeypatch.setattr(
        os, "kill", lambda pid, sig: signals.append((pid, sig)) if sig else kill(pid, sig)
    )
    interval = sys.getswitchinterval()
    # From here until the look, this thread keeps the GIL: the joining thread, which the child's
    # end wakes, cannot take it, and is caught between its wait and whatever it records.
    sys.setswitchinterval(30)
    try:
        ctypes.PyDLL(None).mkdir(bytes(go), 0o700)
        until_ended_holding_the_gil(task.pid)
        if look == "is_alive":
            assert not task.is_alive()
        elif look == "wait":
            assert task.wait(60) is None
        else:
            getattr(task, look)()
    finally:
        sys.setswitchinterval(interval)
        joiner.join(30)
    assert not joiner.is_alive() and task.exitcode == 3
    # Its pid may be anyone's once reaped.
    assert signals == []


@pytest.mark.parametrize("max_runtime", [0, 0.5])
def test_time_out_stops_the_task_and_raises(runtime, max_runtime):
    task = make(runtime, taskid="T", action="sleep")
    task.start()
    started = time.monotonic()
    with pytest.raises(TimeoutError) as raised:
        task.wait(max_runtime)
    assert time.monotonic() - started < max_runtime + 3
    assert raised.value.args == (
        "Task 'T' has exceeded its max runtime of '%s' seconds. "
        "It has been terminated forcefully." % max_runtime,
    )
    # Reaped before the error is raised: the job never finds it again as a dangling task.
    assert not task.is_alive() and task.exitcode == -signal.SIGTERM
    assert runtime.tasks.active == ()
    assert task.result == Errored and task.result.reason == (
        "Task 'T' was stopped at its max runtime of %s seconds: its process was killed by signal "
        "SIGTERM" % max_runtime
    )


PLAIN_SIGTERM = "Task 'T' ended without storing a result: its process was killed by signal SIGTERM"


def time_out(task):
    with pytest.raises(TimeoutError):
        task.wait(1)


def terminate_then_wait(task):
    task.terminate()
    task.wait(30)


def wait_while_terminated(task):
    # Another thread stops the task while this one waits for it with a limit.
    stopper = threading.Timer(0.2, task.terminate)
    stopper.start()
    try:
        task.wait(30)
    finally:
        stopper.join()


@pytest.mark.parametrize(
    "action, stop, reason",
    [
        (
            "sleep",
            time_out,
            "Task 'T' was stopped at its max runtime of 1 second: its process was killed by "
            "signal SIGTERM",
        ),
        ("sleep", terminate_then_wait, PLAIN_SIGTERM),
        ("sleep", wait_while_terminated, PLAIN_SIGTERM),
        ("sleep", lambda task: task.manager.terminate(), PLAIN_SIGTERM),
        (
            "kill",
            lambda task: task.wait(30),
            "Task 'T' ended without storing a result: its process was killed by signal SIGKILL",
        ),
    ],
    ids=[
        "its wait's time-out",
        "terminate, then a wait",
        "terminate during a wait",
        "the manager's terminate",
        "killed within its limit",
    ],
)
def test_only_a_time_out_says_it_stopped_the_task_at_its_max_runtime(runtime, action, stop, reason):
    task = make(runtime, taskid="T", action=action)
    task.start()
    stop(task)
    assert task.result == Errored and task.result.reason == reason
    runtime.tasks.report_results()
    # After it, the tasks that the module's helpers left with the run's manager.
    [end] = [end for end in runtime.reporter.client.ended if end.get("pid") == task.pid]
    assert end["result"].reason == reason


@pytest.mark.timeout(60)
def test_a_helper_reports_the_max_runtime_that_stopped_its_task(runtime, tmp_path):
    # Outside the job process the end is reported as the stopped child is reaped, before the
    # wait raises.
    def body():
        events = []

        class Client:
            def end_tasks(self, ends):
                events.extend([end["id"], end["result"].reason] for end in ends)

        runtime.reporter.client = Client()
        task = make(runtime, taskid="T-helper", action="sleep")
        task.start()
        try:
            task.wait(0.5)
        except TimeoutError:
            events.append("timed out")
        return events

    assert in_helper(body, tmp_path / "outcome.json") == [
        [
            "T-helper",
            "Task 'T-helper' was stopped at its max runtime of 0.5 seconds: its process was "
            "killed by signal SIGTERM",
        ],
        "timed out",
    ]


@pytest.mark.parametrize("stubborn", [False, True])
def test_time_out_stops_the_whole_tree(runtime, tmp_path, task_log, stubborn):
    pidfile = str(tmp_path / "pids")
    task = make(runtime, taskid="T", action="grandchild", pidfile=pidfile, stubborn=stubborn)
    task.start()
    wait_for(pidfile + ".ready")
    with open(pidfile) as pids:
        child, helper = map(int, pids.read().split())
    with pytest.raises(TimeoutError):
        task.wait(0.2)
    task.join(10)
    assert ends_soon(child) and ends_soon(helper)
    killing = [line for line in task_log() if "killing task" in line]
    assert any("DEBUG terminating task T child process: python" in line for line in task_log())
    assert len(killing) == int(stubborn)


@pytest.mark.parametrize("stop", ["wait", "manager"])
def test_task_child_deaf_to_sigterm_is_killed_after_a_bounded_wait(
    runtime, tmp_path, task_log, stop
):
    ready = str(tmp_path / "ready")
    task = make(runtime, taskid="T", action="ignore_sigterm", ready=ready)
    task.start()
    wait_for(ready)
    if stop == "wait":
        with pytest.raises(TimeoutError):
            task.wait(0.1)
    else:
        task.terminate()
        wait_for(ready + ".sigterm")
        assert task.is_alive(), "a task's own child is never killed by Task.terminate"
        runtime.tasks.terminate()
    assert not task.is_alive() and task.exitcode == -signal.SIGKILL
    assert "WARNING Task 'T' did not end within 3.0 seconds of SIGTERM; killing it" in task_log()
    if stop == "wait":
        assert task.result.reason == (
            "Task 'T' was stopped at its max runtime of 0.1 seconds: its process was killed by "
            "signal SIGKILL"
        )


class NoPsutil:
    def __getattr__(self, name):
        raise AssertionError("psutil used for a task that is not running")


def test_terminate_of_a_task_not_running_touches_nothing(runtime, monkeypatch):
    never = make(runtime)
    ended = finish(make(runtime))
    monkeypatch.setattr(tasks, "psutil", NoPsutil())
    assert never.terminate() is None and ended.terminate() is None


class Vanished:
    """A descendant that ended between the listing and its signals."""

    pid = 4242

    def name(self):
        raise psutil.NoSuchProcess(self.pid)

    terminate = kill = name


@pytest.mark.parametrize("tree", ["gone", "vanished"])
def test_terminate_goes_on_when_the_tree_changes(runtime, monkeypatch, task_log, tree):
    def process(pid):
        if tree == "gone":
            raise psutil.NoSuchProcess(pid)
        return types.SimpleNamespace(children=lambda recursive: [Vanished()])

    fake = types.SimpleNamespace(
        Process=process,
        NoSuchProcess=psutil.NoSuchProcess,
        wait_procs=lambda procs, timeout: ([], list(procs)),
    )
    task = make(runtime, taskid="T", action="sleep")
    task.start()
    monkeypatch.setattr(tasks, "psutil", fake)
    assert task.terminate() is None
    task.join(10)
    assert task.exitcode == -signal.SIGTERM
    lines = [line for line in task_log() if "child process" in line]
    if tree == "vanished":
        assert lines == [
            "DEBUG terminating task T child process: (pid 4242, ended)",
            "DEBUG killing task T child process: (pid 4242, ended)",
        ]
    else:
        assert lines == []


def test_other_psutil_errors_pass_out_of_wait(runtime, monkeypatch):
    def process(pid):
        raise psutil.AccessDenied(pid)

    task = make(runtime, action="sleep")
    task.start()
    monkeypatch.setattr(
        tasks, "psutil", types.SimpleNamespace(Process=process, NoSuchProcess=psutil.NoSuchProcess)
    )
    with pytest.raises(psutil.AccessDenied):
        task.wait(0.1)
    task.kill()


# ---------------------------------------------------------------------------------------------
# The task manager


class FakeTask:
    pid = None

    def __init__(self, taskid, error=None, result=Passed):
        self.taskid, self.error, self.result = taskid, error, result


def test_new_manager_is_empty(runtime):
    manager = runtime.tasks
    assert (len(manager), manager.count, bool(manager)) == (0, 0, False)
    assert (manager.active, manager.errors, manager.error_str) == ((), (), "")
    assert manager.result == 0 and type(manager.result) is int
    assert list(manager) == [] and manager.terminate() is None


def test_lookup(runtime):
    manager = runtime.tasks
    first, second, again = FakeTask("a"), FakeTask("b"), FakeTask("a")
    for task in (first, second, again):
        manager.register(task)
    assert (manager[0], manager[-1], manager[True]) == (first, again, second)
    assert manager[0:2] == [first, second]
    assert manager["a"] is first and manager["b"] is second
    with pytest.raises(ValueError, match=r"^No such task known: nope$"):
        manager["nope"]
    with pytest.raises(IndexError):
        manager[3]


def test_errors_and_result_roll_up(runtime):
    manager = runtime.tasks
    manager.register(FakeTask("a"))
    assert manager.result is Passed
    manager.register(FakeTask("b", error="trace", result=Failed))
    manager.register(FakeTask("c", error=""))
    assert [task.taskid for task in manager.errors] == ["b"]
    assert manager.error_str == "(1 failed to run)" and manager.result == Failed


def test_manager_terminate_stops_running_and_joins_all(runtime):
    never = make(runtime)  # the mend: a task never started is not joined
    ended = finish(make(runtime))
    running = make(runtime, action="sleep")
    running.start()
    assert runtime.tasks.active == (running,)
    runtime.tasks.terminate()
    assert (never.exitcode, ended.exitcode, running.exitcode) == (None, 0, -signal.SIGTERM)
    assert runtime.tasks.active == ()


# ---------------------------------------------------------------------------------------------
# The plugins' cgroup
#
# Each test runs the start and the end of a job process in a process of its own, which makes the
# cgroup of its plugins' processes where it may and removes it at the end. The cgroups are real,
# below `run_cgroup`; where a test makes up a /proc and systemd's runtime directory for the
# decision, PROC_ROOT and SYSTEMD_RUNTIME_DIR point the job process at them.

JOB_PROCESS = """
import logging
import os
import subprocess
import sys

from tessel.brisko import tasks

for name in ("PROC_ROOT", "SYSTEMD_RUNTIME_DIR"):
    if name in os.environ:
        setattr(tasks, name, os.environ[name])
logging.basicConfig(level=logging.DEBUG, stream=sys.stdout, format="%(message)s")


def cgroup(pid="self"):
    with open("/proc/%s/cgroup" % pid) as groups:
        return next(line[3:].strip() for line in groups if line.startswith("0::"))


manager = tasks.TaskManager(None)
manager.become_reaper()
print("in", cgroup(), "as", os.getpid())
"""


def job_process(code="", env=None, program=()):
    """Runs JOB_PROCESS, then `code`, then the run's end, with `env` laid over this process's
    environment (and `program` before the interpreter); gives the output."""
    source = JOB_PROCESS + textwrap.dedent(code) + "manager.end_left_behind()\n"
    done = subprocess.run(
        [*program, sys.executable, "-c", source],
        env=dict(os.environ, **(env or {})),
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


# A line of /proc/PID/stat: a process in `state` that started `started` clock ticks after boot.
STAT = "{pid} (tessel run) {state} 1 {pid} {pid} 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 {started} 0"


def made_up_proc(tmp_path, mount, cgroup, systemd=(), boot=0.0, pids=None):
    """The environment of a job process that reads a made-up /proc and systemd runtime
    directory: its cgroup is `cgroup` in a cgroup2 mount at `mount`; systemd runs as PID 1
    and has its runtime directory as `systemd` says ("PID 1", "runtime directory"); the
    machine booted at `boot` (seconds since the epoch), and the processes `pids` (pid: (state,
    clock ticks after boot when it started)) run."""
    proc = tmp_path / "proc"
    (proc / "self").mkdir(parents=True)
    (proc / "self" / "cgroup").write_text("12:pids:/elsewhere\n0::%s\n" % cgroup)
    (proc / "self" / "mountinfo").write_text(
        "30 20 0:99 / %s rw,relatime - cgroup2 cgroup2 rw\n" % mount
    )
    (proc / "1").mkdir()
    (proc / "1" / "comm").write_text("systemd\n" if "PID 1" in systemd else "init\n")
    (proc / "stat").write_text("cpu  1 2 3 4\nbtime %d\nprocesses 9\n" % boot)
    for pid, (state, started) in (pids or {}).items():
        (proc / str(pid)).mkdir()
        (proc / str(pid) / "stat").write_text(STAT.format(pid=pid, state=state, started=started))
    runtime_dir = tmp_path / "run-systemd-system"
    if "runtime directory" in systemd:
        runtime_dir.mkdir()
    return {"PROC_ROOT": str(proc), "SYSTEMD_RUNTIME_DIR": str(runtime_dir)}


def plugins_cgroup_of(output):
    """The plugins' cgroup that the job process of `output` went into, as /proc names it; None."""
    found = re.search(r"^in (.*)/tessel-plugins\.(\d+) as (\d+)$", output, re.M)
    # Its name is its maker's pid.
    return found and found.group(2) == found.group(3) and found.group(0).split()[1]


def cgroup_name(directory, run_cgroup):
    """The name of the cgroup of `directory`, `run_cgroup` or one below it, as /proc says it."""
    with open("/proc/self/cgroup") as groups:
        own = next(line[3:].strip() for line in groups if line.startswith("0::"))
    return own.rstrip("/") + "/" + str(directory.relative_to(run_cgroup.parent))


BOTH = ("PID 1", "runtime directory")
DELEGATED = ("trusted.delegate", b"1")


@pytest.mark.parametrize(
    "cgroup, systemd, marks, used",
    [
        ("/unit", (), {}, True),
        ("/unit", BOTH, {}, False),
        ("/unit", ("runtime directory",), {}, False),
        ("/unit", ("PID 1",), {}, False),
        ("/unit/job/step", BOTH, {}, False),
        ("/unit", BOTH, {"/unit": DELEGATED}, True),
        ("/unit", BOTH, {"/unit": ("user.delegate", b"1")}, True),
        ("/unit", BOTH, {"/unit": ("trusted.delegate", b"0")}, False),
        # A delegated service that gives each job a cgroup of its own.
        ("/unit/job", BOTH, {"/unit": DELEGATED}, True),
        ("/unit/jobs/job-7", BOTH, {"/unit": ("user.delegate", b"1")}, True),
        # The nearest mark counts: one below a delegated cgroup may say it is not.
        ("/unit/job", BOTH, {"/unit": DELEGATED, "/unit/job": ("trusted.delegate", b"0")}, False),
        ("/unit/job", BOTH, {"/": DELEGATED}, True),
        # The root of a cgroup namespace: a manager outside it does not manage what is in it.
        ("/", BOTH, {}, True),
    ],
    ids=[
        "no manager",
        "systemd",
        "systemd's runtime directory",
        "systemd as PID 1",
        "delegated nowhere",
        "delegated",
        "delegated to a user",
        "marked not delegated",
        "child of a delegated cgroup",
        "below a cgroup delegated to a user",
        "nearest mark not delegated",
        "namespace root delegated",
        "namespace root",
    ],
)
def test_the_plugins_cgroup_is_made_only_where_no_manager_owns_the_tree_or_it_was_delegated(
    tmp_path, run_cgroup, cgroup, systemd, marks, used
):
    # The job process's cgroup namespace has its root below `run_cgroup`, which is marked
    # delegated: a mark above the namespace's root is not the run's to go by.
    root = run_cgroup / "namespace"
    home = Path(str(root) + cgroup.rstrip("/"))
    home.mkdir(parents=True)
    for marked, mark in marks.items():
        os.setxattr(str(root) + marked.rstrip("/"), *mark)
    output = job_process(env=made_up_proc(tmp_path, root, cgroup, systemd))
    if used:
        made = plugins_cgroup_of(output)
        assert made and made.rpartition("/")[0] == cgroup_name(home, run_cgroup), output
    else:
        assert plugins_cgroup_of(output) is None
        assert (
            "No cgroup marks the plugins' processes: systemd manages the cgroup %s and has not "
            "delegated it" % cgroup
        ) in output
    # Gone with the run's end either way.
    assert not list(home.glob("tessel-plugins.*"))


def test_a_run_removes_the_empty_plugins_cgroups_of_runs_that_ended(tmp_path, run_cgroup):
    # Each left by a run whose job process had that pid, made a day after boot; the process that
    # has the pid now, if any: its state and when it started, in seconds after boot.
    pids = {
        4000001: None,  # ended
        4000002: ("S", 100),  # the run that made it, still running
        4000003: ("S", 86400 + 60),  # another process, started after that run ended
        4000004: ("Z", 100),  # the run that made it, ended but not reaped yet
        4000005: None,  # ended, but a process of its plugins is still in it
    }
    for pid in pids:
        (run_cgroup / ("tessel-plugins.%d" % pid)).mkdir()
    for name in ("tessel-plugins.other", "tessel-plugins.4000001.x", "unit.service"):
        (run_cgroup / name).mkdir()
    boot = (run_cgroup / "tessel-plugins.4000001").stat().st_mtime - 86400
    hz = os.sysconf("SC_CLK_TCK")
    running = {pid: (now[0], now[1] * hz) for pid, now in pids.items() if now}
    plugin = subprocess.Popen(["sleep", "60"])
    try:
        (run_cgroup / "tessel-plugins.4000005" / "cgroup.procs").write_text(str(plugin.pid))
        env = made_up_proc(tmp_path, run_cgroup, "/", boot=boot, pids=running)
        output = job_process(env=env)
        assert plugins_cgroup_of(output).rpartition("/")[0] == cgroup_name(run_cgroup, run_cgroup)
        assert sorted(path.name for path in run_cgroup.iterdir() if path.is_dir()) == [
            "tessel-plugins.4000001.x",
            "tessel-plugins.4000002",
            "tessel-plugins.4000005",
            "tessel-plugins.other",
            "unit.service",
        ]
        # Its process left as it was.
        assert plugin.poll() is None
        procs = (run_cgroup / "tessel-plugins.4000005" / "cgroup.procs").read_text()
        assert procs.split() == [str(plugin.pid)]
    finally:
        plugin.kill()
        plugin.wait()


def test_only_a_process_in_the_plugins_cgroup_is_moved_out_of_it_when_kept_running(run_cgroup):
    (run_cgroup / "other").mkdir()
    outsider = subprocess.Popen(["sleep", "60"])
    try:
        (run_cgroup / "other" / "cgroup.procs").write_text(str(outsider.pid))
        output = job_process(
            """
            started = subprocess.Popen(["sleep", "60"])
            before = cgroup(started.pid)
            outsider = int(os.environ["OUTSIDER"])
            for pid in (started.pid, outsider):
                manager.keep_running(pid)
            print("started", before, cgroup(started.pid))
            print("outsider", cgroup(outsider))
            started.kill()
            started.wait()
            """,
            env={"OUTSIDER": str(outsider.pid)},
            program=in_cgroup(run_cgroup),
        )
    finally:
        outsider.kill()
        outsider.wait()
    plugins = plugins_cgroup_of(output)
    home = cgroup_name(run_cgroup, run_cgroup)
    assert plugins and plugins.rpartition("/")[0] == home, output
    assert re.search(r"^started (\S+) (\S+)$", output, re.M).groups() == (plugins, home)
    assert re.search(r"^outsider (\S+)$", output, re.M).group(1) == home + "/other"


# ---------------------------------------------------------------------------------------------
# Run shortcuts


def test_manager_shortcuts_supply_the_runtime(runtime, caplog):
    task = runtime.tasks.Task("demo.py", "T", HARNESS)
    assert task.runtime is runtime and task.pid is None and runtime.tasks[0] is task
    result = runtime.tasks.run("demo.py", test_harness=HARNESS, testbed="tb", action="none")
    assert result is None and runtime.tasks.count == 2
    assert "testbed argument" not in caplog.text
    with pytest.raises(TypeError, match="multiple values for argument 'runtime'"):
        runtime.tasks.run("demo.py", "T", HARNESS, runtime)


def test_manager_run_keeps_an_explicit_none_runtime(runtime, monkeypatch):
    other = types.SimpleNamespace(**vars(runtime))
    other.tasks = tasks.TaskManager(other)
    monkeypatch.setattr(tessel.brisko, "runtime", other)
    runtime.tasks.run("demo.py", test_harness=HARNESS, runtime=None)
    assert (runtime.tasks.count, other.tasks.count) == (0, 1)
    other.tasks[0].join()


def test_module_run_warns_about_a_testbed(runtime, caplog):
    caplog.set_level(logging.WARNING, "tessel.brisko.tasks")
    result = tasks.run("demo.py", test_harness=HARNESS, runtime=runtime, testbed="tb")
    assert result["kwargs"]["testbed"] == "tb"
    assert [r.getMessage() for r in caplog.records] == [
        "Attempting to run task with testbed argument inside jobfile. This may result in "
        "pre-job plugins using a different testbed than intended.\n"
        "Use --testbed-file argument to ensure consistency."
    ]


def test_run_of_a_skipped_task_is_passed(runtime):
    runtime.args.task_uids = lambda taskid: False
    assert runtime.tasks.run("demo.py", test_harness=HARNESS, action="raise") is Passed


def test_run_time_out_raises(runtime):
    with pytest.raises(TimeoutError, match="max runtime of '0.2' seconds"):
        tasks.run("demo.py", test_harness=HARNESS, runtime=runtime, action="sleep", max_runtime=0.2)


def test_task_outside_a_run_is_refused():
    with pytest.raises(RuntimeError, match="^Cannot start a task when no job is running.$"):
        tasks.Task(testscript="script.py")


@pytest.mark.parametrize("read", ["errors", "result"])
def test_tasks_registered_while_the_manager_reads_the_others_wait_for_the_next_read(
    runtime, monkeypatch, read
):
    finished = [finish(make(runtime, taskid="t%d" % n, action="raise")) for n in range(2)]
    batch = runtime.synchro.read_attribute

    def registering_meanwhile(namespaces, name):
        # Another thread of the job registers tasks while this one waits for the manager.
        for number in range(50):
            runtime.tasks.register(make(runtime, taskid="late%d" % number))
        return batch(namespaces, name)

    monkeypatch.setattr(runtime.synchro, "read_attribute", registering_meanwhile)
    # What was registered when the read began; no read past the end of what it holds.
    value = getattr(runtime.tasks, read)
    assert value == (tuple(finished) if read == "errors" else Errored)


@pytest.mark.timeout(60)
def test_a_helper_forked_while_a_thread_imports_the_harness_still_makes_its_tasks(runtime):
    # A thread of the job file makes a task, and so imports its harness, as the main thread forks
    # a helper: the child inherits the module's import lock held by a thread it does not have.
    held, release = threading.Event(), threading.Event()

    def importing():
        with importlib._bootstrap._ModuleLockManager(HARNESS):
            held.set()
            release.wait(30)

    thread = threading.Thread(target=importing)
    thread.start()
    try:
        assert held.wait(30)
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                make(runtime, taskid="in-helper")
                code = 0
            finally:
                os._exit(code)
    finally:
        release.set()
        thread.join(30)
    ended = ends_soon(pid, timeout=20)
    if not ended:
        os.kill(pid, signal.SIGKILL)
    assert ended, "the helper waited for the harness's import lock"
    assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0


def test_the_default_harness_is_imported_with_the_tasks_module():
    # Not by a first task, which a thread of the job file may make while the main thread forks a
    # helper: the helper would inherit the import half done, and wait for it for ever.
    probe = "import sys, tessel.brisko.tasks; print('tessel.quintest' in sys.modules)"
    shown = subprocess.run(
        [sys.executable, "-c", probe], capture_output=True, text=True, timeout=60, check=True
    )
    assert shown.stdout.strip() == "True"
