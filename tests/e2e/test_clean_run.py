"""Device cleans in real runs of `tessel run job` with the clean library stand-in: clean files
from disk and from a web server, per job and per task, dynamic topologies brought up and torn
down, failures that stop the job, and the optional diagram and usage-data packages."""

import functools
import json
import os
import stat
import sys
import zipfile
from pathlib import Path

import pytest
import yaml

from helpers import TESTS, memory_limited

OPTIONAL_FAKES = TESTS / "optional_fakes"
BIN = Path(sys.executable).parent

TESTBED = {
    "testbed": {"name": "lab-1"},
    "devices": {"R1": {"os": "ios"}, "R2": {"os": "nxos", "alias": "core"}, "R3": {"os": "ios"}},
}
CLEAN = {
    "cleaners": {"Main": {"class": "DeviceCleaner", "devices": ["R1", "core"]}},
    "devices": {"R1": {"images": ["r1.bin"]}, "R2": {"password": "hunter2"}},
}
IMAGES = {"cleaners": {"Images": {"class": "ImageCleaner"}}, "devices": {"R3": {}}}
LOGICAL = {"testbed": {"name": "dyn"}, "devices": {"L1": {"logical": True, "os": "ios"}}}
BRINGUP = {
    "cleaners": {"Main": {"class": "DeviceCleaner"}},
    "devices": {"R1": {}},
    "bringup": {"Worker": {"devices": {"L1": {"images": ["jit.bin"]}}}},
}

# Each task writes what its harness run was given.
SCRIPT = """
import json
import os

from tessel import quintest


class CommonSetup(quintest.CommonSetup):
    @quintest.subsection
    def look(self, testbed, bringup_override_kwargs=None):
        seen = {
            "pid": os.getpid(),
            "testbed": testbed.name if testbed else None,
            "devices": sorted(testbed.devices) if testbed else [],
            "overrides": sorted(bringup_override_kwargs or {}),
        }
        with open(os.path.join(os.environ["SEEN_DIR"], "seen.%d.json" % os.getpid()), "w") as out:
            json.dump(seen, out)
"""

# Notes how many clean records exist when the job file starts, then runs its tasks.
JOB = """
import json
import os

from tessel.brisko import Task


def main(runtime):
    path = os.path.join(runtime.directory, "purgo.records.jsonl")
    count = len(open(path).read().splitlines()) if os.path.exists(path) else 0
    with open(os.path.join(os.environ["SEEN_DIR"], "job.json"), "w") as out:
        json.dump({"pid": os.getpid(), "records": count}, out)
    tasks = [Task(testscript=os.environ["SCRIPT"], taskid=taskid, **kwargs)
             for taskid, kwargs in json.loads(os.environ["TASKS"])]
    for task in tasks:
        task.start()
    for task in tasks:
        task.wait(60)
"""

# A plugin after the clean that fails the stage named in the environment.
PROBE = """
import os

from tessel.brisko.plugins.bases import BasePlugin


class CleanProbe(BasePlugin):
    def pre_job(self, job):
        if os.environ.get("PROBE_FAILS") == "pre_job":
            raise RuntimeError("probe fails the pre-job stage")

    def pre_task(self, task):
        if os.environ.get("PROBE_FAILS") == "pre_task":
            raise RuntimeError("probe fails the pre-task stage")
"""


