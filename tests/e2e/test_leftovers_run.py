"""What a run leaves running, and when it is ended, for real through `tessel run job`: a process
that a plugin starts before the job file is its own until the post-job stage, also one that its
launcher detaches while the job file runs, the run's own processes are never taken for leftovers,
a replacement forked on SIGTERM is ended too, the warning says who left what, and a stop signal
during the sweep lets the wrap-up complete."""

import os
import re
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest
import yaml

from helpers import alive, by_stop_signal, in_cgroup, run_directory

TESSEL_RUN_JOB = (Path(sys.executable).parent / "tessel", "run", "job")

# A plugin that starts a capture in its pre-job stage and, in its post-job stage, notes whether it
# still runs and collects it (or leaves it, when CAPTURE says so).
PLUGIN = """
import os
import subprocess

import psutil

from tessel.brisko.plugins.bases import BasePlugin
from tessel.brisko.reporter.quin import QuinReporter


class Capture(BasePlugin):
    def pre_job(self):
        self.capture = subprocess.Popen(["sleep", "600"])
        with open("capture.pid", "w") as out:
            out.write(str(self.capture.pid))

    def post_job(self):
        with open("capture.poll", "w") as out:
            out.write(repr(self.capture.poll()))
        if os.environ.get("CAPTURE") != "leave":
            self.capture.terminate()
            self.capture.wait()


class Detaching(BasePlugin):
    # Its launcher returns at once; a second later, while the job file runs, the worker leaves it
    # (as LAUNCH says) and writes its pid to worker.pid.
    def pre_job(self):
        with open("job.pid", "w") as out:
            out.write(str(os.getpid()))
        subprocess.Popen(["sh", "-c", os.environ["LAUNCH"]])

    def post_job(self):
        worker = psutil.Process(int(open("worker.pid").read()))
        with open("worker.alive", "w") as out:
            out.write(repr(worker.status() != psutil.STATUS_ZOMBIE))
        if os.environ.get("CAPTURE") != "leave":
            worker.terminate()


class Unstartable(QuinReporter):
    def start(self):
        raise RuntimeError("no report service today")
"""

# A step that leaves a process whose SIGTERM handler forks a replacement (which does the same).
REPLACING = """
import os
import signal
import time
from tessel import quintest


def replace(signum, frame):
    if os.fork() == 0:
        return
    os._exit(0)


class Case(quintest.Testcase):
    @quintest.test
    def leaves(self):
        if os.fork() == 0:
            signal.signal(signal.SIGTERM, replace)
            while True:
                time.sleep(0.1)
"""

# A step that leaves a shell loop deaf to SIGTERM, whose child the sweep's SIGTERM ends.
DEAF_LOOP = """
import subprocess
from tessel import quintest


class Case(quintest.Testcase):
    @quintest.test
    def leaves(self):
        subprocess.Popen(["sh", "-c", "trap '' TERM; while :; do sleep 300; done"])
"""


@pytest.fixture
def leftovers_job(tmp_path):
    """Writes the plugin, the scripts and job.py made of `source`; gives the run's settings."""
    (tmp_path / "capture_plugin.py").write_text(PLUGIN)
    (tmp_path / "replacing.py").write_text(REPLACING)
    (tmp_path / "deaf_loop.py").write_text(DEAF_LOOP)
    config = tmp_path / "tessel.yaml"

    def write(source, capture=True, components=None, plugin="Capture"):
        (tmp_path / "job.py").write_text(textwrap.dedent(source))
        settings = {"plugins": {}}
        if capture:
            settings["plugins"][plugin] = {"order": 1, "module": "capture_plugin"}
        if components:
            settings["components"] = components
        config.write_text(yaml.safe_dump(settings))
        return {"TESSEL_CONFIG": str(config), "PYTHONPATH": str(tmp_path)}

    return write


def warnings(output):
    """Each sweep warning's who and the pids it names."""
    found = re.findall(r"Ending the processes that (.+?) left behind: (.*)", output)
    return [
        (who, sorted(int(pid) for pid in re.findall(r"(\d+) \S+", names))) for who, names in found
    ]


