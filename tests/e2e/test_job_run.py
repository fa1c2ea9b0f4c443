"""Job files run for real through `tessel run job`: what the job logs, enters into the mail
report and which job stages run, for each way a job file can end."""

import json
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
import yaml

from helpers import alive

PLUGINS = Path(__file__).parent / "jobs"
RULE = "-" * 80

# One log record on the screen: "<date> <time> <pid> <LEVEL> <logger>: <message>", where a
# message of several lines goes on below its first line.
RECORD = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \d+ ([A-Z]+) ([\w.]+): (.*)$")
JOB = "tessel.brisko.job"
SHOWN = (JOB, "stage_probe", "tessel.brisko.plugins.bases")

OPENING = [
    ("INFO", JOB, "Starting job run: demo"),
    ("INFO", JOB, "Logbay directory: {directory}"),
    ("INFO", JOB, RULE),
]
PRE_JOB = [("INFO", "stage_probe", "stage: pre_job")]
POST_JOB = [("INFO", "stage_probe", "stage: post_job")]
CLOSING = [("INFO", JOB, RULE), ("INFO", JOB, "Job finished. Wrapping up...")]


class Run:
    def __init__(self, proc, tmp_path):
        self.proc = proc
        runs = sorted((tmp_path / "runs").glob("*")) if (tmp_path / "runs").exists() else []
        dirs = [path for path in runs if path.is_dir() and not path.is_symlink()]
        self.directory = dirs[0] if len(dirs) == 1 else None
        self.records = []
        for line in proc.stdout.splitlines():
            match = RECORD.match(line)
            if match:
                self.records.append(list(match.groups()))
            elif self.records:
                self.records[-1][2] += "\n" + line

    def log(self):
        """The records of the job, the probe plugin and the plugin base, in order."""
        return [tuple(r) for r in self.records if r[1] in SHOWN]

    def expected(self, *parts):
        lines = [line for part in parts for line in part]
        return [
            (level, name, text.replace("{directory}", str(self.directory)))
            for level, name, text in lines
        ]

    def mail_report(self):
        """The job's entries of the mail report, after the run summary that starts it."""
        summary, _, entries = (self.directory / "mail_report.txt").read_text().partition("\n\n")
        assert summary.startswith("Run summary\nJob: "), summary
        return entries


@pytest.fixture
def tessel_run(tmp_path, run_tessel):
    config = tmp_path / "tessel.yaml"
    config.write_text(
        yaml.safe_dump(
            {"plugins": {"StageProbe": {"order": 1, "enabled": True, "module": "stage_probe"}}}
        )
    )

    def run(source, *args, env=None):
        """Runs demo.py written from `source`; without a source, runs with `args` alone."""
        if source is not None:
            (tmp_path / "demo.py").write_text(textwrap.dedent(source))
        proc = run_tessel(
            [*(["demo.py"] if source is not None else []), *args],
            {"TESSEL_CONFIG": str(config)},
            env,
            pythonpath=[PLUGINS],
        )
        return Run(proc, tmp_path)

    return run


def entry(title, text):
    return "%s\n%s\n\n" % (title, text)


# ---------------------------------------------------------------------------------------------


MAINS = [
    ("def main(runtime):", {"runtime": "<runtime>"}),
    ("def main(*, runtime):", {"runtime": "<runtime>"}),
    ("def main(testbed=None, runtime=None):", {"testbed": "None", "runtime": "<runtime>"}),
    ("def main():", {}),
    ("def main(**kwargs):", {"kwargs": "{}"}),
    ("def main(testbed=None):", {"testbed": "None"}),
]


@pytest.mark.parametrize("header, expected", MAINS, ids=[header for header, _ in MAINS])
def test_main_is_called_as_it_declares(tessel_run, tmp_path, header, expected):
    run = tessel_run(
        "import json\nimport tessel.brisko\n"
        + header
        + """
    seen = {name: "<runtime>" if value is tessel.brisko.runtime else repr(value)
            for name, value in locals().items()}
    with open("received.json", "w") as out:
        json.dump(seen, out)
"""
    )
    assert run.proc.returncode == 0, run.proc.stdout + run.proc.stderr
    assert json.loads((tmp_path / "received.json").read_text()) == expected
    assert run.log() == run.expected(OPENING, PRE_JOB, POST_JOB, CLOSING)
    assert run.mail_report() == ""


NO_MAIN = (
    "RuntimeError: Jobfile 'demo' did not define main().\n"
    "Each jobfile must define a main() function as entry point\n"
)
RAISES = """\
Traceback (most recent call last):
  File "{path}", line 4, in main
    helper()
  File "{path}", line 2, in helper
    raise ValueError("boom")
ValueError: boom
"""


