"""Ctrl+C, SIGTERM and SIGHUP to the job process while a run runs.

A run has to end the same way however it is stopped: its tasks stopped, its results
files, mail report and archive still written. ``StopSignals``, entered by
``BriskoRuntime.run`` from its start, is the one place that decides what such a signal
does, from two things: the run's ``phase``, and whether the runner's own work is under way
where the signal would land (``runners_work()``). Where it raises, it raises
``KeyboardInterrupt``, or ``Terminated`` for SIGTERM and ``HungUp`` for SIGHUP (a closed
terminal or a dropped remote session, which would otherwise end the job process at once
and lose the run).

By phase:

- ``STARTING`` (its configuration read, its components and plugins built, its manager and
  report service started): every signal raises where it lands, without a line of its own;
  the runtime undoes what start-up made and tells of the stop in one line, and a plugin's
  constructor that caught the first stop is left at the next.
- ``JOB`` (the pre-job stage and the job file): every signal raises where the job is, until
  the runner itself has caught one: a job file that catches a Ctrl+C and goes on waiting is
  stopped by the next.
- ``CLEAN_UP`` (from the end of the job file's stage, by its return or by a stop, through
  the job's clean-up, the reports and the wrap-up): a signal is only noted, with its
  warning line, so that the clean-up completes.
- ``POST_JOB`` (the plugins' post-job stage, ``post_job_stage()``): a signal ends the stage
  of the plugin that runs it, which the plugin manager records as that plugin's error
  before it goes on with the others, and a second one ends the rest of the stage at once,
  so that a plugin that hangs (a clean waiting on a device) can always be left.
- ``ENDED`` (from the run's end until the process exits): a signal is only noted, so that
  the exit status stays the first signal's.

Whatever the phase, a signal that comes while the main thread does the runner's own work
(``runners_work()``: a fork and the recording of its child, the undoing of start-up, a
sweep of what a run left behind) waits for that work to end, and takes effect there as if
it came then: the work is never cut half done. Every fork of the job process (``os.fork``,
``os.forkpty``, a subprocess's fork) counts as such work while the run is in effect,
whatever forks (the runner, a ``multiprocessing`` helper, the job file itself), so that a
stop never lands inside an at-fork hook of the interpreter or of a library (logging's would
keep its lock taken), but in the code that forked, once the fork has returned. Where the
runtime handles a stop it caught (``StopSignals.catcher``), another that lands before it has
told the run's phase is part of that stop, and only noted. Python runs signal handlers in
the main thread, whichever thread the signal reached; the work of other threads is never
cut by one.

``received`` keeps the signals in the order they came; the runtime reads the first of them
for its exit status (130 for Ctrl+C, 143 for SIGTERM, 129 for SIGHUP). A SIGHUP that the
job process was started ignoring (``nohup``) stays ignored. ``take_back()`` puts the run's
handlers back where a plugin set its own. A process whose program blocked the stop signals
from its first line (``tessel.utils.sig_handlers.hold_stop_signals_for_the_run``) is the
run's own: the signals are let through as the run's handling begins, and once the run has
ended they stay only noted until the process exits (ignored from its exit's clean-up on).

A process forked from the job process while ``StopSignals`` is in effect starts with the
signals' own effects again: Python's Ctrl+C handler and the default actions of SIGTERM and
SIGHUP (or SIGHUP ignored, as it was). Importing this module registers that with
``os.register_at_fork``. A task child is the one exception for Ctrl+C: the task's fork,
made with the stop signals blocked, sets Python's handler in the child itself before it
lets them through, and is made inside ``StopSignals.task_fork`` to leave it to that. The
mark is the forking thread's own, so that another thread's fork meanwhile is not taken for
a task's. A signal that reaches a freshly forked child before that hook has run is dropped
there: it is its parent's to act on.
"""

import _posixsubprocess
import _signal
import atexit
import collections
import contextlib
import logging
import os
import signal
import sys
import threading

from tessel.utils import sig_handlers

__all__ = [
    "CLEAN_UP",
    "ENDED",
    "HungUp",
    "JOB",
    "POST_JOB",
    "STARTING",
    "StopSignals",
    "Terminated",
    "runners_work",
]

