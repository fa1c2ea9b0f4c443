"""The built-in configuration text."""

import importlib.machinery

import yaml

from tessel.brisko.config import defaults

from helpers import assert_signatures

PLUGINS = [
    ("LogWarnings", 10, "tessel.brisko.plugins.logs"),
    ("LogbaySymlinkPlugin", 20, "tessel.brisko.plugins.logbay"),
    ("CopyJobfileToLogbay", 30, "tessel.brisko.plugins.debug"),
    ("CopyManifestFileToLogbay", 31, "tessel.brisko.plugins.debug"),
    ("LiveviewPlugin", 35, "tessel.brisko.plugins.logs"),
    ("JobLogPlugin", 40, "tessel.brisko.plugins.logs"),
    ("TaskLogPlugin", 50, "tessel.brisko.plugins.logs"),
    ("ArchiveConfigPlugin", 55, "tessel.brisko.plugins.debug"),
    ("TestbedPlugin", 60, "tessel.brisko.plugins.testbed"),
    ("EnvironmentDebugPlugin", 70, "tessel.brisko.plugins.debug"),
    ("PurgoPlugin", 90, "tessel.brisko.plugins.purgo"),
    ("TaskResultsPlugin", 100, "tessel.brisko.plugins.logbay"),
    ("RerunPlugin", 110, "tessel.brisko.plugins.rerun"),
    ("TabuloPlugin", 120, "tessel.brisko.plugins.tabulo"),
    ("VellumPlugin", 130, "tessel.brisko.plugins.vellum"),
    ("ReplayPlugin", 140, "tessel.brisko.plugins.replay"),
]
COMPONENTS = [
    ("logbay", "tessel.brisko.logbay.Logbay"),
    ("reporter", "tessel.brisko.reporter.quin.QuinReporter"),
    ("mailbot", "tessel.brisko.email.MailBot"),
    ("job", "tessel.brisko.job.Job"),
]


def expected_text():
    lines = ["", "plugins:"]
    for name, order, module in PLUGINS:
        lines += [
            f"    {name}:",
            f"        order: {order}",
            "        enabled: True",
            f"        module: {module}",
        ]
    lines.append("components:")
    for name, cls in COMPONENTS:
        lines += [f"    {name}:", f"        class: {cls}"]
    return "\n".join(lines) + "\n"


def test_module_is_compiled_and_defines_only_the_text():
    assert defaults.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert_signatures(defaults, {"DEFAULT_CONFIGURATION": None}, defined=True)


def test_text_is_laid_out_character_for_character():
    text = defaults.DEFAULT_CONFIGURATION
    assert isinstance(text, str) and text.isascii()
    assert text == expected_text()


def test_text_loads_as_the_table():
    data = yaml.safe_load(defaults.DEFAULT_CONFIGURATION)
    assert list(data) == ["plugins", "components"]
    assert [(n, e["order"], e["module"]) for n, e in data["plugins"].items()] == PLUGINS
    assert all(
        list(e) == ["order", "enabled", "module"] and e["enabled"] is True
        for e in data["plugins"].values()
    )
    assert [(n, e["class"]) for n, e in data["components"].items()] == COMPONENTS
    assert all(list(e) == ["class"] for e in data["components"].values())
