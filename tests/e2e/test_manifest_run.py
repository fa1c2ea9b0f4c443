"""`tessel run manifest` for real: a profile picked, the job's exit status or job JSON handed
back, and real job runs through `tessel run job` and the legacy `brisko`."""

import datetime
import json
import os
import shlex
import signal
import sys
import textwrap
from pathlib import Path

import pytest

from helpers import by_stop_signal
import yaml

BIN = Path(sys.executable).parent
RUN_MANIFEST = (BIN / "tessel", "run", "manifest")
# The console scripts of the install under test come first on the search path of the script.
ON_PATH = {"PATH": f"{BIN}{os.pathsep}{os.environ['PATH']}"}

RECORDER = textwrap.dedent(
    """\
    import json, os, sys
    with open("record.json", "w") as f:
        json.dump({"argv": sys.argv, "GREETING": os.environ.get("GREETING")}, f)
    sys.exit(int(os.environ.get("EXIT_WITH", "0")))
    """
)

JOB = textwrap.dedent(
    """\
    import json, os

    def main(runtime):
        with open("job.json", "w") as f:
            json.dump({"uid": runtime.job.uid, "suite": runtime.job.suite_name,
                       "style": os.environ.get("TESSEL_CLI_STYLE")}, f)
    """
)


@pytest.fixture
def manifest_run(tmp_path, run_tessel, swept):
    """Writes nightly.py from `job` and nightly.yaml from `manifest` in tmp_path and runs
    `tessel run manifest nightly.yaml ARGS` there (or `program` nightly.yaml ARGS, with the
    `settings` laid over its environment and `pythonpath` before its search path)."""

    def run(
        manifest,
        *args,
        job=RECORDER,
        status=None,
        program=RUN_MANIFEST,
        settings=None,
        pythonpath=(),
    ):
        (tmp_path / "nightly.py").write_text(job)
        (tmp_path / "nightly.yaml").write_text(yaml.safe_dump(manifest))
        return run_tessel(
            ["nightly.yaml", *args],
            swept,
            ON_PATH,
            settings,
            program=program,
            status=status,
            pythonpath=pythonpath,
        )

    return run


def recorded(tmp_path, name="record.json"):
    return json.loads((tmp_path / name).read_text())


MANIFEST = {
    "command": shlex.quote(sys.executable),
    "profiles": {
        "default": {"arguments": {"who": "default"}},
        "failing": {"runtime": "failing", "arguments": {"who": "failing"}},
    },
    "runtimes": {
        "system": {"environment": {"GREETING": "hello $USER_NAME"}},
        "failing": {"environment": {"EXIT_WITH": 5}},
    },
}


def test_the_default_profile_runs_and_its_status_comes_back(tmp_path, manifest_run):
    manifest_run(MANIFEST, "--extra", "1", status=0)
    assert recorded(tmp_path)["argv"] == ["nightly.py", "--who", "default", "--extra", "1"]


def test_a_named_profile_runs_with_its_section(tmp_path, manifest_run):
    manifest_run(MANIFEST, "--profile", "failing", "--", "a;touch X", status=5)
    seen = recorded(tmp_path)
    assert seen["argv"] == ["nightly.py", "--who", "failing", "a;touch X"]
    assert seen["GREETING"] is None
    assert not (tmp_path / "X").exists()


def info_lines(output):
    """The manifest runtime's INFO lines on the console, without their time and process."""
    marker = " INFO tessel.brisko.manifest.pallow: "
    return [line.partition(marker)[2] for line in output.splitlines() if marker in line]


def test_the_job_json_is_printed(tmp_path, manifest_run):
    manifest = dict(MANIFEST, SAVE_JOB_JSON="saved.json")
    proc = manifest_run(manifest, status=0)
    assert info_lines(proc.stdout) == [
        "Saving the json file in the path saved.json",
        "Showing the json file contents ",
    ]
    # The contents follow the line that announces them.
    assert proc.stdout.endswith("contents \n\n" + (tmp_path / "saved.json").read_text() + "\n")
    assert json.loads(proc.stdout.splitlines()[-1])["environment_vars"] == {
        "GREETING": "hello $USER_NAME"
    }
    assert not (tmp_path / "record.json").exists()


