// Runs the job file beside a manifest as a profile of it says: a generated bash script sources
// the runtime section's files, exports its variables (with the Ixia and Tcl libraries when
// asked for) and runs the manifest's command; or the same run is written as job JSON.
#include "toolkit.hpp"

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* kModule = "tessel.brisko.manifest.pallow";

constexpr tk::Globals global(kModule);

// Filled with str.format, by field name: the generated script's layout, line for line.
constexpr const char* kScriptTemplate =
    "#!/bin/bash\n"
    "\n"
    "set -e\n"
    "\n"
    "{environment_sources}\n"
    "\n"
    "{environment_vars}\n"
    "\n"
    "{command} {script_file} {script_arguments}\n"
    "\n";

// Text a user wrote must reach bash as data: one shell word, whatever it holds.
py::str shell_quote(py::handle word) {
    return py::module_::import("shlex").attr("quote")(word);
}

// An environment name goes into `export NAME=...` unquoted, so it must be a plain shell name.
py::str checked_name(py::handle key) {
    py::str name(key);
    auto text = name.cast<std::string>();
    bool valid = !text.empty() && !(text[0] >= '0' && text[0] <= '9');
    for (char c : text) {
        valid = valid && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '_');
    }
    if (!valid) {
        tk::raise(PyExc_ValueError,
                  tk::percent("Invalid environment variable name %r: a name is letters, digits "
                              "and underscores, not beginning with a digit",
                              py::make_tuple(name)));
    }
    return name;
}

bool name_start(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool name_char(char c) {
    return name_start(c) || (c >= '0' && c <= '9');
}

// The first form in a value that could make bash run a command, or an empty text. A value may
// refer to a variable as `$NAME` or `${NAME}`, whose text then stands as it is. Every other
// form reaches code: a backquote or `$(` runs a command; `$[...]`, `$((...))` and the operators
// of `${...}` (`${B:A}`, `${X:-y}`, `${!X}`, ...) evaluate a variable's text as arithmetic, where
// an array subscript runs the command substitutions it holds, and `${X@P}` expands a
// variable's text as a prompt, with its backquotes. A `$` before anything else (`$1`, `$$`,
// `$@`, a trailing `$`) is a special parameter or stays a plain `$`: it can run nothing.
std::string command_form(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '`') {
            return "`";
        }
        if (text[i] != '$' || i + 1 == text.size()) {
            continue;
        }
        char next = text[i + 1];
        if (next == '(') {
            return text.compare(i, 3, "$((") == 0 ? "$((" : "$(";
        }
        if (next == '[') {
            return "$[";
        }
        if (next != '{') {
            continue;
        }
        size_t end = i + 2;
        if (end < text.size() && name_start(text[end])) {
            while (end < text.size() && name_char(text[end])) {
                ++end;
            }
            if (end < text.size() && text[end] == '}') {
                i = end;
                continue;
            }
        }
        size_t close = text.find('}', i);
        return close == std::string::npos ? "${" : text.substr(i, close - i + 1);
    }
    return "";
}

// A refused form as its error line quotes it. A `${...}` form is a piece of the value: of a
// secret variable only its braces are shown, and of any other the secrets it holds are masked.
py::str shown_form(const py::str& name, const std::string& form) {
    if (!tk::secret_key(name)) {
        return tk::redact(py::str(form));
    }
    bool piece = form.size() > 2 && form.compare(0, 2, "${") == 0;
    return piece ? tk::percent("${%s}", tk::mask()) : py::str(form);
}

// An environment value stands between double quotes so that `$NAME` and `${NAME}` expand when
// the script runs; a backslash and a double quote are escaped, so that every `$` of the value is
// one that bash sees, and a form that could run a command is refused.
py::str quoted_value(const py::str& name, py::handle value) {
    auto text = py::str(value).cast<std::string>();
    std::string form = command_form(text);
    if (!form.empty()) {
        tk::raise(PyExc_ValueError,
                  tk::percent("Environment variable %s: %r is not allowed in its value: only "
                              "$NAME and ${NAME} may expand there",
                              py::make_tuple(name, shown_form(name, form))));
    }
    std::string escaped;
    for (char c : text) {
        if (c == '\\' || c == '"') {
            escaped += '\\';
        }
        escaped += c;
    }
    return py::str(escaped);
}

// The export lines of the section's environment.
py::str export_lines(py::handle environment) {
    py::list lines;
    for (auto item : environment.attr("items")()) {
        auto pair = tk::unpack(item, 2);
        py::str name = checked_name(pair[0]);
        lines.append(
            tk::percent("export %s=\"%s\"", py::make_tuple(name, quoted_value(name, pair[1]))));
    }
    return py::str("\n").attr("join")(lines);
}

