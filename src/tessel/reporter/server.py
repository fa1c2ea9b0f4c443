"""The report server: holds the run's result tree and writes the run's reports.

``ReportServer(runtimedir=path).start_server()`` forks a server process that
listens on the Unix socket ``report.sock`` in the run directory (``_socketpath``).
The socket is created under the umask 0o177 and then set to 0o600, so at no
moment can another user connect. ``stop_server()`` ends the process and removes
the socket. The server ignores Ctrl+C and SIGTERM, also when they reach the
whole process group: the job process handles them and still reports
afterwards; the server ends with the job process if that is killed outright.
Messages are the JSON lines of :mod:`tessel.reporter.client`; nothing is ever
unpickled.

The tree
--------
The root is the run's test suite: the fields of ``start_testsuite`` and
``stop_testsuite``, ``starttime``, ``stoptime``, ``runtime`` (seconds), ``extra``
(from ``add_testsuite_extra``), ``details``, ``tasks`` and ``plugins``. Tasks and
plugin contexts always hang at the root (a pre-task plugin runs before its task
is reported); sections hang under the innermost open context of the sending
process: level-1 sections (test cases, common setup and cleanup) under a task,
level-2 sections under those, plugin sections under a plugin. Every context
keeps the fields it was sent (unknown ones too) plus ``kind`` ("task",
"plugin" or "section"), ``result``, the times, ``extra``, ``details`` and
``sections``; a section also gets ``fullid``, its parent's ``fullid`` (a task's or
plugin's ``id``) and its own ``id`` joined by a dot. Tasks and sections without a
``name`` are named by their ``id``. Those server-kept keys cannot be sent.

Open contexts are kept per connection, so per process: ``stop_*`` and
``get_section`` without an id mean the innermost open one of the sender. Closing
a context by id closes what was opened inside it first. A ``result`` sent on a
stop replaces the context's result (a null one leaves it alone); a context that
closes with a result rolls it up into its parent's result, which is how
``get_section()`` can show a result the section was never sent itself.
``add_detail`` and ``add_extra`` go to the sender's innermost open context, or to
the suite when it has none. Tasks need an open test suite; plugin contexts do
not. ``stop_open_contexts`` closes every open context of every process and the
suite.

``end_task`` comes from the job process once a task's child has ended, with
the task's ``id``, ``testscript`` and the ``result`` the job reads for it (and
its reason): it has the last word on the task. The first task of that id not
yet ended this way is closed, with whatever its process left open inside it
closed as errored, and takes that result; a task that never reported itself
(blocked before its harness ran, killed before it started) is added.
``end_tasks`` carries a list of such fields, applied in order as one message
(a refusal of one refuses them all).

Order: a message marked ``"post": true`` gets an answer only when it is refused
(the answer then names it under ``"posted"``). A message that waits for its
answer is handled only once every message that reached the server before it,
over any connection, has been handled, so a job process that has seen a task
child end reads everything that child sent, even when it was killed; ``flush``
is such a message that does nothing else. A message marked ``"own": true`` waits
for its answer but only for what its own connection sent before it (a task
child's last message: it learns that the service has what it sent).

``read_outcomes`` answers what a run's summary shows: the ``summary`` counts
and, for each task, its id, test script, result and reason (or null).

Reports: ``generate_report()`` writes the tree as JSON to ``results.json`` in the
run directory, with the ``summary`` counts beside it, ``generate_xml()`` writes
``results.xml`` (a ``testsuite`` element with the same counts, then ``task``,
``plugin``, ``section`` and ``detail`` elements); both return the path written.
Each is written to a temporary file that is then renamed, so a failed write
(a full disk) leaves no partial report behind and is refused with its error.
Both are always the tree as it stands when they are asked for; what can no
longer change (a task's test case once closed, a task once ended) is encoded
once, and the XML of the ended tasks is made in a thread once the job has read
the tree (the job then has its own post-job work to do).

Journal: the service appends every message that can change the tree, as it
arrives and before it is applied, to ``report.journal`` in the run directory:
one JSON line with the connection's number, the sender's process id, the time
and the message. Each line goes out in one write, so it survives the death of
the service process. :func:`replay_journal` builds the service again from it
in another process (the job's, when the service is gone); the times of the
tree are then those of the journal.
"""

import copy
import datetime
import json
import multiprocessing
import os
import re
import select
import socket
import socketserver
import struct
import sys
import threading
import time

