import json
import os


def record(*event):
    path = os.environ.get("OPTIONAL_FAKES_EVENTS")
    if path:
        with open(path, "a", encoding="utf-8") as out:
            out.write(json.dumps([os.getpid(), *event], default=str) + "\n")
