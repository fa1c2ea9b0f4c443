"""The private parts of CPython, multiprocessing, PyYAML and pybind11 that the runner relies on
still have the shape it expects on this interpreter (the list: cpp/common/INTERNALS.md)."""

import _signal
import argparse
import collections.abc
import ctypes
import enum
import gc
import importlib
import inspect
import multiprocessing
import os
import pty
import re
import resource
import signal
import subprocess
import sys
import threading
import time
from multiprocessing import connection, managers, popen_fork, util
from multiprocessing.process import BaseProcess
from pathlib import Path

import pybind11
import pytest
import yaml
from yaml.composer import Composer

import tessel.brisko.plugins.vellum as vellum
import tessel_toolkit_probe as probe
from tessel.brisko.plugins.stages import PluginStage
from tessel.brisko.synchro import ManagerNotStarted, RunManager, StampedDict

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
    for name in ("SIGINT", "SIGTERM", "SIGHUP", "SIG_DFL"):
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


def test_a_forked_child_keeps_the_forking_thread_s_thread_local_values():
    local = threading.local()
    local.mark = True
    pid = os.fork()
    if pid == 0:
        os._exit(0 if getattr(local, "mark", False) else 1)
    expect(
        os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0,
        "threading.local after a fork",
        "the forking thread's values are gone in the child",
    )


@pytest.mark.parametrize(
    "caller, call",
    [
        (popen_fork.Popen._launch, r"\bos\.fork\("),
        (pty.fork, r"\bos\.forkpty\("),
        (subprocess.Popen._execute_child, r"\b_posixsubprocess\.fork_exec\("),
    ],
    ids=["os.fork", "os.forkpty", "fork_exec"],
)
def test_the_interpreter_s_forks_are_looked_up_at_each_call(caller, call):
    expect(
        re.search(call, inspect.getsource(caller)) is not None,
        "the interpreter's forks looked up at each call",
        "%s no longer calls %s" % (caller.__qualname__, call),
    )


def test_an_rlock_tells_whether_the_calling_thread_holds_it():
    lock = threading.RLock()
    internal = "threading.RLock()._is_owned()"
    expect(callable(getattr(lock, "_is_owned", None)), internal, "no _is_owned method")
    held_elsewhere = []
    with lock:
        owned = lock._is_owned()
        thread = threading.Thread(target=lambda: held_elsewhere.append(lock._is_owned()))
        thread.start()
        thread.join()
    expect(
        (owned, held_elsewhere, lock._is_owned()) == (True, [False], False),
        internal,
        "it does not tell the calling thread's ownership",
    )


def test_signals_that_came_together_are_handled_in_the_order_of_their_numbers():
    internal = "the order in which the interpreter runs the handlers of signals that came together"
    handled = []
    stops = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
    previous = {signum: signal.signal(signum, lambda s, f: handled.append(s)) for signum in stops}
    try:
        old_mask = signal.pthread_sigmask(signal.SIG_BLOCK, stops)
        try:
            for signum in stops:
                os.kill(os.getpid(), signum)
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, old_mask)
        # Run at the first bytecode after the mask is lifted.
        time.sleep(0)
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)
    expect(handled == sorted(stops), internal, "handled as %s" % handled)


def test_a_profile_function_s_exception_replaces_the_call_it_saw():
    internal = "an exception of a sys.setprofile function"

    def stop_at_the_next_call(frame, event, arg):
        if event == "c_call":
            raise KeyboardInterrupt

    raised = None
    sys.setprofile(stop_at_the_next_call)
    try:
        len([])
    except KeyboardInterrupt as error:
        raised = error
    finally:
        sys.setprofile(None)
    expect(isinstance(raised, KeyboardInterrupt), internal, "the call it saw did not raise it")


