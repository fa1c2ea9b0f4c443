"""Serving a run's log files over HTTP, for the log viewer.

Two sources: a directory on disk (a run's logbay directory, or the directory
of all runs), whose files may still be growing while a job runs, or a run's
zip archive. Either way the server only reads; nothing below the source is
changed, and no path of a request can reach outside it: links are resolved
and what they lead to must lie below the served directory. Only regular files
are opened and listed (a FIFO or the report socket never is), and files are
sent in pieces, never read whole. A path that cannot name a file (a NUL, an
escape that is not UTF-8, no leading "/") is answered with 400.
"""

import html
import http.server
import io
import mimetypes
import os
import posixpath
import socket
import stat
import threading
import urllib.parse
import zipfile

__all__ = ["LogViewerServer", "ArchiveSource"]

# Log files carry no useful extension ("TaskLog.Task-1", "JobLog.demo"): show
# them as text in the browser rather than offering them for download.
TEXT_TYPE = "text/plain; charset=utf-8"


def _guess_type(path):
    kind, _ = mimetypes.guess_type(path)
    if kind is None:
        return TEXT_TYPE
    # The run writes its text in UTF-8; a browser left to guess shows "café" as "cafÃ©".
    if kind.startswith("text/"):
        return kind + "; charset=utf-8"
    return kind


class _QuietMixin:
    """Request logging to stderr only when the server is not quiet."""

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        if not self.server.quiet:
            super().log_message(format, *args)


# Files are sent in pieces of this size, never read whole.
CHUNK_SIZE = 64 * 1024


def _copy_bounded(source, out, length):
    """Copies at most ``length`` bytes of ``source`` to ``out``, piece by piece.

    A log that grows between the size announced and the copy must not send
    more bytes than Content-Length: the client would read the surplus as the
    start of the next response.
    """
    while length > 0:
        chunk = source.read(min(length, CHUNK_SIZE))
        if not chunk:
            break
        out.write(chunk)
        length -= len(chunk)


def _listing_page(directory, entries):
    """An HTML list of ``entries`` (directories end in "/") of ``directory``, as bytes."""
    title = html.escape("Index of /%s" % (directory + "/" if directory else ""))
    out = io.StringIO()
    out.write(
        '<!DOCTYPE html>\n<html><head><meta charset="utf-8"><title>%s</title></head>'
        "<body><h1>%s</h1><ul>\n" % (title, title)
    )
    for entry in entries:
        out.write(
            '<li><a href="%s">%s</a></li>\n' % (urllib.parse.quote(entry), html.escape(entry))
        )
    out.write("</ul></body></html>\n")
    return out.getvalue().encode("utf-8")


class _Malformed(ValueError):
    """A request path that names no file at all."""


def _request_name(target):
    """The decoded path of a request target, without its leading "/"; ``_Malformed`` when it
    is not a path that could name a file."""
    url_path = urllib.parse.urlsplit(target).path
    if not url_path.startswith("/"):
        raise _Malformed(target)
    try:
        name = urllib.parse.unquote(url_path, errors="strict")
    except UnicodeDecodeError:
        raise _Malformed(target) from None
    if "\0" in name:
        raise _Malformed(target)
    return url_path, name.strip("/")


class _Handler(_QuietMixin, http.server.BaseHTTPRequestHandler):
    """GET and HEAD of a file or a directory listing; anything else is not implemented."""

    def end_headers(self):
        # Every answer is taken as the type it names: a log holding a control byte, guessed at
        # from its content, would be offered for download instead of shown as text.
        self.send_header("X-Content-Type-Options", "nosniff")
        super().end_headers()

    def do_GET(self):
        self._answer(body=True)

    def do_HEAD(self):
        self._answer(body=False)

    def _answer(self, body):
        try:
            url_path, name = _request_name(self.path)
        except _Malformed:
            self.send_error(400, "Malformed path")
            return
        self._serve(url_path, name, body)

    def _redirect_to_directory(self, url_path):
        self.send_response(301)
        self.send_header("Location", url_path + "/")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def _send_listing(self, directory, entries, body):
        data = _listing_page(directory, entries)
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if body:
            self.wfile.write(data)

    def _send_stream(self, name, stream, length, body):
        self.send_response(200)
        self.send_header("Content-Type", _guess_type(name))
        self.send_header("Content-Length", str(length))
        self.end_headers()
        if body:
            _copy_bounded(stream, self.wfile, length)


class DirectoryRequestHandler(_Handler):
    """Serves the regular files below the server's directory, and lists its directories.

    Every path is resolved, links included, and must stay below the served
    directory; what is not a regular file or a directory (a FIFO, a socket, a
    device) is neither opened nor listed.
    """

    def _inside(self, path):
        """The resolved ``path`` when it lies below the served directory, else None."""
        root = self.server.root
        real = os.path.realpath(path)
        if real == root or real.startswith(root.rstrip(os.sep) + os.sep):
            return real
        return None

    def _serve(self, url_path, name, body):
        parts = [part for part in name.split("/") if part not in ("", ".")]
        real = None if ".." in parts else self._inside(os.path.join(self.server.root, *parts))
        if real is not None and os.path.isdir(real):
            if not url_path.endswith("/"):
                self._redirect_to_directory(url_path)
            else:
                self._send_listing("/".join(parts), self._entries(real), body)
            return
        if real is None or url_path.endswith("/"):
            self.send_error(404, "File not found")
            return
        try:
            # Never blocks, even on a FIFO; nothing but a regular file is read.
            fd = os.open(real, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError:
            self.send_error(404, "File not found")
            return
        with os.fdopen(fd, "rb", buffering=0) as stream:
            info = os.fstat(fd)
            if not stat.S_ISREG(info.st_mode):
                self.send_error(404, "File not found")
                return
            self._send_stream(name, stream, info.st_size, body)

    def _entries(self, directory):
        entries = []
        try:
            names = sorted(os.listdir(directory))
        except OSError:
            names = []
        for entry in names:
            real = self._inside(os.path.join(directory, entry))
            if real is None:
                continue
            try:
                mode = os.stat(real).st_mode
            except OSError:
                continue
            if stat.S_ISDIR(mode):
                entries.append(entry + "/")
            elif stat.S_ISREG(mode):
                entries.append(entry)
        return entries


class ArchiveSource:
    """The members of a zip archive; members are read as streams, from many threads at once."""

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

    def open(self, name):
        """A stream of the member ``name``; its reads share the archive's file safely."""
        with self._lock:
            return self._zip.open(self.files[name])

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


class ArchiveRequestHandler(_Handler):
    """Serves the members of the server's archive (GET and HEAD)."""

    def _serve(self, url_path, name, body):
        source = self.server.archive
        if name in source.files and not url_path.endswith("/"):
            with source.open(name) as stream:
                self._send_stream(name, stream, source.files[name].file_size, body)
        elif name in source.dirs:
            if not url_path.endswith("/"):
                self._redirect_to_directory(url_path)
                return
            subdirs, files = source.listing(name)
            self._send_listing(name, [d + "/" for d in subdirs] + files, body)
        else:
            self.send_error(404, "File not found")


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
        self.root = None if directory is None else os.path.realpath(self.directory)
        self.archive = None
        if archive is None:
            handler = DirectoryRequestHandler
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
