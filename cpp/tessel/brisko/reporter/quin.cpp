// The runner's default reporter: it runs the report service of a run and carries the job's test
// suite, each plugin run and the sections of a plugin's work to it, and gives the results
// explorer once the job is over.
#include "toolkit.hpp"

namespace {

// Builds the runner's default reporter and the reporters below it, all of which talk to the run's
// report service through a report client. QuinReporter starts the service and connects its client,
// hands out a job reporter through `child` and a plugin reporter through `plugin`, and at stop has
// the results report (and the XML report, unless turned off) written before the client closes and
// the server stops. The job reporter opens and closes the test suite, a plugin reporter a plugin
// context, and section reporters and `report` contexts open and close nested sections with their
// results. start must run before any child reporter sends anything, and details gives None until
// it has run.
constexpr const char* kModule = "tessel.brisko.reporter.quin";

// Reads the names that the module body below imports or sets (the result classes, the service
// classes, the configuration keys), so the helpers only work once the module has loaded.
constexpr tk::Globals global(kModule);

// A section object's optional attribute: present when it can be read and its truth tested
// without an ordinary exception. Section objects come from libraries that compute these
// lazily, and a failing one must only drop its field from the message.
bool optional_attr(py::handle obj, const char* name, bool need_true, py::object& value) {
    // Starts false, so a read or truth test that raises leaves the field out.
    bool present = false;
    tk::try_except(
        [&] {
            value = obj.attr(name);
            // With need_true, a value that is None or empty counts as absent: a section named ""
            // sends no `name` rather than an empty string, and one named None sends no "None".
            present = !need_true || tk::truth(value);
        },
        [&](py::error_already_set&) { present = false; });
    return present;
}

// ---------------------------------------------------------------------------------------------
// QuinReporter: the run reporter

struct Option {
    // One reporter option in both command-line spellings, the argparse destination it fills, and
    // its help text.
    const char* legacy;
    const char* modern;
    const char* dest;
    const char* help;
};

// Each is a single string, None when not given; reporter_init falls back to these when the
// constructor's keyword of the same name is not true.
constexpr Option kTextOptions[] = {
    {"-image", "--image", "image", "Specify the image under test"},
    {"-release", "--release", "release", "Specify the release being tested"},
    {"-branch", "--branch", "branch", "Specify the branch being tested"},
    {"-component", "--component", "component", "Specify the component being tested"},
    {"-label", "--label", "label", "Specify the label being tested"},
};

// Help text only; the strings themselves are turned into one dict in reporter_init, through
// load_dict_from_cli, once all of them are collected.
constexpr const char* kMetaHelp =
    "Specify some meta information as a dict. Supports a JSON string, a base64 encoded string, a "
    "URL, a file path, or an individual (\"=\" separated) key=value pair. Can be used multiple "
    "times in one command. Each value is read as the first of these that fits it: a JSON object "
    "(it starts with \"{\"), an http:// or https:// URL whose body is a JSON or YAML mapping, an "
    "existing file holding one, base64 of a JSON object, key=value. Later values win.";

constexpr const char* kSourceIdHelp =
    "PALVO source - eg. https://palvo.example.com/api/sources/1234";

// The constructor keywords that override the command line, each also set as an attribute of the
// same name on the reporter.
constexpr const char* kBuildInfo[] = {"image", "release", "branch",   "component",
                                      "label", "meta",    "source_id"};

py::object reporter_configure_parser(const tk::Args& a) {
    py::object parser = a["parser"];
    // The base class adds its own options and returns the group that these join; the group, not
    // the parser, is what this method returns.
    py::object group = a.super().attr("configure_parser")(parser, a["legacy_cli"]);
    // Picks the legacy or the modern spelling of each option, by `legacy_cli`.
    const tk::OptionForms form(a["legacy_cli"]);
    py::object str_type = tk::builtin("str");
    auto add = group.attr("add_argument");

    for (const Option& option : kTextOptions) {
        add(form(option.legacy, option.modern), "dest"_a = option.dest, "type"_a = str_type,
            "metavar"_a = "", "default"_a = py::none(), "help"_a = option.help);
    }
    // append: every --meta adds one string to a list, and the attribute stays None when the option
    // is never given.
    add(form("-meta", "--meta"), "dest"_a = "meta", "action"_a = "append", "type"_a = str_type,
        "metavar"_a = "", "default"_a = py::none(), "help"_a = kMetaHelp);
    add(form("-source_id", "--source-id"), "dest"_a = "source_id", "type"_a = str_type,
        "metavar"_a = "", "default"_a = py::none(), "help"_a = kSourceIdHelp);
    add(form("-no_xml_report", "--no-xml-report"), "dest"_a = "no_xml_report",
        "action"_a = "store_true", "default"_a = py::bool_(false),
        "help"_a = "Disable generation of the XML Report");
    return group;
}

py::object reporter_init(const tk::Args& a) {
    py::object self = a.self();
    // The base constructor runs first, as `runtime` and its parsed arguments are read just below.
    a.super().attr("__init__")(*a["args"], **a["kwargs"]);

    py::object args = self.attr("runtime").attr("args");
    for (const char* name : kBuildInfo) {
        py::object given = a[name];
        // A true keyword wins, anything else falls back to the parsed option: image="" with
        // --image foo gives self.image == "foo".
        self.attr(name) = tk::truth(given) ? given : args.attr(name);
    }
    // A meta dict given to the constructor stands; otherwise the list of --meta strings copied in
    // the loop is replaced by one parsed dict, and with no --meta it stays as the option left it.
    if (!tk::truth(a["meta"])) {
        py::object strings = args.attr("meta");
        if (tk::truth(strings)) {
            self.attr("meta") = global("load_dict_from_cli")(strings);
        }
    }

    // The configuration decides first, with XML reports on by default; --no-xml-report then turns
    // them off whatever the configuration says.
    py::object generate_xml = global("configuration").attr("get")(global("XML_CONFIG"), true);
    self.attr("generate_xml") = generate_xml;
    if (tk::truth(args.attr("no_xml_report"))) {
        self.attr("generate_xml") = py::bool_(false);
    }
    // None until start and stop set them: details tests `client` for None, and `xml_error` stays
    // None unless the XML report fails.
    self.attr("server") = py::none();
    self.attr("client") = py::none();
    self.attr("xml_error") = py::none();
    return py::none();
}

py::object reporter_start(const tk::Args& a) {
    py::object self = a.self();
    global("logger").attr("debug")("Creating instance to Reporter Server");
    // The service keeps its files in the run directory and is started before any client exists,
    // since the client connects to the socket path the server chose.
    self.attr("server") =
        global("ReportServer")("runtimedir"_a = self.attr("runtime").attr("directory"));
    self.attr("server").attr("start_server")();
    // A service that its client cannot reach is stopped before the error goes on: nothing
    // else would stop it (the run's stop is for a started reporter), its process ignores
    // SIGTERM, and the job process's exit would wait for it for ever, its socket left behind.
    tk::try_except(
        [&] {
            // The socket path is kept on the reporter as well as handed to the client.
            self.attr("socketpath") = self.attr("server").attr("_socketpath");
            self.attr("client") = global("ReportClient")("socketpath"_a = self.attr("socketpath"));
            self.attr("client").attr("connect")();
            self.attr("client").attr("enable_forked")();
        },
        [&](py::error_already_set&) {
            self.attr("server").attr("stop_server")();
            throw;
        },
        PyExc_BaseException);
    return py::none();
}

py::object reporter_stop(const tk::Args& a) {
    py::object self = a.self();
    // Whatever fails on the way, the service is stopped: it must not outlive the run.
    tk::try_finally(
        [&] {
            // If the results report fails, the error goes on after the cleanup below and no XML
            // report is tried.
            self.attr("client").attr("generate_report")();
            if (tk::truth(self.attr("generate_xml"))) {
                // The XML report is a by-product: failing to write it must not cost the run
                // its results report or leave the service running. The runtime reads
                // `xml_error` for the run's exit status.
                tk::try_except(
                    [&] { self.attr("client").attr("generate_xml")(); },
                    [&](py::error_already_set& error) {
                        // The error text, not the exception, is kept: a later reader needs only to
                        // know whether and why the XML report failed.
                        self.attr("xml_error") = py::str(error.value());
                        // The service's refusal says all there is to say.
                        if (error.matches(global("ReportError").ptr())) {
                            global("logger").attr("error")("Error when generating XML: %s",
                                                           error.value());
                        } else {
                            global("logger").attr("exception")("Error when generating XML:");
                        }
                    });
            }
        },
        [&] {
            // Nested so that the server is stopped even when closing the client raises.
            tk::try_finally(
                [&] {
                    self.attr("client").attr("disable_forked")();
                    self.attr("client").attr("close")();
                },
                [&] { self.attr("server").attr("stop_server")(); });
        });
    return py::none();
}

py::object reporter_details(const tk::Args& a) {
    py::object client = a.self().attr("client");
    if (client.is_none()) {
        return py::none();
    }
    // A new explorer over the reporter's client on each call.
    return global("Explorer")(client);
}

// ---------------------------------------------------------------------------------------------
// QuinPluginReporter: one stage call of one plugin

// Sends `logfile` only when the plugin names one; the device clean sets it during its stage.
void add_plugin_logfile(py::dict& fields, py::handle plugin) {
    // A plugin without the attribute, or with an empty one, sends no `logfile` key at all.
    if (tk::truth(tk::getattr_or(plugin, "logfile", py::none()))) {
        fields["logfile"] = plugin.attr("logfile");
    }
}

py::object plugin_init(const tk::Args& a) {
    py::object self = a.self();
    a.super().attr("__init__")(*a["args"], **a["kwargs"]);
    self.attr("plugin") = a["plugin"];
    self.attr("obj") = a["obj"];
    // Read once, when the reporter is made; every `report` context of this stage call carries the
    // same setting.
    self.attr("passx_on_fail") =
        global("configuration").attr("get")("reporter.plugin.passx_on_fail");
    // Set by start and cleared by stop, so it tells whether the plugin's context is open in the
    // service.
    self.attr("started") = py::bool_(false);
    return py::none();
}

py::object plugin_start(const tk::Args& a) {
    py::object self = a.self();
    py::object plugin = self.attr("plugin");
    py::object obj = self.attr("obj");

    py::dict fields;
    fields["id"] = py::str(plugin.attr("uid"));
    fields["name"] = plugin.attr("name");
    fields["type"] = plugin.attr("context_type");
    // `obj` is the job or a task: a true `taskid` goes as task_id, a true `uid` as job_id, and a
    // missing or false one is left out.
    py::object task_id = tk::getattr_or(obj, "taskid", py::none());
    if (tk::truth(task_id)) {
        fields["task_id"] = task_id;
    }
    py::object job_id = tk::getattr_or(obj, "uid", py::none());
    if (tk::truth(job_id)) {
        fields["job_id"] = job_id;
    }
    add_plugin_logfile(fields, plugin);

    // The dict is spread as keywords, so only the keys set above reach start_plugin.
    self.attr("client").attr("start_plugin")(**fields);
    self.attr("started") = py::bool_(true);
    return py::none();
}

py::object plugin_stop(const tk::Args& a) {
    py::object self = a.self();
    // Only the logfile is sent at stop, read again now as it may have changed during the stage.
    py::dict fields;
    add_plugin_logfile(fields, self.attr("plugin"));
    self.attr("client").attr("stop_plugin")(**fields);
    self.attr("started") = py::bool_(false);
    return py::none();
}

py::object plugin_report(const tk::Args& a) {
    py::object self = a.self();
    py::object context = global("QuinPluginContext");
    // The context gets the section name, this reporter's client and its passx_on_fail; the
    // caller's keyword arguments (suppress, type_) are merged in, and its extra positional
    // arguments are not passed on.
    py::dict fields;
    fields["name"] = a["name"];
    fields["client"] = self.attr("client");
    fields["passx_on_fail"] = self.attr("passx_on_fail");
    tk::merge_keywords(fields, a["kwargs"], context);
    return context(**fields);
}

// ---------------------------------------------------------------------------------------------
// QuinPluginSectionReporter: a section object of a plugin's own

py::object section_init(const tk::Args& a) {
    py::object self = a.self();
    a.super().attr("__init__")(*a["args"], **a["kwargs"]);
    // The section object is kept so that start and stop can read its fields at the time of each
    // call.
    self.attr("section") = a["section"];
    return py::none();
}

void add_section_text(py::dict& fields, py::handle section, const char* name) {
    py::object value;
    if (optional_attr(section, name, true, value)) {
        // Sent as text; the section's own value may be any object.
        fields[name] = py::str(value);
    }
}

py::object section_start(const tk::Args& a) {
    py::object self = a.self();
    py::object section = self.attr("section");

    py::dict fields;
    // The uid goes as a string; stop sends the same string, which is how the service pairs the two
    // calls.
    fields["id"] = py::str(section.attr("uid"));
    py::dict xref;
    xref["file"] = section.attr("source").attr("name");
    xref["line"] = section.attr("source").attr("location");
    fields["xref"] = xref;
    // The section object's class name, so the service can tell kinds of sections apart.
    fields["type"] = py::type::of(section).attr("__name__");
    add_section_text(fields, section, "name");
    add_section_text(fields, section, "description");

    py::object logfile = tk::getattr_or(section, "logfile", py::none());
    if (tk::truth(logfile)) {
        // Kept on the reporter so that a later start of the same reporter still has it when the
        // section then names none.
        self.attr("logfile") = logfile;
    }
    // The reporter's own logfile also covers sections that name none: an earlier section of
    // this reporter, or whatever the reporter base answers for it.
    logfile = tk::getattr_or(self, "logfile", py::none());
    if (tk::truth(logfile)) {
        fields["logfile"] = logfile;
    }
    self.attr("client").attr("start_section")(**fields);
    return py::none();
}

py::object section_stop(const tk::Args& a) {
    py::object self = a.self();
    py::object section = self.attr("section");

    py::dict fields;
    fields["id"] = py::str(section.attr("uid"));
    // Unlike name and description, a result is sent even when it is None or otherwise false, as
    // long as reading it did not raise.
    py::object result;
    if (optional_attr(section, "result", false, result)) {
        fields["result"] = result;
    }
    add_section_text(fields, section, "name");
    add_section_text(fields, section, "description");
    // The stop arguments type_, val and tb are accepted but not read: the result comes from the
    // section object alone.
    self.attr("client").attr("stop_section")(**fields);
    return py::none();
}

py::object section_child(const tk::Args& a) {
    // The new reporter has this one as parent and is not started; the caller starts and stops it
    // around the section.
    return global("QuinPluginSectionReporter")(a["section"], "parent"_a = a.self());
}

// ---------------------------------------------------------------------------------------------
// QuinPluginContext: one named section of a plugin's work

py::object context_init(const tk::Args& a) {
    py::object self = a.self();
    self.attr("name") = a["name"];
    self.attr("client") = a["client"];
    self.attr("suppress") = a["suppress"];
    self.attr("type") = a["type_"];
    // None until errored, failed or skipped records one, or __exit__ settles it.
    self.attr("result") = py::none();
    self.attr("passx_on_fail") = a["passx_on_fail"];
    return py::none();
}

py::object context_enter(const tk::Args& a) {
    py::object self = a.self();
    // The task log's current file at the moment the block is entered becomes the section's log.
    py::object logfile = global("managed_handlers").attr("tasklog").attr("logfile");
    // The section is known to the service by its name; stop_section sends no id, so it closes the
    // section last opened.
    self.attr("client").attr("start_section")("id"_a = self.attr("name"),
                                              "type"_a = self.attr("type"), "logfile"_a = logfile);
    // Returning itself lets `with reporter.report(...) as section:` call failed() and the rest
    // inside the block.
    return self;
}

py::object context_exit(const tk::Args& a) {
    py::object self = a.self();
    py::object exc_type = a["exc_type"];
    py::object exc_value = a["exc_value"];

    // An exception leaving the block overrides any result recorded inside it: ValueError("bad")
    // gives Errored with reason "ValueError: bad".
    if (tk::truth(exc_type)) {
        py::object reason = exc_type.attr("__name__");
        if (tk::truth(exc_value)) {
            reason = tk::percent("%s: %s", py::make_tuple(reason, exc_value));
        }
        self.attr("result") = global("Errored").attr("clone")(reason);
    } else if (self.attr("result").is_none()) {
        // A result that the block's own sections rolled up in the service stands as it is.
        py::object section = self.attr("client").attr("get_section")();
        // Only when neither the block nor its sections gave a result does the section count as
        // Passed.
        if (section.attr("get")("result").is_none()) {
            self.attr("result") = global("Passed");
        }
    }

    py::dict fields;
    if (!self.attr("result").is_none()) {
        // With passx_on_fail, every result but Passed and Skipped is sent as Passx: a block that
        // called failed() reports Passx, and so does one that raised.
        if (tk::truth(self.attr("passx_on_fail")) &&
            tk::unequal(self.attr("result"), global("Passed")) &&
            tk::unequal(self.attr("result"), global("Skipped"))) {
            self.attr("result") = global("Passx");
        }
        // When no result is set here, the stop sends none and the service keeps what the section's
        // own children rolled up.
        fields["result"] = self.attr("result");
    }
    self.attr("client").attr("stop_section")(**fields);
    // A true `suppress` swallows the block's exception, by the context manager protocol; the
    // default False lets it propagate after the section is closed.
    return self.attr("suppress");
}

// Makes the body of errored, failed and skipped; `kind` is the name of the result class in this
// module's globals.
tk::Body record(const char* kind) {
    return [kind](const tk::Args& a) -> py::object {
        py::object data = a["data"];
        // Data that is not a dict is wrapped: failed("x", data=5) stores data {"value": 5}; None
        // is passed as None.
        if (!data.is_none() && !py::isinstance<py::dict>(data)) {
            py::dict wrapped;
            wrapped["value"] = data;
            data = wrapped;
        }
        // Each call replaces the result before it, so the last one called wins, unless an
        // exception at exit overrides it.
        a.self().attr("result") = global(kind).attr("clone")(a["reason"], "data"_a = data);
        return py::none();
    };
}

// ---------------------------------------------------------------------------------------------
// QuinJobReporter: the job's test suite

constexpr const char* kCopiedToJob[] = {"image", "release", "branch", "component", "label", "meta"};

// Leaves out None, empty strings and empty containers, so the service gets only what was given.
void add_if_true(py::dict& fields, const char* key, py::object value) {
    if (tk::truth(value)) {
        fields[key] = value;
    }
}

py::object job_start(const tk::Args& a) {
    py::object self = a.self();
    py::object job = a["job"];
    self.attr("job") = job;
    // The reporter's build information is copied onto the job first, so job_stop can read it back
    // from the job.
    for (const char* name : kCopiedToJob) {
        job.attr(name) = self.attr(name);
    }
    // The hash is kept on the job as well, for the git lookup below and for later readers.
    job.attr("file_hash") = global("source_hash")(job.attr("file"));

    py::object runtime = self.attr("runtime");
    py::dict fields;
    fields["job_type"] = job.attr("job_type");
    fields["name"] = job.attr("name");
    fields["id"] = job.attr("uid");
    py::object suite_name = job.attr("suite_name");
    // A job without a true suite name is reported under its own name.
    fields["suite_name"] = tk::truth(suite_name) ? suite_name : job.attr("name");
    fields["cli"] = runtime.attr("env").attr("argv").attr("all");
    fields["jobfile"] = job.attr("file");
    fields["jobfile_hash"] = job.attr("file_hash");
    fields["tesselpath"] = global("sys").attr("prefix");
    fields["tesselversion"] = global("tessel_version");
    fields["host"] = runtime.attr("env").attr("host").attr("name");
    fields["submitter"] = self.attr("submitter");
    fields["user"] = global("getpass").attr("getuser")();
    fields["archivefile"] = runtime.attr("logbay").attr("archive_file");

    add_if_true(fields, "testbed", job.attr("testbed_file"));
    add_if_true(fields, "image", self.attr("image"));
    add_if_true(fields, "release", self.attr("release"));
    // branch, component, label and meta come from the job, which holds the values copied onto it
    // above.
    add_if_true(fields, "branch", job.attr("branch"));
    add_if_true(fields, "component", job.attr("component"));
    add_if_true(fields, "label", job.attr("label"));
    add_if_true(fields, "meta", job.attr("meta"));
    add_if_true(fields, "source_id", self.attr("source_id"));

    // Git information is sent unless the configuration turns it off; a false answer from
    // get_git_info sends no xref.
    if (tk::truth(global("configuration").attr("get")(global("REPORT_GIT_INFO"), true))) {
        add_if_true(fields, "xref",
                    global("get_git_info")(job.attr("file"), job.attr("file_hash")));
    }
    self.attr("client").attr("start_testsuite")(**fields);
    return py::none();
}

py::object job_stop(const tk::Args& a) {
    py::object self = a.self();
    py::object job = self.attr("job");
    py::object runtime = self.attr("runtime");

    py::dict fields;
    fields["name"] = job.attr("name");
    // The count of the run's tasks is sent with the suite's close.
    fields["num_tasks"] = runtime.attr("tasks").attr("count");
    for (const char* name : kCopiedToJob) {
        add_if_true(fields, name, job.attr(name));
    }
    py::object testbed = job.attr("testbed");
    if (tk::truth(testbed)) {
        add_if_true(fields, "testbed", testbed.attr("name"));
    }

    // get_request_id must give exactly two values: the request id and the backend.
    auto ids = tk::unpack(global("get_request_id")(), 2);
    self.attr("client").attr("add_testsuite_extra")("request_id"_a = ids[0], "backend"_a = ids[1]);
    py::object suite_id =
        global("get_suite_id")("jobfile"_a = job.attr("file"), "runtime"_a = self.attr("runtime"));
    self.attr("client").attr("add_testsuite_extra")("suite_id"_a = suite_id);

    // Whatever stops the suite from closing, an interrupt included, the service must still
    // close every context so that the run's results can be read and written.
    tk::try_except([&] { self.attr("client").attr("stop_testsuite")(**fields); },
                   [&](py::error_already_set&) {
                       global("logger").attr("exception")(
                           "Problem stopping testsuite... Stopping all contexts.");
                       self.attr("client").attr("stop_open_contexts")();
                   },
                   PyExc_BaseException);
    // Cleared so that no later call reads a job whose suite is closed.
    self.attr("job") = py::none();
    return py::none();
}

constexpr const char* kQuinReporterDoc =
    "QuinReporter\n"
    "\n"
    "    Brisko default reporter that calls QuinClient to start and stop job/task\n"
    "    reporting contexts. At the end of jobfile execution, this class also\n"
    "    generates:\n"
    "\n"
    "        - corresponding jobfile results and email report contents.\n"
    "        - Result yaml file\n"
    "        - ResultDetails/ResultSummary xml files\n"
    "    ";

}  // namespace

