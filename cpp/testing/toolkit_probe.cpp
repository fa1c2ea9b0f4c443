// A module built for the toolkit's own tests: it builds a class on a base the test gives, with
// one member of each kind the runner's classes use, and runs code under stops (Ctrl+C) that come
// at a chosen point of it.
#include "toolkit.hpp"

#include <csignal>
#include <memory>
#include <string>
#include <vector>

namespace {

// The module's globals, read at call time.
constexpr tk::Globals global("tessel_toolkit_probe");

py::object make_class(py::module_ m, py::object base, py::object metaclass) {
    tk::ClassBuilder cls(m, "Probe", py::make_tuple(base), "A probe class.", metaclass);
    cls.method(
        "m", {"self", "job", tk::Param("reporter", py::none())},
        [](const tk::Args& a) { return py::make_tuple(a["job"], a["reporter"]); },
        "Returns its job and reporter.");
    cls.method(
        "options",
        {"self", tk::varargs("args"), tk::kwonly("flag", py::bool_(false)), tk::varkw("kwargs")},
        [](const tk::Args& a) { return py::make_tuple(a["args"], a["flag"], a["kwargs"]); });
    cls.method("greet", {"self"}, [](const tk::Args& a) {
        return py::str("probe+") + py::str(a.super().attr("greet")());
    });
    // The handler is looked up on the instance, so a Python override runs instead.
    cls.method("guarded", {"self", "body"}, [](const tk::Args& a) {
        py::object outcome = py::none();
        tk::try_except([&] { outcome = a["body"](); },
                       [&](py::error_already_set&) { outcome = a.self().attr("on_error")(); });
        return outcome;
    });
    cls.method("on_error", {"self"}, [](const tk::Args&) {
        return py::module_::import("sys").attr("exc_info")()[py::int_(1)];
    });
    cls.method("protected", {"self", "body", "cleanup"}, [](const tk::Args& a) {
        tk::try_finally([&] { a["body"](); }, [&] { a["cleanup"](); });
        return py::none();
    });
    cls.method("log", {"self", "message"}, [](const tk::Args& a) {
        global("logger").attr("info")("probe: %s", a["message"]);
        return py::none();
    });
    cls.classmethod("create", {"cls", tk::Param("value", py::int_(1))}, [](const tk::Args& a) {
        py::object obj = a.self()();
        obj.attr("value") = a["value"];
        return obj;
    });
    cls.staticmethod("add", {"a", tk::Param("b", py::int_(2))},
                     [](const tk::Args& a) { return a["a"] + a["b"]; });
    cls.property(
        "value", [](const tk::Args& a) { return tk::getattr_or(a.self(), "_value", py::int_(0)); },
        [](const tk::Args& a) {
            a.self().attr("_value") = a["value"];
            return py::none();
        });
    return cls.finish();
}

// A plugin whose stage methods take no argument, the object, and the object and reporter.
py::object make_stage_plugin(py::module_ m, py::object base) {
    tk::ClassBuilder cls(m, "StagePlugin", py::make_tuple(base), "A plugin written in C++.");
    auto record = [](const tk::Args& a, py::tuple call) {
        a.self().attr("calls").attr("append")(call);
        return py::none();
    };
    cls.method("pre_job", {"self"},
               [record](const tk::Args& a) { return record(a, py::make_tuple("pre_job")); });
    cls.method("pre_task", {"self", "task"}, [record](const tk::Args& a) {
        return record(a, py::make_tuple("pre_task", a["task"]));
    });
    cls.method("post_task", {"self", "task", "reporter"}, [record](const tk::Args& a) {
        return record(a, py::make_tuple("post_task", a["task"], a["reporter"]));
    });
    return cls.finish();
}

// Each of the toolkit's stand-ins for a Python operation, as a function of this module.
void def_operations(py::module_& m) {
    tk::def_function(m, "truth", {"value"},
                     [](const tk::Args& a) { return py::bool_(tk::truth(a["value"])); });
    tk::def_function(m, "unequal", {"left", "right"}, [](const tk::Args& a) {
        return py::bool_(tk::unequal(a["left"], a["right"]));
    });
    tk::def_function(m, "contains", {"container", "item"}, [](const tk::Args& a) {
        return py::bool_(tk::contains(a["container"], a["item"]));
    });
    tk::def_function(m, "iadd", {"target", "value"},
                     [](const tk::Args& a) { return tk::iadd(a["target"], a["value"]); });
    tk::def_function(m, "percent", {"text", "args"}, [](const tk::Args& a) -> py::object {
        return tk::percent(a["text"].cast<std::string>().c_str(), a["args"]);
    });
    tk::def_function(m, "unpack", {"value", "count"}, [](const tk::Args& a) {
        py::list items;
        for (auto& item : tk::unpack(a["value"], a["count"].cast<size_t>())) {
            items.append(item);
        }
        return py::tuple(items);
    });
    tk::def_function(m, "function_str", {"callable"}, [](const tk::Args& a) -> py::object {
        return tk::function_str(a["callable"]);
    });
    // `callee(first=1, **extra)`, answered with the merged keywords instead of a call.
    tk::def_function(m, "merge_keywords", {"callee", "extra"}, [](const tk::Args& a) {
        py::dict call("first"_a = 1);
        tk::merge_keywords(call, a["extra"], a["callee"]);
        return call;
    });
    tk::def_function(m, "raise_error", {"kind", tk::Param("message", py::none())},
                     [](const tk::Args& a) -> py::object {
                         if (a["message"].is_none()) {
                             tk::raise(a["kind"].ptr());
                         }
                         tk::raise(a["kind"].ptr(), a["message"]);
                     });
    tk::def_function(m, "option", {"legacy_cli", "legacy", "modern"}, [](const tk::Args& a) {
        const tk::OptionForms form(a["legacy_cli"]);
        std::string legacy = a["legacy"].cast<std::string>();
        std::string modern = a["modern"].cast<std::string>();
        return py::str(form(legacy.c_str(), modern.c_str()));
    });
    tk::def_function(m, "builtin", {"name"}, [](const tk::Args& a) {
        return tk::builtin(a["name"].cast<std::string>().c_str());
    });
    tk::def_function(m, "name", {"text"}, [](const tk::Args& a) {
        // From a buffer of its own, freed at once: the name must not depend on it.
        std::string text = a["text"].cast<std::string>();
        return py::reinterpret_borrow<py::object>(tk::name(text.c_str()));
    });
    tk::def_function(m, "global_value", {"name"}, [](const tk::Args& a) {
        return global(a["name"].cast<std::string>().c_str());
    });
    tk::def_function(m, "os_path", {}, [](const tk::Args&) { return global.os_path(); });
}

// The helpers for optional packages, run files and forked children.
void def_helpers(py::module_& m) {
    // (found, value): the value is None when the import found nothing.
    tk::def_function(
        m, "optional_import", {"module", tk::Param("name", py::none())}, [](const tk::Args& a) {
            std::string module = a["module"].cast<std::string>();
            std::string name = a["name"].is_none() ? "" : a["name"].cast<std::string>();
            py::object found =
                tk::optional_import(module.c_str(), a["name"].is_none() ? nullptr : name.c_str());
            return py::make_tuple(static_cast<bool>(found), found ? found : py::object(py::none()));
        });
    tk::def_function(m, "prepare_copy_directory", {"directory"}, [](const tk::Args& a) {
        tk::prepare_copy_directory(global, a["directory"]);
        return py::none();
    });
    tk::def_function(m, "share_with_forked_children", {"proxy"}, [](const tk::Args& a) {
        tk::share_with_forked_children(a["proxy"]);
        return py::none();
    });
    // The call slots and flags of a type as the interpreter holds them (slot addresses as
    // numbers, 0 for an empty slot), for the checks of what the toolkit patches there.
    tk::def_function(m, "type_slots", {"type"}, [](const tk::Args& a) {
        if (!PyType_Check(a["type"].ptr())) {
            tk::raise(PyExc_TypeError, py::str("type_slots() takes a type"));
        }
        auto* type = reinterpret_cast<PyTypeObject*>(a["type"].ptr());
        return py::dict("tp_call"_a = reinterpret_cast<uintptr_t>(type->tp_call),
                        "tp_descr_get"_a = reinterpret_cast<uintptr_t>(type->tp_descr_get),
                        "tp_flags"_a = type->tp_flags);
    });
}

// ---------------------------------------------------------------------------------------------
// Stops at a chosen point

// What a run of code under stops has seen. The first stop comes at the `at`-th trace event of the
// code (a call, a line, a return or an exception, as sys.settrace counts them), each later one at
// the event after the handler of the one before has run, until `count` have come: a second Ctrl+C
// that lands while the first unwinds.
struct Stops {
    long at = 0;
    int count = 0;
    long events = 0;
    int came = 0;
    bool rearm = false;
    bool active = true;
    py::list raised;                     // the KeyboardInterrupt of each stop that raised
    std::vector<std::string> error_set;  // where Python code ran while an error was set
};

// Notes where Python code runs while an error is set. Plain C++ only: anything that formats a
// Python object may handle a stop itself, here inside the trace function.
void note_error_set(Stops& stops, const char* where, PyFrameObject* frame) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    std::string place = where;
    if (frame != nullptr) {
        auto* code = reinterpret_cast<PyObject*>(PyFrame_GetCode(frame));
        PyObject* file = PyObject_GetAttrString(code, "co_filename");
        PyObject* function = PyObject_GetAttrString(code, "co_name");
        const char* file_text = file != nullptr ? PyUnicode_AsUTF8(file) : nullptr;
        const char* function_text = function != nullptr ? PyUnicode_AsUTF8(function) : nullptr;
        place += std::string(" at ") + (file_text != nullptr ? file_text : "?") + ":" +
                 std::to_string(PyFrame_GetLineNumber(frame)) + " in " +
                 (function_text != nullptr ? function_text : "?");
        Py_XDECREF(file);
        Py_XDECREF(function);
        Py_DECREF(code);
        PyErr_Clear();
    }
    place += std::string(", with ") + reinterpret_cast<PyTypeObject*>(type)->tp_name + " set";
    stops.error_set.push_back(place);
    PyErr_Restore(type, value, traceback);
}

