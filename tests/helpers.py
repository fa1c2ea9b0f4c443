"""Plain helpers the test files share; the fixtures are in conftest.py beside this file. Test
files import them by name (`from helpers import alive`): pytest puts this directory on the
search path for its conftest.py."""

import contextlib
import errno
import inspect
import logging
import os
import re
import resource
import signal
import socket
import sys
import textwrap
import time
from pathlib import Path

import psutil
import pytest

# This directory: on the search path of runs whose job files import the shared fakes.
TESTS = Path(__file__).resolve().parent

# A test script of one passing test case, to be dedented.
PASSING = """
    from tessel import quintest

    class Case(quintest.Testcase):
        @quintest.test
        def works(self):
            pass
    """


def job_writer(directory, scripts):
    """Writes the test scripts `scripts` (name: text, dedented) into `directory`; gives the
    function that writes its job.py of a source text (dedented)."""
    for name, text in scripts.items():
        (directory / name).write_text(textwrap.dedent(text))

    def write(source):
        (directory / "job.py").write_text(textwrap.dedent(source))

    return write


# ---------------------------------------------------------------------------------------------
# Processes


def run_directory(output):
    """The run directory that a run's output names."""
    return Path(re.search(r"Run directory: (\S+)", output).group(1))


# Each stop signal and the exit status of a run it stops.
by_stop_signal = pytest.mark.parametrize(
    "signum, status",
    [(signal.SIGTERM, 143), (signal.SIGINT, 130), (signal.SIGHUP, 129)],
    ids=["SIGTERM", "SIGINT", "SIGHUP"],
)


def alive(pid):
    """Whether the process runs: a zombie has ended, only its exit status is left to reap."""
    try:
        return psutil.Process(pid).status() != psutil.STATUS_ZOMBIE
    except psutil.NoSuchProcess:
        return False


def start_children(target, *args_per_child):
    """Forks one child running `target(*args)` for each argument tuple; returns them started."""
    # Imported here: the helpers a test file takes load none of the runner's modules.
    from runtime_fakes import FORK

    children = [FORK.Process(target=target, args=args) for args in args_per_child]
    for child in children:
        child.start()
    return children


def join_children(children, timeout=60, must_end=False):
    """Joins each child (or task), giving each `timeout` seconds; one still alive then is killed
    and reaped, so that a hanging child neither hangs the test nor outlives it. Returns those
    that had to be killed; with `must_end`, one that had to be killed fails the test."""
    stragglers = []
    for child in children:
        child.join(timeout)
        if child.is_alive():
            stragglers.append(child)
            child.kill()
            child.join()
    if must_end and stragglers:
        pytest.fail("%d of %d children did not finish" % (len(stragglers), len(children)))
    return stragglers


def run_children(target, *args_per_child, timeout=60, must_end=False):
    """Runs `target(*args)` in a forked child for each argument tuple, all at once, and joins
    them as join_children does; returns their exit codes in order (a killed one's is -9)."""
    children = start_children(target, *args_per_child)
    join_children(children, timeout, must_end)
    return [child.exitcode for child in children]


@contextlib.contextmanager
def ended(proc, timeout=30):
    """Makes sure the subprocess `proc` has ended once the block is left: killed if it still
    runs, then reaped (its pipes read to their end) within `timeout` seconds."""
    try:
        yield proc
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.communicate(timeout=timeout)


