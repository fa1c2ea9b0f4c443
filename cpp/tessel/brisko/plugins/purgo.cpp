// Cleans and re-images the testbed's devices before the job or before each task, and can
// bring a dynamic topology up first and tear it down afterwards.
#include "toolkit.hpp"

namespace {

// Defines a Python plugin class, built through the toolkit, whose hooks prepare a clean
// configuration, optionally bring up a dynamic topology, run a clean engine and tear the topology
// down again. configure_parser adds the command-line options. pre_job or pre_task, whichever
// matches clean_scope, calls prepare_clean and then do_bringup_clean_logic. prepare_clean
// validates the clean and logical testbed files, copies them into the run directory and loads
// clean_config. do_bringup_clean_logic brings the topology up, reloads the configuration with the
// actual device names and hands it to do_clean. post_job and post_task draw the topology diagram
// and then call undo_bringup_if_required. The hooks share state through instance attributes
// (clean_files, clean_config, clean_devices, image_sets, bringup, engine, _torn_down), so
// prepare_clean must run before the bring-up and clean logic.
constexpr const char* kModule = "tessel.brisko.plugins.purgo";

// Each global(name) call fetches a name from this module, most of them bound by the module
// initialiser at the end of the file (os, yaml, JOB_SCOPE, PurgoEngine and so on). Helpers that
// use it only work once that initialiser has run.
constexpr tk::Globals global(kModule);

// The logger is fetched from the module on every call instead of being cached, so rebinding the
// module's logger takes effect at once.
py::object logger() {
    return global("logger");
}

// The scope is read anew at every use: a test or a plugin may change the run arguments.
bool scope_is(const py::object& self, const char* scope) {
    // The scope argument names a module attribute, not its value. For example, scope_is(self,
    // "TASK_SCOPE") compares clean_scope with the string "task" bound at module init.
    py::object value = self.attr("runtime").attr("args").attr("clean_scope");
    return value.equal(global(scope));
}

// With a task whose taskid is "T1" this gives "_T1", so files become testbed_T1.clean.yaml. A
// job-level call passes None and gets "", which gives testbed.clean.yaml.
py::str name_suffix(const py::object& task) {
    if (tk::truth(task)) {
        return tk::percent("_%s", py::make_tuple(task.attr("taskid")));
    }
    return py::str("");
}

// Only these prefixes make a URL: a local file such as "httpd.yaml" is a file like any other.
bool is_url(const py::handle& entry) {
    return tk::truth(py::str(entry).attr("startswith")(py::make_tuple("http://", "https://")));
}

// What `f(**mapping)` hands over, with Python's errors for what is not a mapping of names.
py::dict as_kwargs(const py::object& mapping) {
    // Anything with a keys() method is accepted. Values are then read with mapping[key], so an
    // object that lists keys but cannot be indexed fails with its own error there.
    if (!PyDict_Check(mapping.ptr()) && !py::hasattr(mapping, "keys")) {
        tk::raise(PyExc_TypeError,
                  tk::percent("argument after ** must be a mapping, not %s",
                              py::make_tuple(py::type::of(mapping).attr("__name__"))));
    }
    py::dict out;
    for (auto key : mapping.attr("keys")()) {
        if (!PyUnicode_Check(key.ptr())) {
            tk::raise(PyExc_TypeError, py::str("keywords must be strings"));
        }
        out[key] = mapping[key];
    }
    return out;
}

// None or an empty list gives an empty tuple, so the *as_tuple(...) call sites pass no positional
// arguments. A list of files becomes one positional argument per file.
py::tuple as_tuple(const py::object& values) {
    if (!tk::truth(values)) {
        return py::tuple();
    }
    return py::tuple(values);
}

// The module is imported on each call. Only prepare_clean uses it, to copy clean and logical
// testbed files.
py::object run_files() {
    return py::module_::import("tessel.utils.files");
}

// The most permission bits that a file made from the clean files' content may have: those
// that every local clean file (or what its link leads to) has, so that the content of a
// private file stays private; None when no clean file is local. A file gone meanwhile counts
// as private.
py::object clean_files_mode(const py::object& self) {
    // getattr_or lets this run before prepare_clean has set clean_files, giving None in that case.
    py::object clean_files = tk::getattr_or(self, "clean_files", py::none());
    if (!tk::truth(clean_files)) {
        return py::none();
    }
    constexpr long kPrivate = 0600;
    bool local = false;
    // Worked example: local files with modes 0644 and 0640 leave 0640. If a third file has
    // vanished, the result is 0640 & 0600 = 0600. A list of URLs only gives None.
    long bits = 0777;
    for (auto entry : clean_files) {
        if (is_url(entry)) {
            continue;
        }
        local = true;
        tk::try_except(
            [&] {
                // os.stat follows symbolic links, so it is the target's bits that count.
                py::object status = global("os").attr("stat")(entry);
                bits &= status.attr("st_mode").cast<long>();
            },
            [&](py::error_already_set&) { bits &= kPrivate; }, PyExc_OSError);
    }
    // Masking with 0777 drops the file-type and set-id bits that st_mode also carries.
    return local ? py::object(py::int_(bits & 0777)) : py::none();
}

// Python's `yaml.dump(data)` written as a run file, at most `mode`'s permission bits: in
// full or not at all, never through a link.
void dump_yaml(const py::object& path, const py::object& data, const py::object& mode) {
    // yaml.dump returns the text, because no stream is given, and the toolkit writes that text.
    tk::write_run_file(path, global("yaml").attr("dump")(data), py::none(), mode);
}

// Python's `try: body() except (KeyError, TypeError, AttributeError): handler()`.
template <class BodyFn, class HandlerFn>
void on_lookup_error(BodyFn&& body, HandlerFn&& handler) {
    // Any other exception kind passes through to the caller unchanged.
    py::tuple kinds = py::make_tuple(py::handle(PyExc_KeyError), py::handle(PyExc_TypeError),
                                     py::handle(PyExc_AttributeError));
    tk::try_except(body, [&](py::error_already_set&) { handler(); }, kinds.ptr());
}

// ---------------------------------------------------------------------------------------------
// Options

constexpr const char* kCleanDevicesHelp =
    "Specify list of devices to clean, separated by spaces.  To clean groups of devices "
    "sequentially, specify as \"[[dev1, dev2], dev3]\".";

// OptionForms picks the single-dash or the double-dash spelling of each pair, following legacy_cli
// (which defaults to true). The options vector keeps the order of names, and the add calls and
// Image.option below index into it by position. Inserting a name therefore means renumbering every
// index after it.
py::object configure_parser(const tk::Args& a) {
    py::object parser = a["parser"];
    py::object group = parser.attr("add_argument_group")("Clean");
    const tk::OptionForms form(a["legacy_cli"]);
    // The row count 13 must match the initialiser list. Index 12 is the logical testbed option
    // used by the Bringup group.
    const char* names[13][2] = {
        {"-clean_file", "--clean-file"},
        {"-clean_devices", "--clean-devices"},
        {"-clean_scope", "--clean-scope"},
        {"-invoke_clean", "--invoke-clean"},
        {"-clean_image", "--clean-image"},
        {"-clean_platform", "--clean-platform"},
        {"-clean_separator", "--clean-separator"},
        {"-clean_device_image", "--clean-device-image"},
        {"-clean_os_image", "--clean-os-image"},
        {"-clean_group_image", "--clean-group-image"},
        {"-clean_platform_image", "--clean-platform-image"},
        {"-clean_image_json", "--clean-image-json"},
        {"-logical_testbed_file", "--logical-testbed-file"},
    };
    std::vector<const char*> options;
    for (const auto& pair : names) {
        options.push_back(form(pair[0], pair[1]));
    }
    py::object str_type = tk::builtin("str");
    py::object suppress = global("argparse").attr("SUPPRESS");
    py::object add = group.attr("add_argument");

    // nargs "+" requires at least one file. The resulting list can mix local paths and URLs, which
    // is_url tells apart.
    add(options[0], "dest"_a = "clean_files", "nargs"_a = "+", "metavar"_a = "FILE",
        "help"_a =
            "Specify clean file location(s). Multiple clean files can be specified by "
            "separating them with spaces.");
    // A default of None means "clean the whole testbed" in do_clean. An explicit empty list is not
    // None, so it takes the device-list path there.
    add(options[1], "dest"_a = "clean_devices", "type"_a = str_type, "nargs"_a = "*",
        "metavar"_a = "", "default"_a = py::none(), "help"_a = kCleanDevicesHelp);
    // The choices are the module's "job" and "task" strings, which are the same values scope_is
    // compares against.
    add(options[2], "dest"_a = "clean_scope",
        "choices"_a = py::make_tuple(global("JOB_SCOPE"), global("TASK_SCOPE")),
        "default"_a = global("JOB_SCOPE"),
        "help"_a = "Specify whether clean runs before job or per task");
    add(options[3], "dest"_a = "invoke_clean", "action"_a = "store_true",
        "help"_a = "Clean is only invoked if this parameter is specified.");
    // These two options are hidden from help by SUPPRESS, and prepare_clean logs a deprecation
    // warning when either is set.
    add(options[4], "dest"_a = "device_image_deprecated", "action"_a = "append",
        "type"_a = str_type, "nargs"_a = "+", "metavar"_a = "", "default"_a = py::none(),
        "help"_a = suppress);
    add(options[5], "dest"_a = "os_image_deprecated", "action"_a = "append", "type"_a = str_type,
        "nargs"_a = "+", "metavar"_a = "", "default"_a = py::none(), "help"_a = suppress);
    // The separator reaches PurgoFileLoader.load in prepare_clean. The reload in bringup_and_clean
    // does not pass it.
    add(options[6], "dest"_a = "clean_separator", "type"_a = str_type, "metavar"_a = "",
        "default"_a = ":", "help"_a = suppress);

    struct Image {
        size_t option;
        const char* dest;
        const char* help;
    };
    const Image images[] = {
        {7, "device_image", "list of clean images per device in format device:/path/to/image.bin"},
        {8, "os_image", "list of clean images per OS in format os:/path/to/image.bin"},
        {9, "group_image", "list of clean images per group in format group:/path/to/image.bin"},
        {10, "platform_image",
         "list of clean images per platform in format platform:/path/to/image.bin"},
        {11, "image_set", "dictionary of clean images in JSON string"},
    };
    // append combined with nargs "+" yields a list of lists. For example, two uses of the device
    // image option give [["d1:/a.bin"], ["d2:/b.bin"]], which get_image_sets receives in args.
    for (const auto& image : images) {
        add(options[image.option], "dest"_a = image.dest, "action"_a = "append",
            "type"_a = str_type, "nargs"_a = "+", "metavar"_a = "", "default"_a = py::none(),
            "help"_a = image.help);
    }

    // The logical testbed option sits in its own "Bringup" group. Its value, or a task's override,
    // is what turns dynamic bring-up on.
    py::object bringup = parser.attr("add_argument_group")("Bringup");
    bringup.attr("add_argument")(options[12], "dest"_a = "logical_testbed_file",
                                 "action"_a = "store", "type"_a = str_type, "metavar"_a = "",
                                 "help"_a = "Specify logical testbed file location");
    return parser;
}

// ---------------------------------------------------------------------------------------------
// Stage hooks

py::object init(const tk::Args& a) {
    // The base __init__ receives every argument first. The attributes are then set to None so that
    // later hooks can test them before prepare_clean or bring-up has run.
    py::object self = a.self();
    py::tuple args = a["args"];
    py::dict kwargs = a["kwargs"];
    a.super().attr("__init__")(*args, **kwargs);
    self.attr("bringup") = py::none();
    self.attr("clean_config") = py::none();
    self.attr("clean_devices") = py::none();
    // This matches only an argv element that is exactly "-pdb". The flag is passed to the engine
    // as debug_ and to BringUp as debug.
    self.attr("debug") = py::bool_(tk::contains(global("sys").attr("argv"), py::str("-pdb")));
    return py::none();
}

// This reads the shared task log handler's file at call time, so in pre_job it is the job's file
// and in pre_task the task's file.
py::object current_logfile() {
    return global("managed_handlers").attr("tasklog").attr("logfile");
}

py::object pre_job(const tk::Args& a) {
    py::object self = a.self();
    // Nothing at all happens in job hooks when the scope is "task", so each scope prepares and
    // cleans only once.
    if (!scope_is(self, "JOB_SCOPE")) {
        return py::none();
    }
    // prepare_clean must come first: it sets clean_files, logical_testbed_file, clean_config and
    // clean_devices, which the bring-up and clean logic reads.
    self.attr("prepare_clean")("job"_a = a["job"], "reporter"_a = a["reporter"]);
    // A configuration without the job log leaves the shared handler with no file: the clean
    // then names none, and runs all the same.
    py::object logfile = current_logfile();
    self.attr("logfile") = logfile.is_none() ? logfile : global.os_path().attr("basename")(logfile);
    self.attr("do_bringup_clean_logic")("reporter"_a = a["reporter"]);
    return py::none();
}

// This is the per-task counterpart of pre_job. Here logfile keeps the full path as returned, while
// pre_job keeps only the basename.
py::object pre_task(const tk::Args& a) {
    py::object self = a.self();
    if (!scope_is(self, "TASK_SCOPE")) {
        return py::none();
    }
    self.attr("prepare_clean")("task"_a = a["task"], "reporter"_a = a["reporter"]);
    self.attr("logfile") = current_logfile();
    self.attr("do_bringup_clean_logic")("task"_a = a["task"], "reporter"_a = a["reporter"]);
    return py::none();
}

py::object post_job(const tk::Args& a) {
    py::object self = a.self();
    if (!scope_is(self, "JOB_SCOPE")) {
        return py::none();
    }
    // A failure to draw the diagram is logged with its traceback and swallowed, so the teardown
    // below still runs. A teardown failure propagates.
    tk::try_except([&] { self.attr("create_topology_graph")(); },
                   [&](py::error_already_set&) {
                       logger().attr("exception")("!!! UNABLE TO MAP NETWORK TOPOLOGY !!!");
                   });
    self.attr("undo_bringup_if_required")();
    return py::none();
}

py::object post_task(const tk::Args& a) {
    py::object self = a.self();
    py::object task = a["task"];

    // INTERNAL is true only when the optional telemetry import succeeded. Errors while recording
    // usage are logged at debug level and never stop the hook.
    if (tk::truth(global("INTERNAL"))) {
        tk::try_except([&] { global("add_clean_usage_data")(self, task); },
                       [&](py::error_already_set& error) {
                           logger().attr("debug")(
                               "Encountered an unexpected error while adding clean telemetry "
                               "data: %s",
                               error.value());
                       });
    }

    // Teardown errors register a message on the task's manager and are then re-raised by the bare
    // throw, so the failure still reaches the caller.
    auto teardown = [&] {
        tk::try_except(
            [&] {
                if (scope_is(self, "TASK_SCOPE")) {
                    self.attr("undo_bringup_if_required")();
                }
            },
            [&](py::error_already_set&) {
                if (tk::truth(task)) {
                    task.attr("manager").attr("register_message")("!!! Bringup Teardown Failed !!!",
                                                                  "");
                }
                throw;
            });
    };

    // In job scope the teardown's own scope check is false, so nothing is torn down here. The
    // job's topology is left to post_job.
    if (!scope_is(self, "TASK_SCOPE")) {
        teardown();
        return py::none();
    }
    // The teardown follows the diagram whatever happens to it, so that a topology brought up
    // for this task never outlives the task.
    tk::try_finally(
        [&] {
            tk::try_except(
                [&] {
                    py::object taskid = task.attr("taskid");
                    self.attr("create_topology_graph")(taskid);
                },
                [&](py::error_already_set& error) {
                    if (tk::truth(task)) {
                        py::str message =
                            tk::percent("!!! UNABLE TO MAP NETWORK TOPOLOGY - EXCEPTION %s !!!",
                                        py::make_tuple(error.value()));
                        task.attr("manager").attr("register_message")(message);
                    }
                });
        },
        teardown);
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Clean preparation

void check_readable(const py::object& path, const char* missing, const char* unreadable) {
    py::object os = global("os");
    // Existence as a regular file is checked before readability, so a directory path reports "does
    // not exist". Each message template receives the path through %s.
    if (!tk::truth(global.os_path().attr("isfile")(path))) {
        tk::raise(PyExc_FileNotFoundError, tk::percent(missing, py::make_tuple(path)));
    }
    if (!tk::truth(os.attr("access")(path, os.attr("R_OK")))) {
        tk::raise(PyExc_PermissionError, tk::percent(unreadable, py::make_tuple(path)));
    }
}

py::object prepare_clean(const tk::Args& a) {
    py::object self = a.self();
    py::object task = a["task"];
    py::object runtime = self.attr("runtime");
    py::object args = runtime.attr("args");
    py::object log = logger();
    py::object join = global.os_path().attr("join");

    log.attr("debug")("Preparing clean");

    // A task's own kwargs override the run arguments. For example, a task started with
    // clean_files=["b.yaml"] uses that list even when --clean-file a.yaml was given.
    if (tk::truth(task)) {
        py::object kwargs = task.attr("kwargs");
        self.attr("clean_files") = kwargs.attr("get")("clean_files", args.attr("clean_files"));
        self.attr("logical_testbed_file") =
            kwargs.attr("get")("logical_testbed_file", args.attr("logical_testbed_file"));
    } else {
        self.attr("clean_files") = args.attr("clean_files");
        self.attr("logical_testbed_file") = args.attr("logical_testbed_file");
    }

    py::object logical = self.attr("logical_testbed_file");
    if (tk::truth(logical)) {
        log.attr("debug")("Verifying logical testbed file...");
        check_readable(logical, "the provided logical testbed file %s does not exist",
                       "the provided logical testbed file %s is not readable");
        log.attr("info")("The logical testbed file exists and is readable.");
        // The copies are run files: shutil.copyfile's contents, never through a link, and
        // never with a permission bit that the file copied lacks.
        run_files().attr("copy_file")(
            logical,
            join(runtime.attr("directory"),
                 tk::percent("testbed%s.logical.yaml", py::make_tuple(name_suffix(task)))));
    }

    py::object clean_files = self.attr("clean_files");
    if (tk::truth(clean_files)) {
        log.attr("debug")("Verifying clean files...");
        // With one entry the copy is testbed.clean.yaml. With several, numbering follows the
        // position in the list, URLs included. So [url, a.yaml] copies a.yaml to
        // testbed.clean2.yaml, and no clean1 file exists.
        const size_t count = py::len(clean_files);
        size_t position = 0;
        for (auto entry : clean_files) {
            const size_t index = position++;
            // URLs are neither checked nor copied. They are passed on to the loader as given.
            if (is_url(entry)) {
                continue;
            }
            py::object path = py::reinterpret_borrow<py::object>(entry);
            check_readable(path, "the provided clean file %s does not exist",
                           "the provided clean file %s is not readable");
            log.attr("info")(
                tk::percent("Clean file %s exists and is readable.", py::make_tuple(path)));
            py::str name =
                count == 1 ? tk::percent("testbed%s.clean.yaml", py::make_tuple(name_suffix(task)))
                           : tk::percent("testbed%s.clean%s.yaml",
                                         py::make_tuple(name_suffix(task), index + 1));
            run_files().attr("copy_file")(path, join(runtime.attr("directory"), name));
        }
    }

    if (tk::truth(args.attr("device_image_deprecated"))) {
        log.attr("warning")(
            "DeprecationWarning: --clean-image is deprecated. Use --clean-device-image instead");
    }
    if (tk::truth(args.attr("os_image_deprecated"))) {
        log.attr("warning")(
            "DeprecationWarning: --clean-platform is deprecated. Use --clean-os-image instead");
    }

    // image_sets is built from the run arguments and is reused when bringup_and_clean reloads the
    // configuration.
    self.attr("image_sets") = global("get_image_sets")(args);

    // The loader is built on the job's current testbed. Every clean file, local or URL, becomes a
    // positional argument to load.
    py::object loader = global("PurgoFileLoader")("testbed"_a = runtime.attr("job").attr("testbed"),
                                                  "invoke_clean"_a = args.attr("invoke_clean"));
    self.attr("clean_config") = loader.attr("load")(
        *as_tuple(self.attr("clean_files")), "image_sets"_a = self.attr("image_sets"),
        "clean_separator"_a = args.attr("clean_separator"));

    log.attr("info")(global("banner")("Clean Information"));
    py::object pformat = global("pprint").attr("pformat");
    // The configuration is logged only after redact_data, so values the toolkit masks are not
    // written to the log.
    log.attr("info")(
        tk::percent("%s\n", py::make_tuple(pformat(tk::redact_data(self.attr("clean_config"))))));

    // A deep copy is saved because save_clean_config_to_file rewrites each cleaner's "class" entry
    // to a string in place. Passing clean_config itself would alter the loaded configuration.
    self.attr("save_clean_config_to_file")(global("deepcopy")(self.attr("clean_config")),
                                           "task"_a = task);

    py::object configured = self.attr("clean_config").attr("get")("clean_devices");
    py::object wanted = args.attr("clean_devices");
    // The command line wins even with an empty list. Otherwise the configured value is stringified
    // and wrapped in a one-element list. For example, [[a, b], c] becomes ["[[a, b], c]"], which
    // do_clean joins with spaces and hands to validate_clean_devices.
    if (!wanted.is_none()) {
        self.attr("clean_devices") = wanted;
    } else if (!configured.is_none()) {
        py::list devices;
        devices.append(py::str(configured));
        self.attr("clean_devices") = devices;
    } else {
        self.attr("clean_devices") = py::none();
    }
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Bring-up and clean

constexpr const char* kNoCleaners =
    "Skipping clean since no cleaners have been defined in the clean_file.";

// The clean proper; returns early, with the no-cleaners message, when the configuration has
// no cleaners or no devices to look up. Every other failure passes to the caller.
void bringup_and_clean(const py::object& self, const py::object& task, const py::object& reporter) {
    // Bring-up must come first, because it can replace job.testbed with the brought-up topology
    // that the reload below reads through runtime.
    py::object runtime = self.attr("runtime");
    self.attr("do_bringup_if_required")(task);

    py::tuple cleandefs;
    bool skip = false;
    on_lookup_error(
        [&] { cleandefs = py::tuple(self.attr("clean_config")["cleaners"].attr("values")()); },
        [&] { skip = true; });
    if (skip) {
        logger().attr("debug")(kNoCleaners);
        return;
    }

    global("update_cleandefs_with_actual_device_names")(runtime.attr("testbed"), *cleandefs);
    // The configuration is rebuilt on runtime.testbed after the device names have been updated.
    // Neither the separator nor invoke_clean is passed to this loader.
    self.attr("clean_config") = global("PurgoFileLoader")("testbed"_a = runtime.attr("testbed"));
    self.attr("clean_config") = self.attr("clean_config")
                                    .attr("load")(*as_tuple(self.attr("clean_files")),
                                                  "image_sets"_a = self.attr("image_sets"));
    self.attr("save_clean_config_to_file")(self.attr("clean_config"), "task"_a = task);

    py::dict devices;
    // A devices value that is not a mapping makes as_kwargs raise TypeError, which on_lookup_error
    // turns into the same no-cleaners skip as a missing key.
    on_lookup_error([&] { devices = as_kwargs(self.attr("clean_config")["devices"]); },
                    [&] { skip = true; });
    if (skip) {
        logger().attr("debug")(kNoCleaners);
        return;
    }
    global("PurgoEngine").attr("update_testbed")(runtime.attr("testbed"), **devices);

    // Without -invoke_clean, the testbed has already been updated from the clean file, but the
    // reporter is never started and no engine is created.
    if (!tk::truth(runtime.attr("args").attr("invoke_clean"))) {
        logger().attr("debug")(
            "Skipping clean since the -invoke_clean parameter was not specified.");
        return;
    }
    reporter.attr("start")();
    py::object clean_files = self.attr("clean_files");
    if (tk::truth(clean_files)) {
        py::list shown;
        for (auto entry : clean_files) {
            py::object item = py::reinterpret_borrow<py::object>(entry);
            // URL entries are redacted before they reach the report. Local paths are reported as
            // given.
            shown.append(is_url(item) ? py::object(tk::redact(py::str(item))) : item);
        }
        reporter.attr("client").attr("add_extra")("clean_files"_a = shown);
    }
    // The engine is stored on the instance because do_clean reads self.engine. It therefore only
    // exists once this point is reached.
    self.attr("engine") = global("PurgoEngine")
                              .attr("from_cleandefs")(*cleandefs, "debug_"_a = self.attr("debug"),
                                                      "reporter"_a = reporter);
    self.attr("do_clean")("task"_a = task);
}

py::object do_bringup_clean_logic(const tk::Args& a) {
    py::object self = a.self();
    // Any failure, bring-up included, triggers a teardown before the original error is re-raised.
    // If the teardown itself fails, its error is raised instead, linked to the original through
    // tk::chain.
    tk::try_except([&] { bringup_and_clean(self, a["task"], a["reporter"]); },
                   [&](py::error_already_set& error) {
                       try {
                           self.attr("undo_bringup_if_required")();
                       } catch (py::error_already_set& raised) {
                           tk::chain(raised, error);
                           throw;
                       }
                       throw;
                   });
    return py::none();
}

py::object do_bringup_if_required(const tk::Args& a) {
    py::object self = a.self();
    py::object task = a["task"];
    py::object runtime = self.attr("runtime");
    py::object log = logger();

    py::object logical = self.attr("logical_testbed_file");
    // Bring-up needs both a logical testbed file and at least one logical router in it. Otherwise
    // the job's existing testbed is used unchanged.
    if (!tk::truth(logical)) {
        log.attr("debug")("Skipping dynamic bringup since no logical testbed has been specified.");
        return py::none();
    }
    if (!tk::truth(global("testbed_config_contains_logical_routers")(logical))) {
        log.attr("debug")(
            "Skipping dynamic bringup since the logical testbed contains no logical devices.");
        return py::none();
    }
    // At job scope the taskid passed to BringUp is None.
    py::object taskid = tk::truth(task) ? py::object(task.attr("taskid")) : py::none();

    py::object bringup_clean_config = py::dict();
    try {
        // Only the first worker key of the bringup section is used. For example, {"bringup":
        // {"w1": {...}, "w2": {...}}} yields w1's settings. A missing section, an empty one
        // (StopIteration) or a non-mapping leaves an empty dict, and other errors propagate.
        tk::call_as_python([&] {
            py::object section = self.attr("clean_config")["bringup"];
            py::object worker = tk::builtin("next")(tk::builtin("iter")(section.attr("keys")()));
            bringup_clean_config = section[worker];
        });
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_KeyError) && !error.matches(PyExc_StopIteration) &&
            !error.matches(PyExc_TypeError) && !error.matches(PyExc_AttributeError)) {
            throw;
        }
        log.attr("debug")("Could not find bringup configuration.");
    }

    // These core values are passed as the update to recursive_update, with the task's
    // bringup_override_kwargs as the target it is applied to.
    py::dict core;
    core["taskid"] = taskid;
    core["brisko"] = py::bool_(true);
    core["bringup_clean_config"] = bringup_clean_config;
    core["clean_config"] = self.attr("clean_config");
    core["testbed_file"] = runtime.attr("job").attr("testbed_file");
    core["logical_testbed_file"] = self.attr("logical_testbed_file");
    core["logbay_dir"] = runtime.attr("directory");
    core["debug"] = self.attr("debug");

    py::object task_kwargs = tk::getattr_or(task, "kwargs", py::dict());
    py::object bringup_kwargs = global("recursive_update")(
        task_kwargs.attr("get")("bringup_override_kwargs", py::dict()), core);
    // The merged dict becomes keyword arguments, so a non-string key raises TypeError before
    // BringUp is constructed.
    self.attr("bringup") = global("BringUp")(**as_kwargs(bringup_kwargs));
    // A topology brought up here is torn down when this process ends, should the stage that
    // tears it down never run (another plugin's failure skips it); the teardown runs once.
    global("Finalize")(py::none(), self.attr("undo_bringup_if_required"), "exitpriority"_a = 10);

    // __enter__ starts the topology. The testbed is then replaced from the bring-up's
    // topology_config, so later steps see the actual devices.
    self.attr("bringup").attr("__enter__")();
    self.attr("load_actual_testbed_configuration")();

    py::object output_clean_config = self.attr("bringup").attr("output_clean_config");
    if (!tk::truth(output_clean_config)) {
        return py::none();
    }
    log.attr("info")("Just-in-time clean configuration detected.  Merging ...");
    // The just-in-time output is merged into a fresh load of the original clean files, not into
    // the current clean_config.
    py::object jit_cleaninfo =
        global("YamlLoader")().attr("load")(*as_tuple(self.attr("clean_files")));
    tk::try_except(
        [&] {
            global("recursive_update")(jit_cleaninfo, output_clean_config);
            // Each task of a task-scope clean writes its own file: tasks may run at once.
            py::str name =
                tk::percent("testbed%s.jit_clean.yaml", py::make_tuple(name_suffix(task)));
            // The file gets at most the permission bits shared by the local clean files, since it
            // carries their content.
            dump_yaml(global.os_path().attr("join")(runtime.attr("directory"), name), jit_cleaninfo,
                      clean_files_mode(self));
            py::object loader = global("PurgoFileLoader")(
                "testbed"_a = runtime.attr("job").attr("testbed"),
                "invoke_clean"_a = runtime.attr("args").attr("invoke_clean"));
            // clean_config is replaced only after the merge, the write and the load succeed. An
            // earlier failure is logged and leaves the previous configuration in use.
            self.attr("clean_config") = loader.attr("load")(jit_cleaninfo);
            log.attr("debug")(global("banner")("Merged Clean Information"));
            log.attr("debug")(
                tk::percent("%s\n", py::make_tuple(global("pprint").attr("pformat")(
                                        tk::redact_data(self.attr("clean_config"))))));
        },
        [&](py::error_already_set& error) {
            log.attr("exception")(
                tk::percent("Just-in-time clean configuration could not be merged : %s.",
                            py::make_tuple(error.value())));
        });
    return py::none();
}

py::object load_actual_testbed_configuration(const tk::Args& a) {
    py::object self = a.self();
    logger().attr("debug")("Bringup phase complete. Now loading testbed config.");
    // This overwrites job.testbed, which create_topology_graph and later loaders read. It needs
    // self.bringup to have been entered already.
    self.attr("runtime").attr("job").attr("testbed") =
        global("loader").attr("load")(self.attr("bringup").attr("topology_config"));
    return py::none();
}

py::object undo_bringup_if_required(const tk::Args& a) {
    py::object self = a.self();
    py::object bringup = self.attr("bringup");
    if (!tk::truth(bringup)) {
        return py::none();
    }
    // A topology is torn down once: the post stage, a failed pre stage and the end of the
    // process may each ask for it.
    py::object done = tk::getattr_or(self, "_torn_down", py::none());
    if (done.is(bringup)) {
        return py::none();
    }
    // The marker is set before __exit__ runs, so a teardown that raises is not attempted again by
    // the exit hook. The comparison is by identity, so a newer BringUp object would still be torn
    // down.
    self.attr("_torn_down") = bringup;
    bringup.attr("__exit__")(py::none(), py::none(), py::none());
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Clean run, saved configuration, diagram

py::object do_clean(const tk::Args& a) {
    py::object self = a.self();
    py::object task = a["task"];
    py::object runtime = self.attr("runtime");
    // do_clean relies on self.engine, which only bringup_and_clean creates.
    if (!tk::truth(runtime.attr("testbed"))) {
        logger().attr("debug")("Skipping clean since no testbed was found.");
        return py::none();
    }
    py::object clean_devices = self.attr("clean_devices");
    if (clean_devices.is_none()) {
        self.attr("engine").attr("clean_testbed")(runtime.attr("testbed"), "task"_a = task,
                                                  "lcl_logger"_a = logger());
        return py::none();
    }
    // The device list is joined with spaces. For example, ["a", "b"] becomes "a b", and "[[a, b],
    // c]" passes through whole. A None result from validation means nothing is cleaned.
    py::object groups = global("validate_clean_devices")(py::str(" ").attr("join")(clean_devices));
    if (groups.is_none()) {
        return py::none();
    }
    py::object devices = runtime.attr("testbed").attr("devices");
    py::list selected;
    // Names missing from the testbed are dropped silently. A group whose members are all missing
    // is still appended, as an empty list.
    for (auto group : groups) {
        py::list members;
        for (auto name : group) {
            if (tk::contains(devices, name)) {
                members.append(devices[name]);
            }
        }
        selected.append(members);
    }
    self.attr("engine").attr("clean")("devices"_a = selected, "task"_a = task,
                                      "lcl_logger"_a = logger());
    return py::none();
}

py::object save_clean_config_to_file(const tk::Args& a) {
    py::object self = a.self();
    py::object clean_config = a["clean_config"];
    py::object task = a["task"];
    // A configuration without "cleaners" raises KeyError here, before anything is written. Only
    // dict definitions have their "class" converted to text so that it dumps as a plain string.
    py::object cleaners = clean_config["cleaners"];
    for (auto key : cleaners) {
        py::object definition = cleaners[key];
        if (PyDict_Check(definition.ptr())) {
            definition["class"] = py::str(definition["class"]);
        }
    }
    // For example, a task "T1" writes testbed_T1.clean.extended.yaml, and the job level writes
    // testbed.clean.extended.yaml.
    py::str name = tk::percent("testbed%s.clean.extended.yaml", py::make_tuple(name_suffix(task)));
    py::object path = global.os_path().attr("join")(self.attr("runtime").attr("directory"), name);
    // Errors raised while computing the mode or writing the file are dropped, so a failed save
    // never stops the clean.
    tk::try_except([&] { dump_yaml(path, clean_config, clean_files_mode(self)); },
                   [](py::error_already_set&) {});
    return py::none();
}

py::object create_topology_graph(const tk::Args& a) {
    py::object self = a.self();
    // The grapher flag is set at module init by bind_optional. When it is false, TopologyGrapher
    // is not bound at all, so the flag has to be checked first.
    if (!tk::truth(global("grapher_available"))) {
        return py::none();
    }
    py::object runtime = self.attr("runtime");
    tk::try_except(
        [&] {
            py::object testbed = runtime.attr("job").attr("testbed");
            if (tk::truth(testbed)) {
                // taskid defaults to "" for the job-level call. The diagram is saved as a PDF in
                // the run directory.
                py::object grapher = global("TopologyGrapher")(
                    testbed, "task_id"_a = a["taskid"], "view_graph"_a = false,
                    "save_dir"_a = runtime.attr("directory"), "clean_dot"_a = true,
                    "file_format"_a = "pdf");
                grapher.attr("topo_grapher")();
            }
        },
        [&](py::error_already_set&) {
            // The warning names the run directory joined with the testbed's name, which is the
            // stem of the files the grapher writes.
            py::object stem = global.os_path().attr("join")(
                runtime.attr("directory"), runtime.attr("job").attr("testbed").attr("name"));
            logger().attr("warning")(
                tk::percent("The grapher has failed, if any files named %s were created, they are "
                            "corrupted",
                            py::make_tuple(stem)));
        });
    return py::none();
}

// Binds `name` from `module` when it imports; on ImportError leaves it unbound and sets `flag`
// false.
void bind_optional(py::module_& m, const char* module, const char* name, const char* flag) {
    py::object found = tk::optional_import(module, name);
    if (found) {
        m.attr(name) = found;
    }
    // The flag is bound on every import, success or not, so callers can test it before touching
    // the optional name.
    m.attr(flag) = py::bool_(static_cast<bool>(found));
}

}  // namespace

TK_MODULE(purgo, m) {
    // Imports are bound before the class is built, because the class needs BasePlugin and its
    // methods reach these names through global().
    tk::init(m);
    tk::import_modules(m, {"os", "sys", "yaml", "pprint", "logging"});
    // Kept as the module binds it; the copies of a run go through tessel.utils.files instead.
    tk::import_from(m, "shutil", {"copyfile"});
    tk::import_from(m, "copy", {"deepcopy"});
    tk::import_from(m, "tessel.brisko.plugins.bases", {"BasePlugin"});
    tk::import_from(m, "tessel.purgo", {"BringUp", "testbed_config_contains_logical_routers"});
    tk::import_from(m, "tessel.purgo", {"PurgoFileLoader"});
    tk::import_from(
        m, "tessel.purgo.utils",
        {"update_cleandefs_with_actual_device_names", "validate_clean_devices", "get_image_sets"});
    tk::import_from(m, "tessel.topology", {"loader"});
    tk::import_from(m, "tessel.purgo.engine", {"PurgoEngine"});
    tk::import_from(m, "tessel.log", {"managed_handlers"});
    tk::import_from(m, "tessel.log.utils", {"banner"});
    tk::import_from(m, "tessel.utils.cli_parse_helpers",
                    {"expand_nargs_list", "remove_dups_from_multiple_nargs_list"});
    // configure_parser's SUPPRESS comes through this alias, not from the standard library module
    // directly.
    tk::import_from(m, "tessel.utils", {{"parser", "argparse"}});
    tk::import_from(m, "tessel.utils.dicts", {"recursive_update"});
    tk::import_from(m, "tessel.utils.yaml", {{"Loader", "YamlLoader"}});
    // The teardown of a topology when the process ends without its post stage.
    tk::import_from(m, "multiprocessing.util", {"Finalize"});
    bind_optional(m, "chartwell", "TopologyGrapher", "grapher_available");
    bind_optional(m, "lumio.libs.norvik.telemetry", "add_clean_usage_data", "INTERNAL");
    m.attr("logger") = tk::logger(kModule);
    // These strings are both the argparse choices for clean_scope and the values scope_is compares
    // against.
    m.attr("JOB_SCOPE") = py::str("job");
    m.attr("TASK_SCOPE") = py::str("task");

    // The class derives from BasePlugin. Each method below gets the listed parameters, and
    // tk::Param supplies the defaults callers may omit.
    tk::ClassBuilder cls(m, "PurgoPlugin", py::make_tuple(m.attr("BasePlugin")), nullptr);
    // legacy_cli defaults to true, so the single-dash option forms are registered unless a caller
    // asks otherwise.
    cls.classmethod("configure_parser", {"cls", "parser", tk::Param("legacy_cli", py::bool_(true))},
                    configure_parser);
    cls.method("__init__", {"self", tk::varargs("args"), tk::varkw("kwargs")}, init);
    cls.method("prepare_clean",
               {"self", tk::Param("job", py::none()), tk::Param("task", py::none()),
                tk::Param("reporter", py::none())},
               prepare_clean);
    cls.method("pre_job", {"self", "job", "reporter"}, pre_job);
    cls.method("post_job", {"self", "job"}, post_job);
    cls.method("pre_task", {"self", "task", "reporter"}, pre_task);
    cls.method("post_task", {"self", "task"}, post_task);
    cls.method("do_bringup_clean_logic",
               {"self", tk::Param("task", py::none()), tk::Param("reporter", py::none())},
               do_bringup_clean_logic, "Do bringup and clean as required.");
    cls.method("do_bringup_if_required", {"self", tk::Param("task", py::none())},
               do_bringup_if_required,
               "Launch a dynamic topology if required, and load testbed config.");
    cls.method("load_actual_testbed_configuration", {"self"}, load_actual_testbed_configuration);
    cls.method("create_topology_graph", {"self", tk::Param("taskid", py::str(""))},
               create_topology_graph);
    cls.method("undo_bringup_if_required", {"self"}, undo_bringup_if_required,
               "Tear down a dynamic topology if it has been previously launched.");
    cls.method("do_clean", {"self", tk::Param("task", py::none())}, do_clean);
    cls.method("save_clean_config_to_file", {"self", "clean_config", tk::Param("task", py::none())},
               save_clean_config_to_file);
    cls.finish();
}
