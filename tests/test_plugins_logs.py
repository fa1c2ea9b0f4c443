"""The log plugins: job log and task logs with the runner's and the test script's records kept
apart in forked task processes, warnings into logging, and the live log viewer's command lines,
child process and exit hooks."""

import argparse
import inspect
import logging
import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys
import time
import traceback
import types
import urllib.request
import warnings as std_warnings

import psutil
import pytest

from runtime_fakes import FORK, NoReporter
from tessel.brisko.plugins import logs
from tessel.brisko.plugins.bases import BasePlugin
from tessel.brisko.plugins.stages import PluginStage
from tessel.log import TaskLogHandler, managed_handlers
from tessel.log.commands.server import LogViewerServer
from tessel.log import warnings as log_warnings

from helpers import assert_argspecs, assert_signatures, free_port

BIN = pathlib.Path(sys.executable).parent
RECORD = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (\d+) [A-Z]+ ([\w.]+): (.*)$")


TASK = types.SimpleNamespace(taskid="Task-1", uid="Task-1")


@pytest.fixture
def runtime(runtime):
    runtime.archive = None
    return runtime


def make(cls, runtime):
    plugin = cls(runtime)
    runtime.plugins.append(plugin)
    return plugin


@pytest.fixture
def clean_logging():
    """Puts the root logger, the runner's logger and the shared handler back as they were."""
    root, runner = logging.getLogger(), logging.getLogger("tessel.brisko")
    saved = (list(root.handlers), root.level, list(runner.handlers), runner.propagate)
    root.setLevel(logging.INFO)
    yield
    shared = managed_handlers.tasklog
    shared.disableForked()
    shared.close()
    root.handlers[:], runner.handlers[:] = saved[0], saved[2]
    root.setLevel(saved[1])
    runner.propagate = saved[3]


def in_task(func, timeout=30):
    """Runs func() in a forked child, as the runner runs a task; returns func's result."""
    reader, writer = FORK.Pipe(duplex=False)

    def body():
        try:
            writer.send(("ok", func()))
        except BaseException:
            writer.send(("raised", traceback.format_exc()))

    child = FORK.Process(target=body)
    child.start()
    try:
        assert reader.poll(timeout), "task child sent nothing"
        status, value = reader.recv()
    finally:
        child.join(timeout)
        reader.close()
        writer.close()
    assert status == "ok", value
    assert child.exitcode == 0
    return value


def records(path):
    """(pid, logger, message) of each line; every line must be one whole record."""
    if not os.path.exists(path):
        return []
    out = []
    with open(path) as stream:
        for line in stream.read().splitlines():
            match = RECORD.match(line)
            assert match, "not a whole record: %r" % line
            out.append((int(match.group(1)), match.group(2), match.group(3)))
    return out


def messages(path):
    return [message for _, _, message in records(path)]


# ---------------------------------------------------------------------------------------------
# Module shape


def test_module_imports_and_classes():
    assert logs.warnings is log_warnings and logs.warnings is not std_warnings
    assert logs.LogViewerServer is LogViewerServer and logs.pathlib is pathlib
    assert logs.managed_handlers is managed_handlers and logs.TaskLogHandler is TaskLogHandler
    assert logs.logger.name == "tessel.brisko.plugins.logs"
    names = ["TaskLogPlugin", "JobLogPlugin", "LogWarnings", "LiveviewPlugin"]
    assert_signatures(
        logs,
        dict.fromkeys(names),
        defined=lambda _, value: inspect.isclass(value) and value.__module__ == logs.__name__,
    )
    for name in names:
        cls = getattr(logs, name)
        assert cls.__bases__ == (BasePlugin,) and cls.__doc__
    members = ["configure_parser", "pre_job", "post_job", "hijack_main", "print_tip"]
    assert_signatures(logs.LiveviewPlugin, dict.fromkeys(members), defined=True)


@pytest.mark.parametrize(
    "cls, table",
    [
        (logs.TaskLogPlugin, {"pre_task": "(self, task)", "post_task": "(self, task)"}),
        (
            logs.JobLogPlugin,
            {
                "pre_job": "(self, job)",
                "pre_task": "(self, task)",
                "post_task": "(self, task)",
                "post_job": "(self, job)",
            },
        ),
        (logs.LogWarnings, {"pre_job": "(self)"}),
        (
            logs.LiveviewPlugin,
            dict.fromkeys(["pre_job", "post_job", "hijack_main", "print_tip"], "(self)"),
        ),
    ],
    ids=["TaskLogPlugin", "JobLogPlugin", "LogWarnings", "LiveviewPlugin"],
)
def test_stage_methods_report_their_parameters(runtime, cls, table):
    assert_argspecs(make(cls, runtime), table)


