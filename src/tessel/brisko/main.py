"""The runtime of one run of the runner: the ``BriskoRuntime`` and its start-up.

``tessel run job JOBFILE [options]`` (or ``brisko JOBFILE [options]``) builds one
``BriskoRuntime`` and calls ``run()``, which returns the run's exit status
(``EXIT_STATUS_HELP``). The runtime is the object every part of a run reaches the
others through. ``configure()`` puts it together before anything runs: the
configuration and the classes it names (``tessel.brisko.plugin_manager``); the
command line, parsed into ``args`` by one parser to which the job class, the
reporter class and each plugin class that has one add their options with
``configure_parser(parser, legacy_cli)``; a new run directory; then ``logbay``,
``reporter``, ``mailbot`` and ``job``, each built as ``cls(runtime)`` in the order
of the configuration and bound on the runtime as soon as it exists; ``synchro``, a
``RunManager`` (the ``SyncManager`` of the fork context) shielded, as the report
server is, from a stop signal to the whole process group; and the plugin manager,
bound as ``plugins`` before it builds the plugins one by one in the order of the
configuration. ``tasks`` (the ``TaskManager``) is there from the construction of
the runtime on, and once start-up is done the package globals
``tessel.brisko.runtime``, ``Task`` and ``run`` are this run's.
``legacy_cli`` (the single-dash option words) is true for ``brisko`` and when the
environment variable ``TESSEL_CLI_STYLE`` is ``legacy``.

Start-up either completes or leaves nothing behind: a configuration error, a configuration
file that cannot be read, a plugin or component that cannot be loaded, or a job file whose
name is too long for the files named after it ends it before the run directory exists; a
usage error found by a component (a missing job file) or a plugin that cannot be built
removes the run directory again. Each is one line naming the culprit on stderr and exit
status 2 (a ``ValueError`` of a component, such as a malformed option value, is bad input
too); a run's manager that cannot be started, at a limit of the machine, is such a line with
exit status 1. A stop signal before the report service starts ends the run where it lands,
however long the code there would wait (a plugin's constructor, a ``--meta`` address that
does not answer): one warning line, the signal's exit status, its manager ended and its run
directory removed, whatever stop comes while that is undone. Only the manager's start makes it
wait, as the runner's own work (``tessel.brisko.stopping.runners_work``), until the runtime
knows the manager as ``synchro``; the report service's start does too, and a stop there stops
the run once the service is up, as any other stop. The plugins'
constructors may set stop handlers of their own: ``run()`` puts the run's back once they are
built, and the job once more as its file begins, after the pre-job stage. The run directory
is ``<runs>/<job name>.<time>``, where ``<runs>`` is ``$TESSEL_RUNS_DIR`` or ``./runs``:
absolute, without a trailing slash, made with mode 0755 (less under a stricter umask) and so
never writable by others; a name whose archive ``<name>.zip`` already exists is passed over.
Every file and directory of a run is made through ``tessel.utils.files``, never through a
symbolic link and never writable by others; a runs directory that other users can write to
without the sticky bit is refused.

``run()`` starts the reporter, runs the job and stops the reporter, which writes
the results files; then it writes the mail report, which opens with the run's
summary (``tessel.brisko.summary``), closes the job log and writes the run's
archive ``<run directory>.zip``, so that the archive holds the job log and the
mail report complete. The console ends with the summary's counts, the tasks that
did not pass and where the run's files are, and ``synchro`` is shut down last.
Whatever goes wrong on the way (an error of the job, a results file or the archive
that cannot be written) is one error line, and the rest of the clean-up still
runs; so is an exception out of the job that is not an error
(``asyncio.CancelledError``, ``GeneratorExit``), which the job lets pass after
its clean-up, as it does an exit request of the job file. Ctrl+C, SIGTERM and
SIGHUP stop the run the same way, with its results and archive still written
(``tessel.brisko.stopping``). Once the job file has returned, every process that
its tasks or the job file left behind is ended, and at the end, after the
post-job stage, whatever a plugin left too, and any task that a stop kept the
job's clean-up from stopping: the job process keeps running only its manager and
its report server, which it marks as its own (``TaskManager.keep_running``) as
they start.

The runtime's own run arguments are ``--loglevel`` (the level of the records
logged, by name or number; default INFO), ``--archive-dir`` and
``--archive-name`` (where the archive goes and its file name) and ``--no-archive``;
``-loglevel``, ``-archive_dir``, ``-archive_name`` and ``-no_archive`` in the
legacy form. ``--pdb`` and ``-pdb`` are taken in either form and otherwise left
alone: the task children and the clean plugin read them from ``sys.argv``. Options
that carry a secret (``SECRET_OPTIONS``: the live viewer's callback token), and
every secret ``tessel.utils.redact`` finds in a word (the user information of an
address, the value of ``--db-password=...``), are masked in the recorded command
line ``env.argv.all``, which the report service and the logs receive.
"""

