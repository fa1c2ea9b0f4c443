"""The runtime's start-up, its plugin manager and the entry points, run as real programs."""

import _posixsubprocess
import contextlib
import copy
import datetime
import json
import logging
import os
import posix
import re
import signal
import stat
import subprocess
import sys
import threading
import time
import types
import weakref
import zipfile
from pathlib import Path

import pytest
import yaml

from tessel import configuration as cfg
from tessel.brisko import main, stopping, summary
from tessel.brisko.logbay import Logbay
from tessel.brisko.plugin_manager import ConfigurationError, PluginManager, load_configuration
from tessel.brisko.plugins.testbed import load_testbed
from helpers import TESTS, alive, own_cgroup, run_children
from tessel.brisko.stopping import (
    CLEAN_UP,
    ENDED,
    JOB,
    STARTING,
    StopSignals,
    Terminated,
    runners_work,
)
from tessel.brisko.tasks import TaskManager
from tessel.results import Errored, Passed

BIN = Path(sys.executable).parent

FAKE_CONFIG = {
    "components": {
        "reporter": {"class": "runtime_fakes.FakeReporter"},
        "job": {"class": "runtime_fakes.FakeJob"},
    },
    "plugins": {
        # Loaded in this order, run by their order values.
        "ThirdPlugin": {"order": 25, "enabled": True, "module": "runtime_fakes"},
        "FirstPlugin": {"order": 5, "enabled": True, "module": "runtime_fakes"},
        "SecondPlugin": {"order": 15, "enabled": True, "module": "runtime_fakes"},
        # It reads the results of a real reporter after the job, which the fake one has not.
        "RerunPlugin": {"enabled": False},
    },
}


@pytest.fixture
def run_tool(tmp_path, run_tessel):
    config = tmp_path / "tessel.yaml"

    def run(program, *args, config_data=FAKE_CONFIG, env=None):
        config.write_text(yaml.safe_dump(config_data, sort_keys=False))
        (tmp_path / "job.py").write_text("def main():\n    pass\n")
        events = tmp_path / "events.jsonl"
        if events.exists():
            events.unlink()
        proc = run_tessel(
            args,
            {
                "PYTHONPATH": str(TESTS),
                "TESSEL_CONFIG": str(config),
                "FAKES_EVENTS_FILE": str(events),
            },
            env,
            program=[BIN / program],
            timeout=60,
        )
        lines = events.read_text().splitlines() if events.exists() else []
        return proc, [json.loads(line) for line in lines]

    return run


@pytest.mark.parametrize(
    "program, args, env, legacy",
    [
        ("tessel", ["run", "job", "job.py", "--fake-job-option", "x"], {}, False),
        (
            "tessel",
            ["run", "job", "job.py", "-fake_job_option", "x"],
            {"TESSEL_CLI_STYLE": "legacy"},
            True,
        ),
        ("brisko", ["job.py", "-fake_job_option", "x", "-fake_image", "y"], {}, True),
    ],
)
def test_configure_parser_gets_the_option_form(run_tool, program, args, env, legacy):
    proc, events = run_tool(program, *args, env=env)
    assert proc.returncode == 0, proc.stderr
    assert ["configure_parser", "job", legacy] in events
    assert ["configure_parser", "reporter", legacy] in events


@pytest.mark.parametrize(
    "program, args, option, other_form",
    [
        ("tessel", ["run", "job", "--help"], "--testbed-file", "-testbed_file"),
        ("brisko", ["--help"], "-testbed_file", "--testbed-file"),
    ],
)
def test_help_lists_every_option_group(run_tool, tmp_path, program, args, option, other_form):
    proc, _ = run_tool(program, *args)
    assert proc.returncode == 0
    for group in ("Fake Job", "Reporter", "Testbed"):
        assert f"\n{group}:\n" in proc.stdout
    assert f"  {option} " in proc.stdout and other_form not in proc.stdout
    assert not (tmp_path / "runs").exists()
    # What each exit status means, for CI, closes the help.
    assert proc.stdout.endswith(main.EXIT_STATUS_HELP)
    for status in ("0", "1", "2", "130", "143"):
        assert re.search(r"^  %s +\S" % status, main.EXIT_STATUS_HELP, re.M)


