"""A stop that lands in the middle of an exchange with the report service, for real through
`tessel run job`: a plugin whose post-job stage reads the service in a loop, as a dashboard feed
does, is ended by Ctrl+C wherever its exchange stands, and the run's wrap-up, which reports
through the same client right after, gets its answers at once: the run ends moments after the
stop, never after the client's reply time-out."""

import os
import re
import signal
import subprocess
import time

import pytest
import yaml

from helpers import PASSING, job_writer, run_directory

# A feed that reads the service as fast as it answers, until a stop ends its stage.
PLUGINS = """
from tessel.brisko.plugins.bases import BasePlugin


class Feed(BasePlugin):
    def post_job(self):
        client = self.runtime.reporter.client
        open("in-Feed", "w").close()
        while True:
            client.read_outcomes()
            client.unended_tasks()
"""

JOB = """
    from tessel.brisko import run

    def main():
        run("passing.py", taskid="passing")
    """

# Runs of one test: the stop lands at another moment of the feed's exchange each time.
RUNS = 5
# Seconds a stopped run may take to end: its wrap-up writes the reports and the archive.
ENDS_WITHIN = 10


@pytest.fixture
def feed_config(tmp_path):
    job_writer(tmp_path, {"passing.py": PASSING})(JOB)
    (tmp_path / "feed_plugins.py").write_text(PLUGINS)
    config = tmp_path / "plugins.yaml"
    plugins = {"Feed": {"order": 300, "enabled": True, "module": "feed_plugins"}}
    config.write_text(yaml.safe_dump({"plugins": plugins}))
    return config


def _stopped_run(interrupted_run, settings, tmp_path, config, pause):
    """A run stopped by Ctrl+C `pause` seconds into the feed's loop: its exit status, its
    output, and the seconds it took to end after the stop."""
    marker = tmp_path / "in-Feed"
    marker.unlink(missing_ok=True)
    stopped = []

    def interrupt(proc):
        # The feed makes thousands of exchanges meanwhile: the stop lands anywhere in one.
        time.sleep(pause)
        stopped.append(time.monotonic())
        # Ctrl+C at a terminal: to the run's whole process group.
        os.killpg(proc.pid, signal.SIGINT)

    try:
        returncode, output = interrupted_run(
            ["job.py", "--tessel-configuration", config],
            *settings,
            ready=marker.exists,
            interrupt=interrupt,
            to_group=True,
            wait=ENDS_WITHIN * 2,
        )
    except subprocess.TimeoutExpired:
        output = (tmp_path / "run.output").read_text()
        pytest.fail(
            "the run still ran %d s after its stop:\n%s" % (ENDS_WITHIN * 2, output[-3000:])
        )
    return returncode, output, time.monotonic() - stopped[0]


@pytest.mark.timeout(RUNS * 120)
def test_a_stop_inside_an_exchange_of_a_post_job_feed_leaves_the_wrap_up_its_answers(
    tmp_path, feed_config, interrupted_run, swept
):
    settings = ({"PYTHONPATH": str(tmp_path)}, swept)
    for attempt in range(RUNS):
        returncode, output, took = _stopped_run(
            interrupted_run, settings, tmp_path, feed_config, pause=0.3 + 0.05 * attempt
        )
        assert "no answer within" not in output, (attempt, output[-3000:])
        assert returncode == 130, (attempt, output[-3000:])
        assert took < ENDS_WITHIN, (attempt, took)
        assert "SIGINT received: ending the post-job stage of Feed" in output
        assert (run_directory(output) / "results.json").is_file()


# A job whose main thread reads the service while Ctrl+C lands at each bytecode of its exchange
# in turn (sent by a trace function, the run's own handler raising where it lands), catching
# each stop and going on, as a job that polls under a storm of Ctrl+C does.
STORM_JOB = """
    import signal
    import sys

    from tessel.brisko import run
    from tessel.reporter import client as client_module


    class CtrlC:
        def __init__(self, at):
            self.at = at
            self.count = 0

        def __call__(self, frame, event, arg):
            if frame.f_code.co_filename != client_module.__file__:
                return None
            frame.f_trace_opcodes = True
            return self.opcode

        def opcode(self, frame, event, arg):
            if event == "opcode":
                self.count += 1
                if self.count == self.at:
                    signal.raise_signal(signal.SIGINT)
            return self.opcode


    def main(runtime):
        run("passing.py", taskid="passing")
        client = runtime.reporter.client
        at = stopped = 0
        while True:
            at += 1
            ctrl_c = CtrlC(at)
            sys.settrace(ctrl_c)
            try:
                client.read_outcomes()
            except KeyboardInterrupt:
                stopped += 1
            finally:
                sys.settrace(None)
            if ctrl_c.count < at:
                break
        print("stopped at", stopped, "of", at - 1, "places")
    """


@pytest.mark.timeout(120)
def test_a_job_stopped_at_every_bytecode_of_its_exchanges_has_its_results_written(
    tmp_path, run_tessel, swept
):
    job_writer(tmp_path, {"passing.py": PASSING})(STORM_JOB)
    proc = run_tessel(["job.py"], swept)
    output = proc.stdout + proc.stderr
    assert "could not be written" not in output, output[-3000:]
    places = re.search(r"stopped at (\d+) of (\d+) places", output)
    assert places and int(places.group(1)) > 300, output[-3000:]
    assert (run_directory(output) / "results.json").is_file()
    # The run was stopped, and went through its post-job stage and wrap-up all the same.
    assert proc.returncode == 130, output[-3000:]
