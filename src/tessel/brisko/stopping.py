"""Ctrl+C, SIGTERM and SIGHUP to the job process while a run runs.

A run has to end the same way however it is stopped: its tasks stopped, its results
files, mail report and archive still written. ``StopSignals``, entered by
``BriskoRuntime.run`` from its start, is the one place that decides what such a signal
does, from two things: the run's ``phase``, and whether the main thread is in the runner's
own work (``runners_work()``). Where it raises, it raises ``KeyboardInterrupt``, or
``Terminated`` for SIGTERM and ``HungUp`` for SIGHUP (a closed terminal or a dropped remote
session, which would otherwise end the job process at once and lose the run).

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
- ``ENDED`` (the run has written its files, ``ended(status)``): a signal ends the process at
  once with the run's exit status, which is the first stop's where one came: a thread that
  the job file left running cannot keep it alive. While the runtime still undoes a stopped
  start-up (no status yet), a signal is only noted.

Everything that decides is the handler, which Python runs in the main thread, and the places
where the main thread's own work ends; so a stop only ever raises in the main thread. These
are the mechanisms, each for one reason:

- The runner's own work (``runners_work()``: a fork and the recording of its child, the
  undoing of start-up, a sweep of what a run left behind). A signal that comes while the main
  thread does it waits in ``_waiting``, and takes effect as the outermost block ends, as the
  phase then has it: the work is never cut half done. Every fork of the job process
  (``os.fork``, ``os.forkpty``, a subprocess's fork) is such work while the run is in effect,
  whatever forks (the runner, a ``multiprocessing`` helper, the job file itself), so that a
  stop never lands inside an at-fork hook of the interpreter or of a library (logging's would
  keep its lock taken), but in the code that forked, once the fork has returned. The work of
  other threads is never cut by a stop, and never delivers one.
- The runtime's catchers (``StopSignals.catcher``). Where the runtime handles a stop it
  caught, another that lands before it has told the run's phase is part of that stop, and
  only noted.
- The swallowed stops. Python ignores an exception raised in a finalizer (a ``__del__``, a
  ``weakref.finalize`` callback, a garbage collector callback) and hands it to
  ``sys.unraisablehook``. A stop that was raised there is not lost: the hook puts it back
  among the waiting ones, and a profile function of the main thread raises it again at the
  next call or return out of the hook (the first point where the job can be stopped), if the
  phase still has it raise; it is not counted again. A stop that comes while the hook runs
  waits for that point too.

``received`` keeps the signals in the order the handler took them; the runtime reads the
first of them for its exit status (130 for Ctrl+C, 143 for SIGTERM, 129 for SIGHUP). Only
the run's own handler counts a signal, in the job process: a signal that another handler took
(the job's own, for a while) or that reached a child is not the run's. Signals that arrive
before the main thread can run a handler (it waits in a call that the signal did not cut, or
they were blocked together) are taken in the order of their numbers, SIGHUP before SIGINT
before SIGTERM, as Python runs the handlers of the signals that came since it last looked.
A SIGHUP that the job process was started ignoring (``nohup``) stays ignored. ``take_back()``
puts the run's handlers back where a plugin set its own. A process whose program noted the
stop signals from its first line (``tessel.utils.sig_handlers.note_stop_signals_for_the_run``)
is the run's own: the signals noted meanwhile are taken, in their order, as the run's handling
begins, and once the run has ended a signal ends the process (ignored from its exit's clean-up
on, where the process is ending anyway).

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
    """The block is the runner's own work: a stop signal that comes while the main thread is in
    it waits for the outermost block to end and takes effect there (see ``StopSignals``).
    Blocks nest. In another thread it changes nothing: no signal is handled there."""

    __slots__ = ()

    def __enter__(self):
        _work.depth += 1

    def __exit__(self, kind, error, traceback):
        _work.depth -= 1
        # A stop that lands from here on, with the depth at 0, is handled where it lands, the
        # waiting ones first: whichever releases them, each is acted on once.
        if _work.depth == 0 and threading.current_thread() is threading.main_thread():
            signals = StopSignals.active
            if signals is not None and signals._waiting:
                signals._release(error)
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
    """Puts the run's forks in place (``own``), or the interpreter's back where the run's are
    still there: a wrapper that a plugin or the job put over the run's meanwhile stays."""
    for module, name, forking in _FORKS:
        if own:
            setattr(module, name, forking)
        elif getattr(module, name) is forking:
            setattr(module, name, forking.forks)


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
        # The run's exit status once it has ended (``ended``).
        self.exit_status = None
        # The signals taken but not yet acted on, in their order: (signal, whether it was the
        # first of the run, None), or (None, False, the stop to raise again where Python
        # swallowed it).
        self._waiting = collections.deque()
        # The stops raised lately, for the unraisable hook to know them.
        self._raised = collections.deque(maxlen=16)
        # The stops of the post-job stage while it runs, else None.
        self._stage = None
        self._saved = {}
        self._unraisablehook = None
        # Whether this process is the run's own, from its first line to its exit.
        self._owns_process = False
        self._pid = os.getpid()

    def __enter__(self):
        self._owns_process = sig_handlers.stop_signals_noted_for_the_run()
        for signum in sig_handlers.STOP_SIGNALS:
            if signum == signal.SIGHUP and signal.getsignal(signum) == signal.SIG_IGN:
                continue
            self._saved[signum] = signal.signal(signum, self._handle)
        self._unraisablehook, sys.unraisablehook = sys.unraisablehook, self._swallowed
        StopSignals.active = self
        _put_forks(True)
        return self

    def __exit__(self, *exc_info):
        self.phase = ENDED
        _put_forks(False)
        if self._owns_process:
            # The process ends with the run: a stop from here on ends it at once with the run's
            # status, and is ignored once the interpreter's exit begins, which would otherwise
            # give the stop signals their default actions back before the process is gone.
            atexit.register(_ignore_stop_signals, tuple(self._saved))
            return
        StopSignals.active = None
        if sys.unraisablehook == self._swallowed:
            sys.unraisablehook = self._unraisablehook
        for signum, handler in self._saved.items():
            signal.signal(signum, handler)

    @property
    def taken(self):
        """The signals whose handling the run took (SIGHUP not where it was ignored from the
        start)."""
        return tuple(self._saved)

    def ended(self, status):
        """The run has written its files and ends with ``status``: a stop from here on ends the
        process at once with it, where the process is the run's own. Gives ``status``."""
        self.exit_status = status
        self.phase = ENDED
        return status

    def take_noted(self):
        """Acts on the signals that the program noted before the run's handling began (as a
        signal that comes now): in ``STARTING``, the first raises here."""
        self._take_noted()
        if self._waiting and not _work.depth:
            self._release(None)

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
        self._take_noted()
        self._waiting.append((signum, not self.received, None))
        self.received.append(signum)
        if frame is not None and frame.f_code in self._catchers:
            if isinstance(sys.exc_info()[1], KeyboardInterrupt):
                # Part of the stop that the runtime is handling there.
                self._waiting.pop()
                return
        if _in_hook(frame):
            # In the unraisable hook, whose exceptions are swallowed too: once it has returned.
            self._release_after_hook()
            return
        if not _work.depth:
            self._release(None)

    def _take_noted(self):
        # Those that came before this handler was set, and so before any that it took.
        noted = sig_handlers.noted_stop_signals()
        while noted:
            try:
                signum = noted.popleft()
            except IndexError:
                break
            self._waiting.append((signum, not self.received, None))
            self.received.append(signum)

    def _release(self, error):
        """Acts on the waiting signals in their order, each once whoever releases them (the
        handler, or the end of the runner's own work with ``error`` on its way out, else None);
        raises the first stop that raises. That replaces an ordinary error (a stop is not lost
        to a failed fork), but not a stop already on its way."""
        raising = None
        while True:
            try:
                signum, first, swallowed = self._waiting.popleft()
            except IndexError:
                break
            if swallowed is not None:
                stop = swallowed if self._raises() else None
            else:
                stop = self._act(signum, first)
            if raising is None and stop is not None:
                raising = stop
                self._raised.append(stop)
        if raising is None or isinstance(error, BaseException) and not isinstance(error, Exception):
            return
        raise raising

    def _raises(self):
        """Whether a stop raises where it lands now."""
        if self.phase == POST_JOB:
            return self._stage is not None and self._stage.plugin is not None
        return self.phase in (STARTING, JOB)

    def _swallowed(self, unraisable):
        """``sys.unraisablehook`` while the run is in effect: a stop of the run that Python
        ignored where it was raised (a finalizer) is raised again. Anything else goes to the
        hook that was there before."""
        stop = unraisable.exc_value
        ours = any(raised is stop for raised in self._raised)
        if not ours or threading.current_thread() is not threading.main_thread():
            self._unraisablehook(unraisable)
            return
        self._waiting.append((None, False, stop))
        self._release_after_hook()

    def _release_after_hook(self):
        # The main thread's next call or return out of the hook is the first point where the job
        # can be stopped: a profile function sees it, raises there what is waiting (a profile
        # function's exception replaces whatever the call or the return would have given), and
        # goes. A profiler of the job's own is left alone: the stop then waits for the next
        # signal or the end of the runner's next work.
        if sys.getprofile() is None:
            sys.setprofile(self._at_next_call)

    def _at_next_call(self, frame, event, arg):
        if _in_hook(frame):
            return
        sys.setprofile(None)
        if self._waiting and not _work.depth:
            self._release(None)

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
            if self.exit_status is not None and self._owns_process:
                # The run has told how it ended and written its files: nothing is left to do,
                # and a thread that the job file left running must not keep the process alive.
                _exit(self.exit_status)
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
            signals = StopSignals.active
            StopSignals.active = None
            _put_forks(False)
            if sys.unraisablehook == signals._swallowed:
                sys.unraisablehook = signals._unraisablehook
            # The C functions themselves, with their own plain numbers: signal.signal would
            # also turn the handler it replaces into a Handlers member, which for a method
            # raises and formats a ValueError in every task child, right after its fork.
            # A task child gets Python's Ctrl+C handler back once, from its own run.
            if not StopSignals.task_fork.on:
                _signal.signal(_signal.SIGINT, signal.default_int_handler)
            _signal.signal(_signal.SIGTERM, _signal.SIG_DFL)
            if _signal.SIGHUP in signals._saved:
                _signal.signal(_signal.SIGHUP, _signal.SIG_DFL)


_HOOK_CODE = StopSignals._swallowed.__code__


def _in_hook(frame):
    """Whether ``frame`` runs in the unraisable hook, where a stop would be swallowed again."""
    while frame is not None:
        if frame.f_code is _HOOK_CODE:
            return True
        frame = frame.f_back
    return False


def _exit(status):
    """Ends the process at once with ``status``, what it wrote to the console written out."""
    for stream in (sys.stdout, sys.stderr):
        with contextlib.suppress(Exception):
            stream.flush()
    os._exit(status)


def _ignore_stop_signals(signums):
    for signum in signums:
        signal.signal(signum, signal.SIG_IGN)


os.register_at_fork(after_in_child=StopSignals.after_fork_in_child)