def test_usage_error_exits_with_2(run_tool):
    proc, _ = run_tool("tessel", "run", "job", "job.py", "--no-such-option")
    assert proc.returncode == 2
    assert proc.stderr.startswith("usage: tessel run job")
    proc, _ = run_tool("tessel", "frobnicate")
    assert proc.returncode == 2


# A secret-named option's value in a usage error: unknown to the runner, refused by it, or the
# value of another option too; the line shows it masked and the rest as given.
SECRET_USAGE_CASES = [
    (
        ["--api-token", "tok2", "--x"],
        "tessel run job: error: unrecognized arguments: --api-token ****** --x",
    ),
    (
        ["--api-token=tok2", "--x", "https://user:tok2@host/clean.yaml"],
        "tessel run job: error: unrecognized arguments: --api-token=****** --x"
        " https://******@host/clean.yaml",
    ),
    (
        ["--db-pass", "10", "--loglevel", "10", "--DB_PASSWORD", "1"],
        "tessel run job: error: unrecognized arguments: --db-pass ****** --DB_PASSWORD ******",
    ),
    (
        ["--loglevel", "tok2", "--my-secret", "tok2"],
        "tessel run job: error: argument --loglevel: invalid level '******': give DEBUG, INFO,"
        " WARNING, ERROR, CRITICAL or a number",
    ),
]


@pytest.mark.parametrize("args, line", SECRET_USAGE_CASES)
def test_a_usage_error_masks_the_secrets_of_the_command_line(run_tool, args, line):
    proc, _ = run_tool("tessel", "run", "job", "job.py", *args)
    assert proc.returncode == 2
    assert proc.stderr.splitlines()[-1] == line
    assert "tok2" not in proc.stderr


def test_plugins_get_indexes_in_load_order_and_run_by_order(run_tool):
    proc, events = run_tool("tessel", "run", "job", "job.py")
    assert proc.returncode == 0, proc.stderr
    stages = [e[1:] for e in events if e[0] == "stage"]
    indexes = {name: index for _, name, index in stages}
    # The framework plugins load first, then the three in configuration order, one by one.
    assert indexes["FirstPlugin"] == indexes["ThirdPlugin"] + 1
    assert indexes["SecondPlugin"] == indexes["ThirdPlugin"] + 2
    assert [n for s, n, _ in stages if s == "pre_job"] == [
        "FirstPlugin",
        "SecondPlugin",
        "ThirdPlugin",
    ]
    assert [n for s, n, _ in stages if s == "post_job"] == [
        "ThirdPlugin",
        "SecondPlugin",
        "FirstPlugin",
    ]
    assert [e[0] for e in events if e[0] in ("reporter start", "job run", "reporter stop")] == [
        "reporter start",
        "job run",
        "reporter stop",
    ]


def test_a_built_in_plugin_not_installed_is_left_out_one_the_user_names_is_not(caplog):
    config = {
        "plugins": {
            "FirstPlugin": {"order": 5, "module": "runtime_fakes"},
            "GonePlugin": {"order": 7, "module": "runtime_fakes_gone"},
        }
    }
    with caplog.at_level(logging.INFO, logger="tessel.brisko.main"):
        loaded = PluginManager.load(config)
    assert [name for name, _, _ in loaded] == ["FirstPlugin"]
    assert "Plugins left out, their modules are not installed: GonePlugin" in caplog.text
    with pytest.raises(ConfigurationError, match="plugins.GonePlugin: cannot load module"):
        PluginManager.load(config, user_named=["GonePlugin"])


def test_disabled_plugin_is_skipped(run_tool):
    config = copy.deepcopy(FAKE_CONFIG)
    config["plugins"]["SecondPlugin"]["enabled"] = False
    proc, events = run_tool("tessel", "run", "job", "job.py", config_data=config)
    assert proc.returncode == 0, proc.stderr
    assert not [e for e in events if e[0] == "stage" and e[2] == "SecondPlugin"]


def test_pre_job_plugin_failure_gives_a_failing_status(run_tool):
    config = copy.deepcopy(FAKE_CONFIG)
    config["plugins"]["FailingPlugin"] = {"order": 1, "enabled": True, "module": "runtime_fakes"}
    proc, _ = run_tool("tessel", "run", "job", "job.py", config_data=config)
    assert proc.returncode == 1
    assert "Caught error in plugin 'FailingPlugin'" in proc.stdout + proc.stderr


