"""BENCH_TESTS tests that do nothing; the last one writes the time it ends to BENCH_STAMP."""

import os
import time

import pytest

COUNT = int(os.environ.get("BENCH_TESTS", "1"))
STAMP = os.environ.get("BENCH_STAMP")


@pytest.mark.parametrize("number", range(COUNT))
def test_trivial(number):
    if STAMP and number == COUNT - 1:
        with open(STAMP, "w", encoding="utf-8") as out:
            out.write(repr(time.time()))
