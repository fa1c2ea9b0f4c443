"""The manifest runtimes: the job script run with bash, the job JSON, the legacy command style,
the Ixia and Tcl environment, and what the runtime does with outside text."""

import json
import logging
import os
import re
import shlex
import sys
import tempfile
import textwrap

import pytest
import yaml

from tessel import configuration as cfg
from tessel.brisko.manifest import pallow, system
from tessel.datastructures import NestedAttrDict
from tessel.utils.redact import MASK

from helpers import make_disk_full

LOGGER = "tessel.brisko.manifest.pallow"

# A job file that records how it was started: working directory, argv and the environment
# variables the tests look at, into record.json beside it.
RECORDER = textwrap.dedent(
    """\
    import json, os, sys
    seen = ("A", "B", "FROM_SOURCE", "TESSEL_CLI_STYLE", "ODD", "DB_PASSWORD", "API_TOKEN",
            "REPO_URL")
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "record.json"), "w") as f:
        json.dump({"cwd": os.getcwd(), "argv": sys.argv,
                   "env": {name: os.environ.get(name) for name in seen}}, f)
    sys.exit(int(os.environ.get("EXIT_WITH", "0")))
    """
)
PYTHON = shlex.quote(sys.executable)


@pytest.fixture
def tmpdir_root(tmp_path, monkeypatch):
    """Where the runtime's temporary directories go; empty again once each run is over."""
    root = tmp_path / "tmp"
    root.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(root))
    return root


@pytest.fixture
def job_dir(tmp_path, tmpdir_root, no_leftover_processes):
    """A directory D holding the recorder as nightly.py."""
    directory = tmp_path / "D"
    directory.mkdir()
    (directory / "nightly.py").write_text(RECORDER)
    return directory


def record(directory):
    path = directory / "record.json"
    return json.loads(path.read_text()) if path.exists() else None