@pytest.mark.parametrize("umask, mode", [(0o000, 0o755), (0o077, 0o700)], ids=["000", "077"])
def test_run_directory_archive_and_mail_report(run_tool, tmp_path, umask, mode):
    previous = os.umask(umask)
    try:
        # A relative runs directory with a trailing separator still gives an absolute path.
        proc, _ = run_tool("tessel", "run", "job", "job.py", env={"TESSEL_RUNS_DIR": "runs/"})
    finally:
        os.umask(previous)
    assert proc.returncode == 0, proc.stderr
    (run_dir,) = [p for p in (tmp_path / "runs").iterdir() if p.is_dir()]
    assert run_dir.name.startswith("job.")
    assert stat.S_IMODE(run_dir.stat().st_mode) == mode
    assert f"Run directory: {run_dir}\n" in proc.stdout
    # The summary of the run first (this job's reporter leaves no results), then the entries.
    mail = (
        f"Run summary\nJob: job\nRun directory: {run_dir}\nTasks: 0\n"
        "Test cases: not counted, no results were written\n\n"
        "Earlier\ninserted second\nover two lines\n\nLater\ninserted first\n\nLast\nappended\n\n"
    )
    assert (run_dir / "mail_report.txt").read_text() == mail
    with zipfile.ZipFile(str(run_dir) + ".zip") as archive:
        assert archive.read("mail_report.txt").decode() == mail
        assert "configuration.yaml" in archive.namelist()
    assert f"Archive: {run_dir}.zip\n" in proc.stdout


@pytest.mark.parametrize(
    "program, args, testbed",
    [
        ("tessel", ["run", "job", "job.py", "--testbed-file", "tb.yaml"], "lab-7"),
        ("brisko", ["job.py", "-testbed_file", "tb.yaml"], "lab-7"),
        ("tessel", ["run", "job", "job.py"], None),
    ],
)
def test_testbed_plugin_fills_the_job_testbed(run_tool, tmp_path, program, args, testbed):
    (tmp_path / "tb.yaml").write_text("testbed:\n  name: lab-7\ndevices:\n  R1: {}\n")
    proc, events = run_tool(program, *args)
    assert proc.returncode == 0, proc.stderr
    testbed_file = str(tmp_path / "tb.yaml") if testbed else None
    assert ["testbed", testbed, testbed_file, True] in events


@pytest.mark.parametrize(
    "content", ["testbed: lab-7\n", "devices: [R1, R2]\n", "- just\n- a list\n"]
)
def test_testbed_file_of_the_wrong_shape_is_refused(tmp_path, content):
    path = tmp_path / "tb.yaml"
    path.write_text(content)
    with pytest.raises(ValueError, match="tb.yaml"):
        load_testbed(str(path))


def test_bad_option_value_in_a_component_is_a_usage_error_without_run_directory(run_tool, tmp_path):
    proc, _ = run_tool("tessel", "run", "job", "job.py", "--fake-image", "malformed")
    assert proc.returncode == 2
    assert proc.stderr == "tessel run job: error: fake image 'malformed' is not an image name\n"
    assert list((tmp_path / "runs").iterdir()) == []


def test_configuration_without_what_an_entry_needs_stops_the_run(run_tool, tmp_path):
    config = copy.deepcopy(FAKE_CONFIG)
    config["plugins"]["FirstPlugin"].pop("order")
    proc, _ = run_tool("tessel", "run", "job", "job.py", config_data=config)
    assert proc.returncode == 2
    assert proc.stderr == (
        "tessel run job: error: configuration: "
        "plugins.FirstPlugin needs a 'module' (text) and an 'order' (a finite number)\n"
    )
    assert not (tmp_path / "runs").exists()


