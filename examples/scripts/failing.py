"""A test script with one failing test case."""

from tessel import quintest


class Comparison(quintest.Testcase):
    @quintest.test
    def equal(self):
        assert 1 + 1 == 3, "arithmetic is broken"

    @quintest.cleanup
    def cleanup(self):
        pass


class StillRuns(quintest.Testcase):
    @quintest.test
    def fine(self):
        pass
