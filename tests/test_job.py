"""The job component: its options, the checks on the job file, and the run of one job file."""

import argparse
import datetime
import logging
import os
import sys
import textwrap
import types

import pytest

from tessel import configuration as cfg
from tessel.brisko import job as job_module
from tessel.brisko.base import Component
from tessel.brisko.job import Job
from tessel.brisko.plugins.stages import PluginStage
from tessel.brisko.synchro import ManagerLost
from tessel.datastructures import MetaClassFactory
from tessel.results import Errored, Failed, Passed, ResultCounter, Skipped

from helpers import assert_signatures

RULE = "-" * 80


# ---------------------------------------------------------------------------------------------
# A small stand-in for the runtime: a real argparse parser, and fakes that record every call
# the job makes on the plugin manager, the reporter, the task manager and the mail report.


class Plugins:
    def __init__(self, calls, failed=False):
        self.calls, self.failed, self.objects = calls, failed, []
        self.plugins = []

    def __iter__(self):
        return iter(self.plugins)

    def run(self, obj, *, stage):
        self.objects.append(obj)
        self.calls.append(("plugins.run", stage))

    def has_errors(self, *, stage):
        self.calls.append(("plugins.has_errors", stage))
        return self.failed


class JobReporter:
    def __init__(self, calls):
        self.calls = calls

    def start(self, job):
        self.calls.append(("reporter.start", job))

    def stop(self):
        self.calls.append(("reporter.stop",))


class Reporter:
    def __init__(self, calls):
        self.calls = calls

    def child(self):
        self.calls.append(("reporter.child",))
        return JobReporter(self.calls)


class Contents(list):
    def insert(self, title, text, index):
        assert index == 0
        super().insert(index, (title, text))


class FakeTask:
    def __init__(self, taskid, error=None, alive=False):
        self.taskid = self.name = taskid
        self.testscript = "/scripts/%s.py" % taskid
        self.error = error
        self.alive = alive


class Tasks:
    def __init__(self, calls, tasks=()):
        self.calls, self.tasks = calls, list(tasks)

    @property
    def active(self):
        self.calls.append(("tasks.active",))
        return [t for t in self.tasks if t.alive]

    @property
    def errors(self):
        self.calls.append(("tasks.errors",))
        return [t for t in self.tasks if t.error]

    def terminate(self):
        self.calls.append(("tasks.terminate",))
        for task in self.tasks:
            task.alive = False

    def note_plugin_processes(self):
        self.calls.append(("tasks.note_plugin_processes",))

    def close_starts(self):
        self.calls.append(("tasks.close_starts",))

    def end_left_behind(self, after_job_file=False):
        self.calls.append(("tasks.end_left_behind", after_job_file))

    def report_results(self):
        self.calls.append(("tasks.report_results",))


def make_parser(legacy_cli=False):
    parser = argparse.ArgumentParser(prog="tessel run job")
    Job.configure_parser(parser, legacy_cli)
    return parser


def make_runtime(argv=(), tasks=(), failed=False, explorer=None):
    calls = []
    parser = make_parser()
    runtime = types.SimpleNamespace(
        args=parser.parse_args(list(argv)),
        parser=parser,
        directory="/runs/demo.1",
        plugins=Plugins(calls, failed),
        reporter=Reporter(calls),
        tasks=Tasks(calls, tasks),
        mail_report=types.SimpleNamespace(contents=Contents()),
        calls=calls,
    )

    def details():
        calls.append(("details",))
        return explorer

    runtime.details = details
    return runtime


@pytest.fixture(autouse=True)
def forget_job_modules():
    """Job files are imported as modules; drop them so tests do not see each other's."""
    before = set(sys.modules)
    yield
    for name in set(sys.modules) - before:
        if name.startswith(job_module.MODULE_PREFIX):
            del sys.modules[name]


@pytest.fixture
def jobfile(tmp_path):
    def write(source):
        path = tmp_path / "demo.py"
        path.write_text(textwrap.dedent(source))
        return path

    return write


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG, logger="tessel.brisko.job")

    def of(level=logging.DEBUG):
        return [
            (r.levelname, r.getMessage())
            for r in caplog.records
            if r.name == "tessel.brisko.job" and r.levelno >= level
        ]

    return of


def new_job(path, tasks=(), failed=False, explorer=None, argv=()):
    runtime = make_runtime([str(path), *argv], tasks=tasks, failed=failed, explorer=explorer)
    job = Job(runtime)
    runtime.job = job
    return job, runtime


# ---------------------------------------------------------------------------------------------
# The module and the class


