"""Ctrl+C, SIGTERM and SIGHUP to the job process while a run runs.

A run has to end the same way however it is stopped: its tasks stopped, its
results files, mail report and archive still written. So ``StopSignals``, entered
by ``BriskoRuntime.run`` from its start, turns the first of these signals into an
exception where the job is (``KeyboardInterrupt``, or ``Terminated`` for SIGTERM
and ``HungUp`` for SIGHUP: a closed terminal or a dropped remote session, which
would otherwise end the job process at once and lose the run) and lets the job
stop its tasks; one that comes after it, or once the run is
stopping, is only noted, so that a second Ctrl+C cannot cut the clean-up short.
During start-up (the run's configuration, its manager's and its report service's
start) the first signal is held, since a half-started helper could not be stopped.
``received`` keeps the
signals in the order they came; the runtime reads the first of them for its exit
status (130 for Ctrl+C, 143 for SIGTERM, 129 for SIGHUP). A SIGHUP that the job
process was started ignoring (``nohup``) stays ignored.

A process forked from the job process while ``StopSignals`` is in effect starts
with the signals' own effects again: Python's Ctrl+C handler and the default
actions of SIGTERM and SIGHUP (or SIGHUP ignored, as it was). Importing this
module registers that with ``os.register_at_fork``. A task child is the one
exception for Ctrl+C: it gets Python's handler back from its own run, first thing
(``Task.run``), and the task's fork is made inside ``StopSignals.task_fork`` to
leave it to that. The mark is the forking thread's own, so that another thread's
fork meanwhile is not taken for a task's.
"""

import _signal
import contextlib
import logging
import os
import signal
import threading

__all__ = ["HungUp", "StopSignals", "Terminated"]

# The runtime's records keep the one logger name that logs and their filters know,
# whichever of its modules makes them.
logger = logging.getLogger("tessel.brisko.main")


class Terminated(KeyboardInterrupt):
    """SIGTERM reached the job process: the run stops as after Ctrl+C."""


class HungUp(Terminated):
    """SIGHUP reached the job process: the run stops as after SIGTERM."""


class _TaskFork(threading.local):
    """``with StopSignals.task_fork:`` marks the forks that this thread makes in the block as
    a task's: the child keeps the SIGINT handler it inherited, for its run to set."""

    on = False

    def __enter__(self):
        self.on = True
        return self

    def __exit__(self, *exc_info):
        self.on = False


class StopSignals:
    """Ctrl+C, SIGTERM and SIGHUP for the job process, while the run runs.

    The first one raises where the job is (``KeyboardInterrupt``, ``Terminated``,
    ``HungUp``), so that the job stops its tasks and the run still writes its results; one
    that comes once the run is stopping (``stopping``, or after the first) only is noted in
    ``received``, so that it cannot cut the clean-up short; inside ``held()`` the first one is
    only noted, for ``raise_held()`` to raise. A process forked from the job process meanwhile
    starts with the signals' own effects.
    """

    active = None
    # On in a thread while it forks a task's child; read in the child, on that same thread.
    task_fork = _TaskFork()

    def __init__(self):
        self.received = []
        self.stopping = False
        self._holding = False
        self._saved = {}

    def __enter__(self):
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            if signum == signal.SIGHUP and signal.getsignal(signum) == signal.SIG_IGN:
                continue
            self._saved[signum] = signal.signal(signum, self._handle)
        StopSignals.active = self
        return self

    def __exit__(self, *exc_info):
        StopSignals.active = None
        for signum, handler in self._saved.items():
            signal.signal(signum, handler)

    @contextlib.contextmanager
    def held(self):
        self._holding = True
        try:
            yield
        finally:
            self._holding = False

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
        if self.stopping or not first:
            logger.warning("%s received while the run is stopping: it finishes its clean-up", name)
            return
        if signum != signal.SIGINT:
            logger.warning("%s received: stopping the run", name)
        if not self._holding:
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
