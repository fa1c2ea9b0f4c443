// Keeps two companions of the run's logbay directory while the job runs: a symlink named after
// the job pointing at it, and the `taskresults` directory inside it.
#include "toolkit.hpp"

namespace {

constexpr const char* kModule = "tessel.brisko.plugins.logbay";

constexpr tk::Globals global(kModule);

py::object logbay_dir(const py::object& self) {
    return self.attr("runtime").attr("logbay").attr("logbay_dir");
}

// Trouble with the link never fails the stage: it is a convenience for people at the console.
void log_link_trouble(const char* what) {
    py::object logger = global("logger");
    logger.attr("debug")(what);
    logger.attr("debug")(global("traceback").attr("format_exc")());
    logger.attr("debug")("Not a big deal...");
}

constexpr const char* kSymlinkDoc =
    "LogbaySymlinkPlugin\n"
    "\n"
    "    Note:\n"
    "        This is a legacy behavior carried over from Tcl-AMBRY that not many people\n"
    "        knows or uses.\n"
    "\n"
    "    Example:\n"
    "        basic_example -> basic_example.2015Aug31_10:47:31\n"
    "\n"
    "    ";

py::object symlink_pre_job(const tk::Args& a) {
    py::object self = a.self();
    py::object os = global("os");
    // Outside the guard: a run whose link path cannot even be formed is misconfigured.
    self.attr("logbay_symlink") = global.os_path().attr("join")(
        global.os_path().attr("dirname")(logbay_dir(self)), a["job"].attr("name"));
    tk::try_except(
        [&] {
            if (tk::truth(global.os_path().attr("islink")(self.attr("logbay_symlink")))) {
                os.attr("unlink")(self.attr("logbay_symlink"));
            }
            // The directory is read again, and linked to exactly as the runtime names it.
            os.attr("symlink")(logbay_dir(self), self.attr("logbay_symlink"));
        },
        [&](py::error_already_set&) { log_link_trouble("Caught error creating logbay symlink:"); });
    return py::none();
}

py::object symlink_post_job(const tk::Args& a) {
    py::object self = a.self();
    py::object os = global("os");
    tk::try_except(
        [&] {
            py::object link = self.attr("logbay_symlink");
            if (!tk::truth(global.os_path().attr("islink")(link))) {
                return;
            }
            // A later run of the same job, or the user, may have taken the name over since the
            // pre-job step: only the link to this run's directory is ours to remove.
            py::object target = os.attr("readlink")(link);
            if (target.equal(os.attr("fspath")(logbay_dir(self)))) {
                os.attr("unlink")(link);
            }
        },
        [&](py::error_already_set&) { log_link_trouble("Caught error removing logbay symlink:"); });
    return py::none();
}

constexpr const char* kTaskResultsDoc =
    "TaskResultsPlugin\n"
    "\n"
    "    creates and delete logbay/taskresults folder before and after each\n"
    "    job run. This is used for debugging and visualizing task progresses.\n"
    "    ";

py::object taskresults_pre_job(const tk::Args& a) {
    global("utils").attr("makedirs")(logbay_dir(a.self()), "taskresults");
    return py::none();
}

py::object taskresults_post_job(const tk::Args& a) {
    py::object self = a.self();
    py::object path = global.os_path().attr("join")(logbay_dir(self), "taskresults");
    if (tk::truth(global.os_path().attr("isdir")(path))) {
        // Formed again from a fresh read: the runtime may have moved its directory meanwhile.
        path = global.os_path().attr("join")(logbay_dir(self), "taskresults");
        global("shutil").attr("rmtree")(path);
    }
    return py::none();
}

}  // namespace

TK_MODULE(logbay, m) {
    tk::init(m);
    tk::import_modules(m, {"os", "shutil", "logging", "traceback"});
    tk::import_from(m, "tessel.brisko.plugins.bases", {"BasePlugin"});
    tk::import_from(m, "tessel.brisko", {"utils"});
    m.attr("logger") = tk::logger(kModule);

    py::tuple bases = py::make_tuple(m.attr("BasePlugin"));

    tk::ClassBuilder symlink(m, "LogbaySymlinkPlugin", bases, kSymlinkDoc);
    symlink.method("pre_job", {"self", "job"}, symlink_pre_job);
    symlink.method("post_job", {"self"}, symlink_post_job);
    symlink.finish();

    tk::ClassBuilder taskresults(m, "TaskResultsPlugin", bases, kTaskResultsDoc);
    taskresults.method("pre_job", {"self", "job"}, taskresults_pre_job);
    taskresults.method("post_job", {"self", "job"}, taskresults_post_job);
    taskresults.finish();
}
