"""The job runner of tessel.

While a run is in progress, ``runtime`` is its runtime and ``Task`` and
``run`` are those of its task manager, for job files to use.
"""

runtime = None
Task = None
run = None
