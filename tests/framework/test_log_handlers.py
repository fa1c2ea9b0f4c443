"""The shared log handlers: one file appended to by the job process and its
forked task children, re-pointing, the console handler and warnings capture."""

import logging
import os
import re
import warnings as std_warnings

import psutil
import pytest

from runtime_fakes import FORK
from helpers import join_children, start_children
from tessel.log import DEFAULT_FORMAT, TaskLogHandler, managed_handlers
from tessel.log import warnings as log_warnings
from tessel.log.utils import banner


# Long enough that a buffered stream would flush a record in several pieces.
BODY = "x" * 6000
LINE = re.compile(
    r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (\d+) INFO test\.tasklog: (\w+) (\d+) (x*)$"
)


@pytest.fixture
def tasklog():
    """The process's shared handler on a private logger; left closed afterwards."""
    handler = managed_handlers.tasklog
    logger = logging.getLogger("test.tasklog")
    logger.setLevel(logging.INFO)
    logger.propagate = False
    logger.addHandler(handler)
    yield handler, logger
    logger.removeHandler(handler)
    handler.disableForked()
    handler.close()


def _lines(path):
    with open(path) as stream:
        return stream.read().splitlines()


def _write_records(logger, writer, count):
    for index in range(count):
        logger.info("%s %d %s", writer, index, BODY)


def _join_all(children):
    join_children(children)
    assert [child.exitcode for child in children] == [0] * len(children)
    assert psutil.Process().children(recursive=True) == []


def _record_lines(lines):
    """writer -> indices of its records, checking that every line is one whole record."""
    seen = {}
    for line in lines:
        match = LINE.match(line)
        assert match and match.group(4) == BODY, "torn line: %.80r" % line
        seen.setdefault(match.group(2), []).append(int(match.group(3)))
    return seen


def test_job_and_forked_children_append_whole_lines(tmp_path, tasklog):
    handler, logger = tasklog
    path = tmp_path / "JobLog.demo"
    path.write_text("kept\n")
    handler.changeFile(str(path))
    count = 150
    children = start_children(_write_records, *[(logger, "child%d" % n, count) for n in range(4)])
    _write_records(logger, "job", count)
    _join_all(children)

    lines = path.read_text().splitlines()
    assert lines[0] == "kept"
    seen = _record_lines(lines[1:])
    assert sorted(seen) == ["child0", "child1", "child2", "child3", "job"]
    assert all(indices == list(range(count)) for indices in seen.values())
    assert sorted(os.listdir(tmp_path)) == ["JobLog.demo"]


def _write_and_fork(logger, queue, count, writer=None):
    """Reports the handler's file, writes as `writer` (by default "child<pid>"), then forks a
    process that writes one record as "grandchild" and reports its pid."""
    queue.put(logger.handlers[0].logfile)
    _write_records(logger, writer or "child%d" % os.getpid(), count)
    grandchild = FORK.Process(target=_write_records, args=(logger, "grandchild", 1))
    grandchild.start()
    grandchild.join(30)
    queue.put(grandchild.pid)


def test_forked_mode_gives_each_forked_process_a_new_task_log(tmp_path, tasklog):
    handler, logger = tasklog
    path = str(tmp_path / "TaskLog.Task-1")
    handler.changeFile(path)
    handler.enableForked()
    queue = FORK.Queue()
    count = 50
    children = start_children(_write_and_fork, *[(logger, queue, count)] * 2)
    _write_records(logger, "task", count)
    _join_all(children)
    reported = [queue.get(timeout=10) for _ in range(4)]
    grandchildren = [item for item in reported if isinstance(item, int)]

    # The handler of the process that enabled the mode keeps its own file.
    assert handler.logfile == path
    assert _record_lines(_lines(path)) == {"task": list(range(count))}
    for child in children:
        own = "%s.pid%d" % (path, child.pid)
        assert own in reported  # what logfile says in the child
        assert _record_lines(_lines(own)) == {"child%d" % child.pid: list(range(count))}
    # A process forked from a forked one is named after the original file too.
    for pid in grandchildren:
        assert _record_lines(_lines("%s.pid%d" % (path, pid))) == {"grandchild": [0]}
    assert len(os.listdir(tmp_path)) == 5


def _enable_in_child_and_fork(logger, queue):
    # Switched on in a process that inherited the handler, without re-pointing it.
    logger.handlers[0].enableForked()
    _write_and_fork(logger, queue, 1, "child")


