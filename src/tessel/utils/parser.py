"""The framework's argument-parser module: the standard one's parser and markers."""

from argparse import SUPPRESS, ArgumentParser, Namespace

__all__ = ["SUPPRESS", "ArgumentParser", "Namespace"]
