// Tasks of a job: each runs one test script under a test harness in a forked child, between
// the pre-task and post-task plugin stages, and hands its result back through the run's
// multiprocessing manager; the task manager holds them, and the run shortcuts start and wait.
#include "toolkit.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char* kModule = "tessel.brisko.tasks";

// How long the task manager waits for a task child after SIGTERM before it kills it: a child
// that ignores SIGTERM must not keep the job waiting for ever.
constexpr double kTerminateJoinSeconds = 3.0;

// How long the processes of a task tree, and those the tasks left behind, get to end after
// SIGTERM before they are killed.
constexpr int kTreeGraceSeconds = 1;

constexpr tk::Globals global(kModule);

// ---------------------------------------------------------------------------------------------
// Task: construction and properties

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

// What the job process does for every task (construction, start, wait, reaping) looks its names
// up with tk::name: it forks for every task, and each temporary string is a page copied.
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
    self.attr(tk::name("testscript")) =
        global("os").attr(tk::name("path")).attr(tk::name("abspath"))(a["testscript"]);
    self.attr(tk::name("harness")) =
        global("importlib").attr(tk::name("import_module"))(a["test_harness"]);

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
    return tk::percent("Task '%s' ended without storing a result: its process %s",
                       py::make_tuple(self.attr("name"), how));
}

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
        return global("Errored").attr("clone")(
            "reason"_a = tk::percent("Task '%s' was terminated before it stored a result",
                                     py::make_tuple(self.attr("name"))));
    }
    return global("Passed");
}

// The error that every request to the run's manager raises once the manager is gone.
py::object manager_lost() {
    return tk::global("tessel.brisko.synchro", "ManagerLost");
}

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
                   manager_lost().ptr());
    return read;
}

// What a task that has ended stored, kept in the job process for the case that the manager is
// lost later: the manager is still asked first at every read.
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
    return unstored_result(self);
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
// Task: the child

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

