// The runner's built-in configuration: its default plugins, in run order, and
// the classes of its runtime components, as one YAML text.
#include "toolkit.hpp"

namespace {

// The YAML text, kept unparsed: `plugins` maps each plugin's class name to its `order` (listed
// ascending, 10 to 140, with gaps such as 30 then 31 for the two copy plugins), its `enabled` flag
// and the `module` it lives in; `components` maps each runtime role (logbay, reporter, mailbot,
// job) to the dotted path of its class.
constexpr const char* kDefaultConfiguration = R"(
plugins:
    LogWarnings:
        order: 10
        enabled: True
        module: tessel.brisko.plugins.logs
    LogbaySymlinkPlugin:
        order: 20
        enabled: True
        module: tessel.brisko.plugins.logbay
    CopyJobfileToLogbay:
        order: 30
        enabled: True
        module: tessel.brisko.plugins.debug
    CopyManifestFileToLogbay:
        order: 31
        enabled: True
        module: tessel.brisko.plugins.debug
    LiveviewPlugin:
        order: 35
        enabled: True
        module: tessel.brisko.plugins.logs
    JobLogPlugin:
        order: 40
        enabled: True
        module: tessel.brisko.plugins.logs
    TaskLogPlugin:
        order: 50
        enabled: True
        module: tessel.brisko.plugins.logs
    ArchiveConfigPlugin:
        order: 55
        enabled: True
        module: tessel.brisko.plugins.debug
    TestbedPlugin:
        order: 60
        enabled: True
        module: tessel.brisko.plugins.testbed
    EnvironmentDebugPlugin:
        order: 70
        enabled: True
        module: tessel.brisko.plugins.debug
    PurgoPlugin:
        order: 90
        enabled: True
        module: tessel.brisko.plugins.purgo
    TaskResultsPlugin:
        order: 100
        enabled: True
        module: tessel.brisko.plugins.logbay
    RerunPlugin:
        order: 110
        enabled: True
        module: tessel.brisko.plugins.rerun
    TabuloPlugin:
        order: 120
        enabled: True
        module: tessel.brisko.plugins.tabulo
    VellumPlugin:
        order: 130
        enabled: True
        module: tessel.brisko.plugins.vellum
    ReplayPlugin:
        order: 140
        enabled: True
        module: tessel.brisko.plugins.replay
components:
    logbay:
        class: tessel.brisko.logbay.Logbay
    reporter:
        class: tessel.brisko.reporter.quin.QuinReporter
    mailbot:
        class: tessel.brisko.email.MailBot
    job:
        class: tessel.brisko.job.Job
)";

}  // namespace

// The module's only step binds the configuration; an error raised here fails the import of
// `tessel.brisko.config.defaults` with that error itself, as TK_MODULE arranges.
TK_MODULE(defaults, m) {
    // Bound as a plain str, so each reader parses the YAML itself and gets its own copy of the
    // parsed data.
    m.attr("DEFAULT_CONFIGURATION") = py::str(kDefaultConfiguration);
}