@pytest.mark.parametrize("collected", [True, False], ids=["collected", "left"])
def test_a_plugins_process_is_its_own_until_its_post_job_stage(
    tmp_path, leftovers_job, run_tessel, swept, collected
):
    settings = leftovers_job("""
        import subprocess

        def main():
            with open("job_file.pid", "w") as out:
                out.write(str(subprocess.Popen(["sleep", "600"]).pid))
        """)
    proc = run_tessel(["job.py"], settings, {"CAPTURE": "" if collected else "leave"}, swept)
    capture = int((tmp_path / "capture.pid").read_text())
    job_file = int((tmp_path / "job_file.pid").read_text())
    # Still running when the plugin came for it, though the job file's own was ended before.
    assert (tmp_path / "capture.poll").read_text() == "None"
    expected = [("the tasks or the job file", [job_file])]
    if not collected:
        expected.append(("a plugin", [capture]))
    assert warnings(proc.stdout) == expected
    assert proc.returncode == 0, proc.stdout[-3000:]
    assert not alive(capture) and not alive(job_file)


# A launcher whose worker leaves it a second later, by each way a daemon detaches.
LAUNCH_NEW_SESSION = "sleep 1; setsid sh -c 'echo $$ > worker.pid; exec sleep 600' &"
LAUNCH_DOUBLE_FORK = "sleep 1; (sh -c 'echo $$ > worker.pid; exec sleep 600' &)"


@pytest.mark.parametrize(
    "launch, collected",
    [(LAUNCH_NEW_SESSION, True), (LAUNCH_DOUBLE_FORK, True), (LAUNCH_NEW_SESSION, False)],
    ids=["new session", "double fork", "new session, left"],
)
def test_what_a_plugins_launcher_detaches_is_its_own_until_its_post_job_stage(
    tmp_path, leftovers_job, run_tessel, swept, run_cgroup, launch, collected
):
    # The job file outlasts the detaching, and detaches a process of its own the same way.
    settings = leftovers_job(
        """
        import subprocess
        import time

        def main():
            subprocess.Popen(
                ["sh", "-c", "setsid sh -c 'echo $$ > job_file.pid; exec sleep 600' &"]
            ).wait()
            time.sleep(3)
        """,
        plugin="Detaching",
    )
    capture = {"LAUNCH": launch, "CAPTURE": "" if collected else "leave"}
    proc = run_tessel(
        ["job.py"], settings, capture, swept, program=in_cgroup(run_cgroup, *TESSEL_RUN_JOB)
    )
    worker = int((tmp_path / "worker.pid").read_text())
    job_file = int((tmp_path / "job_file.pid").read_text())
    assert (tmp_path / "worker.alive").read_text() == "True", proc.stdout[-3000:]
    expected = [("the tasks or the job file", [job_file])]
    if not collected:
        expected.append(("a plugin", [worker]))
    assert warnings(proc.stdout) == expected
    assert proc.returncode == 0, proc.stdout[-3000:]
    assert not alive(worker) and not alive(job_file)
    # The cgroup that marked the plugins' processes is gone with the run.
    assert not (run_cgroup / f"tessel-plugins.{(tmp_path / 'job.pid').read_text()}").exists()


@pytest.fixture
def without_cgroups(run_cgroup):
    """A program that runs `tessel run job` in a cgroup below which none can be made."""
    (run_cgroup / "cgroup.max.descendants").write_text("0")
    return in_cgroup(run_cgroup, *TESSEL_RUN_JOB)


def test_without_a_cgroup_a_plugins_own_process_is_still_its_own(
    tmp_path, leftovers_job, run_tessel, swept, without_cgroups
):
    settings = leftovers_job("""
        import subprocess

        def main():
            with open("job_file.pid", "w") as out:
                out.write(str(subprocess.Popen(["sleep", "600"]).pid))
        """)
    proc = run_tessel(
        ["--loglevel", "debug", "job.py"], settings, swept, program=without_cgroups, status=0
    )
    assert "No cgroup marks the plugins' processes" in proc.stdout
    assert (tmp_path / "capture.poll").read_text() == "None"
    job_file = int((tmp_path / "job_file.pid").read_text())
    assert warnings(proc.stdout) == [("the tasks or the job file", [job_file])]


