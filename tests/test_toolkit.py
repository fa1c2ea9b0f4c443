"""The C++ class toolkit: classes built from C++ behave like classes written in Python, and a stop
(Ctrl+C) anywhere in the toolkit's work, or in a module's loading, comes out as itself."""

import importlib
import inspect
import json
import logging
import os
import pickle
import subprocess
import sys
import textwrap
import traceback
import types

import pytest

import tessel_toolkit_probe as probe_module

from helpers import assert_signatures


class Base:
    def greet(self):
        return "base"


Probe = probe_module.make_class(Base)


class Meta(type):
    pass


class Child(Probe):
    def m(self, job, reporter=None):
        return ("child",) + super().m(job, reporter=reporter)


def test_class_identity_and_members_in_order():
    assert Probe.__module__ == "tessel_toolkit_probe"
    assert Probe.__qualname__ == "Probe"
    assert Probe.__doc__ == "A probe class."
    assert issubclass(Probe, Base) and isinstance(Child(), Base)
    names = [
        "m",
        "options",
        "greet",
        "guarded",
        "on_error",
        "protected",
        "log",
        "create",
        "add",
        "value",
    ]
    assert_signatures(Probe, dict.fromkeys(names), defined=True)
    assert Probe.m.__qualname__ == "Probe.m" and Probe.m.__doc__ == "Returns its job and reporter."


def test_metaclass_is_used(monkeypatch):
    monkeypatch.setattr(probe_module, "Probe", Probe)
    assert type(probe_module.make_class(Base, Meta)) is Meta


@pytest.mark.parametrize(
    "member, args, defaults, kwonly",
    [
        (lambda: Probe().m, ["self", "job", "reporter"], (None,), []),
        (lambda: Probe.m, ["self", "job", "reporter"], (None,), []),
        (lambda: Probe().options, ["self"], None, ["flag"]),
        (lambda: Probe.create, ["cls", "value"], (1,), []),
        (lambda: Probe.add, ["a", "b"], (2,), []),
    ],
)
def test_getfullargspec_reads_true_parameters(member, args, defaults, kwonly):
    spec = inspect.getfullargspec(member())
    assert (spec.args, spec.defaults, spec.kwonlyargs) == (args, defaults, kwonly)


def test_signature_of_bound_method_drops_self_only():
    assert_signatures(
        Probe(), {"m": "(job, reporter=None)", "options": "(*args, flag=False, **kwargs)"}
    )
    assert_signatures(Probe, {"m": "(self, job, reporter=None)"})


def test_calls_bind_like_python():
    p = Probe()
    assert p.m("j") == ("j", None)
    assert p.m(job="j", reporter="r") == ("j", "r")
    assert p.options(1, 2, flag=True, x=3) == ((1, 2), True, {"x": 3})
    assert Probe.add(1) == 3 and Probe().add(a=1, b=5) == 6
    with pytest.raises(TypeError, match=r"Probe\.m\(\): missing a required argument: 'job'"):
        p.m()
    with pytest.raises(TypeError, match="unexpected keyword"):
        p.m("j", nope=1)


class Reference:
    """What Probe's methods are, written in Python."""

    def m(self, job, reporter=None):
        return (job, reporter)

    def options(self, *args, flag=False, **kwargs):
        return (args, flag, kwargs)


@pytest.mark.parametrize(
    "name, args, kwargs",
    [
        ("m", ("j",), {}),
        ("m", (), {"reporter": "r", "job": "j"}),
        ("m", ("j", "r"), {}),
        ("m", ("j", "r", "x"), {}),
        ("m", ("j",), {"job": "again"}),
        ("m", (), {"reporter": "r"}),
        ("m", ("j",), {"self": "s"}),
        ("options", (), {}),
        ("options", (1,), {"flag": True}),
        ("options", (), {"args": 1, "kwargs": 2, "x": 3}),
        ("options", (1, 2, 3), {"flag": None}),
    ],
)
def test_every_call_binds_as_in_python(name, args, kwargs):
    def outcome(method):
        try:
            return method(*args, **kwargs)
        except TypeError as error:
            # Python names the function its own way; the rest of the text is the same.
            return TypeError, str(error).split("() ", 1)[-1].split(": ", 1)[-1]

    expected = outcome(getattr(Reference(), name))
    got = outcome(getattr(Probe(), name))
    if expected[0] is TypeError:
        assert got[0] is TypeError
    else:
        assert got == expected