def test_module_globals_in_import_order():
    names = [
        "os",
        "sys",
        "logging",
        "inspect",
        "pathlib",
        "argparse",
        "cfg",
        "ResultCounter",
        "MetaClassFactory",
        "FlexImporter",
        "get_time",
        "logic_str",
        "utils",
        "PluginStage",
        "StopSignals",
        "Terminated",
        "HungUp",
        "Component",
        "__brisko_infra__",
        "logger",
        "MODULE_PREFIX",
        "Job",
    ]
    assert_signatures(
        job_module,
        dict.fromkeys(names),
        defined=lambda name, _: not name.startswith("__") or name == "__brisko_infra__",
    )
    assert job_module.cfg is cfg and job_module.Component is Component
    assert job_module.utils is sys.modules["tessel.brisko.utils"]
    assert job_module.__brisko_infra__ is True
    assert job_module.logger is logging.getLogger("tessel.brisko.job")
    assert job_module.MODULE_PREFIX == "tessel.brisko.jobs."


def test_class_is_a_component_made_by_its_metaclass():
    assert type(Job) is MetaClassFactory
    assert Job.__bases__ == (Component,)
    assert (Job.__module__, Job.__qualname__) == ("tessel.brisko.job", "Job")
    members = [
        "report",
        "configure_parser",
        "__init__",
        "generate_uid",
        "details",
        "update_job",
        "run",
    ]
    assert_signatures(
        Job,
        dict.fromkeys(members),
        defined=lambda name, _: (
            name not in ("__module__", "__doc__", "__dict__", "__weakref__", "__qualname__")
        ),
    )
    assert isinstance(vars(Job)["configure_parser"], classmethod)
    assert isinstance(vars(Job)["generate_uid"], staticmethod)


SIGNATURES = {
    "__init__": "(self, runtime, jobfile=None, job_uid=None)",
    "configure_parser": "(parser, legacy_cli=True)",
    "generate_uid": "(jobfile)",
    "details": "(self)",
    "update_job": "(self)",
    "run": "(self)",
}


@pytest.mark.parametrize("member", SIGNATURES)
def test_signatures(member):
    assert_signatures(Job, {member: SIGNATURES[member]})


def test_subclass_in_python_overrides_what_run_calls(jobfile):
    calls = []

    class MyJob(Job):
        def __init__(self, runtime, **kwargs):
            super().__init__(runtime, **kwargs)
            self.extra = True

        def details(self):
            calls.append("details")
            return None

        def update_job(self):
            calls.append("update_job")
            super().update_job()

        @staticmethod
        def generate_uid(jobfile):
            return "fixed"

    path = jobfile("def main():\n    pass\n")
    runtime = make_runtime([str(path)])
    job = MyJob(runtime)
    assert (job.uid, job.extra, type(job).__mro__[1]) == ("fixed", True, Job)
    job.run()
    assert calls == ["update_job", "details"]
    assert ("details",) not in runtime.calls


# ---------------------------------------------------------------------------------------------
# Options

OPTIONS = [
    ("job_uid", "-job_uid", "--job-uid"),
    ("tessel_configuration", "-tessel_configuration", "--tessel-configuration"),
    ("test_suite", "-test_suite", "--test-suite"),
    ("suite_name", "-suite_name", "--suite-name"),
    ("task_uids", "-task_uids", "--task-uids"),
]


@pytest.mark.parametrize("legacy_cli", [True, False, 1, 0, "", "yes"])
def test_options_are_registered_in_one_form(legacy_cli):
    parser = argparse.ArgumentParser()
    assert Job.configure_parser(parser, legacy_cli) is parser
    registered = {s: a.dest for a in parser._actions for s in a.option_strings}
    for dest, legacy, modern in OPTIONS:
        wanted, other = (legacy, modern) if legacy_cli else (modern, legacy)
        assert registered.get(wanted) == dest and other not in registered
    positional = [a for a in parser._actions if not a.option_strings and a.dest != "help"]
    assert [(a.dest, a.nargs, a.metavar, a.default) for a in positional] == [
        ("jobfile", "?", "JOBFILE", None)
    ]


def test_option_default_form_is_legacy():
    parser = argparse.ArgumentParser()
    Job.configure_parser(parser)
    args = parser.parse_args(["j.py", "-job_uid", "u", "-suite_name", "s"])
    assert (args.jobfile, args.job_uid, args.suite_name) == ("j.py", "u", "s")


def test_option_values_and_defaults():
    parser = make_parser()
    args = parser.parse_args([])
    assert vars(args) == {
        "jobfile": None,
        "job_uid": None,
        "tessel_configuration": None,
        "test_suite": None,
        "suite_name": None,
    }
    args = parser.parse_args(
        [
            "j.py",
            "--job-uid",
            "u1",
            "--tessel-configuration",
            "c.yaml",
            "--test-suite",
            "old",
            "--suite-name",
            "new",
            "--task-uids",
            "Or('Task-[12]')",
        ]
    )
    assert (
        args.jobfile,
        args.job_uid,
        args.tessel_configuration,
        args.test_suite,
        args.suite_name,
    ) == ("j.py", "u1", "c.yaml", "old", "new")
    assert args.task_uids("Task-1") and not args.task_uids("Task-3")
    assert repr(args.task_uids) == "Or('Task-[12]')"


