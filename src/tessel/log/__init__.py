"""Log handlers that the runner's processes share: task and job logs, and the screen.

``managed_handlers`` holds the process-wide handlers:

- ``tasklog``: a ``TaskLogHandler`` without a file until ``changeFile(path)``
  points it at one; the runner re-points it from the job log to each task's
  log. ``tasklog.logfile`` is its current file (None when it has none).
- ``screen``: the console handler; it writes to ``sys.stdout`` as it is at the
  time of each record, so a redirected or captured stdout is obeyed.

Text that the output cannot encode (a lone surrogate, from a name made of
undecodable bytes) is written with a visible escape (``\\udcff``) by both.

Both use ``DEFAULT_FORMAT``; levels are left to whoever attaches them.
``show_on_screen()`` attaches the screen to the root logger, as the programs
that run jobs and manifests do: once, however often it is called, so that no
record is shown twice.

Several processes append to one file at once (the job process and its forked
task children all write the job log). ``TaskLogHandler`` therefore keeps no
buffered stream: the file is opened with ``O_APPEND`` and each record goes out
as one ``os.write`` of the whole formatted text, which the kernel appends as a
unit, so lines of different processes never interleave within a record.
"""

import logging
import os
import re
import sys
import time

from tessel.utils import files

__all__ = ["DEFAULT_FORMAT", "TaskLogHandler", "managed_handlers", "show_on_screen"]

DEFAULT_FORMAT = "%(asctime)s %(process)d %(levelname)s %(name)s: %(message)s"

_SURROGATE = re.compile("[\ud800-\udfff]")

# Opened through tessel.utils.files: never through a link, and not writable by others.
_OPEN_FLAGS = os.O_WRONLY | os.O_APPEND | os.O_CREAT


class _OnceFormatter(logging.Formatter):
    """A formatter that the handlers here share: a record that goes to several of them (a
    log file and the screen) is formatted once, not once per handler."""

    _last = (None, None)
    # The date and time text of the last second formatted, in the default format.
    _last_second = (None, None)

    def format(self, record):
        last_record, text = self._last
        if last_record is record:
            return text
        text = super().format(record)
        self._last = (record, text)
        return text

    def formatTime(self, record, datefmt=None):
        # The records of one second share their text up to the milliseconds: worked out once.
        if datefmt or not self.default_msec_format:
            return super().formatTime(record, datefmt)
        second = int(record.created)
        last_second, stamp = self._last_second
        if last_second != second:
            stamp = time.strftime(self.default_time_format, self.converter(record.created))
            self._last_second = (second, stamp)
        return self.default_msec_format % (stamp, record.msecs)


_FORMATTER = _OnceFormatter(DEFAULT_FORMAT)


