"""Test support: the import, a runtime filled for tests, the package-level rebinding, the file
and directory helpers and the results-summary reader."""

import argparse
import datetime
import getpass
import io
import os
import subprocess
import sys
import textwrap
import types
import xml.etree.ElementTree
from pathlib import Path
from unittest import mock

import psutil
import pytest

from runtime_fakes import FORK
from helpers import assert_signatures
import tessel.brisko
from tessel.brisko import mendo
from tessel.brisko.job import Job
from tessel.brisko.logbay import Logbay
from tessel.brisko.main import BriskoRuntime
from tessel.brisko.plugin_manager import PluginManager
from tessel.brisko.plugins.logbay import LogbaySymlinkPlugin, TaskResultsPlugin
from tessel.brisko.reporter.quin import QuinReporter
from tessel.datastructures import OrderableDict


DEFAULTS = [
    ("archive_dir", None),
    ("archive_name", None),
    ("bg_upload", False),
    ("branch", None),
    ("component", None),
    ("suite_name", None),
    ("test_suite", None),
    ("label", None),
    ("clean_devices", None),
    ("clean_files", None),
    ("clean_scope", "job"),
    ("html_logs", False),
    ("image", None),
    ("invoke_clean", False),
    ("source_id", None),
    ("job_uid", None),
    ("jobfile", None),
    ("logical_testbed_file", None),
    ("loglevel", 20),
    ("mailhtml", False),
    ("meta", None),
    ("no_archive", False),
    ("no_archive_subdir", False),
    ("no_upload", False),
    ("no_upload_selka", False),
    ("no_upload_orvo", False),
    ("no_xml_report", False),
    ("nomail", False),
    ("release", None),
    ("rerun_condition", ["FAILED", "ABORTED", "BLOCKED", "SKIPPED", "ERRORED"]),
    ("rerun_file", None),
    ("rerun_tasks", []),
    ("logbay_dir", None),
    ("subject", None),
    ("submitter", getpass.getuser()),
    ("testbed_file", None),
    ("to_addrs", None),
    ("tabulo", False),
]

NOT_WRITTEN = [
    "tessel_configuration",
    "task_uids",
    "liveview",
    "liveview_keepalive",
    "clean_separator",
    "device_image",
    "image_set",
    "tabulo_directory",
]


