"""Where a stop signal is delivered, for real through `tessel run job`: only in the job process's
main thread, once, from the run's own handler. A stop held while the main thread forks is raised
there, not in a thread that forks meanwhile; one that Python swallows in a finalizer still stops
the job; one that a pre-job plugin caught, or that comes as the pre-job stage ends, still keeps
the job file from running; a signal that the job's own handler took, or that reached a child,
is not the run's; and once the run has written its files, a stop ends the process however long
a thread that the job file left running would keep it."""

import json
import os
import signal
import textwrap
import time
import zipfile
from pathlib import Path

import pytest
import yaml

from helpers import PASSING, by_stop_signal, free_port, job_writer, run_directory
from test_run_stops import ON_PATH, assert_wrapped_up, wait_for, warnings_and_errors
from test_stop_moments_run import STOPPED_AT_START, plugins_config


@pytest.fixture
def job(tmp_path):
    """Writes passing.py and the job.py made of `source`."""
    return job_writer(tmp_path, {"passing.py": PASSING})


def results(output):
    """The results of the run's tasks (id: result) that its output names."""
    tree = json.loads((run_directory(output) / "results.json").read_text())
    return {task["id"]: task["result"] for task in tree["tasks"]}


# ---------------------------------------------------------------------------------------------
# A stop held while the main thread forks

# The main thread forks while its own at-fork hook takes its time, as logging's does when its
# lock is busy; a job-file thread meanwhile forks too, by subprocess or by starting tasks. Any
# exception that reaches that thread is written down.
FORKING_JOB = """
    import os
    import subprocess
    import threading
    import time
    import traceback

    from tessel.brisko import Task

    WORKER = {worker!r}

    def slow_hook():
        if threading.current_thread() is threading.main_thread():
            open("in-hook", "w").close()
            time.sleep(1)

    def work():
        try:
            for number in range(10 ** 6):
                if WORKER == "subprocess":
                    subprocess.run(["true"])
                else:
                    task = Task("passing.py", taskid="worker-%d" % number)
                    task.start()
                    task.wait()
        except RuntimeError:
            # A start refused once the run stops its tasks.
            pass
        except KeyboardInterrupt:
            # A stop of the run, in a thread that was never the one it should reach.
            with open("worker-error", "w") as out:
                out.write(traceback.format_exc())

    def main():
        threading.Thread(target=work, daemon=True).start()
        time.sleep(0.3)
        os.register_at_fork(before=slow_hook)
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)
        open("after-fork", "w").close()
        time.sleep(60)
    """


@pytest.mark.timeout(240)
@pytest.mark.parametrize("worker", ["subprocess", "tasks"])
def test_a_stop_held_in_the_main_thread_s_fork_raises_in_the_main_thread(
    tmp_path, job, interrupted_run, swept, worker
):
    job(FORKING_JOB.format(worker=worker))
    for attempt in range(3):
        for name in ("in-hook", "after-fork", "worker-error"):
            (tmp_path / name).unlink(missing_ok=True)
        returncode, output = interrupted_run(
            ["job.py"],
            None,
            swept,
            ready=(tmp_path / "in-hook").exists,
            interrupt=signal.SIGTERM,
            wait=30,
        )
        moment = "run %d" % (attempt + 1)
        assert returncode == 143, (moment, output)
        # The fork returned whole and the stop raised where it returned, in the main thread.
        assert not (tmp_path / "after-fork").exists(), (moment, output)
        assert not (tmp_path / "worker-error").exists(), (
            moment,
            (tmp_path / "worker-error").read_text(),
        )
        assert warnings_and_errors(output).count("SIGTERM received: stopping the run") == 1
        assert "Traceback" not in output, (moment, output)


# ---------------------------------------------------------------------------------------------
# A stop that Python swallows in a finalizer

# The stop lands while a finalizer of the job process runs (a weakref.finalize callback, a
# __del__), where Python prints an exception and goes on.
FINALIZER_JOB = """
    import time
    import weakref

    from tessel.brisko import Task

    KIND = {kind!r}

    def slow():
        open("in-finalizer", "w").close()
        time.sleep(2)

    class Held:
        def __del__(self):
            if KIND == "__del__":
                slow()

    def main():
        held = Held()
        if KIND == "finalize":
            # Two: a second stop lands in the one that runs after the first was cut short.
            weakref.finalize(held, slow)
            weakref.finalize(held, slow)
        del held
        open("after-finalizer", "w").close()
        for number in range(20):
            task = Task("passing.py", taskid="after-%d" % number)
            task.start()
            task.wait()
        open("job-ended", "w").close()
    """


