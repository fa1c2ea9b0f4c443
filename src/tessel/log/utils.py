"""Formatting helpers for log output."""

__all__ = ["banner"]

WIDTH = 80


def banner(text):
    """``text`` centred in a frame of WIDTH columns (wider for longer lines).

    Each line of a multi-line text gets its own row.
    """
    lines = str(text).splitlines() or [""]
    inner = max([WIDTH - 2] + [len(line) + 2 for line in lines])
    rule = "+" + "-" * inner + "+"
    return "\n".join([rule] + ["|" + line.center(inner) + "|" for line in lines] + [rule])