py::object task_run(const tk::Args& a) {
    py::object self = a.self();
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
    py::object lost = manager_lost();
    tk::try_except(
        [&] {
            py::object stages = global("PluginStage");
            py::object plugins = self.attr("runtime").attr("plugins");
            plugins.attr("run")(self, "stage"_a = stages.attr("pre_task"));

            if (tk::truth(plugins.attr("has_errors")("stage"_a = stages.attr("pre_task")))) {
                // A broken pre-task setup blocks the task; the harness must not run on it.
                self.attr("result") = tk::iadd(self.attr("result"), global("Blocked"));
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
                   manager_lost().ptr());
}

py::object task_error_handler(const tk::Args& a) {
    py::object self = a.self();
    py::tuple info = global("sys").attr("exc_info")();
    py::object error = global("utils").attr("filter_exception")(info[0], info[1], info[2]);
    store_unless_lost(self, "error", error);

    py::object basename = global("os").attr("path").attr("basename")(self.attr("testscript"));
    py::str reason = tk::percent("Caught error during task execution: %s: %s",
                                 py::make_tuple(self.attr("name"), basename));
    py::str message = tk::percent("%s\n%s", py::make_tuple(reason, error));
    store_unless_lost(self, "result",
                      global("Errored").attr("clone")("reason"_a = reason, "data"_a = error));
    self.attr("runtime").attr("reporter").attr("client").attr("add_detail")("detail"_a = message);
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

// The child starts with every object of the job process frozen for its garbage collector: a
// collection there then never walks the job process's objects, each of which it would copy on
// its first touch. The job process's own collector is left as it was.
py::object task_start(const tk::Args& a) {
    tk::global("gc", "freeze")();
    tk::try_finally([&] { a.super().attr(tk::name("start"))(); },
                    [&] { tk::global("gc", "unfreeze")(); });
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Task: waiting and termination

// The child's process descriptor, readable once the child has ended; -1 where the kernel has
// none, or when the process is gone.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    return -1;
#endif
}

// Waits until the descriptor is readable or `seconds` have passed. Signal handlers run meanwhile;
// one that raises ends the wait with its error.
void wait_readable(int fd, double seconds) {
    using Clock = std::chrono::steady_clock;
    // Past a year the limit makes no difference; NaN counts as none left.
    double limit = std::isnan(seconds) ? 0.0 : std::min(seconds, 3.2e7);
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(std::max(limit, 0.0)));
    for (;;) {
        double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        // At most what poll() takes (some 24 days); a longer wait goes round again.
        double milliseconds = std::min(std::ceil(std::max(left, 0.0) * 1000), 2147483647.0);
        pollfd ready{fd, POLLIN, 0};
        int got = 0;
        int error = 0;
        {
            py::gil_scoped_release released;
            got = ::poll(&ready, 1, static_cast<int>(milliseconds));
            error = errno;
        }
        if (got > 0 || (got == 0 && Clock::now() >= deadline)) {
            return;
        }
        if (got < 0 && error != EINTR) {
            errno = error;
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set();
        }
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
    }
}

// Waits up to `timeout` seconds for the child's end, and reaps it when it has ended. The
// process class waits on a pipe that the child holds open, and so does any process the child
// left behind with its descriptors; the child's own end is what counts here.
void wait_for_end(const py::object& self, const py::object& timeout) {
    double seconds = PyFloat_AsDouble(timeout.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    int pidfd = open_pidfd(self.attr(tk::name("pid")).cast<pid_t>());
    if (pidfd >= 0) {
        tk::try_finally([&] { wait_readable(pidfd, seconds); }, [&] { ::close(pidfd); });
        self.attr(tk::name("is_alive"))();
        return;
    }
    // Without process descriptors (an older kernel): look again every 50 ms.
    py::object time = py::module_::import("time");
    py::object deadline = time.attr("monotonic")() + timeout;
    while (tk::truth(self.attr("is_alive")())) {
        py::object left = deadline - time.attr("monotonic")();
        if (!(left > py::float_(0.0))) {
            return;
        }
        time.attr("sleep")(tk::builtin("min")(left, py::float_(0.05)));
    }
}

// Once the child is reaped, the two pipe ends that watched it are closed, as the process class
// itself would only when the task object goes: the task manager keeps every task for the whole
// run, and a run of a thousand tasks must not run out of descriptors. Nothing waits on them once
// the exit status is known; the sentinel reads None from then on, never a descriptor reused.
void release_ended(const py::object& self) {
    py::object popen = tk::getattr_or(self, "_popen", py::none());
    if (popen.is_none() || popen.attr(tk::name("returncode")).is_none()) {
        return;
    }
    py::object finalizer = tk::getattr_or(popen, "finalizer", py::none());
    if (finalizer.is_none()) {
        return;
    }
    finalizer();
    // Spent: the task manager keeps the handle for the whole run, not its finalizer.
    popen.attr(tk::name("finalizer")) = py::none();
    self.attr(tk::name("_sentinel")) = py::none();
}

py::object task_join(const tk::Args& a) {
    py::object self = a.self();
    py::object timeout = a["timeout"];
    // Without a limit the process class waits for the child's exit status itself; a task that
    // was never started gets the process class's own refusal.
    if (timeout.is_none() || tk::getattr_or(self, "_popen", py::none()).is_none()) {
        py::object joined = a.super().attr(tk::name("join"))(timeout);
        release_ended(self);
        return joined;
    }
    wait_for_end(self, timeout);
    release_ended(self);
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// What the tasks leave behind
//
// A process that a test step starts and does not end (a daemon of a double fork, a helper left
// running) must not outlive the run. The job process is the reaper of orphans below it, and so
// is each task child while it runs: an orphan of the test script stays in its task's tree,
// where stopping the tree finds it. At its end a task child tells the job process, through the
// pipe that watches it, which of its children it leaves; they are the job process's children
// from then on, and it ends them once the job file has returned.

// The process that keeps what its tasks leave behind (the job process); 0 where none does.
pid_t keeper_pid = 0;

// In a task child: its end of the pipe to the job process, told by what it is, so that a
// descriptor that the test script closed and reused is never written to.
struct ReportEnd {
    pid_t task = 0;
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
};
ReportEnd report_end;

// Appends the decimal digits of `value` and a blank; false when they do not fit.
bool append_number(char* buffer, size_t size, size_t& used, long value) {
    char digits[24];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && count < sizeof digits);
    if (used + count + 1 > size) {
        return false;
    }
    while (count > 0) {
        buffer[used++] = digits[--count];
    }
    buffer[used++] = ' ';
    return true;
}

// The children of every thread of this process, as blanks and numbers. Only system calls that a
// signal handler may make: it also runs when SIGTERM ends the task child.
size_t list_children(char* buffer, size_t size) {
    size_t used = 0;
    int tasks = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tasks < 0) {
        return 0;
    }
    alignas(8) char entries[2048];
    for (;;) {
        long got = ::syscall(SYS_getdents64, tasks, entries, sizeof entries);
        if (got <= 0) {
            break;
        }
        for (long offset = 0; offset < got;) {
            auto* entry = reinterpret_cast<struct dirent64*>(entries + offset);
            offset += entry->d_reclen;
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
                continue;
            }
            char path[64] = "/proc/self/task/";
            size_t length = std::strlen(path);
            size_t name = std::strlen(entry->d_name);
            if (length + name + sizeof "/children" > sizeof path) {
                continue;
            }
            std::memcpy(path + length, entry->d_name, name);
            std::memcpy(path + length + name, "/children", sizeof "/children");
            int children = ::open(path, O_RDONLY | O_CLOEXEC);
            if (children < 0) {
                continue;
            }
            // The file lists "pid pid ... ", each followed by a blank; what does not fit whole
            // is left out.
            ssize_t read = ::read(children, buffer + used, size - used);
            if (read > 0) {
                size_t end = used + static_cast<size_t>(read);
                while (end > used && buffer[end - 1] != ' ') {
                    --end;
                }
                used = end;
            }
            ::close(children);
        }
    }
    ::close(tasks);
    return used;
}

// In a task child at its end: tells the job process which children it leaves. One write of at
// most a pipe's atomic size, never blocking.
void report_left_behind() {
    if (report_end.task == 0 || ::getpid() != report_end.task) {
        return;
    }
    struct stat end{};
    if (::fstat(report_end.fd, &end) != 0 || end.st_dev != report_end.device ||
        end.st_ino != report_end.inode) {
        return;
    }
    char buffer[PIPE_BUF];
    size_t used = list_children(buffer, sizeof buffer);
    if (used == 0) {
        return;
    }
    int flags = ::fcntl(report_end.fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(report_end.fd, F_SETFL, flags | O_NONBLOCK);
    }
    while (::write(report_end.fd, buffer, used) < 0 && errno == EINTR) {
    }
}

// SIGTERM ends a task child as it always did, after it has told what it leaves.
void report_and_end(int signum) {
    int saved = errno;
    report_left_behind();
    struct sigaction fallback{};
    fallback.sa_handler = SIG_DFL;
    ::sigemptyset(&fallback.sa_mask);
    ::sigaction(signum, &fallback, nullptr);
    sigset_t unblocked;
    ::sigemptyset(&unblocked);
    ::sigaddset(&unblocked, signum);
    ::sigprocmask(SIG_UNBLOCK, &unblocked, nullptr);
    ::kill(::getpid(), signum);
    errno = saved;
}

// In a task child of a keeping job process, before the task runs: orphans below it become its
// own, and its end tells which it leaves. The descriptor is the child's end of the pipe whose
// other end the job process watches.
void keep_left_behind_in_child(int fd) {
    if (keeper_pid == 0 || keeper_pid != ::getppid()) {
        return;
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    struct stat end{};
    if (::fstat(fd, &end) != 0) {
        return;
    }
    report_end = ReportEnd{::getpid(), fd, end.st_dev, end.st_ino};
    struct sigaction action{};
    action.sa_handler = report_and_end;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
}

// In the job process, once a task child is reaped: the children it said it leaves, read from the
// pipe that watched it, without waiting (a process it left may hold the pipe open).
void read_left_behind(const py::object& handle) {
    if (keeper_pid != ::getpid()) {
        return;
    }
    py::object sentinel = tk::getattr_or(handle, "sentinel", py::none());
    if (sentinel.is_none()) {
        return;
    }
    int fd = sentinel.cast<int>();
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        return;
    }
    char buffer[PIPE_BUF];
    ssize_t got;
    do {
        got = ::read(fd, buffer, sizeof buffer);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        return;
    }
    py::list pids;
    long pid = -1;
    for (ssize_t i = 0; i < got; ++i) {
        char c = buffer[i];
        if (c >= '0' && c <= '9' && pid < 100000000) {
            pid = (pid < 0 ? 0 : pid * 10) + (c - '0');
        } else if (c == ' ' && pid > 0) {
            pids.append(py::int_(pid));
            pid = -1;
        } else {
            // Not what a task child writes: nothing of it is taken.
            return;
        }
    }
    handle.attr(tk::name("left_behind")) = pids;
}

py::object manager_become_reaper(const tk::Args&) {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    keeper_pid = ::getpid();
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// TaskPopen: the task child's process handle

// The task child's process handle: the fork start method's, with the work that the job process
// does for every task kept out of Python code. The job process forks once per task, and each
// fork makes every page of its memory copy-on-write: each object that Python code touches
// afterwards costs the job a page fault, and with several children running a page copy. What
// the process class's handle does in Python (flushing the standard streams, the two pipes, the
// fork, the finalizer that closes the pipe ends, waiting and reaping) is done here directly.

// The two pipe ends that watch a task child from the job process: the read end is the task's
// sentinel; the write end, while open, tells the child that its parent lives. Closed once, by the
// handle's finalizer or else when the handle goes, and only in the process that made them, as the
// process class's finalizer does: a forked child's copies are left to that child.
struct PipeEnds {
    PipeEnds(int read, int write) : read(read), write(write), owner(::getpid()) {}
    PipeEnds(const PipeEnds&) = delete;
    PipeEnds& operator=(const PipeEnds&) = delete;

    int read;
    int write;
    pid_t owner;

    void close() {
        if (::getpid() != owner) {
            return;
        }
        for (int* end : {&read, &write}) {
            if (*end >= 0) {
                ::close(*end);
                *end = -1;
            }
        }
    }

    ~PipeEnds() { close(); }
};

constexpr const char* kPipeEnds = "tessel.brisko.tasks.PipeEnds";

void delete_pipe_ends(PyObject* holder) {
    delete static_cast<PipeEnds*>(PyCapsule_GetPointer(holder, kPipeEnds));
}

PyObject* close_pipe_ends(PyObject* holder, PyObject*) {
    auto* ends = static_cast<PipeEnds*>(PyCapsule_GetPointer(holder, kPipeEnds));
    if (ends == nullptr) {
        return nullptr;
    }
    ends->close();
    Py_RETURN_NONE;
}

PyMethodDef close_pipe_ends_method = {"finalizer", close_pipe_ends, METH_NOARGS,
                                      "Closes the job process's ends of the child's pipes."};

// The handle's finalizer: a built-in function bound to the pipe ends, which the ends outlive
// until it goes. Two small objects, where a pybind11 function would build its signature text
// and records for every task.
py::object pipe_ends_finalizer(int read, int write) {
    auto ends = std::make_unique<PipeEnds>(read, write);
    PyObject* holder = PyCapsule_New(ends.get(), kPipeEnds, delete_pipe_ends);
    if (holder == nullptr) {
        throw py::error_already_set();
    }
    ends.release();
    auto owner = py::reinterpret_steal<py::object>(holder);
    PyObject* finalizer = PyCFunction_NewEx(&close_pipe_ends_method, holder, nullptr);
    if (finalizer == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(finalizer);
}

// os.pipe(): both ends close on exec.
std::pair<int, int> make_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    return {ends[0], ends[1]};
}

// multiprocessing's flush before a fork, so that nothing buffered is written twice.
void flush_std_streams() {
    py::object sys = global("sys");
    for (const char* name : {"stdout", "stderr"}) {
        try {
            sys.attr(tk::name(name)).attr(tk::name("flush"))();
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_AttributeError) && !error.matches(PyExc_ValueError)) {
                throw;
            }
        }
    }
}

