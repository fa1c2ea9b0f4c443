"""Job files are imported as modules of this package."""
