"""``tessel logs view``: serve a run's log files to a browser.

    tessel logs view [DIRECTORY] [--archive ZIP] [--host HOST] [--port PORT]
                     [--reuse-port] [-q] [further options of the runner]

DIRECTORY is served as it is on disk, so the logs of a running job can be
followed (the runner starts it so with ``--liveview``); ``--archive`` serves
the files inside a run's zip archive instead. With neither, the directory
that holds the runs (``$TESSEL_RUNS_DIR``, else ``./runs``) is served.

The server binds only HOST (default localhost; an empty value counts as not
given) and PORT (an empty value, or 0, lets the system choose one). It prints
the address it serves, once, and ends on SIGTERM or Ctrl+C. ``-q`` keeps that
line and the requests out of the output, except with ``--liveview``: the runner
starts its live viewer quiet and often without a port, and the console of the
run is the only place where the user can learn the address then.

The runner also passes ``--liveview``, ``--hostname`` and ``--displayed-url``
(used for the address printed), and ``--no-browser``, ``--callback-url``,
``--callback-token`` and ``--job-uid``, which are accepted and not used: this
viewer never opens a browser and calls nobody back.
"""

import argparse
import os
import signal
import sys
import zipfile

from tessel.log.commands.server import LogViewerServer

__all__ = ["main", "build_parser"]

PROG = "tessel logs view"


def _port(text):
    if text == "":
        return 0
    try:
        port = int(text, 10)
    except ValueError:
        port = -1
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError("invalid port %r: give a number from 0 to 65535" % text)
    return port


def build_parser():
    parser = argparse.ArgumentParser(
        prog=PROG, description="Serve a run's log files, or those inside a run archive, over HTTP."
    )
    parser.add_argument(
        "directory",
        nargs="?",
        metavar="DIRECTORY",
        help="directory to serve (default: the directory of all runs)",
    )
    parser.add_argument("--archive", metavar="ZIP", help="serve the files inside this run archive")
    parser.add_argument(
        "--host", default="localhost", help="host name or address to bind (default: localhost)"
    )
    parser.add_argument(
        "--port", type=_port, default=0, help="port to bind; empty or 0 lets the system choose"
    )
    parser.add_argument(
        "--reuse-port",
        action="store_true",
        help="bind the port even if another viewer still holds it",
    )
    parser.add_argument(
        "--liveview",
        action="store_true",
        help="the directory belongs to a job that is still running",
    )
    parser.add_argument("--hostname", default="", help="host name shown in the address printed")
    parser.add_argument(
        "--displayed-url", default="", help="address printed instead of the bound one"
    )
    parser.add_argument("--no-browser", action="store_true", help="accepted; no browser is opened")
    parser.add_argument("--callback-url", help="accepted; not used")
    parser.add_argument("--callback-token", help="accepted; not used")
    parser.add_argument("--job-uid", help="accepted; not used")
    parser.add_argument(
        "-q",
        "--quiet",
        action="store_true",
        help="print nothing but errors (with --liveview, still the address served)",
    )
    return parser


# The runner's variable for where the runs go (tessel.brisko.main.RUNS_DIR_ENV); not imported
# from there, as that would read the runner's configuration, which the viewer has no use for.
RUNS_DIR_ENV = "TESSEL_RUNS_DIR"


def _runs_directory():
    return os.path.abspath(os.environ.get(RUNS_DIR_ENV) or "runs")


def _source(parser, args):
    """The keyword arguments naming what to serve, and its description."""
    if args.archive is not None and args.directory is not None:
        parser.error("give either a DIRECTORY or --archive, not both")
    if args.archive is not None:
        if not os.path.isfile(args.archive):
            parser.error("archive not found: %s" % args.archive)
        if not zipfile.is_zipfile(args.archive):
            parser.error("not a zip archive: %s" % args.archive)
        return {"archive": args.archive}, "archive %s" % args.archive
    directory = args.directory if args.directory is not None else _runs_directory()
    if not os.path.isdir(directory):
        parser.error("no such directory: %s" % directory)
    return {"directory": directory}, directory


def _shown_url(args, server):
    if args.displayed_url:
        return args.displayed_url
    if args.hostname:
        return "http://%s:%d/" % (args.hostname, server.server_address[1])
    return server.url


def _end_on_sigterm(signum, frame):
    raise SystemExit(0)


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(sys.argv[1:] if argv is None else argv)
    source, description = _source(parser, args)
    host = args.host or "localhost"
    try:
        server = LogViewerServer(
            host=host, port=args.port, reuse_port=args.reuse_port, quiet=args.quiet, **source
        )
    except (OSError, zipfile.BadZipFile) as error:
        sys.stderr.write(
            "%s: error: cannot serve %s on %s port %s: %s\n"
            % (PROG, description, host, args.port, error)
        )
        return 1
    previous = signal.signal(signal.SIGTERM, _end_on_sigterm)
    try:
        if args.liveview or not args.quiet:
            print("Serving %s at %s" % (description, _shown_url(args, server)), flush=True)
        server.serve_forever()
    except KeyboardInterrupt:
        return 130
    finally:
        signal.signal(signal.SIGTERM, previous)
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