@pytest.mark.parametrize(
    "manifest, args, message",
    [
        (MANIFEST, ["--profile", "nightly"], "no profile 'nightly' in the manifest"),
        ({"profiles": {"a": {}, "b": {}}}, [], "several profiles and none named 'default'"),
        ({"runtimes": {"system": {"environment": {"1A": "x"}}}}, [], "Invalid environment"),
        (MANIFEST, ["stray"], "unexpected word 'stray'"),
        ("just text", [], "must be a mapping"),
        ({"runtimes": {"system": None}}, [], "runtimes.system must be a mapping"),
        # Values of the wrong shape, which the runtime would stumble over.
        ({"runtimes": {"lab": {"ixia": 5}}}, [], "runtimes.lab.ixia must be a mapping, not int"),
        ({"runtimes": {"system": {"ixia": "9.20"}}}, [], "ixia must be a mapping, not str"),
        ({"SAVE_JOB_JSON": 5}, [], "SAVE_JOB_JSON must be a path, not int"),
        # A list for an option of the job runner that would keep only its last value.
        (
            {"arguments": {"suite-name": ["a", "b"]}},
            [],
            "Script argument --suite-name takes one value, not a list of 2: give one",
        ),
    ],
)
def test_an_unusable_manifest_is_an_error(tmp_path, manifest_run, manifest, args, message):
    proc = manifest_run(manifest, *args, status=2)
    [line] = proc.stderr.splitlines()
    assert message in line
    assert "Traceback" not in proc.stderr
    assert not (tmp_path / "record.json").exists()


def test_a_missing_manifest_is_an_error(tmp_path, run_tessel):
    proc = run_tessel(["absent.yaml"], program=RUN_MANIFEST, status=2)
    assert "cannot read manifest absent.yaml" in proc.stderr


@pytest.mark.parametrize(
    "command, arguments, style",
    [
        ("tessel run job", {"job-uid": "modern-uid"}, None),
        ("brisko", {"-job_uid": "legacy-uid", "-suite_name": "legacy suite"}, "legacy"),
    ],
)
def test_a_real_job_runs_in_either_option_style(tmp_path, manifest_run, command, arguments, style):
    manifest = {"command": command, "arguments": arguments}
    if style is None:
        manifest["name"] = "modern suite"
    proc = manifest_run(manifest, job=JOB, status=0)
    # The runtime's line and the job runner's own, each shown once.
    [executing] = info_lines(proc.stdout)
    assert executing.startswith(f"Executing: {command} nightly.py ")
    assert proc.stdout.count(" INFO tessel.brisko.job: Starting job run: nightly\n") == 1
    seen = recorded(tmp_path, "job.json")
    expected_uid = arguments.get("job-uid") or arguments.get("-job_uid")
    expected_suite = "modern suite" if style is None else "legacy suite"
    assert seen == {"uid": expected_uid, "suite": expected_suite, "style": style}
    assert len(list((tmp_path / "runs").glob("nightly.*.zip"))) == 1


# Records what the job runner made of its command line.
ARGUMENTS_JOB = textwrap.dedent(
    """\
    import json, os

    def main(runtime):
        args = runtime.args
        with open("job.json", "w") as f:
            json.dump({"suite": runtime.job.suite_name, "uid": runtime.job.uid,
                       "release": args.release, "branch": args.branch, "image": args.image,
                       "loglevel": args.loglevel}, f)
    """
)

# The manifest's own names come in its (sorted) order, then the profile's new ones, then the name.
SINGLE_DASH = "-branch dev -image img2 -release R1 -job_uid lab-uid -suite_name nightly-suite"
DOUBLE_DASH = "--branch dev --image img2 --release R1 --job-uid lab-uid --suite-name nightly-suite"


