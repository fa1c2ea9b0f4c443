"""The write mark of the run's manager: when any of its dictionaries was last written.

The manager keeps the time of the latest write to any of its dictionaries in memory that every
process of the run shares (``WriteMark``), and each of its dictionaries (``StampedDict``) knows
when each of its entries was last written. A process that began after the mark (a task child)
knows without a request that no entry of any dictionary was written since it began.
"""

import ctypes
import mmap
import threading
import time

__all__ = ["StampedDict", "WriteMark"]


class WriteMark:
    """The time of the latest write to any dictionary of a manager, on the monotonic clock that
    every process of the machine shares, in a shared anonymous mapping: made before the
    manager's process is forked, so that the manager, which writes it, and every process forked
    from the one that started it, which read it, see the same eight bytes."""

    def __init__(self):
        self._memory = mmap.mmap(-1, mmap.PAGESIZE)
        # One aligned eight-byte load or store: never read half-written.
        self._stamp = ctypes.c_double.from_buffer(self._memory)
        self._lock = threading.Lock()

    @property
    def latest(self):
        """When a dictionary was last written; 0.0 before the first write."""
        return self._stamp.value

    def stamp(self):
        """Marks a write made now, and gives its time. Under a lock, so that the mark never goes
        back: a later write's time is never overwritten by an earlier one's."""
        with self._lock:
            now = time.monotonic()
            self._stamp.value = now
            return now


# In the manager's process: the mark of the manager being served (made by the process that
# started it, just before the fork).
serving = None


def _stamp_write():
    return serving.stamp() if serving is not None else time.monotonic()


class StampedDict(dict):
    """The manager's dictionary: it also knows when each key was last written, on the monotonic
    clock that every process of the machine shares, and marks every write it takes on the
    manager's ``WriteMark``, so that the mark is never older than any entry's time.

    Its writes are those that its proxy (``multiprocessing.managers.DictProxy``) exposes; each of
    them is one of the methods below (tests/test_internals.py checks that they stay the same)."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.stamps = dict.fromkeys(self, _stamp_write()) if self else {}

    def __setitem__(self, key, value):
        super().__setitem__(key, value)
        self.stamps[key] = _stamp_write()

    def update(self, *args, **kwargs):
        # Taken as dict.update takes it (a mapping, or pairs read once), to know its keys.
        changed = dict(*args, **kwargs)
        super().update(changed)
        self.stamps.update(dict.fromkeys(changed, _stamp_write()))

    def setdefault(self, key, default=None):
        if key not in self:
            self[key] = default
        return self[key]

    def __delitem__(self, key):
        super().__delitem__(key)
        self.stamps.pop(key, None)
        _stamp_write()

    def pop(self, key, *default):
        value = super().pop(key, *default)
        self.stamps.pop(key, None)
        _stamp_write()
        return value

    def popitem(self):
        key, value = super().popitem()
        self.stamps.pop(key, None)
        _stamp_write()
        return key, value

    def clear(self):
        super().clear()
        self.stamps.clear()
        _stamp_write()

    def holds(self, key, since):
        """Whether the entry under ``key`` is true and, where ``since`` is given, was not
        written before it."""
        if not self.get(key):
            return False
        stamp = self.stamps.get(key)
        return since is None or stamp is None or stamp >= since
