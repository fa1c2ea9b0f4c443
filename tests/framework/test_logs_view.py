"""`tessel logs view`: serving a run directory (whose logs may still grow) or a run archive over
HTTP, on the host and port asked for, with every argument the live viewer plugin passes."""

import contextlib
import http.client
import io
import os
import pathlib
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request
import urllib.parse
import zipfile

import psutil
import pytest

from tessel.cli.main import main as tessel_main
from tessel.log.commands import view
from tessel.log.commands import server
from tessel.log.commands.server import LogViewerServer

from helpers import ended, free_port

TESSEL = pathlib.Path(sys.executable).parent / "tessel"


@pytest.fixture
def run_dir(tmp_path):
    run = tmp_path / "runs" / "demo.1"
    (run / "taskresults").mkdir(parents=True)
    (run / "TaskLog.Task-1").write_text("task one\n")
    (run / "JobLog.demo").write_text("job\n")
    (run / "report.html").write_text("<p>ok</p>")
    (tmp_path / "runs" / "secret.txt").write_text("not below the run")
    return run


@pytest.fixture
def archive(run_dir):
    path = run_dir.parent / "demo.1.zip"
    with zipfile.ZipFile(path, "w") as zf:
        for name in ("TaskLog.Task-1", "JobLog.demo"):
            zf.write(run_dir / name, "demo.1/" + name)
        zf.writestr("demo.1/taskresults/Task-1/progress.txt", "halfway")
    return path


@contextlib.contextmanager
def serving(**kwargs):
    server = LogViewerServer(quiet=True, **kwargs)
    thread = threading.Thread(target=server.serve_forever)
    thread.start()
    try:
        yield server
    finally:
        server.shutdown()
        thread.join(10)
        server.server_close()


def request(server, path, method="GET"):
    """(status, headers, body) of one raw request: the path goes out exactly as given."""
    conn = http.client.HTTPConnection(*server.server_address[:2], timeout=10)
    try:
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        conn.putheader("Host", "localhost")
        conn.endheaders()
        response = conn.getresponse()
        return response.status, response.headers, response.read()
    finally:
        conn.close()


def test_directory_is_served_read_only_and_never_above_itself(run_dir):
    with serving(directory=str(run_dir)) as server:
        assert server.server_address[0] == "127.0.0.1"
        status, headers, body = request(server, "/TaskLog.Task-1")
        assert (status, body) == (200, b"task one\n")
        assert headers["Content-Type"] == "text/plain; charset=utf-8"
        assert request(server, "/report.html")[1]["Content-Type"] == "text/html; charset=utf-8"
        status, headers, body = request(server, "/TaskLog.Task-1", "HEAD")
        assert (status, headers["Content-Length"], body) == (200, "9", b"")
        status, _, body = request(server, "/")
        assert status == 200 and b"TaskLog.Task-1" in body and b"taskresults/" in body
        for escape in ("/../secret.txt", "/%2e%2e/secret.txt", "/taskresults/../../secret.txt"):
            status, _, body = request(server, escape)
            assert status == 404 and b"not below the run" not in body
        assert request(server, "/TaskLog.Task-1", "PUT")[0] == 501


# Text the run wrote, in UTF-8, and the type it is served as: a browser never guesses the charset
# of a non-ASCII job name or task id. Other types are served as they are.
SERVED_TYPES = [
    ("mail_report.txt", "text/plain; charset=utf-8"),
    ("report.html", "text/html; charset=utf-8"),
    ("caf\u00e9.py", "text/x-python; charset=utf-8"),
    ("JobLog.caf\u00e9", "text/plain; charset=utf-8"),
    ("results.json", "application/json"),
    ("run.zip", "application/zip"),
]


@pytest.mark.parametrize("name, served_as", SERVED_TYPES)
def test_text_is_served_with_its_charset(tmp_path, name, served_as):
    body = "caf\u00e9\u2603\n".encode()
    (tmp_path / name).write_bytes(body)
    with zipfile.ZipFile(tmp_path / "archive.zip", "w") as zf:
        zf.writestr("archive/" + name, body)
    sources = [
        ({"directory": str(tmp_path)}, "/"),
        ({"archive": str(tmp_path / "archive.zip")}, "/archive/"),
    ]
    for source, folder in sources:
        with serving(**source) as server:
            status, headers, served = request(server, folder + urllib.parse.quote(name))
        assert (status, headers["Content-Type"], served) == (200, served_as, body), source