@pytest.mark.parametrize(
    "override, message",
    [
        ({"plugins": ["LogWarnings"]}, "'plugins' must be a mapping of entries"),
        ({"plugins": {"LogWarnings": "off"}}, "plugins.LogWarnings must be a mapping"),
        ({"plugins": {"New": {"module": "m"}}}, "plugins.New needs a 'module' (text) and"),
        ({"plugins": {"New": {"order": 5}}}, "plugins.New needs a 'module' (text) and"),
        ({"plugins": {"LogWarnings": {"order": "10"}}}, "plugins.LogWarnings needs"),
        ({"plugins": {"LogWarnings": {"order": True}}}, "plugins.LogWarnings needs"),
        ({"plugins": {"LogWarnings": {"order": float("inf")}}}, "(a finite number)"),
        ({"plugins": {"LogWarnings": {"order": float("nan")}}}, "(a finite number)"),
        ({"components": {"job": {"class": None}}}, "components.job needs a 'class' (text)"),
        ({"components": {"extra": {}}}, "components.extra needs a 'class' (text)"),
    ],
)
def test_configuration_entries_are_checked(override, message):
    with cfg.temporary(override):
        with pytest.raises(ValueError) as info:
            load_configuration()
    assert message in str(info.value)


def test_configuration_entries_merge_over_the_built_in_ones():
    override = {"plugins": {"LogWarnings": {"enabled": False}, "New": {"order": 5, "module": "m"}}}
    with cfg.temporary(override):
        config = load_configuration()
    assert config["plugins"]["LogWarnings"] == {
        "order": 10,
        "enabled": False,
        "module": "tessel.brisko.plugins.logs",
    }
    assert list(config["plugins"])[-1] == "New"


def test_run_directory_name_passes_over_taken_directories_and_archives(tmp_path, monkeypatch):
    stamp = datetime.datetime(2024, 1, 2, 3, 4, 5)
    monkeypatch.setattr(
        main, "datetime", types.SimpleNamespace(datetime=types.SimpleNamespace(now=lambda: stamp))
    )
    monkeypatch.setenv("TESSEL_RUNS_DIR", str(tmp_path))
    (tmp_path / "demo.20240102T030405").mkdir()
    (tmp_path / "demo.20240102T030405-1.zip").write_text("an earlier run's archive")
    runtime = main.BriskoRuntime(argv=[])
    runtime.args = types.SimpleNamespace(jobfile="jobs/demo.py")
    assert runtime._make_run_directory() == str(tmp_path / "demo.20240102T030405-2")
    assert not (tmp_path / "demo.20240102T030405-1").exists()


def test_archive_holds_the_run_s_regular_files_by_their_paths_in_it(tmp_path):
    run_dir = tmp_path / "demo.1"
    (run_dir / "sub" / "deeper").mkdir(parents=True)
    (run_dir / "JobLog.demo").write_text("log")
    (run_dir / "sub" / "deeper" / "clean.yaml").write_text("deep")
    os.symlink(run_dir / "JobLog.demo", run_dir / "link")
    os.mkfifo(run_dir / "sub" / "fifo")
    archive = Logbay(types.SimpleNamespace(directory=str(run_dir))).make_archive()
    with zipfile.ZipFile(archive) as zf:
        assert zf.namelist() == ["JobLog.demo", "sub/deeper/clean.yaml"]
        assert zf.read("sub/deeper/clean.yaml") == b"deep"


def test_archive_is_a_new_file_never_written_through_an_existing_path(tmp_path):
    run_dir = tmp_path / "demo.1"
    run_dir.mkdir()
    (run_dir / "JobLog.demo").write_text("log")
    victim = tmp_path / "victim"
    victim.write_text("keep")
    with pytest.raises(ValueError, match="already exists"):
        os.symlink(victim, str(run_dir) + ".zip")
        Logbay(types.SimpleNamespace(directory=str(run_dir)))
    os.unlink(str(run_dir) + ".zip")
    logbay = Logbay(types.SimpleNamespace(directory=str(run_dir)))
    # Planted after the run started.
    os.symlink(victim, str(run_dir) + ".zip")
    with pytest.raises(FileExistsError):
        logbay.make_archive()
    assert victim.read_text() == "keep"


@pytest.mark.parametrize(
    "settings, log_url",
    [({}, ""), ({"logbay.log_url": "https://logs.example/r/1"}, "https://logs.example/r/1")],
)
def test_logbay_log_url_comes_from_the_settings(tmp_path, settings, log_url):
    with cfg.temporary(settings):
        assert Logbay(types.SimpleNamespace(directory=str(tmp_path))).log_url == log_url
    with cfg.temporary({"logbay.log_url": 42}), pytest.raises(ValueError, match="must be text"):
        Logbay(types.SimpleNamespace(directory=str(tmp_path)))


