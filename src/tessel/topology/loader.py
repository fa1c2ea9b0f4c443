"""Builds testbed objects from testbed configurations.

A testbed configuration is a mapping (or a YAML file holding one) with a
``testbed`` mapping whose ``name`` names it and an optional ``devices`` mapping
from device name to that device's settings. No device is connected to.
"""

import os

from tessel.utils.yaml import read_file

__all__ = ["Device", "Testbed", "load"]


class Device:
    """One device of a testbed: its name and its settings (``os``, ``alias``...)."""

    def __init__(self, name, settings=None):
        self.name = name
        self.settings = dict(settings or {})

    def __getattr__(self, key):
        try:
            return self.__dict__["settings"][key]
        except KeyError:
            raise AttributeError(key) from None

    def __repr__(self):
        return "Device(%r)" % (self.name,)


class Testbed:
    def __init__(self, name, devices=None, raw=None):
        self.name = name
        self.devices = {
            key: value if isinstance(value, Device) else Device(key, value)
            for key, value in (devices or {}).items()
        }
        self.raw = raw or {}

    def __repr__(self):
        return "Testbed(%r)" % (self.name,)


def load(config, name=None):
    """The testbed of ``config``: a mapping, or the path of a YAML file holding one.

    ``name`` is used when the configuration names no testbed. Raises
    ``ValueError`` naming the source for a configuration of the wrong shape, and for a
    file that is not YAML or that ``tessel.utils.yaml`` refuses (aliases that expand it past
    ``MAX_NODES`` nodes, collections nested past ``MAX_DEPTH`` levels).
    """
    source = "testbed configuration"
    if isinstance(config, (str, os.PathLike)):
        source = "testbed file %r" % (os.fspath(config),)
        if name is None:
            name = os.path.splitext(os.path.basename(os.fspath(config)))[0]
        config = read_file(config, source) or {}
    if not isinstance(config, dict):
        raise ValueError("%s does not hold a mapping" % source)
    info = config.get("testbed") or {}
    devices = config.get("devices") or {}
    if not isinstance(info, dict) or not isinstance(devices, dict):
        raise ValueError("%s: 'testbed' and 'devices' must be mappings" % source)
    for device, settings in devices.items():
        if settings is not None and not isinstance(settings, dict):
            raise ValueError("%s: the settings of device %r must be a mapping" % (source, device))
    return Testbed(info.get("name") or name or "testbed", devices, config)
