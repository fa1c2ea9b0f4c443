"""Data structures shared across the tessel framework."""

import collections
from collections.abc import Mapping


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


class NestedAttrDict(dict):
    """A dict whose entries can also be read and set as attributes.

    A mapping stored in it (by item, attribute, ``update`` or the constructor)
    is stored as a ``NestedAttrDict`` of its own, so nested entries read as
    attributes too (``section.ixia.hltapi_version``). An attribute read
    returns the stored object itself, so what is changed through it is seen
    by every later read. Names of dict methods (``items``, ``get``, ...) read
    as the methods; use item access for such keys.
    """

    def __init__(self, *args, **kwargs):
        super().__init__()
        self.update(*args, **kwargs)

    @classmethod
    def _stored(cls, value):
        if isinstance(value, Mapping) and not isinstance(value, NestedAttrDict):
            return cls(value)
        return value

    def __setitem__(self, key, value):
        super().__setitem__(key, self._stored(value))

    def update(self, *args, **kwargs):
        for key, value in dict(*args, **kwargs).items():
            self[key] = value

    def setdefault(self, key, default=None):
        if key not in self:
            self[key] = default
        return self[key]

    def copy(self):
        return type(self)(self)

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(
                f"{type(self).__name__!r} object has no attribute {name!r}"
            ) from None

    def __setattr__(self, name, value):
        self[name] = value

    def __delattr__(self, name):
        try:
            del self[name]
        except KeyError:
            raise AttributeError(name) from None
