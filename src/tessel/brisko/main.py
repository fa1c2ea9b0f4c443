"""The runtime of one run of the runner: start-up, components, plugin manager.

``tessel run job JOBFILE [options]`` (or ``brisko JOBFILE [options]``) builds
one ``BriskoRuntime`` and calls ``run()``. Start-up, in this order:

1. The configuration: the built-in text of ``tessel.brisko.config.defaults``,
   with the ``plugins`` and ``components`` of the framework configuration
   (``tessel.configuration``, including a file given with
   ``--tessel-configuration``) merged over it, entry by entry.
2. The job class, the reporter class and each plugin class that has one get
   ``configure_parser(parser, legacy_cli)``; the command line is parsed into
   ``args``. ``legacy_cli`` is true for ``brisko`` and when the environment
   variable ``TESSEL_CLI_STYLE`` is ``legacy``.
3. ``directory``: a new run directory ``<runs>/<job name>.<time>``, where
   ``<runs>`` is ``$TESSEL_RUNS_DIR`` or ``./runs``; it is absolute, has no
   trailing slash and is made with mode 0755 (less under a stricter umask),
   so it is never writable by others. A name whose archive ``<name>.zip``
   already exists is passed over. ``logbay``, ``reporter``, ``mailbot`` and
   ``job`` are built in the order of the configuration, each as
   ``cls(runtime)`` and bound on the runtime as soon as it exists. When one
   of them fails (a usage error, a malformed option value) the run has not
   started and leaves no empty run directory behind; a ``ValueError`` there
   is bad input: one line naming it on stderr, exit status 2.
4. ``synchro`` (a ``RunManager``, the ``SyncManager`` of the fork context, shielded from
   a stop signal to the whole process group as the report server is), then the plugin
   manager, bound as ``plugins`` before it constructs the plugins one by one
   in the order of the configuration. ``tasks`` (the ``TaskManager``) is
   there from the construction of the runtime on.
5. The package globals ``tessel.brisko.runtime``, ``Task`` and ``run``.

``run()`` then starts the reporter, runs the job, stops the reporter (which
writes the results files), writes the mail report, which starts with the run's
summary (job, run directory, how many tasks ended with which result, the
test-case counts of the results files, then each task and its result in the
order the job started the tasks; as the report service gives them just before
it writes the results files, from the results file, else the service's
journal, when it cannot), closes the job log and then writes the run's archive
``<run directory>.zip``, so that the archive holds the job log and the mail
report complete. The console ends with the same two lines of counts, the tasks
that did not pass (in the order they started), and where the run's files are;
``synchro`` is shut down last. Whatever goes wrong on the way (an error of the
job, a results file or the archive that cannot be written) is one error line,
and the rest of the clean-up still runs.

Ctrl+C and SIGTERM to the job process stop the run the same way: the first one
raises ``KeyboardInterrupt`` (``Terminated`` for SIGTERM) where the job is, so
the job stops its tasks and the results and the archive are still written; one
that comes while the run is already stopping only is noted. ``run()`` returns
the exit status, ``EXIT_STATUS_HELP`` below.

Every plugin entry needs a ``module`` (text) and an ``order`` (a finite
number), every component entry a ``class`` (text) that can be loaded. A
configuration that breaks this, a configuration file that cannot be read, a
plugin or component that cannot be loaded, or a job file whose name is too
long for the files named after it, stops the run before it starts: one line
naming the culprit on stderr, exit status 2, no run directory.

A plugin of the built-in configuration whose module is not installed is left
out with an info message: the default configuration names every plugin of the
runner, and an installation may carry only some of them. A plugin module that
the user's own configuration names is never left out: when it cannot be
loaded, the run does not start.

Files and directories of a run are made through ``tessel.utils.files``: never
through a symbolic link, never writable by others. A runs directory that other
users can write to without the sticky bit is refused.

The run arguments of the runtime itself: ``--loglevel`` (the level of the
records logged, by name or number; default INFO), ``--archive-dir`` and
``--archive-name`` (where the archive goes and its file name),
``--no-archive`` (no archive); ``-loglevel``, ``-archive_dir``,
``-archive_name`` and ``-no_archive`` in the legacy form. ``--pdb`` and ``-pdb``
are taken in either form and otherwise left alone: the task children and the
clean plugin read them from ``sys.argv``.

Options that carry a secret (``SECRET_OPTIONS``: the live viewer's callback
token), and every secret ``tessel.utils.redact`` finds in a word (the user
information of an address, the value of ``--db-password=...``), are masked in
the recorded command line ``env.argv.all``, which the report service and the
logs receive.
"""

