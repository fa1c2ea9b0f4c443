"""The result tree of a run: what the report service keeps, and the reports made of it.

:class:`ResultTree` is the service itself, apart from any socket: it takes one
message at a time (one JSON line ``{"op": NAME, "fields": {...}}``, see
:mod:`tessel.reporter.client`) through :meth:`ResultTree.handle_line`, applies
it to the tree under one lock, and gives back the answer line, which repeats the
number (``n``) that the message carries, if any, before anything else. The socket
server (:mod:`.server`) feeds it the lines of every connection, and the job's
client feeds it directly when the service process is gone and the tree has been
built again from the journal (:mod:`.journal`). A message it refuses changes
nothing and is answered with its reason; a fault of its own is answered the
same way rather than taking the run's results down.

The tree's root is the run's test suite: the fields of ``start_testsuite`` and
``stop_testsuite``, ``starttime``, ``stoptime``, ``runtime`` (seconds), ``extra``
(from ``add_testsuite_extra``), ``details``, ``tasks`` and ``plugins``. Tasks and
plugin contexts always hang at the root, since a pre-task plugin runs before its
task is reported; sections hang under the innermost open context of the
sending process: level-1 sections (test cases, common setup and cleanup) under
a task, level-2 sections under those, plugin sections under a plugin. Every
context keeps the fields it was sent, unknown ones too, plus ``kind`` ("task",
"plugin" or "section"), ``result``, the times, ``extra``, ``details`` and
``sections``; a section also gets ``fullid``, its parent's ``fullid`` (a task's
or plugin's ``id``) and its own ``id`` joined by a dot. Tasks and sections
without a ``name`` are named by their ``id``. Those keys are the tree's own and
cannot be sent. :func:`result_value` turns a node's ``result`` text (and its
``result_reason``) back into a result value.

Open contexts are kept per connection, so per process: ``stop_*`` and
``get_section`` without an id mean the sender's innermost open one, and closing
a context by id first closes what was opened inside it. A ``result`` sent on a
stop replaces the context's result (a null one leaves it alone); a context that
closes with a result rolls it up into its parent's, which is how
``get_section()`` can show a result the section was never sent itself.
``add_detail`` and ``add_extra`` go to the sender's innermost open context, or to
the suite when it has none. Tasks need an open test suite, plugin contexts do
not, and ``stop_open_contexts`` closes every open context of every process and
the suite. ``end_task`` comes from the process that started a task once it has read the
task's end, with the task's ``id``, ``testscript``, the ``pid`` of its child and
the ``result`` that process reads for it (and its reason), and has the last
word on the task: the task of that id whose child has that pid (the first of
that id not yet ended, where no pid is given) is closed, whatever its process
left open inside it closed as errored, and takes that result; a task that never
reported itself (killed before it started, or run by a harness that reports
nothing) is added. One task is one entry, whatever order the ends reach the
service in: an end marked ``unread`` (the job process's word on a task whose
end no process read: its starter left the run first) ends a task that has no
end yet, and gives way to the end its starter read, which may come after it; a
second end of a task (by id and pid) that has its starter's end changes
nothing. ``end_tasks`` applies a list of such fields in order as one message,
and a refusal of one refuses them all. ``unended_tasks`` gives the id, test
script and child's pid of each task that reported itself and that no
``end_task`` has reached yet, in the order they started.

The tasks stand in the order their children started, whichever process started
them: an end may carry ``forked``, the time (seconds since the epoch) its starter
forked the task's child, which places the task among the others; a task whose
end has not told it yet stands where its start reached the service, or, for one
that never reported itself, where its end did. A child reports itself only once
its pre-task plugins have run, and one may be stopped before it does: the order
its start reaches the service in is not the order the tasks started.

The reports are always the tree as it stands when they are asked for.
``read_outcomes`` gives what a run's summary shows: the ``summary`` counts
(:func:`count_results`) and, for each task, its id, test script, result and
reason (or null). ``generate_report`` writes the tree as JSON to
``results.json`` in the run directory with the ``summary`` counts beside it,
``generate_xml`` writes ``results.xml`` (:mod:`.xmlreport`); both answer the
path written. Each goes to a temporary file that is then renamed, so a failed
write (a full disk) leaves no partial report behind and is refused with its
error. What can no longer change (a task's test case once closed, a task once
ended) is encoded once, and the XML of the ended tasks is made in a thread once
the job has read the tree, while the job does its own post-job work.
"""

