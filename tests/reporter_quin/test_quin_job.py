"""The job reporter: the job's test suite opened with the build and git information and
closed with the job's values, and what its failures leave."""

import getpass
import logging
import sys
import types

import pytest

from tessel import configuration as cfg
from tessel.brisko.reporter import quin
from tessel.info import __version__

from quin_stand_ins import LOGGER, RecordingClient, run_reporter


def make_job(tmp_path, **attrs):
    path = tmp_path / "demo_job.py"
    path.write_text("def main():\n    pass\n")
    job = types.SimpleNamespace(
        job_type="brisko",
        name="demo_job",
        uid="demo_job.uid",
        suite_name="demo suite",
        file=str(path),
        testbed_file=None,
        testbed=None,
        image=None,
        release=None,
        branch=None,
        meta=None,
    )
    vars(job).update(attrs)
    return job


@pytest.fixture
def git_info(monkeypatch):
    """Records get_git_info calls; answers with the test's value (None by default)."""
    info = types.SimpleNamespace(calls=[], value=None)

    def get_git_info(*args, **kwargs):
        info.calls.append((args, kwargs))
        return info.value

    monkeypatch.setattr(quin, "get_git_info", get_git_info)
    return info


@pytest.fixture
def no_ids(monkeypatch):
    for name in ("TESSEL_REQUEST_ID", "TESSEL_BACKEND", "TESSEL_SUITE_ID"):
        monkeypatch.delenv(name, raising=False)


def test_start_copies_build_information_and_opens_the_suite(tmp_path, git_info):
    git_info.value = {"file": "demo_job.py", "commit": "abc"}
    client = RecordingClient()
    reporter = run_reporter(
        client,
        image="img",
        release="r1",
        branch="br",
        component="comp",
        label="lab",
        meta={"k": "v"},
        source_id="src",
    ).child()
    job = make_job(tmp_path, testbed_file="/tb.yaml", suite_name="")
    assert reporter.start(job) is None

    assert reporter.job is job
    assert (job.image, job.release, job.branch, job.component, job.label, job.meta) == (
        "img",
        "r1",
        "br",
        "comp",
        "lab",
        {"k": "v"},
    )
    assert job.file_hash == quin.source_hash(job.file)
    assert git_info.calls == [((job.file, job.file_hash), {})]
    assert client.calls == [
        (
            "start_testsuite",
            [
                ("job_type", "brisko"),
                ("name", "demo_job"),
                ("id", "demo_job.uid"),
                ("suite_name", "demo_job"),
                ("cli", ["tessel", "run", "job", "j.py"]),
                ("jobfile", job.file),
                ("jobfile_hash", job.file_hash),
                ("tesselpath", sys.prefix),
                ("tesselversion", __version__),
                ("host", "host-1"),
                ("submitter", getpass.getuser()),
                ("user", getpass.getuser()),
                ("archivefile", "/runs/j.zip"),
                ("testbed", "/tb.yaml"),
                ("image", "img"),
                ("release", "r1"),
                ("branch", "br"),
                ("component", "comp"),
                ("label", "lab"),
                ("meta", {"k": "v"}),
                ("source_id", "src"),
                ("xref", {"file": "demo_job.py", "commit": "abc"}),
            ],
        )
    ]


def test_start_without_build_information_sends_only_the_always_sent_fields(
    tmp_path, git_info, always_sent_fields
):
    client = RecordingClient()
    reporter = run_reporter(client).child()
    reporter.parent.meta = {}
    job = make_job(tmp_path)
    reporter.start(job)
    # Only the thirteen always-sent fields; the empty meta mapping is copied, not sent.
    assert [key for key, _ in client.fields("start_testsuite")] == always_sent_fields
    assert dict(client.fields("start_testsuite"))["suite_name"] == "demo suite"
    assert job.meta == {} and (job.component, job.label) == (None, None)


@pytest.mark.parametrize(
    "git_config, info, called, sent",
    [
        (False, {"commit": "abc"}, False, False),
        (True, None, True, False),
        (True, {}, True, False),
        (True, {"commit": "abc"}, True, True),
    ],
)
def test_git_information_of_the_job_file(tmp_path, git_info, git_config, info, called, sent):
    git_info.value = info
    client = RecordingClient()
    with cfg.temporary({"report.git_info": git_config}):
        run_reporter(client).child().start(make_job(tmp_path))
    assert bool(git_info.calls) is called
    assert ("xref" in dict(client.fields("start_testsuite"))) is sent


