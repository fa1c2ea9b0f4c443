"""The device clean plugin in one process: its options, the clean preparation, the bring-up and
clean orchestration, the teardown, the saved configuration and the diagram, against the clean
library stand-in or recording fakes put in place of its parts."""

import argparse
import json
import logging
import os
import stat
import types

import pytest
import yaml

import tessel.brisko
from tessel.brisko.plugins import purgo
from tessel.brisko.plugins.bases import BasePlugin
from tessel.purgo import cleaners
from tessel.purgo.utils import RECORDS_FILE
from tessel.topology import loader

from helpers import assert_argspecs, assert_signatures

LOGGER = "tessel.brisko.plugins.purgo"
NO_CLEANERS = "Skipping clean since no cleaners have been defined in the clean_file."
NO_INVOKE = "Skipping clean since the -invoke_clean parameter was not specified."


def parse(*words, legacy=False):
    parser = argparse.ArgumentParser()
    purgo.PurgoPlugin.configure_parser(parser, legacy)
    return parser.parse_args(list(words))


class FakeRuntime:
    def __init__(self, manager, directory, args, testbed=None):
        self.plugins = []
        self.synchro = manager
        self.directory = str(directory)
        self.args = args
        self.job = types.SimpleNamespace(testbed=testbed, testbed_file=None)

    @property
    def testbed(self):
        return self.job.testbed


class Reporter:
    def __init__(self, events):
        self.events = events
        self.started = False
        self.client = types.SimpleNamespace(
            add_extra=lambda **fields: events.append(("add_extra", fields))
        )

    def start(self):
        self.events.append(("start",))
        self.started = True


class Manager:
    def __init__(self, fails=False):
        self.messages = []
        self.fails = fails

    def register_message(self, *texts):
        self.messages.append(texts)
        if self.fails:
            raise RuntimeError("message lost")


def make_task(taskid="Task-1", manager=None, **kwargs):
    return types.SimpleNamespace(taskid=taskid, kwargs=kwargs, manager=manager or Manager())


class BringUp:
    """Records what a bring-up is asked to do; `output` is its just-in-time configuration."""

    output = None
    instances = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.calls = []
        self.topology_config = {"testbed": {"name": "dynamic"}, "devices": {"L1": {}}}
        self.output_clean_config = self.output
        BringUp.instances.append(self)

    def __enter__(self):
        self.calls.append("enter")

    def __exit__(self, *exc):
        self.calls.append(("exit", exc))


@pytest.fixture
def bringup(monkeypatch):
    monkeypatch.setattr(BringUp, "instances", [])
    monkeypatch.setattr(BringUp, "output", None)
    monkeypatch.setattr(purgo, "BringUp", BringUp)
    monkeypatch.setattr(purgo, "testbed_config_contains_logical_routers", lambda path: True)
    return BringUp


@pytest.fixture
def testbed():
    return loader.load({"testbed": {"name": "lab"}, "devices": {"R1": {}, "R2": {}, "R3": {}}})


@pytest.fixture
def make_plugin(manager, tmp_path, testbed, monkeypatch):
    def make(*words, with_testbed=True):
        run_dir = tmp_path / "run"
        run_dir.mkdir(exist_ok=True)
        runtime = FakeRuntime(manager, run_dir, parse(*words), testbed if with_testbed else None)
        plugin = purgo.PurgoPlugin(runtime)
        runtime.plugins.append(plugin)
        # The clean library records into the directory of the run in progress.
        monkeypatch.setattr(tessel.brisko, "runtime", runtime)
        return plugin

    return make


@pytest.fixture
def clean_file(tmp_path):
    def write(name, content):
        path = tmp_path / name
        path.write_text(yaml.safe_dump(content))
        return str(path)

    return write


CLEAN = {
    "cleaners": {"Main": {"class": "DeviceCleaner"}},
    "devices": {"R1": {"images": ["r1.bin"]}, "R2": {}},
}


def messages(caplog, level=logging.DEBUG):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno >= level]


def records(plugin):
    path = os.path.join(plugin.runtime.directory, RECORDS_FILE)
    if not os.path.exists(path):
        return []
    with open(path) as stream:
        return [json.loads(line) for line in stream]


# ---------------------------------------------------------------------------------------------
# Module and class