def test_task_uids_are_made_by_the_logic_str_of_the_module(monkeypatch):
    monkeypatch.setattr(job_module, "logic_str", lambda text: ("parsed", text))
    assert make_parser().parse_args(["--task-uids", "x"]).task_uids == ("parsed", "x")


def test_bad_task_uids_are_a_usage_error(capsys):
    with pytest.raises(SystemExit) as exit_info:
        make_parser().parse_args(["--task-uids", "Or("])
    assert exit_info.value.code == 2
    assert "argument --task-uids" in capsys.readouterr().err


def test_help_groups_hide_the_test_suite_option():
    text = make_parser().format_help()
    heads = [line for line in text.splitlines() if line.endswith(":") and not line.startswith(" ")]
    assert heads[-3:] == ["Job Information:", "Suite Info:", "Tasks:"]
    assert "test-suite" not in text and "test_suite" not in text
    assert "  JOBFILE               target jobfile to be launched" in text
    # An empty metavar: no value placeholder after the option.
    assert "  --job-uid             Unique ID identifiying this job run" in text
    assert "  --tessel-configuration \n" in text
    assert "[--job-uid] [--tessel-configuration]" in text
    assert "--suite-name SUITE_NAME" in text
    assert "--task-uids LOGIC" in text
    assert "eg: \"Or('Task-[12]')\"" in " ".join(text.split())


def test_parser_errors_pass():
    parser = make_parser()
    with pytest.raises(argparse.ArgumentError):
        Job.configure_parser(parser, False)


# ---------------------------------------------------------------------------------------------
# Construction


def test_attributes_in_order(jobfile, monkeypatch):
    monkeypatch.chdir(jobfile("").parent)
    os.mkdir("sub")
    runtime = make_runtime(["./sub/../demo.py"])
    job = Job(runtime)
    unset = [
        "starttime",
        "stoptime",
        "elapsedtime",
        "testbed",
        "testbed_file",
        "image",
        "release",
        "branch",
        "meta",
        "jobfile_error",
    ]
    assert list(vars(job)) == [
        "runtime",
        "job_type",
        "uid",
        "name",
        "suite_name",
        "file",
        "rerun_dict",
        "rerun_condition",
        "results",
        "section_results",
        *unset,
        "interrupted",
    ]
    assert job.runtime is runtime
    assert job.interrupted is False
    assert (job.job_type, job.name, job.suite_name) == ("brisko", "demo", "demo")
    assert job.file == os.path.join(os.getcwd(), "demo.py")
    assert job.rerun_dict is None and job.rerun_condition == []
    assert isinstance(job.results, ResultCounter) and isinstance(job.section_results, ResultCounter)
    assert job.results is not job.section_results
    for name in unset:
        assert getattr(job, name) is None
    for name in ("component", "label", "file_hash"):
        assert not hasattr(job, name)


def test_two_jobs_share_no_list_or_counter(jobfile):
    path = jobfile("")
    first, second = Job(make_runtime([str(path)])), Job(make_runtime([str(path)]))
    assert first.rerun_condition is not second.rerun_condition
    assert first.results is not second.results
    assert first.section_results is not second.section_results


def test_file_keeps_symbolic_links(tmp_path, jobfile):
    link = tmp_path / "link.py"
    link.symlink_to(jobfile(""))
    job = Job(make_runtime([str(link)]))
    assert (job.file, job.name) == (str(link), "link")


@pytest.mark.parametrize(
    "argument, option, expected",
    [
        ("arg.py", "opt.py", "arg"),
        (None, "opt.py", "opt"),
        ("", "opt.py", "opt"),
    ],
)
def test_jobfile_argument_wins_over_the_option(tmp_path, monkeypatch, argument, option, expected):
    monkeypatch.chdir(tmp_path)
    for name in ("arg.py", "opt.py"):
        (tmp_path / name).write_text("")
    job = Job(make_runtime([option]), jobfile=argument)
    assert job.name == expected and job.file == str(tmp_path / (expected + ".py"))


@pytest.mark.parametrize(
    "argument, option, expected",
    [
        ("arg-uid", "opt-uid", "arg-uid"),
        (None, "opt-uid", "opt-uid"),
        ("", "opt-uid", "opt-uid"),
    ],
)
def test_job_uid_argument_wins_over_the_option(jobfile, monkeypatch, argument, option, expected):
    monkeypatch.setattr(job_module, "get_time", lambda: pytest.fail("time read"))
    job = Job(make_runtime([str(jobfile("")), "--job-uid", option]), job_uid=argument)
    assert job.uid == expected


def test_options_and_parser_are_read_only_when_needed(jobfile):
    path = jobfile("")

    class Args:
        test_suite = suite_name = None

        def __getattr__(self, name):
            raise AssertionError("read " + name)

    runtime = make_runtime()
    runtime.args = Args()
    del runtime.parser
    job = Job(runtime, jobfile=str(path), job_uid="u")
    assert (job.name, job.uid) == ("demo", "u")