@pytest.mark.parametrize(
    "source, first, last",
    [
        ("x = 1\n", NO_MAIN, NO_MAIN),
        (
            'def helper():\n    raise ValueError("boom")\ndef main():\n    helper()\n',
            RAISES,
            RAISES,
        ),
        (
            "def main(:\n    pass\n",
            "Traceback (most recent call last):\n",
            "SyntaxError: invalid syntax\n",
        ),
        (
            "raise LookupError('while importing')\n",
            "Traceback (most recent call last):\n",
            "LookupError: while importing\n",
        ),
        (
            "def main(testbed):\n    pass\n",
            "TypeError: ",
            "TypeError: main() missing 1 required positional argument: 'testbed'\n",
        ),
    ],
    ids=["no main", "main raises", "does not compile", "import raises", "main needs testbed"],
)
def test_errors_of_the_job_file(tessel_run, tmp_path, source, first, last):
    run = tessel_run(source)
    # The run goes on to its end, and tells CI that it failed.
    assert run.proc.returncode == 1, run.proc.stdout + run.proc.stderr
    path = tmp_path / "demo.py"
    head = "Caught error in jobfile '%s':\n\n" % path
    log = run.log()
    message = log[len(OPENING) + len(PRE_JOB)][2]
    assert message.startswith(head + first.format(path=path))
    assert message.endswith(last.format(path=path))
    assert log == run.expected(OPENING, PRE_JOB, [("ERROR", JOB, message)], POST_JOB, CLOSING)
    assert run.mail_report() == entry("!!! Exception Occurred !!!", message)


def test_ctrl_c_in_the_job_file(tessel_run, tmp_path):
    run = tessel_run("""
        import os, signal, time

        def main():
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(30)
            open("not-interrupted", "w").close()
    """)
    assert run.proc.returncode == 130, run.proc.stdout + run.proc.stderr
    interrupted = [
        ("WARNING", JOB, "Ctrl+C keyboard interrupt detected..."),
        ("WARNING", JOB, "Aborting run & cleaning up as fast as possible..."),
    ]
    assert run.log() == run.expected(OPENING, PRE_JOB, interrupted, POST_JOB, CLOSING)
    assert run.mail_report() == entry(
        "Execution Interrupted", "Jobfile aborted due to Ctrl+C input"
    )
    assert not (tmp_path / "not-interrupted").exists()


def test_exit_request_of_the_job_file_passes(tessel_run):
    run = tessel_run("""
        import sys

        def main():
            sys.exit(3)
    """)
    assert run.proc.returncode == 1, run.proc.stdout + run.proc.stderr
    # No post-job stage and no closing lines; the runtime still writes the mail report.
    assert run.log() == run.expected(OPENING, PRE_JOB)
    assert run.mail_report() == ""


def test_what_is_left_at_exit_is_still_finalized(tessel_run, tmp_path):
    # Garbage made as the program exits, and a file the job never closed: their finalizers
    # still run and the file's buffered text reaches the disk.
    run = tessel_run("""
        import atexit

        class Cycle:
            def __del__(self):
                with open("finalized", "a") as out:
                    out.write("cycle\\n")

        def leave_garbage():
            cycle = Cycle()
            cycle.me = cycle

        kept = []

        def main():
            atexit.register(leave_garbage)
            kept.append(open("unclosed", "w"))
            kept[0].write("buffered")
    """)
    assert run.proc.returncode == 0, run.proc.stdout + run.proc.stderr
    assert (tmp_path / "finalized").read_text() == "cycle\n"
    assert (tmp_path / "unclosed").read_text() == "buffered"


def test_pre_job_failure_skips_the_job_file(tessel_run, tmp_path):
    run = tessel_run(
        """
        open("imported", "w").close()

        def main():
            open("main-called", "w").close()
    """,
        env={"STAGE_PROBE_FAIL": "1"},
    )
    assert run.proc.returncode == 1, run.proc.stdout + run.proc.stderr
    log = run.log()
    failure = log[len(OPENING) + len(PRE_JOB)]
    assert failure[:2] == ("ERROR", "tessel.brisko.plugins.bases")
    assert failure[2].startswith("Caught error in plugin '")
    assert failure[2].rstrip("\n").endswith("RuntimeError: pre-job failure on request")
    # What became of the job file, and why, in one line.
    not_run = (
        "ERROR",
        JOB,
        "The job file was not run: the pre-job stage failed "
        "(plugin 'StageProbe': RuntimeError: pre-job failure on request)",
    )
    assert log == run.expected(OPENING, PRE_JOB, [failure, not_run], CLOSING)
    assert not (tmp_path / "imported").exists() and not (tmp_path / "main-called").exists()
    assert run.mail_report() == ""


