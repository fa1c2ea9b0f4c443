// Task, one test script run under a test harness in a forked child: its construction and
// selection, its result and error shared with the child, and the child's life between the
// pre-task and post-task plugin stages.
#include "tasks.hpp"

namespace tessel_tasks {
namespace {

// ---------------------------------------------------------------------------------------------
// Construction and selection

void count_skipped(const py::object& manager) {
    py::object count = manager.attr("skipped_task_count");
    manager.attr("skipped_task_count") = count + py::int_(1);
}

// What a skipped task does instead of starting, waiting or joining.
py::object make_noop() {
    return tk::make_function(kModule, "Task.__init__.<locals>.skipped",
                             {tk::varargs("args"), tk::varkw("kwargs")},
                             [](const tk::Args&) { return py::none(); });
}

void skip_process_calls(const py::object& self) {
    py::object noop = make_noop();
    for (const char* name : {"join", "start", "wait"}) {
        self.attr(name) = noop;
    }
}

// Whether the rerun selection keeps the task: an entry under its id for its very script.
bool selected_for_rerun(const py::object& rerun_dict, const py::object& taskid,
                        const py::object& testscript) {
    for (auto key : rerun_dict) {
        py::object entry = rerun_dict[key];
        py::object script = entry[py::str("testscript")];
        if (script.equal(testscript) && key.equal(taskid)) {
            return true;
        }
    }
    return false;
}

py::object task_init(const tk::Args& a) {
    py::object self = a.self();
    py::object runtime = a["runtime"];
    if (runtime.is_none()) {
        // Read at every construction, so a runtime rebound on the package applies at once.
        runtime = py::module_::import("tessel.brisko").attr(tk::name("runtime"));
    }
    self.attr(tk::name("runtime")) = runtime;
    self.attr(tk::name("manager")) = runtime.attr(tk::name("tasks"));
    if (!tk::truth(runtime.attr(tk::name("job")))) {
        tk::raise(PyExc_RuntimeError, py::str("Cannot start a task when no job is running."));
    }
    self.attr(tk::name("_shared_ns")) =
        runtime.attr(tk::name("synchro")).attr(tk::name("Namespace"))();
    // The task manager keeps the task, and so its namespace, for the whole run.
    tk::share_with_forked_children(self.attr(tk::name("_shared_ns")));
    self.attr(tk::name("testscript")) = global.os_path().attr(tk::name("abspath"))(a["testscript"]);
    // A harness already imported is taken as it is: importlib.import_module would take the
    // module's import lock even then, and a helper forked while another thread held it (a thread of
    // the job file making a task) would wait for that lock for ever in its first task.
    // One still being imported (by another thread) is waited for as import_module does.
    py::object known = global("sys").attr(tk::name("modules")).attr("get")(a["test_harness"]);
    py::object spec = known.is_none() ? known : tk::getattr_or(known, "__spec__", py::none());
    if (known.is_none() || tk::truth(tk::getattr_or(spec, "_initializing", py::bool_(false)))) {
        known = global("importlib").attr(tk::name("import_module"))(a["test_harness"]);
    }
    self.attr(tk::name("harness")) = known;

    py::object manager = self.attr(tk::name("manager"));
    py::object taskid = a["taskid"];
    if (!tk::truth(taskid)) {
        py::object count = manager.attr(tk::name("count"));
        py::object skipped = manager.attr(tk::name("skipped_task_count"));
        py::object number = count + skipped + py::int_(1);
        taskid = tk::percent("Task-%s", py::make_tuple(number));
    }
    taskid = taskid.attr(tk::name("replace"))("/", "_");

    py::object logger = global("logger");
    py::object task_uids = tk::getattr_or(runtime.attr(tk::name("args")), "task_uids", py::none());
    if (tk::truth(task_uids) && !tk::truth(task_uids(taskid))) {
        logger.attr("debug")(tk::percent("Task ID %s not matching %s, not executing task %s",
                                         py::make_tuple(taskid, task_uids, taskid)));
        skip_process_calls(self);
        count_skipped(manager);
        return py::none();
    }

    self.attr(tk::name("rerun_skip")) = py::bool_(false);
    py::object rerun_dict = runtime.attr(tk::name("job")).attr(tk::name("rerun_dict"));
    if (!rerun_dict.is_none() &&
        !selected_for_rerun(rerun_dict, taskid, self.attr(tk::name("testscript")))) {
        self.attr(tk::name("rerun_skip")) = py::bool_(true);
    }

    a.super().attr(tk::name("__init__"))("name"_a = taskid, "kwargs"_a = a["kwargs"]);

    if (tk::truth(self.attr(tk::name("rerun_skip")))) {
        count_skipped(manager);
        skip_process_calls(self);
        logger.attr("info")("%s does not meet rerun conditions. Therefore, it will be skipped.",
                            taskid);
    } else {
        manager.attr(tk::name("register"))(self);
    }
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// The result and the error

// "Task 't1' was stopped at its max runtime of 2 seconds", for a task that the time-out of its
// wait stopped; None for any other.
py::object stopped_at_limit(const py::object& self) {
    py::object limit = tk::getattr_or(self, "_stopped_at_limit", py::none());
    if (limit.is_none()) {
        return limit;
    }
    const char* unit = limit.equal(py::int_(1)) ? "second" : "seconds";
    return tk::percent("Task '%s' was stopped at its max runtime of %s %s",
                       py::make_tuple(self.attr("name"), limit, unit));
}

// Why a task whose child ended abnormally has no result of its own.
py::str abnormal_end_reason(const py::object& self, const py::object& exitcode) {
    py::str how;
    if (exitcode < py::int_(0)) {
        py::object number = -exitcode;
        py::object name = number;
        tk::try_except(
            [&] { name = py::module_::import("signal").attr("Signals")(number).attr("name"); },
            [](py::error_already_set&) {});
        how = tk::percent("was killed by signal %s", py::make_tuple(name));
    } else {
        how = tk::percent("exited with status %s", py::make_tuple(exitcode));
    }
    // The signal alone would not tell that the run stopped it, nor why.
    py::object stopped = stopped_at_limit(self);
    if (!stopped.is_none()) {
        return tk::percent("%s: its process %s", py::make_tuple(stopped, how));
    }
    return tk::percent("Task '%s' ended without storing a result: its process %s",
                       py::make_tuple(self.attr("name"), how));
}

}  // namespace

// The result of a task whose namespace holds none.
py::object unstored_result(const py::object& self) {
    // Only the process that started the child knows how it ended; anywhere else, and before
    // the start, the exit code is None. A child that ended without a word has not passed,
    // whatever its exit status: a step's os._exit(0) or sys.exit(0) is no pass.
    py::object exitcode = tk::getattr_or(self, "exitcode", py::none());
    if (!exitcode.is_none()) {
        return global("Errored").attr("clone")("reason"_a = abnormal_end_reason(self, exitcode));
    }
    // A child stopped on a time-out may not be reaped yet; it has not passed either.
    if (tk::truth(tk::getattr_or(self, "_terminated", py::bool_(false)))) {
        py::object stopped = stopped_at_limit(self);
        if (!stopped.is_none()) {
            return global("Errored").attr("clone")(
                "reason"_a = tk::percent("%s before it stored a result", py::make_tuple(stopped)));
        }
        return global("Errored").attr("clone")(
            "reason"_a = tk::percent("Task '%s' was terminated before it stored a result",
                                     py::make_tuple(self.attr("name"))));
    }
    return global("Passed");
}

namespace {

// The result of a task whose namespace can no longer be read: the one read before the manager
// was lost, else an error that says so.
py::object unreadable_result(const py::object& self, const py::object& error) {
    py::object missing = tk::builtin("object")();
    py::object kept = tk::getattr_or(self, "_kept_result", missing);
    if (!kept.is(missing)) {
        return kept;
    }
    return global("Errored").attr("clone")(
        "reason"_a = tk::percent("Task '%s' has no stored result: %s",
                                 py::make_tuple(self.attr("name"), py::str(error))));
}

// Reads the attribute `name` of the task's namespace into `value` (left as it is where the
// namespace holds none); false when the manager is gone, with its error in `lost`.
bool read_namespace(const py::object& self, const char* name, py::object& value, py::object& lost) {
    bool read = true;
    tk::try_except([&] { value = tk::getattr_or(self.attr("_shared_ns"), name, value); },
                   [&](py::error_already_set& error) {
                       read = false;
                       lost = error.value();
                   },
                   tk::manager_lost().ptr());
    return read;
}

// What was read of a task that has ended (what it stored, or how it ended without storing
// anything), kept in the job process for the case that the manager is lost later: the manager is
// still asked first at every read.
void keep_if_ended(const py::object& self, const char* kept, const py::object& value) {
    if (!tk::getattr_or(self, "exitcode", py::none()).is_none()) {
        self.attr(kept) = value;
    }
}

py::object get_result(const tk::Args& a) {
    py::object self = a.self();
    py::object missing = tk::builtin("object")();
    py::object stored = missing;
    py::object lost;
    if (!read_namespace(self, "result", stored, lost)) {
        return unreadable_result(self, lost);
    }
    if (!stored.is(missing)) {
        keep_if_ended(self, "_kept_result", stored);
        return stored;
    }
    py::object result = unstored_result(self);
    keep_if_ended(self, "_kept_result", result);
    return result;
}

py::object set_result(const tk::Args& a) {
    a.self().attr("_shared_ns").attr("result") = a["value"];
    return py::none();
}

py::object get_error(const tk::Args& a) {
    py::object self = a.self();
    py::object stored = py::none();
    py::object lost;
    if (!read_namespace(self, "error", stored, lost)) {
        return tk::getattr_or(self, "_kept_error", py::none());
    }
    if (!stored.is_none()) {
        keep_if_ended(self, "_kept_error", stored);
    }
    return stored;
}

py::object set_error(const tk::Args& a) {
    a.self().attr("_shared_ns").attr("error") = a["value"];
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// The child

bool debugger_wanted(const py::object& self) {
    if (tk::truth(self.attr("kwargs").attr("get")("pdb", false))) {
        return true;
    }
    py::object argv = global("sys").attr("argv");
    return tk::contains(argv, py::str("-pdb")) || tk::contains(argv, py::str("--pdb"));
}

void reopen_stdin_for_debugger(const py::object& self) {
    if (!debugger_wanted(self)) {
        return;
    }
    py::object sys = global("sys");
    if (sys.attr("stdin").attr("fileno")().equal(py::int_(0))) {
        return;
    }
    tk::try_except([&] { sys.attr("stdin") = global("os").attr("fdopen")(0); },
                   [](py::error_already_set&) {
                       global("logger").attr("warning")("stdin could not be opened for pdb");
                   },
                   PyExc_OSError);
}

// The child stores its result on the run's manager at its end: the connection for that is
// opened now, so that the manager accepts it while the pre-task stage and the harness run.
void connect_ahead(const py::object& runtime) {
    py::object synchro = tk::getattr_or(runtime, "synchro", py::none());
    py::object connect =
        synchro.is_none() ? synchro : tk::getattr_or(synchro, "connect_ahead", py::none());
    if (!connect.is_none()) {
        connect();
    }
}

// Whether the run's manager was found gone in this process.
bool manager_gone(const py::object& runtime) {
    py::object synchro = tk::getattr_or(runtime, "synchro", py::none());
    return !synchro.is_none() && tk::truth(tk::getattr_or(synchro, "lost", py::none()));
}

// Why the task is blocked: each plugin whose `stage` failed, with its error's last line.
py::str blocked_reason(const py::object& self, const py::object& plugins, const py::object& stage) {
    py::list failed;
    for (py::handle plugin : plugins) {
        if (!tk::truth(plugin.attr("has_errors")("stage"_a = stage))) {
            continue;
        }
        py::str what = tk::percent("plugin '%s' failed in its %s stage",
                                   py::make_tuple(plugin.attr("name"), stage.attr("value")));
        py::object errors = tk::getattr_or(plugin, "errors", py::none());
        py::object error =
            errors.is_none() ? errors : errors.attr("get")(plugin.attr("fmt_stage_name")(stage));
        if (!error.is_none() && tk::truth(tk::last_line(error))) {
            what = tk::percent("%s: %s", py::make_tuple(what, tk::last_line(error)));
        }
        failed.append(what);
    }
    if (failed.size() == 0) {
        // A plugin manager that tells of errors no plugin owns to.
        failed.append(
            tk::percent("its %s plugin stage failed", py::make_tuple(stage.attr("value"))));
    }
    return tk::percent("Task '%s' was blocked: %s",
                       py::make_tuple(self.attr("name"), py::str("; ").attr("join")(failed)));
}

// Stores the task's result as blocked, with the reason, and reports the task to the report
// service as its harness would have, started and stopped here: the task then stands in the
// run's reports where it started, with its child's times and the reason as its detail. A result
// that a plugin stored on the task itself (blocked with a reason of its own, or worse) stands.
void block(const py::object& self, const py::object& plugins, const py::object& stage) {
    py::object result = tk::iadd(self.attr("result"), global("Blocked"));
    py::object reason = tk::getattr_or(result, "reason", py::none());
    if (reason.is_none()) {
        reason = blocked_reason(self, plugins, stage);
        // A worse result that a plugin stored keeps its own (lack of a) reason: "was blocked"
        // would explain a result the task does not have. The report's detail still says why the
        // script did not run.
        if (!tk::unequal(result, global("Blocked"))) {
            result = result.attr("clone")("reason"_a = reason);
        }
    }
    self.attr("result") = result;
    py::object client = tk::getattr_or(self.attr("runtime").attr("reporter"), "client", py::none());
    if (client.is_none()) {
        return;
    }
    py::object reporter = py::module_::import("tessel.reporter");
    py::tuple service_errors =
        py::make_tuple(reporter.attr("ReportServiceError"), reporter.attr("ReportError"));
    // A service that failed or refused the report loses the task nothing: the job process
    // reports the task's end, with its result and reason, whatever reached the service here.
    tk::try_except(
        [&] {
            client.attr("start_task")("id"_a = self.attr("name"),
                                      "testscript"_a = self.attr("testscript"));
            client.attr("add_detail")("detail"_a = py::str(reason));
            client.attr("stop_task")("id"_a = self.attr("name"), "result"_a = result);
        },
        [&](py::error_already_set& error) {
            global("logger").attr("warning")("The blocked task %s could not be reported: %s",
                                             self.attr("name"), error.value());
        },
        service_errors.ptr());
}

py::object task_run(const tk::Args& a) {
    py::object self = a.self();
    // Python's Ctrl+C handler for the run, however the process that runs it came to be: the
    // task's own fork has set it already, before any stop could reach the child.
    global("sig_handlers").attr("restore_sigint_handler")();

    py::object logger = global("logger");
    logger.attr("info")("Starting task execution: %s", self.attr("name"));
    logger.attr("info")("    test harness = %s", self.attr("harness").attr("__name__"));
    logger.attr("info")("    testscript   = %s", self.attr("testscript"));

    reopen_stdin_for_debugger(self);
    // After the debugger's look at descriptor 0: with no input there, the connection would
    // take it and be taken for the debugger's input.
    connect_ahead(self.attr("runtime"));

    // A manager lost on the way ends what needs it; the job process tells the loss and reads
    // the task as errored. What does not need it (the harness, the post-task stage) still runs.
    py::object lost = tk::manager_lost();
    tk::try_except(
        [&] {
            py::object stages = global("PluginStage");
            py::object plugins = self.attr("runtime").attr("plugins");
            plugins.attr("run")(self, "stage"_a = stages.attr("pre_task"));

            if (tk::truth(plugins.attr("has_errors")("stage"_a = stages.attr("pre_task")))) {
                // A broken pre-task setup blocks the task; the harness must not run on it.
                block(self, plugins, stages.attr("pre_task"));
                return;
            }
            tk::try_except(
                [&] {
                    py::dict kwargs = py::dict(self.attr("kwargs").attr("copy")());
                    self.attr("result") = self.attr("_run")(**kwargs);
                },
                [&](py::error_already_set& error) {
                    if (!error.matches(lost.ptr())) {
                        self.attr("error_handler")(error.value());
                    }
                });
            // Read again after the harness: the test script may have rebound them.
            self.attr("runtime").attr("plugins").attr("run")(
                self, "stage"_a = global("PluginStage").attr("post_task"));
        },
        [](py::error_already_set&) {}, lost.ptr());

    // A task that the test script started and saw end: only this process can tell how it ended.
    self.attr("manager").attr("report_results")();
    global("logger").attr("info")("Finished task execution: %s", self.attr("name"));
    if (manager_gone(self.attr("runtime"))) {
        // Its result never reached the job process: the child has not done its work.
        tk::raise(PyExc_SystemExit, py::int_(1));
    }
    return py::none();
}

// Stores `value` as the task's `name`; a manager that is gone is left to the job process to
// tell, while the error being handled is still sent and logged.
void store_unless_lost(const py::object& self, const char* name, const py::object& value) {
    tk::try_except([&] { self.attr(name) = value; }, [](py::error_already_set&) {},
                   tk::manager_lost().ptr());
}

py::object task_error_handler(const tk::Args& a) {
    py::object self = a.self();
    py::tuple info = global("sys").attr("exc_info")();
    py::object service_error = py::module_::import("tessel.reporter").attr("ReportServiceError");
    py::object error;
    if (PyErr_GivenExceptionMatches(info[0].ptr(), service_error.ptr()) != 0) {
        // The report service failed this child (it is gone, or it could not serve the child's
        // connection): where the harness met that says nothing about the test script, and the
        // error's text says all there is to say.
        error = tk::percent("%s: %s", py::make_tuple(info[0].attr("__name__"), info[1]));
    } else {
        error = global("utils").attr("filter_exception")(info[0], info[1], info[2]);
    }
    store_unless_lost(self, "error", error);

    py::object basename = global.os_path().attr("basename")(self.attr("testscript"));
    py::str reason = tk::percent("Caught error during task execution: %s: %s",
                                 py::make_tuple(self.attr("name"), basename));
    if (!info[1].is_none()) {
        // The reason is what the summary, the mail report and the JUnit report show of the
        // task: without the error's own line there, why it failed is only in the logs.
        py::object line = py::module_::import("tessel.utils.utils").attr("exception_line")(info[1]);
        reason = tk::percent("%s: %s", py::make_tuple(reason, line));
    }
    py::str message = tk::percent("%s\n%s", py::make_tuple(reason, error));
    store_unless_lost(self, "result",
                      global("Errored").attr("clone")("reason"_a = reason, "data"_a = error));
    // A report service that failed this child (gone, or unable to serve its connection) takes no
    // detail either; the error is still stored and logged, and the handler does not fail itself.
    tk::try_except(
        [&] {
            self.attr("runtime")
                .attr("reporter")
                .attr("client")
                .attr("add_detail")("detail"_a = message);
        },
        [](py::error_already_set&) {}, service_error.ptr());
    global("logger").attr("error")(message);
    return py::none();
}

py::object task_harness_run(const tk::Args& a) {
    py::object self = a.self();
    py::dict kwargs = a["kwargs"];
    py::object runtime = self.attr("runtime");

    kwargs.attr("setdefault")("testbed", runtime.attr("job").attr("testbed"));
    kwargs.attr("setdefault")("logbay_dir", runtime.attr("directory"));
    py::object harness = self.attr("harness");
    py::object reporter = harness.attr("QuinReporter")(
        "client"_a = runtime.attr("reporter").attr("client"),
        "logbay_dir"_a = runtime.attr("directory"), "task_id"_a = self.attr("name"));
    py::object main = harness.attr("Main")();
    py::object run = main.attr("run");

    py::object spec = global("inspect").attr("getfullargspec")(run);
    py::object names = spec.attr("args") + spec.attr("kwonlyargs");
    if (tk::contains(names, py::str("runtime"))) {
        kwargs.attr("setdefault")("runtime", runtime);
    }
    if (tk::contains(names, py::str("uid"))) {
        kwargs.attr("setdefault")("uid", self.attr("uid"));
    }

    py::dict call;
    call["testable"] = self.attr("testscript");
    call["reporter"] = reporter;
    tk::merge_keywords(call, kwargs, run);
    return run(**call);
}

py::object task_start(const tk::Args& a) {
    py::object self = a.self();
    py::object manager = self.attr(tk::name("manager"));
    // In the job process, refused once the job's clean-up has closed the run to new tasks, and
    // else counted as under way for the clean-up to wait for; the check and the count are one
    // step, with nothing of Python run between them, so no other thread comes between either.
    const bool counted = manager.attr(tk::name("_pid")).cast<pid_t>() == ::getpid();
    if (counted) {
        if (tk::truth(manager.attr(tk::name("_starts_closed")))) {
            tk::raise(PyExc_RuntimeError,
                      tk::percent("cannot start task '%s': the job file has ended and the run is "
                                  "stopping its tasks",
                                  py::make_tuple(self.attr(tk::name("name")))));
        }
        manager.attr(tk::name("_starting")) = manager.attr(tk::name("_starting")).cast<long>() + 1;
    }
    tk::try_finally(
        [&] {
            // The fork and its recording are the runner's own: a stop meanwhile takes effect once
            // the task is known to its process handle and to the manager's list of started tasks.
            tk::as_runners_work([&] {
                a.super().attr(tk::name("start"))();
                // The run's summary lists the tasks in the order they started, not the order they
                // were made.
                manager.attr(tk::name("_started")).attr(tk::name("append"))(self);
            });
        },
        [&] {
            if (counted) {
                manager.attr(tk::name("_starting")) =
                    manager.attr(tk::name("_starting")).cast<long>() - 1;
            }
        });
    return py::none();
}

}  // namespace

void init_task(py::module_& m) {
    tk::ClassBuilder task(m, "Task", py::make_tuple(m.attr("multiprocessing").attr("Process")),
                          "One test script run under a test harness in a forked child process.");
    task.method("__init__",
                {"self", "testscript", tk::Param("taskid", py::none()),
                 tk::Param("test_harness", py::str(kDefaultHarness)),
                 tk::Param("runtime", py::none()), tk::varkw("kwargs")},
                task_init);
    task.property(
        "kwargs", [](const tk::Args& a) { return a.self().attr("_kwargs"); }, nullptr,
        "The keyword arguments handed to the harness run.");
    task.property(
        "taskid", [](const tk::Args& a) { return a.self().attr("name"); }, nullptr,
        "The task id, which is the process name.");
    task.property(
        "uid", [](const tk::Args& a) { return global("TestableId")(a.self().attr("name")); },
        nullptr, "The task's reporting identity.");
    task.property("result", get_result, set_result,
                  "The task's result, shared with its child; Passed until one is stored.");
    task.property("error", get_error, set_error,
                  "The filtered traceback of a harness error, shared with the child; or None.");
    task.method("run", {"self"}, task_run,
                "The child's life: pre-task stage, harness run, post-task stage.");
    task.method("error_handler", {"self", "e"}, task_error_handler,
                "Turns the harness error being handled into the task's error and result.");
    task.method("_run", {"self", tk::varkw("kwargs")}, task_harness_run,
                "Runs the harness on the test script and returns what it returns.");
    task.staticmethod(
        "_Popen", {"process_obj"},
        [](const tk::Args& a) { return global("TaskPopen")(a["process_obj"]); },
        "Forks the child of a task and returns its process handle.");
    task.method("start", {"self"}, task_start, "Forks the task's child.");
    task.property("sentinel", task_sentinel, nullptr,
                  "The descriptor that becomes readable when the child ends. Once read, it stays "
                  "open until join() or a wait() sees the end, or close(); one never read is "
                  "closed as soon as the exit status is known. A closed one reads None.");
    task.method("join", {"self", tk::Param("timeout", py::none())}, task_join,
                "Waits up to timeout seconds (no limit with None) for the child's end.");
    task.method("wait", {"self", tk::Param("max_runtime", py::none())}, task_wait,
                "Waits for the child; past max_runtime seconds stops its tree and raises "
                "TimeoutError.");
    task.method("terminate", {"self"}, task_terminate,
                "Stops the running task's process tree: its descendants, then its child.");
    task.finish();
}

}  // namespace tessel_tasks
