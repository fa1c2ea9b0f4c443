"""General helpers of the tessel framework: importing, time and signal handling."""