# The runner's own: a traceback of a stop that this module raised in a plugin's stage ends where
# the stop came, not in the handler that raised it.
__brisko_infra__ = True

# The runtime's records keep the one logger name that logs and their filters know,
# whichever of its modules makes them.
logger = logging.getLogger("tessel.brisko.main")

# The phases of a run, as the module documentation tells.
STARTING = "starting"
JOB = "job"
CLEAN_UP = "clean-up"
POST_JOB = "post-job"
ENDED = "ended"


class Terminated(KeyboardInterrupt):
    """SIGTERM reached the job process: the run stops as after Ctrl+C."""


class HungUp(Terminated):
    """SIGHUP reached the job process: the run stops as after SIGTERM."""


class _Depth(threading.local):
    """A count of nested blocks, of each thread its own."""

    depth = 0


class _TaskFork(_Depth):
    """``with StopSignals.task_fork:`` marks the forks that this thread makes in the block as
    a task's: the child keeps the SIGINT handler it inherited, for its run to set. Blocks nest:
    the mark is on until the outermost one is left."""

    @property
    def on(self):
        return self.depth > 0

    def __enter__(self):
        self.depth += 1
        return self

    def __exit__(self, *exc_info):
        self.depth -= 1


# How deep each thread is in the runner's own work (runners_work()).
_work = _Depth()


class _RunnersWork:
    """The block is the runner's own work: a stop signal that comes meanwhile waits for the
    outermost block to end and takes effect there (see ``StopSignals``). Blocks nest."""

    __slots__ = ()

    def __enter__(self):
        _work.depth += 1

    def __exit__(self, kind, error, traceback):
        _work.depth -= 1
        signals = StopSignals.active
        if _work.depth == 0 and signals is not None and signals._deferred:
            signals._deliver(error)
        return False


_RUNNERS_WORK = _RunnersWork()


def runners_work():
    """``with runners_work():`` the block is the runner's own work, not cut by a stop signal
    (see ``StopSignals``). Outside a run it changes nothing."""
    return _RUNNERS_WORK


def _as_runners_work(forks):
    """``forks`` (a function of the interpreter that forks) made the runner's own work: the fork,
    its at-fork hooks included, is never cut by a stop, which takes effect once it returns."""

    def forking(*args, **kwargs):
        with _RUNNERS_WORK:
            return forks(*args, **kwargs)

    forking.__name__ = forking.__qualname__ = forks.__name__
    forking.__doc__ = forks.__doc__
    forking.forks = forks
    return forking


# Where the interpreter forks, each looked up there at every call (os.fork by multiprocessing,
# os.forkpty by pty, fork_exec by subprocess), and what the run puts there while it is in effect.
_FORKS = [
    (module, name, _as_runners_work(getattr(module, name)))
    for module, name in ((os, "fork"), (os, "forkpty"), (_posixsubprocess, "fork_exec"))
]


def _put_forks(own):
    for module, name, forking in _FORKS:
        setattr(module, name, forking if own else forking.forks)


