"""Result values of a test run, their roll-up and a counter of results by name.

The seven results ``Passed``, ``Passx``, ``Failed``, ``Errored``, ``Aborted``,
``Blocked`` and ``Skipped`` are module-level singletons of one class,
:class:`Result`. A result is immutable. Its text form (``str``) and its ``name``
are the lower-case name ("failed"); rerun conditions compare ``name.upper()``.

Roll-up
-------
``a + b`` gives the more severe of the two results; neither operand changes, and
``a += b`` only rebinds ``a``. Severity, least to most::

    Skipped < Passed < Passx < Failed < Blocked < Errored < Aborted

- ``Skipped`` tells nothing about the code under test, so anything that did run
  outranks it: a test case of passed and skipped steps has passed, and only a
  run of nothing but skips stays ``Skipped``.
- ``Passx`` passed with a failure that was accepted, so it is worse than a clean
  ``Passed`` but still a pass.
- ``Failed`` is a verdict; ``Blocked`` means a prerequisite was not met and the
  verdict is unknown, which asks for more attention than a known failure.
- ``Errored`` means the test itself broke; ``Aborted`` means the run was cut
  short, the most severe outcome, as nothing after it can be trusted.

Of two results of equal severity the left operand wins, so a roll-up keeps the
reason of the first result of a kind. The integer 0 is the neutral element
(``0 + r`` and ``r + 0`` give ``r``), so ``sum(results)`` rolls a list up; the
sum of an empty list is 0.

Clones
------
``r.clone(reason, data=None)`` gives a result of the same kind carrying
``reason`` and ``data``. A clone equals its kind and hashes like it
(``Failed.clone("x") == Failed``), so lookups and comparisons ignore reasons.

Pickling
--------
Results travel through a multiprocessing manager, so they pickle: the singletons
pickle by reference and unpickle as the very same objects; clones unpickle as
equal clones with their reason and data.
"""

import collections.abc

__all__ = [
    "Result",
    "Passed",
    "Passx",
    "Failed",
    "Errored",
    "Aborted",
    "Blocked",
    "Skipped",
    "ResultCounter",
    "from_str",
]

# Severity order of the roll-up, least severe first (see the module docstring).
_SEVERITY = ("skipped", "passed", "passx", "failed", "blocked", "errored", "aborted")

# Order in which counters list the results: the order reports show them in.
_DISPLAY_ORDER = ("passed", "passx", "failed", "errored", "aborted", "blocked", "skipped")


class Result:
    """One result value; use the module's singletons and their ``clone``."""

    __slots__ = ("_name", "_reason", "_data")

    def __init__(self, name, reason=None, data=None):
        if name not in _SEVERITY:
            raise ValueError(
                "unknown result name %r; expected one of %s" % (name, ", ".join(_SEVERITY))
            )
        object.__setattr__(self, "_name", name)
        object.__setattr__(self, "_reason", reason)
        object.__setattr__(self, "_data", data)

    def __setattr__(self, name, value):
        raise AttributeError("results are immutable; use clone() for one with a reason")

    @property
    def name(self):
        return self._name

    @property
    def reason(self):
        return self._reason

    @property
    def data(self):
        return self._data

    def clone(self, reason, data=None):
        return Result(self._name, reason, data)

    def __str__(self):
        return self._name

    def __repr__(self):
        kind = self._name.capitalize()
        if self._is_singleton():
            return kind
        if self._data is None:
            return "%s.clone(%r)" % (kind, self._reason)
        return "%s.clone(%r, data=%r)" % (kind, self._reason, self._data)

    def __eq__(self, other):
        if isinstance(other, Result):
            return self._name == other._name
        return NotImplemented

    def __hash__(self):
        return hash(self._name)

    def __add__(self, other):
        if isinstance(other, Result):
            if _SEVERITY.index(other._name) > _SEVERITY.index(self._name):
                return other
            return self
        if _is_zero(other):
            return self
        return NotImplemented

    def __radd__(self, other):
        # Only reached for a left operand that is not a result: sum() starts at 0.
        if _is_zero(other):
            return self
        return NotImplemented

    def __reduce__(self):
        if self._is_singleton():
            # A global name: pickle finds it in this module and keeps the identity.
            return self._name.capitalize()
        return (_restore_clone, (self._name, self._reason, self._data))

    def _is_singleton(self):
        return _SINGLETONS.get(self._name) is self


def _is_zero(value):
    # Only the int 0 is neutral: False or 0.0 in a roll-up would be a mistake.
    return type(value) is int and value == 0


def _restore_clone(name, reason, data):
    return Result(name, reason, data)


Passed = Result("passed")
Passx = Result("passx")
Failed = Result("failed")
Errored = Result("errored")
Aborted = Result("aborted")
Blocked = Result("blocked")
Skipped = Result("skipped")

_SINGLETONS = {r.name: r for r in (Passed, Passx, Failed, Errored, Aborted, Blocked, Skipped)}


def from_str(text):
    """The result named by ``text`` (any letter case): "failed" gives ``Failed``."""
    if not isinstance(text, str):
        raise TypeError("a result name must be text, not %s" % type(text).__name__)
    try:
        return _SINGLETONS[text.lower()]
    except KeyError:
        raise ValueError(
            "unknown result name %r; expected one of %s" % (text, ", ".join(_DISPLAY_ORDER))
        ) from None


class ResultCounter(collections.abc.Mapping):
    """Counts by result name: ``counter.failed`` and ``counter["failed"]``.

    The seven result names are always present (0 until set). ``update(mapping)``
    takes the counts of ``mapping``: each given name gets the given count, which
    replaces the old one. Keys are result names in any letter case, or result
    values; they are stored lower-case. A name that is no result name is kept as
    well (a tally of ``str(result)`` for sections that never got a result counts
    under "none"), so a tally never fails on such a section. Counts must be
    non-negative integers; a bad entry raises before any count changes.
    """

    def __init__(self):
        self._counts = dict.fromkeys(_DISPLAY_ORDER, 0)

    def update(self, mapping):
        checked = []
        for key in mapping.keys():
            value = mapping[key]
            if isinstance(key, Result):
                key = key.name
            if not isinstance(key, str):
                raise TypeError("result counter keys are result names, not %s" % type(key).__name__)
            if type(value) is not int or value < 0:
                raise ValueError(
                    "count for %r must be a non-negative integer, not %r" % (key, value)
                )
            checked.append((key.lower(), value))
        self._counts.update(checked)

    def __getitem__(self, key):
        return self._counts[key]

    def __iter__(self):
        return iter(self._counts)

    def __len__(self):
        return len(self._counts)

    def __getattr__(self, name):
        # Private names fail at once: copy and pickle probe them before __init__ ran.
        if not name.startswith("_"):
            counts = self.__dict__.get("_counts", {})
            if name in counts:
                return counts[name]
        raise AttributeError("%s has no attribute %r" % (type(self).__name__, name))

    def __repr__(self):
        return "%s(%r)" % (type(self).__name__, self._counts)
