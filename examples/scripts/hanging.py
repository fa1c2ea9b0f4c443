"""A test script that starts a helper process and never finishes: a task time-out stops both."""

import subprocess
import sys
import time

from tessel import quintest


class Hang(quintest.Testcase):
    @quintest.test
    def wait_forever(self):
        subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
        while True:
            time.sleep(1)
