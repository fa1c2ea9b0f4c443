// What the tasks leave behind, and how the job process ends it.
//
// A process that a test step starts and does not end (a daemon of a double fork, a helper left
// running) must not outlive the run. The job process is the reaper of orphans below it, and so
// is each task child while it runs: an orphan of the test script stays in its task's tree,
// where stopping the tree finds it. At its end a task child tells the job process, through the
// pipe that watches it, which of its children it leaves; they are the job process's children
// from then on, and it ends them once the job file has returned.
#include "tasks.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace tessel_tasks {
namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

// Ends what the tasks left behind: each process a task child said it left, while it is still
// this process's child, with its descendants; SIGTERM, then SIGKILL after the grace, all named in
// one warning. Each is reaped by its own pid: a wait for any child would take a task's exit status
// from its handle.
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
    py::list stubborn = stop_processes(processes, [](const py::handle&, bool) {});
    psutil.attr("wait_procs")(stubborn, "timeout"_a = kTreeGraceSeconds);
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

}  // namespace tessel_tasks
