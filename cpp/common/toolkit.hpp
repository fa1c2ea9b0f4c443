// Class building, calls, errors and logging shared by every extension module of the runner.
//
// The runner's classes derive from Python classes and are subclassed in Python, so they are
// built the way Python builds a class statement: a namespace filled in order, then the
// metaclass called. Their methods are objects of a small module-local callable type with a
// real `__signature__`, so that `inspect.signature` and `inspect.getfullargspec` read them as
// functions written in Python. A call binds its arguments in C++ by Python's rules (positional,
// keyword, defaults, `*args`, `**kwargs`) without asking `inspect`; only a call that does not fit
// goes through `inspect.Signature.bind`, whose TypeError, with the callee's name in front, then
// reads as Python's own error for a bad call.
//
// One way for each thing, in every module: globals read through `constexpr tk::Globals
// global(kModule)`; imports bound with `import_modules` / `import_from`; truth tests with
// `truth`, `in` with `contains`, `!=` with `unequal`; option spellings with `OptionForms`;
// message texts with `percent`; errors raised with `raise`; `a, b = value` with `unpack`;
// `f(..., **kwargs)` with `merge_keywords`; builtins with `builtin`; `os.path` with
// `global.os_path()`; a package the run can do without with `optional_import`; run files with
// `write_run_file`; secrets with `mask` and `redact`.
//
// Its code is one file per area beside this header, each named in its section's title below:
// functions.cpp, classes.cpp, errors.cpp, operations.cpp, lookups.cpp, run_files.cpp, secrets.cpp
// and run.cpp (what it shares among its own files only is in internal.hpp).
//
// The private functions, attributes and layouts of CPython, multiprocessing, pybind11 and PyYAML
// that the toolkit, the modules and the framework around them rely on are listed, with where and
// why, in INTERNALS.md beside this header; tests/test_internals.py checks them on the running
// interpreter.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace tk {

// ---------------------------------------------------------------------------------------------
// Functions (functions.cpp)

// One parameter as `inspect.Parameter` sees it; the kinds carry inspect's values.
struct Param {
    enum Kind { positional_or_keyword = 1, var_positional = 2, keyword_only = 3, var_keyword = 4 };

    Param(const char* param_name)
        : name(param_name) {}  // NOLINT: implicit on purpose, a bare name is common
    Param(const char* param_name, py::object value)
        : name(param_name), default_value(std::move(value)) {}

    std::string name;
    Kind kind = positional_or_keyword;
    py::object default_value;  // null when the parameter has no default
};

Param kwonly(const char* name);
Param kwonly(const char* name, py::object default_value);
Param varargs(const char* name);
Param varkw(const char* name);

// The arguments of one call, in the order of the parameters, defaults applied.
class Args {
public:
    Args(py::tuple values, const std::vector<Param>* params, py::handle owner)
        : values_(std::move(values)), params_(params), owner_(owner) {}

    py::object operator[](size_t index) const { return values_[index]; }
    py::object operator[](const char* name) const;
    py::object self() const { return values_[0]; }
    // The class that defines the method; Python's `__class__` cell.
    py::object owner() const { return py::reinterpret_borrow<py::object>(owner_); }
    // `super()` as a method of the defining class would see it.
    py::object super() const;

private:
    py::tuple values_;
    const std::vector<Param>* params_;
    py::handle owner_;
};

using Body = std::function<py::object(const Args&)>;

// A callable with a real signature; `__get__` binds it like a function.
py::object make_function(const std::string& module, const std::string& qualname,
                         std::vector<Param> params, Body body, const char* doc = nullptr);

// Defines a module-level function.
void def_function(py::module_& module, const char* name, std::vector<Param> params, Body body,
                  const char* doc = nullptr);

// Registers the types the toolkit needs in an extension module; call first in every module
// that uses it. A module whose loading failed is loaded again by a later import, so the types
// are registered once per module, at the first call.
void init(py::module_& module);

// ---------------------------------------------------------------------------------------------
// Classes and modules (classes.cpp)

// Builds a Python class like a class statement: members are inserted in the order given and
// the class is created by the metaclass (the one given, else the one Python would derive).
class ClassBuilder {
public:
    ClassBuilder(py::module_ module, const char* name, py::tuple bases, const char* doc,
                 py::object metaclass = py::object());

