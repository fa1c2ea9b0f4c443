"""Real runs through `tessel run job` with the rerun plugin: the rerun file every run leaves, and
later runs that repeat only what it selects (from the file, from the run's archive, or from tasks
named on the command line), with the messages of bad rerun input."""

import os
import re
import sys
import textwrap
import zipfile
from pathlib import Path

import pytest

from helpers import RERUN_HEADER as HEADER, expected_rerun_file, memory_limited

BIN = Path(sys.executable).parent


SCRIPTS = {
    "demo.py": """
        import logging
        from tessel import quintest

        log = logging.getLogger("script")

        class CommonSetup(quintest.CommonSetup):
            @quintest.subsection
            def connect(self):
                log.info("setting up demo")

        class check_version(quintest.Testcase):
            @quintest.test
            def compare(self):
                log.info("checking the version")
                assert False, "wrong version"

        class check_links(quintest.Testcase):
            @quintest.test
            def count(self):
                log.info("checking the links")

        class CommonCleanup(quintest.CommonCleanup):
            @quintest.subsection
            def disconnect(self):
                log.info("cleaning up demo")
        """,
    "ping.py": """
        from tessel import quintest

        class CommonSetup(quintest.CommonSetup):
            @quintest.subsection
            def connect(self):
                assert False, "no device"
        """,
    "fine.py": """
        from tessel import quintest

        class works(quintest.Testcase):
            @quintest.test
            def run(self):
                pass
        """,
}

JOB = """
import logging
import os

from tessel.brisko import run

logger = logging.getLogger("job")
HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    logger.info("job file ran")
    if os.environ.get("TEN_TASKS"):
        for _ in range(10):
            run(os.path.join(HERE, "fine.py"))
        return
    run(os.path.join(HERE, "demo.py"), taskid="Task-1")
    run(os.path.join(HERE, "ping.py"), taskid="Task-2")
    run(os.path.join(HERE, "fine.py"), taskid="group/fine")
"""

SKIPPED = "group_fine does not meet rerun conditions. Therefore, it will be skipped."


@pytest.fixture
def job(tmp_path):
    for name, text in SCRIPTS.items():
        (tmp_path / name).write_text(textwrap.dedent(text))
    (tmp_path / "job.py").write_text(JOB)
    return tmp_path / "job.py"


@pytest.fixture
def rerun_job(tmp_path, job, run_tessel, swept):
    """Runs the job with the given options into a runs directory of its own; returns the run
    directory and the CompletedProcess."""
    count = [0]

    # The job's Task-1 and Task-2 fail, and so does every run that runs them.
    def run(*options, status=1, settings=None, program=None):
        count[0] += 1
        runs = tmp_path / ("runs%d" % count[0])
        proc = run_tessel(
            [job, *options],
            swept,
            {"TESSEL_RUNS_DIR": str(runs)},
            settings,
            program=program,
            status=status,
        )
        (directory,) = [p for p in runs.iterdir() if p.is_dir() and not p.is_symlink()]
        return directory, proc

    return run


def started_tasks(directory):
    text = (directory / ("JobLog." + "job")).read_text()
    return re.findall(r"Starting task execution: (\S+)", text)


def test_a_run_leaves_its_rerun_file_and_a_rerun_repeats_only_what_failed(tmp_path, rerun_job):
    first, _ = rerun_job()
    assert (first / "rerun.results").read_text() == expected_rerun_file(tmp_path, with_fine=True)
    assert started_tasks(first) == ["Task-1", "Task-2", "group_fine"]

    archive = Path(str(first) + ".zip")
    for source in (first / "rerun.results", archive):
        again, proc = rerun_job("--rerun-file", source)
        assert started_tasks(again) == ["Task-1", "Task-2"]
        joblog = (again / "JobLog.job").read_text()
        assert SKIPPED in joblog and "WARNING" not in joblog
        tasklog = (again / "TaskLog.Task-1").read_text()
        for ran in ("setting up demo", "checking the version", "cleaning up demo"):
            assert ran in tasklog
        assert "checking the links" not in tasklog
        assert "Starting Testcase check_links" not in tasklog
        assert "no device" in (again / "TaskLog.Task-2").read_text()
        assert not (again / "TaskLog.group_fine").exists()
        # Its own rerun file holds only what ran.
        expected = expected_rerun_file(tmp_path, with_fine=True)
        expected = expected.replace("  - name: check_links\n    result: PASSED\n", "")
        expected = expected[: expected.index("group_fine:")]
        assert (again / "rerun.results").read_text() == expected


def test_the_rerun_file_lists_task_ids_in_text_order(rerun_job):
    directory, _ = rerun_job(settings={"TEN_TASKS": "1"}, status=0)
    ids = re.findall(r"^(\S+):$", (directory / "rerun.results").read_text(), re.M)
    assert ids == ["Task-1", "Task-10"] + ["Task-%d" % n for n in range(2, 10)]


