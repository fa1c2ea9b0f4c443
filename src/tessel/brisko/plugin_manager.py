"""The run's configuration and the plugins it names.

A run is put together from one configuration: the built-in text of
``tessel.brisko.config.defaults``, with the ``plugins`` and ``components`` of the
framework configuration (``tessel.configuration``, including a file given with
``--tessel-configuration``) merged over it entry by entry. ``load_configuration``
gives that merged mapping, ``load_component_classes`` the class each component
entry names, and ``PluginManager.load`` the class of each plugin entry; the
runtime then builds the components itself and hands the plugin classes to a
``PluginManager``, which builds the plugins and runs each stage on them in the
order their entries give.

Every plugin entry needs a ``module`` (text) and an ``order`` (a finite number),
every component entry a ``class`` (text) that can be loaded. Whatever breaks
this raises ``ConfigurationError`` with one line naming the entry, before any
part of the run exists; the runtime turns it into exit status 2. A plugin of the
built-in configuration whose module is not installed is the one exception: it is
left out with an info message, since the default configuration names every
plugin of the runner and an installation may carry only some of them. A plugin
module that the user's own configuration names is never left out.
"""

import importlib
import logging
import math

import yaml

from tessel import configuration as cfg
from tessel.brisko.config.defaults import DEFAULT_CONFIGURATION
from tessel.brisko.plugins.bases import BasePlugin
from tessel.brisko.plugins.stages import PluginStage
from tessel.brisko.stopping import StopSignals
from tessel.brisko.synchro import ManagerLost
from tessel.utils.utils import exception_line

__all__ = [
    "ConfigurationError",
    "PluginManager",
    "load_component_classes",
    "load_configuration",
    "user_named_plugins",
]

# The runtime's records keep the one logger name that logs and their filters know,
# whichever of its modules makes them.
logger = logging.getLogger("tessel.brisko.main")


class ConfigurationError(ValueError):
    """The run's configuration (or what it names) cannot be used: the run does not start."""


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


def _import_configured(module_path, where):
    try:
        return importlib.import_module(module_path)
    except Exception as error:
        raise ConfigurationError(
            f"configuration: {where}: cannot load module {module_path!r}: {exception_line(error)}"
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
        # The name of the plugin whose stage a stop signal ended in a stage before the job.
        self.stopped_in = None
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
                        f"{exception_line(error)}"
                    ) from error
                missing.append(name)
                continue
            except Exception as error:
                raise ConfigurationError(
                    f"configuration: {where}: cannot load module {module_path!r}: "
                    f"{exception_line(error)}"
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
        """Runs `stage` of each plugin, in the stage's order. In the job process, a stop
        signal during the pre-job stage ends it, also where the plugin that runs caught it;
        one during the post-job stage ends the stage of the plugin that runs it, recorded
        as that plugin's error, and the others still run theirs; a second one ends the rest of
        the stage (``StopSignals.post_job_stage``)."""
        stage = PluginStage(stage)
        plugins = self._pre if stage.is_pre else self._post
        signals = StopSignals.active
        if stage is not PluginStage.post_job or signals is None:
            for plugin in plugins:
                stops = len(signals.received) if signals is not None else 0
                try:
                    plugin.run(obj, stage, self.runtime.reporter.plugin(plugin, obj))
                except KeyboardInterrupt:
                    # For the line that tells the job file was not run: where the stop came.
                    self.stopped_in = getattr(plugin, "name", type(plugin).__name__)
                    raise
                if stage is PluginStage.pre_job and signals is not None:
                    if len(signals.received) > stops:
                        # The plugin caught the stop itself (a lab reservation that releases
                        # the lab as it is cut): the job file must still not run.
                        self.stopped_in = getattr(plugin, "name", type(plugin).__name__)
                        raise signals.interrupt(signals.received[stops])
            return
        with signals.post_job_stage() as stops:
            for plugin in plugins:
                if stops.ended:
                    break
                try:
                    with stops.running(type(plugin).__name__):
                        plugin.run(obj, stage, self.runtime.reporter.plugin(plugin, obj))
                except KeyboardInterrupt as stop:
                    # Recorded and logged as an exception of the stage would be, where the
                    # plugin was when the stop came.
                    plugin.error_handler(stage, stop)

    def has_errors(self, stage=None):
        """Whether any plugin has errors (of ``stage``; of any stage when None), as each
        plugin's ``has_errors(stage=stage)`` answers.

        The plugins that answer as the plugin base does, from their own ``errors``, are asked
        together: one request to the run's manager for all of them, where each would make its
        own (a task child asks this after every pre-task stage), after what the plugin base
        noted in this process of errors that it could not write there. A manager that cannot
        answer for several (not a ``RunManager``) leaves each plugin to answer.
        """
        holds_any = getattr(self.runtime.synchro, "holds_any", None)
        lookups = []
        # A plugin whose errors the lost manager held can no longer say it had none.
        try:
            for plugin in self._plugins:
                if holds_any is not None and _answers_from_its_errors(plugin):
                    key = None if stage is None else plugin.fmt_stage_name(stage)
                    if _noted_unkept(plugin, key):
                        return True
                    lookups.append((plugin.errors, key))
                elif plugin.has_errors(stage=stage):
                    return True
            return bool(lookups) and holds_any(lookups)
        except ManagerLost:
            return True


def _noted_unkept(plugin, key):
    """Whether the plugin base noted, in this process, an error of the stage ``key`` (of any
    stage where None) that it could not write to the lost manager: the stage failed."""
    unkept = getattr(plugin, "unkept_errors", None)
    if not unkept:
        return False
    return key is None or key in unkept


def _answers_from_its_errors(plugin):
    """Whether the plugin answers ``has_errors`` as the plugin base does: from its ``errors``."""
    return type(plugin).has_errors is BasePlugin.has_errors
