"""A test script whose sections all pass (one step skips itself)."""

import logging

from tessel import quintest

logger = logging.getLogger(__name__)


class CommonSetup(quintest.CommonSetup):
    @quintest.subsection
    def check_parameters(self, testbed, greeting="hello"):
        logger.info("testbed: %s, greeting: %s", testbed, greeting)


class Arithmetic(quintest.Testcase):
    groups = ("sanity",)

    @quintest.setup
    def prepare(self):
        self.numbers = [1, 2, 3]

    @quintest.test
    def adds_up(self):
        assert sum(self.numbers) == 6

    @quintest.test
    def not_yet(self):
        quintest.skip("waiting for the next release")


class Strings(quintest.Testcase):
    @quintest.test
    def upper(self):
        assert "tessel".upper() == "TESSEL"


class CommonCleanup(quintest.CommonCleanup):
    @quintest.subsection
    def tidy(self):
        logger.info("nothing left behind")
