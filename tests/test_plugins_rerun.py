"""The rerun plugin: its options, the matcher of section names, the rerun selection read from a
rerun file, an archive or task lists, the narrowing of a task's test cases, and the rerun file
written after the job."""

import argparse
import logging
import os
import tracemalloc
import types
import zipfile

import pytest
import yaml

from runtime_fakes import NoReporter
from helpers import assert_argspecs, assert_signatures
from helpers import RERUN_HEADER as HEADER, expected_rerun_file, make_disk_full
from tessel.brisko.plugins import rerun
from tessel.brisko.plugins.bases import BasePlugin
from tessel.brisko.plugins.stages import PluginStage
from tessel.results import Blocked, Errored, Failed, Passed, Passx, Skipped

LOGGER = "tessel.brisko.plugins.rerun"
DEFAULT_CONDITIONS = ["FAILED", "ABORTED", "BLOCKED", "SKIPPED", "ERRORED"]
UNREADABLE = (
    "Unable to read rerun file: %s. There might be a problem with the yaml format or the archive "
    "that contains it. Everything will run."
)
MISSING = "Rerun file: %s does not exist. Everything will run."


@pytest.fixture
def runtime(runtime):
    runtime.args = types.SimpleNamespace(
        rerun_condition=list(DEFAULT_CONDITIONS), rerun_file=None, rerun_tasks=[]
    )
    runtime.job = types.SimpleNamespace(rerun_dict=None, rerun_condition=[])
    runtime.tasks = types.SimpleNamespace(count=0)
    return runtime


@pytest.fixture
def plugin(runtime):
    made = rerun.RerunPlugin(runtime)
    runtime.plugins.append(made)
    return made


