// Classes built as a class statement builds them, and the execution step of a module's loading.
#include "internal.hpp"
#include "toolkit.hpp"

namespace tk {

// Builds a class the way a class statement does: the metaclass's `__prepare__` supplies the
// namespace, methods and attributes are added to it, and `finish` calls the metaclass. Without a
// metaclass the builder uses `type`, as a class statement with none does.
ClassBuilder::ClassBuilder(py::module_ module, const char* name, py::tuple bases, const char* doc,
                           py::object metaclass)
    : module_(std::move(module)),
      name_(name),
      bases_(std::move(bases)),
      metaclass_(std::move(metaclass)) {
    if (!metaclass_) {
        metaclass_ = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    }
    // `__prepare__` receives the name and bases, so a metaclass may return its own mapping; every
    // later method and attribute lands in it.
    namespace_ = metaclass_.attr("__prepare__")(name_, bases_);
    namespace_["__module__"] = module_.attr("__name__");
    namespace_["__qualname__"] = name_;
    // `__doc__` is always set, to None when no text is given.
    namespace_["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
}

py::object ClassBuilder::function(const char* name, std::vector<Param> params, Body body,
                                  const char* doc) {
    // The qualname is "Class.method", and the function is remembered so that `finish` can give it
    // its owner.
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
    // The wrapper goes into the namespace, but `functions_` holds the inner function, so
    // `set_owner` still reaches it.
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
    // Without a setter the property is read-only. No deleter is ever given.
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

// The owner can only be set after the metaclass has made the class. The list is cleared so that a
// second `finish` does not touch these functions again.
py::object ClassBuilder::finish() {
    py::object cls = metaclass_(name_, bases_, namespace_);
    for (auto& function : functions_) {
        detail::set_owner(function, cls);
    }
    functions_.clear();
    module_.attr(name_.c_str()) = cls;
    return cls;
}

// Returns 0 on success, or -1 with the Python error set.
int exec_module(PyObject* module, void (*body)(py::module_&)) {
    try {
        py::detail::ensure_internals();
        auto object = py::reinterpret_borrow<py::module_>(module);
        // As PYBIND11_MODULE: a module that loaded once is the same object at a later import.
        if (py::detail::get_cached_module(object.attr("__spec__").attr("name")) == nullptr) {
            // `body` runs only when no module with this spec name is cached yet. Otherwise the
            // first loading's work stands.
            body(object);
            py::detail::cache_completed_module(object);
        }
        return 0;
    } catch (...) {
        // Any C++ exception becomes a Python error, restored so that it is set when -1 is
        // returned.
        try {
            rethrow_as_python();
        } catch (py::error_already_set& error) {
            error.restore();
        }
    }
    return -1;
}

}  // namespace tk