def test_start_failure_passes_and_leaves_what_was_copied(tmp_path, git_info):
    client = RecordingClient()
    reporter = run_reporter(client, image="img").child()
    job = make_job(tmp_path, file=str(tmp_path / "gone.py"))
    with pytest.raises(FileNotFoundError):
        reporter.start(job)
    assert job.image == "img" and client.calls == []


def test_stop_closes_the_suite_with_the_job_values(tmp_path, git_info, monkeypatch):
    monkeypatch.setenv("TESSEL_REQUEST_ID", "req-7")
    monkeypatch.setenv("TESSEL_BACKEND", "ci")
    monkeypatch.setenv("TESSEL_SUITE_ID", "suite-9")
    suite_ids = []
    get_suite_id = quin.get_suite_id
    monkeypatch.setattr(
        quin, "get_suite_id", lambda **kw: suite_ids.append(kw) or get_suite_id(**kw)
    )
    client = RecordingClient()
    reporter = run_reporter(
        client, image="img", release="r1", branch="br", component="c", label="l", meta={"a": 1}
    ).child()
    job = make_job(tmp_path)
    reporter.start(job)
    job.testbed = types.SimpleNamespace(name="tb-1")
    job.label = "changed"
    assert reporter.stop() is None

    assert client.calls[1:] == [
        ("add_testsuite_extra", [("request_id", "req-7"), ("backend", "ci")]),
        ("add_testsuite_extra", [("suite_id", "suite-9")]),
        (
            "stop_testsuite",
            [
                ("name", "demo_job"),
                ("num_tasks", 2),
                ("image", "img"),
                ("release", "r1"),
                ("branch", "br"),
                ("component", "c"),
                ("label", "changed"),
                ("meta", {"a": 1}),
                ("testbed", "tb-1"),
            ],
        ),
    ]
    assert suite_ids == [{"jobfile": job.file, "runtime": reporter.runtime}]
    assert reporter.job is None


@pytest.mark.parametrize("testbed", [None, types.SimpleNamespace(name="")])
def test_stop_sends_only_name_and_task_count_without_build_information(
    tmp_path, git_info, no_ids, testbed
):
    client = RecordingClient()
    reporter = run_reporter(client).child()
    reporter.start(make_job(tmp_path, testbed=testbed))
    reporter.stop()
    assert client.calls[1:] == [
        ("add_testsuite_extra", [("request_id", None), ("backend", None)]),
        ("add_testsuite_extra", [("suite_id", None)]),
        ("stop_testsuite", [("name", "demo_job"), ("num_tasks", 2)]),
    ]


@pytest.mark.parametrize("error", [ConnectionError("gone"), KeyboardInterrupt(), SystemExit(1)])
def test_stop_failure_is_logged_and_all_contexts_are_stopped(
    tmp_path, git_info, no_ids, caplog, error
):
    client = RecordingClient(fail={"stop_testsuite": error})
    reporter = run_reporter(client).child()
    reporter.start(make_job(tmp_path))
    assert reporter.stop() is None
    assert client.ops()[-2:] == ["stop_testsuite", "stop_open_contexts"]
    assert reporter.job is None
    [record] = [r for r in caplog.records if r.name == LOGGER]
    assert (record.levelno, record.getMessage()) == (
        logging.ERROR,
        "Problem stopping testsuite... Stopping all contexts.",
    )
    assert record.exc_info[1] is error


def test_stop_failures_that_pass_leave_the_job_set(tmp_path, git_info, no_ids):
    client = RecordingClient(
        fail={"stop_testsuite": RuntimeError("a"), "stop_open_contexts": RuntimeError("b")}
    )
    reporter = run_reporter(client).child()
    job = make_job(tmp_path)
    reporter.start(job)
    with pytest.raises(RuntimeError, match="b") as caught:
        reporter.stop()
    assert str(caught.value.__context__) == "a"
    assert reporter.job is job


@pytest.mark.parametrize(
    "value, error", [(None, TypeError), (("one",), ValueError), (("a", "b", "c"), ValueError)]
)
def test_request_ids_that_do_not_unpack_pass_and_leave_the_job_set(
    tmp_path, git_info, monkeypatch, value, error
):
    monkeypatch.setattr(quin, "get_request_id", lambda: value)
    client = RecordingClient()
    reporter = run_reporter(client).child()
    job = make_job(tmp_path)
    reporter.start(job)
    with pytest.raises(error, match="unpack"):
        reporter.stop()
    assert client.ops() == ["start_testsuite"] and reporter.job is job


def test_job_reporter_has_no_child():
    assert run_reporter().child().child() is None