class _Arrivals:
    """The order in which the stop signals arrived. Python runs the handlers of the signals that
    came since it last looked in the order of their numbers (SIGHUP before SIGINT before SIGTERM),
    whichever came first; the interpreter's wakeup descriptor (``signal.set_wakeup_fd``), a pipe
    here, gets each signal's number as it arrives. ``take(signum)``, in the handler of
    ``signum``, gives the signals that arrived up to it, in their order: a signal taken ahead of
    its own handler is not taken again there. Where the pipe could not be set (not in the main
    thread) or has been replaced (an event loop's own), each handler takes its own signal."""

    def __init__(self):
        self._read = self._write = None
        self._previous = -1
        self._queue = collections.deque()
        self._ahead = collections.Counter()

    def open(self):
        read, write = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        try:
            self._previous = signal.set_wakeup_fd(write, warn_on_full_buffer=False)
        except ValueError:
            os.close(read)
            os.close(write)
            return
        self._read, self._write = read, write

    def close(self):
        if self._read is None:
            return
        with contextlib.suppress(ValueError):
            current = signal.set_wakeup_fd(self._previous)
            if current != self._write:
                # Replaced meanwhile by someone else's: theirs stays.
                signal.set_wakeup_fd(current)
        self.forget()

    def forget(self):
        """Closes the pipe without a word to the interpreter (a forked child's copy)."""
        if self._read is not None:
            os.close(self._read)
            os.close(self._write)
            self._read = self._write = None

    def take(self, signum):
        if self._ahead[signum]:
            self._ahead[signum] -= 1
            return ()
        if self._read is not None:
            with contextlib.suppress(OSError):
                while True:
                    arrived = os.read(self._read, 512)
                    if not arrived:
                        break
                    self._queue.extend(n for n in arrived if n in sig_handlers.STOP_SIGNALS)
        if signum not in self._queue:
            return (signum,)
        taken = []
        while not taken or taken[-1] != signum:
            taken.append(self._queue.popleft())
            if taken[-1] != signum:
                self._ahead[taken[-1]] += 1
        return taken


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
    """Ctrl+C, SIGTERM and SIGHUP for the job process, while the run runs; see the module
    documentation for what each does in each ``phase``."""

    active = None
    # On in a thread while it forks a task's child; read in the child, on that same thread.
    task_fork = _TaskFork()
    # The code of the runtime's own handling of a stop (``catcher``).
    _catchers = set()

    @staticmethod
    def catcher(function):
        """Marks ``function`` as one where the runtime handles a stop that it caught: another
        stop that lands there while it does is part of that stop, only noted, so that it cannot
        cut that handling short before the runtime has told the run's phase."""
        StopSignals._catchers.add(function.__code__)
        return function

    def __init__(self, phase=JOB):
        self.received = []
        self.phase = phase
        # The signals that came during the runner's own work, each with whether it was the
        # first of the run, for that work's end to act on.
        self._deferred = []
        # The stops of the post-job stage while it runs, else None.
        self._stage = None
        self._saved = {}
        # Whether this process is the run's own, from its first line to its exit.
        self._owns_process = False
        self._arrivals = _Arrivals()
        self._pid = os.getpid()

    def __enter__(self):
        for signum in sig_handlers.STOP_SIGNALS:
            if signum == signal.SIGHUP and signal.getsignal(signum) == signal.SIG_IGN:
                continue
            self._saved[signum] = signal.signal(signum, self._handle)
        self._arrivals.open()
        StopSignals.active = self
        _put_forks(True)
        self._owns_process = sig_handlers.stop_signals_held_for_the_run()
        return self

    def __exit__(self, *exc_info):
        self.phase = ENDED
        _put_forks(False)
        if self._owns_process:
            # The process ends with the run: a stop from here on is only noted, and ignored once
            # the interpreter's exit begins, which would otherwise give the stop signals their
            # default actions back before the process is gone.
            atexit.register(_ignore_stop_signals, tuple(self._saved))
            return
        StopSignals.active = None
        self._arrivals.close()
        for signum, handler in self._saved.items():
            signal.signal(signum, handler)

    def take_back(self):
        """Puts this run's handlers back, in place of whatever replaced them meanwhile (a
        plugin's own): a SIGHUP ignored from the start (``nohup``) is ignored again."""
        for signum in sig_handlers.STOP_SIGNALS:
            signal.signal(signum, self._handle if signum in self._saved else signal.SIG_IGN)

    @contextlib.contextmanager
    def post_job_stage(self):
        """The block runs the post-job stage of the plugins; gives its ``_StageStops``, whose
        ``running(name)`` marks the stage of each plugin. A stop signal while a plugin's stage
        runs raises there, the first as every later one, whether or not the run was stopped
        before; ``ended`` tells, from the second on, that the rest of the stage is to be
        left. The run is in its clean-up again once the block ends."""
        outer, self._stage = self._stage, _StageStops()
        self.phase = POST_JOB
        try:
            yield self._stage
        finally:
            self._stage = outer
            self.phase = CLEAN_UP

    @staticmethod
    def interrupt(signum):
        """The exception that stands for the stop signal ``signum`` where it raises."""
        if signum == signal.SIGHUP:
            return HungUp()
        return Terminated() if signum == signal.SIGTERM else KeyboardInterrupt()

    def _handle(self, signum, frame):
        if os.getpid() != self._pid:
            # A child forked a moment ago, whose after-fork hook has not yet given it its own
            # handling: the signal is its parent's to act on.
            return
        raising = _first_raised([self._receive(s, frame) for s in self._arrivals.take(signum)])
        if raising is not None:
            raise raising

    def _receive(self, signum, frame):
        """Notes the stop signal ``signum``; gives the exception to raise for it where it lands,
        or None."""
        first = not self.received
        self.received.append(signum)
        if _work.depth:
            self._deferred.append((signum, first))
            return None
        if frame is not None and frame.f_code in self._catchers:
            if isinstance(sys.exc_info()[1], KeyboardInterrupt):
                return None
        return self._act(signum, first)

    def _deliver(self, error):
        """Acts on the signals that came during the runner's own work, now that it has ended
        (with ``error`` on its way out, or None). One that raises replaces an ordinary error
        (a stop is not lost to a failed fork), but not a stop already on its way."""
        deferred, self._deferred = self._deferred, []
        raising = _first_raised([self._act(signum, first) for signum, first in deferred])
        if raising is None or isinstance(error, BaseException) and not isinstance(error, Exception):
            return
        raise raising

    def _act(self, signum, first):
        """What the signal ``signum`` does now: its warning line, and the exception to raise
        where it lands, or None where it is only noted."""
        name = signal.Signals(signum).name
        if self.phase == POST_JOB and self._stage is not None:
            return self._stage_stop(self._stage, signum, name)
        if self.phase == STARTING:
            # The runtime tells of it as it ends the run.
            return self.interrupt(signum)
        if self.phase == JOB:
            # Ctrl+C is told of where it stops the job (the job's "Ctrl+C keyboard interrupt
            # detected...").
            if signum != signal.SIGINT:
                logger.warning("%s received: stopping the run", name)
            return self.interrupt(signum)
        if self.phase == ENDED:
            # The run has told how it ended; its status is the first stop's.
            return None
        if first:
            # Nothing raises for it, so no other line tells of it: Ctrl+C gets its line too.
            logger.warning("%s received: stopping the run", name)
        else:
            logger.warning("%s received while the run is stopping: it finishes its clean-up", name)
        return None

    def _stage_stop(self, stage, signum, name):
        stage.count += 1
        if stage.ended:
            logger.warning("%s received again: ending the post-job stage", name)
        elif stage.plugin is not None:
            logger.warning("%s received: ending the post-job stage of %s", name, stage.plugin)
        else:
            logger.warning("%s received: a second stop ends the post-job stage", name)
        return self.interrupt(signum) if stage.plugin is not None else None

    @staticmethod
    def after_fork_in_child():
        if StopSignals.active is not None:
            taken = StopSignals.active._saved
            # The pipe that orders the job process's signals is its own: a signal here is not.
            if StopSignals.active._arrivals._read is not None:
                _signal.set_wakeup_fd(-1)
                StopSignals.active._arrivals.forget()
            StopSignals.active = None
            _put_forks(False)
            # The C functions themselves, with their own plain numbers: signal.signal would
            # also turn the handler it replaces into a Handlers member, which for a method
            # raises and formats a ValueError in every task child, right after its fork.
            # A task child gets Python's Ctrl+C handler back once, from its own run.
            if not StopSignals.task_fork.on:
                _signal.signal(_signal.SIGINT, signal.default_int_handler)
            _signal.signal(_signal.SIGTERM, _signal.SIG_DFL)
            if _signal.SIGHUP in taken:
                _signal.signal(_signal.SIGHUP, _signal.SIG_DFL)


def _first_raised(interrupts):
    """The first exception of ``interrupts`` (one per signal acted on, None where it is only
    noted), or None: each signal has had its say, and only one can raise."""
    return next((interrupt for interrupt in interrupts if interrupt is not None), None)


def _ignore_stop_signals(signums):
    for signum in signums:
        signal.signal(signum, signal.SIG_IGN)


os.register_at_fork(after_in_child=StopSignals.after_fork_in_child)
