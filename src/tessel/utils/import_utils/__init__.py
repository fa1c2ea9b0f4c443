"""Importing user files (job files, test scripts) as modules."""

from .flex import FlexImporter

__all__ = ["FlexImporter"]
