// The run's files: written whole through the framework's one writer, and a plugin's file that
// cannot be written recorded as the plugin's error.
#include "toolkit.hpp"

namespace tk {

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

}  // namespace tk