class Reads(io.BytesIO):
    """A stream that records the size of each read asked of it."""

    def __init__(self, data):
        super().__init__(data)
        self.sizes = []

    def read(self, size=-1):
        self.sizes.append(size)
        return super().read(size)


def test_every_answer_tells_the_browser_not_to_guess_its_type(run_dir, archive):
    # A log holding control bytes: left to guess from them, a browser offers it for download.
    (run_dir / "TaskLog.Task-2").write_bytes(b"step \x1b[31mred\x1b[0m \x00\x07 done\n")
    answers = {
        "directory": [
            ("/TaskLog.Task-2", "GET", 200),
            ("/TaskLog.Task-2", "HEAD", 200),
            ("/", "GET", 200),
            ("/taskresults", "GET", 301),
            ("/TaskLog.Task-9", "GET", 404),
            ("/%ff", "GET", 400),
        ],
        "archive": [("/demo.1/TaskLog.Task-1", "GET", 200), ("/demo.1/", "GET", 200)],
    }
    for source, asked in answers.items():
        served = {"directory": str(run_dir)} if source == "directory" else {"archive": archive}
        with serving(**served) as server:
            for path, method, expected in asked:
                status, headers, _ = request(server, path, method)
                assert status == expected, (source, path)
                assert headers["X-Content-Type-Options"] == "nosniff", (source, path, method)
    with serving(directory=str(run_dir)) as server:
        _, headers, body = request(server, "/TaskLog.Task-2")
    assert headers["Content-Type"] == "text/plain; charset=utf-8"
    assert body == (run_dir / "TaskLog.Task-2").read_bytes()


def test_files_are_streamed_in_pieces_up_to_the_length_announced():
    # The file grew by "6789" after its size was announced as 6: a surplus would be read by the
    # client as the start of the next response.
    out = io.BytesIO()
    server._copy_bounded(io.BytesIO(b"0123456789"), out, 6)
    assert out.getvalue() == b"012345"
    # A large file is never asked for whole.
    data = os.urandom(3 * server.CHUNK_SIZE + 5)
    source, out = Reads(data), io.BytesIO()
    server._copy_bounded(source, out, len(data))
    assert out.getvalue() == data
    assert source.sizes and max(source.sizes) == server.CHUNK_SIZE and -1 not in source.sizes


@pytest.fixture
def planted(run_dir):
    """The run directory with links out of it, a link that stays inside, a FIFO and a socket."""
    (run_dir / "etc").symlink_to("/etc")
    (run_dir / "hostname").symlink_to("/etc/hostname")
    (run_dir / "secret").symlink_to(run_dir.parent / "secret.txt")
    (run_dir / "latest").symlink_to(run_dir / "TaskLog.Task-1")
    (run_dir / "results").symlink_to("taskresults")
    os.mkfifo(str(run_dir / "pipe"))
    listener = socket.socket(socket.AF_UNIX)
    # A short path: socket addresses are limited in length.
    cwd = os.getcwd()
    os.chdir(str(run_dir))
    try:
        listener.bind("report.sock")
    finally:
        os.chdir(cwd)
    yield run_dir
    listener.close()


def test_links_are_resolved_and_only_regular_files_below_the_directory_served(planted):
    with serving(directory=str(planted)) as viewer:
        for outside in ("/etc/passwd", "/etc/", "/hostname", "/secret", "/etc"):
            status, _, body = request(viewer, outside)
            assert status == 404, outside
            assert b"root:" not in body and b"not below the run" not in body
        # Neither hangs on the FIFO nor opens the socket.
        assert request(viewer, "/pipe")[0] == 404
        assert request(viewer, "/report.sock")[0] == 404
        # Links that stay inside are followed.
        assert request(viewer, "/latest")[2] == b"task one\n"
        assert request(viewer, "/results/")[0] == 200
        status, _, body = request(viewer, "/")
        assert status == 200
        listed = body.decode()
        for shown in ("TaskLog.Task-1", "latest", "results/", "taskresults/"):
            assert 'href="%s"' % shown in listed
        for hidden in ("etc", "hostname", "secret", "pipe", "report.sock"):
            assert 'href="%s' % hidden not in listed


