"""The plugin base: indexes, per-stage error capture shared with task children, stage calls."""

import logging
import os
import sys
import threading
import types

import pytest

from runtime_fakes import FORK
from helpers import assert_argspecs, assert_signatures, run_children
import tessel_toolkit_probe
from tessel.brisko.plugins import bases
from tessel.brisko.plugins.bases import BasePlugin
from tessel.brisko.plugins.stages import PluginStage
from tessel.brisko.plugin_manager import PluginManager
from tessel.brisko.synchro import DictProxy, ManagerLost, RunManager
from tessel.results import context as results_context


class FakeReporter:
    def __init__(self, started=False):
        self.started = started
        self.stops = 0

    def stop(self):
        self.stops += 1
        self.started = False


def make(cls, runtime):
    plugin = cls(runtime)
    runtime.plugins.append(plugin)
    return plugin


def in_child(func):
    """Runs func in a forked child; returns its exit code (0 when func returned true)."""
    [exitcode] = run_children(lambda: sys.exit(0 if func() else 1), (), timeout=30, must_end=True)
    return exitcode


class Recorder(BasePlugin):
    def __init__(self, runtime):
        super().__init__(runtime)
        self.calls = []


class NoArgs(Recorder):
    def pre_job(self):
        self.calls.append(())


class ObjOnly(Recorder):
    def pre_job(self, job):
        self.calls.append((job,))


class Both(Recorder):
    def pre_job(self, job, reporter):
        self.calls.append((job, reporter))


class TaskOnly(Recorder):
    def pre_task(self, task):
        self.calls.append((task,))


class Star(Recorder):
    def pre_job(self, *args, **kwargs):
        self.calls.append(args)


class TooMany(Recorder):
    def pre_job(self, job, reporter, extra):
        self.calls.append("never")


class Raising(BasePlugin):
    def pre_job(self, job):
        raise ValueError("broken pre-job")

    def pre_task(self, task):
        raise ValueError("broken pre-task")


def test_indexes_count_the_plugins_built_before(runtime):
    first = make(NoArgs, runtime)
    runtime.plugins.extend([None] * 3)
    fifth = BasePlugin(runtime=runtime)
    assert (first.index, fifth.index) == (1, 5)
    assert fifth.runtime is runtime and fifth.errors is not first.errors
    assert first.enabled is True and first.name == "NoArgs"
    assert not first.has_errors() and not first.has_errors(PluginStage.pre_job)


def test_class_shape():
    assert BasePlugin.__doc__ == " Base class for all plugin"
    assert bases.__brisko_infra__ is True
    assert_signatures(
        BasePlugin,
        {
            "name": None,
            "fmt_stage_name": "(stage)",
            "error_handler": "(self, stage, e)",
            "has_errors": "(self, stage=None)",
            "parse_args": "(self)",
            "run": "(self, obj, stage, reporter)",
        },
        defined=True,
    )
    assert_argspecs(BasePlugin, {"run": "(self, obj, stage, reporter)"})


def test_stage_keys():
    assert BasePlugin.fmt_stage_name(PluginStage.post_job) == "post_job"
    assert BasePlugin.fmt_stage_name(PluginStage.post_task) == f"{os.getpid()}-post_task"


@pytest.mark.parametrize(
    "cls, expected",
    [
        (NoArgs, [()]),
        (ObjOnly, [("job",)]),
        (Star, [()]),
    ],
)
def test_python_stage_methods_get_what_they_declare(runtime, cls, expected):
    plugin, reporter = make(cls, runtime), FakeReporter()
    plugin.run("job", PluginStage.pre_job, reporter)
    assert plugin.calls == expected
    assert reporter.stops == 0  # never started, so never stopped


def test_both_arguments(runtime):
    plugin, reporter = make(Both, runtime), FakeReporter()
    plugin.run("job", "pre_job", reporter)
    assert plugin.calls == [("job", reporter)]
    assert plugin.context_type == "PreJobPlugin" and str(plugin.uid) == "PreJobPlugin-1"


