"""The run's multiprocessing manager (``runtime.synchro``): shared objects for forked task children.

``RunManager`` (:mod:`.manager`) is the standard ``SyncManager`` of the fork context; only its
``Namespace()`` and ``dict()`` are made more cheaply, by proxies that cost a single connection
each (:mod:`.proxies`). Every task makes a namespace and several task children talk to the
manager at once, so the manager's own work is what limits how many tasks a second a run can
start. ``read_attribute`` reads one attribute of many namespaces in one request, where each
proxy's own read would cost a round trip apiece, and ``holds_any`` asks many dictionaries for an
entry in one request: a task child so asks about all the plugins' errors of its pre-task stage
at once, and with the message that finishes the connection it opened ahead, so that the
question costs it no request of its own. Its entries are keyed by process id, and ids come round
again on a long run: each entry of a ``dict()`` knows when it was last written, and a process
that has opened its connection ahead (a task child, as it starts) is answered only by what was
written since, never by an earlier process of its id. The manager also keeps the time of the
latest write to any of its dictionaries in memory that every process of the run shares
(:mod:`.writemark`): where nothing has been written since such a process began, no entry can
answer it, and the question about its stage's errors (nearly every task's) needs no request,
whoever would have written the entry (the task child, a thread of it, a process it forked, any
other process of the run).

The manager is a process of its own and can die (killed, out of memory) while the run goes on,
and a limit of the machine can leave its server unable to serve a new connection
(:mod:`.server`); either way it counts as lost to the run from then on (:mod:`.lost`): every
request raises ``ManagerLost``, and the first says so in one error line, naming the limit where
one was met.
"""

from .lost import ManagerLost, ManagerNotStarted
from .manager import RunManager
from .proxies import DictProxy, NamespaceProxy
from .writemark import StampedDict, WriteMark

__all__ = [
    "DictProxy",
    "ManagerLost",
    "ManagerNotStarted",
    "NamespaceProxy",
    "RunManager",
    "StampedDict",
    "WriteMark",
]
