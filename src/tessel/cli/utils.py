"""Turning repeated command-line options into Python data."""

import ast
import base64
import binascii
import json
import math
import os
import re

import yaml

from tessel.utils.redact import redact
from tessel.utils.yaml import FetchError, SafeLoader, describe, fetch, is_url

__all__ = ["MAX_META_DEPTH", "load_dict_from_cli"]

# Levels of lists and mappings a meta value may have, the value itself counting as the first:
# the value travels to the report service and into its results files, which read it back whole.
MAX_META_DEPTH = 32

# Base64 text in one alphabet, the standard or the URL-safe one, its padding optional.
_BASE64 = re.compile(r"(?:[A-Za-z0-9+/]+|[A-Za-z0-9_-]+)={0,2}")
_LINE_BREAKS = re.compile(r"[\r\n]+")


def load_dict_from_cli(strings):
    """Merge the strings of a repeatable option (``--meta``) into one dict.

    Each string is recognised by the first of these that fits it:

    1. a JSON object: the string starts with "{" (after blanks);
    2. a URL: the string starts with "http://" or "https://"; it is fetched
       (certificates checked, ``tessel.utils.yaml.FETCH_TIMEOUT`` seconds at
       most) and its body must be a JSON or YAML mapping;
    3. a file path: a file of that name exists; it must hold a JSON or YAML
       mapping;
    4. base64 (the standard or the URL-safe alphabet, the padding optional) of
       a JSON object;
    5. ``key=value``: split at the first "="; the key is taken without
       surrounding blanks and must not be empty; keys are flat (``a.b=1`` gives
       the key "a.b"). The value is read as a Python literal with
       ``ast.literal_eval`` (``3``, ``True``, ``None``, ``[1, 2]``,
       ``{'a': 1}``, ``'quoted text'``), and kept as the plain text when it is
       not one (``name=nightly run``). A number is taken only when the text is
       its plain form, so ``release=17.10`` and ``build=1_000`` stay texts
       instead of losing what was typed; quote a value to force text.

    A string that is none of these and has no "=" names a file that does not
    exist. YAML is only ever read safely.

    Every value must be plain JSON data: a mapping with text keys, a list, a
    text, a finite number, true, false or None, nested at most
    ``MAX_META_DEPTH`` levels deep (a literal such as ``{1, 2}``, ``b'x'`` or
    ``(1, 2)``, or a YAML date, is refused, as JSON would change or lose it).

    Nothing is ever evaluated as code. The mappings are merged in order, later
    strings winning over earlier ones for the same key. A lone string is taken
    as a list of one. Anything else raises ``ValueError`` naming the offending
    string on one line, with its secrets masked as ``tessel.utils.redact`` masks
    them (the user information of an address, the value of a secret key to the
    end of the string).
    """
    if isinstance(strings, str):
        strings = [strings]
    result = {}
    for string in strings:
        if not isinstance(string, str):
            raise ValueError("meta value %r is not text" % (string,))
        data = _mapping(string)
        if data is not None:
            _check_plain(string, data)
            result.update(data)
            continue
        key, sep, value = string.partition("=")
        key = key.strip()
        if not sep:
            raise ValueError(
                "meta value %s: no such file, and not a JSON object, a URL, base64 of a JSON "
                "object or key=value" % _shown(string)
            )
        if not key:
            raise ValueError("meta value %s is not of the form key=value" % _shown(string))
        value = _literal(string, value)
        _check_plain(string, value, depth=2)
        result[key] = value
    return result


def _mapping(string):
    """The mapping ``string`` stands for, or None when it is to be read as ``key=value``."""
    if string.lstrip().startswith("{"):
        return _json_object(string)
    if is_url(string):
        try:
            body = fetch(string).content
        except FetchError as error:
            raise ValueError(
                "meta value %s cannot be fetched: %s" % (_shown(string), error.reason)
            ) from None
        return _read_mapping(string, body)
    if os.path.lexists(string):
        try:
            with open(string, "rb") as stream:
                content = stream.read()
        except OSError as error:
            raise ValueError(
                "meta value %s: cannot read the file: %s"
                % (_shown(string), error.strerror or type(error).__name__)
            ) from None
        return _read_mapping(string, content)
    return _base64_object(string)


