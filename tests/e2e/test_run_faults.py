"""Runs that meet faults, for real through `tessel run job`: the job process stopped by SIGTERM
or Ctrl+C, the report server or the run's manager killed, a file system that fills up. After
each, the results files tell the truth, the exit status says what happened, and no process of
the run is left."""

import json
import os
import signal
import sys
import textwrap
import time
import xml.etree.ElementTree as ET
import zipfile
from pathlib import Path

import psutil
import pytest

from helpers import PASSING, TESTS, alive, by_stop_signal, job_writer, run_directory

TESSEL_RUN_JOB = (Path(sys.executable).parent / "tessel", "run", "job")

SCRIPTS = {
    "passing.py": PASSING,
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
                # And a daemon: a double fork into a session of its own.
                read, write = os.pipe()
                if os.fork() == 0:
                    os.setsid()
                    if os.fork() == 0:
                        os.write(write, b"%d" % os.getpid())
                        time.sleep(600)
                        os._exit(0)
                    os._exit(0)
                os.close(write)
                daemon = int(os.read(read, 64))
                with open(pidfile + ".tmp", "w") as out:
                    out.write("%d %d %d" % (os.getpid(), helper.pid, daemon))
                os.rename(pidfile + ".tmp", pidfile)
                while True:
                    time.sleep(1)
        """,
    "blocking.py": """
        import os
        import time
        from tessel import quintest

        class Case(quintest.Testcase):
            @quintest.test
            def blocks(self):
                open("started.%d" % os.getpid(), "w").close()
                while not os.path.exists("released"):
                    time.sleep(0.05)
        """,
}


@pytest.fixture
def job(tmp_path):
    """Writes the test scripts and job.py made of `source`."""
    return job_writer(tmp_path, SCRIPTS)


def error_lines(output):
    return [line for line in output.splitlines() if " ERROR " in line]


# ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("group", [False, True], ids=["job process", "process group"])
@by_stop_signal
def test_a_stop_signal_stops_the_run_cleanly(
    tmp_path, job, interrupted_run, swept, signum, status, group
):
    job("""
        import os
        from tessel.brisko import Task

        def main(runtime):
            task = Task("hanging.py", taskid="hanging", pidfile=os.path.abspath("pids"))
            task.start()
            task.wait()
            open("not-stopped", "w").close()
        """)

    returncode, output = interrupted_run(
        ["job.py"],
        swept,
        ready=(tmp_path / "pids").exists,
        interrupt=signum,
        # Every process of the run gets it, as from a terminal or some CI systems; or only the
        # job process, as from a kill command or other CI systems.
        to_group=group,
    )
    assert returncode == status, output
    assert not (tmp_path / "not-stopped").exists()
    child, helper, daemon = map(int, (tmp_path / "pids").read_text().split())
    assert not alive(child) and not alive(helper) and not alive(daemon)

    directory = run_directory(output)
    tree = json.loads((directory / "results.json").read_text())
    [task] = tree["tasks"]
    assert task["result"] == "errored"
    assert task["result_reason"].startswith("Task 'hanging' ended without storing a result")
    assert tree["stoptime"] is not None and tree["summary"]["errored"] == 1
    assert ET.parse(directory / "results.xml").getroot().get("errored") == "1"
    assert (
        "Execution Interrupted\nJobfile aborted due to Ctrl+C input\n"
        in (directory / "mail_report.txt").read_text()
    )
    with zipfile.ZipFile(str(directory) + ".zip") as archive:
        assert archive.testzip() is None
    assert (directory / "rerun.results").is_file()
    # Nothing of the run is left beside its files: the job link, the report socket.
    assert not (directory.parent / "job").is_symlink()
    assert not (directory / "report.sock").exists()
    assert "Job finished. Wrapping up..." in output
    if signum != signal.SIGINT:
        name = signal.Signals(signum).name
        assert "WARNING tessel.brisko.main: %s received: stopping the run" % name in output
    # `swept` finds any process of the run left behind: manager, report server, task, helper.


def first_children(proc):
    """Waits, polling without a pause, for the run's first children (its manager, forked in the
    middle of start-up) and gives them."""
    parent = psutil.Process(proc.pid)
    deadline = time.monotonic() + 60
    while True:
        children = parent.children()
        if children:
            return children
        assert proc.poll() is None and time.monotonic() < deadline, "no manager started"


@pytest.mark.parametrize("group", [False, True], ids=["job process", "process group"])
@pytest.mark.parametrize("delay", [0, 0.002, 0.005, 0.02], ids=lambda delay: "%gs" % delay)
@by_stop_signal
def test_a_stop_signal_during_start_up_ends_the_run_and_leaves_nothing(
    tmp_path, job, interrupted_run, swept, signum, status, group, delay
):
    # The job would wait: only the stop ends the run, wherever it comes.
    job("""
        import time

        def main(runtime):
            time.sleep(600)
        """)
    started = []

    def stop_as_the_manager_starts(proc):
        started.extend(child.pid for child in first_children(proc))
        time.sleep(delay)
        if group:
            os.killpg(proc.pid, signum)
        else:
            proc.send_signal(signum)

    returncode, output = interrupted_run(
        ["job.py"],
        swept,
        ready=lambda: True,
        interrupt=stop_as_the_manager_starts,
        session=True,
        # Within seconds: a stop that cut the manager's start short hung the run for ever.
        wait=20,
    )
    assert returncode == status, output
    assert "Traceback" not in output
    assert started and not any(map(alive, started))
    runs = list((tmp_path / "runs").iterdir())
    if "The run was stopped before its job started" in output:
        # Stopped before the report service started: start-up is undone.
        assert runs == [], output
    else:
        # Stopped once its report service ran: a stopped run's files, as at any other stop.
        directory = run_directory(output)
        assert (directory / "results.json").is_file()
        assert directory in runs and Path(str(directory) + ".zip") in runs


def test_a_sighup_ignored_from_the_start_stays_ignored_during_start_up(
    tmp_path, job, interrupted_run, swept
):
    job("""
        def main(runtime):
            pass
        """)

    def hang_up_as_the_manager_starts(proc):
        first_children(proc)
        os.killpg(proc.pid, signal.SIGHUP)

    returncode, output = interrupted_run(
        ["job.py"],
        swept,
        ready=lambda: True,
        interrupt=hang_up_as_the_manager_starts,
        session=True,
        program=("nohup", *TESSEL_RUN_JOB),
        wait=60,
    )
    assert returncode == 0, output
    assert "SIGHUP" not in output
    assert (run_directory(output) / "results.json").is_file()


# A job file's function that kills the run's report server and returns once it is dead: a task
# child that reached the dying server in time would have reported to it.
KILLS_THE_REPORT_SERVER = """
    import os
    import signal
    import time

    import psutil


    def kill_the_report_server(runtime):
        server = psutil.Process(runtime.reporter.server._process.pid)
        os.kill(server.pid, signal.SIGKILL)
        try:
            while server.status() != psutil.STATUS_ZOMBIE:
                time.sleep(0.01)
        except psutil.NoSuchProcess:
            pass
    """


def test_a_killed_report_server_loses_no_result(tmp_path, job, run_tessel, swept):
    job(
        KILLS_THE_REPORT_SERVER
        + """
    from tessel.brisko import run

    def main(runtime):
        run("passing.py", taskid="before")
        kill_the_report_server(runtime)
        run("passing.py", taskid="after")
    """
    )
    proc = run_tessel(["job.py"], swept, status=1)
    output = proc.stdout + proc.stderr
    # The run's own line; the task's error line names the failure too.
    [error] = [line for line in error_lines(output) if " tessel.reporter.client: " in line]
    assert error.endswith("; the run's results are taken from its journal")
    directory = run_directory(proc.stdout)
    tree = json.loads((directory / "results.json").read_text())
    tasks = {task["id"]: task for task in tree["tasks"]}
    # What reached the service before it died is all there; the task that could not report
    # reads as the job read it.
    assert tasks["before"]["result"] == "passed"
    assert [section["result"] for section in tasks["before"]["sections"]] == ["passed"]
    assert tasks["after"]["result"] == "errored"
    assert tasks["after"]["result_reason"].startswith(
        "Caught error during task execution: after: passing.py: ReportServiceError: "
    )
    assert tree["stoptime"] is not None
    summary = tree["summary"]
    assert (summary["passed"], summary["errored"]) == (1, 1)
    suite = ET.parse(directory / "results.xml").getroot()
    assert {name: int(suite.get(name)) for name in summary} == summary
    assert "after (passing.py): errored" in (directory / "mail_report.txt").read_text()
    # The task's error report meets the same failure, not a client that seems unconnected.
    assert "report client is not connected" not in output
    assert not (directory / "report.sock").exists()
    assert Path(str(directory) + ".zip").exists()


def test_tasks_that_helpers_start_after_the_report_server_died_are_in_the_results(
    tmp_path, job, run_tessel, swept
):
    job(
        KILLS_THE_REPORT_SERVER
        + """
    import multiprocessing
    from tessel.brisko import run

    def main(runtime):
        kill_the_report_server(runtime)
        run("passing.py", taskid="job")
        helper = multiprocessing.get_context("fork").Process(
            target=run, args=("passing.py",), kwargs={"taskid": "helper"}
        )
        helper.start()
        helper.join()
        forked = os.fork()
        if forked == 0:
            run("passing.py", taskid="forked")
            os._exit(0)
        os.waitpid(forked, 0)
    """
    )
    proc = run_tessel(["job.py"], swept, status=1)
    directory = run_directory(proc.stdout)
    tree = json.loads((directory / "results.json").read_text())
    # The run's manager still knew the helpers' tasks, and what their helpers read of them: each
    # errored in its own child, whose reports met the dead service.
    assert [task["id"] for task in tree["tasks"]] == ["job", "helper", "forked"]
    for task in tree["tasks"]:
        assert task["result"] == "errored"
        assert task["result_reason"].startswith("Caught error during task execution: ")
    assert tree["summary"]["errored"] == 3
    assert "Tasks: 3 (errored 3)" in proc.stdout


def test_a_killed_manager_errs_its_tasks_and_the_run_still_ends(
    tmp_path, job, interrupted_run, swept
):
    job("""
        import os
        from tessel.brisko import Task

        def main(runtime):
            with open("manager.tmp", "w") as out:
                out.write(str(runtime.synchro._process.pid))
            os.rename("manager.tmp", "manager.pid")
            tasks = [Task("blocking.py", taskid=taskid) for taskid in ("first", "second")]
            for task in tasks:
                task.start()
            for task in tasks:
                task.wait()
        """)

    def kill_the_manager(proc):
        # Both tasks are running: the manager goes.
        manager = psutil.Process(int((tmp_path / "manager.pid").read_text()))
        manager.kill()
        while alive(manager.pid):
            time.sleep(0.01)
        (tmp_path / "released").touch()

    temporary = tmp_path / "tmp"
    temporary.mkdir()
    returncode, output = interrupted_run(
        ["job.py"],
        swept,
        {"TMPDIR": str(temporary)},
        ready=lambda: len(list(tmp_path.glob("started.*"))) >= 2,
        interrupt=kill_the_manager,
    )
    assert returncode == 1, output
    assert "Traceback" not in output
    [error] = error_lines(output)
    assert "ERROR tessel.brisko.synchro: The run's manager was lost (" in error

    directory = run_directory(output)
    reasons = {
        "first": "Task 'first' has no stored result: the run's manager was lost",
        "second": "Task 'second' has no stored result: the run's manager was lost",
    }
    tree = json.loads((directory / "results.json").read_text())
    assert {task["id"]: (task["result"], task["result_reason"]) for task in tree["tasks"]} == {
        taskid: ("errored", reason) for taskid, reason in reasons.items()
    }
    suite = ET.parse(directory / "results.xml").getroot()
    assert suite.get("errored") == "2"
    mail = (directory / "mail_report.txt").read_text()
    for taskid, reason in reasons.items():
        assert f"{taskid} (blocking.py): errored - {reason}" in mail
    assert (directory / "rerun.results").exists()
    with zipfile.ZipFile(str(directory) + ".zip") as archive:
        assert archive.testzip() is None
        assert {"results.json", "mail_report.txt", "rerun.results"} <= set(archive.namelist())
    # Nor is the temporary directory that the manager listened in left behind.
    assert list(temporary.iterdir()) == []
    # `swept` finds any process of the run left behind.


def test_a_task_read_before_the_manager_was_lost_keeps_its_own_reason(
    tmp_path, job, run_tessel, swept
):
    (tmp_path / "exits.py").write_text(
        textwrap.dedent("""
            import sys
            from tessel import quintest

            class Case(quintest.Testcase):
                @quintest.test
                def exits(self):
                    sys.exit(3)
            """)
    )
    job("""
        import psutil
        from tessel.brisko import Task

        def main(runtime):
            task = Task("exits.py", taskid="exits")
            task.start()
            task.wait()
            assert str(task.result) == "errored"
            manager = psutil.Process(runtime.synchro._process.pid)
            manager.kill()
            manager.wait()
        """)
    proc = run_tessel(["job.py", "--tabulo"], swept, status=1)
    output = proc.stdout + proc.stderr
    reason = "Task 'exits' ended without storing a result: its process exited with status 3"
    directory = run_directory(proc.stdout)
    [task] = json.loads((directory / "results.json").read_text())["tasks"]
    assert (task["result"], task["result_reason"]) == ("errored", reason)
    for report in ("results.xml", "tabulo.xml"):
        assert reason in (directory / report).read_text()
        assert "manager was lost" not in (directory / report).read_text()
    assert f"exits (exits.py): errored - {reason}" in (directory / "mail_report.txt").read_text()
    assert f"exits (exits.py): errored - {reason}" in output
    [error] = error_lines(output)
    assert "The run's manager was lost" in error


# Fills what is left of the file system of the run directory once the task has run.
FILL = """
    import logging
    import os
    from tessel.brisko import run

    def main(runtime):
        run("passing.py", taskid="Task-1")
        with open(os.path.join(runtime.directory, "filler"), "wb", buffering=0) as out:
            try:
                while True:
                    out.write(b"x" * 65536)
            except OSError:
                pass
            try:
                while True:
                    out.write(b"x")
            except OSError:
                pass
        # More than what is left in the job log's last page.
        for n in range(200):
            logging.getLogger("job").info("record %d after the fill", n)
    """

# A limit on the size of the files that the job process and the report server write from now
# on: their writes fail past it, as on a full disk.
LIMIT = """
    import logging
    import resource
    from tessel.brisko import run

    def main(runtime):
        run("passing.py", taskid="Task-1")
        limit = (512, 512)
        resource.prlimit(runtime.reporter.server._process.pid, resource.RLIMIT_FSIZE, limit)
        resource.setrlimit(resource.RLIMIT_FSIZE, limit)
        for n in range(3):
            logging.getLogger("job").info("record %d past the limit", n)
    """


@pytest.mark.parametrize("how", ["full tmpfs", "file size limit"])
def test_a_failed_write_leaves_no_partial_file_and_fails_the_run(
    tmp_path, job, run_tessel, tmpfs_runner, swept, how
):
    runs = after = tmp_path / "runs"
    if how == "full tmpfs":
        # Where this is skipped, the file size limit stands in for it.
        program = tmpfs_runner()
        job(FILL)
        after = tmp_path / "after"
    else:
        program = None
        job(LIMIT)
    places = {"RUNS": str(runs), "AFTER": str(after)}
    proc = run_tessel(["job.py"], swept, places, program=program, status=1)
    output = proc.stdout + proc.stderr
    errors = error_lines(proc.stdout)
    # One line for each file that could not be written, without a traceback.
    assert any("The run's results could not be written: cannot write " in e for e in errors)
    assert any("The archive of the run " in e and " could not be written: " in e for e in errors)
    assert "Traceback" not in output
    failure = "No space left on device" if how == "full tmpfs" else "File too large"
    assert failure in output
    assert output.count("cannot write the log ") == 1, "a failing log says so once"
    directory = after / run_directory(proc.stdout).name
    assert not (directory / "results.json").exists()
    assert not Path(str(directory) + ".zip").exists()
    files = [*directory.iterdir(), *after.iterdir()]
    assert [p.name for p in files if p.name.endswith(".tmp")] == [], "a partial file is left"
    # The summary still tells what happened, from the report service's journal.
    assert "Test cases: passed 1, passx 0, failed 0, errored 0" in proc.stdout


# A pre-task plugin that fails its stage by raising; the task's script and post-task stage mark
# that they ran.
RAISING_PLUGIN = """
    from tessel.brisko.plugins.bases import BasePlugin

    class Raising(BasePlugin):
        def pre_task(self, task):
            raise RuntimeError("device check failed")

        def post_task(self, task):
            open("post_task", "w").close()
    """

MARKING = """
    from tessel import quintest

    class Case(quintest.Testcase):
        @quintest.test
        def works(self):
            open("ran", "w").close()
    """

# Loses the run's manager (HOW: killed, or at its limit on open files, where it turns
# connections away) between the making of the task and its start.
LOSES_THE_MANAGER = """
    import os
    from tessel.brisko import Task

    from helpers import at_open_files_limit, manager_turned_away, settled

    def main(runtime):
        task = Task("marking.py", taskid="checked")
        manager = runtime.synchro._process
        if os.environ["HOW"] == "killed":
            manager.kill()
            manager.join()
        else:
            # Its main thread, its accepter and the job process's connection.
            settled(manager.pid, 3)
            main.fillers = at_open_files_limit(
                manager.pid, runtime.synchro.address, manager_turned_away
            )[0]
        task.start()
        task.wait(60)
    """


@pytest.mark.parametrize("how", ["killed", "refusing"])
def test_a_stage_error_the_lost_manager_could_not_keep_still_blocks_the_task(
    tmp_path, run_tessel, swept, how
):
    (tmp_path / "raising.py").write_text(textwrap.dedent(RAISING_PLUGIN))
    (tmp_path / "marking.py").write_text(textwrap.dedent(MARKING))
    (tmp_path / "job.py").write_text(textwrap.dedent(LOSES_THE_MANAGER))
    (tmp_path / "plugins.yaml").write_text(
        "plugins:\n  Raising: {order: 1, enabled: true, module: raising}\n"
    )
    proc = run_tessel(
        ["job.py", "--tessel-configuration", "plugins.yaml"],
        swept,
        {"HOW": how},
        pythonpath=[tmp_path, TESTS],
        status=1,
    )
    output = proc.stdout + proc.stderr
    assert "Caught error in plugin 'Raising'" in output and "device check failed" in output
    # Its pre-task stage failed, though nothing could record that: the script and the post-task
    # stage never ran on the set-up that the plugin said was broken.
    assert not (tmp_path / "ran").exists() and not (tmp_path / "post_task").exists()
    # What the child made of it cannot reach the job process either.
    tree = json.loads((run_directory(proc.stdout) / "results.json").read_text())
    assert [(task["id"], task["result"], task["result_reason"]) for task in tree["tasks"]] == [
        ("checked", "errored", "Task 'checked' has no stored result: the run's manager was lost")
    ]
