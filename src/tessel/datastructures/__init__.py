"""Data structures shared across the tessel framework."""

import collections


class MetaClassFactory(type):
    """Metaclass of the runner's components.

    It derives from ``type`` and changes nothing of class creation, so it can
    be named as the metaclass of any class whose bases are plain classes: the
    bases' metaclass (``type``) is its ancestor, which is all Python asks.
    """


class OrderableDict(collections.OrderedDict):
    """An ordered dictionary whose entries can be placed at a position."""

    def insert(self, key, value, position):
        """Sets ``key`` to ``value`` at ``position`` in the order, as ``list.insert`` places an
        item (0: first); a key already present moves there."""
        items = [(k, v) for k, v in self.items() if k != key]
        items.insert(position, (key, value))
        self.clear()
        self.update(items)
