"""Version of the tessel framework, as reported with every test suite."""

__version__ = "0.1.0"
