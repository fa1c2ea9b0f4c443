import os

from _record import record


class TopologyGrapher:
    def __init__(self, testbed, **kwargs):
        self.testbed = testbed
        self.kwargs = kwargs

    def topo_grapher(self):
        record("graph", self.testbed.name, self.kwargs)
        if os.environ.get("OPTIONAL_FAKES_GRAPH_FAILS"):
            raise RuntimeError("grapher broke")
        name = "%s%s.pdf" % (self.testbed.name, self.kwargs["task_id"])
        with open(os.path.join(self.kwargs["save_dir"], name), "w") as out:
            out.write("diagram\n")