def test_cpp_stage_methods_get_what_they_declare(runtime):
    cls = tessel_toolkit_probe.make_stage_plugin(Recorder)
    plugin, reporter = make(cls, runtime), FakeReporter()
    assert_argspecs(plugin, {"post_task": "(self, task, reporter)"})
    task = types.SimpleNamespace(uid="Task-1")
    for stage in (PluginStage.pre_job, PluginStage.pre_task, PluginStage.post_task):
        plugin.run(task, stage, reporter)
    assert plugin.calls == [("pre_job",), ("pre_task", task), ("post_task", task, reporter)]


def test_failing_stage_is_stored_logged_and_contained(runtime, caplog):
    plugin = make(Raising, runtime)
    reporter = FakeReporter(started=True)
    with caplog.at_level(logging.DEBUG, logger="tessel.brisko.plugins.bases"):
        assert plugin.run("job", PluginStage.pre_job, reporter) is None
    assert list(plugin.errors.keys()) == ["pre_job"]
    assert "ValueError: broken pre-job" in plugin.errors["pre_job"]
    messages = [r.getMessage() for r in caplog.records]
    assert f"Caught error in plugin 'Raising':\n\n{plugin.errors['pre_job']}" in messages
    assert messages[-1].startswith("Finished running plugin ")
    assert reporter.stops == 1
    assert plugin.has_errors(PluginStage.pre_job) and plugin.has_errors()
    assert not plugin.has_errors(PluginStage.post_job)


def test_stored_text_is_filter_exception_of_the_handled_error(runtime, monkeypatch):
    seen = []

    def filter_exception(*args):
        seen.append((args, sys.exc_info()))
        return "filtered"

    monkeypatch.setattr(bases, "filter_exception", filter_exception)
    plugin = make(Raising, runtime)
    plugin.run("job", PluginStage.pre_job, FakeReporter())
    ((args, info),) = seen
    assert args == info and isinstance(args[1], ValueError) and args[2] is not None
    assert dict(plugin.errors) == {"pre_job": "filtered"}


def test_too_many_parameters_is_the_stages_error(runtime):
    plugin = make(TooMany, runtime)
    plugin.run("job", PluginStage.pre_job, FakeReporter())
    assert plugin.calls == [] and "TypeError" in plugin.errors["pre_job"]


def test_error_store_happens_before_the_reporter_stops(runtime):
    seen = []

    class Watching(FakeReporter):
        def stop(self):
            seen.append(dict(plugin.errors))
            super().stop()

    plugin = make(Raising, runtime)
    plugin.run("job", PluginStage.pre_job, Watching(started=True))
    assert seen and "pre_job" in seen[0]


def test_task_stage_errors_are_per_process(runtime):
    plugin = make(Raising, runtime)
    task = types.SimpleNamespace(uid="Task-1")

    def child():
        plugin.run(task, PluginStage.pre_task, FakeReporter())
        return (
            plugin.has_errors(PluginStage.pre_task) and str(plugin.uid) == "Task-1.PreTaskPlugin-1"
        )

    assert in_child(child) == 0
    (key,) = plugin.errors.keys()
    assert key.endswith("-pre_task") and key != f"{os.getpid()}-pre_task"
    assert not plugin.has_errors(PluginStage.pre_task)
    assert plugin.has_errors()