@pytest.mark.parametrize(
    "args, message",
    [
        ([], "Did you forget to provide a jobfile?"),
        (["missing.py"], "The provided jobfile 'missing.py' does not exist."),
        (["sub/../missing.py"], "The provided jobfile 'sub/../missing.py' does not exist."),
        (["."], "The provided jobfile '.' does not exist."),
    ],
)
def test_usage_errors(tessel_run, args, message):
    run = tessel_run(None, *args)
    assert run.proc.returncode == 2
    assert run.proc.stderr.startswith("usage: tessel run job ")
    assert run.proc.stderr.endswith("\ntessel run job: error: %s\n" % message)
    assert JOB not in run.proc.stdout


ENDINGS = {
    "main raises": 'raise ValueError("the job failed too")',
    "main exits": "sys.exit(3)",
}


@pytest.mark.parametrize("ending", ENDINGS)
def test_task_errors_and_dangling_tasks(tessel_run, tmp_path, ending):
    last_line = ENDINGS[ending]
    for script in ("fails.py", "hangs.py"):
        (tmp_path / script).write_text("")
    run = tessel_run(
        """
        import os
        import sys
        import time
        import tessel.brisko

        def task(script, taskid):
            return tessel.brisko.Task(script, taskid=taskid, test_harness="tiny_harness")

        def main():
            first = task("fails.py", "Task-A")
            first.start()
            first.wait()
            dangling = task("hangs.py", "Task-B")
            dangling.start()
            last = task("fails.py", "Task-C")
            last.start()
            last.wait()
            while not os.path.exists("hangs.py.pid"):
                time.sleep(0.05)
            %s
    """
        % last_line
    )
    assert run.proc.returncode == 1, run.proc.stdout + run.proc.stderr
    pid = int((tmp_path / "hangs.py.pid").read_text())
    assert not alive(pid)

    raised = ending == "main raises"
    errors = [r for r in run.log() if r[0] == "ERROR"]
    caught_head = ["Caught error in jobfile '%s':" % (tmp_path / "demo.py")] if raised else []
    assert [text.split("\n")[0] for _, _, text in errors] == caught_head + [
        "The following dangling tasks have been found:"
    ]
    dangling = errors[-1][2]
    script_lines = ["    - Task-B: %s" % script for script in ("hangs.py", tmp_path / "hangs.py")]
    assert dangling in [
        "The following dangling tasks have been found:\n%s\n\nThese tasks have "
        "been forcifully terminated. Did you forget to call task.wait()?" % line
        for line in script_lines
    ]
    # Each later entry goes first: the task errors in task order, then the dangling tasks,
    # then the job file's error.
    report = run.mail_report()
    titles = [line for line in report.split("\n") if line.startswith(("!!! ", "Execution"))]
    assert titles == [
        "!!! Exception in Task - Task-A !!!",
        "!!! Exception in Task - Task-C !!!",
        "!!! Dangling Tasks Detected !!!",
    ] + (["!!! Exception Occurred !!!"] if raised else [])
    caught = entry("!!! Exception Occurred !!!", errors[0][2]) if raised else ""
    assert report.endswith(entry("!!! Dangling Tasks Detected !!!", dangling) + caught)
    assert "ValueError: harness failure in fails.py" in report.split("!!! Dangling")[0]
    # An exit request passes after the clean-up: no post-job stage and no closing lines.
    ending_lines = run.expected(POST_JOB, CLOSING) if raised else []
    assert run.log() == run.expected(OPENING, PRE_JOB) + errors + ending_lines


# --- the debugger words ----------------------------------------------------------------------

DEBUGGED_HARNESS = """\
from tessel.results import Passed


class QuinReporter:
    def __init__(self, **kwargs):
        pass


class Main:
    def run(self, testable, reporter=None, **kwargs):
        answer = 6 * 7
        breakpoint()
        return Passed
"""

# What is typed at the debugger's prompt: the answer shows that the task child read it.
TYPED = 'p "the debugger read %d" % answer\nc\n'


