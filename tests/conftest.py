"""Fixtures shared by the tests; plain helpers are in helpers.py beside this file. The runner's
modules are tested in tests/test_*.py (the run reporter's in tests/reporter_quin/, one file per
reporter class) and, by real runs, in tests/e2e/; the framework stand-in around them is tested
in tests/framework/."""

import contextlib
import functools
import http.server
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import types
from pathlib import Path

import psutil
import pytest

from helpers import own_cgroup
from tessel.brisko.synchro import RunManager

# The console scripts of the install under test.
BIN = Path(sys.executable).parent
TESSEL_RUN_JOB = (BIN / "tessel", "run", "job")
# Set in a run's environment, which every process of the run inherits, so that a process the
# run leaves behind is found even once it has left this process's tree.
MARK_VAR = "TESSEL_TEST_RUN_MARK"


@pytest.fixture(scope="module")
def manager():
    """The run's multiprocessing manager of the fork context, as a run's ``synchro`` is."""
    with RunManager() as manager:
        yield manager


@pytest.fixture
def runtime(manager, tmp_path):
    """What a plugin sees of a run: no plugins yet, the manager as `synchro`, a run directory
    that is also the logbay directory, and no run arguments. A test module whose plugin reads
    more overrides this fixture with one that asks for it and adds what it needs."""
    run_dir = tmp_path / "demo.20261214T100000"
    run_dir.mkdir()
    return types.SimpleNamespace(
        plugins=[],
        synchro=manager,
        directory=str(run_dir),
        logbay=types.SimpleNamespace(logbay_dir=str(run_dir)),
        args=types.SimpleNamespace(),
    )


@pytest.fixture
def run_environment(tmp_path):
    """Makes the environment of a run: this process's, with the runs going to tmp_path/runs and
    without the user's command-line style and configuration file; `drop` names more variables to
    leave out, `pythonpath` directories go before the inherited search path, and each mapping
    given (None for none) is laid over the result in turn."""

    def environment(*settings, pythonpath=(), drop=()):
        env = dict(os.environ, TESSEL_RUNS_DIR=str(tmp_path / "runs"))
        for name in ("TESSEL_CLI_STYLE", "TESSEL_CONFIG", *drop):
            env.pop(name, None)
        if pythonpath:
            paths = [*map(str, pythonpath), os.environ.get("PYTHONPATH")]
            env["PYTHONPATH"] = os.pathsep.join(filter(None, paths))
        for setting in settings:
            env.update(setting or {})
        return env

    return environment


@pytest.fixture
def run_tessel(tmp_path, run_environment):
    """Runs `tessel run job` ARGS (or `program` ARGS) to its end in tmp_path (or `cwd`), in the
    environment that run_environment makes of `settings`, `pythonpath` and `drop`: no input,
    output captured as text, under a time-out. With a `status`, the exit status must be that.
    Returns the CompletedProcess."""

    def run(
        args,
        *settings,
        program=None,
        cwd=None,
        pythonpath=(),
        drop=(),
        timeout=90,
        status=None,
    ):
        proc = subprocess.run(
            [str(part) for part in (*(program or TESSEL_RUN_JOB), *args)],
            cwd=tmp_path if cwd is None else cwd,
            env=run_environment(*settings, pythonpath=pythonpath, drop=drop),
            capture_output=True,
            text=True,
            timeout=timeout,
            stdin=subprocess.DEVNULL,
        )
        if status is not None:
            # The ends only: a run can write a lot.
            assert proc.returncode == status, (proc.stdout[-3000:], proc.stderr[-3000:])
        return proc

    return run


@pytest.fixture
def unix_listener():
    """`listen(path)`: a Unix stream socket listening at `path`, for a test that stands in for
    a server; nothing accepts from it until the test does. Closed once the test is over."""
    listeners = []

    def listen(path, backlog=1):
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listeners.append(listener)
        listener.bind(str(path))
        listener.listen(backlog)
        return listener

    yield listen
    for listener in listeners:
        listener.close()


