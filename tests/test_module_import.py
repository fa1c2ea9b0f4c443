"""Loading the runner's modules: a module whose loading fails raises what made it fail, as a
Python module does, and loads once the cause is gone, as does every other module after it.

Each case runs in a fresh interpreter: a failed loading must not touch the test's own process."""

import json
import subprocess
import sys
import textwrap

import pytest

# Makes one framework module (the stand-in) raise on import until it is disarmed, tries the
# imports, and prints what each gave as JSON.
SCRIPT = textwrap.dedent("""
    import importlib
    import importlib.abc
    import importlib.util
    import json
    import sys

    target, stand_in, statement, other = sys.argv[1:]

    class Broken(importlib.abc.MetaPathFinder, importlib.abc.Loader):
        armed = True
        raised = []

        def find_spec(self, name, path, target=None):
            if name == stand_in and self.armed:
                return importlib.util.spec_from_loader(name, self)
            return None

        def create_module(self, spec):
            return None

        def exec_module(self, module):
            error = LookupError("the stand-in broke: " + stand_in)
            self.raised.append(error)
            raise error

    broken = Broken()
    sys.meta_path.insert(0, broken)

    def attempt(load):
        try:
            load()
        except BaseException as error:
            return {
                "type": type(error).__name__,
                "message": str(error),
                "raised_by_stand_in": any(error is raised for raised in broken.raised),
                "cause": repr(error.__cause__),
            }
        return None

    outcome = {}
    # The statement in Python, as a Python module of the runner would run it.
    outcome["python"] = attempt(lambda: exec(statement, {}))
    outcome["first"] = attempt(lambda: importlib.import_module(target))
    outcome["second"] = attempt(lambda: importlib.import_module(target))
    broken.armed = False
    outcome["fixed"] = attempt(lambda: importlib.import_module(target))
    outcome["other"] = attempt(lambda: importlib.import_module(other))
    outcome["loaded"] = [name for name in (target, other) if name in sys.modules]
    print(json.dumps(outcome))
""")


@pytest.mark.timeout(120)
@pytest.mark.parametrize(
    "target, stand_in, statement, other",
    [
        # The base of every plugin, reached through a plugin: every other plugin imports it too.
        (
            "tessel.brisko.plugins.vellum",
            "tessel.brisko.utils",
            "from tessel.brisko.utils import filter_exception",
            "tessel.brisko.plugins.tabulo",
        ),
        (
            "tessel.brisko.job",
            "tessel.utils.import_utils.flex",
            "from tessel.utils.import_utils.flex import FlexImporter",
            "tessel.brisko.tasks",
        ),
        # A module without classes of its own, loading another that fails.
        (
            "tessel.brisko.manifest.system",
            "tessel.manifest.manifest",
            "from tessel.manifest.manifest import parse_cli_args",
            "tessel.brisko.reporter.quin",
        ),
    ],
)
def test_failed_loading_raises_its_cause_and_a_later_import_loads(
    target, stand_in, statement, other
):
    proc = subprocess.run(
        [sys.executable, "-c", SCRIPT, target, stand_in, statement, other],
        capture_output=True,
        text=True,
        timeout=100,
    )
    assert proc.returncode == 0, proc.stderr
    outcome = json.loads(proc.stdout)
    expected = {
        "type": "LookupError",
        "message": "the stand-in broke: " + stand_in,
        "raised_by_stand_in": True,
        "cause": "None",
    }
    assert outcome["python"] == expected
    # The same error as Python's, the very object the stand-in raised, also at a second try.
    assert outcome["first"] == expected
    assert outcome["second"] == expected
    assert outcome["fixed"] is None
    assert outcome["other"] is None
    assert outcome["loaded"] == [target, other]


def test_a_loaded_module_works_after_a_failed_try():
    """The functions of a module whose first loading failed are callable once it loads."""
    script = textwrap.dedent("""
        import sys
        sys.modules["tessel.brisko.utils"] = None
        try:
            import tessel.brisko.plugins.vellum
        except ImportError as error:
            print(type(error).__name__, error)
        del sys.modules["tessel.brisko.utils"]
        from tessel.brisko.plugins import bases, vellum
        print(vellum.convert_seconds_to_hhmmss(3725), bases.BasePlugin.__module__)
    """)
    proc = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=100
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "ModuleNotFoundError import of tessel.brisko.utils halted; None in sys.modules",
        "1:02:05 tessel.brisko.plugins.bases",
    ]