from tessel.results import Errored, from_str
from tessel.utils import files, sig_handlers, xmltext

from .client import socket_address
from .explorer import count_results, count_task

__all__ = [
    "ReportServer",
    "replay_journal",
    "SOCKET_NAME",
    "RESULTS_FILE",
    "XML_FILE",
    "JOURNAL_FILE",
]

SOCKET_NAME = "report.sock"
RESULTS_FILE = "results.json"
XML_FILE = "results.xml"
JOURNAL_FILE = "report.journal"

# Messages that only read the tree or write reports: nothing to replay.
_READ_ONLY = frozenset(
    (
        "get_section",
        "get_tree",
        "read_tree",
        "read_outcomes",
        "flush",
        "generate_report",
        "generate_xml",
    )
)

_START_TIMEOUT = 10
# Seconds a thread of the service runs before another that waits gets its turn.
_SWITCH_INTERVAL = 0.0001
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


class _Service:
    """The result tree and its operations; one lock keeps it consistent across connections."""

    def __init__(self, runtimedir, journal=False):
        self.runtimedir = runtimedir
        self.lock = threading.Lock()
        # The time of the message being applied: its arrival, or its journal entry's.
        self.now = None
        # Task id: the tasks of that id not yet ended by end_task, in the order they started.
        self.unended = {}
        # id() of each open context: the stack of the connection it is open on.
        self.open_on = {}
        # The JSON and XML texts of nodes that can no longer change (a test case once closed,
        # a task once ended), by id(): a run's reports repeat them, not the work of making them.
        self.json_texts = {}
        self.xml_texts = {}
        self.task_counts = {}
        self.ended = set()
        # (version, JSON text) of the tree when it was last encoded.
        self.root_text = (None, None)
        # The real service makes the XML texts of ended tasks beside its other work, once the
        # job reads the tree: ended tasks not yet handed to a thread, and the threads at it.
        self.prepare_xml = journal
        self.unprepared = []
        self.prepare_due = False
        self.preparing = []
        self.journal = None
        if journal:
            flags = os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_EXCL
            self.journal = files.open_file(os.path.join(runtimedir, JOURNAL_FILE), flags)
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
        self.peers = _Peers()
        # Counts the messages that may have changed the tree, so that a reader that holds a
        # copy of it can learn that it is still current without being sent it again.
        self.version = 0

    def new_stack(self, pid=None):
        with self.lock:
            stack = _Stack(len(self.stacks), pid)
            self.stacks.append(stack)
            return stack

    def handle_line(self, stack, line, peer=None):
        """The answer to one message, or None for a posted message that went through."""
        posted = None
        try:
            request = json.loads(line)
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
            if posted is None and peer is not None and request.get("own") is not True:
                self.peers.settle(peer)
            with self.lock:
                self.now = _now()
                if request["op"] not in _READ_ONLY:
                    self._journal(stack, request["op"], fields)
                    self.version += 1
                value = method(stack, fields)
                if posted is not None:
                    return None
                # Encoded under the lock: the value may be the live tree.
                if isinstance(value, _Encoded):
                    return b"".join((b'{"ok": true, "value": ', *value.pieces, b"}\n"))
                return json.dumps({"ok": True, "value": value}).encode() + b"\n"
        except (_Refused, ValueError) as exc:
            reply = {"ok": False, "error": str(exc)}
        except Exception as exc:  # a fault here must not take the run's results down
            reply = {"ok": False, "error": "%s: %s" % (type(exc).__name__, exc)}
        if posted is not None:
            reply["posted"] = posted
        return json.dumps(reply).encode() + b"\n"

    def _journal(self, stack, op, fields):
        if self.journal is None:
            return
        entry = {
            "conn": stack.number,
            "pid": stack.pid,
            "time": self.now.isoformat(),
            "op": op,
            "fields": fields,
        }
        data = json.dumps(entry).encode() + b"\n"
        try:
            while data:
                data = data[os.write(self.journal, data) :]
        except OSError:
            # A journal with a hole would replay wrongly; the tree in memory still holds
            # everything, so the journal stops here.
            os.close(self.journal)
            self.journal = None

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
        self.unended.setdefault(fields["id"], []).append(self.root["tasks"][-1])

    def op_stop_task(self, stack, fields):
        fields = self._checked(fields)
        self._close(stack, self._find(stack, "task", fields.pop("id", None)), fields)

    def op_end_task(self, stack, fields):
        self.unprepared.append(self._end_task(self._checked(fields, required=("id",))))

    def op_end_tasks(self, stack, fields):
        tasks = fields.get("tasks")
        if set(fields) != {"tasks"} or not isinstance(tasks, list):
            raise _Refused("end_tasks takes one field 'tasks', a list of end_task fields")
        checked = []
        for each in tasks:
            if not isinstance(each, dict):
                raise _Refused("each of the 'tasks' of end_tasks must be a JSON object")
            checked.append(self._checked(each, required=("id",)))
        # Every entry is checked before any is applied: a refusal changes nothing.
        for each in checked:
            self.unprepared.append(self._end_task(each))

    def _end_task(self, fields):
        waiting = self.unended.get(fields["id"])
        if waiting:
            node = waiting.pop(0)
        else:
            # A task whose harness never reported it: blocked, or stopped before it began.
            known = {key: fields[key] for key in ("id", "testscript") if key in fields}
            node = self._new_node("task", known)
            _close_times(node, self.now)
            self.root["tasks"].append(node)
        held = node["result"]
        self._end_open(node)
        # Ended, the task never changes again: nothing can reach it any more.
        self.ended.add(id(node))
        if "testscript" in fields:
            node.setdefault("testscript", fields["testscript"])
        if fields.get("result") is None:
            return node
        node["result"] = fields["result"]
        reason = fields.get("result_reason")
        if reason is not None:
            node["result_reason"] = reason
            if fields["result"] != held and reason not in node["details"]:
                node["details"].append(reason)
        return node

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
        tasks = [
            [task.get(key) for key in ("id", "testscript", "result", "result_reason")]
            for task in self.root["tasks"]
        ]
        return {"summary": self._summary(), "tasks": tasks}

    def op_get_tree(self, stack, fields):
        return _Encoded(self._tree_text())

    def op_generate_report(self, stack, fields):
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
        return self._write(XML_FILE, xml_report(self.root, self.xml_texts, self._summary()))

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
                thread.start()
                self.preparing.append(thread)

    def _xml_texts_of(self, tasks):
        # Ended tasks never change: no lock is needed to read them.
        for task in tasks:
            self.task_counts[id(task)] = count_task(task)
        for task in tasks:
            self.xml_texts[id(task)] = _xml_text(task)

    def _write(self, name, data):
        path = os.path.join(self.runtimedir, name)
        try:
            files.write_atomically(path, data)
        except OSError as exc:
            raise _Refused("cannot write %s: %s" % (path, exc.strerror or exc)) from None
        return path


