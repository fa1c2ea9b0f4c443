// What the modules share about the run in effect: its stop signals, its manager's loss, and the
// proxies that its forked children inherit.
#include "internal.hpp"
#include "toolkit.hpp"

namespace tk {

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

void share_with_forked_children(py::handle proxy) {
    // The proxy registered its after-fork hook (which takes the reference) when it was made, so
    // the hook is among the newest entries of the registry; older entries are never looked at.
    constexpr int kNewest = 8;
    // Read from sys.modules, where a manager that made the proxy has put both modules: an
    // import statement would go through the import machinery for each task.
    py::object util = detail::loaded_module("multiprocessing.util");
    py::object base = detail::loaded_module("multiprocessing.managers").attr(tk::name("BaseProxy"));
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
