// What the run leaves behind, and how the job process ends it.
//
// A process that a test step starts and does not end (a daemon of a double fork, a helper left
// running), or that the job file forks or starts and leaves, must not outlive the run. The job
// process is the reaper of orphans below it, and so is each task child while it runs: an orphan
// of the test script stays in its task's tree, where stopping the tree finds it, and becomes the
// job process's once its task child has ended, however that child ended (SIGKILL, os._exit).
// So once the job file has returned, and again at the run's end, every child of the job process
// that is not one of the run's own processes (a task child still to be reaped, or one the run
// keeps running: its manager and report server) is ended, with its descendants. A process that
// a plugin started before the job file ran (a capture collected in the post-job stage) is the
// plugin's until that stage has run: only the sweep at the run's end takes it.
#include "tasks.hpp"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tessel_tasks {
namespace {

// The process that keeps what the run leaves behind (the job process); 0 where none does.
pid_t keeper_pid = 0;

// How many times a sweep looks again: ending a process can start another (a SIGTERM handler that
// forks a replacement, a shell loop whose child was ended). The last look kills outright.
constexpr int kSweepRounds = 5;

// Who left what a sweep finds, as its warning names them.
constexpr const char* kLeftByTasksOrJobFile = "the tasks or the job file";
constexpr const char* kLeftByPlugin = "a plugin";

// Reaps `pid`, this process's child, if it has ended; never waits.
void reap_if_ended(const py::handle& pid) {
    ::waitpid(pid.cast<pid_t>(), nullptr, WNOHANG);
}

// The pids that the sweep leaves alone: those the run keeps running, and every task child whose
// exit status its handle has still to take (a zombie reaped here would read as running there for
// ever).
py::set run_processes(const py::object& self) {
    py::set kept(self.attr("_kept_running"));
    for (auto task : self.attr("_tasks")) {
        py::object handle = tk::getattr_or(task, "_popen", py::none());
        if (!handle.is_none() && handle.attr(tk::name("returncode")).is_none()) {
            kept.add(handle.attr(tk::name("pid")));
        }
    }
    return kept;
}

// Runs `body` with the run's stop signals only noted: one that comes while the sweep waits for a
// process is the run's stop signal as any other (its exit status), but it must cut short neither
// the sweep nor the wrap-up that follows it.
template <class Body>
void with_stop_signals_noted(Body&& body) {
    py::object active = tk::global("tessel.brisko.stopping", "StopSignals").attr("active");
    if (active.is_none()) {
        body();
        return;
    }
    py::object held = active.attr("held")();
    held.attr("__enter__")();
    tk::try_finally(body, [&] { held.attr("__exit__")(py::none(), py::none(), py::none()); });
}

// One look at this process's children: ends those the run does not keep, each with its
// descendants (SIGTERM, then SIGKILL after the grace; SIGKILL at once on the `last` look), named
// in one warning line per who left them. False when it found nothing to end.
bool end_round(const py::object& self, bool after_job_file, bool last) {
    py::object psutil = global("psutil");
    py::object zombie = psutil.attr("STATUS_ZOMBIE");
    py::set kept = run_processes(self);
    py::object before_job_file = self.attr("_before_job_file");
    // Once the job file has been swept (or where it never ran), what appears is a plugin's.
    const bool plugins_only = before_job_file.is_none() || tk::truth(self.attr("_job_file_swept"));
    py::list processes;
    py::dict named;
    for (auto process : psutil.attr("Process")().attr("children")()) {
        if (kept.contains(process.attr("pid"))) {
            continue;
        }
        const bool plugins = !before_job_file.is_none() && tk::contains(before_job_file, process);
        if (after_job_file && plugins) {
            continue;
        }
        tk::try_except(
            [&] {
                if (process.attr("status")().equal(zombie)) {
                    // Ended on its own: only reaped.
                    reap_if_ended(process.attr("pid"));
                    return;
                }
                py::list tree;
                tree.append(process);
                for (auto below : process.attr("children")("recursive"_a = true)) {
                    tree.append(below);
                }
                py::str who(!after_job_file && (plugins_only || plugins) ? kLeftByPlugin
                                                                         : kLeftByTasksOrJobFile);
                py::object names = named.attr("setdefault")(who, py::list());
                for (auto member : tree) {
                    processes.append(member);
                    names.attr("append")(tk::percent(
                        "%s %s", py::make_tuple(member.attr("pid"), descendant_name(member))));
                }
            },
            [](py::error_already_set&) {}, psutil.attr("NoSuchProcess").ptr());
    }
    if (processes.size() == 0) {
        return false;
    }
    for (auto item : named) {
        global("logger").attr("warning")("Ending the processes that %s left behind: %s", item.first,
                                         py::str(", ").attr("join")(item.second));
    }
    // psutil waits for a child of this process with waitpid on its pid, so those that end
    // within the grace are reaped here.
    if (last) {
        for (auto process : processes) {
            tk::try_except([&] { process.attr("kill")(); }, [](py::error_already_set&) {});
        }
        psutil.attr("wait_procs")(processes, "timeout"_a = kTreeGraceSeconds);
    } else {
        py::list stubborn = stop_processes(processes, [](const py::handle&, bool) {});
        psutil.attr("wait_procs")(stubborn, "timeout"_a = kTreeGraceSeconds);
    }
    // A descendant whose parent ended first became this process's child: reaped here, by its
    // pid, once it is a zombie (which keeps its pid from being taken by another process).
    pid_t self_pid = ::getpid();
    for (auto process : processes) {
        tk::try_except(
            [&] {
                // is_running() first: the pid may be another process's by now.
                if (tk::truth(process.attr("is_running")()) &&
                    process.attr("ppid")().cast<pid_t>() == self_pid &&
                    process.attr("status")().equal(zombie)) {
                    reap_if_ended(process.attr("pid"));
                }
            },
            [](py::error_already_set&) {});
    }
    return true;
}

}  // namespace

// In a task child of a keeping job process, before the task runs: orphans below it become its
// own, so that they stay in its tree while it runs.
void keep_left_behind_in_child() {
    if (keeper_pid != 0 && keeper_pid == ::getppid()) {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    }
}

py::object manager_become_reaper(const tk::Args&) {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    keeper_pid = ::getpid();
    return py::none();
}

py::object manager_keep_running(const tk::Args& a) {
    a.self().attr("_kept_running").attr("add")(a["pid"]);
    return py::none();
}

py::object manager_note_plugin_processes(const tk::Args& a) {
    if (keeper_pid == 0 || keeper_pid != ::getpid()) {
        return py::none();
    }
    a.self().attr("_before_job_file") =
        py::set(global("psutil").attr("Process")().attr("children")());
    return py::none();
}

// Ends what the run left behind, looking again (a bounded number of times) for what the ending
// brought about. Each process is reaped by its own pid: a wait for any child would take a task's
// exit status from its handle. Only in the keeping process: anywhere else its children are not
// the run's.
py::object manager_end_left_behind(const tk::Args& a) {
    if (keeper_pid == 0 || keeper_pid != ::getpid()) {
        return py::none();
    }
    py::object self = a.self();
    const bool after_job_file = tk::truth(a["after_job_file"]);
    with_stop_signals_noted([&] {
        for (int round = 1; round <= kSweepRounds; ++round) {
            if (!end_round(self, after_job_file, round == kSweepRounds)) {
                break;
            }
        }
    });
    if (after_job_file) {
        self.attr("_job_file_swept") = py::bool_(true);
    }
    return py::none();
}

}  // namespace tessel_tasks
