"""Small general helpers."""

import datetime


def get_time():
    """The current local date and time (a ``datetime``, microseconds included).

    Job uids are formatted from it, so every caller sees the same clock.
    """
    return datetime.datetime.now()


def exception_line(error):
    """An exception as one line: its type's name and its text, when it has one."""
    text = " ".join(str(error).split())
    name = type(error).__name__
    return f"{name}: {text}" if text else name