py::str source_lines(py::handle sources) {
    py::list lines;
    for (auto entry : sources) {
        lines.append(tk::percent("source %s", shell_quote(py::str(entry))));
    }
    return py::str("\n").attr("join")(lines);
}

// An option word that names a secret and holds no value of its own ("--api-token", not
// "--api-token=x").
bool secret_option(py::handle word) {
    if (!py::isinstance<py::str>(word)) {
        return false;
    }
    auto text = word.cast<std::string>();
    return text.size() > 1 && text[0] == '-' && text.find('=') == std::string::npos &&
           tk::secret_key(word);
}

// Command-line words as a log shows them. The word after a secret's option is hidden whatever
// it is: it is the option's value, or another option, which costs nothing to hide.
py::list shown_words(py::handle words) {
    py::list shown;
    bool value_next = false;
    for (auto word : words) {
        bool hide = value_next;
        value_next = secret_option(word);
        if (hide) {
            shown.append(tk::mask());
        } else {
            shown.append(py::isinstance<py::str>(word) ? py::object(tk::redact(word))
                                                       : py::reinterpret_borrow<py::object>(word));
        }
    }
    return shown;
}

// A word of shell text: where it is written in the text, and the word bash makes of it.
struct ShellWord {
    size_t start;
    size_t end;
    std::string value;
};

// The words of shell text as bash splits it at blanks, with its quotes and backslashes taken
// away. An unclosed quote runs to the end of the text: bash refuses such a line, and what it
// holds is still shown as words.
std::vector<ShellWord> shell_words(const std::string& text) {
    std::vector<ShellWord> words;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ' || text[i] == '\t' || text[i] == '\n') {
            ++i;
            continue;
        }
        ShellWord word{i, i, ""};
        while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') {
            char c = text[i++];
            if (c == '\\') {
                // The next character as it is; a line feed there joins the lines. A backslash
                // that ends the text stays.
                if (i == text.size()) {
                    word.value += c;
                } else if (text[i] != '\n') {
                    word.value += text[i];
                }
                i = std::min(i + 1, text.size());
            } else if (c == '\'') {
                size_t close = text.find('\'', i);
                close = close == std::string::npos ? text.size() : close;
                word.value += text.substr(i, close - i);
                i = std::min(close + 1, text.size());
            } else if (c == '"') {
                while (i < text.size() && text[i] != '"') {
                    // Within double quotes a backslash escapes only what would mean something
                    // there; before a line feed it joins the lines.
                    bool escape = text[i] == '\\' && i + 1 < text.size() &&
                                  std::string("$`\"\\\n").find(text[i + 1]) != std::string::npos;
                    if (!escape) {
                        word.value += text[i++];
                        continue;
                    }
                    if (text[i + 1] != '\n') {
                        word.value += text[i + 1];
                    }
                    i += 2;
                }
                i = std::min(i + 1, text.size());
            } else {
                word.value += c;
            }
        }
        word.end = i;
        words.push_back(std::move(word));
    }
    return words;
}

// The manifest's command as a log shows it: its words through the redaction that command-line
// words get, and the rest of its text (quotes, blanks, the shell's own syntax) as it is, so
// that the line shown is the line run, its secrets masked.
py::str shown_command(const py::object& command) {
    // Through bytes: a lone surrogate (from a name of undecodable bytes) is shown, not an error.
    auto bytes = [](const py::handle& text) {
        return py::bytes(text.attr("encode")("utf-8", "surrogatepass")).cast<std::string>();
    };
    auto text_of = [](const std::string& data) -> py::str {
        return py::bytes(data).attr("decode")("utf-8", "surrogatepass");
    };
    std::string text = bytes(py::str(command));
    std::vector<ShellWord> words = shell_words(text);
    py::list values;
    for (const auto& word : words) {
        values.append(text_of(word.value));
    }
    py::list shown = shown_words(values);
    std::string result;
    size_t done = 0;
    for (size_t i = 0; i < words.size(); ++i) {
        if (!shown[i].equal(values[i])) {
            result += text.substr(done, words[i].start - done);
            result += bytes(shell_quote(shown[i]));
            done = words[i].end;
        }
    }
    result += text.substr(done);
    return text_of(result);
}