class Lab:
    def __init__(self, root, run_tessel, swept):
        self.root = root
        self.run_tessel = run_tessel
        self.swept = swept
        self.seen = root / "seen"
        self.seen.mkdir()
        for name, content in [
            ("tb.yaml", TESTBED),
            ("c1.yaml", CLEAN),
            ("httpd.yaml", IMAGES),
            ("logical.yaml", LOGICAL),
            ("bringup.yaml", BRINGUP),
        ]:
            (root / name).write_text(yaml.safe_dump(content))
        (root / "script.py").write_text(SCRIPT)
        (root / "demo.py").write_text(JOB)
        (root / "probe").mkdir()
        (root / "probe" / "clean_probe.py").write_text(PROBE)
        config = {"plugins": {"CleanProbe": {"order": 95, "module": "clean_probe"}}}
        (root / "tessel.yaml").write_text(yaml.safe_dump(config))

    def run(self, *args, tasks=(("Task-1", {}),), status=0, env=None, optional=False):
        settings = {
            "SEEN_DIR": str(self.seen),
            "SCRIPT": str(self.root / "script.py"),
            "TASKS": json.dumps([list(task) for task in tasks]),
            "TESSEL_CONFIG": str(self.root / "tessel.yaml"),
            "OPTIONAL_FAKES_EVENTS": str(self.root / "optional.jsonl"),
        }
        paths = [self.root / "probe"] + ([OPTIONAL_FAKES] if optional else [])
        proc = self.run_tessel(
            ["demo.py", *args], settings, self.swept, env, pythonpath=paths, status=status
        )
        (self.run_dir,) = [
            p for p in (self.root / "runs").iterdir() if p.is_dir() and not p.is_symlink()
        ]
        return proc

    def records(self, action=None):
        path = self.run_dir / "purgo.records.jsonl"
        lines = path.read_text().splitlines() if path.exists() else []
        found = [json.loads(line) for line in lines]
        return [r for r in found if action is None or r["action"] == action]

    def job(self):
        path = self.seen / "job.json"
        return json.loads(path.read_text()) if path.exists() else None

    def tasks(self):
        found = [json.loads(p.read_text()) for p in self.seen.glob("seen.*.json")]
        return {entry["pid"]: entry for entry in found}

    def optional_events(self):
        path = self.root / "optional.jsonl"
        return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []

    def archive(self):
        return Path(str(self.run_dir) + ".zip")

    def everything(self, proc):
        """Each file of the run directory and each member of the archive, by name, with its
        bytes, and the console's output."""
        found = {
            str(path.relative_to(self.run_dir)): path.read_bytes()
            for path in self.run_dir.rglob("*")
            if path.is_file()
        }
        with zipfile.ZipFile(self.archive()) as archive:
            for member in archive.namelist():
                found["archive:" + member] = archive.read(member)
        found["console"] = (proc.stdout + proc.stderr).encode()
        return found

    def plugin_reports(self):
        results = json.loads((self.run_dir / "results.json").read_text())
        return [p for p in results["plugins"] if p["name"] == "PurgoPlugin"]


@pytest.fixture
def lab(tmp_path, run_tessel, swept, no_leftover_processes):
    return Lab(tmp_path, run_tessel, swept)


def test_job_scope_clean_from_local_and_web_files(lab, web):
    root, base = web
    (root / "more.yaml").write_text(yaml.safe_dump({"devices": {"R3": {"images": ["r3.bin"]}}}))
    url = base.replace("http://", "http://me:pa55@") + "/more.yaml"
    lab.run(
        "--testbed-file",
        "tb.yaml",
        "--clean-file",
        "c1.yaml",
        url,
        "httpd.yaml",
        "--invoke-clean",
        tasks=[("Task-1", {}), ("Task-2", {})],
    )
    files = sorted(os.listdir(lab.run_dir))
    # Copies are numbered by position; the URL's position counts but it is not copied.
    assert [f for f in files if f.startswith("testbed")] == [
        "testbed.clean.extended.yaml",
        "testbed.clean1.yaml",
        "testbed.clean3.yaml",
    ]
    extended = yaml.safe_load((lab.run_dir / "testbed.clean.extended.yaml").read_text())
    assert extended["cleaners"] == {
        "Main": {
            "class": "<class 'tessel.purgo.cleaners.DeviceCleaner'>",
            "devices": ["R1", "core"],
        },
        "Images": {"class": "<class 'tessel.purgo.cleaners.ImageCleaner'>"},
    }
    assert extended["devices"]["R3"] == {"images": ["r3.bin"]}

    job = lab.job()
    cleans = lab.records("clean")
    # One clean, in the job process, before the job file ran its tasks.
    assert cleans == [
        {"action": "clean", "pid": job["pid"], "groups": [["R1", "R2", "R3"]], "task": None}
    ]
    assert job["records"] == len(lab.records())
    devices = [(r["cleaner"], r["device"]) for r in lab.records("clean device")]
    # The cleaner that names R2 by its alias cleans R2.
    assert devices == [
        ("DeviceCleaner", "R1"),
        ("ImageCleaner", "R1"),
        ("DeviceCleaner", "R2"),
        ("ImageCleaner", "R2"),
        ("ImageCleaner", "R3"),
    ]
    assert len(lab.tasks()) == 2

    (report,) = lab.plugin_reports()
    assert report["type"] == "PreJobPlugin" and report["logfile"] == "JobLog.demo"
    masked = base.replace("http://", "http://******@") + "/more.yaml"
    assert report["extra"] == {"clean_files": ["c1.yaml", masked, "httpd.yaml"]}
    assert "pa55" not in json.dumps(report)
    log = (lab.run_dir / "JobLog.demo").read_text()
    assert "pa55" not in log and "hunter2" not in log


