"""The private parts of CPython, multiprocessing and pybind11 that the runner relies on still have
the shape it expects on this interpreter (the list: cpp/common/INTERNALS.md)."""

import _signal
import ctypes
import enum
import gc
import importlib
import inspect
import multiprocessing
import os
import re
import signal
import sys
from multiprocessing import connection, managers, popen_fork, util
from multiprocessing.process import BaseProcess
from pathlib import Path

import pybind11
import pytest

import tessel.brisko.plugins.vellum as vellum
import tessel_toolkit_probe as probe
from tessel.brisko.plugins.stages import PluginStage

ROOT = Path(__file__).resolve().parents[1]

# Type flags of CPython 3.9's object.h.
METHOD_DESCRIPTOR = 1 << 17
HAVE_VECTORCALL = 1 << 11


def expect(held, internal, what):
    assert held, "%s has changed shape on this interpreter: %s (see cpp/common/INTERNALS.md)" % (
        internal,
        what,
    )


def test_private_c_functions_are_exported():
    expect(
        hasattr(ctypes.pythonapi, "_PyObject_LookupAttr"),
        "_PyObject_LookupAttr",
        "the interpreter does not export it",
    )


def test_builtins_are_those_of_the_calling_frame():
    marker = object()
    scope = {"__builtins__": {"open": marker}, "probe": probe}
    exec("found = probe.builtin('open')", scope)
    expect(
        scope["found"] is marker,
        "PyEval_GetBuiltins",
        "it does not answer with the builtins of the calling code",
    )


class _Generic:
    """A type whose call and binding slots are the interpreter's generic ones."""

    def __call__(self):
        pass

    def __get__(self, obj, owner=None):
        return self


@pytest.mark.parametrize(
    "function", [probe.truth, vellum.get_overall_result], ids=["probe", "vellum"]
)
def test_toolkit_function_types_carry_their_own_call_slots(function):
    internal = "the call slots of the toolkit's _Function type"
    slots = probe.type_slots(type(function))
    generic = probe.type_slots(_Generic)
    expect(
        slots["tp_call"] not in (0, generic["tp_call"]),
        internal,
        "tp_call is not the toolkit's own",
    )
    expect(
        slots["tp_descr_get"] not in (0, generic["tp_descr_get"]),
        internal,
        "tp_descr_get is not the toolkit's own",
    )
    expect(
        slots["tp_flags"] & METHOD_DESCRIPTOR,
        internal,
        "Py_TPFLAGS_METHOD_DESCRIPTOR is not set",
    )
    expect(
        not slots["tp_flags"] & HAVE_VECTORCALL,
        internal,
        "calls go through vectorcall, around the patched tp_call",
    )
    expect(slots["tp_flags"] == type(function).__flags__, internal, "the type flags disagree")


def test_each_module_has_its_own_function_type():
    # Each module links its own copy of the toolkit: the same slot seen twice would be the
    # generic one, whatever it is.
    expect(
        probe.type_slots(type(probe.truth))["tp_call"]
        != probe.type_slots(type(vellum.get_overall_result))["tp_call"],
        "the call slots of the toolkit's _Function type",
        "two modules' types share one tp_call",
    )


