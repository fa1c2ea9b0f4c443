// Lets a later run repeat part of this one: every job leaves `rerun.results` in the logbay
// directory, and a run given such a file (or a zip archive holding one, or tasks named on the
// command line) runs only the tasks and test cases whose results match the rerun conditions.
#include <fcntl.h>
#include <sys/stat.h>

#include "toolkit.hpp"

namespace {

constexpr const char* kModule = "tessel.brisko.plugins.rerun";

// Where the rerun file is described; header line 4 of every rerun file names it.
constexpr const char* kDocumentationAddress = "README.md#the-rerun-file";

constexpr const char* kRerunFile = "rerun.results";

// The most that a rerun file, given as it is or in an archive, may hold: a rerun file of every
// test case of a large run is a few megabytes; past this an archive made to unpack without end,
// or a file that is nothing but bulk, is refused.
constexpr long long kMaxRerunSize = 64LL * 1024 * 1024;

constexpr tk::Globals global(kModule);

bool is_instance(py::handle value, const char* builtin_type) {
    return py::isinstance(value, tk::builtin(builtin_type));
}

// ---------------------------------------------------------------------------------------------
// Matcher

py::object matcher_init(const tk::Args& a) {
    a.self().attr("args") = py::set(a["args"]);
    return py::none();
}

py::object matcher_call(const tk::Args& a) {
    py::object names = a.self().attr("args");
    bool found = false;
    // Every identifier is looked up, even after a match: an unhashable one raises all the same.
    for (auto uid : py::tuple(a["args"])) {
        found = tk::contains(names, uid) || found;
    }
    return py::bool_(found);
}

py::object matcher_repr(const tk::Args& a) {
    return tk::percent("Matcher(%s)", py::make_tuple(py::repr(a.self().attr("args"))));
}

// ---------------------------------------------------------------------------------------------
// RerunPlugin

constexpr const char* kRerunDoc =
    "RerunPlugin\n"
    "\n"
    "    Rerun is an important plugin of tessel that enables the re-execution of\n"
    "    testcases depending on their result types.\n"
    "\n"
    "    Before running the tests this plugin checks for rerun input file to\n"
    "    determine which tests will be run\n"
    "\n"
    "    After the execution there will be rerun input file created in order to have\n"
    "    the list of testcases that will be run again.\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    - rerun_file: a file that contains the information about the testcases and\n"
    "                  tasks\n"
    "    - rerun_condition: a list that holds the result types for the this plugin.\n"
    "                       If any of the testcases has a result matching one of the\n"
    "                       result types in the rerun_conditiion list, it will run\n"
    "                       again.\n"
    "    ";

constexpr const char* kRerunFileHelp =
    "rerun.results file that contains the information of tasks and testcases";
constexpr const char* kRerunTaskHelp =
    "TASKID TESTSCRIPT [TESTCASES...] Details to identify a specific Task to rerun. Can be used "
    "multiple times for multiple tasks.";
constexpr const char* kRerunConditionHelp = "Results type list for the condition of rerun plugin.";

constexpr const char* kDefaultConditions[] = {"FAILED", "ABORTED", "BLOCKED", "SKIPPED", "ERRORED"};

py::object configure_parser(const tk::Args& a) {
    py::object parser = a["parser"];
    py::object group = parser.attr("add_argument_group")("Rerun");
    const tk::OptionForms form(a["legacy_cli"]);
    py::object exclusive = group.attr("add_mutually_exclusive_group")();
    py::object str_type = tk::builtin("str");

    py::list conditions;
    for (const char* condition : kDefaultConditions) {
        conditions.append(condition);
    }

    exclusive.attr("add_argument")(form("-rerun_file", "--rerun-file"), "type"_a = str_type,
                                   "default"_a = py::none(), "dest"_a = "rerun_file",
                                   "metavar"_a = "FILE", "help"_a = kRerunFileHelp);
    exclusive.attr("add_argument")(form("-rerun_task", "--rerun-task"), "type"_a = str_type,
                                   "nargs"_a = "+", "default"_a = py::list(), "action"_a = "append",
                                   "dest"_a = "rerun_tasks", "metavar"_a = "",
                                   "help"_a = kRerunTaskHelp);
    group.attr("add_argument")(form("-rerun_condition", "--rerun-condition"),
                               "type"_a = str_type.attr("upper"), "nargs"_a = "+",
                               "default"_a = conditions, "dest"_a = "rerun_condition",
                               "metavar"_a = "", "help"_a = kRerunConditionHelp);
    return parser;
}

constexpr const char* kUnreadable =
    "Unable to read rerun file: %s. There might be a problem with the yaml format or the "
    "archive that contains it. Everything will run.";

// The rerun file (or archive) opened in `mode`, or None when what it names is not to be read: a
// FIFO or a device could hold the run up or never end, and a rerun file past the bound (when
// `bounded`) would take memory out of all proportion. Judged on the descriptor that is read,
// opened without waiting for a FIFO's writer (which changes nothing for reading a regular
// file). A directory fails as `open` fails on it, and so reads as missing.
py::object open_rerun_file(const py::object& file, const char* mode, bool bounded) {
    py::object os = global("os");
    py::object fd = os.attr("open")(file, O_RDONLY | O_NONBLOCK);
    py::object stream = py::none();
    tk::try_finally(
        [&] {
            py::object status = os.attr("fstat")(fd);
            const auto kind = status.attr("st_mode").cast<mode_t>();
            const bool regular = S_ISREG(kind);
            if (!regular && !S_ISDIR(kind)) {
                return;
            }
            if (regular && bounded && status.attr("st_size").cast<long long>() > kMaxRerunSize) {
                return;
            }
            stream = tk::builtin("open")(fd, mode);
        },
        [&] {
            // Until a stream holds the descriptor, it is this function's to close.
            if (stream.is_none()) {
                os.attr("close")(fd);
            }
        });
    return stream;
}

// The task records of the rerun file (or of the archive's member); a file or archive that
// cannot be read gives the warning that says why and no record, so everything runs.
py::object load_rerun_file(const py::object& file) {
    py::object report = py::dict();
    py::object too_big;
    bool refused = false;
    tk::try_except(
        [&] {
            const bool archived = tk::truth(file.attr("lower")().attr("endswith")(".zip"));
            // An archive holds a run's logs too and may be large: only its member is bounded.
            py::object stream = open_rerun_file(file, archived ? "rb" : "r", !archived);
            if (stream.is_none()) {
                refused = true;
                return;
            }
            tk::try_finally(
                [&] {
                    if (!archived) {
                        py::object text = py::str("").attr("join")(stream.attr("readlines")());
                        report = global("yaml").attr("safe_load")(text);
                        return;
                    }
                    py::object archive = global("ZipFile")(stream);
                    // The declared size bounds what the member can unpack to: the reader stops
                    // there.
                    py::object size = archive.attr("getinfo")(kRerunFile).attr("file_size");
                    if (size.cast<long long>() > kMaxRerunSize) {
                        too_big = size;
                        return;
                    }
                    py::object member = archive.attr("open")(kRerunFile);
                    tk::try_finally([&] { report = global("yaml").attr("safe_load")(member); },
                                    [&] { member.attr("close")(); });
                },
                [&] { stream.attr("close")(); });
        },
        [&](py::error_already_set&) {
            report = py::dict();
            if (tk::truth(global.os_path().attr("isfile")(file))) {
                global("logger").attr("warning")(kUnreadable, file);
            } else {
                global("logger").attr("warning")(
                    "Rerun file: %s does not exist. Everything will run.", file);
            }
        });
    if (refused) {
        global("logger").attr("warning")(kUnreadable, file);
        return py::dict();
    }
    if (too_big) {
        global("logger").attr("warning")(
            "Unable to read rerun file: %s. Its rerun.results would unpack to %s bytes, more "
            "than the %s bytes a rerun file may hold. Everything will run.",
            file, too_big, kMaxRerunSize);
        return py::dict();
    }
    // An empty or comment-only file (a writer that failed after the header), a list or a
    // scalar holds no task: read as unreadable rather than failing the whole job.
    if (!is_instance(report, "dict")) {
        global("logger").attr("warning")(kUnreadable, file);
        report = py::dict();
    }
    return report;
}

[[noreturn]] void refuse_without_testscript(const py::handle& taskid) {
    tk::raise(PyExc_KeyError,
              tk::percent("%s does not contain 'testscript'.", py::make_tuple(taskid)));
}

// An entry that cannot be the record of a task stops the job before its job file runs.
void refuse_malformed(const py::handle& taskid, const py::object& entry) {
    py::object common_setup = entry.attr("get")("commonSetup");
    if (!common_setup.is_none() && !is_instance(common_setup, "dict")) {
        tk::raise(PyExc_ValueError, tk::percent("%s has a 'commonSetup' that is not a mapping.",
                                                py::make_tuple(taskid)));
    }
    py::object testcases = entry.attr("get")("testcases");
    if (testcases.is_none()) {
        return;
    }
    bool sound = is_instance(testcases, "list");
    if (sound) {
        for (auto testcase : testcases) {
            sound = sound && is_instance(testcase, "dict");
        }
    }
    if (!sound) {
        tk::raise(PyExc_ValueError,
                  tk::percent("%s has 'testcases' that are not a list of mappings.",
                              py::make_tuple(taskid)));
    }
}

void select_from_report(const py::object& self, const py::object& report) {
    py::list conditions = self.attr("condition");
    py::object selection = self.attr("dict");
    for (auto key : report) {
        if (py::reinterpret_borrow<py::object>(key).equal(py::str("order"))) {
            continue;
        }
        py::object entry = report[key];
        // An entry that is no mapping has no test script either.
        if (!is_instance(entry, "dict")) {
            refuse_without_testscript(key);
        }
        py::object testscript = entry.attr("get")("testscript", py::none());
        py::object testcases = entry.attr("get")("testcases", py::none());
        py::object common_setup = entry.attr("get")("commonSetup", py::none());
        if (testscript.is_none()) {
            refuse_without_testscript(key);
        }
        refuse_malformed(key, entry);

        py::dict whole;
        whole["testscript"] = testscript;
        if (testcases.is_none() && common_setup.is_none()) {
            selection[key] = whole;
            continue;
        }
        if (!common_setup.is_none() &&
            tk::contains(conditions, common_setup.attr("get")("result", py::none()))) {
            selection[key] = whole;
            continue;
        }

        py::list sections;
        if (!testcases.is_none()) {
            for (auto testcase : testcases) {
                py::dict record = py::reinterpret_borrow<py::dict>(testcase);
                if (record.contains("result") && !tk::contains(conditions, record["result"])) {
                    continue;
                }
                if (record.contains("name")) {
                    sections.append(record["name"]);
                }
            }
        }
        if (py::len(sections) == 0) {
            continue;
        }
        sections.append("common_setup");
        sections.append("common_cleanup");
        py::dict narrowed;
        narrowed["sections"] = sections;
        narrowed["testscript"] = testscript;
        selection[key] = narrowed;
    }
}

void select_from_task_lists(const py::object& self) {
    py::object selection = self.attr("dict");
    py::object logger = global("logger");
    for (auto words : self.attr("arg_tasks")) {
        if (py::len(words) < 2) {
            logger.attr("warning")(
                "Missing arguments for --rerun-task. Must be TASKID TESTSCRIPT [OPTIONAL "
                "SECTIONS...] - instead found:");
            logger.attr("warning")(py::str(" ").attr("join")(words));
            logger.attr("warning")("These arguments will not be parsed.");
            continue;
        }
        py::dict entry;
        entry["testscript"] = words[py::int_(1)];
        if (py::len(words) >= 3) {
            py::list sections(words[py::slice(2, {}, {})]);
            sections.append("common_setup");
            sections.append("common_cleanup");
            entry["sections"] = sections;
        }
        selection[words[py::int_(0)]] = entry;
    }
}

py::object pre_job(const tk::Args& a) {
    py::object self = a.self();
    py::object job = a["job"];
    py::object args = self.attr("runtime").attr("args");

    py::list condition;
    self.attr("condition") = condition;
    for (auto item : args.attr("rerun_condition")) {
        if (is_instance(item, "str")) {
            for (auto word : item.attr("split")()) {
                condition.append(word);
            }
        }
    }
    if (tk::contains(condition, py::str("PASSED"))) {
        tk::raise(PyExc_ValueError,
                  py::str("\"PASSED\" is not an allowed result type for Rerun Plugin."));
    }
    job.attr("rerun_condition") = condition;

    self.attr("file") = args.attr("rerun_file");
    self.attr("arg_tasks") = args.attr("rerun_tasks");
    self.attr("dict") = py::dict();

    if (tk::truth(self.attr("file"))) {
        select_from_report(self, load_rerun_file(self.attr("file")));
    } else if (tk::truth(self.attr("arg_tasks"))) {
        select_from_task_lists(self);
    }

    if (tk::truth(self.attr("dict"))) {
        self.attr("runtime").attr("job").attr("rerun_dict") = self.attr("dict");
    }
    return py::none();
}

py::object pre_task(const tk::Args& a) {
    py::object self = a.self();
    py::object task = a["task"];
    py::object selection = self.attr("dict");
    for (auto key : selection) {
        py::object taskid = task.attr("taskid");
        if (!py::reinterpret_borrow<py::object>(key).equal(taskid)) {
            continue;
        }
        py::object entry = selection[key];
        py::object testscript = entry[py::str("testscript")];
        if (!testscript.equal(task.attr("testscript"))) {
            continue;
        }
        if (!tk::contains(entry, py::str("sections"))) {
            continue;
        }
        py::object kwargs = task.attr("kwargs");
        kwargs["uids"] = global("Matcher")(entry[py::str("sections")]);
        kwargs["groups"] = py::none();
        break;
    }
    return py::none();
}

constexpr const char* kHeader =
    "# rerun.results file that contains the information of each task and their\n"
    "# testcases.\n"
    "# Please Check the following link for more information:\n";

py::str result_text(const py::handle& section) {
    return py::str(section.attr("result")).attr("upper")();
}

py::dict named_result(const char* name, const py::handle& section) {
    py::dict record;
    record["name"] = name;
    record["result"] = result_text(section);
    return record;
}

// Task id -> the task's test script and the results of its level-1 sections.
py::dict rerun_info_of(const py::object& suite) {
    // Made once: a task can have tens of thousands of sections.
    const py::str common_setup("CommonSetup");
    const py::str common_cleanup("CommonCleanup");
    const py::str testcase("Testcase");
    py::dict rerun_info;
    for (auto task : suite.attr("tasks")) {
        py::object taskid = task.attr("id");
        py::dict entry;
        entry["testcases"] = py::list();
        entry["testscript"] = tk::getattr_or(task, "testscript", py::none());
        rerun_info[taskid] = entry;
        for (auto section : task.attr("sections")) {
            py::object type = section.attr("type");
            // Found again by id for each record: a later task of the same id replaces the entry.
            py::object current = rerun_info[taskid];
            if (type.equal(common_setup)) {
                current["commonSetup"] = named_result("common_setup", section);
            } else if (type.equal(common_cleanup)) {
                current["commonCleanup"] = named_result("common_cleanup", section);
            } else if (type.equal(testcase)) {
                py::dict record;
                record["name"] = section.attr("id");
                record["result"] = result_text(section);
                current["testcases"].attr("append")(record);
            }
        }
    }
    return rerun_info;
}

py::object post_job(const tk::Args& a) {
    py::object self = a.self();
    py::object job = a["job"];
    py::object runtime = self.attr("runtime");
    // Before the file is written, which may fail: a rerun whose selection left out every task
    // is not a clean run, though nothing failed.
    if (!tk::getattr_or(job, "rerun_dict", py::none()).is_none() &&
        !tk::truth(runtime.attr("tasks").attr("count"))) {
        global("logger").attr("warning")(
            "The rerun selection matched no task of this job: no task ran.");
    }

    py::object logbay_dir = runtime.attr("logbay").attr("logbay_dir");
    py::object path = global.os_path().attr("join")(logbay_dir, kRerunFile);
    py::dict rerun_info = rerun_info_of(job.attr("details")());
    // PyYAML's own dumper with every default defines the file's text; libyaml's would be faster,
    // but callers rely on exactly this call.
    py::str text = tk::percent(
        "%s# %s\n%s",
        py::make_tuple(kHeader, kDocumentationAddress, global("yaml").attr("dump")(rerun_info)));
    // Made complete before it is written, and written whole or not at all: a full disk leaves
    // the earlier file, never an empty or a header-only one, which would read as no selection.
    tk::write_plugin_file(self, "post_job", global("logger"), "rerun file", path,
                          [&] { tk::write_run_file(path, text); });
    return py::none();
}

}  // namespace

