"""One test case that does nothing."""

from tessel import quintest


class Trivial(quintest.Testcase):
    @quintest.test
    def check(self):
        pass