def in_cgroup(directory, *command):
    """`command` (a program and its arguments) as a command line run in the cgroup (version 2)
    of `directory`."""
    return ["sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', str(directory), *command]


# Runs the command line of its arguments with at most 2 GB of address space for every process it
# starts: a run that would take far more memory fails on its own instead of taking the machine's.
_LIMITED = """\
import os, resource, sys
resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
os.execv(sys.argv[1], sys.argv[1:])
"""


def memory_limited(*command):
    """`command` (a program and its arguments) as a command line run with at most 2 GB of
    address space for each of its processes."""
    return [sys.executable, "-c", _LIMITED, *command]


def settled(pid, threads, timeout=10):
    """Waits until the process `pid` runs `threads` threads (a server whose connections that
    have ended have let their threads go)."""
    process = psutil.Process(pid)
    deadline = time.monotonic() + timeout
    while process.num_threads() != threads:
        assert time.monotonic() < deadline, "%d threads, not %d" % (process.num_threads(), threads)
        time.sleep(0.01)


def all_asleep(pid, timeout=10):
    """Whether every thread of the process `pid` is seen waiting at the same moment, within
    `timeout` seconds: one that spins in a loop is never seen so."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        states = []
        for task in os.listdir("/proc/%d/task" % pid):
            with contextlib.suppress(OSError):
                with open("/proc/%d/task/%s/stat" % (pid, task)) as stat:
                    states.append(stat.read().rpartition(")")[2].split()[0])
        if states and all(state == "S" for state in states):
            return True
        time.sleep(0.01)
    return False


def at_open_files_limit(pid, address, turned_away, timeout=30):
    """Puts the server process `pid`, listening at the Unix socket `address`, at its limit on open
    files: the limit is set just past the descriptors it has opened itself, and connections of
    this process take up each number free below it, until the server turns one away
    (`turned_away(connection)` tells, see `manager_turned_away` and `service_turned_away`).
    Returns the connections it took, to be closed once done, and the limits it had, to be given
    back with `resource.prlimit`."""
    held = {int(fd) for fd in os.listdir("/proc/%d/fd" % pid)}
    # Where a long run of free numbers begins: a descriptor held far above it is one that the
    # process was given by the one it was forked from.
    limit = next(n for n in range(max(held) + 2) if held.isdisjoint(range(n, n + 16)))
    before = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, before[1]))
    taken = []
    # A number it frees meanwhile (as it collects garbage) is taken up too.
    for _ in range(limit + 1):
        connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        connection.settimeout(timeout)
        connection.connect(address)
        if turned_away(connection):
            connection.close()
            return taken, before
        taken.append(connection)
    raise AssertionError("the server did not turn a connection away at its limit")


def manager_turned_away(connection):
    """Whether the run's manager closed `connection` unserved: it starts serving one by sending
    its challenge."""
    return connection.recv(1) == b""


def service_turned_away(connection):
    """Whether the report service closed `connection` unserved, with the line that says why."""
    connection.sendall(b'{"op": "flush", "fields": {}}\n')
    return b'"turned_away"' in connection.recv(1 << 16)


def own_cgroup():
    """The directory of this process's cgroup (version 2), as a mount of that hierarchy shows
    it; None where there is none."""
    with open("/proc/self/cgroup") as groups:
        name = next((line[3:].rstrip("\n") for line in groups if line.startswith("0::")), None)
    if name is None:
        return None
    with open("/proc/self/mountinfo") as mounts:
        for line in mounts:
            fields, _, rest = line.partition(" - ")
            fields = fields.split()
            if rest.split()[0] == "cgroup2" and fields[3] == "/":
                return Path(fields[4] + name.rstrip("/"))
    return None


# ---------------------------------------------------------------------------------------------
# Sockets


def free_port(host="localhost"):
    """A TCP port that nothing listens on at the moment."""
    with socket.socket() as sock:
        sock.bind((host, 0))
        return sock.getsockname()[1]


# ---------------------------------------------------------------------------------------------
# Run files


def make_disk_full(monkeypatch):
    """From here to the end of the test, every run file meets a full disk: the one writer of
    run files raises what a write to a full file system raises."""

    def full_disk(path, data, mode=None):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    monkeypatch.setattr("tessel.utils.files.write_atomically", full_disk)


RERUN_HEADER = (
    "# rerun.results file that contains the information of each task and their\n"
    "# testcases.\n"
    "# Please Check the following link for more information:\n"
    "# README.md#the-rerun-file\n"
)


def expected_rerun_file(script_dir, with_fine=False):
    """The rerun file of a run of demo.py as Task-1 (its first test case fails) and ping.py as
    Task-2 (its setup fails), both in `script_dir`; `with_fine` adds fine.py, which passes, as
    group/fine."""
    text = (
        "Task-1:\n"
        "  commonCleanup:\n"
        "    name: common_cleanup\n"
        "    result: PASSED\n"
        "  commonSetup:\n"
        "    name: common_setup\n"
        "    result: PASSED\n"
        "  testcases:\n"
        "  - name: check_version\n"
        "    result: FAILED\n"
        "  - name: check_links\n"
        "    result: PASSED\n"
        "  testscript: %(dir)s/demo.py\n"
        "Task-2:\n"
        "  commonSetup:\n"
        "    name: common_setup\n"
        "    result: FAILED\n"
        "  testcases: []\n"
        "  testscript: %(dir)s/ping.py\n"
    )
    if with_fine:
        text += (
            "group_fine:\n"
            "  testcases:\n"
            "  - name: works\n"
            "    result: PASSED\n"
            "  testscript: %(dir)s/fine.py\n"
        )
    return RERUN_HEADER + text % {"dir": script_dir}


# ---------------------------------------------------------------------------------------------
# Public names and signatures


def _own_names(owner, keep):
    if keep is True:
        return [name for name in vars(owner) if not name.startswith("__")]
    return [name for name, value in vars(owner).items() if keep(name, value)]


def _shown_members(owner, table, show):
    """Each name of `table` (dotted for a member of a member) mapped to `show(member)`, or to
    "<missing>" where `owner` has no such member."""
    missing = object()
    shown = {}
    for name in table:
        member = owner
        for part in name.split("."):
            member = getattr(member, part, missing)
        shown[name] = "<missing>" if member is missing else show(name, member)
    return shown


def assert_signatures(owner, table, defined=None):
    """Checks the members of `owner` (a module, class or object) that `table` names, as one
    table: each name (dotted for a member of a member) maps to the text of its
    `inspect.signature`, or to None where only the name must be there. With `defined`, the
    table's names are also all the names `owner` defines itself, in the order it defines them:
    those not starting with "__" (True), or those for which `defined(name, value)` is true.
    One assertion shows every difference at once."""
    shown = _shown_members(
        owner,
        table,
        lambda name, member: None if table[name] is None else str(inspect.signature(member)),
    )
    assert shown == dict(table)
    if defined is not None:
        assert _own_names(owner, defined) == list(table)


def _argspec_text(spec):
    """A FullArgSpec written as a parameter list, every parameter it names shown, the bound
    one too: `(self, job, reporter=None, *args, **kwargs)`."""
    defaults = spec.defaults or ()
    plain = len(spec.args) - len(defaults)
    parts = spec.args[:plain] + [
        "%s=%r" % (name, value) for name, value in zip(spec.args[plain:], defaults)
    ]
    if spec.varargs is not None:
        parts.append("*" + spec.varargs)
    elif spec.kwonlyargs:
        parts.append("*")
    kwonly_defaults = spec.kwonlydefaults or {}
    parts += [
        "%s=%r" % (name, kwonly_defaults[name]) if name in kwonly_defaults else name
        for name in spec.kwonlyargs
    ]
    if spec.varkw is not None:
        parts.append("**" + spec.varkw)
    return "(%s)" % ", ".join(parts)


def assert_argspecs(owner, table):
    """Checks what `inspect.getfullargspec` reads of the members of `owner` that `table` names,
    as one table: each name (dotted for a member of a member) maps to the parameter list it
    gives, written as a signature is, with the bound parameter kept: `(self, job)`. The runner
    decides how to call a plugin's method from that spec, so it is checked as read from the
    object the runner would hold. One assertion shows every difference at once."""
    shown = _shown_members(
        owner, table, lambda name, member: _argspec_text(inspect.getfullargspec(member))
    )
    assert shown == dict(table)


def assert_write_failures(caplog, plugin, logger, lines, reason):
    """A plugin's post-job stage could not write the files of `lines` ((what, path) each) for
    `reason`: one error line each on `logger`, a traceback at debug level only, and the lines
    recorded as the stage's error, so that the run fails."""
    expected = ["The %s %s could not be written: %s" % (what, path, reason) for what, path in lines]
    errors = [r for r in caplog.records if r.levelno >= logging.WARNING]
    assert [(r.name, r.levelname, r.getMessage()) for r in errors] == [
        (logger, "ERROR", line) for line in expected
    ]
    assert all(r.levelno == logging.DEBUG for r in caplog.records if r.exc_info)
    assert plugin.errors["post_job"] == "\n".join(expected)