def test_entries_are_kept_per_stage_and_per_child(runtime):
    class Failing(BasePlugin):
        def pre_job(self):
            raise ValueError("pre-job %d" % len(self.errors))

        def post_job(self):
            raise ValueError("post-job")

        def pre_task(self):
            raise ValueError("pre-task in %d" % os.getpid())

    plugin = make(Failing, runtime)
    for stage in (PluginStage.pre_job, PluginStage.post_job, PluginStage.pre_job):
        plugin.run("job", stage, FakeReporter())
    assert sorted(plugin.errors.keys()) == ["post_job", "pre_job"]
    assert "ValueError: pre-job 2" in plugin.errors["pre_job"]  # the second replaced the first

    task = types.SimpleNamespace(uid="Task-1")
    pids = []
    for _ in range(2):
        proc = FORK.Process(target=plugin.run, args=(task, PluginStage.pre_task, FakeReporter()))
        proc.start()
        proc.join(30)
        assert proc.exitcode == 0
        pids.append(proc.pid)
    for pid in pids:
        assert "ValueError: pre-task in %d" % pid in plugin.errors["%d-pre_task" % pid]
    assert len(plugin.errors) == 4


class Recording(BasePlugin):
    """Records its stage's error without raising, as a plugin may."""

    def pre_task(self, task):
        self.errors[self.fmt_stage_name(PluginStage.pre_task)] = "recorded, not raised"


def test_an_entry_recorded_without_raising_is_the_stages_error(runtime):
    plugin = make(Recording, runtime)
    task = types.SimpleNamespace(uid="Task-1")

    def child():
        plugin.run(task, PluginStage.pre_task, FakeReporter())
        return plugin.has_errors(PluginStage.pre_task) and not plugin.has_errors(
            PluginStage.post_task
        )

    assert in_child(child) == 0
    assert list(plugin.errors.values()) == ["recorded, not raised"]
    assert not plugin.has_errors(PluginStage.pre_task) and plugin.has_errors()


def test_an_entry_under_the_calling_process_key_counts_whoever_stored_it(runtime):
    # The key names the process, not the run of the stage: the entry is never cleared, so it
    # stands until a later failure under the key replaces it.
    plugin = make(TaskOnly, runtime)
    entries = {f"{os.getpid()}-pre_task": "stored before", "1-post_task": "another child"}
    plugin.errors.update(entries)
    plugin.run(types.SimpleNamespace(uid="Task-1"), PluginStage.pre_task, FakeReporter())
    assert plugin.calls and plugin.has_errors(PluginStage.pre_task)
    assert not plugin.has_errors(PluginStage.post_task)
    assert dict(plugin.errors) == entries
    plugin.errors[f"{os.getpid()}-pre_task"] = ""  # a false entry is no error
    assert not plugin.has_errors(PluginStage.pre_task)


def test_a_later_failure_under_a_task_key_replaces_the_entry(runtime):
    plugin = make(Raising, runtime)
    key = f"{os.getpid()}-pre_task"
    plugin.errors[key] = "left by an earlier child with this pid"
    plugin.run(types.SimpleNamespace(uid="Task-1"), PluginStage.pre_task, FakeReporter())
    assert plugin.has_errors(PluginStage.pre_task)
    assert "broken pre-task" in plugin.errors[key]


def test_job_stage_entries_are_never_cleared(runtime):
    plugin = make(NoArgs, runtime)
    plugin.errors["pre_job"] = "an earlier failure"
    plugin.run("job", PluginStage.pre_job, FakeReporter())
    assert plugin.calls == [()] and plugin.has_errors(PluginStage.pre_job)


def test_disabled_plugin_only_logs(runtime, caplog):
    plugin = make(NoArgs, runtime)
    plugin.enabled = False
    reporter = FakeReporter(started=True)
    with caplog.at_level(logging.DEBUG, logger="tessel.brisko.plugins.bases"):
        assert plugin.run("job", PluginStage.pre_job, reporter) is None
    assert plugin.calls == [] and reporter.stops == 0
    assert not hasattr(plugin, "context_type") and not hasattr(plugin, "uid")
    assert [r.getMessage() for r in caplog.records] == [
        f"Plugin {plugin!r} disabled - skipping pre_job"
    ]


