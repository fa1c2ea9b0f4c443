// Writes, on request, one HTML page of the job after it has run: the job's results with every
// test step's own log text, "TaskLog.<job name>.html" in the run directory, and a copy of it in
// the directory named with --html-logs.
#include "toolkit.hpp"

namespace {

constexpr const char* kModule = "tessel.brisko.plugins.vellum";
constexpr const char* kTemplate = "log_view_template.html";
// The metadata a test case may carry in its `extra`, in the order the page lists it.
constexpr const char* kMetadataKeys[] = {"swversion", "hwversion", "fwversion", "tstversion"};

constexpr tk::Globals global(kModule);

py::object get_overall_result(const tk::Args& a) {
    py::object summary = a["summary"];
    py::object result = global("Passed");
    const std::pair<const char*, const char*> rollup[] = {{"failed", "Failed"},
                                                          {"errored", "Errored"},
                                                          {"aborted", "Aborted"},
                                                          {"blocked", "Blocked"},
                                                          {"skipped", "Skipped"}};
    for (const auto& [count, value] : rollup) {
        if (tk::truth(summary.attr(count))) {
            result = tk::iadd(result, global(value));
        }
    }
    return result;
}

py::object convert_seconds_to_hhmmss(const tk::Args& a) {
    py::str text(global("timedelta")(0, a["seconds"]));
    return text.attr("split")(".")[py::int_(0)];
}

// ---------------------------------------------------------------------------------------------
// VellumPlugin

py::object configure_parser(const tk::Args& a) {
    py::object parser = a["parser"];
    py::object group = parser.attr("add_argument_group")("HTML Logging");
    const tk::OptionForms form(a["legacy_cli"]);
    group.attr("add_argument")(
        form("-html_logs", "--html-logs"), "dest"_a = "html_logs", "nargs"_a = "?",
        "metavar"_a = "DIR", "default"_a = false,
        "help"_a =
            "Directory to generate HTML logs in addition to any existing log files. \n"
            "Note - will increase archive size due to log duplication.");
    return parser;
}

// Whether a log file named by a section's `logs` lies inside the run directory, links
// resolved: the record comes from the report service, and the page must not carry out copies
// of files from elsewhere on the machine.
bool inside_run_directory(const py::object& directory, const py::object& file) {
    py::object path = global.os_path();
    if (tk::truth(path.attr("isabs")(file))) {
        return false;
    }
    py::object root = path.attr("realpath")(directory);
    py::object real = path.attr("realpath")(path.attr("join")(directory, file));
    return path.attr("commonpath")(py::make_tuple(root, real)).equal(root);
}

// Reads one level-2 section's text into its entry of the section log mapping.
void read_section_log(const py::object& directory, const py::object& section,
                      const py::object& records, py::dict& logs) {
    py::object file = records[py::str("file")];
    if (!inside_run_directory(directory, file)) {
        global("logger").attr("warning")(
            "Not showing the log of section %s: its log file %s lies outside the run directory",
            section.attr("fullid"), file);
        return;
    }
    // `begin` is where the section starts in the file, in bytes; `size` counts characters. A
    // byte that is no text in the platform's encoding (a step that logged raw bytes) reads as
    // U+FFFD rather than losing the page; the harness counts `size` with the same decoding.
    py::object stream =
        tk::builtin("open")(global.os_path().attr("join")(directory, file), "errors"_a = "replace");
    tk::try_finally(
        [&] {
            stream.attr("seek")(records[py::str("begin")]);
            py::object entry = logs.attr("setdefault")(section.attr("fullid"), py::dict());
            py::object data = stream.attr("read")(records[py::str("size")]);
            entry[py::str("data")] = data;
            // The page lays log text out at 14 pixels a line; two lines spare keep it clear of
            // the block's edges.
            entry[py::str("height")] = (data.attr("count")("\n") + py::int_(2)) * py::int_(14);
        },
        [&] { stream.attr("close")(); });
}

py::object render(const py::dict& page_info) {
    py::object jinja2 = global("jinja2");
    py::object loader = jinja2.attr("PackageLoader")("tessel.brisko", "templates");
    py::object environment = jinja2.attr("Environment")("loader"_a = loader);
    environment.attr("filters")[py::str("runtime_formatter")] = global("convert_seconds_to_hhmmss");
    return environment.attr("get_template")(kTemplate).attr("render")(page_info);
}

// Writes the page, or its copy, whole or not at all; a file that cannot be written is one error
// line and fails the run, and the stage goes on with the other file.
void write_page(const py::object& self, const char* what, const py::object& path,
                const py::object& page, const std::function<void()>& prepare = nullptr) {
    tk::write_plugin_file(self, "post_job", global("logger"), what, path, [&] {
        if (prepare) {
            prepare();
        }
        // Text in the platform's encoding, as the builtin open(path, "w").
        tk::write_run_file(path, page);
    });
}

py::object post_job(const tk::Args& a) {
    py::object self = a.self();
    py::object job = a["job"];
    py::object runtime = self.attr("runtime");

    py::object html_logs = runtime.attr("args").attr("html_logs");
    if (html_logs.is_none()) {
        html_logs = py::bool_(true);
    }
    self.attr("html_logs") = html_logs;
    if (!tk::truth(html_logs)) {
        return py::none();
    }
    global("logger").attr("info")("Generating HTML report file");

    py::object testsuite = job.attr("details")();
    py::dict logs;
    py::object absent = tk::builtin("object")();
    for (py::handle task : testsuite.attr("tasks")) {
        for (py::handle case_ : task.attr("sections")) {
            py::object extra = case_.attr("extra");
            py::dict metadata;
            for (const char* key : kMetadataKeys) {
                if (tk::contains(extra, py::str(key))) {
                    metadata[key] = py::object(extra[py::str(key)]);
                }
            }
            if (tk::truth(metadata)) {
                case_.attr("metadata") = metadata;
            }
            for (py::handle section : case_.attr("sections")) {
                py::object records = tk::getattr_or(section, "logs", absent);
                if (!records.is(absent)) {
                    read_section_log(runtime.attr("directory"),
                                     py::reinterpret_borrow<py::object>(section), records, logs);
                }
            }
        }
    }

    py::object summary = testsuite.attr("summary");
    py::dict page_info;
    page_info["testsuite"] = testsuite;
    page_info["logs"] = logs;
    page_info["date"] = py::str(testsuite.attr("stoptime").attr("date")());
    page_info["overall_result"] = py::str(global("get_overall_result")(summary)).attr("upper")();
    page_info["total_pass"] = summary.attr("passed") + summary.attr("passx");
    page_info["total_fail"] = summary.attr("failed") + summary.attr("errored") +
                              summary.attr("aborted") + summary.attr("blocked");
    // A name or a log line may hold what no encoding can write (a lone surrogate, from bytes
    // that were no text) or what no markup may hold (control characters): shown as their escapes.
    py::object page = tk::xml_safe(render(page_info));

    py::object name = tk::percent("TaskLog.%s.html", py::make_tuple(job.attr("name")));
    write_page(self, "HTML log page",
               global.os_path().attr("join")(runtime.attr("directory"), name), page);

    if (!html_logs.is(py::bool_(true))) {
        // The copy is made from the page itself: it is there even when the run directory is
        // full, and it is never a copy of an earlier page.
        py::object target = global.os_path().attr("join")(html_logs, name);
        py::object directory = global.os_path().attr("dirname")(target);
        write_page(self, "copy of the HTML log page", target, page,
                   [&] { tk::prepare_copy_directory(global, directory); });
    }
    return py::none();
}

}  // namespace

TK_MODULE(vellum, m) {
    tk::init(m);
    tk::import_modules(m, {"os", "shutil", "logging", "jinja2"});
    tk::import_from(m, "datetime", {"timedelta"});
    tk::import_from(m, "tessel.results",
                    {"Passed", "Failed", "Errored", "Aborted", "Blocked", "Skipped"});
    tk::import_from(m, "tessel.brisko.plugins.bases", {"BasePlugin"});
    tk::import_from(m, "tessel.brisko", {"utils"});
    m.attr("logger") = tk::logger(kModule);

    tk::def_function(m, "get_overall_result", {"summary"}, get_overall_result);
    tk::def_function(m, "convert_seconds_to_hhmmss", {"seconds"}, convert_seconds_to_hhmmss);

    tk::ClassBuilder vellum(m, "VellumPlugin", py::make_tuple(m.attr("BasePlugin")), nullptr);
    vellum.classmethod("configure_parser",
                       {"cls", "parser", tk::Param("legacy_cli", py::bool_(true))},
                       configure_parser);
    vellum.method("post_job", {"self", "job"}, post_job, "Generate HTML logs.");
    vellum.finish();
}
