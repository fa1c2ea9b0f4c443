"""Stop signals at the moments where a stop is easiest to lose or to get wrong, for real through
`tessel run job`: two stops a few milliseconds apart while the run starts, a stop that lands in
an at-fork hook of the job process, a second stop after a job file caught the first, a second
stop while the run ends or its process exits, and a stop while a plugin's pre-job stage waits.
Whatever the moment, the run ends, promptly, with the first stop's exit status and, past its
start, with its files written; nothing of it is left running."""

import json
import os
import signal
import socket
import subprocess
import textwrap
import time
import zipfile

import psutil
import pytest
import yaml

from conftest import MARK_VAR, TESSEL_RUN_JOB
from helpers import PASSING, by_stop_signal, job_writer, run_directory
from test_run_stops import (
    PLUGINS,
    STARTING_PLUGINS,
    assert_wrapped_up,
    wait_for,
    warnings_and_errors,
)

STOPPED_AT_START = "The run was stopped before its job started"


@pytest.fixture
def job(tmp_path):
    """Writes passing.py and the job.py made of `source`."""
    return job_writer(tmp_path, {"passing.py": PASSING})


def plugins_config(tmp_path, module, source, orders):
    """Writes the plugin module `module` of `source` and a configuration that adds its plugins
    (name: order); gives the settings of a run that loads them."""
    (tmp_path / (module + ".py")).write_text(textwrap.dedent(source))
    config = tmp_path / (module + ".yaml")
    entries = {name: {"order": order, "module": module} for name, order in orders.items()}
    config.write_text(yaml.safe_dump({"plugins": entries}))
    return {"TESSEL_CONFIG": str(config), "PYTHONPATH": str(tmp_path)}


def left_running(mark, grace=5):
    """The live processes that carry the run mark `mark` once `grace` seconds have let those of
    a run that just ended go (a helper killed as its parent ended); each is killed once found."""
    deadline = time.monotonic() + grace
    while True:
        found = []
        for process in psutil.process_iter():
            try:
                if (
                    process.environ().get(MARK_VAR) == mark
                    and process.status() != psutil.STATUS_ZOMBIE
                ):
                    found.append(process)
            except psutil.Error:
                continue
        if not found or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    lines = []
    for process in found:
        try:
            lines.append(process.cmdline())
            process.kill()
        except psutil.Error:
            pass
    return lines


def after_archive_line(output):
    """What the run wrote after the line that names its archive."""
    return output.partition("INFO tessel.brisko.main: Archive: ")[2]


# ---------------------------------------------------------------------------------------------
# Two stops a few milliseconds apart while the run starts


@pytest.mark.timeout(240)
@pytest.mark.parametrize(
    "signum, status", [(signal.SIGTERM, 143), (signal.SIGINT, 130)], ids=["SIGTERM", "SIGINT"]
)
def test_two_stops_in_a_row_while_the_run_starts_never_hang_it(
    tmp_path, job, interrupted_run, swept, signum, status
):
    # The second stop comes while the first one unwinds from the plugin's constructor: while the
    # run's manager is shut down and the run directory removed, or just after. Twenty runs, each
    # given 10 seconds to end where one that hangs would wait for ever.
    job("""
        def main():
            pass
        """)
    settings = plugins_config(tmp_path, "lab_plugins", STARTING_PLUGINS, {"Lab": 1})
    with socket.socket() as lab:
        lab.bind(("127.0.0.1", 0))
        lab.listen(8)
        lab.setblocking(False)
        settings["LAB_PORT"] = str(lab.getsockname()[1])

        connections = []

        def waiting():
            # The plugin's constructor has connected to the lab, which never answers; the
            # connection is taken from the queue but kept open until the run has ended.
            try:
                connections.append(lab.accept()[0])
            except BlockingIOError:
                return False
            return True

        for attempt in range(20):
            gap = 0.001 + attempt % 5 * 0.001

            def interrupt(proc, gap=gap):
                proc.send_signal(signum)
                time.sleep(gap)
                proc.send_signal(signum)

            try:
                returncode, output = interrupted_run(
                    ["job.py"],
                    settings,
                    swept,
                    ready=waiting,
                    interrupt=interrupt,
                    session=True,
                    wait=10,
                )
            finally:
                while connections:
                    connections.pop().close()
            moment = "second stop %.0f ms after the first, run %d" % (gap * 1000, attempt + 1)
            assert returncode == status, (moment, output)
            assert warnings_and_errors(output) == [STOPPED_AT_START], (moment, output)
            assert "Traceback" not in output, (moment, output)
            assert list((tmp_path / "runs").iterdir()) == [], moment
            assert left_running(swept[MARK_VAR]) == [], moment


