"""Real runs through `tessel run job`: the test suite and the plugin sections that reach the
report service, the tallies read back after the job, and the reports written at the end."""

import base64
import json
import os
import sys
from pathlib import Path

import pytest

from helpers import free_port
import yaml

# Each message the job process sends to the report service, as one JSON line, so that a test
# can read the fields in the order they were sent; a result value is written as its repr, which
# shows its reason. The run itself is the console script's, unchanged.
SPY_RUNNER = """\
import json, os, sys
from tessel.reporter.client import ReportClient
from tessel.cli.main import main

send = ReportClient._send
job_process = os.getpid()

def spy(self, op, fields, *args, **kwargs):
    if os.getpid() == job_process:
        with open(os.environ["QUIN_SPY_FILE"], "a") as out:
            out.write(json.dumps([op, list(fields.items())], default=repr) + "\\n")
    return send(self, op, fields, *args, **kwargs)

ReportClient._send = spy
sys.exit(main(["run", "job", *sys.argv[1:]]))
"""

# A plugin whose pre-job stage reports three sections under its plugin reporter; its post-job
# stage writes what the job read back from the results explorer.
PROBE_PLUGIN = """\
import json, os
from tessel.brisko.plugins.bases import BasePlugin


class QuinProbe(BasePlugin):
    def pre_job(self, job, reporter):
        reporter.start()
        with reporter.report("passes"):
            pass
        try:
            with reporter.report("raises"):
                raise ValueError("the device went away")
        except ValueError:
            pass
        with reporter.report("fails") as section:
            section.failed("not clean")

    def post_job(self, job):
        explorer = job.details()
        tallies = {"summary": dict(explorer.summary), "results": dict(job.results),
                   "section_results": dict(job.section_results)}
        with open(os.path.join(self.runtime.directory, "tallies.json"), "w") as out:
            json.dump(tallies, out)
"""

# Two test cases and a common setup and cleanup, with steps that pass, fail and skip.
SCRIPT = """\
from tessel import quintest


class Setup(quintest.CommonSetup):
    @quintest.subsection
    def connect(self):
        pass


class Ping(quintest.Testcase):
    @quintest.test
    def ping(self):
        pass

    @quintest.test
    def ping_again(self):
        pass


class Trace(quintest.Testcase):
    @quintest.test
    def trace(self):
        assert False, "no route"


class Cleanup(quintest.CommonCleanup):
    @quintest.subsection
    def disconnect(self):
        quintest.skip("nothing to disconnect")
"""

JOB = """\
import os
import tessel.brisko


def main(runtime):
    if os.environ.get("BREAK_XML"):
        # The XML report is written aside and renamed; a directory in its place makes that fail.
        os.mkdir(os.path.join(runtime.directory, "results.xml"))
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "script.py")
    tessel.brisko.run(script, taskid="Task-1")
"""


class Run:
    def __init__(self, proc, tmp_path):
        self.proc = proc
        runs = tmp_path / "runs"
        dirs = [p for p in runs.iterdir() if p.is_dir() and not p.is_symlink()]
        assert len(dirs) == 1, proc.stdout + proc.stderr
        self.directory = dirs[0]
        spy = tmp_path / "spy.jsonl"
        self.messages = (
            [json.loads(line) for line in spy.read_text().splitlines()] if spy.exists() else []
        )

    def fields(self, op):
        return [fields for name, fields in self.messages if name == op]

    def results(self):
        return json.loads((self.directory / "results.json").read_text())

    def files(self):
        return sorted(os.listdir(self.directory))


@pytest.fixture
def tessel_run(tmp_path, run_tessel, no_leftover_processes):
    (tmp_path / "quin_probe.py").write_text(PROBE_PLUGIN)
    (tmp_path / "script.py").write_text(SCRIPT)
    (tmp_path / "demo.py").write_text(JOB)
    (tmp_path / "spy_runner.py").write_text(SPY_RUNNER)

    def run(*args, config=None, spy=True, env=None):
        settings = {"plugins": {"QuinProbe": {"order": 1, "enabled": True, "module": "quin_probe"}}}
        settings.update(config or {})
        (tmp_path / "tessel.yaml").write_text(yaml.safe_dump(settings))
        proc = run_tessel(
            ["demo.py", *args],
            {
                "TESSEL_CONFIG": str(tmp_path / "tessel.yaml"),
                "QUIN_SPY_FILE": str(tmp_path / "spy.jsonl"),
            },
            env,
            program=[sys.executable, tmp_path / "spy_runner.py"] if spy else None,
            pythonpath=[tmp_path],
            drop=("TESSEL_REQUEST_ID", "TESSEL_BACKEND", "TESSEL_SUITE_ID", "BREAK_XML"),
        )
        return Run(proc, tmp_path)

    return run