def _read_mapping(string, content):
    # JSON first: YAML would read some JSON otherwise (1e5 is text to it).
    try:
        data = json.loads(content, parse_constant=_no_constant)
    except RecursionError:
        raise _too_deep(string) from None
    except ValueError:
        try:
            # Safely, and bounded: aliases cannot expand it past what the loader allows.
            data = yaml.load(content, Loader=SafeLoader)
        except RecursionError:
            raise _too_deep(string) from None
        except yaml.YAMLError as error:
            raise ValueError(
                "meta value %s is neither JSON nor YAML: %s" % (_shown(string), describe(error))
            ) from None
    if not isinstance(data, dict):
        raise ValueError("meta value %s does not hold a JSON or YAML mapping" % _shown(string))
    return data


def _base64_object(string):
    """The JSON object that ``string`` encodes in base64, or None when it encodes none."""
    if not _BASE64.fullmatch(string):
        return None
    body = string.rstrip("=")
    padded = body + "=" * (-len(body) % 4)
    if len(body) % 4 == 1 or string not in (body, padded):
        return None
    altchars = b"-_" if "-" in body or "_" in body else None
    try:
        text = base64.b64decode(padded, altchars=altchars, validate=True).decode("utf-8")
    except (binascii.Error, UnicodeDecodeError):
        return None
    if not text.lstrip().startswith("{"):
        return None
    try:
        data = json.loads(text, parse_constant=_no_constant)
    except RecursionError:
        raise _too_deep(string) from None
    except ValueError:
        return None
    return data if isinstance(data, dict) else None


def _too_deep(string):
    return ValueError(
        "meta value %s is nested deeper than %d levels" % (_shown(string), MAX_META_DEPTH)
    )


def _shown(string):
    # The offending string named in an error, short enough for one line, and without its
    # secrets. The error shows it on one line, so it is redacted as one: a secret key's value
    # that starts on the key's next line (JSON allows that) is masked with the rest.
    string = redact(_LINE_BREAKS.sub(" ", string))
    return repr(string) if len(string) <= 80 else repr(string[:77]) + "..."


def _no_constant(name):
    raise ValueError("%s is not a JSON number" % name)


def _json_object(string):
    try:
        data = json.loads(string, parse_constant=_no_constant)
    except RecursionError:
        raise _too_deep(string) from None
    except ValueError as exc:
        raise ValueError("meta value %s is not valid JSON: %s" % (_shown(string), exc)) from None
    if not isinstance(data, dict):
        raise ValueError("meta value %s is not a JSON object" % _shown(string))
    return data


def _check_plain(string, value, depth=1):
    """Raises ``ValueError`` unless ``value`` is plain JSON data within the depth allowed."""
    stack = [(value, depth)]
    while stack:
        item, level = stack.pop()
        if isinstance(item, (dict, list)):
            if level > MAX_META_DEPTH:
                raise _too_deep(string)
            if isinstance(item, dict):
                if not all(isinstance(key, str) for key in item):
                    raise ValueError(
                        "meta value %s is not plain JSON data: a mapping key is not text"
                        % _shown(string)
                    )
                item = item.values()
            stack.extend((child, level + 1) for child in item)
        elif isinstance(item, float):
            if not math.isfinite(item):
                raise ValueError(
                    "meta value %s is not plain JSON data: %r is not a finite number"
                    % (_shown(string), item)
                )
        elif item is not None and not isinstance(item, (str, int)):
            # bool is an int.
            raise ValueError(
                "meta value %s is not plain JSON data: %s values cannot be kept"
                % (_shown(string), type(item).__name__)
            )


def _literal(string, text):
    try:
        value = ast.literal_eval(text)
    except (RecursionError, MemoryError):
        raise _too_deep(string) from None
    except (ValueError, TypeError, SyntaxError):
        return text
    if isinstance(value, (int, float, complex)) and not isinstance(value, bool):
        if repr(value) != text.strip():
            return text
    return value
