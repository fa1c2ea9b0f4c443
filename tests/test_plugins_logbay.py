"""The job-name symlink beside the logbay directory and the task-results directory inside it:
made before the job, removed after it, and what is left alone."""

import logging
import os
import types

import pytest

from runtime_fakes import NoReporter
from helpers import assert_argspecs, assert_signatures
from tessel.brisko.plugins import logbay
from tessel.brisko.plugins.bases import BasePlugin
from tessel.brisko.plugins.stages import PluginStage

LOGGER = "tessel.brisko.plugins.logbay"
JOB = types.SimpleNamespace(name="demo")


def make(cls, runtime):
    plugin = cls(runtime)
    runtime.plugins.append(plugin)
    return plugin


def stage(plugin, which):
    plugin.run(JOB, which, NoReporter())


def debug_messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


def test_module_shape():
    assert logbay.logger.name == LOGGER
    assert logbay.utils is __import__("tessel.brisko.utils", fromlist=["x"])
    assert logbay.LogbaySymlinkPlugin.__doc__ == (
        "LogbaySymlinkPlugin\n\n    Note:\n        This is a legacy behavior carried over from "
        "Tcl-AMBRY that not many people\n        knows or uses.\n\n    Example:\n        "
        "basic_example -> basic_example.2015Aug31_10:47:31\n\n    "
    )
    assert logbay.TaskResultsPlugin.__doc__ == (
        "TaskResultsPlugin\n\n    creates and delete logbay/taskresults folder before and after "
        "each\n    job run. This is used for debugging and visualizing task progresses.\n    "
    )
    for cls in (logbay.LogbaySymlinkPlugin, logbay.TaskResultsPlugin):
        assert cls.__bases__ == (BasePlugin,)
        assert_signatures(cls, {"pre_job": None, "post_job": None}, defined=True)


def test_stage_methods_report_their_parameters(runtime):
    symlink = make(logbay.LogbaySymlinkPlugin, runtime)
    assert_argspecs(symlink, {"pre_job": "(self, job)", "post_job": "(self)"})
    results = make(logbay.TaskResultsPlugin, runtime)
    assert_argspecs(results, {"pre_job": "(self, job)", "post_job": "(self, job)"})


# ---------------------------------------------------------------------------------------------
# Job-name symlink


@pytest.mark.parametrize("before", [None, "dangling", "earlier run"])
def test_symlink_lives_while_the_job_runs(runtime, tmp_path, caplog, before):
    target = runtime.logbay.logbay_dir
    link = tmp_path / "demo"
    if before == "dangling":
        os.symlink(str(tmp_path / "gone"), str(link))
    elif before == "earlier run":
        (tmp_path / "demo.20261213T100000").mkdir()
        os.symlink(str(tmp_path / "demo.20261213T100000"), str(link))
    plugin = make(logbay.LogbaySymlinkPlugin, runtime)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        stage(plugin, PluginStage.pre_job)
        assert plugin.logbay_symlink == str(link)
        assert os.readlink(str(link)) == target
        stage(plugin, PluginStage.post_job)
    assert not os.path.lexists(str(link))
    assert debug_messages(caplog) == [] and not plugin.has_errors()
    assert sorted(os.listdir(str(tmp_path))) == sorted(
        ["demo.20261214T100000"] + (["demo.20261213T100000"] if before == "earlier run" else [])
    )


