"""The framework's run-information plugins: copies and records that help debug a run.

- ``CopyJobfileToLogbay`` copies the job file into the logbay directory.
- ``CopyManifestFileToLogbay`` copies the manifest file that started the run,
  named by the environment variable ``TESSEL_MANIFEST_FILE`` (set by a manifest
  runner); a direct run has none and copies nothing.
- ``ArchiveConfigPlugin`` writes the run's plugin and component configuration
  to ``configuration.yaml`` in the logbay directory.
- ``EnvironmentDebugPlugin`` logs the interpreter, the host and the command
  line at debug level.
"""

import logging
import os
import platform
import sys

import yaml

from tessel.brisko.plugins.bases import BasePlugin
from tessel.utils import files

__all__ = [
    "CopyJobfileToLogbay",
    "CopyManifestFileToLogbay",
    "ArchiveConfigPlugin",
    "EnvironmentDebugPlugin",
]

logger = logging.getLogger(__name__)

MANIFEST_ENV = "TESSEL_MANIFEST_FILE"


class CopyJobfileToLogbay(BasePlugin):
    def pre_job(self, job):
        files.copy_into(job.file, self.runtime.logbay.logbay_dir)


class CopyManifestFileToLogbay(BasePlugin):
    def pre_job(self):
        manifest = os.environ.get(MANIFEST_ENV)
        if manifest:
            files.copy_into(manifest, self.runtime.logbay.logbay_dir)


class ArchiveConfigPlugin(BasePlugin):
    def pre_job(self):
        path = os.path.join(self.runtime.logbay.logbay_dir, "configuration.yaml")
        text = yaml.safe_dump(self.runtime.config, sort_keys=False)
        files.write_atomically(path, text.encode("utf-8"))


class EnvironmentDebugPlugin(BasePlugin):
    def pre_job(self):
        logger.debug(
            "Python %s on %s (%s)",
            sys.version.split()[0],
            self.runtime.env.host.name,
            platform.platform(),
        )
        logger.debug("Command line: %s", " ".join(self.runtime.env.argv.all))