// os.waitstatus_to_exitcode().
int exit_code(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return -WTERMSIG(status);
    }
    tk::raise(PyExc_ValueError, tk::percent("invalid wait status: %i", py::int_(status)));
}

// The process class's poll, which cannot lose the child's exit status: the process class's own
// reaps the child and then records its status in Python code, where a signal handler may raise
// in between (SIGTERM to the whole process group ends the child and interrupts the job's wait at
// one moment): the child is then gone with no status, reads as alive to every later look, and its
// end is never reported. Here no Python code runs between the reaping and the record, so a
// pending handler raises only after both. A handler that raises while the wait is interrupted
// leaves the child unreaped, for the next look.
py::object poll_child(const py::object& self, int flag) {
    py::object returncode = self.attr(tk::name("returncode"));
    if (!returncode.is_none()) {
        return returncode;
    }
    auto pid = self.attr(tk::name("pid")).cast<pid_t>();
    int status = 0;
    pid_t reaped;
    for (;;) {
        int error = 0;
        {
            py::gil_scoped_release released;
            reaped = ::waitpid(pid, &status, flag);
            error = errno;
        }
        if (reaped >= 0) {
            break;
        }
        // As the process class: a child not (or no longer) this process's to reap reads as
        // running.
        if (error != EINTR) {
            return py::none();
        }
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
    }
    if (reaped == pid) {
        self.attr(tk::name("returncode")) = py::int_(exit_code(status));
        read_left_behind(self);
    }
    return self.attr(tk::name("returncode"));
}

