// Tasks of a job: each runs one test script under a test harness in a forked child, between
// the pre-task and post-task plugin stages, and hands its result back through the run's
// multiprocessing manager; the task manager holds them, and the run shortcuts start and wait.
//
// The module's code, by area: task.cpp (Task: construction, selection, the child's run),
// process.cpp (TaskPopen, the task child's process handle; waiting for the child and stopping its
// tree), left_behind.cpp (what the run leaves behind, and how it is ended) and manager.cpp
// (TaskManager, the run shortcuts and the report of the results).
#include "tasks.hpp"

TK_MODULE(tasks, m) {
    tk::init(m);

    tk::import_modules(m, {"os", "sys", "psutil", "logging", "inspect", "importlib"});
    tk::import_from(m, "tessel.brisko", {"utils"});
    tk::import_from(m, "tessel.brisko.base", {"Component"});
    tk::import_from(m, "tessel.brisko.plugins.stages", {"PluginStage"});
    tk::import_from(m, "tessel.results", {"Errored", "Blocked", "Passed"});
    tk::import_from(m, "tessel.results.context", {"TestableId"});
    tk::import_from(m, "tessel.utils", {"sig_handlers"});
    // The default harness is imported here, in the job process's main thread, not by the first
    // task: a helper that the job file forks while one of its threads makes that task would
    // inherit the import half done, and wait for it for ever in its own first task.
    py::module_::import(tessel_tasks::kDefaultHarness);
    // Tasks always fork, whatever the interpreter's default start method.
    m.attr("multiprocessing") = py::module_::import("multiprocessing").attr("get_context")("fork");
    // Marks the runner's own modules, as job and bases do, for the framework that looks for the
    // mark among a module's globals. It changes no traceback here: filter_exception leaves out the
    // Python frames whose module is marked, and a module built in C++ makes none.
    m.attr("__brisko_infra__") = py::bool_(true);
    m.attr("logger") = tk::logger(tessel_tasks::kModule);
    // Where the job process learns its cgroup and whether systemd manages the cgroup tree (its
    // runtime directory exists only where it booted the machine): read at each use, so that a
    // test may point them at a tree of its own.
    m.attr("PROC_ROOT") = "/proc";
    m.attr("SYSTEMD_RUNTIME_DIR") = "/run/systemd/system";

    tessel_tasks::init_manager(m);
    tessel_tasks::init_process(m);
    tessel_tasks::init_task(m);
    tessel_tasks::init_run(m);
}
