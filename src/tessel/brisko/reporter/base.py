"""The base of the run reporter: the runtime it reports for and its options group."""

import getpass

__all__ = ["Reporter"]


class Reporter:
    def __init__(self, runtime):
        self.runtime = runtime
        # Who started the run, as the report service records it.
        self.submitter = getpass.getuser()

    @classmethod
    def configure_parser(cls, parser, legacy_cli=True):
        """The argument group that the reporter's options go into."""
        return parser.add_argument_group("Reporter")