@pytest.mark.timeout(30)
def test_a_process_forked_while_the_run_holds_the_stop_signals_gets_their_own_effects():
    with StopSignals():
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:  # the child reports its handlers, silently, and ends at once
            try:
                ok = (
                    signal.getsignal(signal.SIGINT) is signal.default_int_handler
                    and signal.getsignal(signal.SIGTERM) == signal.SIG_DFL
                    and StopSignals.active is None
                )
                os.write(write, b"ok" if ok else b"wrong")
            finally:
                os._exit(0)
        os.close(write)
        with os.fdopen(read, "rb") as answer:
            reported = answer.read()
        os.waitpid(pid, 0)
        # The job process keeps its own.
        assert signal.getsignal(signal.SIGTERM) != signal.SIG_DFL
    assert reported == b"ok"


def end_lines(caplog, outcomes, directory="/runs/x"):
    """The messages that end the run on the console, from its counts on."""
    with caplog.at_level(logging.INFO, logger="tessel.brisko.main"):
        summary.log_end(None, outcomes, directory, None)
    return [record.getMessage() for record in caplog.records]


def test_the_summary_keeps_the_outcomes_order(caplog):
    outcomes = [
        ("b", "/s/b.py", "failed", "wrong"),
        ("a", "/s/a.py", "passed", None),
        ("c", "/s/c.py", "errored", "gone"),
    ]
    text = summary.summary_text(None, "/runs/x", None, outcomes)
    assert text.endswith(
        "    b (b.py): failed - wrong\n    a (a.py): passed\n    c (c.py): errored - gone"
    )
    lines = end_lines(caplog, outcomes)
    start = lines.index("Tasks that did not pass, in the order they started:")
    assert lines[start + 1 :] == [
        "    b (b.py): failed - wrong",
        "    c (c.py): errored - gone",
        "Run directory: /runs/x",
    ]


def test_without_results_the_summary_lists_the_ended_tasks_in_the_order_they_started():
    def task(taskid, exitcode, result):
        return types.SimpleNamespace(
            taskid=taskid, testscript="/s/%s.py" % taskid, exitcode=exitcode, result=result
        )

    class Tasks(list):
        """A task manager: its tasks in the order they were made, and those started."""

    # Made in the order a, running, c, never started; started c, running (not ended), a.
    tasks = Tasks([task("a", 0, Passed), task("running", None, None)])
    tasks += [task("c", 1, Errored.clone("gone")), task("never", None, None)]
    tasks.started = [tasks[2], tasks[1], tasks[0]]
    assert summary.task_outcomes(None, None) == []
    assert summary.task_outcomes(None, tasks) == [
        ("c", "/s/c.py", "errored", "gone"),
        ("a", "/s/a.py", "passed", None),
    ]


# A task id, test script or reason with characters a terminal acts on, and how its line shows it.
SHOWN_LINES = [
    (("ctl\x01\x1b[31m", "/s/t.py", "failed", None), r"ctl\x01\x1b[31m (t.py): failed"),
    (("tab\tcr\r", "/s/t.py", "failed", None), r"tab\x09cr\x0d (t.py): failed"),
    (("t", "/s/bell\x07.py", "failed", None), r"t (bell\x07.py): failed"),
    (
        ("t", "/s/t.py", "errored", "clear\x1b[2J screen\nthe traceback"),
        r"t (t.py): errored - clear\x1b[2J screen",
    ),
    (("bytes\udcff", "/s/t.py", "errored", "\x00"), r"bytes\udcff (t.py): errored - \x00"),
]


@pytest.mark.parametrize("outcome, shown", SHOWN_LINES)
def test_the_summary_shows_a_task_s_control_characters_as_escapes(caplog, outcome, shown):
    assert summary.summary_text(None, "/runs/x", None, [outcome]).splitlines()[-1] == "    " + shown
    assert end_lines(caplog, [outcome], "/runs/\x1b]0;x")[-2:] == [
        "    " + shown,
        r"Run directory: /runs/\x1b]0;x",
    ]


@pytest.mark.timeout(30)
def test_the_runners_work_blocks_and_task_fork_marks_nest():
    with StopSignals() as signals:
        with pytest.raises(Terminated):
            with runners_work():
                with runners_work():
                    pass
                # The outer block still holds: the signal waits for its end.
                os.kill(os.getpid(), signal.SIGTERM)
                assert signals.received == [signal.SIGTERM]
                reached_the_end = True
        assert reached_the_end
    with StopSignals.task_fork:
        with StopSignals.task_fork:
            assert StopSignals.task_fork.on
        # The outer block still marks this thread's forks as a task's.
        assert StopSignals.task_fork.on
    assert not StopSignals.task_fork.on