import copy
import datetime
import json
import math
import os
import threading

from tessel.results import Errored, ResultCounter, from_str
from tessel.utils import files

from .xmlreport import node_xml, xml_report

__all__ = [
    "ResultTree",
    "count_results",
    "count_task",
    "counts_own_result",
    "result_value",
    "RESULTS_FILE",
    "XML_FILE",
]

RESULTS_FILE = "results.json"
XML_FILE = "results.xml"

# Messages that only read the tree or write reports: nothing to journal or replay.
_READ_ONLY = frozenset(
    (
        "get_section",
        "get_tree",
        "read_tree",
        "read_outcomes",
        "unended_tasks",
        "flush",
        "generate_report",
        "generate_xml",
    )
)

# A task with fewer sections is encoded in one piece: the C encoder is quicker than joining.
_FEW_SECTIONS = 32
_KEPT_KEYS = frozenset(
    (
        "kind",
        "result",
        "starttime",
        "stoptime",
        "runtime",
        "extra",
        "details",
        "sections",
        "fullid",
        "tasks",
        "plugins",
    )
)


def result_value(node):
    """The result value of a reported node (a mapping), with its reason; None without one."""
    result = node.get("result")
    if not isinstance(result, str):
        return result
    reason = node.get("result_reason")
    return from_str(result) if reason is None else from_str(result).clone(reason)


def count_results(tree, task_counts=None):
    """Counts by result name of the level-1 sections of the tree's tasks, and of the tasks
    whose own result those do not account for. ``task_counts(task)``, when given, gives a
    task's own counts (as ``count_task`` does)."""
    counts = dict(ResultCounter())
    for task in tree["tasks"]:
        for name, count in (task_counts or count_task)(task).items():
            counts[name] += count
    return counts


def count_task(task):
    """The counts of one task: by result name of its level-1 sections, and its own result
    when those do not account for it."""
    counts = {}
    results = [from_str(str(s["result"])) for s in task["sections"] if s.get("result")]
    for result in results:
        counts[str(result)] = counts.get(str(result), 0) + 1
    own = task.get("result")
    if own is not None and counts_own_result(results, own):
        counts[str(own)] = counts.get(str(own), 0) + 1
    return counts


def counts_own_result(section_results, own):
    """Whether a task's own result ``own`` counts beside the results of its sections (result
    values): where it has none, or their roll-up is not its own result (blocked before its script
    ran, a result lost with the run's manager). The summary counts it then, and the JUnit file
    has a case of its own for it."""
    return not section_results or str(sum(section_results)) != str(own)


def _number(value):
    """The number a message carries for its answer to repeat; None where it carries none (a
    sender that numbers nothing) or something else."""
    return value if type(value) is int else None


def _reply(number, **answer):
    """An answer, led by the number of the message it answers where that has one: what is
    left of an answer cut short still tells whose it was."""
    return answer if number is None else {"n": number, **answer}


class _Refused(Exception):
    """A message the service rejects; the text goes back to the client."""


def _now():
    return datetime.datetime.now()


def _close_times(node, now):
    node["stoptime"] = now.isoformat()
    node["runtime"] = (now - datetime.datetime.fromisoformat(node["starttime"])).total_seconds()


class _Stack(list):
    """The open contexts of one connection, innermost last, as [node, tree parent or None]."""

    def __init__(self, number, pid):
        super().__init__()
        self.number = number
        self.pid = pid
        # The number of the latest message of the connection that carried one.
        self.last_number = 0


