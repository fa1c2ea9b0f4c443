"""The XML report of a run: its result tree written as ``results.xml``.

The report is one ``testsuite`` element, carrying the suite's attributes and
the summary counts by result name, that holds a ``task`` or ``plugin`` element
for each task and plugin context of the tree, in that order; each of those
holds a ``detail`` element per detail (its text) and then a ``section`` element
per section, nested as the sections are. An element's attributes are the
node's ``id``, ``name``, ``type``, ``testscript``, ``result``, ``starttime``,
``stoptime`` and ``runtime``, those it has. Characters that no XML file can
hold (a lone surrogate from undecodable bytes, a control character) are shown
as their visible escapes, so a strict parser reads every report.

:func:`xml_report` gives the whole text, which is byte for byte what
``xml.etree.ElementTree.tostring`` makes of those elements with the
declaration, in UTF-8; :func:`node_xml` gives the element of one task or plugin
context, so that the result tree (:mod:`.tree`) can make the text of a task that
can no longer change once and hand it to every later report. Writing the file is the tree's
work; this module only makes text, and reads the tree without changing it.
"""

import re

from tessel.utils import xmltext

__all__ = ["xml_report", "node_xml"]


def _attributes(node):
    keys = ("id", "name", "type", "testscript", "result", "starttime", "stoptime", "runtime")
    return {key: str(node[key]) for key in keys if node.get(key) is not None}


def xml_report(root, counts, known=None):
    """The XML report of a result tree, as bytes; ``counts`` are the tree's summary counts,
    and ``known`` maps id() of a task to its text, where it has been made before.

    The text is what ``xml.etree.ElementTree.tostring`` makes of the report's elements (with
    the declaration, in UTF-8), written here directly: for a run of thousands of test cases
    that is several times faster than building the elements and serializing them.
    """
    attributes = _attributes(root)
    attributes.update((key, str(count)) for key, count in counts.items())
    out = ["<?xml version='1.0' encoding='utf-8'?>\n<testsuite"]
    _xml_attributes(out, attributes)
    children = root["tasks"] + root["plugins"]
    if not children:
        out.append(" />")
    else:
        out.append(">")
        known = known or {}
        for node in children:
            text = known.get(id(node))
            out.append(text if text is not None else node_xml(node))
        out.append("</testsuite>")
    return "".join(out).encode("utf-8", "xmlcharrefreplace")


def node_xml(node):
    out = []
    _xml_element(out, node["kind"], _attributes(node), node["details"], node["sections"])
    return "".join(out)


def _xml_attributes(out, attributes):
    for key, value in attributes.items():
        out.append(' %s="%s"' % (key, _escape_attribute(value)))


def _xml_element(out, tag, attributes, details, children):
    out.append("<" + tag)
    _xml_attributes(out, attributes)
    if not details and not children:
        out.append(" />")
        return
    out.append(">")
    for detail in details:
        out.append("<detail>%s</detail>" % _escape_text(detail) if detail else "<detail />")
    for node in children:
        _xml_element(out, node["kind"], _attributes(node), node["details"], node["sections"])
    out.append("</%s>" % tag)


# What escaping changes, the characters that no XML file can hold (an id or a detail made of
# undecodable bytes, a control character) included: shown as their visible escapes.
_TEXT_SPECIAL = re.compile(r"[&<>%s]" % xmltext.UNFIT_CHARACTERS)
_ATTRIBUTE_SPECIAL = re.compile(r"[&<>\"\r\n\t%s]" % xmltext.UNFIT_CHARACTERS)


def _escape_text(text):
    if not _TEXT_SPECIAL.search(text):
        return text  # the common case, found at C speed
    text = xmltext.xml_safe(text)
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def _escape_attribute(text):
    if not _ATTRIBUTE_SPECIAL.search(text):
        return text
    text = xmltext.xml_safe(text)
    text = text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    text = text.replace('"', "&quot;").replace("\r", "&#13;").replace("\n", "&#10;")
    return text.replace("\t", "&#09;")
