// Python's operators, call rules and formatting, where pybind11's own differ or cost more.
#include "toolkit.hpp"

#include <string>

namespace tk {

// Behaves as `left != right`, with the result's own truth applied. A rich comparison may return a
// non-bool, and a failing `__bool__` throws.
bool unequal(py::handle left, py::handle right) {
    PyObject* result = PyObject_RichCompare(left.ptr(), right.ptr(), Py_NE);
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return truth(py::reinterpret_steal<py::object>(result));
}

// Behaves as the `in` operator. A result of -1 means the check raised.
bool contains(py::handle container, py::handle item) {
    int result = PySequence_Contains(container.ptr(), item.ptr());
    if (result < 0) {
        throw py::error_already_set();
    }
    return result != 0;
}

// Behaves as `+=`. The result may be `target` itself or a new object, so the caller must rebind.
py::object iadd(py::handle target, py::handle value) {
    PyObject* result = PyNumber_InPlaceAdd(target.ptr(), value.ptr());
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

// Names a callable as Python's error messages do. For example, `__module__` "pkg" and
// `__qualname__` "A.f" give "pkg.A.f()", and a builtin gives "f()". Without a qualname it falls
// back to str(callable).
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

// Behaves as `**extra` in a call. On a duplicate key it raises TypeError, after copying the
// entries that came before that key.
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

// Behaves as `text % args`. A tuple supplies several values.
py::str percent(const char* text, py::handle args) {
    PyObject* result = PyNumber_Remainder(py::str(text).ptr(), args.ptr());
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(result);
}

// Surrounding whitespace is stripped first, so "a\nb\n" gives "b" and empty text gives "".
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
        // Only the TypeError is reworded, to match Python's own message.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
        throw py::type_error("cannot unpack non-iterable " +
                             py::type::of(value).attr("__name__").cast<std::string>() + " object");
    }
    auto items = py::reinterpret_steal<py::iterator>(iterator);
    std::vector<py::object> got;
    // At most count+1 items are read, so an endless iterator still ends. With count 2 and three
    // items, this gives "too many values to unpack (expected 2)".
    while (got.size() <= count) {
        PyObject* item = PyIter_Next(items.ptr());
        if (item == nullptr) {
            break;
        }
        got.push_back(py::reinterpret_steal<py::object>(item));
    }
    // A null from `PyIter_Next` means either exhaustion or an error, and only the error leaves one
    // set.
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

}  // namespace tk