// The profile as the debug log shows it: its arguments may be command-line words.
py::object shown_profile(py::handle profile) {
    py::object shown = tk::redact_data(profile);
    if (py::isinstance<py::dict>(shown)) {
        py::object arguments = shown.attr("get")("arguments");
        if (py::isinstance<py::list>(arguments) || py::isinstance<py::tuple>(arguments)) {
            shown["arguments"] = shown_words(arguments);
        }
    }
    return shown;
}

// ---------------------------------------------------------------------------------------------
// Ixia and Tcl libraries

// `(environment.get('TCLLIBPATH', '') + ' ' + library).strip()`. The section's own TCLLIBPATH
// is a text of paths; any other value has no paths to add to.
void append_tcllibpath(py::handle runtime, const py::object& library) {
    py::object before = runtime.attr("environment").attr("get")("TCLLIBPATH", "");
    if (!py::isinstance<py::str>(before)) {
        py::object kind = tk::builtin("type")(before).attr("__name__");
        tk::raise(PyExc_ValueError,
                  tk::percent("Environment variable TCLLIBPATH: a value of type %s cannot take "
                              "the library path %s: give its paths as text",
                              py::make_tuple(kind, library)));
    }
    runtime.attr("environment")["TCLLIBPATH"] = (before + py::str(" ") + library).attr("strip")();
}

py::object package_location(const py::object& package) {
    return global("pathlib").attr("Path")(package.attr("__file__")).attr("parent");
}

void set_tcl_environment(py::handle runtime, const py::object& tcl_ambry) {
    py::object location = package_location(tcl_ambry);
    py::object versions = tcl_ambry.attr("versions");
    size_t count = py::len(versions);
    if (count > 1) {
        tk::raise(PyExc_ValueError, py::str("Multiple TCL-AMBRY versions found"));
    }
    // No version installed is no Tcl library to point at: as if the package were absent.
    if (count == 0) {
        return;
    }
    py::object autotest = tk::percent("%s/%s", py::make_tuple(location, versions[py::int_(0)]));
    runtime.attr("environment")["AUTOTEST"] = autotest;
    append_tcllibpath(runtime, tk::percent("%s/lib", autotest));
    runtime.attr("environment")["ITCL_LIBRARY"] = tk::percent("%s/lib/itcl3.4", autotest);
}

// The installed versions meant by a requested one: the entry equal to it, else the entries
// that extend it at a dot ("9.2" means "9.2.1", never "9.20.0").
py::list matching_versions(const py::list& entries, const py::str& wanted) {
    py::list exact;
    py::list extended;
    py::str prefix = tk::percent("%s.", wanted);
    for (auto entry : entries) {
        if (entry.equal(wanted)) {
            exact.append(entry);
        } else if (tk::truth(entry.attr("startswith")(prefix))) {
            extended.append(entry);
        }
    }
    return py::len(exact) > 0 ? exact : extended;
}

py::object update_runtime_ixia(const tk::Args& a) {
    py::object runtime = a["runtime"];
    py::object tcl_ambry = tk::optional_import("tcl_ambry");
    if (tcl_ambry) {
        set_tcl_environment(runtime, tcl_ambry);
    }

    py::object hltapi_version =
        runtime.attr("get")("ixia", py::dict()).attr("get")("hltapi_version");
    if (!tk::truth(hltapi_version)) {
        return runtime;
    }
    py::object ixia_tcl = tk::optional_import("ixia_tcl");
    if (!ixia_tcl) {
        return runtime;
    }
    py::object location = package_location(ixia_tcl);
    py::str wanted(hltapi_version);
    py::object ixia_versions = ixia_tcl.attr("versions");
    py::list version_matches = matching_versions(py::list(ixia_versions), wanted);

    if (py::len(version_matches) == 1) {
        py::str pkg_path(location.attr("joinpath")(version_matches[0]));
        global("logger").attr("info")(tk::percent("Using IXIA path %s", pkg_path));
        py::object environment = runtime.attr("environment");
        environment["IXIA_HOME"] = pkg_path;
        if (!tk::contains(environment, py::str("IXIA_VERSION"))) {
            environment["IXIA_VERSION"] = hltapi_version;
        }
        runtime.attr("environment")["IXIA_HLTAPI_LIBRARY"] = tk::percent("%s/lib", pkg_path);
        append_tcllibpath(runtime, tk::percent("%s/lib", pkg_path));
    } else if (py::len(version_matches) > 1) {
        tk::raise(PyExc_ValueError, tk::percent("Multiple matches for ixia HLTAPI version %s: %s",
                                                py::make_tuple(wanted, version_matches)));
    } else {
        tk::raise(PyExc_ValueError,
                  tk::percent("No matches for ixia HLTAPI version %s. Available versions: %s",
                              py::make_tuple(wanted, ixia_versions)));
    }
    return runtime;
}

