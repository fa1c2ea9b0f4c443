"""Ways out of a run other than its job file returning, for real through `tessel run job`: the
job file's main() raising an exception that is not an error (asyncio.CancelledError,
GeneratorExit, a bare BaseException), stop signals while the run starts (a plugin that waits as it
is built, a `--meta` address that never answers), a plugin that sets a stop handler of its own,
and stop signals at the moments of the job's clean-up: while a task left running is being
stopped, while the job file's leftovers are swept, and while a plugin runs its post-job stage.
After a stop during start-up the run ends at once and leaves nothing; after any other way out,
the run's wrap-up has completed: the results, the mail report and the archive are written, no
process of the run is left, and the exit status says how the run ended."""

import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import time
import zipfile
from pathlib import Path

import pytest
import yaml

from conftest import TESSEL_RUN_JOB
from helpers import PASSING, by_stop_signal, ended, job_writer, run_directory

# The live viewer is started as `tessel logs view`, found on PATH.
ON_PATH = {"PATH": os.pathsep.join([str(Path(sys.executable).parent), os.environ.get("PATH", "")])}

SCRIPTS = {
    "passing.py": PASSING,
    # Ignores SIGTERM, and marks that it got one: only SIGKILL ends it.
    "stubborn.py": """
        import signal
        import time
        from tessel import quintest

        def noted(signum, frame):
            open("terminated", "w").close()

        class Case(quintest.Testcase):
            @quintest.test
            def lingers(self):
                signal.signal(signal.SIGTERM, noted)
                open("started", "w").close()
                while True:
                    time.sleep(0.05)
        """,
    "blocking.py": """
        import time
        from tessel import quintest

        class Case(quintest.Testcase):
            @quintest.test
            def blocks(self):
                open("started", "w").close()
                while True:
                    time.sleep(0.05)
        """,
    # A process that the job file leaves running; it ignores SIGTERM and marks that it got one.
    "lingering.py": """
        import signal
        import time

        def noted(signum, frame):
            open("swept", "w").close()

        signal.signal(signal.SIGTERM, noted)
        open("lingering", "w").close()
        while True:
            time.sleep(0.05)
        """,
}

# Plugins whose post-job stage runs first (the highest order) and does not end on its own. Slow
# ends at a stop; Hung, like a clean that tidies up on a stop and hangs doing so, catches the
# first stop and waits again.
PLUGINS = """
import time

from tessel.brisko.plugins.bases import BasePlugin


class Slow(BasePlugin):
    def post_job(self):
        open("in-Slow", "w").close()
        while True:
            time.sleep(0.05)


class Hung(BasePlugin):
    def post_job(self):
        open("in-Hung", "w").close()
        try:
            while True:
                time.sleep(0.05)
        except KeyboardInterrupt:
            open("Hung-stopped", "w").close()
            while True:
                time.sleep(0.05)
"""


@pytest.fixture
def job(tmp_path):
    """Writes the test scripts and job.py made of `source`."""
    return job_writer(tmp_path, SCRIPTS)


def wait_for(path, timeout=60):
    deadline = time.monotonic() + timeout
    while not path.exists():
        assert time.monotonic() < deadline, "%s never appeared" % path
        time.sleep(0.02)


def warnings_and_errors(output):
    """The text of each warning and error line of the run's output."""
    return [
        line.split(": ", 1)[1]
        for line in output.splitlines()
        if re.match(r"\S+ \S+ \d+ (WARNING|ERROR) ", line)
    ]


def assert_wrapped_up(directory, tasks, rerun=True):
    """The run's files are there and complete: `tasks` (id: result) in the results, the mail
    report, the archive; the rerun file when the post-job stage ran far enough (`rerun`)."""
    tree = json.loads((directory / "results.json").read_text())
    assert {task["id"]: task["result"] for task in tree["tasks"]} == tasks
    assert tree["stoptime"] is not None
    assert "Run summary" in (directory / "mail_report.txt").read_text()
    with zipfile.ZipFile(str(directory) + ".zip") as archive:
        assert archive.testzip() is None
        assert "mail_report.txt" in {Path(name).name for name in archive.namelist()}
    assert (directory / "rerun.results").is_file() is rerun
    assert not (directory / "report.sock").exists()