// The interpreter's trace function, in C++ that calls no Python code: each stop is then handled
// where a real signal would be, at the interpreter's next check for one, be it an instruction of
// Python code or a C function that checks (str(), repr(), a wait).
int trace_stops(PyObject* capsule, PyFrameObject* frame, int what, PyObject*) {
    auto& stops = *static_cast<Stops*>(PyCapsule_GetPointer(capsule, nullptr));
    if (what == PyTrace_CALL) {
        // Each instruction a trace event too, for the check below.
        if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(frame), "f_trace_opcodes",
                                   Py_True) != 0) {
            PyErr_Clear();
        }
    }
    if ((what == PyTrace_LINE || what == PyTrace_OPCODE) && PyErr_Occurred() != nullptr) {
        note_error_set(stops, "Python code ran", frame);
    }
    if (what == PyTrace_OPCODE || !stops.active) {
        return 0;
    }
    ++stops.events;
    if (stops.events == stops.at || stops.rearm) {
        stops.rearm = false;
        ++stops.came;
        PyErr_SetInterrupt();
    }
    return 0;
}

// Runs `body()` with Ctrl+C handled as the runner handles it while a run starts (a builtin call
// first, then KeyboardInterrupt where it lands) and the stops described above coming in it.
// Gives what it saw: the error that `body` raised (None), the trace events, the stops that came,
// the KeyboardInterrupts they raised, and where Python code ran, or a stop was handled, while an
// error was set.
py::object under_stops(const py::object& body, long at, int count) {
    auto stops = std::make_shared<Stops>();
    stops->at = at;
    stops->count = count;
    py::object handler = tk::make_function(
        "tessel_toolkit_probe", "stop", {"signum", "frame"}, [stops](const tk::Args&) {
            if (PyErr_Occurred() != nullptr) {
                note_error_set(*stops, "a stop was handled", nullptr);
            }
            tk::global("os", "getpid")();
            if (!stops->active) {
                return py::none();
            }
            if (stops->came < stops->count) {
                stops->rearm = true;
            }
            py::object interrupt = py::reinterpret_borrow<py::object>(PyExc_KeyboardInterrupt)();
            stops->raised.append(interrupt);
            PyErr_SetObject(PyExc_KeyboardInterrupt, interrupt.ptr());
            throw py::error_already_set();
        });
    py::object signal = py::module_::import("signal");
    py::object previous = signal.attr("signal")(SIGINT, handler);
    auto state = py::reinterpret_steal<py::object>(PyCapsule_New(stops.get(), nullptr, nullptr));
    if (!state) {
        throw py::error_already_set();
    }
    py::object outcome = py::none();
    PyEval_SetTrace(trace_stops, state.ptr());
    tk::try_finally(
        [&] {
            tk::try_except([&] { body(); },
                           [&](py::error_already_set& error) { outcome = error.value(); },
                           PyExc_BaseException);
        },
        [&] {
            PyEval_SetTrace(nullptr, nullptr);
            // A stop still on its way is handled as the handler is put back, and only noted.
            stops->active = false;
            signal.attr("signal")(SIGINT, previous);
        });
    py::list error_set;
    for (const auto& place : stops->error_set) {
        error_set.append(py::str(place));
    }
    return py::dict("outcome"_a = outcome, "events"_a = stops->events, "came"_a = stops->came,
                    "raised"_a = stops->raised, "error_set"_a = error_set);
}

