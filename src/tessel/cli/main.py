"""The ``tessel`` and ``brisko`` programs.

``tessel run job JOBFILE [options]`` runs a job with the double-dash option
form (the single-dash legacy form when ``TESSEL_CLI_STYLE=legacy``);
``brisko JOBFILE [options]`` runs it with the legacy form.
``tessel run manifest MANIFEST [--profile NAME] [-- ...]`` runs the job file
beside a manifest as a profile of it says (see: tessel run manifest --help).
``tessel logs view [DIRECTORY | --archive ZIP] [options]`` serves a run's log
files over HTTP (see: tessel logs view --help).
"""

import signal
import sys

USAGE = """usage: tessel <command> ...

commands:
  run job JOBFILE [options]   run a job file (see: tessel run job --help)
  run manifest MANIFEST ...   run the job file of a manifest (see: tessel run manifest --help)
  logs view [DIRECTORY]       serve a run's logs to a browser (see: tessel logs view --help)
"""


def _job_runner(prog):
    """The runner's entry, or exit status 2 with one line when the configuration file named
    by TESSEL_CONFIG cannot be used (it is read when the configuration is first imported)."""
    # A stop while the runner's modules load waits for the run's own handling of it: blocked
    # at once, before the imports it would cut, then noted in its order for the run to act on.
    signal.pthread_sigmask(signal.SIG_BLOCK, (signal.SIGINT, signal.SIGTERM, signal.SIGHUP))
    from tessel.utils import sig_handlers

    sig_handlers.note_stop_signals_for_the_run()
    try:
        import tessel.configuration  # noqa: F401
    except ValueError as error:
        sys.stderr.write("%s: error: %s\n" % (prog, " ".join(str(error).split())))
        raise SystemExit(2) from None
    from tessel.brisko.main import main as run_job

    return run_job


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    if argv[:2] == ["run", "job"]:
        return _job_runner("tessel run job")(argv[2:], prog="tessel run job")
    if argv[:2] == ["run", "manifest"]:
        from tessel.manifest.runner import main as run_manifest

        return run_manifest(argv[2:])
    if argv[:2] == ["logs", "view"]:
        from tessel.log.commands.view import main as view_logs

        return view_logs(argv[2:])
    if argv in ([], ["-h"], ["--help"]):
        print(USAGE, end="")
        return 0
    sys.stderr.write(USAGE + f"tessel: error: unknown command: {' '.join(argv[:2])}\n")
    return 2


def brisko_main(argv=None):
    run_job = _job_runner("brisko")
    return run_job(sys.argv[1:] if argv is None else argv, legacy_cli=True, prog="brisko")


if __name__ == "__main__":
    sys.exit(main())
