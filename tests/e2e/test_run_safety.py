"""Real runs through `tessel run job` given bad input or an unsafe place: a configuration that
cannot be used, malformed option values, a job file whose name is too long, a runs directory that
others can write to, links planted beside a run, a lax umask and a secret on the command line."""

import datetime
import json
import os
import stat
import sys
import zipfile
from pathlib import Path

import pytest
import yaml

BIN = Path(sys.executable).parent

JOB = """\
import os
from tessel.brisko import run


def main():
    run(testscript=os.path.join(os.path.dirname(__file__), "script.py"), taskid="T1")
"""

SCRIPT = """\
import logging
from tessel import quintest


class CommonSetup(quintest.CommonSetup):
    @quintest.subsection
    def step(self):
        logging.getLogger("user.script").info("script ran")
"""


@pytest.fixture
def job(tmp_path):
    (tmp_path / "script.py").write_text(SCRIPT)
    (tmp_path / "demo.py").write_text(JOB)
    return tmp_path / "demo.py"


def run_dirs(runs):
    if not runs.exists():
        return []
    return [path for path in runs.iterdir() if path.is_dir() and not path.is_symlink()]


def assert_refused(proc, runs, culprit, one_line=True):
    """Exit status 2, no traceback, the error naming the culprit on one line (the last, after
    the usage of an option error), and nothing left in the runs directory."""
    assert proc.returncode == 2, (proc.stdout[-2000:], proc.stderr[-2000:])
    assert "Traceback" not in proc.stdout + proc.stderr
    lines = proc.stderr.splitlines()
    if one_line:
        assert len(lines) == 1, proc.stderr
    assert lines[-1].startswith("tessel run job: error: ") and culprit in lines[-1], lines[-1]
    assert run_dirs(runs) == [] and not list(runs.glob("*.zip"))


BROKEN_MODULES = {
    "raises_on_import.py": "raise RuntimeError('cannot start here')\n",
    "bad_syntax.py": "def broken(:\n",
    "no_plugin.py": "X = 1\n",
    "needs_missing.py": "import module_that_is_not_there\n",
}


@pytest.mark.parametrize(
    "config, culprit",
    [
        ({"plugins": {"Gone": {"order": 5, "module": "not_installed_here"}}}, "plugins.Gone"),
        ({"plugins": {"Boom": {"order": 5, "module": "raises_on_import"}}}, "cannot start here"),
        ({"plugins": {"Syntax": {"order": 5, "module": "bad_syntax"}}}, "plugins.Syntax"),
        ({"plugins": {"NoSuch": {"order": 5, "module": "no_plugin"}}}, "no plugin class 'NoSuch'"),
        (
            {"plugins": {"Needs": {"order": 5, "module": "needs_missing"}}},
            "module_that_is_not_there",
        ),
        # A built-in plugin's module that is present, named by the user's configuration.
        ({"plugins": {"Other": {"order": 5, "module": "tessel.brisko.plugins.logs"}}}, "Other"),
        ({"plugins": {"LogWarnings": {"order": float("inf")}}}, "plugins.LogWarnings"),
        ({"plugins": {"LogWarnings": {"order": float("nan")}}}, "plugins.LogWarnings"),
        ({"components": {"job": {"class": "tessel.brisko.job.NoJob"}}}, "components.job"),
        ({"components": {"job": {"class": "nowhere.Job"}}}, "'nowhere'"),
        ({"components": {"job": {"class": "Job"}}}, "not a dotted class path: 'Job'"),
    ],
    ids=[
        "module missing",
        "module raises",
        "module syntax",
        "class missing",
        "dependency missing",
        "class of another name",
        "order inf",
        "order nan",
        "component class missing",
        "component module missing",
        "component not dotted",
    ],
)
def test_configuration_that_cannot_be_used_stops_the_run(
    tmp_path, run_tessel, job, config, culprit
):
    modules = tmp_path / "modules"
    modules.mkdir()
    for name, text in BROKEN_MODULES.items():
        (modules / name).write_text(text)
    path = tmp_path / "tessel.yaml"
    path.write_text(yaml.safe_dump(config))
    proc = run_tessel([job], {"TESSEL_CONFIG": str(path)}, pythonpath=[modules])
    assert_refused(proc, tmp_path / "runs", culprit)


