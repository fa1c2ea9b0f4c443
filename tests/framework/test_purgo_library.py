"""The clean library stand-in and the helpers around it: clean files read safely from disk or
a web server, cleaner classes, device groups, image sets, the engine's and bring-up's records,
the testbed loader and the YAML and dictionary helpers."""

import json
import logging
import os
import textwrap
import types

import pytest
import yaml

import tessel.brisko
from tessel.brisko.base import Component
from tessel.brisko.main import BriskoRuntime
from tessel import purgo as library
from tessel.purgo import BringUp, PurgoFileLoader
from tessel.purgo.cleaners import DeviceCleaner, ImageCleaner
from tessel.purgo.engine import PurgoEngine
from tessel.purgo.utils import (
    RECORDS_FILE,
    get_image_sets,
    update_cleandefs_with_actual_device_names,
    validate_clean_devices,
)
from tessel.topology import loader
from tessel.utils.cli_parse_helpers import expand_nargs_list, remove_dups_from_multiple_nargs_list
from tessel.utils.dicts import recursive_update
from tessel.utils.yaml import MAX_DEPTH, MAX_NODES, Loader, is_url


@pytest.fixture
def run_dir(tmp_path, monkeypatch):
    """A run in progress whose directory receives the library's records."""
    directory = tmp_path / "run"
    directory.mkdir()
    monkeypatch.setattr(tessel.brisko, "runtime", types.SimpleNamespace(directory=str(directory)))
    return directory


def read_records(directory):
    path = directory / RECORDS_FILE
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


def write(path, content):
    path.write_text(content if isinstance(content, str) else yaml.safe_dump(content))
    return str(path)


# ---------------------------------------------------------------------------------------------
# Clean files


def test_no_clean_file_gives_an_empty_set_of_cleaners():
    assert PurgoFileLoader().load() == {"cleaners": {}}
    assert PurgoFileLoader(testbed=None, invoke_clean=True).load(image_sets={}) == {"cleaners": {}}


def test_files_merge_in_order_and_cleaners_become_classes(tmp_path):
    first = write(
        tmp_path / "a.yaml",
        {"cleaners": {"A": {"class": "DeviceCleaner", "devices": ["R1"]}}, "devices": {"R1": {}}},
    )
    second = write(
        tmp_path / "httpd.yaml",
        {"cleaners": {"B": {"class": "tessel.purgo.cleaners.ImageCleaner"}}, "devices": None},
    )
    config = PurgoFileLoader().load(first, second, {"clean_devices": "R1"})
    assert config == {
        "cleaners": {
            "A": {"class": DeviceCleaner, "devices": ["R1"]},
            "B": {"class": ImageCleaner},
        },
        "devices": None,
        "clean_devices": "R1",
    }


@pytest.mark.parametrize(
    "content, message",
    [
        ({"cleaners": {"A": {"class": "os.system"}}}, "unknown cleaner class 'os.system'"),
        ({"cleaners": {"A": {"class": "other.DeviceCleaner"}}}, "unknown cleaner class"),
        ({"cleaners": {"A": {"devices": ["R1"]}}}, "cleaner 'A' of the clean files has no class"),
        ({"cleaners": ["A"]}, "'cleaners' of the clean files must be a mapping"),
        ("- a\n- list\n", "does not hold a mapping"),
        ("cleaners: !!python/object/apply:os.system ['true']\n", "not valid YAML"),
    ],
)
def test_bad_clean_files_are_refused_clearly(tmp_path, content, message):
    path = write(tmp_path / "c.yaml", content)
    with pytest.raises(ValueError, match=message.replace("(", r"\(")):
        PurgoFileLoader().load(path)


