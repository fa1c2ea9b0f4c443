"""The run-information component: where a run keeps its files, and its archive.

The logbay directory is the run directory itself; the archive is a zip file of
it, beside it, named after it (``<run directory>.zip``), with paths relative
to the run directory's parent so that it unpacks into one directory. The
archive is always a new file: something already at its path (another run's
archive, a link planted beside the run directory) is never written through.
Symbolic links inside the run directory are not archived.
"""

import os
import zipfile

from tessel.brisko.base import Component

__all__ = ["Logbay"]


class Logbay(Component):
    def __init__(self, runtime):
        super().__init__(runtime)
        self.logbay_dir = runtime.directory
        self.archive_file = runtime.directory + ".zip"
        self.log_url = None

    def make_archive(self):
        """Writes the run's archive and returns its path."""
        parent = os.path.dirname(self.logbay_dir)
        # The fastest deflate level: the archive is written while the user waits for the end.
        with zipfile.ZipFile(
            self.archive_file, "x", zipfile.ZIP_DEFLATED, compresslevel=1
        ) as archive:
            for folder, dirs, files in os.walk(self.logbay_dir):
                dirs.sort()
                for name in sorted(files):
                    path = os.path.join(folder, name)
                    if os.path.islink(path) or not os.path.isfile(path):
                        continue
                    archive.write(path, os.path.relpath(path, parent))
        return self.archive_file
