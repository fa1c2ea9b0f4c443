// The toolkit's function type: a callable with a real signature, whose calls bind their arguments
// by Python's rules in C++ and go through `inspect.Signature.bind` only when they do not fit.
#include "internal.hpp"
#include "toolkit.hpp"

#include <stdexcept>
#include <typeinfo>

namespace tk {

namespace {

// The function object behind every C++-implemented method and function.
struct Function {
    std::string qualname;  // for error messages
    std::vector<Param> params;
    Body body;
    py::object signature;
    py::object owner;  // the defining class, set once the class exists
};

const char* kind_name(Param::Kind kind) {
    switch (kind) {
        case Param::positional_or_keyword:
            return "POSITIONAL_OR_KEYWORD";
        case Param::var_positional:
            return "VAR_POSITIONAL";
        case Param::keyword_only:
            return "KEYWORD_ONLY";
        case Param::var_keyword:
            return "VAR_KEYWORD";
    }
    throw std::logic_error("unknown parameter kind");
}

py::object build_signature(const std::vector<Param>& params) {
    auto inspect = py::module_::import("inspect");
    auto parameter = inspect.attr("Parameter");
    py::list parameters;
    for (const auto& param : params) {
        py::dict fields("kind"_a = parameter.attr(kind_name(param.kind)));
        if (param.default_value) {
            fields["default"] = param.default_value;
        }
        parameters.append(parameter(param.name, **fields));
    }
    return inspect.attr("Signature")(parameters);
}

// Binds the arguments of a call to the parameters as Python would, defaults applied. Returns
// false, having bound nothing for sure, when the call does not fit: the slow path below then
// finds the error and words it as Python does. `kwargs` may be null (no keyword arguments).
// Nothing is allocated but the values themselves: it runs for every call of every method.
bool bind_fast(const std::vector<Param>& params, PyObject* args, PyObject* kwargs,
               py::tuple& values) {
    constexpr size_t kInline = 8;
    const size_t count = params.size();
    PyObject* inline_slots[kInline] = {};
    std::vector<PyObject*> more;  // only for a long parameter list
    if (count > kInline) {
        more.assign(count, nullptr);
    }
    PyObject** slots = count > kInline ? more.data() : inline_slots;  // borrowed
    size_t var_positional = count;
    size_t var_keyword = count;
    size_t next = 0;  // the next positional parameter to fill
    const auto given = static_cast<size_t>(PyTuple_GET_SIZE(args));
    size_t used = 0;
    for (size_t i = 0; i < count; ++i) {
        const Param& param = params[i];
        if (param.kind == Param::var_positional) {
            var_positional = i;
        } else if (param.kind == Param::var_keyword) {
            var_keyword = i;
        } else if (param.kind == Param::positional_or_keyword && var_positional == count &&
                   next == i && used < given) {
            slots[i] = PyTuple_GET_ITEM(args, used++);
            ++next;
        }
    }
    if (used < given && var_positional == count) {
        return false;  // too many positional arguments
    }
    py::object extra;
    if (var_keyword != count) {
        extra = py::dict();
    }
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (kwargs != nullptr && PyDict_Next(kwargs, &position, &key, &value)) {
        const char* name = PyUnicode_AsUTF8(key);
        if (name == nullptr) {
            PyErr_Clear();
            return false;
        }
        size_t found = count;
        for (size_t i = 0; i < count; ++i) {
            const Param& param = params[i];
            if ((param.kind == Param::positional_or_keyword || param.kind == Param::keyword_only) &&
                param.name == name) {
                found = i;
                break;
            }
        }
        if (found == count) {
            if (var_keyword == count) {
                return false;  // an unexpected keyword
            }
            if (PyDict_SetItem(extra.ptr(), key, value) != 0) {
                throw py::error_already_set();
            }
            continue;
        }
        if (slots[found] != nullptr) {
            return false;  // given twice
        }
        slots[found] = value;
    }
    values = py::tuple(count);
    for (size_t i = 0; i < count; ++i) {
        PyObject* bound = nullptr;
        py::object made;
        if (i == var_positional) {
            made = py::reinterpret_steal<py::object>(PyTuple_GetSlice(
                args, static_cast<Py_ssize_t>(used), static_cast<Py_ssize_t>(given)));
            if (!made) {
                throw py::error_already_set();
            }
            bound = made.ptr();
        } else if (i == var_keyword) {
            bound = extra.ptr();
        } else if (slots[i] != nullptr) {
            bound = slots[i];
        } else if (params[i].default_value) {
            bound = params[i].default_value.ptr();
        } else {
            return false;  // a required argument is missing
        }
        Py_INCREF(bound);
        PyTuple_SET_ITEM(values.ptr(), static_cast<Py_ssize_t>(i), bound);
    }
    return true;
}

py::object call(Function& function, const py::args& args, const py::kwargs& kwargs) {
    py::tuple values;
    if (bind_fast(function.params, args.ptr(), kwargs.ptr(), values)) {
        return function.body(Args(values, &function.params, function.owner));
    }
    py::object bound;
    try {
        bound = function.signature.attr("bind")(*args, **kwargs);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_TypeError)) {
            throw;
        }
        // Name the callee, as Python does for its own functions.
        auto message = function.qualname + "(): " + py::str(error.value()).cast<std::string>();
        throw py::type_error(message);
    }
    bound.attr("apply_defaults")();
    py::object arguments = bound.attr("arguments");
    values = py::tuple(function.params.size());
    for (size_t i = 0; i < function.params.size(); ++i) {
        values[i] = arguments[py::str(function.params[i].name)];
    }
    return function.body(Args(values, &function.params, function.owner));
}

