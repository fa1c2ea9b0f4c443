// What the run leaves behind, and how the job process ends it.
//
// A process that a test step starts and does not end (a daemon of a double fork, a helper left
// running), or that the job file forks or starts and leaves, must not outlive the run. The job
// process is the reaper of orphans below it, and so is each task child while it runs: an orphan
// of the test script stays in its task's tree, where stopping the tree finds it, and becomes the
// job process's once its task child has ended, however that child ended (SIGKILL, os._exit).
// So once the job file has returned, and when the run is stopped, every child of the job process
// that is not one of the run's own processes (a task child still to be reaped, or one the run
// keeps running: its manager, report server, live viewer) is ended, with its descendants.
#include "tasks.hpp"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tessel_tasks {
namespace {

// The process that keeps what the run leaves behind (the job process); 0 where none does.
pid_t keeper_pid = 0;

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

// Ends what the run left behind: each child of this process that is not one of the run's own
// processes, with its descendants; SIGTERM, then SIGKILL after the grace, all named in one
// warning. Each is reaped by its own pid: a wait for any child would take a task's exit status
// from its handle. Only in the keeping process: anywhere else its children are not the run's.
py::object manager_end_left_behind(const tk::Args& a) {
    if (keeper_pid == 0 || keeper_pid != ::getpid()) {
        return py::none();
    }
    py::object psutil = global("psutil");
    py::object zombie = psutil.attr("STATUS_ZOMBIE");
    py::set kept = run_processes(a.self());
    py::list processes;
    py::list names;
    py::object children = psutil.attr("Process")().attr("children")();
    for (auto process : children) {
        py::object pid = process.attr("pid");
        if (kept.contains(pid)) {
            continue;
        }
        tk::try_except(
            [&] {
                if (process.attr("status")().equal(zombie)) {
                    // Ended on its own: only reaped.
                    reap_if_ended(pid);
                    return;
                }
                py::list tree;
                tree.append(process);
                for (auto below : process.attr("children")("recursive"_a = true)) {
                    tree.append(below);
                }
                for (auto member : tree) {
                    processes.append(member);
                    names.append(tk::percent(
                        "%s %s", py::make_tuple(member.attr("pid"), descendant_name(member))));
                }
            },
            [](py::error_already_set&) {}, psutil.attr("NoSuchProcess").ptr());
    }
    if (processes.size() == 0) {
        return py::none();
    }
    global("logger").attr("warning")("Ending the processes that the tasks left behind: %s",
                                     py::str(", ").attr("join")(names));
    // psutil waits for a child of this process with waitpid on its pid, so those that end
    // within the grace are reaped here.
    py::list stubborn = stop_processes(processes, [](const py::handle&, bool) {});
    psutil.attr("wait_procs")(stubborn, "timeout"_a = kTreeGraceSeconds);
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
    return py::none();
}

}  // namespace tessel_tasks