// ---------------------------------------------------------------------------------------------
// main

struct JobFile {
    py::object script_file;  // path of the job file, after links when asked to follow them
    py::str name;            // its base name
    py::str jobpath;         // its directory, where the job runs
};

JobFile job_file(const py::object& manifest, const py::object& manifest_file) {
    py::object manifest_path = global("pathlib").attr("Path")(manifest_file);
    py::object manifest_filename = manifest_path.attr("stem");
    py::object script_file =
        manifest_path.attr("parent").attr("joinpath")(tk::percent("%s.py", manifest_filename));
    if (tk::truth(manifest.attr("get")("follow_symlink"))) {
        script_file = script_file.attr("resolve")();
    }
    return {script_file, py::str(script_file.attr("name")), py::str(script_file.attr("parent"))};
}

void extend(py::list& words, py::handle more) {
    for (auto word : more) {
        words.append(word);
    }
}

// ---------------------------------------------------------------------------------------------
// Stopping the job with the runner

// The signals that stop the runner stop the job the same way. bash and the job run in a
// session (and so a process group) of their own, and the runner passes each of these signals on
// to that group: the job gets it once, whether it was sent to the runner alone or to the
// runner's whole process group (a terminal's Ctrl+C), and a terminal's job control never stops
// the job for reading its input.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

struct StopSignals {
    std::vector<int> received;
    size_t passed = 0;  // how many of `received` the job's group has been sent
    pid_t group = 0;    // the job's process group, once bash has started

    void pass_on() {
        if (group == 0) {
            return;
        }
        for (; passed < received.size(); ++passed) {
            // The group may be gone already: then there is no one left to stop.
            ::killpg(group, received[passed]);
        }
    }
};

// Handlers can be set only in the interpreter's main thread; elsewhere the job stays in the
// caller's process group and meets the caller's signals there.
bool in_main_thread() {
    py::object threading = py::module_::import("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

// Whether a process of the group is still running. A zombie has ended: whoever adopted it reaps
// it, and it cannot hold the runner.
bool group_running(pid_t group) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) {
            continue;  // ended meanwhile
        }
        // "pid (comm) state ppid pgrp ...": the command name may hold blanks and parentheses.
        size_t close = line.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        char state = 0;
        long ppid = 0;
        long pgrp = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3 &&
            pgrp == group && state != 'Z' && state != 'X') {
            return true;
        }
    }
    return false;
}

// Runs the script with bash in the job's directory and returns its exit status, or the
// negative number of the signal that stopped the runner meanwhile: the job was stopped by it,
// and the runner exits as that signal's status. The temporary directory, whose script holds the
// exported values in the clear, goes on every way out, once no process of the job is left.
py::object run_script(const py::str& stem, const py::str& jobpath, const py::str& script,
                      const py::str& shown_script) {
    py::object logger = global("logger");
    py::object signal = py::module_::import("signal");
    auto stop = std::make_shared<StopSignals>();
    py::dict saved_handlers;
    if (in_main_thread()) {
        py::cpp_function handler([stop](int signum, const py::object&) {
            stop->received.push_back(signum);
            stop->pass_on();
        });
        for (int signum : kStopSignals) {
            saved_handlers[py::int_(signum)] = signal.attr("signal")(signum, handler);
        }
    }
    bool own_group = py::len(saved_handlers) > 0;

    py::object status;
    tk::try_finally(
        [&] {
            py::object tmpdir = global("tempfile").attr("TemporaryDirectory")();
            tk::try_finally(
                [&] {
                    py::object jobfile = global.os_path().attr("join")(tmpdir.attr("name"),
                                                                       tk::percent("%s.sh", stem));
                    logger.attr("debug")(tk::percent("Saving job file %s", jobfile));
                    tk::write_run_file(jobfile, script);
                    logger.attr("debug")(shown_script);
                    logger.attr("debug")(tk::percent("Executing job %s", jobfile));
                    if (!stop->received.empty()) {
                        return;  // stopped before the job could start
                    }
                    py::object bash =
                        global("subprocess")
                            .attr("Popen")(py::make_tuple("bash", jobfile), "cwd"_a = jobpath,
                                           "start_new_session"_a = own_group);
                    if (own_group) {
                        stop->group = bash.attr("pid").cast<pid_t>();
                        stop->pass_on();  // what came while bash was starting
                    }
                    status = bash.attr("wait")();
                    // bash may end before its job does (at SIGTERM, without waiting for it).
                    py::object sleep = py::module_::import("time").attr("sleep");
                    while (!stop->received.empty() && group_running(stop->group)) {
                        sleep(0.05);
                    }
                },
                [&] { tmpdir.attr("cleanup")(); });
        },
        [&] {
            for (auto item : saved_handlers) {
                signal.attr("signal")(item.first, item.second);
            }
        });
    if (!stop->received.empty()) {
        return py::int_(-stop->received.front());
    }
    return status;
}

