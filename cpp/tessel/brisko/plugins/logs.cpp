// Gives every run its job log and one log per task, sends the interpreter's warnings into
// logging, and can run the log viewer beside the run.
#include "toolkit.hpp"

namespace {

constexpr const char* kModule = "tessel.brisko.plugins.logs";

constexpr tk::Globals global(kModule);

py::object root_logger() {
    return global("logging").attr("root");
}

py::object shared_tasklog() {
    return global("managed_handlers").attr("tasklog");
}

// ---------------------------------------------------------------------------------------------
// TaskLogPlugin

constexpr const char* kTaskLogDoc =
    "Writes each task's own log, \"TaskLog.\" followed by the task id, in the run directory.\n"
    "\n"
    "    Inside each task process, before the test script runs, the process's shared task-log\n"
    "    handler is pointed at that file, with its on-fork mode on, and attached to the root\n"
    "    logger: every record of the task process that reaches the root logger (test script,\n"
    "    test harness, libraries) ends up there. After the task the on-fork mode is switched off\n"
    "    and the handler is detached from the root logger again. A task whose id is too long\n"
    "    for its log's file name is blocked, with that reason.\n"
    "    ";

py::object tasklog_init(const tk::Args& a) {
    py::object self = a.self();
    py::tuple args = a["args"];
    py::dict kwargs = a["kwargs"];
    a.super().attr("__init__")(*args, **kwargs);
    self.attr("tasklog_handler") = py::none();
    return py::none();
}

// What the names of a task's logs add to its id, at most: "TaskLog." and, for each helper process
// of the task that logs, ".pid" and its pid, which has 7 digits at most.
constexpr size_t kTaskLogExtra = sizeof("TaskLog..pid4194304") - 1;

// The most bytes a file name may have in `directory`.
long name_max(const py::object& directory) {
    long most = 255;
    py::tuple unknown = py::make_tuple(py::handle(PyExc_OSError), py::handle(PyExc_ValueError));
    tk::try_except(
        [&] { most = global("os").attr("pathconf")(directory, "PC_NAME_MAX").cast<long>(); },
        [](py::error_already_set&) {}, unknown.ptr());
    return most;
}

// Why the task's logs cannot be named after its id, or None when they can.
py::object id_too_long(const py::object& directory, const py::object& taskid) {
    py::str text(taskid);
    const long size = static_cast<long>(py::len(global("os").attr("fsencode")(text)));
    const long fits = name_max(directory) - static_cast<long>(kTaskLogExtra);
    if (size <= fits) {
        return py::none();
    }
    py::object head = text[py::slice(0, 40, 1)];
    return tk::percent(
        "task id too long: %r... (%s bytes): the task's log files are named after it, so at "
        "most %s bytes fit",
        py::make_tuple(head, size, fits));
}

// Blocked as a failed pre-task step blocks it, but with one line where the plugin base would log
// a traceback, and with the reason on the task's result, where the run's summary and reports
// show it.
void block_task(const py::object& self, const py::object& task, const py::object& reason) {
    global("logger").attr("error")(reason);
    py::object stage = tk::global("tessel.brisko.plugins.stages", "PluginStage")("pre_task");
    self.attr("errors")[self.attr("fmt_stage_name")(stage)] = reason;
    task.attr("result") = tk::global("tessel.results", "Blocked").attr("clone")(reason);
}

py::object tasklog_pre_task(const tk::Args& a) {
    py::object self = a.self();
    self.attr("tasklog_handler") = shared_tasklog();
    py::object reason =
        id_too_long(self.attr("runtime").attr("directory"), a["task"].attr("taskid"));
    if (!reason.is_none()) {
        block_task(self, a["task"], reason);
        return py::none();
    }
    // A plain concatenation, not a path join: the task log is named exactly so.
    py::object path = tk::percent(
        "%s/TaskLog.%s",
        py::make_tuple(self.attr("runtime").attr("directory"), a["task"].attr("taskid")));
    self.attr("tasklog_handler").attr("changeFile")(path);
    self.attr("tasklog_handler").attr("enableForked")();
    root_logger().attr("addHandler")(self.attr("tasklog_handler"));
    return py::none();
}

py::object tasklog_post_task(const tk::Args& a) {
    py::object self = a.self();
    self.attr("tasklog_handler").attr("disableForked")();
    root_logger().attr("removeHandler")(self.attr("tasklog_handler"));
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// JobLogPlugin

constexpr const char* kJobLogDoc =
    "Writes the job log, \"JobLog.\" followed by the job's name, in the run directory.\n"
    "\n"
    "    Before the job file runs, the shared task-log handler is pointed at the job log and\n"
    "    attached to the root logger, so that every record reaching the root logger of the job\n"
    "    process ends up there. Inside each task process the runner's logger \"tessel.brisko\"\n"
    "    gets a handler of its own on the job log together with the console handler, and stops\n"
    "    passing records on to the root logger: the runner's own messages of a task go to the\n"
    "    job log and to the screen, never to the task log, up to the task process's end. After\n"
    "    the job the shared handler is closed and taken away again.\n"
    "    ";

py::object joblog_pre_job(const tk::Args& a) {
    py::object self = a.self();
    py::object name = tk::percent("JobLog.%s", py::make_tuple(a["job"].attr("name")));
    self.attr("joblog") =
        global.os_path().attr("join")(self.attr("runtime").attr("directory"), name);
    self.attr("tasklog_handler") = shared_tasklog();
    self.attr("tasklog_handler").attr("changeFile")(self.attr("joblog"));
    root_logger().attr("addHandler")(self.attr("tasklog_handler"));
    return py::none();
}

py::object joblog_pre_task(const tk::Args& a) {
    py::object self = a.self();
    self.attr("module_logger") = global("logging").attr("getLogger")("tessel.brisko");
    self.attr("task_handler") = global("TaskLogHandler")(self.attr("joblog"));
    self.attr("module_logger").attr("addHandler")(self.attr("task_handler"));
    self.attr("module_logger").attr("addHandler")(global("managed_handlers").attr("screen"));
    self.attr("module_logger").attr("propagate") = py::bool_(false);
    return py::none();
}

py::object joblog_post_task(const tk::Args&) {
    // The runner's handlers stay on its logger until the task process ends: what it logs after
    // this stage (the closing line of the task, errors of the plugins that follow) must still
    // reach the job log and the screen. The handler keeps no buffer, so ending the process
    // with it open loses nothing.
    return py::none();
}

py::object joblog_post_job(const tk::Args& a) {
    py::object self = a.self();
    self.attr("tasklog_handler").attr("close")();
    root_logger().attr("removeHandler")(self.attr("tasklog_handler"));
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// LogWarnings

constexpr const char* kLogWarningsDoc =
    "Sends the interpreter's warnings into logging.\n"
    "\n"
    "    Before the job, every warning issued through the standard warnings mechanism is set to\n"
    "    go both to the error stream and into logging, and the framework's filter that shows\n"
    "    its own deprecation warnings is switched on.\n"
    "    ";

py::object warnings_pre_job(const tk::Args&) {
    py::object warnings = global("warnings");
    warnings.attr("enable_deprecation_warnings")();
    warnings.attr("enable_warnings_to_log")();
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// LiveviewPlugin

constexpr const char* kLiveviewDoc =
    "Runs the log viewer beside the job.\n"
    "\n"
    "    With --liveview the \"tessel logs view\" program is started as a child of the job\n"
    "    process before the job file runs, serving the run's logbay directory, and ended after\n"
    "    the job. At the end of the job process either a tip on viewing the logs is\n"
    "    printed or, with --liveview-keepalive, the job process is replaced by a log viewer\n"
    "    serving the run's archive.\n"
    "    ";

constexpr const char* kTip =
    "\nPro Tip\n-------\n   Try the following command to view your logs:\n"
    "       tessel logs view\n";

py::object liveview_configure_parser(const tk::Args& a) {
    const tk::OptionForms option(a["legacy_cli"]);
    py::object str_type = tk::builtin("str");
    py::object group = a["parser"].attr("add_argument_group")("Liveview");

    group.attr("add_argument")(option("-liveview", "--liveview"), "action"_a = "store_true",
                               "default"_a = false,
                               "help"_a = "Starts a liveview server in a separate process");
    group.attr("add_argument")(option("-liveview_host", "--liveview-host"),
                               "dest"_a = "liveview_host", "type"_a = str_type,
                               "default"_a = "localhost", "metavar"_a = "HOST",
                               "help"_a = "Specify host for liveview server. Default is localhost");
    group.attr("add_argument")(option("-liveview_port", "--liveview-port"),
                               "dest"_a = "liveview_port", "type"_a = str_type, "default"_a = "",
                               "metavar"_a = "PORT",
                               "help"_a = "Specify port for liveview server.");
    group.attr("add_argument")(option("-liveview_hostname", "--liveview-hostname"),
                               "dest"_a = "liveview_hostname", "type"_a = str_type,
                               "default"_a = "", "metavar"_a = "HOSTNAME",
                               "help"_a = "Displayed hostname for liveview.");
    group.attr("add_argument")(
        option("-liveview_displayed_url", "--liveview-displayed-url"),
        "dest"_a = "liveview_displayed_url", "type"_a = str_type, "default"_a = "",
        "help"_a = "Displayed url for liveview, for example, http://<liveview_hostname>:<port>");
    group.attr("add_argument")(option("-liveview_keepalive", "--liveview-keepalive"),
                               "dest"_a = "liveview_keepalive", "action"_a = "store_true",
                               "default"_a = false,
                               "help"_a = "Keep log viewer server alive after the run finishes.");
    group.attr("add_argument")(option("-liveview_callback_url", "--liveview-callback-url"),
                               "dest"_a = "liveview_callback_url", "type"_a = str_type,
                               "help"_a = "Specify palvo callback url for jenkins run.");
    group.attr("add_argument")(option("-liveview_callback_token", "--liveview-callback-token"),
                               "dest"_a = "liveview_callback_token", "type"_a = str_type,
                               "help"_a = "Specify palvo token for jenkins run.");
    return py::none();
}

// Lets the system pick a free port on the viewer's host; the socket is let go before the viewer
// starts, which is why the viewer is told to reuse the port.
py::object probe_free_port(py::object args) {
    py::object sock = global("socket").attr("socket")();
    tk::try_finally(
        [&] {
            sock.attr("bind")(py::make_tuple(args.attr("liveview_host"), 0));
            py::object address = sock.attr("getsockname")();
            args.attr("liveview_port") = py::str(address[py::int_(-1)]);
        },
        [&] { sock.attr("close")(); });
    return args.attr("liveview_port");
}

// The `tessel` program installed beside the interpreter that runs the job, or None. A run
// started by its path (`.venv/bin/tessel run job ...`) need not have that directory on PATH.
py::object program_beside_interpreter() {
    py::object path = global.os_path();
    py::object executable = py::module_::import("sys").attr("executable");
    if (!tk::truth(executable)) {
        return py::none();
    }
    py::object directory = path.attr("dirname")(path.attr("abspath")(executable));
    return global("shutil").attr("which")("tessel", "path"_a = directory);
}

py::object liveview_pre_job(const tk::Args& a) {
    py::object self = a.self();
    py::object runtime = self.attr("runtime");
    if (!tk::truth(runtime.attr("args").attr("liveview"))) {
        self.attr("liveview_process") = py::none();
        return py::none();
    }

    py::list cmd;
    cmd.append("tessel");
    cmd.append("logs");
    cmd.append("view");
    cmd.append(py::str(runtime.attr("logbay").attr("logbay_dir")));
    cmd.append("--liveview");
    cmd.append("--host");
    cmd.append(runtime.attr("args").attr("liveview_host"));

    py::object port = runtime.attr("args").attr("liveview_port");
    if (tk::truth(port)) {
        cmd.append("--port");
        cmd.append(port);
    } else if (tk::truth(runtime.attr("args").attr("liveview_keepalive"))) {
        probe_free_port(runtime.attr("args"));
        cmd.append("--port");
        cmd.append(runtime.attr("args").attr("liveview_port"));
        cmd.append("--reuse-port");
    }

    struct Pair {
        const char* dest;
        const char* flag;
        const char* trailer;
    };
    const Pair pairs[] = {
        {"liveview_hostname", "--hostname", nullptr},
        {"liveview_displayed_url", "--displayed-url", nullptr},
        {"liveview_callback_url", "--callback-url", "--no-browser"},
        {"liveview_callback_token", "--callback-token", nullptr},
        {"job_uid", "--job-uid", nullptr},
    };
    for (const auto& pair : pairs) {
        py::object value = runtime.attr("args").attr(pair.dest);
        if (tk::truth(value)) {
            cmd.append(pair.flag);
            cmd.append(value);
            if (pair.trailer != nullptr) {
                cmd.append(pair.trailer);
            }
        }
    }
    cmd.append("-q");

    py::object popen = global("subprocess").attr("Popen");
    py::object program = py::none();
    if (global("shutil").attr("which")("tessel").is_none()) {
        // Not on PATH: the installation's own program, with the command line unchanged.
        program = program_beside_interpreter();
    }
    py::object process = program.is_none() ? popen(cmd) : popen(cmd, "executable"_a = program);
    // Not marked as a process the run keeps: where the post-job stage never comes (the job file
    // asked to exit, a pre-job step failed), the run's last sweep ends it, so that only what
    // --liveview-keepalive asks for outlives the run.
    self.attr("liveview_process") = process;
    return py::none();
}

// How long the viewer is given to end after each request; it ends at once on either.
constexpr double kViewerGraceSeconds = 5.0;

// Waits for the viewer to end, at most the grace; whether it has.
bool viewer_ended(const py::object& process) {
    bool ended = true;
    py::object timeout = global("subprocess").attr("TimeoutExpired");
    tk::try_except([&] { process.attr("wait")("timeout"_a = kViewerGraceSeconds); },
                   [&](py::error_already_set&) { ended = false; }, timeout.ptr());
    return ended;
}

py::object liveview_post_job(const tk::Args& a) {
    py::object self = a.self();
    py::object process = self.attr("liveview_process");
    if (tk::truth(process)) {
        // Ended and reaped here rather than only asked to end: a viewer still running when the
        // job process has gone would serve the run's files on its own, and one still running at
        // the run's last sweep would be ended there as a process the job left behind. Killed when
        // the request is not obeyed; one that not even that ends is left to the sweep.
        process.attr("terminate")();
        if (!viewer_ended(process)) {
            process.attr("kill")();
            viewer_ended(process);
        }
    }
    py::object atexit = global("atexit");
    if (tk::truth(self.attr("runtime").attr("args").attr("liveview_keepalive"))) {
        atexit.attr("register")(self.attr("hijack_main"));
    } else {
        atexit.attr("register")(self.attr("print_tip"));
    }
    return py::none();
}

void complain(const char* message) {
    tk::builtin("print")(message, "file"_a = py::module_::import("sys").attr("stderr"));
}

py::object liveview_hijack_main(const tk::Args& a) {
    py::object self = a.self();
    py::object program = global("shutil").attr("which")("tessel");
    if (program.is_none()) {
        program = program_beside_interpreter();
    }
    if (program.is_none()) {
        complain(
            "Cannot start the log viewer for this run: no program named 'tessel' on the "
            "executable search path (PATH) or beside the interpreter.");
        return py::none();
    }
    py::object runtime = self.attr("runtime");
    py::object archive = runtime.attr("archive");
    if (archive.is_none()) {
        complain("Cannot start the log viewer for this run: the run has no archive.");
        return py::none();
    }
    py::object args = runtime.attr("args");
    py::object host = args.attr("liveview_host");
    py::object port = args.attr("liveview_port");

    // The process image is replaced: buffered output and the log handlers' last records would
    // otherwise never be written, as the exit hooks registered before this one do not run.
    py::object sys = py::module_::import("sys");
    for (const char* stream : {"stdout", "stderr"}) {
        py::object file = sys.attr(stream);
        if (!file.is_none()) {
            file.attr("flush")();
        }
    }
    global("logging").attr("shutdown")();

    // The run ignores the stop signals from its exit hooks on, and an ignored signal stays
    // ignored across exec: the viewer gets their default actions back, to be stopped as any
    // program is (a SIGHUP ignored from the run's start, as under nohup, stays ignored).
    py::object signal = global("signal");
    py::object stopping = global("StopSignals").attr("active");
    py::list defaults;
    defaults.append(signal.attr("SIGINT"));
    defaults.append(signal.attr("SIGTERM"));
    if (stopping.is_none() || tk::contains(stopping.attr("taken"), signal.attr("SIGHUP"))) {
        defaults.append(signal.attr("SIGHUP"));
    }
    for (py::handle signum : defaults) {
        signal.attr("signal")(signum, signal.attr("SIG_DFL"));
    }

    global("os").attr("execl")(program, "tessel logs view", "logs", "view", "--archive", archive,
                               "--host", host, "--port", port, "--no-browser", "--reuse-port");
    return py::none();
}

py::object liveview_print_tip(const tk::Args&) {
    tk::builtin("print")(kTip);
    return py::none();
}

}  // namespace

TK_MODULE(logs, m) {
    tk::init(m);
    // Nothing here uses `pathlib` or `LogViewerServer`; a framework without them must still fail
    // the module's loading, as a failed import of any other name does.
    tk::import_modules(
        m, {"os", "atexit", "shutil", "signal", "socket", "logging", "pathlib", "subprocess"});
    tk::import_from(m, "tessel.brisko.plugins.bases", {"BasePlugin"});
    tk::import_from(m, "tessel.brisko.stopping", {"StopSignals"});
    // `warnings` here is the framework's module of that name, not the standard one.
    tk::import_from(m, "tessel.log", {"managed_handlers", "TaskLogHandler", "warnings"});
    tk::import_from(m, "tessel.log.commands.server", {"LogViewerServer"});
    m.attr("logger") = tk::logger(kModule);
    // The runner's logger, which the job log's pre-task stage takes in every task child: made
    // here, in the job process, so that each child finds it made rather than making it and
    // re-parenting every runner logger below it (memory each child would copy).
    tk::logger("tessel.brisko");

    py::tuple bases = py::make_tuple(m.attr("BasePlugin"));

    tk::ClassBuilder tasklog(m, "TaskLogPlugin", bases, kTaskLogDoc);
    tasklog.method("__init__", {"self", tk::varargs("args"), tk::varkw("kwargs")}, tasklog_init);
    tasklog.method("pre_task", {"self", "task"}, tasklog_pre_task);
    tasklog.method("post_task", {"self", "task"}, tasklog_post_task);
    tasklog.finish();

    tk::ClassBuilder joblog(m, "JobLogPlugin", bases, kJobLogDoc);
    joblog.method("pre_job", {"self", "job"}, joblog_pre_job);
    joblog.method("pre_task", {"self", "task"}, joblog_pre_task);
    joblog.method("post_task", {"self", "task"}, joblog_post_task);
    joblog.method("post_job", {"self", "job"}, joblog_post_job);
    joblog.finish();

    tk::ClassBuilder warnings(m, "LogWarnings", bases, kLogWarningsDoc);
    warnings.method("pre_job", {"self"}, warnings_pre_job);
    warnings.finish();

    tk::ClassBuilder liveview(m, "LiveviewPlugin", bases, kLiveviewDoc);
    liveview.classmethod("configure_parser",
                         {"cls", "parser", tk::Param("legacy_cli", py::bool_(true))},
                         liveview_configure_parser);
    liveview.method("pre_job", {"self"}, liveview_pre_job);
    liveview.method("post_job", {"self"}, liveview_post_job);
    liveview.method("hijack_main", {"self"}, liveview_hijack_main);
    liveview.method("print_tip", {"self"}, liveview_print_tip);
    liveview.finish();
}