def test_clean_file_served_over_http_with_credentials_kept_out_of_messages(web, caplog):
    root, base = web
    write(root / "c.yaml", {"cleaners": {"A": {"class": "DeviceCleaner"}}})
    url = base.replace("http://", "http://me:pa55@") + "/c.yaml"
    with caplog.at_level(logging.DEBUG):
        assert PurgoFileLoader().load(url)["cleaners"] == {"A": {"class": DeviceCleaner}}
    with pytest.raises(ValueError) as raised:
        PurgoFileLoader().load(url.replace("c.yaml", "missing.yaml"))
    masked = base.replace("http://", "http://******@")
    assert str(raised.value) == "cannot fetch %s/missing.yaml: HTTP 404" % masked
    assert "pa55" not in caplog.text
    # Refused connections are reported the same way.
    with pytest.raises(ValueError, match=r"cannot fetch http://\*{6}@127.0.0.1:9/x.yaml"):
        PurgoFileLoader().load("http://user:pw@127.0.0.1:9/x.yaml")


@pytest.mark.parametrize(
    "entry, url",
    [
        ("http://h/c.yaml", True),
        ("https://h/c.yaml", True),
        ("httpd.yaml", False),
        ("http/c.yaml", False),
        (None, False),
    ],
)
def test_only_web_addresses_are_urls(entry, url):
    assert is_url(entry) is url


def test_image_sets_reach_the_devices_by_name_group_platform_os(tmp_path):
    args = types.SimpleNamespace(
        clean_separator="=",
        device_image=[["R1=/r1.bin"]],
        os_image=[["ios=/ios.bin"], ["nxos=/nx.bin"]],
        group_image=[["edge=/edge.bin"]],
        platform_image=None,
        image_set=[['{"R4": "/r4.bin"}']],
    )
    sets = get_image_sets(args)
    assert sets == {
        "device": {"R1": ["/r1.bin"], "R4": ["/r4.bin"]},
        "os": {"ios": ["/ios.bin"], "nxos": ["/nx.bin"]},
        "group": {"edge": ["/edge.bin"]},
    }
    testbed = loader.load(
        {
            "devices": {
                "R1": {"os": "ios"},
                "R2": {"os": "ios", "groups": ["edge"]},
                "R3": {"os": "nxos"},
                "R4": {},
                "R5": {"os": "junos"},
            }
        }
    )
    clean = write(tmp_path / "c.yaml", {"devices": {name: {} for name in testbed.devices}})
    devices = PurgoFileLoader(testbed=testbed).load(clean, image_sets=sets)["devices"]
    assert {name: settings.get("images") for name, settings in devices.items()} == {
        "R1": ["/r1.bin"],
        "R2": ["/edge.bin"],
        "R3": ["/nx.bin"],
        "R4": ["/r4.bin"],
        "R5": None,
    }


@pytest.mark.parametrize(
    "dest, word, message",
    [
        ("device_image", "R1=/r1.bin", "is not of the form name:path"),
        ("os_image", ":/x.bin", "is not of the form name:path"),
        ("image_set", "{nope", "is not JSON"),
        ("image_set", "[1]", "is not a JSON object"),
    ],
)
def test_malformed_image_words_are_refused(dest, word, message):
    args = types.SimpleNamespace(clean_separator=":", **{dest: [[word]]})
    with pytest.raises(ValueError, match=message):
        get_image_sets(args)


@pytest.mark.parametrize(
    "text, groups",
    [
        ("", None),
        ("R1 R2", [["R1", "R2"]]),
        ("R1, R2", [["R1", "R2"]]),
        ("[[dev1, dev2], dev3]", [["dev1", "dev2"], ["dev3"]]),
        ("['R1', 'R2']", [["R1"], ["R2"]]),
        ("[]", None),
    ],
)
def test_clean_device_groups(text, groups):
    assert validate_clean_devices(text) == groups


@pytest.mark.parametrize("text", ["[R1, [R2, [R3]]]", "[{a: 1}]", "[R1", "[[R1]"])
def test_malformed_clean_device_groups_are_refused(text):
    with pytest.raises(ValueError, match="invalid clean devices"):
        validate_clean_devices(text)