def test_var_keyword_arguments_are_a_new_dict_at_every_call():
    first, second = Probe().options(a=1)[2], Probe().options()[2]
    assert first == {"a": 1} and second == {} and first is not second


def test_classmethod_property_and_super():
    obj = Probe.create(value=7)
    assert type(obj) is Probe and obj.value == 7
    assert type(Child.create()) is Child
    assert Probe().value == 0
    assert Probe().greet() == "probe+base"
    assert Child().m("j") == ("child", "j", None)


def test_instances_pickle_like_python_ones():
    obj = Probe.create(value=3)
    copy = pickle.loads(pickle.dumps(obj))
    assert type(copy) is Probe and copy.value == 3


def test_handler_sees_the_caught_exception():
    class Seen(Probe):
        def on_error(self):
            return sys.exc_info()[1], traceback.format_exc()

    def body():
        raise ValueError("boom")

    error, text = Seen().guarded(body)
    assert isinstance(error, ValueError) and "ValueError: boom" in text
    assert sys.exc_info() == (None, None, None)
    assert isinstance(Probe().guarded(body), ValueError)


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_guard_lets_non_ordinary_errors_pass(error):
    def body():
        raise error()

    with pytest.raises(error):
        Probe().guarded(body)


def test_finally_runs_cleanup_and_chains_a_cleanup_error():
    calls = []
    Probe().protected(lambda: calls.append("body"), lambda: calls.append("cleanup"))
    assert calls == ["body", "cleanup"]

    def body():
        raise ValueError("pending")

    with pytest.raises(KeyboardInterrupt):
        Probe().protected(lambda: (_ for _ in ()).throw(KeyboardInterrupt()), lambda: None)

    def cleanup():
        raise RuntimeError("cleanup")

    with pytest.raises(RuntimeError) as info:
        Probe().protected(body, cleanup)
    pending = info.value.__context__
    assert isinstance(pending, ValueError)
    assert "in body" in "".join(traceback.format_tb(pending.__traceback__))

    with pytest.raises(ValueError, match="pending"):
        Probe().protected(body, lambda: calls.append("again"))
    assert calls[-1] == "again"


def test_module_globals_are_read_at_call_time(monkeypatch):
    records = []

    class Catch(logging.Handler):
        def emit(self, record):
            records.append(record)

    patched = logging.getLogger("probe.patched")
    patched.addHandler(Catch())
    patched.setLevel(logging.INFO)
    monkeypatch.setattr(probe_module, "logger", patched)
    Probe().log("hello")
    assert [r.getMessage() for r in records] == ["probe: hello"]
    assert records[0].args == ("hello",)


class Falsy:
    def __bool__(self):
        return False


class BrokenTruth:
    def __len__(self):
        raise LookupError("no length")


class AlwaysEqual:
    def __eq__(self, other):
        return True

    def __ne__(self, other):
        return False


class NeverEqual:
    def __ne__(self, other):
        return True