def test_module_names_and_class_shape():
    assert (purgo.JOB_SCOPE, purgo.TASK_SCOPE) == ("job", "task")
    assert purgo.logger.name == LOGGER
    assert purgo.argparse is __import__("tessel.utils.parser", fromlist=["x"])
    # The optional packages are not installed here.
    assert (purgo.grapher_available, purgo.INTERNAL) == (False, False)
    assert not hasattr(purgo, "TopologyGrapher") and not hasattr(purgo, "add_clean_usage_data")
    assert purgo.PurgoPlugin.__bases__ == (BasePlugin,) and purgo.PurgoPlugin.__doc__ is None
    members = [
        "configure_parser",
        "prepare_clean",
        "pre_job",
        "post_job",
        "pre_task",
        "post_task",
        "do_bringup_clean_logic",
        "do_bringup_if_required",
        "load_actual_testbed_configuration",
        "create_topology_graph",
        "undo_bringup_if_required",
        "do_clean",
        "save_clean_config_to_file",
    ]
    assert_signatures(purgo.PurgoPlugin, dict.fromkeys(members), defined=True)


def test_methods_report_their_parameters():
    assert_argspecs(
        purgo.PurgoPlugin,
        {
            "configure_parser": "(cls, parser, legacy_cli=True)",
            "__init__": "(self, *args, **kwargs)",
            "prepare_clean": "(self, job=None, task=None, reporter=None)",
            "pre_job": "(self, job, reporter)",
            "post_job": "(self, job)",
            "pre_task": "(self, task, reporter)",
            "post_task": "(self, task)",
            "do_bringup_clean_logic": "(self, task=None, reporter=None)",
            "do_bringup_if_required": "(self, task=None)",
            "load_actual_testbed_configuration": "(self)",
            "create_topology_graph": "(self, taskid='')",
            "undo_bringup_if_required": "(self)",
            "do_clean": "(self, task=None)",
            "save_clean_config_to_file": "(self, clean_config, task=None)",
        },
    )


@pytest.mark.parametrize("argv, debug", [(["x", "-pdb"], True), (["x", "--pdb"], False)])
def test_constructor_sets_the_clean_state(make_plugin, monkeypatch, argv, debug):
    monkeypatch.setattr(purgo.sys, "argv", argv)
    plugin = make_plugin()
    assert (plugin.bringup, plugin.clean_config, plugin.clean_devices) == (None, None, None)
    assert plugin.debug is debug and plugin.index == 1 and plugin.enabled is True


# ---------------------------------------------------------------------------------------------
# Options

OPTIONS = [
    ("-clean_file", "--clean-file"),
    ("-clean_devices", "--clean-devices"),
    ("-clean_scope", "--clean-scope"),
    ("-invoke_clean", "--invoke-clean"),
    ("-clean_image", "--clean-image"),
    ("-clean_platform", "--clean-platform"),
    ("-clean_separator", "--clean-separator"),
    ("-clean_device_image", "--clean-device-image"),
    ("-clean_os_image", "--clean-os-image"),
    ("-clean_group_image", "--clean-group-image"),
    ("-clean_platform_image", "--clean-platform-image"),
    ("-clean_image_json", "--clean-image-json"),
    ("-logical_testbed_file", "--logical-testbed-file"),
]


@pytest.mark.parametrize(
    "legacy_cli, legacy", [(True, True), ("yes", True), (False, False), (None, False), (0, False)]
)
def test_one_call_adds_one_form_of_each_option(legacy_cli, legacy):
    parser = argparse.ArgumentParser()
    assert purgo.PurgoPlugin.configure_parser(parser, legacy_cli) is parser
    known = set(parser._option_string_actions)
    for single, double in OPTIONS:
        assert (single in known, double in known) == (legacy, not legacy)


def test_option_defaults_and_values():
    assert vars(parse()) == {
        "clean_files": None,
        "clean_devices": None,
        "clean_scope": "job",
        "invoke_clean": False,
        "device_image_deprecated": None,
        "os_image_deprecated": None,
        "clean_separator": ":",
        "device_image": None,
        "os_image": None,
        "group_image": None,
        "platform_image": None,
        "image_set": None,
        "logical_testbed_file": None,
    }
    args = parse(
        "-clean_devices",
        "-clean_device_image",
        "R1:/a",
        "R2:/b",
        "-clean_device_image",
        "R3:/c",
        "-clean_scope",
        "task",
        legacy=True,
    )
    assert args.clean_devices == []
    assert args.device_image == [["R1:/a", "R2:/b"], ["R3:/c"]]
    assert args.clean_scope == "task"
    with pytest.raises(SystemExit):
        parse("--clean-scope", "device")