@pytest.mark.parametrize(
    "argv, message",
    [
        ([], "Did you forget to provide a jobfile?"),
        ([""], "Did you forget to provide a jobfile?"),
        (["missing.py"], "The provided jobfile 'missing.py' does not exist."),
        (["sub/missing.py"], "The provided jobfile 'sub/missing.py' does not exist."),
        (["."], "The provided jobfile '.' does not exist."),
    ],
)
def test_usage_errors(tmp_path, monkeypatch, capsys, argv, message):
    monkeypatch.chdir(tmp_path)
    runtime = make_runtime(argv)
    with pytest.raises(SystemExit) as exit_info:
        Job(runtime)
    assert exit_info.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith("usage: tessel run job ")
    assert err.endswith("tessel run job: error: %s\n" % message)


class NoReadOs:
    """The os module, except that nothing may be read: the check cannot fail as root."""

    def __init__(self):
        self.checked = []

    def __getattr__(self, name):
        return getattr(os, name)

    def access(self, path, mode):
        self.checked.append((path, mode))
        return False


def test_unreadable_jobfile_is_a_usage_error(jobfile, monkeypatch, capsys):
    path = jobfile("")
    monkeypatch.chdir(path.parent)
    fake_os = NoReadOs()
    monkeypatch.setattr(job_module, "os", fake_os)
    with pytest.raises(SystemExit) as exit_info:
        Job(make_runtime(["demo.py"]))
    assert exit_info.value.code == 2
    assert capsys.readouterr().err.endswith(
        "error: Jobfile 'demo.py' cannot be read: invalid permissions\n"
    )
    assert fake_os.checked == [("demo.py", os.R_OK)]


def test_missing_jobfile_is_not_checked_for_permissions(tmp_path, monkeypatch, capsys):
    fake_os = NoReadOs()
    monkeypatch.setattr(job_module, "os", fake_os)
    with pytest.raises(SystemExit):
        Job(make_runtime([str(tmp_path / "missing.py")]))
    assert "does not exist" in capsys.readouterr().err and fake_os.checked == []


@pytest.mark.parametrize(
    "argv, suite, warned",
    [
        ([], "demo", False),
        (["--suite-name", "nightly"], "nightly", False),
        (["--test-suite", "old"], "old", True),
        (["--test-suite", "old", "--suite-name", "nightly"], "old", True),
    ],
)
def test_suite_name_and_deprecated_test_suite(jobfile, records, argv, suite, warned):
    job, runtime = new_job(jobfile(""), argv=argv)
    assert job.suite_name == suite
    assert runtime.args.suite_name == (None if suite == "demo" else suite)
    warning = (
        "WARNING",
        "DeprecationWarning: --test-suite is deprecated. Use --suite-name instead",
    )
    assert records() == ([warning] if warned else [])


def test_deprecation_names_double_dash_forms_in_legacy_form(jobfile, records):
    parser = make_parser(legacy_cli=True)
    runtime = make_runtime()
    runtime.args = parser.parse_args([str(jobfile("")), "-test_suite", "old"])
    assert Job(runtime).suite_name == "old"
    assert "--test-suite is deprecated. Use --suite-name" in records()[0][1]


def test_errors_of_outside_calls_pass(jobfile):
    runtime = make_runtime([str(jobfile(""))])
    del runtime.args.suite_name
    with pytest.raises(AttributeError):
        Job(runtime)


def test_report_is_the_current_mail_report_and_read_only(jobfile):
    job, runtime = new_job(jobfile(""))
    assert job.report is runtime.mail_report
    runtime.mail_report = replacement = object()
    assert job.report is replacement
    with pytest.raises(AttributeError):
        job.report = None


# ---------------------------------------------------------------------------------------------
# The job uid

NOW = datetime.datetime(2021, 3, 5, 14, 3, 27, 123456)


@pytest.mark.parametrize(
    "path, stem",
    [
        ("jobs/demo.py", "demo"),
        ("/abs/x.tar.gz", "x.tar"),
        ("name.", "name."),
        (".hidden", ".hidden"),
        ("noext", "noext"),
    ],
)
def test_generate_uid(monkeypatch, path, stem):
    monkeypatch.setattr(job_module, "get_time", lambda: NOW)
    assert Job.generate_uid(path) == stem + "." + NOW.strftime("%Y%b%d_%H:%M:%S.%f")


@pytest.mark.parametrize(
    "file, name, uid_stem",
    [
        ("x.tar.gz", "x.tar", "x.tar"),
        # The uid keeps a trailing dot that the name drops.
        ("odd.", "odd", "odd."),
    ],
)
def test_uid_of_a_job_is_its_stem_and_the_time(tmp_path, monkeypatch, file, name, uid_stem):
    monkeypatch.setattr(job_module, "get_time", lambda: NOW)
    path = tmp_path / file
    path.write_text("")
    job = Job(make_runtime([str(path)]))
    assert job.name == name
    assert job.uid == uid_stem + "." + NOW.strftime("%Y%b%d_%H:%M:%S.%f")
    assert job.uid.startswith(uid_stem + ".2021")
    assert job.generate_uid("a/b.py") == "b." + NOW.strftime("%Y%b%d_%H:%M:%S.%f")