# ---------------------------------------------------------------------------------------------
# A stop that lands in an at-fork hook of the job process

# The job file arms a hook of its own that sends the job process Ctrl+C from inside the next fork
# (before it, or in the parent after it), then forks as FORK_BY says. The hook must run whole,
# the stop must reach the job file from the fork it made, and logging must still work from any
# thread: a stop cut into a hook would leave logging's lock taken, or be swallowed by the hook.
FORK_HOOK_JOB = """
    import logging
    import multiprocessing
    import os
    import pty
    import signal
    import subprocess
    import threading
    import time
    from tessel.brisko import Task, run

    armed = []

    def stop_from_the_hook():
        if armed:
            armed.clear()
            os.kill(os.getpid(), signal.SIGINT)
            # Whatever the hook still has to do once the signal has come.
            time.sleep(0.05)
            open("hook-ended", "w").close()

    os.register_at_fork(**{os.environ["HOOK_STAGE"]: stop_from_the_hook})

    def fork():
        if os.environ["FORK_BY"] == "os.fork":
            if os.fork() == 0:
                os._exit(0)
        elif os.environ["FORK_BY"] == "pty":
            pid, _ = pty.fork()
            if pid == 0:
                os._exit(0)
        elif os.environ["FORK_BY"] == "task":
            # Recorded whole before the stop takes effect: the run stops it as a dangling task.
            Task("passing.py", taskid="forked").start()
        elif os.environ["FORK_BY"] == "subprocess":
            # A preexec_fn makes the subprocess's fork run the at-fork hooks.
            subprocess.run(["true"], preexec_fn=lambda: None)
        else:
            multiprocessing.get_context("fork").Process(target=time.sleep, args=(0,)).start()

    def log_from_another_thread():
        # A logger of a new name takes logging's module lock; the record, its handlers' locks.
        thread = threading.Thread(
            target=lambda: logging.getLogger("job.after_fork").warning("Logged after the stop"),
            daemon=True,
        )
        thread.start()
        thread.join(10)
        if thread.is_alive():
            open("logging-stuck", "w").close()

    def main():
        run("passing.py", taskid="passing")
        armed.append(True)
        try:
            fork()
        except KeyboardInterrupt:
            open("stopped-from-the-fork", "w").close()
            log_from_another_thread()
            raise
        open("fork-returned", "w").close()
        # A stop still on its way comes here.
        time.sleep(1)
    """


@pytest.mark.parametrize("fork_by", ["os.fork", "multiprocessing", "pty", "subprocess", "task"])
@pytest.mark.parametrize("hook_stage", ["before", "after_in_parent"])
def test_a_stop_inside_a_fork_s_hooks_stops_the_job_file_where_it_forked(
    tmp_path, job, run_tessel, swept, hook_stage, fork_by
):
    job(FORK_HOOK_JOB)
    proc = run_tessel(["job.py"], swept, {"HOOK_STAGE": hook_stage, "FORK_BY": fork_by}, timeout=60)
    output = proc.stdout + proc.stderr
    assert (tmp_path / "hook-ended").exists(), output
    assert (tmp_path / "stopped-from-the-fork").exists(), output
    assert not (tmp_path / "fork-returned").exists()
    assert not (tmp_path / "logging-stuck").exists()
    assert "Logged after the stop" in output
    assert "Exception ignored" not in output
    assert proc.returncode == 130, output
    directory = run_directory(output)
    tasks = {"passing": "passed"}
    if fork_by == "task":
        # Ended or stopped as a dangling task, whichever came first: in the results either way.
        results = json.loads((directory / "results.json").read_text())
        tasks["forked"] = {task["id"]: task["result"] for task in results["tasks"]}.get("forked")
        assert tasks["forked"] in ("passed", "errored")
    assert_wrapped_up(directory, tasks)


