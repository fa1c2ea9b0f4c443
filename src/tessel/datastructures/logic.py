"""Logic strings: small boolean expressions over regular expressions.

``logic_str("Or('Task-[12]', And('smoke', Not('slow')))")`` gives a predicate
that is true for a text (a task id) matched by ``Task-[12]``, or matched by
``smoke`` and not by ``slow``. The language:

    expression := pattern | NAME "(" expression ("," expression)* ")"
    NAME       := "Or" | "And" | "Not"          (Not takes exactly one argument)
    pattern    := a text in single or double quotes

A pattern is a regular expression matched anywhere in the text (``re.search``);
anchor it with ``^`` and ``$`` to match the whole text. Patterns are read like
Python raw strings: a backslash stays in the pattern as written (``'Task-\\d'``
means the regular expression ``Task-\\d``), and a backslash before a quote keeps
that quote inside the pattern. Blanks between the parts are ignored.

The text is parsed, never evaluated. Every mistake raises ``LogicStringError``,
a ``ValueError`` that names the position; as it is also an
``argparse.ArgumentTypeError``, an option declared with ``type=logic_str`` shows
that message to the user.
"""

import argparse
import re

__all__ = ["logic_str", "LogicStringError"]

# Deeper nesting than any hand-written filter needs; the limit keeps a hostile
# text from exhausting the interpreter's recursion limit.
MAX_DEPTH = 50


class LogicStringError(ValueError, argparse.ArgumentTypeError):
    """A logic string that cannot be parsed."""


class Pattern:
    def __init__(self, text, quote="'"):
        self.text = text
        self.quote = quote
        self.regex = re.compile(text)

    def __call__(self, value):
        return self.regex.search(value) is not None

    def __repr__(self):
        return "%s%s%s" % (self.quote, self.text, self.quote)


class _Operator:
    name = None

    def __init__(self, *operands):
        self.operands = operands

    def __repr__(self):
        return "%s(%s)" % (self.name, ", ".join(repr(op) for op in self.operands))


class Or(_Operator):
    name = "Or"

    def __call__(self, value):
        return any(op(value) for op in self.operands)


class And(_Operator):
    name = "And"

    def __call__(self, value):
        return all(op(value) for op in self.operands)


class Not(_Operator):
    name = "Not"

    def __call__(self, value):
        return not self.operands[0](value)


_OPERATORS = {cls.name: cls for cls in (Or, And, Not)}
_NAME = re.compile(r"[A-Za-z_]\w*")


class _Parser:
    """Recursive descent over the text; ``pos`` is the next unread character."""

    def __init__(self, text):
        self.text = text
        self.pos = 0

    def error(self, message, pos=None):
        pos = self.pos if pos is None else pos
        return LogicStringError("%s at position %d in logic string %r" % (message, pos, self.text))

    def skip_blanks(self):
        while self.pos < len(self.text) and self.text[self.pos].isspace():
            self.pos += 1

    def peek(self):
        self.skip_blanks()
        return self.text[self.pos] if self.pos < len(self.text) else ""

    def expect(self, char):
        if self.peek() != char:
            found = repr(self.peek()) if self.peek() else "end of text"
            raise self.error("expected %r, found %s" % (char, found))
        self.pos += 1

    def parse(self):
        if not self.text.strip():
            raise LogicStringError("empty logic string")
        expression = self.expression(depth=1)
        if self.peek():
            raise self.error("unexpected %r" % self.peek())
        return expression

    def expression(self, depth):
        if depth > MAX_DEPTH:
            raise self.error("nesting deeper than %d levels" % MAX_DEPTH)
        char = self.peek()
        if char in ("'", '"'):
            return self.pattern()
        match = _NAME.match(self.text, self.pos)
        if not match:
            found = repr(char) if char else "end of text"
            raise self.error("expected a quoted pattern or Or/And/Not, found %s" % found)
        name, start = match.group(), self.pos
        self.pos = match.end()
        if name not in _OPERATORS:
            if self.peek() != "(":
                raise self.error("unquoted pattern %r (put patterns in quotes)" % name, start)
            raise self.error("unknown operator %r (use Or, And or Not)" % name, start)
        self.expect("(")
        operands = [self.expression(depth + 1)]
        while self.peek() == ",":
            self.pos += 1
            operands.append(self.expression(depth + 1))
        self.expect(")")
        if name == "Not" and len(operands) != 1:
            raise self.error("Not takes exactly one argument, got %d" % len(operands), start)
        return _OPERATORS[name](*operands)

    def pattern(self):
        quote, start = self.text[self.pos], self.pos
        self.pos += 1
        chars = []
        while self.pos < len(self.text):
            char = self.text[self.pos]
            if char == quote:
                self.pos += 1
                text = "".join(chars)
                try:
                    return Pattern(text, quote)
                except re.error as exc:
                    raise self.error(
                        "invalid regular expression %r (%s)" % (text, exc), start
                    ) from None
            if char == "\\" and self.pos + 1 < len(self.text):
                chars.append(self.text[self.pos : self.pos + 2])
                self.pos += 2
                continue
            chars.append(char)
            self.pos += 1
        raise self.error("unterminated pattern", start)


def logic_str(text):
    """Parse ``text`` into a predicate ``f(value) -> bool``.

    The predicate's text form (``str``/``repr``) is the expression written out
    again, e.g. ``Or('Task-[12]')``, for log messages.
    """
    if not isinstance(text, str):
        raise LogicStringError("a logic string must be text, not %s" % type(text).__name__)
    return _Parser(text).parse()
