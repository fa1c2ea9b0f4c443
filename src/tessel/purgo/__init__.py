"""The clean library: clean files, dynamic topologies and the cleaning of devices.

A clean file is YAML with these entries:

- ``cleaners``: cleaner name to definition; a definition holds ``class`` (a
  cleaner of ``tessel.purgo.cleaners``) and optionally ``devices``, the names
  it applies to (all devices without it), plus settings of the cleaner;
- ``devices``: device name to its clean settings;
- ``bringup`` (optional): bring-up worker name to that worker's clean
  configuration, which the bring-up hands back as its just-in-time clean
  configuration;
- ``clean_devices`` (optional): the devices to clean.

A logical testbed file is a testbed file (``tessel.topology.loader``) whose
devices with ``logical: true`` are brought up by ``BringUp``. Nothing here
reaches a device: what would be done is recorded (``tessel.purgo.utils.record``).
"""

import copy
import logging

from tessel.purgo.cleaners import resolve
from tessel.purgo.utils import record
from tessel.utils.dicts import recursive_update
from tessel.utils.redact import redact
from tessel.utils.yaml import read_file, read_source

__all__ = ["BringUp", "PurgoFileLoader", "testbed_config_contains_logical_routers"]

logger = logging.getLogger(__name__)


def _read_testbed_config(path):
    content = read_file(path, "testbed file %s" % (path,)) or {}
    if not isinstance(content, dict) or not isinstance(content.get("devices") or {}, dict):
        raise ValueError("testbed file %s does not hold a mapping of devices" % path)
    if not isinstance(content.get("testbed") or {}, dict):
        raise ValueError("testbed file %s: 'testbed' must be a mapping" % path)
    return content


def _logical_devices(content):
    return {
        name: settings
        for name, settings in (content.get("devices") or {}).items()
        if isinstance(settings, dict) and settings.get("logical") is True
    }


def testbed_config_contains_logical_routers(path):
    """Whether the testbed file has devices marked ``logical: true``."""
    return bool(_logical_devices(_read_testbed_config(path)))


class PurgoFileLoader:
    """Reads clean files into one clean configuration."""

    def __init__(self, testbed=None, invoke_clean=False):
        self.testbed = testbed
        self.invoke_clean = invoke_clean

    def load(self, *sources, image_sets=None, clean_separator=":"):
        """The clean configuration of the sources (paths, URLs or mappings), each merged
        over the ones before it; ``cleaners`` is always there, and each cleaner's ``class``
        is the cleaner class it names. ``image_sets`` (from ``get_image_sets``) give the
        devices of the ``devices`` entry their ``images``; ``clean_separator`` is the one
        their words were split at, already applied there."""
        content = {}
        for source in sources:
            data = copy.deepcopy(read_source(source))
            if data is None:
                continue
            if not isinstance(data, dict):
                raise ValueError("clean file %s does not hold a mapping" % _shown(source))
            recursive_update(content, data)
        cleaners = content.get("cleaners")
        if cleaners is None:
            cleaners = content["cleaners"] = {}
        if not isinstance(cleaners, dict):
            raise ValueError("'cleaners' of the clean files must be a mapping")
        for name, definition in cleaners.items():
            if not isinstance(definition, dict):
                continue
            if "class" not in definition:
                raise ValueError("cleaner %r of the clean files has no class" % name)
            definition["class"] = resolve(definition["class"])
        self._apply_images(content.get("devices"), image_sets or {})
        self._check_devices(content.get("devices"))
        return content

    def _apply_images(self, devices, image_sets):
        if not isinstance(devices, dict) or not image_sets:
            return
        tb_devices = getattr(self.testbed, "devices", {}) if self.testbed else {}
        for name, settings in devices.items():
            if not isinstance(settings, dict):
                continue
            tb_settings = getattr(tb_devices.get(name), "settings", {})
            # The most specific image wins: the device's own, its group's, platform's, OS's.
            candidates = [("device", name)]
            candidates += [("group", group) for group in tb_settings.get("groups") or ()]
            candidates += [("platform", tb_settings.get("platform")), ("os", tb_settings.get("os"))]
            for kind, key in candidates:
                images = image_sets.get(kind, {}).get(key)
                if images:
                    settings["images"] = list(images)
                    break

    def _check_devices(self, devices):
        if not (self.invoke_clean and self.testbed and isinstance(devices, dict)):
            return
        missing = [name for name in devices if name not in self.testbed.devices]
        if missing:
            logger.warning(
                "The clean files name devices that testbed %s lacks: %s",
                self.testbed.name,
                ", ".join(map(str, missing)),
            )


def _shown(source):
    return redact(source) if isinstance(source, str) else "content"


class BringUp:
    """A dynamic topology from the logical devices of a logical testbed file.

    Entering brings it up (recorded) and makes ``topology_config`` the testbed
    configuration of the topology (the job's testbed file's devices with the
    logical ones); ``output_clean_config`` is the worker's clean configuration,
    if any. Leaving tears it down (recorded).
    """

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.taskid = kwargs.get("taskid")
        self.logical_testbed_file = kwargs.get("logical_testbed_file")
        self.testbed_file = kwargs.get("testbed_file")
        self.logbay_dir = kwargs.get("logbay_dir")
        self.topology_config = None
        self.output_clean_config = None

    def __enter__(self):
        logical = _read_testbed_config(self.logical_testbed_file)
        config = _read_testbed_config(self.testbed_file) if self.testbed_file else {}
        devices = dict(config.get("devices") or {})
        devices.update(_logical_devices(logical))
        name = (logical.get("testbed") or {}).get("name") or "dynamic"
        self.topology_config = {"testbed": {"name": name}, "devices": devices}
        worker_config = self.kwargs.get("bringup_clean_config")
        self.output_clean_config = copy.deepcopy(worker_config) if worker_config else None
        record(
            "bringup",
            directory=self.logbay_dir,
            task=self.taskid,
            testbed=name,
            devices=sorted(_logical_devices(logical)),
            arguments=sorted(self.kwargs),
        )
        return self

    def __exit__(self, *exc_info):
        record("teardown", directory=self.logbay_dir, task=self.taskid)
        return False