void def_stops(py::module_& m) {
    tk::def_function(
        m, "under_stops", {"body", "at", tk::Param("count", py::int_(2))}, [](const tk::Args& a) {
            return under_stops(a["body"], a["at"].cast<long>(), a["count"].cast<int>());
        });
    // The fault that the stops' check looks for, made on purpose to show that it finds it: the
    // result of `first()` goes unchecked, so that an error it raises stays set while `then()` runs.
    tk::def_function(m, "call_unchecked", {"first", "then"}, [](const tk::Args& a) {
        Py_XDECREF(PyObject_CallNoArgs(a["first"].ptr()));
        py::object result = a["then"]();
        PyErr_Clear();
        return result;
    });
}

// The import helpers, binding into a fresh module object that the test gets back.
py::object imported() {
    py::module_ target = py::reinterpret_borrow<py::module_>(
        py::module_::import("types").attr("ModuleType")("imported"));
    tk::import_modules(target, {"json", {"os.path", "ospath"}, "xml.etree.ElementTree"});
    tk::import_from(target, "collections", {"OrderedDict", {"Counter", "Tally"}});
    tk::import_from(target, "xml", {"dom"});
    return std::move(target);
}

}  // namespace

TK_MODULE(tessel_toolkit_probe, m) {
    tk::init(m);
    m.attr("logger") = tk::logger("tessel_toolkit_probe");
    def_operations(m);
    def_helpers(m);
    def_stops(m);
    tk::def_function(m, "imported", {}, [](const tk::Args&) { return imported(); });
    tk::def_function(m, "from_import", {"package", "name"}, [](const tk::Args& a) {
        return tk::from_import(a["package"].cast<std::string>().c_str(),
                               a["name"].cast<std::string>().c_str());
    });
    tk::def_function(m, "make_class", {"base", tk::Param("metaclass", py::none())},
                     [m](const tk::Args& a) mutable {
                         py::object meta = a["metaclass"].is_none() ? py::object() : a["metaclass"];
                         return make_class(m, a["base"], meta);
                     });
    tk::def_function(m, "make_stage_plugin", {"base"},
                     [m](const tk::Args& a) mutable { return make_stage_plugin(m, a["base"]); });
}
