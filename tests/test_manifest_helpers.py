"""The framework's manifest helpers: script arguments from the manifest, the profile and the
command line, the argument text of the job's command line, and NestedAttrDict."""

import subprocess

import pytest

from tessel.datastructures import NestedAttrDict
from tessel.manifest.manifest import (
    combine_cli_args_and_script_arguments,
    generate_argument_string,
    normalize_arguments,
    parse_cli_args,
)


@pytest.mark.parametrize(
    "words, parsed",
    [
        ([], {}),
        (["--testbed-file", "tb.yaml"], {"testbed-file": "tb.yaml"}),
        (["--name=a=b"], {"name": "a=b"}),
        (["-job_uid", "x"], {"-job_uid": "x"}),
        (["--flag", "--count", "-5"], {"flag": True, "count": "-5"}),
        (["--tag", "a", "--tag", "b", "--tag", "c"], {"tag": ["a", "b", "c"]}),
        (["--last"], {"last": True}),
    ],
)
def test_parse_cli_args(words, parsed):
    assert parse_cli_args(words) == parsed


@pytest.mark.parametrize("words", [["stray"], ["--a", "1", "two"], [5]])
def test_parse_cli_args_refuses_words_of_no_option(words):
    with pytest.raises(ValueError):
        parse_cli_args(words)


@pytest.mark.parametrize(
    "arguments, normalized, extra",
    [
        (None, {}, []),
        ({}, {}, []),
        (
            {"--testbed-file": "tb", "suite-name": "s", "-job_uid": 7},
            {"testbed-file": "tb", "suite-name": "s", "-job_uid": 7},
            [],
        ),
        (
            ["pos", "--a", "1", "--b", "x y", "--", "tail"],
            {"a": "1", "b": "x y"},
            ["pos", "--", "tail"],
        ),
        ([1.5, "--n", 3], {"n": "3"}, ["1.5"]),
    ],
)
def test_normalize_arguments(arguments, normalized, extra):
    assert normalize_arguments(arguments) == (normalized, extra)


@pytest.mark.parametrize("arguments", ["--a 1", 5, {"a b": 1}, {"1x": 1}, {"a;b": 1}, {3: 1}])
def test_normalize_arguments_refuses_what_is_not_arguments(arguments):
    with pytest.raises(ValueError):
        normalize_arguments(arguments)


def test_the_command_line_wins_and_new_names_come_last():
    combined = combine_cli_args_and_script_arguments({"b": "cli", "c": "new"}, {"a": 1, "b": 2})
    assert list(combined.items()) == [("a", 1), ("b", "cli"), ("c", "new")]


@pytest.mark.parametrize(
    "arguments, text",
    [
        ({}, ""),
        ({"testbed-file": "tb.yaml", "-job_uid": "u1"}, "--testbed-file tb.yaml -job_uid u1"),
        ({"flag": True, "off": False, "unset": None}, "--flag"),
        ({"n": 3, "f": 9.1}, "--n 3 --f 9.1"),
        ({"tag": ["a", "b"]}, "--tag a --tag b"),
        ({"suite-name": "nightly run"}, "--suite-name 'nightly run'"),
    ],
)
def test_generate_argument_string(arguments, text):
    assert generate_argument_string(arguments) == text


def test_generated_values_reach_the_command_as_they_are(tmp_path):
    values = ["a;touch X", "$(touch Y)", "`touch Z`", "it's", 'say "x"', "$HOME", "", "a\nb"]
    text = generate_argument_string({"v": values})
    proc = subprocess.run(
        ["bash", "-c", f'printf "%s\\0" {text}'], capture_output=True, cwd=tmp_path, check=True
    )
    expected = [word for value in values for word in ("--v", value)]
    assert proc.stdout.decode().split("\0")[:-1] == expected
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("arguments", [{"v": {"a": 1}}, {"bad name": 1}, {"v": [[1]]}])
def test_generate_argument_string_refuses_what_has_no_option_form(arguments):
    with pytest.raises(ValueError):
        generate_argument_string(arguments)


def test_nested_attr_dict_reads_entries_as_attributes():
    environment = {"A": "1"}
    section = NestedAttrDict({"source": [], "environment": {}})
    section.update({"environment": environment, "ixia": {"hltapi_version": "9.2"}})
    assert section.ixia.hltapi_version == "9.2"
    assert isinstance(section.environment, NestedAttrDict)
    # Attribute reads give the stored objects: what is set through one is seen by the next.
    section.environment["B"] = "2"
    section.source.append("a.sh")
    assert section.environment is section["environment"]
    assert section == {
        "source": ["a.sh"],
        "environment": {"A": "1", "B": "2"},
        "ixia": {"hltapi_version": "9.2"},
    }
    assert environment == {"A": "1"}
    assert str(section).startswith("{'source': ['a.sh'], 'environment': {'A': '1', 'B': '2'}")
    section.extra = {"x": 1}
    assert section["extra"].x == 1
    with pytest.raises(AttributeError, match="'missing'"):
        section.missing
    assert section.get("missing", "default") == "default"
