// Class building, calls, errors and logging shared by every extension module of the runner.
//
// The runner's classes derive from Python classes and are subclassed in Python, so they are
// built the way Python builds a class statement: a namespace filled in order, then the
// metaclass called. Their methods are `Method` objects: callables with a real
// `__signature__` whose arguments are bound by `inspect.Signature.bind`, so that
// `inspect.getfullargspec`, keyword calls and the errors of a bad call all behave as for a
// function written in Python.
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
// Signatures

// One parameter as `inspect.Parameter` sees it; the kinds carry inspect's values.
struct Param {
    enum Kind { positional_or_keyword = 1, var_positional = 2, keyword_only = 3, var_keyword = 4 };

    Param(const char* name) : name(name) {}  // NOLINT: implicit on purpose, a bare name is common
    Param(const char* name, py::object default_value)
        : name(name), default_value(std::move(default_value)) {}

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

// ---------------------------------------------------------------------------------------------
// Classes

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

// Registers the types the toolkit needs in an extension module; call first in every module
// that uses it.
void init(py::module_& module);

// ---------------------------------------------------------------------------------------------
// Errors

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

// Whether the error is an ordinary exception, the kind a handler may swallow.
inline bool is_ordinary(const py::error_already_set& error) {
    return error.matches(PyExc_Exception);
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
// Lookups and calls

// `getattr(obj, name, default)` that swallows AttributeError only.
py::object getattr_or(py::handle obj, const char* name, py::object default_value);

// A global of a module, read at call time so that a patched attribute is obeyed.
py::object global(const char* module, const char* name);

// `logging.getLogger(name)`.
py::object logger(const char* name);

// `from package import name`, as the interpreter does it: a submodule is imported when the
// package has no such attribute yet.
py::object from_import(const char* package, const char* name);

// `import name` for each name, bound in the module's globals.
void import_modules(py::module_& module, std::initializer_list<const char*> names);

// `from package import name` for each name, bound in the module's globals.
void import_from(py::module_& module, const char* package,
                 std::initializer_list<const char*> names);

// Python's `text % args`, so that messages read exactly as `%` formatting makes them.
py::str percent(const char* text, const py::tuple& args);

// Python's truth test; an error raised by `__bool__` or `__len__` passes.
bool truth(py::handle value);

// `a, b, ... = value` for `count` names, with the interpreter's errors.
std::vector<py::object> unpack(py::handle value, size_t count);

// ---------------------------------------------------------------------------------------------
// Forked children

// For a proxy that was just made on a multiprocessing manager and that its maker keeps for as
// long as the manager serves it (a task's namespace, a plugin's errors): a process forked later
// uses its copy on the maker's reference instead of taking one of its own. By default every
// forked child opens a connection to the manager for each proxy it inherited, right after the
// fork, and another at its exit, used or not: a cost that grows with every object the run
// makes. Does nothing where the interpreter's multiprocessing is laid out differently.
void share_with_forked_children(py::handle proxy);

}  // namespace tk
