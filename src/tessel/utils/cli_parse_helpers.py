"""Helpers for options given several times with several words each (``nargs``)."""

__all__ = ["expand_nargs_list", "remove_dups_from_multiple_nargs_list"]


def expand_nargs_list(values):
    """The words of an "append" option with ``nargs``, as one flat list (empty for None)."""
    words = []
    for value in values or ():
        if isinstance(value, (list, tuple)):
            words.extend(value)
        else:
            words.append(value)
    return words


def remove_dups_from_multiple_nargs_list(values):
    """``expand_nargs_list`` without repeated words, the first occurrence kept."""
    seen = set()
    words = []
    for word in expand_nargs_list(values):
        if word not in seen:
            seen.add(word)
            words.append(word)
    return words
