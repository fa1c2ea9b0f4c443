"""quintest: the test harness that runs one test script for a task.

A test script is a Python file with up to three kinds of sections, run in
this order: one common setup, the test cases in the order the script defines
them, and one common cleanup. Each section holds steps, the methods marked
with a decorator::

    from tessel import quintest

    class CommonSetup(quintest.CommonSetup):
        @quintest.subsection
        def connect(self, testbed):           # parameters by name, see below
            ...

    class PingTest(quintest.Testcase):
        groups = ("sanity",)                  # optional, read by ``groups``

        @quintest.setup
        def prepare(self):
            ...

        @quintest.test
        def ping(self, count=3):
            assert count > 0, "nothing to ping"

        @quintest.cleanup
        def tidy(self):
            ...

    class CommonCleanup(quintest.CommonCleanup):
        @quintest.subsection
        def disconnect(self):
            quintest.skip("nothing to disconnect")

The names a test script uses:

``CommonSetup``, ``Testcase``, ``CommonCleanup``
    The base classes of the sections (the script's classes may have any name).
    A common setup is reported with the id "common_setup", a common cleanup
    with "common_cleanup", a test case with its class attribute ``uid`` when
    it sets one, else its class name. Inside a step, ``self.uid`` is that id
    and ``self.parameters`` the mapping of the run's parameters.
``subsection``
    Marks a step of a common setup or common cleanup.
``setup``, ``test``, ``cleanup``
    Mark the steps of a test case; its setup steps run first, then its test
    steps, then its cleanup steps, each group in the order of definition.
``skip(reason)``
    Ends the current step as skipped.

A step's result: passed when it returns; failed when it raises
``AssertionError``; errored when it raises any other exception; skipped after
``skip``. A failed, errored or blocked step of a common setup blocks the rest
of the common setup and every test case; a failed setup step of a test case
blocks its test steps, while its cleanup steps still run. The common cleanup
always runs in full. A section's result is the roll-up of its steps' results,
the script's result the roll-up of its sections' results (skipped when no
section ran).

Parameters: a step receives, by the names of its parameters, ``testbed``,
``logbay_dir`` and every further keyword argument of the task that runs the
script; a step with a ``**`` parameter receives them all.

Selection: ``uids``, when given, is called with the id of each section; a
section for which it is false does not run and is not reported. ``groups``,
when given, is called with the ``groups`` of each test case (none when the
class sets none), and selects test cases the same way.

Reporting: :class:`QuinReporter` reports the task and each section, with its
type and result, through the run's report client; sections of the script are
the level-1 sections ("CommonSetup", "Testcase", "CommonCleanup") and steps
the level-2 ones ("Subsection", "SetupSection", "TestSection",
"CleanupSection"). For each step it records where the step's text lies in the
task log (``logs``: "file" relative to the run directory, "begin" as a byte
offset, "size" in characters), when the process has a task log.
"""

from .main import Main
from .reporter import QuinReporter
from .sections import (
    CommonCleanup,
    CommonSetup,
    SkipSection,
    Testcase,
    cleanup,
    setup,
    skip,
    subsection,
    test,
)

__all__ = [
    "Main",
    "QuinReporter",
    "CommonSetup",
    "Testcase",
    "CommonCleanup",
    "subsection",
    "setup",
    "test",
    "cleanup",
    "skip",
    "SkipSection",
]