py::object save_job_json(const py::object& path, const py::object& contents) {
    py::object logger = global("logger");
    logger.attr("info")(
        tk::percent("Saving the json file in the path %s", tk::redact(py::str(path))));
    tk::write_run_file(path, contents);
    logger.attr("info")("Showing the json file contents \n");
    return contents;
}

// A value JSON cannot hold (a date, bytes, a number that is not finite) is named before
// anything is written. json writes NaN and Infinity unless told not to, and strict readers
// refuse them.
void check_json_values(const py::dict& environment) {
    py::object dumps = global("json").attr("dumps");
    for (auto item : environment) {
        // Its type only: the value may be a secret.
        py::object kind = tk::builtin("type")(item.second).attr("__name__");
        tk::try_except(
            [&] {
                tk::try_except([&] { dumps(item.second, "allow_nan"_a = false); },
                               [&](py::error_already_set& error) {
                                   tk::raise(PyExc_ValueError,
                                             tk::percent("Environment variable %s: a value of "
                                                         "type %s has no JSON form: %s",
                                                         py::make_tuple(item.first, kind,
                                                                        py::str(error.value()))));
                               },
                               PyExc_ValueError);
            },
            [&](py::error_already_set&) {
                tk::raise(PyExc_ValueError,
                          tk::percent("Environment variable %s: a value of type %s has no JSON "
                                      "form",
                                      py::make_tuple(item.first, kind)));
            },
            PyExc_TypeError);
    }
}

// The argument text of the job's command line: the generated options, then the extra words,
// each one shell word.
py::object argument_text(const py::object& arguments, const py::list& extra) {
    py::object text = global("generate_argument_string")(arguments);
    if (py::len(extra) == 0) {
        return text;
    }
    py::list quoted;
    for (auto word : extra) {
        quoted.append(shell_quote(word));
    }
    return tk::percent("%s %s", py::make_tuple(text, py::str(" ").attr("join")(quoted)));
}

// The job script: the template filled with the section's lines and the job's command line.
py::str script_text(const py::str& sources, const py::str& vars, const py::object& command,
                    const py::str& job_name, const py::object& arguments) {
    return py::str(kScriptTemplate)
        .format("environment_sources"_a = sources, "environment_vars"_a = vars,
                "command"_a = command, "script_file"_a = shell_quote(job_name),
                "script_arguments"_a = arguments);
}

// How the command spells its options: the job runner's own form when the command is the job
// runner, which refuses the other form, or the names as the manifest gives them for any other
// program, whose options are its own.
enum class OptionForm { as_given, single_dash, double_dash };

// `brisko` takes the single-dash form (`-suite_name`); `tessel run job` the double-dash form
// (`--suite-name`), or the single-dash one when TESSEL_CLI_STYLE=legacy is in the environment it
// runs with: the section's, else the one the script inherits.
OptionForm option_form(const py::object& command, const py::object& environment) {
    py::list words;
    bool split = true;
    // A command that is not shell words runs as it is and fails there; its form is its own.
    tk::try_except([&] { words = py::module_::import("shlex").attr("split")(py::str(command)); },
                   [&](py::error_already_set&) { split = false; }, PyExc_ValueError);
    if (!split || py::len(words) == 0) {
        return OptionForm::as_given;
    }
    py::object program = global.os_path().attr("basename")(words[0]);
    if (program.equal(py::str("brisko"))) {
        return OptionForm::single_dash;
    }
    bool runner = program.equal(py::str("tessel")) && py::len(words) >= 3 &&
                  py::object(words[1]).equal(py::str("run")) &&
                  py::object(words[2]).equal(py::str("job"));
    if (!runner) {
        return OptionForm::as_given;
    }
    py::str key("TESSEL_CLI_STYLE");
    py::object style = tk::contains(environment, key)
                           ? py::object(environment[key])
                           : global("os").attr("environ").attr("get")(key, "");
    bool legacy = py::str(style).attr("lower")().equal(py::str("legacy"));
    return legacy ? OptionForm::single_dash : OptionForm::double_dash;
}