def messages(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def save_json(manifest, tmp_path, profile=None, cli_args=(), manifest_file=None):
    """Runs the JSON branch (for tmp_path/D/nightly.yaml unless another manifest file is
    given); returns (return value, the file's text)."""
    target = tmp_path / "job.json"
    manifest = dict(manifest, SAVE_JOB_JSON=str(target))
    manifest_file = manifest_file or str(tmp_path / "D" / "nightly.yaml")
    returned = pallow.main(profile or {}, manifest, manifest_file, list(cli_args))
    return returned, target.read_text()


def test_system_runtime_is_the_pallow_entry():
    assert system.main is pallow.main
    assert pallow.SCRIPT_DEFAULTS == {"command": "tessel run job"}
    assert pallow.logger.name == LOGGER


def test_run_starts_the_command_in_the_job_directory(job_dir, tmpdir_root, caplog):
    (job_dir / "env.sh").write_text("export FROM_SOURCE=sourced\n")
    manifest = {
        "command": PYTHON,
        "type": "nightly",
        "arguments": {"testbed-file": "tb.yaml"},
        "runtimes": {
            "system": {"source": ["env.sh"], "environment": {"A": 1, "B": "$HOME:/x"}},
        },
    }
    caplog.set_level(logging.DEBUG, LOGGER)

    status = pallow.main({}, manifest, job_dir / "nightly.ext", ["--", "extra word"])

    assert status == 0
    seen = record(job_dir)
    assert seen["cwd"] == str(job_dir)
    assert seen["argv"] == ["nightly.py", "--testbed-file", "tb.yaml", "extra word"]
    assert seen["env"]["FROM_SOURCE"] == "sourced"
    assert seen["env"]["A"] == "1"
    assert seen["env"]["B"] == os.environ["HOME"] + ":/x"
    assert list(tmpdir_root.iterdir()) == []

    logged = messages(caplog)
    script_path = next(m[len("Saving job file ") :] for _, m in logged if m.startswith("Saving"))
    assert os.path.basename(script_path) == "nightly.sh"
    assert os.path.dirname(os.path.dirname(script_path)) == str(tmpdir_root)
    arguments = "--testbed-file tb.yaml 'extra word'"
    assert logged == [
        ("DEBUG", "Script: nightly.py"),
        ("DEBUG", f"Path: {job_dir}"),
        ("DEBUG", "Type: nightly"),
        ("DEBUG", "Runtime: {'source': ['env.sh'], 'environment': {'A': 1, 'B': '$HOME:/x'}}"),
        ("DEBUG", "Arguments: {'testbed-file': 'tb.yaml'}"),
        ("DEBUG", f"CLI arguments: {arguments}"),
        ("DEBUG", "Profile: {}"),
        ("INFO", f"Executing: {PYTHON} nightly.py {arguments}"),
        ("DEBUG", f"Saving job file {script_path}"),
        (
            "DEBUG",
            '#!/bin/bash\n\nset -e\n\nsource env.sh\n\nexport A="1"\nexport B="$HOME:/x"\n\n'
            f"{PYTHON} nightly.py {arguments}\n\n",
        ),
        ("DEBUG", f"Executing job {script_path}"),
    ]


@pytest.mark.parametrize(
    "command, status",
    [
        ("sh -c 'exit 3'", 3),
        # bash itself killed: the negative signal number.
        ("kill -9 $$;", -9),
    ],
)
def test_run_returns_the_exit_status_of_bash(job_dir, tmpdir_root, command, status):
    assert pallow.main({}, {"command": command}, job_dir / "nightly.yaml", []) == status
    assert list(tmpdir_root.iterdir()) == []


def test_a_failing_source_line_stops_the_script(job_dir):
    manifest = {"command": PYTHON, "runtimes": {"system": {"source": ["missing.sh"]}}}
    assert pallow.main({}, manifest, job_dir / "nightly.yaml", []) != 0
    assert record(job_dir) is None


def test_an_empty_section_leaves_its_lines_empty(job_dir, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    assert pallow.main({"runtime": "other"}, {"command": "true"}, job_dir / "nightly.yaml", []) == 0
    script = [m for _, m in messages(caplog) if m.startswith("#!")]
    assert script == ["#!/bin/bash\n\nset -e\n\n\n\n\n\ntrue nightly.py \n\n"]
    returned, _ = save_json({"command": "true"}, job_dir.parent, profile={"runtime": "other"})
    job = json.loads(returned)
    assert (job["environment_sources"], job["environment_vars"]) == ("", {})


def test_bare_manifest_name_runs_in_the_working_directory(job_dir, monkeypatch):
    monkeypatch.chdir(job_dir)
    assert pallow.main({}, {"command": PYTHON}, "nightly.yaml", []) == 0
    assert record(job_dir)["cwd"] == str(job_dir)
    returned, _ = save_json({}, job_dir, manifest_file="nightly.yaml")
    assert json.loads(returned)["job_path"] == "."


def test_a_dotted_manifest_name_keeps_all_but_its_last_suffix(job_dir, caplog):
    (job_dir / "a.b.py").write_text(RECORDER)
    caplog.set_level(logging.DEBUG, LOGGER)
    assert pallow.main({}, {"command": PYTHON}, job_dir / "a.b.ext", []) == 0
    assert record(job_dir)["argv"] == ["a.b.py"]
    assert any(m.endswith("/a.b.sh") for _, m in messages(caplog) if m.startswith("Saving"))


def test_follow_symlink_runs_the_linked_file(tmp_path, job_dir, caplog):
    real = tmp_path / "E"
    real.mkdir()
    (real / "real.py").write_text(RECORDER)
    (job_dir / "nightly.py").unlink()
    (job_dir / "nightly.py").symlink_to(real / "real.py")
    caplog.set_level(logging.DEBUG, LOGGER)

    manifest = {"command": PYTHON, "follow_symlink": True}
    assert pallow.main({}, manifest, job_dir / "nightly.yaml", []) == 0
    assert (record(real)["cwd"], record(real)["argv"]) == (str(real), ["real.py"])
    assert any(m.endswith("/real.sh") for _, m in messages(caplog) if m.startswith("Saving"))

    # Without it the link itself runs, from the manifest's directory.
    assert pallow.main({}, {"command": PYTHON}, job_dir / "nightly.yaml", []) == 0
    assert (record(job_dir)["cwd"], record(job_dir)["argv"]) == (str(job_dir), ["nightly.py"])


def test_the_temporary_directory_goes_when_bash_cannot_start(tmp_path, tmpdir_root):
    with pytest.raises(FileNotFoundError):
        pallow.main({}, {}, tmp_path / "absent" / "nightly.yaml", [])
    assert list(tmpdir_root.iterdir()) == []


# --- the job JSON -------------------------------------------------------------------------------


def test_job_json_is_written_and_returned_without_running(tmp_path, job_dir, caplog):
    manifest = {
        "command": PYTHON,
        "runtimes": {
            "system": {
                "source": ["a.sh", "b.sh"],
                "environment": {"A": 1, "B": "$PATH:/x", "C": True, "D": None, "E": "é"},
            }
        },
    }
    caplog.set_level(logging.DEBUG, LOGGER)
    returned, written = save_json(manifest, tmp_path)

    assert returned == written
    assert written.isascii() and "\n" not in written
    assert written == (
        '{"set_env": "set -e", "environment_sources": "source a.sh\\nsource b.sh", '
        '"environment_vars": {"A": 1, "B": "$PATH:/x", "C": true, "D": null, "E": "\\u00e9"}, '
        f'"command": "{PYTHON} nightly.py ", "job_path": "{tmp_path / "D"}"}}'
    )
    assert record(job_dir) is None
    assert messages(caplog)[-2:] == [
        ("INFO", f"Saving the json file in the path {tmp_path / 'job.json'}"),
        ("INFO", "Showing the json file contents \n"),
    ]
    assert not any(m.startswith("Executing") for _, m in messages(caplog))


def test_the_job_json_path_is_shown_with_its_secrets_masked(tmp_path, caplog):
    target = tmp_path / "api_token=S3cret.json"
    caplog.set_level(logging.INFO, LOGGER)
    pallow.main({}, {"SAVE_JOB_JSON": str(target)}, str(tmp_path / "nightly.yaml"), [])
    assert target.exists()
    assert messages(caplog)[0] == (
        "INFO",
        f"Saving the json file in the path {tmp_path}/api_token={MASK}",
    )


NOT_FINITE = "no JSON form: Out of range float values are not JSON compliant"


@pytest.mark.parametrize(
    "section, culprit, reason",
    [
        # YAML reads an unquoted date as a date, and !!binary as bytes: JSON holds neither.
        ("{environment: {A: 1, WHEN: 2024-01-02}}", "WHEN", "type date has no JSON form"),
        (
            "{environment: {DB_PASSWORD: !!binary aHVudGVyMg==}}",
            "DB_PASSWORD",
            "type bytes has no JSON form",
        ),
        ("{environment: {LIST: [1, 2024-01-02]}}", "LIST", "type list has no JSON form"),
        # json would write NaN and Infinity, which strict readers refuse.
        ("{environment: {RATIO: .nan}}", "RATIO", f"type float has {NOT_FINITE}"),
        ("{environment: {A: 1, LIMIT: -.inf}}", "LIMIT", f"type float has {NOT_FINITE}"),
        ("{environment: {LIST: [1, .inf]}}", "LIST", f"type list has {NOT_FINITE}"),
    ],
)
def test_a_value_without_json_form_is_named_and_nothing_is_written(
    tmp_path, section, culprit, reason
):
    (tmp_path / "job.json").write_text("earlier")
    manifest = yaml.safe_load(f"runtimes: {{system: {section}}}")
    message = f"Environment variable {culprit}: a value of {reason}"
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        save_json(manifest, tmp_path)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["job.json"]
    assert (tmp_path / "job.json").read_text() == "earlier"


def test_the_job_json_replaces_an_earlier_file_only_once_written(tmp_path, monkeypatch):
    (tmp_path / "job.json").write_text("x" * 10000)
    returned, written = save_json({}, tmp_path)
    assert written == returned
    make_disk_full(monkeypatch)
    with pytest.raises(OSError, match="No space left"):
        save_json({"command": "other"}, tmp_path)
    assert (tmp_path / "job.json").read_text() == returned


@pytest.mark.parametrize("value", ["", False, None])
def test_an_unset_save_job_json_runs_the_job(job_dir, value):
    manifest = {"command": PYTHON, "SAVE_JOB_JSON": value}
    assert pallow.main({}, manifest, job_dir / "nightly.yaml", []) == 0
    assert record(job_dir) is not None


@pytest.mark.parametrize(
    "command, style",
    [("brisko", "legacy"), ("brisko -x", None), ("tessel run job", None), (None, None)],
)
def test_the_brisko_command_selects_the_legacy_style(tmp_path, command, style):
    manifest = {"runtimes": {"system": {"environment": {"A": "1"}}}}
    if command:
        manifest["command"] = command
    returned, _ = save_json(manifest, tmp_path)
    job = json.loads(returned)
    expected = {"A": "1", "TESSEL_CLI_STYLE": style} if style else {"A": "1"}
    assert job["environment_vars"] == expected
    assert list(job["environment_vars"]) == list(expected)
    assert job["command"].startswith(f"{command or 'tessel run job'} nightly.py")


def test_arguments_of_profile_and_name_win_over_the_manifest(tmp_path):
    manifest = {
        "command": "run",
        "name": "nightly",
        "arguments": {"a": "manifest", "b": "manifest"},
    }
    profile = {"arguments": {"b": "profile", "suite-name": "profile"}}
    returned, _ = save_json(manifest, tmp_path, profile=profile, cli_args=["--a", "cli"])
    assert json.loads(returned)["command"] == (
        "run nightly.py --a cli --b profile --suite-name nightly"
    )


@pytest.mark.parametrize(
    "command, environment, given",
    [
        # Another program's options are its own: the names as the manifest gives them.
        ("run", {}, "--a 1 -b_c 2 --d_e 3 --suite-name s --b-c 9"),
        ("brisko", {}, "-a 1 -b_c 9 -d_e 3 -suite_name s"),
        ("/opt/bin/brisko -loglevel debug", {}, "-a 1 -b_c 9 -d_e 3 -suite_name s"),
        ("tessel run job", {}, "--a 1 --b-c 9 --d-e 3 --suite-name s"),
        ("tessel run job", {"TESSEL_CLI_STYLE": "legacy"}, "-a 1 -b_c 9 -d_e 3 -suite_name s"),
        ("tessel run jobs", {}, "--a 1 -b_c 2 --d_e 3 --suite-name s --b-c 9"),
        ("'tessel", {}, "--a 1 -b_c 2 --d_e 3 --suite-name s --b-c 9"),
    ],
)
def test_the_arguments_take_the_option_form_of_the_command(tmp_path, command, environment, given):
    manifest = {
        "command": command,
        "name": "s",
        "arguments": {"a": 1, "-b_c": 2, "d_e": 3},
        "runtimes": {"system": {"environment": environment}},
    }
    returned, _ = save_json(manifest, tmp_path, cli_args=["--b-c", "9", "--", "-x"])
    assert json.loads(returned)["command"] == f"{command} nightly.py {given} -x"


# The command, the section's environment, and its form of `job_uid`.
JOB_RUNNERS = [
    ("tessel run job", {}, "--job-uid"),
    ("brisko", {}, "-job_uid"),
    ("tessel run job", {"TESSEL_CLI_STYLE": "legacy"}, "-job_uid"),
]
RUNNER_IDS = ["tessel run job", "brisko", "legacy"]


def runner_json(tmp_path, command, environment, arguments=None, profile=None, cli_args=()):
    """The words after the job file in the job JSON's command line."""
    manifest = {"command": command, "runtimes": {"system": {"environment": environment}}}
    if arguments is not None:
        manifest["arguments"] = arguments
    returned, _ = save_json(manifest, tmp_path, profile=profile, cli_args=cli_args)
    head = f"{command} nightly.py "
    line = json.loads(returned)["command"]
    assert line.startswith(head)
    return line[len(head) :]


@pytest.mark.parametrize("command, environment, uid", JOB_RUNNERS, ids=RUNNER_IDS)
@pytest.mark.parametrize("word", ["-pdb", "--pdb"])
@pytest.mark.parametrize("source", ["manifest", "profile", "command line"])
def test_the_debugger_words_reach_the_command_as_written(
    tmp_path, command, environment, uid, word, source
):
    # `-pdb` also switches the clean plugin's debug mode on, `--pdb` does not: neither is the
    # other's form. The option beside it still takes the command's form.
    given = {
        "manifest": {"arguments": {"job_uid": "u", word: True}},
        "profile": {"profile": {"arguments": ["--job_uid", "u", word]}},
        "command line": {"cli_args": ["-job-uid", "u", word]},
    }[source]
    assert runner_json(tmp_path, command, environment, **given) == f"{uid} u {word}"


@pytest.mark.parametrize(
    "command, environment", [runner[:2] for runner in JOB_RUNNERS], ids=RUNNER_IDS
)
@pytest.mark.parametrize(
    "given, words",
    [
        # Two words, not two spellings of one option: a source may give both.
        ({"arguments": {"-pdb": True, "--pdb": True}}, "-pdb --pdb"),
        ({"profile": {"arguments": ["--pdb", "-pdb"]}}, "--pdb -pdb"),
        ({"cli_args": ["-pdb", "--pdb"]}, "-pdb --pdb"),
        ({"arguments": {"-pdb": True}, "profile": {"arguments": ["--pdb"]}}, "-pdb --pdb"),
        # A later source sets the word it names, and only that one.
        ({"arguments": {"-pdb": False, "pdb": True}, "cli_args": ["-pdb"]}, "-pdb --pdb"),
        ({"arguments": {"-pdb": True}, "profile": {"arguments": {"pdb": False}}}, "-pdb"),
        # A bare name is given with two dashes, as any other bare name of a manifest.
        ({"arguments": {"pdb": True}}, "--pdb"),
    ],
    ids=["manifest", "profile", "command line", "two sources", "override", "false", "bare"],
)
def test_both_debugger_words_pass_together(tmp_path, command, environment, given, words):
    assert runner_json(tmp_path, command, environment, **given) == words


def spelled(words, uid):
    """`words` with each `@name` in the option form of the runner whose `job_uid` is `uid`."""
    legacy = uid.startswith("-job")
    result = []
    for word in words.split():
        if word.startswith("@"):
            word = "-" + word[1:] if legacy else "--" + word[1:].replace("_", "-")
        result.append(word)
    return " ".join(result)


@pytest.mark.parametrize("command, environment, uid", JOB_RUNNERS, ids=RUNNER_IDS)
@pytest.mark.parametrize(
    "arguments, words",
    [
        # An option of several words gets the whole list at once.
        ({"clean_devices": ["R1", "R2"]}, "@clean_devices R1 R2"),
        ({"clean-file": ["a.yaml", "b.yaml"]}, "@clean_file a.yaml b.yaml"),
        ({"rerun_task": ["Task-1", "/abs/a.py"]}, "@rerun_task Task-1 /abs/a.py"),
        ({"rerun_condition": ["failed", "errored"]}, "@rerun_condition failed errored"),
        (
            {"clean_device_image": ["R1:/a.bin", "R2:/b.bin"]},
            "@clean_device_image R1:/a.bin R2:/b.bin",
        ),
        # One that is also given again and again takes a list of lists, one occurrence each.
        (
            {"rerun_task": [["Task-1", "/abs/a.py"], ["Task-2", "b.py", "tc 1"], "Task-3"]},
            "@rerun_task Task-1 /abs/a.py @rerun_task Task-2 b.py 'tc 1' @rerun_task Task-3",
        ),
        ({"clean_devices": []}, ""),
        # A list of one value for an option of one word; a flag once per item.
        ({"suite_name": ["only"]}, "@suite_name only"),
        ({"invoke_clean": [True, True]}, "@invoke_clean @invoke_clean"),
        # A name the job runner does not know: once per item.
        ({"tag": ["a", "b"]}, "@tag a @tag b"),
    ],
)
def test_a_list_reaches_the_job_runner_as_its_option_takes_it(
    tmp_path, command, environment, uid, arguments, words
):
    assert runner_json(tmp_path, command, environment, arguments) == spelled(words, uid)
    # From a profile, and over the manifest's own list.
    profile = {"arguments": arguments}
    overridden = {name: ["x", "y", "z"] for name in arguments}
    assert runner_json(tmp_path, command, environment, overridden, profile) == spelled(words, uid)


@pytest.mark.parametrize("command, environment, uid", JOB_RUNNERS, ids=RUNNER_IDS)
def test_the_command_line_s_repeated_words_reach_the_job_runner_as_typed(
    tmp_path, command, environment, uid
):
    # As the job runner would read them on its own command line, the last of each.
    words = [
        "--clean-devices",
        "R1",
        "--clean-devices",
        "R2",
        "--suite-name",
        "a",
        "--suite-name",
        "b",
    ]
    given = spelled("@clean_devices R1 @clean_devices R2 @suite_name a @suite_name b", uid)
    arguments = {"clean-devices": ["R3", "R4"]}
    assert runner_json(tmp_path, command, environment, arguments, cli_args=words) == given


@pytest.mark.parametrize("command, environment, uid", JOB_RUNNERS, ids=RUNNER_IDS)
@pytest.mark.parametrize(
    "manifest, message",
    [
        ({"arguments": {"suite_name": ["a", "b"]}}, "@suite_name takes one value, not a list of 2"),
        ({"name": ["a", "b", "c"]}, "@suite_name takes one value, not a list of 3"),
        ({"arguments": {"job-uid": ["u1", None]}}, "@job_uid takes one value, not a list of 2"),
        # One of the runtime's own options.
        ({"arguments": {"loglevel": ["DEBUG", "INFO"]}}, "@loglevel takes one value, not a list"),
        # The words of one occurrence are text or numbers.
        (
            {"arguments": {"clean_devices": [["R1"], "R2"]}},
            "argument '$clean_devices': value ['R1'] is not text or a number",
        ),
    ],
)
def test_a_list_the_job_runner_would_not_take_whole_is_an_error(
    tmp_path, command, environment, uid, manifest, message
):
    manifest = dict(manifest, command=command, runtimes={"system": {"environment": environment}})
    legacy = uid.startswith("-job")
    name = "-clean_devices" if legacy else "clean-devices"
    message = spelled(message, uid).replace("$clean_devices", name)
    with pytest.raises(ValueError, match="^(Script argument )?" + re.escape(message)):
        save_json(manifest, tmp_path)
    assert not (tmp_path / "job.json").exists()


def test_another_program_gets_a_list_once_per_item(tmp_path):
    manifest = {
        "command": "run",
        "arguments": {"clean-devices": ["R1", "R2"], "suite-name": ["a", "b"]},
    }
    returned, _ = save_json(manifest, tmp_path)
    assert json.loads(returned)["command"] == (
        "run nightly.py --clean-devices R1 --clean-devices R2 --suite-name a --suite-name b"
    )


class ProbeOptions:
    """A plugin of the configuration with options of its own."""

    @classmethod
    def configure_parser(cls, parser, legacy_cli=True):
        dash = "-probe_" if legacy_cli else "--probe-"
        parser.add_argument(dash + "tag", action="append")
        parser.add_argument(dash + "pair", nargs=2)
        parser.add_argument(dash + "verbose", action="count")


@pytest.mark.parametrize("command, environment, uid", JOB_RUNNERS, ids=RUNNER_IDS)
def test_the_options_of_the_configured_plugins_count(
    tmp_path, monkeypatch, command, environment, uid
):
    arguments = {"probe_tag": ["a", "b"], "probe_pair": ["x", "y"], "probe_verbose": [True, True]}
    # Unknown to the runner as configured: once per item.
    each = "@probe_tag a @probe_tag b @probe_pair x @probe_pair y @probe_verbose @probe_verbose"
    assert runner_json(tmp_path, command, environment, arguments) == spelled(each, uid)

    module = type(sys)("manifest_probe_plugin")
    module.ProbeOptions = ProbeOptions
    monkeypatch.setitem(sys.modules, module.__name__, module)
    plugin = {"module": module.__name__, "order": 1}
    with cfg.temporary({"plugins.ProbeOptions": plugin}):
        given = runner_json(tmp_path, command, environment, arguments)
    # Repeated where the option repeats (append, count), whole where it takes several words.
    known = "@probe_tag a @probe_tag b @probe_pair x y @probe_verbose @probe_verbose"
    assert given == spelled(known, uid)


@pytest.mark.parametrize(
    "cli_args, command",
    [
        (["-a", "1", "--", "--raw", "x y", "--"], "--m 1 -a 1 'word one' p --raw 'x y' --"),
        (["-a", "1", "--"], "--m 1 -a 1 'word one' p"),
        (["-a", "1"], "--m 1 -a 1 'word one' p"),
        (["--", "--raw", "w"], "--m 1 'word one' p --raw w"),
        ([], "--m 1 'word one' p"),
    ],
)
def test_extra_words_follow_the_arguments(tmp_path, cli_args, command):
    """Extra words come in the order manifest, profile, command line, each one shell word."""
    manifest = {"command": "run", "arguments": ["word one", "--m", "1"]}
    profile = {"arguments": ["p"]}
    returned, _ = save_json(manifest, tmp_path, profile=profile, cli_args=cli_args)
    assert json.loads(returned)["command"] == f"run nightly.py {command}"


# --- outside text in the script ---------------------------------------------------------------


def test_extra_words_stay_words(job_dir):
    manifest = {"command": PYTHON}
    words = ["a;touch X", "$(touch Y)", "`touch Z`", "two words", "'q'"]
    assert pallow.main({}, manifest, job_dir / "nightly.yaml", ["--", *words]) == 0
    assert record(job_dir)["argv"] == ["nightly.py", *words]
    assert sorted(p.name for p in job_dir.iterdir()) == ["nightly.py", "record.json"]


def test_source_paths_and_the_job_file_name_stay_one_word(job_dir):
    (job_dir / "odd name;x.py").write_text(RECORDER)
    (job_dir / "my env;touch X.sh").write_text("export FROM_SOURCE=odd\n")
    manifest = {"command": PYTHON, "runtimes": {"system": {"source": ["./my env;touch X.sh"]}}}
    assert pallow.main({}, manifest, job_dir / "odd name;x.yaml", []) == 0
    seen = record(job_dir)
    assert seen["argv"] == ["odd name;x.py"]
    assert seen["env"]["FROM_SOURCE"] == "odd"
    assert not (job_dir / "X").exists()


@pytest.mark.parametrize(
    "value, seen",
    [
        ('say "hi" \\ it\'s', 'say "hi" \\ it\'s'),
        ("$HOME:/x ${HOME}y", "{home}:/x {home}y"),
        # A backslash is the value's own: the `$` after it still expands.
        ("\\$HOME", "\\{home}"),
        # A `$` before no name is a special parameter or stays a plain `$`.
        ("5$ each, $", "5$ each, $"),
        ("[$1][$@][$*][$#]", "[][][][0]"),
        ("$'x' $\"y\"", "$'x' $\"y\""),
        ("a[0] $UNSET_VARIABLE_X[1]", "a[0] [1]"),
    ],
)
def test_values_keep_their_text_and_expand_names(job_dir, monkeypatch, value, seen):
    monkeypatch.delenv("UNSET_VARIABLE_X", raising=False)
    manifest = {"command": PYTHON, "runtimes": {"system": {"environment": {"ODD": value}}}}
    assert pallow.main({}, manifest, job_dir / "nightly.yaml", []) == 0
    assert record(job_dir)["env"]["ODD"] == seen.format(home=os.environ["HOME"])


@pytest.mark.parametrize(
    "environment, culprit, form",
    [
        # Values that create F through a variable whose text holds a backquote.
        ({"X": "`touch F`", "Y": "${X@P}"}, "X", "`"),
        ({"A": "a[`touch F`]", "B": "$[A]"}, "A", "`"),
        ({"A": "a[`touch F`]", "B": "xyz", "C": "${B:A}"}, "A", "`"),
        # The same forms reaching a variable of the caller's environment.
        ({"Y": "${OUTSIDE@P}"}, "Y", "${OUTSIDE@P}"),
        ({"B": "$[OUTSIDE_INDEX]"}, "B", "$["),
        ({"C": "x${HOME:OUTSIDE_INDEX}"}, "C", "${HOME:OUTSIDE_INDEX}"),
        ({"A": "$(touch F)"}, "A", "$("),
        ({"A": "a$((OUTSIDE_INDEX))b"}, "A", "$(("),
        ({"A": "ok", "B": "echo `touch F`"}, "B", "`"),
        ({"A": "${OUTSIDE:-$(touch F)}"}, "A", "${OUTSIDE:-$(touch F)}"),
        ({"A": "${#OUTSIDE}"}, "A", "${#OUTSIDE}"),
        ({"A": "${!OUTSIDE}"}, "A", "${!OUTSIDE}"),
        ({"A": "${OUTSIDE[1]}"}, "A", "${OUTSIDE[1]}"),
        ({"A": "${1}"}, "A", "${1}"),
        ({"A": "${OUTSIDE"}, "A", "${"),
    ],
)
@pytest.mark.parametrize("save", [False, True])
def test_a_value_that_could_run_a_command_is_refused(
    tmp_path, job_dir, monkeypatch, environment, culprit, form, save
):
    monkeypatch.setenv("OUTSIDE", "`touch F`")
    monkeypatch.setenv("OUTSIDE_INDEX", "a[`touch F`]")
    manifest = {"command": PYTHON, "runtimes": {"system": {"environment": environment}}}
    message = f"Environment variable {culprit}: {form!r} is not allowed in its value"
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        if save:
            save_json(manifest, tmp_path)
        else:
            pallow.main({}, manifest, job_dir / "nightly.yaml", [])
    assert record(job_dir) is None
    assert not (job_dir / "F").exists()
    assert not (tmp_path / "job.json").exists()


@pytest.mark.parametrize("name", ["1A", "A-B", "A B", "A;touch X", "", "Ä"])
def test_an_invalid_environment_name_is_refused(job_dir, name):
    manifest = {"command": PYTHON, "runtimes": {"system": {"environment": {name: "v"}}}}
    with pytest.raises(ValueError, match="Invalid environment variable name"):
        pallow.main({}, manifest, job_dir / "nightly.yaml", [])
    assert record(job_dir) is None


def test_secrets_are_masked_in_the_debug_log_only(tmp_path, job_dir, caplog):
    environment = {"A": "plain", "DB_PASSWORD": "hunter2", "API_TOKEN": "tok3n"}
    environment.update({"my_secret": "s3cret", "SSH_KEY": "k3y"})
    manifest = {"command": PYTHON, "runtimes": {"system": {"environment": environment}}}
    caplog.set_level(logging.DEBUG, LOGGER)

    assert pallow.main({}, manifest, job_dir / "nightly.yaml", []) == 0
    env = record(job_dir)["env"]
    assert (env["DB_PASSWORD"], env["API_TOKEN"]) == ("hunter2", "tok3n")
    logged = "\n".join(m for _, m in messages(caplog))
    for secret in ("hunter2", "tok3n", "s3cret", "k3y"):
        assert secret not in logged
    assert f'export DB_PASSWORD="{MASK}"' in logged
    assert 'export A="plain"' in logged
    assert f"'A': 'plain', 'DB_PASSWORD': '{MASK}'" in logged

    returned, _ = save_json(manifest, tmp_path)
    assert json.loads(returned)["environment_vars"] == environment


def test_no_logged_line_shows_a_secret(tmp_path, job_dir, caplog):
    manifest = {
        "command": PYTHON,
        "arguments": {"db_password": "hunter2", "user": "bob"},
        "runtimes": {
            "system": {
                "environment": {
                    "REPO_URL": "https://alice:pw@host/x.git",
                    "API_TOKEN": "tok3n",
                    "A": "plain",
                }
            }
        },
    }
    # Secrets as command-line words: an option and its value, in the profile and on the
    # command line before and after "--".
    profile = {"arguments": ["--api-token", "pr0f", "-secret", "l3gacy"]}
    cli_args = ["--cli-token", "c1i", "--", "--raw-password", "r4w", "--key=s3cret"]
    caplog.set_level(logging.DEBUG, LOGGER)

    assert pallow.main(profile, manifest, job_dir / "nightly.yaml", cli_args) == 0

    # The job gets every value as it was given.
    seen = record(job_dir)
    assert seen["argv"] == [
        "nightly.py",
        *("--db_password", "hunter2", "--user", "bob", "--api-token", "pr0f"),
        *("-secret", "l3gacy", "--cli-token", "c1i", "--raw-password", "r4w", "--key=s3cret"),
    ]
    assert (seen["env"]["REPO_URL"], seen["env"]["API_TOKEN"]) == (
        "https://alice:pw@host/x.git",
        "tok3n",
    )
    lines = [m for _, m in messages(caplog) if ": " in m and not m.startswith("#!")]
    logged = dict(m.split(": ", 1) for m in lines)
    for secret in ("hunter2", "alice", "tok3n", "pr0f", "l3gacy", "c1i", "r4w", "s3cret"):
        assert not [m for _, m in messages(caplog) if secret in m], secret
    arguments = (
        f"--db_password '{MASK}' --user bob --api-token '{MASK}' -secret '{MASK}' "
        f"--cli-token '{MASK}' --raw-password '{MASK}' '--key={MASK}'"
    )
    assert logged["Runtime"] == (
        "{'source': [], 'environment': {'REPO_URL': 'https://******@host/x.git', "
        "'API_TOKEN': '******', 'A': 'plain'}}"
    )
    assert logged["Arguments"] == (
        "{'db_password': '******', 'user': 'bob', 'api-token': '******', '-secret': '******', "
        "'cli-token': '******'}"
    )
    assert logged["CLI arguments"] == arguments
    assert logged["Profile"] == "{'arguments': ['--api-token', '******', '-secret', '******']}"
    assert logged["Executing"] == f"{PYTHON} nightly.py {arguments}"
    [script] = [m for _, m in messages(caplog) if m.startswith("#!")]
    assert 'export REPO_URL="https://******@host/x.git"\nexport API_TOKEN="******"' in script
    assert script.endswith(f"{PYTHON} nightly.py {arguments}\n\n")

    # The job JSON is the job's input: its real values.
    returned, _ = save_json(manifest, tmp_path, profile=profile, cli_args=cli_args)
    job = json.loads(returned)
    assert job["environment_vars"] == manifest["runtimes"]["system"]["environment"]
    assert job["command"].endswith("--cli-token c1i --raw-password r4w --key=s3cret")


@pytest.mark.parametrize(
    "words, real, shown",
    [
        ("--password Hunter3 -v", ["--password", "Hunter3", "-v"], ["--password", MASK, "-v"]),
        ("--api-token=Hunter3", ["--api-token=Hunter3"], [f"--api-token={MASK}"]),
        # Quotes and backslashes make one word of the value, and it is hidden whole.
        (
            "--password 'Hunter 3' --user \"b o\"b",
            ["--password", "Hunter 3", "--user", "b ob"],
            ["--password", MASK, "--user", "b ob"],
        ),
        ('-secret "Hun\\"ter 3"x', ["-secret", 'Hun"ter 3x'], ["-secret", MASK]),
        ("--password Hunter\\ 3 -v", ["--password", "Hunter 3", "-v"], ["--password", MASK, "-v"]),
        # A backslash before a line feed joins the lines, within double quotes too.
        (
            '--password "Hun\\\n"ter\\\n3 -v',
            ["--password", "Hunter3", "-v"],
            ["--password", MASK, "-v"],
        ),
        # The word after a secret's option is hidden whatever it is.
        (
            "--password-file --password",
            ["--password-file", "--password"],
            ["--password-file", MASK],
        ),
        (
            "--name Zoë --db-pass Hünter3 --url https://me:Hunter3@host/c.yaml",
            ["--name", "Zoë", "--db-pass", "Hünter3", "--url", "https://me:Hunter3@host/c.yaml"],
            ["--name", "Zoë", "--db-pass", MASK, "--url", f"https://{MASK}@host/c.yaml"],
        ),
        ("'DB_PASSWORD=Hunter 3'", ["DB_PASSWORD=Hunter 3"], [f"DB_PASSWORD={MASK}"]),
    ],
)
def test_the_command_is_shown_with_its_secrets_masked(job_dir, caplog, words, real, shown):
    manifest = {"command": f"{PYTHON} nightly.py {words}"}
    caplog.set_level(logging.DEBUG, LOGGER)

    assert pallow.main({}, manifest, job_dir / "nightly.yaml", []) == 0

    assert record(job_dir)["argv"] == ["nightly.py", *real, "nightly.py"]
    assert not [m for _, m in messages(caplog) if "Hunter" in m]
    [executing] = [m for _, m in messages(caplog) if m.startswith("Executing: ")]
    assert shlex.split(executing[len("Executing: ") :]) == [
        sys.executable,
        "nightly.py",
        *shown,
        "nightly.py",
    ]
    [script] = [m for _, m in messages(caplog) if m.startswith("#!")]
    assert script.endswith(f"\n\n{executing[len('Executing: ') :]}\n\n")


@pytest.mark.parametrize(
    "command, argv, shown",
    [
        (
            f'cd . &&  {PYTHON} "nightly.py" --password Hunter3 a\\ b',
            ["nightly.py", "--password", "Hunter3", "a b", "nightly.py"],
            f"cd . &&  {PYTHON} \"nightly.py\" --password '{MASK}' a\\ b",
        ),
        # bash refuses the line; the log still hides the quote's text.
        (
            f"{PYTHON} nightly.py --password 'Hunter 3",
            None,
            f"{PYTHON} nightly.py --password '{MASK}'",
        ),
    ],
)
def test_the_shown_command_keeps_its_shell_text(job_dir, caplog, command, argv, shown):
    caplog.set_level(logging.INFO, LOGGER)
    pallow.main({}, {"command": command}, job_dir / "nightly.yaml", [])
    assert (record(job_dir) or {}).get("argv") == argv
    assert messages(caplog) == [("INFO", f"Executing: {shown} nightly.py ")]


@pytest.mark.parametrize(
    "name, value, shown",
    [
        # A piece of a secret variable's value: its braces only.
        ("DB_PASSWORD", "ab${X:-S3cret}", "${******}"),
        ("API_TOKEN", "${S3cret", "${"),
        ("API_TOKEN", "x$(echo S3cret)", "$("),
        # A piece of any other value, with the secrets in it masked.
        ("MIRROR", "${X:-https://me:S3cret@host/x}", "${X:-https://******@host/x}"),
        ("OPTIONS", "${X:-password=S3cret}", "${X:-password=******"),
    ],
)
def test_a_refused_form_quotes_no_secret(job_dir, name, value, shown):
    manifest = {"command": PYTHON, "runtimes": {"system": {"environment": {name: value}}}}
    with pytest.raises(ValueError) as error:
        pallow.main({}, manifest, job_dir / "nightly.yaml", [])
    assert str(error.value) == (
        f"Environment variable {name}: {shown!r} is not allowed in its value: "
        "only $NAME and ${NAME} may expand there"
    )


@pytest.mark.parametrize(
    "result, error, message",
    [
        (({},), ValueError, "not enough values to unpack"),
        (({}, [], []), ValueError, "too many values to unpack"),
        (5, TypeError, "cannot unpack non-iterable int object"),
    ],
)
def test_errors_of_the_outside_helpers_propagate(job_dir, monkeypatch, result, error, message):
    monkeypatch.setattr(pallow, "normalize_arguments", lambda arguments: result)
    with pytest.raises(error, match=message):
        pallow.main({}, {"command": PYTHON}, job_dir / "nightly.yaml", [])
    assert record(job_dir) is None


def test_main_takes_its_four_arguments_by_name(job_dir):
    with pytest.raises(TypeError, match="missing a required argument: 'cli_args'"):
        pallow.main({}, {}, job_dir / "nightly.yaml")
    status = pallow.main(
        cli_args=[],
        manifest_file=job_dir / "nightly.yaml",
        manifest={"command": PYTHON},
        profile={},
    )
    assert status == 0


# --- Ixia and Tcl libraries -------------------------------------------------------------------


def section(environment=None, **ixia):
    return NestedAttrDict(source=[], environment=environment or {}, ixia=ixia)


def test_tcl_libraries_alone(fake_packages):
    tcl = fake_packages("tcl_ambry", ["tcl-1.0"])
    given = section()
    assert pallow.update_runtime_ixia(given) is given
    autotest = f"{tcl}/tcl-1.0"
    assert given.environment == {
        "AUTOTEST": autotest,
        "TCLLIBPATH": f"{autotest}/lib",
        "ITCL_LIBRARY": f"{autotest}/lib/itcl3.4",
    }


@pytest.mark.parametrize("tcl_versions", [None, []])
def test_no_packages_change_nothing(fake_packages, caplog, tcl_versions):
    fake_packages("tcl_ambry", tcl_versions)
    given = section(hltapi_version="9.2")
    caplog.set_level(logging.DEBUG, LOGGER)
    assert pallow.update_runtime_ixia(runtime=given) == section(hltapi_version="9.2")
    assert caplog.records == []


def test_several_tcl_versions_are_refused(fake_packages):
    fake_packages("tcl_ambry", ["1", "2"])
    ixia = fake_packages("ixia_tcl", ["9.2"])
    given = section(hltapi_version="9.2")
    with pytest.raises(ValueError, match="^Multiple TCL-AMBRY versions found$"):
        pallow.update_runtime_ixia(given)
    assert given.environment == {}
    assert ixia is not None and "ixia_tcl" not in sys.modules


def test_both_packages_extend_tcllibpath(fake_packages, caplog):
    tcl = fake_packages("tcl_ambry", ["t1"])
    ixia = fake_packages("ixia_tcl", ["9.2.1"])
    given = section({"TCLLIBPATH": "/opt/tcl"}, hltapi_version="9.2")
    caplog.set_level(logging.INFO, LOGGER)
    pallow.update_runtime_ixia(given)
    home = f"{ixia}/9.2.1"
    assert given.environment == {
        "TCLLIBPATH": f"/opt/tcl {tcl}/t1/lib {home}/lib",
        "AUTOTEST": f"{tcl}/t1",
        "ITCL_LIBRARY": f"{tcl}/t1/lib/itcl3.4",
        "IXIA_HOME": home,
        "IXIA_VERSION": "9.2",
        "IXIA_HLTAPI_LIBRARY": f"{home}/lib",
    }
    assert messages(caplog) == [("INFO", f"Using IXIA path {home}")]


@pytest.mark.parametrize(
    "versions, wanted, chosen",
    [
        (["9.10.1", "9.20.0"], "9.20", "9.20.0"),
        # An exact entry wins over the entries that extend it.
        (["9.10", "9.10.2"], "9.10", "9.10"),
        # A number asks for its text form; 9.1 never means 9.10.
        (["9.10", "9.1.2"], 9.1, "9.1.2"),
        (["9.2.1", "9.20.0"], "9.2", "9.2.1"),
        (["8", "9"], 9, "9"),
    ],
)
def test_the_ixia_version_matches_exactly_or_at_a_dot(fake_packages, versions, wanted, chosen):
    ixia = fake_packages("ixia_tcl", versions)
    given = section(hltapi_version=wanted)
    pallow.update_runtime_ixia(given)
    home = f"{ixia}/{chosen}"
    assert given.environment == {
        "IXIA_HOME": home,
        "IXIA_VERSION": wanted,
        "IXIA_HLTAPI_LIBRARY": f"{home}/lib",
        "TCLLIBPATH": f"{home}/lib",
    }
    assert type(given.environment["IXIA_VERSION"]) is type(wanted)


def test_a_given_ixia_version_is_kept(fake_packages):
    ixia = fake_packages("ixia_tcl", ["9.2.1"])
    given = section({"IXIA_VERSION": "custom"}, hltapi_version="9.2")
    pallow.update_runtime_ixia(given)
    assert given.environment["IXIA_VERSION"] == "custom"
    assert given.environment["IXIA_HOME"] == f"{ixia}/9.2.1"


@pytest.mark.parametrize(
    "versions, wanted, message",
    [
        (
            ["9.2.1", "9.2.3", "9.20"],
            "9.2",
            "Multiple matches for ixia HLTAPI version 9.2: ['9.2.1', '9.2.3']",
        ),
        (["8.1", "9.0"], 7.0, "No matches for ixia HLTAPI version 7.0. Available versions: "),
    ],
)
def test_ixia_version_errors(fake_packages, versions, wanted, message):
    tcl = fake_packages("tcl_ambry", ["t1"])
    fake_packages("ixia_tcl", versions)
    given = section(hltapi_version=wanted)
    with pytest.raises(ValueError) as error:
        pallow.update_runtime_ixia(given)
    if message.startswith("No"):
        message += repr(versions)
    assert str(error.value) == message
    assert given.environment == {
        "AUTOTEST": f"{tcl}/t1",
        "TCLLIBPATH": f"{tcl}/t1/lib",
        "ITCL_LIBRARY": f"{tcl}/t1/lib/itcl3.4",
    }


@pytest.mark.parametrize("step", ["tcl", "ixia"])
def test_a_tcllibpath_that_is_not_text_is_refused(fake_packages, step):
    if step == "tcl":
        library = f"{fake_packages('tcl_ambry', ['t1'])}/t1/lib"
    else:
        library = f"{fake_packages('ixia_tcl', ['9.2.1'])}/9.2.1/lib"
    given = section({"TCLLIBPATH": 5}, hltapi_version="9.2")
    with pytest.raises(ValueError) as error:
        pallow.update_runtime_ixia(given)
    assert str(error.value) == (
        f"Environment variable TCLLIBPATH: a value of type int cannot take the library path "
        f"{library}: give its paths as text"
    )


def test_main_writes_the_ixia_variables_into_the_job(tmp_path, fake_packages):
    ixia = fake_packages("ixia_tcl", ["9.2.1"])
    manifest = {"runtimes": {"lab": {"ixia": {"hltapi_version": "9.2"}}}}
    returned, _ = save_json(manifest, tmp_path, profile={"runtime": "lab"})
    assert json.loads(returned)["environment_vars"]["IXIA_HOME"] == f"{ixia}/9.2.1"
    manifest = {"runtimes": {"lab": {"ixia": {"hltapi_version": "7"}}}}
    with pytest.raises(ValueError, match="No matches for ixia HLTAPI version 7"):
        save_json(manifest, tmp_path, profile={"runtime": "lab"})
