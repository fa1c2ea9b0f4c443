"""Runs that meet a limit of the machine, for real through `tessel run job`: a limit on processes
(a pids control group, as container platforms set one) or on open files (RLIMIT_NOFILE), of the
whole run or of one of its servers. The run ends within seconds, without a traceback, the limit
named where it was met, writes what it still can, and leaves no process behind."""

import json
import signal
import sys
import textwrap
import xml.etree.ElementTree as ET
import zipfile
from pathlib import Path

import pytest

from helpers import PASSING, TESTS, run_directory

TESSEL_RUN_JOB = (Path(sys.executable).parent / "tessel", "run", "job")

# Makes its tasks, then puts one of the run's servers at a limit (SERVER: manager or report;
# LIMIT: processes, moving it into the control group GROUP, or open files) and runs them side by
# side. A limit on open files is lifted once they have ended, so that the report service can
# write the results. With THEN_WAIT the job then waits, until the run is stopped.
AT_THE_LIMIT = """
    import os
    import resource
    import time

    from helpers import at_open_files_limit, manager_turned_away, service_turned_away, settled
    from tessel.brisko import Task

    def main(runtime):
        tasks = [Task("passing.py", taskid="t%d" % n) for n in range(2)]
        if os.environ["SERVER"] == "manager":
            # Its main thread, its accepter and the job process's connection.
            pid, threads = runtime.synchro._process.pid, 3
            address, turned_away = runtime.synchro.address, manager_turned_away
        else:
            # Its main thread and the job process's connection.
            pid, threads = runtime.reporter.server._process.pid, 2
            address, turned_away = runtime.reporter.socketpath, service_turned_away
        settled(pid, threads)
        before = None
        if os.environ["LIMIT"] == "processes":
            with open(os.path.join(os.environ["GROUP"], "cgroup.procs"), "w") as procs:
                procs.write(str(pid))
        else:
            # Connections of the job process take up its last descriptors, as task children's
            # would.
            fillers, before = at_open_files_limit(pid, address, turned_away)
        for task in tasks:
            task.start()
        for task in tasks:
            task.wait()
        if before is not None:
            resource.prlimit(pid, resource.RLIMIT_NOFILE, before)
        if os.environ.get("THEN_WAIT"):
            open("waiting", "w").close()
            while True:
                time.sleep(0.05)
    """

SIDE_BY_SIDE = """
    from tessel.brisko import Task

    def main(runtime):
        tasks = [Task("passing.py", taskid="t%d" % n) for n in range(4)]
        for task in tasks:
            task.start()
        for task in tasks:
            task.wait()
    """

# Runs its arguments with at most as many open files as the first says.
FEW_FILES = """\
import os, resource, sys
resource.setrlimit(resource.RLIMIT_NOFILE, (int(sys.argv[1]), int(sys.argv[1])))
os.execv(sys.argv[2], sys.argv[2:])
"""

# The limit met, as the error lines name it.
MET = {
    "processes": (
        "it could not start a thread for a new connection: a limit on processes was met "
        "(can't start new thread)"
    ),
    "open files": (
        "it could not accept a new connection: a limit on open files was met (Too many open files)"
    ),
}


@pytest.fixture
def job(tmp_path):
    (tmp_path / "passing.py").write_text(textwrap.dedent(PASSING))

    def write(source):
        (tmp_path / "job.py").write_text(textwrap.dedent(source))

    return write


def error_lines(output):
    return [line for line in output.splitlines() if " ERROR " in line or ": error: " in line]


def results(directory):
    tree = json.loads((directory / "results.json").read_text())
    return {task["id"]: (task["result"], task.get("result_reason")) for task in tree["tasks"]}


def assert_written(directory):
    """What the run still writes: its results, the mail report, the rerun file, the archive."""
    suite = ET.parse(directory / "results.xml").getroot()
    assert suite.get("errored") == "2"
    assert (directory / "mail_report.txt").is_file()
    assert (directory / "rerun.results").is_file()
    with zipfile.ZipFile(str(directory) + ".zip") as archive:
        assert archive.testzip() is None