import argparse
import contextlib
import datetime
import logging
import multiprocessing
import os
import re
import signal
import socket
import sys
import types

import tessel.brisko
from tessel import configuration as cfg
from tessel.brisko import summary
from tessel.brisko.plugin_manager import (
    ConfigurationError,
    PluginManager,
    load_component_classes,
    load_configuration,
    user_named_plugins,
)
from tessel.brisko.stopping import (
    CLEAN_UP,
    ENDED,
    JOB,
    STARTING,
    HungUp,
    StopSignals,
    Terminated,
    runners_work,
)
from tessel.brisko.synchro import ManagerLost, ManagerNotStarted, RunManager
from tessel.brisko.tasks import TaskManager
from tessel.log import managed_handlers, show_on_screen
from tessel.reporter import ReportError, ReportServiceError
from tessel.utils import files, sig_handlers
from tessel.utils.redact import MASK, redact, secret_key
from tessel.utils.utils import exception_line

__all__ = ["BriskoRuntime", "main", "runner_parser"]

logger = logging.getLogger(__name__)

RUNS_DIR_ENV = "TESSEL_RUNS_DIR"
CLI_STYLE_ENV = "TESSEL_CLI_STYLE"

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_HUNG_UP = 129
EXIT_INTERRUPTED = 130
EXIT_TERMINATED = 143

EXIT_STATUS_HELP = """\
exit status:
  0    the job ran and nothing failed
  1    a result is failed, errored, blocked or aborted, the job file raised, a
       plugin stage failed, a file of the run could not be written, or the run
       met a limit of the machine (processes, open files)
  2    usage or configuration error
  129  stopped by SIGHUP (a closed terminal)
  130  stopped by Ctrl+C
  143  stopped by SIGTERM
"""

# The dests of options whose values are secrets, and what stands for them where they are shown.
SECRET_OPTIONS = ("liveview_callback_token",)

# What a run directory's name adds to the job's name: ".20240102T030405", a "-N" to tell
# runs of one second apart, and the archive's ".zip".
_RUN_NAME_EXTRA = len(".20240102T030405") + len("-99") + len(".zip")
# "JobLog." and the job's name.
_JOB_LOG_EXTRA = len("JobLog.")
# Every file of the run is first written under a temporary name beside it: "." before the
# name, and a random part and ".tmp" after it.
_TEMPORARY_EXTRA = len(".") + len(".0123456789ab.tmp")
_NAME_EXTRA = max(_RUN_NAME_EXTRA, _JOB_LOG_EXTRA) + _TEMPORARY_EXTRA