def test_missing_stage_method_sets_identity_and_leaves_the_reporter(runtime, caplog):
    plugin = make(NoArgs, runtime)
    reporter = FakeReporter(started=True)
    task = results_context.TestableId("Task-7")
    with caplog.at_level(logging.DEBUG, logger="tessel.brisko.plugins.bases"):
        plugin.run(task, PluginStage.post_task, reporter)
    assert plugin.context_type == "PostTaskPlugin"
    assert plugin.uid.parent is task and str(plugin.uid) == "Task-7.PostTaskPlugin-1"
    assert reporter.stops == 0 and caplog.records == []


class BadRepr(Recorder):
    """A plugin whose repr fails once ``good_reprs`` reprs have been made."""

    good_reprs = 0

    def __repr__(self):
        if self.good_reprs == 0:
            raise RuntimeError("no repr")
        self.good_reprs -= 1
        return "BadRepr"

    def pre_job(self, job):
        self.calls.append(job)


class NamelessStage:
    @property
    def name(self):
        raise RuntimeError("no name")


@pytest.mark.parametrize("level", [logging.DEBUG, logging.INFO])
@pytest.mark.parametrize(
    "good_reprs, enabled, stage, called, stops",
    [
        pytest.param(0, True, PluginStage.pre_job, False, 0, id="repr-before-the-stage"),
        # After the stage: a started reporter has been stopped, the error passes out.
        pytest.param(1, True, PluginStage.pre_job, True, 1, id="repr-after-the-stage"),
        pytest.param(0, False, PluginStage.pre_job, False, 0, id="repr-of-a-disabled-plugin"),
        pytest.param(1, False, NamelessStage(), False, 0, id="stage-name-of-a-disabled-plugin"),
    ],
)
def test_the_debug_lines_errors_leave_run_at_every_level(
    runtime, caplog, level, good_reprs, enabled, stage, called, stops
):
    plugin = make(BadRepr, runtime)
    plugin.enabled, plugin.good_reprs = enabled, good_reprs
    reporter = FakeReporter(started=True)
    with caplog.at_level(level, logger="tessel.brisko.plugins.bases"):
        with pytest.raises(RuntimeError, match="no repr|no name"):
            plugin.run("job", stage, reporter)
    assert plugin.calls == (["job"] if called else [])
    assert reporter.stops == stops and not plugin.has_errors()
    assert not any(r.getMessage().startswith("Finished") for r in caplog.records)


@pytest.mark.parametrize("level", [logging.DEBUG, logging.INFO])
def test_no_repr_is_needed_where_the_plugin_has_no_stage_method(runtime, caplog, level):
    plugin = make(BadRepr, runtime)
    with caplog.at_level(level, logger="tessel.brisko.plugins.bases"):
        assert plugin.run("job", PluginStage.post_job, FakeReporter()) is None
    assert plugin.context_type == "PostJobPlugin" and caplog.records == []


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_interrupts_and_exits_pass_after_stopping_the_reporter(runtime, caplog, error):
    class Interrupted(BasePlugin):
        def pre_job(self):
            raise error()

    plugin = make(Interrupted, runtime)
    reporter = FakeReporter(started=True)
    with caplog.at_level(logging.DEBUG, logger="tessel.brisko.plugins.bases"):
        with pytest.raises(error):
            plugin.run("job", PluginStage.pre_job, reporter)
    assert reporter.stops == 1 and not plugin.has_errors()
    assert not any(
        "Finished" in r.getMessage() or "Caught" in r.getMessage() for r in caplog.records
    )


def test_error_handler_overridden_in_python_sees_the_exception(runtime):
    seen = []

    class Custom(Raising):
        def error_handler(self, stage, e):
            seen.append((stage, e, sys.exc_info()[1]))

    plugin = make(Custom, runtime)
    plugin.run("job", PluginStage.pre_job, FakeReporter())
    ((stage, e, current),) = seen
    assert stage is PluginStage.pre_job and isinstance(e, ValueError) and current is e