TK_MODULE(rerun, m) {
    tk::init(m);
    tk::import_modules(m, {"os", "yaml", "logging"});
    tk::import_from(m, "zipfile", {"ZipFile"});
    // Nothing here uses `results` or `argparse` (the framework's parser, under the name modules
    // that build options know it by); a framework without them must still fail the loading.
    tk::import_from(m, "tessel", {"results"});
    tk::import_from(m, "tessel.utils", {{"parser", "argparse"}});
    tk::import_from(m, "tessel.brisko.plugins.bases", {"BasePlugin"});
    m.attr("logger") = tk::logger(kModule);

    tk::ClassBuilder matcher(m, "Matcher", py::make_tuple(tk::builtin("object")), nullptr);
    matcher.method("__init__", {"self", "args"}, matcher_init);
    matcher.method("__call__", {"self", tk::varargs("args")}, matcher_call);
    matcher.method("__repr__", {"self"}, matcher_repr);
    matcher.finish();

    tk::ClassBuilder rerun(m, "RerunPlugin", py::make_tuple(m.attr("BasePlugin")), kRerunDoc);
    rerun.classmethod("configure_parser",
                      {"cls", "parser", tk::Param("legacy_cli", py::bool_(true))},
                      configure_parser);
    rerun.method("pre_job", {"self", "job"}, pre_job);
    rerun.method("pre_task", {"self", "task"}, pre_task);
    rerun.method("post_job", {"self", "job"}, post_job);
    rerun.finish();
}
