"""The run-information component: where a run keeps its files, and its archive.

The logbay directory is the run directory itself; the archive is a zip file of
it, beside it, named after it (``<run directory>.zip``), with paths relative
to the run directory, so that the run's files (``rerun.results`` among them)
lie at its top, where a later run reads its rerun file from. The
archive is always a new file: something already at its path (another run's
archive, a link planted beside the run directory) is never written through.
Symbolic links inside the run directory are not archived.

``log_url`` is the web address under which the run's logs can be read, from the
setting ``logbay.log_url`` (text); the empty text when none is set.
"""

import os
import zipfile

from tessel import configuration as cfg
from tessel.brisko.base import Component

__all__ = ["Logbay"]


class Logbay(Component):
    def __init__(self, runtime):
        super().__init__(runtime)
        self.logbay_dir = runtime.directory
        self.archive_file = runtime.directory + ".zip"
        log_url = cfg.get("logbay.log_url") or ""
        if not isinstance(log_url, str):
            raise ValueError("setting logbay.log_url must be text, not %r" % (log_url,))
        self.log_url = log_url

    def make_archive(self):
        """Writes the run's archive and returns its path."""
        with zipfile.ZipFile(self.archive_file, "x", zipfile.ZIP_DEFLATED) as archive:
            for folder, dirs, files in os.walk(self.logbay_dir):
                dirs.sort()
                for name in sorted(files):
                    path = os.path.join(folder, name)
                    if os.path.islink(path) or not os.path.isfile(path):
                        continue
                    archive.write(path, os.path.relpath(path, self.logbay_dir))
        return self.archive_file