def test_task_log_plugin_hands_its_arguments_to_the_base(runtime):
    plugin = logs.TaskLogPlugin(runtime=runtime)
    assert plugin.runtime is runtime and plugin.index == 1 and plugin.tasklog_handler is None
    assert_argspecs(logs.TaskLogPlugin, {"__init__": "(self, *args, **kwargs)"})
    with pytest.raises(TypeError):
        logs.TaskLogPlugin(runtime, "surplus")


# ---------------------------------------------------------------------------------------------
# Job log and task logs


@pytest.mark.parametrize("trailing", ["", "/"])
def test_file_names(runtime, clean_logging, trailing):
    runtime.directory += trailing
    joblog, tasklog = make(logs.JobLogPlugin, runtime), make(logs.TaskLogPlugin, runtime)
    job = types.SimpleNamespace(name="demo")
    joblog.run(job, PluginStage.pre_job, NoReporter())
    run_dir = runtime.directory.rstrip("/")
    assert joblog.joblog == run_dir + "/JobLog.demo"
    assert managed_handlers.tasklog.logfile == joblog.joblog

    def task_side():
        tasklog.run(TASK, PluginStage.pre_task, NoReporter())
        return managed_handlers.tasklog.logfile

    assert in_task(task_side) == run_dir + trailing + "/TaskLog.Task-1"
    assert not joblog.has_errors() and not tasklog.has_errors()


def test_records_of_concurrent_tasks_go_to_their_own_logs(runtime, clean_logging, capfd):
    joblog, tasklog = make(logs.JobLogPlugin, runtime), make(logs.TaskLogPlugin, runtime)
    job = types.SimpleNamespace(name="demo")
    joblog.run(job, PluginStage.pre_job, NoReporter())
    shared = managed_handlers.tasklog
    assert logging.getLogger().handlers.count(shared) == 1
    logging.getLogger("tessel.brisko.job").info("job record")
    runner_logger = logging.getLogger("tessel.brisko")
    runner_handlers = list(runner_logger.handlers)

    def task(taskid, release):
        def body():
            obj = types.SimpleNamespace(taskid=taskid, uid=taskid)
            for plugin in (joblog, tasklog):
                plugin.run(obj, PluginStage.pre_task, NoReporter())
            seen = {
                "root_shared": logging.getLogger().handlers.count(shared),
                "logfile": shared.logfile,
                "forked": shared.forked,
                "runner_handlers": runner_logger.handlers[len(runner_handlers) :]
                == [joblog.task_handler, managed_handlers.screen],
                "propagate": runner_logger.propagate,
            }
            release.wait(10)  # all tasks write at the same time
            for n in range(40):
                logging.getLogger("tessel.brisko.tasks").info("runner %s %d", taskid, n)
                logging.getLogger("user.script").info("script %s %d", taskid, n)
            for plugin in (tasklog, joblog):  # post stages run in descending order
                plugin.run(obj, PluginStage.post_task, NoReporter())
            # The task's closing records still reach the job log and the screen.
            logging.getLogger("tessel.brisko.tasks").info("runner %s closing", taskid)
            seen.update(
                after_root_shared=logging.getLogger().handlers.count(shared),
                after_forked=shared.forked,
                after_logfile=shared.logfile,
                task_handler_open=joblog.task_handler.logfile == joblog.joblog,
                after_runner_handlers=runner_logger.handlers[len(runner_handlers) :]
                == [joblog.task_handler, managed_handlers.screen],
                after_propagate=runner_logger.propagate,
                errors=joblog.has_errors() or tasklog.has_errors(),
            )
            return seen

        return body

    release = FORK.Event()
    results = {}
    pool = []
    for taskid in ("Task-1", "Task-2", "Task-3"):
        reader, writer = FORK.Pipe(duplex=False)
        work = task(taskid, release)
        child = FORK.Process(target=lambda w=writer, f=work: w.send(f()))
        child.start()
        pool.append((taskid, reader, child))
    release.set()
    for taskid, reader, child in pool:
        assert reader.poll(30)
        results[taskid] = reader.recv()
        child.join(30)
        assert child.exitcode == 0

    for taskid, seen in results.items():
        assert seen == {
            "root_shared": 1,
            "logfile": runtime.directory + "/TaskLog." + taskid,
            "forked": True,
            "runner_handlers": True,
            "propagate": False,
            "after_root_shared": 0,
            "after_forked": False,
            "after_logfile": runtime.directory + "/TaskLog." + taskid,
            "task_handler_open": True,
            "after_runner_handlers": True,
            "after_propagate": False,
            "errors": False,
        }
        assert messages(seen["logfile"]) == ["script %s %d" % (taskid, n) for n in range(40)]

    job_messages = messages(joblog.joblog)
    assert job_messages[0] == "job record"
    for taskid in results:
        assert [m for m in job_messages if taskid in m] == [
            *("runner %s %d" % (taskid, n) for n in range(40)),
            "runner %s closing" % taskid,
        ]
    assert len(job_messages) == 1 + 3 * 41
    screen = capfd.readouterr().out
    assert "runner Task-3 closing" in screen and "script Task-3" not in screen

    # The job process itself never left the job log.
    assert shared.logfile == joblog.joblog and tasklog.tasklog_handler is None
    joblog.run(job, PluginStage.post_job, NoReporter())
    assert shared.logfile is None and shared not in logging.getLogger().handlers
    assert not joblog.has_errors()