// Forks the child, as the fork start method does: the child runs the process object's bootstrap
// and exits with its exit code; the parent keeps its ends of the two pipes.
void launch(const py::object& self, const py::object& process_obj) {
    auto [parent_r, child_w] = make_pipe();
    std::pair<int, int> second;
    try {
        second = make_pipe();
    } catch (py::error_already_set&) {
        ::close(parent_r);
        ::close(child_w);
        throw;
    }
    auto [child_r, parent_w] = second;
    py::object pid;
    try {
        pid = global("os").attr(tk::name("fork"))();
    } catch (py::error_already_set&) {
        for (int end : {parent_r, child_w, child_r, parent_w}) {
            ::close(end);
        }
        throw;
    }
    self.attr(tk::name("pid")) = pid;
    if (pid.cast<long>() == 0) {
        int code = 1;
        ::close(parent_r);
        ::close(parent_w);
        keep_left_behind_in_child(child_w);
        try {
            code =
                process_obj.attr(tk::name("_bootstrap"))("parent_sentinel"_a = child_r).cast<int>();
        } catch (...) {
            // As the fork start method's `finally: os._exit(code)`: the child never returns.
        }
        report_left_behind();
        ::_exit(code);
    }
    ::close(child_w);
    ::close(child_r);
    self.attr(tk::name("finalizer")) = pipe_ends_finalizer(parent_r, parent_w);
    self.attr(tk::name("sentinel")) = py::int_(parent_r);
}