@pytest.mark.parametrize("limit", ["processes", "open files"])
@pytest.mark.parametrize("server", ["manager", "report"], ids=["manager", "report service"])
def test_a_server_at_its_limit_turns_connections_away_and_the_run_ends(
    pids_group, tmp_path, job, run_tessel, swept, server, limit
):
    settings = {"SERVER": server, "LIMIT": limit}
    if limit == "processes":
        # No thread can start in it: the server is there with those it has.
        settings["GROUP"] = pids_group(0)
    job(AT_THE_LIMIT)
    # Within a minute: no task child waits for ever for a manager that stops accepting, nor a
    # minute each for a report service that does not answer.
    proc = run_tessel(["job.py"], swept, settings, pythonpath=[TESTS], timeout=60, status=1)
    output = proc.stdout + proc.stderr
    assert "Traceback" not in output
    directory = run_directory(proc.stdout)
    if server == "manager":
        # One line says it: the manager counts as lost for the whole run.
        [line] = error_lines(output)
        assert line.endswith(
            " ERROR tessel.brisko.synchro: The run's manager was lost (%s): the task results and "
            "plugin errors kept there can no longer be read" % MET[limit]
        )
        assert results(directory) == {
            taskid: (
                "errored",
                "Task '%s' has no stored result: the run's manager was lost" % taskid,
            )
            for taskid in ("t0", "t1")
        }
    else:
        # Each task's child meets it: one error of its own says so.
        failed = "ReportServiceError: the report service at %s failed: %s" % (
            directory / "report.sock",
            MET[limit],
        )
        lines = output.splitlines()
        errors = [n for n, line in enumerate(lines) if " ERROR " in line]
        reasons = {
            taskid: "Caught error during task execution: %s: passing.py: %s" % (taskid, failed)
            for taskid in ("t0", "t1")
        }
        assert sorted(lines[n].split(" ERROR ")[1] for n in errors) == [
            "tessel.brisko.tasks: " + reasons[taskid] for taskid in ("t0", "t1")
        ]
        assert all(lines[n + 1] == failed for n in errors)
        assert results(directory) == {
            taskid: ("errored", reason) for taskid, reason in reasons.items()
        }
        assert failed in (directory / "mail_report.txt").read_text()
    assert_written(directory)


