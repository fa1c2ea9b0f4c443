"""The framework's argument parsing: the standard library's ``argparse`` names.

Modules that build options import this module (often as ``argparse``) so that
the framework can change how its command lines are parsed in one place.
"""

from argparse import *  # noqa: F401,F403
from argparse import __all__  # noqa: F401
