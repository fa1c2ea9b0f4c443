"""Turning repeated command-line options into Python data."""

import ast
import json

__all__ = ["load_dict_from_cli"]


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
            result.update(_json_object(string))
            continue
        key, sep, value = string.partition("=")
        key = key.strip()
        if not sep or not key:
            raise ValueError("meta value %r is not of the form key=value or a JSON object" % string)
        result[key] = _literal(value)
    return result


def _json_object(string):
    try:
        data = json.loads(string)
    except (ValueError, RecursionError) as exc:
        raise ValueError("meta value %r is not valid JSON: %s" % (string, exc)) from None
    if not isinstance(data, dict):
        raise ValueError("meta value %r is not a JSON object" % string)
    return data


def _literal(text):
    try:
        value = ast.literal_eval(text)
    except (ValueError, TypeError, SyntaxError, MemoryError, RecursionError):
        return text
    if isinstance(value, (int, float, complex)) and not isinstance(value, bool):
        if repr(value) != text.strip():
            return text
    return value