@pytest.mark.parametrize(
    "operation, args, expected",
    [
        (probe_module.truth, ([],), False),
        (probe_module.truth, ((0,),), True),
        (probe_module.truth, (Falsy(),), False),
        (probe_module.unequal, (1, 1.0), False),
        (probe_module.unequal, (AlwaysEqual(), 2), False),
        (probe_module.unequal, ("a", "b"), True),
        (probe_module.contains, ([1, 2], 2), True),
        (probe_module.contains, ("abc", "bc"), True),
        (probe_module.contains, (iter([1, 2]), 3), False),
        (probe_module.percent, ("%s-%s", ("a", 1)), "a-1"),
        (probe_module.percent, ("<%s>", "text"), "<text>"),
        (probe_module.percent, ("%(x)s", {"x": 5}), "5"),
        (probe_module.unpack, ((1, 2), 2), (1, 2)),
        (probe_module.unpack, (iter("ab"), 2), ("a", "b")),
        (probe_module.option, (True, "-job_uid", "--job-uid"), "-job_uid"),
        (probe_module.option, (0, "-job_uid", "--job-uid"), "--job-uid"),
        (probe_module.builtin, ("len",), len),
    ],
)
def test_operations_answer_as_python_does(operation, args, expected):
    result = operation(*args)
    assert result == expected and type(result) is type(expected)


def test_names_are_interned_once_per_text_whatever_buffer_held_it():
    texts = ["runtime", "x" * 40, "sys", "runtime", "x" * 40]
    names = [probe_module.name(text) for text in texts]
    assert names == texts and all(type(name) is str for name in names)
    assert names[0] is names[3] and names[1] is names[4] and names[0] is sys.intern("runtime")
    # Built-ins and globals found by names from short-lived buffers are each the right one.
    assert [probe_module.builtin(text) for text in ("len", "abs", "len")] == [len, abs, len]
    with pytest.raises(AttributeError):
        probe_module.builtin("no_such_builtin")


def test_unequal_compares_an_object_with_itself():
    # Python's `x != x` asks the object; a shortcut on identity would answer False.
    value = NeverEqual()
    assert probe_module.unequal(value, value) is True


def test_iadd_adds_in_place_where_the_type_can():
    items = [1]
    assert probe_module.iadd(items, [2]) is items and items == [1, 2]
    assert probe_module.iadd((1,), (2,)) == (1, 2)


# The whole message, as Python's own operation words it.
@pytest.mark.parametrize(
    "operation, args, error, message",
    [
        (probe_module.truth, (BrokenTruth(),), LookupError, "no length"),
        (probe_module.contains, (5, 1), TypeError, "argument of type 'int' is not iterable"),
        (
            probe_module.iadd,
            (1, "a"),
            TypeError,
            "unsupported operand type(s) for +=: 'int' and 'str'",
        ),
        (
            probe_module.percent,
            ("%s %s", ("a",)),
            TypeError,
            "not enough arguments for format string",
        ),
        (probe_module.unpack, (5, 2), TypeError, "cannot unpack non-iterable int object"),
        (
            probe_module.unpack,
            ((1,), 2),
            ValueError,
            "not enough values to unpack (expected 2, got 1)",
        ),
        (
            probe_module.unpack,
            (iter(range(5)), 2),
            ValueError,
            "too many values to unpack (expected 2)",
        ),
    ],
)
def test_operations_raise_as_python_does(operation, args, error, message):
    with pytest.raises(error) as raised:
        operation(*args)
    assert (type(raised.value), str(raised.value)) == (error, message)


def test_unpack_takes_no_more_than_one_extra_item():
    items = iter(range(5))
    with pytest.raises(ValueError):
        probe_module.unpack(items, 2)
    assert next(items) == 3


def test_unpack_passes_the_iterators_own_error():
    def failing():
        yield 1
        raise KeyError("broken")

    with pytest.raises(KeyError, match="broken"):
        probe_module.unpack(failing(), 2)


def module_level():
    pass


class Callee:
    def method(self):
        pass


class Unnamed:
    def __call__(self):
        pass

    def __str__(self):
        return "<unnamed>"


@pytest.mark.parametrize(
    "callee",
    [module_level, Callee, Callee().method, len, dict, Unnamed()],
)
def test_repeated_keyword_reads_as_pythons_own_error(callee):
    def python_call():
        try:
            callee(first=1, **{"second": 2, "first": 3})
        except TypeError as error:
            return str(error)

    with pytest.raises(TypeError) as info:
        probe_module.merge_keywords(callee, {"second": 2, "first": 3})
    assert str(info.value) == python_call()
    assert str(info.value).endswith("got multiple values for keyword argument 'first'")


