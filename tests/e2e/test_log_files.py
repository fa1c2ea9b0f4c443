"""Real runs through `tessel run job`: the job log and the task logs of tasks that run at the same
time, warnings in the logs, the job-name symlink and `taskresults` while the job runs, task ids too
long for their logs' names, and the live log viewer during and after the run."""

import contextlib
import json
import os
import re
import select
import signal
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import psutil
import pytest

from helpers import alive, ended, free_port

BIN = Path(sys.executable).parent
TESSEL = BIN / "tessel"
RECORD_HEAD = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \d+ [A-Z]+ [\w.]+: ")
RECORD = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (\d+) ([A-Z]+) ([\w.]+): (.*)$")
MARKERS = {"Task-1": "one", "Task-2": "two", "Task-3": "three"}
LINES = 150
BODY = "x" * 3000  # long enough that a record written in pieces would show

SCRIPT = """\
import json, logging, os, time, urllib.request, warnings

import psutil

import tessel.brisko
from tessel import quintest

logger = logging.getLogger("user.script")
BODY = "x" * 3000


def meet(marker):
    # With MEET set, each task waits here until both have logged their first line, so that
    # their logging overlaps however busy the machine is.
    place = os.environ.get("MEET")
    if not place:
        return
    open(os.path.join(place, marker), "w").close()
    deadline = time.time() + 60
    while len(os.listdir(place)) < 2 and time.time() < deadline:
        time.sleep(0.01)


class CommonSetup(quintest.CommonSetup):
    @quintest.subsection
    def write(self, marker):
        logbay = tessel.brisko.runtime.logbay.logbay_dir
        link = os.path.join(os.path.dirname(logbay), "demo")
        seen = {"link": os.readlink(link) if os.path.islink(link) else None,
                "logbay": logbay,
                "taskresults": os.path.isdir(os.path.join(logbay, "taskresults"))}
        logger.info("seen %s", json.dumps(seen))
        warnings.warn("script warning %s" % marker)
        for n in range(LINES):
            logger.info("script %s %d %s", marker, n, BODY)
            if n == 0:
                meet(marker)

    @quintest.subsection
    def fetch_own_log(self, marker):
        port = os.environ.get("VIEWER_PORT")
        if not port:
            return
        url = "http://localhost:%s/TaskLog.%s" % (port, os.environ["VIEWER_TASK"])
        for attempt in range(200):
            try:
                with urllib.request.urlopen(url, timeout=5) as response:
                    text = response.read().decode()
                break
            except OSError:
                time.sleep(0.1)
        else:
            text = None
        # The viewer is the job process's child with "logs view" in its command line.
        viewers = [p.pid for p in psutil.Process(os.getppid()).children()
                   if p.cmdline()[2:4] == ["logs", "view"]]
        with open(os.environ["VIEWER_REPORT"], "w") as out:
            json.dump({"text": text, "viewers": viewers}, out)
""".replace("LINES", str(LINES))

JOB = """\
import logging, os, warnings
from tessel.brisko import Task

logger = logging.getLogger(__name__)


def main(runtime):
    script = os.path.join(os.path.dirname(__file__), "script.py")
    logger.info("job file record")
    warnings.warn("job file warning")
    print("job file print, port %s" % runtime.args.liveview_port)
    count = int(os.environ.get("TASKS", "3"))
    tasks = [Task(testscript=script, taskid="Task-%d" % n, marker=marker)
             for n, marker in enumerate(["one", "two", "three"][:count], 1)]
    # Two at a time: the third starts when the first has ended.
    for task in tasks[:2]:
        task.start()
    tasks[0].wait(60)
    for task in tasks[2:]:
        task.start()
    for task in tasks[1:]:
        task.wait(60)
    elsewhere = os.environ.get("TAKE_LINK_TO")
    if elsewhere:
        link = os.path.join(os.path.dirname(runtime.logbay.logbay_dir), "demo")
        os.unlink(link)
        os.symlink(elsewhere, link)
"""


