"""Small components and plugins for exercising the runtime without the real job and reporter."""

import json
import os

from tessel.brisko.base import Component
from tessel.brisko.plugins.bases import BasePlugin
from tessel.brisko.plugins.stages import PluginStage
from tessel.brisko.reporter.base import Reporter

EVENTS_ENV = "FAKES_EVENTS_FILE"


def record(*event):
    """Appends an event to the file named by the environment, for tests that run a subprocess."""
    path = os.environ.get(EVENTS_ENV)
    if path:
        with open(path, "a", encoding="utf-8") as out:
            out.write(json.dumps(event) + "\n")


class FakeJob(Component):
    def __init__(self, runtime):
        super().__init__(runtime)
        self.file = os.path.abspath(runtime.args.jobfile)
        # What the default plugins read of a job.
        self.name = self.uid = os.path.splitext(os.path.basename(self.file))[0]
        self.testbed = self.testbed_file = None

    @classmethod
    def configure_parser(cls, parser, legacy_cli=True):
        record("configure_parser", "job", legacy_cli)
        group = parser.add_argument_group("Fake Job")
        group.add_argument("jobfile", nargs="?")
        group.add_argument("-fake_job_option" if legacy_cli else "--fake-job-option")
        return parser

    def details(self):
        # Read by the rerun plugin after the job.
        return self.runtime.details()

    def run(self):
        record("job run")
        self.runtime.plugins.run(self, stage=PluginStage.pre_job)
        testbed = self.testbed and self.testbed.name
        record("testbed", testbed, self.testbed_file, self.runtime.testbed is self.testbed)
        contents = self.runtime.mail_report.contents
        contents.insert("Later", "inserted first", 0)
        contents.insert("Earlier", "inserted second\nover two lines", 0)
        contents.insert("Last", "appended")
        self.runtime.plugins.run(self, stage=PluginStage.post_job)


class FakeReporter(Reporter):
    def __init__(self, runtime):
        super().__init__(runtime)
        # Stands for a component that rejects a malformed option value.
        if runtime.args.fake_image == "malformed":
            raise ValueError("fake image 'malformed' is not an image name")

    @classmethod
    def configure_parser(cls, parser, legacy_cli=True):
        record("configure_parser", "reporter", legacy_cli)
        group = super().configure_parser(parser, legacy_cli)
        group.add_argument("-fake_image" if legacy_cli else "--fake-image")
        return group

    def start(self):
        record("reporter start")

    def stop(self):
        record("reporter stop")

    def plugin(self, plugin, obj):
        return NoReporter()

    def details(self):
        return None


class NoReporter:
    started = False


class OrderedPlugin(BasePlugin):
    def pre_job(self):
        record("stage", "pre_job", type(self).__name__, self.index)

    def post_job(self):
        record("stage", "post_job", type(self).__name__, self.index)


class FirstPlugin(OrderedPlugin):
    pass


class SecondPlugin(OrderedPlugin):
    pass


class ThirdPlugin(OrderedPlugin):
    pass


class FailingPlugin(BasePlugin):
    def pre_job(self):
        raise ValueError("pre-job failure")