def test_help_shows_the_groups_and_hides_the_suppressed_options():
    parser = argparse.ArgumentParser()
    purgo.PurgoPlugin.configure_parser(parser, False)
    text = parser.format_help()
    # The option groups, past the usage line.
    text = text[text.index("\nClean:") :]
    assert "Bringup:" in text
    assert text.index("--clean-file") < text.index("--clean-devices") < text.index("--invoke-clean")
    assert text.index("--clean-image-json") < text.index("Bringup:")
    assert text.index("Bringup:") < text.index("--logical-testbed-file")
    for hidden in ("--clean-image ", "--clean-platform ", "--clean-separator"):
        assert hidden not in text
    assert '"[[dev1, dev2], dev3]"' in " ".join(text.split())
    # Hidden options are still parsed.
    assert parse("--clean-separator", "=", "--clean-image", "x").clean_separator == "="


# ---------------------------------------------------------------------------------------------
# Clean preparation


def test_copies_are_numbered_by_position_urls_included(make_plugin, clean_file, tmp_path):
    first = clean_file("first.yaml", CLEAN)
    third = clean_file("httpd.yaml", {"devices": {"R3": {}}})
    url = "http://127.0.0.1:9/never-fetched.yaml"
    plugin = make_plugin("--clean-file", first, url, third)
    plugin.runtime.args.clean_files = [first, url, third]
    seen = []
    plugin_loader = types.SimpleNamespace(
        load=lambda *files, **kw: seen.append((files, kw)) or {"cleaners": {}}
    )
    purgo_loader = purgo.PurgoFileLoader
    try:
        purgo.PurgoFileLoader = lambda **kw: seen.append(kw) or plugin_loader
        plugin.prepare_clean()
    finally:
        purgo.PurgoFileLoader = purgo_loader
    run_dir = tmp_path / "run"
    assert sorted(os.listdir(run_dir)) == [
        "testbed.clean.extended.yaml",
        "testbed.clean1.yaml",
        "testbed.clean3.yaml",
    ]
    # A local file named like a web server's is copied as any file is.
    assert (run_dir / "testbed.clean3.yaml").read_text() == (tmp_path / "httpd.yaml").read_text()
    assert seen[0] == {"testbed": plugin.runtime.job.testbed, "invoke_clean": False}
    assert seen[1] == ((first, url, third), {"image_sets": {}, "clean_separator": ":"})


def test_task_scope_names_copies_after_the_task(make_plugin, clean_file, tmp_path):
    own = clean_file("own.yaml", CLEAN)
    logical = clean_file("logical.yaml", {"devices": {}})
    plugin = make_plugin("--clean-file", clean_file("run.yaml", {}), "--clean-scope", "task")
    plugin.prepare_clean(task=make_task("Task-2", clean_files=[own], logical_testbed_file=logical))
    assert sorted(os.listdir(tmp_path / "run")) == [
        "testbed_Task-2.clean.extended.yaml",
        "testbed_Task-2.clean.yaml",
        "testbed_Task-2.logical.yaml",
    ]
    assert plugin.clean_files == [own] and plugin.logical_testbed_file == logical
    # A task whose clean files are None cleans with none, whatever the run names.
    plugin.prepare_clean(task=make_task("Task-3", clean_files=None))
    assert plugin.clean_files is None and plugin.clean_config == {"cleaners": {}}


@pytest.mark.parametrize("which", ["clean", "logical"])
@pytest.mark.parametrize("problem", ["missing", "directory", "unreadable"])
def test_bad_input_files_are_refused(
    make_plugin, clean_file, tmp_path, monkeypatch, which, problem
):
    good = clean_file("good.yaml", CLEAN)
    bad = str(tmp_path / ("bad" if problem != "directory" else ""))
    if problem == "unreadable":
        bad = clean_file("bad.yaml", CLEAN)
        real_os = purgo.os
        monkeypatch.setattr(
            purgo,
            "os",
            types.SimpleNamespace(
                path=real_os.path, R_OK=real_os.R_OK, access=lambda path, mode: path != bad
            ),
        )
    words = ["--clean-file", good, bad] if which == "clean" else ["--clean-file", good]
    if which == "logical":
        words += ["--logical-testbed-file", bad]
    plugin = make_plugin(*words)
    kind = "logical testbed file" if which == "logical" else "clean file"
    error, state = (
        (PermissionError, "is not readable")
        if problem == "unreadable"
        else (FileNotFoundError, "does not exist")
    )
    with pytest.raises(error) as raised:
        plugin.prepare_clean()
    assert str(raised.value) == "the provided %s %s %s" % (kind, bad, state)
    copies = sorted(os.listdir(tmp_path / "run"))
    # The logical testbed file is checked before any clean file is copied.
    assert copies == (["testbed.clean1.yaml"] if which == "clean" else [])