def test_function_str_names_callables_as_python_does():
    assert probe_module.function_str(module_level) == f"{__name__}.module_level()"
    assert probe_module.function_str(len) == "len()"
    assert probe_module.function_str(Unnamed()) == "<unnamed>"


def test_merge_keywords_keeps_the_order_of_the_call():
    assert list(probe_module.merge_keywords(print, {"b": 2, "a": 3}).items()) == [
        ("first", 1),
        ("b", 2),
        ("a", 3),
    ]


def test_raise_with_and_without_message():
    with pytest.raises(ValueError, match="^bad$"):
        probe_module.raise_error(ValueError, "bad")
    with pytest.raises(AssertionError) as info:
        probe_module.raise_error(AssertionError)
    assert info.value.args == ()


def test_imports_bind_as_the_import_statements_do():
    import collections
    import json
    import os.path
    import xml
    import xml.dom

    target = probe_module.imported()
    assert target.json is json and target.ospath is os.path
    # `import xml.etree.ElementTree` binds the top-level package.
    assert target.xml is xml and not hasattr(target, "ElementTree")
    assert target.OrderedDict is collections.OrderedDict
    assert target.Tally is collections.Counter and not hasattr(target, "Counter")
    # A submodule that the package does not hold yet is imported, as `from xml import dom` does.
    assert target.dom is xml.dom


def _bare_module(name, **attributes):
    module = types.ModuleType(name)
    vars(module).update(attributes)
    return module


def _initializing_module(name):
    module = _bare_module(name, __file__="/nowhere/%s.py" % name)
    module.__spec__ = types.SimpleNamespace(_initializing=True)
    return module


@pytest.mark.parametrize(
    "modules, package, name",
    [
        ({}, "json", "nothing_here"),
        ({"probe_pkg": _bare_module("probe_pkg")}, "probe_pkg", "absent"),
        ({"probe_pkg": _initializing_module("probe_pkg")}, "probe_pkg", "absent"),
        ({"probe_pkg": _bare_module("probe_pkg", __name__=7)}, "probe_pkg", "absent"),
        # A submodule that an import cycle has not bound on its package yet is found all the same.
        (
            {
                "probe_pkg": _bare_module("probe_pkg"),
                "probe_pkg.sub": _bare_module("probe_pkg.sub"),
            },
            "probe_pkg",
            "sub",
        ),
    ],
    ids=["missing-name", "no-location", "partially-initialized", "nameless", "cycle"],
)
def test_from_import_finds_and_fails_as_the_import_statement(monkeypatch, modules, package, name):
    for module_name, module in modules.items():
        monkeypatch.setitem(sys.modules, module_name, module)

    def outcome(load):
        try:
            return ("value", load())
        except ImportError as error:
            return (type(error), str(error), error.name, error.path)

    def statement():
        scope = {}
        exec("from %s import %s as value" % (package, name), scope)
        return scope["value"]

    assert outcome(lambda: probe_module.from_import(package, name)) == outcome(statement)


def test_module_globals_are_read_by_name_at_call_time(monkeypatch):
    monkeypatch.setattr(probe_module, "marker", "patched", raising=False)
    assert probe_module.global_value("marker") == "patched"


def _module_raising(tmp_path, monkeypatch, name, error):
    (tmp_path / (name + ".py")).write_text("raise %s('broken on import')\n" % error)
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, name, raising=False)


@pytest.mark.parametrize(
    "module, name, found",
    [
        ("json", None, True),
        ("xml.dom", None, True),
        ("json", "dumps", True),
        ("no_such_package_here", None, False),
        ("no_such_package_here.sub", "name", False),
        ("json", "no_such_name", False),
        ("raising_import_error", None, False),
    ],
)
def test_optional_import_is_none_only_where_the_import_raises_import_error(
    tmp_path, monkeypatch, module, name, found
):
    _module_raising(tmp_path, monkeypatch, "raising_import_error", "ImportError")
    got, value = probe_module.optional_import(module, name)
    assert got is found
    if found:
        expected = importlib.import_module(module)
        assert value is (expected if name is None else getattr(expected, name))
    else:
        assert value is None