@pytest.mark.parametrize(
    "text, how, culprit",
    [
        ("plugins:\n  - [unclosed\n", "env", "not valid YAML"),
        (None, "env", "missing.yaml"),
        ("[" * 5000 + "]" * 5000, "env", "nested too deep"),
        ("just text\n", "option", "must hold a mapping"),
        ("plugins: {a: 1\n", "option", "not valid YAML"),
    ],
    ids=["bad YAML", "missing", "nested too deep", "no mapping", "bad YAML by option"],
)
def test_configuration_file_that_cannot_be_read_stops_the_run(
    tmp_path, run_tessel, job, text, how, culprit
):
    path = tmp_path / "missing.yaml"
    if text is not None:
        path = tmp_path / "tessel.yaml"
        path.write_text(text)
    if how == "env":
        proc = run_tessel([job], {"TESSEL_CONFIG": str(path)})
    else:
        proc = run_tessel([job, "--tessel-configuration", path])
    assert_refused(proc, tmp_path / "runs", culprit)
    assert "TESSEL_CONFIG" in proc.stderr if how == "env" else True


DEEP = "[" * 40 + "1" + "]" * 40


@pytest.mark.parametrize(
    "meta, culprit",
    [
        ("tags={1, 2}", "not plain JSON data: set"),
        ("raw=b'x'", "not plain JSON data: bytes"),
        ("pair=(1, 2)", "not plain JSON data: tuple"),
        ("z=1j", "not plain JSON data: complex"),
        ('{"x": NaN}', "not valid JSON"),
        ("deep=" + DEEP, "nested deeper than 32 levels"),
        ('{"deep": %s}' % DEEP, "nested deeper than 32 levels"),
        ('{"a": ' * 3000 + "1" + "}" * 3000, "nested deeper than 32 levels"),
    ],
    ids=["set", "bytes", "tuple", "complex", "nan", "deep literal", "deep json", "very deep json"],
)
def test_meta_that_is_not_plain_json_data_is_a_usage_error(
    tmp_path, run_tessel, job, meta, culprit
):
    proc = run_tessel([job, "--meta", meta])
    assert_refused(proc, tmp_path / "runs", culprit, one_line=False)
    assert "meta value" in proc.stderr.splitlines()[-1]


# 225 bytes leave room for the archive's name, but not for the temporary name it is written
# under first.
@pytest.mark.parametrize("length", [240, 225])
def test_job_file_name_too_long_for_its_run_files(tmp_path, run_tessel, job, length):
    name = "j" * length + ".py"
    (tmp_path / name).write_text("def main():\n    pass\n")
    proc = run_tessel([name])
    assert_refused(proc, tmp_path / "runs", "job file name too long: 'jjjj")
    assert proc.stderr.rstrip().endswith("so at most 214 bytes fit")


def test_job_file_name_at_the_limit_runs_and_is_archived(tmp_path, run_tessel, swept):
    name = "j" * 214 + ".py"
    (tmp_path / name).write_text("def main():\n    pass\n")
    proc = run_tessel([name, "--html-logs"], swept)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "could not be written" not in proc.stdout + proc.stderr
    assert [path.suffix for path in (tmp_path / "runs").glob("j*.zip")] == [".zip"]


@pytest.mark.parametrize(
    "args, culprit",
    [
        (["--archive-name", "sub/name"], "archive name 'sub/name' must be a file name"),
        (["--loglevel", "chatty"], "invalid level 'chatty'"),
        (["--archive-dir", "{job}"], "is not a directory"),
    ],
)
def test_bad_run_arguments_are_usage_errors(tmp_path, run_tessel, job, args, culprit):
    proc = run_tessel([job, *(arg.format(job=job) for arg in args)])
    assert_refused(proc, tmp_path / "runs", culprit, one_line=False)