@pytest.mark.parametrize(
    "enabled, runner_to, script_to",
    [
        ({"JobLogPlugin": False}, "TaskLog.Task-1", "TaskLog.Task-1"),
        ({"TaskLogPlugin": False}, "JobLog.demo", "JobLog.demo"),
    ],
)
def test_one_plugin_disabled(runtime, clean_logging, enabled, runner_to, script_to):
    joblog, tasklog = make(logs.JobLogPlugin, runtime), make(logs.TaskLogPlugin, runtime)
    for plugin in (joblog, tasklog):
        plugin.enabled = enabled.get(plugin.name, True)
    joblog.run(types.SimpleNamespace(name="demo"), PluginStage.pre_job, NoReporter())

    def body():
        task = TASK
        for plugin in (joblog, tasklog):
            plugin.run(task, PluginStage.pre_task, NoReporter())
        logging.getLogger("tessel.brisko.tasks").info("runner record")
        logging.getLogger("user.script").info("script record")

    in_task(body)
    placed = {
        name: messages(os.path.join(runtime.directory, name))
        for name in ("JobLog.demo", "TaskLog.Task-1")
    }
    assert "runner record" in placed[runner_to] and "script record" in placed[script_to]
    assert sum(len(found) for found in placed.values()) == 2


def test_forked_helpers_of_a_task_get_their_own_logs(runtime, clean_logging):
    tasklog = make(logs.TaskLogPlugin, runtime)

    def body():
        tasklog.run(TASK, PluginStage.pre_task, NoReporter())
        logging.getLogger("user.script").info("from the task")
        helper = FORK.Process(target=logging.getLogger("user.script").info, args=("from a helper",))
        helper.start()
        helper.join(10)
        return helper.pid

    helper_pid = in_task(body)
    task_log = os.path.join(runtime.directory, "TaskLog.Task-1")
    assert messages(task_log) == ["from the task"]
    assert messages("%s.pid%d" % (task_log, helper_pid)) == ["from a helper"]


@pytest.mark.parametrize(
    "cls, stage, missing, set_before",
    [
        (logs.TaskLogPlugin, PluginStage.post_task, "disableForked", None),
        (logs.JobLogPlugin, PluginStage.pre_task, "joblog", "module_logger"),
        (logs.JobLogPlugin, PluginStage.post_job, "tasklog_handler", None),
    ],
)
def test_steps_without_their_earlier_step_fail_the_stage(
    runtime, clean_logging, cls, stage, missing, set_before
):
    plugin = make(cls, runtime)
    runner_handlers = list(logging.getLogger("tessel.brisko").handlers)
    plugin.run(
        types.SimpleNamespace(taskid="Task-1", uid="Task-1", name="demo"), stage, NoReporter()
    )
    (error,) = plugin.errors.values()
    assert "AttributeError" in error and repr(missing) in error
    if set_before:
        assert getattr(plugin, set_before).name == "tessel.brisko"
    assert logging.getLogger("tessel.brisko").handlers == runner_handlers


