"""Turning repeated command-line options into Python data."""

import ast
import json
import math

__all__ = ["MAX_META_DEPTH", "load_dict_from_cli"]

# Levels of lists and mappings a meta value may have, the value itself counting as the first:
# the value travels to the report service and into its results files, which read it back whole.
MAX_META_DEPTH = 32


def load_dict_from_cli(strings):
    """Merge the strings of a repeatable option (``--meta``) into one dict.

    Each string is either

    - ``key=value``: split at the first "="; the key is taken without
      surrounding blanks and must not be empty; keys are flat (``a.b=1`` gives
      the key "a.b"). The value is read as a Python literal with
      ``ast.literal_eval`` (``3``, ``True``, ``None``, ``[1, 2]``,
      ``{'a': 1}``, ``'quoted text'``), and kept as the plain text when it is
      not one (``name=nightly run``). A number is taken only when the text is
      its plain form, so ``release=17.10`` and ``build=1_000`` stay texts
      instead of losing what was typed; quote a value to force text.
    - a JSON object (the string starts with "{"): its members are merged in.

    Every value must be plain JSON data: a mapping with text keys, a list, a
    text, a finite number, true, false or None, nested at most
    ``MAX_META_DEPTH`` levels deep (a literal such as ``{1, 2}``, ``b'x'`` or
    ``(1, 2)`` is refused, as JSON would change or lose it).

    Nothing is ever evaluated as code. Later strings win over earlier ones for
    the same key. A lone string is taken as a list of one. Anything else
    raises ``ValueError`` naming the offending string.
    """
    if isinstance(strings, str):
        strings = [strings]
    result = {}
    for string in strings:
        if not isinstance(string, str):
            raise ValueError("meta value %r is not text" % (string,))
        if string.lstrip().startswith("{"):
            data = _json_object(string)
            _check_plain(string, data)
            result.update(data)
            continue
        key, sep, value = string.partition("=")
        key = key.strip()
        if not sep or not key:
            raise ValueError("meta value %r is not of the form key=value or a JSON object" % string)
        value = _literal(string, value)
        _check_plain(string, value, depth=2)
        result[key] = value
    return result


def _shown(string):
    # The offending string named in an error, short enough for one line.
    return repr(string) if len(string) <= 80 else repr(string[:77]) + "..."


def _no_constant(name):
    raise ValueError("%s is not a JSON number" % name)


def _json_object(string):
    try:
        data = json.loads(string, parse_constant=_no_constant)
    except RecursionError:
        raise ValueError(
            "meta value %s is nested deeper than %d levels" % (_shown(string), MAX_META_DEPTH)
        ) from None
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
                raise ValueError(
                    "meta value %s is nested deeper than %d levels"
                    % (_shown(string), MAX_META_DEPTH)
                )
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
        raise ValueError(
            "meta value %s is nested deeper than %d levels" % (_shown(string), MAX_META_DEPTH)
        ) from None
    except (ValueError, TypeError, SyntaxError):
        return text
    if isinstance(value, (int, float, complex)) and not isinstance(value, bool):
        if repr(value) != text.strip():
            return text
    return value
