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
//
// So is whatever descends from such a process, however it detached: a launcher that returns and
// whose worker leaves it a moment later (a new session, a double fork) hands the worker to the job
// process while the job file runs, and nothing in the worker then tells whose it was. What marks
// it is a cgroup (version 2): the job process spends the time before the job file in a cgroup of
// its own below the one it came from, so that everything forked then, and everything forked from
// that, is in it. The run makes it only where the cgroup tree is its to change: no cgroup manager
// (systemd) owns the tree, or the manager delegated the job process's cgroup to it (systemd's
// delegate mark on it or on the nearest marked cgroup above it, or the root of a cgroup namespace);
// a cgroup of a unit that the manager keeps for itself (a login session, a service) is not
// touched. It takes write access to that cgroup too (root, or a subtree delegated to the user).
// Where the run has no cgroup, a plugin's process is known only as a child of the job process when
// the job file begins.
//
// A job process that is killed outright leaves its plugins' cgroup, with their processes in it;
// a later run in the same cgroup removes it once they have ended.
#include "tasks.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// The plugins' cgroup of a run is named this and the pid of its job process.
constexpr const char* kPluginsPrefix = "tessel-plugins.";

// The cgroup that marks what the plugins start before the job file; `plugins` is empty where the
// run has none.
struct PluginsCgroup {
    std::string home;     // the directory of the cgroup the job process came from
    std::string plugins;  // the directory of the plugins' cgroup, below `home`
    std::string name;     // the plugins' cgroup as /proc/PID/cgroup names it
    // Whether being in it makes a process a plugin's: not once the job process could not leave it
    // (the job file's processes would be in it too).
    bool marks = false;
};

PluginsCgroup plugins_cgroup;

void log_debug(const char* message, int error) {
    global("logger").attr("debug")(message, global("os").attr("strerror")(error));
}

// A file of /proc: `path` below PROC_ROOT.
std::string proc(const std::string& path) {
    return py::str(global("PROC_ROOT")).cast<std::string>() + "/" + path;
}

// The cgroup (version 2) of process `pid` ("self": this one) as /proc names it; empty where it is
// in none, or has ended.
std::string cgroup_of(const std::string& pid) {
    std::ifstream in(proc(pid + "/cgroup"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("0::", 0) == 0) {
            return line.substr(3);
        }
    }
    return {};
}

// A field of /proc/self/mountinfo as it is: a space, a tab, a newline and a backslash there are
// octal escapes ("\040").
std::string unescape(const std::string& field) {
    std::string text;
    for (size_t at = 0; at < field.size(); ++at) {
        auto octal = [&](size_t digit) { return field[digit] >= '0' && field[digit] <= '7'; };
        if (field[at] == '\\' && at + 3 < field.size() && octal(at + 1) && octal(at + 2) &&
            octal(at + 3)) {
            text += static_cast<char>((field[at + 1] - '0') * 64 + (field[at + 2] - '0') * 8 +
                                      (field[at + 3] - '0'));
            at += 3;
        } else {
            text += field[at];
        }
    }
    return text;
}

// The directory of cgroup `name` in a mount of the version 2 hierarchy that shows it; empty where
// none does.
std::string cgroup_directory(const std::string& name) {
    std::ifstream in(proc("self/mountinfo"));
    std::string line;
    while (std::getline(in, line)) {
        size_t dash = line.find(" - ");
        if (dash == std::string::npos) {
            continue;
        }
        std::istringstream after(line.substr(dash + 3));
        std::string type;
        after >> type;
        if (type != "cgroup2") {
            continue;
        }
        std::istringstream before(line.substr(0, dash));
        std::string id, parent, device, root, mount_point;
        before >> id >> parent >> device >> root >> mount_point;
        root = unescape(root);
        mount_point = unescape(mount_point);
        if (root == "/") {
            return name == "/" ? mount_point : mount_point + name;
        }
        if (name == root) {
            return mount_point;
        }
        if (name.rfind(root + "/", 0) == 0) {
            return mount_point + name.substr(root.size());
        }
    }
    return {};
}

