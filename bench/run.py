"""Measures tessel's runner against pytest with pytest-forked / pytest-xdist, side by side.

Each row runs both sides in turn, alternating which goes first, ``--reps`` times; the times are
medians. A per-task (per-test) cost is the marginal one, so that the start-up of the program is
not spread over the tasks: the least-squares slope of a run's time over its number of tasks,
fitted to every run at 1, N/4, N/2 and N tasks. It is shown with its spread, twice the slope's
standard error. A cost whose spread is larger than itself, or that is not above zero, is below
what the machine's noise lets a run of this size tell apart, and is printed as "within noise"
instead of a number; so is a ratio whose spread, carried over from its two figures, is larger
than itself, and a bound is then not judged. Every process's output is discarded; run
directories and reports go to a temporary directory that is removed afterwards.

    python bench/run.py --tessel .venv/bin/tessel [--reps 5] [--rows seq50,par200,...]
"""

import argparse
import json
import math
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


# The task counts a marginal cost is fitted over, as fractions of the row's count; one task too.
FIT_FRACTIONS = (0.25, 0.5, 1)


def fit_counts(count):
    return sorted({1, *(max(1, round(count * fraction)) for fraction in FIT_FRACTIONS)})


class Figure:
    """A measured value with its spread (about a 95% interval: twice its standard error)."""

    def __init__(self, value, spread):
        self.value = value
        self.spread = spread

    @property
    def noise(self):
        # A cost or a ratio of costs below zero is never real: only noise makes one.
        return not self.value > 0 or self.spread > self.value

    def over(self, other):
        """This figure divided by `other`, the spread carried over from both."""
        if self.noise or other.noise:
            return Figure(0.0, math.inf)
        value = self.value / other.value
        relative = math.hypot(self.spread / self.value, other.spread / other.value)
        return Figure(value, value * relative)


def fit_slope(points):
    """The least-squares slope of `points` ((count, seconds) each), as a Figure."""
    if len({x for x, _ in points}) < 2 or len(points) < 3:
        return Figure(0.0, math.inf)
    mean_x = statistics.fmean(x for x, _ in points)
    mean_y = statistics.fmean(y for _, y in points)
    sxx = sum((x - mean_x) ** 2 for x, _ in points)
    slope = sum((x - mean_x) * (y - mean_y) for x, y in points) / sxx
    intercept = mean_y - slope * mean_x
    residuals = sum((y - intercept - slope * x) ** 2 for x, y in points)
    standard_error = math.sqrt(residuals / (len(points) - 2) / sxx)
    return Figure(slope, 2 * standard_error)


def fmt_ms(seconds):
    return "%.1f ms" % (seconds * 1000)


def fmt_cost(figure, unit):
    spread = figure.spread * 1000
    if figure.noise:
        return "within noise (±%.1f ms)" % spread if math.isfinite(spread) else "within noise"
    value = figure.value * 1000
    places = 2 if value < 1 else 1
    return "%.*f±%.*f ms/%s" % (places, value, places, spread, unit)


def fmt_ratio(figure, suffix=""):
    if figure.noise:
        return "within noise"
    return "%.2f±%.2f%s" % (figure.value, figure.spread, suffix)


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
        return "| %-44s | %-26s | %-45s | %-12s | %-16s |" % (work, ours, theirs, ratio, bound)


def verdict(ratio, bound, at_least=False):
    if isinstance(ratio, Figure):
        if ratio.noise:
            return "not judged"
        ratio = ratio.value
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
        "load: %s; reps: %d; times are medians; per-task costs are fitted over %s of a row's "
        "tasks (and one), ± twice their standard error"
        % (
            ", ".join("%.2f" % x for x in os.getloadavg()),
            options.reps,
            ", ".join("%g" % fraction for fraction in FIT_FRACTIONS),
        )
    )
    print("floor (fork + join, one namespace created, set and read): %s" % fmt_ms(float(floor)))
    print(Table.format(("work", "tessel", "pytest peer", "ratio", "bound")))
    print(Table.format(("-" * 44, "-" * 26, "-" * 45, "-" * 12, "-" * 16)))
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

            def sides(n, width=width, peer_options=peer_options, count=count):
                memory = {"BENCH_MEMORY": "memory.json"} if n == count and n >= 1000 else {}
                return (
                    lambda: bench.tessel_run(
                        "tasks.py", BENCH_TASKS=n, BENCH_WIDTH=width, **memory
                    ),
                    lambda: bench.peer_run(n, *peer_options),
                )

            fitted = {n: bench.pair(mode + str(n), *sides(n)) for n in fit_counts(count)}
            many = fitted[count]
            label = "%d trivial tasks %s" % (
                count,
                "one after another" if width == 1 else "%d at a time" % width,
            )
            if any(got["tessel"] is None for got in fitted.values()):
                table.row(label, "> %gs a run" % options.timeout, "", "-", "<= 1.5")
                continue
            ours = fit_slope([(n, t) for n, got in fitted.items() for t, _ in got["tessel"]])
            theirs = fit_slope([(n, t) for n, got in fitted.items() for t, _ in got["peer"]])
            per_task[(mode, count)] = ours
            peer_per_test[(mode, count)] = theirs
            ratio = ours.over(theirs)
            table.row(
                label,
                fmt_cost(ours, "task"),
                fmt_cost(theirs, "test") + " (%s)" % peer_label,
                fmt_ratio(ratio),
                verdict(ratio, 1.5),
            )
            forked = peer_per_test.get(("seq", count))
            if mode == "par" and forked is not None:
                # The bound on tasks run 8 at a time is also set against one forked test.
                ratio = ours.over(forked)
                table.row(
                    "  the same against one forked test",
                    fmt_cost(ours, "task"),
                    fmt_cost(forked, "test") + " (--forked)",
                    fmt_ratio(ratio),
                    verdict(ratio, 1.5),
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
                speedup = per_task[("seq", count)].over(per_task[("par", count)])
                table.row(
                    "%d tasks: 8 at a time vs one at a time" % count,
                    fmt_ratio(speedup, "x faster"),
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
