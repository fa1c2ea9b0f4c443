// A module built for the toolkit's own tests: it builds a class on a base the test gives, with
// one member of each kind the runner's classes use.
#include "toolkit.hpp"

namespace {

py::object make_class(py::module_ m, py::object base, py::object metaclass) {
    tk::ClassBuilder cls(m, "Probe", py::make_tuple(base), "A probe class.", metaclass);
    cls.method("m", {"self", "job", tk::Param("reporter", py::none())},
               [](const tk::Args& a) { return py::make_tuple(a["job"], a["reporter"]); },
               "Returns its job and reporter.");
    cls.method("options", {"self", tk::varargs("args"), tk::kwonly("flag", py::bool_(false)),
                           tk::varkw("kwargs")},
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
        tk::global("tessel_toolkit_probe", "logger").attr("info")("probe: %s", a["message"]);
        return py::none();
    });
    cls.classmethod("create", {"cls", tk::Param("value", py::int_(1))},
                    [](const tk::Args& a) {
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

}  // namespace

PYBIND11_MODULE(tessel_toolkit_probe, m) {
    tk::init(m);
    m.attr("logger") = tk::logger("tessel_toolkit_probe");
    tk::def_function(m, "make_class",
                     {"base", tk::Param("metaclass", py::none())},
                     [m](const tk::Args& a) mutable {
                         py::object meta = a["metaclass"].is_none() ? py::object() : a["metaclass"];
                         return make_class(m, a["base"], meta);
                     });
    tk::def_function(m, "make_stage_plugin", {"base"}, [m](const tk::Args& a) mutable {
        return make_stage_plugin(m, a["base"]);
    });
}