@pytest.mark.parametrize(
    "command, section, caller, words, given",
    [
        ("brisko", {}, {}, ["-image", "img2", "--", "-loglevel", "DEBUG"], SINGLE_DASH),
        ("tessel run job", {}, {}, ["--image", "img2", "--", "--loglevel", "DEBUG"], DOUBLE_DASH),
        # The legacy style of `tessel run job`, from the section or from the caller.
        (
            "tessel run job",
            {"TESSEL_CLI_STYLE": "legacy"},
            {},
            ["--image", "img2", "--", "-loglevel", "DEBUG"],
            SINGLE_DASH,
        ),
        (
            "tessel run job",
            {},
            {"TESSEL_CLI_STYLE": "Legacy"},
            ["-image", "img2", "--", "-loglevel", "DEBUG"],
            SINGLE_DASH,
        ),
    ],
    ids=["brisko", "tessel run job", "legacy section", "legacy caller"],
)
def test_the_arguments_take_the_option_form_of_the_command(
    tmp_path, manifest_run, command, section, caller, words, given
):
    # Each source spells its names its own way; the command gets them in its form, merged as
    # one option each: the profile over the manifest, the command line over both.
    manifest = {
        "command": command,
        "name": "nightly-suite",
        "arguments": {"release": "R1", "--branch": "main", "-image": "img1"},
        "profiles": {"lab": {"arguments": {"branch": "dev", "job_uid": "lab-uid"}}},
        "runtimes": {"system": {"environment": section}},
    }
    proc = manifest_run(
        manifest, "--profile", "lab", *words, job=ARGUMENTS_JOB, settings=caller, status=0
    )
    [executing] = info_lines(proc.stdout)
    assert executing == f"Executing: {command} nightly.py {given} {' '.join(words[-2:])}"
    assert recorded(tmp_path, "job.json") == {
        "suite": "nightly-suite",
        "uid": "lab-uid",
        "release": "R1",
        "branch": "dev",
        "image": "img2",
        "loglevel": 10,
    }


# Records what the job runner made of the manifest's lists.
LISTS_JOB = textwrap.dedent(
    """\
    import json

    def main(runtime):
        args = runtime.args
        with open("job.json", "w") as f:
            json.dump({"clean_devices": args.clean_devices, "rerun_tasks": args.rerun_tasks,
                       "rerun": runtime.job.rerun_dict}, f)
    """
)


@pytest.mark.parametrize(
    "command, arguments",
    [
        ("tessel run job", {"clean-devices": ["R1", "R2"]}),
        ("brisko", {"-clean_devices": ["R1", "R2"]}),
    ],
)
def test_a_list_reaches_the_job_runner_whole(tmp_path, manifest_run, command, arguments):
    rerun = {"rerun_task": [["Task-1", "/abs/a.py"], ["Task-2", "b.py", "tc1"]]}
    manifest = {"command": command, "arguments": dict(arguments, **rerun)}
    manifest_run(manifest, job=LISTS_JOB, status=0)
    assert recorded(tmp_path, "job.json") == {
        "clean_devices": ["R1", "R2"],
        "rerun_tasks": [["Task-1", "/abs/a.py"], ["Task-2", "b.py", "tc1"]],
        "rerun": {
            "Task-1": {"testscript": "/abs/a.py"},
            "Task-2": {"testscript": "b.py", "sections": ["tc1", "common_setup", "common_cleanup"]},
        },
    }


# Records the debugger words the job runner got, and what the clean plugin made of them.
DEBUGGER_JOB = textwrap.dedent(
    """\
    import json, sys

    def main(runtime):
        with open("job.json", "w") as f:
            json.dump({"pdb": runtime.args.pdb, "words": [w for w in sys.argv if "pdb" in w],
                       "clean debug": [p.debug for p in runtime.plugins
                                       if type(p).__name__ == "PurgoPlugin"]}, f)
    """
)


@pytest.mark.parametrize(
    "command, arguments, words, given, clean_debug",
    [
        ("tessel run job", {"-pdb": True}, [], ["-pdb"], True),
        ("brisko", {}, ["--pdb"], ["--pdb"], False),
        ("brisko", {"-pdb": True}, ["--pdb"], ["-pdb", "--pdb"], True),
    ],
)
def test_the_debugger_words_reach_the_job_runner_as_written(
    tmp_path, manifest_run, command, arguments, words, given, clean_debug
):
    manifest = {"command": command, "arguments": arguments}
    manifest_run(manifest, *words, job=DEBUGGER_JOB, status=0)
    assert recorded(tmp_path, "job.json") == {
        "pdb": True,
        "words": given,
        "clean debug": [clean_debug],
    }