def test_cleaner_devices_named_by_alias_get_the_device_name():
    testbed = loader.load({"devices": {"R1": {"alias": "core"}, "R2": {}}})
    first, second = {"devices": ["core", "R2", "R9"]}, {"class": "DeviceCleaner"}
    update_cleandefs_with_actual_device_names(testbed, first, second, "not a definition")
    assert first == {"devices": ["R1", "R2", "R9"]} and second == {"class": "DeviceCleaner"}


# ---------------------------------------------------------------------------------------------
# Engine and bring-up records


def test_engine_cleans_and_records_with_the_process_id(run_dir, caplog):
    testbed = loader.load({"testbed": {"name": "lab"}, "devices": {"R1": {}, "R2": {}}})
    PurgoEngine.update_testbed(testbed, R1={"images": ["a.bin"]}, R9={})
    engine = PurgoEngine.from_cleandefs(
        {"class": DeviceCleaner, "devices": ["R1"]}, {"class": "ImageCleaner"}, debug_=True
    )
    task = types.SimpleNamespace(taskid="Task-1")
    with caplog.at_level(logging.INFO):
        engine.clean_testbed(testbed, task=task, lcl_logger=logging.getLogger("t"))
    pid = os.getpid()
    assert read_records(run_dir) == [
        {"action": "update testbed", "pid": pid, "testbed": "lab", "devices": ["R1"]},
        {
            "action": "engine",
            "pid": pid,
            "cleaners": ["DeviceCleaner", "ImageCleaner"],
            "debug": True,
        },
        {"action": "clean", "pid": pid, "groups": [["R1", "R2"]], "task": "Task-1"},
        {
            "action": "clean device",
            "pid": pid,
            "cleaner": "DeviceCleaner",
            "device": "R1",
            "images": ["a.bin"],
            "task": "Task-1",
        },
        {
            "action": "clean device",
            "pid": pid,
            "cleaner": "ImageCleaner",
            "device": "R1",
            "images": ["a.bin"],
            "task": "Task-1",
        },
        {
            "action": "clean device",
            "pid": pid,
            "cleaner": "ImageCleaner",
            "device": "R2",
            "images": None,
            "task": "Task-1",
        },
    ]
    assert "DeviceCleaner cleaning device R1" in caplog.text


def test_engine_fails_on_an_unreachable_device_and_a_bad_cleaner(run_dir):
    testbed = loader.load({"devices": {"R1": {"reachable": False}}})
    engine = PurgoEngine.from_cleandefs({"class": "DeviceCleaner"})
    with pytest.raises(RuntimeError, match="device R1 is not reachable"):
        engine.clean(devices=[list(testbed.devices.values())])
    with pytest.raises(TypeError):
        PurgoEngine.from_cleandefs({"class": "DeviceCleaner", "colour": "red"})


def test_bringup_records_and_builds_the_topology(tmp_path):
    logical = write(
        tmp_path / "logical.yaml",
        {"testbed": {"name": "dyn"}, "devices": {"L1": {"logical": True}, "R5": {}}},
    )
    physical = write(tmp_path / "tb.yaml", {"devices": {"R1": {"os": "ios"}}})
    assert library.testbed_config_contains_logical_routers(logical) is True
    assert library.testbed_config_contains_logical_routers(physical) is False
    bringup = BringUp(
        taskid=None,
        logical_testbed_file=logical,
        testbed_file=physical,
        logbay_dir=str(tmp_path),
        bringup_clean_config={"devices": {"L1": {}}},
    )
    assert bringup.__enter__() is bringup
    assert bringup.topology_config == {
        "testbed": {"name": "dyn"},
        "devices": {"R1": {"os": "ios"}, "L1": {"logical": True}},
    }
    assert bringup.output_clean_config == {"devices": {"L1": {}}}
    bringup.__exit__(None, None, None)
    assert [r["action"] for r in read_records(tmp_path)] == ["bringup", "teardown"]


