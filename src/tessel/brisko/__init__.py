"""The job runner of tessel.

While a run is in progress, ``runtime`` is its runtime and ``Task`` and
``run`` are those of its task manager, for job files to use. Between runs
``runtime`` is an idle runtime without a job, so that a task made outside a
run is refused with a clear error.
"""


class IdleRuntime:
    """The runtime when no run is in progress: there is no job and no task manager."""

    job = None
    tasks = None


runtime = IdleRuntime()
Task = None
run = None
