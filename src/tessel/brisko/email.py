"""The mail bot: writes the run's mail report when the run ends.

There is no mail server here: the entries of ``runtime.mail_report.contents``
are written, in order, to ``mail_report.txt`` in the run directory, each as
its title, its text and an empty line. A control character or a lone surrogate
(from undecodable bytes) of an entry shows as its visible escape, as in the XML
files, and a title keeps to its line: a task id, a reason or a test's error text
is read in a terminal or a mail reader, which must not take its escape sequences
for its own. The file is written under a temporary name and renamed, so a failed
write leaves no partial report.
"""

import os

from tessel.brisko.base import Component
from tessel.utils import files
from tessel.utils.xmltext import line_safe, xml_safe

__all__ = ["MailBot", "MAIL_REPORT_FILE"]

MAIL_REPORT_FILE = "mail_report.txt"


class MailBot(Component):
    def send(self):
        """Writes the mail report; returns the file's path."""
        path = os.path.join(self.runtime.directory, MAIL_REPORT_FILE)
        text = "".join(
            f"{line_safe(str(title))}\n{xml_safe(str(text))}\n\n"
            for title, text in self.runtime.mail_report.contents
        )
        files.write_atomically(path, text.encode("utf-8"))
        return path
