"""Import a Python file from any path as a module under a chosen package prefix."""

import importlib.machinery
import importlib.util
import pathlib
import re
import sys

_NOT_IDENTIFIER = re.compile(r"\W", re.ASCII)


class FlexImporter:
    """Imports user files (job files) that live outside any package.

    ``FlexImporter("tessel.brisko.jobs.").load("jobs/demo-1.py")`` runs the file
    as the module ``tessel.brisko.jobs.demo_1``: the prefix is used as given and
    the file's stem (its name without the last suffix) has every character that
    cannot appear in an identifier replaced by "_" (and a leading digit guarded
    with "_"), so the name is always importable text.

    The module is registered in ``sys.modules`` before its code runs, as a
    regular import does, so that code inside it (pickling, ``dataclasses``,
    ``multiprocessing``) can find its own module by name. Loading a file whose
    name is already taken replaces the earlier module. The file is read as
    Python source whatever its suffix.
    """

    def __init__(self, prefix):
        self.prefix = prefix

    def module_name(self, path):
        stem = _NOT_IDENTIFIER.sub("_", pathlib.Path(path).stem)
        if not stem or stem[0].isdigit():
            stem = "_" + stem
        return self.prefix + stem

    def load(self, path):
        """Run the file at ``path`` and return its module.

        Whatever the file raises (``SyntaxError``, ``ImportError``, an error of
        its module-level code, ``FileNotFoundError`` for a missing file) passes
        out unchanged, and ``sys.modules`` gets back what it held under the
        name before, so a failed load leaves no half-made module behind.
        """
        name = self.module_name(path)
        loader = importlib.machinery.SourceFileLoader(name, str(path))
        spec = importlib.util.spec_from_loader(name, loader)
        module = importlib.util.module_from_spec(spec)
        previous = sys.modules.get(name)
        sys.modules[name] = module
        try:
            loader.exec_module(module)
        except BaseException:
            if sys.modules.get(name) is module:
                if previous is None:
                    del sys.modules[name]
                else:
                    sys.modules[name] = previous
            raise
        return module
