"""YAML sources of the framework: local files and web addresses, read safely.

A source is a URL when its text begins with "http://" or "https://"; it is then
fetched with certificate checks on and a time-out. Anything else is a local
path. YAML is always read with ``safe_load``: no source can build objects.
"""

import logging
from urllib.parse import urlsplit, urlunsplit

import requests
import yaml

from tessel.utils.dicts import recursive_update

__all__ = [
    "FETCH_TIMEOUT",
    "FetchError",
    "Loader",
    "fetch",
    "is_url",
    "read_source",
    "strip_userinfo",
]

logger = logging.getLogger(__name__)

# Seconds to wait for a server to connect and to answer.
FETCH_TIMEOUT = 30


def is_url(entry):
    return isinstance(entry, str) and entry.startswith(("http://", "https://"))


def strip_userinfo(url):
    """``url`` without a user name and password, for logs and reports."""
    parts = urlsplit(url)
    if "@" not in parts.netloc:
        return url
    return urlunsplit(parts._replace(netloc=parts.netloc.rpartition("@")[2]))


class FetchError(ValueError):
    """A URL that could not be fetched; ``reason`` says why without the address."""

    def __init__(self, url, reason):
        super().__init__("cannot fetch %s: %s" % (strip_userinfo(url), reason))
        self.reason = reason


def fetch(url):
    """The answer of the server to a GET of ``url``, once its status says success.

    Raises ``FetchError`` when the server cannot be reached or answers with an
    error status.
    """
    logger.debug("Fetching %s", strip_userinfo(url))
    try:
        response = requests.get(url, timeout=FETCH_TIMEOUT)
        response.raise_for_status()
    except requests.HTTPError as error:
        raise FetchError(url, "HTTP %s" % error.response.status_code) from None
    except requests.RequestException as error:
        # The error's own text may hold the address with its credentials.
        raise FetchError(url, type(error).__name__) from None
    return response


def read_source(entry):
    """The content of one YAML source; a mapping given directly is returned as it is.

    Raises ``ValueError`` naming the source when a URL cannot be fetched or the
    text is not YAML; ``OSError`` for a local file that cannot be read.
    """
    if not isinstance(entry, (str, bytes)) and hasattr(entry, "keys"):
        return entry
    if is_url(entry):
        text, name = fetch(entry).text, strip_userinfo(entry)
    else:
        with open(entry, encoding="utf-8") as stream:
            text = stream.read()
        name = entry
    try:
        return yaml.safe_load(text)
    except yaml.YAMLError as error:
        raise ValueError("%s is not valid YAML: %s" % (name, error)) from None


class Loader:
    """Reads YAML sources into one mapping."""

    def load(self, *paths):
        """The combined content of the sources, each merged over the ones before it."""
        content = {}
        for path in paths:
            data = read_source(path)
            if data is None:
                continue
            if not hasattr(data, "keys"):
                raise ValueError("%s does not hold a mapping" % (strip_userinfo(path),))
            recursive_update(content, data)
        return content