class BriskoRuntime:
    """The one object of a run; see the module documentation for its start-up."""

    def __init__(self, argv=None, legacy_cli=False, prog="tessel run job"):
        self.argv = list(sys.argv[1:] if argv is None else argv)
        self.legacy_cli = legacy_cli
        self.prog = prog
        # Filled by configure(); test code may fill it itself.
        self.args = argparse.Namespace()
        self.job = None
        # There from the start, so that test code can rebind the package's Task and run to a
        # runtime that has not been configured.
        self.tasks = TaskManager(self)
        self.plugins = None
        self.reporter = None
        self.synchro = None
        self._testbed = None
        self.archive = None
        self.mail_report = summary.MailReport()
        self.env = types.SimpleNamespace(
            argv=types.SimpleNamespace(all=prog.split() + self.argv),
            host=types.SimpleNamespace(name=socket.gethostname()),
        )

    @property
    def testbed(self):
        """The job's testbed while a job exists (a bring-up may replace it), else the one set."""
        if self.job is not None:
            return self.job.testbed
        return self._testbed

    @testbed.setter
    def testbed(self, value):
        if self.job is not None:
            self.job.testbed = value
        else:
            self._testbed = value

    # -- start-up -------------------------------------------------------------

    def _read_configuration_override(self):
        # The override file can change the plugin list, so it is read before the
        # parser is built from that list.
        option = "-tessel_configuration" if self.legacy_cli else "--tessel-configuration"
        early = argparse.ArgumentParser(add_help=False)
        early.add_argument(option, dest="tessel_configuration")
        known, _ = early.parse_known_args(self.argv)
        if known.tessel_configuration:
            try:
                cfg.load(known.tessel_configuration)
            except (OSError, ValueError, RecursionError) as error:
                raise ConfigurationError(
                    "cannot load configuration: " + " ".join(str(error).split())
                ) from error

    def _fail(self, message, status=EXIT_USAGE):
        """Ends start-up with one line on stderr and the exit status of a usage error (or
        ``status``)."""
        message = _masked(message, _secret_values(self.argv))
        sys.stderr.write(f"{self.prog}: error: {message}\n")
        raise SystemExit(status)

    def configure(self):
        """Everything before the reporter starts; see the module documentation."""
        try:
            self._read_configuration_override()
            self.config = load_configuration()
            component_classes = load_component_classes(self.config)
            plugin_entries = PluginManager.load(self.config, user_named_plugins())
        except ConfigurationError as error:
            self._fail(str(error))

        self.parser = runner_parser(component_classes, plugin_entries, self.legacy_cli, self.prog)
        self.parser.secrets = _secret_values(self.argv)
        self.args = self.parser.parse_args(self.argv)
        logging.getLogger().setLevel(self.args.loglevel)
        self._mask_secrets()

        self.directory = self._make_run_directory()
        try:
            try:
                for name, cls in component_classes.items():
                    setattr(self, name, cls(self))
            except ValueError as error:
                # A malformed option value (such as a --meta string) is bad input; the line
                # that names it is not buried under the usage.
                self._fail(str(error))
            self._start_manager()
            try:
                PluginManager(self, plugin_entries)
            except ManagerLost:
                # Lost before the run began (a limit met at one of the plugins' requests): the
                # run fails as one whose manager could not be started.
                self._fail(str(ManagerNotStarted(self.synchro.lost)), EXIT_FAILED)
        except BaseException:
            # A usage error found by a component (a missing job file), a plugin that cannot be
            # built or a stop meanwhile: the run never started, so it leaves no manager and no
            # run directory behind.
            self._undo_start()
            raise

        tessel.brisko.runtime = self
        tessel.brisko.Task = self.tasks.Task
        tessel.brisko.run = self.tasks.run

    def _undo_start(self):
        """Undoes what start-up made: the manager ended, the run directory removed where it is
        empty (a plugin may have written into it). A stop meanwhile waits for it to complete."""
        with runners_work():
            self._end_manager()
            directory = getattr(self, "directory", None)
            if directory is not None:
                with contextlib.suppress(OSError):
                    os.rmdir(directory)

    def _end_manager(self):
        """Shuts the run's manager down, however that goes: a manager left running would keep
        the interpreter's exit, which joins it, waiting for ever."""
        manager = self.synchro
        if manager is None:
            return
        with runners_work():
            try:
                manager.shutdown()
            except Exception as error:
                logger.error("The run's manager could not be shut down: %s", exception_line(error))
            process = getattr(manager, "_process", None)
            if process is not None and process.is_alive():
                process.kill()
                process.join()

    def _mask_secrets(self):
        """Masks the values of secret options, and the secrets within each word (such as a
        clean file's "https://user:password@host/..."), in the recorded command line."""
        secrets = {getattr(self.args, dest, None) for dest in SECRET_OPTIONS} - {None, ""}
        masked = []
        for word in self.env.argv.all:
            option, equals, value = word.partition("=")
            if word in secrets:
                word = MASK
            elif option.startswith("-") and equals and value in secrets:
                word = option + "=" + MASK
            masked.append(redact(word))
        self.env.argv.all = masked

    def _start_manager(self):
        """Starts the run's manager as ``synchro``; one that cannot start, at a limit of the
        machine, ends start-up with exit status 1."""
        # Like the context's Manager(), but it outlasts a stop signal to the whole process
        # group: the job still reads its tasks' results from it on the way out. Forked with the
        # stop signals blocked, which it inherits: none can end it, or raise in it, before its
        # initializer has made it ignore them.
        manager = RunManager()
        try:
            with runners_work(), sig_handlers.stop_signals_blocked():
                manager.start(initializer=sig_handlers.shield_from_stop_signals)
                # Known before a stop that came meanwhile takes effect, as the block ends:
                # whatever ends start-up from here on shuts it down.
                self.synchro = manager
                # The run's own from its start: never taken for something the run left behind.
                self.tasks.keep_running(manager.pid)
        except ManagerNotStarted as error:
            # A limit of the machine, not a usage error: the run failed.
            self._fail(str(error), EXIT_FAILED)

    def _check_job_name(self, root, stem):
        try:
            name_max = os.pathconf(root, "PC_NAME_MAX")
        except (OSError, ValueError):
            name_max = 255
        longest = len(os.fsencode(stem)) + _NAME_EXTRA
        if longest > name_max:
            self._fail(
                f"job file name too long: {stem[:40]!r}... ({len(os.fsencode(stem))} bytes): "
                f"the files of its run are named after it, so at most "
                f"{name_max - _NAME_EXTRA} bytes fit"
            )

    def _make_run_directory(self):
        root = os.path.abspath(os.environ.get(RUNS_DIR_ENV) or "runs")
        jobfile = getattr(self.args, "jobfile", None) or "job"
        stem = os.path.splitext(os.path.basename(jobfile))[0] or "job"
        try:
            files.make_dirs(root)
            files.check_private_parent(root)
        except OSError as error:
            self._fail(f"cannot use the runs directory: {_reason_text(error)}")
        self._check_job_name(root, stem)
        archive_dir = getattr(self.args, "archive_dir", None)
        stamp = datetime.datetime.now().strftime("%Y%m%dT%H%M%S")
        attempt = 0
        while True:
            suffix = f"-{attempt}" if attempt else ""
            path = os.path.join(root, f"{stem}.{stamp}{suffix}")
            # A leftover archive of that name would be overwritten at the end of the run.
            archives = [path + ".zip"]
            if archive_dir:
                archives.append(os.path.join(archive_dir, os.path.basename(path) + ".zip"))
            if any(os.path.lexists(archive) for archive in archives):
                attempt += 1
                continue
            try:
                # Made with its final mode, so at no moment can others write into it.
                os.mkdir(path, files.DIR_MODE)
            except FileExistsError:
                attempt += 1
                continue
            return path

    # -- the run --------------------------------------------------------------

    def details(self):
        if self.reporter is None:
            return None
        return self.reporter.details()

    @StopSignals.catcher
    def run(self):
        """Runs the job; returns the exit status (``EXIT_STATUS_HELP``)."""
        show_on_screen()
        self._problems = []
        self._interrupt = None
        self._outcomes = None
        # Until the report service starts, a stop ends the run where it lands (a plugin's
        # constructor or a --meta fetch may wait for ever): nothing of it is left but the line
        # that says so.
        started = False
        with StopSignals(STARTING) as signals:
            try:
                self._signals = signals
                # One that came while the program loaded is handled from here on.
                signals.take_noted()
                try:
                    self.configure()
                except SystemExit:
                    # A usage error that a stop brought about (a fetch cut short) is the stop's.
                    if not signals.received:
                        raise
                    raise signals.interrupt(signals.received[0]) from None
                # The job runs under the run's own handlers, whatever a plugin's constructor
                # set; a stop that the constructor caught still ends the run here.
                signals.take_back()
                if signals.received:
                    raise signals.interrupt(signals.received[0])
                # The report service's start is never cut short (a server forked but not yet
                # known would outlive the run): a stop meanwhile stops the run once the service
                # is up, before the job, with the results written as at any other stop.
                with runners_work():
                    # What a task leaves running is kept in the run, to be ended at the job's end.
                    with contextlib.suppress(OSError):
                        self.tasks.become_reaper()
                    started = self._start_reporter()
                    signals.phase = JOB
                if started:
                    self._run_job()
                # However the job ended; a stop from here on is only noted, so that the clean-up
                # completes.
                signals.phase = CLEAN_UP
            except KeyboardInterrupt as interrupt:
                if signals.phase == STARTING:
                    return signals.ended(self._stopped_at_start(signals, interrupt))
                if signals.phase == JOB:
                    # Held while the report service started, it stopped the run before the job
                    # began: said as the job says a stop before its file runs.
                    logger.warning(
                        "The job file was not run: the pre-job stage was stopped (%s)",
                        _stop_name(interrupt),
                    )
                signals.phase = CLEAN_UP
                self._interrupt = interrupt
            if started:
                self._stop_reporter()
            return signals.ended(self._finish(signals))

    def _start_reporter(self):
        started_before = {process.pid for process in multiprocessing.active_children()}
        try:
            # Blocked in this thread, and so in the report server forked meanwhile: a stop signal
            # to the process group never ends it before it shields itself.
            with sig_handlers.stop_signals_blocked():
                self.reporter.start()
        except Exception as error:
            self._problem("The report service could not be started: %s", error)
            return False
        # What the start forked (the report server) stays running when what the run leaves
        # behind is ended, as the manager does.
        for process in multiprocessing.active_children():
            if process.pid not in started_before:
                self.tasks.keep_running(process.pid)
        return True

    @StopSignals.catcher
    def _stopped_at_start(self, signals, interrupt):
        """Ends a run stopped before its report service started: what start-up made is undone
        (the manager ended, the run directory removed) and the signal gives the status.
        ``configure`` has undone it already when the stop came there; this covers one that came
        just after, and a manager that its undoing could not end."""
        # The run has ended: a later stop is only noted until its undoing is done, and this
        # line is the one that tells.
        signals.phase = ENDED
        self._interrupt = interrupt
        logger.warning("The run was stopped before its job started")
        self._undo_start()
        return self._exit_status(signals, False)

    @StopSignals.catcher
    def _run_job(self):
        try:
            self.job.run()
        except SystemExit as request:
            # An exit request of the job file: the run still reports what it did.
            if request.code not in (None, 0):
                self._problem("The job file asked to exit with status %s", request.code)
            self._close_open_contexts()
        except KeyboardInterrupt:
            # Caught by the runner where the job did not catch it first.
            if StopSignals.active is not None:
                StopSignals.active.phase = CLEAN_UP
            self._close_open_contexts()
            raise
        except (ReportError, ReportServiceError) as error:
            self._problem("The job failed: %s", error)
            self._close_open_contexts()
        except Exception:
            logger.exception("The job failed:")
            self._problems.append("the job failed")
            self._close_open_contexts()
        except BaseException as error:
            # Not an error, yet no way to go on either (asyncio.CancelledError, GeneratorExit):
            # the job ends as on an exit request, which the job's clean-up has let pass.
            self._problem("The job was ended by %s", exception_line(error))
            self._close_open_contexts()

    def _close_open_contexts(self):
        # The job ended before it closed its test suite; the reports still show it closed.
        client = getattr(self.reporter, "client", None)
        if client is not None:
            with contextlib.suppress(Exception):
                client.stop_open_contexts()

    def _stop_reporter(self):
        self._outcomes = self._read_outcomes()
        try:
            self.reporter.stop()
        except Exception as error:
            self._problem("The run's results could not be written: %s", error)
        if getattr(self.reporter, "xml_error", None):
            self._problems.append("results.xml could not be written")
        client = getattr(self.reporter, "client", None)
        if getattr(client, "service_lost", None):
            self._problems.append(client.service_lost)
        if getattr(self.synchro, "lost", None):
            self._problems.append("the run's manager was lost")

    def _read_outcomes(self):
        """(counts, task outcomes) as the report service holds them just before it writes the
        results files, so that the summary needs not read them back; None when it cannot
        tell."""
        read = getattr(getattr(self.reporter, "client", None), "read_outcomes", None)
        if read is None:
            return None
        try:
            outcomes = read()
        except Exception:
            return None
        return outcomes["summary"], [tuple(task) for task in outcomes["tasks"]]

    def _problem(self, message, *args):
        logger.error(message, *args)
        self._problems.append(message % args)

    def _finish(self, signals):
        """Summary, mail report, archive; returns the exit status."""
        try:
            try:
                if self._outcomes is not None:
                    counts, outcomes = self._outcomes
                else:
                    tree = summary.final_tree(self.directory)
                    outcomes = summary.task_outcomes(tree, self.tasks)
                    counts = summary.count_tree(tree)
                self.mail_report.contents.insert(
                    "Run summary",
                    summary.summary_text(self.job, self.directory, counts, outcomes),
                    0,
                )
                mailbot = getattr(self, "mailbot", None)
                if mailbot is not None:
                    try:
                        mailbot.send()
                    except OSError as error:
                        self._problem(
                            "The mail report in %s could not be written: %s",
                            self.directory,
                            error.strerror or error,
                        )
                failed = self._failed(counts, outcomes)
            finally:
                # Whatever came of the summary: a process of the run left running would keep
                # the interpreter's exit, which joins the children, waiting for ever.
                self._end_what_is_left()
            # Nothing more goes to the job log: the archive holds it complete.
            _close_job_log()
            try:
                self.archive = self.logbay.make_archive()
            except OSError as error:
                self._problem(
                    "The archive of the run %s could not be written: %s",
                    getattr(self.logbay, "archive_file", None),
                    error.strerror or error,
                )
            summary.log_end(counts, outcomes, self.directory, self.archive)
        finally:
            self._end_manager()
        return self._exit_status(signals, failed or bool(self._problems))

    def _end_what_is_left(self):
        """The job ends what its tasks and its file left behind; this ends what the plugins left,
        and catches a stop that cut the job short. The sweep runs however stopping the tasks
        went: it is the last chance to end them."""
        if self.tasks.active:
            try:
                self.tasks.terminate()
            except Exception as error:
                self._problem("The tasks still running could not be stopped: %s", error)
        try:
            self.tasks.end_left_behind()
        except Exception as error:
            self._problem("The processes left behind could not be ended: %s", error)

    def _failed(self, counts, outcomes):
        if getattr(self.job, "jobfile_error", None):
            return True
        if self.plugins.has_errors():
            return True
        return summary.has_bad_results(counts, outcomes)

    def _exit_status(self, signals, failed):
        # The first stop signal tells how the run was stopped.
        if signals.received:
            return _SIGNAL_EXITS.get(signals.received[0], EXIT_INTERRUPTED)
        if isinstance(self._interrupt, HungUp):
            return EXIT_HUNG_UP
        if isinstance(self._interrupt, Terminated):
            return EXIT_TERMINATED
        if self._interrupt is not None or getattr(self.job, "interrupted", False) is True:
            return EXIT_INTERRUPTED
        return EXIT_FAILED if failed else EXIT_OK


