"""The report service of a run: the server that keeps its results, the client that
reports to it, and the explorer that reads them back.

The job process starts a :class:`ReportServer` in the run directory and talks to
it through a :class:`ReportClient`; forked task children report through the
same client once ``enable_forked()`` was called, and after the job an
:class:`Explorer` reads the run's result tree back. The message protocol is that
of :mod:`.client`; the socket server and the order in which it handles the
messages of many processes are in :mod:`.server`; what the tree holds, how
messages change it and the JSON report are in :mod:`.tree`, the XML report in
:mod:`.xmlreport`; the journal that outlives the service process, and
:func:`replay_journal` that builds the tree again from it, in :mod:`.journal`;
what the explorer offers in :mod:`.explorer`; the job file's hash and git
description for the report in :mod:`.utils`. Imports go one way only: the
client takes the socket address from the server, both use the journal and the
tree, the journal and the explorer use the tree, and the tree uses only the XML
writer.
"""

from .client import ReportClient, ReportError, ReportServiceError
from .explorer import Explorer
from .journal import replay_journal
from .server import ReportServer
from .tree import count_results

__all__ = [
    "ReportServer",
    "ReportClient",
    "ReportError",
    "ReportServiceError",
    "Explorer",
    "count_results",
    "replay_journal",
]