def test_names_that_are_one_option_of_the_command_are_an_error(tmp_path, manifest_run):
    manifest = {"command": "brisko", "arguments": {"suite_name": "a", "-suite_name": "b"}}
    proc = manifest_run(manifest, job=ARGUMENTS_JOB, status=2)
    assert proc.stderr.splitlines() == [
        f"{ERROR}Script arguments '-suite_name' and 'suite_name' are the same option "
        "-suite_name: give it once"
    ]
    assert not (tmp_path / "job.json").exists()


def test_the_command_runs_with_its_secrets_and_shows_none(tmp_path, manifest_run):
    # The command's own options, before the job file, as a wrapper of the job would take them.
    manifest = {
        "command": f"{shlex.quote(sys.executable)} nightly.py --password Hunter3",
        "arguments": {"db_password": "hunter2"},
    }
    proc = manifest_run(manifest, "--", "--api-token", "t0ken", status=0)
    assert recorded(tmp_path)["argv"] == [
        *("nightly.py", "--password", "Hunter3", "nightly.py"),
        *("--db_password", "hunter2", "--api-token", "t0ken"),
    ]
    assert info_lines(proc.stdout) == [
        f"Executing: {shlex.quote(sys.executable)} nightly.py --password '******' nightly.py "
        "--db_password '******' --api-token '******'"
    ]
    for secret in ("Hunter3", "hunter2", "t0ken"):
        assert secret not in proc.stdout + proc.stderr


# --- hostile values, signals and full disks -----------------------------------------------------

ERROR = "tessel run manifest: error: "


@pytest.mark.parametrize(
    "environment, culprit, form",
    [
        ({"X": "`touch F`", "Y": "${X@P}"}, "X", "`"),
        ({"A": "a[`touch F`]", "B": "$[A]"}, "A", "`"),
        ({"A": "a[`touch F`]", "B": "xyz", "C": "${B:A}"}, "A", "`"),
        ({"Y": "${HOME@P}"}, "Y", "${HOME@P}"),
        # Of a secret's value, the error quotes nothing.
        ({"DB_PASSWORD": "ab${X:-S3cret}"}, "DB_PASSWORD", "${******}"),
    ],
)
@pytest.mark.parametrize("save", [False, True], ids=["run", "job JSON"])
def test_a_value_that_could_run_a_command_runs_nothing(
    tmp_path, manifest_run, environment, culprit, form, save
):
    manifest = dict(MANIFEST, runtimes={"system": {"environment": environment}})
    if save:
        manifest["SAVE_JOB_JSON"] = "saved.json"
    proc = manifest_run(manifest, status=2)
    assert proc.stderr.splitlines() == [
        f"{ERROR}Environment variable {culprit}: {form!r} is not allowed in its value: "
        "only $NAME and ${NAME} may expand there"
    ]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["nightly.py", "nightly.yaml"]


NOT_FINITE = ": Out of range float values are not JSON compliant"


@pytest.mark.parametrize(
    "value, reason",
    [
        (datetime.date(2024, 1, 2), "date has no JSON form"),
        (b"hunter2", "bytes has no JSON form"),
        # json would write NaN and Infinity, which strict readers refuse.
        (float("nan"), "float has no JSON form" + NOT_FINITE),
        (float("-inf"), "float has no JSON form" + NOT_FINITE),
    ],
    ids=["date", "bytes", "nan", "inf"],
)
def test_a_value_without_json_form_is_one_error(tmp_path, manifest_run, value, reason):
    manifest = dict(MANIFEST, SAVE_JOB_JSON="saved.json")
    manifest["runtimes"] = {"system": {"environment": {"A": "1", "DB_PASSWORD": value}}}
    proc = manifest_run(manifest, status=2)
    assert proc.stderr.splitlines() == [
        f"{ERROR}Environment variable DB_PASSWORD: a value of type {reason}"
    ]
    assert proc.stdout == ""
    assert sorted(p.name for p in tmp_path.iterdir()) == ["nightly.py", "nightly.yaml"]