@pytest.mark.parametrize(
    "words, configured, expected",
    [
        ([], None, None),
        ([], "R1", ["R1"]),
        ([], ["R1", "R2"], ["['R1', 'R2']"]),
        (["--clean-devices"], "R1", []),
        (["--clean-devices", "R2", "R3"], "R1", ["R2", "R3"]),
    ],
)
def test_devices_to_clean(make_plugin, clean_file, words, configured, expected):
    content = dict(CLEAN, clean_devices=configured) if configured else CLEAN
    plugin = make_plugin("--clean-file", clean_file("c.yaml", content), *words)
    plugin.prepare_clean()
    assert plugin.clean_devices == expected


def test_preparation_logs_the_configuration_with_secrets_masked(
    make_plugin, clean_file, tmp_path, caplog
):
    content = {
        "cleaners": {"Main": {"class": "DeviceCleaner", "api_token": "tok-123"}},
        "devices": {"R1": {"Password": "hunter2", "login": {"secret": "s3"}, "user": "admin"}},
    }
    plugin = make_plugin(
        "--clean-file", clean_file("c.yaml", content), "--clean-image", "x", "--clean-platform", "y"
    )
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        plugin.prepare_clean()
    text = "\n".join(messages(caplog))
    for secret in ("tok-123", "hunter2", "s3"):
        assert secret not in text
    assert "'Password': '******'" in text and "'user': 'admin'" in text
    warnings = messages(caplog, logging.WARNING)
    assert warnings == [
        "DeprecationWarning: --clean-image is deprecated. Use --clean-device-image instead",
        "DeprecationWarning: --clean-platform is deprecated. Use --clean-os-image instead",
    ]
    # The configuration itself, and its saved form, keep the values.
    assert plugin.clean_config["devices"]["R1"]["Password"] == "hunter2"
    saved = yaml.safe_load((tmp_path / "run" / "testbed.clean.extended.yaml").read_text())
    assert saved["cleaners"]["Main"]["class"] == "<class 'tessel.purgo.cleaners.DeviceCleaner'>"
    # The plugin's own configuration still holds the class, not its text.
    assert plugin.clean_config["cleaners"]["Main"]["class"] is cleaners.DeviceCleaner


# ---------------------------------------------------------------------------------------------
# Orchestration


def prepared(make_plugin, clean_file, *words, content=CLEAN):
    plugin = make_plugin("--clean-file", clean_file("c.yaml", content), *words)
    plugin.prepare_clean()
    return plugin


def test_without_invoke_clean_the_engine_is_not_built(make_plugin, clean_file, caplog, testbed):
    plugin = prepared(make_plugin, clean_file)
    events = []
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        plugin.do_bringup_clean_logic(reporter=Reporter(events))
    assert NO_INVOKE in messages(caplog)
    assert events == [] and not hasattr(plugin, "engine")
    assert [r["action"] for r in records(plugin)] == ["update testbed"]
    assert testbed.devices["R1"].settings["clean"] == {"images": ["r1.bin"]}


def test_clean_reports_then_builds_the_engine_and_cleans(make_plugin, clean_file, testbed):
    url = "https://admin:s3cret@example.invalid/clean.yaml"
    plugin = prepared(make_plugin, clean_file, "--invoke-clean", "--clean-devices", "R2", "R9")
    plugin.clean_files = [plugin.clean_files[0], url]
    plugin.runtime.args.clean_files = plugin.clean_files
    events = []
    real = purgo.PurgoEngine.from_cleandefs

    def from_cleandefs(*cleandefs, **kwargs):
        events.append(("engine", kwargs["debug_"], kwargs["reporter"].started))
        return real(*cleandefs, **kwargs)

    loader_cls = purgo.PurgoFileLoader
    purgo.PurgoEngine.from_cleandefs = from_cleandefs
    # The reload reads only the local file: the URL is not served here.
    purgo.PurgoFileLoader = lambda **kw: types.SimpleNamespace(
        load=lambda *files, **k: loader_cls(**kw).load(files[0], **k)
    )
    try:
        plugin.do_bringup_clean_logic(reporter=Reporter(events))
    finally:
        purgo.PurgoEngine.from_cleandefs = real
        purgo.PurgoFileLoader = loader_cls
    assert events == [
        ("start",),
        (
            "add_extra",
            {"clean_files": [plugin.clean_files[0], "https://******@example.invalid/clean.yaml"]},
        ),
        ("engine", False, True),
    ]
    clean = [r for r in records(plugin) if r["action"] == "clean"]
    assert clean == [{"action": "clean", "pid": os.getpid(), "groups": [["R2"]], "task": None}]


