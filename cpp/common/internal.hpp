// What the toolkit's own files share beyond its interface in toolkit.hpp; no module includes it.
#pragma once

#include "toolkit.hpp"

namespace tk::detail {

// The module `name` from sys.modules, which costs a dictionary lookup where an import statement
// goes through the import machinery; imported when it is not loaded yet.
py::object loaded_module(const char* name);

// Gives a method made by make_function its defining class (Python's `__class__` cell, what
// `Args::owner` and `Args::super` read), once the class exists.
void set_owner(py::handle function, py::handle cls);

}  // namespace tk::detail
