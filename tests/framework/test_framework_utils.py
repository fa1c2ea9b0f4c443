"""The framework helpers that the runner imports: logic strings, meta options,
configuration, the file importer, plugin stages, error texts and small utilities."""

import argparse
import contextlib
import errno
import logging
import multiprocessing
import os
import signal
import stat
import subprocess
import sys
import textwrap
import time

import psutil
import pytest

from tessel import configuration as cfg
from tessel.brisko import utils as brisko_utils
from tessel.brisko.base import Component
from tessel.brisko.plugins.stages import PluginStage, Scope
from tessel.cli.utils import load_dict_from_cli
from tessel.datastructures import MetaClassFactory
from tessel.datastructures.logic import logic_str
from tessel.utils import files, sig_handlers
from tessel.utils.import_utils.flex import FlexImporter


# --- logic strings -----------------------------------------------------------


@pytest.mark.parametrize(
    "text, matching, not_matching",
    [
        ("'Task-1'", ["Task-1", "Task-10", "my-Task-1"], ["Task-2", "task-1"]),
        ("Or('Task-[12]')", ["Task-1", "Task-2"], ["Task-3"]),
        ("Or('^Task-1$', '^Task-3$')", ["Task-1", "Task-3"], ["Task-2", "Task-10"]),
        ("And('Task', Not('-2'))", ["Task-1", "Task-3"], ["Task-2", "Job-1"]),
        ("Not(Or('a', 'b'))", ["xyz"], ["a", "xb"]),
        ("And(Or('^x', '^y'), Not('z$'), '\\d')", ["x1", "y2a"], ["x1z", "xa", "a1"]),
        # raw-string reading: the backslash stays in the regular expression
        (r"'^Task-\d+$'", ["Task-12"], ["Task-x", "Task-"]),
        (r"'it\'s'", ["it's"], ["its"]),
        ('"it\'s"', ["it's"], ["its"]),
        ("  Or ( 'a' ,\t'b' )  ", ["a", "b"], ["c"]),
    ],
)
def test_logic_str_matches_task_ids(text, matching, not_matching):
    predicate = logic_str(text)
    assert [predicate(v) for v in matching] == [True] * len(matching)
    assert [predicate(v) for v in not_matching] == [False] * len(not_matching)


def test_logic_str_text_form_writes_the_expression_out_again():
    predicate = logic_str("  Or('Task-[12]',And( \"a\" ,Not('b')))")
    assert str(predicate) == "Or('Task-[12]', And(\"a\", Not('b')))"
    assert str(logic_str(str(predicate))) == str(predicate)


@pytest.mark.parametrize(
    "text, message",
    [
        ("", "empty logic string"),
        ("   ", "empty logic string"),
        ("Task-1", "unquoted pattern 'Task'"),
        ("Or('a'", "expected ')', found end of text"),
        ("Or('a' 'b')", "expected ')'"),
        ("Or()", "expected a quoted pattern"),
        ("Or('a',)", "expected a quoted pattern"),
        ("Xor('a')", "unknown operator 'Xor'"),
        ("or('a')", "unknown operator 'or'"),
        ("Not('a', 'b')", "Not takes exactly one argument"),
        ("'abc", "unterminated pattern"),
        (r"'abc\'", "unterminated pattern"),
        ("'a' 'b'", 'unexpected "\'"'),
        ("Or('a'))", "unexpected ')'"),
        ("Or('[')", "invalid regular expression '['"),
        ("__import__('os').system('true')", "unknown operator '__import__'"),
        ("Not(" * 60 + "'a'" + ")" * 60, "nesting deeper than"),
    ],
)
def test_logic_str_rejects_bad_input(text, message):
    with pytest.raises(ValueError, match="logic string") as info:
        logic_str(text)
    assert message in str(info.value)


