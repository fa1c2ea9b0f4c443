"""Helpers of the runner: error texts, directories and the run's identifiers.

The identifiers that a scheduler or CI system hands to a run come from the
environment of the job process:

    TESSEL_REQUEST_ID   the request that started this run
    TESSEL_BACKEND      the system that issued that request
    TESSEL_SUITE_ID     the id under which the report service files the suite

An unset or empty variable counts as absent.
"""

import os
import traceback

from tessel.utils import files

__all__ = ["filter_exception", "makedirs", "get_suite_id", "get_request_id", "validate_suite_name"]

REQUEST_ID_VAR = "TESSEL_REQUEST_ID"
BACKEND_VAR = "TESSEL_BACKEND"
SUITE_ID_VAR = "TESSEL_SUITE_ID"

# Longer names do not fit the file and directory names built from them.
MAX_SUITE_NAME_LENGTH = 255


def _user_frames(tb):
    frames = [
        (frame, lineno)
        for frame, lineno in traceback.walk_tb(tb)
        if not frame.f_globals.get("__brisko_infra__")
    ]
    return traceback.StackSummary.extract(frames)


def _filter_chain(report, value, seen):
    # TracebackException made ``__cause__``/``__context__`` from the same
    # attributes of ``value``, so the two chains can be walked side by side.
    for attr in ("__cause__", "__context__"):
        linked_report, linked = getattr(report, attr), getattr(value, attr, None)
        if linked_report is not None and linked is not None and id(linked) not in seen:
            seen.add(id(linked))
            linked_report.stack = _user_frames(linked.__traceback__)
            _filter_chain(linked_report, linked, seen)


def filter_exception(exc_type, exc_value, tb):
    """The exception's traceback text, without the runner's own frames.

    A frame is the runner's own when the globals of its module set
    ``__brisko_infra__`` to a true value; such frames only show how the runner
    reached the user's code, so they are dropped, in chained exceptions too.
    Everything else reads as ``traceback.format_exception`` would give it.
    """
    report = traceback.TracebackException(exc_type, exc_value, tb)
    report.stack = _user_frames(tb)
    _filter_chain(report, exc_value, {id(exc_value)})
    return "".join(report.format())


def makedirs(*parts):
    """Make the directory ``os.path.join(*parts)`` with its parents; return its path.

    A directory that already exists is fine; anything else in the way raises.
    New directories are writable by their owner only, whatever the umask.
    """
    return files.make_dirs(os.path.join(*parts))


def get_request_id():
    """The pair (request id, back end) of the run, or (None, None).

    The back end is only given together with a request id.
    """
    request_id = os.environ.get(REQUEST_ID_VAR) or None
    if request_id is None:
        return None, None
    return request_id, os.environ.get(BACKEND_VAR) or None


def get_suite_id(jobfile=None, runtime=None):
    """The suite id given to the run, or None.

    ``jobfile`` and ``runtime`` are those of the calling job reporter; the id
    comes from the environment alone, as the report service assigns it.
    """
    return os.environ.get(SUITE_ID_VAR) or None


def validate_suite_name(name):
    """Return ``name`` when it can serve as a suite name, else raise ``ValueError``.

    A suite name is a non-empty text of at most 255 characters, neither blank
    nor padded with blanks, without control characters (which would break the
    log lines and report files that carry it).
    """
    if not isinstance(name, str):
        raise ValueError("suite name must be text, not %s" % type(name).__name__)
    if not name.strip():
        raise ValueError("suite name must not be empty")
    if name != name.strip():
        raise ValueError("suite name %r must not begin or end with blanks" % name)
    if len(name) > MAX_SUITE_NAME_LENGTH:
        raise ValueError(
            "suite name is %d characters long; at most %d are allowed"
            % (len(name), MAX_SUITE_NAME_LENGTH)
        )
    if any(not char.isprintable() for char in name):
        raise ValueError("suite name %r must not contain control characters" % name)
    return name
