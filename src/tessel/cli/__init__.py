"""Command-line helpers of the tessel framework."""