def test_logic_str_as_argparse_type_reports_the_parse_error(capsys):
    parser = argparse.ArgumentParser(prog="tessel")
    parser.add_argument("--task-uids", type=logic_str)
    assert parser.parse_args(["--task-uids", "Or('Task-1')"]).task_uids("Task-1")
    with pytest.raises(SystemExit):
        parser.parse_args(["--task-uids", "Or('Task-1'"])
    assert "expected ')', found end of text" in capsys.readouterr().err


# --- meta option ---------------------------------------------------------------


@pytest.mark.parametrize(
    "strings, expected",
    [
        ([], {}),
        (["team=core"], {"team": "core"}),
        (
            ["n=3", "ok=True", "none=None", "xs=[1, 'a']", "d={'k': 1}"],
            {"n": 3, "ok": True, "none": None, "xs": [1, "a"], "d": {"k": 1}},
        ),
        (
            ["q='quoted text'", "plain=nightly run", "empty="],
            {"q": "quoted text", "plain": "nightly run", "empty": ""},
        ),
        (["url=http://x/?a=b"], {"url": "http://x/?a=b"}),  # split at the first "="
        (
            ["release=17.10", "build=1_000", "ratio=0.5", "neg=-2"],
            {"release": "17.10", "build": "1_000", "ratio": 0.5, "neg": -2},
        ),
        (["call=__import__('os').getcwd()"], {"call": "__import__('os').getcwd()"}),
        ([" key = v"], {"key": " v"}),
        (["a.b=1"], {"a.b": 1}),
        (["k=1", "k=2"], {"k": 2}),
        (['{"a": 1, "b": {"c": [true, null]}}', "a=5"], {"a": 5, "b": {"c": [True, None]}}),
        ("solo=yes", {"solo": "yes"}),
    ],
)
def test_load_dict_from_cli(strings, expected):
    assert load_dict_from_cli(strings) == expected


@pytest.mark.parametrize(
    "strings, message",
    [
        (["novalue"], "'novalue': no such file, and not a JSON object"),
        (["=x"], "not of the form key=value"),
        (["{not json"], "not valid JSON"),
        (["{}", '["a"]'], "no such file, and not a JSON object"),
        ([None], "is not text"),
    ],
)
def test_load_dict_from_cli_rejects_bad_strings(strings, message):
    with pytest.raises(ValueError, match=message):
        load_dict_from_cli(strings)


# --- configuration -------------------------------------------------------------


def test_configuration_dotted_keys_and_defaults():
    with cfg.temporary({"report.sections": "Testcase  Subsection", "a.b.c": 1}):
        assert cfg.get("report.sections") == "Testcase  Subsection"
        assert cfg.get("a.b") == {"c": 1}
        assert cfg.get("a.b.c") == 1
        assert cfg.get("report.xml") is True  # defaults still there beside the new key
        assert cfg.get("a.b.c.d") is None  # below a plain value
        assert cfg.get("a.missing") is None
        assert cfg.get("a.missing", "fallback") == "fallback"
    assert cfg.get("report.sections") is None
    assert cfg.get("a") is None


def test_configuration_load_merges_deeply_and_temporary_restores(tmp_path):
    path = tmp_path / "override.yaml"
    path.write_text("report:\n  xml: false\n  sections: Testcase\nnew: [1, 2]\n")
    with cfg.temporary():
        cfg.load(path)
        assert cfg.get("report.xml") is False
        assert cfg.get("report.git_info") is True  # sibling of an overridden key kept
        assert cfg.get("report.sections") == "Testcase"
        assert cfg.get("new") == [1, 2]
        cfg.set("report.xml", "later")
        assert cfg.get("report.xml") == "later"
    assert cfg.get("report.xml") is True
    assert cfg.get("new") is None


@pytest.mark.parametrize(
    "content, message",
    [
        ("- a\n- b\n", "must hold a mapping"),
        ("report: [unclosed\n", "not valid YAML"),
        ("report:\n  xml: false\n  'a.b': 1\n", "keys are texts without dots"),
        ("report:\n  xml: false\n1: x\n", "invalid configuration key 1"),
        ("!!python/object/apply:os.getcwd []\n", "not valid YAML"),
    ],
)
def test_configuration_bad_file_changes_nothing(tmp_path, content, message):
    path = tmp_path / "bad.yaml"
    path.write_text(content)
    with cfg.temporary():
        with pytest.raises(ValueError, match=message):
            cfg.load(path)
        assert cfg.get("report.xml") is True


