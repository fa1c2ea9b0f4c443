"""BENCH_CASES test cases that do nothing; the last one writes the time it ends to BENCH_STAMP."""

import os
import time

from tessel import quintest

COUNT = int(os.environ.get("BENCH_CASES", "1"))
STAMP = os.environ.get("BENCH_STAMP")


def _check(self):
    pass


def _check_and_stamp(self):
    with open(STAMP, "w", encoding="utf-8") as out:
        out.write(repr(time.time()))


for _number in range(COUNT):
    _last = STAMP and _number == COUNT - 1
    _name = "Case%05d" % _number
    globals()[_name] = type(
        _name,
        (quintest.Testcase,),
        {"__module__": __name__, "check": quintest.test(_check_and_stamp if _last else _check)},
    )