// Moves process `pid` into the cgroup of `directory`; gives 0, or the errno of the failure.
int move_to(const std::string& directory, pid_t pid) {
    int fd = ::open((directory + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    std::string text = std::to_string(pid);
    int error = ::write(fd, text.data(), text.size()) < 0 ? errno : 0;
    ::close(fd);
    return error;
}

// Whether systemd manages the machine's cgroups: it runs as PID 1, or has its runtime directory,
// which it makes only where it booted the machine.
bool systemd_manages_cgroups() {
    struct stat status{};
    std::string runtime_dir = py::str(global("SYSTEMD_RUNTIME_DIR")).cast<std::string>();
    if (::stat(runtime_dir.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        return true;
    }
    std::ifstream in(proc("1/comm"));
    std::string command;
    return std::getline(in, command) && command == "systemd";
}

// What the cgroup of `directory` says of delegation: systemd marks a subtree it delegated, by the
// system manager (a trusted attribute, which only root may set) or by a user's manager.
enum class DelegateMark { kNone, kDelegated, kNotDelegated };

DelegateMark delegate_mark(const std::string& directory) {
    DelegateMark mark = DelegateMark::kNone;
    for (const char* attribute : {"trusted.delegate", "user.delegate"}) {
        char value[2];
        ssize_t size = ::getxattr(directory.c_str(), attribute, value, sizeof value);
        if (size == 1 && value[0] == '1') {
            return DelegateMark::kDelegated;
        }
        if (size >= 0 || errno == ERANGE) {
            mark = DelegateMark::kNotDelegated;
        }
    }
    return mark;
}

// Whether the cgroup `name` (as /proc names it) was delegated: the nearest of it and the cgroups
// above it that bears a delegate mark says so. A service that systemd delegated may give each of
// its jobs a cgroup of its own below its own, unmarked. The walk ends at the root of this
// process's cgroup namespace, the "/" of /proc's names: what lies above is not the run's to read.
bool delegated(const std::string& name) {
    std::string at = name;
    for (;;) {
        DelegateMark mark = delegate_mark(cgroup_directory(at));
        if (mark != DelegateMark::kNone) {
            return mark == DelegateMark::kDelegated;
        }
        if (at == "/" || at.empty()) {
            return false;
        }
        size_t slash = at.rfind('/');
        at = slash == 0 || slash == std::string::npos ? "/" : at.substr(0, slash);
    }
}

// Whether the process `pid` may still be the job process of the run that made its plugins' cgroup
// at `made` (seconds since the epoch): it runs, and did not start after that. Where /proc cannot
// tell, it may.
bool may_be_the_run(const std::string& pid, double made) {
    struct stat status{};
    if (::stat(proc(pid).c_str(), &status) != 0) {
        return errno != ENOENT;
    }
    std::ifstream stat(proc(pid + "/stat"));
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) {
        return true;
    }
    // The command name, in parentheses, may hold spaces and parentheses: the fields follow the
    // last closing one, the state (the 3rd field) first, the start (the 22nd, in clock ticks
    // after boot) 19 after it.
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    std::string state, skipped;
    fields >> state;
    if (state == "Z" || state == "X") {
        return false;
    }
    for (int field = 4; field < 22; ++field) {
        fields >> skipped;
    }
    unsigned long long ticks = 0;
    if (!(fields >> ticks)) {
        return true;
    }
    // The boot time is in whole seconds, rounded down, so the start found is at most the real
    // one: a process that started before the cgroup was made is never taken for a later one.
    std::ifstream machine(proc("stat"));
    std::string key;
    long long boot = 0;
    while (machine >> key) {
        if (key == "btime" && machine >> boot) {
            double started =
                static_cast<double>(boot) +
                static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
            return started <= made;
        }
        std::getline(machine, key);
    }
    return true;
}

// Removes, below `home`, the plugins' cgroups of runs whose job process was killed outright, once
// they are empty: those whose job process has ended, or whose pid is now another process's. Every
// cgroup that still holds a process or a cgroup stays (the kernel refuses to remove it anyway).
void remove_killed_runs_cgroups(const std::string& home) {
    DIR* directory = ::opendir(home.c_str());
    if (directory == nullptr) {
        return;
    }
    const size_t prefix = std::char_traits<char>::length(kPluginsPrefix);
    std::vector<std::string> pids;
    while (const dirent* entry = ::readdir(directory)) {
        std::string leaf = entry->d_name;
        std::string pid = leaf.substr(std::min(prefix, leaf.size()));
        if (leaf.rfind(kPluginsPrefix, 0) == 0 && !pid.empty() &&
            pid.find_first_not_of("0123456789") == std::string::npos &&
            pid != std::to_string(::getpid())) {
            pids.push_back(pid);
        }
    }
    ::closedir(directory);
    for (const std::string& pid : pids) {
        std::string path = home + "/" + kPluginsPrefix + pid;
        struct stat status{};
        if (::stat(path.c_str(), &status) != 0) {
            continue;
        }
        // When it was made: the later of its times where they differ, which can only keep it.
        double made = std::max(status.st_mtim.tv_sec + status.st_mtim.tv_nsec / 1e9,
                               status.st_ctim.tv_sec + status.st_ctim.tv_nsec / 1e9);
        if (!may_be_the_run(pid, made)) {
            ::rmdir(path.c_str());
        }
    }
}

// Makes the plugins' cgroup below this process's own and moves this process into it; where that
// cannot be done, or the cgroup tree is not the run's to change, the run goes on without it.
void open_plugins_cgroup() {
    if (!plugins_cgroup.plugins.empty()) {
        return;
    }
    std::string home_name = cgroup_of("self");
    std::string home = home_name.empty() ? std::string() : cgroup_directory(home_name);
    if (home.empty()) {
        log_debug("No cgroup marks the plugins' processes: %s", ENOENT);
        return;
    }
    // The root of a cgroup namespace is handed over with it, whoever manages the tree outside.
    if (home_name != "/" && systemd_manages_cgroups() && !delegated(home_name)) {
        global("logger").attr("debug")(
            "No cgroup marks the plugins' processes: systemd manages the cgroup %s and has not "
            "delegated it",
            home_name);
        return;
    }
    remove_killed_runs_cgroups(home);
    std::string leaf = kPluginsPrefix + std::to_string(::getpid());
    std::string plugins = home + "/" + leaf;
    // One of that name is left by an earlier run whose job process had this pid and was killed:
    // taken away where it is empty, and never shared with what may still run in it.
    if (::mkdir(plugins.c_str(), 0755) != 0 &&
        (errno != EEXIST || ::rmdir(plugins.c_str()) != 0 || ::mkdir(plugins.c_str(), 0755) != 0)) {
        log_debug("No cgroup marks the plugins' processes: %s", errno);
        return;
    }
    if (int error = move_to(plugins, ::getpid())) {
        ::rmdir(plugins.c_str());
        log_debug("No cgroup marks the plugins' processes: %s", error);
        return;
    }
    plugins_cgroup = {home, plugins, (home_name == "/" ? "" : home_name) + "/" + leaf, true};
}

// Whether process `pid` is in the plugins' cgroup, or in one below it.
bool in_plugins_cgroup(const py::handle& pid) {
    if (!plugins_cgroup.marks) {
        return false;
    }
    std::string name = cgroup_of(py::str(pid).cast<std::string>());
    const std::string& plugins = plugins_cgroup.name;
    return name == plugins || name.rfind(plugins + "/", 0) == 0;
}

// Removes the plugins' cgroup. What is still in it (this process where the job file never ran,
// the run's own processes started before the job file, a process the sweep could not end) goes
// back to the cgroup it came from first.
void close_plugins_cgroup() {
    if (plugins_cgroup.plugins.empty()) {
        return;
    }
    std::vector<pid_t> left;
    {
        std::ifstream in(plugins_cgroup.plugins + "/cgroup.procs");
        pid_t pid = 0;
        while (in >> pid) {
            left.push_back(pid);
        }
    }
    for (pid_t pid : left) {
        move_to(plugins_cgroup.home, pid);
    }
    if (::rmdir(plugins_cgroup.plugins.c_str()) != 0) {
        log_debug("The cgroup that marked the plugins' processes could not be removed: %s", errno);
    }
    plugins_cgroup = {};
}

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
        // A child of the job process when the job file began, or what descends from one (in
        // the plugins' cgroup) however it came to be the job process's.
        const bool plugins =
            (!before_job_file.is_none() && tk::contains(before_job_file, process)) ||
            in_plugins_cgroup(process.attr("pid"));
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
    open_plugins_cgroup();
    return py::none();
}

py::object manager_keep_running(const tk::Args& a) {
    a.self().attr("_kept_running").attr("add")(a["pid"]);
    // One started before the job file (the report server) is the run's, not a plugin's: out of
    // the plugins' cgroup, which can then go as soon as no plugin has a process in it. A process
    // elsewhere stays where it is: its cgroup is not the run's.
    if (!plugins_cgroup.plugins.empty() && keeper_pid == ::getpid() &&
        py::isinstance<py::int_>(a["pid"]) &&
        cgroup_of(py::str(a["pid"]).cast<std::string>()) == plugins_cgroup.name) {
        move_to(plugins_cgroup.home, a["pid"].cast<pid_t>());
    }
    return py::none();
}

py::object manager_note_plugin_processes(const tk::Args& a) {
    if (keeper_pid == 0 || keeper_pid != ::getpid()) {
        return py::none();
    }
    a.self().attr("_before_job_file") =
        py::set(global("psutil").attr("Process")().attr("children")());
    // What the job file and its tasks start from here on is not the plugins'.
    if (plugins_cgroup.marks) {
        if (int error = move_to(plugins_cgroup.home, ::getpid())) {
            plugins_cgroup.marks = false;
            log_debug("The job process could not leave the plugins' cgroup: %s", error);
        } else if (::rmdir(plugins_cgroup.plugins.c_str()) == 0) {
            // No plugin left a process running: nothing to tell apart, nothing to remove later.
            plugins_cgroup = {};
        }
    }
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
    // A stop signal that comes while the sweep waits for a process is the run's stop signal as
    // any other, but it must cut short neither the sweep nor the wrap-up that follows it.
    tk::try_finally(
        [&] {
            tk::as_runners_work([&] {
                for (int round = 1; round <= kSweepRounds; ++round) {
                    if (!end_round(self, after_job_file, round == kSweepRounds)) {
                        break;
                    }
                }
            });
        },
        [&] {
            // The run's end: nothing more of the plugins' is to be told apart. A sweep that
            // failed (no descriptor left to read the process table with) leaves no cgroup
            // behind either: nothing else would remove it.
            if (!after_job_file) {
                close_plugins_cgroup();
            }
        });
    if (after_job_file) {
        self.attr("_job_file_swept") = py::bool_(true);
    }
    return py::none();
}

}  // namespace tessel_tasks
