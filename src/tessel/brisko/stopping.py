"""Ctrl+C, SIGTERM and SIGHUP to the job process while a run runs.

A run has to end the same way however it is stopped: its tasks stopped, its results
files, mail report and archive still written. So ``StopSignals``, entered by
``BriskoRuntime.run`` from its start, turns the first of these signals into an exception
where the job is (``KeyboardInterrupt``, or ``Terminated`` for SIGTERM and ``HungUp``
for SIGHUP: a closed terminal or a dropped remote session, which would otherwise end the
job process at once and lose the run) and lets the job stop its tasks; one that comes
after it, or once the run is stopping, is only noted, so that a second Ctrl+C cannot cut
the clean-up short. While the run starts (``starting``: its configuration, its
components and plugins built, its manager started), every signal raises where it lands,
without a line of its own: the runtime undoes what start-up made and tells of the stop
in one line, and a plugin's constructor that caught the first stop is left at the next.
The forks of start-up (the manager's, the report service's) are made with the signals
blocked, and the report service's start is held, since a helper forked but not yet known
could not be stopped. ``take_back()`` puts the run's handlers back where a plugin set
its own. While the job's clean-up stops its tasks and sweeps what they left, a signal is
held and only noted, so that those waits always complete. The post-job stage of the
plugins (``post_job_stage``) can be cut short however the run stopped before: a stop
signal there ends the post-job stage of the plugin that runs it, which the plugin
manager records as that plugin's error before it goes on with the others, and a second
one ends the rest of the stage at once, so that a plugin that hangs (a clean waiting on
a device) can always be left. ``received`` keeps the signals in the order they came; the
runtime reads the first of them for its exit status (130 for Ctrl+C, 143 for SIGTERM,
129 for SIGHUP). A SIGHUP that the job process was started ignoring (``nohup``) stays
ignored.

A process forked from the job process while ``StopSignals`` is in effect starts
with the signals' own effects again: Python's Ctrl+C handler and the default
actions of SIGTERM and SIGHUP (or SIGHUP ignored, as it was). Importing this
module registers that with ``os.register_at_fork``. A task child is the one
exception for Ctrl+C: the task's fork, made with the stop signals blocked, sets
Python's handler in the child itself before it lets them through, and is made
inside ``StopSignals.task_fork`` to leave it to that. The mark is the forking
thread's own, so that another thread's fork meanwhile is not taken for a task's.

``held()`` and the task-fork mark nest: each counts its blocks, and holds until
the outermost one is left.
"""

import _signal
import contextlib
import logging
import os
import signal
import threading

from tessel.utils import sig_handlers

__all__ = ["HungUp", "StopSignals", "Terminated"]

# The runner's own: a traceback of a stop that this module raised in a plugin's stage ends where
# the stop came, not in the handler that raised it.
__brisko_infra__ = True

# The runtime's records keep the one logger name that logs and their filters know,
# whichever of its modules makes them.
logger = logging.getLogger("tessel.brisko.main")


class Terminated(KeyboardInterrupt):
    """SIGTERM reached the job process: the run stops as after Ctrl+C."""


class HungUp(Terminated):
    """SIGHUP reached the job process: the run stops as after SIGTERM."""


class _TaskFork(threading.local):
    """``with StopSignals.task_fork:`` marks the forks that this thread makes in the block as
    a task's: the child keeps the SIGINT handler it inherited, for its run to set. Blocks nest:
    the mark is on until the outermost one is left."""

    depth = 0

    @property
    def on(self):
        return self.depth > 0

    def __enter__(self):
        self.depth += 1
        return self

    def __exit__(self, *exc_info):
        self.depth -= 1


class _StageStops:
    """The stop signals of one post-job stage: how many came, and the plugin whose stage runs
    (None between two plugins)."""

    def __init__(self):
        self.count = 0
        self.plugin = None

    @property
    def ended(self):
        """Whether the rest of the stage is to be left: a second stop came."""
        return self.count >= 2

    @contextlib.contextmanager
    def running(self, name):
        """The block runs the post-job stage of the plugin `name`: a stop signal meanwhile
        raises in it."""
        self.plugin = name
        try:
            yield
        finally:
            self.plugin = None