py::object handle_init(const tk::Args& a) {
    py::object self = a.self();
    flush_std_streams();
    self.attr(tk::name("returncode")) = py::none();
    self.attr(tk::name("finalizer")) = py::none();
    launch(self, a["process_obj"]);
    return py::none();
}

py::object handle_wait(const tk::Args& a) {
    py::object self = a.self();
    py::object timeout = a["timeout"];
    if (!self.attr(tk::name("returncode")).is_none()) {
        return self.attr(tk::name("returncode"));
    }
    if (!timeout.is_none()) {
        py::object wait = py::module_::import("multiprocessing.connection").attr(tk::name("wait"));
        if (!tk::truth(wait(py::make_tuple(self.attr(tk::name("sentinel"))), timeout))) {
            return py::none();
        }
    }
    bool now = !timeout.is_none() && timeout.equal(py::float_(0.0));
    return poll_child(self, now ? WNOHANG : 0);
}

// After SIGTERM, the task's child gets a bounded time to end before it is killed, and is then
// reaped: a stopped task must not outlive the call that stopped it.
void reap_stopped(const py::object& task) {
    task.attr("join")(kTerminateJoinSeconds);
    if (tk::truth(task.attr("is_alive")())) {
        global("logger").attr("warning")(
            "Task '%s' did not end within %s seconds of SIGTERM; killing it", task.attr("taskid"),
            kTerminateJoinSeconds);
        task.attr("kill")();
        task.attr("join")();
    }
}

py::object task_wait(const tk::Args& a) {
    py::object self = a.self();
    py::object max_runtime = a["max_runtime"];
    self.attr(tk::name("join"))(max_runtime);
    if (!tk::truth(self.attr(tk::name("is_alive"))())) {
        return py::none();
    }
    self.attr("terminate")();
    // Reaped before raising, so that the job never finds it again as a dangling task.
    reap_stopped(self);
    tk::raise(PyExc_TimeoutError,
              tk::percent("Task '%s' has exceeded its max runtime of '%s' seconds. It has been "
                          "terminated forcefully.",
                          py::make_tuple(self.attr("taskid"), max_runtime)));
}

// A descendant may have ended since the listing; its name is then gone with it.
py::str descendant_name(const py::handle& process) {
    py::str name;
    tk::try_except([&] { name = py::str(process.attr("name")()); },
                   [&](py::error_already_set&) {
                       name = tk::percent("(pid %s, ended)", py::make_tuple(process.attr("pid")));
                   });
    return name;
}

void signal_descendant(const py::handle& process, const char* verb, const py::object& taskid,
                       const char* method) {
    global("logger").attr("debug")(tk::percent(
        "%s task %s child process: %s", py::make_tuple(verb, taskid, descendant_name(process))));
    tk::try_except([&] { process.attr(method)(); }, [](py::error_already_set&) {});
}