def test_parse_args_consumes_the_plugins_own_words(runtime, monkeypatch):
    import argparse

    plugin = make(NoArgs, runtime)
    monkeypatch.setattr(sys, "argv", ["prog", "--mine", "1", "--other", "x"])
    plugin.parse_args()  # the class's parser is false: nothing happens
    assert sys.argv == ["prog", "--mine", "1", "--other", "x"] and not hasattr(plugin, "args")
    plugin.parser = argparse.ArgumentParser()
    plugin.parser.add_argument("--mine")
    plugin.parse_args()
    assert plugin.args.mine == "1" and sys.argv == ["prog", "--other", "x"]

    plugin.parser = types.SimpleNamespace(parse_known_args=lambda words: (1, 2, 3))
    with pytest.raises(ValueError):
        plugin.parse_args()
    assert sys.argv == ["prog", "--other", "x"] and plugin.args.mine == "1"


def test_a_lost_manager_leaves_no_stage_looking_clean(caplog):
    synchro = RunManager()
    synchro.start()
    try:
        runtime = types.SimpleNamespace(plugins=[], synchro=synchro)
        clean, raising = make(NoArgs, runtime), make(Raising, runtime)
        synchro._process.kill()
        synchro._process.join()
        # Nothing was stored, but nothing can say so any more.
        assert clean.has_errors() is True and clean.has_errors(PluginStage.pre_job) is True
        # A stage that fails now is still logged with its error, and the run goes on.
        reporter = FakeReporter(started=True)
        with caplog.at_level(logging.ERROR, logger="tessel.brisko.plugins.bases"):
            assert raising.run(None, PluginStage.pre_job, reporter) is None
        [message] = [r.getMessage() for r in caplog.records if r.name.endswith("bases")]
        assert message.startswith("Caught error in plugin 'Raising':\n\n")
        assert "ValueError: broken pre-job" in message
        assert reporter.stops == 1 and raising.has_errors(PluginStage.pre_job) is True
    finally:
        synchro.shutdown()


# -- the plugin manager's question, asked for all plugins at once --------------------------------


class OwnAnswer(BasePlugin):
    answer = False

    def has_errors(self, stage=None):
        return self.answer


def plugin_manager(runtime, *classes):
    return PluginManager(
        runtime, [(cls.__name__, {"order": order}, cls) for order, cls in enumerate(classes, 1)]
    )


@pytest.fixture
def requests(monkeypatch):
    """The names of the requests that the dictionary proxies of this process make."""
    made = []
    call = DictProxy._callmethod

    def counting(self, methodname, args=(), kwds=None):
        made.append(methodname)
        return call(self, methodname, args, kwds)

    monkeypatch.setattr(DictProxy, "_callmethod", counting)
    return made


def test_plugin_manager_answers_for_all_plugins_in_one_request(runtime, requests):
    plugins = plugin_manager(runtime, TaskOnly, Recording, NoArgs, OwnAnswer)
    task = types.SimpleNamespace(uid="Task-1")

    def child():
        clean = plugins.has_errors(stage=PluginStage.pre_task)
        for plugin in plugins:
            plugin.run(task, PluginStage.pre_task, FakeReporter())
        del requests[:]
        failed = plugins.has_errors(stage=PluginStage.pre_task)
        return not clean and failed and len(requests) == 1

    assert in_child(child) == 0
    del requests[:]
    assert not plugins.has_errors(stage=PluginStage.pre_task)  # the child's key, not ours
    assert not plugins.has_errors(stage=PluginStage.pre_job)
    assert plugins.has_errors() and len(requests) == 3


def test_a_task_child_that_wrote_no_error_asks_only_the_plugins_with_their_own_answer(
    runtime, requests
):
    plugins = plugin_manager(runtime, TaskOnly, Recording, OwnAnswer)
    own = list(plugins)[2]

    def child():
        runtime.synchro.connect_ahead()
        answers = [plugins.has_errors(stage=PluginStage.pre_task)]
        own.answer = True
        answers.append(plugins.has_errors(stage=PluginStage.pre_task))
        # A plugin that records its error itself, without raising, is asked about again.
        own.answer = False
        recorder = list(plugins)[1]
        recorder.errors[recorder.fmt_stage_name(PluginStage.pre_task)] = "recorded"
        answers.append(plugins.has_errors(stage=PluginStage.pre_task))
        return answers == [False, True, True] and requests == ["__setitem__", "#HOLDS_ANY"]

    assert in_child(child) == 0


