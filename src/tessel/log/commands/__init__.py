"""Commands of the framework's log tools."""
