// The job of a run: its options, the checks on the job file, and the run of that file's main()
// between the pre-job and post-job plugin stages, with the clean-up and tallies around it.
#include "toolkit.hpp"

#include <unistd.h>

#include <string>

namespace {

constexpr const char* kModule = "tessel.brisko.job";
constexpr const char* kTimeFormat = "%Y%b%d_%H:%M:%S.%f";
constexpr const char* kRule =
    "--------------------------------------------------------------------------------";

constexpr tk::Globals global(kModule);

void insert_entry(const py::object& runtime, const py::object& title, const py::object& text) {
    runtime.attr("mail_report").attr("contents").attr("insert")(title, text, 0);
}

// ---------------------------------------------------------------------------------------------
// Options and construction

py::object configure_parser(const tk::Args& a) {
    py::object parser = a["parser"];
    py::object argparse = global("argparse");
    py::object suppress = argparse.attr("SUPPRESS");

    const tk::OptionForms form(a["legacy_cli"]);
    py::object str_type = tk::builtin("str");

    py::object info = parser.attr("add_argument_group")("Job Information");
    info.attr("add_argument")("jobfile", "nargs"_a = "?", "action"_a = "store",
                              "metavar"_a = "JOBFILE", "default"_a = py::none(),
                              "help"_a = "target jobfile to be launched");
    // The help text is the option's published text, misspelling included.
    info.attr("add_argument")(form("-job_uid", "--job-uid"), "dest"_a = "job_uid",
                              "type"_a = str_type, "metavar"_a = "", "default"_a = py::none(),
                              "help"_a = "Unique ID identifiying this job run");
    info.attr("add_argument")(form("-tessel_configuration", "--tessel-configuration"),
                              "dest"_a = "tessel_configuration", "type"_a = str_type,
                              "metavar"_a = "", "default"_a = py::none(),
                              "help"_a = "tessel configuration override file");

    py::object suite = parser.attr("add_argument_group")("Suite Info");
    // Deprecated: still accepted, hidden from the help, carried over to the suite name.
    suite.attr("add_argument")(form("-test_suite", "--test-suite"), "dest"_a = "test_suite",
                               "action"_a = "store", "default"_a = py::none(), "help"_a = suppress);
    suite.attr("add_argument")(form("-suite_name", "--suite-name"), "dest"_a = "suite_name",
                               "action"_a = "store", "default"_a = py::none(),
                               "help"_a = "the suite name of the script.");

    py::object tasks = parser.attr("add_argument_group")("Tasks");
    // Absent unless given, so that task selection can tell "no filter" from any filter.
    tasks.attr("add_argument")(
        form("-task_uids", "--task-uids"), "dest"_a = "task_uids", "type"_a = global("logic_str"),
        "metavar"_a = "LOGIC", "default"_a = suppress,
        "help"_a = "Logic string to match task UIDs to run eg: \"Or('Task-[12]')\"");
    return parser;
}

py::object init(const tk::Args& a) {
    py::object self = a.self();
    py::object runtime = a["runtime"];
    py::object os = global("os");

    py::object jobfile = a["jobfile"];
    if (!tk::truth(jobfile)) {
        jobfile = runtime.attr("args").attr("jobfile");
    }
    py::object job_uid = a["job_uid"];
    if (!tk::truth(job_uid)) {
        job_uid = runtime.attr("args").attr("job_uid");
    }

    // parser.error() prints the usage and exits; nothing here runs after it.
    auto usage_error = [&](const py::object& message) {
        runtime.attr("parser").attr("error")(message);
    };
    if (!tk::truth(jobfile)) {
        usage_error(py::str("Did you forget to provide a jobfile?"));
    } else if (!tk::truth(global.os_path().attr("isfile")(jobfile))) {
        usage_error(
            tk::percent("The provided jobfile '%s' does not exist.", py::make_tuple(jobfile)));
    } else if (!tk::truth(os.attr("access")(jobfile, os.attr("R_OK")))) {
        usage_error(tk::percent("Jobfile '%s' cannot be read: invalid permissions",
                                py::make_tuple(jobfile)));
    }

    py::object args = runtime.attr("args");
    py::object test_suite = args.attr("test_suite");
    if (tk::truth(test_suite)) {
        global("logger").attr("warning")(
            "DeprecationWarning: --test-suite is deprecated. Use --suite-name instead");
        args.attr("suite_name") = test_suite;
    }

    global("Component").attr("__init__")(self, runtime);

    self.attr("job_type") = "brisko";
    self.attr("uid") = tk::truth(job_uid) ? job_uid : self.attr("generate_uid")(jobfile);
    py::object path = global.os_path();
    py::object name = path.attr("splitext")(path.attr("basename")(jobfile))[py::int_(0)];
    self.attr("name") = name;
    py::object suite_name = runtime.attr("args").attr("suite_name");
    self.attr("suite_name") = tk::truth(suite_name) ? suite_name : name;
    self.attr("file") = path.attr("abspath")(jobfile);
    self.attr("rerun_dict") = py::none();
    self.attr("rerun_condition") = py::list();
    py::object counter = global("ResultCounter");
    self.attr("results") = counter();
    self.attr("section_results") = counter();
    for (const char* attr : {"starttime", "stoptime", "elapsedtime", "testbed", "testbed_file",
                             "image", "release", "branch", "meta", "jobfile_error"}) {
        self.attr(attr) = py::none();
    }
    self.attr("interrupted") = py::bool_(false);
    return py::none();
}

py::object generate_uid(const tk::Args& a) {
    py::object now = global("get_time")();
    py::object stem = global("pathlib").attr("Path")(a["jobfile"]).attr("stem");
    return tk::percent("%s.%s", py::make_tuple(stem, now.attr("strftime")(kTimeFormat)));
}

// ---------------------------------------------------------------------------------------------
// Running the job file

py::object update_job(const tk::Args& a) {
    py::object self = a.self();
    py::object explorer = self.attr("details")();
    if (!tk::truth(explorer)) {
        return py::none();
    }
    self.attr("results").attr("update")(explorer.attr("summary"));
    self.attr("starttime") = explorer.attr("starttime");
    self.attr("stoptime") = explorer.attr("stoptime");
    self.attr("elapsedtime") = explorer.attr("runtime");

    py::list names;
    py::object cfg = global("cfg");
    if (tk::truth(cfg.attr("get")("report.sections"))) {
        // Read again rather than kept: the configuration may compute the value at each read.
        for (auto name : cfg.attr("get")("report.sections").attr("split")()) {
            names.append(name.attr("lower")());
        }
    }
    py::object logger = global("logger");
    logger.attr("debug")("Reporting section names: %s", names);

    py::dict counts;
    const bool count_all = names.size() == 0;
    // Looked up once: a run can have tens of thousands of sections.
    py::object debug = logger.attr("debug");
    py::str message("Section type: %s, section result: %s");
    py::int_ one(1);
    for (auto task : explorer.attr("tasks")) {
        for (auto section : task.attr("sections")) {
            for (auto child : section.attr("sections")) {
                py::object kind = child.attr("type");
                py::object result = child.attr("result");
                debug(message, kind, result);
                if (count_all || names.contains(kind.attr("lower")())) {
                    py::str key = py::str(result);
                    counts[key] =
                        counts.contains(key) ? py::object(counts[key]) + one : py::object(one);
                }
            }
        }
    }
    self.attr("section_results").attr("update")(counts);
    return py::none();
}

// Imports the job file and calls its main(), with the runtime when main() asks for it.
void call_jobfile(const py::object& self) {
    py::object module =
        global("FlexImporter")(global("MODULE_PREFIX")).attr("load")(self.attr("file"));

    // Raised once the failed lookup is no longer being handled, so that the report shows this
    // error alone rather than chained to whatever the lookup raised.
    py::object main;
    tk::try_except([&] { main = module.attr("main"); }, [](py::error_already_set&) {});
    if (!main) {
        tk::raise(PyExc_RuntimeError,
                  tk::percent("Jobfile '%s' did not define main().\n"
                              "Each jobfile must define a main() function as entry point",
                              py::make_tuple(self.attr("name"))));
    }

    py::object spec = global("inspect").attr("getfullargspec")(main);
    py::object parameters = spec.attr("args") + spec.attr("kwonlyargs");
    if (tk::contains(parameters, py::str("runtime"))) {
        main("runtime"_a = self.attr("runtime"));
    } else {
        main();
    }
}

// A process that the job file forked and that came back out of it (a helper that returned,
// raised or asked to exit) ends here, at once, with the status it would have had on its own:
// the wrap-up of the run (stopping the report service, the archive, the manager) belongs to the
// process that started it, and must never run a second time under it. Nothing of the run is
// touched: no exit hook, no finalizer. Only the results of the tasks that the helper started
// and saw end are reported, as only it knows how they ended; those it leaves running are ended
// with the run, and read errored. `error` is what came out of the job file, or null.
[[noreturn]] void end_forked_helper(const py::object& runtime, py::error_already_set* error) {
    // Whatever goes wrong on the way, this process never goes back to the run.
    int status = 1;
    try {
        py::object sys = global("sys");
        if (error == nullptr) {
            status = 0;
        } else {
            tk::Handling handling(*error);
            if (error->matches(PyExc_SystemExit)) {
                // As the interpreter ends on an uncaught exit request.
                py::object code = tk::getattr_or(error->value(), "code", py::none());
                if (code.is_none()) {
                    status = 0;
                } else if (py::isinstance<py::int_>(code)) {
                    // Out of range it reads -1, as the interpreter's own exit status does.
                    status = static_cast<int>(PyLong_AsLong(code.ptr()));
                    PyErr_Clear();
                } else {
                    tk::builtin("print")(code, "file"_a = sys.attr("stderr"));
                }
            } else {
                sys.attr("excepthook")(error->type(), error->value(), error->trace());
                status = error->matches(PyExc_KeyboardInterrupt) ? 130 : 1;
            }
        }
        tk::try_except([&] { runtime.attr("tasks").attr("report_results")(); },
                       [](py::error_already_set& failed) {
                           global("logger").attr("error")(
                               "The tasks of process %s could not be reported: %s",
                               global("os").attr("getpid")(), failed.value());
                       });
        for (const char* name : {"stdout", "stderr"}) {
            tk::try_except([&] { sys.attr(name).attr("flush")(); }, [](py::error_already_set&) {});
        }
    } catch (...) {
        PyErr_Clear();
    }
    ::_exit(status);
}

// Imports the job file and calls its main(), with the runtime when main() asks for it; the run
// goes on only in the process that started it.
void run_jobfile(const py::object& self) {
    const pid_t starter = ::getpid();
    try {
        tk::call_as_python([&] { call_jobfile(self); });
    } catch (py::error_already_set& error) {
        if (::getpid() != starter) {
            end_forked_helper(self.attr("runtime"), &error);
        }
        throw;
    }
    if (::getpid() != starter) {
        end_forked_helper(self.attr("runtime"), nullptr);
    }
}

void on_interrupt(const py::object& self) {
    // Read by the runtime for the run's exit status.
    self.attr("interrupted") = py::bool_(true);
    py::object logger = global("logger");
    logger.attr("warning")("Ctrl+C keyboard interrupt detected...");
    logger.attr("warning")("Aborting run & cleaning up as fast as possible...");
    insert_entry(self.attr("runtime"), py::str("Execution Interrupted"),
                 py::str("Jobfile aborted due to Ctrl+C input"));
}

void on_error(const py::object& self) {
    py::tuple info = global("sys").attr("exc_info")();
    py::object filtered;
    if (PyErr_GivenExceptionMatches(info[0].ptr(), tk::manager_lost().ptr()) != 0) {
        // The run's manager is gone: where the job file met that says nothing about the job file,
        // and the loss itself has been logged.
        filtered = tk::percent("%s: %s", py::make_tuple(info[0].attr("__name__"), info[1]));
    } else {
        filtered = global("utils").attr("filter_exception")(*info);
    }
    py::str message = tk::percent("Caught error in jobfile '%s':\n\n%s",
                                  py::make_tuple(self.attr("file"), filtered));
    // Read by the runtime for the run's exit status.
    self.attr("jobfile_error") = message;
    global("logger").attr("error")(message);
    insert_entry(self.attr("runtime"), py::str("!!! Exception Occurred !!!"), message);
}

// Whether the run has been stopped by now: Ctrl+C reached the job file, or a stop signal the job
// process.
bool run_stopped(const py::object& self) {
    if (tk::truth(self.attr("interrupted"))) {
        return true;
    }
    py::object signals = global("StopSignals").attr("active");
    return !signals.is_none() && tk::truth(signals.attr("received"));
}

// Tasks the job file left running are stopped here, and every task error goes to the mail
// report, whatever way the job file ended.
void clean_up_tasks(const py::object& self) {
    py::object runtime = self.attr("runtime");
    py::object active = runtime.attr("tasks").attr("active");
    if (tk::truth(active)) {
        py::list lines;
        for (auto task : active) {
            lines.append(tk::percent("    - %s: %s\n",
                                     py::make_tuple(task.attr("taskid"), task.attr("testscript"))));
        }
        // The advice is for a job file that returned without waiting for its tasks; after a stop
        // the tasks were still running because the run was stopped.
        py::str advice(run_stopped(self) ? "" : " Did you forget to call task.wait()?");
        // "forcifully" is the message's published wording, kept for whoever searches logs for it.
        py::str message = tk::percent(
            "The following dangling tasks have been found:\n%s\nThese tasks have been forcifully "
            "terminated.%s",
            py::make_tuple(py::str("").attr("join")(lines), advice));
        runtime.attr("tasks").attr("terminate")();
        global("logger").attr("error")(message);
        insert_entry(runtime, py::str("!!! Dangling Tasks Detected !!!"), message);
    }
    // No process of a task or of the job file outlives the job file: what they left behind is
    // ended too. What the plugins started before it is theirs until the post-job stage.
    runtime.attr("tasks").attr("end_left_behind")("after_job_file"_a = true);
    for (auto task : tk::builtin("reversed")(runtime.attr("tasks").attr("errors"))) {
        insert_entry(
            runtime,
            tk::percent("!!! Exception in Task - %s !!!", py::make_tuple(task.attr("name"))),
            task.attr("error"));
    }
    // Every task has ended by now; the reports get each one's result as the job reads it.
    runtime.attr("tasks").attr("report_results")();
}

// The clean-up runs whole whatever comes meanwhile: the run is in its clean-up phase from the end
// of the job file's stage on, where a stop signal is noted as the run's stop, with its exit status,
// and interrupts no wait. A task that ignores SIGTERM is then still killed once its grace is over,
// rather than left running by a wait cut short, and the post-job stage still runs.
void clean_up(const py::object& self) {
    tk::enter_run_phase("CLEAN_UP");
    self.attr("runtime").attr("tasks").attr("close_starts")();
    clean_up_tasks(self);
}

// The name of the stop signal that `stop` (a KeyboardInterrupt) stands for.
py::str stop_name(const py::error_already_set& stop) {
    if (stop.matches(global("HungUp"))) {
        return py::str("SIGHUP");
    }
    return py::str(stop.matches(global("Terminated")) ? "SIGTERM" : "SIGINT");
}

// A stop during the pre-job stage ends it, and the job file does not run: said as a failed stage
// is, naming the stop and the plugin whose stage it ended.
void say_job_file_stopped(const py::object& self, const py::error_already_set& stop) {
    py::object plugins = self.attr("runtime").attr("plugins");
    py::object plugin = tk::getattr_or(plugins, "stopped_in", py::none());
    py::str why = stop_name(stop);
    if (!plugin.is_none()) {
        why = tk::percent("plugin '%s': %s", py::make_tuple(plugin, why));
    }
    global("logger").attr("warning")("The job file was not run: the pre-job stage was stopped (%s)",
                                     why);
}

// Each plugin whose `stage` failed, as far as this process can tell: "plugin 'X'" with its
// error's last line where its error can be read. A plugin whose errors were kept by a manager
// that is now lost is not named: whether it failed can no longer be known.
py::list failed_plugins(const py::object& plugins, const py::object& stage) {
    py::object lost = tk::manager_lost();
    py::list named;
    for (py::handle plugin : plugins) {
        py::str name = tk::percent("plugin '%s'", plugin.attr("name"));
        py::object errors = tk::getattr_or(plugin, "errors", py::none());
        if (errors.is_none()) {
            // A plugin of its own kind: only it can say whether its stage failed.
            bool failed = false;
            tk::try_except(
                [&] { failed = tk::truth(plugin.attr("has_errors")("stage"_a = stage)); },
                [](py::error_already_set&) {}, lost.ptr());
            if (failed) {
                named.append(name);
            }
            continue;
        }
        py::object key = plugin.attr("fmt_stage_name")(stage);
        // Raised after the manager was lost, its error could only be logged.
        py::object unkept = tk::getattr_or(plugin, "unkept_errors", py::none());
        if (tk::truth(unkept) && tk::contains(unkept, key)) {
            named.append(name);
            continue;
        }
        py::object error = py::none();
        tk::try_except([&] { error = errors.attr("get")(key); }, [](py::error_already_set&) {},
                       lost.ptr());
        if (error.is_none() || !tk::truth(error)) {
            continue;
        }
        py::str line = tk::last_line(error);
        named.append(tk::truth(line) ? tk::percent("%s: %s", py::make_tuple(name, line)) : name);
    }
    return named;
}

// The plugins' own error lines say what went wrong in them, not that the job file never ran: a
// run that ends with no task would otherwise read as a job file that started none.
void say_job_file_not_run(const py::object& self, const py::object& stage) {
    py::object runtime = self.attr("runtime");
    py::list why = failed_plugins(runtime.attr("plugins"), stage);
    py::object synchro = tk::getattr_or(runtime, "synchro", py::none());
    if (!synchro.is_none() && tk::truth(tk::getattr_or(synchro, "lost", py::none()))) {
        why.append(
            py::str("the run's manager was lost: its plugins' errors can no longer be read"));
    }
    py::str message("The job file was not run: the pre-job stage failed");
    if (py::len(why) > 0) {
        message = tk::percent("%s (%s)", py::make_tuple(message, py::str("; ").attr("join")(why)));
    }
    global("logger").attr("error")(message);
}

py::object run(const tk::Args& a) {
    py::object self = a.self();
    py::object logger = global("logger");
    logger.attr("info")("Starting job run: %s", self.attr("name"));
    logger.attr("info")("Logbay directory: %s", self.attr("runtime").attr("directory"));
    logger.attr("info")(kRule);

    // A stop from the pre-job stage on, until the job file begins, keeps it from running: also
    // one that a plugin caught in its stage, and one that comes once the stage is over.
    py::object pre_job = global("PluginStage").attr("pre_job");
    py::object reporter;
    bool pre_job_failed = false;
    tk::try_except(
        [&] {
            self.attr("runtime").attr("plugins").attr("run")(self, "stage"_a = pre_job);
            reporter = self.attr("runtime").attr("reporter").attr("child")();
            reporter.attr("start")(self);
            pre_job_failed = tk::truth(
                self.attr("runtime").attr("plugins").attr("has_errors")("stage"_a = pre_job));
            if (!pre_job_failed) {
                self.attr("runtime").attr("tasks").attr("note_plugin_processes")();
                // The job file is stopped by the run's own handlers, whatever a plugin's pre-job
                // stage set in their place: a plugin's handler would let the job run on and the
                // run end as if never stopped.
                py::object signals = global("StopSignals").attr("active");
                if (!signals.is_none()) {
                    signals.attr("take_back")();
                }
            }
        },
        [&](py::error_already_set& stop) {
            // The runner has caught the stop: later ones are only noted.
            tk::enter_run_phase("CLEAN_UP");
            say_job_file_stopped(self, stop);
            throw;
        },
        PyExc_KeyboardInterrupt);

    if (pre_job_failed) {
        // The job file must not run on a broken setup; the run's clean-up begins here.
        tk::enter_run_phase("CLEAN_UP");
        say_job_file_not_run(self, pre_job);
        reporter.attr("stop")();
        self.attr("update_job")();
    } else {
        // Interrupts and ordinary errors of the job file end here; anything else (an exit
        // request, an exception that is not an error such as asyncio.CancelledError) passes on
        // to the runtime without the post-job stage, but only after the clean-up.
        py::tuple handled =
            py::make_tuple(py::handle(PyExc_KeyboardInterrupt), py::handle(PyExc_Exception));
        tk::try_finally(
            [&] {
                tk::try_except([&] { run_jobfile(self); },
                               [&](py::error_already_set& error) {
                                   // The job file's stage has ended: a stop from here on is only
                                   // noted, and the one that ended it is the runner's now.
                                   tk::enter_run_phase("CLEAN_UP");
                                   if (error.matches(PyExc_KeyboardInterrupt)) {
                                       on_interrupt(self);
                                   } else {
                                       on_error(self);
                                   }
                               },
                               handled.ptr());
            },
            [&] { clean_up(self); });

        reporter.attr("stop")();
        self.attr("update_job")();
        self.attr("runtime").attr("plugins").attr("run")(
            self, "stage"_a = global("PluginStage").attr("post_job"));
    }

    // Read again: the job file may have rebound the module's logger meanwhile.
    logger = global("logger");
    logger.attr("info")(kRule);
    logger.attr("info")("Job finished. Wrapping up...");
    return py::none();
}

}  // namespace

