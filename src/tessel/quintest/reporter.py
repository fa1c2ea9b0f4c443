"""The harness's reporter: the task and its sections, through the run's report client."""

import codecs
import io
import locale
import os

from tessel.log import managed_handlers

__all__ = ["QuinReporter"]

# The most bytes of a step's log read at once to count its text.
CHUNK_SIZE = 1 << 20


class QuinReporter:
    """Reports one task of a run.

    ``client`` is the run's report client, ``logbay_dir`` the run directory
    (log files are recorded relative to it), ``task_id`` the id the task is
    reported under. Sections nest: the first level are the script's sections,
    the second their steps; a second-level section also gets ``logs``, where
    its text lies in the process's task log.
    """

    def __init__(self, client, logbay_dir, task_id):
        self.client = client
        self.logbay_dir = os.fspath(logbay_dir) if logbay_dir is not None else None
        self.task_id = task_id
        # One (id, log position or None) per open section, innermost last.
        self._open = []

    def start_task(self, testscript):
        self.client.start_task(id=self.task_id, testscript=testscript)

    def stop_task(self, result):
        self.client.stop_task(id=self.task_id, result=result)

    def add_detail(self, detail):
        """Adds a text to the innermost open context: the task, or its open section."""
        self.client.add_detail(detail=detail)

    def start_section(self, uid, type):
        level = len(self._open) + 1
        position = _log_position() if level == 2 else None
        self.client.start_section(id=uid, type=type)
        self._open.append((uid, position))

    def stop_section(self, result):
        uid, position = self._open.pop()
        fields = {"id": uid, "result": result}
        logs = self._logs(position)
        if logs is not None:
            fields["logs"] = logs
        self.client.stop_section(**fields)

    def _logs(self, position):
        if position is None:
            return None
        path, begin = position
        try:
            # Straight through the descriptor: no file object to build for one count.
            fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
            try:
                size = _text_length(fd, begin, os.fstat(fd).st_size)
            finally:
                os.close(fd)
        except OSError:
            return None  # the log went away; the section is still reported
        name = os.path.relpath(path, self.logbay_dir) if self.logbay_dir else path
        return {"file": name, "begin": begin, "size": size}


def _text_length(fd, begin, end):
    """The number of characters in bytes ``begin`` to ``end`` of the file, as the log page reads
    them back: a text-mode ``open(path, errors="replace")`` (the locale's encoding, undecodable
    bytes replaced, every line ending read as one ``\n``). Counted chunk by chunk, so that a
    step's log of any size costs no more memory than one chunk; the decoder carries a line
    ending or a character split between two chunks over to the next."""
    # What a text-mode file decodes with when it reads universal newlines.
    decoder = io.IncrementalNewlineDecoder(
        codecs.getincrementaldecoder(locale.getpreferredencoding(False))("replace"),
        translate=True,
    )
    length = 0
    while begin < end:
        data = os.pread(fd, min(CHUNK_SIZE, end - begin), begin)
        if not data:
            break  # cut short since its size was read
        begin += len(data)
        length += len(decoder.decode(data))
    return length + len(decoder.decode(b"", final=True))


def _log_position():
    """(file, current size in bytes) of the process's task log, or None without one."""
    path = managed_handlers.tasklog.logfile
    if path is None:
        return None
    try:
        return path, os.stat(path).st_size
    except OSError:
        return None
