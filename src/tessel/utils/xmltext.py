"""Text that an XML file can hold, whatever a test named its sections or logged.

XML 1.0 cannot hold control characters other than tab, line feed and carriage
return, lone surrogates (what undecodable bytes of a file name or an argument
become) or U+FFFE and U+FFFF, not even as character references: a parser refuses
the whole file. Every XML file of a run shows such a character as the escape that
the log files use for it (``\\x01``, ``\\udcff``, ``\\ufffe``), so the culprit stays
visible and the same in both places. The runner's own text (the run's summary on the
console, the mail report) shows them the same way, so that a task id or a reason
cannot send the terminal an escape sequence; on a line of the summary, a line break
or a tab of such a text shows as its escape as well (``line_safe``), each entry
keeping to its line.
"""

import re

__all__ = ["UNFIT", "UNFIT_CHARACTERS", "line_safe", "xml_safe"]

# The characters that no XML 1.0 document can hold, as the body of a character class, for
# writers that look for them together with the characters they escape.
UNFIT_CHARACTERS = "\x00-\x08\x0b\x0c\x0e-\x1f\ud800-\udfff\ufffe\uffff"
UNFIT = re.compile("[%s]" % UNFIT_CHARACTERS)
_UNFIT_ON_A_LINE = re.compile("[\t\n\r%s]" % UNFIT_CHARACTERS)


def _escape(match):
    code = ord(match.group())
    return "\\x%02x" % code if code < 0x100 else "\\u%04x" % code


def xml_safe(text):
    """``text`` with every character that XML cannot hold replaced by its visible escape."""
    if UNFIT.search(text) is None:
        return text  # the common case, found at C speed
    return UNFIT.sub(_escape, text)


def line_safe(text):
    """``text`` as ``xml_safe`` gives it, its tabs and line breaks shown as escapes too: for
    a text that stands on one line of the runner's own output."""
    if _UNFIT_ON_A_LINE.search(text) is None:
        return text
    return _UNFIT_ON_A_LINE.sub(_escape, text)
