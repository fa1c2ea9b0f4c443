"""What a run tells when it ends: its summary, in the mail report and on the console.

The summary is made from the run's outcomes: the test-case counts of the results
files and, for each task, its id, test script, result and reason, in the order the
tasks' children started, which is the order of the results files. The runtime
takes them from the report service just before the service writes the results
files; when it cannot, ``final_tree`` reads them back from the results file, else
from the service's journal, and ``task_outcomes`` falls back on the task objects
themselves when neither can be read (the tasks that the job process started, in
the order it started them). ``summary_text`` is the "Run summary" entry that opens
the mail report: the job, the run directory, a line of how many tasks ended with
which result, the line of test-case counts (or a note that no results were
written), then each task and its result in the order they started. ``log_end``
ends the console with the same two lines of counts, the tasks that did not pass
(in the order they started) and where the run's files are. A control character of
a task id, a reason or a path shows there as its visible escape (``\\x1b``), as
in the XML files, so that no task can send the terminal a sequence of its own.

``MailReport`` holds the mail report's entries, in order, while the run runs; the
job and the plugins add to it, and the mail bot (``tessel.brisko.email``) writes
it out once the summary is in place. ``has_bad_results`` tells whether the
outcomes make the run a failed one (exit status 1).
"""

import json
import logging
import os

from tessel.reporter import count_results, replay_journal
from tessel.reporter.tree import RESULTS_FILE
from tessel.results import ResultCounter
from tessel.utils.xmltext import line_safe

__all__ = [
    "MailContents",
    "MailReport",
    "count_tree",
    "final_tree",
    "has_bad_results",
    "log_end",
    "summary_text",
    "task_outcomes",
]

# The runtime's records keep the one logger name that logs and their filters know,
# whichever of its modules makes them.
logger = logging.getLogger("tessel.brisko.main")

_BAD_RESULTS = ("failed", "errored", "blocked", "aborted")
_PASSING = ("passed", "passx")


class MailContents:
    """The mail report's entries, each a (title, text) pair, in order."""

    def __init__(self):
        self._entries = []

    def insert(self, title, text, index=None):
        """Adds an entry at ``index`` (0: first), or last without one."""
        if index is None:
            index = len(self._entries)
        self._entries.insert(index, (title, text))

    def __iter__(self):
        return iter(self._entries)

    def __len__(self):
        return len(self._entries)


class MailReport:
    """What the run has to tell by mail; the mail bot writes it out."""

    def __init__(self):
        self.contents = MailContents()


def final_tree(directory):
    """The run's result tree as its results file holds it, else as its journal does."""
    try:
        with open(os.path.join(directory, RESULTS_FILE), encoding="utf-8") as results:
            return json.load(results)
    except (OSError, ValueError):
        pass
    try:
        return replay_journal(directory).root
    except OSError:
        return None


def task_outcomes(tree, tasks):
    """(task id, test script, result, reason) of each task of the run, in the order they
    started: from ``tree``, else from the task manager's ``tasks`` that ended."""
    if tree is not None:
        return [
            (
                task.get("id"),
                task.get("testscript"),
                task.get("result"),
                task.get("result_reason"),
            )
            for task in tree.get("tasks", ())
        ]
    outcomes = []
    # No task manager (a run that never got one) has no tasks.
    for task in () if tasks is None else tasks.started:
        if getattr(task, "exitcode", None) is None:
            continue
        result = task.result
        outcomes.append(
            (task.taskid, task.testscript, str(result), getattr(result, "reason", None))
        )
    return outcomes


def count_tree(tree):
    """The test-case counts of a result tree; None when there is none or it cannot be counted."""
    if tree is None:
        return None
    try:
        return count_results(tree)
    except (KeyError, TypeError, ValueError):
        return None


def summary_text(job, directory, counts, outcomes):
    """The mail report's "Run summary" entry."""
    lines = [
        "Job: %s" % line_safe(str(getattr(job, "name", None))),
        "Run directory: %s" % line_safe(str(directory)),
        _tasks_line(outcomes),
        _counts_line(counts),
    ]
    if outcomes:
        lines.append("Tasks in the order they started:")
        lines.extend("    " + _task_line(*task) for task in outcomes)
    return "\n".join(lines)


def has_bad_results(counts, outcomes):
    """Whether a test case or a task ended failed, errored, blocked or aborted."""
    if counts is not None and any(counts.get(name) for name in _BAD_RESULTS):
        return True
    return any(result in _BAD_RESULTS for _, _, result, _ in outcomes)


def log_end(counts, outcomes, directory, archive):
    """The last lines of the run on the console (and in the logs still open)."""
    logger.info("%s", _tasks_line(outcomes))
    logger.info("%s", _counts_line(counts))
    failing = [task for task in outcomes if task[2] not in _PASSING]
    if failing:
        logger.info("Tasks that did not pass, in the order they started:")
        for task in failing:
            logger.info("    %s", _task_line(*task))
    logger.info("Run directory: %s", line_safe(str(directory)))
    if archive:
        logger.info("Archive: %s", line_safe(str(archive)))


def _counts_line(counts):
    # The counts of the results files: a task's test cases, or the task itself when its test
    # cases do not account for its result.
    if counts is None:
        return "Test cases: not counted, no results were written"
    return "Test cases: " + ", ".join("%s %s" % (name, count) for name, count in counts.items())


def _tasks_line(outcomes):
    """The line "Tasks: N (result count, ...)", the results in the order of the test-case counts."""
    if not outcomes:
        return "Tasks: 0"
    ended = dict.fromkeys(ResultCounter(), 0)
    for _, _, result, _ in outcomes:
        name = "no result" if result is None else str(result)
        ended[name] = ended.get(name, 0) + 1
    return "Tasks: %d (%s)" % (
        len(outcomes),
        ", ".join("%s %d" % (name, count) for name, count in ended.items() if count),
    )


def _task_line(taskid, testscript, result, reason):
    script = os.path.basename(testscript) if testscript else "?"
    line = "%s (%s): %s" % (taskid, script, result)
    if reason and result not in _PASSING:
        line += " - " + str(reason).splitlines()[0]
    return line_safe(line)