@pytest.mark.parametrize(
    "loaded, content",
    [
        ({"devices": {"R1": {}}}, CLEAN),
        ({"cleaners": None}, CLEAN),
        (None, CLEAN),
        (None, {"cleaners": {}, "devices": None}),
    ],
    ids=["no cleaners", "cleaners None", "no configuration", "devices None"],
)
def test_missing_cleaners_or_devices_only_skip_the_clean(
    make_plugin, clean_file, caplog, bringup, loaded, content
):
    plugin = prepared(make_plugin, clean_file, "--invoke-clean", content=content)
    plugin.logical_testbed_file = "logical.yaml"
    if loaded is not None or content is CLEAN:
        plugin.clean_config = loaded
    events = []
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        plugin.do_bringup_clean_logic(reporter=Reporter(events))
    assert NO_CLEANERS in messages(caplog) and events == []
    # The topology stays up for the post stage.
    assert bringup.instances[0].calls == ["enter"]


@pytest.mark.parametrize("error", [KeyError, TypeError, AttributeError, RuntimeError])
@pytest.mark.parametrize("where", ["engine", "clean"])
def test_a_failing_clean_fails_the_stage_after_the_teardown(
    make_plugin, clean_file, bringup, monkeypatch, error, where
):
    plugin = prepared(make_plugin, clean_file, "--invoke-clean")
    plugin.logical_testbed_file = "logical.yaml"

    def fail(*args, **kwargs):
        raise error("broken %s" % where)

    if where == "engine":
        monkeypatch.setattr(purgo.PurgoEngine, "from_cleandefs", fail)
    else:
        monkeypatch.setattr(purgo.PurgoPlugin, "do_clean", fail)
    with pytest.raises(error, match="broken"):
        plugin.do_bringup_clean_logic(reporter=Reporter([]))
    assert bringup.instances[0].calls == ["enter", ("exit", (None, None, None))]
    # Torn down once, whoever asks again.
    plugin.undo_bringup_if_required()
    assert len(bringup.instances[0].calls) == 2


def test_a_failing_teardown_replaces_the_error_with_it_as_context(
    make_plugin, clean_file, bringup, monkeypatch
):
    plugin = prepared(make_plugin, clean_file, "--invoke-clean")
    plugin.logical_testbed_file = "logical.yaml"
    monkeypatch.setattr(purgo, "loader", types.SimpleNamespace(load=lambda c: 1 / 0))

    def broken_exit(self, *exc):
        raise OSError("teardown broke")

    monkeypatch.setattr(BringUp, "__exit__", broken_exit)
    with pytest.raises(OSError, match="teardown broke") as raised:
        plugin.do_bringup_clean_logic(reporter=Reporter([]))
    assert isinstance(raised.value.__context__, ZeroDivisionError)


# ---------------------------------------------------------------------------------------------
# Bring-up


def test_bringup_arguments_and_task_overrides(make_plugin, clean_file, bringup, tmp_path):
    content = dict(CLEAN, bringup={"First": {"devices": {"L1": {}}}, "Second": {"x": 1}})
    plugin = prepared(make_plugin, clean_file, content=content)
    plugin.logical_testbed_file = "logical.yaml"
    plugin.runtime.job.testbed_file = "/tb.yaml"
    overrides = {"taskid": "mine", "extra": {"a": 1}}
    task = make_task("Task-4", bringup_override_kwargs=overrides)
    plugin.do_bringup_if_required(task)
    kwargs = bringup.instances[0].kwargs
    assert list(kwargs) == [
        "taskid",
        "extra",
        "brisko",
        "bringup_clean_config",
        "clean_config",
        "testbed_file",
        "logical_testbed_file",
        "logbay_dir",
        "debug",
    ]
    assert (kwargs["taskid"], kwargs["brisko"], kwargs["extra"]) == ("Task-4", True, {"a": 1})
    assert kwargs["bringup_clean_config"] == {"devices": {"L1": {}}}
    assert (kwargs["testbed_file"], kwargs["logbay_dir"]) == ("/tb.yaml", str(tmp_path / "run"))
    # The task's own mapping is merged in place, so its harness run sees the merge.
    assert overrides is task.kwargs["bringup_override_kwargs"] and overrides == kwargs
    assert plugin.runtime.job.testbed.name == "dynamic"


