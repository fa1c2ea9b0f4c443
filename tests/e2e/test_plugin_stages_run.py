"""Plugin stages in real runs through `tessel run job`, at debug and at info level: an error that a
pre-task stage records without raising blocks its task in the forked child, whichever process of
the run records it, as does one of a plugin that keeps its errors itself; and a plugin whose repr
fails ends the stage run wherever the stage runs, whatever the level."""

import json
import textwrap

import pytest
import yaml

from helpers import TESTS

PLUGINS = """
import os
import threading

from runtime_fakes import FORK
from tessel.brisko.plugins.bases import BasePlugin
from tessel.brisko.plugins.stages import PluginStage

JOB_PID = os.getpid()


def mark(name):
    open(name, "w").close()


def record_asked(errors, asked, done):
    for key, text in iter(asked.get, None):
        errors[key] = text
        done.put(key)


class Recorder(BasePlugin):
    def pre_job(self):
        # A process of the run that is none of the tasks': it records what it is asked to.
        self.asked, self.done = FORK.Queue(), FORK.Queue()
        self.recorder = FORK.Process(target=record_asked, args=(self.errors, self.asked, self.done))
        self.recorder.start()

    def pre_task(self, task):
        # The stage's error, recorded as the plugin base would store it, without raising.
        key, text = self.fmt_stage_name(PluginStage.pre_task), "device check failed"
        where = task.kwargs.get("record")
        if where == "here":
            self.errors[key] = text
        elif where in ("thread", "fork"):
            make = threading.Thread if where == "thread" else FORK.Process
            helper = make(target=self.errors.__setitem__, args=(key, text))
            helper.start()
            helper.join()
        elif where == "elsewhere":
            self.asked.put((key, text))
            self.done.get(timeout=30)

    def post_task(self, task):
        mark("post_task-" + task.taskid)

    def post_job(self):
        self.asked.put(None)
        self.recorder.join(30)


class OwnErrors(BasePlugin):
    # Keeps its errors in a mapping of its own, as the plugin base lets it.
    def __init__(self, runtime):
        super().__init__(runtime)
        self.errors = {}

    def pre_task(self, task):
        if task.kwargs.get("record") == "raised":
            raise RuntimeError("device check failed")


class Faceless(BasePlugin):
    def __repr__(self):
        where = os.environ.get("FACELESS")
        if where == "job" or (where == "task" and os.getpid() != JOB_PID):
            raise RuntimeError("no face")
        return "Faceless"

    def pre_job(self):
        mark("pre_job")

    def pre_task(self, task):
        mark("pre_task-" + task.taskid)
"""

SCRIPT = """
from tessel import quintest


class Case(quintest.Testcase):
    @quintest.test
    def works(self, label):
        open("ran-" + label, "w").close()
"""

JOB = """
import json
import os

from tessel.brisko import Task


def main():
    record = os.environ.get("RECORD", "here")
    tasks = [Task("script.py", taskid=name, label=name, record=name == "recording" and record)
             for name in ("recording", "clean")]
    for task in tasks:
        task.start()
        task.wait(60)
    with open("outcome.json", "w") as out:
        json.dump({task.taskid: [str(task.result), getattr(task.result, "reason", None)]
                   for task in tasks}, out)
"""


@pytest.fixture
def stage_run(tmp_path, run_tessel, swept):
    (tmp_path / "stage_plugins.py").write_text(textwrap.dedent(PLUGINS))
    (tmp_path / "script.py").write_text(textwrap.dedent(SCRIPT))
    (tmp_path / "job.py").write_text(textwrap.dedent(JOB))
    config = tmp_path / "plugins.yaml"
    config.write_text(
        yaml.safe_dump(
            {
                "plugins": {
                    "Recorder": {"order": 1, "enabled": True, "module": "stage_plugins"},
                    "Faceless": {"order": 2, "enabled": True, "module": "stage_plugins"},
                    "OwnErrors": {"order": 3, "enabled": True, "module": "stage_plugins"},
                }
            }
        )
    )

    def run(level, faceless="", record="here"):
        proc = run_tessel(
            ["job.py", "--tessel-configuration", config, "--loglevel", level],
            {"FACELESS": faceless, "RECORD": record},
            swept,
            pythonpath=[tmp_path, TESTS],
            status=1,
        )
        outcome = tmp_path / "outcome.json"
        marks = {
            path.name for path in tmp_path.iterdir() if "-" in path.name or path.name == "pre_job"
        }
        return proc, json.loads(outcome.read_text()) if outcome.exists() else None, marks

    return run


LEVELS = ["DEBUG", "INFO"]


@pytest.mark.parametrize(
    "level, record",
    [(level, "here") for level in LEVELS]
    + [("INFO", record) for record in ("thread", "fork", "elsewhere", "raised")],
)
def test_an_error_recorded_without_raising_blocks_its_task(stage_run, level, record):
    # Recorded by the task child, a thread of it, a process it forks, or another process of the
    # run; or raised by a plugin that keeps its errors itself.
    proc, outcome, marks = stage_run(level, record=record)
    # The reason names the plugin and the last line of its error.
    plugin, error = ("OwnErrors", "RuntimeError: ") if record == "raised" else ("Recorder", "")
    reason = "Task 'recording' was blocked: plugin '%s' failed in its pre_task stage: %s" % (
        plugin,
        error + "device check failed",
    )
    assert outcome == {"recording": ["blocked", reason], "clean": ["passed", None]}
    # Blocked after its pre-task stage: neither its script nor its post-task stage ran.
    assert marks == {
        "pre_job",
        "pre_task-recording",
        "pre_task-clean",
        "ran-clean",
        "post_task-clean",
    }
    assert "Tasks: 2 (passed 1, blocked 1)" in proc.stdout
    assert ("Running plugin Faceless: pre_task" in proc.stdout) is (level == "DEBUG")


@pytest.mark.parametrize("level", LEVELS)
def test_a_failing_repr_ends_each_task_child_at_every_level(stage_run, level):
    proc, outcome, marks = stage_run(level, faceless="task")
    # The error leaves the plugin's stage run and the child with it: the plugin's stage method,
    # the script and the post-task stage never run, and the job reads each task as errored.
    assert marks == {"pre_job"}
    reason = "Task '%s' ended without storing a result: its process exited with status 1"
    assert outcome == {name: ["errored", reason % name] for name in ("recording", "clean")}
    assert proc.stderr.count("RuntimeError: no face") == 2
    assert "Tasks: 2 (errored 2)" in proc.stdout


@pytest.mark.parametrize("level", LEVELS)
def test_a_failing_repr_in_the_pre_job_stage_fails_the_job_at_every_level(stage_run, level):
    proc, outcome, marks = stage_run(level, faceless="job")
    # The job file never ran: no task, no outcome.
    assert outcome is None and marks == set()
    assert "The job failed:" in proc.stdout and "RuntimeError: no face" in proc.stdout
    assert "Tasks: 0" in proc.stdout