def _attributes(node):
    keys = ("id", "name", "type", "testscript", "result", "starttime", "stoptime", "runtime")
    return {key: str(node[key]) for key in keys if node.get(key) is not None}


def xml_report(root, known=None, counts=None):
    """The XML report of a result tree, as bytes; ``known`` maps id() of a task to its text,
    where it has been made before, and ``counts`` are the tree's counts, if already made.

    The text is what ``xml.etree.ElementTree.tostring`` makes of the report's elements (with
    the declaration, in UTF-8), written here directly: for a run of thousands of test cases
    that is several times faster than building the elements and serializing them.
    """
    attributes = _attributes(root)
    counts = count_results(root) if counts is None else counts
    attributes.update((key, str(count)) for key, count in counts.items())
    out = ["<?xml version='1.0' encoding='utf-8'?>\n<testsuite"]
    _xml_attributes(out, attributes)
    children = root["tasks"] + root["plugins"]
    if not children:
        out.append(" />")
    else:
        out.append(">")
        known = known or {}
        for node in children:
            text = known.get(id(node))
            out.append(text if text is not None else _xml_text(node))
        out.append("</testsuite>")
    return "".join(out).encode("utf-8", "xmlcharrefreplace")


def _xml_text(node):
    out = []
    _xml_element(out, node["kind"], _attributes(node), node["details"], node["sections"])
    return "".join(out)


def _xml_attributes(out, attributes):
    for key, value in attributes.items():
        out.append(' %s="%s"' % (key, _escape_attribute(value)))


