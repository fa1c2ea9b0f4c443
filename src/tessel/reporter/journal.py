"""The journal of the report service: the run's results kept safe from the service's death.

The service process appends every message that can change the result tree to
``report.journal`` in the run directory, as it arrives and before it is applied:
one JSON line with the connection's number (``conn``), the sender's process id
(``pid``), the time (``time``, ISO format) and the message (``op`` and
``fields``). Each line goes out in one write on a descriptor opened for
appending, so every line written survives the death of the service process; a
write that fails ends the journal there, since a journal with a hole would
replay wrongly, while the tree in memory still holds everything. The file is
created afresh for each service and never taken over from another.

:func:`replay_journal` builds the result tree again from the journal in another
process: the job's, when the service is gone (see :mod:`.client`) or when the
run's results file cannot be read at its end. Each line is applied again, at its
recorded time and on the connection it came from, so the replayed tree is the
one the service held, its times those of the journal; a message refused when it
came is refused again, and a last line cut short by the service's death is left
out.
"""

import datetime
import json
import os

from tessel.utils import files

from .tree import ResultTree

__all__ = ["Journal", "replay_journal", "JOURNAL_FILE"]

JOURNAL_FILE = "report.journal"


class Journal:
    """The journal the service writes, opened for a new run directory."""

    def __init__(self, runtimedir):
        flags = os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_EXCL
        self._fd = files.open_file(os.path.join(runtimedir, JOURNAL_FILE), flags)

    def append(self, stack, op, fields, now):
        """Writes one message of ``stack``'s connection, received at ``now``."""
        if self._fd is None:
            return
        entry = {
            "conn": stack.number,
            "pid": stack.pid,
            "time": now.isoformat(),
            "op": op,
            "fields": fields,
        }
        data = json.dumps(entry).encode() + b"\n"
        try:
            while data:
                data = data[os.write(self._fd, data) :]
        except OSError:
            # A journal with a hole would replay wrongly; the tree in memory still holds
            # everything, so the journal stops here.
            os.close(self._fd)
            self._fd = None


def replay_journal(runtimedir):
    """The result tree of the run in ``runtimedir`` as its journal left it; see the module
    doc."""
    service = ResultTree(runtimedir)
    stacks = {}
    with open(os.path.join(runtimedir, JOURNAL_FILE), "rb") as journal:
        for line in journal:
            try:
                entry = json.loads(line)
                time = datetime.datetime.fromisoformat(entry["time"])
                number, op, fields = entry["conn"], entry["op"], entry["fields"]
            except (ValueError, KeyError, TypeError):
                continue  # a line cut short when the service died
            if number not in stacks:
                stacks[number] = service.new_stack(entry.get("pid"))
            service.replay(stacks[number], op, fields, time)
    service.put_tasks_in_order()
    return service