def test_log_warnings_switches_on_both_in_order(runtime, monkeypatch):
    calls = []
    monkeypatch.setattr(
        logs,
        "warnings",
        types.SimpleNamespace(
            enable_deprecation_warnings=lambda: calls.append("deprecation"),
            enable_warnings_to_log=lambda: calls.append("to_log"),
        ),
    )
    plugin = make(logs.LogWarnings, runtime)
    plugin.run(types.SimpleNamespace(name="demo"), PluginStage.pre_job, NoReporter())
    assert calls == ["deprecation", "to_log"] and not plugin.has_errors()


def test_warnings_reach_the_log(runtime, caplog):
    plugin = make(logs.LogWarnings, runtime)
    shown = []
    with std_warnings.catch_warnings():
        std_warnings.simplefilter("always")
        # Stands for the interpreter's own, which writes to stderr.
        std_warnings.showwarning = lambda message, *args, **kwargs: shown.append(str(message))
        plugin.run(types.SimpleNamespace(name="demo"), PluginStage.pre_job, NoReporter())
        with caplog.at_level(logging.WARNING, logger="py.warnings"):
            std_warnings.warn("legacy knob", UserWarning)
    assert shown == ["legacy knob"]
    assert [r.name for r in caplog.records] == ["py.warnings"]
    assert "UserWarning: legacy knob" in caplog.records[0].getMessage()


# ---------------------------------------------------------------------------------------------
# Live log viewer: options


OPTIONS = [
    # (legacy, modern, dest, default, metavar, help)
    (
        "-liveview",
        "--liveview",
        "liveview",
        False,
        None,
        "Starts a liveview server in a separate process",
    ),
    (
        "-liveview_host",
        "--liveview-host",
        "liveview_host",
        "localhost",
        "HOST",
        "Specify host for liveview server. Default is localhost",
    ),
    (
        "-liveview_port",
        "--liveview-port",
        "liveview_port",
        "",
        "PORT",
        "Specify port for liveview server.",
    ),
    (
        "-liveview_hostname",
        "--liveview-hostname",
        "liveview_hostname",
        "",
        "HOSTNAME",
        "Displayed hostname for liveview.",
    ),
    (
        "-liveview_displayed_url",
        "--liveview-displayed-url",
        "liveview_displayed_url",
        "",
        None,
        "Displayed url for liveview, for example, http://<liveview_hostname>:<port>",
    ),
    (
        "-liveview_keepalive",
        "--liveview-keepalive",
        "liveview_keepalive",
        False,
        None,
        "Keep log viewer server alive after the run finishes.",
    ),
    (
        "-liveview_callback_url",
        "--liveview-callback-url",
        "liveview_callback_url",
        None,
        None,
        "Specify palvo callback url for jenkins run.",
    ),
    (
        "-liveview_callback_token",
        "--liveview-callback-token",
        "liveview_callback_token",
        None,
        None,
        "Specify palvo token for jenkins run.",
    ),
]


@pytest.mark.parametrize("legacy_cli", [True, False])
def test_configure_parser(legacy_cli):
    parser = argparse.ArgumentParser()
    assert logs.LiveviewPlugin.configure_parser(parser, legacy_cli) is None
    (group,) = [g for g in parser._action_groups if g.title == "Liveview"]
    shape = [(a.option_strings, a.dest, a.default, a.metavar, a.help) for a in group._group_actions]
    index = 0 if legacy_cli else 1
    assert shape == [([o[index]], o[2], o[3], o[4], o[5]) for o in OPTIONS]
    args = parser.parse_args(
        [OPTIONS[0][index], OPTIONS[2][index], "8080", OPTIONS[5][index], OPTIONS[7][index], "t0k"]
    )
    assert (
        args.liveview,
        args.liveview_port,
        args.liveview_keepalive,
        args.liveview_callback_token,
    ) == (True, "8080", True, "t0k")
    # The default form is the legacy one.
    parser = argparse.ArgumentParser()
    logs.LiveviewPlugin.configure_parser(parser)
    assert parser.parse_args(["-liveview_host", "h"]).liveview_host == "h"


def liveview_args(*argv):
    parser = argparse.ArgumentParser()
    logs.LiveviewPlugin.configure_parser(parser, legacy_cli=False)
    parser.add_argument("--job-uid", dest="job_uid")
    return parser.parse_args(argv)