# ---------------------------------------------------------------------------------------------
# The job file's main() raises an exception that is not an error


@pytest.mark.parametrize(
    "raised, named",
    [
        ("asyncio.CancelledError()", "CancelledError"),
        ("GeneratorExit('closed')", "GeneratorExit: closed"),
        ("BaseException('no way on')", "BaseException: no way on"),
    ],
    ids=["CancelledError", "GeneratorExit", "BaseException"],
)
def test_a_base_exception_of_the_job_file_still_wraps_up_the_run(
    tmp_path, job, run_environment, swept, raised, named
):
    job(f"""
        import asyncio
        import os
        import time
        from tessel.brisko import Task, run

        def main():
            run("passing.py", taskid="passing")
            # Left running: the job file's clean-up stops it.
            Task("blocking.py", taskid="blocking").start()
            while not os.path.exists("started"):
                time.sleep(0.02)
            raise {raised}
        """)
    # The output goes to a file: a viewer left running would hold a pipe open past the run.
    path = tmp_path / "run.output"
    with open(path, "w") as out:
        proc = subprocess.Popen(
            [*map(str, TESSEL_RUN_JOB), "job.py", "--liveview"],
            cwd=tmp_path,
            env=run_environment(ON_PATH, swept),
            stdin=subprocess.DEVNULL,
            stdout=out,
            stderr=subprocess.STDOUT,
        )
    with ended(proc):
        proc.wait(timeout=90)
    output = path.read_text()
    assert proc.returncode == 1, output
    assert "Traceback" not in output
    errors = [line for line in output.splitlines() if " ERROR " in line]
    assert errors[-1].endswith("ERROR tessel.brisko.main: The job was ended by %s" % named), output
    directory = run_directory(output)
    assert_wrapped_up(directory, {"passing": "passed", "blocking": "errored"}, rerun=False)
    # The job file's clean-up ran: the task it left running was stopped and named.
    assert "!!! Dangling Tasks Detected !!!" in (directory / "mail_report.txt").read_text()
    # `swept` finds any process of the run left behind: the live viewer, a task, the manager.


# ---------------------------------------------------------------------------------------------
# Stop signals during the job's clean-up


@by_stop_signal
def test_a_stop_while_a_dangling_task_is_stopped_still_wraps_up_the_run(
    tmp_path, job, interrupted_run, swept, signum, status
):
    # The job file returns with a task still running that ignores SIGTERM: its clean-up sends the
    # task SIGTERM and waits for it to end, and the stop comes during that wait.
    job("""
        import os
        import time
        from tessel.brisko import Task

        def main():
            Task("stubborn.py", taskid="stubborn").start()
            while not os.path.exists("started"):
                time.sleep(0.02)
        """)
    returncode, output = interrupted_run(
        ["job.py", "--tabulo"],
        swept,
        ready=(tmp_path / "terminated").exists,
        interrupt=signum,
    )
    assert returncode == status, output
    name = signal.Signals(signum).name
    lines = warnings_and_errors(output)
    assert "%s received: stopping the run" % name in lines, output
    assert "Task 'stubborn' did not end within 3.0 seconds of SIGTERM; killing it" in lines
    directory = run_directory(output)
    assert_wrapped_up(directory, {"stubborn": "errored"})
    # The job file returned without waiting for its task: the advice holds.
    mail_report = (directory / "mail_report.txt").read_text()
    assert "    - stubborn: %s\n" % (tmp_path / "stubborn.py") in mail_report
    assert "Did you forget to call task.wait()?" in mail_report
    # The post-job stage ran whole.
    assert (directory / "tabulo.xml").is_file() and (directory / "report.html").is_file()
    assert not (directory / "taskresults").exists()