def assert_tallies_equal_the_sections_run(run):
    [task] = run.results()["tasks"]
    ran = {}
    for section in task["sections"]:
        ran[section["result"]] = ran.get(section["result"], 0) + 1
    assert ran == {"passed": 2, "failed": 1, "skipped": 1}

    steps = {}
    for section in task["sections"]:
        for step in section["sections"]:
            steps[step["result"]] = steps.get(step["result"], 0) + 1
    tallies = json.loads((run.directory / "tallies.json").read_text())
    expected = dict.fromkeys(
        ["passed", "passx", "failed", "errored", "aborted", "blocked", "skipped"], 0
    )
    assert tallies["summary"] == tallies["results"] == dict(expected, **ran)
    assert {k: v for k, v in tallies["section_results"].items() if v} == steps


def test_test_suite_carries_the_build_information_in_order_and_the_tallies_match(
    tessel_run, tmp_path, always_sent_fields
):
    run = tessel_run(
        "--image",
        "img-1.2",
        "--release",
        "17.3",
        "--meta",
        "owner=ops",
        "--meta",
        '{"build": 42}',
        "--suite-name",
        "nightly",
        env={"TESSEL_REQUEST_ID": "req-5", "TESSEL_SUITE_ID": "suite-8"},
    )
    assert run.proc.returncode == 1, run.proc.stdout + run.proc.stderr

    [opening] = run.fields("start_testsuite")
    keys = [key for key, _ in opening]
    assert keys[:13] == always_sent_fields
    # The job file is outside any git repository, so no xref.
    assert keys[13:] == ["image", "release", "meta"]
    opening = dict(opening)
    assert (opening["name"], opening["suite_name"], opening["image"], opening["release"]) == (
        "demo",
        "nightly",
        "img-1.2",
        "17.3",
    )
    assert opening["meta"] == {"owner": "ops", "build": 42}
    assert opening["jobfile"] == str(tmp_path / "demo.py")
    assert opening["archivefile"] == str(run.directory) + ".zip"

    [closing] = run.fields("stop_testsuite")
    assert closing == [
        ["name", "demo"],
        ["num_tasks", 1],
        ["image", "img-1.2"],
        ["release", "17.3"],
        ["meta", {"owner": "ops", "build": 42}],
    ]
    assert run.fields("add_testsuite_extra") == [
        [["request_id", "req-5"], ["backend", None]],
        [["suite_id", "suite-8"]],
    ]

    suite = run.results()
    assert (suite["suite_name"], suite["image"], suite["meta"], suite["num_tasks"]) == (
        "nightly",
        "img-1.2",
        {"owner": "ops", "build": 42},
        1,
    )
    assert suite["extra"] == {"request_id": "req-5", "backend": None, "suite_id": "suite-8"}
    assert_tallies_equal_the_sections_run(run)


@pytest.mark.parametrize(
    "passx_on_fail, results",
    [
        (
            False,
            [
                "Passed",
                "Errored.clone('ValueError: the device went away')",
                "Failed.clone('not clean')",
            ],
        ),
        (True, ["Passed", "Passx", "Passx"]),
    ],
)
def test_plugin_sections_reach_the_report_service(tessel_run, passx_on_fail, results):
    config = {"reporter": {"plugin": {"passx_on_fail": True}}} if passx_on_fail else {}
    run = tessel_run(config=config)
    assert run.proc.returncode == 1, run.proc.stdout + run.proc.stderr

    [start] = run.fields("start_plugin")
    assert [key for key, _ in start] == ["id", "name", "type", "job_id"]
    assert dict(start)["type"] == "PreJobPlugin" and dict(start)["name"] == "QuinProbe"
    # The stop of each plugin section carries its result; the repr shows the reason.
    stops = [fields for fields in run.fields("stop_section") if fields]
    assert stops[:3] == [[["result", result]] for result in results]

    [plugin] = run.results()["plugins"]
    assert plugin["id"] == dict(start)["id"] and plugin["job_id"] == run.results()["id"]
    names = [section["id"] for section in plugin["sections"]]
    assert names == ["passes", "raises", "fails"]
    expected = ["passed", "passx", "passx"] if passx_on_fail else ["passed", "errored", "failed"]
    assert [section["result"] for section in plugin["sections"]] == expected
    assert [section["type"] for section in plugin["sections"]] == ["PluginSection"] * 3
    reasons = [section.get("result_reason") for section in plugin["sections"]]
    if passx_on_fail:
        assert reasons == [None, None, None]
    else:
        assert reasons == [None, "ValueError: the device went away", "not clean"]


