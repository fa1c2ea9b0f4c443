// TaskPopen, the process handle that forks a task's child, and the methods of Task that wait for
// that child and stop its process tree.
#include "tasks.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <utility>

namespace tessel_tasks {
namespace {

// How long the task manager waits for a task child after SIGTERM before it kills it: a child
// that ignores SIGTERM must not keep the job waiting for ever.
constexpr double kTerminateJoinSeconds = 3.0;

// ---------------------------------------------------------------------------------------------
// TaskPopen: the task child's process handle

// The task child's process handle: the fork start method's, with the work that the job process
// does for every task kept out of Python code. The job process forks once per task, and each
// fork makes every page of its memory copy-on-write: each object that Python code touches
// afterwards costs the job a page fault, and with several children running a page copy. What
// the process class's handle does in Python (flushing the standard streams, the two pipes, the
// fork, the finalizer that closes the pipe ends, waiting and reaping) is done here directly.

// The descriptors that watch a task child from the job process. The two pipe ends: the read end
// is the task's sentinel; the write end, while open, tells the child that its parent lives. And
// the child's process descriptor (-1 where the kernel has none), which stands for that child
// alone, also once its pid has been reaped and taken by another process: it is what signals the
// child and what waits for its end. Closed once, by the handle's finalizer (called as soon as
// the child's exit status is known, or later for a sentinel the job holds) or else when the
// handle goes, and only in the process that made them, as the process class's finalizer does: a
// forked child's copies are left to that child.
struct PipeEnds {
    PipeEnds(int read_end, int write_end, int process_end)
        : read(read_end), write(write_end), process(process_end), owner(::getpid()) {}
    PipeEnds(const PipeEnds&) = delete;
    PipeEnds& operator=(const PipeEnds&) = delete;

    int read;
    int write;
    int process;
    pid_t owner;
    // Whether the job has read the task's sentinel: it may be waiting on that number.
    bool held = false;

    void close() {
        close_end(read);
        close_end(write);
        close_end(process);
    }

    void close_end(int& end) {
        if (::getpid() == owner && end >= 0) {
            ::close(end);
            end = -1;
        }
    }