@by_stop_signal
def test_a_stop_during_the_sweep_is_named_and_the_run_still_wraps_up(
    tmp_path, job, interrupted_run, swept, signum, status
):
    # The job file returns and leaves a process running that ignores SIGTERM: the sweep after it
    # ends that process, and the stop comes while the sweep waits for it.
    job("""
        import os
        import subprocess
        import sys
        import time
        from tessel.brisko import run

        def main():
            run("passing.py", taskid="passing")
            subprocess.Popen([sys.executable, "lingering.py"])
            while not os.path.exists("lingering"):
                time.sleep(0.02)
        """)
    returncode, output = interrupted_run(
        ["job.py"], swept, ready=(tmp_path / "swept").exists, interrupt=signum
    )
    assert returncode == status, output
    name = signal.Signals(signum).name
    lines = warnings_and_errors(output)
    assert "%s received: stopping the run" % name in lines, output
    assert any(
        line.startswith("Ending the processes that the tasks or the job file") for line in lines
    )
    assert_wrapped_up(run_directory(output), {"passing": "passed"})


def test_the_tasks_stopped_by_a_stop_are_named_without_the_advice(
    tmp_path, job, interrupted_run, swept
):
    # The job file waits for its task as it should; a stop cuts the wait short.
    job("""
        from tessel.brisko import Task

        def main():
            task = Task("blocking.py", taskid="blocking")
            task.start()
            task.wait()
        """)
    returncode, output = interrupted_run(
        ["job.py"], swept, ready=(tmp_path / "started").exists, interrupt=signal.SIGTERM
    )
    assert returncode == 143, output
    directory = run_directory(output)
    assert_wrapped_up(directory, {"blocking": "errored"})
    mail_report = (directory / "mail_report.txt").read_text()
    assert "    - blocking: %s\n" % (tmp_path / "blocking.py") in mail_report
    assert "These tasks have been forcifully terminated." in mail_report
    assert "Did you forget to call task.wait()?" not in mail_report + output


# ---------------------------------------------------------------------------------------------
# Stop signals during the post-job stage


@pytest.fixture
def plugin_config(tmp_path):
    (tmp_path / "slow_plugins.py").write_text(PLUGINS)
    config = tmp_path / "plugins.yaml"

    def write(*names):
        # The first named runs its post-job stage first.
        entries = {
            name: {"order": 300 - index, "enabled": True, "module": "slow_plugins"}
            for index, name in enumerate(names)
        }
        config.write_text(yaml.safe_dump({"plugins": entries}))
        return config

    return write


STOPPABLE_JOB = """
    import os
    import time
    from tessel.brisko import run

    def main():
        run("passing.py", taskid="passing")
        if os.environ.get("STOP_IN_JOB_FILE"):
            open("in-job-file", "w").close()
            while True:
                time.sleep(0.05)
    """


@pytest.mark.parametrize(
    "in_job_file", [False, True], ids=["job file returned", "job file stopped"]
)
@by_stop_signal
def test_a_stop_ends_the_post_job_stage_of_the_plugin_that_runs_and_no_other(
    tmp_path, job, plugin_config, interrupted_run, swept, signum, status, in_job_file
):
    job(STOPPABLE_JOB)
    config = plugin_config("Slow")

    def interrupt(proc):
        if in_job_file:
            proc.send_signal(signum)
            wait_for(tmp_path / "in-Slow")
        proc.send_signal(signum)

    returncode, output = interrupted_run(
        ["job.py", "--tabulo", "--tessel-configuration", config],
        {"STOP_IN_JOB_FILE": "1" if in_job_file else "", "PYTHONPATH": str(tmp_path)},
        swept,
        ready=(tmp_path / ("in-job-file" if in_job_file else "in-Slow")).exists,
        interrupt=interrupt,
    )
    assert returncode == status, output
    # The stop is Slow's error, as an exception of its stage would be.
    assert "Caught error in plugin 'Slow':" in output
    directory = run_directory(output)
    # Every other plugin's post-job stage ran: the rerun file, the XML report, its summary page,
    # and taskresults removed.
    assert_wrapped_up(directory, {"passing": "passed"})
    assert (directory / "tabulo.xml").is_file() and (directory / "report.html").is_file()
    assert not (directory / "taskresults").exists()
    name = signal.Signals(signum).name
    assert "%s received: ending the post-job stage of Slow" % name in warnings_and_errors(output)


