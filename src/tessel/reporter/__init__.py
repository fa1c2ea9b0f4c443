"""The report service of a run: server, client and results explorer.

The job process starts a :class:`ReportServer` in the run directory and talks
to it through a :class:`ReportClient`; forked task children report through the
same client once ``enable_forked()`` was called. After the job an
:class:`Explorer` reads the run's result tree back. See the submodules for the
message protocol (:mod:`.client`), the tree and the report files
(:mod:`.server`) and what the explorer offers (:mod:`.explorer`).
"""

from .client import ReportClient, ReportError, ReportServiceError
from .explorer import Explorer, count_results
from .server import ReportServer, replay_journal

__all__ = [
    "ReportServer",
    "ReportClient",
    "ReportError",
    "ReportServiceError",
    "Explorer",
    "count_results",
    "replay_journal",
]
