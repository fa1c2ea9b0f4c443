"""The runner's reporter bases and the section decorator of plugin reporters."""

import functools

__all__ = ["report_func"]


def report_func(name, suppress=None, type_=None):
    """A decorator that reports each call of a plugin helper as one section.

    The decorated function takes the plugin reporter as its first argument;
    the call runs inside ``reporter.report(name, ...)``.
    """

    def decorator(func):
        @functools.wraps(func)
        def wrapper(reporter, *args, **kwargs):
            options = {}
            if suppress is not None:
                options["suppress"] = suppress
            if type_ is not None:
                options["type_"] = type_
            with reporter.report(name, **options):
                return func(reporter, *args, **kwargs)

        return wrapper

    return decorator
