"""The benchmark's figures: a per-task cost fitted over several task counts and shown with its
spread, and never a number, negative or not, where that spread is larger than the figure."""

import importlib.util
import itertools
from pathlib import Path

import pytest

RUN = Path(__file__).resolve().parents[1] / "bench" / "run.py"
_spec = importlib.util.spec_from_file_location("bench_run", RUN)
bench = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(bench)


def runs(start, cost, deviations, counts=(1, 50, 100, 200)):
    """(count, seconds) of three runs at each count: `start` + `cost` a task, each run off by the
    next of `deviations` (seconds, taken in turn)."""
    off = itertools.cycle(deviations)
    return [(n, start + cost * n + next(off)) for n in counts for _ in range(3)]


@pytest.mark.parametrize(
    "points, shown",
    [
        # A cost well above the noise: a number with its spread.
        (runs(0.4, 0.005, [0.0, 0.002, -0.002]), "5.0±0.0 ms/task"),
        (runs(0.4, 0.0005, [0.0, 0.004, -0.004]), "0.50±0.03 ms/task"),
        # The peer's 200 tests 8 at a time: the median at 200 below the one at 1 (a cost of
        # -0.5 ms taken from those two alone), the whole a scatter of 0.1 s around 1.15 s.
        (
            [(1, 1.25), (1, 1.2), (1, 1.1), (50, 1.1), (50, 1.22), (50, 1.15)]
            + [(100, 1.2), (100, 1.08), (100, 1.17), (200, 1.1), (200, 1.05), (200, 1.24)],
            "within noise (±0.5 ms)",
        ),
        # Runs that get faster with more tasks, however steadily, measure no cost.
        (runs(1.0, -0.001, [0.0, 0.001, -0.001]), "within noise (±0.0 ms)"),
        # Too few runs to tell a spread.
        ([(1, 0.4), (200, 1.4)], "within noise"),
    ],
    ids=["clear", "clear-below-1-ms", "median-at-200-below-median-at-1", "falling", "two-runs"],
)
def test_a_cost_is_a_number_only_above_its_spread(points, shown):
    assert bench.fmt_cost(bench.fit_slope(points), "task") == shown


@pytest.mark.parametrize(
    "ours, theirs, ratio, judged",
    [
        ((0.005, 0.0005), (0.004, 0.0004), "1.25±0.18", "ok <=1.5"),
        ((0.008, 0.0005), (0.004, 0.0004), "2.00±0.24", "OVER <=1.5"),
        # Each figure above its own spread, their ratio not above the spread carried over.
        ((0.005, 0.004), (0.005, 0.004), "within noise", "not judged"),
        # Either figure within noise: so is the ratio, whatever its sign would have been.
        ((0.005, 0.0005), (-0.0005, 0.0008), "within noise", "not judged"),
        ((-0.001, 0.0001), (0.004, 0.0004), "within noise", "not judged"),
    ],
    ids=["under", "over", "ratio-noisy", "theirs-noisy", "ours-negative"],
)
def test_a_ratio_of_costs_carries_their_spread(ours, theirs, ratio, judged):
    quotient = bench.Figure(*ours).over(bench.Figure(*theirs))
    assert (bench.fmt_ratio(quotient), bench.verdict(quotient, 1.5)) == (ratio, judged)


def test_a_row_is_fitted_over_several_task_counts():
    assert bench.fit_counts(1000) == [1, 250, 500, 1000]
    assert bench.fit_counts(2) == [1, 2]
