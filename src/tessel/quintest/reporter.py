"""The harness's reporter: the task and its sections, through the run's report client."""

import os

from tessel.log import managed_handlers

__all__ = ["QuinReporter"]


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
            # Straight through the descriptor: no file object to build for one read.
            fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
            try:
                data = os.pread(fd, max(os.fstat(fd).st_size - begin, 0), begin)
            finally:
                os.close(fd)
        except OSError:
            return None  # the log went away; the section is still reported
        text = data.decode("utf-8", "replace")
        name = os.path.relpath(path, self.logbay_dir) if self.logbay_dir else path
        return {"file": name, "begin": begin, "size": len(text)}


def _log_position():
    """(file, current size in bytes) of the process's task log, or None without one."""
    path = managed_handlers.tasklog.logfile
    if path is None:
        return None
    try:
        return path, os.stat(path).st_size
    except OSError:
        return None
