"""Small general helpers."""

import datetime


def get_time():
    """The current local date and time (a ``datetime``, microseconds included).

    Job uids are formatted from it, so every caller sees the same clock.
    """
    return datetime.datetime.now()