import _signal
import argparse
import contextlib
import datetime
import importlib
import json
import logging
import math
import os
import signal
import socket
import sys
import types

import yaml

import tessel.brisko
from tessel import configuration as cfg
from tessel.brisko.config.defaults import DEFAULT_CONFIGURATION
from tessel.brisko.plugins.bases import BasePlugin
from tessel.brisko.plugins.stages import PluginStage
from tessel.brisko.synchro import ManagerLost, RunManager
from tessel.brisko.tasks import TaskManager
from tessel.log import managed_handlers
from tessel.reporter import ReportError, ReportServiceError, count_results, replay_journal
from tessel.reporter.tree import RESULTS_FILE
from tessel.results import ResultCounter
from tessel.utils import files, sig_handlers
from tessel.utils.redact import MASK, redact

__all__ = [
    "BriskoRuntime",
    "ConfigurationError",
    "PluginManager",
    "Terminated",
    "load_configuration",
    "main",
]

logger = logging.getLogger(__name__)

RUNS_DIR_ENV = "TESSEL_RUNS_DIR"
CLI_STYLE_ENV = "TESSEL_CLI_STYLE"

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130
EXIT_TERMINATED = 143

EXIT_STATUS_HELP = """\
exit status:
  0    the job ran and nothing failed
  1    a result is failed, errored, blocked or aborted, the job file raised, a
       plugin stage failed, or a file of the run could not be written
  2    usage or configuration error
  130  stopped by Ctrl+C
  143  stopped by SIGTERM
"""

_BAD_RESULTS = ("failed", "errored", "blocked", "aborted")
_PASSING = ("passed", "passx")

# The dests of options whose values are secrets, and what stands for them where they are shown.
SECRET_OPTIONS = ("liveview_callback_token",)

# What a run directory's name adds to the job's name: ".20240102T030405", a "-N" to tell
# runs of one second apart, and the archive's ".zip".
_RUN_NAME_EXTRA = len(".20240102T030405") + len("-99") + len(".zip")
# "JobLog." and the job's name.
_JOB_LOG_EXTRA = len("JobLog.")


class ConfigurationError(ValueError):
    """The run's configuration (or what it names) cannot be used: the run does not start."""


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


def _reason(error):
    """An exception as one line: its type and its first line of text."""
    text = " ".join(str(error).split())
    name = type(error).__name__
    return f"{name}: {text}" if text else name


def _import_configured(module_path, where):
    try:
        return importlib.import_module(module_path)
    except Exception as error:
        raise ConfigurationError(
            f"configuration: {where}: cannot load module {module_path!r}: {_reason(error)}"
        ) from error


def load_configuration():
    """The built-in configuration with the framework configuration's entries over it.

    Raises ``ConfigurationError``, naming the entry, when the result lacks
    what the runtime needs of an entry.
    """
    config = yaml.safe_load(DEFAULT_CONFIGURATION)
    for section in ("plugins", "components"):
        overrides = cfg.get(section) or {}
        if not isinstance(overrides, dict):
            raise ConfigurationError(f"configuration: {section!r} must be a mapping of entries")
        for name, entry in overrides.items():
            if entry is not None and not isinstance(entry, dict):
                raise ConfigurationError(f"configuration: {section}.{name} must be a mapping")
            merged = dict(config[section].get(name) or {})
            merged.update(entry or {})
            config[section][name] = merged
    for name, entry in config["plugins"].items():
        if not isinstance(entry.get("module"), str) or not _is_number(entry.get("order")):
            raise ConfigurationError(
                f"configuration: plugins.{name} needs a 'module' (text) and an 'order' "
                "(a finite number)"
            )
    for name, entry in config["components"].items():
        if not isinstance(entry.get("class"), str):
            raise ConfigurationError(f"configuration: components.{name} needs a 'class' (text)")
    return config


def user_named_plugins():
    """The plugin entries whose ``module`` the user's configuration gives."""
    overrides = cfg.get("plugins") or {}
    return [
        name for name, entry in overrides.items() if isinstance(entry, dict) and "module" in entry
    ]


