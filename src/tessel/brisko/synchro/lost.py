"""A run's manager that can no longer be reached: it died, or its server turned a connection
away at a limit of the machine.

Every request that finds the manager gone, from any process, raises ``ManagerLost`` rather than
the connection's error, and so does every later request without trying again: what it held is
gone with it, and the callers answer for that. The first such failure is one error line in the
process that started the manager, and a debug line in any other (a task child): the job process
speaks for the run. A manager whose server has turned a connection away (its ``Refusal``) counts
as lost for every process from then on, as if it had died: a limit met once would be met again,
and a run that goes on while some of its requests are turned away would lose results without a
word.
"""

import logging
import os

from tessel.utils import refusal

__all__ = ["ManagerLost", "ManagerNotStarted"]

# The records keep the package's logger name, which the run's logs and tests know.
logger = logging.getLogger("tessel.brisko.synchro")

# What a request meets when the manager's process is gone: its socket refuses the connection or
# is no longer there, or a connection already open breaks or ends.
LOST_ERRORS = (ConnectionError, EOFError, FileNotFoundError)

# Per process: the managers found gone (by address, with what was met), and the process that
# started each manager of this process.
gone = {}
started_by = {}


class ManagerNotStarted(RuntimeError):
    """The run's manager could not be started (a limit of the machine was met); the text says
    why."""

    def __init__(self, why):
        super().__init__("the run's manager could not be started: %s" % why)


class ManagerLost(Exception):
    """The run's manager can no longer be reached: what it held cannot be read or changed."""

    def __init__(self, message="the run's manager was lost"):
        super().__init__(message)


def unreachable(address):
    """Whether the manager at ``address`` is known to be lost, here or by its refusal: read
    from what this process holds, without a request."""
    return address in gone or refusal.refused(address) is not None


def check_reachable(address):
    """Raises ``ManagerLost`` where the manager at ``address`` is known to be lost."""
    if address in gone:
        raise ManagerLost()
    refused = refusal.refused(address)
    if refused is not None:
        raise lose(address, refused)


def _met(address, error):
    """What a request that found the manager gone met: the server's refusal where it turned a
    connection away (it closes them without a word), else ``error``."""
    return refusal.refused(address) or f"{type(error).__name__}: {error}"


def lose(address, met):
    """Records the manager at ``address`` as gone, with what was ``met``, says so once, and gives
    the error to raise."""
    if address not in gone:
        gone[address] = met
        level = logging.ERROR if started_by.get(address) == os.getpid() else logging.DEBUG
        logger.log(
            level,
            "The run's manager was lost (%s): the task results and plugin errors kept there "
            "can no longer be read",
            gone[address],
        )
    return ManagerLost()


def request(address, call, *args, **kwargs):
    """``call(...)``, a request to the manager at ``address``: ``ManagerLost`` where it is
    gone."""
    check_reachable(address)
    try:
        return call(*args, **kwargs)
    except LOST_ERRORS as error:
        raise lose(address, _met(address, error)) from None