class TaskLogHandler(logging.Handler):
    """Appends each record to a file, safely next to other processes' writes.

    ``TaskLogHandler(path)`` opens ``path`` for appending (creating it, keeping
    what it holds); ``TaskLogHandler()`` starts without a file and drops
    records until ``changeFile``. After ``close()`` records are dropped too,
    until ``changeFile`` points the handler at a file again.

    A forked child inherits the parent's descriptor and, by default, appends
    through it (safe, as every write appends whole). After ``enableForked()``,
    every process forked from this one gets a new task log of its own instead:
    on its first record it creates ``<file>.pid<its pid>`` beside the file it
    inherited (``TaskLog.Task-1.pid4242``) and writes there, so that what a
    test script's helper processes log stays apart from the task's own log.
    ``logfile`` names that file in such a process. A process forked from one of
    these again is named after the same original file.
    """

    terminator = "\n"

    def __init__(self, path=None, level=logging.NOTSET):
        super().__init__(level)
        self.setFormatter(_FORMATTER)
        self.forked = False
        self._path = None
        self._origin = None
        self._fd = None
        self._pid = None
        self._failed = None
        if path is not None:
            self.changeFile(path)

    def changeFile(self, path):
        """Write to ``path`` from now on (appending); ``logfile`` becomes ``path``.

        The new file is opened before the old one is let go, so a path that
        cannot be opened raises ``OSError`` and leaves the handler as it was.
        """
        fd = files.open_file(path, _OPEN_FLAGS)
        self.acquire()
        try:
            self._release_file()
            self._fd, self._pid, self._path = fd, os.getpid(), path
            self._origin = path
        finally:
            self.release()

    @property
    def logfile(self):
        """The file that this process's records go to, or None."""
        if self._fd is not None and self._forked_child():
            return self._child_path()
        return self._path

    def _forked_child(self):
        return self.forked and self._pid != os.getpid()

    def _child_path(self):
        return "%s.pid%d" % (self._origin, os.getpid())

    def enableForked(self):
        # Only processes forked from now on get files of their own: this one
        # keeps its file, even one it inherited through a fork. A forked child
        # that has its own file still to come keeps that instead.
        self.acquire()
        try:
            if not self.forked:
                self._pid = os.getpid()
            self.forked = True
        finally:
            self.release()

    def disableForked(self):
        self.forked = False

    def _release_file(self):
        fd, self._fd, self._path = self._fd, None, None
        if fd is not None:
            os.close(fd)

    def _descriptor(self):
        if self._fd is not None and self._forked_child():
            path = self._child_path()
            fd = files.open_file(path, _OPEN_FLAGS)
            os.close(self._fd)
            self._fd, self._pid, self._path = fd, os.getpid(), path
        return self._fd

    def emit(self, record):
        try:
            fd = self._descriptor()
            if fd is None:
                return
            data = (self.format(record) + self.terminator).encode("utf-8", "backslashreplace")
            # os.write to a regular file only comes back short on a full disk
            # or a signal; finish the record rather than lose its end.
            while data:
                data = data[os.write(fd, data) :]
        except OSError as error:
            # A full disk fails every record after the first: say so once per file, in one
            # line, rather than with a traceback for each record.
            if self._failed != self._path:
                self._failed = self._path
                sys.stderr.write("cannot write the log %s: %s\n" % (self._path, error))
        except Exception:
            self.handleError(record)

    def close(self):
        self.acquire()
        try:
            self._release_file()
        finally:
            self.release()
        super().close()

    def __repr__(self):
        return "<%s %s (%s)>" % (
            type(self).__name__,
            self.logfile,
            logging.getLevelName(self.level),
        )


class ScreenHandler(logging.StreamHandler):
    """Console handler that writes to ``sys.stdout`` as it is at each record."""

    def __init__(self, level=logging.NOTSET):
        # StreamHandler.__init__ would store a stream; this one has none of its own.
        logging.Handler.__init__(self, level)
        self.setFormatter(_FORMATTER)

    @property
    def stream(self):
        return sys.stdout

    def emit(self, record):
        try:
            text = self.format(record) + self.terminator
            # A name made of undecodable bytes (lone surrogates) is shown as its escape, as the
            # log files show it, whatever error handler the console has: never as the raw bytes,
            # nor lost to a logging error.
            if _SURROGATE.search(text):
                text = text.encode("utf-8", "backslashreplace").decode("utf-8")
            stream = self.stream
            try:
                stream.write(text)
            except UnicodeEncodeError:
                # A character that the console's encoding lacks, likewise. The text is encoded
                # whole before anything is written, so nothing went out yet.
                encoding = getattr(stream, "encoding", None) or "utf-8"
                stream.write(text.encode(encoding, "backslashreplace").decode(encoding))
            self.flush()
        except RecursionError:
            raise
        except Exception:
            self.handleError(record)


class ManagedHandlers:
    """The process-wide handlers; attributes are read afresh at every use."""

    def __init__(self):
        self.tasklog = TaskLogHandler()
        self.screen = ScreenHandler()


managed_handlers = ManagedHandlers()


def show_on_screen(level=logging.INFO):
    """Shows the records of ``level`` and above, of every logger, on the console."""
    root = logging.getLogger()
    if managed_handlers.screen not in root.handlers:
        root.addHandler(managed_handlers.screen)
    root.setLevel(level)


# The framework's warnings helpers, reachable as ``tessel.log.warnings``. This
# package itself must never bind the standard module under that name.
from . import warnings  # noqa: E402,F401