class FakePopen:
    """Records what is asked of the viewer; its first `stubborn` waits time out."""

    pid = 4242

    def __init__(self, cmd, **kwargs):
        self.cmd = cmd
        self.kwargs = kwargs
        self.calls = []
        self.stubborn = 0

    def terminate(self):
        self.calls.append("terminate")

    def kill(self):
        self.calls.append("kill")

    def wait(self, timeout=None):
        self.calls.append(("wait", timeout))
        if self.stubborn:
            self.stubborn -= 1
            raise subprocess.TimeoutExpired(self.cmd, timeout)
        return 0


@pytest.fixture
def liveview(runtime, monkeypatch):
    started = []

    def popen(cmd, **kwargs):
        started.append(FakePopen(cmd, **kwargs))
        return started[-1]

    hooks = []
    # Only what keep-alive asks for outlives the run: the viewer is never marked as a process
    # that the run keeps running, as runtime.tasks.keep_running would.
    runtime.tasks = types.SimpleNamespace()
    monkeypatch.setattr(
        logs,
        "subprocess",
        types.SimpleNamespace(Popen=popen, TimeoutExpired=subprocess.TimeoutExpired),
    )
    monkeypatch.setattr(logs, "atexit", types.SimpleNamespace(register=hooks.append))
    plugin = make(logs.LiveviewPlugin, runtime)
    plugin.started, plugin.hooks = started, hooks
    return plugin


HEAD = ["tessel", "logs", "view", "<L>", "--liveview", "--host", "localhost"]


@pytest.mark.parametrize(
    "argv, tail",
    [
        (["--liveview"], ["-q"]),
        (
            ["--liveview", "--liveview-port", "8080", "--liveview-keepalive"],
            ["--port", "8080", "-q"],
        ),
        (["--liveview", "--liveview-hostname", "", "--liveview-displayed-url", ""], ["-q"]),
        (
            ["--liveview", "--liveview-callback-url", "http://ci/cb"],
            ["--callback-url", "http://ci/cb", "--no-browser", "-q"],
        ),
        (["--liveview", "--liveview-callback-token", "t0k"], ["--callback-token", "t0k", "-q"]),
        (
            [
                "--liveview",
                "--job-uid",
                "J-7",
                "--liveview-callback-token",
                "t",
                "--liveview-port",
                "9",
                "--liveview-callback-url",
                "u",
                "--liveview-displayed-url",
                "http://d:9",
                "--liveview-hostname",
                "box",
            ],
            [
                "--port",
                "9",
                "--hostname",
                "box",
                "--displayed-url",
                "http://d:9",
                "--callback-url",
                "u",
                "--no-browser",
                "--callback-token",
                "t",
                "--job-uid",
                "J-7",
                "-q",
            ],
        ),
    ],
)
def test_viewer_command_lines(runtime, liveview, argv, tail):
    runtime.args = liveview_args(*argv)
    liveview.run(types.SimpleNamespace(name="demo"), PluginStage.pre_job, NoReporter())
    assert not liveview.has_errors()
    (child,) = liveview.started
    assert liveview.liveview_process is child
    assert child.cmd == [runtime.logbay.logbay_dir if e == "<L>" else e for e in HEAD + tail]


def test_keepalive_without_port_probes_a_free_port(runtime, liveview):
    runtime.args = liveview_args("--liveview", "--liveview-keepalive")
    liveview.run(types.SimpleNamespace(name="demo"), PluginStage.pre_job, NoReporter())
    port = runtime.args.liveview_port
    assert re.fullmatch(r"[1-9]\d*", port)
    assert liveview.started[0].cmd[7:] == ["--port", port, "--reuse-port", "-q"]
    with socket.socket() as sock:  # released again before the viewer starts
        sock.bind(("localhost", int(port)))


@pytest.mark.parametrize("argv", [["--liveview-keepalive"], []])
def test_without_liveview_no_child_and_no_probe(runtime, liveview, argv):
    runtime.args = liveview_args(*argv)
    del runtime.logbay  # not even read
    liveview.run(types.SimpleNamespace(name="demo"), PluginStage.pre_job, NoReporter())
    assert liveview.liveview_process is None and liveview.started == []
    assert runtime.args.liveview_port == "" and not liveview.has_errors()