def test_task_scope_cleans_in_each_task_with_its_own_files(lab):
    lab.run(
        "--testbed-file",
        "tb.yaml",
        "--clean-file",
        "c1.yaml",
        "--clean-scope",
        "task",
        "--clean-devices",
        "R1",
        "R3",
        "--invoke-clean",
        tasks=[("A", {}), ("B", {"clean_files": ["httpd.yaml"]})],
    )
    files = sorted(f for f in os.listdir(lab.run_dir) if f.startswith("testbed"))
    assert files == [
        "testbed_A.clean.extended.yaml",
        "testbed_A.clean.yaml",
        "testbed_B.clean.extended.yaml",
        "testbed_B.clean.yaml",
    ]
    assert (lab.run_dir / "testbed_B.clean.yaml").read_text() == (
        lab.root / "httpd.yaml"
    ).read_text()
    tasks = lab.tasks()
    cleans = {r["task"]: r for r in lab.records("clean")}
    assert set(cleans) == {"A", "B"}
    for record in cleans.values():
        # Each clean runs in its task's own process, on the named devices only.
        assert record["pid"] in tasks and record["pid"] != lab.job()["pid"]
        assert record["groups"] == [["R1", "R3"]]
    cleaned = {(r["task"], r["cleaner"], r["device"]) for r in lab.records("clean device")}
    assert cleaned == {
        ("A", "DeviceCleaner", "R1"),
        ("B", "ImageCleaner", "R1"),
        ("B", "ImageCleaner", "R3"),
    }
    reports = lab.plugin_reports()
    assert sorted(r["logfile"] for r in reports) == [
        str(lab.run_dir / "TaskLog.A"),
        str(lab.run_dir / "TaskLog.B"),
    ]


@pytest.mark.parametrize(
    "args, message",
    [
        (
            ["--clean-file", "c1.yaml", "absent.yaml"],
            "the provided clean file absent.yaml does not exist",
        ),
        (["--clean-file", "c1.yaml", "seen"], "the provided clean file seen does not exist"),
        (
            ["--logical-testbed-file", "absent.yaml", "--clean-file", "c1.yaml"],
            "the provided logical testbed file absent.yaml does not exist",
        ),
        pytest.param(
            ["--clean-file", "locked.yaml"],
            "the provided clean file locked.yaml is not readable",
            marks=pytest.mark.skipif(os.geteuid() == 0, reason="root reads every file"),
        ),
    ],
)
def test_bad_input_files_fail_the_pre_job_stage(lab, args, message):
    (lab.root / "locked.yaml").write_text("cleaners: {}\n")
    (lab.root / "locked.yaml").chmod(0)
    proc = lab.run("--testbed-file", "tb.yaml", "--invoke-clean", *args, status=1)
    assert "Caught error in plugin 'PurgoPlugin'" in proc.stdout + proc.stderr
    assert message in proc.stdout + proc.stderr
    assert lab.job() is None and lab.records() == []


DEEP = "devices: " + "[" * 5000 + "]" * 5000 + "\n"
REFUSED_DEEP = "is refused: it is nested too deep, past 100 levels (line 1)"


