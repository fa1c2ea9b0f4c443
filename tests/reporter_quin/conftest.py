"""The reporter tests of this directory leave no process behind: the report service runs in one."""

import pytest


@pytest.fixture(autouse=True)
def _no_leftovers(no_leftover_processes):
    yield