# ---------------------------------------------------------------------------------------------
# The run: sequence, the main() contract and the handling of the job file's errors


def run_job(job):
    job.run()
    return job.runtime.mail_report.contents


def test_normal_run_sequence_and_log(jobfile, records):
    path = jobfile("""
        def main(runtime):
            runtime.calls.append(("main", runtime))
    """)
    job, runtime = new_job(path)
    assert job.run() is None
    assert runtime.plugins.objects == [job, job]
    reporter_start = ("reporter.start", job)
    assert runtime.calls == [
        ("plugins.run", PluginStage.pre_job),
        ("reporter.child",),
        reporter_start,
        ("plugins.has_errors", PluginStage.pre_job),
        ("tasks.note_plugin_processes",),
        ("main", runtime),
        ("tasks.close_starts",),
        ("tasks.active",),
        ("tasks.end_left_behind", True),
        ("tasks.errors",),
        ("tasks.report_results",),
        ("reporter.stop",),
        ("details",),
        ("plugins.run", PluginStage.post_job),
    ]
    assert records() == [
        ("INFO", "Starting job run: demo"),
        ("INFO", "Logbay directory: /runs/demo.1"),
        ("INFO", RULE),
        ("INFO", RULE),
        ("INFO", "Job finished. Wrapping up..."),
    ]
    assert list(runtime.mail_report.contents) == []
    module = sys.modules["tessel.brisko.jobs.demo"]
    assert module.__file__ == job.file


RUNTIME = object()  # stands for the run's runtime in the table

MAINS = {
    "positional runtime": ("def main(runtime):", {"runtime": RUNTIME}),
    "keyword-only runtime": ("def main(*, runtime):", {"runtime": RUNTIME}),
    "runtime after another": (
        "def main(testbed=None, runtime=None):",
        {"testbed": None, "runtime": RUNTIME},
    ),
    "no parameters": ("def main():", {}),
    "arbitrary keywords": ("def main(**kwargs):", {"kwargs": {}}),
    "arbitrary positionals": ("def main(*args):", {"args": ()}),
    "testbed with a default": ("def main(testbed='tb'):", {"testbed": "tb"}),
}


@pytest.mark.parametrize("signature", MAINS)
def test_main_receives_runtime_only_when_it_declares_it(jobfile, signature):
    header, expected = MAINS[signature]
    path = jobfile("received = []\n" + header + "\n    received.append(dict(locals()))\n")
    job, runtime = new_job(path)
    assert list(run_job(job)) == []
    (arguments,) = sys.modules["tessel.brisko.jobs.demo"].received
    assert arguments == {k: runtime if v is RUNTIME else v for k, v in expected.items()}


@pytest.mark.parametrize(
    "source, last_line",
    [
        (
            "def main(testbed):\n    pass\n",
            "TypeError: main() missing 1 required positional argument: 'testbed'",
        ),
        (
            "x = 1\n",
            "RuntimeError: Jobfile 'demo' did not define main().\n"
            "Each jobfile must define a main() function as entry point",
        ),
        ("def main(:\n", "SyntaxError: invalid syntax"),
        ("raise ValueError('at import')\n", "ValueError: at import"),
        ("def main():\n    raise ValueError('in main')\n", "ValueError: in main"),
        (
            "import no_such_module_for_tessel\n",
            "ModuleNotFoundError: No module named 'no_such_module_for_tessel'",
        ),
        (
            "def __getattr__(name):\n    raise KeyError(name)\n",
            "RuntimeError: Jobfile 'demo' did not define main().\n"
            "Each jobfile must define a main() function as entry point",
        ),
    ],
)
def test_errors_of_the_job_file_are_logged_and_reported(jobfile, records, source, last_line):
    path = jobfile(source)
    job, runtime = new_job(path)
    contents = run_job(job)
    assert len(contents) == 1
    title, text = contents[0]
    assert title == "!!! Exception Occurred !!!"
    assert text.startswith("Caught error in jobfile '%s':\n\n" % path)
    assert text.rstrip("\n").endswith(last_line)
    assert records(logging.WARNING) == [("ERROR", text)]
    # What the runtime reads for the run's exit status.
    assert (job.jobfile_error, job.interrupted) == (text, False)
    # The run goes on: clean-up, reporter stop, tallies, post-job stage, closing lines.
    assert runtime.calls[-7:] == [
        ("tasks.active",),
        ("tasks.end_left_behind", True),
        ("tasks.errors",),
        ("tasks.report_results",),
        ("reporter.stop",),
        ("details",),
        ("plugins.run", PluginStage.post_job),
    ]
    assert records()[-1] == ("INFO", "Job finished. Wrapping up...")


def test_missing_main_is_reported_without_the_lookup_error(jobfile):
    job, runtime = new_job(jobfile("x = 1\n"))
    ((title, text),) = run_job(job)
    assert "AttributeError" not in text and "During handling" not in text


