"""Secrets of a run, hidden one way wherever they could be shown or stored.

A secret is the user information of an address (``https://user:password@host``) or
the value of a key whose name contains password, passwd, secret, token or key, in any
case. Each is replaced by ``MASK``.
"""

import re

__all__ = ["MASK", "redact", "redact_data", "secret_key"]

MASK = "******"

_SECRET_WORDS = re.compile(r"password|passwd|secret|token|key", re.IGNORECASE)
# The user information of an address: "scheme://" is kept.
_URL_USERINFO = re.compile(r"([A-Za-z][A-Za-z0-9+.-]*://)[^/@\s]*@")


def secret_key(name):
    """Whether the key ``name`` holds a secret."""
    return isinstance(name, str) and _SECRET_WORDS.search(name) is not None


def redact(text):
    """``text`` with the user information of every address in it masked."""
    return _URL_USERINFO.sub(r"\1" + MASK + "@", text)


def redact_data(value):
    """A copy of ``value`` with the values of secret keys masked."""
    if isinstance(value, dict):
        return {k: MASK if secret_key(k) else redact_data(v) for k, v in value.items()}
    if isinstance(value, list):
        return [redact_data(item) for item in value]
    return value