// An argument name as the command takes it: `-suite_name`, or `suite-name` (which the argument
// text gives as `--suite-name`).
py::object option_name(const py::object& name, OptionForm form) {
    if (form == OptionForm::as_given || !py::isinstance<py::str>(name)) {
        return name;
    }
    py::str bare = name.attr("lstrip")("-");
    // `-pdb` and `--pdb` are two words, not one option in two forms: the job runner takes
    // both in either form, and the clean plugin reads only `-pdb` from the command line to
    // run its cleaners in debug mode. Each stays as written (a bare `pdb` is `--pdb`, as any
    // bare name), so a source may give both.
    if (bare.equal(py::str("pdb"))) {
        return name;
    }
    if (form == OptionForm::single_dash) {
        return tk::percent("-%s", bare.attr("replace")("-", "_"));
    }
    return bare.attr("replace")("_", "-");
}

// An option name as the argument text gives it.
py::str option_text(const py::object& name) {
    py::str text(name);
    return tk::truth(text.attr("startswith")("-")) ? text : tk::percent("--%s", text);
}

// The arguments of one source (the manifest, the profile, the command line) with their names as
// the command takes them, in their order. Two names of one source that the command takes as one
// option would leave it to chance which value it gets: that is an error.
py::object in_command_form(const py::object& arguments, OptionForm form) {
    if (form == OptionForm::as_given) {
        return arguments;
    }
    py::dict named;
    py::dict given;
    for (auto item : arguments.attr("items")()) {
        auto pair = tk::unpack(item, 2);
        py::object name = option_name(pair[0], form);
        if (named.contains(name)) {
            tk::raise(PyExc_ValueError,
                      tk::percent("Script arguments %r and %r are the same option %s: give it once",
                                  py::make_tuple(given[name], pair[0], option_text(name))));
        }
        named[name] = pair[1];
        given[name] = pair[0];
    }
    return named;
}

// The job runner's parser as its start-up builds it: the options that its job and reporter
// classes and each plugin of its configuration add, then its own run options. Only the options
// are of use here: no part of a run is made.
py::object runner_parser(bool legacy) {
    py::module_ plugins = py::module_::import("tessel.brisko.plugin_manager");
    py::object config = plugins.attr("load_configuration")();
    py::object classes = plugins.attr("load_component_classes")(config);
    py::object entries =
        plugins.attr("PluginManager").attr("load")(config, plugins.attr("user_named_plugins")());
    return py::module_::import("tessel.brisko.main")
        .attr("runner_parser")(classes, entries, py::bool_(legacy));
}

// How many words one occurrence of an option takes: none (a flag), one (`nargs` None, "?" or
// 1), or several ("+", "*", a number above one, the rest of the command line).
enum class Words { none, one, several };

Words words_taken(const py::object& action) {
    py::object nargs = action.attr("nargs");
    if (nargs.is_none() || nargs.equal(py::str("?")) || nargs.equal(py::int_(1))) {
        return Words::one;
    }
    return nargs.equal(py::int_(0)) ? Words::none : Words::several;
}

// A list for an option of the job runner, as the option takes it. Given once per item, as a
// list goes to any program, an option of several words would keep only the words of the last
// item, and one of one word only the last value. So a list for an option of several words is one
// occurrence with all its items as words (a tuple); where the option is also given again and
// again (`rerun-task`), a list of lists is one occurrence per inner list. An option that
// repeats (append, count) or a flag still takes one occurrence per item, and a list of more
// than one value for an option that keeps one is an error.
py::object runner_value(const py::object& action, const py::object& name, const py::list& items) {
    bool repeats = py::isinstance(action, py::module_::import("argparse").attr("_AppendAction"));
    Words words = words_taken(action);
    if (words == Words::several && py::len(items) > 0) {
        bool nested = false;
        for (auto item : items) {
            nested = nested || py::isinstance<py::list>(item);
        }
        if (!repeats || !nested) {
            return py::tuple(items);
        }
        py::list occurrences;
        for (auto item : items) {
            occurrences.append(py::isinstance<py::list>(item)
                                   ? py::tuple(py::reinterpret_borrow<py::list>(item))
                                   : py::make_tuple(item));
        }
        return std::move(occurrences);
    }
    if (words == Words::one && !repeats && py::len(items) > 1) {
        tk::raise(PyExc_ValueError,
                  tk::percent("Script argument %s takes one value, not a list of %d: give one",
                              py::make_tuple(option_text(name), py::len(items))));
    }
    return items;
}