py::object task_terminate(const tk::Args& a) {
    py::object self = a.self();
    // A pid names the task's child only while that child runs; once reaped it may be anyone's.
    if (!tk::truth(self.attr("is_alive")())) {
        return py::none();
    }
    py::object psutil = global("psutil");
    py::list descendants;
    tk::try_except(
        [&] {
            py::object process = psutil.attr("Process")(self.attr("pid"));
            descendants = py::list(process.attr("children")("recursive"_a = true));
        },
        [](py::error_already_set&) {}, psutil.attr("NoSuchProcess").ptr());

    py::object taskid = self.attr("taskid");
    for (auto process : descendants) {
        signal_descendant(process, "terminating", taskid, "terminate");
    }
    py::tuple waited = psutil.attr("wait_procs")(descendants, "timeout"_a = kTreeGraceSeconds);
    for (auto process : waited[1]) {
        signal_descendant(process, "killing", taskid, "kill");
    }
    a.super().attr("terminate")();
    self.attr("_terminated") = py::bool_(true);
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// TaskManager

py::object manager_init(const tk::Args& a) {
    py::object self = a.self();
    a.super().attr("__init__")(*a["args"], **a["kwargs"]);
    self.attr("_tasks") = py::list();
    self.attr("skipped_task_count") = py::int_(0);
    return py::none();
}

py::object manager_getitem(const tk::Args& a) {
    py::object self = a.self();
    py::object index = a["index"];
    py::object tasks = self.attr("_tasks");
    if (py::isinstance<py::int_>(index) || py::isinstance<py::slice>(index)) {
        return tasks[index];
    }
    for (auto task : tasks) {
        py::object taskid = task.attr("taskid");
        if (taskid.equal(index)) {
            return py::reinterpret_borrow<py::object>(task);
        }
    }
    tk::raise(PyExc_ValueError, tk::percent("No such task known: %s", py::make_tuple(index)));
}

py::object manager_terminate(const tk::Args& a) {
    for (auto task : a.self().attr("_tasks")) {
        task.attr("terminate")();
        // A task never started has no process to join; the process class refuses to try.
        if (task.attr("pid").is_none()) {
            continue;
        }
        reap_stopped(py::reinterpret_borrow<py::object>(task));
    }
    return py::none();
}

// The property `name` (result or error) of each of `tasks`; a null object where the task's
// namespace holds none, for the caller to answer as the property does. The run's manager reads
// the namespaces of all tasks whose class keeps the property as it is in one request, where
// each task's own read costs a round trip.
std::vector<py::object> read_shared(const py::object& self, const py::list& tasks,
                                    const char* name) {
    std::vector<py::object> values(tasks.size());
    py::object own = global("Task").attr(name);
    py::object synchro = tk::getattr_or(self.attr("runtime"), "synchro", py::none());
    py::object read = tk::getattr_or(synchro, "read_attribute", py::none());
    py::list batched;
    std::vector<size_t> positions;
    for (size_t i = 0; i < tasks.size(); ++i) {
        py::object task = tasks[i];
        if (!read.is_none() && tk::getattr_or(py::type::of(task), name, py::none()).is(own)) {
            batched.append(task.attr("_shared_ns"));
            positions.push_back(i);
        } else {
            values[i] = task.attr(name);
        }
    }
    if (positions.empty()) {
        return values;
    }
    py::list pairs;
    bool lost = false;
    tk::try_except([&] { pairs = read(batched, name); },
                   [&](py::error_already_set&) { lost = true; }, manager_lost().ptr());
    if (lost) {
        // Each task's own property answers for what can no longer be read.
        for (size_t position : positions) {
            values[position] = tasks[position].attr(name);
        }
        return values;
    }
    for (size_t k = 0; k < positions.size(); ++k) {
        auto pair = tk::unpack(pairs[k], 2);
        if (tk::truth(pair[0])) {
            values[positions[k]] = pair[1];
        }
    }
    return values;
}

// The job process is the one that knows how each task ended (a child killed, stopped on a
// time-out or blocked before its harness ran has not reported it), so it has the last word on
// each task's result in the run's reports: every ended task's, in one message.
py::object manager_report_results(const tk::Args& a) {
    py::object self = a.self();
    py::object client = tk::getattr_or(self.attr("runtime").attr("reporter"), "client", py::none());
    if (client.is_none()) {
        return py::none();
    }
    py::list ended;
    for (auto task : self.attr("_tasks")) {
        // Never started, or somehow still running: there is no end to report.
        if (!tk::getattr_or(task, "exitcode", py::none()).is_none()) {
            ended.append(task);
        }
    }
    if (ended.size() == 0) {
        return py::none();
    }
    py::object result_type = py::module_::import("tessel.results").attr("Result");
    std::vector<py::object> results = read_shared(self, ended, "result");
    py::list ends;
    for (size_t i = 0; i < ended.size(); ++i) {
        py::object task = ended[i];
        py::object result = results[i] ? results[i] : unstored_result(task);
        py::dict fields;
        fields["id"] = task.attr("taskid");
        fields["testscript"] = task.attr("testscript");
        if (py::isinstance(result, result_type)) {
            fields["result"] = result;
        }
        ends.append(fields);
    }
    client.attr("end_tasks")(ends);
    return py::none();
}

// Ends what the tasks left behind (see "What the tasks leave behind"): each process a task child
// said it left, while it is still this process's child, with its descendants; SIGTERM, then
// SIGKILL after the grace, all named in one warning. Each is reaped by its own pid: a wait for
// any child would take a task's exit status from its handle.
py::object manager_end_left_behind(const tk::Args& a) {
    py::object psutil = global("psutil");
    py::object no_such = psutil.attr("NoSuchProcess");
    py::object zombie = psutil.attr("STATUS_ZOMBIE");
    pid_t self_pid = ::getpid();
    py::list processes;
    py::list names;
    for (auto task : a.self().attr("_tasks")) {
        py::object handle = tk::getattr_or(task, "_popen", py::none());
        py::object left = tk::getattr_or(handle, "left_behind", py::none());
        if (left.is_none()) {
            continue;
        }
        handle.attr("left_behind") = py::none();
        for (auto pid : left) {
            tk::try_except(
                [&] {
                    py::object process = psutil.attr("Process")(pid);
                    if (process.attr("ppid")().cast<pid_t>() != self_pid) {
                        return;
                    }
                    if (process.attr("status")().equal(zombie)) {
                        // Ended on its own: only reaped.
                        ::waitpid(pid.cast<pid_t>(), nullptr, WNOHANG);
                        return;
                    }
                    py::list tree;
                    tree.append(process);
                    for (auto below : process.attr("children")("recursive"_a = true)) {
                        tree.append(below);
                    }
                    for (auto member : tree) {
                        processes.append(member);
                        names.append(
                            tk::percent("%s %s (task %s)",
                                        py::make_tuple(member.attr("pid"), descendant_name(member),
                                                       task.attr("taskid"))));
                    }
                },
                [](py::error_already_set&) {}, no_such.ptr());
        }
    }
    if (processes.size() == 0) {
        return py::none();
    }
    global("logger").attr("warning")("Ending the processes that the tasks left behind: %s",
                                     py::str(", ").attr("join")(names));
    for (auto process : processes) {
        tk::try_except([&] { process.attr("terminate")(); }, [](py::error_already_set&) {});
    }
    py::object wait_procs = psutil.attr("wait_procs");
    py::tuple waited = wait_procs(processes, "timeout"_a = kTreeGraceSeconds);
    py::list stubborn(waited[1]);
    for (auto process : stubborn) {
        tk::try_except([&] { process.attr("kill")(); }, [](py::error_already_set&) {});
    }
    wait_procs(stubborn, "timeout"_a = kTreeGraceSeconds);
    // A descendant whose parent ended first became this process's child: reaped here, by its
    // pid, once it is a zombie (which keeps its pid from being taken by another process).
    for (auto process : processes) {
        tk::try_except(
            [&] {
                // is_running() first: the pid may be another process's by now.
                if (tk::truth(process.attr("is_running")()) &&
                    process.attr("ppid")().cast<pid_t>() == self_pid &&
                    process.attr("status")().equal(zombie)) {
                    ::waitpid(process.attr("pid").cast<pid_t>(), nullptr, WNOHANG);
                }
            },
            [](py::error_already_set&) {});
    }
    return py::none();
}

py::tuple alive_tasks(const py::object& self) {
    py::list kept;
    for (auto task : self.attr("_tasks")) {
        if (tk::truth(task.attr("is_alive")())) {
            kept.append(task);
        }
    }
    return py::tuple(kept);
}

py::object manager_errors(const tk::Args& a) {
    py::list tasks = a.self().attr("_tasks");
    std::vector<py::object> errors = read_shared(a.self(), tasks, "error");
    py::list kept;
    for (size_t i = 0; i < tasks.size(); ++i) {
        if (errors[i] && tk::truth(errors[i])) {
            kept.append(tasks[i]);
        }
    }
    return py::tuple(kept);
}

py::object manager_result(const tk::Args& a) {
    py::list tasks = a.self().attr("_tasks");
    std::vector<py::object> values = read_shared(a.self(), tasks, "result");
    py::list results;
    for (size_t i = 0; i < tasks.size(); ++i) {
        results.append(values[i] ? values[i] : unstored_result(tasks[i].cast<py::object>()));
    }
    return tk::builtin("sum")(results);
}

// Both run shortcuts: build, start, wait, and hand back the result.
py::object run_task(const py::tuple& args, const py::dict& kwargs, const py::object& max_runtime) {
    py::object task = global("Task")(*args, **kwargs);
    task.attr(tk::name("start"))();
    task.attr(tk::name("wait"))(max_runtime);
    return task.attr(tk::name("result"));
}

py::dict with_runtime(const tk::Args& a) {
    py::dict kwargs = a["kwargs"];
    if (!kwargs.contains("runtime")) {
        kwargs["runtime"] = a.self().attr(tk::name("runtime"));
    }
    return kwargs;
}

}  // namespace