# ---------------------------------------------------------------------------------------------
# A second stop after the job file caught the first

CATCHING_JOB = """
    import time
    from tessel.brisko import run

    def main():
        run("passing.py", taskid="passing")
        try:
            open("in-job-file", "w").close()
            while True:
                time.sleep(0.05)
        except KeyboardInterrupt:
            open("caught", "w").close()
        # Takes the stop for a lost connection, and goes on waiting.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            time.sleep(0.05)
        open("waited-out", "w").close()
    """


@pytest.mark.parametrize(
    "signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)], ids=["SIGINT", "SIGTERM"]
)
def test_a_stop_after_one_the_job_file_caught_stops_the_run_at_once(
    tmp_path, job, interrupted_run, swept, signum, status
):
    job(CATCHING_JOB)
    stopped = []

    def interrupt(proc):
        os.killpg(proc.pid, signum)
        wait_for(tmp_path / "caught")
        stopped.append(time.monotonic())
        os.killpg(proc.pid, signum)

    returncode, output = interrupted_run(
        ["job.py"],
        swept,
        ready=(tmp_path / "in-job-file").exists,
        interrupt=interrupt,
        to_group=True,
    )
    took = time.monotonic() - stopped[0]
    assert not (tmp_path / "waited-out").exists(), "the second stop was lost: %s" % output
    assert took < 15, output
    assert returncode == status, output
    assert_wrapped_up(run_directory(output), {"passing": "passed"})


# ---------------------------------------------------------------------------------------------
# A second stop while the run ends: the exit status stays the first's

# Slow's post-job stage runs last of all (the lowest order), and waits until a stop ends it.
LAST_PLUGIN = {"Slow": 1}

WAITING_JOB = """
    import time
    from tessel.brisko import run

    def main():
        run("passing.py", taskid="passing")
        open("in-job-file", "w").close()
        while True:
            time.sleep(0.05)
    """


@pytest.mark.timeout(240)
def test_a_second_stop_as_the_last_post_job_stage_ends_keeps_the_first_s_status(
    tmp_path, job, interrupted_run, swept
):
    job("""
        from tessel.brisko import run

        def main():
            run("passing.py", taskid="passing")
        """)
    settings = plugins_config(tmp_path, "slow_plugins", PLUGINS, LAST_PLUGIN)
    for delay in (0.01, 0.02, 0.04, 0.06, 0.08, 0.12):
        (tmp_path / "in-Slow").unlink(missing_ok=True)

        def interrupt(proc, delay=delay):
            proc.send_signal(signal.SIGTERM)
            time.sleep(delay)
            proc.send_signal(signal.SIGINT)

        returncode, output = interrupted_run(
            ["job.py"], settings, swept, ready=(tmp_path / "in-Slow").exists, interrupt=interrupt
        )
        moment = "SIGINT %.0f ms after SIGTERM" % (delay * 1000)
        assert returncode == 143, (moment, output)
        assert "Caught error in plugin 'Slow':" in output, (moment, output)
        lines = warnings_and_errors(output)
        assert "SIGTERM received: ending the post-job stage of Slow" in lines, (moment, output)
        assert "Traceback" not in after_archive_line(output), (moment, output)
        assert_wrapped_up(run_directory(output), {"passing": "passed"})


