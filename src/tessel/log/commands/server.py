"""Serving a run's log files over HTTP, for the log viewer.

Two sources: a directory on disk (a run's logbay directory, or the directory
of all runs), whose files may still be growing while a job runs, or a run's
zip archive. Either way the server only reads; nothing below the source is
changed, and no path of a request can reach outside it.
"""

import functools
import html
import http.server
import io
import mimetypes
import posixpath
import shutil
import socket
import threading
import urllib.parse
import zipfile

__all__ = ["LogViewerServer", "ArchiveSource"]

# Log files carry no useful extension ("TaskLog.Task-1", "JobLog.demo"): show
# them as text in the browser rather than offering them for download.
TEXT_TYPE = "text/plain; charset=utf-8"


def _guess_type(path):
    kind, _ = mimetypes.guess_type(path)
    return kind or TEXT_TYPE


class _QuietMixin:
    """Request logging to stderr only when the server is not quiet."""

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        if not self.server.quiet:
            super().log_message(format, *args)


class DirectoryRequestHandler(_QuietMixin, http.server.SimpleHTTPRequestHandler):
    """Serves the files below the server's directory (GET and HEAD)."""

    def guess_type(self, path):
        return _guess_type(path)

    def send_header(self, keyword, value):
        if keyword.lower() == "content-length":
            self._length = int(value)
        super().send_header(keyword, value)

    def copyfile(self, source, outputfile):
        # A log that grows between the size announced and the copy must not
        # send more bytes than Content-Length: the client would read the
        # surplus as the start of the next response.
        remaining = getattr(self, "_length", None)
        if remaining is None:
            shutil.copyfileobj(source, outputfile)
            return
        while remaining > 0:
            chunk = source.read(min(remaining, 64 * 1024))
            if not chunk:
                break
            outputfile.write(chunk)
            remaining -= len(chunk)


class ArchiveSource:
    """The members of a zip archive, read under a lock (one file, many threads)."""

    def __init__(self, path):
        self.path = str(path)
        self._zip = zipfile.ZipFile(self.path)
        self._lock = threading.Lock()
        self.files = {}
        self.dirs = {""}
        for info in self._zip.infolist():
            name = info.filename
            if name.endswith("/"):
                self._add_dirs(name.rstrip("/"))
                continue
            self.files[name] = info
            self._add_dirs(posixpath.dirname(name))

    def _add_dirs(self, path):
        while path and path not in self.dirs:
            self.dirs.add(path)
            path = posixpath.dirname(path)

    def read(self, name):
        with self._lock:
            return self._zip.read(self.files[name])

    def listing(self, directory):
        """(names of subdirectories, names of files) directly inside ``directory``."""
        prefix = directory + "/" if directory else ""
        subdirs = sorted(
            posixpath.basename(d) for d in self.dirs if d and posixpath.dirname(d) == directory
        )
        files = sorted(
            name[len(prefix) :]
            for name in self.files
            if name.startswith(prefix) and "/" not in name[len(prefix) :]
        )
        return subdirs, files

    def close(self):
        with self._lock:
            self._zip.close()


class ArchiveRequestHandler(_QuietMixin, http.server.BaseHTTPRequestHandler):
    """Serves the members of the server's archive (GET and HEAD)."""

    def do_GET(self):
        self._serve(body=True)

    def do_HEAD(self):
        self._serve(body=False)

    def _serve(self, body):
        source = self.server.archive
        url_path = urllib.parse.urlsplit(self.path).path
        name = urllib.parse.unquote(url_path, errors="surrogatepass").strip("/")
        if name in source.files and not url_path.endswith("/"):
            self._send(200, _guess_type(name), source.read(name), body)
        elif name in source.dirs:
            if not url_path.endswith("/"):
                self.send_response(301)
                self.send_header("Location", url_path + "/")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self._send(200, "text/html; charset=utf-8", self._listing(name), body)
        else:
            self.send_error(404, "File not found")

    def _listing(self, directory):
        subdirs, files = self.server.archive.listing(directory)
        title = html.escape("Index of /%s" % (directory + "/" if directory else ""))
        out = io.StringIO()
        out.write(
            '<!DOCTYPE html>\n<html><head><meta charset="utf-8"><title>%s</title></head>'
            "<body><h1>%s</h1><ul>\n" % (title, title)
        )
        for entry in [d + "/" for d in subdirs] + files:
            out.write(
                '<li><a href="%s">%s</a></li>\n' % (urllib.parse.quote(entry), html.escape(entry))
            )
        out.write("</ul></body></html>\n")
        return out.getvalue().encode("utf-8")

    def _send(self, status, kind, data, body):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if body:
            self.wfile.write(data)


class LogViewerServer(http.server.ThreadingHTTPServer):
    """Serves the files below ``directory``, or the members of ``archive``, read-only.

    Exactly one of ``directory`` and ``archive`` is given. ``port`` 0 lets the
    system pick a free port; ``server_address`` then holds the one in use.
    ``reuse_port`` lets the server bind a port that another socket still
    holds with the same option (the run's live viewer hands its port over to
    the viewer that serves the archive afterwards). ``quiet`` keeps requests
    out of stderr. Run it with ``serve_forever()`` and end it with
    ``shutdown()`` from another thread, then ``server_close()``.
    """

    def __init__(
        self,
        directory=None,
        host="localhost",
        port=0,
        *,
        archive=None,
        reuse_port=False,
        quiet=False,
    ):
        if (directory is None) == (archive is None):
            raise ValueError("give either a directory or an archive to serve")
        self.reuse_port = reuse_port
        self.quiet = quiet
        self.directory = None if directory is None else str(directory)
        self.archive = None
        if archive is None:
            handler = functools.partial(DirectoryRequestHandler, directory=self.directory)
        else:
            handler = ArchiveRequestHandler
            self.archive = ArchiveSource(archive)
        self.address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
        try:
            super().__init__((host, port), handler)
        except BaseException:
            if self.archive is not None:
                self.archive.close()
            raise

    def server_bind(self):
        if self.reuse_port and hasattr(socket, "SO_REUSEPORT"):
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        super().server_bind()

    def server_close(self):
        super().server_close()
        if self.archive is not None:
            self.archive.close()

    @property
    def url(self):
        host, port = self.server_address[:2]
        if ":" in host:
            host = "[%s]" % host
        return "http://%s:%d/" % (host, port)
