"""Helpers of the clean library: image sets, clean-device groups, device names, records.

There are no devices here: the engine and the bring-up record what they are
asked to do, with the process id, as JSON lines in the run directory's
``RECORDS_FILE`` and in the log.
"""

import json
import logging
import os

import tessel.brisko
from tessel.utils import files
from tessel.utils.cli_parse_helpers import expand_nargs_list
from tessel.utils.yaml import parse

__all__ = [
    "RECORDS_FILE",
    "get_image_sets",
    "record",
    "run_directory",
    "update_cleandefs_with_actual_device_names",
    "validate_clean_devices",
]

logger = logging.getLogger("tessel.purgo")

RECORDS_FILE = "purgo.records.jsonl"

# Image options of the run and the key of each in an image set.
IMAGE_OPTIONS = (
    ("device_image", "device"),
    ("os_image", "os"),
    ("group_image", "group"),
    ("platform_image", "platform"),
    ("image_set", "json"),
)


def run_directory():
    """The directory of the run in progress, or None."""
    return getattr(tessel.brisko.runtime, "directory", None)


def record(action, directory=None, **fields):
    """Logs one action of the clean library and appends it to the run's records."""
    entry = {"action": action, "pid": os.getpid(), **fields}
    text = json.dumps(entry, default=str)
    logger.info("purgo %s", text)
    directory = directory or run_directory()
    if not directory:
        return entry
    fd = files.open_file(
        os.path.join(directory, RECORDS_FILE), os.O_WRONLY | os.O_APPEND | os.O_CREAT
    )
    try:
        # One write per line: records of processes cleaning at once never interleave.
        os.write(fd, (text + "\n").encode("utf-8"))
    finally:
        os.close(fd)
    return entry


def get_image_sets(args):
    """The images named by the run's image options, by kind, then by the name each is for.

    ``{"device": {"R1": ["/r1.bin"]}, "os": {...}, ...}``: the words of the device, OS,
    group and platform options are split at the run's ``clean_separator``; each word of
    the JSON option is an object of device name to image (or list of images). Raises
    ``ValueError`` for a word of neither form.
    """
    separator = getattr(args, "clean_separator", None) or ":"
    sets = {}
    for dest, kind in IMAGE_OPTIONS:
        for word in expand_nargs_list(getattr(args, dest, None)):
            if kind == "json":
                _add_json_images(sets, word)
                continue
            key, found, image = str(word).partition(separator)
            if not found or not key or not image:
                raise ValueError("clean image %r is not of the form name%spath" % (word, separator))
            sets.setdefault(kind, {}).setdefault(key, []).append(image)
    return sets


def _add_json_images(sets, text):
    try:
        value = json.loads(text)
    except ValueError:
        raise ValueError("clean image set %r is not JSON" % (text,)) from None
    if not isinstance(value, dict):
        raise ValueError("clean image set %r is not a JSON object" % (text,))
    for key, images in value.items():
        images = images if isinstance(images, list) else [images]
        sets.setdefault("device", {}).setdefault(str(key), []).extend(map(str, images))


def validate_clean_devices(text):
    """The groups of devices to clean one after another, or None when none is named.

    "R1 R2" (or "R1, R2") is one group; "[[R1, R2], R3]" is two groups, R1 and R2
    first; a name alone in a list is a group of its own. Raises ``ValueError``
    for a text that is neither.
    """
    text = str(text).strip()
    if not text:
        return None
    if not text.startswith("["):
        names = [name for name in text.replace(",", " ").split() if name]
        return [names]
    try:
        value = parse(text, "clean devices")
    except ValueError:
        value = None
    if not isinstance(value, list):
        raise ValueError("invalid clean devices %r: expected names or a list of groups" % text)
    groups = []
    for item in value:
        if isinstance(item, list):
            if any(isinstance(name, (list, dict)) for name in item):
                raise ValueError("invalid clean devices %r: groups do not nest" % text)
            groups.append([str(name) for name in item])
        elif isinstance(item, dict):
            raise ValueError("invalid clean devices %r: a device is a name" % text)
        else:
            groups.append([str(item)])
    return groups or None


def update_cleandefs_with_actual_device_names(testbed, *cleandefs):
    """Replaces, in each cleaner definition's ``devices``, an alias by the device's name."""
    if not testbed:
        return
    aliases = {}
    for name, device in getattr(testbed, "devices", {}).items():
        alias = getattr(device, "settings", {}).get("alias")
        if alias:
            aliases[alias] = name
    for definition in cleandefs:
        if not isinstance(definition, dict):
            continue
        devices = definition.get("devices")
        if isinstance(devices, list):
            definition["devices"] = [aliases.get(name, name) for name in devices]
