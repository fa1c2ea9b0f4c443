"""quintest: the test harness that runs one test script for a task and reports it.

A task's process hands the harness a script and a reporter:
``Main().run(testable, reporter, uids=None, groups=None, testbed=None,
logbay_dir=None, **script_args)`` imports the script as a module of its own
(:mod:`.main`), finds its sections (:mod:`.sections`), runs them, reports the
task and every section as it goes through :class:`QuinReporter`
(:mod:`.reporter`), and returns the script's rolled-up result. A script is a
Python file with up to three kinds of sections, run in this order: one common
setup, the test cases in the order the script defines them, and one common
cleanup. Each section holds steps, the methods marked with a decorator::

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

The script's classes derive from ``CommonSetup``, ``Testcase`` and
``CommonCleanup`` and may have any name. A common setup is reported with the id
"common_setup", a common cleanup with "common_cleanup", a test case with its
class attribute ``uid`` when it sets one, else its class name; inside a step,
``self.uid`` is that id and ``self.parameters`` the mapping of the run's
parameters. ``subsection`` marks the steps of a common setup or common cleanup;
``setup``, ``test`` and ``cleanup`` mark those of a test case, which runs its
setup steps first, then its test steps, then its cleanup steps, each group in
the order of definition. ``skip(reason)`` ends the current step as skipped (it
raises ``SkipSection``).

A step passes when it returns, fails when it raises ``AssertionError``, errors
when it raises any other exception, and is skipped after ``skip``. A failed,
errored or blocked step of a common setup blocks the rest of the common setup
and every test case; a failed setup step of a test case blocks its test steps,
while its cleanup steps still run; the common cleanup always runs in full. A
section's result is the roll-up of its steps' results, the script's result the
roll-up of its sections' results (skipped when no section ran). A step receives,
by the names of its parameters, ``testbed``, ``logbay_dir`` and every further
keyword argument of the task that runs the script, and a step with a ``**``
parameter receives them all. ``uids``, when given, is called with the id of each
section, and a section for which it is false neither runs nor is reported;
``groups``, when given, is called with the ``groups`` of each test case (none
when the class sets none) and selects test cases the same way.

The reporter sends the sections of the script as the level-1 sections of the
task ("CommonSetup", "Testcase", "CommonCleanup") and their steps as the
level-2 ones ("Subsection", "SetupSection", "TestSection", "CleanupSection"),
each with its type and result, through the run's report client. When the
process has a task log, each step also records where its text lies in it
(``logs``: "file" relative to the run directory, "begin" as a byte offset,
"size" in characters). An error that ends the script's run (a script that
fails on import, or whose sections are not well formed) passes on to the
caller, and the task is reported errored with the error's line as its detail.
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