    // The child's process descriptor where this process made it, else -1: a forked process's
    // copy may have been closed, and its number taken for something else.
    int own_process() const { return ::getpid() == owner ? process : -1; }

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

// The pipe ends behind a handle's finalizer; null once it is spent (or not one of ours).
PipeEnds* pipe_ends_of(const py::object& finalizer) {
    if (finalizer.is_none() || !PyCFunction_Check(finalizer.ptr())) {
        return nullptr;
    }
    PyObject* holder = PyCFunction_GET_SELF(finalizer.ptr());
    if (holder == nullptr || !PyCapsule_IsValid(holder, kPipeEnds)) {
        return nullptr;
    }
    return static_cast<PipeEnds*>(PyCapsule_GetPointer(holder, kPipeEnds));
}

// The handle's finalizer: a built-in function bound to the pipe ends, which the ends outlive
// until it goes. Two small objects, where a pybind11 function would build its signature text
// and records for every task.
py::object pipe_ends_finalizer(int read, int write, int process) {
    auto ends = std::make_unique<PipeEnds>(read, write, process);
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

// Closes what is left of the handle's pipe ends. The sentinel reads None from then on, never a
// descriptor number that may since have been reused.
void release_pipes(const py::object& self) {
    py::object finalizer = self.attr(tk::name("finalizer"));
    if (finalizer.is_none()) {
        return;
    }
    // Spent: the task manager keeps the handle for the whole run, not its finalizer.
    self.attr(tk::name("finalizer")) = py::none();
    self.attr(tk::name("sentinel")) = py::none();
    finalizer();
}

// Once the child's exit status is known, nothing of the runner waits on the pipe ends any more:
// they are closed at once, as the process class itself would only when the handle goes. The task
// manager keeps every task for the whole run, and a run of a thousand tasks, each seen to end
// only through is_alive(), must not run out of descriptors. A sentinel that the job has read is
// the exception: the job may be waiting on that number with the other sentinels it holds, and
// a number closed now would come back for the next task's pipe, whose wait would then stand for
// this task's. Its read end stays open until the job joins the task or closes it; the write end
// and the process descriptor tell of a child that has ended nothing, and go now.
void release_ended(const py::object& self) {
    PipeEnds* ends = pipe_ends_of(self.attr(tk::name("finalizer")));
    if (ends != nullptr && ends->held) {
        ends->close_end(ends->write);
        ends->close_end(ends->process);
        return;
    }
    release_pipes(self);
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

// Outside the job process (a helper that the job file forked, a task child whose script starts
// tasks), the end of a task is reported where its exit status is recorded, the one moment that
// every read (wait, join, a poll, is_alive) goes through: the run then knows it however this
// process leaves, os._exit included. The job process reports its own tasks at its end.
void report_if_read_outside_job(const py::object& self) {
    py::object ref = self.attr(tk::name("_task"));
    if (ref.is_none()) {
        return;
    }
    py::object task = ref();
    if (!task.is_none()) {
        report_read_end(task);
    }
}

// The child's exit status, recorded: reaped and recorded in one step with the GIL held, whichever
// thread or look gets there first. The process class's own poll reaps with the GIL released and
// records afterwards, in Python code, and so can lose the status two ways. Another thread that
// looks meanwhile (a task started anywhere in the process polls every child of it; the job's
// clean-up ends tasks) finds the child reaped and nothing recorded, reads it as running, and may
// then time it out and signal its pid, which by then may be anyone's. And a signal handler that
// raises in between (SIGTERM to the whole process group ends the child and interrupts the job's
// wait at one moment) leaves the child gone with no status: alive to every later look, its end
// never reported. Here neither another thread nor a handler runs between the reaping and the
// record. None while the child runs; and, as the process class, for a child that is not (or no
// longer) this process's to reap.
py::object reap_and_record(const py::object& self) {
    py::object returncode = self.attr(tk::name("returncode"));
    if (!returncode.is_none()) {
        return returncode;
    }
    int status = 0;
    // WNOHANG never blocks, so the GIL stays held.
    if (::waitpid(self.attr(tk::name("pid")).cast<pid_t>(), &status, WNOHANG) <= 0) {
        return py::none();
    }
    returncode = py::int_(exit_code(status));
    self.attr(tk::name("returncode")) = returncode;
    release_ended(self);
    report_if_read_outside_job(self);
    return returncode;
}

// Waits, with the GIL released, until the child has ended, and leaves the reaping to
// reap_and_record. Returns at once for a child that another thread has reaped, or that is not
// this process's to wait for. Signal handlers run meanwhile; one that raises ends the wait with
// its error, and the child is left for the next look.
void wait_for_exit(pid_t pid) {
    for (;;) {
        siginfo_t info{};
        int got = 0;
        int error = 0;
        {
            py::gil_scoped_release released;
            got = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
            error = errno;
        }
        if (got == 0 || error != EINTR) {
            return;
        }
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
    }
}

// The process class's poll: flag 0 waits for the end, WNOHANG only looks.
py::object poll_child(const py::object& self, int flag) {
    if ((flag & WNOHANG) == 0 && self.attr(tk::name("returncode")).is_none()) {
        wait_for_exit(self.attr(tk::name("pid")).cast<pid_t>());
    }
    return reap_and_record(self);
}

// The child's process descriptor; -1 where the kernel has none (or cannot signal through one),
// or when the process is gone.
int open_pidfd(pid_t pid) {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

int send_through_pidfd(int pidfd, int sig) {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
    (void)pidfd;
    (void)sig;
    errno = ENOSYS;
    return -1;
#endif
}

// A descriptor of the child's process to wait on, taken under the GIL while the child is
// unreaped, and so certainly that child: a duplicate of the handle's own, which the record of
// the exit status may close meanwhile. -1 where the handle holds none, or no descriptor is left.
int watch_child(const py::object& self) {
    PipeEnds* ends = pipe_ends_of(self.attr(tk::name("finalizer")));
    int pidfd = ends == nullptr ? -1 : ends->own_process();
    return pidfd < 0 ? -1 : ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
}

double seconds_of(const py::object& timeout) {
    double seconds = PyFloat_AsDouble(timeout.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return seconds;
}

using Clock = std::chrono::steady_clock;

Clock::time_point deadline_after(double seconds) {
    // Past a year the limit makes no difference; NaN counts as none left.
    double limit = std::isnan(seconds) ? 0.0 : std::min(seconds, 3.2e7);
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(std::max(limit, 0.0)));
}

double seconds_left(Clock::time_point deadline) {
    return std::max(std::chrono::duration<double>(deadline - Clock::now()).count(), 0.0);
}

// Waits until the descriptor is readable or `seconds` have passed. Signal handlers run meanwhile;
// one that raises ends the wait with its error.
void wait_readable(int fd, double seconds) {
    auto deadline = deadline_after(seconds);
    for (;;) {
        // At most what poll() takes (some 24 days); a longer wait goes round again.
        double milliseconds = std::min(std::ceil(seconds_left(deadline) * 1000), 2147483647.0);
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

// Waits up to `seconds` for the child's end, and reaps it when it has ended; gives its exit code,
// or None while it runs. The process class waits on a pipe that the child holds open, and so does
// any process the child left behind with its descriptors; the child's own end is what counts here.
py::object wait_child(const py::object& self, double seconds) {
    py::object returncode = self.attr(tk::name("returncode"));
    if (!returncode.is_none()) {
        return returncode;
    }
    int watched = watch_child(self);
    if (watched >= 0) {
        tk::try_finally([&] { wait_readable(watched, seconds); }, [&] { ::close(watched); });
        return reap_and_record(self);
    }
    // Without a process descriptor: look again every 50 ms.
    py::object time = py::module_::import("time");
    auto deadline = deadline_after(seconds);
    for (;;) {
        returncode = reap_and_record(self);
        double left = seconds_left(deadline);
        if (!returncode.is_none() || left <= 0.0) {
            return returncode;
        }
        time.attr("sleep")(std::min(left, 0.05));
    }
}

// Ctrl+C, SIGTERM and SIGHUP blocked in the calling thread; gives the mask it had.
sigset_t block_stop_signals() {
    sigset_t stops;
    sigemptyset(&stops);
    for (int signum : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&stops, signum);
    }
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &stops, &previous);
    return previous;
}

// Forks the child, as the fork start method does: the child runs the process object's bootstrap
// and exits with its exit code; the parent keeps its ends of the two pipes, and a descriptor of
// the child's process.
//
// The stop signals wait in the forking thread, and so in the child, until the child has its own
// handling of them: one that came while the at-fork hooks run would cut them short, and leave the
// child with the job process's stop handlers, to run them under its own pid.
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
    sigset_t previous = block_stop_signals();
    try {
        // The stop signals' at-fork hook leaves Ctrl+C alone in the child of a fork that this
        // thread makes inside the mark: the child sets Python's handler itself, below.
        py::object mark =
            tk::global("tessel.brisko.stopping", "StopSignals").attr(tk::name("task_fork"));
        mark.attr(tk::name("__enter__"))();
        tk::try_finally(
            [&] { pid = global("os").attr(tk::name("fork"))(); },
            [&] { mark.attr(tk::name("__exit__"))(py::none(), py::none(), py::none()); });
    } catch (...) {
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        for (int end : {parent_r, child_w, child_r, parent_w}) {
            ::close(end);
        }
        throw;
    }
    const bool child = pid.cast<long>() == 0;
    if (!child) {
        // Outside the job process the run's manager learns of the task before a stop can end
        // this process: from here on the run knows the task whatever becomes of its starter. The
        // fork's time places the task among the run's, whichever process started it.
        tk::try_finally(
            [&] {
                process_obj.attr(tk::name("_forked_at")) = tk::global("time", "time")();
                if (!self.attr(tk::name("_task")).is_none()) {
                    note_started(process_obj, pid);
                }
            },
            [&] { ::pthread_sigmask(SIG_SETMASK, &previous, nullptr); });
    }
    self.attr(tk::name("pid")) = pid;
    if (child) {
        int code = 1;
        ::close(parent_r);
        ::close(parent_w);
        keep_left_behind_in_child();
        try {
            // Python's own Ctrl+C handler before a stop comes through: one that came since the
            // fork raises KeyboardInterrupt in the child, as Ctrl+C does in its run, instead of
            // running the job process's stop handler.
            tk::global("_signal", "signal")(py::int_(SIGINT),
                                            tk::global("signal", "default_int_handler"));
            ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            // Every object inherited from the job process is frozen for the child's garbage
            // collector: a collection then never walks them, each of which it would copy on its
            // first touch. Freezing splices the collector's lists and touches no object; the job
            // process's own collector is left as it was.
            tk::global("gc", "freeze")();
            code =
                process_obj.attr(tk::name("_bootstrap"))("parent_sentinel"_a = child_r).cast<int>();
        } catch (...) {
            // As the fork start method's `finally: os._exit(code)`: the child never returns.
        }
        ::_exit(code);
    }
    int pidfd = open_pidfd(pid.cast<pid_t>());
    ::close(child_w);
    ::close(child_r);
    self.attr(tk::name("finalizer")) = pipe_ends_finalizer(parent_r, parent_w, pidfd);
    self.attr(tk::name("sentinel")) = py::int_(parent_r);
}

py::object handle_init(const tk::Args& a) {
    py::object self = a.self();
    flush_std_streams();
    py::object process_obj = a["process_obj"];
    self.attr(tk::name("returncode")) = py::none();
    self.attr(tk::name("finalizer")) = py::none();
    // The task whose end this process reports when it reads it; held weakly, as the task holds
    // its handle. Made before the fork, so that nothing can fail with a child and no handle.
    self.attr(tk::name("_task")) =
        reports_ends_as_read(process_obj) ? tk::global("weakref", "ref")(process_obj) : py::none();
    launch(self, process_obj);
    return py::none();
}

py::object handle_wait(const tk::Args& a) {
    py::object timeout = a["timeout"];
    if (timeout.is_none()) {
        return poll_child(a.self(), 0);
    }
    return wait_child(a.self(), seconds_of(timeout));
}

// The process class signals the child by its pid alone, which once another thread has reaped
// the child may be anyone's. Here the signal goes through the child's process descriptor, which
// stands for that child only; without one, by the pid, in the same GIL-held step as the check
// that the child is unreaped (every reaping here holds the GIL).
py::object handle_send_signal(const tk::Args& a) {
    py::object self = a.self();
    if (!self.attr(tk::name("returncode")).is_none()) {
        return py::none();
    }
    int sig = a["sig"].cast<int>();
    PipeEnds* ends = pipe_ends_of(self.attr(tk::name("finalizer")));
    int pidfd = ends == nullptr ? -1 : ends->own_process();
    auto pid = self.attr(tk::name("pid")).cast<pid_t>();
    int sent = pidfd >= 0 ? send_through_pidfd(pidfd, sig) : ::kill(pid, sig);
    int error = sent == 0 ? 0 : errno;
    if (sent == 0 || error == ESRCH) {
        return py::none();
    }
    // As the process class: any other failure stands, unless the child ends within a moment.
    if (!self.attr(tk::name("wait"))(0.1).is_none()) {
        return py::none();
    }
    errno = error;
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
}

// ---------------------------------------------------------------------------------------------
// Task: waiting and termination

// Waits up to `timeout` seconds for the child's end, and reaps it when it has ended.
void wait_for_end(const py::object& self, const py::object& timeout) {
    wait_child(self.attr(tk::name("_popen")), seconds_of(timeout));
    // As the process class's join: a child seen to end is no longer one that a start polls.
    self.attr(tk::name("is_alive"))();
}

}  // namespace

py::object task_sentinel(const tk::Args& a) {
    py::object self = a.self();
    self.attr("_check_closed")();
    py::object handle = tk::getattr_or(self, "_popen", py::none());
    if (handle.is_none()) {
        tk::raise(PyExc_ValueError, py::str("process not started"));
    }
    PipeEnds* ends = pipe_ends_of(handle.attr(tk::name("finalizer")));
    if (ends != nullptr) {
        ends->held = true;
    }
    return handle.attr(tk::name("sentinel"));
}

py::object task_join(const tk::Args& a) {
    py::object self = a.self();
    py::object timeout = a["timeout"];
    // Without a limit the process class waits for the child's exit status itself; a task that
    // was never started gets the process class's own refusal.
    if (timeout.is_none() || tk::getattr_or(self, "_popen", py::none()).is_none()) {
        a.super().attr(tk::name("join"))(timeout);
    } else {
        wait_for_end(self, timeout);
    }
    // A join that has seen the end is what a job that holds the sentinel waits for before it
    // lets the descriptor go.
    py::object handle = self.attr(tk::name("_popen"));
    if (!handle.attr(tk::name("returncode")).is_none()) {
        release_pipes(handle);
    }
    return py::none();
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
    // Kept for the reason of its end, which may be read (and, outside the job process, reported)
    // as soon as the stopped child is reaped, before this raises.
    self.attr("_stopped_at_limit") = max_runtime;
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

py::list stop_processes(const py::list& processes,
                        const std::function<void(const py::handle&, bool killing)>& told) {
    auto signal = [&](const py::handle& process, bool killing) {
        told(process, killing);
        tk::try_except([&] { process.attr(killing ? "kill" : "terminate")(); },
                       [](py::error_already_set&) {});
    };
    for (auto process : processes) {
        signal(process, false);
    }
    py::tuple waited =
        global("psutil").attr("wait_procs")(processes, "timeout"_a = kTreeGraceSeconds);
    py::list stubborn(waited[1]);
    for (auto process : stubborn) {
        signal(process, true);
    }
    return stubborn;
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
    stop_processes(descendants, [&](const py::handle& process, bool killing) {
        global("logger").attr("debug")(tk::percent(
            "%s task %s child process: %s",
            py::make_tuple(killing ? "killing" : "terminating", taskid, descendant_name(process))));
    });
    a.super().attr("terminate")();
    self.attr("_terminated") = py::bool_(true);
    return py::none();
}

void init_process(py::module_& m) {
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
    handle.method("_send_signal", {"self", "sig"}, handle_send_signal,
                  "Sends the signal to the child while it is unreaped; a child that has ended "
                  "gets nothing.");
    handle.method(
        "_launch", {"self", "process_obj"},
        [](const tk::Args& a) {
            launch(a.self(), a["process_obj"]);
            return py::none();
        },
        "Forks the child: it runs the process object's bootstrap and exits with its code.");
    handle.finish();
}

}  // namespace tessel_tasks
