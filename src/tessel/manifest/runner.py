"""``tessel run manifest``: runs the job file beside a manifest, as one of its profiles says.

    tessel run manifest MANIFEST [--profile NAME] [--name [VALUE] ...] [-- WORD ...]

MANIFEST is a YAML file (nightly.yaml for the job file nightly.py beside it).
Its ``profiles`` map profile names to profiles; ``--profile`` picks one, and
without it the profile ``default`` is used, or the only profile, or none (an
empty profile) when the manifest has no ``profiles``. The words after MANIFEST
set script arguments over those of the manifest and the profile; the words
after "--" go to the job's command line as they are.

The profile's ``runtime`` (default ``system``) names the runtime section and
the manifest runtime: ``tessel.brisko.manifest.system`` for ``system``,
``tessel.brisko.manifest.pallow`` for any other. The program exits with the
job's exit status (128 plus the signal number when bash was killed), or
prints the job JSON and exits 0 when the manifest names ``SAVE_JOB_JSON``.
SIGTERM, Ctrl+C (SIGINT) and SIGHUP stop the job too: the program exits 128
plus the signal number once no process of the job is left.
A manifest that cannot be read or used is an error: a message and status 2;
a job JSON that cannot be written is one too, with status 1. The runtime's
INFO lines ("Executing: ...") show on the console as the job runner's own do,
their secrets masked.
"""

import importlib
import signal
import sys
from collections.abc import Mapping

import yaml

from tessel.log import show_on_screen
from tessel.utils.yaml import SafeLoader, describe

__all__ = ["main", "select_profile"]

PROG = "tessel run manifest"
USAGE = f"usage: {PROG} MANIFEST [--profile NAME] [--name [VALUE] ...] [-- WORD ...]\n"
HELP = """
Runs the job file beside MANIFEST (nightly.py for nightly.yaml) as a profile of
the manifest says, and exits with the job's exit status.

options:
  --profile NAME    the profile to use (default: the profile "default", or the
                    only profile, or none)
  --name [VALUE]    a script argument, over the manifest's and the profile's
  -- WORD ...       words handed to the job's command line as they are
"""


class ManifestError(ValueError):
    """A manifest or a command line that cannot be used."""


def _parse_command_line(argv):
    """(manifest file, profile name or None, the remaining words for the runtime)."""
    manifest_file = profile = None
    words = []
    index = 0
    while index < len(argv):
        word = argv[index]
        index += 1
        if word == "--":
            words.extend(argv[index - 1 :])
            break
        if word in ("-h", "--help"):
            return None, None, None
        if word == "--profile" or word.startswith("--profile="):
            if "=" in word:
                profile = word.partition("=")[2]
            elif index < len(argv):
                profile = argv[index]
                index += 1
            else:
                raise ManifestError("argument --profile: expected a profile name")
        elif manifest_file is None:
            manifest_file = word
        else:
            words.append(word)
    if manifest_file is None:
        raise ManifestError("the following arguments are required: MANIFEST")
    return manifest_file, profile, words


def _mapping(value, what):
    if value is None:
        return {}
    if not isinstance(value, Mapping):
        raise ManifestError(f"{what} must be a mapping, not {type(value).__name__}")
    return value


def load_manifest(manifest_file):
    """The manifest's mapping, read safely and with its aliases bounded."""
    try:
        with open(manifest_file, encoding="utf-8") as stream:
            manifest = yaml.load(stream, Loader=SafeLoader)
    except OSError as error:
        raise ManifestError(f"cannot read manifest {manifest_file}: {error.strerror}") from None
    except yaml.YAMLError as error:
        # No line of the file quoted: its values may be secrets.
        raise ManifestError(
            f"manifest {manifest_file} is not valid YAML: {describe(error)}"
        ) from None
    manifest = _mapping(manifest, f"manifest {manifest_file}")
    for name, section in _mapping(manifest.get("runtimes"), "runtimes").items():
        if not isinstance(section, Mapping):
            raise ManifestError(f"runtimes.{name} must be a mapping")
        if not isinstance(section.get("source", []), list):
            raise ManifestError(f"runtimes.{name}.source must be a list")
        if not isinstance(section.get("environment", {}), Mapping):
            raise ManifestError(f"runtimes.{name}.environment must be a mapping")
        # An ixia entry that is set asks for the libraries, by its hltapi_version.
        ixia = section.get("ixia")
        if ixia and not isinstance(ixia, Mapping):
            raise ManifestError(
                f"runtimes.{name}.ixia must be a mapping, not {type(ixia).__name__}"
            )
    save_path = manifest.get("SAVE_JOB_JSON")
    if save_path and not isinstance(save_path, str):
        raise ManifestError(f"SAVE_JOB_JSON must be a path, not {type(save_path).__name__}")
    return manifest


def select_profile(manifest, name=None):
    """The profile named, else ``default``, else the only one; ``{}`` when there are none."""
    profiles = _mapping(manifest.get("profiles"), "profiles")
    if name is None:
        if "default" in profiles:
            name = "default"
        elif len(profiles) == 1:
            name = next(iter(profiles))
        elif not profiles:
            return {}
        else:
            raise ManifestError(
                "the manifest has several profiles and none named 'default': choose one of "
                f"{', '.join(map(str, profiles))} with --profile"
            )
    if name not in profiles:
        known = ", ".join(map(str, profiles)) or "none"
        raise ManifestError(f"no profile {name!r} in the manifest (profiles: {known})")
    return dict(_mapping(profiles[name], f"profiles.{name}"))


def main(argv=None, prog=PROG):
    try:
        return _run(list(sys.argv[1:] if argv is None else argv), prog)
    except KeyboardInterrupt:
        # Ctrl+C before the job started or after it ended: the job's own status for it.
        return 128 + signal.SIGINT


def _run(argv, prog):
    try:
        manifest_file, profile_name, cli_args = _parse_command_line(argv)
    except ManifestError as error:
        sys.stderr.write(f"{USAGE}{prog}: error: {error}\n")
        return 2
    if manifest_file is None:
        print(USAGE + HELP, end="")
        return 0
    show_on_screen()
    save_path = None
    try:
        manifest = load_manifest(manifest_file)
        save_path = manifest.get("SAVE_JOB_JSON")
        profile = select_profile(manifest, profile_name)
        runtime_name = profile.get("runtime", "system")
        module = "system" if runtime_name == "system" else "pallow"
        runtime = importlib.import_module(f"tessel.brisko.manifest.{module}")
        result = runtime.main(profile, manifest, manifest_file, cli_args)
    except OSError as error:
        if save_path:
            # The job JSON's one writer left any earlier file as it was.
            reason = error.strerror or str(error)
            sys.stderr.write(f"{prog}: error: cannot write the job JSON {save_path}: {reason}\n")
            return 1
        sys.stderr.write(f"{prog}: error: {error}\n")
        return 2
    except ValueError as error:
        sys.stderr.write(f"{prog}: error: {error}\n")
        return 2
    if isinstance(result, str):
        print(result)
        return 0
    return 128 - result if result < 0 else result