def _xml_element(out, tag, attributes, details, children):
    out.append("<" + tag)
    _xml_attributes(out, attributes)
    if not details and not children:
        out.append(" />")
        return
    out.append(">")
    for detail in details:
        out.append("<detail>%s</detail>" % _escape_text(detail) if detail else "<detail />")
    for node in children:
        _xml_element(out, node["kind"], _attributes(node), node["details"], node["sections"])
    out.append("</%s>" % tag)


# What escaping changes, the characters that no XML file can hold (an id or a detail made of
# undecodable bytes, a control character) included: shown as their visible escapes.
_TEXT_SPECIAL = re.compile(r"[&<>%s]" % xmltext.UNFIT_CHARACTERS)
_ATTRIBUTE_SPECIAL = re.compile(r"[&<>\"\r\n\t%s]" % xmltext.UNFIT_CHARACTERS)


def _escape_text(text):
    if not _TEXT_SPECIAL.search(text):
        return text  # the common case, found at C speed
    text = xmltext.xml_safe(text)
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def _escape_attribute(text):
    if not _ATTRIBUTE_SPECIAL.search(text):
        return text
    text = xmltext.xml_safe(text)
    text = text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    text = text.replace('"', "&quot;").replace("\r", "&#13;").replace("\n", "&#10;")
    return text.replace("\t", "&#09;")


def replay_journal(runtimedir):
    """The service of the run in ``runtimedir`` as its journal left it; see the module doc."""
    service = _Service(runtimedir)
    stacks = {}
    with open(os.path.join(runtimedir, JOURNAL_FILE), "rb") as journal:
        for line in journal:
            try:
                entry = json.loads(line)
                time = datetime.datetime.fromisoformat(entry["time"])
                number, op, fields = entry["conn"], entry["op"], entry["fields"]
            except (ValueError, KeyError, TypeError):
                continue  # a line cut short when the service died
            if number not in stacks:
                stacks[number] = service.new_stack(entry.get("pid"))
            service.replay(stacks[number], op, fields, time)
    return service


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


def _peer_pid(sock):
    try:
        credentials = sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
    except (AttributeError, OSError):
        return None
    return struct.unpack("3i", credentials)[0]


class _Peer:
    """One connection, as the others see it while they wait for it to settle."""

    def __init__(self, sock):
        self.sock = sock
        self.busy = False  # has taken in messages that it has not handled yet
        self.rounds = 0  # batches of messages taken in and handled
        self.settling = False  # is waiting for the others itself


class _Peers:
    """The open connections; lets a message that waits be handled after all sent before it."""

    # A connection that takes longer than this to handle what it holds is not waited for.
    SETTLE_TIMEOUT = 5.0

    def __init__(self):
        self.changed = threading.Condition()
        self.open = {}  # socket: peer
        # The listening socket, where a connection waits until it is accepted.
        self.listener = None

    def add(self, sock):
        peer = _Peer(sock)
        with self.changed:
            self.open[sock] = peer
            self.changed.notify_all()
        return peer

    def get(self, sock):
        with self.changed:
            return self.open[sock]

    def remove(self, peer):
        with self.changed:
            self.open.pop(peer.sock, None)
            self.changed.notify_all()

    def taking_in(self, peer):
        with self.changed:
            peer.busy = True

    def handled(self, peer):
        with self.changed:
            peer.busy = False
            peer.rounds += 1
            self.changed.notify_all()

    @staticmethod
    def _pending(peer):
        # Sent but not taken in yet: the socket holds data (or the end of a dead sender).
        return peer.busy or _readable(peer.sock, 0)

    def settle(self, me):
        """Returns once every other connection has handled what had reached it by now."""
        deadline = time.monotonic() + self.SETTLE_TIMEOUT
        with self.changed:
            me.settling = True
            try:
                # A task child that connected, sent and ended may not have been accepted yet:
                # its connection still waits at the listener with what it sent.
                while self.listener is not None and _readable(self.listener, 0):
                    remaining = deadline - time.monotonic()
                    if remaining <= 0:
                        return
                    self.changed.wait(min(remaining, 0.01))
                # Two rounds take in whatever a connection held or was handling just now.
                due = {
                    peer: peer.rounds + 2
                    for peer in self.open.values()
                    if peer is not me and not peer.settling and self._pending(peer)
                }
                while True:
                    due = {
                        peer: rounds
                        for peer, rounds in due.items()
                        if self.open.get(peer.sock) is peer
                        and peer.rounds < rounds
                        and self._pending(peer)
                    }
                    remaining = deadline - time.monotonic()
                    if not due or remaining <= 0:
                        return
                    self.changed.wait(min(remaining, 0.05))
            finally:
                me.settling = False