// The type's own call and binding slots: a method call then goes straight to `call`, where the
// generic slots would look `__call__` and `__get__` up and go through pybind11's dispatch at every
// call, touching objects all over the heap (in a job process that forks for every task, each
// object touched after a fork costs a page fault).
PyObject* call_slot(PyObject* self, PyObject* args, PyObject* kwargs) {
    try {
        auto& function = py::handle(self).cast<Function&>();
        py::tuple values;
        if (bind_fast(function.params, args, kwargs, values)) {
            return function.body(Args(values, &function.params, function.owner)).release().ptr();
        }
        auto positional = py::reinterpret_borrow<py::args>(args);
        auto keywords =
            kwargs != nullptr ? py::reinterpret_borrow<py::kwargs>(kwargs) : py::kwargs();
        return call(function, positional, keywords).release().ptr();
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (...) {
        try {
            rethrow_as_python();
        } catch (py::error_already_set& error) {
            error.restore();
        }
    }
    return nullptr;
}

// As a Python function binds: the function itself from the class, a bound method from an
// instance.
PyObject* get_slot(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

}  // namespace

Param kwonly(const char* name) {
    Param param(name);
    param.kind = Param::keyword_only;
    return param;
}

Param kwonly(const char* name, py::object default_value) {
    Param param(name, std::move(default_value));
    param.kind = Param::keyword_only;
    return param;
}

Param varargs(const char* name) {
    Param param(name);
    param.kind = Param::var_positional;
    return param;
}

Param varkw(const char* name) {
    Param param(name);
    param.kind = Param::var_keyword;
    return param;
}

py::object Args::operator[](const char* name) const {
    for (size_t i = 0; i < params_->size(); ++i) {
        if ((*params_)[i].name == name) {
            return values_[i];
        }
    }
    throw std::logic_error(std::string("no parameter named ") + name);
}

py::object Args::super() const {
    return builtin("super")(owner_, self());
}

void init(py::module_& module) {
    // Module-local: each extension module carries its own copy of the type, so that modules
    // built at different times never fight over one registration. The registration outlives a
    // module object whose loading failed (the type is kept, below); the next try reuses it.
    if (py::detail::get_local_type_info(typeid(Function)) != nullptr) {
        return;
    }
    // Instances carry `__name__`, `__doc__` and the rest in their own dictionary, as functions
    // do; as properties they would clash with the attributes of the type itself.
    py::class_<Function> type(module, "_Function", py::module_local(), py::dynamic_attr());
    type.def("__call__", &call)
        .def(
            "__get__",
            [](py::object self, py::object obj, py::object) -> py::object {
                if (obj.is_none()) {
                    return self;
                }
                // types.MethodType(self, obj), without looking the type up at every call.
                PyObject* method = PyMethod_New(self.ptr(), obj.ptr());
                if (method == nullptr) {
                    throw py::error_already_set();
                }
                return py::reinterpret_steal<py::object>(method);
            },
            py::arg("obj"), py::arg("type") = py::none())
        .def("__repr__",
             [](const Function& function) { return "<function " + function.qualname + ">"; });
    // Set last: defining a special method resets its slot to the generic one. As for Python
    // functions, a method call may pass the instance as the first argument instead of binding.
    auto* slots = reinterpret_cast<PyTypeObject*>(type.ptr());
    slots->tp_call = call_slot;
    slots->tp_descr_get = get_slot;
    slots->tp_flags |= Py_TPFLAGS_METHOD_DESCRIPTOR;
    PyType_Modified(slots);
    // The module exports only what it defines. pybind11's registry does not own the type and
    // forgets it when it dies, so the reference given up here is kept for the process's life.
    type.inc_ref();
    py::delattr(module, "_Function");
}

py::object make_function(const std::string& module, const std::string& qualname,
                         std::vector<Param> params, Body body, const char* doc) {
    Function function;
    auto dot = qualname.rfind('.');
    auto name = dot == std::string::npos ? qualname : qualname.substr(dot + 1);
    function.qualname = qualname;
    function.signature = build_signature(params);
    function.params = std::move(params);
    function.body = std::move(body);
    function.owner = py::none();
    py::object signature = function.signature;
    py::object obj = py::cast(std::move(function));
    obj.attr("__name__") = name;
    obj.attr("__qualname__") = qualname;
    obj.attr("__module__") = module;
    obj.attr("__doc__") = doc ? py::object(py::str(doc)) : py::object(py::none());
    obj.attr("__signature__") = signature;
    return obj;
}

void def_function(py::module_& module, const char* name, std::vector<Param> params, Body body,
                  const char* doc) {
    auto module_name = module.attr("__name__").cast<std::string>();
    module.attr(name) = make_function(module_name, name, std::move(params), std::move(body), doc);
}

namespace detail {

void set_owner(py::handle function, py::handle cls) {
    function.cast<Function&>().owner = py::reinterpret_borrow<py::object>(cls);
}

}  // namespace detail

}  // namespace tk
