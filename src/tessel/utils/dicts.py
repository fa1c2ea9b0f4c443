"""Dictionary helpers."""

from collections.abc import Mapping, MutableMapping

__all__ = ["recursive_update"]


def recursive_update(target, source):
    """Merges ``source`` into ``target`` in place and returns ``target``.

    Where both hold a mapping under a key the merge descends into it; otherwise
    the value of ``source`` replaces that of ``target``.
    """
    for key, value in source.items():
        current = target.get(key)
        if isinstance(current, MutableMapping) and isinstance(value, Mapping):
            recursive_update(current, value)
        else:
            target[key] = value
    return target
