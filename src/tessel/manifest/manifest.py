"""Script arguments of a manifest run: from the manifest, its profile and the command line.

An argument is a name and a value. A name is kept in the form the user gave:
``--testbed-file`` and ``testbed-file`` are the name ``testbed-file`` (given
on the command line as ``--testbed-file``), while a single-dash name such as
``-testbed_file`` stays ``-testbed_file`` (the legacy option form, given on
the command line as it is). Names are letters, digits, "_", "-" and ".",
beginning with a letter or "_".

A value is text or a number (the option with the value), true (the option
alone), false or null (left out), or a list of these (the option once per
item). A tuple of texts and numbers is the option once with all of them as its
words, as a value or as an item of a list (the manifest runtime gives the job
runner's options of several words so). ``generate_argument_string`` quotes
every value for the shell.
"""

import re
import shlex
from collections.abc import Mapping

__all__ = [
    "parse_cli_args",
    "normalize_arguments",
    "combine_cli_args_and_script_arguments",
    "generate_argument_string",
]

_NAME = re.compile(r"[A-Za-z_][\w.-]*\Z", re.ASCII)
# An option word: one or two dashes, a name, and optionally "=" and its value. Anything else
# (-5, a path, a word of text) is a value or a plain word.
_OPTION = re.compile(r"(--?)([A-Za-z_][\w.-]*)(?:=(.*))?\Z", re.ASCII | re.DOTALL)


def _name(key):
    """The argument name of a key of an arguments mapping."""
    if not isinstance(key, str):
        raise ValueError(f"argument name {key!r} is not text")
    if key.startswith("--"):
        name = bare = key[2:]
    elif key.startswith("-"):
        name, bare = key, key[1:]
    else:
        name = bare = key
    if not _NAME.match(bare):
        raise ValueError(
            f"argument name {key!r} is not an option name (letters, digits, '_', '-' and '.',"
            " beginning with a letter or '_')"
        )
    return name


def _add(arguments, name, value):
    """Adds a command-line value; a name given again collects its values in a list."""
    if name not in arguments:
        arguments[name] = value
    elif isinstance(arguments[name], list):
        arguments[name].append(value)
    else:
        arguments[name] = [arguments[name], value]


def _split_words(words):
    """Option words into an ordered mapping of names, and the other words in order."""
    arguments = {}
    others = []
    words = list(words)
    index = 0
    while index < len(words):
        word = words[index]
        if not isinstance(word, str):
            raise ValueError(f"command-line word {word!r} is not text")
        match = _OPTION.match(word)
        index += 1
        if not match:
            others.append(word)
            continue
        dashes, name, inline = match.groups()
        name = name if dashes == "--" else "-" + name
        if inline is not None:
            _add(arguments, name, inline)
        elif index < len(words) and not _is_option(words[index]):
            _add(arguments, name, words[index])
            index += 1
        else:
            _add(arguments, name, True)
    return arguments, others


def parse_cli_args(cli_args):
    """The script arguments given on the command line (the words before "--").

    ``--name value``, ``--name=value`` and the legacy ``-name value`` set a
    name; a name followed by another option or by nothing is true; a name
    given again collects its values in a list. A word that belongs to no
    option raises ``ValueError``: such words go after "--".
    """
    arguments, others = _split_words(cli_args)
    if others:
        raise ValueError(
            f"unexpected word {others[0]!r}: give script arguments as --name [value],"
            " and other words after '--'"
        )
    return arguments


def normalize_arguments(arguments):
    """The ``arguments`` of a manifest or a profile, as (mapping of names, extra words).

    A mapping gives names and values (``--name``, ``-name`` and ``name``
    forms, see the module text) and no extra words; a list gives command-line
    words, read as ``parse_cli_args`` reads them, whose words that belong to
    no option are the extra words, kept in order; null or nothing gives an
    empty mapping. Anything else raises ``ValueError``.
    """
    if arguments is None:
        return {}, []
    if isinstance(arguments, Mapping):
        normalized = {}
        for key, value in arguments.items():
            normalized[_name(key)] = value
        return normalized, []
    if isinstance(arguments, (list, tuple)):
        return _split_words(str(word) if _is_scalar(word) else word for word in arguments)
    raise ValueError(
        f"arguments must be a mapping of names to values or a list of words, not {arguments!r}"
    )


def combine_cli_args_and_script_arguments(cli_args, script_arguments):
    """The final arguments: the script arguments with those of the command line over them.

    A name on the command line replaces the same name of the manifest and the
    profile; new names come last, in their command-line order.
    """
    combined = dict(script_arguments)
    combined.update(cli_args)
    return combined


def generate_argument_string(arguments):
    """The argument text of the job's command line, every value quoted for the shell."""
    words = []
    for key, value in arguments.items():
        name = _name(key)
        option = name if name.startswith("-") else "--" + name
        for item in value if isinstance(value, list) else [value]:
            if isinstance(item, tuple):
                words.append(option)
                words.extend(shlex.quote(str(word)) for word in _words(key, item))
            elif item is True:
                words.append(option)
            elif item is False or item is None:
                continue
            elif _is_scalar(item):
                words.extend((option, shlex.quote(str(item))))
            else:
                raise ValueError(
                    f"argument {key!r}: value {item!r} is not text, a number or a flag"
                )
    return " ".join(words)


def _words(key, words):
    """The words of one occurrence of an option, each of them text or a number."""
    for word in words:
        if not _is_scalar(word) or isinstance(word, bool):
            raise ValueError(f"argument {key!r}: value {word!r} is not text or a number")
    return words


def _is_option(word):
    return isinstance(word, str) and _OPTION.match(word) is not None


def _is_scalar(value):
    return isinstance(value, (str, int, float))