# What a stop signal does in each phase of a run, outside and inside the runner's own work:
# whether it raises (and where: at once, or as the work ends) and the line it leaves.
PHASE_CASES = [
    (STARTING, False, "at once", []),
    (STARTING, True, "at the work's end", []),
    (JOB, False, "at once", ["SIGTERM received: stopping the run"]),
    (JOB, True, "at the work's end", ["SIGTERM received: stopping the run"]),
    (CLEAN_UP, False, "went on", ["SIGTERM received: stopping the run"]),
    (CLEAN_UP, True, "went on", ["SIGTERM received: stopping the run"]),
    (ENDED, False, "went on", []),
    (ENDED, True, "went on", []),
]


@pytest.mark.timeout(30)
@pytest.mark.parametrize("phase, in_work, outcome, lines", PHASE_CASES)
def test_what_a_stop_does_follows_the_phase_and_waits_for_the_runners_work(
    caplog, phase, in_work, outcome, lines
):
    seen = None
    with StopSignals(phase) as signals:
        try:
            with contextlib.ExitStack() as blocks:
                if in_work:
                    blocks.enter_context(runners_work())
                try:
                    os.kill(os.getpid(), signal.SIGTERM)
                except Terminated:
                    seen = "at once"
                    raise
                seen = "went on"
        except Terminated:
            if seen == "went on":
                seen = "at the work's end"
        assert signals.received == [signal.SIGTERM]
    assert seen == outcome
    assert [r.getMessage() for r in caplog.records if "SIGTERM" in r.getMessage()] == lines


@pytest.mark.timeout(30)
@pytest.mark.parametrize(
    "first, second",
    [
        (signal.SIGTERM, signal.SIGHUP),
        (signal.SIGHUP, signal.SIGTERM),
        (signal.SIGTERM, signal.SIGINT),
    ],
)
def test_stops_that_come_before_the_main_thread_looks_are_taken_by_their_numbers(
    caplog, first, second
):
    # Another thread takes both in before the main thread runs a handler: which came first
    # cannot be known there, and they are taken by the one rule, SIGHUP before SIGINT before
    # SIGTERM, however they came.
    def takes_both():
        signal.pthread_kill(threading.get_ident(), first)
        signal.pthread_kill(threading.get_ident(), second)

    with StopSignals(CLEAN_UP) as signals:
        thread = threading.Thread(target=takes_both)
        thread.start()
        # Waits in C, where no handler runs: they all run as it returns.
        time.sleep(0.5)
        thread.join()
        assert signals.received == sorted([first, second])
    earlier, later = (signal.Signals(s).name for s in sorted([first, second]))
    assert [record.getMessage() for record in caplog.records] == [
        "%s received: stopping the run" % earlier,
        "%s received while the run is stopping: it finishes its clean-up" % later,
    ]


@pytest.mark.timeout(30)
def test_only_a_stop_the_runner_caught_makes_the_later_ones_only_noted(caplog):
    with StopSignals(JOB) as signals:
        # The job file catches the first and goes on: the next still raises.
        for _ in range(2):
            with pytest.raises(KeyboardInterrupt):
                os.kill(os.getpid(), signal.SIGINT)
        signals.phase = CLEAN_UP
        os.kill(os.getpid(), signal.SIGINT)
    assert signals.received == [signal.SIGINT] * 3
    assert [r.getMessage() for r in caplog.records] == [
        "SIGINT received while the run is stopping: it finishes its clean-up"
    ]


@pytest.mark.timeout(30)
def test_a_stop_during_a_fork_takes_effect_once_the_fork_has_returned():
    hooks = []
    armed = [os.getpid()]

    def stopped_in_the_hook():
        # As a group Ctrl+C that lands while the parent's at-fork hooks run; once only, as the
        # hook stays registered for the tests' process.
        if armed and os.getpid() == armed.pop():
            os.kill(os.getpid(), signal.SIGINT)
            hooks.append("ran whole")

    os.register_at_fork(after_in_parent=stopped_in_the_hook)
    with StopSignals(JOB):
        with pytest.raises(KeyboardInterrupt):
            if os.fork() == 0:
                os._exit(0)
        # Reaped by whatever of the run would have: here by any pid, as the fork gave none.
        os.waitpid(-1, 0)
    assert hooks == ["ran whole"]
    # The interpreter's own again once the run is over.
    assert os.fork.__module__ == "posix"