TK_MODULE(tasks, m) {
    tk::init(m);

    tk::import_modules(m, {"os", "sys", "psutil", "logging", "inspect", "importlib"});
    tk::import_from(m, "tessel.brisko", {"utils"});
    tk::import_from(m, "tessel.brisko.base", {"Component"});
    tk::import_from(m, "tessel.brisko.plugins.stages", {"PluginStage"});
    tk::import_from(m, "tessel.results", {"Errored", "Blocked", "Passed"});
    tk::import_from(m, "tessel.results.context", {"TestableId"});
    tk::import_from(m, "tessel.utils", {"sig_handlers"});
    // Tasks always fork, whatever the interpreter's default start method.
    m.attr("multiprocessing") = py::module_::import("multiprocessing").attr("get_context")("fork");
    // Marks the runner's own modules, as job and bases do; nothing in the runner reads it.
    m.attr("__brisko_infra__") = py::bool_(true);
    m.attr("logger") = tk::logger(kModule);

    tk::ClassBuilder manager(m, "TaskManager", py::make_tuple(m.attr("Component")),
                             "The tasks of the job, in the order they registered.");
    manager.method("__init__", {"self", tk::varargs("args"), tk::varkw("kwargs")}, manager_init);
    manager.method("__iter__", {"self"},
                   [](const tk::Args& a) { return tk::builtin("iter")(a.self().attr("_tasks")); });
    manager.method("__len__", {"self"}, [](const tk::Args& a) -> py::object {
        return py::int_(py::len(a.self().attr(tk::name("_tasks"))));
    });
    manager.method("__getitem__", {"self", "index"}, manager_getitem,
                   "The task at a position (a list for a slice), or the first with that task id.");
    manager.property(
        "error_str",
        [](const tk::Args& a) -> py::object {
            auto failed = py::len(a.self().attr("errors"));
            if (failed > 0) {
                return tk::percent("(%s failed to run)", py::make_tuple(failed));
            }
            return py::str("");
        },
        nullptr, "\"(N failed to run)\" when N tasks have an error, else the empty text.");
    manager.property(
        "count",
        [](const tk::Args& a) -> py::object {
            return py::int_(py::len(a.self().attr(tk::name("_tasks"))));
        },
        nullptr, "The number of registered tasks.");
    manager.method("terminate", {"self"}, manager_terminate,
                   "Stops every registered task's process tree and waits for its end.");
    manager.method("become_reaper", {"self"}, manager_become_reaper,
                   "Makes this process (the job process) the reaper of what its tasks leave "
                   "behind, for end_left_behind() to end.");
    manager.method("end_left_behind", {"self"}, manager_end_left_behind,
                   "Ends the processes that the tasks left behind, naming them in one warning.");
    manager.method("report_results", {"self"}, manager_report_results,
                   "Reports the end of every task that ran, with its result as read here, to "
                   "the run's report service.");
    manager.method(
        "register", {"self", "task"},
        [](const tk::Args& a) {
            a.self().attr(tk::name("_tasks")).attr(tk::name("append"))(a["task"]);
            return py::none();
        },
        "Adds a task to the job's tasks.");
    manager.property(
        "active", [](const tk::Args& a) { return alive_tasks(a.self()); }, nullptr,
        "The registered tasks whose process is alive.");
    manager.property("errors", manager_errors, nullptr, "The registered tasks that have an error.");
    manager.property("result", manager_result, nullptr,
                     "The roll-up of the registered tasks' results (the int 0 without tasks).");
    manager.method(
        "Task", {"self", tk::varargs("args"), tk::varkw("kwargs")},
        [](const tk::Args& a) {
            py::tuple args = a["args"];
            return global("Task")(*args, **with_runtime(a));
        },
        "A new task of this run, not started.");
    manager.method(
        "run",
        {"self", tk::varargs("args"), tk::kwonly("max_runtime", py::none()), tk::varkw("kwargs")},
        [](const tk::Args& a) { return run_task(a["args"], with_runtime(a), a["max_runtime"]); },
        "Runs a task of this run to its end and returns its result.");
    manager.finish();

    tk::ClassBuilder handle(
        m, "TaskPopen",
        py::make_tuple(py::module_::import("multiprocessing.popen_fork").attr("Popen")),
        "The process handle of a task's child; its end, once reaped, is always recorded.");
    handle.method("__init__", {"self", "process_obj"}, handle_init,
                  "Forks the child of the process object.");
    handle.method(
        "poll", {"self", tk::Param("flag", m.attr("os").attr("WNOHANG"))},
        [](const tk::Args& a) { return poll_child(a.self(), a["flag"].cast<int>()); },
        "The child's exit code once it has ended (waiting for it with flag 0), else "
        "None.");
    handle.method("wait", {"self", tk::Param("timeout", py::none())}, handle_wait,
                  "The child's exit code once it has ended within timeout seconds (no limit with "
                  "None), else None.");
    handle.method(
        "_launch", {"self", "process_obj"},
        [](const tk::Args& a) {
            launch(a.self(), a["process_obj"]);
            return py::none();
        },
        "Forks the child: it runs the process object's bootstrap and exits with its code.");
    handle.finish();

    tk::ClassBuilder task(m, "Task", py::make_tuple(m.attr("multiprocessing").attr("Process")),
                          "One test script run under a test harness in a forked child process.");
    task.method("__init__",
                {"self", "testscript", tk::Param("taskid", py::none()),
                 tk::Param("test_harness", py::str("tessel.quintest")),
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
    task.method("join", {"self", tk::Param("timeout", py::none())}, task_join,
                "Waits up to timeout seconds (no limit with None) for the child's end.");
    task.method("wait", {"self", tk::Param("max_runtime", py::none())}, task_wait,
                "Waits for the child; past max_runtime seconds stops its tree and raises "
                "TimeoutError.");
    task.method("terminate", {"self"}, task_terminate,
                "Stops the running task's process tree: its descendants, then its child.");
    task.finish();

    tk::def_function(
        m, "run", {tk::varargs("args"), tk::kwonly("max_runtime", py::none()), tk::varkw("kwargs")},
        [](const tk::Args& a) {
            py::dict kwargs = a["kwargs"];
            if (kwargs.contains("testbed")) {
                global("logger").attr("warning")(
                    "Attempting to run task with testbed argument inside jobfile. This may result "
                    "in pre-job plugins using a different testbed than intended.\n"
                    "Use --testbed-file argument to ensure consistency.");
            }
            return run_task(a["args"], kwargs, a["max_runtime"]);
        },
        "Runs a task to its end and returns its result.");
}