def test_forked_mode_switched_on_keeps_the_current_process_on_its_file(tmp_path, tasklog):
    handler, logger = tasklog
    path = str(tmp_path / "JobLog.demo")
    handler.changeFile(path)
    queue = FORK.Queue()
    child = FORK.Process(target=_enable_in_child_and_fork, args=(logger, queue))
    child.start()
    _join_all([child])
    logfile, grandchild = queue.get(timeout=10), queue.get(timeout=10)
    assert logfile == path
    assert _record_lines(_lines(path)) == {"child": [0]}
    assert _record_lines(_lines("%s.pid%d" % (path, grandchild))) == {"grandchild": [0]}
    assert len(os.listdir(tmp_path)) == 2


def _log_after(event, logger):
    event.wait(30)
    logger.info("child 0 ")


def test_forked_mode_off_again_keeps_children_on_the_inherited_file(tmp_path, tasklog):
    # The file is moved aside after the fork: a child that kept the parent's
    # descriptor writes to the moved file, and no file of its own appears.
    handler, logger = tasklog
    handler.changeFile(str(tmp_path / "TaskLog.Task-1"))
    handler.enableForked()
    handler.disableForked()
    event = FORK.Event()
    child = FORK.Process(target=_log_after, args=(event, logger))
    child.start()
    os.rename(tmp_path / "TaskLog.Task-1", tmp_path / "TaskLog.old")
    event.set()
    _join_all([child])
    assert os.listdir(tmp_path) == ["TaskLog.old"]
    assert "child 0" in (tmp_path / "TaskLog.old").read_text()


def test_change_file_re_points_and_keeps_old_content(tmp_path, tasklog):
    handler, logger = tasklog
    assert handler.logfile is None
    logger.info("before any file")  # dropped, not an error

    job_log, task_log = str(tmp_path / "JobLog.demo"), str(tmp_path / "TaskLog.Task-1")
    handler.changeFile(job_log)
    assert handler.logfile == job_log
    logger.info("job 1 ")
    handler.changeFile(task_log)
    assert handler.logfile == task_log
    logger.info("task 1 ")
    handler.changeFile(job_log)
    logger.info("job 2 ")

    job_lines = [LINE.match(line).group(2, 3) for line in _lines(job_log)]
    assert job_lines == [("job", "1"), ("job", "2")]
    assert [LINE.match(line).group(2, 3) for line in _lines(task_log)] == [("task", "1")]


def test_change_file_to_a_bad_path_keeps_the_current_file(tmp_path, tasklog):
    handler, logger = tasklog
    good = str(tmp_path / "JobLog.demo")
    handler.changeFile(good)
    with pytest.raises(FileNotFoundError):
        handler.changeFile(str(tmp_path / "no-such-dir" / "TaskLog.Task-1"))
    assert handler.logfile == good
    logger.info("still 1 ")
    assert "still 1" in _lines(good)[0]


def test_close_releases_the_file_until_re_pointed(tmp_path, tasklog):
    handler, logger = tasklog
    path = str(tmp_path / "JobLog.demo")
    handler.changeFile(path)
    handler.close()
    assert handler.logfile is None
    logger.info("after close 1 ")
    handler.changeFile(path)
    logger.info("reopened 1 ")
    assert [LINE.match(line).group(2) for line in _lines(path)] == ["reopened"]


def test_task_log_handler_appends_to_existing_file(tmp_path):
    path = tmp_path / "JobLog.demo"
    path.write_text("from the job process\n")
    handler = TaskLogHandler(str(path))
    try:
        assert handler.logfile == str(path)
        handler.handle(
            logging.makeLogRecord(
                {
                    "name": "tessel.brisko.tasks",
                    "levelno": logging.INFO,
                    "levelname": "INFO",
                    "msg": "Starting task execution: %s",
                    "args": ("Task-1",),
                }
            )
        )
    finally:
        handler.close()
    first, second = path.read_text().splitlines()
    assert first == "from the job process"
    assert second.endswith(" INFO tessel.brisko.tasks: Starting task execution: Task-1")


def test_screen_follows_sys_stdout(capsys):
    screen = managed_handlers.screen
    assert screen.formatter._fmt == DEFAULT_FORMAT
    screen.handle(
        logging.makeLogRecord(
            {
                "name": "tessel.brisko",
                "levelno": logging.WARNING,
                "levelname": "WARNING",
                "msg": "to the screen",
            }
        )
    )
    assert capsys.readouterr().out.endswith(" WARNING tessel.brisko: to the screen\n")