TK_MODULE(quin, m) {
    tk::init(m);

    // `os`, `json`, `base64`, `requests` and `validate_suite_name` serve nothing here; they are
    // imported all the same, so that a framework without them fails the module's loading.
    tk::import_modules(m, {"os", "sys", "json", "base64", "getpass", "logging", "requests"});
    tk::import_from(m, "tessel", {"configuration"});
    tk::import_from(m, "tessel.reporter", {"Explorer", "ReportClient", "ReportServer"});
    tk::import_from(m, "tessel.reporter.client", {"ReportError"});
    tk::import_from(m, "tessel.info", {{"__version__", "tessel_version"}});
    tk::import_from(m, "tessel.reporter.utils", {"source_hash", "get_git_info"});
    tk::import_from(m, "tessel.cli.utils", {"load_dict_from_cli"});
    tk::import_from(m, "tessel.results", {"Passed", "Passx", "Errored", "Failed", "Skipped"});
    tk::import_from(m, "tessel.log", {"managed_handlers"});
    tk::import_from(m, "tessel.brisko.reporter", {"report_func"});
    tk::import_from(m, "tessel.brisko.reporter.base", {"Reporter"});
    tk::import_from(m, "tessel.brisko.reporter.context", {"ContextReporter"});
    tk::import_from(m, "tessel.brisko.utils",
                    {"get_suite_id", "validate_suite_name", "get_request_id"});

    // The configuration key that reporter_init reads to decide on XML reports.
    m.attr("XML_CONFIG") = "report.xml";
    // The interaction wait's key and default are offered to callers; nothing here reads them.
    m.attr("MAX_WAIT_TIME_DEFAULT_SECS") = 3;
    m.attr("MAX_WAIT_TIME") = "interaction.max_wait_time";
    // The configuration key that decides whether job_start sends git information.
    m.attr("REPORT_GIT_INFO") = "report.git_info";
    m.attr("logger") = tk::logger(kModule);

    {
        tk::ClassBuilder cls(m, "QuinReporter", py::make_tuple(m.attr("Reporter")),
                             kQuinReporterDoc);
        cls.classmethod("configure_parser",
                        {"cls", "parser", tk::Param("legacy_cli", py::bool_(true))},
                        reporter_configure_parser,
                        "Adds the reporter's options to the run's parser; returns their group.");
        cls.method("__init__",
                   {"self", tk::varargs("args"), tk::kwonly("image", py::none()),
                    tk::kwonly("release", py::none()), tk::kwonly("branch", py::none()),
                    tk::kwonly("component", py::none()), tk::kwonly("label", py::none()),
                    tk::kwonly("meta", py::none()), tk::kwonly("source_id", py::none()),
                    tk::varkw("kwargs")},
                   reporter_init);
        cls.method("start", {"self"}, reporter_start,
                   "Starts the run's report server and connects the report client.");
        cls.method("stop", {"self"}, reporter_stop,
                   "Has the reports written, then closes the client and stops the server.");
        cls.method("details", {"self"}, reporter_details,
                   "The results explorer over the run's client; None before start().");
        cls.method(
            "plugin", {"self", "plugin", "obj"},
            [](const tk::Args& a) {
                // A new plugin reporter for each stage call, not started; the runtime starts and
                // stops it.
                return global("QuinPluginReporter")("parent"_a = a.self(), "plugin"_a = a["plugin"],
                                                    "obj"_a = a["obj"]);
            },
            "The reporter of one stage call of `plugin` for `obj`, the job or a task.");
        cls.method(
            "child", {"self"},
            [](const tk::Args& a) { return global("QuinJobReporter")("parent"_a = a.self()); },
            "The reporter of the job's test suite.");
        cls.finish();
    }
    {
        tk::ClassBuilder cls(m, "QuinPluginReporter", py::make_tuple(m.attr("ContextReporter")),
                             "Reports one stage call of one plugin, with its sections.");
        cls.method("__init__",
                   {"self", tk::varargs("args"), tk::kwonly("plugin"), tk::kwonly("obj"),
                    tk::varkw("kwargs")},
                   plugin_init);
        cls.classmethod(
            "report_func",
            {"cls", "name", tk::Param("suppress", py::none()), tk::Param("type_", py::none())},
            [](const tk::Args& a) {
                // Passes the three arguments to the shared report_func decorator factory.
                return global("report_func")(a["name"], a["suppress"], a["type_"]);
            },
            "A decorator that reports each call of a plugin helper as a section `name`.");
        cls.method("start", {"self"}, plugin_start,
                   "Opens the plugin's context in the report service.");
        cls.method("stop", {"self"}, plugin_stop,
                   "Closes the plugin's context in the report service.");
        cls.method("report", {"self", "name", tk::varargs("args"), tk::varkw("kwargs")},
                   plugin_report, "A section context named `name`, for a `with` block.");
        cls.method("child", {"self", "section"}, section_child,
                   "The reporter of a section object, not started.");
        cls.finish();
    }
    {
        tk::ClassBuilder cls(m, "QuinPluginSectionReporter",
                             py::make_tuple(m.attr("ContextReporter")),
                             "Reports a section object of a plugin's own.");
        cls.method("__init__", {"self", "section", tk::varargs("args"), tk::varkw("kwargs")},
                   section_init);
        cls.method("start", {"self"}, section_start, "Opens the section in the report service.");
        cls.method("stop",
                   {"self", tk::Param("type_", py::none()), tk::Param("val", py::none()),
                    tk::Param("tb", py::none())},
                   section_stop, "Closes the section in the report service, with its result.");
        cls.method("child", {"self", "section"}, section_child,
                   "The reporter of a section below this one, not started.");
        cls.finish();
    }
    {
        // A plain object with no base class, used only as a context manager handed out by
        // `report`.
        tk::ClassBuilder cls(m, "QuinPluginContext", py::make_tuple(),
                             "One named section of a plugin's work, reported around a `with` "
                             "block.");
        cls.method("__init__",
                   {"self", "name", "client", tk::Param("suppress", py::bool_(false)),
                    tk::Param("passx_on_fail", py::bool_(false)),
                    tk::Param("type_", py::str("PluginSection"))},
                   context_init);
        cls.method("__enter__", {"self"}, context_enter);
        cls.method("__exit__", {"self", "exc_type", "exc_value", "exc_tb"}, context_exit);
        // Both are optional, so errored() alone records an errored result with no reason and no
        // data.
        const tk::Param reason("reason", py::none());
        const tk::Param data("data", py::none());
        cls.method("errored", {"self", reason, data}, record("Errored"),
                   "Records an errored result for the section.");
        cls.method("failed", {"self", reason, data}, record("Failed"),
                   "Records a failed result for the section.");
        cls.method("skipped", {"self", reason, data}, record("Skipped"),
                   "Records a skipped result for the section.");
        cls.finish();
    }
    {
        tk::ClassBuilder cls(m, "QuinJobReporter", py::make_tuple(m.attr("ContextReporter")),
                             "Reports the job as the run's test suite.");
        cls.method("start", {"self", "job"}, job_start,
                   "Opens the job's test suite with the run's build information.");
        cls.method("stop", {"self"}, job_stop, "Closes the job's test suite.");
        // Ends the chain of reporters: nothing is reported below the job's test suite from here.
        cls.method(
            "child", {"self"}, [](const tk::Args&) { return py::none(); },
            "The job reporter has no child reporter: None.");
        cls.finish();
    }
}