// For the job runner, the arguments with each list as its option takes it (runner_value);
// another program gets each list once per item. The runner's parser is built only when there
// is a list. A name that it does not know goes once per item: the job runner refuses it, unless
// it reads a configuration that this process does not (a file that the runtime section's
// TESSEL_CONFIG or a --tessel-configuration argument names).
py::object runner_arguments(const py::object& arguments, OptionForm form) {
    if (form == OptionForm::as_given) {
        return arguments;
    }
    py::object parser;
    py::dict taken;
    for (auto item : arguments.attr("items")()) {
        auto pair = tk::unpack(item, 2);
        py::object value = pair[1];
        if (py::isinstance<py::list>(value)) {
            if (!parser) {
                parser = runner_parser(form == OptionForm::single_dash);
            }
            py::object action =
                parser.attr("_option_string_actions").attr("get")(option_text(pair[0]));
            if (!action.is_none()) {
                value = runner_value(action, pair[0], value);
            }
        }
        taken[pair[0]] = value;
    }
    return taken;
}

// The script arguments, in the mapping that generates the options and the extra words that
// follow them.
struct ScriptArguments {
    py::object mapping;
    py::list extra;
};

// The manifest's arguments, then the profile's, then the manifest's name, then the command
// line: its options before the first "--", and words for the command after it.
// Names are taken in the command's form before they are merged, so that `suite_name` of the
// profile and `suite-name` of the manifest are the one option that they are for the command.
ScriptArguments script_arguments(const py::object& profile, const py::object& manifest,
                                 const py::object& cli_args, OptionForm form) {
    ScriptArguments arguments;
    auto manifest_arguments =
        tk::unpack(global("normalize_arguments")(manifest.attr("get")("arguments", py::dict())), 2);
    arguments.mapping = in_command_form(manifest_arguments[0], form);
    extend(arguments.extra, manifest_arguments[1]);
    auto profile_arguments =
        tk::unpack(global("normalize_arguments")(profile.attr("get")("arguments", py::dict())), 2);
    extend(arguments.extra, profile_arguments[1]);
    arguments.mapping.attr("update")(in_command_form(profile_arguments[0], form));
    py::object suite_name = manifest.attr("get")("name");
    if (tk::truth(suite_name)) {
        py::dict named;
        named[option_name(py::str("suite-name"), form)] = suite_name;
        arguments.mapping.attr("update")(named);
    }
    // The lists of the manifest and the profile as the command takes them; the command line's
    // words go as they are typed, as the command would read them on its own command line.
    arguments.mapping = runner_arguments(arguments.mapping, form);

    py::object sep_index = tk::contains(cli_args, py::str("--"))
                               ? cli_args.attr("index")("--")
                               : py::object(py::int_(py::len(cli_args)));
    py::object cli_arg_list = cli_args[py::slice(py::none(), sep_index, py::none())];
    py::object after = cli_args[py::slice(sep_index + py::int_(1), py::none(), py::none())];
    if (py::len(after) > 0) {
        extend(arguments.extra, after);
    }
    py::object parsed = in_command_form(global("parse_cli_args")(cli_arg_list), form);
    arguments.mapping = global("combine_cli_args_and_script_arguments")(parsed, arguments.mapping);
    return arguments;
}

// What the log shows of a run: every value in it has been through the redaction, and the job
// itself gets the real ones.
struct ShownRun {
    py::object runtime;
    py::object arguments;
    py::object argument_string;
    py::str command;
    py::object profile;

    // Made after the real script, whose export lines refuse a value that could run a command
    // with their own message.
    py::str script(const py::str& job_name) const {
        return script_text(source_lines(runtime["source"]), export_lines(runtime["environment"]),
                           command, job_name, argument_string);
    }
};

ShownRun shown_run(const py::object& profile, const py::object& runtime, const py::object& command,
                   const ScriptArguments& arguments) {
    ShownRun shown;
    shown.runtime = tk::redact_data(runtime);
    shown.arguments = tk::redact_data(arguments.mapping);
    shown.argument_string = argument_text(shown.arguments, shown_words(arguments.extra));
    shown.command = shown_command(command);
    shown.profile = shown_profile(profile);
    return shown;
}

