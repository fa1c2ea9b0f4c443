"""Benchmark job: BENCH_TASKS trivial tasks, BENCH_WIDTH at a time (one after another by default).

With BENCH_MEMORY set, the job process's resident memory after the 100th finished task and after
the last one is written there as JSON ({"100": bytes, "<last>": bytes}).
"""

import collections
import json
import os

import psutil

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "trivial.py")
CHECKPOINTS = (100,)


def main(runtime):
    count = int(os.environ.get("BENCH_TASKS", "1"))
    width = int(os.environ.get("BENCH_WIDTH", "1"))
    memory_file = os.environ.get("BENCH_MEMORY")
    memory = {}
    finished = 0

    def done(task):
        nonlocal finished
        task.wait()
        finished += 1
        if memory_file and (finished in CHECKPOINTS or finished == count):
            memory[str(finished)] = psutil.Process().memory_info().rss

    running = collections.deque()
    for _ in range(count):
        if len(running) == width:
            done(running.popleft())
        task = runtime.tasks.Task(SCRIPT)
        task.start()
        running.append(task)
    while running:
        done(running.popleft())

    if memory_file:
        with open(memory_file, "w", encoding="utf-8") as out:
            json.dump(memory, out)
