"""Serving a run's log directory over HTTP, for the log viewer."""

import functools
import http.server

__all__ = ["LogViewerServer"]


class LogViewerServer(http.server.ThreadingHTTPServer):
    """Serves the files below ``directory`` read-only (GET and HEAD).

    ``port`` 0 lets the system pick a free port; ``server_address`` then holds
    the one in use. Run it with ``serve_forever()`` and end it with
    ``shutdown()`` from another thread, then ``server_close()``.
    """

    def __init__(self, directory, host="localhost", port=0):
        handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=str(directory))
        super().__init__((host, port), handler)
        self.directory = str(directory)

    @property
    def url(self):
        host, port = self.server_address[:2]
        return "http://%s:%d/" % (host, port)
