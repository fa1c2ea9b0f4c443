"""The results explorer: the run's result tree as objects, read after the job.

``Explorer(client)`` fetches the tree from the report service in one request, on
the first attribute read (so an explorer can be made at any time, even over a
closed client, and fails only when read), and then keeps that snapshot.
Explorers over one client whose first reads find the service's tree unchanged
share one snapshot, which is not sent again. The
explorer is the test suite: ``name``, ``summary``, ``starttime``, ``stoptime``
(``datetime`` values, None while unset), ``runtime`` (seconds, None while open),
``tasks``, ``plugins``, ``extra``, ``details`` and every field the suite was
sent. Tasks, plugin contexts and sections are objects with one attribute per
reported key (see :mod:`tessel.reporter.tree`): a task has ``id``, ``name``,
``testscript`` when it was sent, ``result`` and ``sections``; a level-1 section
``id``, ``name``, ``type``, ``result``, ``runtime``, ``extra`` and ``sections``; a
level-2 section ``type``, ``result``, ``fullid`` and ``logs`` when it was sent.
Results are result values or None. A key that was never sent is a missing
attribute, so ``getattr(task, "testscript", None)`` tells the two apart. The
objects take attributes of the reader's own (the HTML log page sets
``metadata`` on test cases); the snapshot keeps them, the service never sees them.

The summary counts the level-1 sections (test cases, common setup and cleanup)
of all tasks by result, the unit a run's results are read in; the job's section
tallies count the level-2 sections themselves. A section without a result is
not counted. A task whose result is not the roll-up of its level-1 sections'
results (blocked before its script ran, failing before its first section,
stopped or killed) counts once more, by its own result, so that every task of
the run is in the summary. ``success_rate`` is the share in percent of passed and passx among
the counted sections that ran, that is all but the skipped ones (0.0 when none
ran); it is an item and an attribute of the summary but not one of its keys, so
``dict(summary)`` holds the seven counts only.
"""

import datetime
import gc

from tessel.results import ResultCounter

from .tree import count_results, result_value

__all__ = ["Explorer", "Summary"]

_CHILDREN = ("tasks", "plugins", "sections")


class Summary(ResultCounter):
    def __getitem__(self, key):
        if key == "success_rate":
            return self.success_rate
        return super().__getitem__(key)

    def __contains__(self, key):
        return key in self._counts

    @property
    def success_rate(self):
        ran = sum(count for name, count in self._counts.items() if name != "skipped")
        if not ran:
            return 0.0
        return 100.0 * (self._counts["passed"] + self._counts["passx"]) / ran


class _Time:
    """A time of a node: its text as sent, made a ``datetime`` when first read (most of a large
    tree's times are never read)."""

    def __init__(self, name):
        self.name = name

    def __get__(self, node, owner=None):
        if node is None:
            return self
        try:
            value = node.__dict__[self.name]
        except KeyError:
            raise AttributeError(self.name) from None
        if isinstance(value, str):
            value = node.__dict__[self.name] = datetime.datetime.fromisoformat(value)
        return value

    def __set__(self, node, value):
        node.__dict__[self.name] = value


class Node:
    """One reported context (task, plugin or section), or the suite itself, from the tree as
    the service sends it: result texts become result values here, in the same pass. The node
    takes the mapping it is made of (decoded for it alone) as its attributes, changed so."""

    starttime = _Time("starttime")
    stoptime = _Time("stoptime")

    def __init__(self, data):
        self.__dict__ = data
        for key in _CHILDREN:
            if key in data:
                data[key] = [Node(child) for child in data[key]]
        if "result" in data:
            data["result"] = result_value(data)

    def __repr__(self):
        return "<%s %r>" % (
            getattr(self, "kind", "testsuite"),
            getattr(self, "id", getattr(self, "name", None)),
        )


def _build_suite(tree):
    """The suite of the tree as the service sends it, taking the tree over."""
    summary = Summary()
    summary.update(count_results(tree))
    suite = Node(tree)  # takes the tree over, converting the result texts
    suite.summary = summary
    return suite


class Explorer:
    def __init__(self, client):
        self._client = client
        self._suite = None

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        if self._suite is None:
            self._suite = self._read()
        return getattr(self._suite, name)

    def _read(self):
        # Tens of thousands of objects are made here, none of them garbage: collections on the
        # way would only walk the heap again and again.
        collecting = gc.isenabled()
        gc.disable()
        try:
            # A run's tree can be large, and several readers look at it once the job is over:
            # explorers over one client share the suite while the service's tree is unchanged.
            return self._client.read_tree(_build_suite)
        finally:
            if collecting:
                gc.enable()

    def __repr__(self):
        return "<Explorer of %r>" % (self._client.socketpath,)
