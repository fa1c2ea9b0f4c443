"""Manifest runtimes: running a job file from a profile of a manifest."""