def load_component_classes(config):
    """The class of each configured component, by name; ``ConfigurationError`` naming the
    entry when one cannot be loaded."""
    classes = {}
    for name, entry in config["components"].items():
        where = f"components.{name}"
        path = entry["class"]
        module_path, _, class_name = path.rpartition(".")
        if not module_path or not class_name:
            raise ConfigurationError(f"configuration: {where}: not a dotted class path: {path!r}")
        module = _import_configured(module_path, where)
        cls = getattr(module, class_name, None)
        if not isinstance(cls, type):
            raise ConfigurationError(
                f"configuration: {where}: module {module_path!r} has no class {class_name!r}"
            )
        classes[name] = cls
    return classes


class PluginManager:
    """The run's plugins: loads them, runs a stage on each, answers for errors.

    Pre stages run the plugins in ascending ``order``, post stages in
    descending ``order``, so that what a pre stage set up is taken down in the
    reverse order (the job log closes after the report plugins wrote to it).
    """

    def __init__(self, runtime, entries):
        self.runtime = runtime
        self._plugins = []
        # The plugin base reads len(runtime.plugins) while each plugin is built.
        runtime.plugins = self
        orders = []
        for _, entry, cls in entries:
            plugin = cls(runtime)
            plugin.enabled = bool(entry.get("enabled", True))
            orders.append(entry["order"])
            self._plugins.append(plugin)
        # The orders are fixed, so each stage's sequence is worked out once, not per task.
        ranked = list(zip(orders, self._plugins))
        self._pre = [plugin for _, plugin in sorted(ranked, key=lambda pair: pair[0])]
        self._post = [
            plugin for _, plugin in sorted(ranked, key=lambda pair: pair[0], reverse=True)
        ]

    @staticmethod
    def load(config, user_named=()):
        """The (name, entry, class) of each configured plugin that is installed.

        A plugin of the built-in configuration whose module is not installed is
        left out; any other plugin that cannot be loaded, and a plugin whose
        module the user's configuration names (``user_named``), raises
        ``ConfigurationError`` naming its entry.
        """
        loaded = []
        missing = []
        for name, entry in config["plugins"].items():
            module_path = entry["module"]
            where = f"plugins.{name}"
            try:
                module = importlib.import_module(module_path)
            except ModuleNotFoundError as error:
                if error.name != module_path or name in user_named:
                    raise ConfigurationError(
                        f"configuration: {where}: cannot load module {module_path!r}: "
                        f"{_reason(error)}"
                    ) from error
                missing.append(name)
                continue
            except Exception as error:
                raise ConfigurationError(
                    f"configuration: {where}: cannot load module {module_path!r}: {_reason(error)}"
                ) from error
            cls = getattr(module, name, None)
            if not isinstance(cls, type):
                raise ConfigurationError(
                    f"configuration: {where}: module {module_path!r} has no plugin class {name!r}"
                )
            loaded.append((name, entry, cls))
        if missing:
            logger.info("Plugins left out, their modules are not installed: %s", ", ".join(missing))
        return loaded

    def __len__(self):
        return len(self._plugins)

    def __iter__(self):
        return iter(self._plugins)

    def run(self, obj, stage):
        stage = PluginStage(stage)
        for plugin in self._pre if stage.is_pre else self._post:
            plugin.run(obj, stage, self.runtime.reporter.plugin(plugin, obj))

    def has_errors(self, stage=None):
        """Whether any plugin has errors (of ``stage``; of any stage when None), as each
        plugin's ``has_errors(stage=stage)`` answers.

        The plugins that answer as the plugin base does, from their own ``errors``, are asked
        together: one request to the run's manager for all of them, where each would make its
        own (a task child asks this after every pre-task stage). A manager that cannot answer
        for several (not a ``RunManager``) leaves each plugin to answer.
        """
        holds_any = getattr(self.runtime.synchro, "holds_any", None)
        lookups = []
        # A plugin whose errors the lost manager held can no longer say it had none.
        try:
            for plugin in self._plugins:
                if holds_any is None or type(plugin).has_errors is not BasePlugin.has_errors:
                    if plugin.has_errors(stage=stage):
                        return True
                    continue
                key = None if stage is None else plugin.fmt_stage_name(stage)
                lookups.append((plugin.errors, key))
            return bool(lookups) and holds_any(lookups)
        except ManagerLost:
            return True


