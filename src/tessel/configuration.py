"""The framework's configuration: nested settings read with dotted keys.

    from tessel import configuration as cfg
    cfg.get("report.xml", True)

The settings are one nested mapping. They start as ``DEFAULTS``; when the
environment variable ``TESSEL_CONFIG`` names a YAML file, that file is merged
over them when this module is first imported (a file that cannot be read or
parsed stops the import with an error naming the variable). ``load(path)``
merges a further file (the job's configuration override option), and
``update(mapping)`` a mapping of the same nested form. Merging is deep: a
mapping merges into a mapping, any other value replaces what was there.

Files are read safely, their aliases bounded, and a YAML error quotes no line of
the file (it may hold a secret). A file must hold a mapping at its
top; keys are texts without dots (dots only separate the levels of a key
passed to ``get``). Bad input raises ``ValueError`` and leaves the settings as
they were.

Tests change settings for a while with ``temporary``:

    with cfg.temporary({"report.xml": False}):
        ...
"""

import collections.abc
import contextlib
import copy
import os

import yaml

from tessel.utils.yaml import SafeLoader, describe

__all__ = ["DEFAULTS", "ENV_VAR", "get", "set", "update", "load", "temporary"]

ENV_VAR = "TESSEL_CONFIG"

# The keys that the runner reads, with the values it falls back to anyway;
# listed here so that a configuration file shows what can be changed.
DEFAULTS = {
    "report": {"xml": True, "git_info": True},
    "interaction": {"max_wait_time": 3},
}

_values = {}


def _split(key):
    parts = key.split(".") if isinstance(key, str) else []
    if not parts or "" in parts:
        raise ValueError(
            "invalid configuration key %r: expected names joined by dots, "
            "such as 'report.xml'" % (key,)
        )
    return parts


def get(key, default=None):
    """The value under the dotted ``key``, or ``default`` when it is absent."""
    node = _values
    for part in _split(key):
        if not isinstance(node, dict) or part not in node:
            return default
        node = node[part]
    return node


def set(key, value):  # noqa: A001 - read as cfg.set(...) beside cfg.get(...)
    """Set the value under the dotted ``key``, creating the levels above it."""
    parts = _split(key)
    node = _values
    for depth, part in enumerate(parts[:-1]):
        child = node.get(part)
        if child is None:
            break
        if not isinstance(child, dict):
            raise ValueError(
                "cannot set %r: %r holds a value, not a mapping"
                % (key, ".".join(parts[: depth + 1]))
            )
        node = child
    node = _values
    for part in parts[:-1]:
        node = node.setdefault(part, {})
    node[parts[-1]] = value


def _check(mapping, where):
    for key, value in mapping.items():
        if not isinstance(key, str) or not key or "." in key:
            raise ValueError(
                "%s: invalid configuration key %r: keys are texts without dots; "
                "nest the levels instead" % (where, key)
            )
        if isinstance(value, collections.abc.Mapping):
            _check(value, where)


def _merge(target, source):
    for key, value in source.items():
        if isinstance(value, collections.abc.Mapping):
            if not isinstance(target.get(key), dict):
                target[key] = {}
            _merge(target[key], value)
        else:
            target[key] = copy.deepcopy(value)


def update(mapping, where="configuration"):
    """Merge a nested mapping over the current settings."""
    if not isinstance(mapping, collections.abc.Mapping):
        raise ValueError("%s: expected a mapping, not %s" % (where, type(mapping).__name__))
    _check(mapping, where)
    _merge(_values, mapping)


def load(path):
    """Merge the YAML file at ``path`` over the current settings.

    An empty file changes nothing. A missing file raises ``FileNotFoundError``.
    """
    with open(path, encoding="utf-8") as stream:
        try:
            data = yaml.load(stream, Loader=SafeLoader)
        except yaml.YAMLError as exc:
            # One line, and no line of the file quoted: it may hold a secret.
            raise ValueError("%s: not valid YAML: %s" % (path, describe(exc))) from None
        except RecursionError:
            raise ValueError("%s: nested too deep" % path) from None
    if data is None:
        return
    if not isinstance(data, dict):
        raise ValueError(
            "%s: a configuration file must hold a mapping, not %s" % (path, type(data).__name__)
        )
    try:
        update(data, where=str(path))
    except RecursionError:
        raise ValueError("%s: nested too deep" % path) from None


@contextlib.contextmanager
def temporary(values=None):
    """Set dotted keys (``{"report.xml": False}``) for the ``with`` block.

    On leaving, every setting is as before, also those changed inside the block
    by ``set``, ``update`` or ``load``.
    """
    saved = copy.deepcopy(_values)
    try:
        for key, value in (values or {}).items():
            set(key, value)
        yield
    finally:
        _values.clear()
        _values.update(saved)


def _initialise():
    update(DEFAULTS)
    path = os.environ.get(ENV_VAR)
    if path:
        try:
            load(path)
        except (OSError, ValueError) as exc:
            raise ValueError(
                "cannot use the configuration file named by %s: %s" % (ENV_VAR, exc)
            ) from exc


_initialise()
