// Writes, on request, a JUnit-style XML report of the run ("tabulo.xml", one test suite per task,
// one test case per test section, and one for a task whose own result its sections do not give)
// and a small HTML summary ("report.html") into the logbay directory, and copies both into the
// directory named with --tabulo.
#include "toolkit.hpp"

#include <string>

namespace {

constexpr const char* kModule = "tessel.brisko.plugins.tabulo";

// The picture beside the summary, served by the CI server's web front.
#define TABULO_REPORT_ICON "http://localhost:8080/jenkins/reports.png"

// Filled with str.format: `title` and the summary as `results`. The CI server's report page
// embeds it as it stands, the split image element included, so it is kept line for line.
constexpr const char* kSummaryTemplate =
    "<style type='text/css'>\n"
    "    div#main-panel-content>table table{{min-width:580px;}}\n"
    "    div#main-panel-content>table table tbody td.tdFirst{{width:141px;}}\n"
    "    div#main-panel-content>table.tblReport {{margin-top: 1em; margin-left: 1em;}}\n"
    "</style>\n"
    "<table class='tblReport'>\n"
    "    <tbody>\n"
    "        <tr>\n"
    "            <td class='tdFirst'>\n"
    "                <img style=\"width: 48px; height: 48px;\n"
    "                           \"src=\n"
    "                           \"" TABULO_REPORT_ICON
    "\"\n"
    "                />\n"
    "            </td>\n"
    "            <td>\n"
    "                {title} (P: {results[passed]}, Px: {results[passx]},\n"
    "                         F: {results[failed]},\n"
    "                         S: {results[skipped]}, B: {results[blocked]},\n"
    "                         E: {results[errored]}, A: {results[aborted]})\n"
    "                <br /><b>Success Rate</b>: {results[success_rate]:.2f}%\n"
    "            </td>\n"
    "        </tr>\n"
    "    </tbody>\n"
    "</table>";

constexpr const char* kMissingWriter =
    "Cannot enable Tabulo xml generation when junit-xml package is not installed.\n"
    "(hint: pip install junit-xml)";

// The runner captures no output of a test section; CI servers show these texts in its place.
constexpr const char* kStdout = "# FIXME: fill this with the STDOUT of the test run";
constexpr const char* kStderr = "# FIXME: fill this with the STDERR of the test run";

constexpr tk::Globals global(kModule);

py::object logbay_path(const py::object& self, const char* name) {
    return global.os_path().attr("join")(self.attr("runtime").attr("logbay").attr("logbay_dir"),
                                         name);
}

constexpr const char* kPadNumberDoc =
    "Pads number with N zeroes so that lexicographical sort works properly\n"
    "Accepts numbers, returns a string";

py::object pad_number(const tk::Args& a) {
    return py::str(a["number"]).attr("zfill")(3);
}

py::object configure_parser(const tk::Args& a) {
    py::object parser = a["parser"];
    py::object group = parser.attr("add_argument_group")("Tabulo");
    // The two command lines differ in more than spelling: the legacy one has a separate
    // directory option.
    if (tk::truth(a["legacy_cli"])) {
        group.attr("add_argument")("-tabulo", "dest"_a = "tabulo", "action"_a = "store_true",
                                   "default"_a = false, "help"_a = "Generate tabulo report");
        group.attr("add_argument")(
            "-tabulo_dir", "dest"_a = "tabulo_directory",
            // An empty metavar: the help shows the option without a placeholder after it.
            "type"_a = tk::builtin("str"), "metavar"_a = "",
            "default"_a = global("parser").attr("SUPPRESS"),
            "help"_a = "Specify an alternative location for the tabulo file");
    } else {
        group.attr("add_argument")(
            "--tabulo", "dest"_a = "tabulo", "nargs"_a = "?", "metavar"_a = "DIR",
            "default"_a = false,
            "help"_a =
                "Generate tabulo report in the provided location. If used as a flag, "
                "generates tabulo reports runtime directory");
    }
    return parser;
}

// The query values of a case link are URL-encoded: a task id or section name holding "&", "#"
// or blanks would otherwise change which log the link opens. A lone surrogate (from bytes that
// were no text) has no UTF-8 form: it is quoted as its visible escape, as the reports show it.
py::object quoted(const py::object& value) {
    return py::module_::import("urllib.parse")
        .attr("quote")(py::str(value), "safe"_a = "", "errors"_a = "backslashreplace");
}

py::object case_link(const py::object& log_url, py::handle task, py::handle section) {
    if (tk::truth(log_url) && tk::truth(log_url.attr("startswith")("http"))) {
        py::object link = log_url.attr("replace")("resultsviewer.faces", "CLLogViewer.jsp");
        return tk::percent("%s&t=%s&tc=%s&top=tc", py::make_tuple(link, quoted(task.attr("id")),
                                                                  quoted(section.attr("name"))));
    }
    return log_url;
}

// The suite's name, as a link to the run's logs when their address is a web address. The page
// is HTML, so both are escaped, and the address is quoted: a suite name or address holding
// markup must show as text, and a `javascript:` address must not become a link.
py::object summary_title(const py::object& log_url, const py::object& name) {
    py::object escape = py::module_::import("html").attr("escape");
    py::object shown = escape(py::str(name));
    if (!tk::truth(log_url)) {
        return shown;
    }
    py::object scheme = py::module_::import("urllib.parse")
                            .attr("urlsplit")(log_url)
                            .attr("scheme")
                            .attr("lower")();
    if (scheme.equal(py::str("http")) || scheme.equal(py::str("https"))) {
        return tk::percent("<a href=\"%s\">%s</a>",
                           py::make_tuple(escape(log_url, "quote"_a = true), shown));
    }
    return tk::percent("%s (%s)", py::make_tuple(shown, escape(log_url)));
}

py::object new_case(const py::object& junit_xml, int number, py::handle name,
                    const py::object& elapsed) {
    // The writer cannot hold every character a name may have (a lone surrogate makes it fail,
    // a control character makes a file no parser reads): cleaned before.
    return junit_xml.attr("TestCase")(
        tk::percent("%s_%s", py::make_tuple(global("pad_number")(number), tk::xml_safe(name))),
        "classname"_a = py::none(), "elapsed_sec"_a = elapsed, "stdout"_a = kStdout,
        "stderr"_a = kStderr);
}

// Marks the case failed, errored or skipped by the result's text; any other result (passed,
// passx) leaves it a passed case.
void add_result_info(const py::object& test_case, py::handle result, const py::object& output) {
    py::object message = tk::percent("Test %s", py::make_tuple(result));
    std::string text = py::str(result);
    const char* add = nullptr;
    if (text == "failed") {
        add = "add_failure_info";
    } else if (text == "errored" || text == "aborted") {
        add = "add_error_info";
    } else if (text == "skipped" || text == "blocked") {
        add = "add_skipped_info";
    }
    if (add != nullptr) {
        test_case.attr(add)("message"_a = message, "output"_a = output);
    }
}

// Whether the task's own result is one that its sections' results do not account for (blocked
// before its script ran, a script that raised on import, a child that ended without storing its
// result, the run's manager lost before its result was read): the summary counts such a task's
// own result once more, by the report service's rule, and so does the JUnit file, with a case of
// its own.
bool own_case_due(py::handle task, const py::object& result) {
    py::list results;
    for (py::handle section : task.attr("sections")) {
        py::object section_result = section.attr("result");
        if (!section_result.is_none()) {
            results.append(section_result);
        }
    }
    return tk::truth(global("counts_own_result")(results, result));
}

// The case of a task whose own result its sections do not account for, numbered after them: a
// suite without cases reads as passed, and a JUnit reader would count one result fewer than
// results.json. The case carries the task's reason in place of a section's log link, as no
// section holds it.
py::object task_case(const py::object& junit_xml, py::handle task, int number) {
    py::object result = task.attr("result");
    if (result.is_none() || !own_case_due(task, result)) {
        return py::none();
    }
    py::object test_case = new_case(junit_xml, number, py::str(task.attr("name")),
                                    tk::getattr_or(task, "runtime", py::none()));
    py::object reason = tk::getattr_or(result, "reason", py::none());
    // The leading blank separates it from the message where CI servers join the two.
    py::object output = reason.is_none() ? py::object(py::none())
                                         : tk::xml_safe(tk::percent(" %s", py::make_tuple(reason)));
    add_result_info(test_case, result, output);
    return test_case;
}

// The writer puts a tab or line break of an attribute value (a task id's, a section name's) into
// the file as it is, and an XML reader takes each for a blank: they are written as character
// references, as results.xml has them. The writer escapes "<" and ">" in every value and text, so
// a tag runs from a "<" to the next ">", and a break between them is a value's.
py::object breaks_as_references(const py::object& xml) {
    py::dict references;
    references[py::int_('\t')] = py::str("&#09;");
    references[py::int_('\n')] = py::str("&#10;");
    references[py::int_('\r')] = py::str("&#13;");
    py::object in_tag =
        tk::make_function(kModule, "breaks_as_references.<locals>.in_tag", {"match"},
                          [references](const tk::Args& a) {
                              return a["match"].attr("group")().attr("translate")(references);
                          });
    return py::module_::import("re").attr("sub")("<[^<>]*[\t\n\r][^<>]*>", in_tag, xml);
}

// Writes one report, or its copy, whole or not at all; a file that cannot be written is one
// error line and fails the run, and the stage goes on with the other files. Both reports are
// UTF-8, the encoding tabulo.xml declares.
void write_report(const py::object& self, const char* what, const py::object& path,
                  const py::object& text, const std::function<void()>& prepare = nullptr) {
    tk::write_plugin_file(self, "post_job", global("logger"), what, path, [&] {
        if (prepare) {
            prepare();
        }
        tk::write_run_file(path, text, py::str("utf-8"));
    });
}

py::object post_job(const tk::Args& a) {
    py::object self = a.self();
    py::object job = a["job"];
    py::object runtime = self.attr("runtime");
    py::object args = runtime.attr("args");

    py::object tabulo = args.attr("tabulo");
    if (tabulo.is_none()) {
        tabulo = py::bool_(true);
    }
    py::object absent = tk::builtin("object")();
    py::object directory = tk::getattr_or(args, "tabulo_directory", absent);
    if (tabulo.is(py::bool_(true)) && !directory.is(absent)) {
        tabulo = directory;
    }
    self.attr("tabulo") = tabulo;
    if (!tk::truth(tabulo)) {
        return py::none();
    }

    py::object junit_xml = tk::optional_import("junit_xml");
    if (!junit_xml) {
        global("logger").attr("error")(kMissingWriter);
        return py::none();
    }

    py::object results = job.attr("details")();
    py::object log_url = tk::getattr_or(runtime.attr("logbay"), "log_url", py::str(""));
    global("logger").attr("info")("Generating Tabulo report files");

    py::list suites;
    int task_number = 0;
    for (py::handle task : results.attr("tasks")) {
        ++task_number;
        py::list cases;
        int section_number = 0;
        for (py::handle section : task.attr("sections")) {
            ++section_number;
            py::object test_case = new_case(junit_xml, section_number,
                                            py::str(section.attr("name")), section.attr("runtime"));
            // The leading blank separates it from the message where CI servers join the two.
            py::object output =
                tk::xml_safe(tk::percent(" Please see the selka link to view the log: %s",
                                         py::make_tuple(case_link(log_url, task, section))));
            add_result_info(test_case, section.attr("result"), output);
            cases.append(test_case);
        }
        py::object test_case = task_case(junit_xml, task, section_number + 1);
        if (!test_case.is_none()) {
            cases.append(test_case);
        }
        suites.append(junit_xml.attr("TestSuite")(
            tk::percent("%s_%s",
                        py::make_tuple(task_number, tk::xml_safe(py::str(task.attr("name"))))),
            cases));
    }
    py::object xml = breaks_as_references(
        junit_xml.attr("TestSuite").attr("to_xml_string")(suites, "encoding"_a = "UTF-8"));
    py::object title = summary_title(log_url, results.attr("name"));
    // The summary is HTML: a suite name holding a lone surrogate could not be written at all.
    py::object page = tk::xml_safe(
        py::str(kSummaryTemplate).format("results"_a = results.attr("summary"), "title"_a = title));

    const std::pair<const char*, py::object> reports[] = {{"tabulo.xml", xml},
                                                          {"report.html", page}};
    for (const auto& [file, text] : reports) {
        write_report(self, "Tabulo report", logbay_path(self, file), text);
    }
    if (!tabulo.is(py::bool_(true))) {
        // The copies are made from the reports themselves: they are there even when the logbay
        // directory is full, and never copies of earlier reports.
        const py::object& target = tabulo;
        for (const auto& [file, text] : reports) {
            write_report(self, "copy of the Tabulo report",
                         global.os_path().attr("join")(target, file), text,
                         [&] { tk::prepare_copy_directory(global, target); });
        }
    }
    return py::none();
}

}  // namespace

TK_MODULE(tabulo, m) {
    tk::init(m);
    tk::import_modules(m, {"os", "shutil", "logging"});
    tk::import_from(m, "tessel.utils", {"parser"});
    tk::import_from(m, "tessel.brisko.plugins.bases", {"BasePlugin"});
    tk::import_from(m, "tessel.brisko", {"utils"});
    tk::import_from(m, "tessel.reporter.tree", {"counts_own_result"});
    m.attr("logger") = tk::logger(kModule);

    tk::def_function(m, "pad_number", {"number"}, pad_number, kPadNumberDoc);

    tk::ClassBuilder tabulo(m, "TabuloPlugin", py::make_tuple(m.attr("BasePlugin")), nullptr);
    tabulo.classmethod("configure_parser",
                       {"cls", "parser", tk::Param("legacy_cli", py::bool_(true))},
                       configure_parser);
    tabulo.method("post_job", {"self", "job"}, post_job, "Generate Tabulo xml and report.");
    tabulo.finish();
}