def test_archive_name_taken_is_refused_before_the_run(tmp_path, run_tessel, job):
    (tmp_path / "archives").mkdir()
    (tmp_path / "archives" / "nightly.zip").write_text("an earlier archive")
    proc = run_tessel([job, "--archive-dir", "archives", "--archive-name", "nightly"])
    assert_refused(proc, tmp_path / "runs", "already exists", one_line=False)
    assert (tmp_path / "archives" / "nightly.zip").read_text() == "an earlier archive"


@pytest.mark.usefixtures("swept")
@pytest.mark.parametrize(
    "program, args",
    [
        (None, ["--archive-dir", "archives/new", "--archive-name", "nightly"]),
        ([BIN / "brisko"], ["-archive_dir", "archives/new", "-archive_name", "nightly.zip"]),
    ],
)
def test_archive_goes_where_the_run_arguments_say(tmp_path, run_tessel, job, swept, program, args):
    proc = run_tessel([job, *args], swept, program=program, status=0)
    (run_dir,) = run_dirs(tmp_path / "runs")
    archive = tmp_path / "archives" / "new" / "nightly.zip"
    assert "Archive: %s\n" % archive in proc.stdout
    assert not list((tmp_path / "runs").glob("*.zip"))
    with zipfile.ZipFile(archive) as zf:
        assert "TaskLog.T1" in zf.namelist()
    assert stat.S_IMODE((tmp_path / "archives").stat().st_mode) & 0o022 == 0


@pytest.mark.usefixtures("swept")
def test_no_archive(tmp_path, run_tessel, job, swept):
    proc = run_tessel([job, "--no-archive", "--archive-name", "ignored"], swept, status=0)
    (run_dir,) = run_dirs(tmp_path / "runs")
    assert (run_dir / "TaskLog.T1").exists()
    assert "Archive:" not in proc.stdout
    assert list(tmp_path.rglob("*.zip")) == []


@pytest.mark.usefixtures("swept")
@pytest.mark.parametrize("form", ["separate", "attached"])
def test_loglevel_debug_shows_debug_records_and_the_token_stays_masked(
    tmp_path, run_tessel, job, swept, form
):
    token = "s3cr3t-T0k3n"
    secret = ["--liveview-callback-token", token]
    if form == "attached":
        secret = ["--liveview-callback-token=" + token]
    quiet = run_tessel([job, *secret], swept, status=0)
    assert "DEBUG" not in quiet.stdout
    proc = run_tessel([job, "--loglevel", "debug", *secret], swept, status=0)
    run_dir = max(run_dirs(tmp_path / "runs"))
    job_log = (run_dir / "JobLog.demo").read_text()
    # The environment debug plugin's records, now shown and logged.
    assert " DEBUG tessel.brisko.plugins.debug: Command line: " in proc.stdout
    assert " DEBUG tessel.brisko.plugins.debug: Command line: " in job_log
    shown = "--liveview-callback-token ******"
    if form == "attached":
        shown = "--liveview-callback-token=******"
    assert shown in job_log
    cli = json.loads((run_dir / "results.json").read_text())["cli"]
    assert shown.split(" ")[-1] in cli
    for path in [*run_dir.rglob("*"), Path(str(run_dir) + ".zip")]:
        if path.is_file():
            assert token.encode() not in path.read_bytes(), path
    assert token not in proc.stdout + proc.stderr


def assert_private(path):
    mode = path.lstat().st_mode
    if not stat.S_ISLNK(mode):
        assert stat.S_IMODE(mode) & 0o022 == 0, "%s is %o" % (path, stat.S_IMODE(mode))


@pytest.mark.usefixtures("swept")
def test_no_file_of_a_run_is_writable_by_others_whatever_the_umask(
    tmp_path, run_tessel, job, swept
):
    job.chmod(0o666)  # its copy in the run directory must not keep this
    previous = os.umask(0)
    try:
        run_tessel(
            [job, "--html-logs", "--tabulo"],
            swept,
            {"TESSEL_RUNS_DIR": str(tmp_path / "new" / "runs")},
            status=0,
        )
    finally:
        os.umask(previous)
    runs = tmp_path / "new" / "runs"
    (run_dir,) = run_dirs(runs)
    made = [tmp_path / "new", runs, run_dir, *run_dir.rglob("*"), Path(str(run_dir) + ".zip")]
    names = {path.name for path in made}
    assert {"JobLog.demo", "TaskLog.T1", "demo.py", "mail_report.txt", "results.json"} <= names
    assert {"rerun.results", "tabulo.xml", "report.html", "TaskLog.demo.html"} <= names
    assert {"testbed.clean.extended.yaml"} <= names
    for path in made:
        assert_private(path)