@pytest.mark.timeout(30)
def test_only_the_main_thread_s_work_delivers_a_stop_held_for_it():
    seen = []

    def other_thread_work():
        try:
            with runners_work():
                pass
        except BaseException as error:
            seen.append(error)

    with StopSignals(JOB) as signals:
        with pytest.raises(Terminated):
            with runners_work():
                os.kill(os.getpid(), signal.SIGTERM)
                thread = threading.Thread(target=other_thread_work)
                thread.start()
                thread.join()
                assert signals.received == [signal.SIGTERM]
                held = True
        assert held
        # Delivered once: nothing is left for a later, unrelated fork.
        assert not signals._waiting
        with runners_work():
            pass
    assert seen == []


def test_the_run_puts_back_only_the_forks_it_put_in_place():
    def own_wrapper(*args, **kwargs):
        raise AssertionError("never called")

    with StopSignals(JOB):
        assert os.fork.forks is posix.fork
        # A plugin's wrapper over the run's fork_exec, made while the run is in effect.
        _posixsubprocess.fork_exec = own_wrapper
    try:
        assert os.fork is posix.fork
        assert _posixsubprocess.fork_exec is own_wrapper
    finally:
        _posixsubprocess.fork_exec = stopping._FORKS[2][2].forks


# A finalizer of the job process that the stop lands in: Python prints what it raised there and
# goes on.
class _Held:
    pass


def _in_a_finalize_callback():
    holder = _Held()
    weakref.finalize(holder, os.kill, os.getpid(), signal.SIGTERM)
    del holder


class _Deleted:
    def __del__(self):
        os.kill(os.getpid(), signal.SIGTERM)


def _in_a_del_method():
    _Deleted()


@pytest.mark.timeout(30)
@pytest.mark.parametrize("finalizer", [_in_a_finalize_callback, _in_a_del_method])
@pytest.mark.parametrize("phase, raises", [(JOB, True), (CLEAN_UP, False)])
def test_a_stop_swallowed_by_a_finalizer_raises_at_the_next_call(caplog, finalizer, phase, raises):
    steps = []
    with StopSignals(phase) as signals:
        try:
            finalizer()
            steps.append("went on")
            steps.append("and on")
        except Terminated:
            steps.append("stopped")
        assert signals.received == [signal.SIGTERM]
        assert not signals._waiting
        assert sys.getprofile() is None
    # Raised once, right after the finalizer, where the job goes on; only noted where the phase
    # has a stop noted, as it was.
    assert steps == (["stopped"] if raises else ["went on", "and on"])
    lines = [record.getMessage() for record in caplog.records]
    assert lines == ["SIGTERM received: stopping the run"]


@pytest.mark.parametrize("held", [False, True], ids=["running", "inside the runner's work"])
def test_a_stop_in_a_plugins_post_job_stage_says_what_it_does(caplog, held):
    with StopSignals(CLEAN_UP) as signals:
        with signals.post_job_stage() as stage:
            with stage.running("Slow"):
                steps = []
                try:
                    with contextlib.ExitStack() as blocks:
                        if held:
                            blocks.enter_context(runners_work())
                        os.kill(os.getpid(), signal.SIGTERM)
                        steps.append("went on")
                except KeyboardInterrupt:
                    steps.append("ended")
            assert not stage.ended
        assert signals.phase == CLEAN_UP
    # Inside the runner's work the stage goes on to that work's end, and ends there.
    assert steps == (["went on", "ended"] if held else ["ended"])
    [line] = [record.getMessage() for record in caplog.records if "SIGTERM" in record.getMessage()]
    assert line == "SIGTERM received: ending the post-job stage of Slow"


class _Unstoppable(TaskManager):
    """A task manager with a task still running that cannot be stopped."""

    @property
    def active(self):
        return ["still running"]

    def terminate(self):
        raise RuntimeError("the task did not answer")


