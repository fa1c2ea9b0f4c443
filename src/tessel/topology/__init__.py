"""Testbeds: the devices of a lab and how they are described."""