def test_optional_import_lets_other_errors_of_the_import_pass(tmp_path, monkeypatch):
    _module_raising(tmp_path, monkeypatch, "raising_value_error", "ValueError")
    with pytest.raises(ValueError, match="broken on import"):
        probe_module.optional_import("raising_value_error")


def test_os_path_is_read_through_the_modules_own_os(monkeypatch):
    patched = types.SimpleNamespace(path="patched path")
    monkeypatch.setattr(probe_module, "os", patched, raising=False)
    assert probe_module.os_path() == "patched path"


def test_copy_directory_is_made_where_missing_and_a_file_is_refused(tmp_path, monkeypatch):
    made = []
    monkeypatch.setattr(probe_module, "os", os, raising=False)
    monkeypatch.setattr(
        probe_module, "utils", types.SimpleNamespace(makedirs=made.append), raising=False
    )
    (tmp_path / "file").write_text("kept")
    probe_module.prepare_copy_directory(str(tmp_path))
    probe_module.prepare_copy_directory(str(tmp_path / "new"))
    assert made == [str(tmp_path / "new")]
    with pytest.raises(NotADirectoryError) as raised:
        probe_module.prepare_copy_directory(str(tmp_path / "file"))
    assert str(raised.value) == "%r is a file, not a directory" % str(tmp_path / "file")
    assert (tmp_path / "file").read_text() == "kept" and made == [str(tmp_path / "new")]


# ---------------------------------------------------------------------------------------------
# Stops (Ctrl+C) at every point of the toolkit's work