class ResultTree:
    """The result tree and its operations; one lock keeps it consistent across connections.

    ``journal``, when given (a :class:`.journal.Journal`), takes every message that can change
    the tree before it is applied; the service process gives one, a tree built again from the
    journal does not."""

    def __init__(self, runtimedir, journal=None):
        self.runtimedir = runtimedir
        self.lock = threading.Lock()
        # The time of the message being applied: its arrival, or its journal entry's.
        self.now = None
        # Task id: the tasks of that id not yet ended by end_task, in the order they started.
        self.unended = {}
        # id() of a task: the pid of its child, where known (its start's sender, its end's pid).
        self.task_pids = {}
        # (task id, child's pid): the task ended with them, to find it again at a second end.
        self.ended_keys = {}
        # id() of a task ended by an unread end: what that end replaced (the result, its reason,
        # the detail it added), to be put back when the end its starter read comes.
        self.unread = {}
        # id() of each open context: the stack of the connection it is open on.
        self.open_on = {}
        # The JSON and XML texts of nodes that can no longer change (a test case once closed,
        # a task once ended), by id(): a run's reports repeat them, not the work of making them.
        self.json_texts = {}
        self.xml_texts = {}
        self.task_counts = {}
        self.ended = set()
        # id() of a task: when its child started, by which the tasks stand in order (see the
        # module doc), and whether an end has told a time that puts them out of order.
        self.start_times = {}
        self.order_due = False
        # (version, JSON text) of the tree when it was last encoded.
        self.root_text = (None, None)
        # The real service makes the XML texts of ended tasks beside its other work, once the
        # job reads the tree: ended tasks not yet handed to a thread, and the threads at it.
        self.prepare_xml = journal is not None
        self.unprepared = []
        self.prepare_due = False
        self.preparing = []
        self.journal = journal
        self.root = {
            "name": None,
            "starttime": None,
            "stoptime": None,
            "runtime": None,
            "extra": {},
            "details": [],
            "tasks": [],
            "plugins": [],
        }
        self.suite_open = False
        # One stack per connection, kept after the connection ends so that
        # stop_open_contexts still finds its contexts.
        self.stacks = []
        # Counts the messages that may have changed the tree, so that a reader that holds a
        # copy of it can learn that it is still current without being sent it again.
        self.version = 0

    def new_stack(self, pid=None):
        with self.lock:
            stack = _Stack(len(self.stacks), pid)
            self.stacks.append(stack)
            return stack

    def handle_line(self, stack, line, settle=None):
        """The answer to one message, or None for a posted message that went through.

        ``settle()``, when given, returns once every message that reached the service before
        this one, over any connection, has been handled: a message that waits for its answer
        (not posted, not marked ``own``) calls it before it is applied."""
        posted = number = None
        if not line.strip():
            # What leads each message of a numbering sender.
            return None
        try:
            request = json.loads(line)
            if isinstance(request, dict):
                number = _number(request.get("n"))
                if number is not None:
                    if number <= stack.last_number:
                        # A copy of a message this connection has had: a sender whose send was
                        # cut short sends the whole message again.
                        return None
                    stack.last_number = number
            if not isinstance(request, dict) or not isinstance(request.get("op"), str):
                raise _Refused("a message must be a JSON object with an 'op' text")
            if request.get("post") is True:
                posted = request["op"]
            fields = request.get("fields", {})
            if not isinstance(fields, dict):
                raise _Refused("the 'fields' of a message must be a JSON object")
            method = getattr(self, "op_" + request["op"], None)
            if method is None:
                raise _Refused("unknown message %r" % request["op"])
            if posted is None and settle is not None and request.get("own") is not True:
                settle()
            with self.lock:
                self.now = _now()
                if request["op"] not in _READ_ONLY:
                    if self.journal is not None:
                        self.journal.append(stack, request["op"], fields, self.now)
                    self.version += 1
                value = method(stack, fields)
                if posted is not None:
                    return None
                # Encoded under the lock: the value may be the live tree.
                if isinstance(value, _Encoded):
                    head = b'{"ok": true, "value": '
                    if number is not None:
                        head = b'{"n": %d, "ok": true, "value": ' % number
                    return b"".join((head, *value.pieces, b"}\n"))
                return json.dumps(_reply(number, ok=True, value=value)).encode() + b"\n"
        except (_Refused, ValueError) as exc:
            reply = _reply(number, ok=False, error=str(exc))
        except Exception as exc:  # a fault here must not take the run's results down
            reply = _reply(number, ok=False, error="%s: %s" % (type(exc).__name__, exc))
        if posted is not None:
            reply["posted"] = posted
        return json.dumps(reply).encode() + b"\n"

    def replay(self, stack, op, fields, time):
        """Applies one journaled message again, at its recorded time."""
        method = getattr(self, "op_" + op, None)
        if method is None or op in _READ_ONLY:
            return
        self.now = time
        try:
            method(stack, fields)
        except (_Refused, ValueError):
            pass  # refused when it came, refused again

    # -- helpers ------------------------------------------------------------

    @staticmethod
    def _checked(fields, required=()):
        for key in required:
            value = fields.get(key)
            if not isinstance(value, str) or not value:
                raise _Refused("field %r must be non-empty text, not %r" % (key, value))
        kept = _KEPT_KEYS.intersection(fields) - {"result"}
        if kept:
            raise _Refused(
                "field(s) %s are kept by the report service and cannot be sent"
                % ", ".join(sorted(kept))
            )
        fields = dict(fields)
        if fields.get("result") is not None:
            fields["result"] = str(from_str(fields["result"]))
        return fields

    def _new_node(self, kind, fields):
        """A node as it starts: its ``fields``, and the times, extras, details and sections
        still to come."""
        node = {"kind": kind, "name": fields["id"]} if kind != "plugin" else {"kind": kind}
        node.update(fields)
        node.setdefault("result", None)
        node.update(
            starttime=self.now.isoformat(),
            stoptime=None,
            runtime=None,
            extra={},
            details=[],
            sections=[],
        )
        return node

    def _open(self, stack, kind, fields, parent, siblings):
        node = self._new_node(kind, fields)
        if kind == "section":
            parent_id = parent.get("fullid") or parent["id"]
            node["fullid"] = "%s.%s" % (parent_id, fields["id"])
        siblings.append(node)
        stack.append([node, parent])
        self.open_on[id(node)] = stack

    def _find(self, stack, kind, ident):
        for index in range(len(stack) - 1, -1, -1):
            node = stack[index][0]
            if node["kind"] == kind and (ident is None or node.get("id") == ident):
                return index
        if ident is None:
            raise _Refused("no open %s in this process" % kind)
        raise _Refused("no open %s with id %r in this process" % (kind, ident))

    def _close(self, stack, index, fields=None):
        now = self.now
        if fields:
            result = fields.pop("result", None)
            stack[index][0].update(fields)
            if result is not None:
                stack[index][0]["result"] = result
        while len(stack) > index:
            node, parent = stack.pop()
            del self.open_on[id(node)]
            _close_times(node, now)
            if node["result"] is not None and parent is not None:
                held = parent["result"]
                rolled = (
                    from_str(node["result"])
                    if held is None
                    else from_str(held) + from_str(node["result"])
                )
                parent["result"] = str(rolled)
            if parent is not None and parent["kind"] == "task":
                # Closed, a task's section never changes again (what follows goes elsewhere).
                self.json_texts[id(node)] = json.dumps(node)

    def _innermost(self, stack):
        return stack[-1][0] if stack else self.root

    # -- test suite ---------------------------------------------------------

    def op_start_testsuite(self, stack, fields):
        fields = self._checked(fields)
        if self.root["starttime"] is not None:
            raise _Refused("the test suite has already been started")
        self.root.update(fields)
        self.root["starttime"] = self.now.isoformat()
        self.suite_open = True

    def op_stop_testsuite(self, stack, fields):
        fields = self._checked(fields)
        if not self.suite_open:
            raise _Refused("no test suite is open")
        self.root.update(fields)
        _close_times(self.root, self.now)
        self.suite_open = False

    def op_add_testsuite_extra(self, stack, fields):
        self.root["extra"].update(fields)

    def op_flush(self, stack, fields):
        pass  # answered once everything sent before it is handled

    def op_stop_open_contexts(self, stack, fields):
        for each in self.stacks:
            self._close(each, 0)
        if self.suite_open:
            _close_times(self.root, self.now)
            self.suite_open = False

    # -- tasks, plugins and sections ----------------------------------------

    def op_start_task(self, stack, fields):
        fields = self._checked(fields, required=("id",))
        if not self.suite_open:
            raise _Refused("cannot start task %r: no test suite is open" % fields["id"])
        self._open(stack, "task", fields, None, self.root["tasks"])
        node = self.root["tasks"][-1]
        self.start_times[id(node)] = self.now.timestamp()
        self.unended.setdefault(fields["id"], []).append(node)
        if stack.pid is not None:
            self.task_pids[id(node)] = stack.pid

    def op_stop_task(self, stack, fields):
        fields = self._checked(fields)
        self._close(stack, self._find(stack, "task", fields.pop("id", None)), fields)

    def op_end_task(self, stack, fields):
        self._end_task(self._checked_end(fields))

    def op_end_tasks(self, stack, fields):
        tasks = fields.get("tasks")
        if set(fields) != {"tasks"} or not isinstance(tasks, list):
            raise _Refused("end_tasks takes one field 'tasks', a list of end_task fields")
        checked = []
        for each in tasks:
            if not isinstance(each, dict):
                raise _Refused("each of the 'tasks' of end_tasks must be a JSON object")
            checked.append(self._checked_end(each))
        # Every entry is checked before any is applied: a refusal changes nothing.
        for each in checked:
            self._end_task(each)

    def _checked_end(self, fields):
        fields = self._checked(fields, required=("id",))
        pid = fields.get("pid")
        if pid is not None and (type(pid) is not int or pid <= 0):
            raise _Refused("field 'pid' must be a process id, not %r" % (pid,))
        if not isinstance(fields.get("unread", False), bool):
            raise _Refused("field 'unread' must be true or false, not %r" % (fields["unread"],))
        forked = fields.get("forked")
        if forked is not None and (type(forked) not in (int, float) or not math.isfinite(forked)):
            raise _Refused("field 'forked' must be a time in seconds, not %r" % (forked,))
        return fields

    def _end_task(self, fields):
        ident, pid = fields["id"], fields.get("pid")
        unread = fields.get("unread", False)
        node = self._take_unended(ident, pid)
        if node is None and pid is not None:
            node = self.ended_keys.get((ident, pid))
            if node is not None:
                if unread or id(node) not in self.unread:
                    # Ended by its starter already: this end is a copy, or the job process's
                    # word on a task it could not know had been read.
                    return
                # The end its starter read, after the job process's word: it takes over.
                self._undo_unread(node)
        if node is None:
            # A task that never reported itself: stopped before it began, or run by a harness
            # that reports nothing.
            known = {key: fields[key] for key in ("id", "testscript") if key in fields}
            node = self._new_node("task", known)
            _close_times(node, self.now)
            self.root["tasks"].append(node)
            self.start_times[id(node)] = self.now.timestamp()
        forked = fields.get("forked")
        if forked is not None and forked != self.start_times[id(node)]:
            self.start_times[id(node)] = forked
            self.order_due = True
        held = node["result"]
        self._end_open(node)
        if pid is not None:
            self.task_pids.setdefault(id(node), pid)
            self.ended_keys[(ident, pid)] = node
        if "testscript" in fields:
            node.setdefault("testscript", fields["testscript"])
        added = None
        if fields.get("result") is not None:
            replaced = (held, node.get("result_reason"))
            node["result"] = fields["result"]
            reason = fields.get("result_reason")
            if reason is not None:
                node["result_reason"] = reason
                if fields["result"] != held and reason not in node["details"]:
                    node["details"].append(reason)
                    added = reason
        else:
            replaced = None
        if unread:
            # Its starter's end may still come: the task is not final yet.
            self.unread[id(node)] = (replaced, added)
            return
        # Ended, the task never changes again: nothing can reach it any more.
        self.ended.add(id(node))
        self.unprepared.append(node)

    def _take_unended(self, ident, pid):
        """The first task of id ``ident`` not yet ended whose child has ``pid`` (or is not
        known), taken off the waiting ones; with no ``pid``, the first of that id."""
        waiting = self.unended.get(ident)
        if not waiting:
            return None
        if pid is None:
            return waiting.pop(0)
        unknown = None
        for index, node in enumerate(waiting):
            child = self.task_pids.get(id(node))
            if child == pid:
                return waiting.pop(index)
            if child is None and unknown is None:
                unknown = index
        return None if unknown is None else waiting.pop(unknown)

    def _undo_unread(self, node):
        """Puts back what an unread end gave ``node``: its result, reason and detail."""
        replaced, added = self.unread.pop(id(node))
        if replaced is not None:
            node["result"], reason = replaced
            if reason is None:
                node.pop("result_reason", None)
            else:
                node["result_reason"] = reason
        if added is not None and added in node["details"]:
            node["details"].remove(added)

    def _end_open(self, node):
        """Closes ``node`` where a process left it open, and the errored contexts inside it."""
        stack = self.open_on.get(id(node))
        if stack is None:
            return
        index = next(i for i, (open_node, _) in enumerate(stack) if open_node is node)
        for inner, _ in stack[index + 1 :]:
            if inner["result"] is None:
                inner["result"] = str(Errored)
        self._close(stack, index)

    def op_start_plugin(self, stack, fields):
        fields = self._checked(fields, required=("id",))
        self._open(stack, "plugin", fields, None, self.root["plugins"])

    def op_stop_plugin(self, stack, fields):
        fields = self._checked(fields)
        self._close(stack, self._find(stack, "plugin", fields.pop("id", None)), fields)

    def op_start_section(self, stack, fields):
        fields = self._checked(fields, required=("id",))
        if not stack:
            raise _Refused(
                "cannot start section %r: no context is open in this process" % fields["id"]
            )
        parent = stack[-1][0]
        self._open(stack, "section", fields, parent, parent["sections"])

    def op_stop_section(self, stack, fields):
        fields = self._checked(fields)
        self._close(stack, self._find(stack, "section", fields.pop("id", None)), fields)

    def op_get_section(self, stack, fields):
        return copy.deepcopy(stack[self._find(stack, "section", fields.get("id"))][0])

    def op_add_detail(self, stack, fields):
        if set(fields) != {"detail"} or not isinstance(fields["detail"], str):
            raise _Refused("add_detail takes one text field 'detail'")
        self._innermost(stack)["details"].append(fields["detail"])

    def op_add_extra(self, stack, fields):
        self._innermost(stack)["extra"].update(fields)

    # -- reading and reports ------------------------------------------------

    def op_read_tree(self, stack, fields):
        """The tree and its version; the version alone when the reader ``known`` it."""
        if fields.get("known") == self.version:
            return {"version": self.version}
        # The job reads the tree once its tasks have ended; it then has other work to do, and
        # the service the XML report to prepare, once this answer is sent: a thread at work
        # earlier would hold up the job's requests and this answer.
        self.prepare_due = True
        head = b'{"version": %d, "tree": ' % self.version
        return _Encoded(head, self._tree_text(), b"}")

    def op_read_outcomes(self, stack, fields):
        """The summary counts, and each task's id, test script, result and its reason."""
        self.put_tasks_in_order()
        tasks = [
            [task.get(key) for key in ("id", "testscript", "result", "result_reason")]
            for task in self.root["tasks"]
        ]
        return {"summary": self._summary(), "tasks": tasks}

    def op_unended_tasks(self, stack, fields):
        """[id, testscript, pid of its child] of each task not yet ended by end_task, in the
        order they started."""
        self.put_tasks_in_order()
        return [
            [task["id"], task.get("testscript"), self.task_pids.get(id(task))]
            for task in self.root["tasks"]
            if id(task) not in self.ended and id(task) not in self.unread
        ]

    def op_get_tree(self, stack, fields):
        return _Encoded(self._tree_text())

    def op_generate_report(self, stack, fields):
        self.put_tasks_in_order()
        summary = self._summary()
        if "summary" in self.root:
            text = json.dumps(dict(self.root, summary=summary)).encode()
        else:
            # The text json.dumps gives the tree with the summary as its last key.
            text = b"".join(
                (self._tree_text()[:-1], b', "summary": ', json.dumps(summary).encode(), b"}")
            )
        # On one line: the C encoder writes a run's tree many times faster than an indented one.
        return self._write(RESULTS_FILE, text)

    def op_generate_xml(self, stack, fields):
        for thread in self.preparing:
            thread.join()
        self.preparing = []
        self.put_tasks_in_order()
        return self._write(XML_FILE, xml_report(self.root, self._summary(), self.xml_texts))

    def put_tasks_in_order(self):
        """Puts the tree's tasks in the order their children started, as every reader sees them.
        Done when the tree is read rather than at each end: a run's ends come one by one."""
        if self.order_due:
            self.order_due = False
            times = self.start_times
            self.root["tasks"].sort(key=lambda task: times[id(task)])

    def _summary(self):
        return count_results(self.root, self._task_counts)

    def _task_counts(self, task):
        counts = self.task_counts.get(id(task))
        if counts is None:
            counts = count_task(task)
            if id(task) in self.ended:
                self.task_counts[id(task)] = counts
        return counts

    def _tree_text(self):
        """``json.dumps(self.root)``, encoded, made of the texts of what can no longer
        change."""
        version, text = self.root_text
        if version != self.version:
            self.put_tasks_in_order()
            tasks = [self._task_text(task) for task in self.root["tasks"]]
            text = _dumps_with(self.root, "tasks", tasks).encode()
            self.root_text = (self.version, text)
        return text

    def _task_text(self, task):
        text = self.json_texts.get(id(task))
        if text is not None:
            return text
        texts = self.json_texts
        sections = task["sections"]
        if len(sections) < _FEW_SECTIONS:
            text = json.dumps(task)
        else:
            parts = [texts.get(id(section)) or json.dumps(section) for section in sections]
            text = _dumps_with(task, "sections", parts)
        if id(task) in self.ended:
            texts[id(task)] = text
            # The task's text holds its sections' texts: they are not needed on their own.
            for section in sections:
                texts.pop(id(section), None)
        return text

    def prepare_if_due(self):
        """Starts making the counts and XML texts of the ended tasks beside the service's
        other work, when a reader of the tree has been answered since."""
        with self.lock:
            if not self.prepare_due:
                return
            self.prepare_due = False
            tasks, self.unprepared = self.unprepared, []
            if self.prepare_xml and tasks:
                thread = threading.Thread(target=self._xml_texts_of, args=(tasks,), daemon=True)
                try:
                    thread.start()
                except RuntimeError:
                    # No thread to be had (a limit on processes): the report makes these
                    # texts itself when it is asked for.
                    return
                self.preparing.append(thread)

    def _xml_texts_of(self, tasks):
        # Ended tasks never change: no lock is needed to read them.
        for task in tasks:
            self.task_counts[id(task)] = count_task(task)
        for task in tasks:
            self.xml_texts[id(task)] = node_xml(task)

    def _write(self, name, data):
        path = os.path.join(self.runtimedir, name)
        try:
            files.write_atomically(path, data)
        except OSError as exc:
            raise _Refused("cannot write %s: %s" % (path, exc.strerror or exc)) from None
        return path


def _dumps_with(mapping, key, items):
    """``json.dumps(mapping)``, where the value under ``key`` is a list whose items' JSON
    texts are ``items``."""
    before, after = {}, {}
    side = before
    for name, value in mapping.items():
        if name == key:
            side = after
        else:
            side[name] = value
    head = json.dumps(before)[:-1]  # "{" and the keys before, without the closing brace
    tail = json.dumps(after)[1:]  # the keys after and "}", without the opening brace
    return "".join(
        (
            head,
            ", " if before else "",
            json.dumps(key),
            ": [",
            ", ".join(items),
            "]",
            ", " if after else "",
            tail,
        )
    )


class _Encoded:
    """A value already in its JSON text: the pieces of it, as bytes."""

    def __init__(self, *pieces):
        self.pieces = pieces