@pytest.mark.parametrize("key", ["", "a..b", ".a", "a.", None])
def test_configuration_rejects_malformed_keys(key):
    with pytest.raises(ValueError, match="invalid configuration key"):
        cfg.get(key)


def test_configuration_set_does_not_replace_a_value_by_a_level():
    with cfg.temporary({"a": 1}):
        with pytest.raises(ValueError, match="'a' holds a value"):
            cfg.set("a.b", 2)
        assert cfg.get("a") == 1


def _import_configuration(env_path):
    env = dict(os.environ, TESSEL_CONFIG=str(env_path), PYTHONPATH=os.pathsep.join(sys.path))
    code = (
        "from tessel import configuration as c; "
        "print(c.get('report.xml'), c.get('report.git_info'))"
    )
    return subprocess.run(
        [sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60
    )


def test_configuration_file_from_environment(tmp_path):
    path = tmp_path / "site.yaml"
    path.write_text("report:\n  xml: false\n")
    done = _import_configuration(path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["False", "True"]

    done = _import_configuration(tmp_path / "missing.yaml")
    assert done.returncode != 0
    assert "configuration file named by TESSEL_CONFIG" in done.stderr


# --- file importer -------------------------------------------------------------


def _write(path, source):
    path.write_text(textwrap.dedent(source))
    return path


def test_flex_importer_registers_module_under_prefix(tmp_path):
    path = _write(
        tmp_path / "1st demo-job.v2.py",
        """\
        import sys
        SELF = sys.modules[__name__]
        def main():
            return __name__
        """,
    )
    module = FlexImporter("tessel.brisko.jobs.").load(str(path))
    try:
        assert module.__name__ == "tessel.brisko.jobs._1st_demo_job_v2"
        assert sys.modules[module.__name__] is module
        assert module.SELF is module  # registered before its code ran
        assert module.__file__ == str(path)
        assert module.main() == module.__name__
    finally:
        del sys.modules[module.__name__]


@pytest.mark.parametrize(
    "source, error",
    [
        ("def main(:\n    pass\n", SyntaxError),
        ("raise LookupError('from module code')\n", LookupError),
        ("import tessel_no_such_module\n", ModuleNotFoundError),
    ],
)
def test_flex_importer_raises_the_files_own_error_and_keeps_previous_module(
    tmp_path, source, error
):
    importer = FlexImporter("tessel.test.flex.")
    path = tmp_path / "job.py"
    good = importer.load(str(_write(path, "X = 1\n")))
    try:
        _write(path, source)
        with pytest.raises(error) as info:
            importer.load(str(path))
        if error is SyntaxError:
            assert info.value.filename == str(path)
        assert sys.modules["tessel.test.flex.job"] is good
    finally:
        del sys.modules["tessel.test.flex.job"]


def test_flex_importer_failed_first_load_leaves_no_module(tmp_path):
    with pytest.raises(FileNotFoundError):
        FlexImporter("tessel.test.flex.").load(str(tmp_path / "absent.py"))
    with pytest.raises(ZeroDivisionError):
        FlexImporter("tessel.test.flex.").load(str(_write(tmp_path / "boom.py", "1 / 0\n")))
    assert "tessel.test.flex.absent" not in sys.modules
    assert "tessel.test.flex.boom" not in sys.modules


# --- plugin stages -------------------------------------------------------------


@pytest.mark.parametrize(
    "member, value, is_pre, scope",
    [
        (PluginStage.pre_job, "pre_job", True, Scope.job),
        (PluginStage.pre_task, "pre_task", True, Scope.task),
        (PluginStage.post_task, "post_task", False, Scope.task),
        (PluginStage.post_job, "post_job", False, Scope.job),
    ],
)
def test_plugin_stage_members(member, value, is_pre, scope):
    assert (member.name, member.value, member.is_pre, member.scope) == (value, value, is_pre, scope)
    assert PluginStage(value) is member
    assert PluginStage(member) is member


def test_plugin_stage_order_scope_values_and_bad_value():
    assert [s.value for s in PluginStage] == ["pre_job", "pre_task", "post_task", "post_job"]
    assert [s.value for s in Scope] == ["job", "task"]
    with pytest.raises(ValueError):
        PluginStage("pre-job")


# --- filtered tracebacks -------------------------------------------------------


@pytest.fixture
def infra_and_user_modules(tmp_path):
    """A runner-like module (flagged) calling into a user module that raises."""
    user = _write(
        tmp_path / "user_code.py",
        """\
        def fail():
            try:
                {}["missing"]
            except KeyError as exc:
                raise RuntimeError("user failure") from exc
        """,
    )
    infra = _write(
        tmp_path / "runner_code.py",
        """\
        __brisko_infra__ = True
        def drive(function):
            return function()
        def drive_twice(function):
            try:
                drive(function)
            except RuntimeError:
                raise ValueError("while driving")
        """,
    )
    importer = FlexImporter("tessel.test.filter.")
    modules = importer.load(str(infra)), importer.load(str(user))
    yield modules
    for module in modules:
        del sys.modules[module.__name__]


def test_filter_exception_drops_only_flagged_frames(infra_and_user_modules):
    infra, user = infra_and_user_modules
    try:
        infra.drive_twice(user.fail)
    except ValueError:
        text = brisko_utils.filter_exception(*sys.exc_info())
    assert "runner_code.py" not in text
    assert text.count('user_code.py", line') == 2  # fail() in the KeyError and in the RuntimeError
    assert "test_framework_utils.py" in text  # this test's frame is not flagged
    assert "KeyError: 'missing'" in text
    assert "The above exception was the direct cause" in text
    assert "RuntimeError: user failure" in text
    assert text.endswith("ValueError: while driving\n")


def test_filter_exception_without_flagged_frames_is_the_standard_text(infra_and_user_modules):
    import traceback

    _, user = infra_and_user_modules
    try:
        user.fail()
    except RuntimeError:
        info = sys.exc_info()
    assert brisko_utils.filter_exception(*info) == "".join(traceback.format_exception(*info))


# --- components, small helpers -------------------------------------------------


def test_component_accepts_metaclass_factory_and_logs_messages(caplog):
    class Plain:
        pass

    class Job(Component, Plain, metaclass=MetaClassFactory):
        pass

    job = Job("the runtime")
    assert (job.runtime, job.parser, type(Job)) == ("the runtime", False, MetaClassFactory)
    with caplog.at_level(logging.INFO, logger="tessel.brisko.base"):
        assert job.register_message("Cleaning devices") is None
        job.register_message("Clean failed", "device R1 unreachable")
    assert [r.getMessage() for r in caplog.records] == [
        "Cleaning devices",
        "Clean failed\ndevice R1 unreachable",
    ]


def test_makedirs_joins_parts_and_accepts_existing(tmp_path):
    path = brisko_utils.makedirs(str(tmp_path), "a", "taskresults")
    assert os.path.isdir(path) and path == os.path.join(str(tmp_path), "a", "taskresults")
    assert brisko_utils.makedirs(path) == path
    (tmp_path / "file").write_text("")
    with pytest.raises(OSError):
        brisko_utils.makedirs(str(tmp_path), "file")


@pytest.mark.parametrize(
    "env, expected",
    [
        ({}, (None, None)),
        ({"TESSEL_REQUEST_ID": "r-17"}, ("r-17", None)),
        ({"TESSEL_REQUEST_ID": "r-17", "TESSEL_BACKEND": "ci"}, ("r-17", "ci")),
        ({"TESSEL_REQUEST_ID": "", "TESSEL_BACKEND": "ci"}, (None, None)),
    ],
)
def test_get_request_id(monkeypatch, env, expected):
    for name in ("TESSEL_REQUEST_ID", "TESSEL_BACKEND"):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    assert brisko_utils.get_request_id() == expected


def test_get_suite_id(monkeypatch):
    monkeypatch.delenv("TESSEL_SUITE_ID", raising=False)
    assert brisko_utils.get_suite_id(jobfile="/x/job.py", runtime=None) is None
    monkeypatch.setenv("TESSEL_SUITE_ID", "suite-9")
    assert brisko_utils.get_suite_id(jobfile="/x/job.py", runtime=None) == "suite-9"


@pytest.mark.parametrize(
    "name, message",
    [
        ("", "must not be empty"),
        ("   ", "must not be empty"),
        (" padded", "must not begin or end with blanks"),
        ("two\nlines", "control characters"),
        ("x" * 256, "at most 255"),
        (None, "must be text"),
    ],
)
def test_validate_suite_name_rejects(name, message):
    with pytest.raises(ValueError, match=message):
        brisko_utils.validate_suite_name(name)


def test_validate_suite_name_accepts():
    for name in ("demo", "Nightly regression 17.10", "x" * 255, "suite_ü"):
        assert brisko_utils.validate_suite_name(name) == name


def test_restore_sigint_handler():
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        sig_handlers.restore_sigint_handler()
        assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    finally:
        signal.signal(signal.SIGINT, previous)


# --- run files -----------------------------------------------------------------


@pytest.mark.parametrize(
    "make",
    [
        lambda path: files.open_new(path).close(),
        lambda path: files.open_new(path, "wb", exclusive=True).close(),
        lambda path: os.close(files.open_file(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT)),
        lambda path: files.copy_into(__file__, os.path.dirname(path)),
    ],
    ids=["truncating", "exclusive", "appending", "copy"],
)
def test_run_files_are_never_written_through_a_link(tmp_path, make):
    victim = tmp_path / "victim"
    victim.write_text("keep")
    link = tmp_path / os.path.basename(__file__)
    link.symlink_to(victim)
    with pytest.raises(OSError):
        make(str(link))
    assert victim.read_text() == "keep"


def test_run_files_and_directories_are_writable_by_their_owner_only(tmp_path):
    source = tmp_path / "source.txt"
    source.write_text("text")
    source.chmod(0o666)
    previous = os.umask(0)
    try:
        made = files.make_dirs(tmp_path / "a" / "b")
        files.open_new(os.path.join(made, "new")).close()
        files.copy_into(str(source), made)
    finally:
        os.umask(previous)
    expected = {"a": 0o755, "a/b": 0o755, "a/b/new": 0o644, "a/b/source.txt": 0o644}
    assert {path: stat.S_IMODE((tmp_path / path).stat().st_mode) for path in expected} == expected


@pytest.mark.parametrize(
    "source_mode, given, through_link, expected",
    [
        (0o600, None, False, 0o600),
        (0o640, None, True, 0o640),
        (0o604, None, False, 0o604),
        (0o666, 0o640, False, 0o640),
        (0o644, 0o600, True, 0o600),
    ],
)
def test_a_copy_never_has_a_permission_bit_its_source_lacks(
    tmp_path, source_mode, given, through_link, expected
):
    source = tmp_path / "clean.yaml"
    source.write_text("password: x\n")
    source.chmod(source_mode)
    if through_link:
        (tmp_path / "link.yaml").symlink_to(source)
        source = tmp_path / "link.yaml"
    target = tmp_path / "copy.yaml"
    target.write_text("an earlier, wider copy")
    target.chmod(0o666)
    previous = os.umask(0)
    try:
        files.copy_file(str(source), str(target), mode=given)
    finally:
        os.umask(previous)
    assert target.read_text() == "password: x\n"
    assert stat.S_IMODE(target.stat().st_mode) == expected


def test_an_atomic_write_replaces_the_file_whole_or_not_at_all(tmp_path, monkeypatch):
    target = tmp_path / "results.json"
    target.write_text("old")
    victim = tmp_path / "victim"
    victim.write_text("keep")
    link = tmp_path / "linked.json"
    link.symlink_to(victim)
    previous = os.umask(0)
    try:
        files.write_atomically(str(target), b"new")
        files.write_atomically(str(link), b"in place of the link")
    finally:
        os.umask(previous)
    assert target.read_text() == "new" and stat.S_IMODE(target.stat().st_mode) == 0o644
    assert not link.is_symlink() and victim.read_text() == "keep"

    def full(fd):
        raise OSError(errno.ENOSPC, "No space left on device")

    monkeypatch.setattr(os, "fsync", full)
    with pytest.raises(OSError, match="No space left"):
        files.write_atomically(str(target), b"never seen")
    assert target.read_text() == "new"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["linked.json", "results.json", "victim"]


@pytest.mark.parametrize(
    "umask, mode, expected",
    [(0o022, None, 0o644), (0o077, None, 0o600), (0, 0o640, 0o640), (0, 0o600, 0o600)],
)
def test_an_atomic_write_takes_the_umask_and_a_private_sources_mode(
    tmp_path, umask, mode, expected
):
    target = tmp_path / "written"
    previous = os.umask(umask)
    try:
        files.write_atomically(str(target), b"data", mode=mode)
    finally:
        os.umask(previous)
    assert stat.S_IMODE(target.stat().st_mode) == expected


def test_shielded_helpers_ignore_stop_signals():
    pid = os.fork()
    if pid == 0:
        try:
            sig_handlers.shield_from_stop_signals()
            os.kill(os.getpid(), signal.SIGTERM)
            os.kill(os.getpid(), signal.SIGINT)
            os._exit(7)
        finally:
            os._exit(1)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 7


def test_a_helper_forked_with_the_stop_signals_blocked_is_not_ended_by_one_before_its_shield():
    with sig_handlers.stop_signals_blocked():
        pid = os.fork()
        if pid == 0:
            try:
                # Come before the helper shields itself: held back, then dropped.
                for signum in sig_handlers.STOP_SIGNALS:
                    os.kill(os.getpid(), signum)
                sig_handlers.shield_from_stop_signals()
                os.kill(os.getpid(), signal.SIGTERM)
                os._exit(7)
            finally:
                os._exit(1)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 7
    # This process takes them again.
    assert not set(sig_handlers.STOP_SIGNALS) & signal.pthread_sigmask(signal.SIG_BLOCK, [])


def _shield_once_orphaned(parent, survived):
    while os.getppid() == parent:
        time.sleep(0.01)
    sig_handlers.shield_from_stop_signals()
    open(survived, "w").close()


@pytest.mark.timeout(30)
def test_a_helper_whose_parent_ended_before_its_shield_ends_there(tmp_path):
    # Its parent's end can no longer kill it: it would run on for good.
    survived = tmp_path / "survived"
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            helper = multiprocessing.get_context("fork").Process(
                target=_shield_once_orphaned, args=(os.getpid(), str(survived))
            )
            helper.start()
            os.write(write, b"%d" % helper.pid)
        finally:
            os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as answer:
        helper = int(answer.read())
    os.waitpid(pid, 0)
    with contextlib.suppress(psutil.NoSuchProcess):
        psutil.Process(helper).wait(timeout=20)
    assert not survived.exists()


@pytest.mark.parametrize(
    "mode, refused", [(0o755, False), (0o700, False), (0o1777, False), (0o777, True), (0o775, True)]
)
def test_a_directory_others_can_write_needs_the_sticky_bit(tmp_path, mode, refused):
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(mode)
    if refused:
        with pytest.raises(PermissionError, match="sticky bit"):
            files.check_private_parent(str(shared))
    else:
        files.check_private_parent(str(shared))
