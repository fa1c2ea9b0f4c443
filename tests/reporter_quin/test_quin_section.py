"""The plugin section reporter: the fields a section's start and stop send, the optional
attributes left out when they fail, and the log file it keeps."""

import pytest

from tessel.brisko.reporter import quin
from tessel.results import Failed, Passed
from tessel.results.context import TestableId as ReportId

from quin_stand_ins import Broken, RecordingClient, Section, plugin_reporter


def test_child_makes_section_reporters_that_nest():
    parent = plugin_reporter()
    section = Section()
    child = parent.child(section)
    assert type(child) is quin.QuinPluginSectionReporter
    assert (child.section, child.parent) == (section, parent)
    grandchild = child.child(Section("inner"))
    assert grandchild.parent is child and grandchild.client is parent.client


@pytest.mark.parametrize(
    "attrs, expected",
    [
        ({}, []),
        ({"name": "", "description": None}, []),
        ({"name": 7, "description": "wipe flash"}, [("name", "7"), ("description", "wipe flash")]),
    ],
)
def test_section_start_and_stop_fields(attrs, expected):
    client = RecordingClient()
    section = Section(ReportId("clean", parent=ReportId("dev1")), **attrs)
    reporter = plugin_reporter(client).child(section)
    assert reporter.start() is None and reporter.stop() is None
    assert client.calls == [
        (
            "start_section",
            [
                ("id", "dev1.clean"),
                ("xref", {"file": "/lib/clean.py", "line": 42}),
                ("type", "Section"),
            ]
            + expected,
        ),
        ("stop_section", [("id", "dev1.clean")] + expected),
    ]
    assert list(client.calls[0][1][1][1]) == ["file", "line"]


@pytest.mark.parametrize("result", [None, Failed.clone("why"), "whatever"])
def test_section_stop_sends_result_whenever_the_attribute_exists(result):
    client = RecordingClient()
    reporter = plugin_reporter(client).child(Section(result=result, name="n"))
    reporter.stop(ValueError, ValueError("x"), None)
    assert client.calls == [("stop_section", [("id", "clean"), ("result", result), ("name", "n")])]
    assert client.calls[0][1][1][1] is result


@pytest.mark.parametrize("error", [RuntimeError("lazy"), ValueError("lazy"), AttributeError()])
def test_optional_section_attributes_that_fail_are_left_out(error):
    client = RecordingClient()
    section = Broken(
        Section(name="n", description="d", result=Passed), error, "name", "description", "result"
    )
    reporter = plugin_reporter(client).child(section)
    reporter.start()
    reporter.stop()
    assert [key for key, _ in client.calls[0][1]] == ["id", "xref", "type"]
    assert client.calls[1] == ("stop_section", [("id", "clean")])


def test_section_name_whose_truth_test_fails_is_left_out():
    class Odd:
        def __bool__(self):
            raise RuntimeError("no truth")

    client = RecordingClient()
    plugin_reporter(client).child(Section(name=Odd())).start()
    assert [key for key, _ in client.calls[0][1]] == ["id", "xref", "type"]


@pytest.mark.parametrize("missing", ["uid", "source"])
def test_section_without_uid_or_source_raises(missing):
    section = Section()
    delattr(section, missing)
    with pytest.raises(AttributeError):
        plugin_reporter().child(section).start()


def test_section_logfile_is_kept_by_the_reporter():
    client = RecordingClient()
    reporter = plugin_reporter(client).child(Section(logfile=""))
    reporter.start()
    assert "logfile" not in dict(client.calls[-1][1]) and not hasattr(reporter, "logfile")

    reporter.section = Section(logfile="/runs/clean.log")
    reporter.start()
    assert dict(client.calls[-1][1])["logfile"] == "/runs/clean.log"
    # A later section without a log file of its own goes with the reporter's.
    reporter.section = Section()
    reporter.start()
    assert dict(client.calls[-1][1])["logfile"] == "/runs/clean.log"


def test_section_logfile_read_error_other_than_absence_passes():
    section = Broken(Section(), OSError("lazy"), "logfile")
    with pytest.raises(OSError):
        plugin_reporter().child(section).start()
