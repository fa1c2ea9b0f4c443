// Names, attributes, globals, builtins, loggers and imports, looked up as Python code does.
#include "internal.hpp"
#include "toolkit.hpp"

#include <string_view>
#include <unordered_map>

namespace tk {

py::handle name(const char* text) {
    // Keyed by the text (the interned str's own UTF-8 copy, which lives as long as it does), not
    // by the pointer: a caller's buffer may be reused for another text. Never destroyed: the
    // references it holds must not be dropped after the interpreter has gone.
    static auto* names = new std::unordered_map<std::string_view, PyObject*>();
    auto found = names->find(std::string_view(text));
    if (found != names->end()) {
        return found->second;
    }
    PyObject* made = PyUnicode_InternFromString(text);
    if (made == nullptr) {
        throw py::error_already_set();
    }
    Py_ssize_t size = 0;
    const char* kept = PyUnicode_AsUTF8AndSize(made, &size);
    if (kept == nullptr) {
        Py_DECREF(made);
        throw py::error_already_set();
    }
    names->emplace(std::string_view(kept, static_cast<size_t>(size)), made);
    return made;
}

py::object getattr_or(py::handle obj, const char* name, py::object default_value) {
    // Straight through the C API: a missing attribute is common here, and a C++ exception for
    // each one would cost more than the lookup. The lookup that getattr() with a default uses
    // reports a missing attribute without building an AttributeError where it can.
    PyObject* value = nullptr;
    int found = _PyObject_LookupAttr(obj.ptr(), tk::name(name).ptr(), &value);
    if (found < 0) {
        throw py::error_already_set();
    }
    if (found == 0) {
        return default_value;
    }
    return py::reinterpret_steal<py::object>(value);
}

namespace detail {

py::object loaded_module(const char* name) {
    PyObject* loaded = PyImport_GetModule(tk::name(name).ptr());
    if (loaded == nullptr) {
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return py::module_::import(name);
    }
    return py::reinterpret_steal<py::object>(loaded);
}

}  // namespace detail

py::object global(const char* module, const char* name) {
    // The module is loaded by the time its functions run.
    return detail::loaded_module(module).attr(tk::name(name));
}

py::object builtin(const char* name) {
    // The builtins that the running code sees, as a name in Python code finds them: a dictionary
    // lookup, where importing the module each time would go through the import machinery.
    PyObject* value = PyDict_GetItemWithError(PyEval_GetBuiltins(), tk::name(name).ptr());
    if (value == nullptr && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    if (value == nullptr) {
        return py::module_::import("builtins").attr(name);  // the usual AttributeError
    }
    return py::reinterpret_borrow<py::object>(value);
}

py::object logger(const char* name) {
    return py::module_::import("logging").attr("getLogger")(name);
}

py::object from_import(const char* package, const char* name) {
    py::object module = py::module_::import("builtins")
                            .attr("__import__")(package, "fromlist"_a = py::make_tuple(name));
    py::object value = getattr_or(module, name, py::object());
    if (value) {
        return value;
    }
    // What the interpreter does then: a submodule that an import cycle has put in sys.modules but
    // not yet bound on its package, else an ImportError that names what was looked for where.
    py::object package_name = getattr_or(module, "__name__", py::none());
    if (PyUnicode_Check(package_name.ptr())) {
        auto full_name = py::str("{}.{}").format(package_name, name);
        PyObject* submodule = PyImport_GetModule(full_name.ptr());
        if (submodule != nullptr) {
            return py::reinterpret_steal<py::object>(submodule);
        }
        if (PyErr_Occurred() != nullptr) {
            throw py::error_already_set();
        }
    } else {
        package_name = py::none();
    }
    py::object shown = package_name.is_none() ? py::str("<unknown module name>") : package_name;
    py::object path = py::reinterpret_steal<py::object>(PyModule_GetFilenameObject(module.ptr()));
    py::object message;
    if (!path || !PyUnicode_Check(path.ptr())) {
        PyErr_Clear();
        path = py::none();
        message = percent("cannot import name %r from %r (unknown location)",
                          py::make_tuple(name, shown));
    } else {
        bool initializing = truth(
            getattr_or(getattr_or(module, "__spec__", py::none()), "_initializing", py::none()));
        message = percent(initializing ? "cannot import name %r from partially initialized module "
                                         "%r (most likely due to a circular import) (%s)"
                                       : "cannot import name %r from %r (%s)",
                          py::make_tuple(name, shown, path));
    }
    PyErr_SetImportError(message.ptr(), package_name.ptr(), path.ptr());
    throw py::error_already_set();
}

py::object optional_import(const char* module, const char* name) {
    py::object found;
    try_except(
        [&] {
            found = name == nullptr ? py::object(py::module_::import(module))
                                    : from_import(module, name);
        },
        [&](py::error_already_set&) { found = py::object(); }, PyExc_ImportError);
    return found;
}

void import_modules(py::module_& module, std::initializer_list<ImportName> names) {
    for (const ImportName& name : names) {
        if (name.as != nullptr) {
            module.attr(name.as) = py::module_::import(name.name);
            continue;
        }
        py::module_ imported = py::module_::import(name.name);
        std::string top(name.name);
        auto dot = top.find('.');
        if (dot != std::string::npos) {
            top.resize(dot);
            imported = py::module_::import(top.c_str());
        }
        module.attr(top.c_str()) = imported;
    }
}

void import_from(py::module_& module, const char* package,
                 std::initializer_list<ImportName> names) {
    for (const ImportName& name : names) {
        module.attr(name.as != nullptr ? name.as : name.name) = from_import(package, name.name);
    }
}

}  // namespace tk
