"""Names of the framework's command-line parser that plugins use when they add options."""

from argparse import SUPPRESS

__all__ = ["SUPPRESS"]
