// Errors: the exception being handled, raising, C++ exceptions turned into Python's, chaining.
#include "toolkit.hpp"

namespace tk {

Handling::Handling(const py::error_already_set& error) {
    PyObject* type = error.type().ptr();
    PyObject* value = error.value().ptr();
    PyObject* traceback = error.trace().ptr();
    // As in an except clause, the handled exception carries its traceback, so that an error
    // chained to it prints with the frames it came through. Checked before anything is saved:
    // a failure must not stay set across the calls that follow.
    if (value != nullptr && traceback != nullptr && traceback != Py_None &&
        PyException_SetTraceback(value, traceback) != 0) {
        throw py::error_already_set();
    }
    PyErr_GetExcInfo(&saved_type_, &saved_value_, &saved_traceback_);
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

}  // namespace tk
