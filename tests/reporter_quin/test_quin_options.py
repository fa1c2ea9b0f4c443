"""The run reporter's options, in either form, and what its construction takes from keywords,
the command line and the configuration."""

import argparse
import types

import pytest

from tessel import configuration as cfg
from tessel.brisko.reporter import quin

from quin_stand_ins import make_args, make_runtime


OPTIONS = [
    # legacy, double-dash, dest
    ("-image", "--image", "image"),
    ("-release", "--release", "release"),
    ("-branch", "--branch", "branch"),
    ("-component", "--component", "component"),
    ("-label", "--label", "label"),
    ("-meta", "--meta", "meta"),
    ("-source_id", "--source-id", "source_id"),
    ("-no_xml_report", "--no-xml-report", "no_xml_report"),
]


@pytest.mark.parametrize("legacy_cli, form", [(True, 0), (1, 0), (False, 1), ("", 1)])
def test_options_in_one_form_in_the_base_group(legacy_cli, form):
    parser = argparse.ArgumentParser()
    group = quin.QuinReporter.configure_parser(parser, legacy_cli)
    assert group.title == "Reporter" and group in parser._action_groups
    actions = group._group_actions
    assert [(a.option_strings, a.dest) for a in actions] == [
        ([option[form]], option[2]) for option in OPTIONS
    ]

    texts = actions[:5] + [actions[6]]
    assert all(a.type is str and a.metavar == "" and a.default is None for a in texts)
    assert [a.help for a in actions[:5]] == [
        "Specify the image under test",
        "Specify the release being tested",
        "Specify the branch being tested",
        "Specify the component being tested",
        "Specify the label being tested",
    ]
    assert actions[6].help.startswith("PALVO source - eg. ")
    meta = actions[5]
    assert isinstance(meta, argparse._AppendAction)
    assert (meta.type, meta.metavar, meta.default) == (str, "", None)
    assert meta.help.startswith("Specify some meta information as a dict. Supports a JSON string")
    assert "Can be used multiple times in one command. Each value is read as the first" in (
        meta.help
    )
    assert meta.help.endswith("base64 of a JSON object, key=value. Later values win.")
    switch = actions[7]
    assert isinstance(switch, argparse._StoreTrueAction) and switch.default is False
    assert switch.help == "Disable generation of the XML Report"


def test_options_parse_and_help_shows_no_value_names():
    parser = argparse.ArgumentParser()
    quin.QuinReporter.configure_parser(parser, legacy_cli=False)
    args = parser.parse_args(
        [
            "--image",
            "img",
            "--meta",
            "a=1",
            "--meta",
            "b=2",
            "--source-id",
            "src",
            "--no-xml-report",
        ]
    )
    assert (args.image, args.meta, args.source_id, args.no_xml_report) == (
        "img",
        ["a=1", "b=2"],
        "src",
        True,
    )
    assert parser.parse_args([]).meta is None
    help_text = parser.format_help()
    assert "--image  " in help_text and "IMAGE" not in help_text


def test_options_clash_passes_to_the_caller():
    parser = argparse.ArgumentParser()
    parser.add_argument("--image")
    with pytest.raises(argparse.ArgumentError):
        quin.QuinReporter.configure_parser(parser, False)


@pytest.mark.parametrize(
    "keywords, args, expected",
    [
        # command line only
        (
            {},
            dict(image="img", release="r1", branch="b", component="c", label="l", source_id="s"),
            dict(image="img", release="r1", branch="b", component="c", label="l", source_id="s"),
        ),
        # a true keyword wins, a false one falls back
        (
            dict(image="kw-img", release="", label=None),
            dict(image="img", release="r1", label="l"),
            dict(image="kw-img", release="r1", label="l"),
        ),
        # meta strings become one mapping
        ({}, dict(meta=["a=1", '{"b": [1, 2]}']), dict(meta={"a": 1, "b": [1, 2]})),
        # a true meta keyword is kept unparsed and wins
        (dict(meta="x=1"), dict(meta=["a=1"]), dict(meta="x=1")),
        # a false meta keyword falls back to the command line
        (dict(meta={}), dict(meta=["a=1"]), dict(meta={"a": 1})),
        # neither: None
        (dict(meta={}), {}, dict(meta=None)),
    ],
)
def test_build_information_from_keywords_or_command_line(keywords, args, expected):
    reporter = quin.QuinReporter(make_runtime(**args), **keywords)
    for name, value in expected.items():
        assert getattr(reporter, name) == value, name
    assert (reporter.server, reporter.client) == (None, None)
    assert not hasattr(reporter, "socketpath")


def test_run_arguments_are_read_only_for_false_keywords():
    # All seven values given: the command line is asked only for the XML switch.
    runtime = make_runtime()
    runtime.args = argparse.Namespace(no_xml_report=False)
    given = dict(
        image="i", release="r", branch="b", component="c", label="l", meta="m=1", source_id="s"
    )
    reporter = quin.QuinReporter(runtime, **given)
    assert {name: getattr(reporter, name) for name in given} == given


def test_constructor_passes_other_arguments_to_the_base():
    runtime = make_runtime()
    assert quin.QuinReporter(runtime=runtime).runtime is runtime
    with pytest.raises(TypeError):
        quin.QuinReporter(runtime, "extra")


@pytest.mark.parametrize(
    "configured, no_xml_report, expected",
    [
        ({}, False, True),
        ({"report.xml": False}, False, False),
        ({"report.xml": "yes"}, False, "yes"),
        ({"report.xml": True}, True, False),
    ],
)
def test_generate_xml_from_configuration_and_option(configured, no_xml_report, expected):
    with cfg.temporary(configured):
        reporter = quin.QuinReporter(make_runtime(no_xml_report=no_xml_report))
    assert reporter.generate_xml == expected and type(reporter.generate_xml) is type(expected)


def test_generate_xml_defaults_to_true_when_the_key_is_absent(monkeypatch):
    calls = []
    monkeypatch.setattr(
        quin, "configuration", types.SimpleNamespace(get=lambda *a: calls.append(a) or a[-1])
    )
    assert quin.QuinReporter(make_runtime()).generate_xml is True
    assert calls == [("report.xml", True)]


@pytest.mark.parametrize(
    "runtime_args, error",
    [
        (argparse.Namespace(image=None), AttributeError),
        (make_args(meta=["no separator"]), ValueError),
    ],
)
def test_constructor_errors_pass_to_the_caller(runtime_args, error):
    runtime = make_runtime()
    runtime.args = runtime_args
    with pytest.raises(error):
        quin.QuinReporter(runtime)