@pytest.mark.parametrize("path", ["/%00", "/TaskLog.Task-1%00.txt", "/%ff", "*", "TaskLog.Task-1"])
@pytest.mark.parametrize("source", ["directory", "archive"])
def test_a_malformed_path_is_a_bad_request(run_dir, archive, source, path):
    kwargs = {"directory": str(run_dir)} if source == "directory" else {"archive": str(archive)}
    with serving(**kwargs) as viewer:
        assert request(viewer, path)[0] == 400


def test_a_large_archive_member_is_served_whole(tmp_path):
    data = os.urandom(5 * server.CHUNK_SIZE + 17)
    path = tmp_path / "big.zip"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("run/big.bin", data)
        zf.writestr("run/small.txt", "small")
    with serving(archive=str(path)) as viewer:
        results = {}

        def fetch_member(name):
            results[name] = request(viewer, "/run/" + name)

        threads = [
            threading.Thread(target=fetch_member, args=(n,)) for n in ("big.bin", "small.txt")
        ]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(20)
        status, headers, body = results["big.bin"]
        assert (status, headers["Content-Length"], body) == (200, str(len(data)), data)
        assert results["small.txt"][2] == b"small"


def test_archive_members_are_served(archive):
    with serving(archive=str(archive)) as server:
        status, headers, body = request(server, "/demo.1/TaskLog.Task-1")
        assert (status, body, headers["Content-Type"]) == (
            200,
            b"task one\n",
            "text/plain; charset=utf-8",
        )
        assert request(server, "/demo.1/TaskLog.Task-1", "HEAD")[2] == b""
        status, headers, _ = request(server, "/demo.1")
        assert (status, headers["Location"]) == (301, "/demo.1/")
        status, _, body = request(server, "/demo.1/")
        assert status == 200 and b'href="taskresults/"' in body and b'href="JobLog.demo"' in body
        assert request(server, "/")[2].count(b"<li>") == 1
        assert request(server, "/demo.1/taskresults/Task-1/progress.txt")[2] == b"halfway"
        for missing in ("/demo.1/TaskLog.Task-2", "/../demo.1.zip", "/demo.1/TaskLog.Task-1/"):
            assert request(server, missing)[0] == 404


def test_reuse_port_lets_the_next_viewer_take_the_port_over(run_dir):
    with serving(directory=str(run_dir), reuse_port=True) as first:
        port = first.server_address[1]
        with serving(directory=str(run_dir), port=port, reuse_port=True) as second:
            assert second.server_address[1] == port
        with pytest.raises(OSError):
            LogViewerServer(directory=str(run_dir), port=port)


def test_exactly_one_source():
    for kwargs in ({}, {"directory": ".", "archive": "a.zip"}):
        with pytest.raises(ValueError):
            LogViewerServer(**kwargs)


@pytest.mark.parametrize(
    "argv, message",
    [
        (["{run}", "--archive", "{zip}"], "give either a DIRECTORY or --archive, not both"),
        (["{run}/nowhere"], "no such directory: {run}/nowhere"),
        (["--archive", "{run}/TaskLog.Task-1"], "not a zip archive: {run}/TaskLog.Task-1"),
        (["--archive", "{run}/none.zip"], "archive not found: {run}/none.zip"),
        (["{run}", "--port", "http"], "invalid port 'http'"),
        (["{run}", "--port", "65536"], "invalid port '65536'"),
        (["{run}", "--colour"], "unrecognized arguments: --colour"),
    ],
)
def test_bad_arguments_are_usage_errors(run_dir, archive, capsys, argv, message):
    fill = {"run": str(run_dir), "zip": str(archive)}
    with pytest.raises(SystemExit) as ended:
        tessel_main(["logs", "view"] + [word.format(**fill) for word in argv])
    assert ended.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith("usage: tessel logs view") and message.format(**fill) in err


def test_port_in_use_is_a_clear_error(run_dir, capsys):
    with socket.socket() as taken:
        taken.bind(("localhost", 0))
        taken.listen()
        port = taken.getsockname()[1]
        assert view.main([str(run_dir), "--port", str(port), "-q"]) == 1
    err = capsys.readouterr().err
    assert err.startswith(
        "tessel logs view: error: cannot serve %s on localhost port %d: " % (run_dir, port)
    )
    assert err.count("\n") == 1


