"""Reporting identities of the things a run reports (tasks, plugins, sections).

``TestableId(uid, parent=None)`` names one reported thing. Its text form is the
id sent to the report service: the uid alone without a parent, else the parent's
id, a dot and the uid ("Task-1.PreTaskPlugin-3"). The parent is another
``TestableId`` or any object with a ``uid`` attribute (a task), whose uid is the
parent id; that is how a plugin run in a task stage sits under the task.
"""

__all__ = ["TestableId"]


class TestableId:
    def __init__(self, uid, parent=None):
        if not isinstance(uid, str) or not uid:
            raise ValueError("a reporting uid must be non-empty text, not %r" % (uid,))
        # A class that defines ``uid`` (a task's is a property) answers without working it out.
        if (
            parent is not None
            and not isinstance(parent, TestableId)
            and not hasattr(type(parent), "uid")
            and not hasattr(parent, "uid")
        ):
            raise TypeError(
                "the parent of a reporting id must be a TestableId or have a uid, not %r"
                % (parent,)
            )
        self.uid = uid
        self.parent = parent

    def __str__(self):
        if self.parent is None:
            return self.uid
        parent_id = self.parent if isinstance(self.parent, TestableId) else self.parent.uid
        return "%s.%s" % (parent_id, self.uid)

    def __repr__(self):
        return "TestableId(%r)" % str(self)
