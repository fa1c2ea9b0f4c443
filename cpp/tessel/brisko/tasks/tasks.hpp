// What the files of tessel.brisko.tasks share: the module's globals, and the functions that one
// area's classes take from another area.
//
// What the job process does for every task (construction, start, wait, reaping) looks its names
// up with tk::name: it forks for every task, and each temporary string is a page copied.
#pragma once

#include "toolkit.hpp"

#include <functional>

namespace tessel_tasks {

inline constexpr const char* kModule = "tessel.brisko.tasks";

inline constexpr tk::Globals global(kModule);

// The test harness of a task that names none.
inline constexpr const char* kDefaultHarness = "tessel.quintest";

// How long the processes of a task tree, and those the run left behind, get to end after
// SIGTERM before they are killed.
inline constexpr int kTreeGraceSeconds = 1;

// Each defines its area's classes on the module; module.cpp calls them in the order the module's
// names are defined.
void init_manager(py::module_& m);  // manager.cpp: TaskManager
void init_process(py::module_& m);  // process.cpp: TaskPopen
void init_task(py::module_& m);     // task.cpp: Task
void init_run(py::module_& m);      // manager.cpp: the module's run()

// task.cpp

// The result of a task whose namespace holds none.
py::object unstored_result(const py::object& self);

// manager.cpp: the ends of tasks read outside the job process

// Whether the end of a task that this process starts is reported as soon as it is read here:
// in any process but the job process, which reports its own tasks in one message at its end.
bool reports_ends_as_read(const py::object& task);

// Reports the end of a task that this process started and has just read (its exit status
// recorded), so that the run knows it however this process leaves; where the report service
// cannot take it, the result goes to the run's manager, and a failure of both is logged. The task
// counts as reported from then on, unless an exception cut the report short.
void report_read_end(const py::object& task);

// Notes with the run's manager a task that this process (not the job process) has just forked the
// child `pid` of, and when: the job process then knows the task whoever started it, and reads it
// as errored where nothing else tells how it ended.
void note_started(const py::object& task, const py::object& pid);

// process.cpp: the methods of Task that watch and wait for its child and stop its tree

py::object task_sentinel(const tk::Args& a);
py::object task_join(const tk::Args& a);
py::object task_wait(const tk::Args& a);
py::object task_terminate(const tk::Args& a);

// After SIGTERM, the task's child gets a bounded time to end before it is killed, and is then
// reaped.
void reap_stopped(const py::object& task);

// The name of a process of a task's tree, or a note that it has ended.
py::str descendant_name(const py::handle& process);

// Stops `processes` (psutil's): SIGTERM to each, then SIGKILL to those still running after the
// grace. `told` runs before each signal, with the process and whether it is being killed; a
// process that has ended meanwhile is passed over. Gives those that were killed.
py::list stop_processes(const py::list& processes,
                        const std::function<void(const py::handle&, bool killing)>& told);

// left_behind.cpp: what the run leaves behind

// In a task child of a keeping job process, before the task runs.
void keep_left_behind_in_child();

// The methods of TaskManager that make the job process the keeper, mark the processes the run
// keeps running, note those its plugins started before the job file, and end what was left.
py::object manager_become_reaper(const tk::Args& a);
py::object manager_keep_running(const tk::Args& a);
py::object manager_note_plugin_processes(const tk::Args& a);
py::object manager_end_left_behind(const tk::Args& a);

}  // namespace tessel_tasks