def start_viewer(args, env=None):
    proc = subprocess.Popen(
        [str(TESSEL), "logs", "view", *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )
    return proc


def fetch(url, proc, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        try:
            with urllib.request.urlopen(url, timeout=5) as response:
                return response.read().decode()
        except OSError:
            assert proc.poll() is None, proc.communicate()
            assert time.monotonic() < deadline, "viewer never answered"
            time.sleep(0.1)


def test_live_viewer_command_line_serves_until_sigterm(run_dir):
    port = free_port()
    # Every argument the live viewer plugin can pass, as it passes them.
    proc = start_viewer(
        [
            str(run_dir),
            "--liveview",
            "--host",
            "localhost",
            "--port",
            str(port),
            "--reuse-port",
            "--hostname",
            "box",
            "--displayed-url",
            "http://box:1/",
            "--callback-url",
            "http://ci/cb",
            "--no-browser",
            "--callback-token",
            "t0k",
            "--job-uid",
            "J-1",
            "-q",
        ]
    )
    with ended(proc, timeout=20):
        assert fetch("http://localhost:%d/TaskLog.Task-1" % port, proc) == "task one\n"
        (run_dir / "TaskLog.Task-1").write_text("task one\ntask two\n")
        assert fetch("http://localhost:%d/TaskLog.Task-1" % port, proc).endswith("task two\n")
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=20)
        # Quiet, but a live viewer still shows its address, once: the runner starts it with -q.
        assert (proc.returncode, out, err) == (0, "Serving %s at http://box:1/\n" % run_dir, "")


def listening_url(proc, timeout=20):
    """The address at which the viewer `proc` listens, read from its sockets."""
    deadline = time.monotonic() + timeout
    while True:
        ports = [
            c.laddr.port
            for c in psutil.Process(proc.pid).net_connections("tcp")
            if c.status == psutil.CONN_LISTEN
        ]
        if ports:
            return "http://localhost:%d/" % ports[0]
        assert proc.poll() is None, proc.communicate()
        assert time.monotonic() < deadline, "viewer never listened"
        time.sleep(0.05)


@pytest.mark.parametrize("live", [True, False], ids=["live", "not live"])
def test_quiet_viewer_without_a_port_shows_the_address_only_when_live(run_dir, live):
    # As the runner starts its live viewer without --liveview-port: the system picks the port,
    # and the line printed is the only way to learn it.
    proc = start_viewer(
        [str(run_dir), *(["--liveview"] if live else []), "--host", "localhost", "-q"]
    )
    with ended(proc, timeout=20):
        url = listening_url(proc)
        assert fetch(url + "TaskLog.Task-1", proc) == "task one\n"
        proc.terminate()
        out, err = proc.communicate(timeout=20)
    assert (proc.returncode, err) == (0, "")
    port = url.rsplit(":", 1)[1]
    assert out == ("Serving %s at http://127.0.0.1:%s\n" % (run_dir, port) if live else "")


@pytest.mark.parametrize("how", ["runs directory", "archive"])
def test_default_source_and_empty_port(run_dir, archive, how):
    env = dict(os.environ, TESSEL_RUNS_DIR=str(run_dir.parent))
    args = ["--port", "", "--hostname", "box"]
    if how == "archive":
        args = ["--archive", str(archive), "--host", "localhost"] + args + ["--reuse-port"]
    proc = start_viewer(args, env=env)
    with ended(proc, timeout=20):
        line = proc.stdout.readline()
        described = ("archive %s" % archive) if how == "archive" else str(run_dir.parent)
        assert line.startswith("Serving %s at http://box:" % described), line
        port = int(line.rsplit(":", 1)[1].strip().rstrip("/"))
        listing = fetch("http://localhost:%d/" % port, proc)
        assert "demo.1/" in listing
        proc.terminate()
        proc.communicate(timeout=20)
        assert proc.returncode == 0


def test_the_runners_configuration_is_not_read(run_dir, tmp_path):
    # The viewer has no use for it: a configuration file the runner would refuse is no matter.
    (tmp_path / "bad.yaml").write_text("plugins: [\n")
    env = dict(
        os.environ, TESSEL_RUNS_DIR=str(run_dir.parent), TESSEL_CONFIG=str(tmp_path / "bad.yaml")
    )
    port = free_port()
    proc = start_viewer(["--port", str(port), "-q"], env=env)
    with ended(proc, timeout=20):
        assert "demo.1/" in fetch("http://localhost:%d/" % port, proc)
        proc.terminate()
        _, err = proc.communicate(timeout=20)
        assert (proc.returncode, err) == (0, "")