@pytest.mark.parametrize(
    "option, content, plugin, line",
    [
        ("--clean-file", DEEP, "PurgoPlugin", "bad.yaml " + REFUSED_DEEP),
        ("--logical-testbed-file", DEEP, "PurgoPlugin", "testbed file bad.yaml " + REFUSED_DEEP),
        ("--testbed-file", DEEP, "TestbedPlugin", "testbed file 'bad.yaml' " + REFUSED_DEEP),
        (
            "--logical-testbed-file",
            "testbed: [dyn]\ndevices: {L1: {logical: true}}\n",
            "PurgoPlugin",
            "testbed file bad.yaml: 'testbed' must be a mapping",
        ),
    ],
    ids=["deep clean file", "deep logical testbed", "deep testbed", "logical testbed list"],
)
def test_a_file_nested_too_deep_or_of_the_wrong_shape_is_one_line_naming_it(
    lab, option, content, plugin, line
):
    (lab.root / "bad.yaml").write_text(content)
    args = ["--testbed-file", "tb.yaml"] if option != "--testbed-file" else []
    proc = lab.run(*args, option, "bad.yaml", status=1)
    out = proc.stdout + proc.stderr
    assert "Caught error in plugin '%s'" % plugin in out
    assert "ValueError: " + line in out.splitlines()
    assert "RecursionError" not in out and "AttributeError" not in out
    # Refused before anything was brought up or cleaned, and before the job file ran.
    assert lab.job() is None and lab.records() == []


def test_a_configuration_without_the_job_log_still_cleans_and_runs(lab):
    config = yaml.safe_load((lab.root / "tessel.yaml").read_text())
    config["plugins"]["JobLogPlugin"] = {"enabled": False}
    (lab.root / "tessel.yaml").write_text(yaml.safe_dump(config))
    lab.run("--testbed-file", "tb.yaml", "--clean-file", "c1.yaml", "--invoke-clean")
    assert not (lab.run_dir / "JobLog.demo").exists()
    assert [r["task"] for r in lab.records("clean")] == [None]
    assert lab.job() is not None and len(lab.tasks()) == 1
    (report,) = lab.plugin_reports()
    assert "logfile" not in report


def test_without_invoke_clean_no_engine_is_built(lab):
    lab.run(
        "--testbed-file",
        "tb.yaml",
        "--clean-file",
        "c1.yaml",
        "--clean-device-image",
        "R1=/new.bin",
        "--clean-separator",
        "=",
    )
    assert [r["action"] for r in lab.records()] == ["update testbed"]
    extended = yaml.safe_load((lab.run_dir / "testbed.clean.extended.yaml").read_text())
    assert extended["devices"]["R1"] == {"images": ["/new.bin"]}
    assert (lab.run_dir / "testbed.clean1.yaml").exists() is False
    assert (lab.run_dir / "testbed.clean.yaml").exists()
    assert lab.plugin_reports() == []


def test_a_run_without_clean_options_is_harmless(lab):
    lab.run()
    assert lab.records() == []
    extended = yaml.safe_load((lab.run_dir / "testbed.clean.extended.yaml").read_text())
    assert extended == {"cleaners": {}}
    assert list(lab.tasks().values())[0]["testbed"] is None


# A testbed, a logical testbed with logical devices and a clean file: a run that brings up a
# topology.
BRINGUP_ARGS = (
    "--testbed-file",
    "tb.yaml",
    "--logical-testbed-file",
    "logical.yaml",
    "--clean-file",
    "bringup.yaml",
)


def test_job_scope_bringup_reaches_the_tasks_and_is_torn_down_after_the_job(lab):
    proc = lab.run(
        *BRINGUP_ARGS,
        "--invoke-clean",
        tasks=[("Task-1", {}), ("Task-2", {})],
    )
    job_pid = lab.job()["pid"]
    for seen in lab.tasks().values():
        assert seen["testbed"] == "dyn" and seen["devices"] == ["L1", "R1", "R2", "R3"]
    jit = yaml.safe_load((lab.run_dir / "testbed.jit_clean.yaml").read_text())
    assert jit["devices"]["L1"] == {"images": ["jit.bin"]}
    assert (lab.run_dir / "testbed.logical.yaml").exists()
    actions = [(r["action"], r["pid"]) for r in lab.records()]
    assert actions[0] == ("bringup", job_pid)
    assert actions.count(("teardown", job_pid)) == 1 and actions[-1] == ("teardown", job_pid)
    # The cleaners come from the merged configuration: every device of the topology is cleaned.
    assert [r["device"] for r in lab.records("clean device")] == ["R1", "R2", "R3", "L1"]
    # The teardown belongs to the post-job stage: after the job file and its tasks.
    out = proc.stdout
    assert out.rindex("Starting task execution") < out.index('"action": "teardown"')