TK_MODULE(job, m) {
    tk::init(m);

    tk::import_modules(m, {"os", "sys", "logging", "inspect", "pathlib", "argparse"});
    tk::import_from(m, "tessel", {{"configuration", "cfg"}});
    tk::import_from(m, "tessel.results", {"ResultCounter"});
    tk::import_from(m, "tessel.datastructures", {"MetaClassFactory"});
    tk::import_from(m, "tessel.utils.import_utils.flex", {"FlexImporter"});
    tk::import_from(m, "tessel.utils.utils", {"get_time"});
    tk::import_from(m, "tessel.datastructures.logic", {"logic_str"});
    tk::import_from(m, "tessel.brisko", {"utils"});
    tk::import_from(m, "tessel.brisko.plugins.stages", {"PluginStage"});
    tk::import_from(m, "tessel.brisko.stopping", {"StopSignals", "Terminated", "HungUp"});
    tk::import_from(m, "tessel.brisko.base", {"Component"});

    // Marks the runner's own modules, as tasks and bases do, for the framework that looks for the
    // mark among a module's globals. It changes no traceback here: filter_exception leaves out the
    // Python frames whose module is marked, and a module built in C++ makes none.
    m.attr("__brisko_infra__") = py::bool_(true);
    m.attr("logger") = tk::logger(kModule);
    m.attr("MODULE_PREFIX") = "tessel.brisko.jobs.";

    tk::ClassBuilder cls(m, "Job", py::make_tuple(m.attr("Component")),
                         "The job file of a run and its run between the job plugin stages.",
                         m.attr("MetaClassFactory"));
    cls.property(
        "report", [](const tk::Args& a) { return a.self().attr("runtime").attr("mail_report"); },
        nullptr, "The run's mail report.");
    cls.classmethod("configure_parser", {"cls", "parser", tk::Param("legacy_cli", py::bool_(true))},
                    configure_parser,
                    "Adds the job's options to the run's argument parser and returns it.");
    cls.method(
        "__init__",
        {"self", "runtime", tk::Param("jobfile", py::none()), tk::Param("job_uid", py::none())},
        init);
    cls.staticmethod("generate_uid", {"jobfile"}, generate_uid,
                     "A uid for the job file: its stem and the current time.");
    cls.method(
        "details", {"self"},
        [](const tk::Args& a) { return a.self().attr("runtime").attr("details")(); },
        "The results explorer of the run, or a false value before there is one.");
    cls.method("update_job", {"self"}, update_job,
               "Copies the run's result tallies and times from the results explorer.");
    cls.method("run", {"self"}, run,
               "Runs the job file's main() between the pre-job and post-job plugin stages.");
    cls.finish();
}