def test_a_module_being_imported_says_so_on_its_spec(tmp_path, monkeypatch):
    (tmp_path / "spec_probe.py").write_text("seen = __spec__._initializing\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "spec_probe", raising=False)
    module = importlib.import_module("spec_probe")
    expect(
        module.seen is True,
        "module.__spec__._initializing",
        "it is not True while the module's code runs",
    )


def test_signal_c_module_takes_plain_numbers():
    internal = "import _signal"
    expect(inspect.isbuiltin(getattr(_signal, "signal", None)), internal, "no C function signal")
    for name in ("SIGINT", "SIGTERM", "SIG_DFL"):
        value = getattr(_signal, name, None)
        expect(type(value) is int, internal, "%s is %r, not a plain number" % (name, value))
    expect(_signal.SIGINT == signal.SIGINT, internal, "its SIGINT is not signal's")
    previous = _signal.signal(_signal.SIGINT, signal.default_int_handler)
    try:
        expect(
            _signal.signal(_signal.SIGINT, previous) is signal.default_int_handler,
            internal,
            "it does not give back the handler it replaces as it is",
        )
    finally:
        signal.signal(signal.SIGINT, previous)


def test_enum_members_keep_their_value_in_value_():
    class Colour(enum.Enum):
        red = "r"

    for member in (Colour.red, PluginStage.pre_job):
        expect(
            getattr(member, "_value_", None) == member.value,
            "enum member _value_",
            "%r keeps its value elsewhere" % member,
        )


@pytest.mark.parametrize("make", ["dict", "Namespace"])
def test_after_fork_registry_holds_a_new_proxys_hook_newest_last(manager, make):
    internal = "multiprocessing.util._afterfork_registry"
    registry = getattr(util, "_afterfork_registry", None)
    data = getattr(registry, "data", None)
    expect(isinstance(data, dict), internal, "it holds no dict at .data")
    hook = getattr(managers.BaseProxy, "_after_fork", None)
    expect(inspect.isfunction(hook), "BaseProxy._after_fork", "it is not a function")
    proxy = getattr(manager, make)()
    newest = list(data)[-1]
    expect(
        isinstance(newest, tuple)
        and len(newest) == 3
        and newest[1] == id(proxy)
        and newest[2] is hook,
        internal,
        "its newest key is %r, not (counter, id(proxy), BaseProxy._after_fork)" % (newest,),
    )
    probe.share_with_forked_children(proxy)
    expect(
        newest not in data,
        internal,
        "tk::share_with_forked_children left the proxy's hook in the registry",
    )


def test_process_classes_keep_the_members_the_task_classes_use():
    process = multiprocessing.get_context("fork").Process(kwargs={"k": 1})
    expect(
        getattr(process, "_popen", "missing") is None,
        "BaseProcess._popen",
        "a new process has none",
    )
    expect(
        getattr(process, "_kwargs", None) == {"k": 1},
        "BaseProcess._kwargs",
        "it does not hold the keyword arguments",
    )
    expect(
        isinstance(inspect.getattr_static(type(process), "_Popen", None), staticmethod),
        "ForkProcess._Popen",
        "it is not a static method to override",
    )
    expect(
        "parent_sentinel" in inspect.signature(BaseProcess._bootstrap).parameters,
        "BaseProcess._bootstrap",
        "it takes no parent_sentinel",
    )
    uses = [
        (BaseProcess.start, {"_Popen", "_popen", "_sentinel", "sentinel"}),
        (BaseProcess.join, {"_popen", "wait"}),
        (BaseProcess.is_alive, {"_popen", "poll"}),
        (popen_fork.Popen._launch, {"pid", "sentinel", "finalizer"}),
        (popen_fork.Popen.close, {"finalizer"}),
        (popen_fork.Popen._send_signal, {"returncode", "pid"}),
    ]
    for function, names in uses:
        missing = names - set(function.__code__.co_names)
        expect(
            not missing,
            function.__qualname__,
            "it no longer uses %s" % ", ".join(sorted(missing)),
        )
    signatures = [
        (popen_fork.Popen.poll, "(self, flag=%d)" % os.WNOHANG),
        (popen_fork.Popen.wait, "(self, timeout=None)"),
        (popen_fork.Popen._launch, "(self, process_obj)"),
    ]
    for function, expected in signatures:
        shown = str(inspect.signature(function))
        expect(shown == expected, function.__qualname__, "its signature is %s" % shown)


MANAGER_MEMBERS = [
    (managers.BaseProxy, "_connect", inspect.isfunction),
    (managers.BaseProxy, "_incref", inspect.isfunction),
    (managers.BaseProxy, "_after_fork", inspect.isfunction),
    (managers.BaseProxy, "_decref", lambda value: isinstance(value, staticmethod)),
    (managers.BaseProxy, "_address_to_local", lambda value: isinstance(value, dict)),
    (managers.BaseManager, "_create", inspect.isfunction),
    (managers.BaseManager, "_Server", inspect.isclass),
    (managers.Server, "public", lambda value: isinstance(value, list)),
    (managers.State, "STARTED", lambda value: isinstance(value, int)),
    (managers, "dispatch", inspect.isfunction),
    (managers, "Token", inspect.isclass),
    (connection, "answer_challenge", inspect.isfunction),
    (connection, "deliver_challenge", inspect.isfunction),
    (connection, "SocketClient", inspect.isfunction),
    (connection, "address_type", inspect.isfunction),
]


def test_manager_internals_the_run_manager_builds_on(manager):
    for owner, name, kind in MANAGER_MEMBERS:
        value = inspect.getattr_static(owner, name, None)
        expect(kind(value), "%s.%s" % (owner.__name__, name), "it is %r" % (value,))
    shown = str(inspect.signature(managers.BaseProxy.__init__))
    expect(
        shown == "(self, token, serializer, manager=None, authkey=None, exposed=None, "
        "incref=True, manager_owned=False)",
        "BaseProxy.__init__",
        "its signature is %s" % shown,
    )
    missing = {"id_to_obj", "mutex"} - set(managers.Server.__init__.__code__.co_names)
    expect(not missing, "managers.Server", "it no longer sets %s" % ", ".join(sorted(missing)))
    proxy = manager.dict()
    for name in ("_tls", "_idset", "_id", "_token", "_authkey", "_Client", "_manager"):
        expect(hasattr(proxy, name), "BaseProxy.%s" % name, "a proxy has none")
    for name in ("_state", "_address", "_serializer", "_authkey", "_Client"):
        expect(hasattr(manager, name), "BaseManager.%s" % name, "a started manager has none")


def test_a_manager_is_shut_down_when_nobody_holds_it(manager):
    internal = "BaseManager.start's shutdown finalizer"
    expect(isinstance(manager.shutdown, util.Finalize), internal, "shutdown is no util.Finalize")

    class Held:
        pass

    ran = []
    held = Held()
    util.Finalize(held, ran.append, args=("ran",))
    del held
    gc.collect()
    expect(ran == ["ran"], internal, "a util.Finalize keeps its object alive")


def test_abstract_sockets_setting_exists():
    expect(
        isinstance(getattr(util, "abstract_sockets_supported", None), bool),
        "multiprocessing.util.abstract_sockets_supported",
        "it is no longer a flag",
    )


def test_pybind11_is_the_pinned_version_with_the_internals_the_toolkit_uses():
    pinned = re.search(r"^pybind11==(\S+)$", (ROOT / "constraints.txt").read_text(), re.M)
    expect(
        pybind11.__version__ == pinned.group(1),
        "pybind11 %s" % pybind11.__version__,
        "the toolkit's use of its internals was checked against %s" % pinned.group(1),
    )
    include = Path(pybind11.get_include()) / "pybind11"
    headers = "".join(path.read_text() for path in include.rglob("*.h"))
    for name in (
        "#define PYBIND11_MODULE_PYINIT(name",
        "PYBIND11_CONCAT(pybind11_exec_, name)(PyObject *)",
        "ensure_internals()",
        "get_cached_module(",
        "cache_completed_module(",
        "get_local_type_info(",
    ):
        expect(name in headers, "pybind11's %s" % name, "its headers no longer define it")


def test_a_loaded_module_is_the_same_object_at_a_later_import(monkeypatch):
    monkeypatch.delitem(sys.modules, probe.__name__)
    expect(
        importlib.import_module(probe.__name__) is probe,
        "pybind11's module cache",
        "a second import made a new module object",
    )