class _NoProcessTable:
    """Stands for psutil where no process can be looked at: at the limit on open files."""

    STATUS_ZOMBIE = "zombie"
    NoSuchProcess = ProcessLookupError

    @staticmethod
    def Process(*args):
        raise OSError(24, "Too many open files")


def _broken_summary(*args):
    raise RuntimeError("the summary broke")


def _finish_as_a_reaper(broken, report_path):
    """In a child of its own: the wrap-up of a run whose job process keeps what it leaves
    behind (with the plugins' cgroup where one can be made) and left a process running, with
    `broken` failing; writes what came of it to `report_path`."""
    home = own_cgroup()
    runtime = main.BriskoRuntime(argv=[])
    if broken == "stopping the tasks":
        runtime.tasks = _Unstoppable(runtime)
    runtime.tasks.become_reaper()
    cgroup = home and home / ("tessel-plugins.%d" % os.getpid())
    made = bool(cgroup and cgroup.is_dir())
    leftover = subprocess.Popen(["sleep", "600"])
    if broken == "the sweep":
        import tessel.brisko.tasks

        tessel.brisko.tasks.psutil = _NoProcessTable
    shut_down = []
    runtime.directory = os.path.dirname(report_path)
    runtime._problems = []
    runtime._interrupt = None
    runtime._outcomes = (None, [])
    runtime.plugins = types.SimpleNamespace(has_errors=lambda: False)
    runtime.logbay = types.SimpleNamespace(make_archive=lambda: None)
    runtime.synchro = types.SimpleNamespace(shutdown=lambda: shut_down.append(True))
    if broken == "the summary":
        summary.summary_text = _broken_summary
    try:
        status = runtime._finish(types.SimpleNamespace(received=[]))
    except RuntimeError as error:
        status = str(error)
    swept = not alive(leftover.pid)
    leftover.kill()
    leftover.wait()
    report = {
        "status": status,
        "problems": runtime._problems,
        "swept": swept,
        "cgroup": str(cgroup) if made else None,
        "cgroup_left": made and cgroup.exists(),
        "shut_down": shut_down,
    }
    Path(report_path).write_text(json.dumps(report))


@pytest.mark.timeout(60)
@pytest.mark.parametrize(
    "broken, problem, swept",
    [
        (
            "stopping the tasks",
            "The tasks still running could not be stopped: the task did not answer",
            True,
        ),
        (
            "the sweep",
            "The processes left behind could not be ended: [Errno 24] Too many open files",
            False,
        ),
        # A fault of the wrap-up itself passes, after the sweep.
        ("the summary", None, True),
    ],
)
def test_each_step_of_the_last_sweep_runs_whatever_the_one_before_it_did(
    tmp_path, broken, problem, swept
):
    path = tmp_path / "report.json"
    assert run_children(_finish_as_a_reaper, (broken, str(path)), must_end=True) == [0]
    report = json.loads(path.read_text())
    if report["cgroup_left"]:
        # Only empty now that the child has ended: not to be left on the machine.
        os.rmdir(report["cgroup"])
    if problem is None:
        assert (report["problems"], report["status"]) == ([], "the summary broke")
    else:
        assert report["problems"] == [problem]
        assert report["status"] == main.EXIT_FAILED
    # What the run left running is ended after tasks that could not be stopped.
    assert report["swept"] is swept
    # The plugins' cgroup goes whatever the sweep met; the run's manager is shut down last.
    assert report["cgroup_left"] is False
    assert report["shut_down"] == [True]
    if report["cgroup"] is None and broken == "the sweep":
        pytest.skip("no cgroup can be made here to mark the plugins' processes")


@pytest.mark.parametrize("nohup", [False, True], ids=["SIGHUP handled", "SIGHUP ignored"])
def test_the_run_takes_its_stop_handlers_back_and_an_ignored_sighup_stays_ignored(nohup):
    def plugins_own(signum, frame):
        pass

    stops = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
    previous = signal.signal(signal.SIGHUP, signal.SIG_IGN if nohup else signal.SIG_DFL)
    try:
        with StopSignals() as signals:
            for signum in stops:
                signal.signal(signum, plugins_own)
            signals.take_back()
            expected = {signum: signals._handle for signum in stops}
            if nohup:
                expected[signal.SIGHUP] = signal.SIG_IGN
            assert {signum: signal.getsignal(signum) for signum in stops} == expected
    finally:
        signal.signal(signal.SIGHUP, previous)
