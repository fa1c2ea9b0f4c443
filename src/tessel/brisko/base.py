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

    def register_message(self, message, detail=""):
        """Logs a message of this component as a warning, with an optional detail below it.

        Never raises: it is called on failure paths, where an error of its own would hide
        the one being reported.
        """
        try:
            if detail:
                logger.warning("%s\n%s", message, detail)
            else:
                logger.warning("%s", message)
        except Exception:  # noqa: BLE001 - reporting must not fail the caller
            pass