def test_enum_members_keep_their_value_and_name_in_value_and_name_():
    class Colour(enum.Enum):
        red = "r"

    for member in (Colour.red, PluginStage.pre_job, PluginStage.post_task.scope):
        expect(
            getattr(member, "_value_", None) == member.value,
            "enum member _value_",
            "%r keeps its value elsewhere" % member,
        )
        expect(
            getattr(member, "_name_", None) == member.name,
            "enum member _name_",
            "%r keeps its name elsewhere" % member,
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
    expect(
        str(inspect.signature(getattr(BaseProcess, "_check_closed", len))) == "(self)",
        "BaseProcess._check_closed",
        "it is no method without arguments",
    )
    uses = [
        (BaseProcess.start, {"_Popen", "_popen", "sentinel"}),
        (BaseProcess.sentinel.fget, {"_check_closed"}),
        (BaseProcess.join, {"_popen", "wait"}),
        (BaseProcess.is_alive, {"_popen", "poll"}),
        (BaseProcess.close, {"_popen", "close"}),
        (popen_fork.Popen._launch, {"pid", "sentinel", "finalizer"}),
        (popen_fork.Popen.close, {"finalizer"}),
        (popen_fork.Popen.terminate, {"_send_signal"}),
        (popen_fork.Popen.kill, {"_send_signal"}),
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
        (popen_fork.Popen._send_signal, "(self, sig)"),
    ]
    for function, expected in signatures:
        shown = str(inspect.signature(function))
        expect(shown == expected, function.__qualname__, "its signature is %s" % shown)


def test_a_started_process_keeps_its_handle_in_popen():
    process = multiprocessing.get_context("fork").Process(target=os._exit, args=(3,))
    process.start()
    handle = getattr(process, "_popen", None)
    expect(
        getattr(handle, "pid", None) == process.pid,
        "BaseProcess._popen",
        "a started process keeps no handle with its child's pid there",
    )
    expect(
        getattr(handle, "returncode", "missing") is None,
        "popen_fork.Popen.returncode",
        "it is not None before the child is reaped",
    )
    process.join(30)
    expect(
        handle.returncode == 3,
        "popen_fork.Popen.returncode",
        "it does not hold the exit code once the child is reaped",
    )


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
    signatures = [
        (
            managers.BaseProxy.__init__,
            "(self, token, serializer, manager=None, authkey=None, exposed=None, "
            "incref=True, manager_owned=False)",
        ),
        (managers.BaseProxy._decref, "(token, authkey, state, tls, idset, _Client)"),
        (managers.Server.create, "(self, c, typeid, /, *args, **kwds)"),
        (managers.Server.serve_client, "(self, conn)"),
        (managers.Server.accept_connection, "(self, c, name)"),
    ]
    for function, expected in signatures:
        shown = str(inspect.signature(function))
        expect(shown == expected, function.__qualname__, "its signature is %s" % shown)
    missing = {"id_to_obj", "mutex"} - set(managers.Server.__init__.__code__.co_names)
    expect(not missing, "managers.Server", "it no longer sets %s" % ", ".join(sorted(missing)))
    proxy = manager.dict()
    for name in ("_tls", "_idset", "_id", "_token", "_authkey", "_Client", "_manager"):
        expect(hasattr(proxy, name), "BaseProxy.%s" % name, "a proxy has none")
    for name in ("_state", "_address", "_serializer", "_authkey", "_Client", "_process"):
        expect(hasattr(manager, name), "BaseManager.%s" % name, "a started manager has none")


def test_a_creation_holds_one_reference_for_its_creator(manager):
    ident, exposed = manager._dispatch("create", ("Namespace",))
    try:
        held = re.search(r"\b%s:\s+refcount=(\d+)" % ident, manager._dispatch("debug_info", ()))
        expect(
            held is not None and held.group(1) == "1",
            "Server.create",
            "the new object's references read %r" % (held and held.group(1)),
        )
    finally:
        manager._dispatch("decref", (ident,))


def test_a_connection_opens_with_accept_connection_and_is_then_served(manager):
    mapping = manager.dict()
    mapping["set"] = True
    conn = connection.SocketClient(manager._address)
    try:
        connection.answer_challenge(conn, manager._authkey)
        connection.deliver_challenge(conn, manager._authkey)
        conn.send((None, "accept_connection", ("probe",), {}))
        reply = conn.recv()
        expect(
            reply == ("#RETURN", None),
            "the accept_connection message",
            "its reply is %r, not ('#RETURN', None)" % (reply,),
        )
        conn.send((mapping._id, "__len__", (), {}))
        reply = conn.recv()
        expect(
            reply == ("#RETURN", 1),
            "Server.serve_client",
            "the connection is not served after its opening: %r" % (reply,),
        )
        # A name the dictionary does not expose goes to the server's fallback table.
        answers = []
        for key in ("set", "unset"):
            conn.send((mapping._id, "#HOLDS_ANY", ([(mapping._id, key)], None), {}))
            answers.append(conn.recv())
        expect(
            answers == [("#RETURN", True), ("#RETURN", False)],
            "Server.fallback_mapping",
            "the run server's entry answers %r" % (answers,),
        )
    finally:
        conn.close()


def test_every_write_that_a_dictionary_s_proxy_exposes_is_one_that_the_stamped_dict_stamps():
    internal = "managers.DictProxy._exposed_"
    exposed = set(managers.DictProxy._exposed_)
    callable_, served, _, proxytype = RunManager._registry["dict"]
    expect(
        callable_ is StampedDict and set(served) == exposed and proxytype is managers.DictProxy,
        internal,
        "the run manager's dictionaries are not StampedDicts served with DictProxy's names",
    )
    # What a mapping reads, and its copy; every other exposed name writes.
    reads = set(dir(collections.abc.Mapping)) | {"copy"}
    writes = exposed - reads
    stamped = {
        name for name, value in vars(StampedDict).items() if callable(value) and name in vars(dict)
    } - {"__init__"}
    expect(
        writes == stamped,
        internal,
        "the proxy's writes are %s; StampedDict stamps %s"
        % (", ".join(sorted(writes)), ", ".join(sorted(stamped))),
    )


def _names_used(code):
    names = set(code.co_names)
    for const in code.co_consts:
        if inspect.iscode(const):
            names |= _names_used(const)
    return names


def test_nothing_of_the_managers_but_incref_uses_a_proxys_close():
    owners = [managers] + [
        value
        for value in vars(managers).values()
        if inspect.isclass(value) and value.__module__ == managers.__name__
    ]
    users = []
    for owner in owners:
        for name, value in vars(owner).items():
            value = getattr(value, "__func__", getattr(value, "fget", value))
            if inspect.isfunction(value) and "_close" in _names_used(value.__code__):
                users.append("%s.%s" % (owner.__name__, name))
    expect(
        users == ["BaseProxy._incref"],
        "BaseProxy._close",
        "it is used by %s" % ", ".join(users),
    )


def test_a_thread_keeps_its_connection_in_the_proxys_thread_local(manager):
    mapping = manager.dict()
    tls, idset = managers.BaseProxy._address_to_local[manager._address]
    expect(
        mapping._tls is tls and mapping._idset is idset,
        "BaseProxy._address_to_local",
        "an address's entry is not the (tls, idset) pair its proxies hold",
    )
    expect(
        isinstance(tls, util.ForkAwareLocal),
        "BaseProxy._tls",
        "it is a %s, not a util.ForkAwareLocal" % type(tls).__name__,
    )
    len(mapping)
    expect(
        isinstance(tls.__dict__.get("connection"), connection.Connection),
        "BaseProxy._tls.connection",
        "a request leaves no connection there",
    )
    for function in (
        managers.BaseProxy._callmethod,
        managers.BaseProxy._connect,
        managers.BaseProxy._decref,
    ):
        expect(
            "connection" in function.__code__.co_names,
            "BaseProxy._tls.connection",
            "%s no longer uses it" % function.__qualname__,
        )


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


def test_the_accepter_is_the_servers_own_and_takes_connections_from_its_listener(tmp_path):
    expect(
        "accepter" in managers.Server.serve_forever.__code__.co_names,
        "Server.accepter",
        "serve_forever no longer runs it",
    )
    for function, expected in (
        (managers.Server.accepter, "(self)"),
        (managers.Server.handle_request, "(self, c)"),
    ):
        shown = str(inspect.signature(function))
        expect(shown == expected, function.__qualname__, "its signature is %s" % shown)
    expect(
        "listener" in managers.Server.__init__.__code__.co_names,
        "Server.listener",
        "the server no longer sets it",
    )
    listener = connection.Listener(str(tmp_path / "probe.sock"))
    listener.close()
    with pytest.raises(OSError) as closed:
        listener.accept()
    expect(
        closed.value.errno is None,
        "Listener.accept",
        "once closed, it raises %r, with an errno" % closed.value,
    )


def _no_descriptor_left():
    held = {int(fd) for fd in os.listdir("/proc/self/fd")}
    lowest_free = next(number for number in range(len(held) + 1) if number not in held)
    resource.setrlimit(
        resource.RLIMIT_NOFILE, (lowest_free, resource.getrlimit(resource.RLIMIT_NOFILE)[1])
    )


def _start_without_a_descriptor(path):
    try:
        RunManager().start(_no_descriptor_left)
    except ManagerNotStarted as error:
        with open(path, "w") as out:
            out.write(str(error))


def test_serve_forever_s_exit_carries_the_error_of_an_accepter_that_could_not_start(
    tmp_path, monkeypatch
):
    internal = "Server.serve_forever"
    server = managers.Server({}, str(tmp_path / "probe.sock"), b"key", "pickle")

    def refused(thread):
        raise RuntimeError("can't start new thread")

    monkeypatch.setattr(threading.Thread, "start", refused)
    monkeypatch.setattr(multiprocessing.current_process(), "_manager_server", None, raising=False)
    try:
        with pytest.raises(SystemExit) as ending:
            server.serve_forever()
    finally:
        server.listener.close()
    expect(
        ending.value.code == 0 and isinstance(ending.value.__context__, RuntimeError),
        internal,
        "it ends with %r, whose context is %r" % (ending.value, ending.value.__context__),
    )


def test_a_start_returns_before_the_server_serves_and_dummy_is_a_request():
    internal = "BaseManager._run_server"
    names = managers.BaseManager._run_server.__code__.co_names
    expect(
        names.index("send") < names.index("serve_forever"),
        internal,
        "it no longer sends the address before it serves",
    )
    expect("dummy" in managers.Server.public, "Server.public", "it has no dummy request")


def test_a_process_s_temporary_directory_is_kept_in_its_config():
    made = util.get_temp_dir()
    expect(
        multiprocessing.process.current_process()._config.get("tempdir") == made,
        "current_process()._config['tempdir']",
        "util.get_temp_dir's directory is kept elsewhere",
    )


def test_a_start_whose_manager_process_ends_first_ends_in_eof_error(tmp_path):
    said = tmp_path / "said"
    child = multiprocessing.get_context("fork").Process(
        target=_start_without_a_descriptor, args=(str(said),)
    )
    child.start()
    child.join(60)
    expect(
        said.exists() and "a limit on open files was met" in said.read_text(),
        "BaseManager.start",
        "a manager's process that ends before it sends its address does not end the start in "
        "EOFError: %s" % (said.exists() and said.read_text()),
    )


def test_the_manager_s_shutdown_is_its_type_s_finalize_manager():
    found = inspect.getattr_static(managers.BaseManager, "_finalize_manager", None)
    expect(isinstance(found, staticmethod), "BaseManager._finalize_manager", "it is %r" % found)
    shown = str(inspect.signature(managers.BaseManager._finalize_manager))
    expect(
        shown == "(process, address, authkey, state, _Client)",
        "BaseManager._finalize_manager",
        "its signature is %s" % shown,
    )
    expect(
        "_finalize_manager" in managers.BaseManager.start.__code__.co_names,
        "BaseManager._finalize_manager",
        "start no longer registers it",
    )


def test_abstract_sockets_setting_exists():
    expect(
        isinstance(getattr(util, "abstract_sockets_supported", None), bool),
        "multiprocessing.util.abstract_sockets_supported",
        "it is no longer a flag",
    )


def test_a_parser_finds_each_option_s_action_by_its_option_strings():
    parser = argparse.ArgumentParser()
    group = parser.add_argument_group("Group").add_mutually_exclusive_group()
    several = group.add_argument("-a", "--all", nargs="+", action="append")
    found = getattr(parser, "_option_string_actions", {})
    expect(
        found.get("-a") is several and found.get("--all") is several,
        "ArgumentParser._option_string_actions",
        "it does not map each option string of a group's option to its action",
    )
    kinds = {
        action: isinstance(
            parser.add_argument("--" + action, action=action), argparse._AppendAction
        )
        for action in ("append", "extend", "store", "count", "store_true")
    }
    expect(
        kinds
        == {"append": True, "extend": True, "store": False, "count": False, "store_true": False},
        "argparse._AppendAction",
        "the actions of its class are %s" % [action for action, kind in kinds.items() if kind],
    )


def test_the_yaml_composer_composes_every_node_through_compose_node():
    internal = "PyYAML's composer hooks"
    for function, expected in (
        (yaml.SafeLoader.compose_document, "(self)"),
        (yaml.SafeLoader.compose_node, "(self, parent, index)"),
    ):
        shown = str(inspect.signature(function))
        expect(shown == expected, internal, "%s is %s" % (function.__qualname__, shown))
    expect(
        "compose_document" in _names_used(Composer.get_single_node.__code__),
        internal,
        "a document is composed without compose_document",
    )
    seen = []

    class Recording(yaml.SafeLoader):
        def compose_node(self, parent, index):
            alias = self.check_event(yaml.AliasEvent)
            node = super().compose_node(parent, index)
            seen.append((alias, node))
            return node

    loader = Recording("a: &x [1, 2]\nb: *x\n")
    try:
        root = loader.get_single_node()
    finally:
        loader.dispose()
    # The mapping, its two keys, the sequence and its two items, and the alias.
    expect(len(seen) == 7, internal, "%d nodes of 7 went through compose_node" % len(seen))
    expect(
        isinstance(root, yaml.MappingNode)
        and [type(pair) for pair in root.value] == [tuple, tuple]
        and isinstance(root.value[0][1], yaml.SequenceNode)
        and [type(item) for item in root.value[0][1].value] == [yaml.ScalarNode] * 2,
        internal,
        "a mapping's value is not its (key, value) pairs, or a sequence's not its nodes",
    )
    (_, anchored), (key, alias) = root.value
    expect(
        [node for was_alias, node in seen if was_alias] == [anchored] and alias is anchored,
        internal,
        "an alias is not told by check_event, or composes to a copy of its anchor's node",
    )
    expect(key.start_mark.line == 1, internal, "start_mark.line does not count from 0")
    expect(
        issubclass(yaml.SequenceNode, yaml.CollectionNode)
        and issubclass(yaml.MappingNode, yaml.CollectionNode),
        internal,
        "sequence and mapping nodes are no CollectionNode",
    )


def test_the_yaml_composer_tells_a_collection_and_composes_its_children_inside_it():
    internal = "PyYAML's composer hooks"
    seen = []

    class Nesting(yaml.SafeLoader):
        depth = 0

        def compose_node(self, parent, index):
            collection = self.check_event(yaml.CollectionStartEvent)
            line = self.peek_event().start_mark.line
            self.depth += collection
            node = super().compose_node(parent, index)
            self.depth -= collection
            seen.append((type(node).__name__, collection, line, self.depth + collection))
            return node

    loader = Nesting("a:\n  - [1]\n")
    try:
        loader.get_single_node()
    finally:
        loader.dispose()
    # Innermost first, each at the depth of the collections around it and its own.
    expect(
        seen
        == [
            ("ScalarNode", False, 0, 1),
            ("ScalarNode", False, 1, 3),
            ("SequenceNode", True, 1, 3),
            ("SequenceNode", True, 1, 2),
            ("MappingNode", True, 0, 1),
        ],
        internal,
        "collections are not told before they are composed, or their children are composed "
        "outside them: %r" % (seen,),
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