def test_link_target_is_the_logbay_text_as_given(runtime, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    runtime.logbay.logbay_dir = "demo.20261214T100000"  # relative: its directory part is ""
    plugin = make(logbay.LogbaySymlinkPlugin, runtime)
    stage(plugin, PluginStage.pre_job)
    assert plugin.logbay_symlink == "demo"
    assert os.readlink("demo") == "demo.20261214T100000"


@pytest.mark.parametrize("kind", ["file", "directory"])
def test_something_else_with_the_job_name_is_left_alone(runtime, tmp_path, caplog, kind):
    path = tmp_path / "demo"
    if kind == "file":
        path.write_text("user's notes")
    else:
        (path / "inside").mkdir(parents=True)
    plugin = make(logbay.LogbaySymlinkPlugin, runtime)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        stage(plugin, PluginStage.pre_job)
    first, trace, last = debug_messages(caplog)
    assert first == "Caught error creating logbay symlink:" and last == "Not a big deal..."
    assert "FileExistsError" in trace
    assert not plugin.has_errors() and not os.path.islink(str(path))
    assert (path.read_text() == "user's notes") if kind == "file" else (path / "inside").is_dir()
    caplog.clear()
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        stage(plugin, PluginStage.post_job)
    assert debug_messages(caplog) == [] and path.exists()


def test_link_taken_over_during_the_run_is_left_in_place(runtime, tmp_path, caplog):
    # Another run of the same job, or the user, points the name elsewhere meanwhile.
    plugin = make(logbay.LogbaySymlinkPlugin, runtime)
    stage(plugin, PluginStage.pre_job)
    link = str(tmp_path / "demo")
    os.unlink(link)
    os.symlink(str(tmp_path / "demo.20261214T110000"), link)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        stage(plugin, PluginStage.post_job)
    assert os.readlink(link) == str(tmp_path / "demo.20261214T110000")
    assert debug_messages(caplog) == [] and not plugin.has_errors()


@pytest.mark.parametrize("after", ["removed", "regular file"])
def test_post_job_after_the_link_went_away(runtime, tmp_path, caplog, after):
    plugin = make(logbay.LogbaySymlinkPlugin, runtime)
    stage(plugin, PluginStage.pre_job)
    os.unlink(str(tmp_path / "demo"))
    if after == "regular file":
        (tmp_path / "demo").write_text("x")
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        stage(plugin, PluginStage.post_job)
    assert debug_messages(caplog) == [] and not plugin.has_errors()
    assert (tmp_path / "demo").exists() == (after == "regular file")


def test_post_job_without_pre_job_logs_and_passes(runtime, caplog):
    plugin = make(logbay.LogbaySymlinkPlugin, runtime)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        stage(plugin, PluginStage.post_job)
    first, trace, last = debug_messages(caplog)
    assert first == "Caught error removing logbay symlink:" and last == "Not a big deal..."
    assert "AttributeError" in trace and "logbay_symlink" in trace
    assert not plugin.has_errors()


def test_link_path_that_cannot_be_formed_fails_the_stage(runtime):
    del runtime.logbay
    plugin = make(logbay.LogbaySymlinkPlugin, runtime)
    stage(plugin, PluginStage.pre_job)
    assert "AttributeError" in plugin.errors["pre_job"]
    assert not hasattr(plugin, "logbay_symlink")


# ---------------------------------------------------------------------------------------------
# Task-results directory


def test_taskresults_lives_while_the_job_runs(runtime):
    results = os.path.join(runtime.logbay.logbay_dir, "taskresults")
    plugin = make(logbay.TaskResultsPlugin, runtime)
    stage(plugin, PluginStage.pre_job)
    assert os.path.isdir(results)
    os.makedirs(os.path.join(results, "Task-1", "deep"))
    for name in ("progress.json", os.path.join("Task-1", "deep", "trace.txt")):
        with open(os.path.join(results, name), "w") as out:
            out.write("x")
    stage(plugin, PluginStage.post_job)
    assert not os.path.lexists(results) and not plugin.has_errors()
    assert os.listdir(runtime.logbay.logbay_dir) == []


@pytest.mark.parametrize("state", ["missing", "regular file"])
def test_post_job_leaves_anything_but_a_directory(runtime, state):
    results = os.path.join(runtime.logbay.logbay_dir, "taskresults")
    if state == "regular file":
        with open(results, "w") as out:
            out.write("x")
    plugin = make(logbay.TaskResultsPlugin, runtime)
    stage(plugin, PluginStage.post_job)
    assert not plugin.has_errors() and os.path.exists(results) == (state == "regular file")


def test_symlinked_taskresults_fails_the_post_job_stage(runtime, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    (elsewhere / "keep").mkdir(parents=True)
    results = os.path.join(runtime.logbay.logbay_dir, "taskresults")
    os.symlink(str(elsewhere), results)
    plugin = make(logbay.TaskResultsPlugin, runtime)
    stage(plugin, PluginStage.post_job)
    assert "OSError" in plugin.errors["post_job"]
    assert os.path.islink(results) and (elsewhere / "keep").is_dir()


def test_taskresults_that_cannot_be_made_fails_the_pre_job_stage(runtime):
    with open(os.path.join(runtime.logbay.logbay_dir, "taskresults"), "w") as out:
        out.write("in the way")
    plugin = make(logbay.TaskResultsPlugin, runtime)
    stage(plugin, PluginStage.pre_job)
    assert "FileExistsError" in plugin.errors["pre_job"]
