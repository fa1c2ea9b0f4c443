// The run's secrets, hidden one way everywhere, through the framework's `tessel.utils.redact`.
#include "toolkit.hpp"

namespace tk {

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

}  // namespace tk
