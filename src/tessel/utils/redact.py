"""Secrets of a run, hidden one way wherever they could be shown or stored.

A secret is the user information of an address (``https://user:password@host``) or
the value of a key whose name is a secret's name: a name that contains password,
passwd, secret, token or key, in any case, or that has ``pass`` as a whole part of
it (``DB_PASS``, ``ssh-pass``; parts are split at ``_``, ``-`` and ``.``). Each is
replaced by ``MASK``.

``redact(text)`` masks the secrets of a text: the user information of every address
(what lies between "://" and the last "@" before the next "/" or blank) and, for a
``key: value`` or ``key=value`` whose key is a secret's name (quoted or not), the rest
of that line. That covers an error message quoting a line of a file. ``redact_data``
masks the values of secret keys in a value made of mappings and sequences (and the
texts within as ``redact`` does); a node the value shares, or that contains itself,
is copied once and stays shared.

Everything here takes time linear in the size of what it is given: a text of
megabytes costs milliseconds, whatever it holds.
"""

import re

__all__ = ["MASK", "redact", "redact_data", "secret_key"]

MASK = "******"

# The words of a secret's name; "pass" only as a whole part, between the name's ends and
# its separators.
_SECRET_NAME = re.compile(
    r"password|passwd|secret|token|key|(?:^|[_.-])pass(?:$|[_.-])", re.IGNORECASE
)

# The key of a "key: value" or "key = value" (quoted or not), up to its value. The
# look-behind starts a name only where no name character precedes, so that each name is
# scanned once and the search stays linear.
_KEY = re.compile(r"(?<![\w.-])([\w.-]+)['\"]?[ \t]*[:=][ \t]*")
_LINE_END = re.compile(r"[\r\n]")
_AUTHORITY_END = re.compile(r"[/\s]")


def secret_key(name):
    """Whether the key ``name`` holds a secret."""
    if not isinstance(name, str):
        return False
    return _SECRET_NAME.search(name) is not None


def _mask_userinfo(text):
    if "://" not in text or "@" not in text:
        return text
    pieces = []
    done = 0
    start = text.find("://")
    while start != -1:
        host = start + 3
        end = _AUTHORITY_END.search(text, host)
        end = len(text) if end is None else end.start()
        at = text.rfind("@", host, end)
        if at != -1:
            pieces.append(text[done:host])
            pieces.append(MASK)
            done = at
        # The next address starts after this one's authority ("://" itself holds a "/").
        start = text.find("://", end)
    if not pieces:
        return text
    pieces.append(text[done:])
    return "".join(pieces)


def _mask_key_values(text):
    pieces = []
    done = position = 0
    for match in _KEY.finditer(text):
        # A key within a value already masked is masked with it.
        if match.start() < position or _SECRET_NAME.search(match.group(1)) is None:
            continue
        position = match.end()
        end = _LINE_END.search(text, position)
        end = len(text) if end is None else end.start()
        if text[position:end].strip():
            pieces.append(text[done:position])
            pieces.append(MASK)
            done = end
        position = end
    if not pieces:
        return text
    pieces.append(text[done:])
    return "".join(pieces)


def redact(text):
    """``text`` with every secret in it masked."""
    text = _mask_userinfo(text)
    if ":" not in text and "=" not in text:
        return text
    return _mask_key_values(text)


def redact_data(value):
    """A copy of ``value`` with the values of secret keys masked (None stays None: nothing
    is hidden there) and the texts within redacted."""
    return _redact_data(value, {})


def _redact_data(value, copies):
    if isinstance(value, str):
        return redact(value)
    if not isinstance(value, (dict, list, tuple)):
        return value
    known = copies.get(id(value))
    if known is not None:
        return known[1]
    if isinstance(value, tuple):
        copy = tuple(_redact_data(item, copies) for item in value)
        copies[id(value)] = (value, copy)
        return copy
    copy = {} if isinstance(value, dict) else []
    # Recorded before the items are copied, so that a value holding itself ends; the
    # original is kept alive with it, so that its id is not reused meanwhile.
    copies[id(value)] = (value, copy)
    if isinstance(value, dict):
        for key, item in value.items():
            hide = secret_key(key) and item is not None
            copy[key] = MASK if hide else _redact_data(item, copies)
    else:
        copy.extend(_redact_data(item, copies) for item in value)
    return copy
