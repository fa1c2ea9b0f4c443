"""The framework's testbed plugin: loads the testbed file given on the command line.

A testbed file is YAML with a ``testbed`` mapping whose ``name`` names it (the
file's stem when absent) and an optional ``devices`` mapping. The loaded
testbed becomes ``job.testbed`` and ``runtime.testbed``; the file's absolute
path becomes ``job.testbed_file``. Without the option both stay None.
"""

import os

import yaml

from tessel.brisko.plugins.bases import BasePlugin

__all__ = ["Testbed", "TestbedPlugin", "load_testbed"]


class Testbed:
    def __init__(self, name, devices=None, raw=None):
        self.name = name
        self.devices = dict(devices or {})
        self.raw = raw or {}

    def __repr__(self):
        return f"Testbed({self.name!r})"


def load_testbed(path):
    with open(path, encoding="utf-8") as stream:
        data = yaml.safe_load(stream) or {}
    if not isinstance(data, dict):
        raise ValueError(f"testbed file {path!r} does not hold a mapping")
    info = data.get("testbed") or {}
    devices = data.get("devices") or {}
    if not isinstance(info, dict) or not isinstance(devices, dict):
        raise ValueError(f"testbed file {path!r}: 'testbed' and 'devices' must be mappings")
    name = info.get("name") or os.path.splitext(os.path.basename(path))[0]
    return Testbed(name, devices, data)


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
        testbed = load_testbed(path)
        job.testbed = testbed
        job.testbed_file = os.path.abspath(path)
        self.runtime.testbed = testbed
