"""Benchmark job: starts no task; the run's own cost from start to exit."""


def main(runtime):
    pass
