"""The mail bot: writes the run's mail report when the run ends.

There is no mail server here: the entries of ``runtime.mail_report.contents``
are written, in order, to ``mail_report.txt`` in the run directory, each as
its title, its text and an empty line. The file is written under a temporary
name and renamed, so a failed write leaves no partial report.
"""

import os

from tessel.brisko.base import Component
from tessel.utils import files

__all__ = ["MailBot", "MAIL_REPORT_FILE"]

MAIL_REPORT_FILE = "mail_report.txt"


class MailBot(Component):
    def send(self):
        """Writes the mail report; returns the file's path."""
        path = os.path.join(self.runtime.directory, MAIL_REPORT_FILE)
        text = "".join(f"{title}\n{text}\n\n" for title, text in self.runtime.mail_report.contents)
        # A task id or a reason made of undecodable bytes (lone surrogates) is shown as its
        # escape, as the log files show it, rather than losing the report.
        files.write_atomically(path, text.encode("utf-8", "backslashreplace"))
        return path
