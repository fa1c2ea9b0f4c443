// The base class of every plugin: its place among the run's plugins, its per-stage error
// store shared with the task children, and the one entry that runs a stage of it.
#include "toolkit.hpp"

#include <functional>

namespace {

constexpr const char* kModule = "tessel.brisko.plugins.bases";

constexpr tk::Globals global(kModule);

bool task_scope(py::handle stage) {
    return stage.attr("scope").is(global("Scope").attr("task"));
}

py::object stage_key(py::handle stage) {
    if (task_scope(stage)) {
        py::object pid = global("os").attr("getpid")();
        return tk::percent("%s-%s", py::make_tuple(pid, stage.attr("value")));
    }
    return stage.attr("value");
}

py::object init(const tk::Args& a) {
    py::object self = a.self();
    py::object runtime = a["runtime"];
    global("Component").attr("__init__")(self, runtime);
    self.attr("index") = py::len(runtime.attr("plugins")) + 1;
    self.attr("enabled") = py::bool_(true);
    self.attr("errors") = self.attr("runtime").attr("synchro").attr("dict")();
    // A plugin lives for the whole run, and its errors with it.
    tk::share_with_forked_children(self.attr("errors"));
    return py::none();
}

// The stage keys whose errors this process could not keep in `errors` (the manager was lost):
// stages that failed all the same, in this process and in those it forks later. A set made at
// the first such error.
py::object unkept_errors(py::handle self, bool make) {
    py::object unkept = tk::getattr_or(self, "unkept_errors", py::none());
    if (unkept.is_none() && make) {
        unkept = py::set();
        self.attr("unkept_errors") = unkept;
    }
    return unkept;
}

py::object error_handler(const tk::Args& a) {
    py::object self = a.self();
    py::object key = self.attr("fmt_stage_name")(a["stage"]);
    py::object errors = self.attr("errors");
    py::tuple info = global("sys").attr("exc_info")();
    py::object text = global("filter_exception")(info[0], info[1], info[2]);
    // With the manager gone the error cannot be kept for the other processes, but it is still
    // logged, and noted here: the process that asks whether its stage failed (a task child
    // about its pre-task stage) is the one that raised, and reads it as failed.
    tk::try_except(
        [&] {
            errors[key] = text;
            text = errors[key];
        },
        [&](py::error_already_set&) { unkept_errors(self, true).attr("add")(key); },
        tk::manager_lost().ptr());
    py::str message =
        tk::percent("Caught error in plugin '%s':\n\n%s", py::make_tuple(self.attr("name"), text));
    global("logger").attr("error")(message);
    return py::none();
}

// Whether the look-up finds an error; true when the manager that would answer is gone: a stage
// whose errors cannot be read is never taken for one that had none.
bool looked_up(const std::function<bool()>& look_up) {
    bool found = true;
    tk::try_except([&] { found = look_up(); }, [](py::error_already_set&) {},
                   tk::manager_lost().ptr());
    return found;
}

py::object has_errors(const tk::Args& a) {
    py::object self = a.self();
    py::object stage = a["stage"];
    py::object unkept = unkept_errors(self, false);
    if (stage.is_none()) {
        if (!unkept.is_none() && tk::truth(unkept)) {
            return py::bool_(true);
        }
        return py::bool_(looked_up([&] { return tk::truth(self.attr("errors")); }));
    }
    py::object key = self.attr("fmt_stage_name")(stage);
    if (!unkept.is_none() && tk::contains(unkept, key)) {
        return py::bool_(true);
    }
    return py::bool_(looked_up([&] { return tk::truth(self.attr("errors").attr("get")(key)); }));
}

py::object parse_args(const tk::Args& a) {
    py::object self = a.self();
    py::object parser = self.attr("parser");
    if (!tk::truth(parser)) {
        return py::none();
    }
    py::object sys = global("sys");
    py::list argv = sys.attr("argv");
    py::object result = parser.attr("parse_known_args")(argv[py::slice(1, {}, {})]);
    // Unpacked as `args, rest = result` does, before storing anything.
    auto items = tk::unpack(result, 2);
    self.attr("args") = items[0];
    py::list new_argv;
    new_argv.append(argv[0]);
    for (auto word : items[1]) {
        new_argv.append(word);
    }
    sys.attr("argv") = new_argv;
    return py::none();
}

// The stage method takes (obj, reporter), (obj) or nothing, by the positional parameter names
// that getfullargspec reports for the bound method, self included.
void call_stage(py::handle method, py::handle obj, py::handle reporter) {
    py::object getfullargspec = global("inspect").attr("getfullargspec");
    py::list names = getfullargspec(method).attr("args");
    if (py::len(names) > 2) {
        method(obj, reporter);
        return;
    }
    // Asked again rather than reused: the method is inspected once per form tried.
    names = getfullargspec(method).attr("args");
    if (py::len(names) > 1) {
        method(obj);
        return;
    }
    method();
}

// One of run's debug lines. Its texts are worked out at every level, not only where the record is
// made: an error of the plugin's repr or of the stage's name leaves run whatever the level, and
// the repr is worked out before the name. The record itself is only asked for where it is made.
void debug_line(const char* format, py::handle self, const std::function<py::object()>& name) {
    py::str text = py::repr(self);
    py::object stage_name = name();
    py::object logger = global("logger");
    if (tk::truth(logger.attr("isEnabledFor")(global("logging").attr("DEBUG")))) {
        logger.attr("debug")(format, text, stage_name);
    }
}

// An enum member's own value, as `value` gives it, without the enum's descriptor call.
py::object member_value(const py::object& member) {
    return member.attr("_value_");
}

// The same for its `name`.
py::object member_name(const py::object& member) {
    return member.attr("_name_");
}

py::object run(const tk::Args& a) {
    py::object self = a.self();
    py::object stage = a["stage"];
    py::object obj = a["obj"];
    py::object reporter = a["reporter"];

    if (!tk::truth(self.attr("enabled"))) {
        debug_line("Plugin %s disabled - skipping %s", self,
                   [&]() -> py::object { return tk::getattr_or(stage, "name", stage); });
        return py::none();
    }
    py::object stage_type = global("PluginStage");
    // A member converts to itself; only a value goes through the enum's lookup.
    if (!py::type::handle_of(stage).is(stage_type)) {
        stage = stage_type(stage);
    }

    py::str scope = member_value(stage.attr("scope"));
    // The uid is filled with str.format, as its format text is: a value whose type formats itself
    // reads as that format, which %-formatting would not give. The context type's pieces are
    // plain texts, for which the format text gives their concatenation.
    py::str context_type = py::str(tk::truth(stage.attr("is_pre")) ? "Pre" : "Post") +
                           py::str(scope.attr("capitalize")()) + py::str("Plugin");
    self.attr("context_type") = context_type;
    py::str uid = py::str("{type}-{index}")
                      .format("type"_a = self.attr("context_type"), "index"_a = self.attr("index"));
    py::object testable_id = global("TestableId");
    self.attr("uid") =
        scope.equal(py::str("task")) ? testable_id(uid, "parent"_a = obj) : testable_id(uid);

    py::object method =
        tk::getattr_or(self, member_value(stage).cast<std::string>().c_str(), py::none());
    if (!tk::truth(method)) {
        return py::none();
    }
    debug_line("Running plugin %s: %s", self, [&]() -> py::object { return member_name(stage); });
    tk::try_finally(
        [&] {
            tk::try_except([&] { call_stage(method, obj, reporter); },
                           [&](py::error_already_set& error) {
                               self.attr("error_handler")(stage, error.value());
                           });
        },
        [&] {
            if (tk::truth(reporter.attr("started"))) {
                reporter.attr("stop")();
            }
        });
    debug_line("Finished running plugin %s: %s", self,
               [&]() -> py::object { return member_name(stage); });
    return py::none();
}

}  // namespace