class Run:
    def __init__(self, tmp_path, proc):
        self.proc = proc
        runs = tmp_path / "runs"
        dirs = [p for p in runs.iterdir() if p.is_dir() and not p.is_symlink()]
        assert len(dirs) == 1, (proc.stdout, proc.stderr)
        self.directory = dirs[0]
        self.runs = runs

    def records(self, name):
        """(pid, level, logger, message) of each record of a log file; continuation lines of a
        message of several lines join their record; no line may hold a second record's start."""
        records = []
        for line in (self.directory / name).read_text().splitlines():
            assert len(RECORD_HEAD.findall(line)) <= 1, "interleaved: %.120r" % line
            match = RECORD.match(line)
            if match:
                pid, level, logger, message = match.groups()
                records.append((int(pid), level, logger, message))
            else:
                assert records, "log starts mid-record: %.120r" % line
                records[-1] = records[-1][:3] + (records[-1][3] + "\n" + line,)
        return records


# What a run here adds to its environment: `tessel` on the search path for the exit hook. The
# configuration is the default one, as shipped.
ON_PATH = {"PATH": os.pathsep.join([str(BIN), os.environ.get("PATH", "")])}
# The runner started by its path, as the README shows it, with its directory not on PATH.
OFF_PATH = {
    "PATH": os.pathsep.join(
        part for part in os.environ.get("PATH", "").split(os.pathsep) if Path(part) != BIN
    )
}


@pytest.fixture
def job(tmp_path, run_tessel):
    (tmp_path / "script.py").write_text(SCRIPT)
    (tmp_path / "demo.py").write_text(JOB)

    def run(*args, **extra):
        proc = run_tessel(["demo.py", *args], ON_PATH, extra, timeout=100, status=0)
        return Run(tmp_path, proc)

    return run


def test_each_task_log_holds_its_own_records(job):
    run = job()
    names = sorted(path.name for path in run.directory.iterdir() if "Log." in path.name)
    assert names == ["JobLog.demo", "TaskLog.Task-1", "TaskLog.Task-2", "TaskLog.Task-3"]

    task_pids = {}
    for taskid, marker in MARKERS.items():
        records = run.records("TaskLog." + taskid)
        script = [r for r in records if r[2] == "user.script" and r[3].startswith("script ")]
        assert [r[3] for r in script] == [
            "script %s %d %s" % (marker, n, BODY) for n in range(LINES)
        ]
        task_pids[taskid] = script[0][0]
        # Nothing of another task, and none of the runner's own records.
        assert {r[0] for r in records} == {task_pids[taskid]}
        assert not any(r[2].startswith("tessel.brisko") for r in records)
        assert any(
            r[2] == "py.warnings" and "UserWarning: script warning %s" % marker in r[3]
            for r in records
        )
        (seen,) = [json.loads(r[3][5:]) for r in records if r[3].startswith("seen ")]
        # While the job runs: the job-name link points at the logbay directory, and
        # taskresults exists in it.
        assert seen == {"link": seen["logbay"], "logbay": str(run.directory), "taskresults": True}
    assert len(set(task_pids.values())) == 3

    job_records = run.records("JobLog.demo")
    messages = [(r[2], r[3]) for r in job_records]
    assert ("tessel.brisko.jobs.demo", "job file record") in messages
    assert any(
        logger == "py.warnings" and "UserWarning: job file warning" in message
        for logger, message in messages
    )
    for taskid in MARKERS:
        assert ("tessel.brisko.tasks", "Starting task execution: %s" % taskid) in messages
    assert {r[0] for r in job_records if r[2] == "tessel.brisko.tasks"} == set(task_pids.values())
    assert not any(logger == "user.script" for logger, _ in messages)

    # After the run: no symlink, no taskresults.
    assert [p.name for p in run.runs.iterdir() if p.is_symlink()] == []
    assert not (run.directory / "taskresults").exists()
    assert "Pro Tip" in run.proc.stdout