@pytest.mark.parametrize("save", [False, True], ids=["run", "job JSON"])
def test_a_tcllibpath_that_is_not_text_is_one_error(tmp_path, manifest_run, fake_packages, save):
    tcl = fake_packages("tcl_ambry", ["t1"])
    section = {"ixia": {"hltapi_version": "9.2"}, "environment": {"TCLLIBPATH": 5}}
    manifest = dict(MANIFEST, runtimes={"system": section})
    if save:
        manifest["SAVE_JOB_JSON"] = "saved.json"
    proc = manifest_run(manifest, status=2, pythonpath=[fake_packages.path])
    assert proc.stderr.splitlines() == [
        f"{ERROR}Environment variable TCLLIBPATH: a value of type int cannot take the library "
        f"path {tcl}/t1/lib: give its paths as text"
    ]
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "fake_packages",
        "nightly.py",
        "nightly.yaml",
    ]


def test_a_job_json_that_does_not_fit_leaves_the_earlier_file(tmp_path, manifest_run, tmpfs_runner):
    # A small file system at tmp_path/disk holding saved.json ("earlier"), filled up before the
    # manifest runs; what is left on it is copied to tmp_path/after.
    disk, after = tmp_path / "disk", tmp_path / "after"
    fill = (
        'printf earlier > "$RUNS/saved.json" && '
        '! cat /dev/zero 2>/dev/null > "$RUNS/filler" || exit 98; '
    )
    program = tmpfs_runner(RUN_MANIFEST, size="256k", prepare=fill)
    manifest = dict(MANIFEST, SAVE_JOB_JSON=str(disk / "saved.json"))
    places = {"RUNS": str(disk), "AFTER": str(after)}
    proc = manifest_run(manifest, status=1, program=program, settings=places)
    assert proc.stderr.splitlines() == [
        f"{ERROR}cannot write the job JSON {disk / 'saved.json'}: No space left on device"
    ]
    assert (after / "saved.json").read_text() == "earlier"
    assert sorted(p.name for p in after.iterdir()) == ["filler", "saved.json"]


# A job that takes its time to stop at SIGTERM and SIGINT (the job process's KeyboardInterrupt).
SLEEPER = textwrap.dedent(
    """\
    import pathlib, time

    def main(runtime):
        pathlib.Path("started").touch()
        try:
            time.sleep(120)
            pathlib.Path("finished").touch()
        finally:
            time.sleep(0.5)
            pathlib.Path("stopped").touch()
    """
)


@pytest.mark.parametrize("group", [False, True], ids=["runner", "process group"])
@by_stop_signal
def test_a_stop_signal_stops_the_job_and_the_runner(
    tmp_path, interrupted_run, swept, signum, status, group
):
    (tmp_path / "nightly.py").write_text(SLEEPER)
    environment = {"API_TOKEN": "s3cret", "GREETING": "hello"}
    (tmp_path / "nightly.yaml").write_text(
        yaml.safe_dump({"runtimes": {"system": {"environment": environment}}})
    )
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    returncode, output = interrupted_run(
        ["nightly.yaml"],
        ON_PATH,
        swept,
        {"TMPDIR": str(temporary)},
        program=RUN_MANIFEST,
        ready=(tmp_path / "started").exists,
        interrupt=signum,
        # To the runner alone, or to its whole process group, as from a terminal.
        to_group=group,
        session=True,
    )
    assert returncode == status, output[-3000:]
    assert "Traceback" not in output
    assert not (tmp_path / "finished").exists()
    if signum != signal.SIGHUP:
        # The job stopped on its own way, and the runner waited for it; SIGHUP ends the job
        # process at once.
        assert (tmp_path / "stopped").exists()
    # The runner's own directory, whose script held the values in the clear, is gone.
    assert list(temporary.glob("tmp*")) == []
    # `swept` finds any process of the job left behind.
