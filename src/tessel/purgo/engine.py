"""The clean engine: runs the cleaners of a clean configuration on a testbed's devices."""

import logging

from tessel.purgo.cleaners import resolve
from tessel.purgo.utils import record

__all__ = ["PurgoEngine"]

logger = logging.getLogger(__name__)


def _task_id(task):
    return getattr(task, "taskid", None) if task else None


class PurgoEngine:
    def __init__(self, cleaners, debug=False, reporter=None):
        self.cleaners = list(cleaners)
        self.debug = debug
        self.reporter = reporter

    @classmethod
    def from_cleandefs(cls, *cleandefs, debug_=False, reporter=None):
        """An engine with one cleaner per definition (a mapping with ``class``)."""
        cleaners = []
        for definition in cleandefs:
            settings = dict(definition)
            cleaner_class = resolve(settings.pop("class"))
            cleaners.append(cleaner_class(**settings))
        record("engine", cleaners=[type(cleaner).__name__ for cleaner in cleaners], debug=debug_)
        return cls(cleaners, debug=debug_, reporter=reporter)

    @classmethod
    def update_testbed(cls, testbed, **devices):
        """Gives each testbed device named in ``devices`` its clean settings."""
        if not testbed:
            return
        updated = []
        for name, settings in devices.items():
            device = testbed.devices.get(name)
            if device is None:
                continue
            device.settings.setdefault("clean", {}).update(settings or {})
            updated.append(name)
        record("update testbed", testbed=testbed.name, devices=updated)

    def clean(self, devices, task=None, lcl_logger=None):
        """Cleans the groups of devices one after another."""
        lcl_logger = lcl_logger or logger
        task_id = _task_id(task)
        groups = [[device.name for device in group] for group in devices]
        record("clean", groups=groups, task=task_id)
        for group in devices:
            for device in group:
                for cleaner in self.cleaners:
                    if cleaner.applies_to(device):
                        cleaner.clean(device, task_id, lcl_logger)

    def clean_testbed(self, testbed, task=None, lcl_logger=None):
        """Cleans every device of the testbed, all in one group."""
        self.clean([list(testbed.devices.values())], task=task, lcl_logger=lcl_logger)
