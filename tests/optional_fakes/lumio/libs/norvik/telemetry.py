from _record import record


def add_clean_usage_data(plugin, task):
    record("usage", type(plugin).__name__, task.taskid)
