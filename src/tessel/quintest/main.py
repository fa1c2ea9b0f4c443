"""Running a test script: its sections, their steps, and their results."""

import importlib.util
import inspect
import logging
import os
import re
import sys
import types

from tessel.results import Aborted, Blocked, Errored, Failed, Passed, Passx, Skipped
from tessel.utils.utils import exception_line

from .sections import STEP_TYPES, CommonSetup, SkipSection, Testcase, find_sections

__all__ = ["Main", "load_script"]

logger = logging.getLogger("tessel.quintest")

# Results after which the sections that depend on a step may still run.
_GOOD = (Passed, Passx, Skipped)


def load_script(path):
    """The test script at ``path`` imported as a module of its own."""
    stem = os.path.splitext(os.path.basename(path))[0]
    # A name of its own, so a script called like a library module does not replace it.
    name = "quintest_script_" + re.sub(r"\W", "_", stem)
    spec = importlib.util.spec_from_file_location(name, path)
    if spec is None:
        raise ImportError("cannot load test script %r: not a Python file" % (path,))
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    try:
        spec.loader.exec_module(module)
    except BaseException:
        del sys.modules[name]
        raise
    return module


def _keyword_names(method):
    """(names a step takes by keyword, whether it takes ``**``), as its signature gives them.

    A method of a plain function is read from its code, which is what inspect.signature reads
    for it; anything else (a wrapped or partial function, a callable object) goes through
    inspect.signature.
    """
    function = getattr(method, "__func__", None)
    if (
        type(method) is types.MethodType
        and type(function) is types.FunctionType
        and "__wrapped__" not in function.__dict__
        and "__signature__" not in function.__dict__
    ):
        code = function.__code__
        positional = code.co_varnames[: code.co_argcount]
        # The bound first parameter goes, whatever its kind; positional-only ones are never
        # passed by keyword.
        first = max(code.co_posonlyargcount, 1)
        keyword_only = code.co_varnames[
            code.co_argcount : code.co_argcount + code.co_kwonlyargcount
        ]
        return positional[first:] + keyword_only, bool(code.co_flags & inspect.CO_VARKEYWORDS)
    signature = inspect.signature(method)
    names = tuple(
        name
        for name, p in signature.parameters.items()
        if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)
    )
    return names, any(p.kind is p.VAR_KEYWORD for p in signature.parameters.values())


def _call_step(method, parameters):
    """Calls a step with the parameters it names (all of them for a ``**`` parameter)."""
    names, takes_all = _keyword_names(method)
    if takes_all:
        return method(**parameters)
    return method(**{name: parameters[name] for name in names if name in parameters})


class _ClosedOnError:
    """Closes the reported context when its body raises: Errored, or Aborted on an interrupt.
    With ``detail``, an error's line goes to the context first, as what says why it errored.

    A plain class rather than a generator, so that each task process runs less to get it.
    """

    def __init__(self, stop, detail=None):
        self._stop = stop
        self._detail = detail

    def __enter__(self):
        return self

    def __exit__(self, kind, error, traceback):
        if kind is not None:
            errored = issubclass(kind, Exception)
            if errored and self._detail is not None:
                self._detail(exception_line(error))
            self._stop(result=Errored if errored else Aborted)
        return False


def _check_matcher(name, value):
    if value is not None and not callable(value):
        raise TypeError("%s must be a callable that selects sections, not %r" % (name, value))


class Main:
    """Runs one test script and reports it; see the package documentation."""

    def run(
        self,
        testable,
        reporter,
        uids=None,
        groups=None,
        testbed=None,
        logbay_dir=None,
        **script_args,
    ):
        """Runs the script at ``testable``; returns its rolled-up result."""
        _check_matcher("uids", uids)
        _check_matcher("groups", groups)
        parameters = dict(script_args, testbed=testbed, logbay_dir=logbay_dir)
        reporter.start_task(testscript=testable)
        # A script that fails on import has no section to say why it errored: its task says it.
        with _ClosedOnError(reporter.stop_task, reporter.add_detail):
            result = self._run_script(testable, reporter, parameters, uids, groups)
        reporter.stop_task(result=result)
        logger.info("Test script %s: %s", testable, result)
        return result

    def _run_script(self, testable, reporter, parameters, uids, groups):
        sections = find_sections(load_script(testable))
        results = []
        setup_failed = False
        for cls in sections:
            uid = cls.section_uid()
            if uids is not None and not uids(uid):
                logger.info("Section %s not selected by uids: not run", uid)
                continue
            if issubclass(cls, Testcase) and groups is not None and not groups(*cls.groups):
                logger.info("Test case %s not selected by groups: not run", uid)
                continue
            if setup_failed and issubclass(cls, Testcase):
                logger.info("Test case %s blocked: the common setup did not pass", uid)
                reporter.start_section(uid, type=cls.type)
                reporter.stop_section(result=Blocked)
                results.append(Blocked)
                continue
            result = self._run_section(cls, uid, reporter, parameters)
            results.append(result)
            if issubclass(cls, CommonSetup) and result not in _GOOD:
                setup_failed = True
        if not results:
            logger.warning("No section of %s ran", testable)
            return Skipped
        return sum(results)

    def _run_section(self, cls, uid, reporter, parameters):
        steps = cls.steps()
        section = cls()
        section.uid = uid
        section.parameters = parameters
        logger.info("Starting %s %s", cls.type, uid)
        reporter.start_section(uid, type=cls.type)
        results = []
        blocked = False
        with _ClosedOnError(reporter.stop_section):
            for name, kind in steps:
                if blocked and kind != "cleanup":
                    result = self._block_step(uid, name, kind, reporter)
                else:
                    result = self._run_step(section, uid, name, kind, reporter)
                results.append(result)
                if kind in cls.blocking_kinds and result not in _GOOD:
                    blocked = True
        result = sum(results) if results else Passed
        reporter.stop_section(result=result)
        logger.info("%s %s: %s", cls.type, uid, result)
        return result

    def _block_step(self, uid, name, kind, reporter):
        reporter.start_section(name, type=STEP_TYPES[kind])
        logger.info("Step %s.%s blocked by an earlier failure", uid, name)
        reporter.stop_section(result=Blocked)
        return Blocked

    def _run_step(self, section, uid, name, kind, reporter):
        reporter.start_section(name, type=STEP_TYPES[kind])
        logger.info("Starting step %s.%s", uid, name)
        try:
            _call_step(getattr(section, name), section.parameters)
            result = Passed
        except SkipSection as reason:
            logger.info("Step %s.%s skipped: %s", uid, name, reason)
            result = Skipped
        except AssertionError:
            logger.exception("Step %s.%s failed", uid, name)
            result = Failed
        except Exception:
            logger.exception("Step %s.%s errored", uid, name)
            result = Errored
        except BaseException:
            reporter.stop_section(result=Aborted)
            raise
        logger.info("Step %s.%s: %s", uid, name, result)
        reporter.stop_section(result=result)
        return result