@pytest.mark.parametrize("record", [False, True])
def test_a_task_child_asks_with_the_connection_it_opened_ahead(runtime, requests, record):
    plugins = plugin_manager(runtime, TaskOnly, Recording)
    task = types.SimpleNamespace(uid="Task-1")
    recorder = list(plugins)[1]

    def child():
        runtime.synchro.connect_ahead()
        if record:
            # On a connection of its own: the one opened ahead is this thread's.
            stage = threading.Thread(
                target=recorder.run, args=(task, PluginStage.pre_task, FakeReporter())
            )
            stage.start()
            stage.join()
        del requests[:]
        answer = plugins.has_errors(stage=PluginStage.pre_task)
        # Asked while finishing the connection; which then serves as any other.
        asked = list(requests)
        return answer is record and asked == [] and len(recorder.errors) == int(record)

    assert in_child(child) == 0


@pytest.mark.parametrize(
    "errors, own_answer, expected",
    [
        ({}, False, False),
        ({}, True, True),  # a plugin's own has_errors is asked as it is
        ({"pre_job": ""}, False, False),
        ({"pre_job": "failed"}, False, True),
    ],
)
def test_plugin_manager_asks_other_mappings_and_answers_on_their_own(
    runtime, requests, errors, own_answer, expected
):
    plugins = plugin_manager(runtime, NoArgs, OwnAnswer)
    first, own = list(plugins)
    first.errors, own.answer = errors, own_answer
    assert plugins.has_errors(stage=PluginStage.pre_job) is expected
    assert plugins.has_errors() is (bool(errors) or own_answer)
    assert requests == []


def test_plugin_manager_takes_a_lost_manager_for_errors():
    synchro = RunManager()
    synchro.start()
    try:
        runtime = types.SimpleNamespace(plugins=[], synchro=synchro)
        plugins = plugin_manager(runtime, NoArgs, TaskOnly)
        assert plugins.has_errors(stage=PluginStage.pre_task) is False
        synchro._process.kill()
        synchro._process.join()
        assert plugins.has_errors(stage=PluginStage.pre_task) is True
        assert plugins.has_errors() is True
    finally:
        synchro.shutdown()


class LostErrors(dict):
    """A plugin's errors on a manager that is lost: a write raises ManagerLost, and a read that
    finds nothing (as a look-up standing in for the manager's answer would) says so."""

    def __setitem__(self, key, value):
        raise ManagerLost()


def test_a_stage_error_that_could_not_be_written_counts_where_it_was_raised(runtime):
    plugins = plugin_manager(runtime, Raising, NoArgs)
    raising, _ = list(plugins)
    raising.errors = LostErrors()
    reporter = FakeReporter(started=True)
    assert raising.run(None, PluginStage.pre_job, reporter) is None and reporter.stops == 1
    # Noted in this process, for that stage only: asked alone, and with the other plugins.
    for has_errors in (raising.has_errors, plugins.has_errors):
        assert has_errors(stage=PluginStage.pre_job) is True and has_errors() is True
        assert has_errors(stage=PluginStage.post_job) is False


def test_plugin_manager_on_a_standard_manager_asks_each_plugin(runtime):
    with FORK.Manager() as standard:
        runtime.synchro = standard
        plugins = plugin_manager(runtime, NoArgs, Recording)
        assert not plugins.has_errors(stage=PluginStage.pre_job) and not plugins.has_errors()
        list(plugins)[1].errors["pre_job"] = "failed"
        assert plugins.has_errors(stage=PluginStage.pre_job) and plugins.has_errors()
        assert not plugins.has_errors(stage=PluginStage.post_job)