@pytest.mark.parametrize("task, name", [(None, "testbed.jit_clean.yaml"), ("Task-5", None)])
def test_just_in_time_merge_writes_a_file_per_scope(
    make_plugin, clean_file, bringup, tmp_path, caplog, task, name
):
    bringup.output = {"devices": {"L1": {"images": ["jit.bin"], "token": "t0k"}}}
    plugin = prepared(make_plugin, clean_file)
    plugin.logical_testbed_file = "logical.yaml"
    task = task and make_task(task)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        plugin.do_bringup_if_required(task)
    name = name or "testbed_Task-5.jit_clean.yaml"
    written = yaml.safe_load((tmp_path / "run" / name).read_text())
    assert written["devices"]["L1"]["images"] == ["jit.bin"] and "R1" in written["devices"]
    assert plugin.clean_config["devices"]["L1"]["images"] == ["jit.bin"]
    assert "t0k" not in "\n".join(messages(caplog))
    assert "Just-in-time clean configuration detected.  Merging ..." in messages(caplog)


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


@pytest.mark.parametrize(
    "modes, extended",
    [
        ((0o600, 0o644), 0o600),
        ((0o640, 0o644), 0o640),
        ((0o644, None), 0o644),
        ((None,), 0o644),
    ],
    ids=["private", "group", "public and an address", "an address only"],
)
def test_files_made_from_clean_files_keep_at_most_their_bits(
    make_plugin, clean_file, bringup, tmp_path, web, modes, extended
):
    root, base = web
    (root / "served.yaml").write_text(yaml.safe_dump({"devices": {"R3": {}}}))
    entries = []
    for position, mode in enumerate(modes):
        if mode is None:
            entries.append(base + "/served.yaml")
            continue
        path = clean_file("c%d.yaml" % position, dict(CLEAN, devices={"R%d" % position: {}}))
        os.chmod(path, mode)
        # The first is reached through a link: what it leads to decides.
        os.symlink(path, path + ".link")
        entries.append(path + ".link" if position == 0 else path)
    logical = clean_file("logical.yaml", {"devices": {}})
    os.chmod(logical, 0o600)
    bringup.output = {"devices": {"L1": {"images": ["jit.bin"]}}}
    plugin = make_plugin("--clean-file", *entries, "--logical-testbed-file", logical)
    plugin.prepare_clean()
    plugin.do_bringup_if_required()
    run_dir = tmp_path / "run"
    assert mode_of(run_dir / "testbed.logical.yaml") == 0o600
    for position, mode in enumerate(modes):
        name = "testbed.clean.yaml" if len(modes) == 1 else "testbed.clean%d.yaml" % (position + 1)
        assert os.path.exists(run_dir / name) is (mode is not None)
        if mode is not None:
            assert mode_of(run_dir / name) == mode
    # An address's content is no user's file: it leaves the run's own mode.
    assert mode_of(run_dir / "testbed.clean.extended.yaml") == extended
    assert mode_of(run_dir / "testbed.jit_clean.yaml") == extended


def test_a_save_that_fails_leaves_the_earlier_file_whole(make_plugin, tmp_path):
    plugin = make_plugin()
    plugin.save_clean_config_to_file({"cleaners": {}, "devices": {"R1": {}}})
    path = tmp_path / "run" / "testbed.clean.extended.yaml"
    before = path.read_text()
    # Written up to the value that cannot be represented, in a file that once was partial.
    plugin.save_clean_config_to_file({"cleaners": {}, "devices": {"R1": {}}, "z": (x for x in ())})
    assert path.read_text() == before
    assert sorted(os.listdir(tmp_path / "run")) == ["testbed.clean.extended.yaml"]


