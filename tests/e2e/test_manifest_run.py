"""`tessel run manifest` for real: a profile picked, the job's exit status or job JSON handed
back, and real job runs through `tessel run job` and the legacy `brisko`."""

import json
import os
import shlex
import sys
import textwrap
from pathlib import Path

import pytest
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
    `tessel run manifest nightly.yaml ARGS` there."""

    def run(manifest, *args, job=RECORDER, status=None):
        (tmp_path / "nightly.py").write_text(job)
        (tmp_path / "nightly.yaml").write_text(yaml.safe_dump(manifest))
        return run_tessel(
            ["nightly.yaml", *args], swept, ON_PATH, program=RUN_MANIFEST, status=status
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


def test_the_job_json_is_printed(tmp_path, manifest_run):
    manifest = dict(MANIFEST, SAVE_JOB_JSON="saved.json")
    proc = manifest_run(manifest, status=0)
    assert proc.stdout == (tmp_path / "saved.json").read_text() + "\n"
    assert json.loads(proc.stdout)["environment_vars"] == {"GREETING": "hello $USER_NAME"}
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
    ],
)
def test_an_unusable_manifest_is_an_error(tmp_path, manifest_run, manifest, args, message):
    proc = manifest_run(manifest, *args, status=2)
    assert message in proc.stderr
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
    manifest_run(manifest, job=JOB, status=0)
    seen = recorded(tmp_path, "job.json")
    expected_uid = arguments.get("job-uid") or arguments.get("-job_uid")
    expected_suite = "modern suite" if style is None else "legacy suite"
    assert seen == {"uid": expected_uid, "suite": expected_suite, "style": style}
    assert len(list((tmp_path / "runs").glob("nightly.*.zip"))) == 1
