"""A demo job: three test scripts run side by side, then one that outlives its time limit.

All but the first end badly on purpose, to show how a run reports them: the run ends with exit
status 1, and the job says so on the console.

Run it with ``tessel run job examples/demo_job.py``; the run directory it names at
the end holds the job log, one log per task and the results.
"""

import logging
import os

from tessel.brisko import Task

logger = logging.getLogger(__name__)

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scripts")


def main(runtime):
    # Started together, waited for together: the three run at the same time.
    tasks = [
        Task(os.path.join(SCRIPTS, name), greeting="hi")
        for name in ("passing.py", "failing.py", "raising.py")
    ]
    for task in tasks:
        task.start()
    for task in tasks:
        task.wait(max_runtime=120)
        logger.info("%s (%s): %s", task.taskid, os.path.basename(task.testscript), task.result)

    hanging = Task(os.path.join(SCRIPTS, "hanging.py"), taskid="hanging")
    hanging.start()
    try:
        hanging.wait(max_runtime=2)
    except TimeoutError as error:
        logger.warning("%s", error)
        hanging.join()  # reaped here, it is not left dangling for the job to find
        logger.info("%s (hanging.py): %s", hanging.taskid, hanging.result)

    # Said last, just above the run's summary, so that no one takes these ends for faults.
    logger.info(
        "Planned: failing.py fails, raising.py raises and hanging.py is stopped at its time "
        "limit, to show how a run reports them; the run exits with status 1."
    )
