"""The runtime's start-up, its plugin manager and the entry points, run as real programs."""

import copy
import json
import os
import stat
import subprocess
import sys
from pathlib import Path

import pytest
import yaml

TESTS = Path(__file__).parent
BIN = Path(sys.executable).parent

FAKE_CONFIG = {
    "components": {
        "reporter": {"class": "runtime_fakes.FakeReporter"},
        "job": {"class": "runtime_fakes.FakeJob"},
    },
    "plugins": {
        # Loaded in this order, run by their order values.
        "ThirdPlugin": {"order": 25, "enabled": True, "module": "runtime_fakes"},
        "FirstPlugin": {"order": 5, "enabled": True, "module": "runtime_fakes"},
        "SecondPlugin": {"order": 15, "enabled": True, "module": "runtime_fakes"},
    },
}


@pytest.fixture
def run_tool(tmp_path):
    config = tmp_path / "tessel.yaml"

    def run(program, *args, config_data=FAKE_CONFIG, env=None):
        config.write_text(yaml.safe_dump(config_data, sort_keys=False))
        (tmp_path / "job.py").write_text("def main():\n    pass\n")
        events = tmp_path / "events.jsonl"
        if events.exists():
            events.unlink()
        full_env = dict(
            os.environ,
            PYTHONPATH=str(TESTS),
            TESSEL_CONFIG=str(config),
            TESSEL_RUNS_DIR=str(tmp_path / "runs"),
            FAKES_EVENTS_FILE=str(events),
        )
        full_env.pop("TESSEL_CLI_STYLE", None)
        full_env.update(env or {})
        proc = subprocess.run(
            [str(BIN / program), *args],
            cwd=tmp_path,
            env=full_env,
            capture_output=True,
            text=True,
            timeout=60,
        )
        lines = events.read_text().splitlines() if events.exists() else []
        return proc, [json.loads(line) for line in lines]

    return run


@pytest.mark.parametrize(
    "program, args, env, legacy",
    [
        ("tessel", ["run", "job", "job.py", "--fake-job-option", "x"], {}, False),
        (
            "tessel",
            ["run", "job", "job.py", "-fake_job_option", "x"],
            {"TESSEL_CLI_STYLE": "legacy"},
            True,
        ),
        ("brisko", ["job.py", "-fake_job_option", "x", "-fake_image", "y"], {}, True),
    ],
)
def test_configure_parser_gets_the_option_form(run_tool, program, args, env, legacy):
    proc, events = run_tool(program, *args, env=env)
    assert proc.returncode == 0, proc.stderr
    assert ["configure_parser", "job", legacy] in events
    assert ["configure_parser", "reporter", legacy] in events


def test_help_lists_every_option_group(run_tool):
    proc, _ = run_tool("tessel", "run", "job", "--help")
    assert proc.returncode == 0
    for group in ("Fake Job", "Reporter", "Testbed"):
        assert f"\n{group}:\n" in proc.stdout
    assert "--testbed-file" in proc.stdout


def test_usage_error_exits_with_2(run_tool):
    proc, _ = run_tool("tessel", "run", "job", "job.py", "--no-such-option")
    assert proc.returncode == 2
    assert proc.stderr.startswith("usage: tessel run job")
    proc, _ = run_tool("tessel", "frobnicate")
    assert proc.returncode == 2


def test_plugins_get_indexes_in_load_order_and_run_by_order(run_tool):
    proc, events = run_tool("tessel", "run", "job", "job.py")
    assert proc.returncode == 0, proc.stderr
    stages = [e[1:] for e in events if e[0] == "stage"]
    indexes = {name: index for _, name, index in stages}
    # The framework plugins load first, then the three in configuration order.
    assert indexes["ThirdPlugin"] < indexes["FirstPlugin"] < indexes["SecondPlugin"]
    assert [n for s, n, _ in stages if s == "pre_job"] == [
        "FirstPlugin",
        "SecondPlugin",
        "ThirdPlugin",
    ]
    assert [n for s, n, _ in stages if s == "post_job"] == [
        "ThirdPlugin",
        "SecondPlugin",
        "FirstPlugin",
    ]
    assert [e[0] for e in events if e[0] != "stage" and e[0] != "configure_parser"] == [
        "reporter start",
        "job run",
        "reporter stop",
    ]


def test_disabled_plugin_is_skipped(run_tool):
    config = copy.deepcopy(FAKE_CONFIG)
    config["plugins"]["SecondPlugin"]["enabled"] = False
    proc, events = run_tool("tessel", "run", "job", "job.py", config_data=config)
    assert proc.returncode == 0, proc.stderr
    assert not [e for e in events if e[0] == "stage" and e[2] == "SecondPlugin"]


def test_pre_job_plugin_failure_gives_a_failing_status(run_tool):
    config = copy.deepcopy(FAKE_CONFIG)
    config["plugins"]["FailingPlugin"] = {"order": 1, "enabled": True, "module": "runtime_fakes"}
    proc, _ = run_tool("tessel", "run", "job", "job.py", config_data=config)
    assert proc.returncode == 1
    assert "Caught error in plugin 'FailingPlugin'" in proc.stdout + proc.stderr


def test_run_directory_archive_and_mail_report(run_tool, tmp_path):
    proc, _ = run_tool("tessel", "run", "job", "job.py")
    assert proc.returncode == 0, proc.stderr
    (run_dir,) = [p for p in (tmp_path / "runs").iterdir() if p.is_dir()]
    assert run_dir.name.startswith("job.")
    mode = stat.S_IMODE(run_dir.stat().st_mode)
    assert not mode & stat.S_IWOTH
    assert (run_dir / "mail_report.txt").exists()
    assert Path(str(run_dir) + ".zip").exists()
    assert str(run_dir) in proc.stdout + proc.stderr