# Runs a body under stops (tessel_toolkit_probe.under_stops) that come at its first trace event,
# then at its second, and so on until one comes after the body has ended: each try in a forked
# child of a fresh interpreter. Prints as JSON how many tries a stop reached and the faults seen:
# an error other than a stop's own KeyboardInterrupt coming out (the SystemError of a call made
# while an error was left set above all), and Python code run, or a stop handled, while an error
# was set. `import MODULE` imports a module of the runner, the modules it loads already loaded so
# that the stops land in its own initialisation; `toolkit` builds a class and calls the toolkit's
# helpers on Python objects; `unchecked` is a call whose failure goes unchecked, the fault itself.
STOPS_SCRIPT = textwrap.dedent("""
    import importlib
    import json
    import os
    import sys

    import tessel_toolkit_probe as probe

    TRIES_AT_ONCE = 8


    def forked(function):
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.close(read)
                os.write(write, json.dumps(function()).encode())
            finally:
                os._exit(0)
        os.close(write)
        return pid, read


    def answer(child):
        pid, read = child
        with os.fdopen(read, "rb") as pipe:
            data = pipe.read()
        _, status = os.waitpid(pid, 0)
        if not data:
            return {"reached": True, "faults": ["a try ended without a word: status %d" % status]}
        return json.loads(data)


    def chain(error):
        errors = []
        while error is not None and all(error is not seen for seen in errors):
            errors.append(error)
            error = error.__cause__ or error.__context__
        return errors


    def attempt(body, at):
        def run():
            unraisable = []
            sys.unraisablehook = lambda hook: unraisable.append(hook.exc_value)
            seen = probe.under_stops(body, at)
            out = chain(seen["outcome"])
            faults = list(seen["error_set"])
            for error in out[:1] + unraisable:
                if all(error is not stop for stop in seen["raised"]):
                    faults.append("came out: %r" % error)
            for error in out + [link for error in unraisable for link in chain(error)]:
                if isinstance(error, SystemError):
                    faults.append("on its way: %r" % error)
            return {"reached": seen["events"] >= at, "faults": faults[:3]}

        return run


    class Meta(type):
        @classmethod
        def __prepare__(mcs, name, bases, **kwargs):
            return {}


    class Base(metaclass=Meta):
        def __init_subclass__(cls, **kwargs):
            super().__init_subclass__(**kwargs)

        def greet(self):
            return "base"


    class Value:
        # Python code in every operation that the toolkit stands in for.
        def __bool__(self):
            return True

        def __ne__(self, other):
            return True

        def __contains__(self, item):
            return True

        def __iadd__(self, other):
            return self

        def __iter__(self):
            return iter((1, 2))

        def __str__(self):
            return "value"

        def __repr__(self):
            return "Value()"


    def toolkit():
        cls = probe.make_class(Base, Meta)
        obj = cls.create(value=Value())
        obj.m(obj.value, reporter=Value())
        obj.options(1, flag=True, extra=Value())
        obj.greet()
        try:
            obj.m()
        except TypeError:
            pass
        obj.guarded(lambda: {}["missing"])
        obj.protected(lambda: None, lambda: None)
        value = Value()
        probe.truth(value)
        probe.unequal(value, value)
        probe.contains(value, 1)
        probe.iadd(value, 1)
        probe.unpack(value, 2)
        probe.percent("%s %r", (value, value))
        probe.function_str(obj.m)
        probe.merge_keywords(obj.m, {"second": value})
        probe.from_import("collections", "OrderedDict")
        probe.optional_import("json", "no_such_name")
        probe.imported()


    def body_of(mode, module=None):
        if mode == "toolkit":
            toolkit()  # what it imports, imported once
            return toolkit
        if mode == "unchecked":
            return lambda: probe.call_unchecked(lambda: Value().__str__(), lambda: "then")

        def loaded():
            before = set(sys.modules)
            importlib.import_module(module)
            return [name for name in sys.modules if name not in before and name != module]

        for name in answer(forked(loaded)):
            try:
                importlib.import_module(name)
            except ImportError:
                pass  # a name that its package put in sys.modules, not a module
        assert module not in sys.modules
        return lambda: importlib.import_module(module)


    body = body_of(*sys.argv[1:])
    tried, faults, at = 0, [], 1
    while True:
        children = [forked(attempt(body, at + n)) for n in range(TRIES_AT_ONCE)]
        answers = [answer(child) for child in children]
        reached = [outcome for outcome in answers if outcome["reached"]]
        tried += len(reached)
        for outcome in reached:
            faults += [fault for fault in outcome["faults"] if fault not in faults]
        if len(reached) < len(answers):
            break
        at += TRIES_AT_ONCE
    print(json.dumps({"tried": tried, "faults": faults[:10]}))
""")


def under_stops_everywhere(*args):
    proc = subprocess.run(
        [sys.executable, "-c", STOPS_SCRIPT, *args], capture_output=True, text=True, timeout=100
    )
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


@pytest.mark.parametrize(
    "module",
    [
        "tessel.brisko." + name
        for name in (
            "job",
            "tasks",
            "mendo",
            "config.defaults",
            "plugins.bases",
            "plugins.logs",
            "plugins.logbay",
            "plugins.rerun",
            "plugins.vellum",
            "plugins.tabulo",
            "plugins.purgo",
            "reporter.quin",
            "manifest.pallow",
            "manifest.system",
        )
    ],
)
def test_a_stop_anywhere_in_a_modules_loading_comes_out_as_itself(module):
    outcome = under_stops_everywhere("import", module)
    assert outcome["tried"] > 100 and outcome["faults"] == []


def test_a_stop_anywhere_in_the_toolkits_work_comes_out_as_itself():
    outcome = under_stops_everywhere("toolkit")
    assert outcome["tried"] > 100 and outcome["faults"] == []


def test_the_stops_find_an_error_left_set_across_a_call():
    # The fault on purpose: a stop in the first call stays set through the second, and the
    # handler of the next stop fails as the runner's did.
    faults = under_stops_everywhere("unchecked")["faults"]
    assert "a stop was handled, with KeyboardInterrupt set" in faults
    assert (
        "came out: SystemError('<built-in function getpid> returned a result with an error set')"
        in faults
    )