def test_probe_failure_fails_the_stage_before_any_child(runtime, liveview):
    # 192.0.2.1 is a documentation address: never one of this machine's.
    runtime.args = liveview_args(
        "--liveview", "--liveview-keepalive", "--liveview-host", "192.0.2.1"
    )
    liveview.run(types.SimpleNamespace(name="demo"), PluginStage.pre_job, NoReporter())
    assert "OSError" in liveview.errors["pre_job"]
    assert liveview.started == [] and not hasattr(liveview, "liveview_process")
    assert runtime.args.liveview_port == ""


def test_program_missing_fails_the_stage(runtime, monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path))
    monkeypatch.setattr(sys, "executable", str(tmp_path / "python"))
    runtime.args = liveview_args("--liveview")
    plugin = make(logs.LiveviewPlugin, runtime)
    plugin.run(types.SimpleNamespace(name="demo"), PluginStage.pre_job, NoReporter())
    assert "FileNotFoundError" in plugin.errors["pre_job"]
    assert not hasattr(plugin, "liveview_process")


@pytest.mark.parametrize(
    "argv, hook",
    [
        (["--liveview"], "print_tip"),
        (["--liveview", "--liveview-keepalive"], "hijack_main"),
        ([], "print_tip"),
        (["--liveview-keepalive"], "hijack_main"),
    ],
)
def test_post_job_ends_the_viewer_and_registers_one_hook(runtime, liveview, argv, hook):
    runtime.args = liveview_args(*argv)
    job = types.SimpleNamespace(name="demo")
    liveview.run(job, PluginStage.pre_job, NoReporter())
    liveview.run(job, PluginStage.post_job, NoReporter())
    assert not liveview.has_errors()
    ended = [["terminate", ("wait", 5.0)]] if "--liveview" in argv else []
    assert [child.calls for child in liveview.started] == ended
    assert liveview.hooks == [getattr(liveview, hook)]
    assert liveview.hooks[0].__self__ is liveview


# Twice stubborn: not even ended by the kill (a process stuck in the kernel); the stage still
# goes on, and the run's last sweep takes the viewer.
@pytest.mark.parametrize("stubborn", [1, 2], ids=["killed", "not even killed"])
def test_post_job_kills_a_viewer_that_does_not_end(runtime, liveview, stubborn):
    runtime.args = liveview_args("--liveview", "--liveview-keepalive")
    job = types.SimpleNamespace(name="demo")
    liveview.run(job, PluginStage.pre_job, NoReporter())
    liveview.started[0].stubborn = stubborn
    liveview.run(job, PluginStage.post_job, NoReporter())
    assert not liveview.has_errors()
    assert liveview.started[0].calls == ["terminate", ("wait", 5.0), "kill", ("wait", 5.0)]
    assert liveview.hooks == [liveview.hijack_main]


def test_post_job_without_keepalive_option_fails_after_terminating(runtime, liveview):
    runtime.args = liveview_args("--liveview")
    job = types.SimpleNamespace(name="demo")
    liveview.run(job, PluginStage.pre_job, NoReporter())
    del runtime.args.liveview_keepalive
    liveview.run(job, PluginStage.post_job, NoReporter())
    assert "AttributeError" in liveview.errors["post_job"]
    assert liveview.started[0].calls[0] == "terminate" and liveview.hooks == []


def test_print_tip(runtime, capsys):
    assert make(logs.LiveviewPlugin, runtime).print_tip() is None
    assert capsys.readouterr().out == (
        "\nPro Tip\n-------\n   Try the following command to view your logs:\n"
        "       tessel logs view\n\n"
    )


REAL_WHICH = shutil.which


@pytest.fixture
def hijack(runtime, monkeypatch):
    """Records what hijack_main does instead of replacing the test process."""
    events = []

    class Stream:
        def __init__(self, name):
            self.name = name

        def write(self, text):
            events.append(("write", self.name, text))

        def flush(self):
            events.append(("flush", self.name))

    def patch_streams():
        # Inside the test body: pytest's capture sets its own streams back after the fixtures.
        monkeypatch.setattr(sys, "stdout", Stream("stdout"))
        monkeypatch.setattr(sys, "stderr", Stream("stderr"))

    monkeypatch.setattr(logging, "shutdown", lambda: events.append(("logging.shutdown",)))
    monkeypatch.setattr(os, "execl", lambda *args: events.append(("execl",) + args))
    monkeypatch.setattr(
        logs.shutil,
        "which",
        lambda name, path=None: "/opt/bin/" + name if (name, path) == ("tessel", None) else None,
    )
    runtime.args = liveview_args("--liveview-port", "8123")
    runtime.archive = "/runs/demo.1.zip"
    return make(logs.LiveviewPlugin, runtime), events, patch_streams


