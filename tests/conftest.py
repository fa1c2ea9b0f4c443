"""Fixtures shared by the tests."""

import multiprocessing

import pytest


@pytest.fixture(scope="module")
def manager():
    """A multiprocessing manager of the fork context, as a run's ``synchro`` is."""
    with multiprocessing.get_context("fork").Manager() as manager:
        yield manager