@pytest.mark.parametrize(
    "args, config, style, xml",
    [
        ((), {}, None, True),
        (("--no-xml-report",), {}, None, False),
        (("-no_xml_report",), {}, "legacy", False),
        ((), {"report": {"xml": False}}, None, False),
    ],
)
def test_xml_report_switches(tessel_run, args, config, style, xml):
    env = {"TESSEL_CLI_STYLE": style} if style else {}
    run = tessel_run(*args, config=config, spy=False, env=env)
    assert run.proc.returncode == 1, run.proc.stdout + run.proc.stderr
    assert "results.json" in run.files()
    assert ("results.xml" in run.files()) is xml
    assert "report.sock" not in run.files()


def test_xml_report_error_is_logged_and_the_run_goes_on(tessel_run):
    run = tessel_run(spy=False, env={"BREAK_XML": "1"})
    assert run.proc.returncode == 1, run.proc.stdout + run.proc.stderr
    output = run.proc.stdout
    # One line: the service's refusal names the file and the reason.
    [line] = [line for line in output.splitlines() if "Error when generating XML:" in line]
    assert "ERROR tessel.brisko.reporter.quin: Error when generating XML: cannot write " in line
    assert line.endswith("results.xml: Is a directory")
    files = run.files()
    assert "results.json" in files and (run.directory / "results.xml").is_dir()
    assert not [name for name in files if name.endswith(".tmp")], "no temporary file is left"
    assert "report.sock" not in files  # the server was stopped after the failure
    assert Path(str(run.directory) + ".zip").exists()
    assert output.index("Error when generating XML:") < output.index("Archive:")


# --- the forms of --meta -------------------------------------------------------------------


def test_meta_in_every_form_merges_in_order_into_the_results(tessel_run, tmp_path, web):
    www, base = web
    (www / "meta.yaml").write_text("from_url: yes\nshared: url\n")
    (tmp_path / "meta.json").write_text('{"from_file": [1, 2], "shared": "file"}')
    encoded = base64.b64encode(
        json.dumps({"from_base64": {"deep": True}, "shared": "from base64"}).encode()
    ).decode()
    assert encoded.endswith("=")  # padded, so it would be key=value if not recognised
    credentials = base.replace("http://", "http://metauser:metapass@")
    forms = [
        '{"from_json": 1, "shared": "json"}',
        credentials + "/meta.yaml",
        "meta.json",
        encoded,
        "owner=ops",
    ]
    run = tessel_run(*[word for form in forms for word in ("--meta", form)], spy=False)
    assert run.proc.returncode == 1, run.proc.stdout + run.proc.stderr
    expected = {
        "from_json": 1,
        "shared": "from base64",
        "from_url": True,
        "from_file": [1, 2],
        "from_base64": {"deep": True},
        "owner": "ops",
    }
    assert list(run.results()["meta"].items()) == list(expected.items())
    # The base64 form, the last to set "shared", won over the earlier ones.
    # The address's user information is nowhere in what the runs leave.
    for path in (tmp_path / "runs").rglob("*"):
        if path.is_file():
            data = path.read_bytes()
            assert b"metapass" not in data and b"metauser" not in data, path


@pytest.mark.parametrize(
    "value, shown, reason",
    [
        ("absent.yaml", "'absent.yaml'", ": no such file"),
        ("list.yaml", "'list.yaml'", " does not hold a JSON or YAML mapping"),
        ("{URL}/list.yaml", "'{URL}/list.yaml'", " does not hold a JSON or YAML mapping"),
        ("{URL}/absent.yaml", "'{URL}/absent.yaml'", " cannot be fetched: HTTP 404"),
        (
            "http://who:secret@127.0.0.1:{CLOSED}/m.yaml",
            "'http://******@127.0.0.1:{CLOSED}/m.yaml'",
            " cannot be fetched: ConnectionError",
        ),
        # A secret's value on the line after its key.
        ('{"password":\n"S3cret", bad}', """'{"password": ******'""", " is not valid JSON: "),
    ],
    ids=[
        "missing file",
        "file of a list",
        "URL of a list",
        "URL not found",
        "unreachable",
        "secret on the next line",
    ],
)
def test_meta_that_cannot_be_read_stops_the_run_before_it_starts(
    tmp_path, run_tessel, web, value, shown, reason
):
    www, base = web
    for folder in (tmp_path, www):
        (folder / "list.yaml").write_text("- a\n- b\n")
    (tmp_path / "job.py").write_text("def main():\n    open('ran', 'w').close()\n")
    places = {"{URL}": base, "{CLOSED}": str(free_port("127.0.0.1"))}
    for key, text in places.items():
        value, shown = value.replace(key, text), shown.replace(key, text)
    proc = run_tessel(["job.py", "--meta", "ok=1", "--meta", value], status=2)
    [line] = proc.stderr.splitlines()
    assert line.startswith("tessel run job: error: meta value " + shown + reason), line
    assert "Traceback" not in proc.stdout + proc.stderr
    assert "secret" not in proc.stderr.lower()
    runs = tmp_path / "runs"
    assert not (runs.exists() and list(runs.iterdir())) and not (tmp_path / "ran").exists()
