// The toolkit's code, behind the interface in toolkit.hpp: the function type and its argument
// binding, class building, module execution, errors, Python's operators, globals, imports and
// loggers, run files, secrets, and proxies shared with forked children.
#include "toolkit.hpp"

#include <stdexcept>
#include <string_view>
#include <typeinfo>
#include <unordered_map>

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

int exec_module(PyObject* module, void (*body)(py::module_&)) {
    try {
        py::detail::ensure_internals();
        auto object = py::reinterpret_borrow<py::module_>(module);
        // As PYBIND11_MODULE: a module that loaded once is the same object at a later import.
        if (py::detail::get_cached_module(object.attr("__spec__").attr("name")) == nullptr) {
            body(object);
            py::detail::cache_completed_module(object);
        }
        return 0;
    } catch (...) {
        try {
            rethrow_as_python();
        } catch (py::error_already_set& error) {
            error.restore();
        }
    }
    return -1;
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

ClassBuilder::ClassBuilder(py::module_ module, const char* name, py::tuple bases, const char* doc,
                           py::object metaclass)
    : module_(std::move(module)),
      name_(name),
      bases_(std::move(bases)),
      metaclass_(std::move(metaclass)) {
    if (!metaclass_) {
        metaclass_ = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    }
    namespace_ = metaclass_.attr("__prepare__")(name_, bases_);
    namespace_["__module__"] = module_.attr("__name__");
    namespace_["__qualname__"] = name_;
    namespace_["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
}

py::object ClassBuilder::function(const char* name, std::vector<Param> params, Body body,
                                  const char* doc) {
    auto function = make_function(module_.attr("__name__").cast<std::string>(), name_ + "." + name,
                                  std::move(params), std::move(body), doc);
    functions_.push_back(function);
    return function;
}

ClassBuilder& ClassBuilder::method(const char* name, std::vector<Param> params, Body body,
                                   const char* doc) {
    namespace_[name] = function(name, std::move(params), std::move(body), doc);
    return *this;
}

ClassBuilder& ClassBuilder::classmethod(const char* name, std::vector<Param> params, Body body,
                                        const char* doc) {
    auto builtins = py::module_::import("builtins");
    namespace_[name] =
        builtins.attr("classmethod")(function(name, std::move(params), std::move(body), doc));
    return *this;
}

ClassBuilder& ClassBuilder::staticmethod(const char* name, std::vector<Param> params, Body body,
                                         const char* doc) {
    auto builtins = py::module_::import("builtins");
    namespace_[name] =
        builtins.attr("staticmethod")(function(name, std::move(params), std::move(body), doc));
    return *this;
}

ClassBuilder& ClassBuilder::property(const char* name, Body getter, Body setter, const char* doc) {
    auto builtins = py::module_::import("builtins");
    py::object fget = function(name, {"self"}, std::move(getter), nullptr);
    py::object fset = setter ? function(name, {"self", "value"}, std::move(setter), nullptr)
                             : py::object(py::none());
    py::object text = doc ? py::object(py::str(doc)) : py::object(py::none());
    namespace_[name] = builtins.attr("property")(fget, fset, py::none(), text);
    return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, py::object value) {
    namespace_[name] = std::move(value);
    return *this;
}

py::object ClassBuilder::finish() {
    py::object cls = metaclass_(name_, bases_, namespace_);
    for (auto& function : functions_) {
        function.cast<Function&>().owner = cls;
    }
    functions_.clear();
    module_.attr(name_.c_str()) = cls;
    return cls;
}

Handling::Handling(const py::error_already_set& error) {
    PyErr_GetExcInfo(&saved_type_, &saved_value_, &saved_traceback_);
    PyObject* type = error.type().ptr();
    PyObject* value = error.value().ptr();
    PyObject* traceback = error.trace().ptr();
    // As in an except clause, the handled exception carries its traceback, so that an error
    // chained to it prints with the frames it came through.
    if (value != nullptr && traceback != nullptr && traceback != Py_None) {
        PyException_SetTraceback(value, traceback);
    }
    Py_XINCREF(type);
    Py_XINCREF(value);
    Py_XINCREF(traceback);
    PyErr_SetExcInfo(type, value, traceback);
}

Handling::~Handling() {
    PyErr_SetExcInfo(saved_type_, saved_value_, saved_traceback_);
}

void raise(PyObject* kind, const py::object& message) {
    PyErr_SetObject(kind, message.ptr());
    throw py::error_already_set();
}

void raise(PyObject* kind) {
    PyErr_SetNone(kind);
    throw py::error_already_set();
}

void rethrow_as_python() {
    try {
        throw;
    } catch (py::error_already_set&) {
        throw;
    } catch (py::builtin_exception& error) {
        error.set_error();
    } catch (std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    throw py::error_already_set();
}

void chain(py::error_already_set& raised, const py::error_already_set& pending) {
    py::object value = raised.value();
    if (value.is(pending.value()) || !value.attr("__context__").is_none()) {
        return;
    }
    value.attr("__context__") = pending.value();
}

bool unequal(py::handle left, py::handle right) {
    PyObject* result = PyObject_RichCompare(left.ptr(), right.ptr(), Py_NE);
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return truth(py::reinterpret_steal<py::object>(result));
}

bool contains(py::handle container, py::handle item) {
    int result = PySequence_Contains(container.ptr(), item.ptr());
    if (result < 0) {
        throw py::error_already_set();
    }
    return result != 0;
}

py::object iadd(py::handle target, py::handle value) {
    PyObject* result = PyNumber_InPlaceAdd(target.ptr(), value.ptr());
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

py::str function_str(py::handle callable) {
    py::object qualname = getattr_or(callable, "__qualname__", py::none());
    if (qualname.is_none()) {
        return py::str(callable);
    }
    py::object module = getattr_or(callable, "__module__", py::none());
    if (!module.is_none() && unequal(module, py::str("builtins"))) {
        return percent("%s.%s()", py::make_tuple(module, qualname));
    }
    return percent("%s()", py::make_tuple(qualname));
}

void merge_keywords(py::dict& into, py::handle extra, py::handle callee) {
    for (auto item : py::reinterpret_borrow<py::dict>(extra)) {
        if (into.contains(item.first)) {
            raise(PyExc_TypeError, percent("%s got multiple values for keyword argument '%s'",
                                           py::make_tuple(function_str(callee), item.first)));
        }
        into[item.first] = item.second;
    }
}

OptionForms::OptionForms(py::handle legacy_cli) : legacy_(truth(legacy_cli)) {}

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

namespace {

// The module `name` from sys.modules, which costs a dictionary lookup where an import statement
// goes through the import machinery; imported when it is not loaded yet.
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

}  // namespace

py::object global(const char* module, const char* name) {
    // The module is loaded by the time its functions run.
    return loaded_module(module).attr(tk::name(name));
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

py::str percent(const char* text, py::handle args) {
    PyObject* result = PyNumber_Remainder(py::str(text).ptr(), args.ptr());
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(result);
}

py::str last_line(py::handle text) {
    py::list lines = py::str(text).attr("strip")().attr("splitlines")();
    return lines.size() == 0 ? py::str("") : py::str(lines[lines.size() - 1]);
}

bool truth(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) {
        throw py::error_already_set();
    }
    return result != 0;
}

std::vector<py::object> unpack(py::handle value, size_t count) {
    PyObject* iterator = PyObject_GetIter(value.ptr());
    if (iterator == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
        throw py::type_error("cannot unpack non-iterable " +
                             py::type::of(value).attr("__name__").cast<std::string>() + " object");
    }
    auto items = py::reinterpret_steal<py::iterator>(iterator);
    std::vector<py::object> got;
    while (got.size() <= count) {
        PyObject* item = PyIter_Next(items.ptr());
        if (item == nullptr) {
            break;
        }
        got.push_back(py::reinterpret_steal<py::object>(item));
    }
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    if (got.size() > count) {
        throw py::value_error("too many values to unpack (expected " + std::to_string(count) + ")");
    }
    if (got.size() < count) {
        throw py::value_error("not enough values to unpack (expected " + std::to_string(count) +
                              ", got " + std::to_string(got.size()) + ")");
    }
    return got;
}

void write_run_file(py::handle path, py::handle data, py::handle encoding, py::handle mode) {
    py::object bytes = py::reinterpret_borrow<py::object>(data);
    if (PyUnicode_Check(data.ptr())) {
        py::object codec = encoding.is_none()
                               ? py::module_::import("locale").attr("getpreferredencoding")(false)
                               : py::reinterpret_borrow<py::object>(encoding);
        bytes = data.attr("encode")(codec);
    }
    global("tessel.utils.files", "write_atomically")(path, bytes, "mode"_a = mode);
}

bool write_plugin_file(py::handle plugin, const char* stage, py::handle logger, const char* what,
                       py::handle path, const std::function<void()>& write) {
    bool written = true;
    try_except(
        write,
        [&](py::error_already_set& error) {
            written = false;
            py::object reason = getattr_or(error.value(), "strerror", py::none());
            if (!truth(reason)) {
                reason = py::str(error.value());
            }
            py::str message =
                percent("The %s %s could not be written: %s", py::make_tuple(what, path, reason));
            logger.attr("error")(message);
            logger.attr("debug")("Writing %s failed:", path, "exc_info"_a = true);
            // Recorded as the base records a stage's exception, so that the run's exit status
            // counts it; an earlier file of the same stage keeps its line.
            py::object errors = plugin.attr("errors");
            py::object member = global("tessel.brisko.plugins.stages", "PluginStage")(stage);
            py::object key = plugin.attr("fmt_stage_name")(member);
            py::object earlier = errors.attr("get")(key);
            py::object recorded = message;
            if (truth(earlier)) {
                recorded = py::str(earlier) + py::str("\n") + message;
            }
            errors[key] = recorded;
        },
        PyExc_OSError);
    return written;
}

void prepare_copy_directory(const Globals& module, py::handle directory) {
    py::object path = module.os_path();
    if (!truth(path.attr("exists")(directory))) {
        module("utils").attr("makedirs")(directory);
    } else if (!truth(path.attr("isdir")(directory))) {
        raise(PyExc_NotADirectoryError,
              percent("%r is a file, not a directory", py::make_tuple(directory)));
    }
}

py::str xml_safe(py::handle text) {
    return global("tessel.utils.xmltext", "xml_safe")(text);
}

void as_runners_work(const std::function<void()>& body) {
    py::object work = global("tessel.brisko.stopping", "runners_work")();
    work.attr("__enter__")();
    try {
        call_as_python(body);
    } catch (py::error_already_set& pending) {
        {
            // The deferred stop, if one came, replaces an ordinary error on its way out.
            Handling handling(pending);
            try {
                work.attr("__exit__")(pending.type(), pending.value(), pending.trace());
            } catch (py::error_already_set& raised) {
                chain(raised, pending);
                throw;
            }
        }
        throw;
    }
    work.attr("__exit__")(py::none(), py::none(), py::none());
}

void enter_run_phase(const char* phase) {
    py::object active = global("tessel.brisko.stopping", "StopSignals").attr("active");
    if (!active.is_none()) {
        active.attr("phase") = global("tessel.brisko.stopping", phase);
    }
}

py::object manager_lost() {
    return global("tessel.brisko.synchro", "ManagerLost");
}

py::str mask() {
    return global("tessel.utils.redact", "MASK");
}

bool secret_key(py::handle name) {
    return truth(global("tessel.utils.redact", "secret_key")(name));
}

py::str redact(py::handle text) {
    return global("tessel.utils.redact", "redact")(text);
}

py::object redact_data(py::handle value) {
    return global("tessel.utils.redact", "redact_data")(value);
}

void share_with_forked_children(py::handle proxy) {
    // The proxy registered its after-fork hook (which takes the reference) when it was made, so
    // the hook is among the newest entries of the registry; older entries are never looked at.
    constexpr int kNewest = 8;
    // Read from sys.modules, where a manager that made the proxy has put both modules: an
    // import statement would go through the import machinery for each task.
    py::object util = loaded_module("multiprocessing.util");
    py::object base = loaded_module("multiprocessing.managers").attr(tk::name("BaseProxy"));
    py::object registry = getattr_or(util, "_afterfork_registry", py::none());
    py::object hook = getattr_or(base, "_after_fork", py::none());
    py::object data =
        registry.is_none() ? py::object(py::none()) : getattr_or(registry, "data", py::none());
    if (hook.is_none() || !py::isinstance<py::dict>(data)) {
        return;
    }
    // id(proxy), as the registry's key holds it.
    PyObject* address = PyLong_FromVoidPtr(proxy.ptr());
    if (address == nullptr) {
        throw py::error_already_set();
    }
    auto ident = py::reinterpret_steal<py::object>(address);
    py::iterator keys = py::iter(builtin("reversed")(data));
    int looked = 0;
    for (auto key : keys) {
        if (++looked > kNewest) {
            break;
        }
        if (!py::isinstance<py::tuple>(key) || py::len(key) != 3) {
            continue;
        }
        auto fields = py::reinterpret_borrow<py::tuple>(key);
        if (py::object(fields[1]).equal(ident) && py::object(fields[2]).is(hook)) {
            if (PyDict_DelItem(data.ptr(), key.ptr()) != 0) {
                throw py::error_already_set();
            }
            return;
        }
    }
}

}  // namespace tk
