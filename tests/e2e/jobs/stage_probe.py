"""A plugin for end-to-end job runs: logs each job stage it runs in and, when the environment
asks for it, fails its pre-job stage."""

import logging
import os

from tessel.brisko.plugins.bases import BasePlugin

FAIL_ENV = "STAGE_PROBE_FAIL"

logger = logging.getLogger("stage_probe")


class StageProbe(BasePlugin):
    def pre_job(self):
        logger.info("stage: pre_job")
        if os.environ.get(FAIL_ENV):
            raise RuntimeError("pre-job failure on request")

    def post_job(self):
        logger.info("stage: post_job")