def test_the_plugins_cgroup_of_a_killed_run_is_removed_by_a_later_run_once_empty(
    tmp_path, leftovers_job, run_tessel, interrupted_run, swept, run_cgroup
):
    program = in_cgroup(run_cgroup, *TESSEL_RUN_JOB)
    settings = leftovers_job("""
        import time

        def main():
            open("job.started", "w").close()
            time.sleep(600)
        """)
    killed = []

    def kill(proc):
        killed.append(proc.pid)
        proc.kill()

    status, output = interrupted_run(
        ["job.py"],
        settings,
        swept,
        program=program,
        ready=(tmp_path / "job.started").exists,
        interrupt=kill,
    )
    assert status == -signal.SIGKILL, output
    # What it leaves: the plugin's process, in the plugins' cgroup.
    left = run_cgroup / f"tessel-plugins.{killed[0]}"
    capture = int((tmp_path / "capture.pid").read_text())
    assert alive(capture)
    assert (left / "cgroup.procs").read_text().split() == [str(capture)]

    settings = leftovers_job("def main():\n    pass\n", capture=False)
    run_tessel(["job.py"], settings, swept, program=program, status=0)
    # Not while a process is in it.
    assert alive(capture) and left.is_dir()
    os.kill(capture, signal.SIGKILL)
    deadline = time.monotonic() + 10
    while (left / "cgroup.procs").read_text():
        assert time.monotonic() < deadline, "the killed process stayed in its cgroup"
        time.sleep(0.05)
    run_tessel(["job.py"], settings, swept, program=program, status=0)
    assert [path.name for path in run_cgroup.iterdir() if path.is_dir()] == []


def test_the_runs_own_processes_are_not_swept_when_the_report_service_fails(
    tmp_path, leftovers_job, run_tessel, swept
):
    settings = leftovers_job(
        "def main():\n    pass\n",
        capture=False,
        components={"reporter": {"class": "capture_plugin.Unstartable"}},
    )
    proc = run_tessel(["job.py"], settings, swept, status=1)
    assert "The report service could not be started: no report service today" in proc.stdout
    assert warnings(proc.stdout + proc.stderr) == []


def test_a_replacement_forked_on_sigterm_is_ended_too(leftovers_job, run_tessel, swept):
    settings = leftovers_job(
        """
        from tessel.brisko import run

        def main():
            run("replacing.py", taskid="replacing")
        """,
        capture=False,
    )
    proc = run_tessel(["job.py"], settings, swept, status=0)
    # Each replacement is found by a later look; the last kills outright.
    found = warnings(proc.stdout)
    assert len(found) >= 2 and {who for who, _ in found} == {"the tasks or the job file"}
    # `swept` finds any replacement left running.


@by_stop_signal
def test_a_stop_signal_during_the_sweep_lets_the_wrap_up_complete(
    tmp_path, leftovers_job, interrupted_run, swept, signum, status
):
    settings = leftovers_job("""
        from tessel.brisko import run

        def main():
            run("deaf_loop.py", taskid="deaf_loop")
        """)
    output_file = tmp_path / "run.output"
    returncode, output = interrupted_run(
        ["job.py"],
        settings,
        swept,
        # The sweep waits its grace for the shell that ignores SIGTERM.
        ready=lambda: "Ending the processes that the tasks" in output_file.read_text(),
        interrupt=signum,
    )
    assert returncode == status, output
    directory = run_directory(output)
    # The post-job stage ran: the rerun file, the plugin's capture collected, the job link gone.
    assert (directory / "rerun.results").is_file()
    assert (tmp_path / "capture.poll").read_text() == "None"
    assert not (directory.parent / "job").is_symlink()
    assert (directory / "results.json").is_file()
    assert Path(str(directory) + ".zip").is_file()
    assert "Job finished. Wrapping up..." in output
    # `swept` finds any process of the run left behind: the shell, a sleep it started.


# Collects the tests named on the command line, noting each directory made meanwhile.
COLLECT = """
import os
import sys

import pytest

made = []


def note(event, args):
    if event == "os.mkdir":
        made.append(os.path.abspath(os.fsdecode(args[0])))


sys.addaudithook(note)
status = pytest.main(["--collect-only", "-q", "-p", "no:cacheprovider", *sys.argv[1:]])
print("made:", *made, sep="\\n")
sys.exit(status)
"""


def test_collecting_the_tests_makes_no_cgroup():
    tests = Path(__file__).resolve().parent.parent
    done = subprocess.run(
        [sys.executable, "-c", COLLECT, str(tests)],
        cwd=tests.parent,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    made = done.stdout.rpartition("made:\n")[2].split("\n")
    assert [
        path for path in made if os.path.exists(os.path.join(os.path.dirname(path), "cgroup.procs"))
    ] == []