def test_caught_error_text_is_filter_exception_of_the_handled_error(jobfile, monkeypatch):
    seen = []

    def filter_exception(*args):
        seen.append((args, sys.exc_info()))
        return 12345  # any object: its text form is used

    monkeypatch.setattr(job_module.utils, "filter_exception", filter_exception)
    path = jobfile("def main():\n    raise ValueError('boom')\n")
    job, runtime = new_job(path)
    ((title, text),) = run_job(job)
    assert text == "Caught error in jobfile '%s':\n\n12345" % path
    ((args, info),) = seen
    assert args == info and isinstance(args[1], ValueError) and args[0] is ValueError
    assert args[2] is not None and args[2] is args[1].__traceback__
    assert sys.exc_info() == (None, None, None)


def test_filtered_traceback_shows_the_job_file_frames(jobfile):
    path = jobfile("""
        def helper():
            raise ValueError('deep')

        def main():
            helper()
    """)
    job, _ = new_job(path)
    ((_, text),) = run_job(job)
    assert text.count('File "%s"' % path) == 2 and "in helper" in text
    assert text.splitlines()[2] == "Traceback (most recent call last):"


def test_keyboard_interrupt_is_logged_and_reported(jobfile, records):
    path = jobfile("def main():\n    raise KeyboardInterrupt\n")
    job, runtime = new_job(path)
    contents = run_job(job)
    assert list(contents) == [("Execution Interrupted", "Jobfile aborted due to Ctrl+C input")]
    assert (job.jobfile_error, job.interrupted) == (None, True)
    assert records(logging.WARNING) == [
        ("WARNING", "Ctrl+C keyboard interrupt detected..."),
        ("WARNING", "Aborting run & cleaning up as fast as possible..."),
    ]
    assert runtime.calls[-1] == ("plugins.run", PluginStage.post_job)
    assert records()[-1] == ("INFO", "Job finished. Wrapping up...")


@pytest.mark.parametrize(
    "source, error",
    [
        ("import sys\ndef main():\n    sys.exit(3)\n", SystemExit),
        ("def main():\n    raise GeneratorExit\n", GeneratorExit),
    ],
)
def test_exit_request_passes_after_the_clean_up(jobfile, records, source, error):
    task = FakeTask("Task-1", error="trace", alive=True)
    job, runtime = new_job(jobfile(source), tasks=[task])
    with pytest.raises(error):
        job.run()
    assert runtime.calls[4:] == [
        ("tasks.note_plugin_processes",),
        ("tasks.close_starts",),
        ("tasks.active",),
        ("tasks.terminate",),
        ("tasks.end_left_behind", True),
        ("tasks.errors",),
        ("tasks.report_results",),
    ]
    assert [title for title, _ in runtime.mail_report.contents] == [
        "!!! Exception in Task - Task-1 !!!",
        "!!! Dangling Tasks Detected !!!",
    ]
    assert ("INFO", "Job finished. Wrapping up...") not in records()


def test_pre_job_failure_skips_the_job_file(jobfile, records):
    path = jobfile("def main(:\n")  # never compiled
    job, runtime = new_job(path, tasks=[FakeTask("Task-1", error="x", alive=True)], failed=True)
    assert job.run() is None
    assert runtime.calls == [
        ("plugins.run", PluginStage.pre_job),
        ("reporter.child",),
        ("reporter.start", job),
        ("plugins.has_errors", PluginStage.pre_job),
        ("reporter.stop",),
        ("details",),
    ]
    assert list(runtime.mail_report.contents) == []
    assert "tessel.brisko.jobs.demo" not in sys.modules
    assert records() == [
        ("INFO", "Starting job run: demo"),
        ("INFO", "Logbay directory: /runs/demo.1"),
        ("INFO", RULE),
        ("ERROR", NOT_RUN),
        ("INFO", RULE),
        ("INFO", "Job finished. Wrapping up..."),
    ]


NOT_RUN = "The job file was not run: the pre-job stage failed"
LOST = "the run's manager was lost: its plugins' errors can no longer be read"


class ErrorsOfALostManager:
    def get(self, key):
        raise ManagerLost()


class FailingPlugin:
    """A plugin as the plugin base keeps its errors: by stage key, in a store that a lost
    manager took with it, or noted in the process that could not keep them."""

    def __init__(self, name, error=None, unkept=False, lost=False):
        self.name = name
        self.errors = ErrorsOfALostManager() if lost else {"pre_job": error} if error else {}
        if unkept:
            self.unkept_errors = {"pre_job"}

    @staticmethod
    def fmt_stage_name(stage):
        return stage.value


class PluginOfItsOwnKind:
    def __init__(self, name, failed):
        self.name, self.failed = name, failed

    def has_errors(self, stage):
        assert stage is PluginStage.pre_job
        return self.failed


TRACEBACK = 'Traceback (most recent call last):\n  File "p.py", line 1\nRuntimeError: boom\n\n'