@pytest.fixture
def interrupted_run(tmp_path, run_environment):
    """Starts `tessel run job` ARGS (or `program` ARGS) in tmp_path, in the environment that
    run_environment makes of `settings`, with no input and its output going to a file (a job can
    hold the runner's output open past the runner's end: a pipe would wait for it). Once
    `ready()` holds, within 60 seconds and while the run still runs, interrupts it: `interrupt`
    is a signal sent to the run's process (to its whole process group with `to_group`), or a
    function called with the process. Then gives the run `wait` seconds (60) to end. With
    `session` (implied by `to_group`) the run leads a process group of its own. Returns (exit
    status, output). A run that does not end is killed, with its group where it has one."""

    def run(
        args, *settings, ready, interrupt, to_group=False, session=False, program=None, wait=60
    ):
        session = session or to_group
        path = tmp_path / "run.output"
        with open(path, "w") as output:
            proc = subprocess.Popen(
                [str(part) for part in (*(program or TESSEL_RUN_JOB), *args)],
                cwd=tmp_path,
                env=run_environment(*settings),
                stdin=subprocess.DEVNULL,
                stdout=output,
                stderr=subprocess.STDOUT,
                start_new_session=session,
            )
        try:
            deadline = time.monotonic() + 60
            while not ready():
                assert proc.poll() is None, "the run ended before it was ready"
                assert time.monotonic() < deadline, "the run was not ready within 60 seconds"
                time.sleep(0.05)
            if callable(interrupt):
                interrupt(proc)
            elif to_group:
                os.killpg(proc.pid, interrupt)
            else:
                proc.send_signal(interrupt)
            proc.wait(timeout=wait)
        finally:
            if proc.poll() is None:
                if session:
                    os.killpg(proc.pid, signal.SIGKILL)
                else:
                    proc.kill()
                proc.wait()
        return proc.returncode, path.read_text()

    return run


@pytest.fixture
def tmpfs_runner(tmp_path):
    """Makes a command prefix that runs `program` (by default `tessel run job`) with a small
    file system of its own, of `size`, mounted at $RUNS and filled there by `prepare` (shell
    text), and copies what is left there to $AFTER once the program has ended, keeping its exit
    status. The mount is made in a user and mount namespace of the command's own, so it needs no
    privilege and ends with the command. Skips the test where this machine cannot mount one."""

    def runner(program=TESSEL_RUN_JOB, size="2m", prepare=""):
        unshare = shutil.which("unshare")
        probe = unshare and subprocess.run(
            [unshare, "-Urm", "sh", "-c", 'mount -t tmpfs -o size=64k tmpfs "$0"', str(tmp_path)],
            capture_output=True,
        )
        if not probe or probe.returncode != 0:
            pytest.skip("this machine cannot mount a small file system (tmpfs) for the run")
        script = (
            f'mkdir -p "$RUNS" && mount -t tmpfs -o size={size} tmpfs "$RUNS" || exit 99; '
            f'{prepare}"$@"; status=$?; cp -a "$RUNS" "$AFTER"; exit $status'
        )
        return [unshare, "-Urm", "sh", "-c", script, "sh", *map(str, program)]

    return runner


def _pids_hierarchy():
    """The directory of the root of this machine's pids control groups, as a mount of cgroup v2
    (where its root offers the controller to its children) or of v1 shows it; None."""
    with open("/proc/self/mountinfo") as mounts:
        for line in mounts:
            fields = line.split()
            separator = fields.index("-")
            kind, options = fields[separator + 1], fields[separator + 3].split(",")
            point = fields[4]
            if kind == "cgroup" and "pids" in options:
                return point
            if kind == "cgroup2":
                try:
                    with open(os.path.join(point, "cgroup.subtree_control")) as control:
                        if "pids" in control.read().split():
                            return point
                except OSError:
                    pass
    return None


@pytest.fixture
def pids_group():
    """`make(maximum)`: a new control group of the pids controller, as container platforms set
    one, in which no process or thread can start while it holds `maximum` of them; returns its
    directory. A process goes into it, with its threads, when its id is written to `cgroup.procs`
    there (also past the maximum: it is only new ones that are refused). Skips the test where
    this machine has no such controller or the test cannot make a group and move a process into
    it. Each group is removed once the test is over and its processes have ended."""
    root = _pids_hierarchy()
    if root is None:
        pytest.skip("this machine has no pids control groups")
    made = []

    def make(maximum):
        path = os.path.join(root, "tessel-test-%d-%d" % (os.getpid(), len(made)))
        try:
            os.mkdir(path)
        except OSError as error:
            pytest.skip("cannot make a pids control group: %s" % error)
        made.append(path)
        probe = subprocess.run(
            ["sh", "-c", 'echo "$2" > "$1/pids.max" && echo $$ > "$1/cgroup.procs"', "sh"]
            + [path, str(maximum)],
            capture_output=True,
        )
        if probe.returncode != 0:
            pytest.skip("cannot use a pids control group: %s" % probe.stderr.decode().strip())
        return path

    yield make
    for path in made:
        deadline = time.monotonic() + 30
        while True:
            try:
                os.rmdir(path)
                break
            except OSError:
                # Still holds a process that has not been reaped yet.
                assert time.monotonic() < deadline, "a process was left in %s" % path
                time.sleep(0.05)