@pytest.mark.timeout(240)
@pytest.mark.parametrize(
    "first, late, status",
    [(signal.SIGTERM, signal.SIGINT, 143), (signal.SIGINT, signal.SIGTERM, 130)],
    ids=["SIGTERM then SIGINT", "SIGINT then SIGTERM"],
)
def test_a_stop_while_the_process_exits_keeps_the_first_s_status(
    tmp_path, job, run_environment, swept, first, late, status
):
    # The first stop ends the job file; the late one comes once the run's last console lines
    # are out, while the run's manager is shut down and the process exits.
    job(WAITING_JOB)
    moments = [("Archive: ", delay) for delay in (0, 0.005, 0.01, 0.02, 0.04)]
    moments.append(("Pro Tip", 0))
    for line, delay in moments:
        moment = "%s %.0f ms after %r" % (signal.Signals(late).name, delay * 1000, line)
        marker = tmp_path / "in-job-file"
        marker.unlink(missing_ok=True)
        path = tmp_path / "run.output"
        with open(path, "w") as out:
            proc = subprocess.Popen(
                [*map(str, TESSEL_RUN_JOB), "job.py"],
                cwd=tmp_path,
                env=run_environment(swept),
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=subprocess.STDOUT,
                start_new_session=True,
            )
        try:
            wait_for(marker)
            proc.send_signal(first)
            deadline = time.monotonic() + 60
            while line not in path.read_text():
                assert proc.poll() is None, (moment, path.read_text())
                assert time.monotonic() < deadline, (moment, path.read_text())
                time.sleep(0.001)
            time.sleep(delay)
            proc.send_signal(late)
            proc.wait(timeout=30)
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        output = path.read_text()
        assert proc.returncode == status, (moment, output)
        assert "Traceback" not in output, (moment, output)
        assert "Exception ignored" not in output, (moment, output)
        assert_wrapped_up(run_directory(output), {"passing": "passed"})


# ---------------------------------------------------------------------------------------------
# A stop while a plugin's pre-job stage waits

# LabReservation's pre-job stage waits for a lab that is never free; CarefulLab releases its lab
# when a stop cuts its reservation, and returns, as a careful plugin does. Each runs after the
# built-in plugins' own.
RESERVING_PLUGINS = """
    import time

    from tessel.brisko.plugins.bases import BasePlugin


    class LabReservation(BasePlugin):
        def pre_job(self):
            open("in-pre-job", "w").close()
            while True:
                time.sleep(0.05)


    class CarefulLab(BasePlugin):
        def pre_job(self):
            open("in-pre-job", "w").close()
            try:
                while True:
                    time.sleep(0.05)
            except KeyboardInterrupt:
                open("released", "w").close()
    """


@pytest.mark.parametrize("plugin", ["LabReservation", "CarefulLab"])
@by_stop_signal
def test_a_stop_in_the_pre_job_stage_says_the_job_file_was_not_run_and_why(
    tmp_path, job, interrupted_run, swept, signum, status, plugin
):
    job("""
        def main():
            open("job-file-ran", "w").close()
        """)
    returncode, output = interrupted_run(
        ["job.py"],
        plugins_config(tmp_path, "reserving_plugins", RESERVING_PLUGINS, {plugin: 300}),
        swept,
        ready=(tmp_path / "in-pre-job").exists,
        interrupt=signum,
    )
    assert returncode == status, output
    name = signal.Signals(signum).name
    line = "The job file was not run: the pre-job stage was stopped (plugin '%s': %s)"
    assert line % (plugin, name) in warnings_and_errors(output), output
    assert not (tmp_path / "job-file-ran").exists()
    # A plugin that caught the stop has done with it what it would.
    assert (tmp_path / "released").exists() is (plugin == "CarefulLab")
    # The results files, the mail report and the archive are written all the same.
    directory = run_directory(output)
    assert json.loads((directory / "results.json").read_text())["tasks"] == []
    assert "Run summary" in (directory / "mail_report.txt").read_text()
    with zipfile.ZipFile(str(directory) + ".zip") as archive:
        assert archive.testzip() is None
    assert not (directory / "report.sock").exists()
