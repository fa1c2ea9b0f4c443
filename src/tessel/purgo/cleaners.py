"""The cleaners of the clean library. A clean file's cleaner ``class`` names one of these."""

from tessel.purgo.utils import record

__all__ = ["CLEANERS", "DeviceCleaner", "ImageCleaner", "resolve"]


class DeviceCleaner:
    """Brings a device back to its starting configuration (recorded, no device is touched)."""

    def __init__(self, devices=None, timeout=None):
        self.devices = list(devices) if devices else None
        self.timeout = timeout

    def applies_to(self, device):
        return self.devices is None or device.name in self.devices

    def clean(self, device, task_id, lcl_logger):
        if device.settings.get("reachable", True) is False:
            raise RuntimeError("device %s is not reachable" % device.name)
        lcl_logger.info("%s cleaning device %s", type(self).__name__, device.name)
        images = (device.settings.get("clean") or {}).get("images")
        record(
            "clean device",
            cleaner=type(self).__name__,
            device=device.name,
            images=images,
            task=task_id,
        )


class ImageCleaner(DeviceCleaner):
    """Loads a device's images, then cleans it."""


CLEANERS = {cls.__name__: cls for cls in (DeviceCleaner, ImageCleaner)}


def resolve(name):
    """The cleaner class named ``name`` (its class name, or its full dotted path).

    Only this module's cleaners can be named: a clean file never picks code to run.
    """
    if isinstance(name, type) and name in CLEANERS.values():
        return name
    text = str(name)
    short = text.rpartition(".")[2]
    cls = CLEANERS.get(short)
    if cls is None or text not in (short, "%s.%s" % (__name__, short)):
        raise ValueError(
            "unknown cleaner class %r: the cleaners are %s" % (text, ", ".join(sorted(CLEANERS)))
        )
    return cls
