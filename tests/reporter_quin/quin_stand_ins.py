"""Stand-ins for the runtime, the report client and the objects reported, shared by the
reporter tests of this directory."""

import argparse
import types

from tessel.brisko.reporter import quin


LOGGER = "tessel.brisko.reporter.quin"


class RecordingClient:
    """Records every message with its fields in the order they were given."""

    def __init__(self, section=None, fail=None):
        self.calls = []
        self.section = {} if section is None else section
        self.fail = fail or {}

    def _record(self, op, fields):
        self.calls.append((op, list(fields.items())))
        if op in self.fail:
            raise self.fail[op]

    def __getattr__(self, op):
        if op.startswith("_"):
            raise AttributeError(op)
        return lambda **fields: self._record(op, fields)

    def get_section(self):
        self._record("get_section", {})
        return self.section

    def ops(self):
        return [op for op, _ in self.calls]

    def fields(self, op):
        [entry] = [fields for name, fields in self.calls if name == op]
        return entry


def make_args(**values):
    args = dict(
        image=None,
        release=None,
        branch=None,
        component=None,
        label=None,
        meta=None,
        source_id=None,
        no_xml_report=False,
    )
    args.update(values)
    return argparse.Namespace(**args)


def make_runtime(tmp_path=None, **args):
    return types.SimpleNamespace(
        args=make_args(**args),
        directory=str(tmp_path) if tmp_path else "/nonexistent",
        env=types.SimpleNamespace(
            argv=types.SimpleNamespace(all=["tessel", "run", "job", "j.py"]),
            host=types.SimpleNamespace(name="host-1"),
        ),
        logbay=types.SimpleNamespace(archive_file="/runs/j.zip"),
        tasks=types.SimpleNamespace(count=2),
    )


def run_reporter(client=None, **kwargs):
    """A run reporter with a recording client, as after start()."""
    reporter = quin.QuinReporter(make_runtime(**kwargs.pop("args", {})), **kwargs)
    reporter.client = client or RecordingClient()
    return reporter


class Plugin:
    def __init__(
        self, uid="PreJobPlugin-3", name="DemoPlugin", context_type="PreJobPlugin", **extra
    ):
        self.uid, self.name, self.context_type = uid, name, context_type
        vars(self).update(extra)


class Section:
    """A section object as a plugin library has it; only the given attributes exist."""

    def __init__(self, uid="clean", **attrs):
        self.uid = uid
        self.source = types.SimpleNamespace(name="/lib/clean.py", location=42)
        vars(self).update(attrs)


class Broken:
    """Raises the given error on reading any of the given attributes."""

    def __init__(self, base, error, *names):
        self._base, self._error, self._names = base, error, names

    def __getattr__(self, name):
        if name in self._names:
            raise self._error
        return getattr(self._base, name)


def plugin_reporter(client=None, plugin=None, obj=None):
    return run_reporter(client).plugin(plugin or Plugin(), obj or types.SimpleNamespace(uid="J1"))
