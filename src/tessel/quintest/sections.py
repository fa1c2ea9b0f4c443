"""The sections and steps of a test script, and how they are found in it."""

__all__ = [
    "CommonSetup",
    "Testcase",
    "CommonCleanup",
    "SkipSection",
    "subsection",
    "setup",
    "test",
    "cleanup",
    "skip",
    "find_sections",
]

# Level-2 section types by step kind.
STEP_TYPES = {
    "subsection": "Subsection",
    "setup": "SetupSection",
    "test": "TestSection",
    "cleanup": "CleanupSection",
}

_STEP_ATTR = "_quintest_step"


class SkipSection(Exception):
    """Raised by :func:`skip`: the step ends as skipped."""


def skip(reason):
    """End the current step as skipped, for ``reason``."""
    raise SkipSection(reason)


def _marker(kind):
    def mark(function):
        if not callable(function):
            raise TypeError("@%s marks a method, not %r" % (kind, function))
        setattr(function, _STEP_ATTR, kind)
        return function

    mark.__name__ = mark.__qualname__ = kind
    mark.__doc__ = "Marks a method as a %s step." % kind
    return mark


subsection = _marker("subsection")
setup = _marker("setup")
test = _marker("test")
cleanup = _marker("cleanup")


class Section:
    """Base of the script's sections; the harness sets ``uid`` and ``parameters``."""

    type = None
    # Step kinds this section holds, in the order they run.
    step_kinds = ()
    # Step kinds whose failure blocks the steps after them (cleanup steps excepted).
    blocking_kinds = ()

    uid = None
    parameters = None

    @classmethod
    def section_uid(cls):
        return cls.uid or cls.__name__

    @classmethod
    def steps(cls):
        """The (name, kind) of each step, in the order they run."""
        found = {}
        for klass in reversed(cls.__mro__):
            if klass is object:
                continue  # it comes first, and holds no step
            if klass in _HARNESS_CLASSES:
                # They hold no step either; only their names can override a step found so far.
                members = vars(klass)
                for name in [name for name in found if name in members]:
                    del found[name]
                continue
            for name, value in vars(klass).items():
                kind = getattr(value, _STEP_ATTR, None)
                if kind is not None:
                    found[name] = kind
                elif name in found:
                    del found[name]  # overridden by something that is no step
        for name, kind in found.items():
            if kind not in cls.step_kinds:
                raise TypeError(
                    "%s.%s: a %s has no @%s steps (it takes %s)"
                    % (
                        cls.__name__,
                        name,
                        cls.type,
                        kind,
                        ", ".join("@" + k for k in cls.step_kinds),
                    )
                )
        return sorted(found.items(), key=lambda item: cls.step_kinds.index(item[1]))


class CommonSetup(Section):
    type = "CommonSetup"
    step_kinds = ("subsection",)
    blocking_kinds = ("subsection",)

    @classmethod
    def section_uid(cls):
        return "common_setup"


class Testcase(Section):
    type = "Testcase"
    step_kinds = ("setup", "test", "cleanup")
    blocking_kinds = ("setup",)
    groups = ()


class CommonCleanup(Section):
    type = "CommonCleanup"
    step_kinds = ("subsection",)

    @classmethod
    def section_uid(cls):
        return "common_cleanup"


# The harness's own section classes: their attributes are known to hold no step.
_HARNESS_CLASSES = frozenset({Section, CommonSetup, Testcase, CommonCleanup})


def find_sections(module):
    """The section classes the module defines, in run order."""
    found = {CommonSetup: [], Testcase: [], CommonCleanup: []}
    for value in vars(module).values():
        if not isinstance(value, type) or value.__module__ != module.__name__:
            continue
        for base in found:
            if issubclass(value, base):
                found[base].append(value)
    for base in (CommonSetup, CommonCleanup):
        if len(found[base]) > 1:
            raise ValueError(
                "the test script defines %d %s sections (%s); at most one is allowed"
                % (len(found[base]), base.type, ", ".join(cls.__name__ for cls in found[base]))
            )
    return found[CommonSetup] + found[Testcase] + found[CommonCleanup]
