// Test support for plugin and job authors: a runtime filled with the default run arguments, a
// multiprocessing manager and a mock mail report; the package-level runtime, Task and run rebound
// to a fresh runtime; and helpers that look into files, empty and copy directories and read a
// results summary.
#include "toolkit.hpp"

namespace {

constexpr const char* kModule = "tessel.brisko.mendo";

// Every collaborator is read from the module's globals at the call, so that a test that
// replaces one of them is obeyed.
constexpr tk::Globals global(kModule);

// ---------------------------------------------------------------------------------------------
// Files and directories

// The whole text of a file, read as `open(path, "r")` reads it; `use` runs while it is open.
template <class UseFn>
void with_text(const py::object& path, UseFn&& use) {
    py::object file = tk::builtin("open")(path, "r");
    tk::try_finally([&] { use(file.attr("read")()); }, [&] { file.attr("close")(); });
}

py::object file_contains_str(const tk::Args& a) {
    bool found = false;
    with_text(a["_file"],
              [&](const py::object& content) { found = tk::contains(content, a["_str"]); });
    return py::bool_(found);
}

py::object file_contains_regex(const tk::Args& a) {
    py::object matches;
    with_text(a["_file"], [&](const py::object& content) {
        // `"%s" % _regex`: a tuple is the argument list of the format, anything else its text (a
        // compiled pattern too: its printed form becomes the pattern).
        py::object pattern = tk::percent("%s", a["_regex"]);
        matches = global("re").attr("findall")(pattern, content);
    });
    py::int_ count(py::len(matches));
    py::object n_times = a["n_times"];
    if (n_times.equal(py::str("unlimited"))) {
        return py::bool_(count.cast<long>() > 0);
    }
    return py::bool_(count.equal(n_times));
}

py::object empty_dir(const tk::Args& a) {
    py::object path = a["path"];
    for (auto name : global("os").attr("listdir")(path)) {
        py::object entry = global.os_path().attr("join")(path, name);
        tk::try_except(
            [&] {
                if (tk::truth(global.os_path().attr("isfile")(entry))) {
                    global("os").attr("unlink")(entry);
                }
            },
            [&](py::error_already_set& error) { tk::builtin("print")(error.value()); });
    }
    return py::none();
}

py::object copytree(const tk::Args& a) {
    py::object src = a["src"];
    py::object dst = a["dst"];
    if (!tk::truth(global.os_path().attr("exists")(dst))) {
        global("os").attr("makedirs")(dst);
    }
    for (auto name : global("os").attr("listdir")(src)) {
        py::object s = global.os_path().attr("join")(src, name);
        py::object d = global.os_path().attr("join")(dst, name);
        if (tk::truth(global.os_path().attr("isdir")(s))) {
            global("copytree")(s, d, a["symlinks"], a["ignore"]);
        } else {
            global("shutil").attr("copy2")(s, d);
        }
    }
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Results summary

constexpr const char* kSummaryKeys[] = {"passed",  "aborted", "passx",   "failed",   "blocked",
                                        "skipped", "errored", "unknown", "never_ran"};

py::object get_results_summary(const tk::Args& a) {
    py::object path = a["path"];
    py::object os = global("os");
    // An `assert`: checked only while the interpreter runs with assertions on (no -O).
    const bool asserts = !tk::truth(global("sys").attr("flags").attr("optimize"));
    if (asserts && !tk::truth(os.attr("access")(path, os.attr("R_OK")))) {
        tk::raise(PyExc_AssertionError);
    }
    py::object root = global("ET").attr("parse")(path).attr("getroot")();
    py::dict summary;
    for (const char* key : kSummaryKeys) {
        summary[key] = py::int_(0);
    }
    for (auto child : root) {
        py::object tag = child.attr("tag");
        if (summary.contains(tag)) {
            summary[tag] = tk::builtin("int")(child.attr("text"));
        }
    }
    return summary;
}

// ---------------------------------------------------------------------------------------------
// Runtime set-up

py::object reset_global_brisko(const tk::Args&) {
    py::object modules = global("sys").attr("modules");
    py::object runtime = modules[py::str("tessel.brisko.main")].attr("BriskoRuntime")();
    modules[py::str("tessel.brisko")].attr("runtime") = runtime;
    // The package is looked up afresh for each binding: reading the runtime's `tasks` may run
    // code that replaces the package's entry in sys.modules.
    py::object task = runtime.attr("tasks").attr("Task");
    global("sys").attr("modules")[py::str("tessel.brisko")].attr("Task") = task;
    py::object run = runtime.attr("tasks").attr("run");
    global("sys").attr("modules")[py::str("tessel.brisko")].attr("run") = run;
    return py::none();
}

// The 38 run arguments a fresh runtime gets, in order; the lists are new on every call.
py::dict default_run_arguments(const py::object& jobfile) {
    py::object none = py::none();
    py::bool_ no(false);
    py::dict values;
    values["archive_dir"] = none;
    values["archive_name"] = none;
    values["bg_upload"] = no;
    values["branch"] = none;
    values["component"] = none;
    values["suite_name"] = none;
    values["test_suite"] = none;
    values["label"] = none;
    values["clean_devices"] = none;
    values["clean_files"] = none;
    values["clean_scope"] = py::str("job");
    values["html_logs"] = no;
    values["image"] = none;
    values["invoke_clean"] = no;
    values["source_id"] = none;
    values["job_uid"] = none;
    values["jobfile"] = jobfile;
    values["logical_testbed_file"] = none;
    values["loglevel"] = py::int_(20);  // logging.INFO
    values["mailhtml"] = no;
    values["meta"] = none;
    values["no_archive"] = no;
    values["no_archive_subdir"] = no;
    values["no_upload"] = no;
    values["no_upload_selka"] = no;
    values["no_upload_orvo"] = no;
    values["no_xml_report"] = no;
    values["nomail"] = no;
    values["release"] = none;
    values["rerun_condition"] =
        py::list(py::make_tuple("FAILED", "ABORTED", "BLOCKED", "SKIPPED", "ERRORED"));
    values["rerun_file"] = none;
    values["rerun_tasks"] = py::list();
    values["logbay_dir"] = none;
    values["subject"] = none;
    values["submitter"] = global("getpass").attr("getuser")();
    values["testbed_file"] = none;
    values["to_addrs"] = none;
    values["tabulo"] = no;
    return values;
}

// The managers that init_runtime started, each with the id of the runtime it was given to.
// Weakly held: a manager nobody holds any more is shut down by multiprocessing itself. (A process
// forked from the starter cannot shut one down: multiprocessing ignores the request there.)
py::object started_managers() {
    return global("_started_managers");
}

void remember(const py::object& runtime, const py::object& manager) {
    py::object started = started_managers();
    tk::try_except([&] { started[manager] = tk::builtin("id")(runtime); },
                   [](py::error_already_set&) {},  // not weakly referable: not a real manager
                   PyExc_TypeError);
}

// A second call on the same runtime replaces the manager of the first; that one is shut down
// here, or its server process would outlive every use of it.
void shut_down_replaced(const py::object& runtime, const py::object& previous) {
    py::object started = started_managers();
    py::object owner;
    tk::try_except([&] { owner = started.attr("get")(previous); },
                   [](py::error_already_set&) {},  // not weakly referable: not one of ours
                   PyExc_TypeError);
    if (!owner || owner.is_none() || !owner.equal(tk::builtin("id")(runtime))) {
        return;
    }
    started.attr("pop")(previous);
    previous.attr("shutdown")();
}

py::object init_runtime(const tk::Args& a) {
    py::object runtime = a["runtime"];
    py::object update = runtime.attr("args").attr("__dict__").attr("update");
    update(default_run_arguments(a["jobfile"]));

    py::object previous = tk::getattr_or(runtime, "synchro", py::none());
    py::object manager = global("multiprocessing").attr("Manager")();
    runtime.attr("synchro") = manager;
    remember(runtime, manager);
    shut_down_replaced(runtime, previous);

    runtime.attr("mail_report") = global("mock").attr("Mock")();
    py::object contents = global("OrderableDict")();
    runtime.attr("mail_report").attr("contents") = contents;
    return py::none();
}

}  // namespace

TK_MODULE(mendo, m) {
    tk::init(m);

    // The order matters: the socket setting below holds even when a later import fails.
    // `import multiprocessing.util` binds `multiprocessing` to the package for the moment.
    tk::import_modules(m, {"getpass", {"multiprocessing", "mp"}, "multiprocessing.util"});
    // Managers listen on socket files in the temporary directory, not on abstract addresses,
    // for every user of multiprocessing in this process from now on.
    m.attr("multiprocessing").attr("util").attr("abstract_sockets_supported") = py::bool_(false);
    m.attr("multiprocessing") = m.attr("mp").attr("get_context")("fork");
    // `subprocess`, `glob`, `zipfile` and `datetime` serve no function here; they are bound for
    // the callers that reach them through this module.
    tk::import_modules(m, {"os", "shutil", "subprocess", "glob", "zipfile"});
    tk::import_from(m, "datetime", {"datetime"});
    tk::import_modules(m,
                       {{"xml.etree.ElementTree", "ET"}, "re", "sys", {"unittest.mock", "mock"}});
    tk::import_from(m, "tessel.datastructures", {"OrderableDict"});
    m.attr("_started_managers") = py::module_::import("weakref").attr("WeakKeyDictionary")();

    tk::def_function(m, "file_contains_str", {"_file", "_str"}, file_contains_str,
                     "Whether the text file holds the string.");
    tk::def_function(m, "file_contains_regex",
                     {"_file", "_regex", tk::Param("n_times", py::str("unlimited"))},
                     file_contains_regex,
                     "Whether the pattern matches the text file n_times times, or at all when "
                     "n_times is 'unlimited'.");
    tk::def_function(m, "empty_dir", {"path"}, empty_dir,
                     "Removes the files that lie directly in the directory; prints and skips "
                     "those that cannot be removed.");
    tk::def_function(
        m, "copytree",
        {"src", "dst", tk::Param("symlinks", py::bool_(false)), tk::Param("ignore", py::none())},
        copytree,
        "Copies the tree into dst, which may exist: the trees merge and files of "
        "the same name are overwritten. Links are followed.");
    tk::def_function(m, "get_results_summary", {"path"}, get_results_summary,
                     "The nine result counts of a results-summary XML file, 0 where not given.");
    tk::def_function(m, "reset_global_brisko", {}, reset_global_brisko,
                     "Rebinds the package-level runtime, Task and run to a fresh runtime.");
    tk::def_function(m, "init_runtime", {"runtime", tk::Param("jobfile", py::none())}, init_runtime,
                     "Gives the runtime the default run arguments, a multiprocessing manager as "
                     "synchro and a mock mail report; a manager an earlier call gave the same "
                     "runtime is shut down.");
}