def run_python(code, *flags):
    """Runs code in a fresh interpreter; returns its standard output."""
    proc = subprocess.run(
        [sys.executable, *flags, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=60,
        stdin=subprocess.DEVNULL,
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def manager_processes():
    return [
        child for child in psutil.Process().children() if child.status() != psutil.STATUS_ZOMBIE
    ]


@pytest.fixture
def package_names(monkeypatch):
    """The package-level runtime, Task and run come back as they were after the test."""
    for name in ("runtime", "Task", "run"):
        monkeypatch.setattr(tessel.brisko, name, getattr(tessel.brisko, name))


@pytest.fixture
def filled(no_leftover_processes):
    """Fills runtimes with init_runtime and shuts their managers down after the test."""
    runtimes = []

    def fill(runtime=None, *args, **kwargs):
        if runtime is None:
            runtime = types.SimpleNamespace(args=argparse.Namespace())
        runtimes.append(runtime)
        mendo.init_runtime(runtime, *args, **kwargs)
        return runtime

    yield fill
    for runtime in runtimes:
        runtime.synchro.shutdown()


# ---------------------------------------------------------------------------------------------
# The import


def test_import_turns_abstract_sockets_off_first_and_binds_the_fork_context():
    out = run_python(
        """
        import multiprocessing, multiprocessing.util as util
        before = util.abstract_sockets_supported
        from tessel.brisko import mendo
        print(before, util.abstract_sockets_supported)
        print(mendo.mp is multiprocessing,
              mendo.multiprocessing is multiprocessing.get_context("fork"),
              multiprocessing.get_start_method(allow_none=True))
        print(*[name for name in vars(mendo) if not name.startswith("_")])
        """
    )
    assert out.splitlines() == [
        "True False",
        "True True None",
        "getpass mp multiprocessing os shutil subprocess glob zipfile datetime ET re sys mock "
        "OrderableDict file_contains_str file_contains_regex empty_dir copytree "
        "get_results_summary reset_global_brisko init_runtime",
    ]


def test_failed_import_has_already_turned_abstract_sockets_off():
    out = run_python(
        """
        import sys, types, multiprocessing.util as util
        sys.modules["tessel.datastructures"] = types.ModuleType("tessel.datastructures")
        try:
            import tessel.brisko.mendo
        except ImportError as error:
            print(type(error).__name__, util.abstract_sockets_supported)
        """
    )
    assert out.split() == ["ImportError", "False"]


def test_signatures_and_module_values():
    assert_signatures(
        mendo,
        {
            "file_contains_str": "(_file, _str)",
            "file_contains_regex": "(_file, _regex, n_times='unlimited')",
            "empty_dir": "(path)",
            "copytree": "(src, dst, symlinks=False, ignore=None)",
            "get_results_summary": "(path)",
            "reset_global_brisko": "()",
            "init_runtime": "(runtime, jobfile=None)",
        },
    )
    assert (mendo.datetime, mendo.ET, mendo.mock) == (
        datetime.datetime,
        xml.etree.ElementTree,
        mock,
    )
    assert mendo.OrderableDict is OrderableDict


# ---------------------------------------------------------------------------------------------
# init_runtime


def test_init_runtime_writes_the_defaults_and_keeps_the_rest(filled):
    args = argparse.Namespace(loglevel=10, clean_scope="task", rerun_tasks=["T"], mine="kept")
    runtime = filled(types.SimpleNamespace(args=args, job="the job"))
    assert {name: getattr(args, name) for name, _ in DEFAULTS} == dict(DEFAULTS)
    assert args.mine == "kept" and runtime.job == "the job"
    for name in NOT_WRITTEN:
        assert not hasattr(args, name)
    assert set(vars(runtime)) == {"args", "job", "synchro", "mail_report"}


def test_init_runtime_fills_a_bare_args_in_order(filled):
    runtime = filled(jobfile="jobs/demo.py")
    expected = [(name, "jobs/demo.py" if name == "jobfile" else value) for name, value in DEFAULTS]
    assert list(vars(runtime.args).items()) == expected


def test_values_go_into_the_attribute_dictionary_not_through_assignment(filled):
    class Args:
        def __setattr__(self, name, value):
            raise AssertionError("assigned %s" % name)

    runtime = filled(types.SimpleNamespace(args=Args()))
    assert runtime.args.loglevel == 20 and len(vars(runtime.args)) == 38


def test_each_runtime_gets_its_own_lists(filled):
    first, second = filled(), filled()
    first.args.rerun_condition.append("PASSED")
    first.args.rerun_tasks.append("Task-1")
    assert second.args.rerun_condition == dict(DEFAULTS)["rerun_condition"]
    assert second.args.rerun_tasks == []


def test_synchro_is_a_started_fork_manager_shared_with_children(filled):
    runtime = filled()
    shared = runtime.synchro.dict()
    namespace = runtime.synchro.Namespace()

    def child():
        shared["pid"] = os.getpid()
        namespace.result = "from the child"

    process = FORK.Process(target=child)
    process.start()
    process.join(30)
    assert shared["pid"] == process.pid and namespace.result == "from the child"


def test_mail_report_is_a_mock_with_an_empty_ordered_contents(filled):
    runtime = filled()
    report = runtime.mail_report
    assert isinstance(report, mock.Mock)
    assert type(report.contents) is OrderableDict and len(report.contents) == 0
    report.contents.insert("older", "first in", 0)
    report.contents.insert("newer", "second in", 0)
    assert list(report.contents.items()) == [("newer", "second in"), ("older", "first in")]
    report.send(to="someone")
    report.send.assert_called_once_with(to="someone")


def test_a_second_call_replaces_the_mail_report(filled):
    runtime = filled()
    earlier = runtime.mail_report
    earlier.contents.insert("entry", "text", 0)
    filled(runtime)
    assert runtime.mail_report is not earlier and len(runtime.mail_report.contents) == 0


def test_collaborators_are_read_at_each_call(monkeypatch):
    calls = []
    manager = types.SimpleNamespace(name="fake manager")
    monkeypatch.setattr(mendo, "getpass", types.SimpleNamespace(getuser=lambda: "someone"))
    monkeypatch.setattr(mendo, "multiprocessing", types.SimpleNamespace(Manager=lambda: manager))
    monkeypatch.setattr(mendo, "mock", types.SimpleNamespace(Mock=types.SimpleNamespace))
    monkeypatch.setattr(mendo, "OrderableDict", lambda: calls.append("contents") or "contents")
    runtime = types.SimpleNamespace(args=argparse.Namespace())
    assert mendo.init_runtime(runtime) is None
    assert runtime.args.submitter == "someone" and runtime.synchro is manager
    assert runtime.mail_report.contents == "contents" and calls == ["contents"]


@pytest.mark.parametrize(
    "runtime",
    [types.SimpleNamespace(), types.SimpleNamespace(args=object())],
    ids=["no args", "args without a dictionary"],
)
def test_runtime_without_args_dictionary_raises_before_anything(runtime, no_leftover_processes):
    with pytest.raises(AttributeError):
        mendo.init_runtime(runtime)
    assert not hasattr(runtime, "synchro")


def test_failed_login_lookup_leaves_args_untouched(monkeypatch):
    def getuser():
        raise OSError("no login name")

    monkeypatch.setattr(mendo, "getpass", types.SimpleNamespace(getuser=getuser))
    runtime = types.SimpleNamespace(args=argparse.Namespace(loglevel=10))
    with pytest.raises(OSError, match="no login name"):
        mendo.init_runtime(runtime)
    assert vars(runtime.args) == {"loglevel": 10}


def test_failed_manager_start_comes_after_the_arguments(monkeypatch):
    def manager():
        raise OSError("no manager")

    monkeypatch.setattr(mendo, "multiprocessing", types.SimpleNamespace(Manager=manager))
    runtime = types.SimpleNamespace(args=argparse.Namespace(), synchro="old", mail_report="old")
    with pytest.raises(OSError, match="no manager"):
        mendo.init_runtime(runtime)
    assert runtime.args.loglevel == 20 and (runtime.synchro, runtime.mail_report) == ("old", "old")


# ---------------------------------------------------------------------------------------------
# Repeated calls and the managers they start


def test_repeated_calls_leave_one_manager_running(filled):
    runtime = filled()
    # Held, as plugins hold their error dictionaries: this is what kept earlier managers alive.
    earlier = [(runtime.synchro, runtime.synchro.dict())]
    for _ in range(3):
        filled(runtime)
        earlier.append((runtime.synchro, runtime.synchro.dict()))
    assert [child.pid for child in manager_processes()] == [runtime.synchro._process.pid]
    for manager, _ in earlier[:-1]:
        assert not manager._process.is_alive()
    runtime.synchro.dict()["still"] = "working"


def test_managers_that_are_not_this_runtimes_are_left_running(filled):
    with FORK.Manager() as manager:
        own = types.SimpleNamespace(args=argparse.Namespace(), synchro=manager)
        filled(own)
        other = filled()
        # A manager that init_runtime gave another runtime, put here by the caller.
        borrowing = types.SimpleNamespace(args=argparse.Namespace(), synchro=other.synchro)
        filled(borrowing)
        # Each refilled runtime has a manager of its own now; neither it replaced was shut down.
        assert own.synchro is not manager and borrowing.synchro is not other.synchro
        for kept in (manager, other.synchro):
            assert kept._process.is_alive(), "a manager the runtime did not start was shut down"
            kept.dict()["still"] = "answering"
        running = [m._process.pid for m in (manager, other.synchro, own.synchro, borrowing.synchro)]
        assert sorted(child.pid for child in manager_processes()) == sorted(running)


def test_a_forked_copy_of_the_runtime_leaves_the_starters_manager_alone(filled):
    runtime = filled()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            mendo.init_runtime(runtime)
            runtime.synchro.shutdown()
            status = 0
        finally:
            os._exit(status)
    assert os.waitpid(pid, 0)[1] == 0
    runtime.synchro.dict()["still"] = "working"


def test_a_manager_shut_down_by_the_caller_is_replaced_quietly(filled):
    runtime = filled()
    runtime.synchro.shutdown()
    filled(runtime)
    assert len(manager_processes()) == 1


# ---------------------------------------------------------------------------------------------
# reset_global_brisko


def test_reset_rebinds_runtime_task_and_run(package_names):
    before = tessel.brisko.run
    assert mendo.reset_global_brisko() is None
    first = tessel.brisko.runtime
    assert isinstance(first, BriskoRuntime)
    assert tessel.brisko.Task == first.tasks.Task and tessel.brisko.run == first.tasks.run
    mendo.reset_global_brisko()
    assert (
        tessel.brisko.runtime is not first and tessel.brisko.run == tessel.brisko.runtime.tasks.run
    )
    assert before is not tessel.brisko.run
    # A task made without a runtime belongs to the package-level one, which has no job yet.
    with pytest.raises(RuntimeError, match="no job is running"):
        tessel.brisko.tasks.Task("script.py")


def test_reset_without_the_runner_module_changes_nothing(package_names, monkeypatch):
    modules = {name: module for name, module in sys.modules.items() if name != "tessel.brisko.main"}
    monkeypatch.setattr(mendo, "sys", types.SimpleNamespace(modules=modules))
    names = (tessel.brisko.runtime, tessel.brisko.Task, tessel.brisko.run)
    with pytest.raises(KeyError, match="tessel.brisko.main"):
        mendo.reset_global_brisko()
    assert (tessel.brisko.runtime, tessel.brisko.Task, tessel.brisko.run) == names


def test_reset_error_in_reading_run_keeps_the_earlier_rebindings(package_names, monkeypatch):
    class Runtime:
        tasks = types.SimpleNamespace(Task="fresh Task")

    main = types.SimpleNamespace(BriskoRuntime=Runtime)
    modules = dict(sys.modules, **{"tessel.brisko.main": main})
    monkeypatch.setattr(mendo, "sys", types.SimpleNamespace(modules=modules))
    run = tessel.brisko.run
    with pytest.raises(AttributeError):
        mendo.reset_global_brisko()
    assert isinstance(tessel.brisko.runtime, Runtime) and tessel.brisko.Task == "fresh Task"
    assert tessel.brisko.run is run


# ---------------------------------------------------------------------------------------------
# A job run on a fresh runtime


JOBFILE = """\
import os

import tessel.brisko
from tessel.brisko import run


def main(runtime):
    assert runtime is tessel.brisko.runtime and run == runtime.tasks.run
    seen = {"link": os.path.islink(os.path.join(os.path.dirname(runtime.directory), "demo")),
            "taskresults": os.path.isdir(os.path.join(runtime.directory, "taskresults"))}
    seen["result"] = str(run(testscript=%(script)r, taskid="checks", max_runtime=60))
    with open(os.path.join(runtime.directory, "seen.txt"), "w") as out:
        out.write(repr(seen))
    raise ValueError("the job file broke after its task")
"""

SCRIPT = """\
from tessel import quintest


class Checks(quintest.Testcase):
    @quintest.test
    def adds_up(self):
        assert 1 + 1 == 2
"""


def test_job_runs_a_task_through_the_package_level_run(tmp_path, package_names, filled):
    script = tmp_path / "script.py"
    script.write_text(SCRIPT)
    jobfile = tmp_path / "demo.py"
    jobfile.write_text(JOBFILE % {"script": str(script)})
    run_dir = tmp_path / "runs" / "demo.1"
    run_dir.mkdir(parents=True)

    mendo.reset_global_brisko()
    runtime = tessel.brisko.runtime
    filled(runtime, jobfile=str(jobfile))
    runtime.directory = str(run_dir)
    runtime.logbay = Logbay(runtime)
    runtime.reporter = QuinReporter(runtime)
    plugins = [
        ("LogbaySymlinkPlugin", 20, LogbaySymlinkPlugin),
        ("TaskResultsPlugin", 100, TaskResultsPlugin),
    ]
    PluginManager(runtime, [(name, {"order": order}, cls) for name, order, cls in plugins])
    runtime.job = Job(runtime)
    runtime.reporter.start()
    try:
        runtime.job.run()
    finally:
        runtime.reporter.stop()

    seen = eval((run_dir / "seen.txt").read_text())
    assert seen == {"link": True, "taskresults": True, "result": "passed"}
    assert not (tmp_path / "runs" / "demo").exists() and not (run_dir / "taskresults").exists()
    assert runtime.tasks[0].taskid == "checks" and runtime.tasks.count == 1
    assert runtime.job.results["passed"] == 1 and runtime.job.results["errored"] == 0
    [(title, text)] = runtime.mail_report.contents.items()
    assert title == "!!! Exception Occurred !!!"
    assert "the job file broke after its task" in text
    assert not runtime.plugins.has_errors()


# ---------------------------------------------------------------------------------------------
# Files and directories


@pytest.fixture
def text_file(tmp_path):
    def write(content, name="log.txt"):
        path = tmp_path / name
        path.write_bytes(content.encode())
        return str(path)

    return write


@pytest.mark.parametrize(
    "content, text, expected",
    [
        ("device up\ninterface down\n", "interface down", True),
        ("device up\ninterface down\n", "Interface", False),
        ("device up\r\ninterface down", "up\ninterface", True),
        ("device up\rinterface down", "up\rinterface", False),
        ("", "", True),
    ],
)
def test_file_contains_str(text_file, content, text, expected):
    assert mendo.file_contains_str(text_file(content), text) is expected


@pytest.mark.parametrize(
    "regex, n_times, expected",
    [
        (r"Passed", "unlimited", True),
        (r"Failed", "unlimited", False),
        (r"Failed", 0, True),
        (r"Passed", 0, False),
        (r"Passed", 3, True),
        (r"Passed", 2, False),
        (r"Passed", "3", False),
        (r"(Pass)(ed)", 3, True),
        (r"x*", "unlimited", True),
        (("Pass",), 3, True),
        (r"^Passed", "unlimited", False),
        (r"(?m)^Passed", 1, True),
    ],
)
def test_file_contains_regex(text_file, regex, n_times, expected):
    path = text_file("one Passed\nPassed two\nthen Passed\n")
    assert mendo.file_contains_regex(path, regex, n_times=n_times) is expected


def test_file_contains_regex_pattern_text_and_errors(text_file):
    path = text_file("a (1, 2) b")
    with pytest.raises(TypeError):
        mendo.file_contains_regex(path, ("a", "b"))
    with pytest.raises(mendo.re.error):
        mendo.file_contains_regex(path, "(")
    # Any other object stands for its text.
    assert mendo.file_contains_regex(path, 1, 1) is True
    with pytest.raises(FileNotFoundError):
        mendo.file_contains_str(path + ".missing", "a")
    with pytest.raises(TypeError):
        mendo.file_contains_str(path, 1)


def test_file_helpers_close_the_file_on_errors(text_file, monkeypatch):
    opened = []
    real_open = open

    def tracking_open(*args):
        opened.append(real_open(*args))
        return opened[-1]

    monkeypatch.setattr("builtins.open", tracking_open)
    path = text_file("text")
    with pytest.raises(TypeError):
        mendo.file_contains_str(path, 1)
    with pytest.raises(mendo.re.error):
        mendo.file_contains_regex(path, "[")
    assert [file.mode for file in opened] == ["r", "r"] and all(file.closed for file in opened)


def test_empty_dir_removes_only_the_files_directly_inside(tmp_path, capsys):
    target, elsewhere = tmp_path / "target", tmp_path / "elsewhere"
    (target / "sub").mkdir(parents=True)
    elsewhere.mkdir()
    for path in (target / "a.log", target / "b.log", target / "sub" / "c.log", elsewhere / "f"):
        path.write_text("x")
    (target / "to_file").symlink_to(elsewhere / "f")
    (target / "to_dir").symlink_to(elsewhere)
    (target / "dangling").symlink_to(tmp_path / "nothing")
    assert mendo.empty_dir(str(target)) is None
    assert sorted(os.listdir(target)) == ["dangling", "sub", "to_dir"]
    assert (target / "sub" / "c.log").exists() and (elsewhere / "f").exists()
    assert capsys.readouterr().out == ""


def test_empty_dir_prints_what_it_cannot_remove_and_goes_on(tmp_path, monkeypatch, capsys):
    for name in ("a", "b", "c"):
        (tmp_path / name).write_text("x")
    real_unlink = os.unlink

    def unlink(path):
        if path.endswith("b"):
            raise PermissionError("cannot remove %s" % path)
        real_unlink(path)

    monkeypatch.setattr(mendo, "os", types.SimpleNamespace(**{**vars(os), "unlink": unlink}))
    # The line goes to whatever sys.stdout is at the call.
    monkeypatch.setattr(sys, "stdout", io.StringIO())
    assert mendo.empty_dir(str(tmp_path)) is None
    assert sys.stdout.getvalue() == "cannot remove %s\n" % (tmp_path / "b")
    assert os.listdir(tmp_path) == ["b"]
    with pytest.raises(FileNotFoundError):
        mendo.empty_dir(str(tmp_path / "missing"))


def make_tree(root, files):
    for name, content in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(content)


def tree(root):
    return {
        os.path.relpath(os.path.join(folder, name), root): Path(folder, name).read_text()
        for folder, _, names in os.walk(root)
        for name in names
    }


def test_copytree_into_a_missing_destination_makes_it_with_its_parents(tmp_path):
    make_tree(tmp_path / "src", {"a": "1", "d/b": "2", "d/e/c": "3"})
    (tmp_path / "src" / "empty").mkdir()
    os.utime(tmp_path / "src" / "a", (1_000_000, 1_000_000))
    assert mendo.copytree(str(tmp_path / "src"), str(tmp_path / "x" / "y")) is None
    assert tree(tmp_path / "x" / "y") == {"a": "1", "d/b": "2", "d/e/c": "3"}
    assert (tmp_path / "x" / "y" / "empty").is_dir()
    assert os.stat(tmp_path / "x" / "y" / "a").st_mtime == 1_000_000


def test_copytree_merges_into_an_existing_destination(tmp_path):
    make_tree(tmp_path / "src", {"a": "new a", "d/b": "new b", "d/e/c": "new c", "into": "f"})
    make_tree(tmp_path / "dst", {"a": "old a", "keep": "k", "d/b": "old b", "d/old": "o"})
    (tmp_path / "dst" / "into").mkdir()
    mendo.copytree(str(tmp_path / "src"), str(tmp_path / "dst"))
    assert tree(tmp_path / "dst") == {
        "a": "new a",
        "keep": "k",
        "d/b": "new b",
        "d/old": "o",
        "d/e/c": "new c",
        "into/into": "f",
    }


def test_copytree_follows_links_and_never_calls_ignore(tmp_path):
    make_tree(tmp_path / "outside", {"target": "t", "dir/inner": "i"})
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "link").symlink_to(tmp_path / "outside" / "target")
    (tmp_path / "src" / "dirlink").symlink_to(tmp_path / "outside" / "dir")
    ignore = mock.Mock()
    mendo.copytree(str(tmp_path / "src"), str(tmp_path / "dst"), True, ignore)
    assert tree(tmp_path / "dst") == {"link": "t", "dirlink/inner": "i"}
    assert not os.path.islink(tmp_path / "dst" / "link")
    ignore.assert_not_called()


def test_copytree_recurses_through_the_module_global(tmp_path, monkeypatch):
    make_tree(tmp_path / "src", {"a": "1", "d/b": "2"})
    calls = []
    real = mendo.copytree
    monkeypatch.setattr(mendo, "copytree", lambda *args: calls.append(args[2:]) or real(*args))
    real(str(tmp_path / "src"), str(tmp_path / "dst"), "links", "ignore")
    assert calls == [("links", "ignore")] and tree(tmp_path / "dst") == {"a": "1", "d/b": "2"}


def test_copytree_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        mendo.copytree(str(tmp_path / "missing"), str(tmp_path / "made"))
    assert (tmp_path / "made").is_dir()
    make_tree(tmp_path / "src", {"a": "1"})
    (tmp_path / "file").write_text("x")
    with pytest.raises(NotADirectoryError):
        mendo.copytree(str(tmp_path / "src"), str(tmp_path / "file"))
    with pytest.raises(mendo.shutil.SameFileError):
        mendo.copytree(str(tmp_path / "src"), str(tmp_path / "src"))


# ---------------------------------------------------------------------------------------------
# Results summary

ZEROS = dict.fromkeys(
    [
        "passed",
        "aborted",
        "passx",
        "failed",
        "blocked",
        "skipped",
        "errored",
        "unknown",
        "never_ran",
    ],
    0,
)


@pytest.mark.parametrize(
    "xml, given",
    [
        ("<summary/>", {}),
        ("<summary><failed>2</failed><passed>10</passed></summary>", {"passed": 10, "failed": 2}),
        ("<s><passed>1</passed><passed>4</passed></s>", {"passed": 4}),
        (
            "<s>\n  <errored>\n    3\n  </errored>\n  <skipped>-1</skipped>\n</s>",
            {"errored": 3, "skipped": -1},
        ),
        (
            "<s><never_ran>1_000</never_ran><unknown>+2</unknown></s>",
            {"never_ran": 1000, "unknown": 2},
        ),
        ("<s><other>5</other><group><passed>7</passed></group><PASSED>1</PASSED></s>", {}),
        (
            "<?xml version='1.0'?><!-- c --><s a='1'>text<passx n='9'>6<x/>tail</passx></s>",
            {"passx": 6},
        ),
    ],
    ids=[
        "empty",
        "order",
        "last wins",
        "whitespace and sign",
        "underscores",
        "ignored",
        "attributes",
    ],
)
def test_results_summary(tmp_path, xml, given):
    path = tmp_path / "summary.xml"
    path.write_text(xml)
    summary = mendo.get_results_summary(path=str(path))
    assert list(summary.items()) == list({**ZEROS, **given}.items())


@pytest.mark.parametrize(
    "xml, error",
    [
        ("", "ParseError"),
        ("<s><passed>", "ParseError"),
        ("<s><passed/></s>", "TypeError"),
        ("<s><passed>1.5</passed></s>", "ValueError"),
        ("<s><passed> </passed></s>", "ValueError"),
    ],
)
def test_results_summary_bad_content(tmp_path, xml, error):
    path = tmp_path / "summary.xml"
    path.write_text(xml)
    with pytest.raises(Exception) as raised:
        mendo.get_results_summary(str(path))
    assert type(raised.value).__name__ == error


def test_results_summary_of_a_missing_file_is_an_assertion_error(tmp_path):
    with pytest.raises(AssertionError) as raised:
        mendo.get_results_summary(str(tmp_path / "missing.xml"))
    assert raised.value.args == ()
    with pytest.raises(IsADirectoryError):
        mendo.get_results_summary(str(tmp_path))


def test_results_summary_without_assertions_lets_the_parser_fail(tmp_path):
    out = run_python(
        """
        from tessel.brisko import mendo
        try:
            mendo.get_results_summary("no-such-directory/missing.xml")
        except Exception as error:
            print(type(error).__name__)
        """,
        "-O",
    )
    assert out.split() == ["FileNotFoundError"]