    ClassBuilder& method(const char* name, std::vector<Param> params, Body body,
                         const char* doc = nullptr);
    ClassBuilder& classmethod(const char* name, std::vector<Param> params, Body body,
                              const char* doc = nullptr);
    ClassBuilder& staticmethod(const char* name, std::vector<Param> params, Body body,
                               const char* doc = nullptr);
    // The getter is called with (self), the setter with (self, value).
    ClassBuilder& property(const char* name, Body getter, Body setter = nullptr,
                           const char* doc = nullptr);
    ClassBuilder& attr(const char* name, py::object value);

    // Creates the class, binds it in the module and returns it.
    py::object finish();

private:
    py::object function(const char* name, std::vector<Param> params, Body body, const char* doc);

    py::module_ module_;
    std::string name_;
    py::tuple bases_;
    py::object metaclass_;
    py::object namespace_;
    std::vector<py::object> functions_;
};

// Runs `body` on a module object being loaded, as the execution step of a module's loading
// (TK_MODULE, at the end): 0 when it worked, else -1 with the error left set as it was raised (a
// C++ one turned into Python's), so that the import fails with it, as the import of a Python
// module whose code raises.
int exec_module(PyObject* module, void (*body)(py::module_&));

// ---------------------------------------------------------------------------------------------
// Errors (errors.cpp)

// Makes a caught exception "the exception being handled" (sys.exc_info()) while alive.
class Handling {
public:
    explicit Handling(const py::error_already_set& error);
    ~Handling();
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    PyObject* saved_type_ = nullptr;
    PyObject* saved_value_ = nullptr;
    PyObject* saved_traceback_ = nullptr;
};

// Python's `raise kind(message)`.
[[noreturn]] void raise(PyObject* kind, const py::object& message);

// Python's `raise kind`, without arguments (what a failing `assert` raises).
[[noreturn]] void raise(PyObject* kind);

// Turns a C++ exception from pybind11 (cast errors and the like) into a Python one.
[[noreturn]] void rethrow_as_python();

// Runs the body with every C++ exception it throws turned into a Python error.
template <class BodyFn>
void call_as_python(BodyFn&& body) {
    try {
        body();
    } catch (py::error_already_set&) {
        throw;
    } catch (...) {
        rethrow_as_python();
    }
}

// Python's `try: body() except Exception: handler(error)`: only ordinary exceptions are
// handled, with the error being handled while the handler runs; any other error (Ctrl+C, an
// exit request) passes unchanged.
template <class BodyFn, class HandlerFn>
void try_except(BodyFn&& body, HandlerFn&& handler, PyObject* kind = PyExc_Exception) {
    try {
        call_as_python(body);
    } catch (py::error_already_set& error) {
        if (!error.matches(kind)) {
            throw;
        }
        Handling handling(error);
        handler(error);
    }
}

// Sets `__context__` of a new error to the pending one, unless Python already did.
void chain(py::error_already_set& raised, const py::error_already_set& pending);

// Python's `try: body() finally: cleanup()`: an error in the clean-up replaces the pending one
// and carries it as its `__context__`.
template <class BodyFn, class CleanupFn>
void try_finally(BodyFn&& body, CleanupFn&& cleanup) {
    try {
        call_as_python(body);
    } catch (py::error_already_set& pending) {
        {
            Handling handling(pending);
            try {
                cleanup();
            } catch (py::error_already_set& raised) {
                chain(raised, pending);
                throw;
            }
        }
        throw;
    }
    cleanup();
}

// ---------------------------------------------------------------------------------------------
// Python's operators and call rules, where pybind11's own differ (operations.cpp)

// Python's `left != right` as a truth value; unlike PyObject_RichCompareBool (and so pybind11's
// `equal`), no shortcut for one object compared with itself.
bool unequal(py::handle left, py::handle right);

// Python's `item in container`.
bool contains(py::handle container, py::handle item);

// Python's `target += value`: the result, to be bound where `target` was read from.
py::object iadd(py::handle target, py::handle value);