class BriskoRuntime:
    """The one object of a run; see the module documentation for its start-up."""

    def __init__(self, argv=None, legacy_cli=False, prog="tessel run job"):
        self.argv = list(sys.argv[1:] if argv is None else argv)
        self.legacy_cli = legacy_cli
        self.prog = prog
        # Filled by configure(); test code may fill it itself.
        self.args = argparse.Namespace()
        self.job = None
        # There from the start, so that test code can rebind the package's Task and run to a
        # runtime that has not been configured.
        self.tasks = TaskManager(self)
        self.plugins = None
        self.reporter = None
        self.synchro = None
        self._testbed = None
        self.archive = None
        self.mail_report = MailReport()
        self.env = types.SimpleNamespace(
            argv=types.SimpleNamespace(all=prog.split() + self.argv),
            host=types.SimpleNamespace(name=socket.gethostname()),
        )

    @property
    def testbed(self):
        """The job's testbed while a job exists (a bring-up may replace it), else the one set."""
        if self.job is not None:
            return self.job.testbed
        return self._testbed

    @testbed.setter
    def testbed(self, value):
        if self.job is not None:
            self.job.testbed = value
        else:
            self._testbed = value

    # -- start-up -------------------------------------------------------------

    def _read_configuration_override(self):
        # The override file can change the plugin list, so it is read before the
        # parser is built from that list.
        option = "-tessel_configuration" if self.legacy_cli else "--tessel-configuration"
        early = argparse.ArgumentParser(add_help=False)
        early.add_argument(option, dest="tessel_configuration")
        known, _ = early.parse_known_args(self.argv)
        if known.tessel_configuration:
            try:
                cfg.load(known.tessel_configuration)
            except (OSError, ValueError, RecursionError) as error:
                raise ConfigurationError(
                    "cannot load configuration: " + " ".join(str(error).split())
                ) from error

    def _fail(self, message):
        """Ends start-up with one line on stderr and the exit status of a usage error."""
        sys.stderr.write(f"{self.prog}: error: {message}\n")
        raise SystemExit(EXIT_USAGE)

    def _add_run_options(self, parser):
        def option(name):
            return "-" + name if self.legacy_cli else "--" + name.replace("_", "-")

        group = parser.add_argument_group("Run")
        group.add_argument(
            option("loglevel"),
            dest="loglevel",
            type=_log_level,
            default=logging.INFO,
            metavar="LEVEL",
            help="level of the records logged to the screen and the logs: DEBUG, INFO, "
            "WARNING, ERROR, CRITICAL or a number (default: INFO)",
        )
        group.add_argument(
            option("archive_dir"),
            dest="archive_dir",
            default=None,
            metavar="DIR",
            help="directory to write the run's archive to (default: beside the run directory)",
        )
        group.add_argument(
            option("archive_name"),
            dest="archive_name",
            default=None,
            metavar="NAME",
            help="file name of the run's archive; .zip is added when missing "
            "(default: the run directory's name)",
        )
        group.add_argument(
            option("no_archive"),
            dest="no_archive",
            action="store_true",
            help="make no archive of the run (the archive options are then ignored)",
        )
        # Both words in either style: the task children and the clean plugin look for them
        # in the command line themselves, the parser only lets them through.
        group.add_argument(
            *(("-pdb", "--pdb") if self.legacy_cli else ("--pdb", "-pdb")),
            dest="pdb",
            action="store_true",
            help="let a breakpoint() in a task's step read from the terminal (run the tasks one "
            "at a time); -pdb also runs the clean plugin's cleaners in debug mode",
        )

    def configure(self):
        """Everything before the reporter starts; see the module documentation."""
        try:
            self._read_configuration_override()
            self.config = load_configuration()
            component_classes = load_component_classes(self.config)
            plugin_entries = PluginManager.load(self.config, user_named_plugins())
        except ConfigurationError as error:
            self._fail(str(error))

        self.parser = argparse.ArgumentParser(
            prog=self.prog,
            epilog=EXIT_STATUS_HELP,
            formatter_class=argparse.RawDescriptionHelpFormatter,
        )
        for name in ("job", "reporter"):
            configure_parser = getattr(component_classes.get(name), "configure_parser", None)
            if configure_parser is not None:
                configure_parser(self.parser, self.legacy_cli)
        for _, _, cls in plugin_entries:
            configure_parser = getattr(cls, "configure_parser", None)
            if configure_parser is not None:
                configure_parser(self.parser, self.legacy_cli)
        self._add_run_options(self.parser)
        self.args = self.parser.parse_args(self.argv)
        logging.getLogger().setLevel(self.args.loglevel)
        self._mask_secrets()

        self.directory = self._make_run_directory()
        try:
            try:
                for name, cls in component_classes.items():
                    setattr(self, name, cls(self))
            except ValueError as error:
                # A malformed option value (such as a --meta string) is bad input; the line
                # that names it is not buried under the usage.
                self._fail(str(error))
            self.synchro = _start_manager()
            try:
                PluginManager(self, plugin_entries)
            except BaseException:
                self.synchro.shutdown()
                raise
        except BaseException:
            # A usage error found by a component (a missing job file) or a plugin that
            # cannot be built: the run never started, so it leaves no run directory behind.
            with contextlib.suppress(OSError):
                os.rmdir(self.directory)
            raise

        tessel.brisko.runtime = self
        tessel.brisko.Task = self.tasks.Task
        tessel.brisko.run = self.tasks.run

    def _mask_secrets(self):
        """Masks the values of secret options, and the secrets within each word (such as a
        clean file's "https://user:password@host/..."), in the recorded command line."""
        secrets = {getattr(self.args, dest, None) for dest in SECRET_OPTIONS} - {None, ""}
        masked = []
        for word in self.env.argv.all:
            option, equals, value = word.partition("=")
            if word in secrets:
                word = MASK
            elif option.startswith("-") and equals and value in secrets:
                word = option + "=" + MASK
            masked.append(redact(word))
        self.env.argv.all = masked

    def _check_job_name(self, root, stem):
        try:
            name_max = os.pathconf(root, "PC_NAME_MAX")
        except (OSError, ValueError):
            name_max = 255
        longest = len(os.fsencode(stem)) + max(_RUN_NAME_EXTRA, _JOB_LOG_EXTRA)
        if longest > name_max:
            self._fail(
                f"job file name too long: {stem[:40]!r}... ({len(os.fsencode(stem))} bytes): "
                f"the files of its run are named after it, so at most "
                f"{name_max - max(_RUN_NAME_EXTRA, _JOB_LOG_EXTRA)} bytes fit"
            )

    def _make_run_directory(self):
        root = os.path.abspath(os.environ.get(RUNS_DIR_ENV) or "runs")
        jobfile = getattr(self.args, "jobfile", None) or "job"
        stem = os.path.splitext(os.path.basename(jobfile))[0] or "job"
        try:
            files.make_dirs(root)
            files.check_private_parent(root)
        except OSError as error:
            self._fail(f"cannot use the runs directory: {_reason_text(error)}")
        self._check_job_name(root, stem)
        archive_dir = getattr(self.args, "archive_dir", None)
        stamp = datetime.datetime.now().strftime("%Y%m%dT%H%M%S")
        attempt = 0
        while True:
            suffix = f"-{attempt}" if attempt else ""
            path = os.path.join(root, f"{stem}.{stamp}{suffix}")
            # A leftover archive of that name would be overwritten at the end of the run.
            archives = [path + ".zip"]
            if archive_dir:
                archives.append(os.path.join(archive_dir, os.path.basename(path) + ".zip"))
            if any(os.path.lexists(archive) for archive in archives):
                attempt += 1
                continue
            try:
                # Made with its final mode, so at no moment can others write into it.
                os.mkdir(path, files.DIR_MODE)
            except FileExistsError:
                attempt += 1
                continue
            return path

    # -- the run --------------------------------------------------------------

    def details(self):
        if self.reporter is None:
            return None
        return self.reporter.details()

    def run(self):
        """Runs the job; returns the exit status (``EXIT_STATUS_HELP``)."""
        _configure_screen_logging()
        self.configure()
        # What a task leaves running is kept in the run, to be ended at the job's end.
        with contextlib.suppress(OSError):
            self.tasks.become_reaper()
        self._problems = []
        self._interrupt = None
        self._outcomes = None
        with _StopSignals() as signals:
            self._signals = signals
            try:
                if self._start_reporter():
                    try:
                        signals.raise_held()
                        self._run_job()
                    finally:
                        signals.stopping = True
                        self._stop_reporter()
            except KeyboardInterrupt as interrupt:
                self._interrupt = interrupt
            signals.stopping = True
            return self._finish(signals)

    def _start_reporter(self):
        try:
            # Not cut short by Ctrl+C: a half-started service could not be stopped.
            with self._signals.held():
                self.reporter.start()
        except Exception as error:
            self._problem("The report service could not be started: %s", error)
            return False
        return True

    def _run_job(self):
        try:
            self.job.run()
        except SystemExit as request:
            # An exit request of the job file: the run still reports what it did.
            if request.code not in (None, 0):
                self._problem("The job file asked to exit with status %s", request.code)
            self._close_open_contexts()
        except KeyboardInterrupt:
            self._close_open_contexts()
            raise
        except (ReportError, ReportServiceError) as error:
            self._problem("The job failed: %s", error)
            self._close_open_contexts()
        except Exception:
            logger.exception("The job failed:")
            self._problems.append("the job failed")
            self._close_open_contexts()

    def _close_open_contexts(self):
        # The job ended before it closed its test suite; the reports still show it closed.
        client = getattr(self.reporter, "client", None)
        if client is not None:
            with contextlib.suppress(Exception):
                client.stop_open_contexts()

    def _stop_reporter(self):
        self._outcomes = self._read_outcomes()
        try:
            self.reporter.stop()
        except Exception as error:
            self._problem("The run's results could not be written: %s", error)
        if getattr(self.reporter, "xml_error", None):
            self._problems.append("results.xml could not be written")
        client = getattr(self.reporter, "client", None)
        if getattr(client, "service_lost", None):
            self._problems.append(client.service_lost)
        if getattr(self.synchro, "lost", None):
            self._problems.append("the run's manager was lost")

    def _read_outcomes(self):
        """(counts, task outcomes) as the report service holds them just before it writes the
        results files, so that the summary needs not read them back; None when it cannot
        tell."""
        read = getattr(getattr(self.reporter, "client", None), "read_outcomes", None)
        if read is None:
            return None
        try:
            outcomes = read()
        except Exception:
            return None
        return outcomes["summary"], [tuple(task) for task in outcomes["tasks"]]

    def _problem(self, message, *args):
        logger.error(message, *args)
        self._problems.append(message % args)

    def _finish(self, signals):
        """Summary, mail report, archive; returns the exit status."""
        try:
            if self._outcomes is not None:
                counts, tasks = self._outcomes
            else:
                tree = self._final_tree()
                tasks = self._task_outcomes(tree)
                counts = _counts(tree)
            self.mail_report.contents.insert("Run summary", self._summary(counts, tasks), 0)
            mailbot = getattr(self, "mailbot", None)
            if mailbot is not None:
                try:
                    mailbot.send()
                except OSError as error:
                    self._problem(
                        "The mail report in %s could not be written: %s",
                        self.directory,
                        error.strerror or error,
                    )
            failed = self._failed(counts, tasks)
            # The job ends what its tasks left behind; this catches a stop that cut it short.
            try:
                self.tasks.end_left_behind()
            except Exception as error:
                self._problem("The processes left by the tasks could not be ended: %s", error)
            # Nothing more goes to the job log: the archive holds it complete.
            _close_job_log()
            try:
                self.archive = self.logbay.make_archive()
            except OSError as error:
                self._problem(
                    "The archive of the run %s could not be written: %s",
                    getattr(self.logbay, "archive_file", None),
                    error.strerror or error,
                )
            self._log_end(counts, tasks)
        finally:
            self.synchro.shutdown()
        return self._exit_status(signals, failed or bool(self._problems))

    def _final_tree(self):
        """The run's result tree as its results file holds it, else as its journal does."""
        try:
            with open(os.path.join(self.directory, RESULTS_FILE), encoding="utf-8") as results:
                return json.load(results)
        except (OSError, ValueError):
            pass
        try:
            return replay_journal(self.directory).root
        except OSError:
            return None

    def _task_outcomes(self, tree):
        """(task id, test script, result, reason) of each task of the run."""
        if tree is not None:
            return [
                (
                    task.get("id"),
                    task.get("testscript"),
                    task.get("result"),
                    task.get("result_reason"),
                )
                for task in tree.get("tasks", ())
            ]
        outcomes = []
        for task in self.tasks or ():
            if getattr(task, "exitcode", None) is None:
                continue
            result = task.result
            outcomes.append(
                (task.taskid, task.testscript, str(result), getattr(result, "reason", None))
            )
        return outcomes

    def _summary(self, counts, tasks):
        lines = [
            "Job: %s" % getattr(self.job, "name", None),
            "Run directory: %s" % self.directory,
            _tasks_line(tasks),
            _counts_line(counts),
        ]
        if tasks:
            lines.append("Tasks in the order they started:")
            lines.extend("    " + _task_line(*task) for task in self._in_start_order(tasks))
        return "\n".join(lines)

    def _in_start_order(self, tasks):
        """The task outcomes in the order the job started their tasks. The tasks of one id are
        matched in turn; an outcome of no task the job started goes last."""
        positions = {}
        started = [task for task in self.tasks or () if getattr(task, "pid", None) is not None]
        for position, task in enumerate(started):
            positions.setdefault(task.taskid, []).append(position)
        keys = []
        for index, task in enumerate(tasks):
            mine = positions.get(task[0])
            keys.append(mine.pop(0) if mine else len(started) + index)
        return [task for _, task in sorted(zip(keys, tasks), key=lambda pair: pair[0])]

    def _failed(self, counts, tasks):
        if getattr(self.job, "jobfile_error", None):
            return True
        if self.plugins.has_errors():
            return True
        if counts is not None and any(counts.get(name) for name in _BAD_RESULTS):
            return True
        return any(result in _BAD_RESULTS for _, _, result, _ in tasks)

    def _log_end(self, counts, tasks):
        logger.info("%s", _tasks_line(tasks))
        logger.info("%s", _counts_line(counts))
        failing = [task for task in self._in_start_order(tasks) if task[2] not in _PASSING]
        if failing:
            logger.info("Tasks that did not pass, in the order they started:")
            for task in failing:
                logger.info("    %s", _task_line(*task))
        logger.info("Run directory: %s", self.directory)
        if self.archive:
            logger.info("Archive: %s", self.archive)

    def _exit_status(self, signals, failed):
        # The first stop signal tells how the run was stopped.
        if signals.received:
            return EXIT_TERMINATED if signals.received[0] == signal.SIGTERM else EXIT_INTERRUPTED
        if isinstance(self._interrupt, Terminated):
            return EXIT_TERMINATED
        if self._interrupt is not None or getattr(self.job, "interrupted", False) is True:
            return EXIT_INTERRUPTED
        return EXIT_FAILED if failed else EXIT_OK


