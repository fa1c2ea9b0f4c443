"""Base class of the runner's components (job, task manager, plugins)."""

import logging

__all__ = ["Component"]

logger = logging.getLogger(__name__)


class Component:
    """A part of the run that holds on to the run's ``runtime``.

    A plain class (its metaclass is ``type``), so subclasses may name any
    metaclass derived from ``type``.
    """

    # A component with command-line options of its own sets this to its parser.
    parser = False

    def __init__(self, runtime):
        self.runtime = runtime

    def register_message(self, message, detail=None):
        """Log a message of this component, with an optional detail below it."""
        if detail is None:
            logger.info("%s", message)
        else:
            logger.info("%s\n%s", message, detail)
