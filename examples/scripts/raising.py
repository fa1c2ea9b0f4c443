"""A test script whose step raises an exception other than an assertion: it errors."""

from tessel import quintest


class Lookup(quintest.Testcase):
    @quintest.test
    def missing_key(self):
        {}["device"]