def test_a_run_in_a_small_pids_group_ends_and_writes_its_results(
    pids_group, tmp_path, job, run_tessel, swept
):
    job(SIDE_BY_SIDE)
    group = pids_group(12)
    program = ["sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', group, *TESSEL_RUN_JOB]
    # Which of its requests met the limit first varies; that it ends, and how, does not.
    proc = run_tessel(["job.py"], swept, program=program, timeout=60, status=1)
    output = proc.stdout + proc.stderr
    assert "a limit on processes was met" in output or (
        # The job file's own start of a task found no process to be had.
        "BlockingIOError: [Errno 11] Resource temporarily unavailable" in output
    )
    directory = run_directory(proc.stdout)
    tree = json.loads((directory / "results.json").read_text())
    assert tree["stoptime"] is not None and tree["tasks"]
    assert all(task["result"] != "passed" for task in tree["tasks"])
    assert (directory / "mail_report.txt").is_file()
    assert Path(str(directory) + ".zip").is_file()


@pytest.mark.parametrize("processes", [4, 5])
def test_a_run_whose_manager_is_lost_before_the_job_file_says_it_did_not_run(
    pids_group, tmp_path, job, run_tessel, swept, processes
):
    # Enough to start, not to serve the pre-job stage's requests: the manager is lost there.
    job("""
        def main():
            open("ran", "w").close()
        """)
    group = pids_group(processes)
    program = ["sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', group, *TESSEL_RUN_JOB]
    proc = run_tessel(["job.py"], swept, program=program, timeout=60, status=1)
    output = proc.stdout + proc.stderr
    assert "Traceback" not in output
    assert not (tmp_path / "ran").exists()
    lines = error_lines(output)
    assert "The run's manager was lost (%s)" % MET["processes"] in lines[-2]
    assert lines[-1].endswith(
        " ERROR tessel.brisko.job: The job file was not run: the pre-job stage failed (the run's "
        "manager was lost: its plugins' errors can no longer be read)"
    )
    assert "Tasks: 0\n" in proc.stdout


# Kills the run's manager as the first plugin is built.
KILLER = """
    from tessel.brisko.plugins.bases import BasePlugin

    class Killer(BasePlugin):
        def __init__(self, runtime):
            runtime.synchro._process.kill()
            runtime.synchro._process.join()
            super().__init__(runtime)
    """


@pytest.mark.parametrize(
    "where, met",
    [
        # Its accepter cannot start; then the thread for its first connection.
        (2, "it could not start its accepter: a limit on processes was met"),
        (3, "it could not start a thread for a new connection: a limit on processes was met"),
        ("killed", "ConnectionRefusedError: "),
    ],
    ids=["2 processes", "3 processes", "killed as the plugins are built"],
)
def test_a_manager_that_cannot_serve_the_run_s_start_is_one_line(
    pids_group, tmp_path, job, run_tessel, swept, where, met
):
    job(SIDE_BY_SIDE)
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    args, program, settings = ["job.py"], None, {"TMPDIR": str(temporary)}
    if where == "killed":
        (tmp_path / "killer.py").write_text(textwrap.dedent(KILLER))
        (tmp_path / "killer.yaml").write_text(
            "plugins:\n  Killer: {order: 1, enabled: true, module: killer}\n"
        )
        args += ["--tessel-configuration", "killer.yaml"]
        settings["PYTHONPATH"] = str(tmp_path)
    else:
        group = pids_group(where)
        program = ["sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', group, *TESSEL_RUN_JOB]
    proc = run_tessel(args, swept, settings, program=program, timeout=60, status=1)
    # One line, as for a manager whose process could not start; the run never began.
    said = "tessel run job: error: the run's manager could not be started: " + met
    assert proc.stderr.startswith(said) and proc.stderr.count("\n") == 1, proc.stderr
    assert "Traceback" not in proc.stdout + proc.stderr
    if where == "killed":
        # Lost at a request of the plugins: the loss is said where it was met, too.
        [line] = error_lines(proc.stdout)
        assert "ERROR tessel.brisko.synchro: The run's manager was lost (" in line
    else:
        assert proc.stdout == ""
    assert list((tmp_path / "runs").iterdir()) == []
    # Nor does its process leave its temporary directory behind, killed or not.
    assert list(temporary.iterdir()) == []


@pytest.mark.parametrize("files", [8, 10, 12])
def test_a_run_with_few_open_files_ends_with_one_line(tmp_path, job, run_tessel, swept, files):
    job(SIDE_BY_SIDE)
    program = [sys.executable, "-c", FEW_FILES, str(files), *TESSEL_RUN_JOB]
    proc = run_tessel(["job.py"], swept, program=program, timeout=60, status=1)
    output = proc.stdout + proc.stderr
    assert "Traceback" not in output
    [line] = error_lines(output)
    assert line.endswith("a limit on open files was met (Too many open files)")


def test_a_stop_signal_ends_a_run_whose_manager_met_its_limit(
    tmp_path, job, interrupted_run, swept
):
    job(AT_THE_LIMIT)
    settings = {"SERVER": "manager", "LIMIT": "open files", "THEN_WAIT": "1"}
    status, output = interrupted_run(
        ["job.py"],
        swept,
        settings,
        {"PYTHONPATH": str(TESTS)},
        ready=(tmp_path / "waiting").exists,
        interrupt=signal.SIGTERM,
    )
    # What the stopped run still does with the manager (its tasks' results, its shutdown) meets
    # the manager lost, and waits for nothing.
    assert status == 143, output
    assert "WARNING tessel.brisko.main: SIGTERM received: stopping the run" in output
    assert "The run's manager was lost (%s)" % MET["open files"] in output
    directory = run_directory(output)
    assert {result for result, _ in results(directory).values()} == {"errored"}
    assert_written(directory)