def _start_manager():
    # Like the context's Manager(), but it outlasts a stop signal to the whole process group:
    # the job still reads its tasks' results from it on the way out.
    manager = RunManager()
    manager.start(initializer=sig_handlers.shield_from_stop_signals)
    return manager


def _counts(tree):
    if tree is None:
        return None
    try:
        return count_results(tree)
    except (KeyError, TypeError, ValueError):
        return None


def _counts_line(counts):
    # The counts of the results files: a task's test cases, or the task itself when its test
    # cases do not account for its result.
    if counts is None:
        return "Test cases: not counted, no results were written"
    return "Test cases: " + ", ".join("%s %s" % (name, count) for name, count in counts.items())


def _tasks_line(tasks):
    """The line "Tasks: N (result count, ...)", the results in the order of the test-case counts."""
    if not tasks:
        return "Tasks: 0"
    ended = dict.fromkeys(ResultCounter(), 0)
    for _, _, result, _ in tasks:
        name = "no result" if result is None else str(result)
        ended[name] = ended.get(name, 0) + 1
    return "Tasks: %d (%s)" % (
        len(tasks),
        ", ".join("%s %d" % (name, count) for name, count in ended.items() if count),
    )


def _task_line(taskid, testscript, result, reason):
    script = os.path.basename(testscript) if testscript else "?"
    line = "%s (%s): %s" % (taskid, script, result)
    if reason and result not in _PASSING:
        line += " - " + str(reason).splitlines()[0]
    return line