// How Python names a callable in a call error: "module.qualname()", "qualname()" for builtins,
// or the callable's text when it has no qualified name.
py::str function_str(py::handle callable);

// Adds `extra` to the keyword arguments `into`, as a call `callee(..., **extra)` does: a name
// given twice raises Python's TypeError "... got multiple values for keyword argument ...".
void merge_keywords(py::dict& into, py::handle extra, py::handle callee);

// Python's `text % args`, so that messages read exactly as `%` formatting makes them: a tuple
// holds the arguments, any other value is the single argument.
py::str percent(const char* text, py::handle args);

// Python's truth test; an error raised by `__bool__` or `__len__` passes.
bool truth(py::handle value);

// The last line of a text that is not blank (an error's own line, for a traceback); empty when
// it has none.
py::str last_line(py::handle text);

// `a, b, ... = value` for `count` names, with the interpreter's errors.
std::vector<py::object> unpack(py::handle value, size_t count);

// The spelling of a command-line option for the parser being built: the legacy single-dash form
// when `legacy_cli` is true, else the modern one.
class OptionForms {
public:
    explicit OptionForms(py::handle legacy_cli);

    const char* operator()(const char* legacy, const char* modern) const {
        return legacy_ ? legacy : modern;
    }

private:
    bool legacy_;
};

// ---------------------------------------------------------------------------------------------
// Lookups and imports (lookups.cpp)

// A name (of an attribute, a global, a module) as an interned Python str, made once per text and
// kept for the process's life. An attribute looked up by it hits the interpreter's cache of type
// attributes and builds no string of its own: in the job process, which forks for every task,
// every object that a lookup writes to (a temporary string, a type's MRO) is a page copied.
py::handle name(const char* text);

// `getattr(obj, name, default)` that swallows AttributeError only.
py::object getattr_or(py::handle obj, const char* name, py::object default_value);

// A global of a module, read at call time so that a patched attribute is obeyed.
py::object global(const char* module, const char* name);

// The globals of one extension module, read at call time: a module declares
// `constexpr tk::Globals global(kModule);` and reads `global("logger")`, so that a test that
// patches a module attribute is obeyed. Holds the module's name only, never a Python object.
class Globals {
public:
    constexpr explicit Globals(const char* module) : module_(module) {}

    py::object operator()(const char* name) const { return tk::global(module_, name); }

    // `os.path`, through the module's own `os`: a test that patches the module's `os` is obeyed.
    py::object os_path() const { return (*this)("os").attr(tk::name("path")); }

private:
    const char* module_;
};

// A name of the `builtins` module: `builtin("open")`.
py::object builtin(const char* name);

// `logging.getLogger(name)`.
py::object logger(const char* name);

// `from package import name`, as the interpreter does it: a submodule is imported when the
// package has no such attribute yet, and a name found nowhere is the interpreter's ImportError.
py::object from_import(const char* package, const char* name);

// `import module` (name null) or `from module import name`, for a package the run can do without:
// a null object when the import raises ImportError (the package is not installed); any other error
// passes.
py::object optional_import(const char* module, const char* name = nullptr);

// A name an import binds in a module's globals: the name itself, or `{"name", "alias"}` for
// `... as alias`.
struct ImportName {
    ImportName(const char* bound) : name(bound) {}  // NOLINT: implicit on purpose, the common case
    ImportName(const char* bound, const char* alias) : name(bound), as(alias) {}

    const char* name;
    const char* as = nullptr;
};

// `import name` (or `import name as alias`) for each name, bound in the module's globals; a
// dotted name without an alias binds its top-level package, as Python does.
void import_modules(py::module_& module, std::initializer_list<ImportName> names);

// `from package import name` (or `... import name as alias`) for each name, bound in the
// module's globals.
void import_from(py::module_& module, const char* package, std::initializer_list<ImportName> names);

// ---------------------------------------------------------------------------------------------
// Run files (run_files.cpp)

// Writes the run file `path` through the framework's one writer (`tessel.utils.files`): the data
// goes to a temporary name beside it and is renamed over `path` once complete, so that a full
// disk leaves the earlier file (or none), never a partial one; the error then passes on. `data`
// is bytes, or a str encoded with `encoding` (None: the locale's encoding, as the builtin
// `open(path, "w")` uses). `mode` (None: the run's file mode) is the most the file's permission
// bits may be: a file made from a private file's content stays private.
void write_run_file(py::handle path, py::handle data, py::handle encoding = py::none(),
                    py::handle mode = py::none());