@pytest.mark.parametrize(
    "plugins, lost, why",
    [
        (
            [FailingPlugin("A", TRACEBACK), FailingPlugin("B")],
            False,
            "plugin 'A': RuntimeError: boom",
        ),
        (
            [FailingPlugin("A", TRACEBACK), FailingPlugin("B", "ValueError: x")],
            False,
            "plugin 'A': RuntimeError: boom; plugin 'B': ValueError: x",
        ),
        ([PluginOfItsOwnKind("C", True), PluginOfItsOwnKind("D", False)], False, "plugin 'C'"),
        # What the lost manager kept can no longer tell which failed; an error raised after it
        # was lost is known in this process.
        (
            [FailingPlugin("A", unkept=True), FailingPlugin("B", lost=True)],
            True,
            "plugin 'A'; " + LOST,
        ),
        ([FailingPlugin("B", lost=True)], True, LOST),
    ],
    ids=["one", "two", "own kind", "lost after one failed", "lost"],
)
def test_the_job_file_not_run_names_the_failed_plugins(jobfile, records, plugins, lost, why):
    job, runtime = new_job(jobfile("def main():\n    pass\n"), failed=True)
    runtime.plugins.plugins = plugins
    if lost:
        runtime.synchro = types.SimpleNamespace(lost="the manager's process ended")
    job.run()
    assert records(logging.ERROR) == [("ERROR", "%s (%s)" % (NOT_RUN, why))]


def test_interrupt_outside_the_job_file_stage_is_not_handled(jobfile):
    job, runtime = new_job(jobfile("def main():\n    pass\n"))

    def interrupted(obj, stage):
        raise KeyboardInterrupt

    runtime.plugins.run = interrupted
    with pytest.raises(KeyboardInterrupt):
        job.run()
    assert runtime.calls == [] and list(runtime.mail_report.contents) == []


# ---------------------------------------------------------------------------------------------
# Clean-up: dangling tasks and task errors


def test_dangling_tasks_are_terminated_then_logged_and_reported(jobfile, records):
    tasks = [FakeTask("Task-1", alive=True), FakeTask("Task-2"), FakeTask("Task-3", alive=True)]
    job, runtime = new_job(jobfile("def main():\n    pass\n"), tasks=tasks)
    log_seen_at_terminate = []
    terminate = runtime.tasks.terminate
    runtime.tasks.terminate = lambda: (log_seen_at_terminate.append(len(records())), terminate())
    contents = run_job(job)
    message = (
        "The following dangling tasks have been found:\n"
        "    - Task-1: /scripts/Task-1.py\n"
        "    - Task-3: /scripts/Task-3.py\n"
        "\nThese tasks have been forcifully terminated. Did you forget to call "
        "task.wait()?"
    )
    assert list(contents) == [("!!! Dangling Tasks Detected !!!", message)]
    assert records(logging.ERROR) == [("ERROR", message)]
    assert runtime.calls.count(("tasks.terminate",)) == 1
    assert log_seen_at_terminate == [3]  # before the error was logged


def test_mail_report_order(jobfile):
    tasks = [
        FakeTask("A", error="trace A"),
        FakeTask("B", alive=True),
        FakeTask("C", error="trace C"),
    ]
    job, runtime = new_job(jobfile("def main():\n    raise ValueError('x')\n"), tasks=tasks)
    runtime.mail_report.contents.insert("earlier", "entry", 0)
    titles = [title for title, _ in run_job(job)]
    assert titles == [
        "!!! Exception in Task - A !!!",
        "!!! Exception in Task - C !!!",
        "!!! Dangling Tasks Detected !!!",
        "!!! Exception Occurred !!!",
        "earlier",
    ]
    assert runtime.mail_report.contents[0] == ("!!! Exception in Task - A !!!", "trace A")


def test_clean_run_writes_nothing(jobfile, records):
    job, runtime = new_job(jobfile("def main():\n    pass\n"), tasks=[FakeTask("T")])
    assert list(run_job(job)) == [] and records(logging.WARNING) == []
    assert ("tasks.terminate",) not in runtime.calls


def test_error_in_the_clean_up_replaces_the_pending_one(jobfile):
    job, runtime = new_job(
        jobfile("import sys\ndef main():\n    sys.exit(4)\n"), tasks=[FakeTask("T", alive=True)]
    )

    def terminate():
        raise OSError("cannot terminate")

    runtime.tasks.terminate = terminate
    with pytest.raises(OSError) as info:
        job.run()
    assert isinstance(info.value.__context__, SystemExit)
    assert ("reporter.stop",) not in runtime.calls


def test_error_in_a_handler_passes_after_the_clean_up(jobfile):
    job, runtime = new_job(
        jobfile("def main():\n    raise ValueError('job')\n"), tasks=[FakeTask("T", error="trace")]
    )

    class Broken(Contents):
        def insert(self, title, text, index):
            if title == "!!! Exception Occurred !!!":
                raise LookupError("mail report full")
            super().insert(title, text, index)

    runtime.mail_report.contents = Broken()
    with pytest.raises(LookupError) as info:
        job.run()
    assert isinstance(info.value.__context__, ValueError)
    assert info.value.__context__.__traceback__ is not None
    assert list(runtime.mail_report.contents) == [("!!! Exception in Task - T !!!", "trace")]
    assert ("reporter.stop",) not in runtime.calls