@pytest.mark.parametrize("mode", [0o777, 0o775])
def test_runs_directory_others_can_write_without_sticky_bit_is_refused(
    tmp_path, run_tessel, job, mode
):
    runs = tmp_path / "runs"
    runs.mkdir()
    runs.chmod(mode)
    proc = run_tessel([job])
    assert_refused(proc, runs, "sticky bit")
    assert str(runs) in proc.stderr


@pytest.mark.usefixtures("swept")
def test_links_planted_in_a_shared_runs_directory_are_never_written_through(
    tmp_path, run_tessel, job, swept
):
    runs = tmp_path / "runs"
    runs.mkdir()
    runs.chmod(0o1777)  # shared, as /tmp is
    victim = tmp_path / "victim"
    victim.write_text("keep")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (runs / "demo").symlink_to(elsewhere)
    # The names the run's directory and archive can take over the next seconds.
    now = datetime.datetime.now()
    for second in range(-2, 60):
        stamp = (now + datetime.timedelta(seconds=second)).strftime("%Y%m%dT%H%M%S")
        (runs / ("demo.%s.zip" % stamp)).symlink_to(victim)
        (runs / ("demo.%s-1" % stamp)).symlink_to(elsewhere)
    run_tessel([job], swept, status=0)
    (run_dir,) = run_dirs(runs)
    assert (run_dir / "TaskLog.T1").exists()
    assert zipfile.is_zipfile(str(run_dir) + ".zip")
    assert not Path(str(run_dir) + ".zip").is_symlink()
    assert victim.read_text() == "keep"
    assert list(elsewhere.iterdir()) == []


@pytest.mark.usefixtures("swept")
def test_the_password_of_an_address_on_the_command_line_is_masked(tmp_path, run_tessel, job, swept):
    password = "pw-0f-the-clean-server"
    address = "https://tester:%s@127.0.0.1:9/clean.yaml" % password
    proc = run_tessel([job, "--clean-file", address], swept)
    run_dir = max(run_dirs(tmp_path / "runs"))
    cli = json.loads((run_dir / "results.json").read_text())["cli"]
    assert "https://******@127.0.0.1:9/clean.yaml" in cli
    for path in [*run_dir.rglob("*"), Path(str(run_dir) + ".zip")]:
        if path.is_file():
            assert password.encode() not in path.read_bytes(), path
    assert password not in proc.stdout + proc.stderr


# A run whose label is read from the file named first: one word longer than a command line
# of the system may hold.
LABELLED = """\
import sys
from tessel.cli.main import main

with open(sys.argv[1]) as stream:
    label = stream.read()
sys.exit(main(["run", "job", *sys.argv[2:], "--label", label]))
"""


@pytest.mark.usefixtures("swept")
def test_a_megabyte_argument_is_masked_in_one_pass(tmp_path, run_tessel, job, swept):
    # Letters that end before any "://", then an address: the shape on which a backtracking
    # search costs most (about 16 s for 120 KB, and four times that for each doubling).
    label = "a" * 1_000_000 + " https://tester:pw-in-the-label@127.0.0.1/x"
    (tmp_path / "label.txt").write_text(label)
    run_tessel(
        [tmp_path / "label.txt", job],
        swept,
        program=[sys.executable, "-c", LABELLED],
        status=0,
    )
    (run_dir,) = run_dirs(tmp_path / "runs")
    cli = json.loads((run_dir / "results.json").read_text())["cli"]
    assert "a" * 1_000_000 + " https://******@127.0.0.1/x" in cli
    assert b"pw-in-the-label" not in (run_dir / "JobLog.demo").read_bytes()