def test_failing_clean_tears_down_in_the_pre_job_stage(lab):
    testbed = dict(TESTBED, devices=dict(TESTBED["devices"], R1={"reachable": False}))
    (lab.root / "tb.yaml").write_text(yaml.safe_dump(testbed))
    proc = lab.run(
        *BRINGUP_ARGS,
        "--invoke-clean",
        status=1,
    )
    assert "RuntimeError: device R1 is not reachable" in proc.stdout
    assert lab.job() is None
    actions = [r["action"] for r in lab.records()]
    assert actions.count("teardown") == 1 and actions[-1] == "teardown"


@pytest.mark.parametrize("scope, stage", [("job", "pre_job"), ("task", "pre_task")])
def test_topology_is_torn_down_once_when_another_plugin_skips_the_post_stage(lab, scope, stage):
    lab.run(
        *BRINGUP_ARGS,
        "--clean-scope",
        scope,
        tasks=[("Task-1", {}), ("Task-2", {})],
        env={"PROBE_FAILS": stage},
        status=1,  # a failed pre-job stage, or blocked tasks
    )
    bringups = [r["pid"] for r in lab.records("bringup")]
    teardowns = [r["pid"] for r in lab.records("teardown")]
    assert len(bringups) == (1 if scope == "job" else 2)
    assert sorted(teardowns) == sorted(bringups)


def test_task_scope_bringup_writes_a_just_in_time_file_per_task(lab):
    lab.run(
        *BRINGUP_ARGS,
        "--clean-scope",
        "task",
        "--invoke-clean",
        tasks=[("A", {}), ("B", {"bringup_override_kwargs": {"note": "B"}})],
    )
    for taskid in ("A", "B"):
        jit = yaml.safe_load((lab.run_dir / ("testbed_%s.jit_clean.yaml" % taskid)).read_text())
        assert jit["devices"]["L1"] == {"images": ["jit.bin"]}
    assert not (lab.run_dir / "testbed.jit_clean.yaml").exists()
    tasks = lab.tasks()
    assert {seen["testbed"] for seen in tasks.values()} == {"dyn"}
    overrides = sorted(seen["overrides"] for seen in tasks.values())
    # The task that had overrides received them merged with the bring-up's own arguments.
    assert overrides == [
        [],
        [
            "bringup_clean_config",
            "brisko",
            "clean_config",
            "debug",
            "logbay_dir",
            "logical_testbed_file",
            "note",
            "taskid",
            "testbed_file",
        ],
    ]
    for record in lab.records("bringup") + lab.records("teardown"):
        assert record["pid"] in tasks
    assert len(lab.records("teardown")) == 2


@pytest.mark.parametrize("scope", ["job", "task"])
def test_diagram_and_usage_data_when_their_packages_are_installed(lab, scope):
    lab.run(
        "--testbed-file",
        "tb.yaml",
        "--clean-scope",
        scope,
        tasks=[("A", {}), ("B", {})],
        optional=True,
    )
    events = lab.optional_events()
    usage = sorted(event[1:] for event in events if event[1] == "usage")
    assert usage == [["usage", "PurgoPlugin", "A"], ["usage", "PurgoPlugin", "B"]]
    graphs = sorted((event[3]["task_id"], event[2]) for event in events if event[1] == "graph")
    assert graphs == ([("", "lab-1")] if scope == "job" else [("A", "lab-1"), ("B", "lab-1")])
    for event in events:
        if event[1] == "graph":
            assert event[3] == {
                "task_id": event[3]["task_id"],
                "view_graph": False,
                "save_dir": str(lab.run_dir),
                "clean_dot": True,
                "file_format": "pdf",
            }
    pdfs = sorted(f for f in os.listdir(lab.run_dir) if f.endswith(".pdf"))
    assert pdfs == (["lab-1.pdf"] if scope == "job" else ["lab-1A.pdf", "lab-1B.pdf"])