@pytest.mark.parametrize(
    "content, problem",
    [
        (
            {"testbed": ["dyn"], "devices": {"L1": {"logical": True}}},
            ": 'testbed' must be a mapping",
        ),
        ({"testbed": {"name": "dyn"}, "devices": ["L1"]}, " does not hold a mapping of devices"),
        ("- L1\n", " does not hold a mapping of devices"),
    ],
)
def test_a_logical_testbed_of_the_wrong_shape_is_refused_naming_the_file(
    tmp_path, content, problem
):
    path = write(tmp_path / "logical.yaml", content)
    for read in (
        library.testbed_config_contains_logical_routers,
        lambda path: BringUp(logical_testbed_file=path).__enter__(),
    ):
        with pytest.raises(ValueError) as raised:
            read(path)
        assert str(raised.value) == "testbed file %s%s" % (path, problem)


# ---------------------------------------------------------------------------------------------
# Helpers, testbed, component


def test_recursive_update_merges_in_place():
    target = {"a": {"b": 1, "c": {"d": 2}}, "e": [1], "f": {"g": 1}}
    result = recursive_update(target, {"a": {"c": {"x": 3}}, "e": [2], "f": 5, "h": {"i": 1}})
    assert result is target
    assert target == {"a": {"b": 1, "c": {"d": 2, "x": 3}}, "e": [2], "f": 5, "h": {"i": 1}}


def test_yaml_loader_combines_files(tmp_path):
    first = write(tmp_path / "a.yaml", {"a": {"b": 1}})
    second = write(tmp_path / "b.yaml", {"a": {"c": 2}})
    empty = write(tmp_path / "e.yaml", "")
    assert Loader().load(first, empty, second) == {"a": {"b": 1, "c": 2}}
    assert Loader().load() == {}


# Nine levels of nine aliases of the level before: a few hundred bytes that stand for 9**9
# texts.
BOMB = """\
a: &a ["lol", "lol", "lol", "lol", "lol", "lol", "lol", "lol", "lol"]
""" + "".join(
    "%s: &%s [%s]\n" % (name, name, ", ".join(["*" + previous] * 9))
    for previous, name in zip("abcdefgh", "bcdefghi")
)


# A collection nested in the one before, literally or through aliases (each anchored list holds
# an alias of the one before): nested far deeper than composing, copying or printing can recurse.
DEEP = "devices: " + "[" * 5000 + "]" * 5000 + "\n"
DEEP_ALIASES = "a0: &a0 [1]\n" + "".join(
    "a%d: &a%d [*a%d]\n" % (n, n, n - 1) for n in range(1, 1000)
)


@pytest.mark.parametrize(
    "document, refusal",
    [
        (BOMB, "aliases expand it past %d nodes" % MAX_NODES),
        (DEEP, "it is nested too deep, past %d levels (line 1)" % MAX_DEPTH),
        (DEEP_ALIASES, "nested too deep, past %d levels (line %d)" % (MAX_DEPTH, MAX_DEPTH + 1)),
    ],
    ids=["nested aliases", "deep", "deep through aliases"],
)
@pytest.mark.parametrize(
    "read",
    [
        lambda path: PurgoFileLoader().load(path),
        lambda path: Loader().load(path),
        lambda path: loader.load(path),
        library.testbed_config_contains_logical_routers,
        lambda path: BringUp(logical_testbed_file=path).__enter__(),
    ],
    ids=["clean file", "yaml loader", "testbed file", "logical testbed", "bring-up"],
)
def test_a_document_past_the_bounds_is_refused_before_it_is_built(
    tmp_path, read, document, refusal
):
    path = write(tmp_path / "bomb.yaml", document)
    with pytest.raises(ValueError) as raised:
        read(path)
    message = str(raised.value)
    assert path in message and refusal in message
    assert "\n" not in message


