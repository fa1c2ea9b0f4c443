"""The run-information component: where a run keeps its files, and its archive.

The logbay directory is the run directory itself; the archive is a zip file of
it, with paths relative to the run directory, so that the run's files
(``rerun.results`` among them) lie at its top, where a later run reads its
rerun file from. By default it lies beside the run directory, named after it
(``<run directory>.zip``); the run arguments ``archive_dir`` and
``archive_name`` choose another directory (made when missing) and another
file name (".zip" added when missing), and ``no_archive`` switches it off
(``archive_file`` is then None).

The archive is always a new file: something already at its path (another
run's archive, a link planted beside the run directory) is never written
through nor replaced. It is written under a temporary name and put in place
only once it is complete and on the disk, so a failed write (a full disk)
leaves no partial archive behind. Symbolic links inside the run directory are
not archived. The archive is never readable by more users than the most
private file in it: group and others get only the bits that every member
gives them.

``log_url`` is the web address under which the run's logs can be read, from the
setting ``logbay.log_url`` (text); the empty text when none is set.
"""

import contextlib
import os
import stat
import tempfile
import zipfile

from tessel import configuration as cfg
from tessel.brisko.base import Component
from tessel.utils import files

__all__ = ["Logbay"]


class Logbay(Component):
    def __init__(self, runtime):
        super().__init__(runtime)
        self.logbay_dir = runtime.directory
        self.archive_file = self._archive_file(getattr(runtime, "args", None))
        log_url = cfg.get("logbay.log_url") or ""
        if not isinstance(log_url, str):
            raise ValueError("setting logbay.log_url must be text, not %r" % (log_url,))
        self.log_url = log_url

    def _archive_file(self, args):
        """The archive's path from the run arguments; ``ValueError`` for a bad one."""
        if getattr(args, "no_archive", False):
            return None
        directory = getattr(args, "archive_dir", None)
        name = getattr(args, "archive_name", None)
        if directory is not None and os.path.exists(directory) and not os.path.isdir(directory):
            raise ValueError(f"archive directory {directory!r} is not a directory")
        if name is not None:
            if not name or os.path.basename(name) != name or name in (".", ".."):
                raise ValueError(
                    f"archive name {name!r} must be a file name, without a directory "
                    "(give the directory with the archive directory option)"
                )
            if not name.endswith(".zip"):
                name += ".zip"
        path = os.path.join(
            os.path.abspath(directory or os.path.dirname(self.logbay_dir)),
            name or os.path.basename(self.logbay_dir) + ".zip",
        )
        if os.path.lexists(path):
            raise ValueError(f"archive {path!r} already exists")
        return path

    def make_archive(self):
        """Writes the run's archive and returns its path (None when there is to be none)."""
        if self.archive_file is None:
            return None
        directory = files.make_dirs(os.path.dirname(self.archive_file))
        prefix = "." + os.path.basename(self.archive_file) + "."
        fd, temporary = tempfile.mkstemp(dir=directory, prefix=prefix, suffix=".tmp")
        try:
            # Private (as made) while the members are added; then what every member allows.
            allowed = files.FILE_MODE
            with os.fdopen(fd, "wb") as stream:
                # The fastest deflate level: the archive is written while the user waits.
                with zipfile.ZipFile(stream, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as archive:
                    for folder, dirs, names in os.walk(self.logbay_dir):
                        dirs.sort()
                        # Worked out once per directory: a run can have thousands of files.
                        inside = os.path.relpath(folder, self.logbay_dir)
                        for name in sorted(names):
                            path = os.path.join(folder, name)
                            if path == temporary:
                                continue  # an archive directory inside the run directory
                            bits = _regular_file_mode(path)
                            if bits is None:
                                continue
                            # Others' bits only: the archive stays the owner's to read.
                            allowed &= bits | stat.S_IRUSR | stat.S_IWUSR
                            member = name if inside == "." else os.path.join(inside, name)
                            # A name of undecodable bytes (a task id made of them) has no
                            # UTF-8 form: its member is named with the bytes' escapes.
                            member = member.encode("utf-8", "backslashreplace").decode("utf-8")
                            archive.write(path, member)
                os.fchmod(stream.fileno(), allowed)
                stream.flush()
                os.fsync(stream.fileno())
            # A link, unlike a rename, never replaces what is already at the path.
            os.link(temporary, self.archive_file)
        finally:
            with contextlib.suppress(OSError):
                os.unlink(temporary)
        return self.archive_file


def _regular_file_mode(path):
    """The permission bits of ``path`` when it is a regular file itself, not a link (nor gone
    meanwhile); None otherwise."""
    try:
        mode = os.lstat(path).st_mode
    except FileNotFoundError:
        return None
    return stat.S_IMODE(mode) if stat.S_ISREG(mode) else None
