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
   is bad input and is reported as a usage error.
4. ``synchro`` (a ``RunManager``, the ``SyncManager`` of the fork context), ``tasks`` (the
   ``TaskManager``), then the plugin manager, bound as ``plugins`` before it
   constructs the plugins one by one in the order of the configuration.
5. The package globals ``tessel.brisko.runtime``, ``Task`` and ``run``.

``run()`` then starts the reporter, runs the job, stops the reporter, writes
the mail report and then the run's archive ``<run directory>.zip`` (so the
archive holds the mail report too), and shuts ``synchro`` down. It returns
the exit status: 0 when the job ran, 1 when a pre-job plugin failed (the job
file never ran). An exit request or an interrupt from the job passes out
after the same clean-up.

Every plugin entry needs a ``module`` (text) and an ``order`` (a number), every
component entry a ``class`` (text); a configuration that breaks this stops
the run before it starts, with a message naming the entry.

A configured plugin whose module is not installed is left out with an info
message: the default configuration names every plugin of the runner, and an
installation may carry only some of them. An error inside a plugin module that
exists is not hidden.
"""

import argparse
import contextlib
import datetime
import importlib
import logging
import os
import socket
import sys
import types

import yaml

import tessel.brisko
from tessel import configuration as cfg
from tessel.brisko.config.defaults import DEFAULT_CONFIGURATION
from tessel.brisko.plugins.stages import PluginStage
from tessel.brisko.synchro import RunManager
from tessel.brisko.tasks import TaskManager
from tessel.log import managed_handlers

__all__ = ["BriskoRuntime", "PluginManager", "load_class", "main"]

logger = logging.getLogger(__name__)

RUNS_DIR_ENV = "TESSEL_RUNS_DIR"
CLI_STYLE_ENV = "TESSEL_CLI_STYLE"


def load_class(path):
    """The class named by a dotted path, module path first."""
    module_path, _, name = path.rpartition(".")
    if not module_path:
        raise ValueError(f"not a dotted class path: {path!r}")
    module = importlib.import_module(module_path)
    try:
        return getattr(module, name)
    except AttributeError:
        raise ImportError(f"module {module_path!r} has no class {name!r}") from None


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def load_configuration():
    """The built-in configuration with the framework configuration's entries over it.

    Raises ``ValueError``, naming the entry, when the result lacks what the
    runtime needs of an entry.
    """
    config = yaml.safe_load(DEFAULT_CONFIGURATION)
    for section in ("plugins", "components"):
        overrides = cfg.get(section) or {}
        if not isinstance(overrides, dict):
            raise ValueError(f"configuration: {section!r} must be a mapping of entries")
        for name, entry in overrides.items():
            if entry is not None and not isinstance(entry, dict):
                raise ValueError(f"configuration: {section}.{name} must be a mapping")
            merged = dict(config[section].get(name) or {})
            merged.update(entry or {})
            config[section][name] = merged
    for name, entry in config["plugins"].items():
        if not isinstance(entry.get("module"), str) or not _is_number(entry.get("order")):
            raise ValueError(
                f"configuration: plugins.{name} needs a 'module' (text) and an 'order' (a number)"
            )
    for name, entry in config["components"].items():
        if not isinstance(entry.get("class"), str):
            raise ValueError(f"configuration: components.{name} needs a 'class' (text)")
    return config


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
    def load(config):
        """The (name, entry, class) of each configured plugin that is installed."""
        loaded = []
        missing = []
        for name, entry in config["plugins"].items():
            module_path = entry["module"]
            try:
                module = importlib.import_module(module_path)
            except ModuleNotFoundError as error:
                if error.name != module_path:
                    raise
                missing.append(name)
                continue
            try:
                cls = getattr(module, name)
            except AttributeError:
                raise ImportError(f"module {module_path!r} has no plugin {name!r}") from None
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
        return any(plugin.has_errors(stage=stage) for plugin in self._plugins)


class BriskoRuntime:
    """The one object of a run; see the module documentation for its start-up."""

    def __init__(self, argv=None, legacy_cli=False, prog="tessel run job"):
        self.argv = list(sys.argv[1:] if argv is None else argv)
        self.legacy_cli = legacy_cli
        self.prog = prog
        self.job = None
        self.tasks = None
        self.plugins = None
        self.reporter = None
        self.synchro = None
        self.testbed = None
        self.archive = None
        self.mail_report = MailReport()
        self.env = types.SimpleNamespace(
            argv=types.SimpleNamespace(all=prog.split() + self.argv),
            host=types.SimpleNamespace(name=socket.gethostname()),
        )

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
            except (OSError, ValueError) as error:
                sys.exit(f"{self.prog}: error: cannot load configuration: {error}")

    def configure(self):
        """Everything before the reporter starts; see the module documentation."""
        self._read_configuration_override()
        try:
            self.config = load_configuration()
            component_classes = {
                name: load_class(entry["class"])
                for name, entry in self.config["components"].items()
            }
        except ValueError as error:
            sys.exit(f"{self.prog}: error: {error}")
        plugin_entries = PluginManager.load(self.config)

        self.parser = argparse.ArgumentParser(prog=self.prog)
        for name in ("job", "reporter"):
            configure_parser = getattr(component_classes.get(name), "configure_parser", None)
            if configure_parser is not None:
                configure_parser(self.parser, self.legacy_cli)
        for _, _, cls in plugin_entries:
            configure_parser = getattr(cls, "configure_parser", None)
            if configure_parser is not None:
                configure_parser(self.parser, self.legacy_cli)
        self.args = self.parser.parse_args(self.argv)

        self.directory = self._make_run_directory()
        try:
            try:
                for name, cls in component_classes.items():
                    setattr(self, name, cls(self))
            except ValueError as error:
                # A malformed option value (such as a --meta string) is bad input.
                self.parser.error(str(error))
        except BaseException:
            # A usage error found by a component (a missing job file): the run never
            # started, so it leaves no empty run directory behind.
            with contextlib.suppress(OSError):
                os.rmdir(self.directory)
            raise

        self.synchro = RunManager()
        self.synchro.start()
        self.tasks = TaskManager(self)
        PluginManager(self, plugin_entries)

        tessel.brisko.runtime = self
        tessel.brisko.Task = self.tasks.Task
        tessel.brisko.run = self.tasks.run

    def _make_run_directory(self):
        root = os.path.abspath(os.environ.get(RUNS_DIR_ENV) or "runs")
        os.makedirs(root, exist_ok=True)
        jobfile = getattr(self.args, "jobfile", None) or "job"
        stem = os.path.splitext(os.path.basename(jobfile))[0] or "job"
        stamp = datetime.datetime.now().strftime("%Y%m%dT%H%M%S")
        attempt = 0
        while True:
            suffix = f"-{attempt}" if attempt else ""
            path = os.path.join(root, f"{stem}.{stamp}{suffix}")
            # A leftover archive of that name would be overwritten at the end of the run.
            if os.path.lexists(path + ".zip"):
                attempt += 1
                continue
            try:
                # Made with its final mode, so at no moment can others write into it.
                os.mkdir(path, 0o755)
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
        """Runs the job; returns the exit status."""
        _configure_screen_logging()
        self.configure()
        try:
            self.reporter.start()
            try:
                self.job.run()
            finally:
                self.reporter.stop()
            # A failed pre-job stage means the job file never ran: not a clean run.
            return 1 if self.plugins.has_errors(stage=PluginStage.pre_job) else 0
        finally:
            self._finish()

    def _finish(self):
        try:
            # The mail report first, so that the archive holds it.
            mailbot = getattr(self, "mailbot", None)
            if mailbot is not None:
                mailbot.send()
            self.archive = self.logbay.make_archive()
            logger.info("Run directory: %s", self.directory)
            logger.info("Archive: %s", self.archive)
        finally:
            self.synchro.shutdown()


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