@pytest.mark.parametrize(
    "program, args, shown, hidden",
    [
        ("tessel", ["run", "job", "--help"], "--clean-file", "--clean-separator"),
        ("brisko", ["--help"], "-clean_file", "-clean_separator"),
    ],
)
def test_help_shows_the_clean_and_bringup_groups(run_tessel, program, args, shown, hidden):
    proc = run_tessel(args, program=[BIN / program], status=0)
    text = proc.stdout
    assert "\nClean:\n" in text and "\nBringup:\n" in text and shown in text
    assert hidden not in text
    assert text.index("\nClean:\n") < text.index("\nBringup:\n")


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


@pytest.mark.parametrize("form", ["file", "link"])
def test_a_private_clean_file_stays_private_in_the_run_and_its_archive(lab, form):
    (lab.root / "c1.yaml").chmod(0o600)
    (lab.root / "logical.yaml").chmod(0o640)
    clean = "c1.yaml"
    if form == "link":
        (lab.root / "linked.yaml").symlink_to("c1.yaml")
        clean = "linked.yaml"
    lab.run(
        "--testbed-file",
        "tb.yaml",
        "--clean-file",
        clean,
        "--logical-testbed-file",
        "logical.yaml",
    )
    assert mode_of(lab.run_dir / "testbed.clean.yaml") == 0o600
    assert mode_of(lab.run_dir / "testbed.clean.extended.yaml") == 0o600
    assert mode_of(lab.run_dir / "testbed.logical.yaml") == 0o640
    assert mode_of(lab.run_dir / "JobLog.demo") == 0o644
    # The archive holds the private copies: no other user may read it.
    with zipfile.ZipFile(lab.archive()) as archive:
        assert "testbed.clean.yaml" in archive.namelist()
    assert mode_of(lab.archive()) == 0o600


def test_a_yaml_error_in_a_clean_file_never_shows_the_secret_it_quotes(lab):
    secret = "Hunter2Secret"
    (lab.root / "broken.yaml").write_text(
        "cleaners: {}\ndevices:\n  R1:\n    password: %s: oops\n" % secret
    )
    proc = lab.run(
        "--testbed-file",
        "tb.yaml",
        "--clean-file",
        "broken.yaml",
        "--invoke-clean",
        "--loglevel",
        "debug",
        status=1,
    )
    out = proc.stdout + proc.stderr
    assert "Caught error in plugin 'PurgoPlugin'" in out
    assert "broken.yaml is not valid YAML: mapping values are not allowed here" in out
    assert "line 4, column 28" in out
    found = lab.everything(proc)
    assert {"JobLog.demo", "archive:JobLog.demo", "results.json", "console"} <= set(found)
    # Only the copy of the user's own file holds it, as the file does.
    holding = sorted(name for name, content in found.items() if secret.encode() in content)
    assert holding == ["archive:testbed.clean.yaml", "testbed.clean.yaml"]


# Nine levels of nine aliases of the level before: 414 bytes that stand for 9**9 texts.
BOMB = "a: &a [%s]\n" % ", ".join(['"lol"'] * 9) + "".join(
    "%s: &%s [%s]\n" % (name, name, ", ".join(["*" + previous] * 9))
    for previous, name in zip("abcdefgh", "bcdefghi")
)


@pytest.mark.parametrize(
    "option, plugin, quote",
    [
        ("--clean-file", "PurgoPlugin", ""),
        ("--logical-testbed-file", "PurgoPlugin", ""),
        ("--testbed-file", "TestbedPlugin", "'"),
    ],
)
def test_a_document_of_nested_aliases_is_refused_under_a_memory_limit(lab, option, plugin, quote):
    (lab.root / "bomb.yaml").write_text(BOMB)
    args = ["--testbed-file", "tb.yaml"] if option != "--testbed-file" else []
    # Expanding the document would take several gigabytes.
    lab.run_tessel = functools.partial(
        lab.run_tessel, program=memory_limited(BIN / "tessel", "run", "job")
    )
    proc = lab.run(*args, option, "bomb.yaml", status=1)
    out = proc.stdout + proc.stderr
    assert "Caught error in plugin '%s'" % plugin in out
    assert "bomb.yaml%s is refused: its aliases expand it past 1000000 nodes" % quote in out
    assert "MemoryError" not in out and "bad_alloc" not in out
    assert lab.job() is None