def test_just_in_time_merge_failure_is_logged_and_the_topology_stays(
    make_plugin, clean_file, bringup, caplog
):
    bringup.output = {"devices": {"L1": {}}}
    plugin = prepared(make_plugin, clean_file)
    plugin.logical_testbed_file = "logical.yaml"
    plugin.runtime.directory = "/nonexistent/run"
    before = plugin.clean_config
    plugin.do_bringup_if_required()
    assert plugin.clean_config is before and bringup.instances[0].calls == ["enter"]
    assert any(
        m.startswith("Just-in-time clean configuration could not be merged : ")
        for m in messages(caplog, logging.ERROR)
    )


@pytest.mark.parametrize(
    "logical, routers, message",
    [
        (None, True, "Skipping dynamic bringup since no logical testbed has been specified."),
        (
            "l.yaml",
            False,
            "Skipping dynamic bringup since the logical testbed contains no logical devices.",
        ),
    ],
)
def test_bringup_only_for_logical_routers(
    make_plugin, bringup, monkeypatch, caplog, logical, routers, message
):
    plugin = make_plugin()
    plugin.logical_testbed_file = logical
    monkeypatch.setattr(purgo, "testbed_config_contains_logical_routers", lambda path: routers)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        plugin.do_bringup_if_required()
    assert messages(caplog) == [message] and bringup.instances == [] and plugin.bringup is None


# ---------------------------------------------------------------------------------------------
# Stage hooks


def test_post_job_logs_a_failed_diagram_and_still_tears_down(make_plugin, monkeypatch, caplog):
    plugin = make_plugin()
    plugin.bringup = BringUp()
    monkeypatch.setattr(purgo, "grapher_available", True, raising=False)
    monkeypatch.setattr(purgo, "TopologyGrapher", lambda *a, **k: 1 / 0, raising=False)
    plugin.post_job(None)
    warnings = messages(caplog, logging.WARNING)
    assert warnings == [
        "The grapher has failed, if any files named %s were created, they are corrupted"
        % os.path.join(plugin.runtime.directory, "lab")
    ]
    # A testbed without a name fails even the warning: the hook logs it and goes on.
    plugin.runtime.job.testbed = types.SimpleNamespace(devices={})
    plugin.post_job(None)
    assert plugin.bringup.calls == [("exit", (None, None, None))]
    errors = [r for r in caplog.records if r.levelno == logging.ERROR and r.name == LOGGER]
    assert [r.getMessage() for r in errors] == ["!!! UNABLE TO MAP NETWORK TOPOLOGY !!!"]
    assert errors[0].exc_info is not None


@pytest.mark.parametrize("register_fails", [False, True])
def test_post_task_tears_down_after_a_failed_diagram(make_plugin, monkeypatch, register_fails):
    plugin = make_plugin("--clean-scope", "task")
    plugin.bringup = BringUp()
    monkeypatch.setattr(plugin, "create_topology_graph", lambda taskid: 1 / 0)
    task = make_task(manager=Manager(fails=register_fails))
    if register_fails:
        with pytest.raises(RuntimeError, match="message lost"):
            plugin.post_task(task)
    else:
        plugin.post_task(task)
    assert task.manager.messages == [
        ("!!! UNABLE TO MAP NETWORK TOPOLOGY - EXCEPTION division by zero !!!",)
    ]
    assert plugin.bringup.calls == [("exit", (None, None, None))]


def test_post_task_reports_a_failed_teardown(make_plugin):
    plugin = make_plugin("--clean-scope", "task")
    plugin.bringup = types.SimpleNamespace(__exit__=None)
    task = make_task()
    with pytest.raises(TypeError):
        plugin.post_task(task)
    assert task.manager.messages == [("!!! Bringup Teardown Failed !!!", "")]


@pytest.mark.parametrize("scope", ["job", "task"])
def test_hooks_act_only_in_their_scope(make_plugin, monkeypatch, scope):
    plugin = make_plugin("--clean-scope", scope)
    calls = []
    for name in (
        "prepare_clean",
        "do_bringup_clean_logic",
        "create_topology_graph",
        "undo_bringup_if_required",
    ):
        monkeypatch.setattr(
            plugin, name, lambda *a, _name=name, **k: calls.append((_name, a, sorted(k)))
        )
    monkeypatch.setattr(
        purgo,
        "managed_handlers",
        types.SimpleNamespace(tasklog=types.SimpleNamespace(logfile="/run/TaskLog.Task-1")),
    )
    task = make_task()
    plugin.pre_job("job", "reporter")
    plugin.pre_task(task, "reporter")
    plugin.post_task(task)
    plugin.post_job("job")
    if scope == "job":
        assert calls == [
            ("prepare_clean", (), ["job", "reporter"]),
            ("do_bringup_clean_logic", (), ["reporter"]),
            ("create_topology_graph", (), []),
            ("undo_bringup_if_required", (), []),
        ]
    else:
        assert calls == [
            ("prepare_clean", (), ["reporter", "task"]),
            ("do_bringup_clean_logic", (), ["reporter", "task"]),
            ("create_topology_graph", ("Task-1",), []),
            ("undo_bringup_if_required", (), []),
        ]