def _readable(sock, timeout):
    """Whether the socket has data or its end to take in, waiting up to ``timeout`` seconds
    (None: until it has)."""
    poller = select.poll()  # unlike select(), any descriptor number
    poller.register(sock, select.POLLIN)
    return bool(poller.poll(None if timeout is None else timeout * 1000))


class _Handler(socketserver.BaseRequestHandler):
    def handle(self):
        service = self.server.service
        sock = self.request
        stack = service.new_stack(_peer_pid(sock))
        peer = service.peers.get(sock)
        inbox = b""
        try:
            while True:
                _readable(sock, None)
                service.peers.taking_in(peer)
                chunk = sock.recv(1 << 20)
                if not chunk:
                    break
                *lines, inbox = (inbox + chunk).split(b"\n")
                for line in lines:
                    answer = service.handle_line(stack, line, peer)
                    if answer is not None:
                        sock.sendall(answer)
                        service.prepare_if_due()
                service.peers.handled(peer)
        except ConnectionError:
            pass  # a task child killed mid-message; its contexts stay open for stop_open_contexts
        finally:
            service.peers.remove(peer)


class _UnixServer(socketserver.ThreadingUnixStreamServer):
    daemon_threads = True
    # Task children started together connect at the same moment.
    request_queue_size = socket.SOMAXCONN

    def get_request(self):
        # Accepted and made known under the peers' lock: a message that waits for those sent
        # before it finds each connection either still at the listener or among the peers.
        with self.service.peers.changed:
            request, client_address = super().get_request()
            self.service.peers.add(request)
        return request, client_address


def _serve(socketpath, runtimedir, ready):
    sig_handlers.shield_from_stop_signals()
    # A thread preparing a report must not keep a connection's thread waiting for its turn
    # (5 ms by default) at every message.
    sys.setswitchinterval(_SWITCH_INTERVAL)
    try:
        old_umask = os.umask(0o177)
        try:
            with socket_address(socketpath) as address:
                server = _UnixServer(address, _Handler)
        finally:
            os.umask(old_umask)
        os.chmod(socketpath, 0o600)
        service = _Service(runtimedir, journal=True)
    except OSError as exc:
        ready.send("cannot listen on %s: %s" % (socketpath, exc))
        return
    server.service = service
    service.peers.listener = server.socket
    ready.send(None)
    ready.close()
    server.serve_forever()


class ReportServer:
    def __init__(self, runtimedir):
        self.runtimedir = os.fspath(runtimedir)
        self._socketpath = os.path.join(self.runtimedir, SOCKET_NAME)
        self._process = None

    def start_server(self):
        if self._process is not None:
            raise RuntimeError("the report server is already running")
        if not os.path.isdir(self.runtimedir):
            raise FileNotFoundError("run directory does not exist: %s" % self.runtimedir)
        if os.path.lexists(self._socketpath):
            # Possibly another run's live server: refuse rather than take it over.
            raise FileExistsError("report socket already exists: %s" % self._socketpath)
        ctx = multiprocessing.get_context("fork")
        receiver, sender = ctx.Pipe(duplex=False)
        process = ctx.Process(
            target=_serve,
            args=(self._socketpath, self.runtimedir, sender),
            name="tessel-report-server",
            daemon=True,
        )
        process.start()
        sender.close()
        try:
            if not receiver.poll(_START_TIMEOUT):
                raise RuntimeError(
                    "the report server did not start within %s seconds" % _START_TIMEOUT
                )
            problem = receiver.recv()
        except EOFError:
            problem = "the report server process ended while starting"
        except BaseException:
            _end(process)
            raise
        finally:
            receiver.close()
        if problem is not None:
            _end(process)
            raise RuntimeError(problem)
        self._process = process

    def stop_server(self):
        if self._process is None:
            return
        _end(self._process)
        self._process = None
        try:
            os.unlink(self._socketpath)
        except FileNotFoundError:
            pass


def _end(process):
    # The server ignores SIGTERM (see _serve), and has nothing left to do once the reports
    # are written: every message is answered, or journaled, before the next is read.
    process.kill()
    process.join()
    process.close()
