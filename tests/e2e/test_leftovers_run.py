"""What a run leaves running, and when it is ended, for real through `tessel run job`: a process
that a plugin starts before the job file is its own until the post-job stage, also one that its
launcher detaches while the job file runs, the run's own processes are never taken for leftovers,
a replacement forked on SIGTERM is ended too, the warning says who left what, and a stop signal
during the sweep lets the wrap-up complete."""

import contextlib
import os
import re
import sys
import textwrap
from pathlib import Path

import pytest
import yaml

from helpers import alive, by_stop_signal, own_cgroup, run_directory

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


needs_cgroup = pytest.mark.skipif(
    own_cgroup() is None, reason="a run can make no cgroup here to mark the plugins' processes"
)

# A launcher whose worker leaves it a second later, by each way a daemon detaches.
LAUNCH_NEW_SESSION = "sleep 1; setsid sh -c 'echo $$ > worker.pid; exec sleep 600' &"
LAUNCH_DOUBLE_FORK = "sleep 1; (sh -c 'echo $$ > worker.pid; exec sleep 600' &)"


@needs_cgroup
@pytest.mark.parametrize(
    "launch, collected",
    [(LAUNCH_NEW_SESSION, True), (LAUNCH_DOUBLE_FORK, True), (LAUNCH_NEW_SESSION, False)],
    ids=["new session", "double fork", "new session, left"],
)
def test_what_a_plugins_launcher_detaches_is_its_own_until_its_post_job_stage(
    tmp_path, leftovers_job, run_tessel, swept, launch, collected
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
    proc = run_tessel(["job.py"], settings, capture, swept)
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
    assert not (own_cgroup() / f"tessel-plugins.{(tmp_path / 'job.pid').read_text()}").exists()


@pytest.fixture
def without_cgroups():
    """A program that runs `tessel run job` in a cgroup below which none can be made."""
    directory = own_cgroup() / f"tessel-test.{os.getpid()}"
    directory.mkdir()
    (directory / "cgroup.max.descendants").write_text("0")
    try:
        yield [
            "sh",
            "-c",
            f'echo $$ > {directory}/cgroup.procs && exec "$@"',
            "sh",
            *TESSEL_RUN_JOB,
        ]
    finally:
        # Empty once its run and what the run left have ended.
        with contextlib.suppress(OSError):
            directory.rmdir()


@needs_cgroup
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