// Runs `write`, which writes the file `path` of a plugin's `stage` ("post_job", a plugin stage's
// value; `write` calls write_run_file after what it needs first, such as the directory). An OSError
// (a full disk, a directory that cannot be made) is the one error line "The <what> <path> could not
// be written: <reason>" on `logger`, the traceback at debug level only, and the plugin's error of
// `stage`, so that the run ends failed; the stage goes on with its other files. Returns whether the
// file was written.
bool write_plugin_file(py::handle plugin, const char* stage, py::handle logger, const char* what,
                       py::handle path, const std::function<void()>& write);

// Makes ready the directory, named by the user, that copies of a plugin's files go to: made with
// the module's `utils.makedirs` when nothing is there; a file of that name is refused with
// NotADirectoryError, since writing into it would replace what the user keeps there. Paths are
// examined with the module's `os.path`.
void prepare_copy_directory(const Globals& module, py::handle directory);

// `text` with every character that no XML file can hold (controls other than tab, line feed
// and carriage return, lone surrogates, U+FFFE, U+FFFF) shown as its visible escape, the one
// form that every XML file of a run uses (`tessel.utils.xmltext`).
py::str xml_safe(py::handle text);

// ---------------------------------------------------------------------------------------------
// Secrets (secrets.cpp)

// The secrets of the run, hidden one way everywhere (`tessel.utils.redact`): the text that
// stands for a secret,
py::str mask();
// whether a key's name says that its value is a secret,
bool secret_key(py::handle name);
// a text with every secret in it masked (an address's user information, `key: value` and
// `key=value` where the key is a secret's name),
py::str redact(py::handle text);
// and a copy of a value (mappings and sequences within) with the values of secret keys masked;
// a node shared within the value is copied once and stays shared.
py::object redact_data(py::handle value);

// ---------------------------------------------------------------------------------------------
// The run in effect: its stop signals, its manager, its forked children (run.cpp)

// Runs `body` as the runner's own work (`runners_work()` of `tessel.brisko.stopping`): a stop
// signal that comes meanwhile cuts it short nowhere, and takes effect as `body` ends, as the run's
// phase then has it (it raises there, or is only noted), so that a fork is recorded whole and a
// bounded wait that ends what the run must not leave running (a task's child, a process left
// behind) is always completed. Outside a run it only runs `body`.
void as_runners_work(const std::function<void()>& body);

// Puts the run in effect, if any, in the phase named `phase` (a constant of
// `tessel.brisko.stopping`: "JOB", "CLEAN_UP"), which decides what a stop signal does from then on.
void enter_run_phase(const char* phase);

// The error that every request to the run's manager raises once the manager is gone
// (`tessel.brisko.synchro.ManagerLost`).
py::object manager_lost();

// For a proxy that was just made on a multiprocessing manager and that its maker keeps for as
// long as the manager serves it (a task's namespace, a plugin's errors): a process forked later
// uses its copy on the maker's reference instead of taking one of its own. By default every
// forked child opens a connection to the manager for each proxy it inherited, right after the
// fork, and another at its exit, used or not: a cost that grows with every object the run
// makes. Does nothing where the interpreter's multiprocessing is laid out differently.
void share_with_forked_children(py::handle proxy);

}  // namespace tk

// Defines an extension module as PYBIND11_MODULE does, except for an error of the body:
// pybind11 would raise ImportError("initialization failed") with the error as its cause, where
// the importer of a module must meet the error itself.
#define TK_MODULE(name, variable)                                 \
    PYBIND11_MODULE_PYINIT(name)                                  \
    static void tk_module_body_##name(::pybind11::module_&);      \
    int pybind11_exec_##name(PyObject* module) {                  \
        return ::tk::exec_module(module, &tk_module_body_##name); \
    }                                                             \
    void tk_module_body_##name(::pybind11::module_& variable)  // NOLINT(bugprone-macro-parentheses)
