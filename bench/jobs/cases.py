"""Benchmark job: one task whose test script has BENCH_CASES trivial test cases."""

import os

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "cases.py")


def main(runtime):
    task = runtime.tasks.Task(SCRIPT)
    task.start()
    task.wait()