def test_hijack_main_flushes_and_shuts_logging_down_before_exec(hijack):
    plugin, events, patch_streams = hijack
    patch_streams()
    plugin.hijack_main()
    assert events == [
        ("flush", "stdout"),
        ("flush", "stderr"),
        ("logging.shutdown",),
        (
            "execl",
            "/opt/bin/tessel",
            "tessel logs view",
            "logs",
            "view",
            "--archive",
            "/runs/demo.1.zip",
            "--host",
            "localhost",
            "--port",
            "8123",
            "--no-browser",
            "--reuse-port",
        ),
    ]


@pytest.mark.parametrize(
    "missing, message",
    [
        ("program", "no program named 'tessel' on the executable search path (PATH) or beside"),
        ("archive", "the run has no archive"),
    ],
)
def test_hijack_main_says_why_it_cannot_start_the_viewer(hijack, monkeypatch, missing, message):
    plugin, events, patch_streams = hijack
    patch_streams()
    if missing == "program":
        monkeypatch.setattr(logs.shutil, "which", lambda name, path=None: None)
    else:
        plugin.runtime.archive = None
    assert plugin.hijack_main() is None
    written = "".join(event[2] for event in events if event[0] == "write")
    assert [event[0] for event in events if event[0] != "write"] == []
    assert {event[1] for event in events if event[0] == "write"} == {"stderr"}
    assert message in written and written.count("\n") == 1


@pytest.mark.parametrize("on_path", [True, False], ids=["on PATH", "beside the interpreter"])
def test_the_program_is_found_on_path_or_beside_the_interpreter(
    runtime, liveview, monkeypatch, tmp_path, on_path
):
    # The installation's bin directory (where the interpreter is) is not on PATH when the
    # runner is started by its path; a `tessel` on PATH is used as it stands.
    monkeypatch.setenv("PATH", str(BIN) if on_path else str(tmp_path))
    runtime.args = liveview_args("--liveview")
    liveview.run(types.SimpleNamespace(name="demo"), PluginStage.pre_job, NoReporter())
    (child,) = liveview.started
    assert child.cmd[:3] == ["tessel", "logs", "view"] and child.cmd[-1] == "-q"
    assert child.kwargs == ({} if on_path else {"executable": str(BIN / "tessel")})


def test_hijack_main_finds_the_program_beside_the_interpreter(hijack, monkeypatch, tmp_path):
    plugin, events, _ = hijack
    monkeypatch.setattr(shutil, "which", REAL_WHICH)
    monkeypatch.setenv("PATH", str(tmp_path))
    plugin.hijack_main()
    (execl,) = [event for event in events if event[0] == "execl"]
    assert execl[1:4] == (str(BIN / "tessel"), "tessel logs view", "logs")


def test_real_viewer_child_serves_the_logs_until_post_job(runtime, monkeypatch):
    monkeypatch.setenv("PATH", os.pathsep.join([str(BIN), os.environ.get("PATH", "")]))
    port = free_port()
    pathlib.Path(runtime.directory, "TaskLog.Task-1").write_text("step one\n")
    runtime.args = liveview_args("--liveview", "--liveview-port", str(port))
    hooks = []
    monkeypatch.setattr(logs, "atexit", types.SimpleNamespace(register=hooks.append))
    plugin = make(logs.LiveviewPlugin, runtime)
    job = types.SimpleNamespace(name="demo")
    plugin.run(job, PluginStage.pre_job, NoReporter())
    child = plugin.liveview_process
    try:
        assert psutil.Process(child.pid).cmdline()[-8:] == [
            "view",
            runtime.directory,
            "--liveview",
            "--host",
            "localhost",
            "--port",
            str(port),
            "-q",
        ]
        url = "http://localhost:%d/TaskLog.Task-1" % port
        deadline = time.monotonic() + 20
        while True:
            try:
                with urllib.request.urlopen(url, timeout=5) as response:
                    body = response.read().decode()
                break
            except OSError:
                assert time.monotonic() < deadline, "viewer never answered"
                time.sleep(0.1)
        assert body == "step one\n"
        plugin.run(job, PluginStage.post_job, NoReporter())
        # Ended and reaped by the stage itself, on the terminate request.
        assert child.returncode == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert hooks == [plugin.print_tip] and not plugin.has_errors()