def warnings_of(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


def stage_error(plugin, stage):
    """The stage's recorded error text (the last line of the traceback), or None."""
    text = plugin.errors.get(PluginStage(stage).value)
    return text.strip().splitlines()[-1] if text else None


# ---------------------------------------------------------------------------------------------
# The module and its classes


def test_module_shape():
    names = [
        "os",
        "yaml",
        "logging",
        "ZipFile",
        "results",
        "argparse",
        "BasePlugin",
        "logger",
        "Matcher",
        "RerunPlugin",
    ]
    assert_signatures(rerun, dict.fromkeys(names), defined=True)
    assert rerun.ZipFile is zipfile.ZipFile
    assert rerun.results is __import__("tessel.results", fromlist=["x"])
    assert rerun.argparse is __import__("tessel.utils.parser", fromlist=["x"])
    assert rerun.logger.name == LOGGER
    assert rerun.Matcher.__bases__ == (object,) and rerun.Matcher.__doc__ is None
    assert rerun.RerunPlugin.__bases__ == (BasePlugin,)
    assert_signatures(
        rerun.RerunPlugin,
        {
            "configure_parser": "(parser, legacy_cli=True)",
            "pre_job": None,
            "pre_task": None,
            "post_job": None,
        },
        defined=True,
    )
    doc = rerun.RerunPlugin.__doc__.split("\n")
    assert len(doc) == 20
    assert doc[0] == "RerunPlugin" and doc[19] == "    " and doc[1] == doc[4] == ""
    assert (
        doc[17] == "                       result types in the rerun_conditiion list, it will run"
    )


def test_stage_methods_take_the_stage_object_alone(plugin):
    assert_argspecs(
        plugin, {"pre_job": "(self, job)", "pre_task": "(self, task)", "post_job": "(self, job)"}
    )


def test_matcher():
    matcher = rerun.Matcher(["tc_one", "tc_one", "common_setup"])
    assert matcher.args == {"tc_one", "common_setup"}
    assert (matcher(), matcher("tc_two"), matcher("tc_two", "common_setup")) == (False, False, True)
    assert repr(matcher) in (
        "Matcher({'tc_one', 'common_setup'})",
        "Matcher({'common_setup', 'tc_one'})",
    )
    assert repr(rerun.Matcher([])) == "Matcher(set())"
    with pytest.raises(TypeError):
        rerun.Matcher(5)
    with pytest.raises(TypeError):
        rerun.Matcher([["a"]])
    # Every argument is looked up, even after a match.
    with pytest.raises(TypeError):
        matcher("tc_one", ["unhashable"])
    with pytest.raises(TypeError):
        matcher(ids=["tc_one"])


# ---------------------------------------------------------------------------------------------
# Options


def parser_for(legacy_cli=...):
    parser = argparse.ArgumentParser(prog="tessel run job")
    if legacy_cli is ...:
        returned = rerun.RerunPlugin.configure_parser(parser)
    else:
        returned = rerun.RerunPlugin.configure_parser(parser, legacy_cli)
    assert returned is parser
    return parser


@pytest.mark.parametrize(
    "legacy_cli, forms",
    [
        (..., ("-rerun_file", "-rerun_task", "-rerun_condition")),
        (True, ("-rerun_file", "-rerun_task", "-rerun_condition")),
        (False, ("--rerun-file", "--rerun-task", "--rerun-condition")),
        (None, ("--rerun-file", "--rerun-task", "--rerun-condition")),
    ],
)
def test_options_in_one_form_with_their_help_group_and_exclusion(legacy_cli, forms):
    parser = parser_for(legacy_cli)
    (group,) = [g for g in parser._action_groups if g.title == "Rerun"]
    assert group.description is None
    actions = {a.dest: a for a in group._group_actions}
    assert [a.option_strings for a in actions.values()] == [[f] for f in forms]
    assert actions["rerun_file"].help == (
        "rerun.results file that contains the information of tasks and testcases"
    )
    assert actions["rerun_tasks"].help == (
        "TASKID TESTSCRIPT [TESTCASES...] Details to identify a specific Task to rerun. Can be "
        "used multiple times for multiple tasks."
    )
    assert actions["rerun_condition"].help == "Results type list for the condition of rerun plugin."
    assert (actions["rerun_file"].metavar, actions["rerun_tasks"].metavar) == ("FILE", "")
    (exclusive,) = parser._mutually_exclusive_groups
    assert not exclusive.required
    assert [a.dest for a in exclusive._group_actions] == ["rerun_file", "rerun_tasks"]
    help_text = parser.format_help()
    assert "Rerun:" in help_text and forms[2] in help_text

    file, task, condition = forms
    assert vars(parser.parse_args([])) == {
        "rerun_file": None,
        "rerun_tasks": [],
        "rerun_condition": DEFAULT_CONDITIONS,
    }
    args = parser.parse_args(
        [task, "Task-1", "/abs/a.py", "tc_one", task, "Task-2", "/abs/b.py", condition, "failed"]
        + [condition, "failed", "errored"]
    )
    assert args.rerun_tasks == [["Task-1", "/abs/a.py", "tc_one"], ["Task-2", "/abs/b.py"]]
    assert args.rerun_condition == ["FAILED", "ERRORED"]
    assert parser.parse_args([]).rerun_tasks == []  # the default list is never appended to
    assert parser.parse_args([file, "x.zip", condition, "blocked"]).rerun_file == "x.zip"
    other = "--rerun-file" if file.startswith("-r") else "-rerun_file"
    for words in ([file, "a", task, "T", "s"], [task], [condition], [other, "a"]):
        with pytest.raises(SystemExit):
            parser.parse_args(words)


# ---------------------------------------------------------------------------------------------
# pre_task: narrowing a task to its test cases


def task_of(taskid="Task-1", testscript="/ws/demo.py", **kwargs):
    return types.SimpleNamespace(taskid=taskid, uid=taskid, testscript=testscript, kwargs=kwargs)


@pytest.mark.parametrize(
    "selection, narrowed",
    [
        ({}, None),
        ({"Task-1": {"testscript": "/ws/other.py", "sections": ["a"]}}, None),
        ({"Task-1": {"testscript": "/ws/demo.py"}}, None),
        ({"Task-2": {"testscript": "/ws/demo.py", "sections": ["a"]}}, None),
        (
            {
                "Task-2": {"testscript": "/ws/demo.py", "sections": ["b"]},
                "Task-1": {"testscript": "/ws/demo.py", "sections": ["a", "common_setup"]},
            },
            {"a", "common_setup"},
        ),
    ],
)
def test_pre_task_narrows_only_a_task_whose_entry_lists_sections(plugin, selection, narrowed):
    plugin.dict = selection
    task = task_of(uids="given", groups="given", other=1)
    plugin.run(task, "pre_task", NoReporter())
    assert not plugin.errors
    if narrowed is None:
        assert task.kwargs == {"uids": "given", "groups": "given", "other": 1}
    else:
        assert isinstance(task.kwargs["uids"], rerun.Matcher)
        assert task.kwargs["uids"].args == narrowed
        assert task.kwargs["groups"] is None and task.kwargs["other"] == 1


# ---------------------------------------------------------------------------------------------
# pre_job: the rerun selection


def rerun_text(report):
    return HEADER + yaml.dump(report)


def pre_job(plugin, runtime, **args):
    for name, value in args.items():
        setattr(runtime.args, name, value)
    plugin.run(runtime.job, "pre_job", NoReporter())
    return getattr(plugin, "dict", None)


@pytest.mark.parametrize(
    "conditions, expected",
    [
        (["FAILED ERRORED"], ["FAILED", "ERRORED"]),
        ([" FAILED\t", 7, None, "failed", "FAILED"], ["FAILED", "failed", "FAILED"]),
        ([], []),
    ],
)
def test_conditions_are_split_and_published_as_one_list(plugin, runtime, conditions, expected):
    pre_job(plugin, runtime, rerun_condition=conditions)
    assert plugin.condition == expected
    assert runtime.job.rerun_condition is plugin.condition
    assert runtime.job.rerun_dict is None  # nothing to select from


def test_passed_as_a_condition_fails_the_stage_before_anything_is_published(plugin, runtime):
    pre_job(plugin, runtime, rerun_condition=["FAILED", "PASSED"], rerun_file="/never/read")
    assert stage_error(plugin, "pre_job") == (
        'ValueError: "PASSED" is not an allowed result type for Rerun Plugin.'
    )
    assert runtime.job.rerun_condition == [] and runtime.job.rerun_dict is None
    assert not hasattr(plugin, "file") and not hasattr(plugin, "dict")


TASK_1 = {
    "commonCleanup": {"name": "common_cleanup", "result": "FAILED"},
    "commonSetup": {"name": "common_setup", "result": "PASSED"},
    "testcases": [
        {"name": "check_version", "result": "FAILED"},
        {"name": "check_links", "result": "PASSED"},
        {"name": "no_result"},
        {"result": "ERRORED"},
        {"name": "lower_case", "result": "failed"},
        {"name": "blocked", "result": "BLOCKED"},
    ],
    "testscript": "/ws/demo.py",
}


@pytest.mark.parametrize(
    "report, selection",
    [
        (
            {"Task-1": TASK_1},
            {
                "Task-1": {
                    "sections": [
                        "check_version",
                        "no_result",
                        "blocked",
                        "common_setup",
                        "common_cleanup",
                    ],
                    "testscript": "/ws/demo.py",
                }
            },
        ),
        (
            {"Task-2": {"commonSetup": {"result": "FAILED"}, "testcases": [], "testscript": "b"}},
            {"Task-2": {"testscript": "b"}},
        ),
        ({"Task-3": {"testscript": "c"}}, {"Task-3": {"testscript": "c"}}),
        ({"Task-4": {"commonSetup": {"result": "PASSED"}, "testcases": [], "testscript": "d"}}, {}),
        (
            {
                "Task-5": {
                    "commonCleanup": {"result": "FAILED"},
                    "testcases": [{"name": "ok", "result": "PASSED"}],
                    "testscript": "e",
                }
            },
            {},
        ),
        (
            {"order": {"anything": 1}, "Task-6": {"testscript": "f"}},
            {"Task-6": {"testscript": "f"}},
        ),
        ({}, {}),
    ],
    ids=["test-cases", "setup-failed", "whole", "all-passed", "cleanup-only", "order", "empty"],
)
def test_selection_from_a_rerun_file(plugin, runtime, tmp_path, caplog, report, selection):
    path = tmp_path / "rerun.results"
    path.write_text(rerun_text(report))
    assert (
        pre_job(plugin, runtime, rerun_file=str(path), rerun_tasks=[["ignored", "x"]]) == selection
    )
    assert list(plugin.dict) == list(selection)
    assert runtime.job.rerun_dict is (plugin.dict if selection else None)
    assert not plugin.errors and warnings_of(caplog) == []


def test_conditions_choose_what_is_selected(plugin, runtime, tmp_path):
    path = tmp_path / "rerun.results"
    path.write_text(rerun_text({"Task-1": TASK_1}))
    assert pre_job(plugin, runtime, rerun_file=str(path), rerun_condition=["ERRORED"]) == {
        "Task-1": {
            "sections": ["no_result", "common_setup", "common_cleanup"],
            "testscript": "/ws/demo.py",
        }
    }


@pytest.mark.parametrize("name", ["run.zip", "RUN.ZIP"])
def test_selection_from_an_archive_member(plugin, runtime, tmp_path, name):
    archive = tmp_path / name
    with zipfile.ZipFile(archive, "w") as zf:
        zf.writestr("rerun.results", rerun_text({"Task-1": {"testscript": "a"}}))
        zf.writestr("elsewhere/rerun.results", rerun_text({"Task-2": {"testscript": "b"}}))
    assert pre_job(plugin, runtime, rerun_file=str(archive)) == {"Task-1": {"testscript": "a"}}
    assert not (tmp_path / "rerun.results").exists()  # read in place, not extracted


def declaring(path, size):
    """Makes the archive `path` whose member rerun.results holds a small rerun file but declares
    `size` bytes uncompressed, as a member that unpacks without end does."""
    text = rerun_text({"Task-1": {"testscript": "a"}}).encode()
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr("rerun.results", text)
    data = bytearray(path.read_bytes())
    # The central directory's record, which is what the reader goes by.
    entry = data.index(b"PK\x01\x02")
    assert int.from_bytes(data[entry + 24 : entry + 28], "little") == len(text)
    data[entry + 24 : entry + 28] = size.to_bytes(4, "little")
    path.write_bytes(bytes(data))


def test_an_archived_rerun_file_past_the_bound_is_unreadable(plugin, runtime, tmp_path, caplog):
    archive = tmp_path / "bomb.zip"
    size = 64 * 1024 * 1024 + 1
    declaring(archive, size)
    assert pre_job(plugin, runtime, rerun_file=str(archive)) == {}
    assert warnings_of(caplog) == [
        "Unable to read rerun file: %s. Its rerun.results would unpack to %d bytes, more than "
        "the 67108864 bytes a rerun file may hold. Everything will run." % (archive, size)
    ]
    assert runtime.job.rerun_dict is None and not plugin.errors


def test_a_rerun_file_past_the_bound_is_never_read(plugin, runtime, tmp_path, caplog):
    path = tmp_path / "rerun.results"
    path.write_text(rerun_text({"Task-1": {"testscript": "a"}}))
    # Sparse: what follows the text takes no disk.
    os.truncate(path, 64 * 1024 * 1024 + 1)
    tracemalloc.start()
    try:
        assert pre_job(plugin, runtime, rerun_file=str(path)) == {}
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 1024 * 1024
    assert warnings_of(caplog) == [UNREADABLE % path]
    assert runtime.job.rerun_dict is None and not plugin.errors


def make_unreadable(tmp_path, case):
    if case == "missing":
        return str(tmp_path / "none.results"), MISSING
    if case == "directory":
        return str(tmp_path), MISSING
    path = tmp_path / ("rerun.zip" if case.startswith("archive") else "rerun.results")
    if case == "archive without member":
        with zipfile.ZipFile(path, "w") as zf:
            zf.writestr("run/rerun.results", rerun_text({"Task-1": {"testscript": "a"}}))
    elif case == "archive that is no archive":
        path.write_text("not a zip")
    elif case == "archive with header only":
        with zipfile.ZipFile(path, "w") as zf:
            zf.writestr("rerun.results", HEADER)
    else:
        path.write_text(
            {
                "not yaml": "Task-1: [unclosed\n",
                "header only": HEADER,
                "empty": "",
                "a list": HEADER + "- Task-1\n- Task-2\n",
                "a scalar": "just some text\n",
                "undecodable": "",
            }[case]
        )
        if case == "undecodable":
            path.write_bytes(b"Task-1: \xff\xfe\n")
    return str(path), UNREADABLE


@pytest.mark.parametrize(
    "case",
    [
        "missing",
        "directory",
        "archive without member",
        "archive that is no archive",
        "archive with header only",
        "not yaml",
        "header only",
        "empty",
        "a list",
        "a scalar",
        "undecodable",
    ],
)
def test_a_file_that_cannot_be_read_warns_and_everything_runs(
    plugin, runtime, tmp_path, caplog, case
):
    path, message = make_unreadable(tmp_path, case)
    assert pre_job(plugin, runtime, rerun_file=path) == {}
    assert warnings_of(caplog) == [message % path]
    assert [r.levelno for r in caplog.records if r.name == LOGGER] == [logging.WARNING]
    assert runtime.job.rerun_dict is None and not plugin.errors
    assert runtime.job.rerun_condition == DEFAULT_CONDITIONS


@pytest.mark.parametrize(
    "entry, error",
    [
        ({"testcases": []}, "KeyError: \"Task-3 does not contain 'testscript'.\""),
        ({"testscript": None}, "KeyError: \"Task-3 does not contain 'testscript'.\""),
        (["a", "list"], "KeyError: \"Task-3 does not contain 'testscript'.\""),
        ("a text", "KeyError: \"Task-3 does not contain 'testscript'.\""),
        (
            {"testscript": "c", "commonSetup": "FAILED"},
            "ValueError: Task-3 has a 'commonSetup' that is not a mapping.",
        ),
        (
            {"testscript": "c", "testcases": ["tc_one"]},
            "ValueError: Task-3 has 'testcases' that are not a list of mappings.",
        ),
        (
            {"testscript": "c", "testcases": "tc_one"},
            "ValueError: Task-3 has 'testcases' that are not a list of mappings.",
        ),
    ],
)
def test_an_entry_that_is_no_task_record_fails_the_stage(plugin, runtime, tmp_path, entry, error):
    path = tmp_path / "rerun.results"
    path.write_text(rerun_text({"Task-1": {"testscript": "a"}, "Task-3": entry}))
    pre_job(plugin, runtime, rerun_file=str(path))
    assert stage_error(plugin, "pre_job") == error
    # What came before stays on the plugin, but nothing is published.
    assert plugin.dict == {"Task-1": {"testscript": "a"}} and runtime.job.rerun_dict is None
    assert runtime.job.rerun_condition is plugin.condition


def test_selection_from_task_lists(plugin, runtime, caplog):
    lists = [
        ["Task-1", "/ws/tests/demo.py", "tc_a", "tc_b"],
        ["Task-9"],
        ["Task-2", "/ws/tests/ping.py"],
        ["Task-3", "first.py"],
        ["Task-3", "second.py", "tc"],
    ]
    assert pre_job(plugin, runtime, rerun_tasks=lists) == {
        "Task-1": {
            "testscript": "/ws/tests/demo.py",
            "sections": ["tc_a", "tc_b", "common_setup", "common_cleanup"],
        },
        "Task-2": {"testscript": "/ws/tests/ping.py"},
        "Task-3": {"testscript": "second.py", "sections": ["tc", "common_setup", "common_cleanup"]},
    }
    assert runtime.job.rerun_dict is plugin.dict and plugin.arg_tasks is lists
    assert warnings_of(caplog) == [
        "Missing arguments for --rerun-task. Must be TASKID TESTSCRIPT [OPTIONAL SECTIONS...] - "
        "instead found:",
        "Task-9",
        "These arguments will not be parsed.",
    ]


def test_only_short_task_lists_select_nothing(plugin, runtime, caplog):
    assert pre_job(plugin, runtime, rerun_tasks=[["Task-1"]]) == {}
    assert runtime.job.rerun_dict is None and len(warnings_of(caplog)) == 3


# ---------------------------------------------------------------------------------------------
# post_job: the rerun file


def node(**fields):
    return types.SimpleNamespace(**fields)


def section(uid, type, result, name=None):
    return node(id=uid, name=name or uid, type=type, result=result, sections=[])


class Job:
    def __init__(self, suite, rerun_dict=None):
        self.suite = suite
        self.rerun_dict = rerun_dict

    def details(self):
        if isinstance(self.suite, Exception):
            raise self.suite
        return self.suite


def post_job(plugin, job):
    plugin.run(job, "post_job", NoReporter())
    return (plugin.runtime.logbay.logbay_dir + "/rerun.results", stage_error(plugin, "post_job"))


def test_the_rerun_file_of_two_tasks(plugin):
    suite = node(
        tasks=[
            node(
                id="Task-1",
                testscript="/ws/tests/demo.py",
                sections=[
                    section("common_setup", "CommonSetup", Passed),
                    section("check_version", "Testcase", Failed, name="Check version"),
                    section("check_links", "Testcase", Passed),
                    section("common_cleanup", "CommonCleanup", Passed),
                ],
            ),
            node(
                id="Task-2",
                testscript="/ws/tests/ping.py",
                sections=[section("common_setup", "CommonSetup", Failed)],
            ),
        ]
    )
    path, error = post_job(plugin, Job(suite))
    assert error is None
    with open(path) as written:
        assert written.read() == expected_rerun_file("/ws/tests")


def test_the_rerun_file_keeps_what_a_reader_needs_and_nothing_else(plugin):
    results = [Passed, Passx, Failed, Errored, Blocked, Skipped, None]
    suite = node(
        tasks=[
            node(
                id="Task-1",
                sections=[
                    section("common_setup", "CommonSetup", Passed),
                    section("again", "CommonSetup", Failed),
                    node(
                        id="tc",
                        type="Testcase",
                        result=Passed,
                        sections=[section("step", "TestSection", Failed)],
                    ),
                    section("other", "Subsection", Failed),
                    section("lower", "testcase", Failed),
                ]
                + [section("tc%d" % n, "Testcase", r) for n, r in enumerate(results)],
            ),
            node(id="order", testscript="/o.py", sections=[]),
            node(id="Task-2", testscript="/first.py", sections=[section("x", "Testcase", Failed)]),
            node(id="Task-2", testscript="/second.py", sections=[]),
            node(id="Task-10", testscript="/ten.py", sections=[]),
        ]
    )
    path, error = post_job(plugin, Job(suite))
    assert error is None
    with open(path) as written:
        text = written.read()
    loaded = yaml.safe_load(text)
    assert list(loaded) == ["Task-1", "Task-10", "Task-2", "order"]
    assert loaded["Task-1"] == {
        "commonSetup": {"name": "common_setup", "result": "FAILED"},
        "testcases": [{"name": "tc", "result": "PASSED"}]
        + [
            {"name": "tc%d" % n, "result": text}
            for n, text in enumerate(
                ["PASSED", "PASSX", "FAILED", "ERRORED", "BLOCKED", "SKIPPED", "NONE"]
            )
        ],
        "testscript": None,
    }
    assert "  testscript: null\n" in text
    assert loaded["Task-2"] == {"testcases": [], "testscript": "/second.py"}


@pytest.mark.parametrize("earlier", [None, "an earlier rerun file\n"])
@pytest.mark.parametrize(
    "suite, error",
    [
        (None, "AttributeError: 'NoneType' object has no attribute 'tasks'"),
        (RuntimeError("explorer is gone"), "RuntimeError: explorer is gone"),
        (
            node(tasks=[node(id="Task-1", sections=[node(type="Testcase", result=Passed)])]),
            "AttributeError",
        ),
    ],
)
def test_a_failing_writer_leaves_no_file_or_the_earlier_one(plugin, suite, error, earlier):
    path = plugin.runtime.logbay.logbay_dir + "/rerun.results"
    if earlier is not None:
        with open(path, "w") as old:
            old.write(earlier)
    path, recorded = post_job(plugin, Job(suite))
    assert recorded.startswith(error)
    if earlier is None:
        assert not os.path.exists(path)
    else:
        with open(path) as kept:
            assert kept.read() == earlier


def test_a_job_without_tasks_and_an_existing_file(plugin):
    with open(plugin.runtime.logbay.logbay_dir + "/rerun.results", "w") as old:
        old.write("an earlier file, much longer than the new one " * 10)
    path, error = post_job(plugin, Job(node(tasks=[])))
    assert error is None
    with open(path) as written:
        text = written.read()
    assert text == HEADER + "{}\n"
    assert yaml.safe_load(text) == {}


@pytest.mark.parametrize("how", ["missing directory", "full disk"])
def test_a_file_that_cannot_be_written_is_one_error_line(
    plugin, tmp_path, caplog, monkeypatch, how
):
    caplog.set_level(logging.DEBUG)
    if how == "missing directory":
        plugin.runtime.logbay.logbay_dir = str(tmp_path / "gone")
        reason = "No such file or directory"
    else:
        make_disk_full(monkeypatch)
        reason = "No space left on device"
    path, error = post_job(plugin, Job(node(tasks=[])))
    line = "The rerun file %s could not be written: %s" % (path, reason)
    # The stage failed, so the run does; the line says why, and the traceback is for debugging.
    assert error == line
    records = [r for r in caplog.records if r.levelno >= logging.WARNING]
    assert [(r.name, r.levelname, r.getMessage()) for r in records] == [(LOGGER, "ERROR", line)]
    [traced] = [r for r in caplog.records if r.exc_info]
    assert traced.levelno == logging.DEBUG and traced.name == LOGGER
    assert not os.path.exists(path)


@pytest.mark.parametrize(
    "rerun_dict, count, warned",
    [
        ({"Task-1": {"testscript": "/a.py"}}, 0, True),
        ({"Task-1": {"testscript": "/a.py"}}, 1, False),
        (None, 0, False),
    ],
)
def test_a_rerun_selection_that_matched_no_task_is_reported(
    plugin, caplog, rerun_dict, count, warned
):
    plugin.runtime.tasks.count = count
    post_job(plugin, Job(node(tasks=[]), rerun_dict=rerun_dict))
    expected = ["The rerun selection matched no task of this job: no task ran."] if warned else []
    assert warnings_of(caplog) == expected
