"""Manifests: how a job file is run, described in a YAML file beside it."""
