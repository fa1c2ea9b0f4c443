"""Signal handling for processes that the runner forks."""

import _signal
import collections
import contextlib
import os
import signal

_PR_SET_PDEATHSIG = 1

# What stops a run: Ctrl+C, SIGTERM, and SIGHUP (a closed terminal).
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def restore_sigint_handler():
    """Give the calling process Python's own Ctrl+C handler back.

    A forked task child inherits whatever SIGINT disposition its parent had set
    (ignored, or a handler of the runner); restoring the default makes Ctrl+C
    raise ``KeyboardInterrupt`` in the child's code again. Must be called from
    the main thread, as every ``signal.signal`` call.
    """
    # The C function itself: signal.signal would also look the replaced handler up among the
    # Handlers members, which for a function raises and formats a ValueError each time.
    _signal.signal(_signal.SIGINT, signal.default_int_handler)


@contextlib.contextmanager
def stop_signals_blocked():
    """Blocks Ctrl+C, SIGTERM and SIGHUP in the calling thread for the block: one that comes
    meanwhile waits, and the process's own handling takes it as the block ends. A process
    forked in the block starts with them blocked too, so that none can end it, or reach the
    handlers it inherited, before it has set its own (``shield_from_stop_signals``)."""
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


# The stop signals that came since the program's first line, in their order, while nothing but
# the program notes them; None where the program does not.
_noted = None


def note_stop_signals_for_the_run():
    """From the program's start (its imports) until the run sets its own handling of them, Ctrl+C,
    SIGTERM and SIGHUP are only noted, in the order they come (``noted_stop_signals``): the run
    then acts on them as on any stop during its start, one line and the first one's exit
    status, instead of a traceback of the import it cut or an end without a word. A SIGHUP
    that the program was started ignoring (``nohup``) stays ignored. Called with the signals
    blocked (the program's first line blocks them, before any import), and lets them through
    once it notes them: those that came in between are noted in the order of their numbers."""
    global _noted
    _noted = collections.deque()
    for signum in STOP_SIGNALS:
        if signum == signal.SIGHUP and signal.getsignal(signum) == signal.SIG_IGN:
            continue
        signal.signal(signum, _note)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)


def _note(signum, frame):
    _noted.append(signum)


def stop_signals_noted_for_the_run():
    """Whether the program notes the stop signals from its start: the process is then the run's
    own, from its first line to its exit."""
    return _noted is not None


def noted_stop_signals():
    """The stop signals noted so far and not yet taken (a deque, empty where the program does
    not note them): whoever takes one pops it."""
    return _noted if _noted is not None else collections.deque()


def shield_from_stop_signals():
    """Keep a helper process of the run (its manager, its report server) for the job process.

    Ctrl+C, SIGTERM and SIGHUP to the whole process group (a terminal, a CI time-out, a
    closed terminal) are ignored:
    the job process still needs its helpers to stop its tasks and write its results, and
    stops them itself. So that a helper never outlives a job process that is killed
    outright, the kernel is asked to kill it when its parent ends (Linux; elsewhere this
    part is skipped), and a helper whose parent ended before that is asked ends at once.
    The stop signals are unblocked last, for a helper forked where they were blocked
    (``stop_signals_blocked``): ignored by then, one that came meanwhile is dropped.
    """
    # Imported here: the program imports this module on its first line, where every moment
    # before it notes the stop signals is one where they are blocked together.
    import ctypes
    import ctypes.util
    import multiprocessing

    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    except (OSError, AttributeError):
        pass
    parent = multiprocessing.parent_process()
    if parent is not None and os.getppid() != parent.pid:
        # The parent ended between the fork and the request: nothing will kill this one.
        os._exit(1)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