def _close_job_log():
    handler = managed_handlers.tasklog
    logging.getLogger().removeHandler(handler)
    handler.close()


class Terminated(KeyboardInterrupt):
    """SIGTERM reached the job process: the run stops as after Ctrl+C."""


class _StopSignals:
    """Ctrl+C and SIGTERM for the job process, while the run runs.

    The first one raises where the job is (``KeyboardInterrupt``, ``Terminated``), so that
    the job stops its tasks and the run still writes its results; one that comes once the
    run is stopping (``stopping``, or after the first) only is noted in ``received``, so
    that it cannot cut the clean-up short; inside ``held()`` the first one is only noted, for
    ``raise_held()`` to raise. A process forked from the job process meanwhile starts with the
    signals' own effects.
    """

    active = None

    def __init__(self):
        self.received = []
        self.stopping = False
        self._holding = False
        self._saved = {}

    def __enter__(self):
        for signum in (signal.SIGINT, signal.SIGTERM):
            self._saved[signum] = signal.signal(signum, self._handle)
        _StopSignals.active = self
        return self

    def __exit__(self, *exc_info):
        _StopSignals.active = None
        for signum, handler in self._saved.items():
            signal.signal(signum, handler)

    @contextlib.contextmanager
    def held(self):
        self._holding = True
        try:
            yield
        finally:
            self._holding = False

    def raise_held(self):
        """Raises for the first signal, if one came while held."""
        if self.received:
            raise self._interrupt(self.received[0])

    @staticmethod
    def _interrupt(signum):
        return Terminated() if signum == signal.SIGTERM else KeyboardInterrupt()

    def _handle(self, signum, frame):
        name = signal.Signals(signum).name
        first = not self.received
        self.received.append(signum)
        if self.stopping or not first:
            logger.warning("%s received while the run is stopping: it finishes its clean-up", name)
            return
        if signum == signal.SIGTERM:
            logger.warning("SIGTERM received: stopping the run")
        if not self._holding:
            raise self._interrupt(signum)

    @staticmethod
    def after_fork_in_child():
        if _StopSignals.active is not None:
            _StopSignals.active = None
            # The C functions themselves, with their own plain numbers: signal.signal would
            # also turn the handler it replaces into a Handlers member, which for a method
            # raises and formats a ValueError in every task child, right after its fork.
            _signal.signal(_signal.SIGINT, signal.default_int_handler)
            _signal.signal(_signal.SIGTERM, _signal.SIG_DFL)