def _remove_cgroup(directory, timeout=30):
    """Removes the cgroup `directory` and those below it once the processes left in them have
    ended (a zombie still counts until it is reaped); fails the test after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    for below, _, _ in sorted(os.walk(directory), key=lambda entry: -len(entry[0])):
        while True:
            try:
                os.rmdir(below)
                break
            except FileNotFoundError:
                break
            except OSError:
                assert time.monotonic() < deadline, "a process was left in %s" % below
                time.sleep(0.05)


@pytest.fixture
def run_cgroup():
    """A new cgroup (version 2) below this process's own, marked as delegated as a cgroup manager
    marks a subtree it hands over, so that a run placed in it (helpers.in_cgroup) may make its
    plugins' cgroup there; its directory. Skips the test where this machine has no cgroup of
    version 2 or the test may not make or mark one. Removed with all below it once the test is
    over and its processes have ended."""
    home = own_cgroup()
    if home is None:
        pytest.skip("this process is in no cgroup of version 2")
    directory = home / ("tessel-test.%d" % os.getpid())
    try:
        directory.mkdir()
    except OSError as error:
        pytest.skip("cannot make a cgroup: %s" % error)
    try:
        for attribute in ("trusted.delegate", "user.delegate"):
            with contextlib.suppress(OSError):
                os.setxattr(directory, attribute, b"1")
                break
        else:
            pytest.skip("cannot mark a cgroup as delegated")
        yield directory
    finally:
        _remove_cgroup(directory)


def _leftovers(mark=None):
    """What a run left behind, as command lines: with a `mark`, the live processes whose
    environment carries it; without, every child of this process. Each is killed once found,
    so that a failing test leaves nothing behind either."""
    if mark is None:
        processes = psutil.Process().children(recursive=True)
    else:
        processes = []
        for process in psutil.process_iter(["status"]):
            try:
                marked = process.environ().get(MARK_VAR) == str(mark)
            except psutil.Error:
                continue
            if marked and process.info["status"] != psutil.STATUS_ZOMBIE:
                processes.append(process)
    found = []
    for process in processes:
        try:
            found.append(process.cmdline())
        except psutil.Error:
            found.append(process.pid)
        with contextlib.suppress(psutil.Error):
            process.kill()
    return found


@pytest.fixture
def no_leftover_processes():
    """Once the test is over, no child of this process may be left."""
    yield
    assert _leftovers() == []


@pytest.fixture
def swept(tmp_path):
    """The setting that marks a run's processes, for its environment; once the test is over, no
    live process may carry it."""
    yield {MARK_VAR: str(tmp_path)}
    assert _leftovers(tmp_path) == [], "a process of the run outlived it"


@pytest.fixture
def always_sent_fields():
    """The fields the start of a test suite always sends to the report service, in order."""
    return [
        "job_type",
        "name",
        "id",
        "suite_name",
        "cli",
        "jobfile",
        "jobfile_hash",
        "tesselpath",
        "tesselversion",
        "host",
        "submitter",
        "user",
        "archivefile",
    ]


@pytest.fixture
def fake_packages(tmp_path, monkeypatch):
    """Installs small stand-ins for optional packages on a test-only path: `install(name,
    versions)` writes the package `name` listing `versions` (None: no package at all), each
    with a directory of its own, and returns the package directory. Packages not installed
    this way cannot be imported while the test runs. The path is returned for subprocesses."""
    root = tmp_path / "fake_packages"
    root.mkdir()
    monkeypatch.syspath_prepend(str(root))

    def install(name, versions):
        monkeypatch.delitem(sys.modules, name, raising=False)
        if versions is None:
            # An entry of None makes the import fail with ImportError.
            monkeypatch.setitem(sys.modules, name, None)
            return None
        package = root / name
        package.mkdir()
        (package / "__init__.py").write_text(f"versions = {list(versions)!r}\n")
        for version in versions:
            (package / str(version)).mkdir(exist_ok=True)
        return package

    install.path = root
    for name in ("tcl_ambry", "ixia_tcl"):
        install(name, None)
    return install


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture
def web(tmp_path):
    """A web server on loopback serving tmp_path/www; yields (that directory, its base URL)."""
    root = tmp_path / "www"
    root.mkdir()
    handler = functools.partial(_QuietHandler, directory=str(root))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield root, "http://127.0.0.1:%d" % server.server_address[1]
    finally:
        server.shutdown()
        server.server_close()
        thread.join(10)