def test_clean_up_also_follows_an_interrupt(jobfile):
    job, runtime = new_job(
        jobfile("def main():\n    raise KeyboardInterrupt\n"), tasks=[FakeTask("T", alive=True)]
    )
    titles = [title for title, _ in run_job(job)]
    assert titles == ["!!! Dangling Tasks Detected !!!", "Execution Interrupted"]


# ---------------------------------------------------------------------------------------------
# Tallies


def section(kind, result, sections=()):
    return types.SimpleNamespace(type=kind, result=result, sections=list(sections))


def explorer(tasks):
    return types.SimpleNamespace(
        summary={"passed": 2, "failed": 1},
        starttime="start",
        stoptime="stop",
        runtime=12.5,
        tasks=[types.SimpleNamespace(sections=sections) for sections in tasks],
    )


EXPLORER = explorer(
    [
        [
            section(
                "Testcase",
                Failed,
                [
                    section("TestSection", Passed),
                    section("SetupSection", Failed, [section("TestSection", Errored)]),
                ],
            ),
            section("CommonSetup", Passed, [section("Subsection", Passed)]),
        ],
        [section("Testcase", Passed, [section("testsection", Skipped), section("Other", None)])],
    ]
)


@pytest.mark.parametrize(
    "setting, names, counts",
    [
        (None, [], {"passed": 2, "failed": 1, "skipped": 1, "none": 1}),
        ("", [], {"passed": 2, "failed": 1, "skipped": 1, "none": 1}),
        ("TestSection  SUBsection", ["testsection", "subsection"], {"passed": 2, "skipped": 1}),
        ("setupsection", ["setupsection"], {"failed": 1}),
        ("nothing", ["nothing"], {}),
    ],
)
def test_update_job_counts_second_level_sections(jobfile, records, setting, names, counts):
    job, runtime = new_job(jobfile(""), explorer=EXPLORER)
    with cfg.temporary({"report.sections": setting}):
        assert job.update_job() is None
    assert dict(job.results) == dict(ResultCounter(), passed=2, failed=1)
    assert (job.starttime, job.stoptime, job.elapsedtime) == ("start", "stop", 12.5)
    expected = dict(ResultCounter())
    expected.update(counts)
    assert dict(job.section_results) == expected
    assert records() == [
        ("DEBUG", "Reporting section names: %s" % names),
        ("DEBUG", "Section type: TestSection, section result: passed"),
        ("DEBUG", "Section type: SetupSection, section result: failed"),
        ("DEBUG", "Section type: Subsection, section result: passed"),
        ("DEBUG", "Section type: testsection, section result: skipped"),
        ("DEBUG", "Section type: Other, section result: None"),
    ]


def test_update_job_without_explorer_changes_nothing(jobfile, records):
    job, runtime = new_job(jobfile(""), explorer=None)
    job.results.update({"passed": 1})
    job.update_job()
    assert job.results["passed"] == 1 and sum(job.section_results.values()) == 0
    assert (job.starttime, job.stoptime, job.elapsedtime) == (None, None, None)
    assert records() == []


def test_update_job_with_no_tasks_still_takes_the_times(jobfile):
    job, runtime = new_job(jobfile(""), explorer=explorer([]))
    updates = []
    job.section_results = types.SimpleNamespace(update=updates.append)
    job.update_job()
    assert job.results["passed"] == 2 and job.elapsedtime == 12.5 and updates == [{}]


def test_update_job_reads_configuration_of_the_module(jobfile, monkeypatch):
    reads = []

    class Config:
        @staticmethod
        def get(*args):
            reads.append(args)
            return "TestSection"

    monkeypatch.setattr(job_module, "cfg", Config)
    job, runtime = new_job(jobfile(""), explorer=EXPLORER)
    job.update_job()
    assert reads == [("report.sections",), ("report.sections",)]
    assert job.section_results["passed"] == 1


@pytest.mark.parametrize(
    "setting, bad_section, error",
    [
        (42, None, AttributeError),
        (None, types.SimpleNamespace(result=Passed, sections=[]), AttributeError),
    ],
)
def test_update_job_errors_pass(jobfile, setting, bad_section, error):
    tree = explorer([[section("Testcase", Passed, [bad_section] if bad_section else [])]])
    job, runtime = new_job(jobfile(""), explorer=tree)
    with cfg.temporary({"report.sections": setting}):
        with pytest.raises(error):
            job.update_job()


def test_run_takes_the_tallies_after_the_reporter_stopped(jobfile):
    job, runtime = new_job(jobfile("def main():\n    pass\n"), explorer=EXPLORER)
    run_job(job)
    assert job.results["passed"] == 2 and job.section_results["passed"] == 2