os.register_at_fork(after_in_child=_StopSignals.after_fork_in_child)


def _reason_text(error):
    """An ``OSError`` as one line: its message and the path it concerns."""
    if isinstance(error, PermissionError) and not error.errno:
        return str(error)
    text = error.strerror or str(error)
    if error.filename is not None:
        text += f": {error.filename}"
    return text


def _log_level(text):
    """A logging level from its name (any case) or its number."""
    value = text.strip()
    if value.isdigit():
        return int(value)
    level = logging.getLevelName(value.upper())
    if isinstance(level, int):
        return level
    raise argparse.ArgumentTypeError(
        f"invalid level {text!r}: give DEBUG, INFO, WARNING, ERROR, CRITICAL or a number"
    )


def _configure_screen_logging():
    root = logging.getLogger()
    if managed_handlers.screen not in root.handlers:
        root.addHandler(managed_handlers.screen)
    root.setLevel(logging.INFO)


class MailContents:
    """The mail report's entries, each a (title, text) pair, in order."""

    def __init__(self):
        self._entries = []

    def insert(self, title, text, index=None):
        """Adds an entry at ``index`` (0: first), or last without one."""
        if index is None:
            index = len(self._entries)
        self._entries.insert(index, (title, text))

    def __iter__(self):
        return iter(self._entries)

    def __len__(self):
        return len(self._entries)


class MailReport:
    """What the run has to tell by mail; the mail bot writes it out."""

    def __init__(self):
        self.contents = MailContents()


def main(argv=None, legacy_cli=None, prog="tessel run job"):
    """Runs one job from the command line; returns the exit status."""
    if legacy_cli is None:
        legacy_cli = os.environ.get(CLI_STYLE_ENV, "").lower() == "legacy"
    return BriskoRuntime(argv=argv, legacy_cli=legacy_cli, prog=prog).run()