@pytest.mark.timeout(240)
@pytest.mark.parametrize("kind", ["finalize", "__del__"])
@by_stop_signal
def test_a_stop_swallowed_in_a_finalizer_still_stops_the_job(
    tmp_path, job, interrupted_run, swept, kind, signum, status
):
    job(FINALIZER_JOB.format(kind=kind))
    returncode, output = interrupted_run(
        ["job.py"],
        None,
        swept,
        ready=(tmp_path / "in-finalizer").exists,
        interrupt=signum,
    )
    assert returncode == status, output
    assert "Exception ignored" not in output, output
    assert not (tmp_path / "job-ended").exists(), output
    # No task ran after the stop: it took effect as the finalizer had returned.
    assert results(output) == {}, output
    lines = warnings_and_errors(output)
    if signum == signal.SIGINT:
        assert "Ctrl+C keyboard interrupt detected..." in lines, output
    else:
        name = signal.Signals(signum).name
        assert lines.count("%s received: stopping the run" % name) == 1, output
    assert_wrapped_up(run_directory(output), {})
    assert not (tmp_path / "after-finalizer").exists()


@pytest.mark.timeout(60)
def test_two_quick_stops_swallowed_in_a_finalizer_still_stop_the_job(
    tmp_path, job, interrupted_run, swept
):
    job(FINALIZER_JOB.format(kind="finalize"))

    def twice(proc):
        proc.send_signal(signal.SIGINT)
        time.sleep(0.007)
        proc.send_signal(signal.SIGINT)

    returncode, output = interrupted_run(
        ["job.py"], None, swept, ready=(tmp_path / "in-finalizer").exists, interrupt=twice
    )
    assert returncode == 130, output
    assert "Ctrl+C keyboard interrupt detected..." in warnings_and_errors(output), output
    assert not (tmp_path / "job-ended").exists(), output


# ---------------------------------------------------------------------------------------------
# A stop just after the pre-job stage

# LateCheck answers whether its stages failed itself; asked after the pre-job stage, it sends its
# process Ctrl+C once, as a Ctrl+C that comes just as the stage has ended.
LATE_PLUGINS = """
    import os
    import signal

    from tessel.brisko.plugins.bases import BasePlugin


    class LateCheck(BasePlugin):
        sent = False

        def has_errors(self, stage=None):
            if stage is not None and not LateCheck.sent:
                LateCheck.sent = True
                os.kill(os.getpid(), signal.SIGINT)
            return False
    """


def test_a_stop_as_the_pre_job_stage_ends_keeps_the_job_file_from_running(
    tmp_path, job, run_tessel
):
    job("""
        def main():
            open("job-file-ran", "w").close()
        """)
    settings = plugins_config(tmp_path, "late_plugins", LATE_PLUGINS, {"LateCheck": 300})
    proc = run_tessel(["job.py"], settings, status=130)
    output = proc.stdout + proc.stderr
    assert not (tmp_path / "job-file-ran").exists(), output
    line = "The job file was not run: the pre-job stage was stopped (SIGINT)"
    assert line in warnings_and_errors(output), output
    # The files of a run whose job file did not run; no rerun file, as the post-job stage did not
    # run either.
    directory = run_directory(output)
    assert json.loads((directory / "results.json").read_text())["tasks"] == []
    assert "Run summary" in (directory / "mail_report.txt").read_text()
    with zipfile.ZipFile(str(directory) + ".zip") as archive:
        assert archive.testzip() is None
    assert not (directory / "rerun.results").exists()


# The report service's start, during which a stop waits for it to be up, sends its own process
# the stop.
STOPPED_REPORTER = """
    import os
    import signal

    from tessel.brisko.reporter.quin import QuinReporter


    class StoppedReporter(QuinReporter):
        def start(self):
            os.kill(os.getpid(), signal.{name})
            return super().start()
    """


@by_stop_signal
def test_a_stop_as_the_report_service_starts_says_the_job_file_was_not_run(
    tmp_path, job, run_tessel, signum, status
):
    job("""
        def main():
            open("job-file-ran", "w").close()
        """)
    name = signal.Signals(signum).name
    (tmp_path / "stopped_reporter.py").write_text(
        textwrap.dedent(STOPPED_REPORTER.format(name=name))
    )
    config = tmp_path / "reporter.yaml"
    components = {"reporter": {"class": "stopped_reporter.StoppedReporter"}}
    config.write_text(yaml.safe_dump({"components": components}))
    settings = {"TESSEL_CONFIG": str(config), "PYTHONPATH": str(tmp_path)}
    proc = run_tessel(["job.py"], settings, status=status)
    output = proc.stdout + proc.stderr
    assert not (tmp_path / "job-file-ran").exists(), output
    line = "The job file was not run: the pre-job stage was stopped (%s)" % name
    assert line in warnings_and_errors(output), output
    assert json.loads((run_directory(output) / "results.json").read_text())["tasks"] == []


