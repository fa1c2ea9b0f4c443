"""The C++ class toolkit: classes built from C++ behave like classes written in Python."""

import inspect
import logging
import pickle
import sys
import traceback

import pytest

import tessel_toolkit_probe as probe_module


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
    names = [n for n in vars(Probe) if not n.startswith("__")]
    assert names == [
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
    assert str(inspect.signature(Probe().m)) == "(job, reporter=None)"
    assert str(inspect.signature(Probe.m)) == "(self, job, reporter=None)"
    assert str(inspect.signature(Probe().options)) == "(*args, flag=False, **kwargs)"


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