@pytest.mark.parametrize(
    "in_job_file", [False, True], ids=["job file returned", "job file stopped"]
)
@by_stop_signal
def test_a_second_stop_ends_the_rest_of_the_post_job_stage(
    tmp_path, job, plugin_config, interrupted_run, swept, signum, status, in_job_file
):
    job(STOPPABLE_JOB)
    config = plugin_config("Hung", "Slow")

    def interrupt(proc):
        if in_job_file:
            proc.send_signal(signum)
            wait_for(tmp_path / "in-Hung")
        proc.send_signal(signum)
        # Hung catches the first stop and waits again; the second one ends it, and the post-job
        # stages after it are not run.
        wait_for(tmp_path / "Hung-stopped")
        proc.send_signal(signum)

    returncode, output = interrupted_run(
        ["job.py", "--tabulo", "--tessel-configuration", config],
        {"STOP_IN_JOB_FILE": "1" if in_job_file else "", "PYTHONPATH": str(tmp_path)},
        swept,
        ready=(tmp_path / ("in-job-file" if in_job_file else "in-Hung")).exists,
        interrupt=interrupt,
    )
    assert returncode == status, output
    assert not (tmp_path / "in-Slow").exists()
    directory = run_directory(output)
    assert_wrapped_up(directory, {"passing": "passed"}, rerun=False)
    assert not (directory / "tabulo.xml").exists()
    name = signal.Signals(signum).name
    lines = warnings_and_errors(output)
    assert "%s received: ending the post-job stage of Hung" % name in lines, output
    assert "%s received again: ending the post-job stage" % name in lines, output


# ---------------------------------------------------------------------------------------------
# Stop signals during start-up, and a plugin's own stop handler

# Plugins that do at their start what a plugin may: Lab waits, as it is built, for a lab that
# never answers (LAB_PORT), and StubbornLab waits again once a stop ended its first wait;
# Handling sets a SIGTERM handler of its own, as it is built or in its pre-job stage
# (HANDLER_SET_IN), that notes the signal and lets the run go on.
STARTING_PLUGINS = """
import os
import signal
import socket

from tessel.brisko.plugins.bases import BasePlugin


def wait_for_the_lab():
    with socket.create_connection(("127.0.0.1", int(os.environ["LAB_PORT"]))) as lab:
        lab.recv(1)


class Lab(BasePlugin):
    def __init__(self, runtime):
        super().__init__(runtime)
        wait_for_the_lab()


class StubbornLab(BasePlugin):
    # Takes a stop for a lost connection, and waits again.
    def __init__(self, runtime):
        super().__init__(runtime)
        try:
            wait_for_the_lab()
        except KeyboardInterrupt:
            open("caught", "w").close()
            wait_for_the_lab()


def noted(signum, frame):
    open("plugin-handler-ran", "w").close()


class Handling(BasePlugin):
    def __init__(self, runtime):
        super().__init__(runtime)
        if os.environ["HANDLER_SET_IN"] == "constructor":
            signal.signal(signal.SIGTERM, noted)

    def pre_job(self):
        if os.environ["HANDLER_SET_IN"] == "pre_job":
            signal.signal(signal.SIGTERM, noted)
"""


