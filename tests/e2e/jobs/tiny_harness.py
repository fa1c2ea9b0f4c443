"""A test harness for end-to-end job runs. It runs no test script: the script's file name says
what the task does ("fails" raises, "hangs" sleeps until it is stopped, anything else passes)."""

import os
import time

from tessel.results import Passed


class QuinReporter:
    def __init__(self, **kwargs):
        pass


class Main:
    def run(self, testable, reporter=None, **kwargs):
        name = os.path.basename(str(testable))
        if "fails" in name:
            raise ValueError("harness failure in %s" % name)
        if "hangs" in name:
            with open(name + ".pid", "w") as out:
                out.write(str(os.getpid()))
            time.sleep(60)
        return Passed
