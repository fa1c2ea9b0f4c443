"""Routing the interpreter's warnings into the framework's logs.

This module is ``tessel.log.warnings``; inside it, ``warnings`` is the
standard module.
"""

import logging
import warnings

__all__ = ["enable_deprecation_warnings", "enable_warnings_to_log"]

# Matches the framework's modules and the user files it imports under its
# prefixes (job files are modules below ``tessel.brisko.jobs``).
FRAMEWORK_MODULES = r"tessel(\.|$)"

logger = logging.getLogger("py.warnings")

# The showwarning in place before enable_warnings_to_log(); it still writes
# each warning out.
_previous_showwarning = None


def enable_deprecation_warnings():
    """Show ``DeprecationWarning``s raised in framework modules.

    Python hides them outside ``__main__``; the framework's own deprecations
    should reach its users. The usual "default" action shows each one once per
    place it is raised from.
    """
    warnings.filterwarnings("default", category=DeprecationWarning, module=FRAMEWORK_MODULES)


def _show_and_log(message, category, filename, lineno, file=None, line=None):
    _previous_showwarning(message, category, filename, lineno, file, line)
    text = warnings.formatwarning(message, category, filename, lineno, line)
    logger.warning("%s", text.rstrip("\n"))


def enable_warnings_to_log():
    """Send every warning that is shown to the log as well as to stderr.

    Wraps ``warnings.showwarning``: the function in place before still writes
    the warning out, and the logger "py.warnings" receives its text at warning
    level. Calling it again does not wrap twice.
    """
    global _previous_showwarning
    if warnings.showwarning is not _show_and_log:
        _previous_showwarning = warnings.showwarning
        warnings.showwarning = _show_and_log