@pytest.fixture
def silent_server():
    """A TCP port on this machine that takes connections and never answers: nothing accepts
    them. Gives (port, whether a connection waits on it)."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        yield listener.getsockname()[1], lambda: bool(select.select([listener], [], [], 0)[0])


@pytest.fixture
def starting_plugin(tmp_path):
    """Writes the start-up plugins and a configuration that adds the one named; gives the
    settings of a run that loads them."""
    (tmp_path / "starting_plugins.py").write_text(STARTING_PLUGINS)

    def configure(name):
        config = tmp_path / "starting.yaml"
        config.write_text(
            yaml.safe_dump({"plugins": {name: {"order": 1, "module": "starting_plugins"}}})
        )
        return {"TESSEL_CONFIG": str(config), "PYTHONPATH": str(tmp_path)}

    return configure


@pytest.mark.parametrize(
    "plugin, meta, stops",
    [
        # Built once the run's manager runs: that is shut down too.
        ("Lab", False, 1),
        ("StubbornLab", False, 2),
        # The fetch would wait 30 seconds for an answer.
        (None, True, 1),
    ],
    ids=["plugin's constructor", "plugin's constructor that catches a stop", "--meta fetch"],
)
@by_stop_signal
def test_a_stop_while_the_run_starts_ends_it_at_once_and_leaves_nothing(
    tmp_path,
    job,
    starting_plugin,
    silent_server,
    interrupted_run,
    swept,
    signum,
    status,
    plugin,
    meta,
    stops,
):
    job("""
        def main():
            pass
        """)
    port, connected = silent_server
    settings = {"LAB_PORT": str(port), "NO_PROXY": "*", "no_proxy": "*"}
    if plugin:
        settings.update(starting_plugin(plugin))
    args = ["job.py"] + (["--meta", "http://127.0.0.1:%d/meta.json" % port] if meta else [])

    def interrupt(proc):
        proc.send_signal(signum)
        if stops == 2:
            wait_for(tmp_path / "caught")
            proc.send_signal(signum)

    started = time.monotonic()
    returncode, output = interrupted_run(
        args, settings, swept, ready=connected, interrupt=interrupt, wait=10
    )
    assert returncode == status, output
    assert time.monotonic() - started < 20
    assert warnings_and_errors(output) == ["The run was stopped before its job started"], output
    assert "Traceback" not in output
    assert list((tmp_path / "runs").iterdir()) == []
    # `swept` finds any process of the run left behind: the manager above all.


@pytest.mark.parametrize("set_in", ["constructor", "pre_job"])
def test_a_plugin_s_own_sigterm_handler_does_not_keep_the_job_file_from_being_stopped(
    tmp_path, job, starting_plugin, interrupted_run, swept, set_in
):
    # The job file ends on its own once the plugin's handler has run: only the run's handler
    # stops it.
    job("""
        import os
        import time
        from tessel.brisko import run

        def main():
            run("passing.py", taskid="passing")
            open("in-job-file", "w").close()
            while not os.path.exists("plugin-handler-ran"):
                time.sleep(0.05)
        """)
    returncode, output = interrupted_run(
        ["job.py"],
        starting_plugin("Handling"),
        {"HANDLER_SET_IN": set_in},
        swept,
        ready=(tmp_path / "in-job-file").exists,
        interrupt=signal.SIGTERM,
    )
    assert returncode == 143, output
    assert not (tmp_path / "plugin-handler-ran").exists()
    assert "SIGTERM received: stopping the run" in warnings_and_errors(output)
    assert_wrapped_up(run_directory(output), {"passing": "passed"})


@by_stop_signal
def test_a_stop_while_the_runner_loads_ends_the_run_as_one_during_its_start(
    tmp_path, job, run_environment, swept, signum, status
):
    job("""
        def main():
            pass
        """)
    # The configuration file is read as the runner's modules load: a FIFO holds the load there
    # until the stop has come.
    fifo = tmp_path / "tessel.yaml"
    os.mkfifo(fifo)
    env = run_environment(swept, {"TESSEL_CONFIG": str(fifo)})
    proc = subprocess.Popen(
        [*map(str, TESSEL_RUN_JOB), "job.py"],
        cwd=tmp_path,
        env=env,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
    )
    with ended(proc):
        # Opened for reading only once the runner opens it: the load waits there.
        with open(fifo, "w") as config:
            proc.send_signal(signum)
            time.sleep(0.2)
            config.write("{}\n")
        output, _ = proc.communicate(timeout=60)
    assert proc.returncode == status, output
    assert warnings_and_errors(output) == ["The run was stopped before its job started"], output
    assert "Traceback" not in output
    assert not (tmp_path / "runs").exists()
