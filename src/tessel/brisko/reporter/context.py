"""The base of the reporters made from the run reporter.

A context reporter is made with its ``parent`` and answers the run's values
(``runtime``, ``client``, ``submitter`` and the build information) from it,
at the time they are read, so that reporters made before the run reporter
started see its client once it has one. Other attributes are not inherited.
"""

__all__ = ["ContextReporter"]

INHERITED = frozenset(
    {
        "runtime",
        "client",
        "submitter",
        "image",
        "release",
        "branch",
        "component",
        "label",
        "meta",
        "source_id",
    }
)


class ContextReporter:
    def __init__(self, parent=None):
        self.parent = parent

    def __getattr__(self, name):
        # Only called for attributes the reporter lacks itself.
        if name in INHERITED and self.__dict__.get("parent") is not None:
            return getattr(self.parent, name)
        raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")
