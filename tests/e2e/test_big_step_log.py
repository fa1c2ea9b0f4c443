"""A real run whose step logs 200 MB: the size of the step's text is counted without holding the
text, so the run's peak memory stays where a run with a small log has it."""

import json
import sys
from pathlib import Path

import pytest

BIN = Path(sys.executable).parent

STEP_SCRIPT = """\
import logging
import os

from tessel import quintest

log = logging.getLogger("user.script")


class Big(quintest.Testcase):
    @quintest.test
    def chatty(self):
        line = "y" * ((1 << 20) - 1)
        for _ in range(int(os.environ["STEP_LOG_MB"])):
            log.info(line)
"""

JOB = """\
import os
from tessel.brisko import run


def main(runtime):
    run(testscript=os.path.join(os.path.dirname(os.path.abspath(__file__)), "step.py"),
        taskid="big")
"""

# Runs the command given with its output thrown away (the console echoes the step's log) and
# prints the largest resident size of the run's processes, in KiB: every process of the run is a
# descendant waited for by its parent.
MEASURE = """\
import resource, subprocess, sys
done = subprocess.run(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
sys.exit(done.returncode)
"""


@pytest.mark.timeout(300)
def test_a_big_step_log_leaves_the_peak_memory_flat(tmp_path, run_tessel, swept):
    (tmp_path / "step.py").write_text(STEP_SCRIPT)
    (tmp_path / "job.py").write_text(JOB)
    program = (sys.executable, "-c", MEASURE, BIN / "tessel", "run", "job")

    def run(megabytes, runs):
        settings = {"STEP_LOG_MB": str(megabytes), "TESSEL_RUNS_DIR": str(tmp_path / runs)}
        proc = run_tessel(["job.py"], swept, settings, program=program, timeout=240, status=0)
        [directory] = [p for p in (tmp_path / runs).iterdir() if p.is_dir()]
        results = json.loads((directory / "results.json").read_text())
        [step] = results["tasks"][0]["sections"][0]["sections"]
        return int(proc.stdout), directory, step["logs"]

    small_peak, _, _ = run(1, "small")
    big_peak, directory, logs = run(200, "big")
    log_file = directory / logs["file"]
    assert log_file.stat().st_size > 200 << 20
    # All ASCII with plain line ends: a character is a byte, so the step's text ends where its
    # size says.
    with open(log_file, "rb") as log:
        log.seek(logs["begin"] + logs["size"] - 64)
        assert log.read(64).endswith(b"Big.chatty: passed\n")
    assert big_peak < small_peak + (100 << 10), (small_peak, big_peak)
