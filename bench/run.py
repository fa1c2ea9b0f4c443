"""Measures tessel's runner against pytest with pytest-forked / pytest-xdist, side by side.

Each row runs both sides in turn, alternating which goes first, ``--reps`` times; the figures are
medians. A per-task (per-test) cost is the marginal one, (T(N) - T(1)) / (N - 1), so that the
start-up of the program is not spread over the tasks. Every process's output is discarded; run
directories and reports go to a temporary directory that is removed afterwards.

    python bench/run.py --tessel .venv/bin/tessel [--reps 5] [--rows seq50,par200,...]
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
JOBS = os.path.join(HERE, "jobs")
PEER_TESTS = os.path.join(HERE, "peer", "test_trivial.py")


class TimedOut(Exception):
    pass


class Bench:
    def __init__(self, tessel, peer_python, reps, timeout, workdir):
        self.tessel = tessel
        self.peer_python = peer_python
        self.reps = reps
        self.timeout = timeout
        self.workdir = workdir
        self.cache = {}

    # -- one run of each side ------------------------------------------------------------------

    def _run(self, command, env, cwd):
        environment = dict(os.environ, **env)
        for name in ("TESSEL_CONFIG", "TESSEL_CLI_STYLE", "PYTEST_ADDOPTS"):
            environment.pop(name, None)
        start = time.perf_counter()
        # A session of its own: a run given up on takes its manager and servers with it.
        proc = subprocess.Popen(
            command,
            env=environment,
            cwd=cwd,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            start_new_session=True,
        )
        try:
            _, stderr = proc.communicate(timeout=self.timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            raise TimedOut() from None
        ended = time.time()
        elapsed = time.perf_counter() - start
        if proc.returncode != 0:
            sys.exit("failed (%s): %s\n%s" % (proc.returncode, command, stderr.decode()[-3000:]))
        return elapsed, ended

    def tessel_run(self, job, **env):
        scratch = tempfile.mkdtemp(dir=self.workdir)
        try:
            env = {key: str(value) for key, value in env.items()}
            env["TESSEL_RUNS_DIR"] = os.path.join(scratch, "runs")
            for name in ("BENCH_STAMP", "BENCH_MEMORY"):
                if name in env:
                    env[name] = os.path.join(scratch, env[name])
            elapsed, ended = self._run(
                [self.tessel, "run", "job", os.path.join(JOBS, job)], env, scratch
            )
            extra = {}
            if "BENCH_STAMP" in env:
                extra["last_to_exit"] = ended - float(_read(env["BENCH_STAMP"]))
                extra["complete"] = _tessel_results_complete(env["TESSEL_RUNS_DIR"], env)
            if "BENCH_MEMORY" in env:
                extra["memory"] = json.loads(_read(env["BENCH_MEMORY"]))
            return elapsed, extra
        finally:
            shutil.rmtree(scratch, ignore_errors=True)

    def peer_run(self, tests, *options, **env):
        scratch = tempfile.mkdtemp(dir=self.workdir)
        try:
            env = {key: str(value) for key, value in env.items()}
            env["BENCH_TESTS"] = str(tests)
            command = [self.peer_python, "-m", "pytest", "-q", "-p", "no:cacheprovider"]
            # A copy in the scratch directory: no configuration of this repository applies to it.
            shutil.copy(PEER_TESTS, scratch)
            command += list(options) + [os.path.basename(PEER_TESTS)]
            if "BENCH_STAMP" in env:
                env["BENCH_STAMP"] = os.path.join(scratch, env["BENCH_STAMP"])
                command.append("--junitxml=" + os.path.join(scratch, "junit.xml"))
            elapsed, ended = self._run(command, env, scratch)
            extra = {}
            if "BENCH_STAMP" in env:
                extra["last_to_exit"] = ended - float(_read(env["BENCH_STAMP"]))
                extra["complete"] = _junit_complete(os.path.join(scratch, "junit.xml"), tests)
            return elapsed, extra
        finally:
            shutil.rmtree(scratch, ignore_errors=True)

    # -- rows ----------------------------------------------------------------------------------

    def pair(self, key, tessel, peer):
        """Median runs of both sides, alternating; cached by key. None for a side that timed out."""
        if key in self.cache:
            return self.cache[key]
        runs = {"tessel": [], "peer": []}
        sides = [("tessel", tessel), ("peer", peer)]
        dead = set()
        for rep in range(self.reps):
            for name, side in sides if rep % 2 == 0 else sides[::-1]:
                if name in dead:
                    continue
                try:
                    runs[name].append(side())
                except TimedOut:
                    dead.add(name)
        result = {name: (None if name in dead else runs[name]) for name in runs}
        self.cache[key] = result
        return result


def _read(path):
    with open(path, encoding="utf-8") as stream:
        return stream.read()


def _tessel_results_complete(runs_dir, env):
    cases = int(env.get("BENCH_CASES", "0"))
    for name in os.listdir(runs_dir):
        path = os.path.join(runs_dir, name, "results.json")
        if os.path.isfile(path):
            with open(path, encoding="utf-8") as stream:
                tree = json.load(stream)
            sections = [s for task in tree["tasks"] for s in task["sections"]]
            return tree["stoptime"] is not None and len(sections) == cases
    return False


def _junit_complete(path, tests):
    with open(path, encoding="utf-8") as stream:
        return stream.read().count("<testcase ") == tests


def median(values):
    return statistics.median(values)


def per_unit(one, many, count):
    return (median(many) - median(one)) / (count - 1)


def fmt_ms(seconds):
    return "%.1f ms" % (seconds * 1000)


def fmt_s(seconds):
    return "%.2f s" % seconds


class Table:
    def __init__(self):
        self.lines = []

    def row(self, work, ours, theirs, ratio, bound, unit=""):
        self.lines.append((work, ours, theirs, ratio, bound))
        print(self.format(self.lines[-1]), flush=True)

    @staticmethod
    def format(line):
        work, ours, theirs, ratio, bound = line
        return "| %-44s | %-14s | %-30s | %-6s | %-11s |" % (work, ours, theirs, ratio, bound)


def verdict(ratio, bound, at_least=False):
    ok = ratio >= bound if at_least else ratio <= bound
    return "%s %s%s" % ("ok" if ok else "OVER", ">=" if at_least else "<=", bound)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tessel", required=True, help="the tessel program to measure")
    parser.add_argument(
        "--peer-python",
        default=sys.executable,
        help="a Python with pytest, pytest-forked and pytest-xdist",
    )
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument(
        "--timeout",
        type=float,
        default=600,
        help="seconds a single run may take before its row is given up",
    )
    parser.add_argument("--cases", type=int, default=10000, help="test cases of the one-task row")
    parser.add_argument(
        "--rows",
        default="empty,seq50,seq200,seq1000,par200,par1000,cases",
        help="comma-separated rows to run",
    )
    options = parser.parse_args()
    rows = options.rows.split(",")
    workdir = tempfile.mkdtemp(prefix="tessel-bench-")
    bench = Bench(
        os.path.abspath(options.tessel), options.peer_python, options.reps, options.timeout, workdir
    )
    table = Table()
    floor = subprocess.run(
        [options.peer_python, os.path.join(HERE, "floor.py")],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    print(
        "load: %s; reps: %d; medians"
        % (", ".join("%.2f" % x for x in os.getloadavg()), options.reps)
    )
    print("floor (fork + join, one namespace created, set and read): %s" % fmt_ms(float(floor)))
    print(Table.format(("work", "tessel", "pytest peer", "ratio", "bound")))
    print(Table.format(("-" * 44, "-" * 14, "-" * 30, "-" * 6, "-" * 11)))
    try:
        if "empty" in rows:
            got = bench.pair(
                "empty", lambda: bench.tessel_run("empty.py"), lambda: bench.peer_run(1)
            )
            ours = median(t for t, _ in got["tessel"])
            theirs = median(t for t, _ in got["peer"])
            table.row(
                "job with no task, start to exit",
                fmt_s(ours),
                fmt_s(theirs) + " (one test)",
                "%.2f" % (ours / theirs),
                "-",
            )
        modes = {
            "seq": (1, ("--forked",), "--forked"),
            "par": (8, ("-n", "8", "--forked"), "-n 8 --forked"),
        }
        per_task = {}
        peer_per_test = {}
        for row in rows:
            mode = row[:3]
            if mode not in modes or not row[3:].isdigit():
                continue
            count = int(row[3:])
            width, peer_options, peer_label = modes[mode]

            def sides(n, width=width, peer_options=peer_options, row=row, count=count):
                memory = {"BENCH_MEMORY": "memory.json"} if n == count and n >= 1000 else {}
                return (
                    lambda: bench.tessel_run(
                        "tasks.py", BENCH_TASKS=n, BENCH_WIDTH=width, **memory
                    ),
                    lambda: bench.peer_run(n, *peer_options),
                )

            one = bench.pair(mode + "1", *sides(1))
            many = bench.pair(row, *sides(count))
            label = "%d trivial tasks %s" % (
                count,
                "one after another" if width == 1 else "%d at a time" % width,
            )
            if many["tessel"] is None or one["tessel"] is None:
                table.row(label, "> %gs a run" % options.timeout, "", "-", "<= 1.5")
                continue
            ours = per_unit([t for t, _ in one["tessel"]], [t for t, _ in many["tessel"]], count)
            theirs = per_unit([t for t, _ in one["peer"]], [t for t, _ in many["peer"]], count)
            per_task[(mode, count)] = ours
            peer_per_test[(mode, count)] = theirs
            ratio = ours / theirs
            table.row(
                label,
                fmt_ms(ours) + "/task",
                fmt_ms(theirs) + "/test (%s)" % peer_label,
                "%.2f" % ratio,
                verdict(ratio, 1.5),
            )
            forked = peer_per_test.get(("seq", count))
            if mode == "par" and forked is not None:
                # The bound on tasks run 8 at a time is also set against one forked test.
                table.row(
                    "  the same against one forked test",
                    fmt_ms(ours) + "/task",
                    fmt_ms(forked) + "/test (--forked)",
                    "%.2f" % (ours / forked),
                    verdict(ours / forked, 1.5),
                )
            memories = [extra["memory"] for _, extra in many["tessel"] if "memory" in extra]
            if memories:
                growth = median(m[str(count)] / m["100"] for m in memories) - 1
                table.row(
                    "job process memory, %d tasks vs 100 (%s)" % (count, mode),
                    "%+.1f%%" % (growth * 100),
                    "",
                    "-",
                    verdict(growth * 100, 10),
                )
        for count in (200, 1000):
            if ("seq", count) in per_task and ("par", count) in per_task:
                speedup = per_task[("seq", count)] / per_task[("par", count)]
                table.row(
                    "%d tasks: 8 at a time vs one at a time" % count,
                    "%.1fx faster" % speedup,
                    "",
                    "-",
                    verdict(speedup, 3, at_least=True),
                )
        if "cases" in rows:
            cases = options.cases
            got = bench.pair(
                "cases",
                lambda: bench.tessel_run("cases.py", BENCH_CASES=cases, BENCH_STAMP="stamp"),
                lambda: bench.peer_run(cases, BENCH_STAMP="stamp"),
            )
            if got["tessel"] is None:
                table.row(
                    "one task of %d trivial test cases" % cases,
                    "> %gs" % options.timeout,
                    "",
                    "-",
                    "<= 1.5",
                )
            else:
                ours = median(t for t, _ in got["tessel"])
                theirs = median(t for t, _ in got["peer"])
                table.row(
                    "one task of %d trivial test cases" % cases,
                    fmt_s(ours),
                    fmt_s(theirs) + " (--junitxml)",
                    "%.2f" % (ours / theirs),
                    verdict(ours / theirs, 1.5),
                )
                ours = median(e["last_to_exit"] for _, e in got["tessel"])
                theirs = median(e["last_to_exit"] for _, e in got["peer"])
                complete = all(e["complete"] for _, e in got["tessel"] + got["peer"])
                table.row(
                    "%d cases: last case to exit" % cases,
                    fmt_s(ours),
                    fmt_s(theirs),
                    "%.2f" % (ours / theirs),
                    verdict(ours, 0.5) + " s",
                )
                print("results files complete after every run: %s" % ("yes" if complete else "NO"))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    print("load after: %s" % ", ".join("%.2f" % x for x in os.getloadavg()))


if __name__ == "__main__":
    main()