_SIGNAL_EXITS = {signal.SIGHUP: EXIT_HUNG_UP, signal.SIGTERM: EXIT_TERMINATED}


def _stop_name(interrupt):
    """The name of the stop signal that ``interrupt`` stands for."""
    if isinstance(interrupt, HungUp):
        return "SIGHUP"
    return "SIGTERM" if isinstance(interrupt, Terminated) else "SIGINT"


def runner_parser(component_classes, plugin_entries, legacy_cli, prog="tessel run job"):
    """The run's parser: the options that the job and reporter classes of
    ``component_classes`` and each plugin class of ``plugin_entries`` add, then the runtime's
    own run options."""
    parser = _Parser(
        prog=prog, epilog=EXIT_STATUS_HELP, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    classes = [component_classes.get("job"), component_classes.get("reporter")]
    classes += [cls for _, _, cls in plugin_entries]
    for cls in classes:
        configure_parser = getattr(cls, "configure_parser", None)
        if configure_parser is not None:
            configure_parser(parser, legacy_cli)
    _add_run_options(parser, legacy_cli)
    return parser


def _add_run_options(parser, legacy_cli):
    def option(name):
        return "-" + name if legacy_cli else "--" + name.replace("_", "-")

    group = parser.add_argument_group("Run")
    group.add_argument(
        option("loglevel"),
        dest="loglevel",
        type=_log_level,
        default=logging.INFO,
        metavar="LEVEL",
        help="level of the records logged to the screen and the logs: DEBUG, INFO, "
        "WARNING, ERROR, CRITICAL or a number (default: INFO)",
    )
    group.add_argument(
        option("archive_dir"),
        dest="archive_dir",
        default=None,
        metavar="DIR",
        help="directory to write the run's archive to (default: beside the run directory)",
    )
    group.add_argument(
        option("archive_name"),
        dest="archive_name",
        default=None,
        metavar="NAME",
        help="file name of the run's archive; .zip is added when missing "
        "(default: the run directory's name)",
    )
    group.add_argument(
        option("no_archive"),
        dest="no_archive",
        action="store_true",
        help="make no archive of the run (the archive options are then ignored)",
    )
    # Both words in either style: the task children and the clean plugin look for them
    # in the command line themselves, the parser only lets them through.
    group.add_argument(
        *(("-pdb", "--pdb") if legacy_cli else ("--pdb", "-pdb")),
        dest="pdb",
        action="store_true",
        help="let a breakpoint() in a task's step read from the terminal (run the tasks one "
        "at a time); -pdb also runs the clean plugin's cleaners in debug mode",
    )


class _Parser(argparse.ArgumentParser):
    """The run's parser: its usage errors (an option it does not know, a value it refuses) show
    the command line's secrets masked, as every other line of the run does."""

    secrets = frozenset()

    def error(self, message):
        # Word by word, as the command line gave them: "--db-password=x" and the user
        # information of an address are masked as in the recorded command line.
        words = re.split(r"(\s+)", _masked(message, self.secrets))
        super().error("".join(redact(word) for word in words))


def _secret_values(argv):
    """The values that the command line ``argv`` gives to options with secret names
    (``--api-token tok``, ``--api-token=tok``), whether the runner knows the option or not."""
    values = set()
    for index, word in enumerate(argv):
        option, equals, value = word.partition("=")
        if not option.startswith("-") or not secret_key(option.lstrip("-")):
            continue
        if equals:
            values.add(value)
        elif index + 1 < len(argv):
            values.add(argv[index + 1])
    return values - {""}


def _masked(message, secrets):
    """``message`` with each of ``secrets`` masked where it stands as a word or quoted."""
    for secret in sorted(secrets, key=len, reverse=True):
        # Quoted, it is delimited already; bare, only as a whole word ("1" is no part of "10").
        message = message.replace(repr(secret), repr(MASK))
        message = re.sub(r"(?<!\S)%s(?!\S)" % re.escape(secret), MASK, message)
    return message


def _close_job_log():
    handler = managed_handlers.tasklog
    logging.getLogger().removeHandler(handler)
    handler.close()


def _reason_text(error):
    """An ``OSError`` as one line: its message and the path it concerns."""
    if isinstance(error, PermissionError) and not error.errno:
        return str(error)
    text = error.strerror or str(error)
    if error.filename is not None:
        text += f": {error.filename}"
    return text


def _log_level(text):
    """A logging level from its name (any case) or its number."""
    value = text.strip()
    if value.isdigit():
        return int(value)
    level = logging.getLevelName(value.upper())
    if isinstance(level, int):
        return level
    raise argparse.ArgumentTypeError(
        f"invalid level {text!r}: give DEBUG, INFO, WARNING, ERROR, CRITICAL or a number"
    )


def main(argv=None, legacy_cli=None, prog="tessel run job"):
    """Runs one job from the command line; returns the exit status."""
    if legacy_cli is None:
        legacy_cli = os.environ.get(CLI_STYLE_ENV, "").lower() == "legacy"
    return BriskoRuntime(argv=argv, legacy_cli=legacy_cli, prog=prog).run()
