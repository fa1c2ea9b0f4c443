"""The stages at which the runner calls its plugins, and their scopes."""

import enum

__all__ = ["PluginStage", "Scope"]


class Scope(enum.Enum):
    """Where a stage runs: once in the job process, or in each task's child."""

    job = "job"
    task = "task"


class PluginStage(enum.Enum):
    """A plugin stage; its value is the name of the plugin method that runs it.

    ``PluginStage("pre_job")`` gives the member, and so does
    ``PluginStage(PluginStage.pre_job)``; any other value raises ``ValueError``.
    """

    pre_job = "pre_job"
    pre_task = "pre_task"
    post_task = "post_task"
    post_job = "post_job"

    @property
    def is_pre(self):
        return self._is_pre

    @property
    def scope(self):
        return self._scope


# Asked of every plugin at every stage of every task: worked out once.
for _stage in PluginStage:
    _stage._is_pre = _stage.value.startswith("pre_")
    _stage._scope = Scope(_stage.value.split("_", 1)[1])
del _stage
