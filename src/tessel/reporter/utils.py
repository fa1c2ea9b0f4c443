"""Identity of a job file for the report: its hash and where it lives in git.

``source_hash(path)`` is the SHA-256 of the file's bytes, in hex.

``get_git_info(path, hash)`` describes the git repository that holds the file:
a mapping with ``file`` (the path), ``hash`` (the given hash), ``url`` (the
``origin`` remote's url, None without one; the user and password part of a
``scheme://user:token@host/...`` url is masked as ``tessel.utils.redact`` masks
it, as the report is no place for credentials), ``branch`` (None when detached),
``commit`` (None before the first commit) and ``modified`` (true when the file
differs from the last commit, an untracked file included). Outside a
repository, or when git is not installed or fails, it gives None: git
information is a nicety that must never stop a run. Git runs with an argument
list, never through a shell, and without taking the index lock.
"""

import hashlib
import os
import subprocess

from tessel.utils.redact import redact

__all__ = ["source_hash", "get_git_info"]

_GIT_TIMEOUT = 30


def source_hash(path):
    digest = hashlib.sha256()
    with open(path, "rb") as stream:
        for block in iter(lambda: stream.read(1 << 16), b""):
            digest.update(block)
    return digest.hexdigest()


def _git(directory, *args):
    """Output of one git command, stripped; None when it fails."""
    try:
        done = subprocess.run(
            ["git", "--no-optional-locks", *args],
            cwd=directory,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=_GIT_TIMEOUT,
        )
    except (OSError, subprocess.SubprocessError):
        return None
    if done.returncode != 0:
        return None
    return done.stdout.strip()


def _masked_url(url):
    return redact(url) if url else None


def get_git_info(path, hash):
    path = os.path.abspath(path)
    directory = os.path.dirname(path)
    if not os.path.isdir(directory) or _git(directory, "rev-parse", "--show-toplevel") is None:
        return None
    branch = _git(directory, "symbolic-ref", "--quiet", "--short", "HEAD")
    status = _git(directory, "status", "--porcelain", "--", path)
    return {
        "file": path,
        "hash": hash,
        "url": _masked_url(_git(directory, "config", "--get", "remote.origin.url")),
        "branch": branch or None,
        "commit": _git(directory, "rev-parse", "--verify", "--quiet", "HEAD") or None,
        "modified": bool(status),
    }