def test_tasks_overlap_in_time(job, tmp_path):
    (tmp_path / "meet").mkdir()
    run = job(TASKS="2", MEET=str(tmp_path / "meet"))
    spans = {}
    for taskid in ("Task-1", "Task-2"):
        text = (run.directory / ("TaskLog." + taskid)).read_text().splitlines()
        stamps = [line[:23] for line in text if " user.script: script " in line]
        spans[taskid] = (stamps[0], stamps[-1])
    # Each started before the other ended.
    assert spans["Task-1"][0] <= spans["Task-2"][1] and spans["Task-2"][0] <= spans["Task-1"][1]


def test_link_taken_over_during_the_run_stays(job, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    run = job(TASKS="1", TAKE_LINK_TO=str(elsewhere))
    assert os.readlink(str(run.runs / "demo")) == str(elsewhere)
    assert not (run.directory / "taskresults").exists()


HELPER_SCRIPT = """\
import logging, multiprocessing

from tessel import quintest


def helper():
    logging.getLogger("user.helper").info("helper record")


class Case(quintest.Testcase):
    @quintest.test
    def forks_a_logging_helper(self):
        logging.getLogger("user.script").info("script record")
        process = multiprocessing.get_context("fork").Process(target=helper)
        process.start()
        process.join()
"""

IDS_JOB = """\
import os
from tessel.brisko import Task


def main(runtime):
    script = os.path.join(os.path.dirname(__file__), "helper_script.py")
    for taskid in TASK_IDS:
        task = Task(testscript=script, taskid=taskid)
        task.start()
        task.wait(60)
"""


def test_a_task_id_too_long_for_its_logs_blocks_the_task_with_that_reason(
    tmp_path, run_tessel, swept
):
    # A helper process of the task logs to "TaskLog.<id>.pid<pid>", with a pid of 7 digits at
    # most: the longest name that the id must leave room for.
    limit = os.pathconf(tmp_path, "PC_NAME_MAX") - len("TaskLog..pid4194304")
    fits = "f" * limit
    # Bytes count, not characters: each of these takes two.
    too_long = {"b" * (limit + 1), "t" * 300, "\u00e9" * (limit // 2 + 1)}
    (tmp_path / "helper_script.py").write_text(HELPER_SCRIPT)
    ids = [fits, *sorted(too_long)]
    (tmp_path / "demo.py").write_text(IDS_JOB.replace("TASK_IDS", ascii(ids)))

    proc = run_tessel(["demo.py"], swept, status=1)
    run = Run(tmp_path, proc)
    output = proc.stdout + proc.stderr
    assert "Traceback" not in output and "cannot write the log" not in output

    reasons = {
        taskid: "task id too long: %r... (%d bytes): the task's log files are named after it, "
        "so at most %d bytes fit" % (taskid[:40], len(taskid.encode()), limit)
        for taskid in too_long
    }
    tree = json.loads((run.directory / "results.json").read_text())
    outcomes = {task["id"]: (task["result"], task.get("result_reason")) for task in tree["tasks"]}
    assert outcomes == {
        fits: ("passed", None),
        **{taskid: ("blocked", reason) for taskid, reason in reasons.items()},
    }
    # One line each, on the screen and in the job log, and the summary tells why.
    errors = [r[3] for r in run.records("JobLog.demo") if r[1] == "ERROR"]
    assert sorted(errors) == sorted(reasons.values())
    for taskid, reason in reasons.items():
        assert output.count(reason) == 2
        assert "%s (helper_script.py): blocked - %s" % (taskid, reason) in proc.stdout

    # The task whose id fits has its log, and its helper a log of its own beside it.
    logs = sorted(path.name for path in run.directory.iterdir() if path.name.startswith("TaskLog."))
    assert len(logs) == 2 and logs[0] == "TaskLog." + fits
    assert re.fullmatch(r"TaskLog\.%s\.pid\d+" % fits, logs[1])
    assert [r[3] for r in run.records(logs[0]) if r[2] == "user.script"] == ["script record"]
    assert [r[3] for r in run.records(logs[1])] == ["helper record"]


@pytest.mark.parametrize("path", [ON_PATH, OFF_PATH], ids=["on PATH", "started by its path"])
def test_live_viewer_serves_the_task_log_while_the_job_runs(job, tmp_path, path):
    port = free_port()
    report = tmp_path / "viewer.json"
    run = job(
        "--liveview",
        "--liveview-port",
        str(port),
        TASKS="1",
        VIEWER_PORT=str(port),
        VIEWER_TASK="Task-1",
        VIEWER_REPORT=str(report),
        **path,
    )
    seen = json.loads(report.read_text())
    # The task read its own log over HTTP while it ran, up to its last record so far.
    assert seen["text"] is not None
    assert "script one %d %s" % (LINES - 1, BODY) in seen["text"]
    (viewer,) = seen["viewers"]
    assert not alive(viewer)
    assert "Pro Tip" in run.proc.stdout
    assert not any("Traceback" in text for text in (run.proc.stdout, run.proc.stderr))


def read_until(proc, pattern, timeout=60):
    """Lines of the process's stdout up to the first that matches."""
    lines, deadline = [], time.monotonic() + timeout
    while True:
        remaining = deadline - time.monotonic()
        assert remaining > 0, "no line matching %r in:\n%s" % (pattern, "".join(lines))
        ready, _, _ = select.select([proc.stdout], [], [], remaining)
        if ready:
            line = proc.stdout.readline()
            assert line, "stdout ended:\n%s" % "".join(lines)
            lines.append(line)
            if re.search(pattern, line):
                return lines


@pytest.mark.usefixtures("no_leftover_processes")
@pytest.mark.parametrize("path", [ON_PATH, OFF_PATH], ids=["on PATH", "started by its path"])
def test_keepalive_replaces_the_job_process_with_the_archive_viewer(
    tmp_path, run_environment, path
):
    (tmp_path / "script.py").write_text(SCRIPT)
    (tmp_path / "demo.py").write_text(JOB)
    proc = subprocess.Popen(
        [str(TESSEL), "run", "job", "demo.py", "--liveview", "--liveview-keepalive"],
        cwd=tmp_path,
        env=run_environment(path, {"TASKS": "1"}),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        stdin=subprocess.DEVNULL,
        text=True,
    )
    with ended(proc):
        lines = read_until(proc, r"^Serving archive ")
        text = "".join(lines)
        # Written before the process image was replaced, none of it lost on the way.
        (port,) = re.findall(r"^job file print, port (\d+)$", text, re.M)
        assert re.search(r" INFO tessel\.brisko\.main: Archive: .*\.zip$", text, re.M)
        archive = re.search(r"^Serving archive (\S+) at http://[^:]+:(\d+)/$", lines[-1])
        assert archive.group(2) == port
        assert "Pro Tip" not in text
        # The archive holds the run's files at its top, where the live viewer served them too.
        with urllib.request.urlopen(
            "http://localhost:%s/TaskLog.Task-1" % port, timeout=10
        ) as response:
            assert "script one %d" % (LINES - 1) in response.read().decode()
        assert psutil.Process(proc.pid).cmdline()[1:4] == [str(TESSEL), "logs", "view"]
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=30)
        assert proc.returncode == 0


WAITING_JOB = """\
import logging, os, time

logger = logging.getLogger(__name__)


def main():
    # Control bytes, as a test step's terminal output leaves them in a log.
    logger.info("colour \\x1b[31mred\\x1b[0m bell \\x07")
    open("logged", "w").close()
    deadline = time.monotonic() + 60
    while not os.path.exists("release") and time.monotonic() < deadline:
        time.sleep(0.05)
"""


def wait_for(path, timeout=60):
    deadline = time.monotonic() + timeout
    while not path.exists():
        assert time.monotonic() < deadline, "%s never appeared" % path
        time.sleep(0.05)


def test_live_viewer_without_a_port_shows_its_address_once(tmp_path, run_environment, swept):
    (tmp_path / "demo.py").write_text(WAITING_JOB)
    proc = subprocess.Popen(
        [str(TESSEL), "run", "job", "demo.py", "--liveview"],
        cwd=tmp_path,
        env=run_environment(ON_PATH, swept),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        stdin=subprocess.DEVNULL,
        text=True,
    )
    with ended(proc, timeout=90):
        lines = read_until(proc, r"^Serving ")
        shown = re.fullmatch(r"Serving (\S+) at (http://[^/\s]+:\d+/)\n", lines[-1])
        assert shown, lines[-1]
        assert Path(shown.group(1)).parent == tmp_path / "runs"
        wait_for(tmp_path / "logged")
        # The address shown is the viewer's, and a log with control bytes in it is shown as
        # text: the browser is told not to guess its type from them.
        with urllib.request.urlopen(shown.group(2) + "JobLog.demo", timeout=10) as response:
            headers, body = response.headers, response.read()
        assert headers["Content-Type"] == "text/plain; charset=utf-8"
        assert headers["X-Content-Type-Options"] == "nosniff"
        assert b"colour \x1b[31mred\x1b[0m bell \x07" in body
        (tmp_path / "release").touch()
        out, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, out + err
    assert re.findall(r"^Serving .*", "".join(lines) + out, re.M) == [lines[-1].rstrip("\n")]


VIEWER_UP = '''\
import os, socket, time

from tessel.brisko.plugins.bases import BasePlugin


class ViewerUp(BasePlugin):
    """Runs after the live viewer's stage: waits until the viewer answers, then fails its
    stage when asked to."""

    def pre_job(self):
        port = int(self.runtime.args.liveview_port)
        deadline = time.monotonic() + 60
        while True:
            try:
                socket.create_connection(("localhost", port), timeout=5).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        open("viewer-up", "w").close()
        if os.environ.get("FAIL_PRE_JOB"):
            raise RuntimeError("pre-job failure on request")
'''

RETURNS = "def main():\n    pass\n"
EXITS = "import sys\n\n\ndef main():\n    sys.exit(3)\n"


@pytest.mark.parametrize(
    "source, args, fail, status",
    [
        (RETURNS, [], "", 0),
        (EXITS, [], "", 1),
        (EXITS, ["--liveview-keepalive"], "", 1),
        (RETURNS, [], "1", 1),
    ],
    ids=["job returns", "job file exits", "job file exits, keep-alive", "pre-job stage fails"],
)
def test_the_live_viewer_never_outlives_the_run(
    tmp_path, run_environment, swept, source, args, fail, status
):
    (tmp_path / "demo.py").write_text(source)
    (tmp_path / "viewer_up.py").write_text(VIEWER_UP)
    config = tmp_path / "tessel.yaml"
    config.write_text("plugins:\n  ViewerUp: {order: 36, enabled: true, module: viewer_up}\n")
    settings = {"TESSEL_CONFIG": str(config), "FAIL_PRE_JOB": fail}
    output = tmp_path / "run.output"
    # The output goes to a file: a viewer left running would hold a pipe open past the run.
    with open(output, "w") as out:
        proc = subprocess.Popen(
            [str(TESSEL), "run", "job", "demo.py", "--liveview"]
            + ["--liveview-port", str(free_port()), *args],
            cwd=tmp_path,
            env=run_environment(ON_PATH, settings, swept, pythonpath=[tmp_path]),
            stdin=subprocess.DEVNULL,
            stdout=out,
            stderr=subprocess.STDOUT,
        )
    with ended(proc, timeout=90):
        proc.wait(timeout=90)
    assert proc.returncode == status, output.read_text()
    assert (tmp_path / "viewer-up").exists(), output.read_text()
    (run_dir,) = [p for p in (tmp_path / "runs").iterdir() if p.is_dir() and not p.is_symlink()]
    # Once the run has ended, no process serves its files: neither the live viewer of its
    # directory nor, as keep-alive was not reached, a viewer of its archive.
    left = []
    for process in psutil.process_iter(["cmdline", "status"]):
        cmdline = process.info["cmdline"] or []
        if process.info["status"] != psutil.STATUS_ZOMBIE and any(
            str(run_dir) in word for word in cmdline
        ):
            left.append(cmdline)
            with contextlib.suppress(psutil.Error):
                process.kill()
    assert left == []
