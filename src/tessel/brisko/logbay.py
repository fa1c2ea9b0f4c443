"""The run-information component: where a run keeps its files, and its archive.

The logbay directory is the run directory itself; the archive is a zip file of
it, beside it, named after it (``<run directory>.zip``), with paths relative
to the run directory's parent so that it unpacks into one directory. The
archive is always a new file: something already at its path (another run's
archive, a link planted beside the run directory) is never written through nor
replaced. It is written under a temporary name and put in place only once it
is complete and on the disk, so a failed write (a full disk) leaves no partial
archive behind. Symbolic links inside the run directory are not archived.
"""

import contextlib
import os
import tempfile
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
        prefix = "." + os.path.basename(self.archive_file) + "."
        fd, temporary = tempfile.mkstemp(dir=parent, prefix=prefix, suffix=".tmp")
        try:
            with os.fdopen(fd, "wb") as out:
                os.fchmod(out.fileno(), 0o644)
                with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
                    for folder, dirs, files in os.walk(self.logbay_dir):
                        dirs.sort()
                        for name in sorted(files):
                            path = os.path.join(folder, name)
                            if os.path.islink(path) or not os.path.isfile(path):
                                continue
                            archive.write(path, os.path.relpath(path, parent))
                out.flush()
                os.fsync(out.fileno())
            # A link, unlike a rename, never replaces what is already at the path.
            os.link(temporary, self.archive_file)
        finally:
            with contextlib.suppress(OSError):
                os.unlink(temporary)
        return self.archive_file