def test_names_of_undecodable_bytes_are_written_as_escapes(tmp_path, monkeypatch, capsys):
    # What a name made of undecodable bytes becomes, and a character outside the encoding.
    odd = b"tc-\xff".decode("utf-8", "surrogateescape")
    record = logging.makeLogRecord(
        {
            "name": "user",
            "levelno": logging.INFO,
            "levelname": "INFO",
            "msg": "%s \u2603 done",
            "args": (odd,),
        }
    )
    path = tmp_path / "TaskLog.Task-1"
    handler = TaskLogHandler(str(path))
    try:
        handler.handle(record)
    finally:
        handler.close()
    assert path.read_bytes().endswith(b" INFO user: tc-\\udcff \xe2\x98\x83 done\n")
    # A console whose error handler would write the raw bytes back shows the escape all the same.
    for encoding, errors, shown in [
        ("utf-8", "strict", b"tc-\\udcff \xe2\x98\x83 done"),
        ("utf-8", "surrogateescape", b"tc-\\udcff \xe2\x98\x83 done"),
        ("ascii", "strict", b"tc-\\udcff \\u2603 done"),
    ]:
        console = tmp_path / ("console." + errors + "." + encoding)
        with open(console, "w", encoding=encoding, errors=errors) as out:
            monkeypatch.setattr("sys.stdout", out)
            managed_handlers.screen.handle(record)
        assert console.read_bytes().endswith(b" INFO user: " + shown + b"\n")
    # No logging error was printed.
    assert capsys.readouterr().err == ""


def test_warnings_go_to_the_log_and_to_the_previous_showwarning(caplog):
    shown = []
    with std_warnings.catch_warnings():
        std_warnings.simplefilter("always")
        std_warnings.showwarning = lambda message, *args, **kwargs: shown.append(str(message))
        log_warnings.enable_warnings_to_log()
        log_warnings.enable_warnings_to_log()  # no second wrapping
        with caplog.at_level(logging.WARNING, logger="py.warnings"):
            std_warnings.warn("old option", UserWarning)
    assert shown == ["old option"]
    assert len(caplog.records) == 1
    assert "UserWarning: old option" in caplog.records[0].getMessage()


def test_deprecation_warnings_of_framework_modules_are_shown():
    with std_warnings.catch_warnings(record=True) as caught:
        std_warnings.simplefilter("ignore")
        log_warnings.enable_deprecation_warnings()
        for module in ("tessel.brisko.jobs.demo", "tessel", "tesselate", "other.lib"):
            std_warnings.warn_explicit(
                "deprecated", DeprecationWarning, "f.py", 1, module=module, registry={}
            )
    assert len(caught) == 2


def test_banner_frames_the_title():
    lines = banner("Clean Information").splitlines()
    assert len(lines) == 3 and {len(line) for line in lines} == {80}
    assert lines[0] == lines[2] == "+" + "-" * 78 + "+"
    assert lines[1].strip("| ") == "Clean Information"
    wide = banner("y" * 100).splitlines()
    assert wide[1] == "| " + "y" * 100 + " |"


def test_a_record_for_a_log_file_and_the_screen_is_formatted_once(tmp_path, capsys, monkeypatch):
    calls = []
    original = logging.Formatter.format

    def counted(self, record):
        calls.append(record)
        return original(self, record)

    monkeypatch.setattr(logging.Formatter, "format", counted)
    handler = TaskLogHandler(tmp_path / "log")
    try:
        for message in ("first", "second"):
            record = logging.makeLogRecord({"name": "x", "msg": message, "levelname": "INFO"})
            handler.handle(record)
            managed_handlers.screen.handle(record)
    finally:
        handler.close()
    assert len(calls) == 2
    on_screen = capsys.readouterr().out.splitlines()
    assert on_screen == (tmp_path / "log").read_text().splitlines()
    assert on_screen[1].endswith(" INFO x: second")


def test_records_read_the_time_as_the_standard_formatter_gives_it():
    # Records of one second, of the next, and long apart: the shared formatter reuses the
    # text of a second only within that second.
    standard = logging.Formatter(DEFAULT_FORMAT)
    handler = TaskLogHandler()
    try:
        for created in (1700000000.0004, 1700000000.9995, 1700000001.0, 1700000001.5, 1e9, 1.25):
            record = logging.makeLogRecord({"name": "x", "msg": "m", "levelname": "INFO"})
            record.created, record.msecs = created, (created - int(created)) * 1000
            assert handler.format(record) == standard.format(record)
    finally:
        handler.close()