class StopSignals:
    """Ctrl+C, SIGTERM and SIGHUP for the job process, while the run runs.

    The first one raises where the job is (``KeyboardInterrupt``, ``Terminated``,
    ``HungUp``), so that the job stops its tasks and the run still writes its results; one
    that comes once the run is stopping (``stopping``, or after the first) only is noted in
    ``received``, so that it cannot cut the clean-up short; inside ``held()`` the first one is
    only noted, for ``raise_held()`` to raise. While ``starting``, each one raises, silently,
    outside ``held()``. Inside ``post_job_stage()`` each one raises in the plugin whose stage
    runs, whatever came before. A process forked from the job process meanwhile starts with the
    signals' own effects.
    """

    active = None
    # On in a thread while it forks a task's child; read in the child, on that same thread.
    task_fork = _TaskFork()

    def __init__(self, starting=False):
        self.received = []
        self.stopping = False
        # While the run starts (``starting``), every stop raises where it lands, without a line:
        # the runtime tells of it as it ends the run.
        self.starting = starting
        # How many held() blocks are open; while any is, a signal is only noted.
        self._holds = 0
        # The stops of the post-job stage while it runs, else None.
        self._stage = None
        self._saved = {}

    def __enter__(self):
        for signum in sig_handlers.STOP_SIGNALS:
            if signum == signal.SIGHUP and signal.getsignal(signum) == signal.SIG_IGN:
                continue
            self._saved[signum] = signal.signal(signum, self._handle)
        StopSignals.active = self
        return self

    def __exit__(self, *exc_info):
        StopSignals.active = None
        for signum, handler in self._saved.items():
            signal.signal(signum, handler)

    def take_back(self):
        """Puts this run's handlers back, in place of whatever replaced them meanwhile (a
        plugin's own): a SIGHUP ignored from the start (``nohup``) is ignored again."""
        for signum in sig_handlers.STOP_SIGNALS:
            signal.signal(signum, self._handle if signum in self._saved else signal.SIG_IGN)

    @contextlib.contextmanager
    def held(self):
        """The block is cut short by no stop signal: one that comes meanwhile is noted (its
        warning line, ``received``). Blocks nest."""
        self._holds += 1
        try:
            yield
        finally:
            self._holds -= 1

    @contextlib.contextmanager
    def post_job_stage(self):
        """The block runs the post-job stage of the plugins; gives its ``_StageStops``, whose
        ``running(name)`` marks the stage of each plugin. A stop signal while a plugin's stage
        runs raises there, the first as every later one, whether or not the run was stopped
        before; ``ended`` tells, from the second on, that the rest of the stage is to be
        left."""
        outer, self._stage = self._stage, _StageStops()
        try:
            yield self._stage
        finally:
            self._stage = outer

    def raise_held(self):
        """Raises for the first signal, if one came while held."""
        if self.received:
            raise self._interrupt(self.received[0])

    @staticmethod
    def _interrupt(signum):
        if signum == signal.SIGHUP:
            return HungUp()
        return Terminated() if signum == signal.SIGTERM else KeyboardInterrupt()

    def _handle(self, signum, frame):
        name = signal.Signals(signum).name
        first = not self.received
        self.received.append(signum)
        stage = self._stage
        if stage is not None:
            self._stage_stop(stage, signum, name)
            return
        if self.stopping or not (first or self.starting):
            logger.warning("%s received while the run is stopping: it finishes its clean-up", name)
            return
        if self._holds:
            # Nothing raises for it, so no other line tells of it: Ctrl+C gets its line too.
            logger.warning("%s received: stopping the run", name)
            return
        if self.starting:
            # A later one too: a plugin's constructor that caught the first can still be left.
            raise self._interrupt(signum)
        # Ctrl+C is told of where it stops the job (the job's "Ctrl+C keyboard interrupt
        # detected...").
        if signum != signal.SIGINT:
            logger.warning("%s received: stopping the run", name)
        raise self._interrupt(signum)

    def _stage_stop(self, stage, signum, name):
        stage.count += 1
        if stage.ended:
            logger.warning("%s received again: ending the post-job stage", name)
        elif stage.plugin is not None and self._holds:
            # Inside a block that no stop may cut: the plugin's stage goes on.
            logger.warning(
                "%s received while the post-job stage of %s finishes what it must: a second stop "
                "ends the post-job stage",
                name,
                stage.plugin,
            )
        elif stage.plugin is not None:
            logger.warning("%s received: ending the post-job stage of %s", name, stage.plugin)
        else:
            logger.warning("%s received: a second stop ends the post-job stage", name)
        if stage.plugin is not None and not self._holds:
            raise self._interrupt(signum)

    @staticmethod
    def after_fork_in_child():
        if StopSignals.active is not None:
            taken = StopSignals.active._saved
            StopSignals.active = None
            # The C functions themselves, with their own plain numbers: signal.signal would
            # also turn the handler it replaces into a Handlers member, which for a method
            # raises and formats a ValueError in every task child, right after its fork.
            # A task child gets Python's Ctrl+C handler back once, from its own run.
            if not StopSignals.task_fork.on:
                _signal.signal(_signal.SIGINT, signal.default_int_handler)
            _signal.signal(_signal.SIGTERM, _signal.SIG_DFL)
            if _signal.SIGHUP in taken:
                _signal.signal(_signal.SIGHUP, _signal.SIG_DFL)


os.register_at_fork(after_in_child=StopSignals.after_fork_in_child)