@pytest.mark.parametrize("scope, logfile", [("job", "JobLog.demo"), ("task", "/run/JobLog.demo")])
def test_logfile_is_a_name_in_job_scope_and_a_path_in_task_scope(
    make_plugin, monkeypatch, scope, logfile
):
    plugin = make_plugin("--clean-scope", scope)
    monkeypatch.setattr(plugin, "prepare_clean", lambda **k: None)
    monkeypatch.setattr(plugin, "do_bringup_clean_logic", lambda **k: None)
    monkeypatch.setattr(
        purgo,
        "managed_handlers",
        types.SimpleNamespace(tasklog=types.SimpleNamespace(logfile="/run/JobLog.demo")),
    )
    plugin.pre_job("job", None)
    plugin.pre_task(make_task(), None)
    assert plugin.logfile == logfile


def test_usage_data_failure_does_not_stop_the_teardown(make_plugin, monkeypatch, caplog):
    plugin = make_plugin("--clean-scope", "task")
    plugin.bringup = BringUp()

    def add(plugin_, task):
        raise ValueError("no telemetry")

    monkeypatch.setattr(purgo, "INTERNAL", True)
    monkeypatch.setattr(purgo, "add_clean_usage_data", add, raising=False)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        plugin.post_task(make_task())
    assert (
        "Encountered an unexpected error while adding clean telemetry data: no telemetry"
        in messages(caplog)
    )
    assert plugin.bringup.calls == [("exit", (None, None, None))]


# ---------------------------------------------------------------------------------------------
# Clean run, saved configuration


@pytest.mark.parametrize(
    "devices, groups",
    [
        (None, [["R1", "R2", "R3"]]),
        (["R3", "R9", "R1"], [["R3", "R1"]]),
        (["[[R2, R9], R1, [R8]]"], [["R2"], ["R1"], []]),
        ([], None),
    ],
)
def test_clean_groups_keep_only_testbed_devices(make_plugin, devices, groups):
    plugin = make_plugin()
    plugin.clean_devices = devices
    calls = []
    plugin.engine = types.SimpleNamespace(
        clean=lambda **kw: calls.append(("clean", kw)),
        clean_testbed=lambda testbed, **kw: calls.append(("testbed", kw)),
    )
    plugin.do_clean(task="T")
    if groups is None:
        assert calls == []
    elif devices is None:
        assert calls == [("testbed", {"task": "T", "lcl_logger": purgo.logger})]
    else:
        kind, kwargs = calls[0]
        assert [[d.name for d in group] for group in kwargs["devices"]] == groups
        assert (kwargs["task"], kwargs["lcl_logger"]) == ("T", purgo.logger)


def test_clean_without_testbed_is_skipped(make_plugin, caplog):
    plugin = make_plugin(with_testbed=False)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        plugin.do_clean()
    assert messages(caplog) == ["Skipping clean since no testbed was found."]


def test_save_writes_class_text_and_swallows_write_errors(make_plugin, tmp_path):
    plugin = make_plugin()
    config = {"cleaners": {"A": {"class": cleaners.DeviceCleaner}, "B": "plain"}, "devices": {}}
    plugin.save_clean_config_to_file(config, task=make_task("Task-2"))
    saved = yaml.safe_load((tmp_path / "run" / "testbed_Task-2.clean.extended.yaml").read_text())
    assert saved["cleaners"] == {
        "A": {"class": "<class 'tessel.purgo.cleaners.DeviceCleaner'>"},
        "B": "plain",
    }
    plugin.runtime.directory = "/nonexistent"
    config = {"cleaners": {"A": {"class": cleaners.DeviceCleaner}}}
    assert plugin.save_clean_config_to_file(config) is None
    assert config["cleaners"]["A"]["class"] == "<class 'tessel.purgo.cleaners.DeviceCleaner'>"