TK_MODULE(bases, m) {
    tk::init(m);
    tk::import_modules(m, {"os", "sys", "inspect", "logging"});
    tk::import_from(m, "tessel.brisko.base", {"Component"});
    tk::import_from(m, "tessel.brisko.plugins.stages", {"PluginStage", "Scope"});
    tk::import_from(m, "tessel.brisko.utils", {"filter_exception"});
    tk::import_from(m, "tessel.results.context", {"TestableId"});
    // Marks the runner's own modules, as job and tasks do, for the framework that looks for the
    // mark among a module's globals. It changes no traceback here: filter_exception leaves out the
    // Python frames whose module is marked, and a module built in C++ makes none.
    m.attr("__brisko_infra__") = py::bool_(true);
    m.attr("logger") = tk::logger(kModule);

    tk::ClassBuilder cls(m, "BasePlugin", py::make_tuple(m.attr("Component")),
                         " Base class for all plugin");
    cls.method("__init__", {"self", "runtime"}, init);
    cls.property("name", [](const tk::Args& a) -> py::object {
        return py::type::of(a.self()).attr("__name__");
    });
    cls.staticmethod("fmt_stage_name", {"stage"},
                     [](const tk::Args& a) { return stage_key(a["stage"]); });
    cls.method("error_handler", {"self", "stage", "e"}, error_handler);
    cls.method("has_errors", {"self", tk::Param("stage", py::none())}, has_errors);
    cls.method("parse_args", {"self"}, parse_args);
    cls.method("run", {"self", "obj", "stage", "reporter"}, run);
    cls.finish();
}
