// TaskManager, which holds the tasks of the job in the order they registered and reports how
// each ended, and the run shortcuts that start a task and wait for its result.
#include "tasks.hpp"

#include <unistd.h>

#include <cstddef>
#include <vector>

namespace tessel_tasks {
namespace {

py::object manager_init(const tk::Args& a) {
    py::object self = a.self();
    a.super().attr("__init__")(*a["args"], **a["kwargs"]);
    self.attr("_tasks") = py::list();
    self.attr("_started") = py::list();
    self.attr("_kept_running") = py::set();
    // The job process's children when the job file began (None before), and whether what the job
    // file and its tasks left has been ended: told apart from what the plugins leave.
    self.attr("_before_job_file") = py::none();
    self.attr("_job_file_swept") = py::bool_(false);
    self.attr("skipped_task_count") = py::int_(0);
    // Starts under way in the job process's threads, and whether the job's clean-up has closed
    // the run to new ones (see close_starts).
    self.attr("_starting") = py::int_(0);
    self.attr("_starts_closed") = py::bool_(false);
    // The job process, which has the last word on every task of the run.
    self.attr("_pid") = py::int_(::getpid());
    // Where in _tasks those that this process registered begin: a process forked by the job
    // file (or by a task) holds a copy of the job's tasks, which are not its own to report.
    self.attr("_own_since") = py::make_tuple(::getpid(), 0);
    return py::none();
}

// The registered tasks that this process registered itself.
py::list own_tasks(const py::object& self) {
    py::list tasks = self.attr(tk::name("_tasks"));
    auto since = tk::unpack(self.attr(tk::name("_own_since")), 2);
    if (since[0].cast<pid_t>() != ::getpid()) {
        return py::list();
    }
    auto first = since[1].cast<size_t>();
    return first == 0 ? tasks : py::list(tasks[py::slice(first, tasks.size(), 1)]);
}

py::object manager_register(const tk::Args& a) {
    py::object self = a.self();
    py::list tasks = self.attr(tk::name("_tasks"));
    auto since = tk::unpack(self.attr(tk::name("_own_since")), 2);
    if (since[0].cast<pid_t>() != ::getpid()) {
        self.attr(tk::name("_own_since")) = py::make_tuple(::getpid(), tasks.size());
    }
    tasks.append(a["task"]);
    return py::none();
}

// The job's clean-up closes the run to new tasks: a thread of the job file that starts one from
// here on is refused before its child is forked, and one already forking is waited for, so that
// the clean-up finds it among the tasks to stop. Nothing begins that the run does not record.
py::object manager_close_starts(const tk::Args& a) {
    py::object self = a.self();
    self.attr("_starts_closed") = py::bool_(true);
    py::object sleep = tk::global("time", "sleep");
    while (self.attr("_starting").cast<long>() > 0) {
        sleep(0.005);
    }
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
                   [&](py::error_already_set&) { lost = true; }, tk::manager_lost().ptr());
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

// Why a task reads errored when no process of the run read its end: its starter left the run
// without reading it, and it ended with the run. None of them has passed, whatever it reported:
// how its child ended is known to no one.
py::object unread_result(const py::object& taskid) {
    return global("Errored").attr("clone")(
        "reason"_a = tk::percent("Task '%s' ended with the run: the process that started it left "
                                 "without reading its result",
                                 py::make_tuple(taskid)));
}

// The end of a task as the job process's last word tells it: its id, and its test script, child's
// pid and the time that child was forked where known.
py::dict last_word(const py::object& taskid, const py::object& testscript, const py::object& pid,
                   const py::object& forked = py::none()) {
    py::dict fields;
    fields["id"] = taskid;
    if (!testscript.is_none()) {
        fields["testscript"] = testscript;
    }
    if (!pid.is_none()) {
        fields["pid"] = pid;
    }
    if (!forked.is_none()) {
        fields["forked"] = forked;
    }
    return fields;
}

// The job process's last word on the tasks that other processes started (helpers the job file
// forked, tasks whose scripts start tasks): each task noted with the run's manager as it began,
// and each that the report service holds with no end. Where the starter read the end and the
// service could not take it, the manager has it; any other reads errored, marked unread, so that
// the end its starter read, should it reach the service, takes its place. The service keeps one
// entry per task whatever it was told before or is told after.
py::list others_ends(const py::object& self, const py::object& client) {
    py::list ends;
    py::set known;
    py::object synchro = tk::getattr_or(self.attr("runtime"), "synchro", py::none());
    py::object started =
        synchro.is_none() ? synchro : tk::getattr_or(synchro, "started_elsewhere", py::none());
    py::list noted;
    if (!started.is_none()) {
        // A manager that is gone has said so; the report service still knows what reached it.
        tk::try_except([&] { noted = py::list(started()); }, [](py::error_already_set&) {},
                       tk::manager_lost().ptr());
    }
    for (auto entry : noted) {
        auto pair = tk::unpack(entry, 2);
        py::object fields = pair[0];
        py::object taskid = fields[py::str("id")];
        py::object pid = fields.attr("get")("pid");
        py::dict end =
            last_word(taskid, fields.attr("get")("testscript"), pid, fields.attr("get")("forked"));
        if (pair[1].is_none()) {
            end["result"] = unread_result(taskid);
            end["unread"] = py::bool_(true);
        } else {
            end["result"] = pair[1][py::int_(0)];
        }
        known.add(py::make_tuple(taskid, pid));
        ends.append(end);
    }
    for (auto held : client.attr("unended_tasks")()) {
        auto entry = tk::unpack(held, 3);
        if (known.contains(py::make_tuple(entry[0], entry[2]))) {
            continue;
        }
        py::dict end = last_word(entry[0], entry[1], entry[2]);
        end["result"] = unread_result(entry[0]);
        end["unread"] = py::bool_(true);
        ends.append(end);
    }
    return ends;
}

// What the report service is told of the end of each of `ended` (tasks of this manager): its id,
// test script, when its child was forked and its result as this process reads it.
py::list end_fields(const py::object& self, const py::list& ended) {
    py::object result_type = py::module_::import("tessel.results").attr("Result");
    std::vector<py::object> results = read_shared(self, ended, "result");
    py::list ends;
    for (size_t i = 0; i < ended.size(); ++i) {
        py::object task = ended[i];
        py::object result = results[i] ? results[i] : unstored_result(task);
        py::dict fields;
        fields["id"] = task.attr("taskid");
        fields["testscript"] = task.attr("testscript");
        // With the pid of its child, the report service tells it from other tasks of its id.
        fields["pid"] = task.attr("pid");
        // Its place among the run's tasks: its start may have reached the service late, or never.
        py::object forked = tk::getattr_or(task, "_forked_at", py::none());
        if (!forked.is_none()) {
            fields["forked"] = forked;
        }
        if (py::isinstance(result, result_type)) {
            fields["result"] = result;
        }
        ends.append(fields);
    }
    return ends;
}

// Whether the task's end has been reported from this process already, as it was read.
bool reported_at_once(const py::handle& task) {
    return tk::truth(tk::getattr_or(task, "_end_reported", py::bool_(false)));
}

// The process that started a task is the one that knows how it ended (a child killed or stopped
// on a time-out has not reported it, nor has one whose harness never ran), so it has the word on
// the task's result in the run's reports: every ended task of its own, in one message (outside
// the job process, only those not reported as they were read, see report_read_end). The job
// process has the last word: every task that no process ended so reads errored.
py::object manager_report_results(const tk::Args& a) {
    py::object self = a.self();
    py::list own = own_tasks(self);
    const bool job_process = self.attr("_pid").cast<pid_t>() == ::getpid();
    // Every task child asks as it ends: one whose script started no task has nothing to say.
    if (own.size() == 0 && !job_process) {
        return py::none();
    }
    py::object client = tk::getattr_or(self.attr("runtime").attr("reporter"), "client", py::none());
    if (client.is_none()) {
        return py::none();
    }
    py::list ended;
    for (auto task : own) {
        // Never started, or somehow still running: there is no end to report. Reading the exit
        // code here may be what reaps the child, and so reports it at once.
        if (!tk::getattr_or(task, "exitcode", py::none()).is_none() &&
            (job_process || !reported_at_once(task))) {
            ended.append(task);
        }
    }
    if (ended.size() != 0) {
        client.attr("end_tasks")(end_fields(self, ended));
    }
    // Asked once the job's own tasks have ended: the answer is then only what other processes
    // started, nothing in a run whose job file started its tasks itself.
    if (job_process) {
        py::list others = others_ends(self, client);
        if (others.size() != 0) {
            client.attr("end_tasks")(others);
        }
    }
    return py::none();
}

// Notes with the run's manager the result read here for a task (in `end`, its end's fields) whose
// end the report service did not take: the job process tells the service at the run's end. False
// where the manager could not take it either.
bool note_read_end(const py::object& task, const py::handle& end) {
    py::object note =
        tk::getattr_or(task.attr(tk::name("_shared_ns")), "_note_read_end", py::none());
    if (note.is_none()) {
        return false;
    }
    bool noted = false;
    tk::try_except(
        [&] {
            note(end.attr("get")("result"));
            noted = true;
        },
        [](py::error_already_set&) {});
    return noted;
}

// Reports one task's end as read here. Where the report service cannot take it (gone, or this
// thread is inside an exchange with it already: a signal handler), the result read goes to the
// run's manager instead; only where neither takes it is the failure logged, and the job process
// then reads the task as no process having read it. An end whose fields cannot be made (a
// task's property that raises) is such a failure too: it is read within is_alive() or join(),
// which must not fail for it.
void send_read_end(const py::object& task) {
    py::list ends;
    tk::try_except(
        [&] {
            py::object manager = task.attr(tk::name("manager"));
            py::list one;
            one.append(task);
            ends = end_fields(manager, one);
            py::object reporter =
                tk::getattr_or(manager.attr(tk::name("runtime")), "reporter", py::none());
            py::object client = tk::getattr_or(reporter, "client", py::none());
            if (client.is_none()) {
                return;
            }
            client.attr("end_tasks")(ends);
        },
        [&](py::error_already_set& failed) {
            if (ends.size() == 0 || !note_read_end(task, ends[0])) {
                global("logger").attr("error")("The end of task '%s' could not be reported: %s",
                                               task.attr("taskid"), failed.value());
            }
        });
}

// Who reports ends as they are read in this process. The threads of a helper share its report
// client: they report one after another. A signal handler that reads another task's end while its
// thread is reporting must not send a message in the middle of that one (it would take the
// other's answer): the report under way sends it next. Each process starts afresh: a fork copies
// the state of whichever thread was reporting.
struct ReadEnds {
    pid_t pid = 0;
    PyThread_type_lock lock = nullptr;
    bool busy = false;
    unsigned long reporter = 0;
    // The reporting thread's tasks still to report (borrowed from its frame).
    PyObject* due = nullptr;
};

ReadEnds read_ends;

// Tasks whose report an exception cut short (Ctrl+C, an exit request, passing through it): they
// count as not reported, for a later report (the process's own at its end) to send, and their
// results go to the run's manager meanwhile, for the case that this process ends first.
void unclaim(const py::list& tasks) {
    for (auto task : tasks) {
        task.attr(tk::name("_end_reported")) = py::bool_(false);
    }
    // All of them this process's own, so of one manager.
    tk::try_except(
        [&] {
            py::object first = tasks[0];
            py::list ends = end_fields(first.attr(tk::name("manager")), tasks);
            for (size_t i = 0; i < tasks.size(); ++i) {
                note_read_end(tasks[i], ends[i]);
            }
        },
        [](py::error_already_set&) {});
}

}  // namespace

bool reports_ends_as_read(const py::object& task) {
    py::object manager = tk::getattr_or(task, "manager", py::none());
    py::object job_pid = tk::getattr_or(manager, "_pid", py::none());
    return !job_pid.is_none() && job_pid.cast<pid_t>() != ::getpid();
}

void note_started(const py::object& task, const py::object& pid) {
    py::object note =
        tk::getattr_or(task.attr(tk::name("_shared_ns")), "_note_started", py::none());
    if (note.is_none()) {
        return;
    }
    py::dict fields;
    fields["id"] = task.attr(tk::name("taskid"));
    fields["testscript"] = task.attr(tk::name("testscript"));
    fields["pid"] = pid;
    fields["forked"] = task.attr(tk::name("_forked_at"));
    // A manager that is gone has said so, and then no task of the run can store its result: the
    // job process reads them all as lost with it. Whatever else keeps the note from the manager
    // leaves the task running all the same: the report service still hears of it from its child.
    tk::try_except([&] { note(fields); },
                   [&](py::error_already_set& error) {
                       if (!error.matches(tk::manager_lost().ptr())) {
                           global("logger").attr("debug")(
                               "Task '%s' could not be noted with the run's manager: %s",
                               fields["id"], error.value());
                       }
                   });
}

void report_read_end(const py::object& task) {
    // Claimed before anything can run in between: no other thread, and no later report_results,
    // reports it again.
    task.attr(tk::name("_end_reported")) = py::bool_(true);
    const pid_t pid = ::getpid();
    if (read_ends.pid != pid) {
        PyThread_type_lock lock = PyThread_allocate_lock();
        if (lock == nullptr) {
            tk::raise(PyExc_MemoryError, py::str("cannot allocate a lock"));
        }
        // The copy of the forking process's lock is left as it is: it may be held for ever.
        read_ends = ReadEnds{pid, lock};
    }
    const unsigned long thread = PyThread_get_thread_ident();
    if (read_ends.busy && read_ends.reporter == thread) {
        if (PyList_Append(read_ends.due, task.ptr()) != 0) {
            throw py::error_already_set();
        }
        return;
    }
    {
        py::gil_scoped_release released;
        PyThread_acquire_lock(read_ends.lock, WAIT_LOCK);
    }
    py::list due;
    due.append(task);
    read_ends.busy = true;
    read_ends.reporter = thread;
    read_ends.due = due.ptr();
    tk::try_finally(
        [&] {
            while (due.size() != 0) {
                py::object next = due[0];
                try {
                    send_read_end(next);
                } catch (py::error_already_set&) {
                    // Not an ordinary error (send_read_end handles those): the end under way,
                    // and those due after it, are reported later.
                    unclaim(due);
                    throw;
                }
                if (PySequence_DelItem(due.ptr(), 0) != 0) {
                    throw py::error_already_set();
                }
            }
        },
        [&] {
            read_ends.busy = false;
            read_ends.reporter = 0;
            read_ends.due = nullptr;
            PyThread_release_lock(read_ends.lock);
        });
}

namespace {

py::tuple alive_tasks(const py::object& self) {
    py::list kept;
    for (auto task : self.attr("_tasks")) {
        if (tk::truth(task.attr("is_alive")())) {
            kept.append(task);
        }
    }
    return py::tuple(kept);
}

// The registered tasks as they are now: reading their namespaces lets other threads run, and
// those may register more tasks meanwhile.
py::list registered_now(const py::object& self) {
    return tk::builtin("list")(self.attr("_tasks"));
}

py::object manager_errors(const tk::Args& a) {
    py::list tasks = registered_now(a.self());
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
    py::list tasks = registered_now(a.self());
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

void init_manager(py::module_& m) {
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
    manager.method("close_starts", {"self"}, manager_close_starts,
                   "Refuses new task starts in the job process from now on, and waits for those "
                   "under way to be recorded.");
    manager.method("terminate", {"self"}, manager_terminate,
                   "Stops every registered task's process tree and waits for its end.");
    manager.method("become_reaper", {"self"}, manager_become_reaper,
                   "Makes this process (the job process) the reaper of what its tasks leave "
                   "behind, for end_left_behind() to end.");
    manager.method("keep_running", {"self", "pid"}, manager_keep_running,
                   "Marks a process of the run (its manager, report server) that "
                   "end_left_behind() leaves running.");
    manager.method("note_plugin_processes", {"self"}, manager_note_plugin_processes,
                   "Notes this process's children as the job file begins: those its plugins "
                   "started, which the sweep after the job file leaves to the post-job stage.");
    manager.method("end_left_behind", {"self", tk::Param("after_job_file", py::bool_(false))},
                   manager_end_left_behind,
                   "Ends every child of this process, with its descendants, that is neither a task "
                   "still to be reaped nor kept running (nor, after_job_file, one its plugins "
                   "started before the job file), naming them by who left them.");
    manager.method("report_results", {"self"}, manager_report_results,
                   "Reports to the run's report service the end of every task that this process "
                   "registered and saw end, with its result as read here (outside the job "
                   "process, those not reported as they were read); in the job process, also "
                   "every other task of the run that no process ended, as errored.");
    manager.method("register", {"self", "task"}, manager_register,
                   "Adds a task to the job's tasks.");
    manager.property(
        "started", [](const tk::Args& a) { return py::tuple(a.self().attr("_started")); }, nullptr,
        "The started tasks, in the order they started.");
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
}

void init_run(py::module_& m) {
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

}  // namespace tessel_tasks