# ---------------------------------------------------------------------------------------------
# Only the run's own stops count

# For a while the job takes SIGHUP with a handler of its own (to reopen a log), then puts the
# run's back.
OWN_HANDLER_JOB = """
    import signal
    import time

    def reopen(signum, frame):
        open("reopened", "w").close()

    def main():
        previous = signal.signal(signal.SIGHUP, reopen)
        open("own-handler", "w").close()
        while True:
            try:
                open("reopened").close()
                break
            except FileNotFoundError:
                time.sleep(0.01)
        signal.signal(signal.SIGHUP, previous)
        open("run-handler", "w").close()
        time.sleep(60)
    """


@pytest.mark.timeout(60)
def test_a_signal_that_the_job_s_own_handler_took_is_not_the_run_s(
    tmp_path, job, interrupted_run, swept
):
    job(OWN_HANDLER_JOB)

    def hang_up_then_interrupt(proc):
        wait_for(tmp_path / "own-handler")
        proc.send_signal(signal.SIGHUP)
        wait_for(tmp_path / "run-handler")
        proc.send_signal(signal.SIGINT)

    returncode, output = interrupted_run(
        ["job.py"],
        None,
        swept,
        ready=(tmp_path / "own-handler").exists,
        interrupt=hang_up_then_interrupt,
    )
    assert returncode == 130, output
    lines = warnings_and_errors(output)
    assert "Ctrl+C keyboard interrupt detected..." in lines, output
    assert not [line for line in lines if "SIGHUP" in line], output


# The job takes Ctrl+C itself while four threads run a program again and again, so that a Ctrl+C
# to the process group reaches their children between fork and exec; then it puts the run's
# handler back and returns, and SlowPost's post-job stage waits.
STORM_JOB = """
    import signal
    import subprocess
    import threading
    import time

    def main():
        taken = []
        previous = signal.signal(signal.SIGINT, lambda signum, frame: taken.append(signum))
        running = [True]

        def run_true():
            while running[0]:
                subprocess.run(["true"])

        threads = [threading.Thread(target=run_true) for _ in range(4)]
        for thread in threads:
            thread.start()
        open("storm", "w").close()
        while True:
            try:
                open("calm").close()
                break
            except FileNotFoundError:
                time.sleep(0.01)
        running[0] = False
        for thread in threads:
            thread.join()
        signal.signal(signal.SIGINT, previous)
        print("job took %d" % len(taken))
    """

SLOW_POST = """
    import time

    from tessel.brisko.plugins.bases import BasePlugin


    class SlowPost(BasePlugin):
        def post_job(self):
            open("in-post-job", "w").close()
            while True:
                time.sleep(0.05)
    """


@pytest.mark.timeout(120)
def test_signals_to_the_children_and_to_the_job_s_handler_are_not_the_run_s(
    tmp_path, job, interrupted_run, swept
):
    job(STORM_JOB)

    def storm_then_terminate(proc):
        deadline = time.monotonic() + 1.5
        while time.monotonic() < deadline:
            os.killpg(proc.pid, signal.SIGINT)
            time.sleep(0.001)
        (tmp_path / "calm").touch()
        wait_for(tmp_path / "in-post-job")
        proc.send_signal(signal.SIGTERM)

    returncode, output = interrupted_run(
        ["job.py"],
        plugins_config(tmp_path, "slow_post", SLOW_POST, {"SlowPost": 300}),
        swept,
        ready=(tmp_path / "storm").exists,
        interrupt=storm_then_terminate,
        to_group=True,
    )
    assert returncode == 143, output
    lines = warnings_and_errors(output)
    stops = [line for line in lines if " received" in line]
    assert stops == ["SIGTERM received: ending the post-job stage of SlowPost"], output
    # Only that plugin's stage ended: the rest of the post-job stage ran.
    assert (run_directory(output) / "rerun.results").is_file(), output


def noting_stops(pid, timeout=30):
    """Waits until the program `pid` notes the stop signals (SIGTERM is caught): from its first
    line it blocks them, for the moment it takes to set that up."""
    bit = 1 << (signal.SIGTERM - 1)
    deadline = time.monotonic() + timeout
    while True:
        fields = dict(
            line.split(":\t", 1)
            for line in Path("/proc/%d/status" % pid).read_text().splitlines()
            if ":\t" in line
        )
        if int(fields["SigCgt"], 16) & bit:
            return
        assert time.monotonic() < deadline, "the program never reached its first line"
        time.sleep(0.001)


