"""The framework's testbed plugin: loads the testbed file given on the command line.

A testbed file is YAML with a ``testbed`` mapping whose ``name`` names it (the
file's stem when absent) and an optional ``devices`` mapping (see
``tessel.topology.loader``). The loaded testbed becomes ``job.testbed`` (which
``runtime.testbed`` reads while the job exists); the file's absolute path
becomes ``job.testbed_file``. Without the option both stay None.
"""

import os

from tessel.brisko.plugins.bases import BasePlugin
from tessel.topology import loader
from tessel.topology.loader import Device, Testbed

__all__ = ["Device", "Testbed", "TestbedPlugin", "load_testbed"]


def load_testbed(path):
    return loader.load(path)


class TestbedPlugin(BasePlugin):
    @classmethod
    def configure_parser(cls, parser, legacy_cli=True):
        group = parser.add_argument_group("Testbed")
        option = "-testbed_file" if legacy_cli else "--testbed-file"
        group.add_argument(
            option,
            dest="testbed_file",
            type=str,
            default=None,
            metavar="",
            help="the testbed file of the run",
        )
        return group

    def pre_job(self, job):
        path = getattr(self.runtime.args, "testbed_file", None)
        if not path:
            return
        job.testbed = load_testbed(path)
        job.testbed_file = os.path.abspath(path)