@pytest.mark.parametrize(
    "program, style, word, read",
    [
        ("tessel", None, "--pdb", True),
        ("tessel", None, "-pdb", True),
        ("brisko", None, "-pdb", True),
        ("tessel", "legacy", "-pdb", True),
        ("tessel", "legacy", "--pdb", True),
        ("tessel", None, None, False),
    ],
)
def test_the_debugger_words_give_a_task_child_the_input(
    tmp_path, run_environment, program, style, word, read
):
    (tmp_path / "debugged_harness.py").write_text(DEBUGGED_HARNESS)
    (tmp_path / "step.py").write_text("")
    (tmp_path / "demo.py").write_text(
        "import tessel.brisko\n\n"
        "def main():\n"
        '    tessel.brisko.run("step.py", taskid="Task-1", test_harness="debugged_harness")\n'
    )
    env = run_environment(
        {"TESSEL_CLI_STYLE": style} if style else None,
        pythonpath=[tmp_path],
        drop=("PYTHONBREAKPOINT",),
    )
    command = [str(Path(sys.executable).parent / program)]
    command += ["run", "job"] if program == "tessel" else []
    # The input is a pipe that ends: without the word the debugger reads its end and quits.
    proc = subprocess.run(
        [*command, "demo.py", *([word] if word else [])],
        cwd=tmp_path,
        env=env,
        input=TYPED,
        capture_output=True,
        text=True,
        timeout=90,
    )
    assert ("'the debugger read 42'" in proc.stdout) is read, proc.stdout[-3000:]
    # Read, the debugger went on and the step passed; unread, it quit and the task errored.
    assert proc.returncode == (0 if read else 1), proc.stdout[-3000:] + proc.stderr[-3000:]
    assert ("Tasks: 1 (passed 1)" if read else "Tasks: 1 (errored 1)") in proc.stdout


@pytest.mark.parametrize("style, first", [(None, "--pdb, -pdb"), ("legacy", "-pdb, --pdb")])
def test_the_debugger_words_are_in_the_help(run_tessel, style, first):
    proc = run_tessel(["--help"], {"TESSEL_CLI_STYLE": style} if style else None, status=0)
    assert "\n  %s " % first in proc.stdout


# --- the summary -----------------------------------------------------------------------------


def test_the_summary_counts_the_tasks_and_lists_them_as_they_started(tessel_run, tmp_path):
    for script in ("passes.py", "fails.py", "hangs.py"):
        (tmp_path / script).write_text("")
    # Running side by side, their children reach the report service in no set order.
    run = tessel_run("""
        import tessel.brisko

        def main():
            tasks = [tessel.brisko.Task(script, taskid=taskid, test_harness="tiny_harness")
                     for taskid, script in (("Task-B", "passes.py"), ("Task-A", "fails.py"),
                                            ("Task-C", "passes.py"))]
            for task in tasks:
                task.start()
            for task in tasks:
                task.wait()
        """)
    assert run.proc.returncode == 1, run.proc.stdout + run.proc.stderr
    tasks = "Tasks: 3 (passed 2, errored 1)"
    # The reason ends with the harness's error.
    reason = "Caught error during task execution: Task-A: fails.py: "
    reason += "ValueError: harness failure in fails.py"
    cases = "Test cases: passed 2, passx 0, failed 0, errored 1, aborted 0, blocked 0, skipped 0"
    summary = (run.directory / "mail_report.txt").read_text().split("\n\n")[0].splitlines()
    assert summary[3:] == [
        tasks,
        cases,
        "Tasks in the order they started:",
        "    Task-B (passes.py): passed",
        "    Task-A (fails.py): errored - " + reason,
        "    Task-C (passes.py): passed",
    ]
    end = [r[2] for r in run.records if r[1] == "tessel.brisko.main"]
    assert end[-6:-2] == [
        tasks,
        cases,
        "Tasks that did not pass, in the order they started:",
        "    Task-A (fails.py): errored - " + reason,
    ]


def test_the_summary_shows_control_characters_as_escapes(tessel_run, tmp_path):
    (tmp_path / "fails.py").write_text("")
    # The job file holds the escapes; the task id holds the characters.
    run = tessel_run(r"""
        import tessel.brisko

        def main():
            tessel.brisko.run("fails.py", taskid="ctl\x01\x1b[31m\t", test_harness="tiny_harness")
        """)
    assert run.proc.returncode == 1, run.proc.stdout + run.proc.stderr
    shown = r"ctl\x01\x1b[31m\x09"
    line = "    %s (fails.py): errored - Caught error during task execution: %s: fails.py: %s" % (
        shown,
        shown,
        "ValueError: harness failure in fails.py",
    )
    end = [r[2] for r in run.records if r[1] == "tessel.brisko.main"]
    assert end[-3] == line
    mail = (run.directory / "mail_report.txt").read_text()
    assert mail.split("\n\n")[0].splitlines()[-1] == line
    # The task's own entry too: its title and its error's text.
    assert "!!! Exception in Task - %s !!!" % shown in mail
    assert not re.search(r"[\x00-\x08\x0b-\x1f]", mail.replace("\n", ""))
