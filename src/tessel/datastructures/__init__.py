"""Data structures shared across the tessel framework."""


class MetaClassFactory(type):
    """Metaclass of the runner's components.

    It derives from ``type`` and changes nothing of class creation, so it can
    be named as the metaclass of any class whose bases are plain classes: the
    bases' metaclass (``type``) is its ancestor, which is all Python asks.
    """
