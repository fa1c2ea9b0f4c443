"""Signal handling for processes that the runner forks."""

import signal


def restore_sigint_handler():
    """Give the calling process Python's own Ctrl+C handler back.

    A forked task child inherits whatever SIGINT disposition its parent had set
    (ignored, or a handler of the runner); restoring the default makes Ctrl+C
    raise ``KeyboardInterrupt`` in the child's code again. Must be called from
    the main thread, as every ``signal.signal`` call.
    """
    signal.signal(signal.SIGINT, signal.default_int_handler)