py::object main_entry(const tk::Args& a) {
    py::object profile = a["profile"];
    py::object manifest = a["manifest"];
    py::object logger = global("logger");

    py::object runtime_name = profile.attr("get")("runtime", "system");
    py::object runtimes = manifest.attr("get")("runtimes", py::dict());
    py::object runtime =
        global("NestedAttrDict")(py::dict("source"_a = py::list(), "environment"_a = py::dict()));
    runtime.attr("update")(runtimes.attr("get")(runtime_name, py::dict()));
    if (tk::truth(runtime.attr("get")("ixia"))) {
        runtime = global("update_runtime_ixia")(runtime);
    }

    py::object script_type = manifest.attr("get")("type");
    py::object command =
        manifest.attr("get")("command", global("SCRIPT_DEFAULTS").attr("get")("command"));
    if (command.equal(py::str("brisko"))) {
        runtime.attr("environment").attr("update")(py::dict("TESSEL_CLI_STYLE"_a = "legacy"));
    }

    JobFile job = job_file(manifest, a["manifest_file"]);
    OptionForm form = option_form(command, runtime.attr("environment"));
    ScriptArguments arguments = script_arguments(profile, manifest, a["cli_args"], form);
    py::object argument_string = argument_text(arguments.mapping, arguments.extra);

    ShownRun shown = shown_run(profile, runtime, command, arguments);
    logger.attr("debug")(tk::percent("Script: %s", py::make_tuple(job.name)));
    logger.attr("debug")(tk::percent("Path: %s", py::make_tuple(job.jobpath)));
    logger.attr("debug")(tk::percent("Type: %s", py::make_tuple(script_type)));
    logger.attr("debug")(tk::percent("Runtime: %s", py::make_tuple(shown.runtime)));
    logger.attr("debug")(tk::percent("Arguments: %s", py::make_tuple(shown.arguments)));
    logger.attr("debug")(tk::percent("CLI arguments: %s", py::make_tuple(shown.argument_string)));
    logger.attr("debug")(tk::percent("Profile: %s", py::make_tuple(shown.profile)));

    py::str environment_sources = source_lines(runtime.attr("source"));
    py::object environment = runtime.attr("environment");
    py::str environment_vars = export_lines(environment);
    py::dict environment_vars_dict;
    for (auto item : environment.attr("items")()) {
        auto pair = tk::unpack(item, 2);
        environment_vars_dict[pair[0]] = pair[1];
    }
    py::str script_contents =
        script_text(environment_sources, environment_vars, command, job.name, argument_string);

    py::object save_path = manifest.attr("get")("SAVE_JOB_JSON");
    if (tk::truth(save_path)) {
        py::object job_json = global("OrderedDict")();
        job_json["set_env"] = py::str("set -e");
        job_json["environment_sources"] = environment_sources;
        job_json["environment_vars"] = environment_vars_dict;
        job_json["command"] = tk::percent(
            "%s %s %s", py::make_tuple(command, shell_quote(job.name), argument_string));
        job_json["job_path"] = job.jobpath;
        // Serialised before the file is opened: a value with no JSON form leaves it untouched.
        check_json_values(environment_vars_dict);
        py::object file_contents = global("json").attr("dumps")(job_json);
        return save_job_json(save_path, file_contents);
    }

    logger.attr("info")(tk::percent(
        "Executing: %s %s %s", py::make_tuple(shown.command, job.name, shown.argument_string)));
    return run_script(py::str(job.script_file.attr("stem")), job.jobpath, script_contents,
                      shown.script(job.name));
}

}  // namespace

TK_MODULE(pallow, m) {
    tk::init(m);
    tk::import_modules(m, {"os", "pathlib", "tempfile", "logging", "subprocess", "json"});
    tk::import_from(m, "collections", {"OrderedDict"});
    tk::import_from(m, "tessel.datastructures", {"NestedAttrDict"});
    tk::import_from(m, "tessel.manifest.manifest",
                    {"parse_cli_args", "generate_argument_string", "normalize_arguments",
                     "combine_cli_args_and_script_arguments"});
    m.attr("logger") = tk::logger(kModule);
    py::dict defaults;
    defaults["command"] = "tessel run job";
    m.attr("SCRIPT_DEFAULTS") = defaults;

    tk::def_function(m, "update_runtime_ixia", {"runtime"}, update_runtime_ixia,
                     "Points the section's environment at the Tcl libraries and at the Ixia "
                     "HLTAPI version it asks for; returns the section.");
    tk::def_function(m, "main", {"profile", "manifest", "manifest_file", "cli_args"}, main_entry,
                     "Runs the job file beside the manifest as the profile says and returns "
                     "bash's exit status, or writes the job JSON to SAVE_JOB_JSON and returns "
                     "it.");
}
