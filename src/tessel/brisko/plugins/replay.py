"""The framework's replay plugin. Replaying recorded device sessions is not part of
this installation: the plugin takes part in the run and does nothing."""

from tessel.brisko.plugins.bases import BasePlugin

__all__ = ["ReplayPlugin"]


class ReplayPlugin(BasePlugin):
    pass
