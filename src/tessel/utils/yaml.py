"""YAML sources of the framework: local files and web addresses, read safely.

A source is a URL when its text begins with "http://" or "https://"; it is then
fetched with certificate checks on and a time-out. Anything else is a local
path. YAML is always read safely (``SafeLoader``): no source can build objects,
a document whose aliases would expand it past ``MAX_NODES`` nodes (a few
hundred bytes of nested aliases can stand for billions) is refused before it is
built, and so is one nested deeper than ``MAX_DEPTH`` collections, which would
exhaust the interpreter's recursion instead. Errors name the source and never
quote its lines: a line can hold a secret. What they say goes through
``tessel.utils.redact``, and so do the addresses they name.
"""

import logging

import requests
import yaml

from tessel.utils.dicts import recursive_update
from tessel.utils.redact import redact

__all__ = [
    "FETCH_TIMEOUT",
    "MAX_DEPTH",
    "MAX_NODES",
    "DepthError",
    "ExpansionError",
    "FetchError",
    "Loader",
    "SafeLoader",
    "describe",
    "fetch",
    "is_url",
    "parse",
    "read_file",
    "read_source",
]

logger = logging.getLogger(__name__)

# Seconds to wait for a server to connect and to answer.
FETCH_TIMEOUT = 30

# The most nodes a document may stand for, each alias counted as the nodes it repeats.
MAX_NODES = 1_000_000

# The most collections a document may nest. Real files nest a dozen at most; composing takes
# three frames of the interpreter's stack a level, and what is done with the content later
# (copies, merges, printing, dumping) recurses a level at a time too, so the bound leaves most
# of the default recursion limit to the caller.
MAX_DEPTH = 100


class ExpansionError(yaml.YAMLError):
    """A document whose aliases would expand it past ``MAX_NODES`` nodes."""


class DepthError(yaml.YAMLError):
    """A document whose collections nest deeper than ``MAX_DEPTH``."""


class SafeLoader(yaml.SafeLoader):
    """PyYAML's safe loader, working out while it composes how many nodes the document would
    have, and how deep its collections would nest, with every alias expanded: past
    ``MAX_NODES`` nodes it stops with ``ExpansionError``, past ``MAX_DEPTH`` levels with
    ``DepthError``.

    A node's count and depth are worked out once, from its children's, so an alias costs
    nothing to measure however much it stands for. An alias of a node that holds it (a
    document that contains itself) counts as one node of no depth: it repeats nothing that
    is not already counted. A collection is refused before it is composed once the
    collections around it are ``MAX_DEPTH`` deep: composing it would recurse further.
    """

    def compose_document(self):
        self._measured = {}
        self._open = 0
        try:
            return super().compose_document()
        finally:
            self._measured = {}

    def compose_node(self, parent, index):
        alias = self.check_event(yaml.AliasEvent)
        collection = self.check_event(yaml.CollectionStartEvent)
        if collection:
            if self._open >= MAX_DEPTH:
                raise DepthError(_too_deep(self.peek_event().start_mark))
            self._open += 1
        node = super().compose_node(parent, index)
        if collection:
            self._open -= 1
        if alias:
            return node
        if isinstance(node, yaml.SequenceNode):
            children = node.value
        elif isinstance(node, yaml.MappingNode):
            children = [child for pair in node.value for child in pair]
        else:
            children = ()
        count, depth = 1, 0
        for child in children:
            child_count, child_depth = self._measured.get(id(child), (1, 0))
            count += child_count
            depth = max(depth, child_depth)
        if count > MAX_NODES:
            raise ExpansionError(
                "its aliases expand it past %d nodes (line %d)"
                % (MAX_NODES, node.start_mark.line + 1)
            )
        if isinstance(node, yaml.CollectionNode):
            depth += 1
            if depth > MAX_DEPTH:
                raise DepthError(_too_deep(node.start_mark))
        self._measured[id(node)] = count, depth
        return node


def _too_deep(mark):
    return "it is nested too deep, past %d levels (line %d)" % (MAX_DEPTH, mark.line + 1)


def describe(error):
    """What a YAML error says, with where, without the lines it would quote."""
    if not isinstance(error, yaml.MarkedYAMLError):
        return redact(str(error))
    parts = []
    for text, mark in ((error.context, error.context_mark), (error.problem, error.problem_mark)):
        if text:
            if mark is not None:
                text += " (line %d, column %d)" % (mark.line + 1, mark.column + 1)
            parts.append(text)
    if error.note:
        parts.append(error.note)
    return redact("; ".join(parts) or type(error).__name__)


def parse(text, name):
    """The content of the YAML document ``text`` (a str, or a stream), read with
    ``SafeLoader``. Raises ``ValueError`` naming ``name`` for a text that is not YAML, that
    would expand past ``MAX_NODES`` nodes or that nests deeper than ``MAX_DEPTH``."""
    loader = SafeLoader(text)
    try:
        return loader.get_single_data()
    except (ExpansionError, DepthError) as error:
        raise ValueError("%s is refused: %s" % (name, error)) from None
    except yaml.YAMLError as error:
        raise ValueError("%s is not valid YAML: %s" % (name, describe(error))) from None
    finally:
        loader.dispose()


def read_file(path, name=None):
    """The content of the YAML file ``path``, as ``parse`` reads it (``name`` defaults to the
    path); ``OSError`` for a file that cannot be read."""
    with open(path, encoding="utf-8") as stream:
        text = stream.read()
    return parse(text, path if name is None else name)


def is_url(entry):
    return isinstance(entry, str) and entry.startswith(("http://", "https://"))


class FetchError(ValueError):
    """A URL that could not be fetched; ``reason`` says why without the address."""

    def __init__(self, url, reason):
        super().__init__("cannot fetch %s: %s" % (redact(url), reason))
        self.reason = reason


def fetch(url):
    """The answer of the server to a GET of ``url``, once its status says success.

    Raises ``FetchError`` when the server cannot be reached or answers with an
    error status.
    """
    logger.debug("Fetching %s", redact(url))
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
        return parse(fetch(entry).text, redact(entry))
    return read_file(entry)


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
                raise ValueError("%s does not hold a mapping" % (redact(str(path)),))
            recursive_update(content, data)
        return content
