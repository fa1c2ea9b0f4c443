"""What a task costs the run beyond its own work: the manager connections of a task child, and
the benchmark's job files, run at a tiny size so that they keep working (nothing is timed)."""

import json
import textwrap
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parents[2] / "bench"

# Counts, per process, the connections made to the run's multiprocessing manager: each one
# starts with the client's answer to the manager's challenge.
COUNTING_JOB = """
import json
import os
from multiprocessing import connection

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "trivial.py")


def main(runtime):
    answer = connection.answer_challenge

    def counted(conn, authkey):
        with open(os.environ["HANDSHAKES"], "a") as out:
            out.write("%d\\n" % os.getpid())
        return answer(conn, authkey)

    connection.answer_challenge = counted
    pids, descriptors = [], []
    for number in range(int(os.environ["TASKS"])):
        task = runtime.tasks.Task(SCRIPT, greeting="hi")
        task.start()
        # Alternately with and without a limit: the two ways a task is waited for.
        task.wait(60 if number % 2 else None)
        pids.append(task.pid)
        descriptors.append(len(os.listdir("/proc/self/fd")))
        assert str(task.result) == "passed", task.result
    with open(os.environ["PIDS"], "w") as out:
        json.dump({"pids": pids, "descriptors": descriptors}, out)
"""

TRIVIAL = """
from tessel import quintest


class Trivial(quintest.Testcase):
    @quintest.test
    def check(self):
        pass
"""


def test_task_costs_do_not_grow_with_earlier_tasks(tmp_path, run_tessel, swept):
    (tmp_path / "job.py").write_text(COUNTING_JOB)
    (tmp_path / "trivial.py").write_text(textwrap.dedent(TRIVIAL))
    handshakes, pids = tmp_path / "handshakes", tmp_path / "pids.json"
    env = {"HANDSHAKES": str(handshakes), "PIDS": str(pids), "TASKS": "12"}
    run_tessel([tmp_path / "job.py"], swept, env, status=0)

    made_by = handshakes.read_text().split()
    seen = json.loads(pids.read_text())
    per_task = [made_by.count(str(pid)) for pid in seen["pids"]]
    # Every plugin's errors and every earlier task's namespace are inherited by each child; it
    # uses them all over one connection, whatever the number of tasks before it.
    assert per_task == [1] * 12
    # An ended task keeps no descriptor of the job process open: a long run does not run out.
    assert len(set(seen["descriptors"][1:])) == 1


@pytest.mark.parametrize(
    "job, env, tasks, cases",
    [
        ("tasks.py", {"BENCH_TASKS": "3"}, 3, 3),
        ("tasks.py", {"BENCH_TASKS": "5", "BENCH_WIDTH": "2"}, 5, 5),
        ("cases.py", {"BENCH_CASES": "4"}, 1, 4),
        ("empty.py", {}, 0, 0),
    ],
)
def test_benchmark_jobs_run_at_a_tiny_size(tmp_path, run_tessel, swept, job, env, tasks, cases):
    stamp, memory = tmp_path / "stamp", tmp_path / "memory.json"
    env = dict(env, BENCH_STAMP=str(stamp), BENCH_MEMORY=str(memory))
    run_tessel([BENCH / "jobs" / job], swept, env, status=0)

    (results,) = (tmp_path / "runs").glob("*/results.json")
    tree = json.loads(results.read_text())
    assert [task["result"] for task in tree["tasks"]] == ["passed"] * tasks
    assert sum(len(task["sections"]) for task in tree["tasks"]) == cases
    if job == "cases.py":
        assert float(stamp.read_text()) > 0
    if job == "tasks.py":
        assert list(json.loads(memory.read_text())) == [env["BENCH_TASKS"]]