def bomb(path):
    """Writes a small archive whose member unpacks to a byte more than a rerun file may hold."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        with archive.open("rerun.results", "w", force_zip64=True) as member:
            for _ in range(64):
                member.write(b"\n" * (1024 * 1024))
            member.write(b"\n")
    return path


def fifo(path):
    """Makes a FIFO at `path` that nothing ever writes to."""
    os.mkfifo(path)
    return path


@pytest.mark.parametrize(
    "make_input, status, message, job_runs",
    [
        (
            lambda d: ["--rerun-file", d / "none.results"],
            1,
            "WARNING tessel.brisko.plugins.rerun: Rerun file: {d}/none.results does not exist. "
            "Everything will run.",
            True,
        ),
        (
            lambda d: ["--rerun-file", d / "other.zip"],
            1,
            "WARNING tessel.brisko.plugins.rerun: Unable to read rerun file: {d}/other.zip. "
            "There might be a problem with the yaml format or the archive that contains it. "
            "Everything will run.",
            True,
        ),
        (
            lambda d: ["--rerun-file", bomb(d / "bomb.zip")],
            1,
            "WARNING tessel.brisko.plugins.rerun: Unable to read rerun file: {d}/bomb.zip. "
            "Its rerun.results would unpack to 67108865 bytes, more than the 67108864 bytes a "
            "rerun file may hold. Everything will run.",
            True,
        ),
        (
            lambda d: ["--rerun-file", fifo(d / "rerun.fifo")],
            1,
            "WARNING tessel.brisko.plugins.rerun: Unable to read rerun file: {d}/rerun.fifo. "
            "There might be a problem with the yaml format or the archive that contains it. "
            "Everything will run.",
            True,
        ),
        (
            lambda d: ["--rerun-file", "/dev/zero"],
            1,
            "WARNING tessel.brisko.plugins.rerun: Unable to read rerun file: /dev/zero. "
            "There might be a problem with the yaml format or the archive that contains it. "
            "Everything will run.",
            True,
        ),
        (
            lambda d: ["--rerun-file", d / "header.results"],
            1,
            "WARNING tessel.brisko.plugins.rerun: Unable to read rerun file: {d}/header.results. "
            "There might be a problem with the yaml format or the archive that contains it. "
            "Everything will run.",
            True,
        ),
        (
            lambda d: ["--rerun-condition", "failed", "passed"],
            1,
            'ValueError: "PASSED" is not an allowed result type for Rerun Plugin.',
            False,
        ),
        (
            lambda d: ["--rerun-file", d / "noscript.results"],
            1,
            "KeyError: \"Task-2 does not contain 'testscript'.\"",
            False,
        ),
        (
            lambda d: ["--rerun-task", "Task-1"],
            1,
            "WARNING tessel.brisko.plugins.rerun: Missing arguments for --rerun-task. Must be "
            "TASKID TESTSCRIPT [OPTIONAL SECTIONS...] - instead found:\n"
            "{time} WARNING tessel.brisko.plugins.rerun: Task-1\n"
            "{time} WARNING tessel.brisko.plugins.rerun: These arguments will not be parsed.",
            True,
        ),
    ],
    ids=[
        "missing",
        "zip-without-member",
        "zip-past-the-bound",
        "fifo",
        "device",
        "header-only",
        "passed",
        "no-testscript",
        "short-rerun-task",
    ],
)
def test_bad_rerun_input(tmp_path, rerun_job, make_input, status, message, job_runs):
    with zipfile.ZipFile(tmp_path / "other.zip", "w") as archive:
        archive.writestr("run/rerun.results", expected_rerun_file(tmp_path, with_fine=True))
    (tmp_path / "header.results").write_text(HEADER)
    (tmp_path / "noscript.results").write_text(HEADER + "Task-1:\n  testscript: a.py\nTask-2: {}\n")

    # A rerun file read without end would take the machine's memory: the run fails first.
    program = memory_limited(BIN / "tessel", "run", "job")
    directory, proc = rerun_job(*make_input(tmp_path), status=status, program=program)
    joblog = (directory / "JobLog.job").read_text()
    pattern = re.escape(message.replace("{d}", str(tmp_path))).replace(
        re.escape("{time}"), r"[\d-]+ [\d:,]+ \d+"
    )
    assert re.search(pattern, joblog), joblog
    assert ("job file ran" in joblog) is job_runs
    assert started_tasks(directory) == (["Task-1", "Task-2", "group_fine"] if job_runs else [])
    # A job that never ran its job file writes no rerun file.
    assert (directory / "rerun.results").exists() is job_runs


@pytest.mark.parametrize(
    "options, settings",
    [
        (["--rerun-task", "Task-1", "{d}/demo.py", "check_links"], None),
        (["-rerun_task", "Task-1", "{d}/demo.py", "check_links"], {"TESSEL_CLI_STYLE": "legacy"}),
    ],
)
def test_rerun_tasks_named_on_the_command_line(tmp_path, rerun_job, options, settings):
    options = [word.replace("{d}", str(tmp_path)) for word in options]
    directory, _ = rerun_job(*options, settings=settings, status=0)  # only what passes
    assert started_tasks(directory) == ["Task-1"]
    tasklog = (directory / "TaskLog.Task-1").read_text()
    assert "checking the links" in tasklog and "checking the version" not in tasklog
    assert "setting up demo" in tasklog and "cleaning up demo" in tasklog


def test_a_rerun_selection_that_matches_no_task_is_no_clean_run(tmp_path, rerun_job):
    # A relative script path names no task: the task compares absolute paths.
    directory, _ = rerun_job("--rerun-task", "Task-1", "demo.py", status=0)
    joblog = (directory / "JobLog.job").read_text()
    assert started_tasks(directory) == []
    assert "Task-1 does not meet rerun conditions. Therefore, it will be skipped." in joblog
    assert len(re.findall("The rerun selection matched no task of this job", joblog)) == 1
    assert (directory / "rerun.results").read_text() == HEADER + "{}\n"


@pytest.mark.parametrize(
    "options, settings",
    [
        (["--rerun-file", "x.results", "--rerun-task", "Task-1", "demo.py"], None),
        (
            ["-rerun_file", "x.results", "-rerun_task", "Task-1", "demo.py"],
            {"TESSEL_CLI_STYLE": "legacy"},
        ),
    ],
)
def test_rerun_file_and_rerun_task_exclude_each_other(job, run_tessel, options, settings):
    proc = run_tessel([job, *options], settings, status=2)
    assert re.search(
        r"error: argument -+rerun[-_]task: not allowed with argument -+rerun[-_]file", proc.stderr
    )
