// The `system` manifest runtime: the very entry of the `pallow` runtime, under its own name.
#include "toolkit.hpp"

TK_MODULE(system, m) {
    // `from .pallow import main`: loading fails as that import does.
    m.attr("main") = tk::builtin("__import__")("pallow", m.attr("__dict__"), py::none(),
                                               py::make_tuple("main"), 1)
                         .attr("main");
}