def test_documents_within_the_bounds_load_shared_and_a_document_may_hold_itself(tmp_path):
    # 9**6 texts: expanded, half a million nodes; as loaded, one list of each level.
    levels = BOMB.split("g:")[0]
    shared = write(tmp_path / "shared.yaml", "devices:\n" + textwrap.indent(levels, "  "))
    devices = PurgoFileLoader().load(shared)["devices"]
    assert devices["f"][0] is devices["f"][8] is devices["e"]
    looped = write(tmp_path / "loop.yaml", "cleaners: {}\nloop: &l [1, *l]\n")
    loop = PurgoFileLoader().load(looped)["loop"]
    assert loop[1] is loop
    # The mapping and the lists in it: exactly as deep as a document may be.
    deepest = "devices: " + "[" * (MAX_DEPTH - 1) + "1" + "]" * (MAX_DEPTH - 1) + "\n"
    nested = PurgoFileLoader().load(write(tmp_path / "deepest.yaml", deepest))["devices"]
    for _ in range(MAX_DEPTH - 2):
        (nested,) = nested
    assert nested == [1]


@pytest.mark.parametrize(
    "content, shown",
    [
        ("password: Hunter2Secret: oops\n", "line 1, column 24"),
        ("devices:\n  R1: {token: Hunter2Secret\n", "line 3, column 1"),
        ("a: 1\nkey: 'Hunter2Secret\n", "line 3, column 1"),
    ],
)
def test_a_yaml_error_names_the_place_and_quotes_no_line_of_the_file(tmp_path, content, shown):
    path = write(tmp_path / "c.yaml", content)
    for read in (PurgoFileLoader().load, loader.load):
        with pytest.raises(ValueError) as raised:
            read(path)
        message = str(raised.value)
        assert path in message and "is not valid YAML" in message and shown in message
        assert "Hunter2" not in message


def test_nargs_helpers():
    assert expand_nargs_list(None) == []
    assert expand_nargs_list([["a", "b"], ["a"]]) == ["a", "b", "a"]
    assert remove_dups_from_multiple_nargs_list([["a", "b"], ["a", "c"]]) == ["a", "b", "c"]


def test_testbed_loader_builds_devices(tmp_path):
    path = write(tmp_path / "lab.yaml", {"devices": {"R1": {"os": "ios"}, "R2": None}})
    testbed = loader.load(path)
    assert testbed.name == "lab" and list(testbed.devices) == ["R1", "R2"]
    assert (testbed.devices["R1"].name, testbed.devices["R1"].os) == ("R1", "ios")
    with pytest.raises(AttributeError):
        testbed.devices["R2"].os
    with pytest.raises(ValueError, match="settings of device 'R1' must be a mapping"):
        loader.load({"devices": {"R1": "ios"}})


def test_runtime_testbed_is_the_job_testbed_while_a_job_exists():
    runtime = BriskoRuntime(argv=[])
    runtime.testbed = "before"
    assert runtime.testbed == "before"
    runtime.job = types.SimpleNamespace(testbed="lab")
    assert runtime.testbed == "lab"
    runtime.job.testbed = "brought up"
    assert runtime.testbed == "brought up"


def test_register_message_warns_and_never_raises(caplog):
    component = Component("the runtime")
    with caplog.at_level(logging.WARNING, logger="tessel.brisko.base"):
        assert component.register_message("Teardown failed") is None
        component.register_message("Teardown failed", "")
        component.register_message("Clean failed", "device R1 unreachable")

    class Unprintable:
        def __str__(self):
            raise RuntimeError("no text")

    component.register_message(Unprintable())
    assert [(r.levelname, r.getMessage()) for r in caplog.records[:3]] == [
        ("WARNING", "Teardown failed"),
        ("WARNING", "Teardown failed"),
        ("WARNING", "Clean failed\ndevice R1 unreachable"),
    ]