# Two stops a moment apart while the run starts (its modules loading, or its plugins built): the
# first one's status. Against the order of their numbers, the second comes later than the
# longest stretch in which the interpreter runs no handler (a module of the runner loading).
@pytest.mark.timeout(240)
@pytest.mark.parametrize(
    "first, second, gap, status",
    [
        (signal.SIGINT, signal.SIGTERM, 0.001, 130),
        (signal.SIGHUP, signal.SIGINT, 0.001, 129),
        (signal.SIGINT, signal.SIGHUP, 0.02, 130),
        (signal.SIGTERM, signal.SIGINT, 0.02, 143),
    ],
    ids=["SIGINT then SIGTERM", "SIGHUP then SIGINT", "SIGINT then SIGHUP", "SIGTERM then SIGINT"],
)
def test_two_stops_while_the_run_starts_give_the_first_one_s_status(
    tmp_path, job, interrupted_run, swept, first, second, gap, status
):
    job("""
        def main():
            pass
        """)
    for delay in (0, 0.05, 0.1, 0.2):

        def two_stops(proc, delay=delay):
            noting_stops(proc.pid)
            time.sleep(delay)
            proc.send_signal(first)
            time.sleep(gap)
            proc.send_signal(second)

        returncode, output = interrupted_run(
            ["job.py"], swept, ready=lambda: True, interrupt=two_stops
        )
        moment = "%.0f ms after the program began to note stops" % (delay * 1000)
        assert returncode == status, (moment, output)
        assert "Traceback" not in output, (moment, output)
        if STOPPED_AT_START in output:
            assert warnings_and_errors(output) == [STOPPED_AT_START], (moment, output)


# ---------------------------------------------------------------------------------------------
# A stop after the run's end

# The job file leaves an ordinary thread running: the process waits for it after the summary.
LINGERING_THREAD_JOB = """
    import threading
    import time

    from tessel.brisko import Task

    def linger():
        while True:
            time.sleep(0.05)

    def main():
        threading.Thread(target=linger).start()
        task = Task("passing.py", taskid="passing")
        task.start()
        task.wait()
        open("in-job-file", "w").close()
        time.sleep({wait})
    """


@pytest.mark.timeout(240)
@pytest.mark.parametrize(
    "during, late, status",
    [
        (None, signal.SIGINT, 0),
        (None, signal.SIGTERM, 0),
        (None, signal.SIGHUP, 0),
        (signal.SIGINT, signal.SIGTERM, 130),
        (signal.SIGTERM, signal.SIGINT, 143),
    ],
    ids=["SIGINT", "SIGTERM", "SIGHUP", "SIGINT during, SIGTERM after", "SIGTERM, SIGINT"],
)
def test_a_stop_after_the_run_s_end_ends_the_process(
    tmp_path, job, interrupted_run, swept, during, late, status
):
    job(LINGERING_THREAD_JOB.format(wait=60 if during else 0))
    path = tmp_path / "run.output"

    def after_the_run(proc):
        if during is not None:
            proc.send_signal(during)
        deadline = time.monotonic() + 60
        while "Archive: " not in path.read_text():
            assert time.monotonic() < deadline, path.read_text()
            time.sleep(0.02)
        # The run is over; only the job file's thread keeps the process.
        time.sleep(0.5)
        assert proc.poll() is None, path.read_text()
        proc.send_signal(late)

    returncode, output = interrupted_run(
        ["job.py"],
        swept,
        ready=(tmp_path / "in-job-file").exists,
        interrupt=after_the_run,
        session=True,
        wait=10,
    )
    assert returncode == status, output
    assert "Traceback" not in output, output
    assert results(output) == {"passing": "passed"}


@pytest.mark.timeout(120)
def test_the_viewer_that_outlives_the_run_is_stopped_by_ctrl_c(
    tmp_path, job, interrupted_run, swept
):
    # The run ignores the stop signals once its exit begins; the viewer that takes the process
    # over from there must not inherit that.
    job("""
        def main():
            pass
        """)
    returncode, output = interrupted_run(
        ["job.py", "--liveview", "--liveview-keepalive", "--liveview-port", str(free_port())],
        swept,
        ON_PATH,
        ready=lambda: "Serving archive" in (tmp_path / "run.output").read_text(),
        interrupt=signal.SIGINT,
        session=True,
        wait=10,
    )
    assert returncode == 130, output
