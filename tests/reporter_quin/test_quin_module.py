"""The run reporter's module: its names, constants, classes and signatures, and the imports it
cannot load without."""

import logging
import subprocess
import sys

import pytest

from tessel import configuration as cfg
from tessel.brisko.reporter import quin
from tessel.brisko.reporter.base import Reporter
from tessel.brisko.reporter.context import ContextReporter
from tessel.info import __version__
from tessel.log import managed_handlers

from quin_stand_ins import LOGGER
from helpers import assert_signatures


def test_module_names_constants_and_classes():
    assert (
        quin.XML_CONFIG,
        quin.MAX_WAIT_TIME,
        quin.MAX_WAIT_TIME_DEFAULT_SECS,
        quin.REPORT_GIT_INFO,
    ) == ("report.xml", "interaction.max_wait_time", 3, "report.git_info")
    assert quin.logger is logging.getLogger(LOGGER)
    assert quin.tessel_version == __version__
    assert quin.configuration is cfg and quin.managed_handlers is managed_handlers
    names = [
        "os",
        "sys",
        "json",
        "base64",
        "getpass",
        "logging",
        "requests",
        "validate_suite_name",
        "report_func",
        "load_dict_from_cli",
    ]
    assert_signatures(quin, dict.fromkeys(names))
    classes = [
        "QuinReporter",
        "QuinPluginReporter",
        "QuinPluginSectionReporter",
        "QuinPluginContext",
        "QuinJobReporter",
    ]
    assert_signatures(
        quin,
        dict.fromkeys(classes),
        defined=lambda _, value: isinstance(value, type) and value.__module__ == LOGGER,
    )
    assert quin.QuinReporter.__bases__ == (Reporter,)
    for cls in (quin.QuinPluginReporter, quin.QuinPluginSectionReporter, quin.QuinJobReporter):
        assert cls.__bases__ == (ContextReporter,)
    assert quin.QuinPluginContext.__bases__ == (object,)
    assert "__init__" not in vars(quin.QuinJobReporter)


def test_run_reporter_docstring_reads_line_by_line():
    assert quin.QuinReporter.__doc__.split("\n") == [
        "QuinReporter",
        "",
        "    Brisko default reporter that calls QuinClient to start and stop job/task",
        "    reporting contexts. At the end of jobfile execution, this class also",
        "    generates:",
        "",
        "        - corresponding jobfile results and email report contents.",
        "        - Result yaml file",
        "        - ResultDetails/ResultSummary xml files",
        "    ",
    ]


SIGNATURES = {
    "QuinReporter.configure_parser": "(parser, legacy_cli=True)",
    "QuinReporter.__init__": "(self, *args, image=None, release=None, branch=None, component=None, "
    "label=None, meta=None, source_id=None, **kwargs)",
    "QuinReporter.plugin": "(self, plugin, obj)",
    "QuinPluginReporter.__init__": "(self, *args, plugin, obj, **kwargs)",
    "QuinPluginReporter.report_func": "(name, suppress=None, type_=None)",
    "QuinPluginReporter.report": "(self, name, *args, **kwargs)",
    "QuinPluginSectionReporter.__init__": "(self, section, *args, **kwargs)",
    "QuinPluginSectionReporter.stop": "(self, type_=None, val=None, tb=None)",
    "QuinPluginContext.__init__": "(self, name, client, suppress=False, passx_on_fail=False, "
    "type_='PluginSection')",
    "QuinPluginContext.__exit__": "(self, exc_type, exc_value, exc_tb)",
    "QuinPluginContext.errored": "(self, reason=None, data=None)",
    "QuinJobReporter.start": "(self, job)",
}


@pytest.mark.parametrize("member", SIGNATURES)
def test_signatures(member):
    assert_signatures(quin, {member: SIGNATURES[member]})


@pytest.mark.parametrize("blocked", ["requests", "tessel.cli.utils", "tessel.reporter.utils"])
def test_module_does_not_load_without_its_imports(blocked):
    # Imported afresh in another interpreter: a loaded extension module cannot be loaded again.
    code = (
        "import sys; sys.modules[%r] = None\n"
        "try:\n    import tessel.brisko.reporter.quin\n"
        "except ImportError:\n    sys.exit(3)\n" % blocked
    )
    done = subprocess.run([sys.executable, "-c", code], timeout=60)
    assert done.returncode == 3
